/*
 * Turns the termination signals into bytes on a self-owned pipe. The handler writes the signal
 * number as one byte, so a loop can poll the read end and drain it later.
 */
#include "Signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

// Both ends stay -1 until the first TerminationSignalPipe call creates the pipe, which is then
// reused.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int sig) {
  // The handler saves and restores errno, since the write could change it under the code it
  // interrupted.
  const int saved = errno;
  const char c = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &c, 1);
  errno = saved;
}

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

int TerminationSignalPipe() {
  // The pipe is made only once; non-blocking means a full pipe makes the handler's write fail
  // rather than block.
  if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART makes system calls interrupted by these signals resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  for (int sig : kTerminationSignals) sigaction(sig, &sa, nullptr);
  return g_signalPipe[0];
}

void DrainTerminationSignalPipe() {
  char buf[16];
  // The loop stops when read returns 0, or -1 with EAGAIN once the pipe is empty.
  while (g_signalPipe[0] >= 0 && ::read(g_signalPipe[0], buf, sizeof buf) > 0) {
  }
}

void DefaultTerminationSignals() {
  for (int sig : kTerminationSignals) std::signal(sig, SIG_DFL);
}
