/*
 * Tests the flash-driver base through the kit's scriptable driver and a host that records every
 * call. The checks cover the settings table's three orders (reading, writing, dialog), how thrown
 * exceptions turn into red log lines, how list selections are found, and how the plug-in entry
 * body creates drivers. A connected sink is what makes LoadConfig and SaveConfig reach the host.
 * The failure kind is readable only through a query on the same object, and only while the driver
 * offers it.
 */
#include "uFlashDriverBase.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "FlxTestKit_testutil.h"
#include "WideString.h"

using namespace flxkit;

namespace {

using Strings = std::vector<std::string>;

// A driver whose table mixes every kind of row, in an order that tells load, save and
// dialog indexes apart.
class TTableDriver : public TKitDriver {
 public:
  // The rows, in order: Port (stored string and offered list), Hidden (stored, never saved, not
  // offered), Delay (stored and offered integer), a description (offered only) and Level (stored,
  // not offered). So loading reads 4 keys, saving writes 3 and the dialog shows 3 rows.
  TTableDriver() : TKitDriver("Table", "A driver for the table", fcCancel) {
    TDriverParam list;
    list.Key = "Port";
    list.Store = TDriverParam::psStr;
    list.DefaultStr = "COM1";
    list.GetStr = [this] { return Port; };
    list.SetStr = [this](const std::string& v) { Port = v; };
    list.Kind = ekList;
    list.Caption = "Port";
    list.Hint = "Pick one\r\n(%d)";
    list.Items = [] { return std::string("COM1\r\nCOM2\r\n"); };
    list.Selected = [this] { return Port; };
    // With Apply set, SetParam calls it instead of SetStr, so after a dialog change Port holds the
    // list position rather than the text.
    list.Apply = [this](const TConfigElem& e) { Port = "#" + std::to_string(ListPosition(e)); };
    AddParam(std::move(list));
    AddParam(StoredInt("Hidden", Hidden, 9, false));
    AddInteger("Delay", 200, "Delay", 10, 400, "Wait\\n(%d,%d)[ms]");
    AddDescription("<b>Table</b>");
    AddParam(StoredInt("Level", Level, 1));
  }
  std::string Port;
  int32_t Hidden = 0;
  int32_t Level = 0;
};

// Starts with every field zeroed, and on destruction frees each wide string that GetParam filled
// in, so a test can reuse or drop elements freely.
struct TElem : TConfigElem {
  TElem() : TConfigElem{} {}
  ~TElem() {
    for (BSTR s : {Caption, Hint, EmptyText, Text, Reserved, Items, Selected}) SysFreeString(s);
  }
};

class DriverBaseTest : public ::testing::Test {
 protected:
  DriverBaseTest() {
    // Level has no stored value, so reading it returns the default passed in, which is 1.
    host->Ints = {{"Delay", 50}, {"Hidden", 3}};
    host->Strs = {{"Port", "COM2"}};
  }
  ComPtr<TRecordingHost> host{new TRecordingHost};
  ComPtr<TTableDriver> drv{new TTableDriver};
};

TEST_F(DriverBaseTest, LoadAndSaveFollowTheTableWithTheirDefaults) {
  drv->LoadConfig();  // no sink: nothing
  EXPECT_TRUE(host->Calls.empty());
  EXPECT_EQ(drv->Advise(host.Get(), 1), 0);
  drv->LoadConfig();
  // Each call shows the default passed on reading (IntDefault or DefaultInt, DefaultStr), not the
  // stored value. Hidden is read even though it is never saved.
  EXPECT_EQ(host->Calls, (Strings{"ReadStr Port=COM1", "ReadInt Hidden=9", "ReadInt Delay=200", "ReadInt Level=1"}));
  EXPECT_EQ(drv->Port, "COM2");
  EXPECT_EQ(drv->Hidden, 3);
  EXPECT_EQ(drv->Ints["Delay"], 50);
  EXPECT_EQ(drv->Level, 1);
  host->Calls.clear();
  drv->SaveConfig();
  // A row that is not saved is left out.
  EXPECT_EQ(host->Calls, (Strings{"WriteStr Port=COM2", "WriteInt Delay=50", "WriteInt Level=1"}));
  // Disconnecting returns 1 because no sink is left, and from then on SaveConfig reaches nothing.
  EXPECT_EQ(drv->Advise(nullptr, 0), 1);
  host->Calls.clear();
  drv->SaveConfig();
  EXPECT_TRUE(host->Calls.empty());
}

TEST_F(DriverBaseTest, DialogIndexesCountTheOfferedRowsOnly) {
  int32_t count = -1;
  EXPECT_EQ(drv->GetParamCount(&count), 0);
  // Hidden and Level have no Kind, so only Port, Delay and the description count: 3.
  EXPECT_EQ(count, 3);
  drv->Port = "COM2";
  TElem list, spin, text, none;
  ASSERT_EQ(drv->GetParam(0, &list), 0);
  EXPECT_EQ(list.Kind, ekList);
  EXPECT_EQ(BstrToUtf8(list.Hint), "Pick one\r\n(%d)");  // only integer hints are formatted
  EXPECT_EQ(BstrToUtf8(list.Items), "COM1\r\nCOM2\r\n");
  EXPECT_EQ(BstrToUtf8(list.Selected), "COM2");
  ASSERT_EQ(drv->GetParam(1, &spin), 0);
  // GetParam writes the dialog index into the element, and SetParam later uses it to find the row.
  EXPECT_EQ(spin.Index, 1);
  EXPECT_EQ(spin.Kind, ekInteger);
  EXPECT_EQ(BstrToUtf8(spin.Caption), "Delay");
  EXPECT_EQ(BstrToUtf8(spin.Hint), "Wait\r\n(10,400)[ms]");
  EXPECT_EQ(spin.Min, 10);
  EXPECT_EQ(spin.Max, 400);
  EXPECT_EQ(spin.Value, 200);
  ASSERT_EQ(drv->GetParam(2, &text), 0);
  EXPECT_EQ(text.Kind, ekDescription);
  EXPECT_EQ(BstrToUtf8(text.Caption), "<b>Table</b>");
  // An index past the offered rows, a negative index or a null element each return 1 and fill
  // nothing.
  EXPECT_EQ(drv->GetParam(3, &none), 1);
  EXPECT_EQ(drv->GetParam(-1, &none), 1);
  EXPECT_EQ(drv->GetParam(0, nullptr), 1);

  // Delay has no Apply, so SetParam passes Value to SetInt, which lands in the kit's Ints.
  spin.Value = 77;
  EXPECT_EQ(drv->SetParam(&spin), 0);
  EXPECT_EQ(drv->Ints["Delay"], 77);
  // COM2 is the second line of the Items, so ListPosition gives 1 and Apply sets Port to "#1".
  list.Selected = (SysFreeString(list.Selected), BstrFromUtf8("COM2"));
  EXPECT_EQ(drv->SetParam(&list), 0);
  EXPECT_EQ(drv->Port, "#1");
  // An index with no offered row, or a null element, is ignored and still returns 0.
  none.Index = 9;
  EXPECT_EQ(drv->SetParam(&none), 0);
  EXPECT_EQ(drv->SetParam(nullptr), 0);
}

TEST_F(DriverBaseTest, TextsAndWhatEscapesStayOnTheDriversSide) {
  WideString name, description, file;
  drv->GetName(name.Out());
  drv->GetDescription(description.Out());
  drv->GetFileName(file.Out());
  EXPECT_EQ(name.Utf8(), "Table");
  EXPECT_EQ(description.Utf8(), "A driver for the table");
  EXPECT_EQ(file.Utf8(), "flxcontract_tests");  // the module that holds the base
  EXPECT_EQ(drv->GetCapabilities(), fcCancel);

  drv->Advise(host.Get(), 1);
  // Appended last, this row becomes stored key 5 and offered index 3. Its SetInt throws a standard
  // exception and its GetInt throws an int.
  TDriverParam bad;
  bad.Key = "Bad";
  bad.Store = TDriverParam::psInt;
  bad.SetInt = [](int32_t) { throw std::runtime_error("no room"); };
  bad.Kind = ekInteger;
  bad.GetInt = []() -> int32_t { throw 5; };
  drv->AddParam(std::move(bad));
  // The guard logs the what() of the standard exception under the method's name, in red (255). The
  // int thrown by GetInt has no text, so it is logged as an unexpected failure and GetParam
  // returns 1.
  drv->LoadConfig();
  TElem e;
  EXPECT_EQ(drv->GetParam(3, &e), 1);
  EXPECT_EQ(host->Logs(), (std::vector<TEvent>{Log("\r\nLoadConfig: no room", 255),
                                               Log("\r\nGetParam: unexpected failure", 255)}));
}

TEST(ListPosition, FindsTheSelectedLine) {
  // An empty Items has no line, so it gives -1. An empty line between two others still takes a
  // position ("b" is 2), and a last line without CR LF still counts.
  struct {
    const char* Items;
    const char* Selected;
    int Position;
  } cases[] = {{"Yes\r\nNo\r\n", "Yes", 0}, {"Yes\r\nNo\r\n", "No", 1}, {"Yes\r\nNo\r\n", "Maybe", -1},
               {"", "", -1},                {"a\r\n\r\nb", "b", 2},     {"a\r\nb", "b", 1}};
  for (const auto& c : cases) {
    TElem e;
    e.Items = BstrFromUtf8(c.Items);
    e.Selected = BstrFromUtf8(c.Selected);
    EXPECT_EQ(ListPosition(e), c.Position) << c.Items << " / " << c.Selected;
  }
}

TEST(KitDriver, RecordsItsCallsAndFlashesAsScripted) {
  ComPtr<TRecordingHost> host(new TRecordingHost);
  ComPtr<TKitDriver> drv(new TKitDriver("Kit", "", fcCancel));
  drv->AddInteger("Count", 5, "Count", 0, 100);
  drv->AddText("Port", "COM1", "Port");
  drv->LoadConfig();
  drv->Advise(host.Get(), 1);
  drv->LoadConfig();
  // The host cancels the driver while the flash pumps messages, so Flash returns E_ABORT and logs
  // the red cancelled line.
  host->OnPump = [&] { drv->Cancel(); };
  WideString file(std::string_view("a.hex"));
  EXPECT_EQ(drv->Flash(file.Get(), 1), E_ABORT);
  drv->SaveConfig();
  EXPECT_EQ(drv->Calls, (Strings{"LoadConfig without sink", "Advise 1", "LoadConfig Count=5 Port=COM1",
                                 "Flash a.hex 1", "Cancel", "Cancel", "SaveConfig Count=5 Port=COM1"}));
  EXPECT_EQ(host->Logs(), (std::vector<TEvent>{Log("\r\nflashing", 0), Log("\r\ncancelled", 255)}));
  // Settings are read and then written in table order, one call per key.
  EXPECT_EQ(host->ParamNames(), (Strings{"ReadInt Count", "ReadStr Port", "WriteInt Count", "WriteStr Port"}));
}

// What every plug-in's entry point does: a new driver per call, owned by the caller; a
// failure leaves no driver behind and no exception crosses.
TEST(NewFlxDriver, MakesADriverPerCallOrSaysWhyNot) {
  ComPtr<IFlashDriver> a, b;
  ASSERT_EQ(NewFlxDriver<TTableDriver>(a.Put()), 0);
  ASSERT_EQ(NewFlxDriver<TKitDriver>(b.Put(), "Other", "", 0), 0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.Get(), b.Get());
  // The entry body keeps no reference of its own: the caller's pointer is the only one.
  EXPECT_EQ(static_cast<TTableDriver*>(a.Get())->RefCount(), 1u);
  WideString name;
  b->GetName(name.Out());
  EXPECT_EQ(name.Utf8(), "Other");

  struct TFailing : TKitDriver {
    // Throws from the constructor, the way a failed allocation inside a driver would.
    TFailing() : TKitDriver("Failing", "", 0) { throw std::bad_alloc(); }
  };
  IFlashDriver* left = a.Get();  // not null, as a caller's slot may be
  EXPECT_EQ(NewFlxDriver<TFailing>(&left), E_OUTOFMEMORY);
  // The slot is cleared before construction starts, so a failure never leaves the caller's
  // previous pointer in it.
  EXPECT_EQ(left, nullptr);
  EXPECT_EQ(NewFlxDriver<TTableDriver>(nullptr), E_POINTER);
}

// The failure's kind is the first that the last Flash noted, offered through a query
// of the driver object; a driver that does not offer it is not asked.
TEST(FlashFailure, TheLastFlashTellsItsFirstKindThroughTheDriverObject) {
  ComPtr<TKitDriver> drv(new TKitDriver);
  ComPtr<IFlashDriver> face(drv.Get());
  // The kit's default driver does not offer the failure kind until OfferFailureKind(true) is
  // called.
  EXPECT_FALSE(face.As<IFlashFailure>()) << "the kit's driver offers it only when asked to";
  drv->OfferFailureKind(true);
  ComPtr<IFlashFailure> failure = face.As<IFlashFailure>();
  ASSERT_TRUE(failure);
  // Querying back from IFlashFailure gives the same IFlashDriver pointer, so both interfaces
  // belong to one object.
  EXPECT_EQ(ComPtr<IFlashDriver>(failure.As<IFlashDriver>()), face) << "one object";
  EXPECT_EQ(failure->LastFailure(), frNone);

  std::vector<TFlashFailureKind> noted;
  drv->FlashScript = [&](TKitDriver& d, const std::string&, bool) {
    // Notes every kind in order. NoteFailure keeps only the first one noted since ForgetFailure.
    // Noting frNone leaves the record empty, so a later kind still takes its place.
    for (TFlashFailureKind k : noted) d.NoteFailure(k);
    return noted.empty() ? int32_t{0} : int32_t{1};
  };
  const struct {
    std::vector<TFlashFailureKind> Noted;
    int32_t Kind;
  } cases[] = {
      {{frNoPort}, frNoPort},
      {{frNoAnswer, frTransferBroken}, frNoAnswer},
      {{frNone, frBadFile}, frBadFile},
      {{}, frNone},  // a flash after a failed one forgets it
  };
  for (const auto& c : cases) {
    noted = c.Noted;
    WideString file("a.hex");
    drv->Flash(file.Get(), 0);
    EXPECT_EQ(failure->LastFailure(), c.Kind) << c.Noted.size();
  }
  // Starts non-null so the check shows that a refused query clears the caller's pointer.
  void* none = &none;
  drv->OfferFailureKind(false);
  EXPECT_EQ(face->QueryInterface(IID_IFlashFailure, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
