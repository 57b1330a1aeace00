/*
 * Implements the build object behind make all and make clean. It keeps the tool-chain folder, the
 * two shell scripts, the makefile and the user's variables, loads and saves them through the
 * settings or a configuration file, and runs one script at a time. A run must first pass MayStart:
 * no other run, an open project, a non-empty makefile, variables published with SetEnvValue, and
 * names make can take. It then writes the scripts and makefile into the project folder and starts
 * /bin/sh through a TPipedExecute given no environment text, so the shell inherits this process's
 * environment. Make all's output goes through TBuildOutputParser into coloured log lines and
 * warning and error counts.
 */
#include "uCppBuild.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "Environment.h"
#include "FileUtil.h"
#include "uConsolePipeProcess.h"
#include "uCppConfigFile.h"
#include "uKLT.h"
#include "uKLTFile.h"
#include "uKLTString.h"
#include "uKLTUserSys.h"
#include "uStringList.h"

namespace {

// Set by SetCompileProgress; null means make all shows no progress window.
ICompileProgress* g_progress = nullptr;

// Marks a run for as long as it lasts, unless another one has the mark already.
class TRunningFlag {
 public:
  // Only the object that found the flag clear owns it and clears it again, so a refused second run
  // leaves the first run's mark in place.
  explicit TRunningFlag(bool& flag) : m_flag(flag), m_own(!flag) { m_flag = true; }
  ~TRunningFlag() {
    if (m_own) m_flag = false;
  }
  TRunningFlag(const TRunningFlag&) = delete;
  TRunningFlag& operator=(const TRunningFlag&) = delete;
  bool OtherRuns() const { return !m_own; }

