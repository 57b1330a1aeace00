/*
 * Drives the whole TTarvo driver through its IFlashDriver interface. It uses a fake clock, a fake
 * serial port that the driver owns, and a scripted robot on that port. A recording host receives
 * log, status and progress events, which the tests compare as full transcripts or as tails. The
 * cases cover the connect handshake and its time-outs, page frames with retries and error
 * diagnosis, how replies are read, cancelling, the last-image file behind differential flashing,
 * the failure kinds, the settings and parameters, file statistics, and the warning for HEX files
 * built for a larger AVR. Every flash goes through the fixture's Flash helper, which resets what
 * each test compares.
 */
#include "uTarvo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>

#include "tarvo_testutil.h"
#include "uKLTPorts.h"

using namespace tarvo;
using namespace tarvo_test;

namespace {

// Builds the frame for page with end page end, then formats its CRC as five zero-padded digits,
// the way the "Sending Page" log line prints it.
std::string Crc5(const uint8_t* image, int page, int end) {
  uint8_t frame[kFrameSize];
  BuildFrame(image, page, end, frame);
  char buf[8];
  snprintf(buf, sizeof buf, "%05u", FrameCrc(frame));
  return buf;
}

// Byte i is i * seed + 11, cut to 8 bits. Programs made with seed 3 and seed 7 therefore differ in
// their pages.
std::vector<uint8_t> Program(int n, int seed = 3) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(i * seed + 11);
  return v;
}

class TarvoTest : public ::testing::Test {
 protected:
  // Every member, including ownedPort and robot, is built before this body runs. The driver then
  // takes ownership of the port, and the raw pointer port stays valid because the driver keeps it.
  // Calls is cleared so each test sees only its own settings traffic.
  TarvoTest() {
    drv = ComPtr<IFlashDriver>(new TTarvo(std::move(ownedPort), clock));
    sink = ComPtr<TRecordingHost>(new TRecordingHost);
    sink->DataDir = dir.Path();
    sink->Ints["ComPort"] = 3;
    drv->Advise(sink.Get(), 1);
    drv->LoadConfig();
    sink->Calls.clear();
  }

  // Clears the sink, the robot's page list and the bytes written to the port. Each assertion after
  // a flash therefore covers only that flash.
  int Flash(std::string_view hex, bool differential = false) {
    WriteFile(hexName, hex);
    sink->Clear();
    robot.Pages.clear();
    port->TakeWritten();
    return drv->Flash(WideString(hexName).Get(), differential);
  }
  // The parameter indexes are 1 for the connect time-out, 2 for the flash time-out, 3 for the
  // retries and 4 for the page flash delay. SetParam takes any value at these indexes.
  void SetInt(int index, int32_t value) {
    TConfigElem e{};
    e.Index = index;
    e.Value = value;
    EXPECT_EQ(drv->SetParam(&e), 0);
  }
  // The log from "Flashing Firmware" on.
  std::vector<TEvent> TransferLog() const {
    auto logs = sink->Logs();
    auto it = std::find(logs.begin(), logs.end(), Log("\r\nFlashing Firmware", clBlack));
    return it == logs.end() ? std::vector<TEvent>{} : std::vector<TEvent>(it + 1, logs.end());
  }
  std::string LastPath() const { return dir.File("RAMSSLAST.ram"); }

  TTempDir dir;
  std::string hexName = dir.File("prog.hex");
  TFakeClock clock;
  std::unique_ptr<TFakeSerialPort> ownedPort = std::make_unique<TFakeSerialPort>(clock);
  TFakeSerialPort* port = ownedPort.get();
  ComPtr<IFlashDriver> drv;
  ComPtr<TRecordingHost> sink;
  TScriptedRobot robot{*port, clock};
};

