/*
 * Drives the driver manager against a temporary program folder filled with fake plug-ins and
 * script files, with a test host as its sink. Each test builds the folders through tree, creates
 * the manager with Create, and then checks three things: the name list, the host's logged events
 * and parameter calls, and the call log that the fake plug-ins record through TfFakeFlxRecord.
 * TearDown withdraws the host and unloads everything before the fixture's members go, so no driver
 * outlives the temporary tree. The last test runs the same path on the program's real plug-in when
 * the build provides it.
 */
#include "uFlashDrivers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "uFlashDrivers_testutil.h"
#include "uIniFile.h"

namespace {

using Calls = std::vector<std::string>;

// Log text for a plug-in whose FlxInterface entry yields no usable driver; Fails and NullDrv both
// produce it, so it appears twice in the unusable-library test.
const std::string kRetrieveFailed = "\r\nFLX>Could not retreive FLX driver interface!";

// Wraps config lines in the two-section layout that the manager accepts as a script store;
// notastore.fls, which lacks it, is refused as unloadable.
std::string Fls(const std::string& config) { return "[ZIA2.7.15.24]\r\n[CONFIG]\r\n" + config; }
const std::string kGoodScript = Fls("Dispname=\"Good Script\"\r\nDriver=\"Good.flx\"\r\n");

// Each test gets its own tree, settings object and host, so the lists and files of one test never
// reach another; only the fake-call log is shared.
class FlashDrivers : public ::testing::Test {
 protected:
  // Clears the fake-call log first because it is a static that outlives each test, then points the
  // host at the tree's data folder and at a fresh settings object.
  void SetUp() override {
    ClearFakeCalls();
    host->DataDir = tree.DataDir();
    OpenSettings();
  }
  // Kept separate so a test can drop ini and open settings again, as the restart check does;
  // host->Ini must follow, since the host's parameter calls read and write through it.
  void OpenSettings() {
    ASSERT_EQ(CreateIniFile(ini.Put()), S_OK);
    host->Ini = ini.Get();
  }
  // Withdrawing the host first keeps events raised during unloading away from it; UnloadAll breaks
  // the reference cycle between manager and driver, so the plug-in libraries can go before the
  // tree is deleted.
  void TearDown() override {
    if (!drivers) return;
    drivers->Advise(nullptr, 0);
    drivers->UnloadAll();
    drivers = nullptr;
  }

  // host->Drivers is set after creation because the host's parameter calls find the active driver
  // through it; a null settings object gives a manager without driver scripts.
  void Create(IIniFileManager* settings) {
    ASSERT_EQ(NewFlashDriversFrom(tree.ModuleDir(), settings, host.Get(), drivers.Put()), S_OK);
    host->Drivers = drivers.Get();
  }
  void Create() { Create(ini.Get()); }

  // Every name ends with CR LF, so an empty list compares equal to the empty string.
  std::string Names() {
    WideString names;
    EXPECT_EQ(drivers->GetDriverNames(names.Out()), 0);
    return names.Utf8();
  }
  int32_t Select(const std::string& name) { return drivers->SelectDriver(WideString(name).Get()); }
  int32_t CreateScript(const std::string& name) {
    return drivers->CreateScript(WideString(name).Get());
  }
  int32_t DeleteScript(const std::string& name) {
    return drivers->DeleteScript(WideString(name).Get());
  }
  // Null when nothing is active, which the tests check with EXPECT_FALSE.
  ComPtr<IFlashDriver> Active() {
    ComPtr<IFlashDriver> d;
    drivers->GetActiveDriver(d.Put());
    return d;
  }
  std::string PluginPath(const std::string& name) const {
    return tree.ModuleDir() + "/" + name + ".flx";
  }
  std::string ConfigPath(const std::string& name) const { return tree.ConfigDir() + "/" + name; }
  // Builds the expected failure lines: each text paired with the level 255 that the manager uses
  // for errors.
  std::vector<flxkit::TEvent> RedLines(std::initializer_list<std::string> texts) {
    std::vector<flxkit::TEvent> lines;
    for (const std::string& t : texts) lines.push_back(flxkit::Log(t, 255));
    return lines;
  }
  // Index 1 is the parameter that the fake plug-in saves as Count, so a later SaveConfig or
  // settings file shows the new value.
  void SetCount(int32_t value) {
    TConfigElem e{};
    e.Kind = ekInteger;
    e.Index = 1;
    e.Value = value;
    ASSERT_EQ(Active()->SetParam(&e), 0);
  }