 private:
  bool& m_flag;
  bool m_own;
};

// Every member that make compiles or assembles, by its name relative to the project
// folder with "/" between folders, until Visit answers false.
void ForEachBuiltSource(IProject* project, const std::function<bool(uint8_t kind, const std::string& name)>& visit) {
  if (!project) return;
  const int32_t n = project->GetFileCount();
  for (int32_t i = 0; i < n; ++i) {
    ComPtr<IFileSystem> f;
    project->GetFile(i, f.Put());
    if (!f || f->IsExcluded()) continue;
    const uint8_t kind = f->GetFileKind();
    if (kind != fkC && kind != fkCpp && kind != fkAsm) continue;
    WideString rel;
    f->GetRelativeFileName(rel.Out());
    std::string r = rel.Utf8();
    // Members may name folders with backslashes; make and the shell get "/" instead.
    ReplaceAll("\\", "/", r);
    if (!visit(kind, r)) return;
  }
}

// The default makefile. It reads its sources, project name and folders from the environment
// variables SetEnvironment publishes, and -fno-show-column with LC_ALL=C keeps gcc's lines in the
// "file:line: warning" form that TBuildOutputParser::Line counts.
const char kMakefile[] = R"MK(# TarvoFlash makefile for GNU make and the AVR GCC tool chain.
#
# The build sets these environment variables before make runs:
#   TF_AVRDIR         the tool-chain folder (as in the configuration dialog)
#   TF_PRGDIR         the TarvoFlash program folder
#   TF_PRJDIR         the project folder (make runs in it)
#   TF_PROJECT        the project name without extension
#   TF_SOURCE_FILES   the C and C++ sources, separated by blanks
#   TF_ASM_SRC_FILES  the assembler sources, separated by blanks
# Folders may hold blanks or shell characters: use them only as quoted shell
# expansions in recipes ("$$TF_PRGDIR/include"), never as $(...) in make's text.

# TARVO's processor: an ATmega8L at 8 MHz.
MCU = atmega8
F_CPU = 8000000UL
FORMAT = ihex
OPT = s

TARGET = $(TF_PROJECT)
DIRAVR = $(TF_AVRDIR)
SRC += $(TF_SOURCE_FILES)
ASRC = $(TF_ASM_SRC_FILES)

CSRC = $(filter %.c,$(SRC))
CPPSRC = $(filter %.cpp,$(SRC))
OBJ = $(CSRC:.c=.o) $(CPPSRC:.cpp=.o) $(patsubst %.S,%.o,$(patsubst %.s,%.o,$(ASRC)))

SHELL = /bin/sh
# The log parser reads gcc's English messages.
export LC_ALL = C

CC = avr-gcc
CXX = avr-g++
OBJCOPY = avr-objcopy
OBJDUMP = avr-objdump
SIZE = avr-size
REMOVE = rm -f

CDEFS = -DF_CPU=$(F_CPU)
# gcc's column numbers would hide the warning and error words from the log parser.
COMMONFLAGS = -g -O$(OPT) -Wall -fno-show-column -funsigned-char -funsigned-bitfields \
  -fpack-struct -fshort-enums $(CDEFS) -I. -I"$$TF_PRGDIR/include"
CFLAGS = $(COMMONFLAGS) -std=gnu99 -Wstrict-prototypes
CXXFLAGS = $(COMMONFLAGS) -fno-exceptions -fno-rtti
ASFLAGS = -x assembler-with-cpp -I. -I"$$TF_PRGDIR/include"
LDFLAGS = -Wl,-Map=$(TARGET).map,--cref -L"$$TF_PRGDIR/lib"
LDLIBS = -lm

ALL_CFLAGS = -mmcu=$(MCU) $(CFLAGS) -MMD -MP
ALL_CXXFLAGS = -mmcu=$(MCU) $(CXXFLAGS) -MMD -MP
ALL_ASFLAGS = -mmcu=$(MCU) $(ASFLAGS) -MMD -MP
LINKER = $(if $(CPPSRC),$(CXX),$(CC))

COFFCONVERT = $(OBJCOPY) --debugging \
  --change-section-address .data-0x800000 \
  --change-section-address .bss-0x800000 \
  --change-section-address .noinit-0x800000 \
  --change-section-address .eeprom-0x810000

all: begin gccversion sizebefore build sizeafter end

build: elf hex eep lss

elf: $(TARGET).elf
hex: $(TARGET).hex
eep: $(TARGET).eep
lss: $(TARGET).lss

begin:
	@echo
	@echo "-------- begin --------"

end:
	@echo "--------  end  --------"
	@echo

sizebefore:
	@if test -f $(TARGET).elf; then echo; echo "Size before:"; $(SIZE) $(TARGET).elf; fi

sizeafter:
	@if test -f $(TARGET).elf; then echo; echo "Size after:"; $(SIZE) $(TARGET).elf; fi

gccversion:
	@$(CC) --version | sed -n 1p

$(TARGET).elf: $(OBJ)
	@echo
	@echo "Linking: $@"
	$(LINKER) -mmcu=$(MCU) $(OBJ) --output $@ $(LDFLAGS) $(LDLIBS)

$(TARGET).hex: $(TARGET).elf
	@echo
	@echo "Creating load file for Flash: $@"
	$(OBJCOPY) -O $(FORMAT) -R .eeprom -R .fuse -R .lock -R .signature $< $@

$(TARGET).eep: $(TARGET).elf
	@echo
	@echo "Creating load file for EEPROM: $@"
	-$(OBJCOPY) -j .eeprom --set-section-flags=.eeprom="alloc,load" \
	  --change-section-lma .eeprom=0 --no-change-warnings -O $(FORMAT) $< $@ || exit 0

$(TARGET).lss: $(TARGET).elf
	@echo
	@echo "Creating Extended Listing: $@"
	$(OBJDUMP) -h -S $< > $@

coff: $(TARGET).elf
	@echo
	@echo "Converting to AVR COFF: $(TARGET).cof"
	$(COFFCONVERT) -O coff-avr $< $(TARGET).cof

extcoff: $(TARGET).elf
	@echo
	@echo "Converting to AVR Extended COFF: $(TARGET).cof"
	$(COFFCONVERT) -O coff-ext-avr $< $(TARGET).cof

%.o: %.c
	@echo
	@echo "Compiling C: $<"
	$(CC) -c $(ALL_CFLAGS) $< -o $@

%.o: %.cpp
	@echo
	@echo "Compiling C++: $<"
	$(CXX) -c $(ALL_CXXFLAGS) $< -o $@

%.o: %.s
	@echo
	@echo "Assembling: $<"
	$(CC) -c $(ALL_ASFLAGS) $< -o $@

%.o: %.S
	@echo
	@echo "Assembling: $<"
	$(CC) -c $(ALL_ASFLAGS) $< -o $@

clean: begin clean_list end

clean_list:
	@echo
	@echo "Cleaning project:"
	$(REMOVE) $(TARGET).hex $(TARGET).eep $(TARGET).cof $(TARGET).elf
	$(REMOVE) $(TARGET).map $(TARGET).sym $(TARGET).lss
	$(REMOVE) $(OBJ) $(OBJ:.o=.lst) $(OBJ:.o=.d)

-include $(OBJ:.o=.d)

.PHONY: all begin end sizebefore sizeafter gccversion build elf hex eep lss coff extcoff clean clean_list
)MK";

// Matched as line prefixes in this order: "Compiling C++" comes before "Compiling C", which would
// otherwise also match "Compiling C++: x.cpp" and report the wrong status.
const char* const kStatusWords[] = {"Linking", "Compiling C++", "Compiling C", "Compiling ASM", "Assembling"};
// In the same order as the values BuildValues returns; SetEnvironment pairs them by index.
const char* const kBuildVarNames[] = {"TF_AVRDIR", "TF_PROJECT", "TF_SOURCE_FILES",
                                      "TF_ASM_SRC_FILES", "TF_PRGDIR", "TF_PRJDIR"};

