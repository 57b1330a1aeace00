/*
 * Holds the main window's static tables and the lookups over them: the actions indexed by
 * TActionId, the job resources each action needs, the views in Window-menu order and the settings
 * with their sections, keys, defaults and ranges. Compile-time checks tie the action table to
 * acActionCount and the view table to one row for each mode after vmFlash. TViewPartHost's status
 * helpers make each message begin a line of its status log.
 */
#include "TF_ViewPart.h"

#include <iterator>
#include <stdexcept>

#include "TF_Colors.h"
#include "TF_Icons.h"
#include "TF_StatusLog.h"
#include "uIniFile.h"

namespace {

// The window's action table, indexed by TActionId.
const TActionSpec kActions[] = {
    {acFileExit, "acFileExit", "Exit", "", false, kNoActionIcon, "Ctrl+Q"},
    {acEditClearMemo, "acEditClearMemo", "Clear memo", "Clear memo", false, ikClearMemo, ""},
    {acCppEdit, "acCppEdit", "C++ IDE", "Open C++ IDE", true, ikCppEdit, ""},
    {acTestTarvoDtTerm, "acTestTarvoDtTerm", "Tarvo Data Terminal", "Present Tarvo serial data on terminal", true, ikTerminal, ""},
    {acTestOszilloscope, "acTestOszilloscope", "Oszilloscope", "Show serial oszilloscope", true, ikScope, ""},
    {acScrVelkor, "acScrVelkor", "Velkor scripter", "Editor for scripting extensions", true, ikScript, ""},
    {acHlpHistory, "acHlpHistory", "Version history", "Version history", false, ikHistory, ""},
    {acHlpAbout, "acHlpAbout", "About", "", false, ikAbout, ""},
    {acPrgFlash, "acPrgFlash", "Flash", "Flash the file to ATMEL ATMEGA", true, ikFlash, ""},
    {acPrgBreak, "acPrgBreak", "Break flashing", "Break flashing", false, ikBreak, ""},
    {acPrgDifferential, "acPrgDifferential", "Differential Flashing", "Differential flashing of changed pages...", true, ikDifferential,
     ""},
    {acPrgConfig, "acPrgConfig", "Flash configuration...", "Choose, add and set up flash drivers", false, ikFlashConfig, ""},
    {acOsziZoomIn, "acOsziZoomIn", "Zoom In", "Zoom In", false, kNoActionIcon, ""},
    {acOsziZoomOut, "acOsziZoomOut", "Zoom out", "Zoom out", false, kNoActionIcon, ""},
    {acOsziZoomAll, "acOsziZoomAll", "Zoom all", "Zoom all", false, kNoActionIcon, ""},
    {acOsziStop, "acOsziStop", "Freeze", "Freeze", true, kNoActionIcon, ""},
    {acTermClear, "acTermClear", "acTermClear", "", false, ikClearMemo, ""},
    {acCppConfig, "acCppConfig", "C++ configuration...", "Change c++ configuration", false, ikCppConfig, ""},
    {acCppFileNew, "acCppFileNew", "New", "New", false, ikNew, ""},
    {acCppFileNewTemplate, "acCppFileNewTemplate", "New (template)", "New (template)", false, kNoActionIcon, ""},
    {acCppFileLoad, "acCppFileLoad", "Load...", "Load...", false, ikOpen, ""},
    {acCppFileSave, "acCppFileSave", "Save", "Save", false, ikSave, "Ctrl+S"},
    {acCppFileSaveAs, "acCppFileSaveAs", "Save as...", "Save as...", false, kNoActionIcon, ""},
    {acCppFilePrint, "acCppFilePrint", "Print...", "Print...", false, kNoActionIcon, ""},
    {acCppCplMake, "acCppCplMake", "Make all", "\"Make all\" with predefined command script", false, ikProgram, "F9"},
    {acCppCplClean, "acCppCplClean", "Make clean", "\"Make clean\" with predefined command script", false, kNoActionIcon, ""},
    {acCppCplDirectFlash, "acCppCplDirectFlash", "Direct flash", "Direct flash after successful compilation", true, kNoActionIcon, ""},
    {acCppPrjNew, "acCppPrjNew", "New project", "New project", false, kNoActionIcon, ""},
    {acCppPrjOpen, "acCppPrjOpen", "Open project...", "Open project", false, kNoActionIcon, ""},
    {acCppPrjSave, "acCppPrjSave", "Save project", "Save project", false, kNoActionIcon, ""},
    {acCppPrjSaveAs, "acCppPrjSaveAs", "Save project as...", "Save project as", false, kNoActionIcon, ""},
    {acCppPrjClose, "acCppPrjClose", "Close project", "Close project", false, kNoActionIcon, ""},
    {acCppPrjAddFile, "acCppPrjAddFile", "Add file", "Add file to project", false, kNoActionIcon, ""},
    {acCppPrjRemoveFile, "acCppPrjRemoveFile", "Remove file", "Remove file from project", false, kNoActionIcon, ""},
    {acCppPrjOpenRecent, "acCppPrjOpenRecent", "acCppPrjOpenRecent", "", false, kNoActionIcon, ""},
    {acCppSearch, "acCppSearch", "Search...", "Search", false, kNoActionIcon, "Ctrl+F"},
    {acCppSearchNext, "acCppSearchNext", "Search next", "", false, kNoActionIcon, "F3"},
    {acCppReplace, "acCppReplace", "Replace...", "Replace", false, kNoActionIcon, ""},
    {acCppGotoLn, "acCppGotoLn", "Goto line", "", false, kNoActionIcon, "Ctrl+G"},
    {acSredOpen, "acSredOpen", "Open <%s>", "", false, kNoActionIcon, ""},
    {acEditCopy, "acEditCopy", "Copy", "", false, kNoActionIcon, ""},
    {acEditPaste, "acEditPaste", "Paste", "", false, kNoActionIcon, ""},
    {acEditUndo, "acEditUndo", "Undo", "Undo", false, kNoActionIcon, ""},
    {acEditRedo, "acEditRedo", "Redo", "Redo", false, kNoActionIcon, ""},
    {acScrLoadBubble, "acScrLoadBubble", "Load bubble...", "Load script bubble", false, ikOpen, ""},
    {acScrSaveBubble, "acScrSaveBubble", "Save bubble...", "Save script bubble", false, ikSave, ""},
    {acScrExec, "acScrExec", "acScrExec", "Run script", false, ikProgram, ""},
    {acScrFind, "acScrFind", "acScrFind", "", false, ikFind, ""},
    {acScrStop, "acScrStop", "Stop script", "Stop script", false, ikBreak, ""},
};
// Only the count is checked: ActionSpec indexes by id, so each row must also sit at the index of
// its own Id, which this assert cannot see.
static_assert(sizeof(kActions) / sizeof(kActions[0]) == acActionCount);

// What an action needs free of the running jobs (uJobRegister.h); the window greys it
// while a job holds any of it. An action without a row never waits.
struct TActionNeeds {
  TActionId Id;
  // A mask of jh bits ORed together; the action is greyed if any one of them is held.
  uint32_t Needs;
};
// Searched linearly by ActionNeeds, so only the first row for an Id counts. For example acPrgFlash
// waits while a job holds the turn, the drivers or the port, and acPrgConfig does not wait for the
// port.
const TActionNeeds kActionNeeds[] = {
    {acFileExit, jhTurn},
    {acPrgFlash, jhTurn | jhDrivers | jhPort},
    {acPrgConfig, jhTurn | jhDrivers},
    {acCppConfig, jhTurn | jhProject},
    {acCppCplMake, jhTurn | jhProject | jhFlashFile},
    {acCppCplClean, jhTurn | jhProject},
    {acCppPrjNew, jhTurn | jhProject},
    {acCppPrjOpen, jhTurn | jhProject},
    {acCppPrjOpenRecent, jhTurn | jhProject},
    {acCppPrjClose, jhTurn | jhProject},
    // The build that runs would make the new folder's program, not the one it builds.
    {acCppPrjSaveAs, jhProject},
    {acScrExec, jhTurn | jhBubble},
    {acScrLoadBubble, jhTurn | jhBubble},
};

// The window's views, in the order of its Window menu.
constexpr TViewSpec kViews[] = {
    {vmCpp, "pnlCppEdit", 160, true, 80, msCppStatusHeight, acCppEdit},
    {vmTerminal, "pnlTestTarvoTerm", 160, true, 80, kNoStatusSetting, acTestTarvoDtTerm},
    {vmScope, "pnlTestOszilloskop", 80, true, 180, kNoStatusSetting, acTestOszilloscope},
    {vmScript, "pnlScrVelkor", 80, false, 180, kNoStatusSetting, acScrVelkor},
};

// Every mode after vmFlash has exactly one row: a mode without one would have no panel.
constexpr bool EachModeOnce() {
  // Starts after vmFlash, which has no view row here, and counts rows per mode so that both a
  // missing and a doubled mode fail.
  for (int mode = vmFlash + 1; mode < vmModeCount; ++mode) {
    int rows = 0;
    for (const TViewSpec& v : kViews) rows += v.Mode == mode ? 1 : 0;
    if (rows != 1) return false;
  }
  // The per-mode loop cannot see rows whose Mode lies outside the range it walks; this total is
  // what bounds them.
  return std::size(kViews) == vmModeCount - 1;
}
static_assert(EachModeOnce(), "kViews needs one row for each TViewModeArg after vmFlash");

// The window's settings, registered in index order. The serial ones are indexes of the
// serial lists (rates 0-15, data bits 4-8, stop bits 1, 1.5, 2); a status taller than
// any screen is no height a splitter left.
const TIniValueDef kMainSettings[] = {
    {msComPort, ivtInteger, "TARVO_CONNECTION", "ComPort", int32_t{1}, {1, 99}},
    {msComBaud, ivtInteger, "TARVO_CONNECTION", "ComBaud", int32_t{5}, {0, 15}},
    {msComDBits, ivtInteger, "TARVO_CONNECTION", "ComDBits", int32_t{4}, {0, 4}},
    {msComSBit, ivtInteger, "TARVO_CONNECTION", "ComSBit", int32_t{0}, {0, 2}},
    {msAutoFlashAfterCompile, ivtBoolean, "FLASHSETTINGS", "AutoFlashAfterCompile", false},
    {msDifferential, ivtBoolean, "FLASHSETTINGS", "Differential", true},
    {msLastFile, ivtString, "FLASHSETTINGS", "LastFile", ""},
    {msCharFilter, ivtString, "CONSOLE", "CharFilter", "0-9,127-255"},
    {msTermColorBgrnd, ivtInteger, "TERM", "ColorBgrnd", int32_t{0}, {0, 0xFFFFFF}},
    {msTermColorRXD, ivtInteger, "TERM", "ColorRXD", int32_t{0xFFFF}, {0, 0xFFFFFF}},
    {msTermColorTXD, ivtInteger, "TERM", "ColorTXD", int32_t{0xFF0000}, {0, 0xFFFFFF}},
    {msFlashToolSelect, ivtInteger, "FLASHSETTINGS", "FlashToolSelect", int32_t{0}},
    {msLastBubble, ivtString, "SCRVELKOR", "LastBubble", ""},
    {msCppStatusHeight, ivtInteger, "VIEW", "CppStatusHeight", int32_t{80}, {kStatusMinHeight + 1, 8192}},
};

}  // namespace

