// A subsystem's view joins the main window as a part. The window keeps the layout, the
// action table, the menus and the fixed order of its sequences; at each step of those
// sequences it calls every part, in the order the parts were registered. A part builds
// its widgets into its view panel, installs the handlers of its actions and applies its
// own enabling rules; it never reaches into the window's code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "uJobRegister.h"

class QAction;
class QWidget;
class TStatusLog;
struct IIniFileManager;
struct IIniFileReadWriteAccs;
struct IProjectSink;

// The window's actions, in the order of its action table.
enum TActionId : int {
  acFileExit,
  acEditClearMemo,
  acCppEdit,
  acTestTarvoDtTerm,
  acTestOszilloscope,
  acScrVelkor,
  acHlpHistory,
  acHlpAbout,
  acPrgFlash,
  acPrgBreak,
  acPrgDifferential,
  acPrgConfig,
  acOsziZoomIn,
  acOsziZoomOut,
  acOsziZoomAll,
  acOsziStop,
  acTermClear,
  acCppConfig,
  acCppFileNew,
  acCppFileNewTemplate,
  acCppFileLoad,
  acCppFileSave,
  acCppFileSaveAs,
  acCppFilePrint,
  acCppCplMake,
  acCppCplClean,
  acCppCplDirectFlash,
  acCppPrjNew,
  acCppPrjOpen,
  acCppPrjSave,
  acCppPrjSaveAs,
  acCppPrjClose,
  acCppPrjAddFile,
  acCppPrjRemoveFile,
  acCppPrjOpenRecent,
  acCppSearch,
  acCppSearchNext,
  acCppReplace,
  acCppGotoLn,
  acSredOpen,
  acEditCopy,
  acEditPaste,
  acEditUndo,
  acEditRedo,
  acScrLoadBubble,
  acScrSaveBubble,
  acScrExec,
  acScrFind,
  acScrStop,
  acActionCount
};

struct TActionSpec {
  TActionId Id;
  const char* Name;  // the action's object name
  const char* Caption;
  const char* Hint;  // empty: none (the caption is the tool-tip)
  bool Checkable;
  int Icon;  // a TIconKind, or kNoActionIcon
  const char* Shortcut;
};
inline constexpr int kNoActionIcon = -1;

const TActionSpec& ActionSpec(TActionId id);
const char* ActionName(TActionId id);
// The id of an action's object name; acActionCount for a name the window does not have.
TActionId ActionIdOf(std::string_view name);
// What an action needs free of the running jobs (TJobHold bits, uJobRegister.h): the
// window disables it while a job holds any of it, whoever installed the handler.
uint32_t ActionNeeds(TActionId id);

// The view modes of SetViewMode; ViewMode() is the mode plus 1, 0 before the first.
// Every mode after vmFlash is a view of ViewSpecs(); vmModeCount follows the last.
enum TViewModeArg : int { vmFlash = 0, vmTerminal = 1, vmScope = 2, vmCpp = 3, vmScript = 4, vmModeCount };

// Indices of the settings the window registers.
enum TMainSetting : int32_t {
  msComPort = 0,
  msComBaud = 1,
  msComDBits = 2,
  msComSBit = 3,
  msAutoFlashAfterCompile = 5,
  msDifferential = 6,
  msLastFile = 8,
  msCharFilter = 9,
  msTermColorBgrnd = 10,
  msTermColorRXD = 11,
  msTermColorTXD = 12,
  msFlashToolSelect = 13,
  msLastBubble = 16,
  msCppStatusHeight = 17,
};

inline constexpr int32_t kNoStatusSetting = -1;

// Registers the window's settings (the serial views' among them), a row of kMainSettings
// each; the window does before its parts load theirs, and so does TFakeViewPartHost.
void RegisterMainSettings(IIniFileManager* ini);

// The status log's least height; a stored height at or below it is no height the
// splitter left.
inline constexpr int kStatusMinHeight = 50;

