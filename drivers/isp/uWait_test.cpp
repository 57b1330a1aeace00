#include "uWait.h"

#include <gtest/gtest.h>

#include <chrono>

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