// 80 bytes fill page 0 and 16 bytes of page 1, so the range is 0 to 2. The transcript is compared
// event for event, with kind L for a log line, S for a status and P for progress.
TEST_F(TarvoTest, FullFlashTranscript) {
  auto prog = Program(80);
  ASSERT_EQ(Flash(HexFile(0, prog)), 0);
  uint8_t image[kImageSize] = {};
  std::memcpy(image, prog.data(), prog.size());
  const std::vector<TEvent> expected = {
      Log("\r\nFlashing file " + hexName, clBlack),
      {'P', "", 0},
      Log("\r\nOpen: COM3", clBlack),
      Log("\r\nBuilding RAM... ", clBlack),
      Log("Bulding RAM OK", clBlack),
      Log("\r\nStart Page 0  End Page 2", clBlue),
      Log(" will occupy 80Bytes", clBlue),
      {'P', "", 0},
      Log("\r\nTry connecting TARVO -- Switch on TARVO now!", clBlack),
      {'P', "", 0},
      Log(".", clGreen),
      {'P', "", 1},
      Log("OK !", clBlack),
      {'P', "", 0},
      Log("\r\nFlashing Firmware", clBlack),
      {'S', "c=CRC fault; t=no reaction; v=Memory errors", 0},
      Log("\r\nSending Page   0 of   2  CRC " + Crc5(image, 0, 2), clBlack),
      {'P', "", 0},
      {'S', "wait 200ms", 0},
      {'S', "", 0},
      Log(" flashed !", clGreen),
      Log("\r\nSending Page   1 of   2  CRC " + Crc5(image, 1, 2), clBlack),
      {'P', "", 33},
      {'S', "wait 200ms", 0},
      {'S', "", 0},
      Log(" flashed !", clGreen),
      {'S', "", 0},
      Log("\r\nAll Pages flashed !!", clBlue),
      {'P', "", 100},
      Log("\r\nTARVO ready to start", clBlack),
      {'P', "", 0},
  };
  EXPECT_EQ(sink->Events, expected);
  EXPECT_EQ(robot.Pages, (std::vector<int>{0, 1, 255}));
  EXPECT_FALSE(robot.BadCrc);
  EXPECT_EQ(std::memcmp(robot.Memory, image, 128), 0);
  EXPECT_EQ(std::string(port->Written.substr(0, 10)), "FlashFlash");
  // The handshake writes "Flash" twice, 10 bytes. Each of the three frames, pages 0, 1 and 255,
  // then takes 67 bytes.
  EXPECT_EQ(port->Written.size(), 10u + 3 * 67);
  EXPECT_EQ(port->Format(), (TSerialFormat{2400, 8, TParity::None, TStopBits::One}));
  EXPECT_EQ(port->Name(), "COM3");
  EXPECT_FALSE(port->IsOpen());
  EXPECT_TRUE(port->Dtr() || port->LineLog.size() >= 2);  // raised while open

  // The stored image holds the two pages that were flashed.
  std::string last = ReadFile(LastPath());
  // Two pages were flashed, so the file holds 22 + 128 bytes and records 1 as its last page index.
  ASSERT_EQ(last.size(), 22u + 2 * 64);
  EXPECT_EQ(last.substr(14, 4), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(std::memcmp(last.data() + 22, image, 128), 0);
}

// Only the first try of page 1 gets "CK". That try logs "c;", and the second try of the default
// five then flashes the page.
TEST_F(TarvoTest, ChecksumErrorThenOk) {
  robot.Reply = [](int page, int attempt) { return page == 1 && attempt == 1 ? "CK" : "OK"; };
  ASSERT_EQ(Flash(HexFile(0, Program(100))), 0);
  auto log = TransferLog();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(std::vector<TEvent>(log.begin() + 2, log.begin() + 6),
            (std::vector<TEvent>{Log(log[2].Text, clBlack), Log("c;", clBlack), Log("\r\n* Try 2/5;", clBlack),
                                 Log(" flashed !", clGreen)}));
  EXPECT_EQ(robot.Pages, (std::vector<int>{0, 1, 1, 255}));
}

struct TDiagCase {
  const char* Name;
  std::function<std::string(int attempt)> Reply;
  std::vector<std::string> Letters;
  const char* Counts;
  std::vector<std::string> Diagnosis;
};

// Three tries per page and a 1000 ms flash time-out keep the silent cases short. Every case fails
// page 0 and ends with the same closing line.
TEST_F(TarvoTest, ErrorDiagnosis) {
  const std::vector<TDiagCase> cases = {
      {"memory errors", [](int) { return "ER"; }, {"v;", "v;", "v;"}, "0 CRC Fault(s), 3 Errors, 0 Invalid handshake(s), 0 Timeouts",
       {"\r\nTARVO RETURNED MEMORY ERRORS!", "\r\nFlash memory damaged!! (>10000 access cycles?)"}},
      {"checksum errors", [](int) { return "CK"; }, {"c;", "c;", "c;"}, "3 CRC Fault(s), 0 Errors, 0 Invalid handshake(s), 0 Timeouts",
       {"\r\nTARVO RETURNED CHECKSUM ERRORS!", "\r\nFlash memory is not set properly!"}},
      {"silence", [](int) { return ""; }, {"t;", "t;", "t;"}, "0 CRC Fault(s), 0 Errors, 0 Invalid handshake(s), 3 Timeouts",
       {"\r\nTIMEOUT ERRORS!", "\r\nTARVO did not react!"}},
      {"garbage", [](int) { return "XY"; }, {"?XY;", "?XY;", "?XY;"}, "0 CRC Fault(s), 0 Errors, 3 Invalid handshake(s), 0 Timeouts",
       {"\r\nTARVO did not react propperly!"}},
      {"checksum and silence", [](int a) { return a == 2 ? "" : "CK"; }, {"c;", "t;", "c;"},
       "2 CRC Fault(s), 0 Errors, 0 Invalid handshake(s), 1 Timeouts",
       {"\r\nTARVO RETURNED CHECKSUM ERRORS!", "\r\nFlash memory is not set properly!"}},
      {"memory beats checksum", [](int a) { return a == 3 ? "ER" : "CK"; }, {"c;", "c;", "v;"},
       "2 CRC Fault(s), 1 Errors, 0 Invalid handshake(s), 0 Timeouts",
       {"\r\nTARVO RETURNED MEMORY ERRORS!", "\r\nFlash memory damaged!! (>10000 access cycles?)"}},
      {"garbage and silence", [](int a) { return a == 1 ? "??" : ""; }, {"???;", "t;", "t;"},
       "0 CRC Fault(s), 0 Errors, 1 Invalid handshake(s), 2 Timeouts", {"\r\nTIMEOUT ERRORS!", "\r\nTARVO did not react!"}},
  };
  SetInt(3, 3);
  SetInt(2, 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The attempt number is mapped onto 1 to 3, so each case's script lines up with its three
    // tries.
    robot.Reply = [&](int, int attempt) { return c.Reply((attempt - 1) % 3 + 1); };
    // A stale file is put in place before each case. The failed flash must delete it, because the
    // robot's flash may now hold anything.
    WriteFile(LastPath(), "stale");
    EXPECT_EQ(Flash(HexFile(0, Program(10))), 1);
    std::vector<TEvent> expected = {Log(TransferLog().at(0).Text, clBlack)};
    for (size_t i = 0; i < c.Letters.size(); ++i) {
      if (i > 0) expected.push_back(Log("\r\n* Try " + std::to_string(i + 1) + "/3;", clBlack));
      expected.push_back(Log(c.Letters[i], clBlack));
    }
    expected.push_back(Log(std::string("\r\nERRORS   ") + c.Counts, clRed));
    for (const auto& d : c.Diagnosis) expected.push_back(Log(d, clRed));
    expected.push_back(Log("\r\nTARVO dead ?!?! (Firmware damaged try again!)", clBlack));
    EXPECT_EQ(TransferLog(), expected);
    EXPECT_EQ(robot.Pages, (std::vector<int>{0, 0, 0}));  // no end frame after a failed page
    // The robot may hold anything now: no last image survives.
    EXPECT_FALSE(FileExists(LastPath()));
    EXPECT_FALSE(port->IsOpen());
  }
}

// Two tries with a 1500 ms flash time-out and a 10 ms delay. The lower bound is 200 + 2 * 1510 =
// 3220 ms; the upper bound allows 20 ms more per try, up to 3260 ms.
TEST_F(TarvoTest, SilenceWaitsTheFlashTimeoutPerTry) {
  SetInt(3, 2);
  SetInt(2, 1500);
  SetInt(4, 10);
  robot.Reply = [](int, int) { return ""; };
  int64_t t0 = clock.NowMs();
  EXPECT_EQ(Flash(HexFile(0, Program(10))), 1);
  int64_t spent = clock.NowMs() - t0;
  // Two passes of the greeting, then two tries that each wait just over 1500 ms.
  EXPECT_GE(spent, 200 + 2 * (1500 + 10));
  EXPECT_LE(spent, 200 + 2 * (1500 + 10 + 20));
}

// With 0 retries each page gets one try. 200 bytes make pages 0 to 3, then the end frame follows.
TEST_F(TarvoTest, NoRetriesSendsEachPageOnce) {
  SetInt(3, 0);
  ASSERT_EQ(Flash(HexFile(0, Program(200))), 0);
  EXPECT_EQ(robot.Pages, (std::vector<int>{0, 1, 2, 3, 255}));
  EXPECT_NE(sink->LogText().find("\r\nAll Pages flashed !!"), std::string::npos);

  // One checksum error is the end of that page: no second try.
  TScriptedRobot once(*port, clock);
  once.Reply = [](int page, int attempt) { return page == 2 && attempt == 1 ? "CK" : "OK"; };
  EXPECT_EQ(Flash(HexFile(0, Program(200))), 1);
  auto log = TransferLog();
  ASSERT_GE(log.size(), 6u);
  // The sixth event from the end is the "Sending Page" line of page 2. The five events after it
  // are the failure and its diagnosis.
  EXPECT_EQ(log[log.size() - 6].Text.substr(0, 18), "\r\nSending Page   2");
  EXPECT_EQ(std::vector<TEvent>(log.end() - 5, log.end()),
            (std::vector<TEvent>{Log("c;", clBlack),
                                 Log("\r\nERRORS   1 CRC Fault(s), 0 Errors, 0 Invalid handshake(s), 0 Timeouts", clRed),
                                 Log("\r\nTARVO RETURNED CHECKSUM ERRORS!", clRed),
                                 Log("\r\nFlash memory is not set properly!", clRed),
                                 Log("\r\nTARVO dead ?!?! (Firmware damaged try again!)", clBlack)}));
  EXPECT_EQ(once.Pages, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sink->LogText().find("* Try"), std::string::npos);
}

struct TChunkCase {
  const char* Name;
  std::vector<std::string> Chunks;  // arriving one after the other in the reply's wait
  std::string Letter;               // "" when the page is flashed
};

// The robot sends nothing itself. The chunks are fed at 290 ms and 390 ms after the page-0 frame,
// within one try of the 1000 ms flash time-out.
TEST_F(TarvoTest, ReplyIsReadOnlyFromThisWait) {
  const std::vector<TChunkCase> cases = {
      // The tail of the longer first chunk must not complete an "OK".
      {"aaK then aO", {"aaK", "aO"}, "?aaKaO;"},
      {"OK split in two reads", {"xO", "Kx"}, ""},
      {"zero byte before OK", {std::string("\0O", 2), "K!"}, ""},
      {"noise past the buffer then OK", {std::string(300, 'n'), "OK"}, ""},
  };
  SetInt(3, 1);
  SetInt(2, 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    robot.Reply = [](int, int) { return ""; };
    robot.OnFrame = [&](int page) {
      if (page != 0) return;
      for (size_t i = 0; i < c.Chunks.size(); ++i) port->Feed(c.Chunks[i], 290 + 100 * static_cast<int64_t>(i));
    };
    int result = Flash(HexFile(0, Program(10)));
    auto log = TransferLog();
    ASSERT_GE(log.size(), 2u);
    if (c.Letter.empty()) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(log[1], Log(" flashed !", clGreen));
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(log[1], Log(c.Letter, clBlack));
      EXPECT_EQ(log[2].Text, "\r\nERRORS   0 CRC Fault(s), 0 Errors, 1 Invalid handshake(s), 0 Timeouts");
    }
  }
}

