/*
 * Runs one child with its stdout and stderr on one pipe, which a reader thread drains into a
 * locked queue of text chunks. Run, on the calling thread, empties that queue into OnOutput
 * between its wait steps and calls OnIdle, so no callback runs on the reader thread. When the run
 * ends, an eventfd wakes the reader's poll, and the pipe is then drained once more without
 * blocking. Impl holds all the state the reader shares with Run, and a runner refuses a second
 * run.
 */
#include "uConsolePipeProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "ChildProcess.h"

namespace {

constexpr size_t kReadSize = 65536;

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::string StripNuls(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size());
  for (char c : chunk)
    if (c != '\0') out.push_back(c);
  return out;
}

struct TPipedExecute::Impl {
  TChildProcess child;
  int readFd = -1;
  int wakeFd = -1;
  std::thread reader;
  std::atomic<bool> terminate{false};
  std::atomic<bool> stop{false};
  std::atomic<double> readerCpu{0};
  std::mutex lock;
  std::deque<std::pair<std::string, int32_t>> queue;

  ~Impl() {
    StopReader();
    CloseFd(readFd);
    CloseFd(wakeFd);
  }

  void Queue(std::string text) {
    // A chunk that was only NUL bytes is dropped here, so OnOutput never gets an empty text; each
    // queued chunk has colour 0.
    if (text.empty()) return;
    std::lock_guard<std::mutex> g(lock);
    queue.emplace_back(std::move(text), 0);
  }

