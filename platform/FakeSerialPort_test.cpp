/*
 * Tests the fake clock and fake port together: every wait passes in fake milliseconds, so times
 * are asserted exactly. The cases cover a peer replying from OnWrite after a delay, the order of
 * fed input and what Purge keeps, the line log with a loop-back callback, and errors raised
 * through OpenError and WriteError or by using a closed port.
 */
#include "FakeSerialPort_testutil.h"

#include <gtest/gtest.h>

namespace {

const TSerialFormat k2400{2400, 8, TParity::None, TStopBits::One};

TEST(FakeClock, SleepingMovesTimeOnlyForward) {
  TFakeClock clock(1000);
  int64_t seen = 0;
  clock.OnAdvance = [&](int64_t now) { seen = now; };
  clock.SleepMs(250);
  clock.SleepMs(0);
  // Zero and negative sleeps are ignored: the clock stays at 1250 and OnAdvance fired only for the
  // 250.
  clock.SleepMs(-5);
  EXPECT_EQ(clock.NowMs(), 1250);
  EXPECT_EQ(clock.SleptMs(), 250);
  EXPECT_EQ(seen, 1250);
}

TEST(FakeSerialPort, APeerAnswersWritesLaterInFakeTime) {
  TFakeClock clock;
  TFakeSerialPort port(clock);
  port.OnWrite = [](TFakeSerialPort& p, std::string_view w) {
    if (w == "Flash") p.Feed("TARVO", 300);
  };
  port.Open("COM1", k2400);
  port.WriteText("Flash");
  EXPECT_EQ(port.BytesWaiting(), 0u);
  // The reply is due at 300 ms, so it is pending but not yet waiting to be read.
  EXPECT_EQ(port.PendingInput(), 5u);

  char buf[16];
  // Too short a wait times out with what came (nothing) and costs exactly the wait.
  EXPECT_EQ(port.ReadFor(buf, 5, 100), 0u);
  EXPECT_EQ(clock.NowMs(), 100);
  // A long wait ends as soon as the reply is there.
  EXPECT_EQ(port.ReadFor(buf, 5, 10000), 5u);
  EXPECT_EQ(std::string(buf, 5), "TARVO");
  // The second wait sleeps from 100 straight to the reply's arrival at 300, not to its 10100
  // deadline.
  EXPECT_EQ(clock.NowMs(), 300);
  EXPECT_EQ(port.TakeWritten(), "Flash");
  EXPECT_EQ(port.TakeWritten(), "");
}

TEST(FakeSerialPort, InputKeepsLineOrderAndPurgeDropsOnlyWhatArrived) {
  TFakeClock clock;
  TFakeSerialPort port(clock);
  port.Open("COM1", k2400);
  port.Feed("AB", 50);
  // C would be due at 0 but is held back to AB's 50 ms.
  port.Feed("C");  // cannot overtake AB
  clock.SleepMs(49);
  EXPECT_EQ(port.BytesWaiting(), 0u);
  clock.SleepMs(1);
  EXPECT_EQ(port.BytesWaiting(), 3u);
  EXPECT_EQ(port.ReadText(2), "AB");
  port.Feed("late", 10);
  // At 50 ms the unread C has arrived and is dropped; late is due at 60 and survives.
  port.Purge(true, true);
  EXPECT_EQ(port.BytesWaiting(), 0u);
  clock.SleepMs(10);
  EXPECT_EQ(port.ReadText(10), "late");
}

TEST(FakeSerialPort, LinesAreLoggedAndInputsReportedLikeAPort) {
  TFakeClock clock;
  TFakeSerialPort port(clock);
  // A loop-back plug: DSR follows RTS.
  port.OnLinesChanged = [](TFakeSerialPort& p) { p.Inputs.Dsr = p.Rts(); };
  EXPECT_FALSE(port.ModemInputs());
  port.Open("COM2", k2400);
  EXPECT_TRUE(port.Dtr());
  EXPECT_TRUE(port.Rts());
  // Open raised DTR and RTS; clearing the log leaves only the changes below.
  port.LineLog.clear();
  clock.SleepMs(5);
  port.SetRts(false);
  port.SetBreak(true);
  ASSERT_TRUE(port.ModemInputs());
  EXPECT_FALSE(port.ModemInputs()->Dsr);
  port.SetRts(true);
  EXPECT_TRUE(port.ModemInputs()->Dsr);
  // Three entries: RTS off and break on at 5 ms, then RTS on again.
  ASSERT_EQ(port.LineLog.size(), 3u);
  EXPECT_EQ(port.LineLog[0].Line, 'R');
  EXPECT_FALSE(port.LineLog[0].On);
  EXPECT_EQ(port.LineLog[0].AtMs, 5);
  EXPECT_EQ(port.LineLog[1].Line, 'B');
  port.HasModemInputs = false;
  EXPECT_FALSE(port.ModemInputs());
  port.Close();
  EXPECT_FALSE(port.Break());
}

TEST(FakeSerialPort, InjectedFailuresAndClosedPortThrow) {
  TFakeClock clock;
  TFakeSerialPort port(clock);
  EXPECT_THROW(port.WriteText("x"), ESerialError);
  port.OpenError = "Cannot open COM7: the port is in use by another program.";
  try {
    port.Open("COM7", k2400);
    FAIL();
  } catch (const ESerialError& e) {
    EXPECT_STREQ(e.what(), "Cannot open COM7: the port is in use by another program.");
  }
  EXPECT_FALSE(port.IsOpen());
  port.OpenError.clear();
  port.Open("COM7", k2400);
  port.WriteError = "gone";
  EXPECT_THROW(port.WriteText("x"), ESerialError);
  // The failed open was not counted.
  EXPECT_EQ(port.OpenCount, 1);
}

}  // namespace
