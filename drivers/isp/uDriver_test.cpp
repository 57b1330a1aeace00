/*
 * Tests the ISP flash driver from the host's side: each rig gives it an environment whose waits
 * and clock are fakes, hooks a TRecordingHost through Advise, and checks the log lines, the return
 * codes and the first failure reported through IFlashFailure. DriverRig's MakeBus wraps every
 * requested bus as a TSpiBus_COM over a simulated port wired to one simulated ATmega8, so each
 * flash really programs that chip's memory. Port names become visible only after the TF_COMn or
 * TF_LPTn variables are set and RefreshPortLists runs, which is why ComPorts, and the rigs that
 * set variables, are built before the driver. Hooks on the host's pump reach into a running flash
 * to cancel it, pull the adapter or call the driver again. The parameterized suite leaves MakeBus
 * unset, puts nothing behind COM4 or LPT1, and measures on the fake clock how often the long chip
 * search hands the window its events.
 */
#include "uDriver.h"

#include <gtest/gtest.h>

#include "FlxTestKit_testutil.h"
#include "SerialPort_testutil.h"
#include "TestSupport_testutil.h"
#include "uKLTPorts.h"
#include "isp_ioctl_testutil.h"
#include "isp_testutil.h"

using namespace isp_test;
using flxkit::TEvent;
using flxkit::TRecordingHost;

namespace {

// A driver whose COM ports are fake serial ports wired to one simulated ATmega8.
struct DriverRig {
  TFakeClock clock;
  TFakeWaiter waiter;
  // The chip runs on the waiter's clock, so its timing follows the same fake time as the driver's
  // waits.
  TSimAvr avr{AvrChipFacts("atmega8", "ATmega8"), waiter.Clock()};
  TSimComWiring wiring{avr};
  // The bus owns this port; the raw pointer lets a pump hook set Pulled while a flash is running.
  TSimComPort* port = nullptr;  // of the bus made last
  // One (kind, number) pair per MakeBus call, in order. Per the environment's comment, kind 2 is a
  // COM port.
  std::vector<std::pair<int, int>> buses;
  // Like openError, this is copied into each port when it is made, so changing it affects only
  // buses made afterwards.
  bool pulled = false;
  std::string openError;  // the ports made from now on do not open
  ComPtr<TFlashDriver> drv;
  ComPtr<TRecordingHost> host{new TRecordingHost};
  TTempDir dir;

  DriverRig() {
    TIspEnvironment env;
    env.Waiter = &waiter;
    env.Clock = &waiter;
    env.DatabasePath = ShippedDatabase();
    // Every bus, whatever kind was asked for, becomes a COM bus over a simulated port, and the
    // port number is passed through unchanged.
    env.MakeBus = [this](int kind, int number, IWaiter& busWaiter) -> std::unique_ptr<TSpiBusBase> {
      buses.push_back({kind, number});
      auto p = std::make_unique<TSimComPort>(clock, wiring);
      p->Pulled = pulled;
      p->OpenError = openError;
      port = p.get();
      return std::make_unique<TSpiBus_COM>(number, busWaiter, std::move(p));
    };
    drv = ComPtr<TFlashDriver>(new TFlashDriver(env));
    // From here on every log, status and pump of the driver reaches the recording host.
    drv->Advise(host.Get(), 1);
  }
  int32_t Flash(const std::string& file) { return drv->Flash(WideString(file).Get(), 0); }
  // A port name the port lists hold.
  void SetPort(const std::string& name) {
    // Index 0 is the Port Name list (see Parameters). Only Selected is filled, and the rig frees
    // it itself once SetParam returns.
    TConfigElem e{};
    e.Index = 0;
    e.Selected = BstrFromUtf8(name);
    drv->SetParam(&e);
    SysFreeString(e.Selected);
  }
  // Each call writes the bytes as an Intel HEX file in the temp folder, so calls with the same
  // name overwrite one another.
  std::string Hex(const std::vector<uint8_t>& bytes, const std::string& name = "p.hex") {
    std::string path = dir.File(name);
    WriteHexFile(path, bytes);
    return path;
  }
};

// The lists name the ports the test sets up.
struct ComPorts {
  TPtyPair pty;
  ComPorts() {
    // The pty is made first so that its slave path exists when COM4 is mapped to it. The lists are
    // rebuilt at once so that COM4 shows up in them.
    setenv("TF_COM4", pty.SlavePath().c_str(), 1);
    RefreshPortLists();
  }
  ~ComPorts() {
    unsetenv("TF_COM4");
    // The variable is removed before the refresh, so later tests do not see a stale COM4.
    RefreshPortLists();
  }
};

// Builds a selection as SetParam receives it. The caller releases its strings with Free.
TConfigElem Selecting(int index, const char* items, const char* selected) {
  TConfigElem e{};
  e.Index = index;
  e.Items = BstrFromUtf8(items);
  e.Selected = BstrFromUtf8(selected);
  return e;
}
void Free(TConfigElem& e) {
  // Frees all seven string fields and nulls them, so the same element can be filled again by the
  // next GetParam.
  for (BSTR* b : {&e.Caption, &e.Hint, &e.EmptyText, &e.Text, &e.Reserved, &e.Items, &e.Selected}) {
    SysFreeString(*b);
    *b = nullptr;
  }
}

// Looks for an exact match of both the text and the colour among all log lines, in any position.
bool Has(const TRecordingHost& host, const std::string& text, int32_t color) {
  for (const auto& e : host.Logs())
    if (e.Text == text && e.Value == color) return true;
  return false;
}

}  // namespace