// Letters, digits, _ - . + / and every byte of a multi-byte character: what make and
// the shell take as one word of a name.
bool HasOnlyMakeCharacters(std::string_view name) {
  // An empty name passes here; IsSafeMakeName refuses it separately.
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '+' || c == '/' || c >= 0x80;
  });
}

std::string UnbuildableText(const std::string& what, std::string_view name) {
  // For a name starting with -, the text says whether that is all that is wrong: "-a" gets the
  // short message, "-a b" the long one.
  const std::string head = what + " \"" + std::string(name) + "\" cannot be built: ";
  // Make and the tools it runs take a word that starts with "-" for an option.
  if (!name.empty() && name[0] == '-')
    return head + (HasOnlyMakeCharacters(name)
                       ? "a name given to make must not start with -!"
                       : "use only letters, digits and _ - . + / in names given to make, and do not start one with -!");
  return head + "use only letters, digits and _ - . + / in names given to make!";
}

std::string ErrnoText(int e) { return std::strerror(e); }

class TCppBuild : public TComObject<IBuild, IBuildStop> {
 public:
  TCppBuild() = default;

  // IBuild
  void GetAvrPath(BSTR* r) override { *r = BstrFromUtf8(m_avrPath); }
  TStringList* GetMakeAllScript() override { return &m_makeAll; }
  TStringList* GetMakeCleanScript() override { return &m_makeClean; }
  TStringList* GetMakefile() override { return &m_makefile; }
  IProject* GetProject() override { return m_project; }
  TStringList* GetVariables() override { return &m_variables; }
  void GetIniFile(IIniFileReadWriteAccs** r) override { *r = ComPtr<IIniFileReadWriteAccs>(m_ini).Detach(); }
  void GetIniManager(IIniFileManager** r) override { *r = ComPtr<IIniFileManager>(m_iniManager).Detach(); }
  void GetConfigFile(BSTR* r) override { *r = BstrFromUtf8(m_configFile); }
  int32_t GetExecTimeout() override { return m_execTimeout; }
  void SetAvrPath(BSTR p) override { m_avrPath = BstrToUtf8(p); }
  void SetProject(IProject* p) override { m_project = p; }
  void SetIniFile(IIniFileReadWriteAccs* ini) override { m_ini = ini; }
  void SetIniManager(IIniFileManager* ini) override { m_iniManager = ini; }
  void SetConfigFile(BSTR f) override { m_configFile = BstrToUtf8(f); }
  void SetExecTimeout(int32_t s) override { m_execTimeout = s; }
  HRESULT SetEnvironment(uint8_t Echo) override;
  HRESULT WriteMakeAllCmd(const std::string& f) override {
    return WriteList(m_makeAll, f, "make_all.cmd", "Default make_all.cmd file created.");
  }
  HRESULT WriteMakeCleanCmd(const std::string& f) override {
    return WriteList(m_makeClean, f, "make_clean.cmd", "Default make_clean.cmd file created.");
  }
  HRESULT WriteMakefile(const std::string& f) override {
    return WriteList(m_makefile, f, "makefile", "Default makefile created.");
  }
  void LoadSettings() override;
  void SaveSettings() override;
  HRESULT MakeAll() override;
  HRESULT MakeClean() override;
  HRESULT SaveConfigFile(BSTR FileName) override;
  HRESULT LoadConfigFile(BSTR FileName) override;

  // IBuildStop
  void StopMake() override {
    // Reaches a runner only while RunScript has one registered; otherwise nothing is waiting and
    // there is nothing to stop.
    if (m_runner) m_runner->Stop();
  }

 private:
  void AddBuildText(const std::string& text, int32_t colour);
  HRESULT WriteList(const TStringList& list, const std::string& fileName, const char* name, const char* message);
  // The names that reach make as text; false (after a red line) when one is refused.
  bool CheckMakeNames();
  std::string ProjectFileName();
  std::string ProjectName();
  std::string ProjectDir();
  // One run of a make script and how it went.
  struct TScriptRun {
    std::string Script;
    bool Started = false;
    int StartError = 0;
    uint32_t ExitCode = 0;
    bool Stopped = false;  // by StopMake
  };
  bool MayStart(const TRunningFlag& running, HRESULT notOpen, HRESULT& result);
  using TBuildValues = std::array<std::string, 6>;
  // The build variables' values as the project stands now.
  TBuildValues BuildValues();
  // Runs Folder's Script with the shell under the build's time limit, through Runner
  // as the caller set it up.
  TScriptRun RunScript(TPipedExecute& runner, const std::string& folder, const char* script);
  TScriptRun RunMakeAll(const std::string& prjFile);
  // The run's last lines in the log.
  void TellEnd(const TScriptRun& run, bool withExitCode);

