/*
 * Tests the serial port class against a pseudo-terminal pair. Each fixture test opens the slave
 * side at k2400 in SetUp and plays the far end through PeerWrite and PeerRead on the master. The
 * fixture tests cover raw byte passage, counts and partial reads, time-outs, purging, the modem
 * line calls, formats and rates, exclusive opening, reopening, and lookup of a port name through
 * an environment variable. The standalone tests cover a closed port, open error messages, a
 * hung-up line, the device probe and line errors.
 */
#include "SerialPort.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "PortNames.h"
#include "SerialPort_testutil.h"

namespace {

// 2400 baud, 8 data bits, no parity, one stop bit.
const TSerialFormat k2400{2400, 8, TParity::None, TStopBits::One};

class SerialPtyTest : public ::testing::Test {
 protected:
  // Declared before port, so it is built first and destroyed after it, and the pair outlives the
  // open port.
  TPtyPair pty;
  TSerialPort port;
  void SetUp() override { port.Open(pty.SlavePath(), k2400); }
};

// Any byte the line translates, swallows or acts on, such as CR, LF, XON or XOFF, makes the
// strings differ.
TEST_F(SerialPtyTest, EveryByteValuePassesUnchangedBothWays) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Twice, so CR/LF, XON/XOFF and the interrupt characters appear in every position.
  all += all;

  // WriteText must report all 512 bytes as written.
  EXPECT_EQ(port.WriteText(all), all.size());
  EXPECT_EQ(pty.PeerRead(all.size()), all);

  pty.PeerWrite(all);
  std::string got(all.size(), '\0');
  EXPECT_EQ(port.ReadFor(got.data(), got.size(), 5000), all.size());
  EXPECT_EQ(got, all);
  // Exactly what was sent was read, so nothing may be left over.
  EXPECT_EQ(port.BytesWaiting(), 0u);
}

TEST_F(SerialPtyTest, CountsAndPartialReads) {
  pty.PeerWrite("TARVO OK");
  char buf[16] = {};
  // This takes the whole first message, so the counts below concern only the ten digits.
  ASSERT_EQ(port.ReadFor(buf, 8, 5000), 8u);  // wait for all of it to arrive...
  pty.PeerWrite("0123456789");
  // This one byte waits for the second message; the other nine may still be on their way.
  ASSERT_EQ(port.ReadFor(buf, 1, 5000), 1u);
  EXPECT_EQ(buf[0], '0');
  // ...then the rest waits and is read in pieces.
  for (int i = 0; i < 100 && port.BytesWaiting() < 9; ++i) port.ReadFor(buf, 0, 10);
  EXPECT_EQ(port.BytesWaiting(), 9u);
  // At most 4 bytes are taken, leaving 5 of the 9.
  EXPECT_EQ(port.ReadText(4), "1234");
  EXPECT_EQ(port.BytesWaiting(), 5u);
  EXPECT_EQ(port.ReadText(100), "56789");
  // With nothing waiting, ReadText gives an empty string and does not throw.
  EXPECT_EQ(port.ReadText(100), "");
}

TEST_F(SerialPtyTest, ReadForReturnsWhatCameWhenTheTimeOutPasses) {
  char buf[8];
  // Nothing arrives, so both a time-out of 50 and one of 0 return 0.
  EXPECT_EQ(port.ReadFor(buf, sizeof buf, 50), 0u);
  EXPECT_EQ(port.ReadFor(buf, sizeof buf, 0), 0u);
  pty.PeerWrite("OK");
  // Only 2 of the 8 requested bytes come, and ReadFor must return those 2 rather than report
  // nothing.
  EXPECT_EQ(port.ReadFor(buf, sizeof buf, 200), 2u);
  EXPECT_EQ(std::string(buf, 2), "OK");
}

TEST_F(SerialPtyTest, WaitingForInputEndsWhenItCame) {
  pty.PeerWrite("OK");
  ASSERT_TRUE(port.WaitForInput(60000));
  // A wait that ended for any reason other than arrived input fails here.
  EXPECT_GT(port.BytesWaiting(), 0u) << "the wait ended before the input came";
}

TEST_F(SerialPtyTest, PurgeDropsWaitingInput) {
  pty.PeerWrite("stale");
  char c;
  // This waits until the data begins to arrive; the loop below then waits for the other 4 bytes.
  ASSERT_EQ(port.ReadFor(&c, 1, 5000), 1u);
  for (int i = 0; i < 100 && port.BytesWaiting() < 4; ++i) port.ReadFor(&c, 0, 10);
  // With both flags set, the 4 waiting bytes must be dropped.
  port.Purge(true, true);
  EXPECT_EQ(port.BytesWaiting(), 0u);
  EXPECT_EQ(port.ReadText(10), "");
}

