// The bootloader protocol without the plug-in's COM face: the link on a fake port.
#include <gtest/gtest.h>

#include "tarvo_testutil.h"
#include "uTarvo.h"

using namespace tarvo;
using namespace tarvo_test;

namespace {

// Keeps every host callback in order. PumpMessages runs OnPump, so a test can act, for example
// cancel, from inside a running handshake or transfer.
class TLogHost : public ITarvoHost {
 public:
  void LogText(std::string_view Text, int32_t Color) override { Logs.push_back(Log(std::string(Text), Color)); }
  void StatusText(std::string_view Text) override { Statuses.emplace_back(Text); }
  void ShowProgress(int32_t Percent) override { Progress.push_back(Percent); }
  void PumpMessages() override {
    if (OnPump) OnPump();
  }
  std::vector<TEvent> Logs;
  std::vector<std::string> Statuses;
  std::vector<int32_t> Progress;
  std::function<void()> OnPump;
};

class TarvoLinkTest : public ::testing::Test {
 protected:
  // The link gets the image already filled in, with no HEX file. Bytes 0 to 127 hold their own
  // index, and the range covers pages 0 and 1.
  TarvoLinkTest() {
    port.Open("COM1", TSerialFormat{2400, 8, TParity::None, TStopBits::One});
    timings.FPageFlashDelay = 10;
    // Two pages of program, then the end frame.
    img.FStartPage = 0;
    img.FEndPage = 2;
    for (int i = 0; i < 2 * kPageSize; ++i) img.FImage[i] = static_cast<uint8_t>(i);
  }
  TFakeClock clock;
  TFakeSerialPort port{clock};
  TScriptedRobot robot{port, clock};
  TLogHost host;
  TTarvoTimings timings;
  TTarvoImage img;
  TTarvoLink link{port, clock, host, timings, img};
};

// Connect leaves the progress at 0 and clears FConnecting. The two pages then go in order,
// followed by the end frame 255.
TEST_F(TarvoLinkTest, ConnectsAndSendsEveryPageThenTheEndFrame) {
  ASSERT_EQ(link.Connect(), 0);
  EXPECT_EQ(host.Logs.back(), Log("OK !", clBlack));
  EXPECT_EQ(host.Progress.back(), 0);
  EXPECT_EQ(link.FConnecting, 0);
  ASSERT_EQ(link.SendAllPages(false, TLastImage{}), 0);
  EXPECT_EQ(robot.Pages, (std::vector<int>{0, 1, 255}));
  EXPECT_FALSE(robot.BadCrc);
  EXPECT_EQ(host.Logs.back(), Log("\r\nAll Pages flashed !!", clBlue));
  EXPECT_EQ(host.Progress.back(), 100);
  EXPECT_EQ(link.FSending, 0);
}

// FMaxRetries is changed after the link was built, yet only two tries of page 0 reach the robot.
// The link reads the timings when it sends, not when it is constructed.
TEST_F(TarvoLinkTest, UsesTheTimingsItIsGivenAtEachCall) {
  robot.Reply = [](int, int) { return std::string("ER"); };
  timings.FMaxRetries = 2;
  ASSERT_EQ(link.Connect(), 0);
  EXPECT_EQ(link.SendAllPages(false, TLastImage{}), 1);
  EXPECT_EQ(robot.Pages, (std::vector<int>{0, 0}));
  EXPECT_EQ(host.Logs.back(), Log("\r\nFlash memory damaged!! (>10000 access cycles?)", clRed));
}

// Before Connect runs, RequestCancel leaves FCancel at 0. Only the call made from the pump during
// Connect sets it and ends the handshake.
TEST_F(TarvoLinkTest, ACancelFromThePumpEndsTheHandshake) {
  robot.SwitchOnAtMs = 1000000;  // never answers
  link.RequestCancel();          // nothing runs: ignored
  EXPECT_EQ(link.FCancel, 0);
  host.OnPump = [&] { link.RequestCancel(); };
  EXPECT_EQ(link.Connect(), 1);
  EXPECT_EQ(link.FCancel, 1);
  EXPECT_EQ(host.Logs.back(), Log("\r\nCancel !", clRed));
}

}  // namespace
