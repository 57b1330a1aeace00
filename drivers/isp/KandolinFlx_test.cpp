// The real plug-in, loaded by the driver manager as the program loads it, programming a
// simulated chip through the real serial and parallel port layers, with programs made
// by the AVR tool chain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "FlxTestKit_testutil.h"
#include "SerialPort.h"
#include "SerialPort_testutil.h"
#include "TestSupport_testutil.h"
#include "isp_ioctl_testutil.h"
#include "isp_testutil.h"
#include "uAVR_at90.h"
#include "uFlashDriver.h"
#include "uFlashDrivers.h"
#include "uFlashHost.h"
#include "uTermPort.h"

using namespace isp_test;
using flxkit::TRecordingHost;

namespace {

// Path of the built plug-in; each TLoadedPlugin copies it into a fresh module folder, so the built
// file is never loaded from its build location.
const std::string kPlugin = std::string(TF_BIN_DIR) + "/Kandolin.flx";

// Runs the command through the shell with stderr merged into stdout, so a failing tool's messages
// end up in out. The result is the raw pclose status, or -1 if popen fails, and callers treat
// anything but 0 as failure.
int Shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int rc = pclose(p);
  if (out) *out = text;
  return rc;
}

// The HEX file of testdata/fill.c for an MCU and the image srec_cat makes of it.
std::string BuildFill(const std::string& mcu, int blocks, const std::string& dir, std::string& hex,
                      std::vector<uint8_t>& image) {
  // Each tool writes beside the others in dir, named after the MCU, for example dir/atmega8.elf,
  // dir/atmega8.hex and dir/atmega8.bin.
  const std::string elf = dir + "/" + mcu + ".elf", bin = dir + "/" + mcu + ".bin";
  hex = dir + "/" + mcu + ".hex";
  std::string out;
  // The tools are chained with &&, so the first one that fails stops the chain. objcopy's -R
  // .eeprom keeps EEPROM data out of the HEX file, so only flash contents reach the driver and the
  // binary image that the tests compare from flash address 0.
  std::string cmd = "avr-gcc -mmcu=" + mcu + " -Os -DFILL_BLOCKS=" + std::to_string(blocks) + " -o '" + elf + "' '" +
                    TF_TEST_SOURCE_DIR "/testdata/fill.c' && avr-objcopy -O ihex -R .eeprom '" + elf + "' '" + hex +
                    "' && srec_cat '" + hex + "' -intel -o '" + bin + "' -binary";
  // On failure the tools' output is the result and image is left as it was; an empty result means
  // success.
  if (Shell(cmd, &out) != 0) return out;
  std::string bytes = ReadFileText(bin);
  image.assign(bytes.begin(), bytes.end());
  return {};
}

// The plug-in beside its database in a module folder, listed and activated by the
// driver manager, whose host keeps the driver's settings.
struct TLoadedPlugin {
  // Member order matters: dir must exist before the constructor builds the module folder inside
  // it, and host must exist before the settings are stored in it.
  TTempDir dir;
  ComPtr<TRecordingHost> host{new TRecordingHost};
  ComPtr<IFlashDrivers> mgr;
  ComPtr<IFlashDriver> drv;
  std::string error;

  // Any failed step returns early and leaves drv null; each test asserts p.drv before using it. An
  // empty port name still yields a driver, as the export test shows.
  TLoadedPlugin(const std::string& port, int speed = 0) {
    const std::string modules = dir.File("modules");
    std::filesystem::create_directory(modules);
    // The signature database is copied beside the plug-in in the same folder that the manager is
    // given.
    std::filesystem::copy_file(kPlugin, modules + "/Kandolin.flx");
    std::filesystem::copy_file(std::string(TF_BIN_DIR) + "/CpuSignatures.xml", modules + "/CpuSignatures.xml");
    // The port and speed are stored in the host before the manager exists, so they are in place
    // from its first call into the host.
    host->Strs["PortName"] = port;
    host->Ints["Speed"] = speed;
    if (NewFlashDriversFrom(modules, nullptr, host.Get(), mgr.Put()) != S_OK) return;
    if (mgr->SelectDriver(WideString(std::string_view("ISP serial/parallel Flasher")).Get()) != 0) return;
    mgr->GetActiveDriver(drv.Put());
  }
  // The driver reference is released before UnloadAll, so no reference into the plug-in outlives
  // the unloading of its modules.
  ~TLoadedPlugin() {
    drv = nullptr;
    if (mgr) mgr->UnloadAll();
  }
  // As the program flashes, which notes the driver's name.
  int32_t Flash(const std::string& file) { return DriverFlash(drv.Get(), file, false); }
};

