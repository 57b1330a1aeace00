// The real plug-in, loaded as the host loads it, flashing the simulated robot on a
// pseudo terminal with programs made by the AVR tool chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "FlxTestKit_testutil.h"
#include "tarvo_testutil.h"
#include "uFlashDriver.h"
#include "uFlashDrivers.h"

using namespace tarvo_test;

namespace {

// Every test loads this one built file; the driver-manager test copies it into its own modules
// directory.
const std::string kPlugin = std::string(TF_BIN_DIR) + "/Tarvo.flx";

// The shared object's dynamic exports must be exactly FlxInterface, and its needed libraries must
// name no Qt. Two Create calls must give distinct objects.
TEST(TarvoPlugin, ExportsOnlyItsEntryPoint) {
  EXPECT_EQ(flxkit::ExportedSymbols(kPlugin), std::vector<std::string>{"FlxInterface"});
  const std::string needs = flxkit::NeededLibraries(kPlugin);
  ASSERT_FALSE(needs.empty());
  EXPECT_EQ(needs.find("Qt"), std::string::npos) << needs;

  flxkit::TPluginFile plugin(kPlugin);
  ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
  auto a = plugin.Create();
  auto b = plugin.Create();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.Get(), b.Get());
  WideString name, file;
  a->GetName(name.Out());
  b = nullptr;  // one going does not touch the other
  a->GetFileName(file.Out());
  EXPECT_EQ(name.Utf8(), "Standard Tarvo Flasher");
  EXPECT_EQ(file.Utf8(), "Tarvo.flx");
}

class TarvoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    // The robot makes its pseudo terminal at startup, so TF_COM7 can point at it only after the
    // robot exists and before the driver is created and loads its settings.
    robot = std::make_unique<TSimRobot>(std::vector<std::string>{"--memory", dir.File("memory.bin")});
    ::setenv("TF_COM7", robot->SlavePath().c_str(), 1);
    drv = plugin.Create();
    ASSERT_TRUE(drv);
    sink = ComPtr<TRecordingHost>(new TRecordingHost);
    sink->DataDir = dir.File("data");
    std::filesystem::create_directory(sink->DataDir);
    // ComPort 7 makes the driver open the path given by TF_COM7; these integers are what the host
    // answers when the driver reads its settings.
    sink->Ints = {{"ComPort", 7}, {"PageFlashDelay", 10}, {"TimeoutFlash", 3000}};
    // Advise comes before LoadConfig, since the settings are read through the advised host.
    drv->Advise(sink.Get(), 1);
    drv->LoadConfig();
  }
  // Detaching the host first means the driver holds no pointer to sink when the members are
  // destroyed.
  void TearDown() override {
    if (drv) drv->Advise(nullptr, 0);
    drv = nullptr;
    ::unsetenv("TF_COM7");
  }
  // Clearing the host first makes LogText and Of reflect only this flash.
  int Flash(const std::string& hex, bool differential) {
    sink->Clear();
    return drv->Flash(WideString(hex).Get(), differential);
  }
  std::vector<int> SentPages() { return robot->TakeSentPages(); }

  TTempDir dir;
  flxkit::TPluginFile plugin{kPlugin};
  std::unique_ptr<TSimRobot> robot;
  ComPtr<IFlashDriver> drv;
  ComPtr<TRecordingHost> sink;
};

// Flashes a built program in full, then a variant differentially, then the same variant again,
// checking which pages the robot received each time.
TEST_F(TarvoEndToEnd, FullThenDifferentialFlashOfRealPrograms) {
  std::string hexA = dir.File("a.hex"), binA = dir.File("a.bin"), hexB = dir.File("b.hex"), binB = dir.File("b.bin");
  ASSERT_EQ(BuildAvrProgram("robot.c", "", hexA, binA), "");
  ASSERT_EQ(BuildAvrProgram("robot.c", "-DCRUISE_STEP=42", hexB, binB), "");
  std::string imageA = ReadFile(binA), imageB = ReadFile(binB);
  // srec_cat pads to whole 64-byte pages. For example, 1472 bytes are 23 pages, expected as 0..22
  // followed by 255 for the end frame.
  ASSERT_EQ(imageA.size() % 64, 0u);
  const int pages = static_cast<int>(imageA.size() / 64);
  ASSERT_GT(pages, 4);

  ASSERT_EQ(Flash(hexA, false), 0) << sink->LogText();
  ASSERT_TRUE(robot->WaitFor("END 1"));
  std::vector<int> all;
  for (int p = 0; p < pages; ++p) all.push_back(p);
  all.push_back(255);
  EXPECT_EQ(SentPages(), all);
  EXPECT_EQ(ReadFile(dir.File("memory.bin")).substr(0, imageA.size()), imageA);
  EXPECT_NE(sink->LogText().find("\r\nAll Pages flashed !!"), std::string::npos);
  // The RAM image saved in the data directory holds the program image plus 22 more bytes.
  EXPECT_EQ(ReadFile(dir.File("data/RAMSSLAST.ram")).size(), 22u + imageA.size());

  // The second program differs in one function: only its pages go.
  std::vector<int> changed;
  // Pages are compared pairwise, which needs equal image sizes; fewer than 3 changed pages keeps
  // the differential flash clearly smaller than the full one.
  ASSERT_EQ(imageB.size(), imageA.size());
  for (int p = 0; p < pages; ++p)
    if (imageA.compare(static_cast<size_t>(p) * 64, 64, imageB, static_cast<size_t>(p) * 64, 64) != 0) changed.push_back(p);
  ASSERT_FALSE(changed.empty());
  ASSERT_LT(changed.size(), 3u);
  ASSERT_EQ(Flash(hexB, true), 0) << sink->LogText();
  ASSERT_TRUE(robot->WaitFor("END 2"));
  changed.push_back(255);
  EXPECT_EQ(SentPages(), changed);
  EXPECT_EQ(ReadFile(dir.File("memory.bin")).substr(0, imageB.size()), imageB);
  // The log counts data pages only, hence one less than changed, which now includes 255.
  EXPECT_NE(sink->LogText().find("\r\n" + std::to_string(changed.size() - 1) + " differential Pages flashed !!"),
            std::string::npos);

  // Unchanged: the end frame alone.
  ASSERT_EQ(Flash(hexB, true), 0) << sink->LogText();
  // The robot numbers its END lines per flash, so this is the third one since it started.
  ASSERT_TRUE(robot->WaitFor("END 3"));
  EXPECT_EQ(SentPages(), std::vector<int>{255});
}

