/*
 * Tests the host helpers in four groups. The first runs against a manager built over fake plug-ins
 * in a temporary tree. The second drives the event sink through a plain-text subclass. The last
 * two cover the start index and the failure texts with tables of cases. The FlashHost fixture
 * makes a settings object and a recording host in SetUp, Create copies the chosen plug-ins and
 * builds the manager, and TearDown shuts the manager down before the members go. Tests without the
 * fixture use null pointers or a kit driver and need no tree.
 */
#include "uFlashHost.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FlxTestKit_testutil.h"
#include "uFlashDrivers_testutil.h"

namespace {

using Names = std::vector<std::string>;

class FlashHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record of fake calls is emptied for each test, so FakeCallsOf sees only this test's
    // calls.
    ClearFakeCalls();
    ASSERT_EQ(CreateIniFile(ini.Put()), S_OK);
    host->Ini = ini.Get();
    host->DataDir = tree.DataDir();
  }
  void TearDown() override {
    // Tests that never call Create have no manager to shut down.
    if (!drivers) return;
    // The sink is detached before the plug-ins unload, so no event reaches the host while their
    // libraries go away.
    drivers->Advise(nullptr, 0);
    drivers->UnloadAll();
  }
  void Create(std::initializer_list<const char*> plugins) {
    std::vector<std::string> names(plugins.begin(), plugins.end());
    tree.AddPlugins(names);
    // The manager reads the module folder, keeps parameters in ini and sends its events to host.
    // The host is then given the manager so that its parameter hooks can find the active plug-in.
    ASSERT_EQ(NewFlashDriversFrom(tree.ModuleDir(), ini.Get(), host.Get(), drivers.Put()), S_OK);
    host->Drivers = drivers.Get();
  }

  // Declared first, so it is destroyed last, after the manager and the host that use its folders.
  TTempTree tree;
  ComPtr<IIniFileReadWriteAccs> ini;
  ComPtr<TTestHost> host{new TTestHost};
  ComPtr<IFlashDrivers> drivers;
};

TEST_F(FlashHost, ListSelectAndAskTheActiveDriverInPlainText) {
  Create({"Good", "Other"});
  EXPECT_EQ(DriverNames(drivers.Get()), (Names{"Good Driver", "Other Driver"}));
  EXPECT_TRUE(DriverListed(drivers.Get(), "Other Driver"));
  EXPECT_FALSE(DriverListed(drivers.Get(), "Other"));
  EXPECT_FALSE(ActiveDriverOf(drivers.Get()));
  EXPECT_EQ(ActiveCapabilitiesOf(drivers.Get()), 0);

  ASSERT_EQ(SelectDriverByName(drivers.Get(), "Other Driver"), 0);
  ComPtr<IFlashDriver> d = ActiveDriverOf(drivers.Get());
  ASSERT_TRUE(d);
  EXPECT_EQ(DriverName(d.Get()), "Other Driver");
  EXPECT_EQ(DriverDescription(d.Get()), "Fake driver Other Driver");
  EXPECT_EQ(DriverFileName(d.Get()), "Other.flx");
  // The Other fake reports fcDifferential and fcCancel; with nothing active the answer was 0.
  EXPECT_EQ(ActiveCapabilitiesOf(drivers.Get()), fcDifferential | fcCancel);
  // A failed select leaves no driver active at all, not the one selected before.
  EXPECT_EQ(SelectDriverByName(drivers.Get(), "nobody"), 1);
  EXPECT_FALSE(ActiveDriverOf(drivers.Get()));
}

TEST_F(FlashHost, ScriptsAreMadeAndDeletedByNameAndKeepTheirUtf8Names) {
  Create({"Good"});
  ASSERT_EQ(SelectDriverByName(drivers.Get(), "Good Driver"), 0);
  const std::string name = "K\xC3\xBChler \xE2\x80\x93 2";  // "Kühler – 2"
  // The UTF-8 name goes to the manager as a wide string and comes back through DriverNames
  // unchanged, listed after the plug-ins.
  ASSERT_EQ(CreateDriverScript(drivers.Get(), name), 0);
  EXPECT_EQ(DriverNames(drivers.Get()), (Names{"Good Driver", name}));
  EXPECT_NE(CreateDriverScript(drivers.Get(), "x"), 0);  // nothing active now
  ASSERT_EQ(SelectDriverByName(drivers.Get(), name), 0);
  EXPECT_EQ(DeleteDriverScript(drivers.Get(), name), 0);
  EXPECT_EQ(DriverNames(drivers.Get()), (Names{"Good Driver"}));
}

