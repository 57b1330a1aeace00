/*
 * Implements ISerialPort on a Linux tty through termios. Open turns the name into a device, opens
 * it without blocking, takes a flock and TIOCEXCL, makes the line raw and applies the format.
 * Rates without a termios code go through SerialSetFreeBaud. Only then does Open store its state
 * and raise DTR and RTS. The descriptor stays non-blocking, so Read returns at once, while Write
 * and ReadFor wait with poll. Failures throw ESerialError through Fail, labelled with the name and
 * device. Modem-line calls return false instead of throwing and accept the errors a pseudo
 * terminal gives. m_errCounts holds the baseline that TakeLineErrors compares against.
 */
#include "SerialPort.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "PortNames.h"
#include "SerialPort_Internal.h"

namespace {

struct TBaudCode {
  uint32_t Baud;
  speed_t Code;
};
// Rates that have a termios code; any other rate goes down the free-rate path.
constexpr TBaudCode kBauds[] = {
    {50, B50},         {75, B75},          {110, B110},        {134, B134},
    {150, B150},       {200, B200},        {300, B300},        {600, B600},
    {1200, B1200},     {1800, B1800},      {2400, B2400},      {4800, B4800},
    {9600, B9600},     {19200, B19200},    {38400, B38400},    {57600, B57600},
    {115200, B115200}, {230400, B230400},  {460800, B460800},  {500000, B500000},
    {576000, B576000}, {921600, B921600},  {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}};

// 0 means "no code". The table has no B0 entry, so 0 cannot be confused with a real code.
speed_t BaudCode(uint32_t baud) {
  for (const auto& b : kBauds)
    if (b.Baud == baud) return b.Code;
  return 0;
}

// A pseudo terminal has no modem lines; it answers their calls with one of these.
bool NoModemLines(int err) { return err == ENOTTY || err == EINVAL; }

// A steady clock keeps ReadFor's deadline unaffected when the wall clock is changed.
int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Fills t with the format; false (and a reason) when termios cannot express it.
bool ApplyFormat(termios& t, const TSerialFormat& f, std::string& why) {
  // Clears every bit this function may set, so a later SetFormat on the port's current settings
  // keeps no old size, parity or stop bits, and hardware flow control ends up off.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  switch (f.DataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default: why = std::to_string(f.DataBits) + " data bits are not supported"; return false;
  }
  switch (f.Parity) {
    case TParity::None: break;
    case TParity::Odd: t.c_cflag |= PARENB | PARODD; break;
    case TParity::Even: t.c_cflag |= PARENB; break;
    // Mark is stick parity with PARODD and Space is stick parity without it.
    case TParity::Mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case TParity::Space: t.c_cflag |= PARENB | CMSPAR; break;
  }
  // OneAndHalf also sets CSTOPB, so it behaves as two stop bits.
  if (f.StopBits != TStopBits::One) t.c_cflag |= CSTOPB;
  speed_t code = BaudCode(f.Baud);
  // A free rate is set afterwards; B38400 stands in until then.
  if (code == 0 && (f.Baud == 0 || f.Baud > 4000000)) {
    why = std::to_string(f.Baud) + " baud is not supported";
    return false;
  }
  cfsetispeed(&t, code ? code : B38400);
  cfsetospeed(&t, code ? code : B38400);
  return true;
}

}  // namespace

bool ISerialPort::WaitForInput(int timeoutMs) const {
  const int fd = WaitHandle();
  // Without a descriptor it returns false at once, without polling.
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, timeoutMs);
  return true;
}

int ProbeSerialDevice(const std::string& device) {
  // Uses the same flags as Open, so the probe sees the same errors Open would.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  termios t;
  int excl = 0;
  // Tries the checks in Open's order: a non-tty gives ENOTTY before any lock is tried. Closing at
  // the end drops the flock taken here.
  if (tcgetattr(fd, &t) != 0)
    err = ENOTTY;
  else if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    err = EBUSY;
  else if (ioctl(fd, TIOCGEXCL, &excl) == 0 && excl)
    err = EBUSY;  // held exclusively by someone whom the kernel let us pass (we are root)
  ::close(fd);
  return err;
}

TSerialPort::~TSerialPort() { Close(); }