  std::string m_avrPath;
  TStringList m_makeAll, m_makeClean, m_makefile;
  IProject* m_project = nullptr;
  TStringList m_variables;
  ComPtr<IIniFileManager> m_iniManager;
  ComPtr<IIniFileReadWriteAccs> m_ini;
  std::string m_configFile;
  // Seconds; RunScript turns it into milliseconds.
  int32_t m_execTimeout = 40;
  int WarningCount = 0, ErrorCount = 0;
  // Name and value of the six build variables, as last published.
  TBuildValues m_values;
  bool m_running = false;
  TPipedExecute* m_runner = nullptr;  // the run's, while it waits
};

void TCppBuild::AddBuildText(const std::string& text, int32_t colour) {
  // Text is dropped when there is no project or the project gives no sink.
  if (!m_project) return;
  ComPtr<IProjectSink> sink;
  m_project->GetSink(sink.Put());
  if (sink) sink->AddText(WideString(text).Raw(), colour);
}

std::string TCppBuild::ProjectFileName() {
  if (!m_project) return {};
  WideString w;
  m_project->GetProjectFileName(w.Out());
  return w.Utf8();
}

std::string TCppBuild::ProjectName() {
  if (!m_project) return {};
  WideString w;
  m_project->GetProjectName(w.Out());
  return w.Utf8();
}

std::string TCppBuild::ProjectDir() {
  if (!m_project) return {};
  WideString w;
  m_project->GetProjectDir(w.Out());
  return w.Utf8();
}

// Sources are joined with single blanks in project order, C and C++ in one list and assembler in
// the other: members a.c, an assembler s.S and b.cpp give "a.c b.cpp" and "s.S".
TCppBuild::TBuildValues TCppBuild::BuildValues() {
  std::string sources, asmSources;
  std::string projectName;
  if (m_project) {
    projectName = ProjectMakeName(ProjectName());
    ForEachBuiltSource(m_project, [&](uint8_t kind, const std::string& name) {
      std::string& list = kind == fkAsm ? asmSources : sources;
      if (!list.empty()) list += ' ';
      list += name;
      return true;
    });
  }
  return {ExpandEnvVars(m_avrPath, true),
          projectName,
          sources,
          asmSources,
          ExcludeTrailingBackslash(ExePath()),
          ExcludeTrailingBackslash(ProjectDir())};
}

HRESULT TCppBuild::SetEnvironment(uint8_t Echo) {
  // Kept so that MakeAll can see whether saving the project changed any of them.
  m_values = BuildValues();

  if (Echo) {
    AddBuildText("\r\n>", clBlack);
    AddBuildText("Session Environment Variables:", clOlive);
  }
  // A value that cannot be set is shown even without Echo, as written, and followed by the red
  // error.
  auto publish = [&](const std::string& name, const std::string& value, const std::string& shown) {
    const bool ok = !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos &&
                    SetEnvValue(name, value);
    if (!ok || Echo) {
      AddBuildText("\r\n" + name + "=", clBlue);
      AddBuildText(shown, clBlack);
    }
    if (!ok) AddBuildText("  ENVIRONMENT SET ERROR!!", clRed);
  };
  // The build variables come first, so a user value such as the default %TF_PRGDIR%/lib can be
  // expanded from one that is already set.
  for (int i = 0; i < 6; ++i) publish(kBuildVarNames[i], m_values[i], m_values[i]);
  for (const std::string& line : m_variables.Lines()) {
    const size_t eq = line.find('=');
    // Lines without = and names that are blank after trimming are skipped. The value is expanded
    // for the environment but echoed as written.
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    if (TrimSpaces(name).empty()) continue;
    const std::string value = line.substr(eq + 1);
    publish(name, ExpandEnvVars(value, true), value);
  }
  return S_OK;
}

HRESULT TCppBuild::WriteList(const TStringList& list, const std::string& fileName, const char* name,
                             const char* message) {
  // Returns 0 when the file is written, 1 when the folder is missing and 2 when the write fails;
  // callers treat anything but 0 as a reason not to run.
  const std::string folder = FolderOf(fileName);
  if (!IsDirectory(folder)) {
    AddBuildText("\r\nPath " + folder + " does not exist!", clRed);
    return 1;
  }
  const std::string target = folder + "/" + name;
  // The shell reads these files: a line end of CR LF would end up in its words.
  std::string data;
  for (const std::string& l : list.Lines()) {
    data += l;
    data += '\n';
  }
  // Made anew, so a link planted under the name is replaced rather than followed.
  std::error_code ec;
  if (!WriteNewFile(target, data, &ec)) {
    AddBuildText("\r\nCould not write " + target + ": " + ErrnoText(ec.value()), clRed);
    return 2;
  }
  AddBuildText("\r\n>", clBlack);
  AddBuildText(message, clOlive);
  return 0;
}