// Parameter 0 is the port list, in which each line is a port name and its device path ending in CR
// LF.
TEST_F(TarvoEndToEnd, PortParameterListsOpenablePorts) {
  TConfigElem e{};
  ASSERT_EQ(drv->GetParam(0, &e), 0);
  std::string items = BstrToUtf8(e.Items);
  // Each port with its device; the selection is the current port's line.
  const std::string com7 = "COM7 (" + robot->SlavePath() + ")";
  EXPECT_NE(("\n" + items).find("\n" + com7 + "\r\n"), std::string::npos) << items;
  EXPECT_TRUE(items.size() >= 2 && items.substr(items.size() - 2) == "\r\n");
  EXPECT_EQ(BstrToUtf8(e.Selected), com7);
  // The caller owns the BSTRs GetParam returns, so all seven fields are freed here.
  for (BSTR s : {e.Caption, e.Hint, e.EmptyText, e.Text, e.Reserved, e.Items, e.Selected}) SysFreeString(s);

  // Such a line, handed back, selects the port by its number; a bare name does too.
  for (const std::string& chosen : {com7, std::string("COM7")}) {
    // Both the listed form "COM7 (path)" and the bare "COM7" must save as ComPort=7.
    TConfigElem back{};
    back.Index = 0;
    back.Selected = BstrFromUtf8(chosen);
    drv->SetParam(&back);
    SysFreeString(back.Selected);
    // Clearing the calls makes front() the first call SaveConfig makes.
    sink->Calls.clear();
    drv->SaveConfig();
    ASSERT_FALSE(sink->Calls.empty());
    EXPECT_EQ(sink->Calls.front(), "WriteInt ComPort=7");
  }

  // Choosing another port while no flash runs leaves everything closed; the new port
  // is the one opened next.
  TConfigElem sel{};
  // TF_COM8 is set only after SetParam, so the failure below shows the port is looked up when the
  // flash opens it.
  sel.Index = 0;
  sel.Selected = BstrFromUtf8("COM8");
  drv->SetParam(&sel);
  SysFreeString(sel.Selected);
  ::setenv("TF_COM8", "/nonexistent/tty8", 1);
  std::string hex = dir.File("p.hex");
  // Three bytes are enough, since the flash stops at opening the port before any page.
  WriteFile(hex, HexFile(0, {1, 2, 3}));
  EXPECT_EQ(Flash(hex, false), 1);
  ::unsetenv("TF_COM8");
  std::string log = sink->LogText();
  EXPECT_NE(log.find("/nonexistent/tty8"), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nCan't initialise COM Port !"), std::string::npos) << log;
  // The plug-in's object says why, beside the contract.
  const ComPtr<IFlashFailure> failure = drv.As<IFlashFailure>();
  // The same object answers for IFlashFailure, and its reason tells a port that would not open
  // from other failures that also return 1.
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->LastFailure(), frPortNotOpened);
}

