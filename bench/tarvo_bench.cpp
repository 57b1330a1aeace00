// Flashing speed of the bootloader driver: the real plug-in against the simulated robot
// with the line emulated at 2400 baud, compared with the wire time of what was sent;
// then the software's own cost per frame, without pacing and without any waiting.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarvo_testutil.h"
#include "uTarvo.h"

using namespace tarvo_test;

namespace {

using TClockT = std::chrono::steady_clock;

// Seconds elapsed from a to b as a double; the steady clock makes this difference non-negative.
double Seconds(TClockT::time_point a, TClockT::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Builds n pseudo-random bytes from a linear congruential generator with a fixed seed, so a given
// size gives the same image on every run.
std::vector<uint8_t> Program(int n) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  uint32_t x = 12345;
  for (auto& b : v) {
    // x wraps modulo 2^32 as an unsigned value; the byte comes from bits 16 to 23, because the low
    // bits of such a generator repeat quickly.
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// The outcome of one flash: Result stays -1 until Flash returns, Wall times only the Flash call,
// and the counts come from the robot's log lines.
struct TRun {
  int Result = -1;
  double Wall = 0;
  int Greetings = 0, Frames = 0;
};

// Passes one zero-initialised config element, carrying only the index and value, to the driver
// through SetParam.
void SetInt(IFlashDriver* d, int index, int32_t value) {
  TConfigElem e{};
  e.Index = index;
  e.Value = value;
  d->SetParam(&e);
}

// One full flash of the real plug-in through a pty robot.
TRun FlashThroughPty(IFlashDriver* drv, const std::string& hex, const std::vector<std::string>& robotArgs, int delayMs) {
  // The pty robot's slave path goes into TF_COM9, overwriting any earlier value, beside ComPort 9
  // in the sink's settings.
  TSimRobot robot(robotArgs);
  ::setenv("TF_COM9", robot.SlavePath().c_str(), 1);
  ComPtr<TRecordingHost> sink(new TRecordingHost);
  // The settings are placed in the sink before Advise and LoadConfig are called.
  sink->Ints = {{"ComPort", 9}, {"PageFlashDelay", delayMs}, {"TimeoutFlash", 10000}};
  drv->Advise(sink.Get(), 1);
  drv->LoadConfig();
  TRun run;
  auto t0 = TClockT::now();
  run.Result = drv->Flash(WideString(hex).Get(), 0);
  run.Wall = Seconds(t0, TClockT::now());
  // Waits for the robot's closing line before taking its log, so the END frame is counted.
  robot.WaitFor("END 1", 5000);
  for (const auto& l : robot.TakeLines()) {
    if (l == "GREETING") ++run.Greetings;
    // A frame is any line starting "PAGE " or "END", so Frames includes the end frame.
    if (l.rfind("PAGE ", 0) == 0 || l.rfind("END", 0) == 0) ++run.Frames;
  }
  // Detaches the sink before it is released at return.
  drv->Advise(nullptr, 0);
  return run;
}

}  // namespace

int main() {
  void* lib = ::dlopen(TF_BIN_DIR "/Tarvo.flx", RTLD_NOW | RTLD_LOCAL);
  // entry is null if either dlopen or dlsym failed, and dlerror reports whichever failed last.
  auto entry = lib ? reinterpret_cast<TFlxInterfaceProc>(::dlsym(lib, FlxInterfaceName)) : nullptr;
  if (!entry) {
    std::fprintf(stderr, "cannot load Tarvo.flx: %s\n", ::dlerror());
    return 1;
  }
  TTempDir dir;
  const int sizes[] = {2048, 7168};
  std::vector<std::string> hexes;
  for (int size : sizes) {
    hexes.push_back(dir.File("p" + std::to_string(size) + ".hex"));
    WriteFile(hexes.back(), HexFile(0, Program(size)));
  }

  std::printf("Full flash, line emulated at 2400 baud (10 bits a byte)\n");
  std::printf("%-6s %-6s %5s %7s %8s %8s %7s %9s %9s\n", "image", "delay", "pages", "bytes", "wire s", "wall s", "ratio",
              "no delay", "+replies");
  for (size_t i = 0; i < hexes.size(); ++i) {
    for (int delay : {200, 10}) {
      ComPtr<IFlashDriver> drv;
      entry(drv.Put());
      TRun r = FlashThroughPty(drv.Get(), hexes[i], {"--baud", "2400"}, delay);
      // Five bytes per greeting and 67 per frame: one greeting and 33 frames give 5 + 2211 = 2216
      // bytes.
      const long bytes = 5L * r.Greetings + 67L * r.Frames;
      // At ten bits a byte and 2400 baud, 2216 bytes take 22160 / 2400 = 9.23 s on the wire.
      double wire = bytes * 10.0 / 2400.0;
      // Removes the END frame, leaving the page frames.
      int pages = r.Frames - 1;
      // The page flash delay is the robot's write time, asked for on purpose.
      double undelayed = r.Wall - pages * delay / 1000.0;
      // The robot's answers have their line time too: one greeting answer, "OK" per page.
      double replies = (5 + 2.0 * pages) * 10.0 / 2400.0;
      // 2048 / 1024 labels the image "2KB", and 7168 / 1024 labels it "7KB"; with 32 pages at 200
      // ms, 6.4 s is taken from the wall time before the last two ratios.
      std::printf("%-6s %4dms %5d %7ld %8.2f %8.2f %7.3f %9.3f %9.3f%s\n", (std::to_string(sizes[i] / 1024) + "KB").c_str(),
                  delay, pages, bytes, wire, r.Wall, r.Wall / wire, undelayed / wire, undelayed / (wire + replies),
                  r.Result == 0 ? "" : "  FAILED");
    }
  }

  std::printf("\nWithout pacing, no page flash delay (pty and python robot, real clock)\n");
  for (size_t i = 0; i < hexes.size(); ++i) {
    ComPtr<IFlashDriver> drv;
    entry(drv.Put());
    TRun r = FlashThroughPty(drv.Get(), hexes[i], {"--reply-delay-ms", "0"}, 0);
    // Removes the 0.2 s greeting from the wall time and spreads the rest over the frames.
    std::printf("%-6s frames %4d  wall %7.3f s  per frame %7.3f ms  (the greeting alone is 200 ms)%s\n",
                (std::to_string(sizes[i] / 1024) + "KB").c_str(), r.Frames, r.Wall, (r.Wall - 0.2) / r.Frames * 1000,
                r.Result == 0 ? "" : "  FAILED");
  }

  std::printf("\nSoftware alone: fake port and fake clock, no time passes while waiting\n");
  for (size_t i = 0; i < hexes.size(); ++i) {
    TFakeClock clock;
    // The robot binds to *port before the unique_ptr is moved into TTarvo, and the port object
    // itself stays in place.
    auto port = std::make_unique<TFakeSerialPort>(clock);
    TScriptedRobot robot(*port, clock);
    robot.ReplyDelayMs = 0;
    ComPtr<IFlashDriver> drv(new TTarvo(std::move(port), clock));
    ComPtr<TRecordingHost> sink(new TRecordingHost);
    drv->Advise(sink.Get(), 1);
    SetInt(drv.Get(), 4, 0);
    const int rounds = 50;
    auto t0 = TClockT::now();
    int failures = 0;
    for (int k = 0; k < rounds; ++k) {
      sink->Clear();
      // A nonzero return counts as one failure; the sink is cleared before each of the 50 rounds.
      failures += drv->Flash(WideString(hexes[i]).Get(), 0) != 0;
    }
    double wall = Seconds(t0, TClockT::now());
    size_t frames = robot.Pages.size();
    std::printf("%-6s %d flashes, %zu frames: %.1f us per frame (HEX read included)%s\n",
                (std::to_string(sizes[i] / 1024) + "KB").c_str(), rounds, frames, wall / static_cast<double>(frames) * 1e6,
                failures ? "  FAILED" : "");
  }
  ::unsetenv("TF_COM9");
  return 0;
}