bool TCppBuild::CheckMakeNames() {
  if (const std::string why = ProjectNameRefusal(ProjectName()); !why.empty()) {
    AddBuildText("\r\n" + why, clRed);
    return false;
  }
  // Each member as the project lists it: in the joined lists a blank would split it.
  std::string bad;
  // Only the first refused member is named, because the visit stops there.
  ForEachBuiltSource(m_project, [&](uint8_t, const std::string& name) {
    if (IsSafeMakeName(name)) return true;
    bad = name;
    return false;
  });
  if (bad.empty()) return true;
  AddBuildText("\r\n" + UnbuildableText("The source file", bad), clRed);
  return false;
}

// The steps both runs begin with: none while another runs, none without an open
// project (NotOpen is then the result), the variables published and the names checked;
// false with the result to give.
bool TCppBuild::MayStart(const TRunningFlag& running, HRESULT notOpen, HRESULT& result) {
  // Checked first, so a refused call publishes no variables and writes no files while the other
  // run's make is working.
  if (running.OtherRuns()) {
    AddBuildText("\r\nA build is running already!", clRed);
    result = E_FAIL;
    return false;
  }
  if (!m_project || !m_project->IsProjectOpen()) {
    AddBuildText("\r\nError can not execute Make!", clRed);
    result = notOpen;
    return false;
  }
  // A makefile lost (to a settings file cut short, say) would be written empty over the
  // project's, make would fail for a reason nobody sees, and the project's build
  // configuration would keep the loss.
  if (m_makefile.Text().find_first_not_of(" \t\r\n") == std::string::npos) {
    AddBuildText("\r\n" + EmptyMakefileText(), clRed);
    result = notOpen;
    return false;
  }
  SetEnvironment(1);
  if (CheckMakeNames()) return true;
  result = E_INVALIDARG;
  return false;
}

TCppBuild::TScriptRun TCppBuild::RunScript(TPipedExecute& runner, const std::string& folder, const char* script) {
  WarningCount = 0;
  ErrorCount = 0;
  TScriptRun run;
  run.Script = folder + script;
  runner.WorkDir = folder;
  // Seconds to milliseconds, capped: 40 gives 40000, and anything above 2147483 would overflow and
  // gives INT32_MAX instead. A negative setting stays negative, and Run then gives up after its
  // first step.
  const int32_t timeoutMs = m_execTimeout > INT32_MAX / 1000 ? INT32_MAX : m_execTimeout * 1000;
  m_runner = &runner;
  // Clears m_runner on every way out, including an error from a callback, so StopMake never
  // reaches a runner that is gone.
  struct TForget {
    TPipedExecute*& runner;
    ~TForget() { runner = nullptr; }
  } forget{m_runner};
  // The script's path goes in as an argument, not as command text, so a folder with blanks needs
  // no quoting.
  run.Started = runner.Run({"/bin/sh", run.Script}, true, timeoutMs);
  run.StartError = runner.StartError();
  // A shell that never started gets 127, so callers see a failure.
  run.ExitCode = run.Started ? runner.ExitCode : 127;
  // Tells a run ended by StopMake apart from one that timed out, which reports ExitCode 259
  // instead.
  run.Stopped = runner.Stopped();
  return run;
}

void TCppBuild::TellEnd(const TScriptRun& run, bool withExitCode) {
  if (!run.Started) AddBuildText("\r\nCould not start /bin/sh " + run.Script + ": " + ErrnoText(run.StartError), clRed);
  if (withExitCode) AddBuildText(FormatEx("\\nExitCode %u", run.ExitCode), clBlack);
  AddBuildText("\r\n>", clBlack);
  AddBuildText("Ready.", clOlive);
}

