// The command-line runner: its log lines, exit codes, images and bubble files, and the
// example scripts run through it.
#include <gtest/gtest.h>
#include <termios.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <thread>

#include "SerialPort_testutil.h"
#include "TF_Script.h"
#include "TF_ScriptExamples_testutil.h"
#include "TF_ScriptView.h"
#include "TestSupport_testutil.h"
#include "WideString.h"
#include "uScriptBubble.h"

namespace {

// Path of the tool under test, built from the TF_BIN_DIR macro; every test below runs this binary
// as a child process.
const std::string kTool = std::string(TF_BIN_DIR) + "/tfscript";

// A run that hangs ends after two minutes with rc=124 (timeout's own), which no test expects.
const std::string kBounded = "timeout 120 ";

// Standard error is thrown away and the exit status is echoed after standard output, so a run that
// prints nothing gives just "rc=N", and tests can match both in one string, as "rc=2" below.
std::string RunTool(const std::string& args) {
  return ShellOutput(kBounded + "'" + kTool + "' " + args + " 2>/dev/null; echo \"rc=$?\"");
}

// Standard output, standard error and the exit code of a run with Env (words for env(1)).
struct TToolRun {
  // Standard output with the echoed "rc=N" tail cut off.
  std::string out, err;
  // Stays -1 when no "rc=" marker is found in the output.
  int rc = -1;
};
// Env is spliced after env(1), so "-u DISPLAY" unsets a variable and "TF_COM1=..." sets one;
// standard error goes to stderr.txt in Dir, which each call in the same directory overwrites.
TToolRun RunToolFull(const std::string& args, const TTempDir& dir, const std::string& env = "") {
  const std::string errFile = dir.File("stderr.txt");
  TToolRun r;
  r.out = ShellOutput("env " + env + " " + kBounded + "'" + kTool + "' " + args + " 2>'" + errFile + "'; echo \"rc=$?\"");
  // The echoed marker is the last thing printed, so searching from the end skips any "rc=" the
  // script itself logged.
  const size_t at = r.out.rfind("rc=");
  if (at != std::string::npos) {
    // stoi reads the digits and stops at the trailing newline.
    r.rc = std::stoi(r.out.substr(at + 3));
    // Everything from the marker on is dropped, leaving exactly what the tool wrote.
    r.out.erase(at);
  }
  r.err = ReadFileText(errFile);
  return r;
}

// Single quotes keep a path with spaces as one shell word.
std::string Quoted(const std::string& s) { return "'" + s + "'"; }

TEST(TfScript, CompiledScriptLogsTheTimeInBlue) {
  TTempDir dir;
  const std::string src = dir.Write("ok.pas", "function main: integer; begin result := 1 + 2; end;");
  const std::string out = RunTool("--compile-only '" + src + "'");
  // Each log line is "LOG", a six-digit hex colour and the text, with CR LF written as the four
  // characters \r\n; the time has two decimals, and a real newline precedes the echoed rc.
  EXPECT_TRUE(std::regex_match(out, std::regex("LOG FF0000 Compilation took [0-9]+\\.[0-9]{2}sec\\\\r\\\\n\nrc=0")))
      << out;
}

TEST(TfScript, ParseErrorLogsTwoRedLines) {
  TTempDir dir;
  const std::string src = dir.Write("bad.pas", "Function f: integer; begin end;");
  // A parse error gives exit code 1 and two log lines in colour 0000FF, the same format with the
  // other byte order than the blue FF0000 above.
  EXPECT_EQ(RunTool("'" + src + "'"),
            "LOG 0000FF Parse error 0x00001005 at token \"Function\" stream pos 0  in line 1\\r\\n\n"
            "LOG 0000FF Semantic element not found!\\r\\n\nrc=1");
}

TEST(TfScript, ControlBytesAndBackslashesAreEscaped) {
  TTempDir dir;
  // The token of the error holds a backslash: the tokenizer gives it as a character.
  const std::string src = dir.Write("esc.pas", "\\");
  const std::string out = RunTool("'" + src + "'");
  // A backslash in the token comes out doubled in the log text, the same escaping that writes CR
  // LF as \r\n.
  EXPECT_NE(out.find("at token \"\\\\\""), std::string::npos) << out;
  EXPECT_NE(out.find("rc=1"), std::string::npos);
}

TEST(TfScript, UsageAndFileErrorsAre2) {
  TTempDir dir;
  // Exit code 2 with empty standard output covers: no arguments, an unknown option, --image
  // without its value, a missing script, and a bubble with the right magic but a truncated body.
  EXPECT_EQ(RunTool(""), "rc=2");
  EXPECT_EQ(RunTool("--bogus x"), "rc=2");
  EXPECT_EQ(RunTool("--image"), "rc=2");
  EXPECT_EQ(RunTool("'" + dir.File("missing.pas") + "'"), "rc=2");
  const std::string bad = dir.Write("bad.psb", "MVPB\x01\x02");
  EXPECT_EQ(RunTool("'" + bad + "'"), "rc=2");
}

// A file the run writes that is a file it reads, or the other one it writes, however it
// is named, is refused before anything is written.
TEST(TfScript, AnOutputThatIsAnInputOrTheOtherOutputIsRefused) {
  const std::string source = "function main: integer; begin result := 1; end;";
  // The aliases cover the same name spelled with ./ or sub/.., an absolute $PWD path, a symlink, a
  // hard link, two outputs naming one file, and a dangling symlink to the other output, so the
  // check cannot just compare the strings or require the file to exist.
  const char* const cases[] = {
      "--compile-only --image v.pas v.pas",
      "--compile-only --image ./v.pas v.pas",
      "--compile-only --image sub/../v.pas v.pas",
      "--compile-only --image link.pas v.pas",
      "--compile-only --image hard.pas v.pas",
      "--save v.pas v.pas",
      "--save \"$PWD/v.pas\" v.pas",
      "--compile-only --markup form.txt --image form.txt v.pas",
      "--compile-only --image out.vmp --save out.vmp v.pas",
      "--compile-only --image out.vmp --save ./sub/../out.vmp v.pas",
      "--compile-only --image dangling.vmp --save out.vmp v.pas",
  };
  for (const char* args : cases) {
    SCOPED_TRACE(args);
    // A fresh directory per case, so nothing a failed case wrote can make a later case pass.
    TTempDir dir;
    dir.Write("v.pas", source);
    dir.Write("form.txt", "<form/>");
    // Creates sub so that sub/../ names resolve.
    dir.Write("sub/keep", "");
    // link.pas is a relative symlink, resolved inside dir.
    ASSERT_EQ(::symlink("v.pas", dir.File("link.pas").c_str()), 0);
    ASSERT_EQ(::link(dir.File("v.pas").c_str(), dir.File("hard.pas").c_str()), 0);
    ASSERT_EQ(::symlink("out.vmp", dir.File("dangling.vmp").c_str()), 0);  // to a file not there yet
    // Running from dir makes the relative names resolve there; $PWD is expanded by the shell
    // before the tool sees it.
    const std::string out = ShellOutput("cd " + Quoted(dir.Path()) + " && " + kBounded + Quoted(kTool) + " " + args +
                                        " 2>err.txt; echo \"rc=$?\"");
    EXPECT_EQ(out, "rc=2");
    const std::string err = ReadFileText(dir.File("err.txt"));
    EXPECT_NE(err.find("are the same file: nothing is written"), std::string::npos) << err;
    EXPECT_EQ(ReadFileText(dir.File("v.pas")), source);
    EXPECT_EQ(ReadFileText(dir.File("form.txt")), "<form/>");
    // Neither output may have been created, so the refusal happens before the image is written
    // too.
    EXPECT_NE(::access(dir.File("out.vmp").c_str(), F_OK), 0);
  }
  // Names of different files go through.
  TTempDir dir;
  dir.Write("v.pas", source);
  // Two distinct outputs besides the input are accepted; standard output is discarded so only
  // "rc=0" remains.
  EXPECT_EQ(ShellOutput("cd " + Quoted(dir.Path()) + " && " + kBounded + Quoted(kTool) +
                        " --compile-only --image v.vmp --save v.psb v.pas >/dev/null; echo \"rc=$?\""),
            "rc=0");
  EXPECT_EQ(ReadFileText(dir.File("v.pas")), source);
}

TEST(TfScript, ImageIsReadByPython) {
  TTempDir dir;
  const std::string src = dir.Write("ok.pas", "function main: integer; begin x := 2; result := x * 3; end;");
  const std::string image = dir.File("out.vmp");
  // --image without --compile-only compiles, writes the image and runs the script.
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
  // A failed compile must leave no content at the image path.
  EXPECT_EQ(ReadFileText(none), "");
}

// Builds a bubble by hand: a 4-byte source length in host order, the source, a zero markup length,
// all zlib-compressed behind "MVPB" and an 8-byte version. This 47-byte source gives a 4 + 47 + 4
// = 55 byte body.
TEST(TfScript, BubbleFileIsCompiledFromItsSource) {
  const std::string source = "function main: integer; begin result := 7; end;";
  std::string body;
  const int32_t n = static_cast<int32_t>(source.size());
  body.append(reinterpret_cast<const char*>(&n), 4);
  body += source;
  body += std::string("\0\0\0\0", 4);  // an empty markup
  // compressBound gives the worst-case size; compress writes the real size into len, and the
  // buffer is shrunk to it.
  uLongf len = compressBound(body.size());
  std::string z(len, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(body.data()), body.size()),
            Z_OK);
  z.resize(len);
  // The same version number the Python check in a later test asserts.
  const int64_t version = 100000000;
  std::string file = "MVPB" + std::string(reinterpret_cast<const char*>(&version), 8) + z;
  TTempDir dir;
  const std::string psb = dir.Write("s.psb", file);
  EXPECT_NE(RunTool("'" + psb + "'").find("Compilation took"), std::string::npos);
  // A second run of the same file, checked for its exit code.
  EXPECT_NE(RunTool("'" + psb + "'").find("rc=0"), std::string::npos);
}