TEST_F(SerialPtyTest, ModemLineCallsDoNotFailOnAPseudoTerminal) {
  EXPECT_TRUE(port.SetDtr(false));
  EXPECT_TRUE(port.SetRts(false));
  EXPECT_TRUE(port.SetBreak(true));
  EXPECT_TRUE(port.SetBreak(false));
  EXPECT_TRUE(port.SetDtr(true));
  EXPECT_TRUE(port.SetRts(true));
  // The result is ignored because a pseudo terminal may not report modem inputs.
  port.ModemInputs();  // may or may not be readable, must not throw
  port.Drain();
  // After Drain no output may be pending.
  EXPECT_EQ(port.BytesToSend(), 0u);
  // Still a working line afterwards.
  port.WriteText("x");
  EXPECT_EQ(pty.PeerRead(1), "x");
}

TEST_F(SerialPtyTest, FormatsAndBaudRates) {
  for (uint32_t baud : {110u, 300u, 600u, 1200u, 2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u}) {
    SCOPED_TRACE(baud);
    EXPECT_NO_THROW(port.SetFormat({baud, 8, TParity::None, TStopBits::One}));
    // Each named rate must read back as set.
    EXPECT_EQ(port.Format().Baud, baud);
  }
  // Rates that termios has no name for go through the free-rate call.
  for (uint32_t baud : {14400u, 28800u, 56000u, 128000u}) {
    SCOPED_TRACE(baud);
    // These rates are only required not to throw; their read-back is not checked.
    EXPECT_NO_THROW(port.SetFormat({baud, 8, TParity::None, TStopBits::One}));
  }
  EXPECT_NO_THROW(port.SetFormat({9600, 7, TParity::Even, TStopBits::Two}));
  EXPECT_NO_THROW(port.SetFormat({9600, 5, TParity::Mark, TStopBits::OneAndHalf}));
  EXPECT_NO_THROW(port.SetFormat({9600, 6, TParity::Space, TStopBits::One}));
  EXPECT_NO_THROW(port.SetFormat({9600, 8, TParity::Odd, TStopBits::One}));
  // 9 data bits and baud 0 are refused with ESerialError.
  EXPECT_THROW(port.SetFormat({9600, 9, TParity::None, TStopBits::One}), ESerialError);
  EXPECT_THROW(port.SetFormat({0, 8, TParity::None, TStopBits::One}), ESerialError);
  // The last accepted format, 8 data bits from the Odd case, must still be in force.
  EXPECT_EQ(port.Format().DataBits, 8);  // a refused format leaves the last one
  // Data still passes raw after all the changes.
  port.WriteText("\r\n\x11\x13");
  EXPECT_EQ(pty.PeerRead(4), "\r\n\x11\x13");
}