// make all with its output parsed into the log and the progress window, which it shows
// for the run's length.
TCppBuild::TScriptRun TCppBuild::RunMakeAll(const std::string& prjFile) {
  // Read once, so the whole run talks to the same window.
  ICompileProgress* window = g_progress;
  // Saves the auto-close choice, which the user may have changed during the run, and hides the
  // window only when it is set; runs on both the normal and the exceptional way out.
  auto finishWindow = [&] {
    if (!window) return;
    const bool autoClose = window->GetAutoClose();
    if (m_ini) m_ini->WriteBool(kSetAutoClose, autoClose ? 1 : 0);
    if (autoClose) window->HideProgress();
  };
  TScriptRun run;
  try {
    if (window) {
      uint8_t autoClose = 0;
      if (m_ini) m_ini->ReadBool(kSetAutoClose, &autoClose);
      window->SetAutoClose(autoClose != 0);
      window->SetProjectCaption(prjFile);
      window->SetStatusCaption("Make project...");
      window->ShowWarningCount(0);
      window->ShowErrorCount(0);
      window->ShowProgress();
    }
    TBuildOutputParser parser;
    parser.OnText = [this](const std::string& text, int32_t colour) { AddBuildText(text, colour); };
    parser.OnStatus = [window](const std::string& status, const std::string& file) {
      if (!window) return;
      window->SetStatusCaption(status);
      window->SetFileCaption(file);
    };
    parser.OnCounts = [this, window](int warnings, int errors) {
      WarningCount = warnings;
      ErrorCount = errors;
      if (!window) return;
      window->ShowWarningCount(warnings);
      window->ShowErrorCount(errors);
    };
    TPipedExecute runner;
    // The reader runs at the lowest priority, and 2 ms steps hand make's output to the log soon
    // after it arrives.
    runner.LowestPriority = true;
    runner.PollStep = 2;
    runner.OnOutput = [this, &parser](const std::string& text, int32_t colour) {
      ComPtr<IProjectSink> sink;
      // MayStart has made sure a project is open; output is dropped once the project has no sink.
      m_project->GetSink(sink.Put());
      if (!sink) return;
      if (colour == clBlack) {
        parser.Feed(text);
      } else {
        // The runner's own notice: after what make wrote, in its colour.
        parser.Finish();
        AddBuildText(text, colour);
      }
    };
    runner.OnIdle = [this](TPipedExecute&) {
      ComPtr<IProjectSink> sink;
      // Each wait step lets the project sink do its idle work while make runs.
      m_project->GetSink(sink.Put());
      if (sink) sink->Idle();
    };
    run = RunScript(runner, FolderOf(prjFile), "/make_all.cmd");
    // Hands on a last line that make ended without a line end.
    parser.Finish();
    if (run.ExitCode != 0 && ErrorCount == 0) {
      // Make knows better than the parser: what it did not recognise still failed.
      ErrorCount = 1;
      if (window) window->ShowErrorCount(ErrorCount);
    }
    if (window)
      window->SetStatusCaption(run.Stopped         ? "Stopped."
                               : run.ExitCode == 0 ? "Ready."
                                                   : "Ready. " + MakeFailedText(run.ExitCode));
  } catch (...) {
    finishWindow();
    throw;
  }
  finishWindow();
  return run;
}

HRESULT TCppBuild::MakeAll() {
  // Held for the whole call, so a second MakeAll or MakeClean started while this one waits finds
  // the flag set and is refused in MayStart.
  const TRunningFlag running(m_running);
  HRESULT refused = S_OK;
  // A refused make all answers E_FAIL without an open project or makefile, and E_INVALIDARG for a
  // name make cannot take.
  if (!MayStart(running, E_FAIL, refused)) return refused;
  // A source not saved (cancelled, failed, or kept as the disk has it): make would build
  // a text that the editor does not show.
  if (m_project->SaveProject() == E_ABORT) {
    AddBuildText("\r\nMake all stopped: not every source was saved.", clRed);
    return E_ABORT;
  }
  // The save may have named a new source through its dialog: make gets that name, and
  // only when make can take it.
  if (BuildValues() != m_values) {
    SetEnvironment(1);
    if (!CheckMakeNames()) return E_INVALIDARG;
  }
  const std::string prjFile = ProjectFileName();
  if (WriteMakeAllCmd(prjFile) != 0) return E_FAIL;
  if (WriteMakefile(prjFile) != 0) return E_FAIL;
  AddBuildText("\r\nMake\r\n", clBlack);
  const TScriptRun run = RunMakeAll(prjFile);
  if (run.Stopped) {
    // What make left half written is no build: the caller must not take its files.
    AddBuildText("\r\n" + MakeStoppedText("Make all"), clRed);
    TellEnd(run, false);
    return E_ABORT;
  }
  TellEnd(run, true);
  if (run.ExitCode != 0) AddBuildText("\r\n" + MakeFailedText(run.ExitCode), clRed);
  // A successful make returns 0, which is S_OK; any other exit code is handed back as the result,
  // so make's 2 comes back as 2.
  return static_cast<HRESULT>(run.ExitCode);
}

// Unlike make all, a clean without an open project or without its scripts answers S_OK.
HRESULT TCppBuild::MakeClean() {
  const TRunningFlag running(m_running);
  HRESULT refused = S_OK;
  if (!MayStart(running, S_OK, refused)) return refused;
  const std::string prjFile = ProjectFileName();
  // Clean answers S_OK even when a file cannot be written or make fails; only a shell that could
  // not start gives E_FAIL.
  if (WriteMakeCleanCmd(prjFile) != 0) return S_OK;
  if (WriteMakefile(prjFile) != 0) return S_OK;
  AddBuildText("\r\nMake clear\r\n", clBlack);
  // No parser, no OnIdle and the default 100 ms step: make's output goes to the log as it comes,
  // without the parser's colours and counts.
  TPipedExecute runner;
  runner.OnOutput = [this](const std::string& text, int32_t colour) { AddBuildText(text, colour); };
  const TScriptRun run = RunScript(runner, FolderOf(prjFile), "/make_clean.cmd");
  if (run.Stopped) AddBuildText("\r\n" + MakeStoppedText("Make clean"), clRed);
  TellEnd(run, false);
  return run.Started ? S_OK : E_FAIL;
}