void TSerialPort::Open(const std::string& name, const TSerialFormat& format) {
  // Closing first means a reopen never keeps the old descriptor or its lock.
  Close();
  std::string device = PortDevice(name);
  if (device.empty()) throw ESerialError(PortOpenErrorText(name, "", 0), ENOENT);
  // O_NONBLOCK keeps the open from waiting on carrier, and since it is never cleared, all later
  // reads and writes stay non-blocking.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    throw ESerialError(PortOpenErrorText(name, device, err), err);
  }
  // Each failure after the open undoes the exclusivity, closes the descriptor and throws; empty
  // text means the standard PortOpenErrorText wording.
  auto refuse = [&](int err, const std::string& text) {
    ioctl(fd, TIOCNXCL);  // the flag outlives this descriptor while others hold the tty
    ::close(fd);
    throw ESerialError(text.empty() ? PortOpenErrorText(name, device, err) : text, err);
  };
  termios t;
  // Apart from EIO, any tcgetattr failure is reported as ENOTTY, "not a serial port".
  if (tcgetattr(fd, &t) != 0) refuse(errno == EIO ? EIO : ENOTTY, {});
  // flock keeps out everyone who asks, root too; TIOCEXCL makes a plain open fail.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) refuse(errno == EWOULDBLOCK ? EBUSY : errno, {});
  // A pseudo terminal refusing TIOCEXCL with ENOTTY or EINVAL is accepted; any other error ends
  // the open.
  if (ioctl(fd, TIOCEXCL) != 0 && !NoModemLines(errno)) refuse(errno, {});

  // Raw mode with no software flow control, breaks ignored and parity bits left in the data. HUPCL
  // drops the modem lines on the last close. VMIN and VTIME of 0 make read return at once.
  cfmakeraw(&t);
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP);
  t.c_iflag |= IGNBRK;
  t.c_cflag |= HUPCL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  std::string why;
  if (!ApplyFormat(t, format, why)) refuse(EINVAL, "Cannot open " + name + ": " + why + ".");
  if (tcsetattr(fd, TCSANOW, &t) != 0) refuse(errno, {});
  // Must follow tcsetattr, which wrote the B38400 placeholder that the free rate now replaces.
  if (!BaudCode(format.Baud) && !SerialSetFreeBaud(fd, format.Baud))
    refuse(EINVAL, "Cannot open " + name + ": the port cannot run at " + std::to_string(format.Baud) +
                       " baud.");
  // Drops whatever was queued on the line before this open.
  tcflush(fd, TCIOFLUSH);

  // State is stored only after every check, so a failed Open leaves the port closed.
  m_fd = fd;
  m_name = name;
  m_device = device;
  m_format = format;
  SetDtr(true);
  SetRts(true);
  TakeLineErrors();  // count from now on
}

// Clears any break left on, and lifts the exclusivity before the close releases the flock.
void TSerialPort::Close() {
  if (m_fd < 0) return;
  SetBreak(false);
  ioctl(m_fd, TIOCNXCL);
  ::close(m_fd);  // drops the flock too
  m_fd = -1;
}

int TSerialPort::CheckedFd(const char* what) const {
  if (m_fd < 0) throw ESerialError(std::string(what) + ": the port is not open");
  return m_fd;
}

// Gives e.g. "COM1 (/dev/ttyS0): writing failed: Input/output error.", with the device left out
// when it equals the name.
void TSerialPort::Fail(const char* what, int err) const {
  std::string label = m_name;
  if (m_device != m_name) label += " (" + m_device + ")";
  throw ESerialError(label + ": " + what + " failed: " + ErrnoText(err) + ".", err);
}

// Starts from the port's current settings, so raw mode survives. m_format changes only after every
// step succeeds.
void TSerialPort::SetFormat(const TSerialFormat& format) {
  int fd = CheckedFd("SetFormat");
  termios t;
  if (tcgetattr(fd, &t) != 0) Fail("reading the line settings", errno);
  std::string why;
  if (!ApplyFormat(t, format, why)) throw ESerialError(m_name + ": " + why + ".", EINVAL);
  if (tcsetattr(fd, TCSANOW, &t) != 0) Fail("setting the line", errno);
  if (!BaudCode(format.Baud) && !SerialSetFreeBaud(fd, format.Baud))
    throw ESerialError(m_name + ": the port cannot run at " + std::to_string(format.Baud) + " baud.",
                       EINVAL);
  m_format = format;
}

// Writes until all n bytes are queued. A full buffer (EAGAIN or a zero write) waits up to kStallMs
// for POLLOUT, and each bit of progress starts a fresh wait. The result is either n or an
// exception.
size_t TSerialPort::Write(const void* data, size_t n) {
  int fd = CheckedFd("Write");
  // No progress for this long means the line is stuck (a peer that never reads).
  constexpr int kStallMs = 5000;
  auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t k = ::write(fd, p + done, n - done);
    if (k > 0) {
      done += static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN) Fail("writing", errno);
    pollfd pfd{fd, POLLOUT, 0};
    int r = ::poll(&pfd, 1, kStallMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) Fail("writing", errno);
    if (r == 0) Fail("writing", ETIMEDOUT);
    if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) Fail("writing", EIO);
  }
  return n;
}

// One non-blocking read. Getting nothing is not an error unless poll reports a hangup or error,
// which is how an unplugged adapter shows.
size_t TSerialPort::Read(void* buf, size_t max) {
  int fd = CheckedFd("Read");
  if (max == 0) return 0;
  for (;;) {
    ssize_t k = ::read(fd, buf, max);
    if (k > 0) return static_cast<size_t>(k);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN) Fail("reading", errno);
    // Nothing came; a device that went away also reads as nothing.
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) Fail("reading", EIO);
    return 0;
  }
}