TEST(TfScript, ExamplesRunAsTheyShould) {
  for (const TScriptExample& e : ScriptExamples()) {
    SCOPED_TRACE(e.Name);
    TTempDir dir;
    // Each option is put in front of the accumulated arguments, so all options come before the
    // script path.
    std::string args = Quoted(dir.Write("s.pas", e.Source));
    if (!e.Markup.empty()) args = "--markup " + Quoted(dir.Write("form.xul", e.Markup)) + " " + args;
    for (const std::string& c : e.Clicks) args = "--click " + Quoted(c) + " " + args;
    // Answer is optional; without it no --answer is passed.
    if (e.Answer) args = std::string("--answer ") + (*e.Answer == TScriptBoxAnswer::Yes ? "yes" : "no") + " " + args;
    // A negative StopAfterMs means no stop is requested.
    if (e.StopAfterMs >= 0) args = "--stop-after-ms " + std::to_string(e.StopAfterMs) + " " + args;
    // No display: the tool runs offscreen on its own.
    const TToolRun r = RunToolFull(args, dir, "-u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY");
    std::vector<TLogText> log;
    EXPECT_TRUE(ParseTfScriptOutput(r.out, log)) << r.out;
    EXPECT_EQ(CompareLogRuns(log, e.Runs), "");
    EXPECT_EQ(r.rc, e.ExitCode) << r.err;
    // Boxes nobody could answer are named on standard error.
    const bool asked = std::any_of(e.Runs.begin(), e.Runs.end(), [](const TLogRun& l) { return l.Colour == kLogBox; });
    // "no display" appears on standard error exactly when the example asks a box and no --answer
    // was given.
    EXPECT_EQ(r.err.find("no display") != std::string::npos, !e.Answer && asked) << r.err;
  }
}

