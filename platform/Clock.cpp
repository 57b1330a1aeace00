/*
 * Backs IClock with std::chrono's steady clock; SystemClock returns one function-local instance
 * that every caller shares.
 */
#include "Clock.h"

#include <chrono>
#include <thread>

int64_t TSystemClock::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TSystemClock::SleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

IClock& SystemClock() {
  static TSystemClock clock;
  return clock;
}