void TCppBuild::LoadSettings() {
  if (!m_ini) return;
  const std::string makefile = DefaultMakefile(), makeAll = DefaultMakeAllScript(),
                    makeClean = DefaultMakeCleanScript(), variables = DefaultVariables();
  // Registered by the project with the rest of its settings (uCppSettings).
  std::string v;
  // Each key that cannot be read falls back to its default: /usr for the tool chain, the built-in
  // texts, no configuration file and 40 seconds.
  m_avrPath = IniReadString(m_ini.Get(), kSetAvrPath, v) == S_OK ? v : "/usr";
  m_makefile.SetText(IniReadString(m_ini.Get(), kSetMakefile, v) == S_OK ? v : makefile);
  m_makeAll.SetText(IniReadString(m_ini.Get(), kSetMakeAll, v) == S_OK ? v : makeAll);
  m_makeClean.SetText(IniReadString(m_ini.Get(), kSetMakeClean, v) == S_OK ? v : makeClean);
  m_variables.SetText(IniReadString(m_ini.Get(), kSetVariables, v) == S_OK ? v : variables);
  m_configFile = IniReadString(m_ini.Get(), kSetConfigFile, v) == S_OK ? v : std::string();
  int32_t t = 0;
  m_execTimeout = m_ini->ReadInteger(kSetExecTimeout, &t) == S_OK ? t : 40;
  // Publishes the loaded values at once, echoed in the log.
  SetEnvironment(1);
}

void TCppBuild::SaveSettings() {
  if (!m_ini) return;
  IniWriteString(m_ini.Get(), kSetAvrPath, m_avrPath);
  IniWriteString(m_ini.Get(), kSetMakefile, m_makefile.Text());
  IniWriteString(m_ini.Get(), kSetMakeAll, m_makeAll.Text());
  IniWriteString(m_ini.Get(), kSetMakeClean, m_makeClean.Text());
  IniWriteString(m_ini.Get(), kSetVariables, m_variables.Text());
  IniWriteString(m_ini.Get(), kSetConfigFile, m_configFile);
  m_ini->WriteInteger(kSetExecTimeout, m_execTimeout);
}

HRESULT TCppBuild::SaveConfigFile(BSTR FileName) {
  ComPtr<ICppConfig> c;
  NewCppConfig(c.Put());
  // A configuration file holds the tool-chain folder and the four texts, not the time limit or the
  // file's own name.
  SetConfigTexts(c.Get(), {m_avrPath, m_variables.Text(), m_makeAll.Text(), m_makeClean.Text(), m_makefile.Text()});
  return c->SaveToFile(FileName);
}

HRESULT TCppBuild::LoadConfigFile(BSTR FileName) {
  ComPtr<ICppConfig> c;
  NewCppConfig(c.Put());
  const HRESULT hr = c->LoadFromFile(FileName);
  // On a failed load nothing is changed.
  if (hr != S_OK) return hr;
  const TCppConfigTexts t = GetConfigTexts(c.Get());
  m_avrPath = t.AvrPath;
  m_makefile.SetText(t.Makefile);
  m_makeAll.SetText(t.MakeAll);
  m_makeClean.SetText(t.MakeClean);
  m_variables.SetText(t.Variables);
  return S_OK;
}

}  // namespace

std::string EmptyMakefileText() {
  return "The build configuration has no makefile: nothing was made. Write one on the \"Make file\" page of "
         "Options > C++ configuration..., or load a saved configuration there with \"Load Config\".";
}

std::string MakeFailedText(uint32_t exitCode) { return FormatEx("Make failed with exit code %u.", exitCode); }

std::string MakeStoppedText(const std::string& what) {
  return what + " stopped: make and the programs it started were ended.";
}

void SetCompileProgress(ICompileProgress* window) { g_progress = window; }

std::string DefaultMakefile() {
  std::string s = kMakefile;
  return s;
}

// Puts the tool chain's bin folder in front of PATH so that make finds avr-gcc and the other tools
// the makefile names.
std::string DefaultMakeAllScript() { return "PATH=\"$TF_AVRDIR/bin:$PATH\"; export PATH\r\nmake all\r\n"; }

std::string DefaultMakeCleanScript() { return "PATH=\"$TF_AVRDIR/bin:$PATH\"; export PATH\r\nmake clean\r\n"; }

std::string DefaultVariables() { return "TF_TARVO_LIB_PATH=%TF_PRGDIR%/lib\r\n"; }

