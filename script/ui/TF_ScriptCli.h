// tfscript, the script runner on the command line: it compiles a script (a source file
// or a ".psb" bubble) through the program's script bubble and runs its "main" in the
// runtime module as the script view does, printing what goes to the status log.
//
//   tfscript [--compile-only] [--image FILE] [--markup FILE] [--answer yes|no]
//            [--stop-after-ms N] [--save FILE] [--click NAME]... SCRIPT
//
// Every text of the log is one line "LOG RRGGBB text" (the colour as $00BBGGRR is read,
// control bytes and backslashes escaped); every message box of the script one line
// "BOX caption: text -> IDxx".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// The exit code of a run: Execute's result, the bubble's outcome and whether the run
// was stopped from outside.
int ScriptRunExitCode(int32_t executeResult, const TScrRunOutcome& outcome, bool stopped);

// The whole program; Argv as main has it.
int TfScriptMain(int argc, char** argv);