// The HEX file's own end record is cut off at its last ':' and replaced by one at 640. The range
// is then pages 10 to 896 / 64 = 14.
TEST_F(TarvoTest, ProgressIsThePagesPlaceInTheRange) {
  // Pages 10 to 13 (the end record at 640 keeps the start there).
  ASSERT_EQ(Flash(HexFile(640, Program(256)).substr(0, HexFile(640, Program(256)).rfind(':')) + HexRecord(1, 640, {}) +
                  "\n"),
            0);
  EXPECT_EQ(robot.Pages, (std::vector<int>{10, 11, 12, 13, 255}));
  std::vector<int32_t> progress;
  auto events = sink->Events;
  auto from = std::find(events.begin(), events.end(), Log("\r\nFlashing Firmware", clBlack));
  for (auto it = from; it != events.end(); ++it)
    if (it->Kind == 'P') progress.push_back(it->Value);
  // Five frames in the range give (page - 10) * 100 / 5: 0, 20, 40 and 60 for pages 10 to 13, then
  // 100 after the end frame, and 0 once the flash is over.
  EXPECT_EQ(progress, (std::vector<int32_t>{0, 20, 40, 60, 100, 0}));
}

// A driver that never ran LoadConfig tries a refused page six times and opens COM0. The fixture's
// driver loaded its settings and tries five times.
TEST_F(TarvoTest, NewObjectTriesSixTimesLoadedOneFive) {
  TFakeClock c2;
  auto p = std::make_unique<TFakeSerialPort>(c2);
  TFakeSerialPort* raw = p.get();
  TScriptedRobot r2(*raw, c2);
  r2.Reply = [](int, int) { return "ER"; };
  ComPtr<IFlashDriver> fresh(new TTarvo(std::move(p), c2));
  ComPtr<TRecordingHost> s2(new TRecordingHost);
  fresh->Advise(s2.Get(), 1);
  WriteFile(hexName, HexFile(0, Program(10)));
  EXPECT_EQ(fresh->Flash(WideString(hexName).Get(), 0), 1);
  EXPECT_EQ(r2.Pages.size(), 6u);
  EXPECT_NE(s2->LogText().find("\r\nOpen: COM0"), std::string::npos);

  robot.Reply = [](int, int) { return "ER"; };
  EXPECT_EQ(Flash(HexFile(0, Program(10))), 1);
  EXPECT_EQ(robot.Pages.size(), 5u);
}

// The robot first answers at 750 ms. The handshake passes start every 100 ms, and each pass logs
// one dot until the answer is read.
TEST_F(TarvoTest, LateAndSplitGreetings) {
  robot.SwitchOnAtMs = 750;
  ASSERT_EQ(Flash(HexFile(0, Program(10))), 0);
  auto logs = sink->Logs();
  auto from = std::find(logs.begin(), logs.end(), Log("\r\nTry connecting TARVO -- Switch on TARVO now!", clBlack));
  ASSERT_NE(from, logs.end());
  // Greetings at 0, 100, ... 700 go unanswered, the one at 800 is answered and read at 900.
  std::vector<TEvent> connect(from + 1, from + 11);
  std::vector<TEvent> expected(9, Log(".", clGreen));
  expected.push_back(Log("OK !", clBlack));
  EXPECT_EQ(connect, expected);
  EXPECT_EQ(robot.Greetings, 10);

  // Ten bytes are read per pass; the rest of an answer waits for the next pass.
  robot.SwitchOnAtMs = 0;
  TScriptedRobot fresh(*port, clock);
  // The 15-byte answer is longer than the 10 bytes read per pass, so "TARVO" arrives only in the
  // next pass. Blanking the greeting after the first answer leaves that split answer as the only
  // one to connect on.
  fresh.Greeting = "abcdefghijTARVO";
  sink->OnPump = [&] {
    if (fresh.Greetings > 0) fresh.Greeting = "";
  };
  ASSERT_EQ(Flash(HexFile(0, Program(10))), 0);
  logs = sink->Logs();
  from = std::find(logs.begin(), logs.end(), Log("\r\nTry connecting TARVO -- Switch on TARVO now!", clBlack));
  ASSERT_NE(from, logs.end());
  EXPECT_EQ(std::vector<TEvent>(from + 1, from + 4),
            (std::vector<TEvent>{Log(".", clGreen), Log(".", clGreen), Log("OK !", clBlack)}));
  EXPECT_EQ(fresh.Pages, (std::vector<int>{0, 255}));
}

// A 1000 ms connect time-out gives passes at 0, 100 and so on up to 1000: eleven greetings.
// Connect progress rises by 10 per pass, which is elapsed time * 100 / 1000.
TEST_F(TarvoTest, ConnectTimeoutPassesAndProgress) {
  SetInt(1, 1000);
  robot.SwitchOnAtMs = 1 << 30;
  EXPECT_EQ(Flash(HexFile(0, Program(10))), 1);
  EXPECT_EQ(robot.Greetings, 11);  // passes begin at 0, 100, ... 1000
  std::vector<int32_t> progress;
  for (const auto& e : sink->Of('P')) progress.push_back(e.Value);
  EXPECT_EQ(progress, (std::vector<int32_t>{0, 0, 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 0}));
  auto logs = sink->Logs();
  // "Timeout !" comes second to last; the last line is the advice.
  EXPECT_EQ(logs[logs.size() - 2], Log("Timeout !", clRed));
  // The Part's line, then what to try: power, the bootloader's moment, the port.
  EXPECT_EQ(logs.back(),
            Log("\r\nConnect to TARVO failed!\r\nThings to try:\r\n- Is TARVO switched on, and are its batteries charged?"
                "\r\n- TARVO's bootloader listens only for a moment after power-on: switch TARVO on, or reset it, while "
                "the dots appear (a longer \"Connect timeout\" gives more time)."
                "\r\n- Is TARVO's cable on COM3 (/dev/ttyS2)? \"Flash configuration...\" chooses the port.",
                clBlack));
  EXPECT_FALSE(port->IsOpen());
  EXPECT_FALSE(FileExists(LastPath()));
}

// The pump cancels once the robot has seen three greetings. The log stops after three dots with
// the cancel lines, and no progress event follows them.
TEST_F(TarvoTest, CancelWhileConnecting) {
  robot.SwitchOnAtMs = 1 << 30;
  sink->OnPump = [&] {
    if (robot.Greetings == 3) drv->Cancel();
  };
  EXPECT_EQ(Flash(HexFile(0, Program(10))), 1);
  auto logs = sink->Logs();
  auto from = std::find(logs.begin(), logs.end(), Log("\r\nTry connecting TARVO -- Switch on TARVO now!", clBlack));
  ASSERT_NE(from, logs.end());
  EXPECT_EQ(std::vector<TEvent>(from + 1, logs.end()),
            (std::vector<TEvent>{Log(".", clGreen), Log(".", clGreen), Log(".", clGreen), Log("\r\nCancel !", clRed),
                                 Log("\r\nUser terminated connecting!", clBlack)}));
  EXPECT_EQ(robot.Greetings, 3);
  EXPECT_FALSE(port->IsOpen());
  EXPECT_EQ(sink->Events.back(), (TEvent{'L', "\r\nUser terminated connecting!", clBlack}));
}

