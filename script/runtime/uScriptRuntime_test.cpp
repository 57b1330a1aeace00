/*
 * Tests the script runtime module end to end: each test compiles a script to an image in a
 * temporary folder, runs it through an ExecScript-style record (TExecCall), and checks the answer,
 * the error record, the text that reaches the status pipe, and the ScrStandard port and host
 * calls. A run whose record has an image path loads that image, and it becomes the module's
 * current script. A call with an empty path is an event: it runs in that current script, so within
 * a test the order of loads and event calls decides what an event finds. TPipeLog gathers pipe
 * text on its own thread, SharedHost supplies the fake host, and RunAndStop stops a run from
 * outside by clearing its running flag.
 */
#include "uScriptRuntime.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "SerialPort.h"
#include "SerialPort_testutil.h"
#include <unistd.h>

#include "TestSupport_testutil.h"
#include "uScriptPipe.h"
#include "uScriptProcessor.h"
#include "uScriptRuntime_testutil.h"

namespace {

// Status text the module sends, collected by a real reader of the pipe.
class TPipeLog {
 public:
  // The reader starts before any script runs, so text written during the run is caught. The
  // callback runs on the reader's thread, which is why the append is locked; messages that do not
  // decode are dropped.
  TPipeLog() {
    EXPECT_TRUE(m_reader.Start([this](const char* b, size_t n) {
      char tag;
      std::string_view t;
      if (!DecodePipeMessage(b, n, tag, t)) return;
      std::lock_guard<std::mutex> g(m_lock);
      m_text += t;
    }));
  }
  // Stops the reader before the text is returned, so call this only once the run is over; nothing
  // is added afterwards.
  std::string Text() {
    m_reader.Stop();
    return m_text;
  }

 private:
  TScriptPipeReader m_reader;
  std::mutex m_lock;
  std::string m_text;
};


// The module keeps the host of the last full run for the events that follow, as the
// program's one script host lives as long as the program.
TFakeHost& SharedHost() {
  // Never deleted: the module keeps an uncounted pointer to the host of the last full run for
  // later events. Each call clears the recorded calls under the host's lock.
  static TFakeHost* host = new TFakeHost;
  std::lock_guard<std::mutex> g(host->Lock);
  host->Calls.clear();
  return *host;
}

// Runs the call on a thread of its own and clears its running flag once the module has
// raised it; the call's answer.
int32_t RunAndStop(TExecCall& c, int32_t& running) {
  // Starts nonzero, so the test can only pass if the thread stored the answer of Run.
  std::atomic<int32_t> answer{1};
  std::thread t([&] { answer = c.Run(); });
  while (std::atomic_ref<int32_t>(running).load() == 0) std::this_thread::yield();
  // With the flag at 0, the run control reports not running and the machine ends the call with
  // E_ABORT.
  std::atomic_ref<int32_t>(running).store(0);
  t.join();
  return answer.load();
}

class ExecScriptTest : public ::testing::Test {
 protected:
  // Compiles Source and runs Function in it.
  int32_t Run(const std::string& source, const std::string& function = "main", TExecArgs* args = nullptr) {
    CompileImage(source, Image());
    call = std::make_unique<TExecCall>(Image(), function, &running);
    call->Param.Args = args;
    return call->Run();
  }
  std::string Image() const { return dir.File("s.vmp"); }
  const TExecError& Error() const { return call->Param.Error; }