TEST_F(FlashHost, FlashAndFileInfoPassTheFileAndTheDifferentialTick) {
  Create({"Good"});
  ASSERT_EQ(SelectDriverByName(drivers.Get(), "Good Driver"), 0);
  ComPtr<IFlashDriver> d = ActiveDriverOf(drivers.Get());
  const std::string file = tree.Root() + "/pr\xC3\xBC" "f.hex";
  EXPECT_EQ(DriverFileInfo(d.Get(), file), 0);
  EXPECT_EQ(DriverFlash(d.Get(), file, true), 0);
  EXPECT_EQ(DriverFlash(d.Get(), "", false), 0);
  EXPECT_EQ(LastFlashDriverName(), "Good Driver");
  EXPECT_EQ(DriverFlash(nullptr, "a.hex", false), 1);
  EXPECT_EQ(LastFlashDriverName(), "Good Driver") << "no driver, no flash";
  const std::vector<std::string> calls = FakeCallsOf("Good.flx");
  // Only the last five calls are compared, so the calls made while loading and selecting do not
  // matter.
  const std::vector<std::string> tail(calls.end() - 5, calls.end());
  // Each flash notes the driver's name first: the one a port held by the program names.
  EXPECT_EQ(tail, (Names{"FileInfo " + file, "GetName", "Flash " + file + " 1", "GetName", "Flash  0"}));
}

// Without a manager or a driver every helper answers as for an empty list.
TEST(FlashHostWithout, AManagerOrADriverNothingHappens) {
  EXPECT_TRUE(DriverNames(nullptr).empty());
  EXPECT_EQ(SelectDriverByName(nullptr, "a"), 1);
  EXPECT_FALSE(DriverListed(nullptr, "a"));
  EXPECT_EQ(CreateDriverScript(nullptr, "a"), 1);
  EXPECT_EQ(DeleteDriverScript(nullptr, "a"), 1);
  EXPECT_FALSE(ActiveDriverOf(nullptr));
  EXPECT_EQ(ActiveCapabilitiesOf(nullptr), 0);
  EXPECT_EQ(DriverName(nullptr), "");
  EXPECT_EQ(DriverFileName(nullptr), "");
  EXPECT_EQ(DriverFlash(nullptr, "a.hex", false), 1);
  EXPECT_EQ(DriverFileInfo(nullptr, "a.hex"), 1);
}

// A host window's sink as the program derives it, recording in plain text.
class TPlainSink : public TFlashHostEvents {
 public:
  // Faults must outlive the sink: the report lambda keeps only the pointer and records "where:
  // what" for each guarded failure, with "?" for a null message.
  explicit TPlainSink(std::vector<std::string>* Faults)
      : TFlashHostEvents([Faults](const char* where, const char* what) {
          Faults->push_back(std::string(where) + ": " + (what ? what : "?"));
        }) {}
  std::vector<std::string> Seen;
  IIniFileReadWriteAccs* Settings = nullptr;
  IFlashDrivers* Drivers = nullptr;
  // When set, every output hook throws, which tests that the guards keep exceptions away from the
  // caller.
  bool Throw = false;

 protected:
  void Note(std::string s) {
    if (Throw) throw std::runtime_error("host broke");
    Seen.push_back(std::move(s));
  }
  void HostLog(const std::string& Text, int32_t Color) override { Note("L " + Text + " " + std::to_string(Color)); }
  void HostStatus(const std::string& Text) override { Note("S " + Text); }
  void HostProgress(int32_t Percent) override { Note("P " + std::to_string(Percent)); }
  void HostProcessMessages() override { Note("M"); }
  IIniFileReadWriteAccs* HostSettings() override { return Settings; }
  IFlashDrivers* HostDrivers() override { return Drivers; }
};