// Looks an example up by name; an unknown name throws, which fails the calling test.
const TScriptExample& Example(const std::string& name) {
  for (const TScriptExample& e : ScriptExamples())
    if (e.Name == name) return e;
  throw std::runtime_error("no example " + name);
}

TEST(TfScript, UsageErrorsOfTheRunOptions) {
  TTempDir dir;
  const std::string src = Quoted(dir.Write("ok.pas", "function main: integer; begin result := 0; end;"));
  // Bad values (maybe, x, -5), an option with no value, options that swallow the only script path,
  // a missing markup file, and two scripts; each must give 2 with nothing on standard output.
  for (const std::string& args : std::vector<std::string>{"--answer maybe " + src, "--answer", "--stop-after-ms x " + src, "--stop-after-ms -5 " + src,
        "--click " + src, "--markup " + src, "--save " + src, "--markup " + Quoted(dir.File("none.xul")) + " " + src,
        src + " " + src}) {
    SCOPED_TRACE(args);
    const TToolRun r = RunToolFull(args, dir);
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.out, "");
  }
  // The usage text printed for an unknown option lists --stop-after-ms N.
  EXPECT_NE(RunToolFull("--bogus", dir).err.find("--stop-after-ms N"), std::string::npos);
}

TEST(TfScript, SavesTheBubbleBeforeItRunsAndRunsItsForm) {
  const TScriptExample& e = Example("form with a button");
  TTempDir dir;
  const std::string psb = dir.File("saved.psb");
  const std::string src = dir.Write("s.pas", e.Source), xul = dir.Write("form.xul", e.Markup);
  // With --compile-only the bubble is saved but nothing is executed, so "Executing" never appears.
  TToolRun r = RunToolFull("--compile-only --save " + Quoted(psb) + " --markup " + Quoted(xul) + " " + Quoted(src), dir);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out.find("Executing"), std::string::npos);
  // What python reads from it is what was given.
  const std::string py = ShellOutput("python3 -c \"" R"(
import struct, sys, zlib
d = open(sys.argv[1], 'rb').read()
assert d[:4] == b'MVPB' and struct.unpack_from('<q', d, 4)[0] == 100000000
b = zlib.decompress(d[12:])
n = struct.unpack_from('<i', b)[0]; m = struct.unpack_from('<i', b, 4 + n)[0]
assert 8 + n + m == len(b)
open(sys.argv[2], 'wb').write(b[4:4 + n]); open(sys.argv[3], 'wb').write(b[8 + n:].decode('utf-16-le').encode())
)" "\" " + Quoted(psb) + " " + Quoted(dir.File("py.pas")) + " " + Quoted(dir.File("py.xul")));
  EXPECT_EQ(ReadFileText(dir.File("py.pas")), e.Source);
  EXPECT_EQ(ReadFileText(dir.File("py.xul")), e.Markup);

  // The bubble brings its form along.
  r = RunToolFull("--click Go " + Quoted(psb), dir);
  std::vector<TLogText> log;
  EXPECT_TRUE(ParseTfScriptOutput(r.out, log));
  EXPECT_EQ(CompareLogRuns(log, e.Runs), "");
  EXPECT_EQ(r.rc, 0) << r.err;
  // Markup given on the command line takes the place of the bubble's.
  const std::string other = dir.Write(
      "other.xul",
      "<window id=\"Main\" title=\"Other\"><hbox><label id=\"Label1\" label=\"x\"/>"
      "<button id=\"Go\" label=\"Go on\" onclick=\"OnGo\"/></hbox></window>");
  r = RunToolFull("--markup " + Quoted(other) + " --click Go " + Quoted(psb), dir);
  // "form Other, x" comes from the replacing markup's title and label, not the bubble's.
  EXPECT_NE(r.out.find("LOG 808080 form Other, x\\r\\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.rc, 0) << r.err;
  // A bubble that cannot be saved stops the tool before anything runs.
  r = RunToolFull("--save " + Quoted(dir.File("no/such/dir/b.psb")) + " " + Quoted(src), dir);
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.out, "");
}