// One simulated chip behind the dongle on COM6 (a pseudo terminal) and on LPT1 (a file).
struct TDongle {
  // Members are built in declaration order: avr comes before com and lpt, which hold it, and dir
  // comes before lptFile, which is a path inside it.
  TTempDir dir;
  TPtyPair pty;
  TSimAvr avr;
  TSimComWiring com{avr};
  TSimLptWiring lpt{avr};
  std::string lptFile = dir.File("parport");
  std::unique_ptr<TIoctlDongle> comHook, lptHook;

  // The LPT file is created empty before its hook is attached. The environment variables point the
  // names COM6 and LPT1 at the pty slave and at that file, overwriting any earlier values; the
  // destructor removes them so later tests see no stale paths.
  explicit TDongle(const TAvrChip& chip) : avr(chip, SteadySimClock()) {
    WriteFileText(lptFile, "");
    comHook = std::make_unique<TIoctlDongle>(pty.SlavePath(), &com, nullptr);
    lptHook = std::make_unique<TIoctlDongle>(lptFile, nullptr, &lpt);
    setenv("TF_COM6", pty.SlavePath().c_str(), 1);
    setenv("TF_LPT1", lptFile.c_str(), 1);
  }
  ~TDongle() {
    unsetenv("TF_COM6");
    unsetenv("TF_LPT1");
  }
};

// Replaces the run of digits just before the first " byte/sec" with N. For example, "4096
// byte/sec\r\n" becomes "N byte/sec\r\n". Text without that phrase comes back unchanged.
std::string Masked(std::string text) {
  // Rates depend on the machine.
  size_t at = text.find(" byte/sec");
  if (at == std::string::npos) return text;
  size_t start = at;
  while (start > 0 && isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
  return text.substr(0, start) + "N" + text.substr(at);
}

}  // namespace

// Checks that the plug-in exports only FlxInterface and that no needed library's name contains
// "Qt". It then loads the plug-in with no port and checks that the driver reports its bare file
// name, without the module folder.
TEST(KandolinPlugin, ExportsOnlyItsEntryPointAndNoQt) {
  EXPECT_EQ(flxkit::ExportedSymbols(kPlugin), std::vector<std::string>{"FlxInterface"});
  const std::string needs = flxkit::NeededLibraries(kPlugin);
  ASSERT_FALSE(needs.empty());
  EXPECT_EQ(needs.find("Qt"), std::string::npos) << needs;
  EXPECT_TRUE(std::filesystem::exists(std::string(TF_BIN_DIR) + "/CpuSignatures.xml"));
  TLoadedPlugin p("");
  ASSERT_TRUE(p.drv);
  WideString file;
  p.drv->GetFileName(file.Out());
  EXPECT_EQ(file.Utf8(), "Kandolin.flx");
}

// One row of the table: the avr-gcc MCU name, avrdude's description of the part, the FILL_BLOCKS
// value for fill.c, and the port name.
struct TFlashCase {
  const char* mcu;
  const char* desc;
  int blocks;
  const char* port;
  bool thenNoChip = false;  // a flash that finds no chip follows; its search lasts seconds
};

class KandolinEndToEndTable : public ::testing::TestWithParam<TFlashCase> {};