TEST(IspDriver, NamesAndCapabilities) {
  DriverRig rig;
  WideString name, desc;
  rig.drv->GetName(name.Out());
  rig.drv->GetDescription(desc.Out());
  EXPECT_EQ(name.Utf8(), "ISP serial/parallel Flasher");
  EXPECT_EQ(desc.Utf8(),
            "Select this driver to flash via serial or parallel dongle to the ISP interface of the CPU.\r\n"
            "The current implementation does not set FuseBits and/or LockBits!");
  // Cancel is the only capability. GetParamCount answers 0 for success and writes the count of 4
  // parameters.
  EXPECT_EQ(rig.drv->GetCapabilities(), fcCancel);
  int32_t n = 0;
  EXPECT_EQ(rig.drv->GetParamCount(&n), 0);
  EXPECT_EQ(n, 4);
}

TEST(IspDriver, Parameters) {
  ComPorts ports;
  DriverRig rig;
  TConfigElem e{};
  ASSERT_EQ(rig.drv->GetParam(0, &e), 0);
  EXPECT_EQ(e.Kind, ekList);
  EXPECT_EQ(BstrToUtf8(e.Caption), "Port Name");
  EXPECT_EQ(BstrToUtf8(e.Hint),
            "Select port where dongle is connected.\r\nIf an expected available port is not listed here, check if "
            "another program is using it!");
  // Each port appears as "NAME (path)" followed by CRLF.
  EXPECT_NE(BstrToUtf8(e.Items).find("COM4 (" + ports.pty.SlavePath() + ")\r\n"), std::string::npos) << BstrToUtf8(e.Items);
  Free(e);
  ASSERT_EQ(rig.drv->GetParam(1, &e), 0);
  EXPECT_EQ(BstrToUtf8(e.Caption), "Overdrive");
  EXPECT_EQ(BstrToUtf8(e.Hint), "Set overdrive level of transmission. (: yes, this means tuning... :) ");
  EXPECT_EQ(BstrToUtf8(e.Items), "sdFastest\r\nsdFaster\r\nsdFast\r\nsdNormal\r\nsdSlow\r\nsdSlower\r\nsdSlowest\r\n");
  EXPECT_EQ(BstrToUtf8(e.Selected), "sdFastest");
  Free(e);
  ASSERT_EQ(rig.drv->GetParam(2, &e), 0);
  EXPECT_EQ(e.Kind, ekDescription);
  EXPECT_EQ(BstrToUtf8(e.Caption),
            "<font name=\"MS Sans Serif\" size=\"10pt\"><font color=\"#808000\">ISP serial/parallel Flasher</font><br>"
            "Select this driver to flash via serial or parallel dongle to the ISP interface of the CPU.\r\n"
            "The current implementation does not set FuseBits and/or LockBits!</font>");
  Free(e);
  ASSERT_EQ(rig.drv->GetParam(3, &e), 0);
  EXPECT_EQ(e.Index, 3);
  EXPECT_EQ(BstrToUtf8(e.Hint), "Verify flash after write?");
  EXPECT_EQ(BstrToUtf8(e.Items), "Yes\r\nNo\r\n");
  EXPECT_EQ(BstrToUtf8(e.Selected), "Yes");
  Free(e);
  // Indices outside 0 to 3, negative ones included, answer 1 and leave Kind as ekNone.
  EXPECT_EQ(rig.drv->GetParam(4, &e), 1);
  EXPECT_EQ(e.Kind, ekNone);
  EXPECT_EQ(rig.drv->GetParam(-1, &e), 1);

  const char* speeds = "sdFastest\r\nsdFaster\r\nsdFast\r\nsdNormal\r\nsdSlow\r\nsdSlower\r\nsdSlowest\r\n";
  struct Case {
    int index;
    const char* items;
    const char* selected;
    int speed;
    bool verify;
  };
  // Traced in order: sdSlowest sets speed 6, and the unknown sdTurbo keeps 6. No clears verify,
  // and the unknown Perhaps keeps it cleared. Yes sets it again, and sdFast sets speed 2, its
  // position in the list.
  for (const Case& c : {Case{1, speeds, "sdSlowest", 6, true}, Case{1, speeds, "sdTurbo", 6, true},
                        Case{3, "Yes\r\nNo\r\n", "No", 6, false}, Case{3, "Yes\r\nNo\r\n", "Perhaps", 6, false},
                        Case{3, "Yes\r\nNo\r\n", "Yes", 6, true}, Case{1, speeds, "sdFast", 2, true}}) {
    TConfigElem s = Selecting(c.index, c.items, c.selected);
    EXPECT_EQ(rig.drv->SetParam(&s), 0);
    Free(s);
    EXPECT_EQ(rig.drv->Speed(), c.speed) << c.selected;
    EXPECT_EQ(rig.drv->VerifyOn(), c.verify) << c.selected;
  }
  TConfigElem s = Selecting(3, "Yes\r\nNo\r\n", "No");
  rig.drv->SetParam(&s);
  Free(s);
  ASSERT_EQ(rig.drv->GetParam(3, &e), 0);
  EXPECT_EQ(BstrToUtf8(e.Selected), "No");
  Free(e);

  // A port choice is tried at once and let go again.
  rig.SetPort("COM4");
  // Choosing a port connects once, logs the green ready line, and disconnects again.
  EXPECT_EQ(rig.drv->PortName(), "COM4");
  EXPECT_TRUE(Has(*rig.host, "Connected and Ready.\r\n", clGreen));
  EXPECT_FALSE(rig.drv->Connected());
}