TEST_F(SerialPtyTest, ASecondOpenerIsRefusedAsBusy) {
  TSerialPort second;
  try {
    second.Open(pty.SlavePath(), k2400);
    FAIL() << "second open succeeded";
  } catch (const ESerialError& e) {
    // The fixture port holds the device, so the second open fails with EBUSY and a readable
    // reason.
    EXPECT_EQ(e.Code(), EBUSY);
    EXPECT_NE(std::string(e.what()).find("in use by another program"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(second.IsOpen());
  port.Close();
  // Once the first holder closes, the same object opens without error.
  EXPECT_NO_THROW(second.Open(pty.SlavePath(), k2400));
}

TEST_F(SerialPtyTest, AFormatRefusedAtOpenLeavesThePortFree) {
  port.Close();
  EXPECT_THROW(port.Open(pty.SlavePath(), {9600, 4, TParity::None, TStopBits::One}), ESerialError);
  EXPECT_FALSE(port.IsOpen());
  // A probe result of 0 means the device is free, so the failed open must not have kept it.
  EXPECT_EQ(ProbeSerialDevice(pty.SlavePath()), 0);
  EXPECT_NO_THROW(port.Open(pty.SlavePath(), k2400));
}

TEST_F(SerialPtyTest, ReopensAndWorksAgain) {
  for (int i = 0; i < 3; ++i) {
    port.Close();
    EXPECT_FALSE(port.IsOpen());
    port.Close();  // twice is harmless
    port.Open(pty.SlavePath(), k2400);
    pty.PeerWrite("Flash");
    char buf[5];
    ASSERT_EQ(port.ReadFor(buf, 5, 5000), 5u);
    EXPECT_EQ(std::string(buf, 5), "Flash");
  }
  // Open on an already open port must succeed and leave it open.
  port.Open(pty.SlavePath(), k2400);  // open on an open port reopens
  EXPECT_TRUE(port.IsOpen());
}

TEST_F(SerialPtyTest, OpensByPortNameThroughTheEnvironment) {
  port.Close();
  ASSERT_EQ(setenv("TF_COM42", pty.SlavePath().c_str(), 1), 0);
  port.Open("COM42", k2400);
  // The variable is removed right after Open, so the lookup happens only at open and does not leak
  // into other tests.
  unsetenv("TF_COM42");
  EXPECT_EQ(port.Name(), "COM42");
  // Name keeps the name as given, while Device gives the path it resolved to.
  EXPECT_EQ(port.Device(), pty.SlavePath());
  port.WriteText("hi");
  EXPECT_EQ(pty.PeerRead(2), "hi");
}

// A closed port must throw on I/O, answer false for line calls, report -1 as its handle and return
// at once from a wait.
TEST(SerialPort, ClosedPortRefusesIoAndIgnoresLines) {
  TSerialPort port;
  char c;
  EXPECT_THROW(port.Write("x", 1), ESerialError);
  EXPECT_THROW(port.Read(&c, 1), ESerialError);
  EXPECT_THROW(port.BytesWaiting(), ESerialError);
  EXPECT_FALSE(port.SetDtr(true));
  EXPECT_FALSE(port.ModemInputs());
  EXPECT_EQ(port.WaitHandle(), -1);
  EXPECT_FALSE(port.WaitForInput(60000)) << "a port without a handle has nothing to wait on";
}

TEST(SerialPort, OpenFailuresNameThePortAndTheReason) {
  TSerialPort port;
  struct Case {
    std::string name;
    std::string expect;
  } cases[] = {
      {"/nonexistent/ttyX", "Cannot open /nonexistent/ttyX: the device does not exist"},
      {"COMX", "Cannot open COMX: there is no such port."},
      {"/dev/null", "Cannot open /dev/null: the device is not a serial port."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      port.Open(c.name, k2400);
      FAIL() << "opened";
    } catch (const ESerialError& e) {
      // Only the start of the message is compared, so any detail after the reason may vary.
      EXPECT_EQ(std::string(e.what()).substr(0, c.expect.size()), c.expect) << e.what();
    }
    // The same object is reused for every case, so each failure must leave it closed.
    EXPECT_FALSE(port.IsOpen());
  }
}

TEST(SerialPort, AVanishedPeerIsAnErrorNotASilentLine) {
  auto pty = std::make_unique<TPtyPair>();
  TSerialPort port;
  port.Open(pty->SlavePath(), k2400);
  // Destroying the pair closes the master and the kept slave descriptor.
  pty.reset();  // master gone: the line hung up
  char buf[4];
  // The read must throw, not just return 0 once the time-out passes.
  EXPECT_THROW(port.ReadFor(buf, 4, 1000), ESerialError);
}

}  // namespace

namespace {

// The probe answers 0 for a free device, EBUSY while it is open, ENOENT when it is missing and
// ENOTTY for a non-terminal.
TEST(ProbeSerialDevice, FreeBusyAndMissing) {
  TPtyPair pty;
  EXPECT_EQ(ProbeSerialDevice(pty.SlavePath()), 0);
  TSerialPort port;
  // A default-constructed format is enough to hold the device.
  port.Open(pty.SlavePath(), {});
  EXPECT_EQ(ProbeSerialDevice(pty.SlavePath()), EBUSY);
  port.Close();
  EXPECT_EQ(ProbeSerialDevice(pty.SlavePath()), 0);
  EXPECT_EQ(ProbeSerialDevice("/nonexistent/tty"), ENOENT);
  EXPECT_EQ(ProbeSerialDevice("/dev/null"), ENOTTY);
}

}  // namespace

namespace {

TEST(SerialPort, LineErrorsAreNoneOnAPseudoTerminal) {
  TPtyPair pty;
  TSerialPort port;
  // The closed port already answers 0, and so does the open one after data has arrived.
  EXPECT_EQ(port.TakeLineErrors(), 0u);
  port.Open(pty.SlavePath(), {});
  pty.PeerWrite("data");
  EXPECT_EQ(port.TakeLineErrors(), 0u);
}

}  // namespace
