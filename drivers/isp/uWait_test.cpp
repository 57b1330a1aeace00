/*
 * Checks which millisecond waits sleep instead of spinning, that each wait lasts at least what it
 * asks on the steady clock, and that TPumpingWaiter pumps every 20 ms of waiting of any kind on a
 * fake clock.
 */
#include "uWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "AvrSim.h"

TEST(Wait, ThirtyMillisecondsSpinLongerSleeps) {
  EXPECT_FALSE(WaitMsSleeps(30));
  EXPECT_TRUE(WaitMsSleeps(31));
  EXPECT_FALSE(WaitMsSleeps(0));
}

TEST(Wait, WaitsAtLeastWhatIsAsked) {
  CalibrateWait();
  using Clock = std::chrono::steady_clock;
  for (int us : {0, 1, 250}) {
    auto t0 = Clock::now();
    WaitUs(us);
    EXPECT_GE(Clock::now() - t0, std::chrono::microseconds(us));
  }
  for (uint32_t ms : {1u, 31u}) {
    auto t0 = Clock::now();
    SystemWaiter().WaitMs(ms);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(ms));
  }
}

TEST(PumpingWaiter, PumpsEveryTwentyMillisecondsOfWaitingOfEveryKind) {
  TFakeWaiter inner;
  std::vector<int64_t> pumps;
  TPumpingWaiter w(inner, inner, [&] { pumps.push_back(inner.NowMs()); }, 20);
  w.WaitMs(120);  // sleeps, in slices
  w.WaitMs(20);   // spins, whole
  for (int i = 0; i < 20000; ++i) w.WaitUs(5);  // 100 ms of clock edges
  w.WaitMs(1);
  // The total is 120 + 20 + 20000 × 5 µs (100 ms) + 1 = 241 ms.
  EXPECT_EQ(inner.NowMs(), 241);
  EXPECT_EQ(pumps, (std::vector<int64_t>{20, 40, 60, 80, 100, 120, 140, 160, 180, 200, 220, 240}));
  // The 120 ms sleep reaches the inner waiter as six 20 ms slices and the 20 ms spin as one whole
  // wait, so there are seven 20s, then the final 1.
  EXPECT_EQ(inner.MsWaits, (std::vector<uint32_t>{20, 20, 20, 20, 20, 20, 20, 1}));
}
