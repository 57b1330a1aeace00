// The library "ScrStandard" as a script calls it: compiled by our compiler, run through
// the runtime module, with a fake host behind the host calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport_testutil.h"
#include "uScriptRuntime_testutil.h"

namespace {

// The module keeps the host of the last full run for the events that follow, so the
// host outlives every test.
TFakeHost& Host() {
  static TFakeHost* host = new TFakeHost;
  std::lock_guard<std::mutex> g(host->Lock);
  host->Calls.clear();
  return *host;
}

// Each row: the call, what reaches the host, and the host's answer as the script sees it
// (the fake host's: IDYES to a box, "prop" for a property), so that a call whose host
// answer goes astray fails as surely as one whose arguments do.
TEST(ScrStandard, HostCallsGetTheArgumentsInParameterOrderAndTheMissingOnesEmpty) {
  struct TCase {
    const char* call;
    int32_t code;
    std::vector<std::string> args;
    const char* answer;  // a script expression
  };
  const TCase cases[] = {
      {"MessageBox(0, 'Hi')", kHostCallMessageBox, {"Hi", "", std::to_string(MB_OK)}, "IDYES"},
      {"MessageBox(0, 'Hi', 'Cap', MB_OKCANCEL)", kHostCallMessageBox, {"Hi", "Cap", std::to_string(MB_OKCANCEL)}, "IDYES"},
      {"GetProperty('Label1')", kHostCallGetProperty, {"Label1", "", ""}, "'prop'"},
      {"SetProperty('Label1', 'Caption')", kHostCallSetProperty, {"Label1", "Caption", ""}, "0"},
      {"SetProperty('Label1', 'Caption', 'x')", kHostCallSetProperty, {"Label1", "Caption", "x"}, "0"},
      {"FormClose()", kHostCallCloseForm, {"", "", ""}, "0"},
  };
  TTempDir dir;
  const std::string image = dir.File("s.vmp");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.call);
    CompileImage(std::string("uses ScrStandard; function main: integer; begin if (") + c.call + " = " + c.answer +
                     ") then begin result := 7; end else begin result := 8; end; end;",
                 image);
    TFakeHost& host = Host();
    int32_t running = 0;
    TExecCall call(image, "main", &running);
    call.Param.Context = &host;
    ASSERT_EQ(call.Run(), 0);
    EXPECT_EQ(call.Param.Error.Code, 0) << call.Param.Error.Message;
    EXPECT_EQ(call.Param.Result, 7) << "the call's answer is not the host's";
    ASSERT_EQ(host.Calls.size(), 1u);
    EXPECT_EQ(host.Calls[0].Code, c.code);
    EXPECT_EQ(host.Calls[0].Args, c.args);
  }
}

}  // namespace
