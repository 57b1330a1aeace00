#include "uWait.h"

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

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
