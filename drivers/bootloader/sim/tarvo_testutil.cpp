/*
 * Builds Intel HEX text, runs shell commands, and drives two kinds of simulated robot for the
 * bootloader tests. TScriptedRobot sits on a fake serial port's write callback. It collects the
 * bytes the driver writes into greetings and fixed 67-byte page frames and answers through the
 * port's Feed with a delay. TSimRobot runs a Python robot as a child process and reads its stdout
 * line by line. Its lines are kept in one list that WaitFor fills and the Take methods empty.
 * BuildAvrProgram chains the AVR tool chain through Run.
 */
#include "tarvo_testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "uTarvoFrame.h"

namespace tarvo_test {

// A successful stat means the path exists, whether file, directory or anything else.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Record bytes are count, address high, address low and type, then the data, then a checksum
// chosen so that all bytes sum to 0 mod 256. Traced on the end record: 00 00 00 01 sum to 1, 0x100
// - 1 = 0xFF, giving ":00000001FF". Only the low 16 bits of address and the low 8 bits of the data
// size are written.
std::string HexRecord(int type, int address, const std::vector<uint8_t>& data) {
  static const char* digits = "0123456789ABCDEF";
  std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address), static_cast<uint8_t>(type)};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  bytes.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
  std::string s = ":";
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Splits Bytes into records of at most recLen bytes at rising addresses. For example, 20 bytes at
// 0x100 with recLen 16 give a 16-byte record at 0x100 and a 4-byte one at 0x110. Empty Bytes give
// the end record alone.
std::string HexFile(int address, const std::vector<uint8_t>& bytes, int recLen) {
  std::string s;
  for (size_t i = 0; i < bytes.size(); i += static_cast<size_t>(recLen)) {
    size_t n = std::min(bytes.size() - i, static_cast<size_t>(recLen));
    s += HexRecord(0, address + static_cast<int>(i),
                   std::vector<uint8_t>(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i + n))) +
         "\n";
  }
  return s + ":00000001FF\n";
}

// Reads stdout to its end before pclose, so the command never stalls on a full pipe. A command
// ended by a signal reports -1, like one that could not start.
int Run(const std::string& cmd, std::string* out) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace tarvo_test