// A view of the window's work area (the flash view has none): the panel its part builds
// into, the status log's height beside it, and the action that shows it, in the Window
// menu and on the views toolbar, ticked while the view is shown. The window makes all
// of that from this table.
struct TViewSpec {
  TViewModeArg Mode;
  const char* Panel;  // the panel's object name
  int MinHeight;      // the panel's minimum height
  // Whether the splitter keeps the status log above its minimum and the panel above
  // MinHeight; otherwise it takes any size.
  bool SplitterBounded;
  int StatusHeight;       // the status log's height when the view is shown, unless
  int32_t StatusSetting;  // this setting holds the height the user dragged it to
  TActionId Action;
};

// The views in the order of the Window menu and the views toolbar.
std::span<const TViewSpec> ViewSpecs();
// Null for vmFlash and for a number that is no mode.
const TViewSpec* ViewSpecOf(int mode);

// The places in the window's sequences where it calls the parts.
enum class TPartStep {
  // The creation: after the settings object exists (terminal greeting, typed cells) ...
  SettingsCreated,
  // ... after the driver combo is filled (the oscilloscope's ring) ...
  DriversListed,
  // ... the subsystems' own objects (the C/C++ project and its bindings, the last search
  // texts, the build configurations; the script editor and bubble) ...
  CreateObjects,
  // ... and after the settings are loaded (editor options, hints).
  SettingsLoaded,
  // Inside LoadSettings and SaveSettings, after the window's own values; the Last steps
  // come at the very end (the project's own settings).
  LoadSettings,
  LoadSettingsLast,
  SaveSettings,
  SaveSettingsLast,
  // The destruction: first of all (the typed cells), and after the window has released
  // the settings (the project is unbound and released).
  DestroyFirst,
  DestroySettingsReleased,
};

class TViewPartHost;

class TViewPart {
 public:
  virtual ~TViewPart() = default;

  // Once, in the window's constructor before its creation sequence: build the widgets
  // into the view panels and install the handlers.
  virtual void Build(TViewPartHost& host) = 0;
  virtual void Step(TPartStep) {}

  // SetViewMode's first steps (close what a view had open, hide inner panels), and its
  // end for the mode just shown.
  virtual void ViewChanging() {}
  virtual void ViewShown(int /*mode*/) {}

  // Called by UpdateActions after the window's own rules (an action without a handler
  // stays disabled); after the parts the window greys what needs something a running
  // job holds (ActionNeeds), so a part's rule never enables that.
  virtual void UpdateActions() {}
  // Called by UpdateCaptions; the caption gets every part's suffix (" [project.qprj]").
  virtual void UpdateCaptions() {}
  virtual std::string CaptionSuffix() const { return {}; }

  // The close question; false keeps the window open. Parts ask in registration order
  // and the first false ends the question.
  virtual bool CloseQuery() { return true; }
  // Closing was asked while a run of this kind goes on: a part that can stop it asks the
  // user with OpenMessageDlg (the run goes on while the question waits) and returns true;
  // once the user chose to stop and the stop has begun, Stopping follows (the window then
  // closes once the run ends). A question that the window withdraws tells nothing.
  virtual bool OfferStopForClose(TRunKind, std::function<void()> /*stopping*/) { return false; }
  // The session ends while a run of this kind goes on: a part that can stop it starts the
  // stop without asking (the window closes once the run ends).
  virtual void StopForClose(TRunKind) {}

  // Flash was pressed for File: false stops it before anything is sent (a part may ask
  // the user first). Parts ask in registration order and the first false ends it.
  virtual bool FlashQuery(const std::string& /*file*/) { return true; }
  // The flash workflow is about to hand a file to the driver (the build sets its
  // environment variables here).
  virtual void BeforeFlash() {}

  // The window's IProjectSink.Notify (after which the window updates its captions).
  virtual void ProjectNotify(int32_t /*flags*/) {}

