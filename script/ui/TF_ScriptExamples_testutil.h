// Example scripts with what a run of each must show, as one table for two runners:
// tfscript as a process and the bubble in-process, both with the real runtime module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TF_ScriptCli.h"

// A message box of the script in the log: "caption: text -> IDxx".
inline constexpr int32_t kLogBox = -1;

// One text of the status log (or a message box), or a run of adjacent texts of one colour.
struct TLogText {
  int32_t Colour;
  std::string Text;
  bool operator==(const TLogText&) const = default;
};

// What a run must show of one colour; Pattern: Text is a regular expression (ECMAScript)
// for the whole run.
struct TLogRun {
  int32_t Colour;
  std::string Text;
  bool Pattern = false;
};

struct TScriptExample {
  std::string Name;
  std::string Source;
  std::string Markup{};               // empty: no form
  std::vector<std::string> Clicks{};  // controls clicked once main returned, in order
  std::optional<TScriptBoxAnswer> Answer{};  // none: as without a user (cancelled)
  int StopAfterMs = -1;                    // -1: not stopped
  std::vector<TLogRun> Runs{};             // the log and its boxes, adjacent texts of one colour joined
  int ExitCode = kTfScriptOk;
  int32_t ErrorCode = 0;  // main's run-time error
};

const std::vector<TScriptExample>& ScriptExamples();

// Adjacent texts of one colour joined into one.
std::vector<TLogText> JoinLogRuns(const std::vector<TLogText>& texts);
// Empty when Got (joined) matches Want, else what differs.
std::string CompareLogRuns(const std::vector<TLogText>& got, const std::vector<TLogRun>& want);
// Readable form of a log for failure messages.
std::string LogToString(const std::vector<TLogText>& texts);

// tfscript's standard output read back: its "LOG" texts (unescaped) and its "BOX" lines
// (as kLogBox), in order. False when a line is neither.
bool ParseTfScriptOutput(const std::string& out, std::vector<TLogText>& log);
