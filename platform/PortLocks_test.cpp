/*
 * Checks LocksHeldBy against hand-written text in the form of /proc/locks, then
 * PortLockedByThisProcess against a real pseudo terminal. A line counts only when it is a held
 * lock, not a "->" waiter, and only when its pid, hex major:minor and decimal inode all match. Any
 * device field the kernel would not print makes the line not match.
 */
#include "PortLocks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

TEST(PortLocks, LocksOfThisProcessAreFoundByDeviceAndInode) {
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
  // Pid 900 holds a POSIX lock on 08:02:5555, so asking for inode 555 must not match.
  EXPECT_FALSE(LocksHeldBy(locks, 900, 8, 2, 555));
  EXPECT_FALSE(LocksHeldBy("garbage\n1:\n", 4711, 0, 0x1a, 7));

  // A place the kernel would not write is no lock of the port.
  for (const char* where : {"-0:1a:7", "+0:1a:7", "0x0:1a:7", "00:1a:7x", "00:1a:", "00::7", ":1a:7", "00:1a",
                            "10000000000000000:1a:7", "00:1a:-7"}) {
    const std::string line = std::string("1: FLOCK  ADVISORY  WRITE 4711 ") + where + " 0 EOF\n";
    EXPECT_FALSE(LocksHeldBy(line, 4711, 0, 0x1a, 7)) << where;
  }
  // Major and minor are read as hex in either case, and the inode may carry leading zeros, so
  // 0:1A:007 is 0, 0x1a, 7.
  EXPECT_TRUE(LocksHeldBy("1: FLOCK  ADVISORY  WRITE 4711 0:1A:007 0 EOF\n", 4711, 0, 0x1a, 7));

  // A real pseudo terminal, locked the way the serial layer locks a port.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // An open descriptor alone is no lock; only the flock on the next line makes one.
  EXPECT_FALSE(PortLockedByThisProcess(slave));
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(PortLockedByThisProcess(slave));
  ::close(fd);
  // Closing the only descriptor that holds the flock releases it.
  EXPECT_FALSE(PortLockedByThisProcess(slave));
  ::close(master);
  EXPECT_FALSE(PortLockedByThisProcess(""));
}

}  // namespace
