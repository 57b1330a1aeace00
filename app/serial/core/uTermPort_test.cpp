#include "uTermPort.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

TEST(TermPort, StoredIndicesMapToTheFormatOrAreRefused) {
  using O = std::optional<int>;
  struct Case {
    TTermPortIndices in;
    uint32_t baud;
    int dataBits;
    TStopBits stop;
    const char* error;  // part of the message, or nullptr when the port can open
  } cases[] = {
      {{1, {}, {}, {}}, 2400, 8, TStopBits::One, nullptr},
      {{3, O(13), O(4), O(0)}, 115200, 8, TStopBits::One, nullptr},
      {{1, O(1), O(1), O(2)}, 110, 5, TStopBits::Two, nullptr},
      {{1, O(15), O(3), {}}, 256000, 7, TStopBits::One, nullptr},
      {{1, O(8), {}, {}}, 14400, 8, TStopBits::One, nullptr},
      {{2, O(0), {}, {}}, 0, 0, TStopBits::One, "Cannot open COM2: the stored baud rate index 0 stands"},
      {{1, O(16), {}, {}}, 0, 0, TStopBits::One, "baud rate index 16 is outside"},
      {{1, O(-1), {}, {}}, 0, 0, TStopBits::One, "baud rate index -1 is outside"},
      {{1, {}, O(0), {}}, 0, 0, TStopBits::One, "data bits index 0 means 4 data bits"},
      {{1, {}, O(5), {}}, 0, 0, TStopBits::One, "data bits index 5 is outside"},
      {{1, {}, {}, O(1)}, 0, 0, TStopBits::One, "stop bits index 1 means 1.5 stop bits"},
      {{1, {}, {}, O(7)}, 0, 0, TStopBits::One, "stop bits index 7 is outside"},
  };
  for (const auto& c : cases) {
    TTermPortChoice got = TermPortFromIndices(c.in);
    EXPECT_EQ(got.Name, "COM" + std::to_string(c.in.Port));
    if (c.error) {
      EXPECT_NE(got.Error.find(c.error), std::string::npos) << got.Error;
      continue;
    }
    EXPECT_EQ(got.Error, "");
    EXPECT_EQ(got.Format.Baud, c.baud);
    EXPECT_EQ(got.Format.DataBits, c.dataBits);
    EXPECT_EQ(got.Format.StopBits, c.stop);
    EXPECT_EQ(got.Format.Parity, TParity::None);
  }
}

}  // namespace

namespace {

TEST(TermPort, LocksOfThisProcessAreFoundByDeviceAndInode) {
  const std::string locks =
      "1: POSIX  ADVISORY  WRITE 900 08:02:5555 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 4711 00:1a:7 0 EOF\n"
      "2: -> FLOCK  ADVISORY  WRITE 4711 00:1b:9 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 4711 00:1b:70 0 EOF\n";
  EXPECT_TRUE(LocksHeldBy(locks, 4711, 0, 0x1a, 7));
  EXPECT_TRUE(LocksHeldBy(locks, 4711, 0, 0x1b, 70));
  EXPECT_FALSE(LocksHeldBy(locks, 4711, 0, 0x1b, 9)) << "a waiter holds nothing";
  EXPECT_FALSE(LocksHeldBy(locks, 4712, 0, 0x1a, 7)) << "another process";
  EXPECT_FALSE(LocksHeldBy(locks, 4711, 0, 0x1a, 70));
  EXPECT_FALSE(LocksHeldBy(locks, 900, 8, 2, 555));
  EXPECT_FALSE(LocksHeldBy("garbage\n1:\n", 4711, 0, 0x1a, 7));

  // A real pseudo terminal, locked the way the serial layer locks a port.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(PortLockedByThisProcess(slave));
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(PortLockedByThisProcess(slave));
  ::close(fd);
  EXPECT_FALSE(PortLockedByThisProcess(slave));
  ::close(master);
  EXPECT_FALSE(PortLockedByThisProcess(""));
}

}  // namespace