TEST(IspDriver, SettingsByNameWithGuardedSpeed) {
  DriverRig rig;
  rig.host->Strs["PortName"] = "COM9";
  // 9 lies outside the speed range, so LoadConfig falls back to sdNormal instead of storing it.
  rig.host->Ints["Speed"] = 9;
  rig.host->Ints["Verify"] = 0;
  rig.drv->LoadConfig();
  EXPECT_EQ(rig.drv->PortName(), "COM9");
  EXPECT_EQ(rig.drv->Speed(), sdNormal);
  EXPECT_FALSE(rig.drv->VerifyOn());
  rig.host->Ints["Speed"] = 5;
  // Any nonzero Verify counts as on, and SaveConfig writes it back as 1.
  rig.host->Ints["Verify"] = 7;
  rig.drv->LoadConfig();
  EXPECT_EQ(rig.drv->Speed(), 5);
  EXPECT_TRUE(rig.drv->VerifyOn());
  rig.host->Calls.clear();
  rig.drv->SaveConfig();
  EXPECT_EQ(rig.host->Calls,
            (std::vector<std::string>{"WriteStr PortName=COM9", "WriteInt Speed=5", "WriteInt Verify=1"}));
}

TEST(IspDriver, FlashWritesAndVerifiesTheChip) {
  ComPorts ports;
  DriverRig rig;
  rig.SetPort("COM4");
  rig.host->Clear();
  std::vector<uint8_t> bytes = Pattern(300);
  // 300 bytes of pattern must land unchanged at the start of the chip's flash.
  ASSERT_EQ(rig.Flash(rig.Hex(bytes)), 0) << rig.host->LogText();
  EXPECT_EQ(std::vector<uint8_t>(rig.avr.Flash.begin(), rig.avr.Flash.begin() + 300), bytes);
  auto logs = rig.host->Logs();
  ASSERT_GE(logs.size(), 10u);
  // The order is fixed: ready line, info header, underline, signature, CPU name, lock bits. Only
  // the first 20 characters of the name line are compared.
  EXPECT_EQ(logs[0], flxkit::Log("Connected and Ready.\r\n", clGreen));
  EXPECT_EQ(logs[1], flxkit::Log("\r\nµC Infos:", clBlack));
  EXPECT_EQ(logs[2], flxkit::Log("\r\n=========\r\n", clBlack));
  EXPECT_EQ(logs[3], flxkit::Log("Signature: 0x1E:93:07:FF\r\n", clBlue));
  EXPECT_EQ(logs[4].Text.substr(0, 20), " - CPU name: ATmega8");
  EXPECT_EQ(logs[5], flxkit::Log("Lock bits: 0x00\r\n", clBlue));
  EXPECT_TRUE(Has(*rig.host, "Writing 300 bytes...\r\n", clGreen));
  EXPECT_TRUE(Has(*rig.host, "Comparing 300 bytes...\r\n", clGreen));
  EXPECT_TRUE(Has(*rig.host, "Meta stream and flash is equal.\r\n", clBlue));
  // The last status text is cleared when the flash ends.
  EXPECT_EQ(rig.host->Of('S').back().Text, "");
  EXPECT_TRUE(rig.avr.Violations.empty());
  // The driver must touch neither fuses nor lock bits.
  EXPECT_EQ(rig.avr.FuseWrites + rig.avr.LockWrites, 0);
  EXPECT_TRUE(rig.drv->Connected());  // held until the next flash
  EXPECT_FALSE(rig.drv->Busy());
}

