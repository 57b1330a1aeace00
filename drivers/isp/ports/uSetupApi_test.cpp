/*
 * Tests EnumPortDevices against a fake sysfs tree from TFakeSysTree, checking which ttys count as
 * hardware, the order of the result, how descriptions are cleaned, and the TF_COMn and TF_LPTn
 * overrides. EnumPortDevices reads the overrides from the process environment, so each test starts
 * and ends with them removed, and a leftover variable cannot leak into another test. Override
 * targets use TPtyPair's SlavePath, a path that exists, because variables naming missing paths are
 * ignored.
 */
#include "uSetupApi.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "SerialPort_testutil.h"
#include "uSetupApi_testutil.h"

namespace {

void ClearComOverrides() {
  // Unsets TF_COM1..99 and TF_LPT1..3 so that no override from the shell or an earlier test
  // reaches EnumPortDevices.
  for (int n = 1; n <= 99; ++n) unsetenv(("TF_COM" + std::to_string(n)).c_str());
  for (int n = 1; n <= 3; ++n) unsetenv(("TF_LPT" + std::to_string(n)).c_str());
}

class EnumPortDevicesTest : public ::testing::Test {
 protected:
  TFakeSysTree sys;
  // Clearing in both SetUp and TearDown keeps each test's setenv calls inside that test.
  void SetUp() override { ClearComOverrides(); }
  void TearDown() override { ClearComOverrides(); }
};

// ttyS1 (type 0), tty0 and ttyS5 (no device link) and ttyXRUSB0 (no COM number) are left out; the
// rest come out by COM number, not by the order they were added.
TEST_F(EnumPortDevicesTest, ListsPortsWithHardwareBehindThemInNumberOrder) {
  sys.AddUsb("ttyUSB0", "FT232R USB UART");
  sys.AddUart("ttyS1", 0);  // legacy port without a UART
  sys.AddUart("ttyS2", 4);
  sys.AddUart("ttyS0", 4);
  // The quotes come out as single quotes, because ReadAttribute rewrites them.
  sys.AddUsb("ttyACM1", "Arduino \"Uno\"");
  sys.AddVirtualTty("tty0");
  sys.AddVirtualTty("ttyS5");  // no device link
  sys.AddUsb("ttyXRUSB0", "Exar");  // a tty the name map has no COM number for
  sys.AddParport("parport1");
  sys.AddParport("parport0");

  auto devs = EnumPortDevices(sys.Root());
  std::vector<std::string> names;
  for (const auto& d : devs) names.push_back(d.FriendlyName);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "COM1: Serial port (/dev/ttyS0)",
                       "COM3: Serial port (/dev/ttyS2)",
                       "COM33: FT232R USB UART (/dev/ttyUSB0)",
                       "COM66: Arduino 'Uno' (/dev/ttyACM1)",
                       "LPT1: Parallel port (/dev/parport0)",
                       "LPT2: Parallel port (/dev/parport1)",
                   }));
  // devs[2] is ttyUSB0, the third serial port, and devs[4] is LPT1, the first parallel port.
  ASSERT_EQ(devs.size(), 6u);
  EXPECT_EQ(devs[2].Device, "/dev/ttyUSB0");
  EXPECT_EQ(devs[2].Description, "FT232R USB UART");
  EXPECT_EQ(devs[2].DeviceType, kDeviceTypeSerial);
  EXPECT_EQ(devs[4].DeviceType, kDeviceTypeParallel);
}

TEST_F(EnumPortDevicesTest, EnvironmentNamesReplaceAndAddPorts) {
  TPtyPair pty;
  sys.AddUart("ttyS0", 4);
  sys.AddUart("ttyS1", 4);
  setenv("TF_COM1", pty.SlavePath().c_str(), 1);       // takes COM1 from ttyS0
  setenv("TF_COM9", "/nonexistent/tty", 1);            // a device that is not there
  setenv("TF_COM12", pty.SlavePath().c_str(), 1);

  // The pty appears under both COM1 and COM12: claiming keeps only sysfs ttys from repeating an
  // override's file, not one override from repeating another.
  std::vector<std::string> names;
  for (const auto& d : EnumPortDevices(sys.Root())) names.push_back(d.FriendlyName);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "COM1: Serial port (" + pty.SlavePath() + ")",
                       "COM2: Serial port (/dev/ttyS1)",
                       "COM12: Serial port (" + pty.SlavePath() + ")",
                   }));
}

TEST_F(EnumPortDevicesTest, EnvironmentNamesParallelPortsToo) {
  TPtyPair pty;
  sys.AddParport("parport0");
  sys.AddParport("parport1");
  // LPT2 goes to the override and parport1 is dropped; TF_LPT3 names a missing path and adds
  // nothing.
  setenv("TF_LPT2", pty.SlavePath().c_str(), 1);  // takes LPT2 from parport1
  setenv("TF_LPT3", "/nonexistent/parport", 1);
  std::vector<std::string> names;
  for (const auto& d : EnumPortDevices(sys.Root())) names.push_back(d.FriendlyName);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "LPT1: Parallel port (/dev/parport0)",
                       "LPT2: Parallel port (" + pty.SlavePath() + ")",
                   }));
}

TEST_F(EnumPortDevicesTest, AMissingTreeGivesNoPorts) {
  // A root with no sys directory leaves both directory scans empty.
  EXPECT_TRUE(EnumPortDevices(sys.Root() + "/nothing").empty());
}

}  // namespace