// Page 1 gets no reply, and the pump cancels once the robot holds two frames. The last-image file
// written beforehand must be gone afterwards.
TEST_F(TarvoTest, CancelWhileSending) {
  robot.Reply = [](int page, int) { return page == 1 ? "" : "OK"; };
  WriteFile(LastPath(), LastImageBytes(std::vector<uint8_t>(kImageSize).data(), 128));
  sink->OnPump = [&] {
    if (robot.Pages.size() == 2) drv->Cancel();
  };
  EXPECT_EQ(Flash(HexFile(0, Program(200))), 1);
  auto log = TransferLog();
  EXPECT_EQ(std::vector<TEvent>(log.end() - 3, log.end()),
            (std::vector<TEvent>{Log(log[log.size() - 3].Text, clBlack), Log("\r\nCancel !", clRed),
                                 Log("\r\nTARVO dead ?!?! (Firmware damaged try again!)", clBlack)}));
  EXPECT_EQ(log[log.size() - 3].Text.substr(0, 18), "\r\nSending Page   1");
  EXPECT_EQ(robot.Pages, (std::vector<int>{0, 1}));
  EXPECT_FALSE(FileExists(LastPath()));

  // A request while nothing runs changes nothing.
  sink->OnPump = nullptr;
  robot.Reply = nullptr;
  EXPECT_EQ(drv->Cancel(), 0);
  EXPECT_EQ(Flash(HexFile(0, Program(10))), 0);
}

// 300 bytes make pages 0 to 4. After the full flash the file vouches for those five pages.
TEST_F(TarvoTest, DifferentialFlashing) {
  auto a = Program(300);
  ASSERT_EQ(Flash(HexFile(0, a)), 0);  // pages 0 to 4
  EXPECT_EQ(robot.Pages, (std::vector<int>{0, 1, 2, 3, 4, 255}));

  // Unchanged: only the end frame.
  ASSERT_EQ(Flash(HexFile(0, a), true), 0);
  EXPECT_EQ(robot.Pages, (std::vector<int>{255}));
  EXPECT_NE(sink->LogText().find("\r\n0 differential Pages flashed !!"), std::string::npos);

  // One byte in page 3 changed, and the program grew by a page of zeros that the last
  // flash never sent.
  auto b = a;
  // Byte 200 lies in page 200 / 64 = 3. Growing to 384 bytes adds page 5, all zeros. The last file
  // holds only pages 0 to 4, so page 5 is not vouched for and is sent.
  b[200] ^= 0x55;
  b.resize(384, 0);
  ASSERT_EQ(Flash(HexFile(0, b), true), 0);
  EXPECT_EQ(robot.Pages, (std::vector<int>{3, 5, 255}));
  EXPECT_NE(sink->LogText().find("\r\n2 differential Pages flashed !!"), std::string::npos);
  // The file is rewritten for the new range of six pages: 22 + 384 bytes.
  EXPECT_EQ(ReadFile(LastPath()).size(), 22u + 6 * 64);

  // Without a differential request every page goes.
  ASSERT_EQ(Flash(HexFile(0, b), false), 0);
  EXPECT_EQ(robot.Pages, (std::vector<int>{0, 1, 2, 3, 4, 5, 255}));
  EXPECT_NE(sink->LogText().find("\r\nAll Pages flashed !!"), std::string::npos);
}

// The robot cannot be read back: a differential flash skips what this computer sent
// last, to whichever robot that went, and says so after its own lines.
TEST_F(TarvoTest, ASecondRobotIsToldWhatADifferentialFlashLeftOut) {
  auto a = Program(300);  // pages 0 to 4
  ASSERT_EQ(Flash(HexFile(0, a)), 0);
  // A second scripted robot on the same port takes the frames from here on; the first robot's page
  // list stays empty.
  TScriptedRobot second(*port, clock);  // another robot on the same port
  auto b = a;
  b[200] ^= 0x55;  // page 3
  uint8_t imageB[kImageSize] = {};
  std::memcpy(imageB, b.data(), b.size());
  const std::string advice = "\r\nIf this is another robot, untick Differential Flashing and flash again.";
  struct Case {
    bool Differential;
    std::vector<int> Pages;
    const char* Said;    // the first warning line; null: none
    const char* Status;  // what the status line says afterwards; null: nothing new
  } cases[] = {
      {true, {3, 255},
       "\r\n4 of 5 pages were skipped: this computer assumes them on the robot since the last flash from here "
       "(2024-03-05 08:15).",
       "TARVO ready to start, differential: 4 pages skipped"},
      {true, {255},
       "\r\nNothing was sent: this computer assumes all 5 pages on the robot since the last flash from here "
       "(2024-03-05 08:15).",
       "TARVO ready to start, differential: 5 pages skipped"},
      {false, {0, 1, 2, 3, 4, 255}, nullptr, nullptr},
  };
  {
    // A fixed time zone and the file time set with utimensat make the time in the warning
    // predictable. tzset runs again once EnvGuard has restored TZ.
    EnvGuard env;
    env.Set("TZ", "UTC0");
    ::tzset();
    // The cases run in order on shared state. The first differential flash sends page 3 and saves
    // b as the last image, so the second one skips all five pages. Only the third, without
    // Differential, sends every page.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Pages.size());
      const timespec when[2] = {{1709626530, 0}, {1709626530, 0}};  // 2024-03-05 08:15:30 UTC
      ASSERT_EQ(::utimensat(AT_FDCWD, LastPath().c_str(), when, 0), 0);
      second.Pages.clear();
      ASSERT_EQ(Flash(HexFile(0, b), c.Differential), 0);
      EXPECT_EQ(second.Pages, c.Pages);
      EXPECT_TRUE(robot.Pages.empty());
      // Without Differential the tail is just the ready line and the final progress; with it, the
      // warning, the advice and the new status come in between.
      std::vector<TEvent> tail = {Log("\r\nTARVO ready to start", clBlack)};
      if (c.Said) {
        tail.push_back(Log(c.Said, clNavy));
        tail.push_back(Log(advice, clNavy));
        tail.push_back({'S', c.Status, 0});
      }
      tail.push_back({'P', "", 0});
      ASSERT_GE(sink->Events.size(), tail.size());
      EXPECT_EQ(std::vector<TEvent>(sink->Events.end() - static_cast<long>(tail.size()), sink->Events.end()), tail);
    }
  }
  ::tzset();
  // Only the flash without Differential put the whole program on the second robot.
  EXPECT_EQ(std::memcmp(second.Memory, imageB, 5 * 64), 0);
}

// With no last-image file, a differential request falls back to sending every page of the range,
// pages 0 to 2 for 130 bytes.
TEST_F(TarvoTest, DifferentialWithoutLastImageSendsEverything) {
  auto a = Program(130);
  ASSERT_FALSE(FileExists(LastPath()));
  ASSERT_EQ(Flash(HexFile(0, a), true), 0);
  EXPECT_EQ(robot.Pages, (std::vector<int>{0, 1, 2, 255}));
  EXPECT_NE(sink->LogText().find("\r\nAll Pages flashed !!"), std::string::npos);

  // Without a data folder nothing is read or written.
  sink->DataDir.clear();
  ASSERT_EQ(Flash(HexFile(0, a), true), 0);
  EXPECT_EQ(robot.Pages, (std::vector<int>{0, 1, 2, 255}));
  sink->DataDir = dir.File("nowhere");
  ASSERT_EQ(Flash(HexFile(0, a), true), 0);
  EXPECT_EQ(robot.Pages, (std::vector<int>{0, 1, 2, 255}));
}

