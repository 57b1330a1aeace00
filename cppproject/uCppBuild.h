// The build half of a C/C++ project: its settings, the build variables in the program's
// environment, the generated "make_all.cmd", "make_clean.cmd" and "makefile", running
// them with the build progress window up, and make's output turned into coloured log
// lines and counts of warnings and errors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "TF_CppProject_TLB.h"
#include "uLogColors.h"

// What make all shows in the build progress window; the window implements it.
class ICompileProgress {
 public:
  virtual void SetProjectCaption(const std::string& text) = 0;
  virtual void SetFileCaption(const std::string& text) = 0;
  virtual void SetStatusCaption(const std::string& text) = 0;
  virtual void ShowWarningCount(int count) = 0;
  virtual void ShowErrorCount(int count) = 0;
  virtual void SetAutoClose(bool value) = 0;
  virtual bool GetAutoClose() = 0;
  virtual void ShowProgress() = 0;
  virtual void HideProgress() = 0;

 protected:
  ~ICompileProgress() = default;
};

// The program's one progress window (null: none, as in tests of the core).
void SetCompileProgress(ICompileProgress* window);

// Settings of the build.
inline constexpr int32_t kSetAvrPath = 48, kSetMakefile = 49, kSetMakeAll = 50, kSetMakeClean = 51,
                         kSetVariables = 52, kSetConfigFile = 53, kSetExecTimeout = 54, kSetAutoClose = 55;

std::string DefaultMakefile();
std::string DefaultMakeAllScript();
std::string DefaultMakeCleanScript();
// "TF_TARVO_LIB_PATH=%TF_PRGDIR%/lib", with one line end: the library folder beside the
// program of whoever builds, not a folder of the user who made the project.
std::string DefaultVariables();

// What the log, the progress window and the window's status line say after a make
// that did not exit with 0.
std::string MakeFailedText(uint32_t exitCode);
// What the log says (in red) after IBuildStop ended the make of What ("Make all",
// "Make clean"); make all then answers E_ABORT and leaves no flash file behind.
std::string MakeStoppedText(const std::string& what);
// What the log says when a make is refused because the build configuration's makefile
// is empty (or blank): nothing is run and no file is written.
std::string EmptyMakefileText();

// Whether a name may reach make as text: ASCII letters, digits, "_-.+/" and bytes from
// 0x80 up, not empty and not starting with "-". Anything else could be read by make or
// the shell as code.
bool IsSafeMakeName(std::string_view name);

// The name make builds a project under (TF_PROJECT): its file name without folder and
// extension.
std::string ProjectMakeName(std::string_view projectFileName);
// Why make all refuses to build the project kept in ProjectFileName (the text of its red
// line), or empty when it builds it. Only the name counts: the folder never reaches
// make as text.
std::string ProjectNameRefusal(std::string_view projectFileName);

// Whether a line of make's output is the linker's error: an undefined or twice defined
// symbol, a section that does not fit its memory region, a missing library, or
// collect2's closing line. Such lines name no file being compiled, or none at all.
bool IsLinkerErrorLine(std::string_view line);

// Make's output, parsed as a stream: chunks may cut lines (and characters) anywhere, so
// only complete lines are judged and the rest waits for the next chunk or Finish.
class TBuildOutputParser {
 public:
  std::function<void(const std::string& text, int32_t colour)> OnText;
  std::function<void(const std::string& status, const std::string& file)> OnStatus;
  std::function<void(int warnings, int errors)> OnCounts;

  void Feed(std::string_view chunk);
  // Judges a last line without a line end.
  void Finish();

  int WarningCount = 0;
  int ErrorCount = 0;
  const std::string& CurrentFile() const { return m_file; }

 private:
  void Line(const std::string& text, std::string_view lineEnd);

  std::string m_line;       // text of the line being gathered
  bool m_inLineEnd = false; // the line before ended; more CR and LF still belong to it
  int32_t m_lastColour = 0;
  std::string m_file;
};

// Creates the build (ExecTimeout 40, empty lists, no project).
void NewCppBuild(IBuild** Build);