namespace tarvo_test {

// The lambda captures this, so the robot must outlive every write made to the port.
TScriptedRobot::TScriptedRobot(TFakeSerialPort& port, IClock& clock) : m_port(port), m_clock(clock) {
  m_port.OnWrite = [this](TFakeSerialPort& p, std::string_view bytes) { OnWrite(p, bytes); };
}

// Consumes as many complete greetings and frames as the buffer holds and keeps any partial one for
// the next write.
void TScriptedRobot::OnWrite(TFakeSerialPort& port, std::string_view bytes) {
  m_buf.append(bytes);
  for (;;) {
    // Even after connecting, a buffer that starts with "Flash" is read as a greeting, so a driver
    // that greets again is answered again.
    if (!m_connected || m_buf.rfind("Flash", 0) == 0) {
      // Greetings: the driver sends "Flash" until it has read the answer to one.
      if (m_buf.size() < 5) return;
      if (m_buf.rfind("Flash", 0) != 0) {
        // Drops one byte at a time until "Flash" lines up at the front, discarding stray bytes
        // before a greeting.
        m_buf.erase(0, 1);
        continue;
      }
      m_buf.erase(0, 5);
      ++Greetings;
      // Before SwitchOnAtMs a greeting is counted but not answered, and m_connected stays false.
      if (m_clock.NowMs() >= SwitchOnAtMs) {
        port.Feed(Greeting, 20);
        m_connected = true;
      }
      continue;
    }
    // A frame is the page number in byte 0, 64 data bytes, then a CRC16 of the first 65 bytes, low
    // byte first, in bytes 65 and 66.
    if (m_buf.size() < 67) return;
    std::string frame = m_buf.substr(0, 67);
    m_buf.erase(0, 67);
    Frames.push_back(frame);
    auto* f = reinterpret_cast<const uint8_t*>(frame.data());
    int page = f[0];
    Pages.push_back(page);
    if (OnFrame) OnFrame(page);
    if (page == 255) continue;  // the end frame is not answered
    bool crcOk = tarvo::Crc16(f, 65) == (f[65] | f[66] << 8);
    if (!crcOk) BadCrc = true;
    // Attempts are counted per page, so a page's first frame is attempt 1 and a resend is 2.
    int attempt = ++m_attempts[page];
    std::string reply = Reply ? Reply(page, attempt) : std::string(crcOk ? "OK" : "CK");
    // Only a reply containing "OK" stores the data, and only for pages below 128, since 128 × 64
    // fills the 8192-byte Memory. A "CK" reply leaves Memory as it was.
    if (reply.find("OK") != std::string::npos && page < 128) std::memcpy(Memory + page * 64, f + 1, 64);
    if (!reply.empty()) port.Feed(reply, ReplyDelayMs);
  }
}

// The pipes are created with O_CLOEXEC so their ends do not leak into other children, and dup2
// onto stdin and stdout clears that flag in the child.
TSimRobot::TSimRobot(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::string script = std::string(TF_TEST_SOURCE_DIR) + "/tarvo_robot.py";
  std::vector<std::string> argv = {"python3", script};
  argv.insert(argv.end(), args.begin(), args.end());
  m_pid = ::fork();
  if (m_pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execvp("python3", a.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  m_in = in[1];
  m_out = out[0];
  std::string line;
  // The script's first line must be "READY " followed by its pseudo terminal's path, within 20 s;
  // anything else throws.
  if (!ReadLine(line, 20000) || line.rfind("READY ", 0) != 0) throw std::runtime_error("robot did not start: " + line);
  m_slave = line.substr(6);
}

// Closing stdin lets the script end by itself. The destructor then polls 200 × 10 ms = 2 s for it
// to exit before SIGKILL, and reaps it either way.
TSimRobot::~TSimRobot() {
  if (m_in >= 0) ::close(m_in);  // the robot ends at the end of its input
  if (m_pid > 0) {
    int st = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(m_pid, &st, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      ::usleep(10000);
    }
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &st, 0);
    }
  }
  if (m_out >= 0) ::close(m_out);
}

// Returns an already buffered line before reading more. A timeout, read error or end of file gives
// false and leaves any partial line in m_buf.
bool TSimRobot::ReadLine(std::string& line, int timeoutMs) {
  for (;;) {
    size_t nl = m_buf.find('\n');
    if (nl != std::string::npos) {
      line = m_buf.substr(0, nl);
      m_buf.erase(0, nl + 1);
      return true;
    }
    pollfd p{m_out, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(m_out, buf, sizeof buf);
    if (n <= 0) return false;
    m_buf.append(buf, static_cast<size_t>(n));
  }
}

// Every line read, including the match, stays in m_lines for TakeLines. The timeout restarts for
// each line, so the whole wait can be longer.
bool TSimRobot::WaitFor(const std::string& want, int timeoutMs) {
  std::string line;
  while (ReadLine(line, timeoutMs)) {
    m_lines.push_back(line);
    if (line == want) return true;
  }
  return false;
}

// With the default settleMs of 0, poll does not wait, so only lines that have already arrived are
// taken.
std::vector<std::string> TSimRobot::TakeLines(int settleMs) {
  std::string line;
  while (ReadLine(line, settleMs)) m_lines.push_back(line);
  return std::exchange(m_lines, {});
}

// "PAGE n" gives n and any line starting "END" gives 255. Other lines are consumed and dropped.
std::vector<int> TSimRobot::TakeSentPages() {
  std::vector<int> pages;
  for (const std::string& l : TakeLines())
    if (l.rfind("PAGE ", 0) == 0)
      pages.push_back(std::stoi(l.substr(5)));
    else if (l.rfind("END", 0) == 0)
      pages.push_back(255);
  return pages;
}

// Compiles to ELF, extracts HEX without .eeprom, then zero-fills the gaps within the HEX range and
// pads it to 64-byte multiples. Paths are single-quoted and Defines is not, so it may hold several
// options. stderr is merged into the returned message.
std::string BuildAvrProgram(const std::string& source, const std::string& defines, const std::string& hexPath,
                            const std::string& binPath, const std::string& mcu) {
  std::string src = std::string(TF_TEST_SOURCE_DIR) + "/testdata/" + source;
  std::string elf = hexPath + ".elf";
  std::string out;
  std::string cmd = "avr-gcc -mmcu=" + mcu + " -Os -DF_CPU=8000000UL " + defines + " -o '" + elf + "' '" + src + "' 2>&1 && " +
                    "avr-objcopy -O ihex -R .eeprom '" + elf + "' '" + hexPath + "' 2>&1 && " + "srec_cat '" + hexPath +
                    "' -Intel -fill 0x00 -within '" + hexPath + "' -Intel -range-padding 64 -o '" + binPath +
                    "' -Binary 2>&1";
  if (Run(cmd, &out) != 0) return "build of " + source + " failed: " + out;
  return {};
}

}  // namespace tarvo_test