// Each case spoils a freshly built HEX file in one way and expects return 1 with its exact message
// between the "Building RAM..." and "failed" log lines.
TEST_F(TarvoEndToEnd, BrokenFilesSendNothing) {
  std::string good = dir.File("good.hex"), bin = dir.File("good.bin");
  ASSERT_EQ(BuildAvrProgram("robot.c", "", good, bin), "");
  std::string text = ReadFile(good);
  size_t second = text.find('\n') + 1;
  size_t third = text.find('\n', second) + 1;
  std::string line2 = text.substr(second, third - second);
  const size_t last = line2.find_last_not_of("\r\n");  // the tool chain ends lines with CR LF
  std::string badSum = line2;
  // Toggling the last digit between '0' and '1' always changes the checksum; the message quotes
  // the two hex digits ending at last.
  badSum[last] = badSum[last] == '0' ? '1' : '0';
  // Cutting the text at the end record leaves lines - 1 lines, the count the message names.
  const auto lines = std::count(text.begin(), text.end(), '\n');
  // Removing one digit leaves a record one character short.
  std::string shortLine = line2.substr(0, last) + line2.substr(last + 1);
  struct TCase {
    const char* Name;
    std::string Content;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {"bad checksum", text.substr(0, second) + badSum + text.substr(third),
       "HEX file chksum ERROR!\r\nLine 2: the checksum is " + badSum.substr(last - 1, 2) + " where the record's bytes give " +
           line2.substr(last - 1, 2) + "."},
      {"wrong line length", text.substr(0, second) + shortLine + text.substr(third), "HEX file line length ERROR!"},
      {"blank line", text.substr(0, second) + "\n" + text.substr(second), "Wrong hex-file format!"},
      {"missing end record", text.substr(0, text.rfind(":00000001FF")),
       "Unknown build RAM fault!\r\nThe HEX file ends after line " + std::to_string(lines - 1) +
           " without an end record (:00000001FF)."},
      {"too large", HexFile(0x1D00, std::vector<uint8_t>(0x100, 0x11)), "Hex file too large or address error!"},
      {"extended address", ":020000040001F9\n" + text, "Hex file too large or address error!"},
  };
  // All cases reuse bad.hex, each overwriting the last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string name = dir.File("bad.hex");
    WriteFile(name, c.Content);
    EXPECT_EQ(Flash(name, false), 1);
    std::string log = sink->LogText();
    EXPECT_NE(log.find("\r\nBuilding RAM... " + c.Message + "\r\nBuilding RAM failed !"), std::string::npos) << log;
  }
  // Not one byte reached the robot.
  for (const std::string& l : robot->TakeLines(300)) EXPECT_EQ(l.rfind("RX", 0), std::string::npos) << l;
  // The robot's memory file was never created, since no flash reached it.
  EXPECT_FALSE(FileExists(dir.File("memory.bin")));
}

// The way the program takes it: listed and activated by the driver manager, which
// forwards the events and the parameters to the host.
TEST_F(TarvoEndToEnd, FlashThroughTheDriverManager) {
  // Releasing the fixture's driver leaves the manager's instance as the only one.
  drv->Advise(nullptr, 0);
  drv = nullptr;
  const std::string modules = dir.File("modules");
  std::filesystem::create_directory(modules);
  // The manager lists drivers from a directory, so the plug-in goes into one of its own; each
  // listed name ends in CR LF.
  std::filesystem::copy_file(kPlugin, modules + "/Tarvo.flx");
  ComPtr<IFlashDrivers> mgr;
  ASSERT_EQ(NewFlashDriversFrom(modules, nullptr, sink.Get(), mgr.Put()), S_OK);
  WideString names;
  mgr->GetDriverNames(names.Out());
  EXPECT_EQ(names.Utf8(), "Standard Tarvo Flasher\r\n");
  ASSERT_EQ(mgr->SelectDriver(WideString(std::string_view("Standard Tarvo Flasher")).Get()), 0);
  ComPtr<IFlashDriver> active;
  mgr->GetActiveDriver(active.Put());
  ASSERT_TRUE(active);

  std::string hex = dir.File("m.hex"), bin = dir.File("m.bin");
  ASSERT_EQ(BuildAvrProgram("robot.c", "", hex, bin), "");
  sink->Clear();
  // Flash is called with 1 here, yet memory.bin must still equal the whole built image.
  ASSERT_EQ(active->Flash(WideString(hex).Get(), 1), 0) << sink->LogText();
  ASSERT_TRUE(robot->WaitFor("END 1"));
  std::string image = ReadFile(bin);
  EXPECT_EQ(ReadFile(dir.File("memory.bin")).substr(0, image.size()), image);
  EXPECT_NE(sink->LogText().find("\r\nOpen: COM7"), std::string::npos);
  EXPECT_NE(sink->LogText().find("\r\nTARVO ready to start"), std::string::npos);
  EXPECT_EQ(ReadFile(dir.File("data/RAMSSLAST.ram")).size(), 22u + image.size());
  EXPECT_FALSE(sink->Of('P').empty());

  // Dropping the active pointer before UnloadAll leaves the manager holding the last reference.
  active = nullptr;
  sink->Calls.clear();
  EXPECT_EQ(mgr->UnloadAll(), 0);
  // Deactivation saves the settings through the host.
  EXPECT_NE(std::find(sink->Calls.begin(), sink->Calls.end(), "WriteInt ComPort=7"), sink->Calls.end());
}

}  // namespace