  // Reads what the pipe holds now; false at its end or on an error.
  bool ReadAvailable(size_t limit) {
    // Reads at most Limit bytes, in reads of up to 64 KiB. It is true once the non-blocking end
    // answers EAGAIN or Limit is spent: with Limit 65536 and 100000 bytes waiting, one read takes
    // 65536 and the rest waits for the next wake-up.
    char buf[kReadSize];
    while (limit > 0) {
      ssize_t n = read(readFd, buf, std::min(limit, sizeof buf));
      if (n > 0) {
        Queue(StripNuls(std::string_view(buf, static_cast<size_t>(n))));
        limit -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }

  void ReaderBody(bool lowest) {
    if (lowest) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    bool open = true;
    while (!terminate.load()) {
      // Once the pipe has reached its end, its slot gets fd -1, which poll skips, so a hung-up
      // pipe cannot wake the loop over and over.
      pollfd p[2] = {{wakeFd, POLLIN, 0}, {open ? readFd : -1, POLLIN, 0}};
      int r = poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Any event on the eventfd means StopReader has asked the loop to end.
      if (p[0].revents) break;
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        // One read per wake-up, so chunks stay small and reach the log soon.
        if (!ReadAvailable(kReadSize)) open = false;
      }
    }
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    readerCpu.store(static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9);
  }

  void StopReader() {
    if (!reader.joinable()) return;
    // Terminate is set before the eventfd write so that the woken loop sees it.
    terminate.store(true);
    uint64_t one = 1;
    while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader.join();
  }

  // What is still in the pipe once the reader has ended: what it holds now, no more,
  // so that a grandchild that keeps writing cannot hold us here.
  void FinalDrain() {
    if (readFd < 0) return;
    int waiting = 0;
    if (ioctl(readFd, FIONREAD, &waiting) == 0 && waiting > 0) ReadAvailable(static_cast<size_t>(waiting));
  }

  std::deque<std::pair<std::string, int32_t>> Take() {
    std::lock_guard<std::mutex> g(lock);
    return std::exchange(queue, {});
  }
};

TPipedExecute::TPipedExecute() : m_impl(new Impl) {}

TPipedExecute::~TPipedExecute() { delete m_impl; }

double TPipedExecute::ReaderCpuSeconds() const { return m_impl->readerCpu.load(); }

void TPipedExecute::Stop() { m_impl->stop.store(true); }

bool TPipedExecute::SetEnvironmentText(std::string_view text) {
  if (text.size() >= m_environmentText.size()) return false;
  m_environmentText.fill('\0');
  std::memcpy(m_environmentText.data(), text.data(), text.size());
  return true;
}

bool TPipedExecute::Run(const std::vector<std::string>& argv, bool wait, int32_t timeoutMs) {
  Impl& im = *m_impl;
  if (im.child.Started()) {  // a runner is made for one run
    m_startError = EBUSY;
    return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    m_startError = errno;
    return false;
  }
  im.readFd = fds[0];
  int writeFd = fds[1];
  // Non-blocking, so ReadAvailable stops at EAGAIN instead of waiting for more output.
  fcntl(im.readFd, F_SETFL, fcntl(im.readFd, F_GETFL) | O_NONBLOCK);

  TSpawnOptions o;
  o.Argv = argv;
  o.WorkDir = WorkDir;
  o.StdOut = writeFd;
  o.StdErr = writeFd;
  o.OwnProcessGroup = true;
  // The block is a run of NUL-ended entries that stops at an empty entry or at the block's end, so
  // A=1, a NUL and B=2 give the two entries A=1 and B=2; a leading NUL sets no Env and the child
  // inherits ours.
  if (m_environmentText[0] != '\0') {
    std::vector<std::string> env;
    const char* p = m_environmentText.data();
    const char* end = p + m_environmentText.size();
    while (p < end && *p) {
      size_t n = strnlen(p, static_cast<size_t>(end - p));
      env.emplace_back(p, n);
      p += n + 1;
    }
    o.Env = std::move(env);
  }
  m_startError = im.child.Spawn(o);
  CloseFd(writeFd);  // the child's copies are the only writers, so the end is seen
  if (m_startError != 0) {
    CloseFd(im.readFd);
    return false;
  }

  im.wakeFd = eventfd(0, EFD_CLOEXEC);
  im.terminate.store(false);
  const bool lowest = LowestPriority;
  im.reader = std::thread([&im, lowest] { im.ReaderBody(lowest); });

  auto deliver = [this, &im] {
    for (auto& [text, colour] : im.Take())
      if (OnOutput) OnOutput(text, colour);
  };

  const int32_t step = PollStep < 0 ? 0 : PollStep;
  bool ended = false;
  // Elapsed starts at one step because the first Wait counts. With step 2 and time-out 20, the
  // loop runs while elapsed goes 4, 6 … 20, calling OnIdle 9 times; a time-out of 0 never enters
  // the loop.
  int64_t elapsed = step;
  m_steps = 0;
  try {
    if (wait) {
      TWaitResult w = im.child.Wait(step);
      if (timeoutMs >= 0) {
        while (w == TWaitResult::TimedOut && timeoutMs > elapsed && !im.stop.load()) {
          deliver();
          w = im.child.Wait(step);
          if (w != TWaitResult::TimedOut) break;
          elapsed += step;
          ++m_steps;
          if (OnIdle) OnIdle(*this);
        }
      }
      ended = w == TWaitResult::Exited;
    } else {
      ended = im.child.Wait(2000) == TWaitResult::Exited;
    }
    // Stopped counts only when the child had not exited anyway; a stop that comes after the exit
    // leaves an ordinary result.
    m_stopped = wait && !ended && im.stop.load();
    const bool timedOut = wait && !ended && !m_stopped && (timeoutMs < 0 || elapsed >= timeoutMs);
    // A child given up on goes with its whole group before the last read, so that
    // nothing of it writes on behind this run.
    if (wait && !ended) im.child.TerminateGroup(kStopGraceMs);
    // The reader is ended only after the group is gone, and the notice below follows the drained
    // output, so it comes last.
    im.StopReader();
    im.FinalDrain();
    deliver();
    if (timedOut && OnOutput) OnOutput("\r\nRemote process time out elapsed!\r\n", 255);
    ExitCode = ended || m_stopped ? im.child.ExitStatus() : kStillActive;
  } catch (...) {
    // A callback threw: the group is ended with a shorter grace, then the reader is joined and the
    // pipe closed before the error goes on; queued chunks are not delivered.
    im.child.TerminateGroup(200);
    im.StopReader();
    CloseFd(im.readFd);
    throw;
  }
  CloseFd(im.readFd);
  return true;
}