// A timeout of 0 or less makes the deadline now, so only one Read is done. For example, n=10 with
// 100 ms: if 4 bytes come and then nothing, the loop polls for the time left and returns 4 at the
// deadline.
size_t TSerialPort::ReadFor(void* buf, size_t n, int timeoutMs) {
  int fd = CheckedFd("ReadFor");
  auto* out = static_cast<char*>(buf);
  const int64_t deadline = SteadyMs() + (timeoutMs > 0 ? timeoutMs : 0);
  size_t got = 0;
  for (;;) {
    got += Read(out + got, n - got);
    if (got >= n) return got;
    int64_t left = deadline - SteadyMs();
    if (left <= 0) return got;
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) Fail("waiting for input", errno);
    // A hangup that comes with POLLIN is left for the next Read to drain first; only a hangup
    // without data fails here.
    if (r > 0 && !(pfd.revents & POLLIN) && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)))
      Fail("waiting for input", EIO);
  }
}

size_t TSerialPort::BytesWaiting() {
  int fd = CheckedFd("BytesWaiting");
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) Fail("counting input", errno);
  // Negative counts are clamped to 0.
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t TSerialPort::BytesToSend() {
  int fd = CheckedFd("BytesToSend");
  int n = 0;
  if (ioctl(fd, TIOCOUTQ, &n) != 0) {
    // Pseudo terminals refuse TIOCOUTQ, and that reads as nothing left to send.
    if (NoModemLines(errno)) return 0;
    Fail("counting output", errno);
  }
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void TSerialPort::Drain() {
  int fd = CheckedFd("Drain");
  // Retries only when interrupted by a signal.
  while (tcdrain(fd) != 0) {
    if (errno != EINTR) Fail("draining", errno);
  }
}

void TSerialPort::Purge(bool input, bool output) {
  int fd = CheckedFd("Purge");
  // With both flags false, which is -1, nothing is flushed and nothing fails.
  int which = input && output ? TCIOFLUSH : input ? TCIFLUSH : output ? TCOFLUSH : -1;
  if (which >= 0 && tcflush(fd, which) != 0) Fail("purging", errno);
}

// False only for a closed port or a real refusal; the pseudo-terminal errors count as success.
bool TSerialPort::SetModemBit(int bit, bool on) {
  if (m_fd < 0) return false;
  if (ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0) return true;
  return NoModemLines(errno);
}

bool TSerialPort::SetDtr(bool on) { return SetModemBit(TIOCM_DTR, on); }
bool TSerialPort::SetRts(bool on) { return SetModemBit(TIOCM_RTS, on); }

bool TSerialPort::SetBreak(bool on) {
  if (m_fd < 0) return false;
  if (ioctl(m_fd, on ? TIOCSBRK : TIOCCBRK) == 0) return true;
  return NoModemLines(errno);
}

// A closed port or a failed read of the lines gives nullopt and never throws.
std::optional<TModemInputs> TSerialPort::ModemInputs() {
  int bits = 0;
  if (m_fd < 0 || ioctl(m_fd, TIOCMGET, &bits) != 0) return std::nullopt;
  TModemInputs in;
  in.Cts = bits & TIOCM_CTS;
  in.Dsr = bits & TIOCM_DSR;
  in.Ri = bits & TIOCM_RI;
  in.Dcd = bits & TIOCM_CD;
  return in;
}

// Compares the driver's counters with the values from the last call. Any counter that changed sets
// its bit and becomes the new baseline, e.g. frame 3→5 sets kLineErrFrame. A closed port or a
// driver without counters gives 0 and leaves the baseline alone.
uint32_t TSerialPort::TakeLineErrors() {
  serial_icounter_struct ic{};
  if (m_fd < 0 || ioctl(m_fd, TIOCGICOUNT, &ic) != 0) return 0;
  // Index i of now, bits and m_errCounts is the same counter, so the three arrays must keep one
  // order.
  const int now[5] = {ic.buf_overrun, ic.overrun, ic.parity, ic.frame, ic.brk};
  const uint32_t bits[5] = {kLineErrRxOverflow, kLineErrOverrun, kLineErrParity, kLineErrFrame,
                            kLineErrBreak};
  uint32_t mask = 0;
  for (int i = 0; i < 5; ++i) {
    if (now[i] != m_errCounts[i]) mask |= bits[i];
    m_errCounts[i] = now[i];
  }
  return mask;
}

uint32_t SerialBaudOfIndex(int index) {
  static constexpr uint32_t kRates[kSerialBaudIndexCount] = {0,     110,   300,   600,    1200,   2400,
                                                             4800,  9600,  14400, 19200,  38400,  56000,
                                                             57600, 115200, 128000, 256000};
  // Index 0 and any index out of range give 0.
  return index >= 0 && index < kSerialBaudIndexCount ? kRates[index] : 0;
}
