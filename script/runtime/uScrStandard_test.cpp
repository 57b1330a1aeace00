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

TEST(ScrStandard, HostCallsGetTheArgumentsInParameterOrderAndTheMissingOnesEmpty) {
  struct TCase {
    const char* call;
    int32_t code;
    std::vector<std::string> args;
  };
  const TCase cases[] = {
      {"MessageBox(0, 'Hi')", kHostCallMessageBox, {"Hi", "", std::to_string(MB_OK)}},
      {"MessageBox(0, 'Hi', 'Cap', MB_OKCANCEL)", kHostCallMessageBox, {"Hi", "Cap", std::to_string(MB_OKCANCEL)}},
      {"GetProperty('Label1')", kHostCallGetProperty, {"Label1", "", ""}},
      {"SetProperty('Label1', 'Caption')", kHostCallSetProperty, {"Label1", "Caption", ""}},
      {"SetProperty('Label1', 'Caption', 'x')", kHostCallSetProperty, {"Label1", "Caption", "x"}},
      {"FormClose()", kHostCallCloseForm, {"", "", ""}},
  };
  TTempDir dir;
  const std::string image = dir.File("s.vmp");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.call);
    CompileImage(std::string("uses ScrStandard; function main: integer; begin ") + c.call + "; result := 7; end;",
                 image);
    TFakeHost& host = Host();
    int32_t running = 0;
    TExecCall call(image, "main", &running);
    call.Param.Context = &host;
    ASSERT_EQ(call.Run(), 0);
    EXPECT_EQ(call.Param.Error.Code, 0) << call.Param.Error.Message;
    EXPECT_EQ(call.Param.Result, 7);
    ASSERT_EQ(host.Calls.size(), 1u);
    EXPECT_EQ(host.Calls[0].Code, c.code);
    EXPECT_EQ(host.Calls[0].Args, c.args);
  }
}

}  // namespace