// One call registers all fourteen rows of kMainSettings, msComPort through msCppStatusHeight, on
// the given manager.
void RegisterMainSettings(IIniFileManager* ini) { RegisterValues(ini, kMainSettings); }

// Returns the first matching row's mask, else jhNone. For example acCppPrjSaveAs yields only
// jhProject, so unlike the other project actions it stays enabled while a job holds just the turn.
uint32_t ActionNeeds(TActionId id) {
  for (const TActionNeeds& n : kActionNeeds)
    if (n.Id == id) return n.Needs;
  return jhNone;
}

// The span views a static array, so it stays valid for the whole run and keeps the Window-menu
// order.
std::span<const TViewSpec> ViewSpecs() { return kViews; }

// Returns a pointer into the static table, or nullptr for any mode no row carries; the
// static_assert above guarantees a row for each mode after vmFlash.
const TViewSpec* ViewSpecOf(int mode) {
  for (const TViewSpec& v : kViews)
    if (v.Mode == mode) return &v;
  return nullptr;
}

// Throws for any id outside 0 to acActionCount - 1, including acActionCount itself, which
// ActionIdOf returns for an unknown name.
const TActionSpec& ActionSpec(TActionId id) {
  if (id < 0 || id >= acActionCount) throw std::out_of_range("no such action");
  return kActions[id];
}

// Shares ActionSpec's range check, so an unknown id throws here too.
const char* ActionName(TActionId id) { return ActionSpec(id).Name; }

// Exact, case-sensitive match against each row's Name; for example "acFileExit" yields acFileExit,
// while "acfileexit" yields the sentinel acActionCount.
TActionId ActionIdOf(std::string_view name) {
  for (const TActionSpec& a : kActions)
    if (name == a.Name) return a.Id;
  return acActionCount;
}

// Does nothing without a log. AtLineStart reads the last byte appended, not the document, so it is
// right even while the log's batch is still waiting.
void TViewPartHost::StartStatusLine() {
  if (const TStatusLog* log = StatusLog(); log && !log->AtLineStart()) AddStatusText("\r\n", clBlack);
}

// An empty text adds nothing, not even a break. A text that begins with CR or LF brings its own
// break, so none is added. For example, a log ending in "Ready." followed by "Done" gets "\r\n" in
// black, then "Done".
void TViewPartHost::AddStatusMessage(std::string_view text, int32_t color) {
  if (text.empty()) return;
  if (text.front() != '\r' && text.front() != '\n') StartStatusLine();
  AddStatusText(text, color);
}