  // A job began or ended (Jobs() tells what runs now), after the window updated its
  // actions: a part that waits for something a job held takes it here.
  virtual void JobsChanged() {}
};

using TViewPartFactory = std::function<std::unique_ptr<TViewPart>()>;

// What the window offers its parts. Everything runs on the user-interface thread.
class TViewPartHost {
 public:
  virtual QWidget* Window() = 0;
  // The window's empty panel for a view mode (one of ViewSpecs()); the part lays out
  // its content in it. Null for vmFlash.
  virtual QWidget* ViewPanel(int mode) = 0;

  virtual QAction* Action(TActionId id) = 0;
  // Installs the handler that runs when the action is chosen; replaces the previous one.
  virtual void SetHandler(TActionId id, std::function<void()> handler) = 0;
  // Runs an action as a user's choice would, when it is enabled.
  virtual bool Execute(TActionId id) = 0;
  virtual bool IsTicked(TActionId id) const = 0;
  virtual void SetTicked(TActionId id, bool ticked) = 0;
  // In UpdateActions: an action is enabled only with a handler.
  virtual void EnableAction(TActionId id, bool enabled) = 0;

  // Text exactly as it comes (what drivers, builds and scripts log).
  virtual void AddStatusText(std::string_view text, int32_t color) = 0;
  virtual void AddStatusLine(std::string_view text, int32_t color) = 0;
  // A message of the window's own: it begins a line of its own when the log does not end
  // with a line break and the text does not begin with one.
  void AddStatusMessage(std::string_view text, int32_t color);
  // Ends the log's last line, if it is not ended, before what comes next.
  void StartStatusLine();
  virtual void SetStatusText(std::string_view text, int panel) = 0;
  virtual void SetProgress(int value) = 0;
  virtual TStatusLog* StatusLog() = 0;

  virtual void SetViewMode(int mode) = 0;
  virtual uint8_t ViewMode() const = 0;
  virtual void UpdateActions() = 0;
  virtual void UpdateCaptions() = 0;

  virtual IIniFileReadWriteAccs* Settings() const = 0;
  virtual IIniFileManager* SettingsManager() const = 0;
  // The window's own project sink: Notify reaches every part, AddText the status log,
  // Idle pumps the window's messages once.
  virtual IProjectSink* ProjectSink() = 0;

  // Which jobs run and what they hold. An action or control that starts a job or
  // changes what one uses asks it (its needs: ActionNeeds, or the constants of
  // uJobRegister.h); a job holds a TRunGuard for its whole length.
  virtual const TJobRegister& Jobs() const = 0;
  bool IsRunning() const { return Jobs().IsRunning(); }
  bool IsRunning(TRunKind kind) const { return Jobs().IsRunning(kind); }
  virtual void BeginRun(TRunKind kind) = 0;
  virtual void EndRun(TRunKind kind) = 0;

  // The flash workflow's HEX file (the edit in the flash toolbar).
  virtual std::string FlashFile() const = 0;
  virtual void SetFlashFile(const std::string& file) = 0;

  // The recent-project entries of the File menu (0-3) and the separator above them; the
  // tag of the entry that ran acCppPrjOpenRecent last.
  virtual QAction* RecentEntry(int index) = 0;
  virtual QAction* RecentSeparator() = 0;
  virtual int RecentTag() const = 0;

 protected:
  ~TViewPartHost() = default;
};

// A job that pumps messages holds one of these for its whole length: the window's job
// register holds what the kind holds (HoldsOf), so the window refuses to close, refuses
// another job and greys what the job uses meanwhile.
class TRunGuard {
 public:
  TRunGuard(TViewPartHost& host, TRunKind kind) : m_host(host), m_kind(kind) { m_host.BeginRun(kind); }
  ~TRunGuard() { m_host.EndRun(m_kind); }
  TRunGuard(const TRunGuard&) = delete;
  TRunGuard& operator=(const TRunGuard&) = delete;

 private:
  TViewPartHost& m_host;
  TRunKind m_kind;
};
