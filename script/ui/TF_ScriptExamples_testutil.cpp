/*
 * Builds one table of example scripts and reads runs back into a form that can be checked against
 * it. Each example holds a script and optional form markup, the clicks and message-box answer a
 * run gets, an optional stop time, and the coloured log runs plus the exit and error codes the run
 * must end with. MakeExamples fills the table once, in a fixed order, and ScriptExamples hands it
 * out. CompareLogRuns joins the captured texts with JoinLogRuns, then matches them against an
 * example's runs, either exactly or as whole-text regular expressions. ParseTfScriptOutput turns
 * tfscript's printed LOG and BOX lines into the same TLogText list, so both runners are checked
 * against one table.
 */
#include "TF_ScriptExamples_testutil.h"

#include <regex>
#include <sstream>

#include "TF_Script.h"
#include "uScriptProcessor.h"

namespace {

// The compile time changes from run to run, so this run is a pattern: "Compilation took
// 0.12sec\r\n" matches it, while "0.1sec" does not, because two decimals are required.
const TLogRun kCompiled{clBlue, "Compilation took [0-9]+\\.[0-9]{2}sec\r\n", true};
const TLogRun kExecuting{clBlack, "Executing script\r\n"};
// The line break belongs to the same black run as "Ready.". In the error examples a red run stands
// between them, so those examples list "\r\n" and "Ready." as two separate black runs.
const TLogRun kReady{clBlack, "\r\nReady."};

// The red lines of a run-time error in Function at Line.
TLogRun RunTimeError(const std::string& message, int32_t code, const std::string& function, int line) {
  // The code is printed as eight upper-case hex digits of its unsigned value, so a negative
  // HRESULT keeps all its bits. ESP and EIP differ between runs and machines, so any signed
  // integer matches them. The message is put into the regular expression as it stands.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(code));
  return {clRed,
          "ERuntimeError: " + message + "\r\nEXCEPTION 0x" + hex + " in function:" + function + " ESP:-?[0-9]+  EIP:-?[0-9]+  Line:" +
              std::to_string(line) + "\r\n",
          true};
}

// Scripts that run to their end.
void AddRunExamples(std::vector<TScriptExample>& t) {
  // Expected numbers: the first loop sums 1 to 100, which gives 5050. The outer loop stops once j
  // reaches 10 and the inner loop adds j each time, so n is 1+2+…+10 = 55.
  t.push_back({.Name = "loops",
               .Source = "uses ScrStandard;\n"
                         "function main(): integer;\n"
                         "begin\n"
                         "  i := 1; s := 0;\n"
                         "  while (i <= 100) do begin s := s + i; i := i + 1; end;\n"
                         "  Status('while: ' + s + #13#10);\n"
                         "  // a loop that tests at its end, and one nested in it\n"
                         "  n := 0; j := 0;\n"
                         "  while (1) do begin\n"
                         "    j := j + 1;\n"
                         "    k := 0;\n"
                         "    while (k < j) do begin n := n + 1; k := k + 1; end;\n"
                         "    if (j >= 10) then begin break; end;\n"
                         "  end;\n"
                         "  Status('nested: ' + n + #13#10);\n"
                         "  result := 0;\n"
                         "end;\n",
               .Runs = {kCompiled, kExecuting, {clGrey, "while: 5050\r\nnested: 55\r\n"}, kReady}});

  // fact(10) = 3628800 and fib(15) = 610 exercise nested recursive calls and both branches of
  // if/else.
  t.push_back({.Name = "recursion",
               .Source = "uses ScrStandard;\n"
                         "function fact(n): integer;\n"
                         "begin\n"
                         "  if (n <= 1) then begin result := 1; end else begin result := n * fact(n - 1); end;\n"
                         "end;\n"
                         "function fib(n): integer;\n"
                         "begin\n"
                         "  if (n < 2) then begin result := n; end else begin result := fib(n - 1) + fib(n - 2); end;\n"
                         "end;\n"
                         "function main(): integer;\n"
                         "begin\n"
                         "  Status('10! = ' + fact(10) + #13#10);\n"
                         "  Status('fib(15) = ' + fib(15) + #13#10);\n"
                         "  result := 0;\n"
                         "end;\n",
               .Runs = {kCompiled, kExecuting, {clGrey, "10! = 3628800\r\nfib(15) = 610\r\n"}, kReady}});

  // Adding a number to a string appends its digits, so u becomes "0;1;2;". A doubled quote gives
  // one quote, and the expected text shows #9 as a tab and #$41 as A.
  t.push_back({.Name = "strings",
               .Source = "uses ScrStandard;\n"
                         "function twice(s): string;\n"
                         "begin\n"
                         "  result := s + s;\n"
                         "end;\n"
                         "function main(): integer;\n"
                         "begin\n"
                         "  s := 'Tarvo';\n"
                         "  t := s + 'Flash';\n"
                         "  u := '';\n"
                         "  i := 0;\n"
                         "  while (i < 3) do begin u := u + i + ';'; i := i + 1; end;\n"
                         "  Status(t + ' ' + u + ' ' + twice('ab') + #13#10);\n"
                         "  if (t = 'TarvoFlash') then begin Status('equal'#13#10); end;\n"
                         "  if (t <> 'Tarvo') then begin Status('It''s #' + 7 + #9#$41#13#10); end;\n"
                         "  result := 0;\n"
                         "end;\n",
               .Runs = {kCompiled,
                        kExecuting,
                        {clGrey, "TarvoFlash 0;1;2; abab\r\nequal\r\nIt's #7\tA\r\n"},
                        kReady}});
}

// Scripts that fail, at compile or run time, or are stopped.
void AddErrorExamples(std::vector<TScriptExample>& t) {
  t.push_back({.Name = "division by zero",
               .Source = "uses ScrStandard;\n"
                         "function main(): integer;\n"
                         "begin\n"
                         "  Status('before'#13#10);\n"
                         "  a := 0;\n"
                         "  result := 10 / a;\n"
                         "  Status('never'#13#10);\n"
                         "end;\n",
               .Runs = {kCompiled, kExecuting, {clGrey, "before\r\n"}, {clBlack, "\r\n"},
                        RunTimeError(VMErrorText(VM_DIV_BY_ZERO), VM_DIV_BY_ZERO, "main", 6), {clBlack, "Ready."}},
               .ExitCode = kTfScriptRunFailed,
               .ErrorCode = VM_DIV_BY_ZERO});

  // A compile error produces only the red parse message: no compile time, no execution and no
  // Ready. The image test skips this example because of its exit code.
  t.push_back({.Name = "compile error",
               .Source = "uses ScrStandard;\n"
                         "function main(): integer;\n"
                         "begin\n"
                         "  x := ;\n"
                         "end;\n",
               .Runs = {{clRed, "Parse error 0x00001007 at token \";\" stream pos [0-9]+  in line 4\r\n"
                                  "Unspecified syntax fault!\r\n",
                         true}},
               .ExitCode = kTfScriptNotCompiled});

  // Without a uses clause the script prints nothing grey. "Executing script\r\n" and the following
  // "\r\n" are therefore adjacent black texts and join into one run.
  t.push_back({.Name = "deep recursion",
               .Source = "function deep(n): integer;\n"
                         "begin\n"
                         "  result := deep(n + 1);\n"
                         "end;\n"
                         "function main(): integer;\n"
                         "begin\n"
                         "  result := deep(0);\n"
                         "end;\n",
               .Runs = {kCompiled, {clBlack, "Executing script\r\n\r\n"},
                        RunTimeError(VMErrorText(VM_STACK_TOP_EXCEEDED), VM_STACK_TOP_EXCEEDED, "deep", 3),
                        {clBlack, "Ready."}},
               .ExitCode = kTfScriptRunFailed,
               .ErrorCode = VM_STACK_TOP_EXCEEDED});

  t.push_back({.Name = "growing text",
               .Source = "function main(): integer;\n"
                         "begin\n"
                         "  s := 'ab';\n"
                         "  while (1) do begin s := s + s; end;\n"
                         "end;\n",
               .Runs = {kCompiled, {clBlack, "Executing script\r\n\r\n"},
                        RunTimeError(VMErrorText(VM_ADD_FAILED), VM_ADD_FAILED, "main", 4), {clBlack, "Ready."}},
               .ExitCode = kTfScriptRunFailed,
               .ErrorCode = VM_ADD_FAILED});

  // The test's timer requests the stop after 300 ms, and the loop may be anywhere at that moment,
  // so the line pattern accepts any line, negative included. The error code is E_ABORT.
  t.push_back({.Name = "endless loop stopped",
               .Source = "uses ScrStandard;\n"
                         "function main(): integer;\n"
                         "begin\n"
                         "  i := 0;\n"
                         "  while (1) do begin\n"
                         "    i := i + 1;\n"
                         "  end;\n"
                         "end;\n",
               .StopAfterMs = 300,
               // Wherever the stop finds it (also before its first instruction).
               .Runs = {kCompiled, {clBlack, "Executing script\r\n\r\n"},
                        {clRed,
                         "Script stopped\r\nEXCEPTION 0x80004004 in function:main ESP:-?[0-9]+  EIP:-?[0-9]+  "
                         "Line:-?[0-9]+\r\n",
                         true},
                        {clBlack, "Ready."}},
               .ExitCode = kTfScriptRunFailed,
               .ErrorCode = static_cast<int32_t>(E_ABORT)});
}

// Scripts with a form or message boxes.
void AddFormExamples(std::vector<TScriptExample>& t) {
  // One label and one button. The button's onclick names the script function the click calls.
  const std::string form =
      "<window id=\"Main\" title=\"Example\">\n"
      "  <vbox id=\"Box\">\n"
      "    <label id=\"Label1\" label=\"not clicked\"/>\n"
      "    <button id=\"Go\" label=\"Go\" onclick=\"OnGo\"/>\n"
      "  </vbox>\n"
      "</window>\n";
  // The expected text shows sender as the clicked control's id, "Go". main's output comes before
  // Ready. The event's own run, with its "call event function" line, follows after Ready, because
  // the click happens once main has returned.
  t.push_back({.Name = "form with a button",
               .Source = "uses ScrStandard;\n"
                         "function OnGo(sender): integer;\n"
                         "begin\n"
                         "  SetProperty('Label1', 'Caption', 'clicked by ' + sender);\n"
                         "  Status('Label1: ' + GetProperty('Label1', 'Caption') + #13#10);\n"
                         "  FormClose();\n"
                         "  result := 0;\n"
                         "end;\n"
                         "function main(): integer;\n"
                         "begin\n"
                         "  Status('form ' + GetProperty('Main', 'Caption') + ', ' + GetProperty('Label1', 'Caption') + #13#10);\n"
                         "  result := 0;\n"
                         "end;\n",
               .Markup = form,
               .Clicks = {"Go"},
               // The form closed ends the run: the event function stops at its next
               // instruction, quietly, for nothing went wrong.
               .Runs = {kCompiled, kExecuting, {clGrey, "form Example, not clicked\r\n"}, kReady,
                        {clGrey, "\r\ncall event function OnGo\r\nLabel1: clicked by Go\r\n"}}});

  // The script asks a yes/no box, an ok/cancel box and an ok box, and prints each result. Only the
  // answer differs between the three examples below.
  const std::string boxes =
      "uses ScrStandard;\n"
      "function main(): integer;\n"
      "begin\n"
      "  Status('asking'#13#10);\n"
      "  if (MessageBox(0, 'Write com?', 'Query', MB_YESNO or MB_TOPMOST) = IDYES) then begin\n"
      "    Status('yes'#13#10);\n"
      "  end else begin\n"
      "    Status('no'#13#10);\n"
      "  end;\n"
      "  r := MessageBox(0, 'Go on?', 'Next', MB_OKCANCEL);\n"
      "  Status('ok/cancel: ' + r + #13#10);\n"
      "  r := MessageBox(0, 'Done.', 'Info', MB_OK);\n"
      "  Status('ok: ' + r + #13#10);\n"
      "  result := 0;\n"
      "end;\n";
  // Each box stands where the script asked it: after the text written before it.
  auto boxRuns = [](const char* first, const char* second, const char* yesNo, const char* okCancel) {
    // The ok box has only one button, so it reads IDOK, printed as 1, whatever the answer.
    return std::vector<TLogRun>{kCompiled,
                                kExecuting,
                                {clGrey, "asking\r\n"},
                                {kLogBox, std::string("Query: Write com? -> ") + first},
                                {clGrey, std::string(yesNo) + "\r\n"},
                                {kLogBox, std::string("Next: Go on? -> ") + second},
                                {clGrey, std::string("ok/cancel: ") + okCancel + "\r\n"},
                                {kLogBox, "Info: Done. -> IDOK"},
                                {clGrey, "ok: 1\r\n"},
                                kReady};
  };
  // Yes answers the yes/no box IDYES and the ok/cancel box IDOK, printed as 1.
  t.push_back({.Name = "message boxes answered yes",
               .Source = boxes,
               .Answer = TScriptBoxAnswer::Yes,
               .Runs = boxRuns("IDYES", "IDOK", "yes", "1")});
  // No gives IDNO and IDCANCEL, printed as 2.
  t.push_back({.Name = "message boxes answered no",
               .Source = boxes,
               .Answer = TScriptBoxAnswer::No,
               .Runs = boxRuns("IDNO", "IDCANCEL", "no", "2")});
  // Without an Answer the runner falls back to Cancel. The expected runs show that this reads
  // exactly like No: IDNO on the yes/no box and IDCANCEL on the ok/cancel box.
  t.push_back({.Name = "message boxes without a user", .Source = boxes, .Runs = boxRuns("IDNO", "IDCANCEL", "no", "2")});
}

// The order in which the groups are added is the order in which the runners go through the
// examples.
std::vector<TScriptExample> MakeExamples() {
  std::vector<TScriptExample> t;
  AddRunExamples(t);
  AddErrorExamples(t);
  AddFormExamples(t);
  return t;
}

// Reverses tfscript's escaping: \r and \n become the control characters, and \x followed by two
// hex digits becomes that byte. Any other escaped character stands for itself, so "\\" gives one
// backslash. A backslash at the very end is kept as it is.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'r')
      out += '\r';
    else if (c == 'n')
      out += '\n';
    else if (c == 'x' && i + 2 < s.size()) {
      // Reads the two characters after 'x' as hexadecimal, then skips them with the i += 2 below.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else
      out += c;
  }
  return out;
}

}  // namespace