TEST_F(FlashHost, HostSinkHandsTheDriversEventsOnInUtf8) {
  std::vector<std::string> faults;
  TPlainSink sink(&faults);
  IFlashDriverEvents* e = &sink;
  // Color 0x8000 is printed as 32768, and the text's leading CR LF passes through unchanged.
  e->Log(WideString("\r\nSeite \xC3\xBC OK").Get(), 0x8000);
  e->Status(WideString("working").Get());
  e->Progress(40);
  e->ProcessMessages();
  // A null BSTR reaches HostLog as an empty text, hence "L  0" with two spaces.
  e->Log(nullptr, 0);
  EXPECT_EQ(sink.Seen, (Names{"L \r\nSeite \xC3\xBC OK 32768", "S working", "P 40", "M", "L  0"}));

  WideString dir;
  e->GetDataDir(dir.Out());
  EXPECT_EQ(dir.Utf8(), "");  // no settings: no data folder
  sink.Settings = ini.Get();
  // With settings, the folder is the tree's data folder, because XDG_DATA_HOME points into the
  // tree while it lives.
  e->GetDataDir(dir.Out());
  EXPECT_EQ(dir.Utf8(), tree.DataDir());
  EXPECT_TRUE(faults.empty());
}

TEST_F(FlashHost, HostSinkKeepsTheActivePluginsParametersInItsSection) {
  Create({"Good"});
  std::vector<std::string> faults;
  TPlainSink sink(&faults);
  sink.Settings = ini.Get();
  sink.Drivers = drivers.Get();
  IFlashDriverEvents* e = &sink;
  int32_t v = 7;
  e->WriteInt(WideString("Count").Get(), &v);  // no driver active: nothing stored
  ASSERT_EQ(SelectDriverByName(drivers.Get(), "Good Driver"), 0);
  v = 3;
  e->ReadInt(WideString("Count").Get(), &v);
  EXPECT_EQ(v, 3);  // never written: the driver's default
  v = 12;
  e->WriteInt(WideString("Count").Get(), &v);
  e->WriteStr(WideString("Port").Get(), WideString("COM9").Get());
  // A null value pointer must leave the stored 12 in place.
  e->WriteInt(WideString("Count").Get(), nullptr);
  v = 0;
  e->ReadInt(WideString("Count").Get(), &v);
  EXPECT_EQ(v, 12);
  WideString port("COM1");
  e->ReadStr(WideString("Port").Get(), port.InOut());
  EXPECT_EQ(port.Utf8(), "COM9");
  std::string stored;
  // The parameters sit in the section "PARAMSET" followed by the active plug-in's file name.
  EXPECT_EQ(IniReadStringByKey(ini.Get(), "PARAMSETGood.flx", "Port", "", stored), S_OK);
  EXPECT_EQ(stored, "COM9");
  EXPECT_TRUE(faults.empty());
}

TEST_F(FlashHost, WhatTheHostThrowsIsReportedOnceAndNeverReachesTheDriver) {
  std::vector<std::string> faults;
  TPlainSink sink(&faults);
  sink.Throw = true;
  IFlashDriverEvents* e = &sink;
  e->Log(WideString("x").Get(), 0);
  e->Status(WideString("y").Get());
  e->Progress(1);
  e->ProcessMessages();
  // Each guarded call reports the thrown text once, under its own name, and none of them throws on
  // to the caller.
  EXPECT_EQ(faults, (Names{"Log: host broke", "Status: host broke", "Progress: host broke",
                           "ProcessMessages: host broke"}));
  e->GetDataDir(nullptr);  // no slot: nothing to do
}

// A first start (nothing stored) takes the robot's bootloader driver wherever the folder
// listed it; a stored choice is kept, and one beyond the list falls back to entry 0.
TEST(StartDriverIndex, AFirstStartTakesTheStandardDriverAndAStoredChoiceStays) {
  // The standard driver sits in the middle, so a first start must search for it rather than take
  // entry 0.
  const Names both = {"ISP serial/parallel Flasher", "Standard Tarvo Flasher", "My robot"};
  struct Case {
    Names List;
    std::optional<int32_t> Stored;
    int Index;
  } cases[] = {
      {both, std::nullopt, 1},
      {{"Standard Tarvo Flasher", "ISP serial/parallel Flasher"}, std::nullopt, 0},
      {{"ISP serial/parallel Flasher"}, std::nullopt, 0},
      {{}, std::nullopt, 0},
      {both, 0, 0},
      {both, 2, 2},
      {both, 3, 0},
      {both, -1, 0},
      {{}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.List) + " " + (c.Stored ? std::to_string(*c.Stored) : "none"));
    // A missing stored value is passed as Stored false with Index 0, so that Index must not count.
    EXPECT_EQ(StartDriverIndex(c.List, c.Stored.has_value(), c.Stored.value_or(0)), c.Index);
  }
}

