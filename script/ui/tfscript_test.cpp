// The command-line runner: its log lines, exit codes, images and bubble files, and the
// example scripts run through it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <regex>

#include "TF_ScriptExamples_testutil.h"
#include "TestSupport_testutil.h"
#include "WideString.h"
#include "uScriptBubble.h"

namespace {

const std::string kTool = std::string(TF_BIN_DIR) + "/tfscript";

std::string RunTool(const std::string& args) { return ShellOutput("'" + kTool + "' " + args + " 2>/dev/null; echo \"rc=$?\""); }

// Standard output, standard error and the exit code of a run with Env (words for env(1)).
struct TToolRun {
  std::string out, err;
  int rc = -1;
};
TToolRun RunToolFull(const std::string& args, const TTempDir& dir, const std::string& env = "") {
  const std::string errFile = dir.File("stderr.txt");
  TToolRun r;
  r.out = ShellOutput("env " + env + " '" + kTool + "' " + args + " 2>'" + errFile + "'; echo \"rc=$?\"");
  const size_t at = r.out.rfind("rc=");
  if (at != std::string::npos) {
    r.rc = std::stoi(r.out.substr(at + 3));
    r.out.erase(at);
  }
  r.err = ReadFileText(errFile);
  return r;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

TEST(TfScript, CompiledScriptLogsTheTimeInBlue) {
  TTempDir dir;
  const std::string src = dir.Write("ok.pas", "function main: integer; begin result := 1 + 2; end;");
  const std::string out = RunTool("--compile-only '" + src + "'");
  EXPECT_TRUE(std::regex_match(out, std::regex("LOG FF0000 Compilation took [0-9]+\\.[0-9]{2}sec\\\\r\\\\n\nrc=0")))
      << out;
}

TEST(TfScript, ParseErrorLogsTwoRedLines) {
  TTempDir dir;
  const std::string src = dir.Write("bad.pas", "Function f: integer; begin end;");
  EXPECT_EQ(RunTool("'" + src + "'"),
            "LOG 0000FF Parse error 0x00001005 at token \"Function\" stream pos 0  in line 1\\r\\n\n"
            "LOG 0000FF Semantic element not found!\\r\\n\nrc=1");
}

TEST(TfScript, ControlBytesAndBackslashesAreEscaped) {
  TTempDir dir;
  // The token of the error holds a backslash: the tokenizer gives it as a character.
  const std::string src = dir.Write("esc.pas", "\\");
  const std::string out = RunTool("'" + src + "'");
  EXPECT_NE(out.find("at token \"\\\\\""), std::string::npos) << out;
  EXPECT_NE(out.find("rc=1"), std::string::npos);
}

TEST(TfScript, UsageAndFileErrorsAre2) {
  TTempDir dir;
  EXPECT_EQ(RunTool(""), "rc=2");
  EXPECT_EQ(RunTool("--bogus x"), "rc=2");
  EXPECT_EQ(RunTool("--image"), "rc=2");
  EXPECT_EQ(RunTool("'" + dir.File("missing.pas") + "'"), "rc=2");
  const std::string bad = dir.Write("bad.psb", "MVPB\x01\x02");
  EXPECT_EQ(RunTool("'" + bad + "'"), "rc=2");
}

TEST(TfScript, ImageIsReadByPython) {
  TTempDir dir;
  const std::string src = dir.Write("ok.pas", "function main: integer; begin x := 2; result := x * 3; end;");
  const std::string image = dir.File("out.vmp");
  ASSERT_NE(RunTool("--image '" + image + "' '" + src + "'").find("rc=0"), std::string::npos);
  const std::string listing =
      ShellOutput("python3 '" + std::string(TF_TEST_SOURCE_DIR) + "/../testdata/vmp_listing.py' '" + image + "'");
  EXPECT_NE(listing.find("var 'x' flags=1 type=13"), std::string::npos) << listing;
  EXPECT_NE(listing.find("function 'main' version=100000000 flags=1 kind=0"), std::string::npos) << listing;
  EXPECT_NE(listing.find("5 POPFNR 0"), std::string::npos) << listing;
  // A script that does not compile writes no image.
  const std::string bad = dir.Write("bad.pas", "function main: integer; begin x := ; end;");
  const std::string none = dir.File("none.vmp");
  EXPECT_NE(RunTool("--image '" + none + "' '" + bad + "'").find("rc=1"), std::string::npos);
  EXPECT_EQ(ReadFileText(none), "");
}

TEST(TfScript, BubbleFileIsCompiledFromItsSource) {
  const std::string source = "function main: integer; begin result := 7; end;";
  std::string body;
  const int32_t n = static_cast<int32_t>(source.size());
  body.append(reinterpret_cast<const char*>(&n), 4);
  body += source;
  body += std::string("\0\0\0\0", 4);  // an empty markup
  uLongf len = compressBound(body.size());
  std::string z(len, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(body.data()), body.size()),
            Z_OK);
  z.resize(len);
  const int64_t version = 100000000;
  std::string file = "MVPB" + std::string(reinterpret_cast<const char*>(&version), 8) + z;
  TTempDir dir;
  const std::string psb = dir.Write("s.psb", file);
  EXPECT_NE(RunTool("'" + psb + "'").find("Compilation took"), std::string::npos);
  EXPECT_NE(RunTool("'" + psb + "'").find("rc=0"), std::string::npos);
}

TEST(TfScript, ExamplesRunAsTheyShould) {
  for (const TScriptExample& e : ScriptExamples()) {
    SCOPED_TRACE(e.Name);
    TTempDir dir;
    std::string args = Quoted(dir.Write("s.pas", e.Source));
    if (!e.Markup.empty()) args = "--markup " + Quoted(dir.Write("form.xul", e.Markup)) + " " + args;
    for (const std::string& c : e.Clicks) args = "--click " + Quoted(c) + " " + args;
    if (e.Answer) args = std::string("--answer ") + (*e.Answer == TScriptBoxAnswer::Yes ? "yes" : "no") + " " + args;
    if (e.StopAfterMs >= 0) args = "--stop-after-ms " + std::to_string(e.StopAfterMs) + " " + args;
    // No display: the tool runs offscreen on its own.
    const TToolRun r = RunToolFull(args, dir, "-u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY");
    std::vector<TLogText> log;
    std::vector<std::string> boxes;
    EXPECT_TRUE(ParseTfScriptOutput(r.out, log, boxes)) << r.out;
    EXPECT_EQ(CompareLogRuns(log, e.Runs), "");
    EXPECT_EQ(boxes, e.Boxes);
    EXPECT_EQ(r.rc, e.ExitCode) << r.err;
    // Boxes nobody could answer are named on standard error.
    EXPECT_EQ(r.err.find("no display") != std::string::npos, !e.Answer && !e.Boxes.empty()) << r.err;
  }
}

}  // namespace
