/*
 * Tests the name map in both directions, the environment overrides and the exact wording of the
 * open-error texts. The texts are built with a given group and user, so they do not depend on the
 * machine's accounts.
 */
#include "PortNames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace {

TEST(PortNames, NameMapBothWays) {
  struct Case {
    const char* name;
    const char* device;
    int com;
  } cases[] = {
      {"COM1", "/dev/ttyS0", 1},     {"COM32", "/dev/ttyS31", 32},   {"COM33", "/dev/ttyUSB0", 33},
      {"com34", "/dev/ttyUSB1", 34}, {"COM64", "/dev/ttyUSB31", 64}, {"COM65", "/dev/ttyACM0", 65},
      {"COM99", "/dev/ttyACM34", 99},
  };
  // Unsets TF_COM1 so an override in the test's environment cannot change COM1's device.
  unsetenv("TF_COM1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PortDevice(c.name), c.device);
    EXPECT_EQ(ComNumberOfDevice(c.device), c.com);
  }
  EXPECT_EQ(PortDevice("LPT1"), "/dev/parport0");
  EXPECT_EQ(PortDevice("lpt3"), "/dev/parport2");
  EXPECT_EQ(LptNumberOfDevice("/dev/parport1"), 2);
  // Each name fails for a different reason: out of range, leading zero, no number, trailing junk,
  // text before the prefix, or empty.
  for (const char* bad : {"COM0", "COM100", "COM01", "COM", "LPT4", "LPT0", "COM1x", "XCOM1", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(PortDevice(bad), "");
    EXPECT_EQ(ParsePortName(bad).Type, TPortType::None);
  }
  // Indexes past a family's count, a bare prefix, a leading zero and an unknown family all map to
  // neither a COM nor an LPT number.
  for (const char* none : {"/dev/ttyUSB32", "/dev/ttyACM35", "/dev/ttyS", "/dev/ttyS01", "/dev/pts/3", "/dev/parport3"})
    EXPECT_EQ(ComNumberOfDevice(none) + LptNumberOfDevice(none), 0) << none;
  EXPECT_EQ(PortDevice("/dev/pts/7"), "/dev/pts/7");
  EXPECT_EQ(PortName(ParsePortName("com7")), "COM7");
}

TEST(PortNames, EnvironmentOverridesTheMap) {
  setenv("TF_COM3", "/tmp/fake-tty", 1);
  EXPECT_EQ(PortDevice("COM3"), "/tmp/fake-tty");
  EXPECT_EQ(StandardPortDevice({TPortType::Com, 3}), "/dev/ttyS2");
  // A set but empty variable must fall back to the fixed map, just as an unset one does.
  setenv("TF_COM3", "", 1);  // empty counts as unset
  EXPECT_EQ(PortDevice("COM3"), "/dev/ttyS2");
  unsetenv("TF_COM3");
  setenv("TF_LPT2", "/tmp/fake-parport", 1);
  EXPECT_EQ(PortDevice("LPT2"), "/tmp/fake-parport");
  EXPECT_EQ(PortDevice("LPT1"), "/dev/parport0");
  unsetenv("TF_LPT2");
  EXPECT_EQ(PortDevice("LPT2"), "/dev/parport1");
}

TEST(PortNames, OpenErrorTexts) {
  EXPECT_EQ(PortOpenErrorText("COM33", "/dev/ttyUSB0", EACCES, "dialout", "ann"),
            "Cannot open COM33 (/dev/ttyUSB0): permission denied. The device belongs to the group "
            "\"dialout\": join it with \"sudo usermod -a -G dialout ann\" and log in again.");
  EXPECT_NE(PortOpenErrorText("COM1", "/dev/ttyS0", EPERM, "uucp", "bob").find("\"uucp\": join it with \"sudo usermod -a -G uucp bob\""),
            std::string::npos);
  EXPECT_EQ(PortOpenErrorText("COM1", "/dev/ttyS0", EACCES, "", "bob"),
            "Cannot open COM1 (/dev/ttyS0): permission denied.");
  EXPECT_EQ(PortOpenErrorText("COM2", "/dev/ttyS1", EBUSY, "", ""),
            "Cannot open COM2 (/dev/ttyS1): the port is in use by another program.");
  // When the name is already the device path, the path is not repeated in parentheses.
  EXPECT_EQ(PortOpenErrorText("/dev/ttyS1", "/dev/ttyS1", EWOULDBLOCK, "", ""),
            "Cannot open /dev/ttyS1: the port is in use by another program.");
  EXPECT_EQ(PortOpenErrorText("COM5", "", 0, "", ""), "Cannot open COM5: there is no such port.");
  // Errors without their own wording fall back to the system's strerror text plus a period.
  EXPECT_EQ(PortOpenErrorText("COM1", "/dev/ttyS0", EIO, "", ""),
            "Cannot open COM1 (/dev/ttyS0): Input/output error.");
}

}  // namespace