// For each row it builds a real program, flashes it through the named port, and checks the
// simulated chip's memory and counters.
TEST_P(KandolinEndToEndTable, WritesAndVerifiesAProgramOfTheToolChain) {
  const TFlashCase& c = GetParam();
  TAvrChip chip = AvrChipFacts(c.mcu, c.desc);
  TDongle dongle(chip);
  TTempDir build;
  std::string hex;
  std::vector<uint8_t> image;
  ASSERT_EQ(BuildFill(c.mcu, c.blocks, build.Path(), hex, image), "");
  // The image must fit into the chip's flash, or the tail check below would count a negative
  // number of bytes.
  ASSERT_LE(image.size(), chip.FlashBytes);
  TLoadedPlugin p(c.port);
  ASSERT_TRUE(p.drv);
  ASSERT_EQ(p.Flash(hex), 0) << p.host->LogText();
  const std::string log = p.host->LogText();
  EXPECT_NE(log.find("Connected and Ready.\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Meta stream and flash is equal.\r\n"), std::string::npos) << log;
  // The program must sit at address 0. Every byte after it must still read 0xFF; for an 8192-byte
  // flash and a 1000-byte image, that is 7192 bytes.
  ASSERT_EQ(std::vector<uint8_t>(dongle.avr.Flash.begin(), dongle.avr.Flash.begin() + image.size()), image);
  EXPECT_EQ(std::count(dongle.avr.Flash.begin() + image.size(), dongle.avr.Flash.end(), 0xFF),
            static_cast<long>(chip.FlashBytes - image.size()));
  // The streamed front() is evaluated only when the check fails, which is when Violations is
  // non-empty.
  EXPECT_TRUE(dongle.avr.Violations.empty()) << dongle.avr.Violations.front();
  EXPECT_EQ(dongle.avr.FuseWrites + dongle.avr.LockWrites + dongle.avr.EepromWrites, 0);
  // Exactly one chip erase, and no fuse, lock or EEPROM writes: the driver may touch only flash.
  EXPECT_EQ(dongle.avr.Erases, 1);
  // The hook of the port in use must have seen calls, so the traffic went through the real port
  // layer rather than some other route.
  EXPECT_GT((c.port[0] == 'C' ? dongle.comHook : dongle.lptHook)->Calls(), 0);
  if (c.port[0] == 'C') {
    // The written chip keeps the port, and the terminal says which driver holds it.
    TSerialPort terminal;
    try {
      terminal.Open(c.port, TSerialFormat{});
      ADD_FAILURE() << "the terminal had the port of the driver";
    } catch (const ESerialError& e) {
      EXPECT_EQ(TermPortOpenErrorText(e, c.port, LastFlashDriverName()),
                "Cannot open " + std::string(c.port) + " (" + dongle.pty.SlavePath() +
                    "): the port is in use by the flash driver \"ISP serial/parallel Flasher\".");
    }
  }
  // Only the atmega8 row on COM6 sets thenNoChip. There NoChip holds MISO high and the chip
  // ignores clocks, so the second flash fails with E_FAIL and the port must be free again.
  if (c.thenNoChip) {
    // A flash that finds no chip lets the port go.
    dongle.avr.NoChip = true;
    ASSERT_EQ(p.Flash(hex), E_FAIL) << p.host->LogText();
    TSerialPort terminal;
    EXPECT_NO_THROW(terminal.Open(c.port, TSerialFormat{}));
  }
}

// Test names are the MCU and the port, for example atmega8_COM6.
INSTANTIATE_TEST_SUITE_P(Chips, KandolinEndToEndTable,
                         ::testing::Values(TFlashCase{"atmega8", "ATmega8", 0, "COM6", true},
                                           TFlashCase{"atmega8", "ATmega8", 0, "LPT1"},
                                           TFlashCase{"attiny13", "ATtiny13", 0, "COM6"},
                                           TFlashCase{"atmega168", "ATmega168", 0, "COM6"},
                                           TFlashCase{"atmega644", "ATmega644", 1, "COM6"},
                                           TFlashCase{"atmega128", "ATmega128", 3, "COM6"},
                                           TFlashCase{"atmega2560", "ATmega2560", 5, "COM6"}),
                         [](const auto& info) { return std::string(info.param.mcu) + "_" + info.param.port; });