TEST(IspDriver, MicroSignReachesTheHostAsU00B5) {
  struct WideHost : TRecordingHost {
    std::vector<std::u16string> Raw;
    // Keeps each raw UTF-16 string as it arrives before the base class converts it.
    void Log(BSTR Text, int32_t Color) override {
      Raw.emplace_back(BstrView(Text));
      TRecordingHost::Log(Text, Color);
    }
  };
  DriverRig rig;
  ComPtr<WideHost> host(new WideHost);
  rig.drv->Advise(host.Get(), 1);
  // No port is chosen, so this flash fails. The info header is still logged second (see
  // EmptyPortName), which is all this test reads.
  rig.Flash(rig.Hex({1, 2}));
  ASSERT_GE(host->Raw.size(), 2u);
  // The host must receive U+00B5 as a single code unit, not a UTF-8 byte pair.
  EXPECT_EQ(host->Raw[1], u"\r\n\u00B5C Infos:");
}

TEST(IspDriver, EmptyPortName) {
  DriverRig rig;
  std::string hex = rig.Hex(Pattern(10));
  EXPECT_EQ(rig.Flash(hex), E_FAIL);
  auto logs = rig.host->Logs();
  // Exactly four lines: the missing-port error, the info header and its underline, and the green
  // Loaded line with the size. No bus is ever requested.
  ASSERT_EQ(logs.size(), 4u) << rig.host->LogText();
  EXPECT_EQ(logs[0], flxkit::Log("Error: No port selected!\r\n", clRed));
  EXPECT_EQ(logs[1], flxkit::Log("\r\nµC Infos:", clBlack));
  EXPECT_EQ(logs[3].Text.substr(0, 7), "Loaded ");
  EXPECT_NE(logs[3].Text.find("; 10bytes\r\n"), std::string::npos);
  EXPECT_TRUE(rig.buses.empty());
}

