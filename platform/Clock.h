// Time for code that waits: protocols take an IClock so that tests run them on a
// TFakeClock (FakeSerialPort_testutil.h), where sleeping only moves the clock on.
#pragma once

#include <cstdint>

class IClock {
 public:
  virtual ~IClock() = default;
  virtual int64_t NowMs() = 0;           // monotonic, from an arbitrary start
  virtual void SleepMs(int64_t ms) = 0;  // 0 or less returns at once
};

// The monotonic system clock.
class TSystemClock : public IClock {
 public:
  int64_t NowMs() override;
  void SleepMs(int64_t ms) override;
};

IClock& SystemClock();  // one shared TSystemClock