TEST(TfScript, TheStopClosesAFormThatNobodyCloses) {
  const TScriptExample& e = Example("form with a button");
  TTempDir dir;
  const std::string src = Quoted(dir.Write("s.pas", e.Source)), xul = Quoted(dir.Write("form.xul", e.Markup));
  // A form left open is closed by the stop after 200 ms; the run exits with 3 and the button's
  // handler is never called.
  const TToolRun r = RunToolFull("--stop-after-ms 200 --markup " + xul + " " + src, dir);
  EXPECT_EQ(r.rc, 3);
  EXPECT_EQ(r.out.find("call event function"), std::string::npos);
}

TEST(TfScript, ClicksThatCannotBeMade) {
  const TScriptExample& e = Example("form with a button");
  TTempDir dir;
  const std::string src = Quoted(dir.Write("s.pas", e.Source)), xul = Quoted(dir.Write("form.xul", e.Markup));
  struct TCase {
    std::string args;
    const char* why;
  };
  // Each case must exit 2 with its reason on standard error.
  const std::vector<TCase> cases = {
      {"--click Nothing --markup " + xul + " " + src, "no control of that name"},
      {"--click Box --markup " + xul + " " + src, "no control of that name"},  // a box is not clicked
      {"--click Go " + src, "no form open"},
      {"--click Go --click Go --markup " + xul + " " + src, "no form open"},  // the first click closed it
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.args);
    const TToolRun r = RunToolFull(c.args, dir);
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
}

