// tfscript, the script runner on the command line: it compiles a script (a source file
// or a ".psb" bubble) as the program's script bubble does and runs its "main" in the
// runtime module, printing what goes to the status log.
//
//   tfscript [--compile-only] [--image FILE] [--markup FILE] [--answer yes|no]
//            [--stop-after-ms N] [--save FILE] [--click NAME]... SCRIPT
//
// Every text of the log is one line "LOG RRGGBB text" (the colour as $00BBGGRR is read,
// control bytes and backslashes escaped); every message box of the script one line
// "BOX caption: text -> IDxx".
//
// A run that needs no window (no form, no click, no message box to ask a user) runs
// here without the windows' libraries; any other is handed to the form layer, the
// module "tfscriptforms.so" beside the program (script/ui/TF_ScriptCli.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TScriptHost;
struct IProjectSink;
struct TScrRunOutcome;

// The exit codes.
inline constexpr int kTfScriptOk = 0;          // ran (or compiled, with --compile-only) without error
inline constexpr int kTfScriptNotCompiled = 1;  // the script did not compile
inline constexpr int kTfScriptUsage = 2;        // a usage or file error
inline constexpr int kTfScriptRunFailed = 3;    // run-time error, refusal by the module, or stopped

// How a script's message box is answered without a user.
enum class TScriptBoxAnswer {
  Yes,     // IDYES, or IDOK where there is no Yes
  No,      // IDNO, or IDCANCEL where there is no No
  Cancel,  // as if the box was closed: IDCANCEL, or IDNO where Cancel is missing
};
// The answer for a box with the MB_* Flags, of the buttons the program's box shows for
// them (flags it does not know show OK alone). A box with OK alone always
// answers IDOK, as it does when it is closed without a button.
int32_t ScriptBoxAnswerFor(int32_t flags, TScriptBoxAnswer answer);
// "IDOK", "IDCANCEL", "IDYES", "IDNO", or the number.
std::string ScriptBoxAnswerName(int32_t id);

// Text with CR, LF, backslash and other control bytes escaped ("\r", "\n", "\\", "\xNN").
std::string EscapeLogText(std::string_view text);
// "LOG RRGGBB text\n" and "BOX caption: text -> IDxx\n".
std::string ScriptLogLine(std::string_view text, int32_t colour);
std::string ScriptBoxLine(std::string_view caption, std::string_view text, int32_t answer);

// The exit code of a run: Execute's result, the host's outcome and whether the run
// was stopped from outside.
int ScriptRunExitCode(int32_t executeResult, const TScrRunOutcome& outcome, bool stopped);

// The command line.
struct TTfScriptOptions {
  bool compileOnly = false;
  std::string image, markup, save, script;
  std::optional<TScriptBoxAnswer> answer;
  int64_t stopAfterMs = -1;
  std::vector<std::string> clicks;
};
// False for a command line that is no use of the tool.
bool ParseTfScriptArgs(int argc, char** argv, TTfScriptOptions& options);
// Whether a file the run writes (--image, --save) is one it reads (the script, --markup)
// or the other one it writes, told by what the file is (a link, "./" or ".." name it
// too); true after the message on standard error.
bool TfScriptFilesClash(const TTfScriptOptions& options);
// The usage on standard error; answers kTfScriptUsage.
int TfScriptUsage();
// A line of the tool's output, written at once.
void TfScriptOut(const std::string& line);
// The program's status log: each text a "LOG" line of the output.
IProjectSink& TfScriptLogSink();
// The script, its markup and the save into Host, with the message on standard error
// when one of them fails.
bool FillScriptHost(TScriptHost& host, const TTfScriptOptions& options);
// Whether the windows can ask the user: a display to show them on.
bool TfScriptHasDisplay();
// The tool's step after the compile: writes the image Options names; false after the
// message on standard error.
bool WriteTfScriptImage(const TScriptHost& host, const TTfScriptOptions& options);
// The message on standard error for a box that no one can answer, and its answer.
int32_t UnansweredScriptBox(const std::string& caption, int32_t flags);

// The whole program; Argv as main has it.
int TfScriptMain(int argc, char** argv);
