// The serial layer: one small port interface that protocol code waits on, and its
// termios implementation. Protocols take an ISerialPort and an IClock (Clock.h), so they
// run against TFakeSerialPort (FakeSerialPort_testutil.h) in tests without real time
// passing.
//
// Errors that end an operation (open, a format the port refuses, a device that went away)
// throw ESerialError; its what() is ready to show to the user. Modem-line calls never
// throw: a pseudo terminal has no modem lines, and a port must still work on one.
// A port is used from one thread at a time, except that one thread may read while
// another writes; Open and Close run while neither does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

enum class TParity : uint8_t { None, Odd, Even, Mark, Space };
enum class TStopBits : uint8_t { One, OneAndHalf, Two };

struct TSerialFormat {
  uint32_t Baud = 9600;
  uint8_t DataBits = 8;  // 5 to 8
  TParity Parity = TParity::None;
  TStopBits StopBits = TStopBits::One;  // OneAndHalf is taken as Two by termios
  friend bool operator==(const TSerialFormat&, const TSerialFormat&) = default;
};

// The four modem-status inputs.
struct TModemInputs {
  bool Cts = false;
  bool Dsr = false;
  bool Ri = false;
  bool Dcd = false;
  friend bool operator==(const TModemInputs&, const TModemInputs&) = default;
};

// Receive errors, as bits of the mask that TakeLineErrors returns.
inline constexpr uint32_t kLineErrRxOverflow = 0x01;  // input buffer overflow
inline constexpr uint32_t kLineErrOverrun = 0x02;     // the UART lost a byte
inline constexpr uint32_t kLineErrParity = 0x04;
inline constexpr uint32_t kLineErrFrame = 0x08;
inline constexpr uint32_t kLineErrBreak = 0x10;       // a break was received

class ESerialError : public std::runtime_error {
 public:
  explicit ESerialError(const std::string& message, int code = 0)
      : std::runtime_error(message), m_code(code) {}
  int Code() const { return m_code; }  // errno when there is one, else 0

 private:
  int m_code;
};

class ISerialPort {
 public:
  virtual ~ISerialPort() = default;

  // Name is a port name ("COM3", see PortNames.h) or a device path ("/dev/ttyUSB0").
  // Opens exclusively, raw, no flow control, DTR and RTS raised. Throws ESerialError
  // with the text of PortOpenErrorText. Opening an open port closes it first.
  virtual void Open(const std::string& name, const TSerialFormat& format) = 0;
  virtual void Close() = 0;  // nothing happens when closed
  virtual bool IsOpen() const = 0;
  virtual void SetFormat(const TSerialFormat& format) = 0;  // on the open port
  virtual TSerialFormat Format() const = 0;
  virtual std::string Name() const = 0;    // as given to Open
  virtual std::string Device() const = 0;  // the device path behind it

  // Queues all n bytes for sending and returns n; waits only while the driver's
  // buffer is full.
  virtual size_t Write(const void* data, size_t n) = 0;
  // What is waiting, up to max bytes, without waiting.
  virtual size_t Read(void* buf, size_t max) = 0;
  // Up to n bytes: returns when n bytes came or timeoutMs passed (0: no wait).
  virtual size_t ReadFor(void* buf, size_t n, int timeoutMs) = 0;
  virtual size_t BytesWaiting() = 0;  // input bytes ready to read
  virtual size_t BytesToSend() = 0;   // output bytes not yet on the line
  virtual void Drain() = 0;           // waits until every written byte is on the line
  virtual void Purge(bool input, bool output) = 0;  // drops what waits unread / unsent

  // Output lines. False only when a real port refused; a port without modem lines
  // (a pseudo terminal) accepts and ignores them.
  virtual bool SetDtr(bool on) = 0;
  virtual bool SetRts(bool on) = 0;
  virtual bool SetBreak(bool on) = 0;  // holds the transmit line in the break state
  // Empty when the inputs cannot be read (closed port, pseudo terminal, failure).
  virtual std::optional<TModemInputs> ModemInputs() = 0;

  // The receive errors since the last call (or the open), as kLineErr* bits; 0 where
  // the device does not count them.
  virtual uint32_t TakeLineErrors() { return 0; }

  // A descriptor that turns readable when input waits (for an event loop), or -1 when
  // there is none: then poll BytesWaiting.
  virtual int WaitHandle() const { return -1; }
  // Waits on WaitHandle until input waits or TimeoutMs passed; false at once, without
  // waiting, when there is no handle.
  bool WaitForInput(int timeoutMs) const;

  size_t WriteText(std::string_view text) { return Write(text.data(), text.size()); }
  std::string ReadText(size_t max) {  // what is waiting, as bytes in a string
    std::string s(max, '\0');
    s.resize(Read(s.data(), max));
    return s;
  }
};

// The rates of the serial settings' baud index, 1 (110) to 15 (256000); 0 for an index
// without a rate (0 stands for a user-defined rate there).
inline constexpr int kSerialBaudIndexCount = 16;
uint32_t SerialBaudOfIndex(int index);

// The termios port.
class TSerialPort : public ISerialPort {
 public:
  TSerialPort() = default;
  ~TSerialPort() override;
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;

  void Open(const std::string& name, const TSerialFormat& format) override;
  void Close() override;
  bool IsOpen() const override { return m_fd >= 0; }
  void SetFormat(const TSerialFormat& format) override;
  TSerialFormat Format() const override { return m_format; }
  std::string Name() const override { return m_name; }
  std::string Device() const override { return m_device; }

  size_t Write(const void* data, size_t n) override;
  size_t Read(void* buf, size_t max) override;
  size_t ReadFor(void* buf, size_t n, int timeoutMs) override;
  size_t BytesWaiting() override;
  size_t BytesToSend() override;
  void Drain() override;
  void Purge(bool input, bool output) override;

  bool SetDtr(bool on) override;
  bool SetRts(bool on) override;
  bool SetBreak(bool on) override;
  std::optional<TModemInputs> ModemInputs() override;

  uint32_t TakeLineErrors() override;

  int WaitHandle() const override { return m_fd; }

 private:
  int CheckedFd(const char* what) const;
  [[noreturn]] void Fail(const char* what, int err) const;
  bool SetModemBit(int bit, bool on);

  int m_fd = -1;
  std::string m_name;
  std::string m_device;
  TSerialFormat m_format;
  int m_errCounts[5] = {};  // the driver's error counters at the last look
};

// Whether a serial device would open for us now, exclusively: 0, or the errno that an
// open would fail with (EBUSY when another program holds it). Opens and closes it at once.
int ProbeSerialDevice(const std::string& device);
