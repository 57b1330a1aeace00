/*
 * Implements the free-standing waits and the pumping waiter. A static object calibrates at load
 * time: MeasureCounter checks whether two steady_clock readings can fall under 8 µs apart. WaitUs
 * spins on that clock only when the check passed, and sleeps otherwise. WaitMs hands waits of up
 * to 30 ms to WaitUs and sleeps longer ones. TPumpingWaiter wraps another waiter and calls its
 * pump whenever EveryMs has passed or a wait would carry past that point.
 */
#include "uWait.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// If WaitCounterUsable is called before the load-time object runs, it calibrates on that first
// call.
bool g_calibrated = false;
bool g_counterUsable = false;

// Two back-to-back readings under 8 µs apart, among up to 50 pairs.
bool MeasureCounter() {
  for (int i = 0; i < 50; ++i) {
    auto a = Clock::now();
    auto b = Clock::now();
    if (b - a < std::chrono::microseconds(8)) return true;
  }
  return false;
}

struct TCalibrateAtLoad {
  TCalibrateAtLoad() { CalibrateWait(); }
} g_calibrateAtLoad;

}  // namespace

void CalibrateWait() {
  g_counterUsable = MeasureCounter();
  g_calibrated = true;
}

bool WaitCounterUsable() {
  if (!g_calibrated) CalibrateWait();
  return g_counterUsable;
}

void WaitMs(uint32_t Ms) {
  if (Ms == 0) return;
  if (!WaitMsSleeps(Ms)) {
    // Ms is at most 30 here, so Ms * 1000 is at most 30000 and fits in an int.
    WaitUs(static_cast<int>(Ms * 1000));
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

void WaitUs(int Us) {
  if (Us <= 0) return;
  const auto span = std::chrono::microseconds(Us);
  if (!WaitCounterUsable()) {
    std::this_thread::sleep_for(span);
    return;
  }
  const auto start = Clock::now();
  while (Clock::now() - start < span) {
  }
}

IWaiter& SystemWaiter() {
  static TSystemWaiter waiter;
  return waiter;
}

TPumpingWaiter::TPumpingWaiter(IWaiter& Inner, IClock& Clock, std::function<void()> Pump, int64_t EveryMs)
    : FInner(Inner), FClock(Clock), FPump(std::move(Pump)), FEveryMs(EveryMs), FLastMs(Clock.NowMs()) {}

void TPumpingWaiter::PumpIfDueWithin(int64_t Ms) {
  const int64_t since = FClock.NowMs() - FLastMs;
  // With EveryMs 100 and 40 ms since the last pump, a 50 ms wait ends at 90 and skips the pump,
  // while a 70 ms wait would end at 110 and pumps first.
  if (since < FEveryMs && since + Ms <= FEveryMs) return;
  if (FPump) FPump();
  FLastMs = FClock.NowMs();
}

void TPumpingWaiter::WaitMs(uint32_t Ms) {
  if (!WaitMsSleeps(Ms)) {
    PumpIfDueWithin(Ms);
    FInner.WaitMs(Ms);
    return;
  }
  // The time a pump takes counts towards the wait: the bus's waits are least times.
  const int64_t end = FClock.NowMs() + Ms;
  for (;;) {
    PumpIfDueWithin(0);
    const int64_t now = FClock.NowMs();
    if (now >= end) return;
    // Each sleep ends at the wait's end or when the next pump is due, whichever comes first, and
    // lasts at least 1 ms.
    FClock.SleepMs(std::min(end - now, std::max<int64_t>(1, FLastMs + FEveryMs - now)));
  }
}

void TPumpingWaiter::WaitUs(int Us) {
  // Microseconds are truncated to whole milliseconds for the due check, so 2500 µs counts as 2 ms.
  PumpIfDueWithin(Us / 1000);
  FInner.WaitUs(Us);
}