  TTempTree tree;
  ComPtr<IIniFileReadWriteAccs> ini;
  ComPtr<TTestHost> host{new TTestHost};
  ComPtr<IFlashDrivers> drivers;
};

// With nothing found, no log line is written and any selection fails with 1, leaving kind 0.
TEST_F(FlashDrivers, EmptyFoldersGiveAnEmptyList) {
  Create();
  EXPECT_EQ(Names(), "");
  EXPECT_TRUE(host->Logs().empty());
  EXPECT_EQ(Select("anything"), 1);
  EXPECT_EQ(drivers->GetActiveKind(), 0);
  EXPECT_FALSE(Active());
}

// Only Good survives; each other library is logged in folder order and unloaded, and NullDrv shows
// that it was asked for its interface once before being dropped.
TEST_F(FlashDrivers, UnusableLibrariesAreReportedAndUnloaded) {
  tree.AddPlugins({"Fails", "Good", "Junk", "NoExport", "NullDrv"});
  Create();
  EXPECT_EQ(Names(), "Good Driver\r\n");
  EXPECT_EQ(host->Logs(), RedLines({kRetrieveFailed,
                                 "\r\nFLX>Could not load FLX driver " + PluginPath("Junk"),
                                 "\r\nFLX>Signature of FLX driver is wrong!", kRetrieveFailed}));
  for (const char* gone : {"Fails", "NoExport", "NullDrv"})
    EXPECT_FALSE(LibraryIsLoaded(PluginPath(gone))) << gone;
  EXPECT_TRUE(LibraryIsLoaded(PluginPath("Good")));
  EXPECT_EQ(FakeCallsOf("NullDrv.flx"), Calls{"FlxInterface"});
}

TEST_F(FlashDrivers, LifecycleOfDriverObjects) {
  tree.AddPlugins({"Good", "Other"});
  Create();
  EXPECT_EQ(Names(), "Good Driver\r\nOther Driver\r\n");
  // Listing: one object per plug-in, asked for its name only.
  EXPECT_EQ(FakeCalls(), (Calls{"Good.flx:FlxInterface", "Good.flx:Create", "Good.flx:GetName",
                                "Good.flx:Destroy", "Other.flx:FlxInterface", "Other.flx:Create",
                                "Other.flx:GetName", "Other.flx:Destroy"}));
  ClearFakeCalls();

  // Activation creates a fresh object, connects the manager as its sink and then loads the config;
  // Count=5 Port=COM1 are the fake plug-in's defaults.
  ASSERT_EQ(Select("Good Driver"), 0);
  EXPECT_EQ(drivers->GetActiveKind(), 1);
  EXPECT_EQ(FakeCalls(), (Calls{"Good.flx:FlxInterface", "Good.flx:Create", "Good.flx:Advise 1",
                                "Good.flx:LoadConfig Count=5 Port=COM1"}));
  ClearFakeCalls();

  // Switching saves the old driver, disconnects it and destroys it before the new one is created,
  // so two objects are never active at once.
  ASSERT_EQ(Select("Other Driver"), 0);
  EXPECT_EQ(FakeCalls(),
            (Calls{"Good.flx:SaveConfig Count=5 Port=COM1", "Good.flx:Advise 0", "Good.flx:Destroy",
                   "Other.flx:FlxInterface", "Other.flx:Create", "Other.flx:Advise 1",
                   "Other.flx:LoadConfig Count=5 Port=COM1"}));
  ClearFakeCalls();

  // An unknown name still deactivates and saves the current driver, so result 1 leaves nothing
  // active.
  EXPECT_EQ(Select("No Such Driver"), 1);
  EXPECT_EQ(drivers->GetActiveKind(), 0);
  EXPECT_EQ(FakeCalls(), (Calls{"Other.flx:SaveConfig Count=5 Port=COM1", "Other.flx:Advise 0",
                                "Other.flx:Destroy"}));
}

// Names are matched case-sensitively, and with duplicate names only the first in list order is
// touched; DupB records no call at all.
TEST_F(FlashDrivers, SameDisplayNameSelectsTheFirst) {
  tree.AddPlugins({"DupA", "DupB"});
  Create();
  EXPECT_EQ(Names(), "Twin\r\nTwin\r\n");
  EXPECT_EQ(drivers->FindDriver(WideString("Twin").Get()), 0);
  EXPECT_EQ(drivers->FindDriver(WideString("twin").Get()), 1);
  ClearFakeCalls();
  ASSERT_EQ(Select("Twin"), 0);
  EXPECT_EQ(FakeCallsOf("DupB.flx"), Calls{});
  EXPECT_EQ(FakeCallsOf("DupA.flx").front(), "FlxInterface");
}

// The host's pump cancels the flash, so Flash returns E_ABORT after progress 50 and then 0; the
// data folder that the plug-in logs is host->DataDir, handed on by the manager.
TEST_F(FlashDrivers, ManagerIsTheSinkAndForwardsEvents) {
  tree.AddPlugins({"Good"});
  Create();
  ASSERT_EQ(Select("Good Driver"), 0);
  EXPECT_TRUE(ComPtr<IFlashDriverEvents>::QueryFrom(drivers.Get()));
  host->OnPump = [&] { Active()->Cancel(); };
  EXPECT_EQ(Active()->Flash(WideString("a.hex").Get(), 1), E_ABORT);
  EXPECT_EQ(host->Logs(), (std::vector<flxkit::TEvent>{flxkit::Log("\r\nFlashing a.hex data " + tree.DataDir(), 0),
                                                       flxkit::Log("\r\nCancelled", 255)}));
  EXPECT_EQ(host->Statuses(), Calls{"working"});
  EXPECT_EQ(host->Progresses(), (std::vector<int32_t>{50, 0}));

  // Withdrawn host: events go nowhere, the data folder is empty.
  drivers->Advise(nullptr, 0);
  host->Clear();
  host->OnPump = nullptr;
  EXPECT_EQ(Active()->Flash(WideString("b.hex").Get(), 0), 0);
  EXPECT_TRUE(host->Logs().empty());
  // With no host connected, the manager's own sink overwrites the "x" placed in dir with an empty
  // string.
  auto sink = ComPtr<IFlashDriverEvents>::QueryFrom(drivers.Get());
  WideString dir("x");
  sink->GetDataDir(dir.Out());
  EXPECT_TRUE(dir.Empty());
}

// All four calls made from inside the pump return E_FLASHDRIVERS_BUSY, while the flash itself
// still finishes with 0 and the list, the script file and the active driver stay unchanged.
TEST_F(FlashDrivers, ListChangesAreRefusedWhileDriverCodeRuns) {
  tree.AddPlugins({"Good", "Other"});
  tree.WriteConfigFile("good.fls", kGoodScript);
  Create();
  ASSERT_EQ(Select("Good Driver"), 0);
  std::vector<int32_t> results;
  host->OnPump = [&] {
    results.push_back(Select("Other Driver"));
    results.push_back(CreateScript("New"));
    results.push_back(DeleteScript("Good Script"));
    results.push_back(drivers->UnloadAll());
  };
  ClearFakeCalls();
  EXPECT_EQ(Active()->Flash(WideString("a.hex").Get(), 0), 0);
  EXPECT_EQ(results, std::vector<int32_t>(4, E_FLASHDRIVERS_BUSY));
  EXPECT_EQ(FakeCallsOf("Good.flx"), Calls{"Flash a.hex 0"});
  EXPECT_EQ(Names(), "Good Driver\r\nOther Driver\r\nGood Script\r\n");
  EXPECT_TRUE(tree.ConfigFileExists("good.fls"));
  // Once the flash has returned the same calls work.
  EXPECT_EQ(Select("Other Driver"), 0);
}

// UnloadAll empties the list at once, but the library is unloaded only when the last driver object
// made from it is released.
TEST_F(FlashDrivers, LibraryStaysWhileAnObjectFromItLives) {
  tree.AddPlugins({"Good"});
  Create();
  ASSERT_EQ(Select("Good Driver"), 0);
  ComPtr<IFlashDriver> held = Active();
  ASSERT_EQ(drivers->UnloadAll(), 0);
  EXPECT_EQ(Names(), "");
  EXPECT_FALSE(Active());
  ASSERT_TRUE(LibraryIsLoaded(PluginPath("Good")));
  WideString name;
  held->GetName(name.Out());
  EXPECT_EQ(name.Utf8(), "Good Driver");
  held = nullptr;
  EXPECT_FALSE(LibraryIsLoaded(PluginPath("Good")));
}

// A value already stored under PARAMSETGood.flx overrides the default on load; deactivating writes
// both parameters back through the host.
TEST_F(FlashDrivers, PluginParametersLiveInTheSettingsUnderThePluginsSection) {
  tree.AddPlugins({"Good"});
  ASSERT_EQ(IniWriteStringByKey(ini.Get(), "PARAMSETGood.flx", "Port", "COM7"), S_OK);
  Create();
  ASSERT_EQ(Select("Good Driver"), 0);
  EXPECT_EQ(FakeCallsOf("Good.flx").back(), "LoadConfig Count=5 Port=COM7");
  SetCount(42);
  // Selecting the empty name matches nothing, so it returns 1, but it still deactivates and saves
  // the driver.
  ASSERT_EQ(Select(""), 1);
  EXPECT_EQ(host->ParamNames(), (Calls{"ReadInt Count", "ReadStr Port", "WriteInt Count", "WriteStr Port"}));
  int32_t count = 0;
  EXPECT_EQ(ini->ReadIntegerByKey(WideString("PARAMSETGood.flx").Get(), WideString("Count").Get(), 0, &count), S_OK);
  EXPECT_EQ(count, 42);

  // A restart reads them back from the settings file.
  drivers->UnloadAll();
  // Manager and settings are both dropped, so the second load can see only what reached the
  // settings file.
  drivers = nullptr;
  ini = nullptr;
  OpenSettings();
  Create();
  ASSERT_EQ(Select("Good Driver"), 0);
  EXPECT_EQ(FakeCallsOf("Good.flx").back(), "LoadConfig Count=42 Port=COM7");
  EXPECT_EQ(DriverParamSection("x.flx"), "PARAMSETx.flx");
}

// With no active driver the write stores nothing, so the later read returns 1 and leaves the given
// default of -1.
TEST_F(FlashDrivers, HostParameterCallsWithoutAnActiveDriverChangeNothing) {
  tree.AddPlugins({"Good"});
  Create();
  int32_t value = 3;
  ReadDriverParamInt(ini.Get(), drivers.Get(), WideString("Count").Get(), &value);
  EXPECT_EQ(value, 3);
  WideString text("keep");
  ReadDriverParamStr(ini.Get(), drivers.Get(), WideString("Port").Get(), text.InOut());
  EXPECT_EQ(text.Utf8(), "keep");
  WriteDriverParamInt(ini.Get(), drivers.Get(), WideString("Count").Get(), 9);
  EXPECT_EQ(ini->ReadIntegerByKey(WideString("PARAMSETGood.flx").Get(), WideString("Count").Get(), -1, &value), 1);
  EXPECT_EQ(value, -1);
}

// case.fls shows that the Driver entry must match the plug-in's file name in case; scripts naming
// a plug-in that failed to load, or naming none, are logged as invalid and skipped.
TEST_F(FlashDrivers, DriverScriptsAreCheckedAndListedAfterThePlugins) {
  tree.AddPlugins({"Fails", "Good"});
  tree.WriteConfigFile("case.fls", Fls("Dispname=\"Case\"\r\nDriver=\"good.flx\"\r\n"));
  tree.WriteConfigFile("failed.fls", Fls("Dispname=\"Failed\"\r\nDriver=\"Fails.flx\"\r\n"));
  tree.WriteConfigFile("good.fls", kGoodScript);
  tree.WriteConfigFile("nodisp.fls", Fls("Driver=\"Good.flx\"\r\n"));
  tree.WriteConfigFile("nodriver.fls", Fls("Dispname=\"No Driver\"\r\n"));
  // Text without the store layout is reported as an unloadable script rather than an invalid one.
  tree.WriteConfigFile("notastore.fls", "just some text\r\n");
  tree.WriteConfigFile("twolines.fls", Fls("Dispname=\"a{CRLF}b\"\r\nDriver=\"Good.flx\"\r\n"));
  // Only *.fls files are read; the same text under .txt is ignored.
  tree.WriteConfigFile("ignored.txt", kGoodScript);
  Create();
  // A script without Dispname gets a generated name, here 02 as the second listed script where
  // alone it gets 01; the line break in "a{CRLF}b" shows up as two spaces, keeping one name per
  // line.
  EXPECT_EQ(Names(), "Good Driver\r\nGood Script\r\n<undefined02>\r\na  b\r\n");
  const std::string invalid = "\r\nFLS>Infalid driver specified! ";
  EXPECT_EQ(host->Logs(), RedLines({kRetrieveFailed, invalid + ConfigPath("case.fls"),
                                 invalid + ConfigPath("failed.fls"),
                                 invalid + ConfigPath("nodriver.fls"),
                                 "\r\nFLS>Could not load FLS driver script! " +
                                     ConfigPath("notastore.fls")}));
  // Generated names can be selected like any other, and kind 2 marks a script driver.
  ASSERT_EQ(Select("<undefined02>"), 0);
  EXPECT_EQ(drivers->GetActiveKind(), 2);
}

TEST_F(FlashDrivers, ScriptParametersLiveInTheScriptFile) {
  tree.AddPlugins({"Good"});
  tree.WriteConfigFile("good.fls", kGoodScript);
  Create();
  ASSERT_EQ(Select("Good Script"), 0);
  EXPECT_EQ(FakeCallsOf("Good.flx").back(), "LoadConfig Count=5 Port=COM1");
  SetCount(42);
  ASSERT_EQ(Select("Good Driver"), 0);  // saves the script driver's settings into its store
  ASSERT_EQ(drivers->UnloadAll(), 0);   // writes the store back
  const std::string text = tree.ReadConfigFile("good.fls");
  // The values are written quoted, in a PARAMSET section of the script file itself.
  EXPECT_NE(text.find("[PARAMSET]\r\nCount=\"42\"\r\nPort=\"COM1\"\r\n"), std::string::npos) << text;
  // The host saw the plug-in driver's own parameters only.
  EXPECT_EQ(host->ParamNames(), (Calls{"ReadInt Count", "ReadStr Port", "WriteInt Count", "WriteStr Port"}));

  // A new manager lists the script file again, so the saved Count comes back on load.
  drivers = nullptr;
  Create();
  ASSERT_EQ(Select("Good Script"), 0);
  EXPECT_EQ(FakeCallsOf("Good.flx").back(), "LoadConfig Count=42 Port=COM1");
}

// Good1.fls is taken, so the new script gets the next free number after the plug-in's base name;
// the active driver is dropped and the rebuilt list puts the new script last.
TEST_F(FlashDrivers, CreateScriptWritesTheNextFreeFileAndRelists) {
  tree.AddPlugins({"Good"});
  tree.WriteConfigFile("Good1.fls", Fls("Dispname=\"First\"\r\nDriver=\"Good.flx\"\r\n"));
  Create();
  ASSERT_EQ(Select("Good Driver"), 0);
  ASSERT_EQ(CreateScript("Mine"), 0);
  EXPECT_EQ(drivers->GetActiveKind(), 0);
  EXPECT_EQ(Names(), "Good Driver\r\nFirst\r\nMine\r\n");
  ASSERT_TRUE(tree.ConfigFileExists("Good2.fls"));
  EXPECT_NE(tree.ReadConfigFile("Good2.fls").find("Dispname=\"Mine\""), std::string::npos);
  EXPECT_NE(tree.ReadConfigFile("Good2.fls").find("Driver=\"Good.flx\""), std::string::npos);
}

// Duplicate, empty and multi-line names give E_INVALIDARG and keep the plug-in active; with a
// script active the result is E_ABORT and the list is unchanged.
TEST_F(FlashDrivers, CreateScriptRefusals) {
  tree.AddPlugins({"Good"});
  tree.WriteConfigFile("good.fls", kGoodScript);
  Create();
  EXPECT_EQ(CreateScript("New"), E_UNEXPECTED);  // nothing active
  ASSERT_EQ(Select("Good Driver"), 0);
  EXPECT_EQ(CreateScript("Good Script"), E_INVALIDARG);
  EXPECT_EQ(CreateScript(""), E_INVALIDARG);
  EXPECT_EQ(CreateScript("two\r\nlines"), E_INVALIDARG);
  EXPECT_EQ(drivers->GetActiveKind(), 1);  // nothing changed
  ASSERT_EQ(Select("Good Script"), 0);
  EXPECT_EQ(CreateScript("New"), E_ABORT);
  EXPECT_EQ(Names(), "Good Driver\r\nGood Script\r\n");
}

// Without settings there is no Config folder to write a script into, even with a plug-in active.
TEST_F(FlashDrivers, CreateScriptWithoutSettingsIsUnexpected) {
  tree.AddPlugins({"Good"});
  Create(nullptr);
  ASSERT_EQ(Select("Good Driver"), 0);
  EXPECT_EQ(CreateScript("New"), E_UNEXPECTED);
}

// Removing the Config folder makes the write fail; the manager still deactivates and lists
// everything again.
TEST_F(FlashDrivers, CreateScriptReportsAFileThatCouldNotBeWritten) {
  tree.AddPlugins({"Good"});
  Create();
  ASSERT_EQ(Select("Good Driver"), 0);
  std::filesystem::remove_all(tree.ConfigDir());
  EXPECT_NE(CreateScript("Mine"), 0);
  EXPECT_EQ(Names(), "Good Driver\r\n");  // relisted all the same
  EXPECT_EQ(drivers->GetActiveKind(), 0);
}

// Only script names can be deleted; a plug-in name or an unknown name gives E_INVALIDARG and keeps
// the file, and deleting the active script deactivates it.
TEST_F(FlashDrivers, DeleteScript) {
  tree.AddPlugins({"Good"});
  tree.WriteConfigFile("good.fls", kGoodScript);
  Create();
  EXPECT_EQ(DeleteScript("Good Driver"), E_INVALIDARG);
  EXPECT_EQ(DeleteScript("Unknown"), E_INVALIDARG);
  EXPECT_TRUE(tree.ConfigFileExists("good.fls"));
  ASSERT_EQ(Select("Good Script"), 0);
  EXPECT_EQ(DeleteScript("Good Script"), 0);
  EXPECT_FALSE(tree.ConfigFileExists("good.fls"));
  EXPECT_EQ(Names(), "Good Driver\r\n");
  EXPECT_EQ(drivers->GetActiveKind(), 0);
}

// The script store is written back and the library unloaded only once UnloadAll and the release of
// the last reference have both happened.
TEST_F(FlashDrivers, ReleasingTheManagerWritesScriptsBack) {
  tree.AddPlugins({"Good"});
  tree.WriteConfigFile("nodisp.fls", Fls("Driver=\"Good.flx\"\r\n"));
  Create();
  EXPECT_EQ(Names(), "Good Driver\r\n<undefined01>\r\n");
  ASSERT_EQ(Select("<undefined01>"), 0);
  SetCount(7);
  ASSERT_EQ(drivers->UnloadAll(), 0);  // breaks the reference cycle with the driver
  drivers = nullptr;
  EXPECT_NE(tree.ReadConfigFile("nodisp.fls").find("Count=\"7\""), std::string::npos);
  EXPECT_FALSE(LibraryIsLoaded(PluginPath("Good")));
}

}  // namespace

