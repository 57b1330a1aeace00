// Microsecond and millisecond waits for the bit-banged bus, on the steady clock.
//
// Waits of up to 30 ms spin (a thread sleep cannot resolve microseconds, and the bus
// waits a few of them per clock edge); longer ones sleep. Code that waits takes an
// IWaiter, so tests run the bus on a fake one where no real time passes.
#pragma once

#include <cstdint>
#include <functional>

#include "Clock.h"

class IWaiter {
 public:
  virtual ~IWaiter() = default;
  virtual void WaitMs(uint32_t Ms) = 0;
  virtual void WaitUs(int Us) = 0;
};

// Checks once that the steady clock resolves a few microseconds; runs when the
// library is loaded. Without such a clock microsecond waits sleep instead of spinning.
void CalibrateWait();
bool WaitCounterUsable();

// 0 returns at once; up to 30 ms is WaitUs (Ms * 1000); longer sleeps.
void WaitMs(uint32_t Ms);
// 0 or less returns at once; else spins until Us microseconds have passed.
void WaitUs(int Us);

// The waits above as an IWaiter.
class TSystemWaiter : public IWaiter {
 public:
  void WaitMs(uint32_t Ms) override { ::WaitMs(Ms); }
  void WaitUs(int Us) override { ::WaitUs(Us); }
};
IWaiter& SystemWaiter();

// Which way WaitMs goes for Ms: true when it sleeps.
constexpr bool WaitMsSleeps(uint32_t Ms) { return Ms > 30; }

// The waits of a long run that must keep its host's window alive: Pump runs once EveryMs
// of Clock's time has passed since the last pump, or before a wait that would end later.
// A wait long enough to sleep sleeps in slices with the pumps between them; a shorter
// one still goes whole to Inner, so the bit timing spins as before.
class TPumpingWaiter : public IWaiter {
 public:
  TPumpingWaiter(IWaiter& Inner, IClock& Clock, std::function<void()> Pump, int64_t EveryMs);
  void WaitMs(uint32_t Ms) override;
  void WaitUs(int Us) override;
  // Counts from now, as at the start of a run.
  void Restart() { FLastMs = FClock.NowMs(); }

 private:
  void PumpIfDueWithin(int64_t Ms);

  IWaiter& FInner;
  IClock& FClock;
  std::function<void()> FPump;
  int64_t FEveryMs;
  int64_t FLastMs = 0;
};
