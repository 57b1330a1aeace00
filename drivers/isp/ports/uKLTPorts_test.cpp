/*
 * Tests the number scanner, how display names become list lines, the characters PortNumber reads,
 * and the port lists built from a fake /sys tree and from TF_COMn overrides. The fixture clears
 * TF_COM1 to TF_COM99 around each test. It ends by refreshing from a path that holds no devices,
 * so later tests do not see this test's lists.
 */
#include "uKLTPorts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "SerialPort.h"
#include "SerialPort_testutil.h"
#include "uSetupApi.h"
#include "uSetupApi_testutil.h"

namespace {

// Each case starts with value 7 and the given cursor, so a failing scan must leave both exactly as
// they were.
TEST(ScanDecimalWord, Cases) {
  struct Case {
    std::string text;
    size_t start;
    bool ok;
    uint16_t value;
    size_t cursor;
  } cases[] = {
      {"  42)", 0, true, 42, 4},
      {"(COM1)", 4, true, 1, 5},
      {"12345x", 0, true, 12345, 5},
      {"99999", 0, true, 34463, 5},  // kept to 16 bits
      {"00042", 0, true, 42, 5},
      {"123456", 0, false, 7, 0},    // a sixth digit
      {"  ", 0, false, 7, 0},
      {"", 0, false, 7, 0},
      {"\t1", 0, false, 7, 0},       // only the blank is skipped
      {"x1", 0, false, 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    size_t cursor = c.start;
    uint16_t value = 7;
    EXPECT_EQ(ScanDecimalWord(c.text, cursor, value), c.ok);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(cursor, c.ok ? c.cursor : c.start);
  }
}

// Only the first COM or LPT in the name counts: when no number follows it, the line is empty even
// if a later occurrence has one.
TEST(PortLines, TheFirstNameInTheDisplayNameCounts) {
  EXPECT_EQ(ComPortLine("Communications Port (COM1)"), "COM1=\"Communications Port (COM1)\"");
  EXPECT_EQ(ComPortLine("COMPAQ Modem (COM3)"), "");  // the first COM has no number
  EXPECT_EQ(ComPortLine("usb serial (com4)"), "");    // upper case only
  EXPECT_EQ(ComPortLine("COM  12 x"), "COM12=\"COM  12 x\"");
  EXPECT_EQ(ComPortLine("LPT1: Parallel port (/dev/parport0)"), "");
  EXPECT_EQ(LptPortLine("Printer Port (LPT1)", kDeviceTypeParallel), "LPT1=\"Printer Port (LPT1)\"");
  EXPECT_EQ(LptPortLine("ECP Printer Port", kDeviceTypeParallel), "");
  // A serial-typed device still gives an LPT line when its name says LPT, while a COM name yields
  // none.
  EXPECT_EQ(LptPortLine("Adapter LPT2", kDeviceTypeSerial), "LPT2=\"Adapter LPT2\"");
  EXPECT_EQ(LptPortLine("COM1: Serial port (/dev/ttyS0)", kDeviceTypeSerial), "");
}

TEST(PortNumber, FourthAndFifthCharacters) {
  struct Case {
    const char* name;
    int number;
  } cases[] = {{"COM12", 12}, {"LPT1", 1}, {"COM123", 12}, {"COM", 0}, {"COMx1", 0},
               {"COM1x", 0},  {"", 0},     {"com7", 7},    {"COM-1", 0}};
  for (const auto& c : cases) EXPECT_EQ(PortNumber(c.name), c.number) << c.name;
}

// Unsets every TF_COMn that could point a COM name at a device, so overrides set in one test never
// reach the next.
void ClearComOverrides() {
  for (int n = 1; n <= 99; ++n) unsetenv(("TF_COM" + std::to_string(n)).c_str());
}

class PortListsTest : public ::testing::Test {
 protected:
  TFakeSysTree sys;
  void SetUp() override { ClearComOverrides(); }
  void TearDown() override {
    ClearComOverrides();
    RefreshPortLists(sys.Root() + "/none");  // leave empty lists, not the fake ones
  }
};

TEST_F(PortListsTest, RefreshFillsTheListsAndKindsFollowThem) {
  sys.AddUart("ttyS0", 4);
  sys.AddUsb("ttyUSB2", "CP2102");
  sys.AddParport("parport0");
  RefreshPortLists(sys.Root());

  EXPECT_EQ(ComPortList(), (TPortList{"COM1=\"COM1: Serial port (/dev/ttyS0)\"",
                                      "COM35=\"COM35: CP2102 (/dev/ttyUSB2)\""}));
  EXPECT_TRUE(OtherPortList().empty());
  EXPECT_EQ(LptPortList(), (TPortList{"LPT1=\"LPT1: Parallel port (/dev/parport0)\""}));

  struct Case {
    const char* name;
    int kind;
  } kinds[] = {{"COM1", 2}, {"com1", 2}, {"COM35", 2}, {"lpt1", 1}, {"COM2", 0}, {"LPT2", 0}, {"COM", 0}};
  // Kinds ignore case, and a name missing from the lists, or lacking a number, gives 0.
  for (const auto& k : kinds) EXPECT_EQ(PortKind(k.name), k.kind) << k.name;

  // The stale entry shows that GetComPortList replaces the list's contents instead of appending to
  // them.
  TPortList list{"stale"};
  GetComPortList(list, false, true);
  EXPECT_EQ(list, (TPortList{"COM1", "COM35"}));
  GetLptPortList(list, false, false);
  EXPECT_EQ(list, LptPortList());

  // A refresh forgets what is gone.
  TFakeSysTree empty;
  // A refresh from a tree without devices empties the lists, so a port seen earlier is no longer
  // known.
  RefreshPortLists(empty.Root());
  EXPECT_TRUE(ComPortList().empty());
  EXPECT_EQ(PortKind("COM1"), 0);
}

TEST_F(PortListsTest, OpenableOnlyKeepsThePortsThatOpenNow) {
  // Three COM overrides: a free pseudo terminal, one already held open by holder, and a plain file
  // that is no terminal.
  TPtyPair freePty, busyPty;
  TSerialPort holder;
  holder.Open(busyPty.SlavePath(), {});
  std::string plainFile = sys.Root() + "/not-a-tty";
  std::ofstream(plainFile) << "x";
  setenv("TF_COM5", freePty.SlavePath().c_str(), 1);
  setenv("TF_COM6", busyPty.SlavePath().c_str(), 1);
  setenv("TF_COM7", plainFile.c_str(), 1);
  RefreshPortLists(sys.Root());

  TPortList list;
  GetComPortList(list, false, true);
  // Unfiltered, all three overrides appear, whether or not they can be opened.
  EXPECT_EQ(list, (TPortList{"COM5", "COM6", "COM7"}));
  GetComPortList(list, true, true);
  EXPECT_EQ(list, (TPortList{"COM5"}));
  EXPECT_TRUE(CanOpenPort("com5"));
  EXPECT_FALSE(CanOpenPort("COM6"));
  // A name without a number is refused as well.
  EXPECT_FALSE(CanOpenPort("COMX"));

  holder.Close();
  // Once the holder closes, the port that was busy opens.
  EXPECT_TRUE(CanOpenPort("COM6"));
  // Probing leaves the port free for the next opener.
  EXPECT_NO_THROW(holder.Open("COM5", {}));
}

}  // namespace
