/*
 * Tests the address-to-register mapping, how THwDirectInOut fails when its device cannot be opened
 * or is already held, and the default device path for a port number.
 */
#include "uInpOut32.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Covers each base's first and last register, the addresses just outside a range, 0, and an
// unrelated base.
TEST(LptRegisterOfAddress, BasesAndOffsets) {
  struct Case {
    uint16_t port;
    int reg;
  } cases[] = {{0x378, 0}, {0x379, 1}, {0x37A, 2}, {0x37B, -1}, {0x377, -1}, {0x278, 0},
               {0x27A, 2}, {0x3BC, 0}, {0x3BE, 2}, {0x3F8, -1}, {0, -1}};
  for (const auto& c : cases) EXPECT_EQ(LptRegisterOfAddress(c.port), c.reg) << std::hex << c.port;
}

struct OpenCase {
  int lpt;
  std::string device;
  std::string message;
};

// Three ways to fail: a missing path, a device that rejects PPCLAIM, and a port number with no
// device at all.
TEST(THwDirectInOut, APortThatDoesNotOpenIsUnusableWithAReason) {
  OpenCase cases[] = {
      {1, "/nonexistent/parport0", "Cannot open LPT1 (/nonexistent/parport0): the device does not exist"},
      {2, "/dev/null", "Cannot open LPT2 (/dev/null): the device is not a parallel port."},
      {9, "", "Cannot open LPT9: there is no such port."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    THwDirectInOut io(c.lpt, c.device);
    EXPECT_EQ(io.OpenDriver(), 10);
    EXPECT_FALSE(io.IsUsable());
    // Only the prefix is compared, so any detail appended after the message does not matter.
    EXPECT_EQ(io.LastError().substr(0, c.message.size()), c.message) << io.LastError();
    uint8_t v = 0x5A;
    EXPECT_EQ(io.PortOut(kLptBaseAddress, 0xFF), 1);
    EXPECT_EQ(io.PortIn(kLptBaseAddress + 1, v), 1);
    EXPECT_EQ(v, 0x5A);  // untouched when not usable
    io.CloseDriver();    // harmless when closed
  }
}

TEST(THwDirectInOut, AHeldPortIsReportedInUse) {
  std::string path = (std::filesystem::temp_directory_path() / "tf-parport-XXXXXX").string();
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  // A lock on an ordinary temporary file is enough, because OpenDriver tries the lock before
  // PPCLAIM and reports the port busy.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  THwDirectInOut io(1, path);
  EXPECT_EQ(io.OpenDriver(), 10);
  EXPECT_NE(io.LastError().find("in use by another program"), std::string::npos) << io.LastError();
  close(fd);
  unlink(path.c_str());
}

TEST(THwDirectInOut, DefaultDeviceFollowsThePortNumber) {
  // Port numbers count from 1 and parport devices from 0.
  EXPECT_EQ(THwDirectInOut().Device(), "/dev/parport0");
  EXPECT_EQ(THwDirectInOut(3).Device(), "/dev/parport2");
}

}  // namespace
