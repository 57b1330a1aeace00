#include "uScriptPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "FileUtil.h"

namespace {

// How long a writer waits for room in a full FIFO before it drops the message.
constexpr int kWriteWaitMs = 2000;

void PutInt32(char* at, int32_t v) { std::memcpy(at, &v, 4); }

// One write() of a whole frame; a reader that is slow gets time, a gone one loses it.
bool WriteFrame(int fd, const char* frame, size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd, frame, size);
    if (n == static_cast<ssize_t>(size)) return true;
    if (n >= 0) return false;  // cannot happen for a frame within PIPE_BUF
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, kWriteWaitMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
  }
}

void Wake(int fd) {
  const char b = 1;
  // A full wake pipe has a wake waiting already.
  while (::write(fd, &b, 1) < 0 && errno == EINTR) {
  }
}

void RunEach(std::vector<std::function<void()>>& syncs) {
  for (auto& then : syncs) {
    try {
      then();
    } catch (...) {
    }
  }
}

}  // namespace

std::string ScriptPipePath() {
  const std::string dir = PrivateTempDir();
  if (dir.empty()) return {};
  return dir + "/RLPIPESINK-" + std::to_string(::getpid());
}

bool DecodePipeMessage(const char* buffer, size_t len, char& tag, std::string_view& text) {
  tag = 0;
  text = {};
  if (!buffer || len < kPipeHeaderSize || buffer[0] != 27) return false;
  tag = buffer[1];
  const char* start = buffer + kPipeHeaderSize;
  const size_t room = len - kPipeHeaderSize;
  const void* nul = std::memchr(start, 0, room);
  text = std::string_view(start, nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : room);
  return true;
}

bool ScriptPipeWrite(std::string_view text, char tag) {
  const std::string path = ScriptPipePath();
  if (path.empty()) return false;
  // Non-blocking: with no reader the open fails at once instead of waiting for one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // A reader that goes away mid-text must not kill the program with SIGPIPE.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  bool ok = true, broken = false;
  char frame[4 + kPipeMessageMax];
  size_t at = 0;
  do {
    const size_t piece = std::min(kPipeTextMax, text.size() - at);
    const int32_t msgLen = static_cast<int32_t>(kPipeHeaderSize + piece + 1);
    PutInt32(frame, msgLen);
    frame[4] = 27;
    frame[5] = tag;
    PutInt32(frame + 6, static_cast<int32_t>(piece));
    if (piece) std::memcpy(frame + 10, text.data() + at, piece);
    frame[10 + piece] = 0;
    if (!WriteFrame(fd, frame, 4 + static_cast<size_t>(msgLen))) {
      ok = false;
      broken = errno == EPIPE;
      break;
    }
    at += piece;
  } while (at < text.size());
  if (broken && !sigismember(&oldSet, SIGPIPE)) {
    const timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  ::close(fd);
  return ok;
}

bool TScriptPipeReader::Running() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_thread.joinable();
}

bool TScriptPipeReader::Start(TCallback callback) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_thread.joinable()) return true;
  const std::string path = ScriptPipePath();
  if (path.empty()) return false;
  // A leftover of an earlier reader in a process that had our pid.
  ::unlink(path.c_str());
  if (::mkfifo(path.c_str(), 0600) != 0) return false;
  // The read end first: opening it does not wait for a writer, and our own write end
  // then finds a reader at once. That one keeps the FIFO from reporting end of file
  // between writers until the reader stops.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int keep = fd < 0 ? -1 : ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (keep < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (fd >= 0) ::close(fd);
    if (keep >= 0) ::close(keep);
    ::unlink(path.c_str());
    m_wake[0] = m_wake[1] = -1;
    return false;
  }
  m_fifo = fd;
  m_keep = keep;
  m_path = path;
  m_callback = std::move(callback);
  m_pending.clear();
  m_syncs.clear();
  m_accepting = true;
  m_stopping = false;
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (...) {
    for (int* f : {&m_fifo, &m_keep, &m_wake[0], &m_wake[1]}) {
      ::close(*f);
      *f = -1;
    }
    ::unlink(m_path.c_str());
    m_path.clear();
    m_accepting = false;
    return false;
  }
  return true;
}

bool TScriptPipeReader::Sync(std::function<void()> then) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_accepting) return false;
  m_syncs.push_back(std::move(then));
  Wake(m_wake[1]);
  return true;
}

void TScriptPipeReader::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_thread.joinable()) return;
    ::unlink(m_path.c_str());
    m_stopping = true;
    Wake(m_wake[1]);
    thread = std::move(m_thread);
  }
  thread.join();
  std::lock_guard<std::mutex> g(m_lock);
  for (int* f : {&m_fifo, &m_keep, &m_wake[0], &m_wake[1]}) {
    if (*f >= 0) ::close(*f);
    *f = -1;
  }
  m_path.clear();
  m_callback = nullptr;
}

bool TScriptPipeReader::Drain() {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(m_fifo, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN;
    m_pending.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    while (m_pending.size() - at >= 4) {
      int32_t len = 0;
      std::memcpy(&len, m_pending.data() + at, 4);
      if (len < 0 || static_cast<size_t>(len) > kPipeMessageMax) {
        // Not our framing: nothing after it can be trusted to line up.
        at = m_pending.size();
        break;
      }
      if (m_pending.size() - at - 4 < static_cast<size_t>(len)) break;
      char msg[kPipeMessageMax + 1];
      std::memcpy(msg, m_pending.data() + at + 4, static_cast<size_t>(len));
      msg[len] = 0;
      at += 4 + static_cast<size_t>(len);
      if (m_callback) {
        try {
          m_callback(msg, static_cast<size_t>(len));
        } catch (...) {
        }
      }
    }
    m_pending.erase(0, at);
  }
}

void TScriptPipeReader::DrainToEnd() {
  ::close(m_keep);
  m_keep = -1;
  // A writer that opened the FIFO before it was removed may still write; end of file
  // comes once the last one has closed it. One that holds it longer than a writer
  // waits for room is not waited for.
  constexpr int kBoundMs = kWriteWaitMs + 1000;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  for (;;) {
    if (!Drain()) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{m_fifo, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
  }
}

void TScriptPipeReader::Run() {
  for (;;) {
    // The wakes go first: one that comes after this finds its sync taken by the next pass.
    char wake[64];
    while (::read(m_wake[0], wake, sizeof wake) > 0) {
    }
    // The syncs asked for so far, and whether to stop, are taken before the pipe is
    // drained: what was written before them is then read by this drain.
    std::vector<std::function<void()>> syncs;
    bool stopping;
    {
      std::lock_guard<std::mutex> g(m_lock);
      syncs.swap(m_syncs);
      stopping = m_stopping;
    }
    bool more = false;
    if (stopping)
      DrainToEnd();
    else
      more = Drain();
    RunEach(syncs);
    if (!more) break;
    pollfd p[2] = {{m_fifo, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
  }
  // Nothing more is read: the syncs asked for meanwhile are answered now and later ones
  // refused, so that nobody waits for a reader that has gone.
  std::vector<std::function<void()>> syncs;
  {
    std::lock_guard<std::mutex> g(m_lock);
    syncs.swap(m_syncs);
    m_accepting = false;
  }
  RunEach(syncs);
}