// Built on the first call only, so every runner sees the same table.
const std::vector<TScriptExample>& ScriptExamples() {
  static const std::vector<TScriptExample> t = MakeExamples();
  return t;
}

// Empty texts are dropped first, so an empty text between two texts of one colour does not split
// them. For example, grey "a", black "", grey "b" gives one grey run "ab".
std::vector<TLogText> JoinLogRuns(const std::vector<TLogText>& texts) {
  std::vector<TLogText> runs;
  for (const TLogText& t : texts) {
    if (t.Text.empty()) continue;
    if (!runs.empty() && runs.back().Colour == t.Colour)
      runs.back().Text += t.Text;
    else
      runs.push_back(t);
  }
  return runs;
}

// A colour is shown as six hex digits of its low 24 bits. kLogBox would then read FFFFFF, so boxes
// get the fixed label "BOX" instead.
std::string LogToString(const std::vector<TLogText>& texts) {
  std::ostringstream os;
  for (const TLogText& t : texts) {
    char c[16] = "BOX   ";
    if (t.Colour != kLogBox) std::snprintf(c, sizeof c, "%06X", static_cast<unsigned>(t.Colour) & 0xFFFFFFu);
    os << "  " << c << " \"" << EscapeLogText(t.Text) << "\"\n";
  }
  return os.str();
}

