/*
 * Implements the shared bus behaviour on top of the seven pure line operations. ClockOut and
 * ClockIn each drive one SCK cycle, pacing it with HalfClock waits. WriteByte and ReadByte run
 * them eight times, most significant bit first, and leave MOSI high. ProgMode pulses RESET through
 * the injected waiter, using FResetPulseMs and FSettleMs. A failed MISO read is latched in the
 * line-failed flag.
 */
#include "uSpiBus_base.h"

const char* const SpiSpeedNames[kSpiSpeedCount] = {"sdFastest", "sdFaster", "sdFast",   "sdNormal",
                                                   "sdSlow",    "sdSlower", "sdSlowest"};

TSpiBusBase::TSpiBusBase(IWaiter& Waiter) : FWaiter(Waiter) {}

// MOSI changes only while SCK is low, so it is steady at the rising edge; each bit costs three
// HalfClock waits.
void TSpiBusBase::ClockOut(int Bit) {
  SetSCK(0);
  SetMOSI(Bit);
  HalfClock();
  SetSCK(1);
  HalfClock();
  SetSCK(0);
  HalfClock();
}

int TSpiBusBase::ClockIn() {
  SetSCK(0);
  HalfClock();
  SetSCK(1);
  HalfClock();
  int level = 1;
  if (!GetMISO(level)) {
    level = 1;  // what an open MISO line floats to
    MarkLineFailed();
  }
  SetSCK(0);
  return level ? 1 : 0;
}

int TSpiBusBase::WriteByte(uint8_t B) {
  SetSCK(0);
  // Bit 7 goes first: 0xAC clocks out 1,0,1,0,1,1,0,0.
  for (int bit = 7; bit >= 0; --bit) ClockOut((B >> bit) & 1);
  SetMOSI(1);
  return 0;
}

int TSpiBusBase::ReadByte() {
  SetSCK(0);
  int b = 0;
  for (int bit = 7; bit >= 0; --bit)
    if (ClockIn()) b |= 1 << bit;
  SetMOSI(1);
  return b;
}

int TSpiBusBase::ProgMode(bool Enable) {
  if (!Enable) {
    SetRESET(0);
    return 0;
  }
  SetSCK(0);
  SetMOSI(1);
  // The 20 ms wait comes before the RESET pulse, and the settle wait after it, so the pulse starts
  // with SCK low and MOSI high.
  FWaiter.WaitMs(20);
  SetRESET(0);
  FWaiter.WaitMs(static_cast<uint32_t>(FResetPulseMs));
  SetRESET(1);
  FWaiter.WaitMs(static_cast<uint32_t>(FSettleMs));
  return 0;
}

int TSpiBusBase::ErrorText(int Code, std::string& Text) {
  switch (Code) {
    case kSpiErrNotOpen: Text = "Can not open physical connection device (COM,LPT,..)!"; return 0;
    case kSpiErrNoDongle: Text = "Can not find hardware device (serial/parallel dongle)!"; return 0;
    default: return 1;
  }
}
