// Helpers shared by the bootloader driver's tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "FakeSerialPort_testutil.h"
#include "FlxTestKit_testutil.h"
#include "TestSupport_testutil.h"
#include "uFlashDriver.h"

namespace tarvo_test {

using ::TTempDir;
inline void WriteFile(const std::string& path, std::string_view bytes) { WriteFileText(path, bytes); }
inline std::string ReadFile(const std::string& path) { return ReadFileText(path); }
bool FileExists(const std::string& path);

// One Intel HEX record with its checksum, without a line end.
std::string HexRecord(int type, int address, const std::vector<uint8_t>& data);
// Data records of RecLen bytes for Bytes starting at Address, then the end record; LF
// line ends.
std::string HexFile(int address, const std::vector<uint8_t>& bytes, int recLen = 16);

// Runs a shell command; its exit status (-1 when it could not run), stdout in *out.
int Run(const std::string& cmd, std::string* out = nullptr);

}  // namespace tarvo_test

// ---- a scripted robot on a fake port (the recording host is the contract kit's)
namespace tarvo_test {

using flxkit::Log;
using flxkit::TEvent;
using flxkit::TRecordingHost;

// The robot's side of the line, on a fake port. It answers the greeting once switched
// on, takes 67-byte frames and answers each page frame with what Reply returns for it
// (empty: silence), after the line time of the frame.
class TScriptedRobot {
 public:
  TScriptedRobot(TFakeSerialPort& port, IClock& clock);

  int64_t SwitchOnAtMs = 0;     // greetings before this time go unanswered
  std::string Greeting = "TARVO";
  int64_t ReplyDelayMs = 290;   // frame and reply on the line
  // Reply to the attempt-th (1-based) frame of a page; "OK" by default.
  std::function<std::string(int page, int attempt)> Reply;
  std::function<void(int page)> OnFrame;  // before the reply, for checks at that moment

  std::vector<int> Pages;           // page number of every frame received, the end frame as 255
  std::vector<std::string> Frames;  // every frame received
  int Greetings = 0;
  bool BadCrc = false;              // a frame arrived whose CRC did not match
  uint8_t Memory[8192] = {};

 private:
  void OnWrite(TFakeSerialPort& port, std::string_view bytes);
  TFakeSerialPort& m_port;
  IClock& m_clock;
  bool m_connected = false;
  std::string m_buf;
  std::map<int, int> m_attempts;
};

// The simulated robot (tarvo_robot.py) in a child process on a pseudo terminal. It ends
// when this object goes.
class TSimRobot {
 public:
  explicit TSimRobot(const std::vector<std::string>& args = {});
  ~TSimRobot();
  TSimRobot(const TSimRobot&) = delete;
  TSimRobot& operator=(const TSimRobot&) = delete;

  const std::string& SlavePath() const { return m_slave; }
  // Reads its lines until one equals Line; false after timeoutMs.
  bool WaitFor(const std::string& line, int timeoutMs = 20000);
  // Every line read so far, and those waiting now, cleared.
  std::vector<std::string> TakeLines(int settleMs = 0);
  // The pages sent since the last take, the end frame as 255.
  std::vector<int> TakeSentPages();

 private:
  bool ReadLine(std::string& line, int timeoutMs);
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::string m_buf, m_slave;
  std::vector<std::string> m_lines;
};

// Compiles a C source of testdata/ for the ATmega8, or the AVR Mcu names (with the extra
// compiler options Defines), and writes its Intel HEX file to hexPath and the bytes that
// srec_cat makes of that file (zero-filled to whole pages) to binPath. Empty on success,
// else what went wrong.
std::string BuildAvrProgram(const std::string& source, const std::string& defines, const std::string& hexPath,
                            const std::string& binPath, const std::string& mcu = "atmega8");

}  // namespace tarvo_test
