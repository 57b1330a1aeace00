// The host's side of a script run, with the fake runtime module standing in for the real
// one: how many pipe lines per second reach the receiver, and the round trip of a call
// into the module (a run of main with its image, and an event call). Yardsticks in the
// same run: the same lines through a bare pipe between two threads, and a bare hand-off
// to a waiting thread and back. Prints figures; not a test.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "uScriptEngine.h"
#include "uScriptPipe.h"

namespace {

double Seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds for Lines lines of LineBytes bytes each, written one write() a line by a
// thread into a pipe and read and cut into lines here.
double BarePipeSeconds(int lines, size_t lineBytes) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] {
    const std::string line = std::string(lineBytes > 0 ? lineBytes - 1 : 0, 'x') + "\n";
    for (int i = 0; i < lines; ++i)
      if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    close(fds[1]);
  });
  char buf[65536];
  size_t got = 0;
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    got += static_cast<size_t>(std::count(buf, buf + n, '\n'));
  writer.join();
  close(fds[0]);
  const double s = Seconds(t0);
  if (got != static_cast<size_t>(lines)) std::fprintf(stderr, "bare pipe lost lines: %zu of %d\n", got, lines);
  return s;
}

// Seconds per hand-off of a call to a waiting thread and of its answer back.
double BareHandOffSeconds(int calls) {
  std::mutex m;
  std::condition_variable cv;
  int asked = 0, answered = 0;
  std::thread worker([&] {
    std::unique_lock lock(m);
    for (int i = 1; i <= calls; ++i) {
      cv.wait(lock, [&] { return asked >= i; });
      answered = i;
      cv.notify_all();
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(m);
    for (int i = 1; i <= calls; ++i) {
      asked = i;
      cv.notify_all();
      cv.wait(lock, [&] { return answered >= i; });
    }
  }
  const double s = Seconds(t0) / calls;
  worker.join();
  return s;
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
  double bare = 1e9;
  for (int round = 0; round < 3; ++round) bare = std::min(bare, BarePipeSeconds(kLines, bytes / kLines + 1));
  std::printf("bare pipe, the same lines between two threads: %.3f s: %.0f lines/s (host / bare %.2f)\n", bare,
              kLines / bare, best / bare);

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
  double handOff = 1e9;
  for (int round = 0; round < 3; ++round) handOff = std::min(handOff, BareHandOffSeconds(kCalls));
  std::printf("bare hand-off to a waiting thread and back: %.1f us (event call / hand-off %.1f)\n", handOff * 1e6,
              eventCall / handOff);
  SetPipeCallback(nullptr);
  StopEnginePipe();
  return 0;
}
