/*
 * Builds a pseudo-terminal pair for the tests. The master is opened non-blocking for the test's
 * side, and the slave path is handed to the port under test. One extra slave descriptor stays
 * open, set raw, for the pair's whole life. PeerWrite and PeerRead loop over the master and use
 * poll to wait whenever it has no room or no data.
 */
#include "SerialPort_testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

TPtyPair::TPtyPair() {
  // O_NOCTTY keeps the new terminal from becoming the process's controlling terminal.
  m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // grantpt and unlockpt must both succeed before the slave can be opened.
  if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
    throw std::runtime_error("no pseudo terminal");
  char name[128];
  if (ptsname_r(m_master, name, sizeof name) != 0) throw std::runtime_error("no pty name");
  m_slave = name;
  m_keepSlave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_keepSlave >= 0) {
    termios t;
    tcgetattr(m_keepSlave, &t);
    // Terminal attributes belong to the terminal rather than to the descriptor, so every later
    // open of the slave starts raw.
    cfmakeraw(&t);
    tcsetattr(m_keepSlave, TCSANOW, &t);
  }
  // Non-blocking, so the peer loops get EAGAIN instead of hanging.
  fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

TPtyPair::~TPtyPair() {
  if (m_keepSlave >= 0) ::close(m_keepSlave);
  CloseMaster();
}

void TPtyPair::CloseMaster() {
  if (m_master >= 0) ::close(m_master);
  m_master = -1;
}

void TPtyPair::PeerWrite(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t k = ::write(m_master, bytes.data() + done, bytes.size() - done);
    if (k > 0) {
      done += static_cast<size_t>(k);
    } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{m_master, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      throw std::runtime_error("pty write failed");
    }
  }
}

std::string TPtyPair::PeerRead(size_t n, int timeoutMs) {
  using namespace std::chrono;
  auto deadline = steady_clock::now() + milliseconds(timeoutMs);
  std::string s;
  char buf[4096];
  while (s.size() < n) {
    // Asks only for what is still missing, so no more than n bytes are ever taken.
    ssize_t k = ::read(m_master, buf, std::min(sizeof buf, n - s.size()));
    if (k > 0) {
      s.append(buf, static_cast<size_t>(k));
      continue;
    }
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    // At the deadline the loop ends and returns what came, which may be fewer than n bytes.
    if (left <= 0) break;
    pollfd p{m_master, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return s;
}
