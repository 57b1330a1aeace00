// The host's side of a script run, with the fake runtime module standing in for the real
// one: how many pipe lines per second reach the receiver, and the round trip of a call
// into the module (a run of main with its image, and an event call). Prints figures;
// not a test.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "uScriptEngine.h"
#include "uScriptPipe.h"

namespace {

double Seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const std::string path = TF_FAKE_ENGINE_DIR "/fakeijl.so";
  void* fake = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!fake) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  auto setProgram = reinterpret_cast<void (*)(const char*, const char*)>(dlsym(fake, "FakeEngineSetProgram"));
  TEngineModule module(path);
  int32_t running = 0, result = 0;
  TExecError error{};

  size_t lines = 0, bytes = 0;
  SetPipeCallback([&](const char* buffer, size_t len) {
    char tag;
    std::string_view text;
    if (DecodePipeMessage(buffer, len, tag, text)) {
      ++lines;
      bytes += text.size();
    }
  });
  // The first call loads the module and makes the pipe.
  setProgram("main", "result:0");
  setProgram("OnClick", "result:0");
  RunInEngine(module, &running, nullptr, "/bench.vmp", "main", nullptr, result, error, {});

  const int kLines = 200000;
  setProgram("main", ("count:" + std::to_string(kLines)).c_str());
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    lines = bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    RunInEngine(module, &running, nullptr, "/bench.vmp", "main", nullptr, result, error, {});
    best = std::min(best, Seconds(t0));
    if (lines != static_cast<size_t>(kLines)) std::fprintf(stderr, "lost lines: %zu of %d\n", lines, kLines);
  }
  std::printf("pipe: %d lines (%zu bytes) in %.3f s: %.0f lines/s handed on in order\n", kLines, bytes, best,
              kLines / best);

  setProgram("main", "result:0");
  const int kCalls = 2000;
  auto roundTrip = [&](const char* image, const char* function) {
    double b = 1e9;
    for (int round = 0; round < 3; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kCalls; ++i)
        RunInEngine(module, &running, nullptr, image, function, nullptr, result, error, {});
      b = std::min(b, Seconds(t0) / kCalls);
    }
    return b;
  };
  const double mainCall = roundTrip("/bench.vmp", "main");
  const double eventCall = roundTrip("", "OnClick");
  std::printf("round trip of a call (worker thread, module, end of its text): main %.1f us, event %.1f us\n",
              mainCall * 1e6, eventCall * 1e6);
  SetPipeCallback(nullptr);
  StopEnginePipe();
  return 0;
}