// Every failure answers E_FAIL, and the sequence goes on as far as it can: without a
// bus the later chip steps fail or do nothing, so the driver's last line need not say
// why. The driver object tells the host the first cause through IFlashFailure.
TEST(IspDriver, EachFailureAnswersEFailAndTellsItsFirstCause) {
  ComPorts ports;
  struct Case {
    const char* Name;
    std::function<void(DriverRig&)> SetUp;
    std::string File;  // in the rig's folder; empty: a HEX file of 200 bytes
    int32_t Result, Kind;
    TEvent Last;                    // the driver's last line
    const char* Content = nullptr;  // what File holds; null: it is not there
  };
  // A placeholder matched by equality at the check below. For it, only the "Loaded " prefix of the
  // last line is compared.
  const TEvent loaded = flxkit::Log("", clGreen);  // "Loaded ...", matched by its beginning
  const Case cases[] = {
      {"flashed", {}, "", 0, frNone, flxkit::Log("Meta stream and flash is equal.\r\n", clBlue)},
      {"no port chosen", [](DriverRig& r) { r.SetPort(""); }, "", E_FAIL, frNoPort, loaded},
      {"port does not open", [](DriverRig& r) { r.openError = "COM4 (/dev/x): the port is in use by another program."; },
       "", E_FAIL, frPortNotOpened, loaded},
      {"no dongle and no answer", [](DriverRig& r) { r.pulled = true; }, "", E_FAIL, frNoAnswer,
       flxkit::Log("Could not identify µC!(at address 0xFFFFFFFF)\r\n", clRed)},
      {"a file that is not there", {}, "none.hex", E_FAIL, frNoFile, flxkit::Log("Invalid file name!\r\n", clRed)},
      {"a file of another kind", {}, "p.bin", E_FAIL, frBadFile, flxkit::Log("Unknown file format!\r\n", clRed),
       "abcd"},
      {"a damaged HEX file", {}, "p.hex", E_FAIL, frBadFile, flxkit::Log("Error loading file!\r\n", clRed),
       ":0300300002337A1F\n"},
      {"an adapter pulled while writing",
       [](DriverRig& r) {
         r.host->OnPump = [&r] {
           // After the first page write the port stops answering, so the second write fails.
           if (r.avr.PageWrites == 1) r.port->Pulled = true;
         };
       },
       "", E_FAIL, frTransferBroken, flxkit::Log("Error while writing µC device flash!(at address 0x0000007E)\r\n", clRed)},
      {"cancel while writing",
       [](DriverRig& r) {
         r.host->OnPump = [&r] {
           // Cancel is called from inside the pump while the flash is still busy writing.
           if (r.avr.PageWrites == 1) r.drv->Cancel();
         };
       },
       "", E_FAIL, frCancelled, flxkit::Log("Cancel !\r\n", clRed)},
      {"a verify that finds a stuck bit",
       [](DriverRig& r) {
         // Bit 0 of address 6 reads as 1. Byte 6 of the image is set to 0x10, whose bit 0 is
         // clear, so verify sees a mismatch there.
         r.avr.StuckAddr = 6;
         r.avr.StuckMask = 0x01;
       },
       "", E_FAIL, frVerifyFailed, flxkit::Log("Meta stream and flash is not equal!(at address 0x00000006)\r\n", clRed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    DriverRig rig;
    // TFlashDriver has two IUnknown paths, through its driver base and through IAvrEvent. The cast
    // picks one so the query is unambiguous.
    const ComPtr<IFlashFailure> failure = ComPtr<IFlashFailure>::QueryFrom(static_cast<IFlashDriver*>(rig.drv.Get()));
    ASSERT_TRUE(failure);
    rig.SetPort("COM4");
    // A flash of a missing file first leaves a failure behind, so each case also checks that the
    // next flash replaces it.
    ASSERT_EQ(rig.Flash(rig.dir.File("before.hex")), E_FAIL) << "a failure before: a flash forgets it";
    if (c.SetUp) c.SetUp(rig);
    std::vector<uint8_t> bytes = Pattern(200);
    bytes[6] = 0x10;  // a bit that a stuck 1 spoils
    // Named files that have no Content are never created, which gives the missing-file case.
    std::string file = c.File.empty() ? rig.Hex(bytes) : rig.dir.File(c.File);
    if (c.Content) WriteFileText(file, c.Content);
    rig.host->Clear();
    EXPECT_EQ(rig.Flash(file), c.Result) << rig.host->LogText();
    EXPECT_EQ(failure->LastFailure(), c.Kind) << rig.host->LogText();
    // A written chip keeps its bus; any failure lets the port go.
    EXPECT_EQ(rig.drv->Connected(), c.Result == 0);
    const auto logs = rig.host->Logs();
    ASSERT_FALSE(logs.empty());
    if (c.Last == loaded)
      EXPECT_EQ(logs.back().Text.rfind("Loaded ", 0), 0u) << rig.host->LogText();
    else
      EXPECT_EQ(logs.back(), c.Last) << rig.host->LogText();
  }
}

TEST(IspDriver, FileNamesAndFormats) {
  ComPorts ports;
  DriverRig rig;
  rig.SetPort("COM4");
  // An upper-case extension is accepted like a lower-case one.
  std::string upper = rig.Hex(Pattern(40), "UP.HEX");
  rig.host->Clear();
  EXPECT_EQ(rig.Flash(upper), 0) << rig.host->LogText();
  std::string bin = rig.dir.File("p.bin");
  WriteFileText(bin, "abcd");
  rig.host->Clear();
  EXPECT_EQ(rig.Flash(bin), E_FAIL);
  EXPECT_EQ(rig.host->Logs().back(), flxkit::Log("Unknown file format!\r\n", clRed));
  // The format is checked only after the chip has been read, so the signature line still appears.
  EXPECT_NE(rig.host->LogText().find("Signature: "), std::string::npos);  // after the CPU information
  rig.host->Clear();
  EXPECT_EQ(rig.Flash(rig.dir.File("none.hex")), E_FAIL);
  EXPECT_EQ(rig.host->Logs().back(), flxkit::Log("Invalid file name!\r\n", clRed));
  rig.host->Clear();
  // FileInfo answers E_INVALIDARG for a missing file and logs one black line naming the path.
  EXPECT_EQ(rig.drv->FileInfo(WideString(rig.dir.File("none.hex")).Get()), E_INVALIDARG);
  EXPECT_EQ(rig.host->Logs(), (std::vector<TEvent>{flxkit::Log(
                                  "\r\nFlash file not found!\r\n" + rig.dir.File("none.hex") + " does not exist.", clBlack)}));
  EXPECT_EQ(rig.drv->FileInfo(WideString(upper).Get()), 0);
  // A damaged HEX file erases nothing.
  std::string bad = rig.dir.File("bad.hex");
  WriteFileText(bad, ":0300300002337A1F\n:00000001FF\n");
  // The count is reset to 0 so that any erase caused by the damaged file would show.
  rig.avr.Erases = 0;
  rig.host->Clear();
  EXPECT_EQ(rig.Flash(bad), E_FAIL);
  EXPECT_EQ(rig.host->Logs().back(), flxkit::Log("Error loading file!\r\n", clRed));
  EXPECT_EQ(rig.avr.Erases, 0);
  // A raw image loads as it stands.
  std::string ucm = rig.dir.File("raw.ucm");
  // A .ucm file is loaded byte for byte with no parsing, so its fourth byte ends up at flash
  // address 3.
  WriteFileText(ucm, "\x01\x02\x03\x04");
  rig.host->Clear();
  EXPECT_EQ(rig.Flash(ucm), 0) << rig.host->LogText();
  EXPECT_EQ(rig.avr.Flash[3], 0x04);
}

TEST(IspDriver, DongleNotFoundStillFlashes) {
  ComPorts ports;
  DriverRig rig;
  // The dongle's loop test fails, but the driver only logs the error and goes on to program the
  // chip.
  rig.wiring.LoopWired = false;
  rig.SetPort("COM4");
  EXPECT_TRUE(Has(*rig.host, "Error: Can not find hardware device (serial/parallel dongle)!\r\n", clRed));
  rig.host->Clear();
  EXPECT_EQ(rig.Flash(rig.Hex(Pattern(64))), 0) << rig.host->LogText();
  // 64 bytes take one page write on this chip.
  EXPECT_EQ(rig.avr.PageWrites, 1);
}

TEST(IspDriver, CancelStopsTheWriteAndFailsTheFlash) {
  ComPorts ports;
  DriverRig rig;
  rig.SetPort("COM4");
  // With no flash running, Cancel does nothing and still answers 0.
  EXPECT_EQ(rig.drv->Cancel(), 0);  // not busy: nothing to stop
  rig.host->OnPump = [&] {
    if (rig.avr.PageWrites == 2) rig.drv->Cancel();
  };
  rig.host->Clear();
  EXPECT_EQ(rig.Flash(rig.Hex(Pattern(640))), E_FAIL);
  // Writing stops right after the second page, and the flash fails.
  EXPECT_EQ(rig.avr.PageWrites, 2);
  EXPECT_TRUE(Has(*rig.host, "Cancel !\r\n", clRed));
  EXPECT_FALSE(rig.avr.Enabled());  // programming mode left
  rig.host->OnPump = nullptr;
  rig.host->Clear();
  // The cancel request does not carry over into the next flash.
  EXPECT_EQ(rig.Flash(rig.Hex(Pattern(640))), 0);  // the next flash is not cancelled
}

TEST(IspDriver, CallsFromTheMessagePump) {
  ComPorts ports;
  DriverRig rig;
  rig.SetPort("COM4");
  size_t busesBefore = 0;
  int32_t inner = 0;
  bool released = false;
  ComPtr<TFlashDriver> keep = rig.drv;
  rig.host->OnPump = [&] {
    // The released guard makes this run only once, on the first pump after the first page write.
    if (rig.avr.PageWrites != 1 || released) return;
    busesBefore = rig.buses.size();
    // While busy, a port choice is only stored and no bus is made, as the unchanged bus count
    // shows.
    rig.SetPort("COM5");                              // stored only
    inner = rig.drv->Flash(WideString("x.hex").Get(), 0);  // refused: the bus is in use
    released = true;
    keep = nullptr;
    // Reference count: rig.drv, keep and the AddRef below make 3. These two drops leave 1, so the
    // driver must survive to the end of its own flash.
    rig.drv = nullptr;  // the host lets go in the middle of the flash
  };
  TFlashDriver* raw = rig.drv.Get();
  raw->AddRef();
  // 256 bytes still take all 4 page writes after the host let go.
  EXPECT_EQ(raw->Flash(WideString(rig.Hex(Pattern(256))).Get(), 0), 0) << rig.host->LogText();
  EXPECT_EQ(inner, E_UNEXPECTED);
  EXPECT_EQ(rig.buses.size(), busesBefore);
  EXPECT_EQ(raw->PortName(), "COM5");
  EXPECT_EQ(rig.avr.PageWrites, 4);
  // Returning 0 shows the AddRef here held the last reference.
  EXPECT_EQ(raw->Release(), 0u);
}

TEST(IspDriver, APulledAdapterFailsTheFlashWithVerifyOff) {
  ComPorts ports;
  DriverRig rig;
  rig.SetPort("COM4");
  // Verify is switched off, so the broken write itself has to fail the flash.
  TConfigElem s = Selecting(3, "Yes\r\nNo\r\n", "No");
  rig.drv->SetParam(&s);
  Free(s);
  rig.host->OnPump = [&] {
    if (rig.avr.PageWrites == 1) rig.port->Pulled = true;
  };
  rig.host->Clear();
  EXPECT_EQ(rig.Flash(rig.Hex(Pattern(640))), E_FAIL);
  EXPECT_TRUE(Has(*rig.host, "Error while writing µC device flash!(at address 0x0000007E)\r\n", clRed))
      << rig.host->LogText();
}

TEST(IspDriver, APortPluggedInAfterTheListsWereMadeIsFound) {
  TPtyPair pty;
  // COM8 is absent when the lists are built, and the driver has already loaded its name before the
  // port appears.
  unsetenv("TF_COM8");
  RefreshPortLists();
  DriverRig rig;
  rig.host->Strs["PortName"] = "COM8";
  rig.drv->LoadConfig();
  setenv("TF_COM8", pty.SlavePath().c_str(), 1);  // plugged in now
  EXPECT_EQ(rig.Flash(rig.Hex(Pattern(64))), 0) << rig.host->LogText();
  // Only one bus was made, a COM bus (kind 2) numbered 8, so the name was resolved at flash time.
  EXPECT_EQ(rig.buses, (std::vector<std::pair<int, int>>{{2, 8}}));
  unsetenv("TF_COM8");
  RefreshPortLists();
}

namespace {

// The dongle left unplugged: COM4 is a pseudo terminal and LPT1 a parallel port, and
// nothing answers behind either. The waits run on a fake clock, so the spacing of the
// pumps is the driver's own and not the load of the machine.
struct UnpluggedRig {
  TTempDir dir;
  TPtyPair pty;
  // An empty file stands in for the parallel port device, and TIoctlDongle routes its I/O to the
  // LPT wiring.
  std::string lptFile = dir.File("parport");
  TFakeWaiter waiter;
  TSimAvr nobody{NoChip(), waiter.Clock()};
  TSimLptWiring lpt{nobody};
  std::unique_ptr<TIoctlDongle> lptHook;
  ComPtr<TRecordingHost> host{new TRecordingHost};
  ComPtr<TFlashDriver> drv;
  std::vector<int64_t> times;  // the flash's start, each pump, its end; fake ms
  std::function<void()> onPump;

  static TAvrChip NoChip() {
    TAvrChip c;
    c.Mcu = "nothing";
    return c;
  }
  explicit UnpluggedRig(const std::string& portName) {
    // No chip answers, and the loop is not wired, so the dongle test fails too.
    nobody.NoChip = true;
    lpt.LoopWired = false;
    WriteFileText(lptFile, "");
    lptHook = std::make_unique<TIoctlDongle>(lptFile, nullptr, &lpt);
    setenv("TF_COM4", pty.SlavePath().c_str(), 1);
    setenv("TF_LPT1", lptFile.c_str(), 1);
    RefreshPortLists();
    // MakeBus is left unset here, unlike DriverRig, so the environment's default bus making is
    // used.
    TIspEnvironment env;
    env.Waiter = &waiter;
    env.Clock = &waiter;
    env.DatabasePath = ShippedDatabase();
    drv = ComPtr<TFlashDriver>(new TFlashDriver(env));
    drv->Advise(host.Get(), 1);
    host->Strs["PortName"] = portName;
    drv->LoadConfig();
    host->OnPump = [this] {
      // Each pump is stamped with the fake time, so the gaps come from the driver's wait steps
      // alone.
      times.push_back(waiter.NowMs());
      if (onPump) onPump();
    };
  }
  ~UnpluggedRig() {
    unsetenv("TF_COM4");
    unsetenv("TF_LPT1");
    RefreshPortLists();
  }
  int32_t Flash() {
    const std::string hex = dir.File("p.hex");
    WriteHexFile(hex, Pattern(200));
    // Restarting the list here makes the first gap measure from the flash's start.
    times = {waiter.NowMs()};
    const int32_t r = drv->Flash(WideString(hex).Get(), 0);
    times.push_back(waiter.NowMs());
    return r;
  }
  int64_t LongestGap() const {
    int64_t gap = 0;
    // Largest gap between neighbouring stamps: for 0, 20, 40, 45 it is 20.
    for (size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
    return gap;
  }
  int32_t Failure() {
    // Queries the interface again on each call, using the same cast as the failure table.
    return ComPtr<IFlashFailure>::QueryFrom(static_cast<IFlashDriver*>(drv.Get()))->LastFailure();
  }
  // Whether the terminal could open COM4 now.
  bool ComFree() {
    TSerialPort p;
    try {
      // This succeeds only if the driver has closed its handle. A failure is reported and answers
      // false.
      p.Open("COM4", TSerialFormat{});
    } catch (const ESerialError& e) {
      ADD_FAILURE() << e.what();
      return false;
    }
    return true;
  }
};

struct TUnpluggedPort {
  const char* Name;
  int32_t Kind;  // how the flash that runs its course fails
  // Gives each parameter a readable name in gtest output.
  friend void PrintTo(const TUnpluggedPort& p, std::ostream* os) { *os << p.Name; }
};
// A pseudo terminal's modem inputs cannot be read; a parallel port's lines float high,
// so the chip reads as all ones there.
class IspDriverUnplugged : public ::testing::TestWithParam<TUnpluggedPort> {};

}  // namespace

TEST_P(IspDriverUnplugged, TheSearchHandsTheWindowItsEventsAndThePortIsFreeAfterwards) {
  UnpluggedRig rig(GetParam().Name);
  EXPECT_EQ(rig.Flash(), E_FAIL);
  EXPECT_TRUE(Has(*rig.host, "Error: Can not find hardware device (serial/parallel dongle)!\r\n", clRed))
      << rig.host->LogText();
  EXPECT_EQ(rig.Failure(), GetParam().Kind) << rig.host->LogText();
  // The search runs its course, seconds long, and the window is never left for more
  // than a moment.
  EXPECT_GT(rig.times.back() - rig.times.front(), 5000) << rig.host->LogText();
  // 50 ms leaves room above the driver's 20 ms pumping period while still catching a window left
  // waiting. The start and end stamps are not pumps, hence minus 2.
  EXPECT_LE(rig.LongestGap(), 50) << rig.times.size() - 2 << " pumps";
  EXPECT_FALSE(rig.drv->Connected());
  // Only COM4 is checked for reopening, since LPT1 is a plain file here.
  if (std::string(GetParam().Name) == "COM4") {
    EXPECT_TRUE(rig.ComFree());
  }
}

TEST_P(IspDriverUnplugged, BreakEndsTheSearchWithinASecond) {
  // While testing for the dongle, in the search of the chip information, in the search
  // before writing.
  for (int64_t at : {60, 2000, 5500}) {
    SCOPED_TRACE(at);
    UnpluggedRig rig(GetParam().Name);
    int64_t cancelled = -1;
    rig.onPump = [&] {
      // Cancel fires once, on the first pump at or after the chosen time, and that time is
      // recorded.
      if (cancelled < 0 && rig.waiter.NowMs() >= at) {
        rig.drv->Cancel();
        cancelled = rig.waiter.NowMs();
      }
    };
    EXPECT_EQ(rig.Flash(), E_FAIL);
    ASSERT_GE(cancelled, 0) << "the search never handed the window its events";
    // Once cancelled, the flash must end within 1000 fake ms.
    EXPECT_LE(rig.times.back() - cancelled, 1000);
    const auto logs = rig.host->Logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), flxkit::Log("Cancel !\r\n", clRed)) << rig.host->LogText();
    // Nothing was written, so the kind is the unwritten cancel and not frCancelled.
    EXPECT_EQ(rig.Failure(), frCancelledUnwritten);
    EXPECT_FALSE(rig.drv->Connected());
    if (std::string(GetParam().Name) == "COM4") {
      EXPECT_TRUE(rig.ComFree());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, IspDriverUnplugged,
                         ::testing::Values(TUnpluggedPort{"COM4", frNoAnswer}, TUnpluggedPort{"LPT1", frUnknownChip}),
                         [](const auto& info) { return std::string(info.param.Name); });