// A run matches only with the same colour and either equal text or a pattern that matches the
// whole text. The run counts must also agree. On a mismatch both sides are printed, with pattern
// runs marked by a leading "/".
std::string CompareLogRuns(const std::vector<TLogText>& got, const std::vector<TLogRun>& want) {
  const std::vector<TLogText> runs = JoinLogRuns(got);
  bool same = runs.size() == want.size();
  for (size_t i = 0; same && i < runs.size(); ++i) {
    same = runs[i].Colour == want[i].Colour &&
           (want[i].Pattern ? std::regex_match(runs[i].Text, std::regex(want[i].Text)) : runs[i].Text == want[i].Text);
  }
  if (same) return {};
  std::vector<TLogText> w;
  for (const TLogRun& r : want) w.push_back({r.Colour, (r.Pattern ? "/" : "") + r.Text});
  return "the log was\n" + LogToString(runs) + "expected\n" + LogToString(w);
}

// A LOG line is "LOG ", six hex digits of colour at positions 4 to 9, a space at 10 and the
// escaped text from 11 on. "LOG 000000 hi", for instance, gives colour 0 and text "hi". Texts are
// appended to log, which is not cleared. A line of any other shape makes the result false, but
// reading carries on with the remaining lines.
bool ParseTfScriptOutput(const std::string& out, std::vector<TLogText>& log) {
  std::istringstream in(out);
  std::string line;
  bool ok = true;
  while (std::getline(in, line)) {
    if (line.rfind("LOG ", 0) == 0 && line.size() >= 11 && line[10] == ' ') {
      const unsigned long c = std::stoul(line.substr(4, 6), nullptr, 16);
      log.push_back({static_cast<int32_t>(c), Unescape(line.substr(11))});
    } else if (line.rfind("BOX ", 0) == 0) {
      log.push_back({kLogBox, Unescape(line.substr(4))});
    } else {
      ok = false;
    }
  }
  return ok;
}