// The base name without its last extension: "blink.prj" gives "blink", "a.b.c" gives "a.b", and
// ".x" gives an empty name, which IsSafeMakeName refuses.
std::string ProjectMakeName(std::string_view projectFileName) {
  const std::string name = BaseNameOf(projectFileName);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string ProjectNameRefusal(std::string_view projectFileName) {
  const std::string name = ProjectMakeName(projectFileName);
  return IsSafeMakeName(name) ? std::string() : UnbuildableText("The project name", name);
}

// "src/main.c" passes; "my file.c" and "-x.c" do not.
bool IsSafeMakeName(std::string_view name) { return !name.empty() && name[0] != '-' && HasOnlyMakeCharacters(name); }

// Linker messages lack the "file:line: error" form that Line counts, so they are recognised by
// these phrases and the two collect2 line starts.
bool IsLinkerErrorLine(std::string_view line) {
  auto has = [line](std::string_view part) { return line.find(part) != std::string_view::npos; };
  auto starts = [line](std::string_view part) { return line.substr(0, part.size()) == part; };
  return has(": undefined reference to ") || has(": multiple definition of ") ||
         has(": relocation truncated to fit: ") || has(" will not fit in region `") ||
         (has("region `") && has("' overflowed by ")) || has("ld: cannot find ") ||
         starts("collect2: error: ") || starts("collect2: ld returned ");
}

// Splits a stream of chunks into lines and keeps a line cut between chunks in m_line. For instance
// "abc" plus CR, then LF plus "def", gives the line abc ending in CR, then the LF as more of that
// end in abc's colour; def waits for its line end or Finish.
void TBuildOutputParser::Feed(std::string_view chunk) {
  size_t i = 0;
  while (i < chunk.size()) {
    const char c = chunk[i];
    if (c == '\0') {  // never part of the log's text
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      // The line end runs over every CR and LF that follows, so blank lines fold into
      // the line before.
      size_t j = i;
      while (j < chunk.size() && (chunk[j] == '\r' || chunk[j] == '\n' || chunk[j] == '\0')) ++j;
      std::string end;
      for (size_t k = i; k < j; ++k)
        if (chunk[k] != '\0') end.push_back(chunk[k]);
      if (m_inLineEnd && m_line.empty()) {
        // More of the line end of a line already shown.
        if (OnText) OnText(end, m_lastColour);
      } else {
        Line(m_line, end);
        m_line.clear();
      }
      m_inLineEnd = true;
      i = j;
      continue;
    }
    // A three-character view, so that NUL is among the stops; as a plain C string it would end the
    // set.
    size_t j = chunk.find_first_of(std::string_view("\r\n\0", 3), i);
    if (j == std::string_view::npos) j = chunk.size();
    m_line.append(chunk.substr(i, j - i));
    m_inLineEnd = false;
    i = j;
  }
}

void TBuildOutputParser::Finish() {
  // A partial line is handed on without a line end, and the state is reset for what comes next.
  if (!m_line.empty()) Line(m_line, {});
  m_line.clear();
  m_inLineEnd = false;
}

void TBuildOutputParser::Line(const std::string& text, std::string_view lineEnd) {
  int32_t colour = clBlack;
  bool matched = false;
  for (const char* word : kStatusWords) {
    // A status line names its file in the second colon-separated field, so "Compiling C: main.c"
    // sets m_file to main.c for the checks below.
    if (text.compare(0, std::strlen(word), word) == 0) {
      m_file = TrimSpaces(GetToken(':', text, 2, false, 0));
      if (OnStatus) OnStatus(word, m_file);
      colour = clBlue;
      matched = true;
      break;
    }
  }
  // Counted only for lines that begin with the file being built: "main.c:12: warning: x" has "
  // warning" as its third field, so it turns navy and adds one warning, while a message from a
  // header with another name stays black here.
  if (!matched && !m_file.empty() && text.compare(0, m_file.size(), m_file) == 0) {
    const std::string third = GetToken(':', text, 3, false, 0);
    if (third == " warning") {
      ++WarningCount;
      if (OnCounts) OnCounts(WarningCount, ErrorCount);
      colour = clNavy;
    } else if (third == " error" || third == " fatal error") {
      ++ErrorCount;
      if (OnCounts) OnCounts(WarningCount, ErrorCount);
      colour = clRed;
    }
  }
  // Only lines that nothing above has coloured are checked, so no line is counted twice.
  if (!matched && colour == clBlack && IsLinkerErrorLine(text)) {
    ++ErrorCount;
    if (OnCounts) OnCounts(WarningCount, ErrorCount);
    colour = clRed;
  }
  // Remembered for the rest of a line end that comes in the next chunk.
  m_lastColour = colour;
  if (OnText) OnText(text + std::string(lineEnd), colour);
}

void NewCppBuild(IBuild** Build) {
  auto* b = new TCppBuild;
  // The caller receives the object with the one reference taken here.
  b->AddRef();
  *Build = b;
}
