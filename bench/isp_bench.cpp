// Figures of the ISP programmer on a simulated ATmega8 behind the serial dongle's lines:
// bytes per second written and verified at sdFastest and sdNormal, their ratio to the
// floor that the programmer's own waits set (the same run on a waiter that only counts),
// and the cost of one bus bit on the simulated lines.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "AvrSim.h"
#include "uAVR_at90.h"
#include "uAvrMemFile.h"
#include "uSpiBus_serial.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TTimes {
  double WriteUs = 0, VerifyUs = 0;
};

ComPtr<IuCMemStream> Image(size_t n) {
  ComPtr<IuCMemFile> file;
  NewBinFile(file.Put());
  auto image = file.As<IuCMemStream>();
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(i * 7 + 3);
    image->WriteByte(&b);
  }
  return image;
}

TAvrSigType Record(const TAvrChip& chip) {
  TAvrSigType r;
  r.CpuName = "ATmega8";
  r.CpuType = actATmega8;
  r.Sig1 = chip.Sig[0], r.Sig2 = chip.Sig[1], r.Sig3 = chip.Sig[2];
  r.EraseBeforeFlash = 1;
  r.FlashSize = static_cast<int32_t>(chip.FlashBytes);
  r.FlashPageSize = static_cast<int32_t>(chip.PageBytes);
  r.WriteDelay = static_cast<int32_t>((chip.PageWriteUs + 999) / 1000);
  r.EraseDelay = static_cast<int32_t>((chip.EraseUs + 999) / 1000);
  return r;
}

// One write and one verify of the whole flash; the times are those of the waiter's
// clock when it is a fake one, else of the steady clock.
TTimes Run(const TAvrChip& chip, uint8_t speed, IWaiter& waiter, TFakeWaiter* fake, int64_t* bits = nullptr) {
  TSimClock simClock = fake ? fake->Clock() : SteadySimClock();
  TSimAvr avr(chip, simClock);
  TSimComWiring wiring(avr);
  TFakeClock portClock;
  auto port = std::make_unique<TSimComPort>(portClock, wiring);
  TSimComPort* p = port.get();
  TSpiBus_COM bus(1, waiter, std::move(port));
  bus.FSpeed = speed;
  TmCAtgeneric prog(&bus, fake ? static_cast<IClock&>(*fake) : SystemClock());
  auto db = std::make_shared<TAvrCpuDatabase>();
  db->CpuTable.push_back(Record(chip));
  prog.UseDatabase(db);
  auto image = Image(chip.FlashBytes);
  auto now = [&] {
    return fake ? static_cast<double>(fake->NowUs)
                : std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
  };
  TTimes t;
  int32_t fail = 0;
  double t0 = now();
  prog.EnterProgMode();
  if (prog.WriteFlash(image.Get(), fail) != 0) std::printf("write failed\n");
  double t1 = now();
  if (prog.VerifyFlash(image.Get(), fail) != 0) std::printf("verify failed\n");
  double t2 = now();
  prog.LeaveProgMode();
  t.WriteUs = t1 - t0;
  t.VerifyUs = t2 - t1;
  if (!avr.Violations.empty()) std::printf("chip saw: %s\n", avr.Violations.front().c_str());
  if (bits) *bits = avr.Clocks;
  (void)p;
  return t;
}

}  // namespace

int main() {
  CalibrateWait();
  const TAvrChip chip = AvrChipFacts("atmega8", "ATmega8");
  const double bytes = chip.FlashBytes;
  std::printf("ISP programmer on a simulated %s, %u bytes of flash, %u-byte pages\n", chip.Mcu.c_str(),
              chip.FlashBytes, chip.PageBytes);
  for (uint8_t speed : {uint8_t(sdFastest), uint8_t(sdNormal)}) {
    TFakeWaiter fake;
    TTimes floor = Run(chip, speed, fake, &fake);
    TTimes real = Run(chip, speed, SystemWaiter(), nullptr);
    std::printf("%-9s  write %8.0f byte/s (floor of the waits %8.0f byte/s, ratio %.2f)\n", SpiSpeedNames[speed],
                bytes * 1e6 / real.WriteUs, bytes * 1e6 / floor.WriteUs, real.WriteUs / floor.WriteUs);
    if (floor.VerifyUs > 0)
      std::printf("%-9s  verify %7.0f byte/s (floor of the waits %8.0f byte/s, ratio %.2f)\n", "",
                  bytes * 1e6 / real.VerifyUs, bytes * 1e6 / floor.VerifyUs, real.VerifyUs / floor.VerifyUs);
    else
      std::printf("%-9s  verify %7.0f byte/s (no waits at this speed)\n", "", bytes * 1e6 / real.VerifyUs);
  }
  // The bus alone, without waits: what one clocked bit costs on the simulated lines.
  {
    TFakeWaiter fake;
    TSimAvr avr(chip, fake.Clock());
    TSimComWiring wiring(avr);
    TFakeClock portClock;
    TSpiBus_COM bus(1, fake, std::make_unique<TSimComPort>(portClock, wiring));
    bus.FSpeed = sdFastest;
    const int n = 200000;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) bus.WriteByte(static_cast<uint8_t>(i));
    auto t1 = Clock::now();
    for (int i = 0; i < n; ++i) bus.ReadByte();
    auto t2 = Clock::now();
    std::printf("bus bit on simulated lines: %.1f ns written, %.1f ns read\n",
                std::chrono::duration<double, std::nano>(t1 - t0).count() / (8.0 * n),
                std::chrono::duration<double, std::nano>(t2 - t1).count() / (8.0 * n));
  }
  return 0;
}