// Each kind of failure that a driver tells apart gets words of its own that begin a
// line; a failure of no known kind still says that the flash failed, and the status line
// keeps what the driver left there after the short form.
TEST(FlashFailureOf, EachKnownKindHasItsOwnWordsAndEveryFailureSaysSomething) {
  // A zero result gives empty texts even when a kind and a leftover text are given.
  EXPECT_EQ(FlashFailureOf(0, frNoAnswer, "TARVO ready to start").Log, "");
  EXPECT_EQ(FlashFailureOf(0, frNoAnswer, "TARVO ready to start").Status, "");
  const int32_t known[] = {frNoPort,         frPortNotOpened, frNoFile,    frBadFile,           frNoAnswer,
                           frUnknownChip,    frTransferBroken, frVerifyFailed, frCancelled, frCancelledUnwritten};
  std::set<std::string> logs, statuses;
  for (int32_t kind : known) {
    SCOPED_TRACE(kind);
    const TFlashFailure f = FlashFailureOf(1, kind);
    // rfind from position 0 tests only for a prefix. Together with the next check, the log must
    // start with CR LF and hold no second one.
    EXPECT_EQ(f.Log.rfind("\r\n", 0), 0u) << f.Log;
    EXPECT_EQ(f.Log.find("\r\n", 2), std::string::npos) << "one line: " << f.Log;
    EXPECT_EQ(f.Status.rfind("Flash ", 0), 0u) << f.Status;
    EXPECT_EQ(FlashFailureOf(E_FAIL, kind).Log, f.Log) << "the kind tells, not the result";
    logs.insert(f.Log);
    statuses.insert(f.Status);
  }
  // Distinct texts for all ten kinds show that no two entries share words.
  EXPECT_EQ(logs.size(), std::size(known));
  EXPECT_EQ(statuses.size(), std::size(known));
  // frNone and kinds outside the table must fall back to the general words, which no known kind
  // uses.
  for (int32_t other : {int32_t{frNone}, int32_t{99}, int32_t{-1}}) {
    const TFlashFailure f = FlashFailureOf(1, other);
    EXPECT_FALSE(logs.count(f.Log)) << other;
    EXPECT_EQ(f.Log.rfind("\r\nThe flash failed", 0), 0u) << f.Log;
    EXPECT_EQ(f.Status, "Flash failed");
  }
  EXPECT_EQ(FlashFailureOf(1, frNoAnswer, "HEX built for a larger AVR (JMP at 0)").Status,
            FlashFailureOf(1, frNoAnswer).Status + "; HEX built for a larger AVR (JMP at 0)");
}

// The kind comes from the driver object through IFlashFailure, and only after a failure;
// a driver that does not offer it gets the general words for its result.
TEST(FlashFailureOf, TheDriverTellsTheKindWhenItOffersIt) {
  for (bool offers : {true, false}) {
    SCOPED_TRACE(offers);
    ComPtr<flxkit::TKitDriver> drv(new flxkit::TKitDriver);
    // Whether the kit driver offers IFlashFailure is switched here. Its flash script notes
    // frNoAnswer and returns 1.
    drv->OfferFailureKind(offers);
    drv->FlashScript = [](flxkit::TKitDriver& d, const std::string&, bool) {
      d.NoteFailure(frNoAnswer);
      return int32_t{1};
    };
    EXPECT_EQ(FlashFailureKindOf(drv.Get()), frNone) << "before any flash";
    ASSERT_EQ(DriverFlash(drv.Get(), "a.hex", false), 1);
    // Without the interface the noted kind stays hidden, and the general words follow.
    EXPECT_EQ(FlashFailureKindOf(drv.Get()), offers ? frNoAnswer : frNone);
    EXPECT_EQ(FlashFailureOf(drv.Get(), 1, "left").Log, FlashFailureOf(1, offers ? frNoAnswer : frNone).Log);
    EXPECT_EQ(FlashFailureOf(drv.Get(), 1, "left").Status,
              FlashFailureOf(1, offers ? frNoAnswer : frNone, "left").Status);
    EXPECT_EQ(FlashFailureOf(drv.Get(), 0, "left").Log, "") << "a success says nothing";
  }
  EXPECT_EQ(FlashFailureKindOf(nullptr), frNone);
  EXPECT_EQ(FlashFailureOf(nullptr, 1).Status, "Flash failed");
}

}  // namespace