  TTempDir dir;
  int32_t running = 0;
  std::unique_ptr<TExecCall> call;
};

TEST(ExecResult, ConversionTable) {
  struct TCase {
    Variant value;
    int32_t expected;
  };
  // Worked values: 2.5 and -2.5 round half to even, to 2 and -2, and 3.5 rounds to 4. 1<<40 lies
  // outside the 32-bit range and gives 0. 0xFFFFFFFF keeps its bits and gives -1. Currency(15000)
  // is 1.5 and rounds to 2. Both strings fall to the default case and give 0.
  const TCase cases[] = {
      {Variant(), 0},
      {Variant::Null(), 0},
      {Variant(true), -1},
      {Variant(false), 0},
      {Variant(int32_t{-7}), -7},
      {Variant(int64_t{1} << 40), 0},
      {Variant(uint32_t{0xFFFFFFFFu}), -1},
      {Variant(2.5), 2},
      {Variant(3.5), 4},
      {Variant(-2.5), -2},
      {Variant(2.6), 3},
      {Variant(1e12), 0},
      {Variant(std::nan("")), 0},
      {Variant::Currency(15000), 2},  // 1.5
      {Variant("12"), 0},
      {Variant(u"x"), 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(VarTypeName(c.value.VarType()));
    EXPECT_EQ(ExecResultOf(c.value), c.expected);
  }
}

TEST_F(ExecScriptTest, ResultsThroughTheModule) {
  struct TCase {
    const char* body;
    int32_t result;
  };
  // Expected results: 5/2 is 2.5 and rounds to 2, 7/2 is 3.5 and rounds to 4, a True comparison
  // gives -1, text gives 0, and the loop sums 0 through 99 to 4950.
  const TCase cases[] = {
      {"result := 6 * 7;", 42},
      {"result := 5 / 2;", 2},
      {"result := 7 / 2;", 4},
      {"result := 1 = 1;", -1},
      {"result := 'text';", 0},
      {"i := 0; s := 0; while (i < 100) do begin s := s + i; i := i + 1; end; result := s;", 4950},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_EQ(Run(std::string("function main: integer; begin ") + c.body + " end;"), 0);
    EXPECT_EQ(call->Param.Result, c.result);
    EXPECT_EQ(Error().Code, 0);
    // The flag is reset after each case so that the next full run must raise it again.
    EXPECT_EQ(running, 1) << "a full run raises the running flag";
    running = 0;
  }
}

TEST_F(ExecScriptTest, RecordRefusals) {
  CompileImage("function main: integer; begin result := 1; end;", Image());
  TExecCall c(Image(), "main", &running);
  // Both sizes differ from kExecParamSize, which ExecScriptCall checks before it touches the
  // record.
  EXPECT_EQ(c.Run(1087), kExecBadRecord);
  EXPECT_EQ(c.Run(1089), kExecBadRecord);
  EXPECT_EQ(ExecScriptEntry()(nullptr, kExecParamSize), kExecBadRecord);
  // A name filling its whole field has been cut: it would name something else.
  TExecCall longName(Image(), "main", &running);
  // A field with no NUL fails HasNul and is refused before any name is read from it.
  std::memset(longName.Param.FunctionName, 'a', kExecNameSize);
  EXPECT_EQ(longName.Run(), kExecBadRecord);
  TExecCall longPath(Image(), "main", &running);
  std::memset(longPath.Param.ImagePath, 'a', kExecNameSize);
  EXPECT_EQ(longPath.Run(), kExecBadRecord);
  // The refusals leave the record usable: run with its proper size, it loads and answers 1.
  EXPECT_EQ(c.Run(), 0);
  EXPECT_EQ(c.Param.Result, 1);
}

TEST_F(ExecScriptTest, FunctionsAreFoundLowerCasedAndMissingOnesRefused) {
  // ExecScriptCall lowercases the name before the lookup, so "TWICE" finds Twice, and 21 doubled
  // is 42.
  ASSERT_EQ(Run("function Twice(a): integer; begin result := a * 2; end; function main: integer; begin result := 0; end;",
                "TWICE", TArgs({MakeVariantI4(21)}).Get()),
            0);
  EXPECT_EQ(call->Param.Result, 42);
  // This full run still loads the image, so it stays current for the event that follows; only the
  // lookup fails.
  TExecCall missing(Image(), "nothere", &running);
  EXPECT_EQ(missing.Run(), kExecNoFunction);
  // Event calls run in the script loaded last.
  TArgs args({MakeVariantI4(5)});
  // The empty image path makes this an event call in the script loaded last: 5 doubled is 10.
  TExecCall event("", "twice", &running);
  event.Param.Args = args.Get();
  EXPECT_EQ(event.Run(), 0);
  EXPECT_EQ(event.Param.Result, 10);
}

TEST_F(ExecScriptTest, ArgumentsGoToTheirParametersAndMissingOnesAreUnassigned) {
  const std::string src =
      "function f(a, b, c): integer; begin if (c = 0) then begin result := a * 100 + b * 10; end else begin "
      "result := a * 100 + b * 10 + c; end; end; function main: integer; begin result := 0; end;";
  // The false argument compares equal to 0, so the branch without c is taken: 1*100 + 2*10 = 120.
  TArgs three({MakeVariantI4(1), MakeVariantR8(2), MakeVariantBool(false)});
  ASSERT_EQ(Run(src, "f", three.Get()), 0);
  EXPECT_EQ(call->Param.Result, 120);
  // The third parameter stays unassigned and compares equal to 0: 4*100 + 5*10 = 450.
  TArgs two({MakeVariantI4(4), MakeVariantI4(5)});
  ASSERT_EQ(Run(src, "f", two.Get()), 0);
  EXPECT_EQ(call->Param.Result, 450);
  // Only min(5, 3) arguments are converted: 1*100 + 1*10 + 1 = 111.
  TArgs many({MakeVariantI4(1), MakeVariantI4(1), MakeVariantI4(1), MakeVariantI4(9), MakeVariantI4(9)});
  ASSERT_EQ(Run(src, "f", many.Get()), 0) << "surplus arguments are not read";
  EXPECT_EQ(call->Param.Result, 111);
}

TEST_F(ExecScriptTest, ImagesThatCannotBeReadAreRefusedAndForgetTheLastScript) {
  CompileImage("function main: integer; begin result := 3; end;", Image());
  TExecCall good(Image(), "main", &running);
  ASSERT_EQ(good.Run(), 0);
  struct TCase {
    const char* name;
    std::string bytes;
    int32_t code;
  };
  // The "-" entry marks a file that is never written, so the read itself fails.
  const TCase cases[] = {
      {"garbage.vmp", "not an image at all", VM_INVALID_STREAM_SIG},
      {"empty.vmp", "", VM_INVALID_STREAM_SIG},
      {"missing.vmp", "-", VM_INVALID_STREAM_SIG},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    if (c.bytes != "-") WriteFileText(path, c.bytes);
    TExecCall bad(path, "main", &running);
    EXPECT_EQ(bad.Run(), kExecImageRefused);
    EXPECT_EQ(bad.Param.Error.Code, c.code);
    EXPECT_NE(std::string(bad.Param.Error.Message), "");
    TExecCall event("", "main", &running);
    // The load cleared the current script before it read the image, so a failed load leaves events
    // with no script at all.
    EXPECT_EQ(event.Run(), kExecNoFunction) << "the failed load left no script";
  }
}

TEST_F(ExecScriptTest, HostileImagesEndCleanly) {
  CompileImage(
      "function g(x): integer; begin result := x + 1; end; function main: integer; begin i := 0; "
      "while (i < 3) do begin i := g(i); end; result := i; end;",
      Image());
  const std::string good = ReadFileText(Image());
  ASSERT_GT(good.size(), 20u);
  // Every byte flipped in turn, and every length cut: refused or run, never a crash.
  for (size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x5A);
    WriteFileText(Image(), bad);
    running = 1;
    TExecCall c(Image(), "main", &running);
    const int32_t r = c.Run();
    EXPECT_TRUE(r == 0 || r == kExecImageRefused || r == kExecNoFunction) << at;
    // Prefixes run from empty to one byte short of the whole image, and each must be refused.
    WriteFileText(Image(), good.substr(0, at));
    TExecCall cut(Image(), "main", &running);
    EXPECT_EQ(cut.Run(), kExecImageRefused) << at;
  }
}

TEST_F(ExecScriptTest, RunTimeErrorsAnswerZeroWithTheirCode) {
  struct TCase {
    const char* source;
    int32_t code;
    const char* function;
  };
  // The cases are division by zero, unbounded recursion reported inside deep, and string doubling
  // until the add fails.
  const TCase cases[] = {
      {"function main: integer; begin a := 0; result := 1 / a; end;", VM_DIV_BY_ZERO, "main"},
      {"function deep(n): integer; begin result := deep(n + 1); end; function main: integer; begin "
       "result := deep(0); end;",
       VM_STACK_TOP_EXCEEDED, "deep"},
      {"function main: integer; begin s := 'ab'; while (1) do begin s := s + s; end; end;", VM_ADD_FAILED, "main"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_EQ(Run(c.source), 0);
    EXPECT_EQ(Error().Code, c.code);
    EXPECT_STREQ(Error().FunctionName, c.function);
    EXPECT_GE(Error().Line, 1);
    EXPECT_NE(std::string(Error().Message), "");
    EXPECT_EQ(call->Param.Result, 0);
  }
}

TEST_F(ExecScriptTest, WarningsGoThroughThePipeOncePerInstruction) {
  TPipeLog log;
  // Each pass reads the unassigned u, which warns every time. Warn keeps one line per function and
  // instruction for each call, so five passes print a single line.
  ASSERT_EQ(Run("function main: integer; begin i := 0; while (i < 5) do begin t := u; i := i + 1; end; "
                "result := 1; end;"),
            0);
  const std::string text = log.Text();
  const std::string head = "WARNING 0x20000001 in function:main ESP:";
  ASSERT_NE(text.find(head), std::string::npos) << text;
  // A second search starting after the first match must find nothing.
  EXPECT_EQ(text.find(head, text.find(head) + 1), std::string::npos) << text;
  // The whole source is one line, so the warning reports Line:1.
  EXPECT_NE(text.find(" Line:1\r\n"), std::string::npos) << text;
}

// A planted name in the temporary folder sends program and module to a folder of their
// own; both must pick the same one, or the module's text goes nowhere.
TEST_F(ExecScriptTest, TextArrivesWhenThePrivateTempFolderHadToBeSidestepped) {
  TTempDir tmp;
  // A symlink to a path that does not exist is planted under the private folder's name, forcing
  // both sides to choose another folder.
  ASSERT_EQ(::symlink(tmp.File("decoy").c_str(), tmp.File("TarvoFlash-" + std::to_string(::geteuid())).c_str()), 0);
  EnvGuard env;
  env.Set("TMPDIR", tmp.Path().c_str());
  env.Set("TF_PRIVATE_TMPDIR", nullptr);
  TPipeLog log;
  // The pipe path must still be a sidestepped folder inside the new TMPDIR.
  ASSERT_EQ(ScriptPipePath().rfind(tmp.File("TarvoFlash-"), 0), 0u) << ScriptPipePath();
  ASSERT_EQ(Run("uses ScrStandard; function main: integer; begin Status('through the other folder'); result := 0; end;"),
            0);
  EXPECT_EQ(log.Text(), "through the other folder");
}

TEST_F(ExecScriptTest, ClearingTheRunningFlagStopsAnEndlessLoop) {
  CompileImage("function main: integer; begin i := 0; while (1) do begin i := i + 1; end; end;", Image());
  TExecCall c(Image(), "main", &running);
  // A stopped run still answers 0; the stop shows only in the error record.
  EXPECT_EQ(RunAndStop(c, running), 0);
  // The error record takes the function name from the machine's current function at the moment of
  // the stop.
  EXPECT_EQ(c.Param.Error.Code, E_ABORT);
  EXPECT_STREQ(c.Param.Error.Message, kExecStoppedText);
  EXPECT_STREQ(c.Param.Error.FunctionName, "main");
}

TEST_F(ExecScriptTest, OverlappingCallsShareGlobalsAndBothProgress) {
  // main waits for a global that only the event sets; both run at once on their own stacks.
  CompileImage(
      "function main: integer; begin flag := 0; started := 1; n := 0; while (flag = 0) do begin n := n + 1; end; "
      "result := flag; end; "
      "function setflag(v): integer; begin while (started <> 1) do begin end; flag := v; result := v + 1; end;",
      Image());
  TExecCall mainCall(Image(), "main", &running);
  std::atomic<int32_t> answer{1};
  // Waiting for the flag ensures the load has begun. An event call then waits on the load lock
  // until the image is current.
  std::thread t([&] { answer = mainCall.Run(); });
  while (std::atomic_ref<int32_t>(running).load() == 0) std::this_thread::yield();
  TArgs args({MakeVariantI4(7)});
  int32_t eventAnswer = 1, eventResult = 0;
  // setflag spins until main has set started, then sets flag to 7 and returns 8. main's loop then
  // sees the flag and returns 7, showing both calls share globals while running at once.
  std::thread e([&] {
    TExecCall event("", "setflag", &running);
    event.Param.Args = args.Get();
    eventAnswer = event.Run();
    eventResult = event.Param.Result;
  });
  e.join();
  t.join();
  EXPECT_EQ(eventAnswer, 0);
  EXPECT_EQ(eventResult, 8);
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(mainCall.Param.Error.Code, 0);
  EXPECT_EQ(mainCall.Param.Result, 7);
}

// ScrStandard, with a simulated robot on a pseudo terminal standing in for COM1.
TEST_F(ExecScriptTest, DefaultScriptWritesTheRobotsBytesAt2400_8N1) {
  // The pseudo terminal's slave end stands in for COM1 through TF_COM1.
  TPtyPair pty;
  EnvGuard env;
  env.Set("TF_COM1", pty.SlavePath().c_str());
  TFakeHost& host = SharedHost();
  TPipeLog log;
  // The // comment in the script ends at the embedded newline, so the MessageBox line still
  // compiles.
  const std::string source =
      "uses  ScrStandard;function main():integer;begin  Status(#13#10'Start of script'#13#10);  "
      "//CreateButton('Button1', 5, 5, 20, 15, 'OnButton1Click')\n"
      "  if (MessageBox(0, 'Query', 'Write com', MB_YESNO or MB_TOPMOST) = IDYES) then  begin    "
      "ComOpen(br2400, db8, paNone, sb1);    ComWrite(#27#30#30#4#14#1#32#33#34#37);    sTxt := ComRead();  end;  "
      "Status('End of script'#13#10);  result := 0;end;";
  CompileImage(source, Image());
  TExecCall c(Image(), "main", &running);
  c.Param.Context = &host;
  // The robot answers once the bytes came; ComRead gathers it.
  std::string got;
  // The robot reads exactly ten bytes, checks the line settings on its own end, and then answers
  // so that ComRead has something to return.
  std::thread robot([&] {
    got = pty.PeerRead(10);
    struct termios tio;
    if (tcgetattr(pty.MasterFd(), &tio) == 0) {
      EXPECT_EQ(cfgetospeed(&tio), B2400);
      EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
      EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    }
    pty.PeerWrite("OK");
  });
  ASSERT_EQ(c.Run(), 0);
  robot.join();
  EXPECT_EQ(got, std::string("\x1b\x1e\x1e\x04\x0e\x01\x20\x21\x22\x25", 10));
  EXPECT_EQ(c.Param.Error.Code, 0) << c.Param.Error.Message;
  ASSERT_EQ(host.Calls.size(), 1u);
  EXPECT_EQ(host.Calls[0].Code, kHostCallMessageBox);
  // The script's "or" combines the two flags bitwise, the same as | in C++.
  EXPECT_EQ(host.Calls[0].Args, (std::vector<std::string>{"Query", "Write com", std::to_string(MB_YESNO | MB_TOPMOST)}));
  // In the script, #13#10 becomes CR LF in the status text.
  EXPECT_EQ(log.Text(), "\r\nStart of script\r\nEnd of script\r\n");
}

TEST_F(ExecScriptTest, ScrStandardPortAndHostCalls) {
  TPtyPair pty;
  EnvGuard env;
  env.Set("TF_COM3", pty.SlavePath().c_str());
  TFakeHost& host = SharedHost();
  host.PropertyValue = "Hello";
  TPipeLog log;
  std::string got;
  std::thread robot([&] {
    got = pty.PeerRead(3);
    pty.PeerWrite("abc");
  });
  // The script returns 1 only if all of these hold: the open with baud index 99 fails with -1, a
  // write before any open gives -1, the 9600 7E2 open succeeds, three bytes are written, the read
  // returns "abc", and a write after ComClose gives -1.
  CompileImage(
      "uses ScrStandard; function main: integer; begin "
      "bad := ComOpen(99, db8, paNone, sb1, 3); "
      "w0 := ComWrite('x'); "
      "ok := ComOpen(br9600, db7, paEven, sb2, 3); "
      "w := ComWrite('hi'#200); r := ComRead(300); "
      "p := GetProperty('Label1', 'Caption'); s := SetProperty('Label1', 'Caption', r + p); FormClose(); "
      "ComClose(); after := ComWrite('z'); "
      "if (bad = -1) and (w0 = -1) and (ok = 0) and (w = 3) and (after = -1) and (r = 'abc') then begin result := 1; "
      "end else begin result := 2; end; end;",
      Image());
  TExecCall c(Image(), "main", &running);
  c.Param.Context = &host;
  const int32_t answer = c.Run();
  robot.join();
  ASSERT_EQ(answer, 0);
  EXPECT_EQ(c.Param.Error.Code, 0) << c.Param.Error.Message;
  EXPECT_EQ(c.Param.Result, 1);
  EXPECT_EQ(got, "hi\xc8");
  ASSERT_EQ(host.Calls.size(), 3u);
  EXPECT_EQ(host.Calls[0].Code, kHostCallGetProperty);
  EXPECT_EQ(host.Calls[0].Args, (std::vector<std::string>{"Label1", "Caption", ""}));
  EXPECT_EQ(host.Calls[1].Code, kHostCallSetProperty);
  EXPECT_EQ(host.Calls[1].Args, (std::vector<std::string>{"Label1", "Caption", "abcHello"}));
  EXPECT_EQ(host.Calls[2].Code, kHostCallCloseForm);
  // The failed open's reason reaches the user through the status pipe.
  EXPECT_NE(log.Text().find("ComOpen: COM3: no baud rate index 99"), std::string::npos);
}

TEST_F(ExecScriptTest, ComReadEndsWhenTheScriptIsStoppedAndThePortClosesAtTheRunsEnd) {
  TPtyPair pty;
  EnvGuard env;
  env.Set("TF_COM1", pty.SlavePath().c_str());
  // ComRead's long wait can only end because the run is stopped.
  CompileImage("uses ScrStandard; function main: integer; begin ComOpen(br2400, db8, paNone, sb1, 0); "
               "r := ComRead(600000); result := 5; end;",
               Image());
  TExecCall c(Image(), "main", &running);
  EXPECT_EQ(RunAndStop(c, running), 0);
  EXPECT_EQ(c.Param.Error.Code, E_ABORT);
  // Closed at the run's end: another user can have the port.
  TSerialPort other;
  // COM1 resolves to the same pseudo terminal through TF_COM1, so this open succeeds only if the
  // run's end closed the script's port.
  EXPECT_NO_THROW(other.Open("COM1", TSerialFormat{}));
}

}  // namespace