namespace {

// The program's own plug-in, when the build made it, driven like any other.
TEST_F(FlashDrivers, RealBootloaderPluginLoadsAndKeepsItsParameters) {
  // TF_BIN_DIR is where the build puts the real plug-in; copying it into the temporary module
  // folder makes it the only driver listed.
  const std::filesystem::path tarvo = std::filesystem::path(TF_BIN_DIR) / "Tarvo.flx";
  if (!std::filesystem::exists(tarvo)) GTEST_SKIP() << "Tarvo.flx is not built";
  std::filesystem::copy_file(tarvo, std::filesystem::path(tree.ModuleDir()) / "Tarvo.flx");
  Create();
  const std::string names = Names();
  ASSERT_FALSE(names.empty());
  // The first CR LF being the final two characters proves that exactly one name was listed.
  ASSERT_EQ(names.find("\r\n"), names.size() - 2);  // one driver
  ASSERT_EQ(Select(names.substr(0, names.size() - 2)), 0);
  WideString file;
  Active()->GetFileName(file.Out());
  EXPECT_EQ(file.Utf8(), "Tarvo.flx");
  ASSERT_EQ(drivers->UnloadAll(), 0);
  bool wrote = false;
  // Unloading must have saved at least one parameter through the host's write calls.
  for (const std::string& call : host->ParamNames()) wrote = wrote || call.rfind("Write", 0) == 0;
  EXPECT_TRUE(wrote);
  EXPECT_FALSE(LibraryIsLoaded(tree.ModuleDir() + "/Tarvo.flx"));
}

}  // namespace