TEST(TfScript, AnImageIsWrittenAlsoWhenTheScriptRuns) {
  TTempDir dir;
  // The script both writes an image and runs, logging its Status text in grey.
  const std::string src = dir.Write("s.pas", "uses ScrStandard; function main: integer; begin Status('ran'); result := 0; end;");
  const std::string image = dir.File("s.vmp");
  const TToolRun r = RunToolFull("--image " + Quoted(image) + " " + Quoted(src), dir);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("LOG 808080 ran\n"), std::string::npos) << r.out;
  // The image file starts with the "VMPS" magic.
  EXPECT_EQ(ReadFileText(image).substr(0, 4), "VMPS");
}

// The window's default script with a simulated robot on COM1: answered yes, it writes
// the robot's bytes at 2400 8N1 and reads its answer; answered no, it leaves the port alone.
TEST(TfScript, TheDefaultScriptTalksToTheRobot) {
  TTempDir dir;
  const std::string src = Quoted(dir.Write("default.pas", DefaultScriptText()));
  for (const char* answer : {"yes", "no"}) {
    SCOPED_TRACE(answer);
    const bool yes = std::string(answer) == "yes";
    TPtyPair pty;
    std::string got;
    // The robot reads 10 bytes, checks the line settings on the master side (2400 baud, 8 data
    // bits, no parity, one stop bit) and answers "OK".
    std::thread robot([&] {
      // On "no" the thread returns at once, so got stays empty.
      if (!yes) return;
      got = pty.PeerRead(10, 30000);
      struct termios tio;
      ASSERT_EQ(tcgetattr(pty.MasterFd(), &tio), 0);
      EXPECT_EQ(cfgetospeed(&tio), B2400);
      EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
      EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
      pty.PeerWrite("OK");
    });
    // TF_COM1 points the tool's COM1 at the pty's slave path.
    const TToolRun r = RunToolFull(std::string("--answer ") + answer + " " + src, dir, "TF_COM1=" + Quoted(pty.SlavePath()));
    // Joined before got is read, so the thread's write cannot race the check.
    robot.join();
    std::vector<TLogText> log;
    EXPECT_TRUE(ParseTfScriptOutput(r.out, log)) << r.out;
    // The compile time varies, so that entry is written as a pattern; the box entry records the
    // answer given.
    EXPECT_EQ(CompareLogRuns(log, {{clBlue, "Compilation took [0-9]+\\.[0-9]{2}sec\r\n", true},
                                   {clBlack, "Executing script\r\n"},
                                   {clGrey, "\r\nStart of script\r\n"},
                                   {kLogBox, std::string("Write com: Query -> ") + (yes ? "IDYES" : "IDNO")},
                                   {clGrey, "End of script\r\n"},
                                   {clBlack, "\r\nReady."}}),
              "");
    EXPECT_EQ(got, yes ? std::string("\x1b\x1e\x1e\x04\x0e\x01\x20\x21\x22\x25", 10) : "");
    EXPECT_EQ(r.rc, 0) << r.err;
  }
}

// Runs that need no window start without the windows' libraries; a form brings them in
// through the form layer. The loader names every library it loads (LD_DEBUG=libs).
TEST(TfScript, OnlyRunsWithWindowsLoadTheWindowsLibraries) {
  const TScriptExample& form = Example("form with a button");
  TTempDir dir;
  const std::string plain = Quoted(dir.Write("plain.pas", "function main: integer; begin result := 0; end;"));
  const std::string boxes = Quoted(dir.Write("default.pas", DefaultScriptText()));
  const std::string src = Quoted(dir.Write("s.pas", form.Source)), xul = Quoted(dir.Write("form.xul", form.Markup));
  struct TCase {
    std::string args;
    bool windows;
  };
  const std::vector<TCase> cases = {
      {plain, false},
      {"--compile-only --markup " + xul + " " + src, false},
      {"--answer no " + boxes, false},
      {boxes, false},  // no display: its message box is answered as cancelled
      {"--markup " + xul + " --click Go " + src, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.args);
    // LD_DEBUG=libs makes the glibc loader list every library it loads on standard error, which
    // the checks below search.
    const TToolRun r = RunToolFull(c.args, dir, "-u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY LD_DEBUG=libs");
    EXPECT_EQ(r.rc, 0) << r.err;
    // The widgets library and the form layer appear in the loader's list exactly when the case
    // needs a window.
    EXPECT_EQ(r.err.find("libQt6Widgets") != std::string::npos, c.windows);
    EXPECT_EQ(r.err.find("tfscriptforms.so") != std::string::npos, c.windows);
  }
}

}  // namespace