// Only byte 0 changes, so the differential flash sends page 0 and the end frame. OnFrame records
// whether the last-image file exists while each frame goes out.
TEST_F(TarvoTest, LastImageIsGoneWhileFramesAreSent) {
  auto a = Program(130);
  ASSERT_EQ(Flash(HexFile(0, a)), 0);
  ASSERT_TRUE(FileExists(LastPath()));
  std::vector<bool> existed;
  robot.OnFrame = [&](int) { existed.push_back(FileExists(LastPath())); };
  a[0] ^= 1;
  ASSERT_EQ(Flash(HexFile(0, a), true), 0);
  EXPECT_EQ(robot.Pages, (std::vector<int>{0, 255}));
  // The file is deleted before the first frame. A transfer that breaks off then leaves no file
  // vouching for pages the robot may not hold.
  EXPECT_EQ(existed, (std::vector<bool>{false, false}));
  EXPECT_TRUE(FileExists(LastPath()));
  // Written whole, through a temporary file that is gone again.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) entries += e.path().filename() != "prog.hex";
  EXPECT_EQ(entries, 1);
}

// The window asks about another file while a flash runs (the user chose it meanwhile):
// the flash goes on with the file it announced, whole, and only that file becomes the
// image that the next differential flash compares with.
TEST_F(TarvoTest, AFileAskedAboutDuringAFlashIsNotFlashedIntoIt) {
  // a is 4096 bytes, 64 pages. During the flash the pump asks FileInfo about b.hex once the robot
  // holds AtPages frames, and optionally cancels at CancelAt.
  const auto a = Program(64 * 64);
  const std::string bName = dir.File("b.hex");
  struct Case {
    const char* Name;
    size_t BBytes;   // of b.hex
    size_t AtPages;  // frames the robot has taken when the window asks; 0 at the first pump
    size_t CancelAt; // frames taken when the flash is broken off; 0 never
  } cases[] = {
      {"before the image is built", 64 * 64, 0, 0},
      {"a file of the same size at page 38", 64 * 64, 38, 0},
      {"a shorter file at page 14", 4 * 64, 14, 0},
      {"then broken off", 64 * 64, 14, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::remove(LastPath().c_str());
    std::memset(robot.Memory, 0, sizeof robot.Memory);
    const auto b = Program(static_cast<int>(c.BBytes), 7);
    WriteFile(bName, HexFile(0, b));
    bool asked = false;
    sink->OnPump = [&] {
      if (!asked && robot.Pages.size() >= c.AtPages) {
        asked = true;
        EXPECT_EQ(drv->FileInfo(WideString(bName).Get()), 0);
      }
      if (c.CancelAt && robot.Pages.size() == c.CancelAt) drv->Cancel();
    };
    const int result = Flash(HexFile(0, a));
    sink->OnPump = nullptr;
    ASSERT_TRUE(asked);
    const std::string log = sink->LogText();
    EXPECT_NE(log.find("\r\nStats of b.hex"), std::string::npos) << "the window's question is answered";
    // After a cancel the robot holds exactly the frames it took. Otherwise it holds all 64 pages
    // of a, never any of b.
    const size_t written = c.CancelAt ? c.CancelAt : a.size() / 64;
    EXPECT_EQ(std::memcmp(robot.Memory, a.data(), written * 64), 0) << "the robot holds the announced file";
    if (c.CancelAt) {
      EXPECT_EQ(result, 1);
      EXPECT_FALSE(FileExists(LastPath()));
    } else {
      ASSERT_EQ(result, 0) << log;
      EXPECT_EQ(robot.Pages.size(), a.size() / 64 + 1);
      EXPECT_NE(log.find("\r\nAll Pages flashed !!"), std::string::npos) << log;
    }

    // Differential: what the robot does not hold of b.hex goes, and it then holds b.hex.
    std::vector<int> expected;
    // After a cancel no last image exists, so every page of b is expected. Otherwise only the
    // pages where a and b differ are expected, and the last image must be a.
    for (int p = 0; p < static_cast<int>(b.size() / 64); ++p)
      if (c.CancelAt || std::memcmp(a.data() + p * 64, b.data() + p * 64, 64) != 0) expected.push_back(p);
    expected.push_back(255);
    ASSERT_EQ(Flash(HexFile(0, b), true), 0);
    EXPECT_EQ(robot.Pages, expected);
    EXPECT_EQ(std::memcmp(robot.Memory, b.data(), b.size()), 0);
  }
}

// A connect time-out of 0 is replaced by 1000 ms. A delay of -50 ms means no delay, so no "wait
// -50ms" status may appear.
TEST_F(TarvoTest, BadTimingSettingsAreReplaced) {
  SetInt(1, 0);
  SetInt(4, -50);
  ASSERT_EQ(Flash(HexFile(0, Program(10))), 0);
  std::string text = sink->LogText();
  EXPECT_NE(text.find("\r\nConnect timeout of 0ms is not possible, 1000ms used"), std::string::npos);
  EXPECT_NE(text.find("\r\nPage flash delay of -50ms is not possible, no delay used"), std::string::npos);
  for (const auto& s : sink->Of('S')) EXPECT_NE(s.Text, "wait -50ms");

  // A connect time-out of zero or less still tries for a second.
  SetInt(1, -5);
  robot.SwitchOnAtMs = 1 << 30;
  EXPECT_EQ(Flash(HexFile(0, Program(10))), 1);
  // Two greetings come from the first, successful flash. The eleven passes at 0 to 1000 ms of the
  // second flash show it used 1000 ms for -5.
  EXPECT_EQ(robot.Greetings, 2 + 11);
}

// A missing file, an empty name and a folder are all refused with E_INVALIDARG before the port is
// opened, so OpenCount stays 0.
TEST_F(TarvoTest, FailuresBeforeTheTransferSendNothing) {
  // Missing file: the port is not touched.
  WideString missing(dir.File("missing.hex"));
  sink->Clear();
  EXPECT_EQ(drv->Flash(missing.Get(), 0), E_INVALIDARG);
  EXPECT_EQ(sink->Logs(),
            (std::vector<TEvent>{Log("\r\nFlash file not found!\r\n" + missing.Utf8() + " does not exist.", clBlack)}));
  // An empty file field, and a folder.
  sink->Clear();
  EXPECT_EQ(drv->Flash(WideString().Get(), 0), E_INVALIDARG);
  EXPECT_EQ(drv->Flash(WideString(dir.Path()).Get(), 0), E_INVALIDARG);
  EXPECT_EQ(sink->Logs(),
            (std::vector<TEvent>{
                Log("\r\nFlash file not found!\r\nNo flash file is chosen: enter a HEX file in the file field or browse "
                    "for one.",
                    clBlack),
                Log("\r\nFlash file not found!\r\n" + dir.Path() + " is a folder, not a file.", clBlack)}));
  EXPECT_EQ(port->OpenCount, 0);

  // A port that does not open.
  port->OpenError = "COM3 (/dev/ttyS2) cannot be opened: busy";
  EXPECT_EQ(Flash(HexFile(0, Program(10))), 1);
  auto logs = sink->Logs();
  EXPECT_EQ(std::vector<TEvent>(logs.begin() + 1, logs.end()),
            (std::vector<TEvent>{Log("\r\nCOM3 (/dev/ttyS2) cannot be opened: busy", clRed),
                                 Log("\r\nCan't initialise COM Port !", clBlack)}));
  port->OpenError.clear();

  // A FIFO would block a reader for good.
  std::string fifo = dir.File("pipe.hex");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  sink->Clear();
  EXPECT_EQ(drv->Flash(WideString(fifo).Get(), 0), 1);
  logs = sink->Logs();
  EXPECT_EQ(std::vector<TEvent>(logs.end() - 2, logs.end()),
            (std::vector<TEvent>{Log(fifo + " is not a regular file !", clRed), Log("\r\nBuilding RAM failed !", clBlack)}));

  // A broken HEX file.
  EXPECT_EQ(Flash(":0400000001020304F3\n"), 1);
  logs = sink->Logs();
  EXPECT_EQ(std::vector<TEvent>(logs.end() - 3, logs.end()),
            (std::vector<TEvent>{Log("\r\nBuilding RAM... ", clBlack),
                                 Log("HEX file chksum ERROR!\r\nLine 1: the checksum is F3 where the record's bytes give F2.",
                                     clRed),
                                 Log("\r\nBuilding RAM failed !", clBlack)}));
  EXPECT_TRUE(port->Written.empty());
  EXPECT_FALSE(port->IsOpen());
}

// The write error starts once page 1's frame is being taken. Progress and status are reset before
// the port's message and the driver's fault line.
TEST_F(TarvoTest, PortFailureWhileSendingIsCaught) {
  robot.OnFrame = [&](int page) {
    if (page == 1) port->WriteError = "COM3: device went away";
  };
  EXPECT_EQ(Flash(HexFile(0, Program(200))), 1);
  // The port's own words first, and the status line keeps nothing of the transfer.
  const std::vector<TEvent> tail = {{'P', "", 0}, {'S', "", 0}, Log("\r\nCOM3: device went away", clRed),
                                    Log("\r\nSending pages fault!", clBlack)};
  ASSERT_GE(sink->Events.size(), tail.size());
  EXPECT_EQ(std::vector<TEvent>(sink->Events.end() - 4, sink->Events.end()), tail);
  EXPECT_FALSE(port->IsOpen());

  // During the greeting: the port's words, then the connect's own failure.
  port->WriteError = "COM3: device went away";
  EXPECT_EQ(Flash(HexFile(0, Program(10))), 1);
  const std::string text = sink->LogText();
  const size_t why = text.rfind("\r\nCOM3: device went away");
  ASSERT_NE(why, std::string::npos) << text;
  // "\r\nCOM3: device went away" is 24 characters long, so the connect failure must follow it
  // directly. The port text is not wrapped in a "Flash:" prefix either.
  EXPECT_EQ(text.find("\r\nConnect to TARVO failed!", why), why + 24) << text;
  EXPECT_EQ(text.find("Flash: COM3"), std::string::npos) << text;
  EXPECT_FALSE(port->IsOpen());
  port->WriteError.clear();
  robot.OnFrame = nullptr;
  // Clearing WriteError and OnFrame brings the next flash back to success: a port failure leaves
  // no lasting state.
  EXPECT_EQ(Flash(HexFile(0, Program(10))), 0);
}

// Whatever failed, Flash answers 1 (E_INVALIDARG for a missing file); the driver object
// tells the kind of the failure through IFlashFailure, for the host's advice.
TEST(TarvoFailureKind, EachFailureAnswersOneAndTellsItsKind) {
  // Derives from the fixture only to reach its protected members. The empty TestBody makes it
  // instantiable, and a fresh rig is built for each case.
  struct TRig : TarvoTest {
    void TestBody() override {}
    using TarvoTest::drv, TarvoTest::Flash, TarvoTest::port, TarvoTest::robot, TarvoTest::sink, TarvoTest::SetInt;
  };
  const struct {
    const char* Name;
    std::function<void(TRig&)> Arrange;
    int32_t Result, Kind;
    const char* Hex = nullptr;  // the file's text; null: a program of 200 bytes
    bool NoFile = false;
  } cases[] = {
      {"flashed", {}, 0, frNone},
      {"no such file", {}, E_INVALIDARG, frNoFile, nullptr, true},
      {"no port chosen",
       [](TRig& r) {
         // A TConfigElem with no Selected string sets port 0.
         TConfigElem none{};  // Selected empty: port 0
         EXPECT_EQ(r.drv->SetParam(&none), 0);
         r.port->OpenError = "COM0: no such port";
       },
       1, frNoPort},
      {"port does not open", [](TRig& r) { r.port->OpenError = "COM3 (/dev/ttyS2) cannot be opened: busy"; }, 1,
       frPortNotOpened},
      {"broken HEX file", {}, 1, frBadFile, ":0400000001020304F3\n"},
      {"no answer", [](TRig& r) { r.robot.SwitchOnAtMs = 1 << 30; }, 1, frNoAnswer},
      {"port fails while connecting", [](TRig& r) { r.port->WriteError = "COM3: device went away"; }, 1,
       frNoAnswer},
      {"cancel while connecting",
       [](TRig& r) {
         r.robot.SwitchOnAtMs = 1 << 30;
         // The rig's greeting count carries over from the warm-up flash, so the cancel is keyed to
         // two greetings after the count taken here.
         r.sink->OnPump = [&r, from = r.robot.Greetings] {
           if (r.robot.Greetings == from + 2) r.drv->Cancel();
         };
       },
       1, frCancelledUnwritten},
      {"cancel while sending",
       [](TRig& r) {
         r.robot.Reply = [](int page, int) { return page == 1 ? "" : "OK"; };
         r.sink->OnPump = [&r] {
           if (r.robot.Pages.size() == 2) r.drv->Cancel();
         };
       },
       1, frCancelled},
      {"pages refused", [](TRig& r) { r.robot.Reply = [](int, int) { return "ER"; }; }, 1, frTransferBroken},
      {"port fails mid-transfer",
       [](TRig& r) {
         r.robot.OnFrame = [&r](int page) {
           if (page == 1) r.port->WriteError = "COM3: device went away";
         };
       },
       1, frTransferBroken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig rig;
    const ComPtr<IFlashFailure> failure = rig.drv.As<IFlashFailure>();
    ASSERT_TRUE(failure);
    rig.robot.Reply = [](int, int) { return "ER"; };
    // A failing flash before each case shows that LastFailure reports the latest flash, not one
    // that failed earlier.
    ASSERT_EQ(rig.Flash(HexFile(0, Program(10))), 1) << "a failure before: a flash forgets it";
    rig.robot.Reply = nullptr;
    if (c.Arrange) c.Arrange(rig);
    const int32_t result = c.NoFile ? rig.drv->Flash(WideString("/nonexistent/p.hex").Get(), 0)
                                    : rig.Flash(c.Hex ? std::string(c.Hex) : HexFile(0, Program(200)));
    EXPECT_EQ(result, c.Result) << rig.sink->LogText();
    EXPECT_EQ(failure->LastFailure(), c.Kind) << rig.sink->LogText();
  }
}

// The page flash delay is 10^9 ms. During that wait the pump starts a second Flash, which must
// return E_UNEXPECTED, then cancels. The fake clock must show under 10000 ms spent, so the cancel
// ends the wait.
TEST_F(TarvoTest, LongDelayEndsOnCancelAndFlashIsNotReentered) {
  SetInt(4, 1000000000);
  int inner = 0;
  sink->OnPump = [&] {
    // Inside the delay after the first page's reply.
    if (inner == 0 && sink->Events.back().Kind == 'S' && sink->Events.back().Text.rfind("wait ", 0) == 0) {
      inner = drv->Flash(WideString(hexName).Get(), 0);
      drv->Cancel();
    }
  };
  int64_t t0 = clock.NowMs();
  EXPECT_EQ(Flash(HexFile(0, Program(200))), 1);
  EXPECT_EQ(inner, E_UNEXPECTED);
  EXPECT_LT(clock.NowMs() - t0, 10000);
  std::string text = sink->LogText();
  EXPECT_NE(text.find("\r\nFlash: a flash is running already"), std::string::npos);
  EXPECT_NE(text.find("\r\nCancel !\r\nTARVO dead ?!?!"), std::string::npos) << text;
  EXPECT_EQ(robot.Pages, (std::vector<int>{0, 1}));
}

// The end record at 64 keeps the start page at 1. A last image always vouches from page 0, so none
// may be written.
TEST_F(TarvoTest, RangeNotFromPageZeroLeavesNoLastImage) {
  // An end record at 64 keeps the start at page 1: page 0 is never sent, so no file
  // may claim it.
  ASSERT_EQ(Flash(HexRecord(0, 64, {1, 2, 3}) + "\n" + HexRecord(1, 64, {}) + "\n"), 0);
  EXPECT_EQ(robot.Pages, (std::vector<int>{1, 255}));
  EXPECT_FALSE(FileExists(LastPath()));
}

// A file with only an end record gives start and end page 0. The robot still receives end frames,
// two of them.
TEST_F(TarvoTest, EmptyProgramSendsEndFramesOnly) {
  ASSERT_EQ(Flash(":00000001FF\n"), 0);
  EXPECT_EQ(robot.Pages, (std::vector<int>{255, 255}));
  EXPECT_NE(sink->LogText().find("\r\nStart Page 0  End Page 0"), std::string::npos);
}

// At debug level 3 the 200 ms page delay is logged as "w200;".
TEST_F(TarvoTest, DebugLevelLogsWaits) {
  sink->Ints["DebugLevel"] = 3;
  drv->LoadConfig();
  ASSERT_EQ(Flash(HexFile(0, Program(10))), 0);
  EXPECT_NE(sink->LogText().find(" flashed !"), std::string::npos);
  EXPECT_NE(std::find(sink->Events.begin(), sink->Events.end(), Log("w200;", clBlack)), sink->Events.end());
}

// 100 bytes span pages 0 to ceil(100 / 64) = 2. FileInfo never opens the port.
TEST_F(TarvoTest, FileInfoStatistics) {
  WriteFile(hexName, HexFile(0, Program(100)));
  sink->Clear();
  EXPECT_EQ(drv->FileInfo(WideString(hexName).Get()), 0);
  EXPECT_EQ(sink->Logs(), (std::vector<TEvent>{Log("\r\nStats of prog.hex", clBlue), Log("\r\nStrart Page 0  End Page 2", clBlue),
                                              Log(" occupies 100Bytes", clBlue)}));
  // A broken file still gets its statistics after the message.
  const std::string good = HexRecord(0, 64, {1, 2});
  std::string bad = good;
  bad.back() = bad.back() == '0' ? '1' : '0';
  // The bad record at 64 fits, so it still widens the end page to ceil(66 / 64) = 2. Only the one
  // byte at 0 was copied, so 1 byte is reported as occupied.
  WriteFile(hexName, HexRecord(0, 0, {5}) + "\n" + bad + "\n:00000001FF\n");
  sink->Clear();
  EXPECT_EQ(drv->FileInfo(WideString(hexName).Get()), 0);
  EXPECT_EQ(sink->Logs(), (std::vector<TEvent>{Log("HEX file chksum ERROR!\r\nLine 2: the checksum is " + bad.substr(bad.size() - 2) +
                                                      " where the record's bytes give " + good.substr(good.size() - 2) + ".",
                                                  clRed),
                                              Log("\r\nStats of prog.hex", clBlue),
                                              Log("\r\nStrart Page 0  End Page 2", clBlue), Log(" occupies 1Bytes", clBlue)}));
  sink->Clear();
  EXPECT_EQ(drv->FileInfo(WideString(dir.File("none.hex")).Get()), E_INVALIDARG);
  EXPECT_EQ(sink->Logs(),
            (std::vector<TEvent>{Log("\r\nFlash file not found!\r\n" + dir.File("none.hex") + " does not exist.", clBlack)}));
  EXPECT_EQ(port->OpenCount, 0);
}

TEST_F(TarvoTest, SettingsThroughTheSink) {
  // The stored port value 0x105 is written back as 5. A TimeoutFlash that was read in is saved as
  // 3000, while keys not in Ints go out as their defaults.
  sink->Ints = {{"ComPort", 0x105}, {"TimeoutFlash", 3000}};
  drv->LoadConfig();
  // The default port is the first listed one.
  std::string first;
  // The expected default port follows the driver's order: the first COM port, else the first port
  // of the other kind, else 0.
  FirstPortName(pkCom, first);
  if (first.empty()) FirstPortName(pkOther, first);
  const std::string def = std::to_string(first.empty() ? 0 : PortNumber(first));
  EXPECT_EQ(sink->Calls, (std::vector<std::string>{"ReadInt ComPort=" + def, "ReadInt TimeoutConnect=10000",
                                                   "ReadInt TimeoutFlash=10000", "ReadInt MaxRetries=5",
                                                   "ReadInt PageFlashDelay=200", "ReadInt DebugLevel=0"}));
  sink->Calls.clear();
  drv->SaveConfig();
  EXPECT_EQ(sink->Calls, (std::vector<std::string>{"WriteInt ComPort=5", "WriteInt TimeoutConnect=10000",
                                                   "WriteInt TimeoutFlash=3000", "WriteInt MaxRetries=5",
                                                   "WriteInt PageFlashDelay=200"}));
  // Without a sink nothing happens and nothing breaks.
  drv->Advise(nullptr, 1);
  drv->LoadConfig();
  drv->SaveConfig();
  drv->Advise(nullptr, 0);
  WriteFile(hexName, HexFile(0, Program(10)));
  EXPECT_EQ(drv->FileInfo(WideString(hexName).Get()), 0);
}

// There are six entries: the port list, four integers and a description. GetParam writes the index
// it was asked for over the -7 placed there beforehand.
TEST_F(TarvoTest, Parameters) {
  int32_t count = -1;
  EXPECT_EQ(drv->GetParamCount(&count), 0);
  EXPECT_EQ(count, 6);
  struct TWant {
    TConfigElemKind Kind;
    const char* Caption;
    const char* Hint;
    int32_t Min, Max, Value;
  };
  const TWant want[] = {
      {ekList, "COM Port",
       "Select port where device is connected.\r\nIf an expected available port is not listed here, check if another "
       "program is using it!",
       0, 0, 0},
      {ekInteger, "Connect timeout", "Set the timeout to wait until a connection must be established\r\n(1000,20000)[msec]",
       1000, 20000, 10000},
      {ekInteger, "Flash timeout",
       "Specify the flash timeout, after which a response must have been received\r\n(1000,20000)[msec]", 1000, 20000,
       10000},
      {ekInteger, "Max retry", "How many times shall the driver retry on a previousely invalid flashed page\r\n(0,10)[]", 0,
       10, 5},
      {ekInteger, "Page flash delay", "Define a delay to wait after every flashed page\r\n(10,400)[msec]", 10, 400, 200},
      {ekDescription,
       "<FONT name=\"MS Sans Serif\" size=\"10pt\">Select this driver to flash the unmodified Tarvo CPU (ATMEGA 8L).</FONT>",
       "", 0, 0, 0},
  };
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    TConfigElem e{};
    e.Index = -7;
    ASSERT_EQ(drv->GetParam(i, &e), 0);
    EXPECT_EQ(e.Index, i);
    EXPECT_EQ(e.Kind, want[i].Kind);
    EXPECT_EQ(BstrToUtf8(e.Caption), want[i].Caption);
    EXPECT_EQ(BstrToUtf8(e.Hint), want[i].Hint);
    if (e.Kind == ekInteger) {
      EXPECT_EQ(e.Min, want[i].Min);
      EXPECT_EQ(e.Max, want[i].Max);
      EXPECT_EQ(e.Value, want[i].Value);
    }
    if (i == 0) {
      // The port in use is listed with its device even when it cannot be opened now.
      EXPECT_EQ(BstrToUtf8(e.Selected), "COM3 (/dev/ttyS2)");
      EXPECT_NE(BstrToUtf8(e.Items).find("COM3 (/dev/ttyS2)\r\n"), std::string::npos) << BstrToUtf8(e.Items);
    }
    // GetParam hands out newly allocated BSTRs, and the caller frees each one.
    for (BSTR s : {e.Caption, e.Hint, e.EmptyText, e.Text, e.Reserved, e.Items, e.Selected}) SysFreeString(s);
  }
  TConfigElem e{};
  // Index 6 and index -1 lie outside the six entries, and each returns 1.
  EXPECT_EQ(drv->GetParam(6, &e), 1);
  EXPECT_EQ(drv->GetParam(-1, &e), 1);

  // Values go by index, unchecked.
  SetInt(1, 25000);
  SetInt(2, 5);
  SetInt(3, 9);
  SetInt(4, 1);
  SetInt(5, 77);
  TConfigElem sel{};
  sel.Index = 0;
  sel.Selected = BstrFromUtf8("COM12");
  EXPECT_EQ(drv->SetParam(&sel), 0);
  SysFreeString(sel.Selected);
  drv->SaveConfig();
  EXPECT_EQ(sink->Calls, (std::vector<std::string>{"WriteInt ComPort=12", "WriteInt TimeoutConnect=25000",
                                                   "WriteInt TimeoutFlash=5", "WriteInt MaxRetries=9",
                                                   "WriteInt PageFlashDelay=1"}));
}

// Kind 0 empties the name. pkOther leaves it alone because no list is filled for that kind. pkCom
// gives the name part of the first COM entry, if there is one.
TEST(FirstPortName, KindsAndLists) {
  std::string name = "keep";
  FirstPortName(0, name);
  EXPECT_EQ(name, "");
  name = "keep";
  FirstPortName(pkOther, name);  // nothing fills that list
  EXPECT_EQ(name, "keep");
  name = "keep";
  FirstPortName(pkCom, name);
  EXPECT_EQ(name, ComPortList().empty() ? "keep" : PortNamePart(ComPortList().front()));
}

TEST_F(TarvoTest, IdentityAndAdvise) {
  WideString name, desc, file;
  drv->GetName(name.Out());
  drv->GetDescription(desc.Out());
  drv->GetFileName(file.Out());
  EXPECT_EQ(name.Utf8(), "Standard Tarvo Flasher");
  EXPECT_EQ(desc.Utf8(), "Select this driver to flash the unmodified Tarvo CPU (ATMEGA 8L).");
  EXPECT_EQ(file.Utf8().find('/'), std::string::npos);
  EXPECT_FALSE(file.Empty());
  EXPECT_EQ(drv->GetCapabilities(), 3);

  // Disconnecting, even without a sink, leaves the driver without one.
  EXPECT_EQ(drv->Advise(sink.Get(), 0), 1);
  EXPECT_EQ(drv->Advise(nullptr, 0), 1);
  sink->Clear();
  WriteFile(hexName, HexFile(0, Program(10)));
  drv->FileInfo(WideString(hexName).Get());
  EXPECT_TRUE(sink->Events.empty());
  EXPECT_EQ(drv->Advise(sink.Get(), 1), 0);
  drv->FileInfo(WideString(hexName).Get());
  EXPECT_EQ(sink->Logs().size(), 3u);
}

// A file built for an AVR of more than 8 KB begins with a two-word jump that the
// robot's ATmega8L does not have: it still goes, and the driver says so after its own
// lines, in the warning colour and in the status line.
TEST_F(TarvoTest, AFileForALargerAvrIsSentWithAWarning) {
  const std::string warning = "\r\nThis HEX file was built for a larger AVR: its first instruction is a ";
  const std::string advice = ", which TARVO's ATmega8L does not have. Set MCU = atmega8 in the build configuration.";
  struct Case {
    const char* Name;
    std::vector<uint8_t> First;  // the first instruction's bytes
    const char* Jump;    // null: no warning
    const char* Status;  // the status line afterwards; null: nothing new
  } cases[] = {
      {"jmp", {0x0C, 0x94, 0x46, 0x00}, "JMP", "HEX built for a larger AVR (JMP at 0); TARVO ready to start"},
      {"call with address bits", {0xFF, 0x95, 0x34, 0x12}, "CALL",
       "HEX built for a larger AVR (CALL at 0); TARVO ready to start"},
      {"rjmp", {0x12, 0xC0, 0x00, 0x00}, nullptr, nullptr},
      {"nop", {0x00, 0x00, 0x0C, 0x94}, nullptr, nullptr},
      {"ijmp", {0x09, 0x94, 0x00, 0x00}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> prog = c.First;
    const auto rest = Program(130);
    prog.insert(prog.end(), rest.begin(), rest.end());
    ASSERT_EQ(Flash(HexFile(0, prog)), 0);
    EXPECT_EQ(robot.Pages, (std::vector<int>{0, 1, 2, 255}));
    std::vector<TEvent> tail = {Log("\r\nTARVO ready to start", clBlack)};
    if (c.Jump) {
      tail.push_back(Log(warning + c.Jump + advice, clNavy));
      tail.push_back({'S', c.Status, 0});
    }
    tail.push_back({'P', "", 0});
    ASSERT_GE(sink->Events.size(), tail.size());
    EXPECT_EQ(std::vector<TEvent>(sink->Events.end() - static_cast<long>(tail.size()), sink->Events.end()), tail);
  }

  // After the words on skipped pages; and after a failure, alone in the status line.
  std::vector<uint8_t> prog = {0x0C, 0x94, 0x46, 0x00};
  // A 4-byte program is page 0 only. The differential flash after the full one skips that page,
  // and the status joins the warning with "1 page skipped".
  ASSERT_EQ(Flash(HexFile(0, prog), false), 0);
  ASSERT_EQ(Flash(HexFile(0, prog), true), 0);
  EXPECT_EQ(robot.Pages, std::vector<int>{255});
  auto events = sink->Events;
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3], Log(warning + "JMP" + advice, clNavy));
  EXPECT_EQ(events[events.size() - 2],
            (TEvent{'S', "HEX built for a larger AVR (JMP at 0); TARVO ready to start, differential: 1 page skipped",
                    0}));

  // After a refused transfer the warning still comes after the failure lines, and the status holds
  // only the warning.
  robot.Reply = [](int, int) { return std::string("ER"); };
  EXPECT_EQ(Flash(HexFile(0, prog), false), 1);
  events = sink->Events;
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[events.size() - 4], Log("\r\nTARVO dead ?!?! (Firmware damaged try again!)", clBlack));
  EXPECT_EQ(events[events.size() - 2], Log(warning + "JMP" + advice, clNavy));
  EXPECT_EQ(events.back(), (TEvent{'S', "HEX built for a larger AVR (JMP at 0)", 0}));

  // A connect that times out also ends with the warning and the status that holds only it.
  robot.SwitchOnAtMs = 1000000;  // never answers within the connect time-out
  EXPECT_EQ(Flash(HexFile(0, prog), false), 1);
  events = sink->Events;
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], Log(warning + "JMP" + advice, clNavy));
  EXPECT_EQ(events.back(), (TEvent{'S', "HEX built for a larger AVR (JMP at 0)", 0}));
}

}  // namespace