TEST(KandolinEndToEnd, GoldenTranscriptOfAnATmega8) {
  TAvrChip chip = AvrChipFacts("atmega8", "ATmega8");
  TDongle dongle(chip);
  // Lock and fuses are set before the flash so the transcript shows them. The driver prints the
  // complement: ~0xFC is 0x03, and fuses 0xE1 and 0xD9 appear as 0x1E and 0x26 in 0x0000261E.
  dongle.avr.Lock = 0xFC;  // LB1 and LB2 programmed
  dongle.avr.Fuses[0] = 0xE1;
  dongle.avr.Fuses[1] = 0xD9;
  TTempDir build;
  std::string hex;
  std::vector<uint8_t> image;
  ASSERT_EQ(BuildFill("atmega8", 0, build.Path(), hex, image), "");
  TLoadedPlugin p("COM6");
  ASSERT_TRUE(p.drv);
  // Clearing the host drops whatever was logged while loading, so the transcript starts with the
  // flash itself.
  p.host->Clear();
  ASSERT_EQ(p.Flash(hex), 0) << p.host->LogText();
  std::vector<std::string> lines;
  // Each log entry becomes its numeric value, a space, and its text with the rate masked.
  for (const auto& e : p.host->Logs()) lines.push_back(std::to_string(e.Value) + " " + Masked(e.Text));
  const std::string size = std::to_string(image.size());
  std::vector<std::string> want = {
      "32768 Connected and Ready.\r\n",
      "0 \r\nµC Infos:",
      "0 \r\n=========\r\n",
      "16711680 Signature: 0x1E:93:07:FF\r\n",
  };
  ASSERT_GE(lines.size(), 16u) << p.host->LogText();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), want);
  EXPECT_EQ(lines[4].substr(0, 29), "16711680  - CPU name: ATmega8");
  EXPECT_EQ(lines[5], "16711680 Lock bits: 0x03\r\n");
  EXPECT_EQ(lines[6], "16711680  - LB1; LB2; \r\n");
  EXPECT_EQ(lines[7], "16711680 Fuse bits: 0x0000261E\r\n");
  EXPECT_EQ(lines[9].substr(0, 15), "32768 Loaded /t");
  // The 9 covers the "; " prefix (2 characters) and "bytes\r\n" (7 characters), so this compares
  // the tail that carries the image size.
  EXPECT_EQ(lines[9].substr(lines[9].size() - size.size() - 9), "; " + size + "bytes\r\n");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 10, lines.end()),
            (std::vector<std::string>{"32768 Writing " + size + " bytes...\r\n", "32768 Erasing flash...\r\n",
                                      "32768 Writing flash...\r\n", "32768 N byte/sec\r\n",
                                      "32768 Comparing " + size + " bytes...\r\n", "32768 Verifying flash...\r\n",
                                      "32768 N byte/sec\r\n", "16711680 Meta stream and flash is equal.\r\n"}));
  // The last 'P' entry must have value 0, and the last status must be empty.
  EXPECT_EQ(p.host->Of('P').back().Value, 0);
  EXPECT_EQ(p.host->Statuses().back(), "");
}

// Each case must fail before anything is written: an AT90S2313, for which the database lacks
// sizes, and two ATmega8 chips whose signatures are replaced with ones the database does not
// match.
TEST(KandolinEndToEnd, ChipsTheDriverCannotWrite) {
  struct Case {
    const char* mcu;
    const char* desc;
    uint8_t sig0, sig1, sig2;  // 0: the chip's own
    const char* cpuLine;
    const char* writeError;
    int32_t kind;  // what the driver tells the host of the failure
  };
  const Case cases[] = {
      {"at90s2313", "AT90S2313", 0, 0, 0, " - CPU name: AT90S2313",
       "Configuration file is missing \"MemSize\" and or \"PageSize\" entries for this processor!(at address "
       "0xFFFFFFFF)\r\n", frNone},
      {"atmega8", "ATmega8", 0x1E, 0x99, 0x42, " - CPU name: Unknown Atmel CPU(0x1E:99:42:FF)!\r\n\r\n",
       "Could not identify µC!(at address 0xFFFFFFFF)\r\n", frUnknownChip},
      {"atmega8", "ATmega8", 0x3C, 0x93, 0x07, " - CPU name: This is not a Atmel CPU(0x3C:93:07:FF)!\r\n\r\n",
       "Could not identify µC!(at address 0xFFFFFFFF)\r\n", frUnknownChip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpuLine);
    TAvrChip chip = AvrChipFacts(c.mcu, c.desc);
    // A sig0 of 0 keeps the chip's own signature, as the field comment says.
    if (c.sig0) chip.Sig[0] = c.sig0, chip.Sig[1] = c.sig1, chip.Sig[2] = c.sig2;
    TDongle dongle(chip);
    TTempDir build;
    std::string hex = build.File("x.hex");
    WriteHexFile(hex, Pattern(100));
    TLoadedPlugin p("COM6");
    ASSERT_TRUE(p.drv);
    p.host->Clear();
    EXPECT_EQ(p.Flash(hex), E_FAIL);
    const std::string log = p.host->LogText();
    EXPECT_NE(log.find(c.cpuLine), std::string::npos) << log;
    EXPECT_NE(log.find(c.writeError), std::string::npos) << log;
    // The failure kind is read through IFlashFailure, queried from the driver object itself.
    const ComPtr<IFlashFailure> failure = ComPtr<IFlashFailure>::QueryFrom(p.drv.Get());
    ASSERT_TRUE(failure) << "the plug-in's object tells the kind";
    EXPECT_EQ(failure->LastFailure(), c.kind);
    // A failed identification must leave the chip untouched: no erase and no page write.
    EXPECT_EQ(dongle.avr.Erases + dongle.avr.PageWrites, 0);
  }
}

