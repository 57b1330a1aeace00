#include "uScriptPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  // Read-write: the FIFO then never reports end of file between writers, and opening it
  // does not wait for one.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    m_wake[0] = m_wake[1] = -1;
    return false;
  }
  m_fifo = fd;
  m_path = path;
  m_callback = std::move(callback);
  m_pending.clear();
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (...) {
    ::close(m_fifo);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    m_fifo = m_wake[0] = m_wake[1] = -1;
    ::unlink(m_path.c_str());
    m_path.clear();
    return false;
  }
  return true;
}

void TScriptPipeReader::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_thread.joinable()) return;
    ::unlink(m_path.c_str());
    const char b = 1;
    while (::write(m_wake[1], &b, 1) < 0 && errno == EINTR) {
    }
    thread = std::move(m_thread);
  }
  thread.join();
  std::lock_guard<std::mutex> g(m_lock);
  ::close(m_fifo);
  ::close(m_wake[0]);
  ::close(m_wake[1]);
  m_fifo = m_wake[0] = m_wake[1] = -1;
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

void TScriptPipeReader::Run() {
  for (;;) {
    pollfd p[2] = {{m_fifo, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (p[0].revents & POLLIN) && !Drain()) break;
    if (r > 0 && p[1].revents) {
      // Stopping: whatever is queued goes out first.
      Drain();
      break;
    }
  }
}