TEST(KandolinEndToEnd, FilesCancelAndAPortChoiceFromTheMessagePump) {
  TAvrChip chip = AvrChipFacts("atmega8", "ATmega8");
  TDongle dongle(chip);
  TTempDir files;
  TLoadedPlugin p("COM6");
  ASSERT_TRUE(p.drv);

  std::string bad = files.File("bad.hex");
  // A malformed HEX record must fail with "Error loading file!", and a .bin whose content is plain
  // text must fail with "Unknown file format!". Neither may erase the chip.
  WriteFileText(bad, ":0300300002337A1F\n:00000001FF\n");
  p.host->Clear();
  EXPECT_EQ(p.Flash(bad), E_FAIL);
  EXPECT_EQ(p.host->Logs().back(), flxkit::Log("Error loading file!\r\n", clRed));
  std::string bin = files.File("x.bin");
  WriteFileText(bin, "abcd");
  EXPECT_EQ(p.Flash(bin), E_FAIL);
  EXPECT_EQ(p.host->Logs().back(), flxkit::Log("Unknown file format!\r\n", clRed));
  EXPECT_EQ(dongle.avr.Erases, 0);

  // The upper-case extension is still read as HEX. The pump hook cancels once the second page has
  // been written, and the driver must stop with exactly 2 page writes.
  std::string upper = files.File("UP.HEX");
  WriteHexFile(upper, Pattern(640));
  p.host->OnPump = [&] {
    if (dongle.avr.PageWrites == 2) p.drv->Cancel();
  };
  p.host->Clear();
  EXPECT_EQ(p.Flash(upper), E_FAIL);
  EXPECT_NE(p.host->LogText().find("Cancel !\r\n"), std::string::npos) << p.host->LogText();
  EXPECT_EQ(dongle.avr.PageWrites, 2);

  // A port chosen while a flash pumps messages is kept for later; the flash goes on.
  bool chosen = false;
  // At the third page write, the hook selects a port and makes a re-entrant Flash call. That call
  // must return E_UNEXPECTED, while the outer flash runs to completion and writes all 640 bytes.
  p.host->OnPump = [&] {
    if (chosen || dongle.avr.PageWrites != 3) return;
    chosen = true;
    TConfigElem e{};
    e.Index = 0;
    e.Selected = BstrFromUtf8("COM6");
    p.drv->SetParam(&e);
    SysFreeString(e.Selected);
    EXPECT_EQ(p.drv->Flash(WideString(upper).Get(), 0), E_UNEXPECTED);
  };
  p.host->Clear();
  EXPECT_EQ(p.Flash(upper), 0) << p.host->LogText();
  EXPECT_TRUE(chosen);
  EXPECT_EQ(std::vector<uint8_t>(dongle.avr.Flash.begin(), dongle.avr.Flash.begin() + 640), Pattern(640));
  EXPECT_TRUE(dongle.avr.Violations.empty());
}
