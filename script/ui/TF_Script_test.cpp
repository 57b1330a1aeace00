/*
 * Tests TScrVelkorBubble against the module from FakeModule(), whose per-function programs are set
 * with Fake().SetProgram, and a TTestSink that records each reported text with its colour. Each
 * test starts from Fake().Reset() and a fresh TTempDir, and builds its bubble with Make. The tests
 * check file round trips, compilation, runs, host calls, form events and every way a run can end.
 * Forms come from markup given to SetUiText, and Control finds their widgets by name so a test can
 * click them. Timers and When act from inside a run's event pumping, and TRunRescue ends a run
 * that would otherwise never return.
 */
#include "TF_Script.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>

#include "ComDispatch.h"
#include "FileUtil.h"
#include "TF_Dialogs.h"
#include "TF_ScriptWait_testutil.h"
#include "TestSupport_testutil.h"
#include "WideString.h"
#include "uScriptBubble.h"
#include "uScriptEngine_testutil.h"
#include "uScriptPipe.h"
#include "uVariant.h"
#include "uXulUIProcessor.h"

namespace {

// One reported line, compared whole, so a test checks text and colour together.
struct TLine {
  std::string text;
  int32_t colour;
  bool operator==(const TLine&) const = default;
};
// Lets gtest print a differing TLine as {colour "text"} in failure messages.
std::ostream& operator<<(std::ostream& os, const TLine& l) { return os << "{" << l.colour << " \"" << l.text << "\"}"; }

// Keeps every AddText in order, with the text converted to UTF-8; Notify and Idle are ignored.
class TTestSink final : public TComObjectNoRef<IProjectSink> {
 public:
  void Notify(int32_t) override {}
  void AddText(BSTR text, int32_t colour) override { lines.push_back({BstrToUtf8(text), colour}); }
  void Idle() override {}
  // Joins all texts without separators, so a test can see what had been written up to some moment.
  std::string All() const {
    std::string s;
    for (const TLine& l : lines) s += l.text;
    return s;
  }
  bool Has(const TLine& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::vector<TLine> lines;
};

// The onclick and onchange names are functions the tests program with SetProgram; Quiet names
// none, so clicking it must run nothing.
const char* kForm = R"(<window id="w" title="Robot">
  <vbox id="v"><label id="Label1" label="Start"/>
    <button id="Button1" label="Go" onclick="OnButton"/>
    <checkbox id="Check1" label="On" checked="true" onclick="OnCheck"/>
    <edit id="Edit1" label="Name" value="abc" onchange="OnEdit"/>
    <button id="Quiet" label="Quiet"/>
  </vbox></window>)";

// Should the fake module's run not end while this is in scope, it is ended after a bound
// through its running flag, and the test fails saying What.
class TRunRescue {
 public:
  // The watcher thread starts at once and waits up to 60 s for the destructor to set m_done.
  explicit TRunRescue(std::string what)
      : m_rescue([this, what = std::move(what)] {
          std::unique_lock<std::mutex> lk(m_lock);
          // wait_for with a predicate returns true once m_done is set, so a run that ended in time
          // leaves without a failure.
          if (m_ended.wait_for(lk, std::chrono::seconds(60), [&] { return m_done; })) return;
          ADD_FAILURE() << what << " (ended after 60 s)";
          // Clears, atomically since the module's thread reads it, the running flag handed to the
          // module's last call; this is how a stuck run is made to end.
          if (int32_t* running = Fake().LastCall().running) __atomic_store_n(running, 0, __ATOMIC_SEQ_CST);
        }) {}
  // m_done is set under the lock before notifying, so the watcher cannot miss the wake-up; join
  // then waits for it, including any late failure and flag clear.
  ~TRunRescue() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_done = true;
    }
    m_ended.notify_all();
    m_rescue.join();
  }
  // Not copyable, since the thread's lambda captures this.
  TRunRescue(const TRunRescue&) = delete;
  TRunRescue& operator=(const TRunRescue&) = delete;

 private:
  std::mutex m_lock;
  std::condition_variable m_ended;
  bool m_done = false;
  std::thread m_rescue;
};

// The form closed as by its title bar's close button: the platform's close of its window.
void CloseByTitleBar(TXulForm* form) {
  // Closes the QWindow rather than the widget; a null form or one without a window handle does
  // nothing.
  if (QWindow* w = form ? form->windowHandle() : nullptr) w->close();
}

class ScriptBubble : public ::testing::Test {
 protected:
  // Fake() is shared by all tests, so it is reset before each one.
  void SetUp() override { Fake().Reset(); }

  // A bubble running in the fake module.
  std::unique_ptr<TScrVelkorBubble> Make() { return std::make_unique<TScrVelkorBubble>(&sink, &FakeModule()); }

  template <class T>
  T* Control(TScrVelkorBubble& b, const char* name) {
    // Null when no form is shown or nothing of that name and type exists, so a test can assert on
    // the result.
    return b.Form() ? dynamic_cast<T*>(FindComponentByName(b.Form(), name)) : nullptr;
  }

  TTestSink sink;
  TTempDir dir;
};

// The bubble is CurrentBubble while it exists. Modified rises only when a text really changes:
// empty texts on a new bubble, or the same script again after SetModified(false), leave it down.
TEST_F(ScriptBubble, TextsAndTheModifiedFlag) {
  auto b = Make();
  EXPECT_EQ(TScrVelkorBubble::CurrentBubble(), b.get());
  EXPECT_FALSE(b->Modified());
  b->SetScriptText(u"");
  b->SetUiText(u"");
  EXPECT_FALSE(b->Modified());  // nothing changed
  b->SetScriptText(u"Status('\u00e4\u20ac');");
  EXPECT_TRUE(b->Modified());
  EXPECT_EQ(b->GetScriptText(), u"Status('\u00e4\u20ac');");
  b->SetModified(false);
  b->SetScriptText(u"Status('\u00e4\u20ac');");
  EXPECT_FALSE(b->Modified());
  b->SetUiText(u"<window/>");
  EXPECT_TRUE(b->Modified());
  EXPECT_EQ(b->UiText(), u"<window/>");
  b.reset();
  EXPECT_EQ(TScrVelkorBubble::CurrentBubble(), nullptr);
}

// Python checks the format: MVPB, an 8-byte little-endian value, then a zlib body of a
// length-prefixed UTF-8 script and a length-prefixed UTF-16LE markup. It reads our save and writes
// its own, which we then load.
TEST_F(ScriptBubble, SavedAndLoadedAgainstPython) {
  auto b = Make();
  b->SetScriptText(u"function main():integer;begin result := 0;end;");
  b->SetUiText(u"<window title=\"\u00fc\"/>");
  b->SetModified(false);
  const std::string ours = dir.File("ours.psb");
  ASSERT_EQ(b->SaveToFile(ours), S_OK);
  EXPECT_EQ(b->FileName(), ours);
  EXPECT_FALSE(b->Modified());  // saving leaves the flag to the window
  // Python reads ours and writes its own with other texts.
  const std::string theirs = dir.File("theirs.psb");
  const std::string out = ShellOutput("python3 -c \"" R"(
import struct, sys, zlib
d = open(sys.argv[1], 'rb').read()
assert d[:4] == b'MVPB' and struct.unpack_from('<q', d, 4)[0] == 100000000
b = zlib.decompress(d[12:])
n = struct.unpack_from('<i', b)[0]; m = struct.unpack_from('<i', b, 4 + n)[0]
print(b[4:4 + n].decode(), b[8 + n:8 + n + m].decode('utf-16-le'))
s = 'Status(1);'.encode(); u = '<window id=\'p\'/>'.encode('utf-16-le')
open(sys.argv[2], 'wb').write(b'MVPB' + struct.pack('<q', 100000000) + zlib.compress(struct.pack('<i', len(s)) + s + struct.pack('<i', len(u)) + u))
)" "\" '" + ours + "' '" + theirs + "'");
  // Python prints script and markup separated by one space, so both must decode as written, the
  // non-ASCII title included.
  EXPECT_EQ(out, "function main():integer;begin result := 0;end; <window title=\"\u00fc\"/>");
  ASSERT_EQ(b->LoadFromFile(theirs), S_OK);
  EXPECT_EQ(b->GetScriptText(), u"Status(1);");
  EXPECT_EQ(b->UiText(), u"<window id='p'/>");
  EXPECT_EQ(b->FileName(), theirs);
  // Loading leaves Modified down, as saving did.
  EXPECT_FALSE(b->Modified());
}

// Every bad path must leave texts and Modified untouched. Paths that cannot be opened leave
// FileName empty, while content refused after opening still takes the name.
TEST_F(ScriptBubble, LoadFailuresLeaveTheBubbleAsItWas) {
  const std::string fifo = dir.File("fifo.psb");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.File("folder.psb"));
  const std::string good = EncodeBubble("x", u"y");
  struct TCase {
    const char* name;
    std::string path;
    HRESULT want;
    bool namesFile;  // the file name is taken although the content is refused
  };
  // The version case overwrites bytes 4 to 11 with 0x01 bytes, so only that field differs from a
  // good file; the damaged case drops the last three bytes.
  const std::vector<TCase> cases = {
      {"missing", dir.File("none.psb"), E_INVALIDARG, false},
      {"empty name", "", E_INVALIDARG, false},
      {"a folder", dir.File("folder.psb"), E_ACCESSDENIED, false},
      {"a FIFO", fifo, E_ACCESSDENIED, false},
      {"other magic", dir.Write("magic.psb", "MVPS" + good.substr(4)), E_FAIL, true},
      {"other version", dir.Write("version.psb", good.substr(0, 4) + std::string(8, '\1') + good.substr(12)), E_FAIL,
       true},
      {"damaged body", dir.Write("damaged.psb", good.substr(0, good.size() - 3)), E_FAIL, true},
      {"empty file", dir.Write("empty.psb", ""), E_FAIL, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Make();
    b->SetScriptText(u"keep");
    b->SetUiText(u"me");
    b->SetModified(false);
    EXPECT_EQ(b->LoadFromFile(c.path), c.want);
    EXPECT_EQ(b->GetScriptText(), u"keep");
    EXPECT_EQ(b->UiText(), u"me");
    EXPECT_EQ(b->FileName(), c.namesFile ? c.path : "");
    EXPECT_FALSE(b->Modified());
  }
  auto b = Make();
  // Null streams are refused in both directions.
  EXPECT_EQ(b->LoadFromStream(nullptr), E_INVALIDARG);
  EXPECT_EQ(b->SaveToStream(nullptr), E_INVALIDARG);
}

// SetAtomicSaveHook can stop a save at any step; a stopped save must leave the old file intact and
// FileName unset.
TEST_F(ScriptBubble, SavingReplacesWholeOrNotAtAll) {
  auto b = Make();
  b->SetScriptText(u"new");
  const std::string path = dir.Write("b.psb", "old content");
  // A save stopped half way leaves the old file whole.
  SetAtomicSaveHook([](TAtomicSaveStep step, const std::string&) { return step != TAtomicSaveStep::Written; });
  // The hook answers false only at Written, so the save gets that far and is then abandoned with
  // E_ACCESSDENIED.
  EXPECT_EQ(b->SaveToFile(path), E_ACCESSDENIED);
  SetAtomicSaveHook(nullptr);
  EXPECT_EQ(ReadFileText(path), "old content");
  EXPECT_EQ(b->FileName(), "");
  // A missing folder gives the same error and also sets no name.
  EXPECT_EQ(b->SaveToFile(dir.File("no/such/folder/b.psb")), E_ACCESSDENIED);
  EXPECT_EQ(b->FileName(), "");
  ASSERT_EQ(b->SaveToFile(path), S_OK);
  // The file holds exactly EncodeBubble's bytes, with empty markup since none was set.
  EXPECT_EQ(ReadFileText(path), EncodeBubble("new", u""));
  TMemoryStream stream;
  ASSERT_EQ(b->SaveToStream(&stream), S_OK);
  EXPECT_EQ(stream.Bytes(), EncodeBubble("new", u""));
  // Rewound so the second bubble reads from the first byte.
  stream.SetPosition(0);
  auto other = Make();
  ASSERT_EQ(other->LoadFromStream(&stream), S_OK);
  EXPECT_EQ(other->GetScriptText(), u"new");
}

// A good compile ends with a blue "Compilation took ... sec" line and an image starting with VMPS.
// A failed one writes only red lines, led by the parse error and its line, returns E_FAIL and
// keeps the old image.
TEST_F(ScriptBubble, CompileReportsAndKeepsTheLastGoodImage) {
  auto b = Make();
  b->SetScriptText(u"function main():integer;begin result := 1 + 2;end;");
  ASSERT_EQ(b->Compile(), S_OK);
  ASSERT_FALSE(sink.lines.empty());
  EXPECT_EQ(sink.lines.back().colour, clBlue);
  EXPECT_EQ(sink.lines.back().text.rfind("Compilation took ", 0), 0u);
  // The last five characters are "sec" followed by CR and LF.
  EXPECT_EQ(sink.lines.back().text.substr(sink.lines.back().text.size() - 5), "sec\r\n");
  const std::string image = b->Image().Bytes();
  ASSERT_GT(image.size(), 12u);
  EXPECT_EQ(image.substr(0, 4), "VMPS");

  sink.lines.clear();
  b->SetScriptText(u"function main():integer;begin result := ;end;");
  EXPECT_EQ(b->Compile(), E_FAIL);
  ASSERT_GE(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0].colour, clRed);
  EXPECT_EQ(sink.lines[0].text.rfind("Parse error 0x", 0), 0u);
  EXPECT_NE(sink.lines[0].text.find(" in line 1\r\n"), std::string::npos);
  for (const TLine& l : sink.lines) EXPECT_EQ(l.colour, clRed);
  EXPECT_EQ(b->Image().Bytes(), image);
}

TEST_F(ScriptBubble, ARunPrintsTheModulesTextThenReady) {
  // A temporary folder of this test's own: runs of other processes reuse a freed name.
  TTempDir tmp;
  EnvGuard env;
  env.Set("TMPDIR", tmp.Path().c_str());
  auto b = Make();
  b->SetScriptText(u"function main():integer;begin result := 0;end;");
  ASSERT_EQ(b->Compile(), S_OK);
  const std::string image = b->Image().Bytes();
  // The program says a line, counts 0 to 2, sends an event text nobody handles and says End. Each
  // step shows grey between the black "Executing script" and "Ready." lines.
  Fake().SetProgram("main", "say:Start of script\r\n;count:3;event:Evt~ignored;say:End");
  sink.lines.clear();
  ASSERT_EQ(b->Execute(), S_OK);
  EXPECT_EQ(sink.lines, (std::vector<TLine>{{"Executing script\r\n", clBlack},
                                            {"Start of script\r\n", clGrey},
                                            {"0\n", clGrey},
                                            {"1\n", clGrey},
                                            {"2\n", clGrey},
                                            {"End", clGrey},
                                            {"\r\n", clBlack},
                                            {"Ready.", clBlack}}));
  // The image went to a private temporary file, which is gone after the run.
  const TFakeCall call = Fake().LastCall();
  EXPECT_EQ(call.function, "main");
  // The module got a path under PrivateTempDir ending in .vmp, and that file no longer exists once
  // Execute returns.
  EXPECT_EQ(call.image.rfind(PrivateTempDir() + "/", 0), 0u);
  EXPECT_EQ(call.image.substr(call.image.size() - 4), ".vmp");
  EXPECT_FALSE(std::filesystem::exists(call.image));
  // The module was given a non-null context.
  EXPECT_NE(call.context, nullptr);
  EXPECT_FALSE(b->IsRunning());
}

TEST_F(ScriptBubble, AnswersResultsAndErrorsOfARun) {
  Fake().SetProgram("m101", "answer:-101");
  struct TCase {
    const char* program;  // null: no such function (-103)
    std::vector<TLine> tail;
  };
  // Each tail follows "Executing script". Answers print as 32-bit hex: -101 is 0xFFFFFF9B, -102 is
  // 0xFFFFFF9A, and a missing function, -103, is 0xFFFFFF99. These end without "Ready.", while a
  // script result or error is followed by it.
  const std::vector<TCase> cases = {
      {"answer:-101", {{"\r\n", 0}, {"Worker thread returned result==0xFFFFFF9B!\r\n", clRed}}},
      {"answer:-102", {{"\r\n", 0}, {"Worker thread returned result==0xFFFFFF9A!\r\n", clRed}}},
      {nullptr, {{"\r\n", 0}, {"Worker thread returned result==0xFFFFFF99!\r\n", clRed}}},
      {"result:-1;running", {{"\r\n", 0}, {"VMS returned result==0xFFFFFFFF!\r\n", clRed}, {"Ready.", 0}}},
      {"error",
       {{"\r\n", 0},
        {"DIVISION BY ZERO\r\n", clRed},
        {"EXCEPTION 0x30000001 in function:main ESP:3  EIP:7  Line:12\r\n", clRed},
        {"Ready.", 0}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.program ? c.program : "none");
    Fake().SetProgram("main", c.program);
    auto b = Make();
    sink.lines.clear();
    ASSERT_EQ(b->Execute(), S_OK);
    // One line for "Executing script" plus the tail, so no extra line may slip in.
    ASSERT_EQ(sink.lines.size(), 1 + c.tail.size());
    EXPECT_EQ(std::vector<TLine>(sink.lines.begin() + 1, sink.lines.end()), c.tail);
    EXPECT_FALSE(b->IsRunning());  // no form: the flag is back at 0, whatever the module left
  }
  // No module at all.
  TEngineModule missing(dir.File("ijl.so"));
  // A module file that does not exist answers -1, printed as 0xFFFFFFFF.
  TScrVelkorBubble b(&sink, &missing);
  sink.lines.clear();
  ASSERT_EQ(b.Execute(), S_OK);
  EXPECT_EQ(sink.lines, (std::vector<TLine>{{"Executing script\r\n", 0},
                                            {"\r\n", 0},
                                            {"Worker thread returned result==0xFFFFFFFF!\r\n", clRed}}));
}

// A pipe message is ESC, a tag byte, four length bytes (only the first set here), the text and a
// NUL. Tag s prints grey, and tag b with "Evt;Button1" fires OnBubbleEvent with "Button1". Other b
// texts, unknown tags, an empty s message and text without ESC produce nothing.
TEST_F(ScriptBubble, PipeMessagesByTag) {
  auto b = Make();
  std::vector<std::string> events;
  b->OnBubbleEvent = [&](const std::string& t) { events.push_back(t); };
  auto msg = [](char tag, const std::string& text) {
    std::string m = std::string("\x1b") + tag + std::string(4, '\0') + text;
    m[2] = static_cast<char>(text.size());
    return m + '\0';
  };
  for (const std::string& m : {msg('s', "grey text"), msg('b', "Evt;Button1"), msg('b', "other"), msg('x', "x"),
                               std::string("\x1bs\0\0", 4), std::string("plain text")})
    TScrVelkorBubble::OnPipeMessage(m.c_str(), m.size());
  EXPECT_EQ(sink.lines, (std::vector<TLine>{{"grey text", clGrey}}));
  EXPECT_EQ(events, std::vector<std::string>{"Button1"});
}

// GetInterface gives IVMSHostCall as the bubble itself, and nulls the out pointer for an interface
// it refuses.
TEST_F(ScriptBubble, HostCallsWithoutAFormAndWithShortArgs) {
  auto b = Make();
  IVMSHostCall* host = nullptr;
  ASSERT_EQ(b->GetInterface(IVMSHostCall::iid, reinterpret_cast<void**>(&host)), S_OK);
  ASSERT_EQ(host, static_cast<IVMSHostCall*>(b.get()));
  // Starts non-null so the test sees that a refusal also writes null.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(b->GetInterface(IVMSContext::iid, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);

  // Packs the items into a TExecArgs block sized by ExecArgsSize, calls HostCall, converts the
  // result, and clears every VARIANT it made.
  auto call = [&](int32_t code, std::vector<Variant> items, Variant& out) {
    std::vector<unsigned char> block(ExecArgsSize(static_cast<int32_t>(items.size())));
    auto* args = reinterpret_cast<TExecArgs*>(block.data());
    args->Count = static_cast<int32_t>(items.size());
    for (size_t i = 0; i < items.size(); ++i) ExecArgItems(args)[i] = VariantToOle(items[i]);
    VARIANT r;
    VariantInit(&r);
    const HRESULT hr = host->HostCall(code, args, &r, 0);
    out = VariantFromOle(r);
    VariantClear(&r);
    for (size_t i = 0; i < items.size(); ++i) VariantClear(&ExecArgItems(args)[i]);
    return hr;
  };
  Variant out;
  // Code 7 is unknown, and 101 to 103 with one argument too few fail the call itself. With enough
  // arguments but no form, 101 reports E_INVALIDARG as its result, 102 an empty string, and 100
  // zero.
  EXPECT_EQ(call(7, {}, out), E_NOTIMPL);
  EXPECT_EQ(call(101, {"x", "Label1", "Caption"}, out), E_INVALIDARG);
  EXPECT_EQ(call(102, {"x", "Label1"}, out), E_INVALIDARG);
  EXPECT_EQ(call(103, {0, "Text", "Caption"}, out), E_INVALIDARG);
  EXPECT_EQ(call(101, {"x", "Label1", "Caption", "y"}, out), S_OK);
  EXPECT_EQ(out.AsInteger(), E_INVALIDARG);  // no form
  EXPECT_EQ(call(102, {"x", "Label1", "Caption"}, out), S_OK);
  EXPECT_EQ(out.AsString(), "");
  EXPECT_EQ(call(100, {}, out), S_OK);
  EXPECT_EQ(out.AsInteger(), 0);
  std::vector<std::string> asked;
  b->OnMessageBox = [&](const std::string& text, const std::string& caption, int32_t flags) {
    asked.push_back(text + "|" + caption + "|" + std::to_string(flags));
    return IDYES;
  };
  // MB_YESNO | MB_TOPMOST is 4 + 0x40000 = 262148. The flags reach OnMessageBox unchanged, and its
  // answer becomes the result.
  EXPECT_EQ(call(103, {0, "Query", "Write com", MB_YESNO | MB_TOPMOST}, out), S_OK);
  EXPECT_EQ(out.AsInteger(), IDYES);
  EXPECT_EQ(asked, std::vector<std::string>{"Query|Write com|262148"});
}

// Without OnMessageBox, call 103 reaches the hooked box. The low flag bits choose the buttons and
// the icon bits (0x10, 0x30) the type, and the pressed result maps back to an ID. A box closed
// without a button answers IDCANCEL.
TEST_F(ScriptBubble, MessageBoxesOfTheScriptGoThroughTheProgramsBox) {
  struct TCase {
    int32_t flags;
    unsigned buttons;
    TMsgDlgType type;
    int pressed;
    int32_t answer;
  };
  const std::vector<TCase> cases = {
      {MB_OK, mbOK, mtInformation, mrOk, IDOK},
      {MB_OKCANCEL, mbOK | mbCancel, mtInformation, mrCancel, IDCANCEL},
      {MB_YESNO | MB_TOPMOST, mbYesNo, mtConfirmation, mrYes, IDYES},
      {MB_YESNO, mbYesNo, mtConfirmation, mrNo, IDNO},
      {MB_OK | 0x10, mbOK, mtError, mrNone, IDCANCEL},  // closed without a button
      {3 | 0x30, mbYesNoCancel, mtWarning, mrCancel, IDCANCEL},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.flags);
    std::vector<TMessageRequest> asked;
    // The previous hook is put back after each case.
    TMessageHook old = SetMessageHook([&](const TMessageRequest& r) {
      asked.push_back(r);
      return c.pressed;
    });
    auto b = Make();
    // Asked from the module's thread, shown on ours.
    Fake().SetProgram("main", ("host:103:Query|Write com|" + std::to_string(c.flags)).c_str());
    sink.lines.clear();
    ASSERT_EQ(b->Execute(), S_OK);
    SetMessageHook(old);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Text, "Query");
    EXPECT_EQ(asked[0].Title, "Write com");
    EXPECT_EQ(asked[0].Buttons, c.buttons);
    EXPECT_EQ(asked[0].Type, c.type);
    // The module reports the answer in a grey "host 0 <answer>" line.
    EXPECT_TRUE(sink.Has({"host 0 " + std::to_string(c.answer), clGrey}));
  }
}

// main raises its running flag, so with a form the run stays active after Execute returns. Each
// click then calls the named function with two arguments, the control's name and its value.
TEST_F(ScriptBubble, AFormRunsEventsAndAnswersPropertyCalls) {
  auto b = Make();
  b->SetUiText(Utf8ToUtf16(kForm));
  Fake().SetProgram("main", "running;say:main");
  Fake().SetProgram("OnButton", "args;host:101:Label1|Caption|Clicked;host:102:Label1|Caption;host:102:None|Caption");
  Fake().SetProgram("OnCheck", "args");
  Fake().SetProgram("OnEdit", "args;result:3");
  Fake().SetProgram("CloseIt", "host:100");
  ASSERT_EQ(b->Execute(), S_OK);
  ASSERT_NE(b->Form(), nullptr);
  EXPECT_TRUE(b->Form()->isVisible());
  EXPECT_TRUE(b->IsRunning());  // a script with a form is active until the form closes
  EXPECT_TRUE(sink.Has({"Ready.", 0}));

  sink.lines.clear();
  // OnButton sets Label1's Caption with 101, reads it back with 102, then reads a control that
  // does not exist and gets an empty string.
  Control<QPushButton>(*b, "Button1")->click();
  EXPECT_EQ(Control<QLabel>(*b, "Label1")->text(), "Clicked");
  EXPECT_EQ(sink.lines, (std::vector<TLine>{{"\r\ncall event function OnButton\r\n", clGrey},
                                            {"args 2:Button1,", clGrey},
                                            {"host 0 0", clGrey},
                                            {"host 0 Clicked", clGrey},
                                            {"host 0 ", clGrey}}));
  EXPECT_EQ(Fake().LastCall().image, "");  // events run in the script loaded last
  EXPECT_EQ(Fake().LastCall().argCount, 2);

  sink.lines.clear();
  Control<QCheckBox>(*b, "Check1")->click();
  Control<QPushButton>(*b, "Quiet")->click();  // no function: nothing runs
  // Only a typed change fires onchange; the selected "abc" is replaced by "z".
  QLineEdit* edit = Control<TXulEdit>(*b, "Edit1")->Edit();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Z);  // typed: a change of the user's
  // The checkbox started checked, so its click reports False. Quiet adds nothing, and OnEdit's
  // result 3 is reported red.
  EXPECT_EQ(sink.lines, (std::vector<TLine>{{"\r\ncall event function OnCheck\r\n", clGrey},
                                            {"args 2:Check1,False", clGrey},
                                            {"\r\ncall event function OnEdit\r\n", clGrey},
                                            {"args 2:Edit1,z", clGrey},
                                            {"\r\nVMS returned result==0x00000003!\r\n", clRed}}));
  // A second run while the form's script is active is refused.
  sink.lines.clear();
  // Execute still returns S_OK; the refusal shows only as a black line.
  EXPECT_EQ(b->Execute(), S_OK);
  EXPECT_EQ(sink.lines,
            (std::vector<TLine>{{"Stop previous running script first.. or if nothing helps restart the app! ;)\r\n", 0}}));

  // Host call 100 from an event closes the form, which ends the script.
  QPointer<TXulForm> form = b->Form();
  Fake().SetProgram("OnButton", "host:100");
  Control<QPushButton>(*b, "Button1")->click();
  // The form is deleted later, so deferred deletes are flushed before the QPointer is checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(b->Form(), nullptr);
  EXPECT_TRUE(form.isNull());
  EXPECT_FALSE(b->IsRunning());
}

// An event's call waits until it returns: while another job runs, the events wait for it
// in order, each with its control's value at the click, and a closed form drops them.
TEST_F(ScriptBubble, EventsHeldByAJobRunInOrderWhenItEnds) {
  auto b = Make();
  b->SetUiText(Utf8ToUtf16(kForm));
  Fake().SetProgram("main", "running;say:main");
  Fake().SetProgram("OnButton", "args");
  Fake().SetProgram("OnCheck", "args");
  ASSERT_EQ(b->Execute(), S_OK);
  std::string holder = "flash";
  // While EventsHeldBy names a job, each event is queued with a grey line naming it instead of
  // running.
  b->EventsHeldBy = [&] { return holder; };
  sink.lines.clear();
  Control<QCheckBox>(*b, "Check1")->click();
  Control<QPushButton>(*b, "Button1")->click();
  Control<QCheckBox>(*b, "Check1")->click();
  const auto held = [](const std::string& f) {
    return TLine{"\r\nevent function " + f + " will run when the flash has ended\r\n", clGrey};
  };
  EXPECT_EQ(sink.lines, (std::vector<TLine>{held("OnCheck"), held("OnButton"), held("OnCheck")}));
  sink.lines.clear();
  // Nothing runs while the holder still answers a name.
  b->RunHeldEvents();
  EXPECT_TRUE(sink.lines.empty()) << "still held";

  holder.clear();
  b->RunHeldEvents();
  // The queued events run in click order, each with its value at the click: False, then True for
  // the second checkbox click.
  EXPECT_EQ(sink.lines, (std::vector<TLine>{{"\r\ncall event function OnCheck\r\n", clGrey},
                                            {"args 2:Check1,False", clGrey},
                                            {"\r\ncall event function OnButton\r\n", clGrey},
                                            {"args 2:Button1,", clGrey},
                                            {"\r\ncall event function OnCheck\r\n", clGrey},
                                            {"args 2:Check1,True", clGrey}}));
  EXPECT_FALSE(b->HasHeldEvents());

  holder = "build";
  Control<QPushButton>(*b, "Button1")->click();
  EXPECT_TRUE(b->HasHeldEvents());
  b->RequestStop();
  EXPECT_FALSE(b->HasHeldEvents()) << "the closed form's events went with it";
}

TEST_F(ScriptBubble, ClosingTheFormFromTheScriptEndsTheRunBeforeTheCallReturns) {
  // From main and from an event: the script never runs on after its form has closed.
  // A close that is only queued shows as a flag still up, some of the time: a few rounds.
  for (int round = 0; round < 8; ++round)
  for (const bool fromEvent : {false, true}) {
    SCOPED_TRACE(fromEvent);
    auto b = Make();
    b->SetUiText(Utf8ToUtf16(kForm));
    // From main, the program closes with call 100 and then runs flag; from an event, main only
    // raises the flag and the click does the closing. Either way, flag must report 0, showing the
    // run had already ended.
    Fake().SetProgram("main", fromEvent ? "running" : "running;host:100;flag");
    Fake().SetProgram("OnButton", "host:100;flag");
    sink.lines.clear();
    ASSERT_EQ(b->Execute(), S_OK);
    if (fromEvent) {
      ASSERT_NE(b->Form(), nullptr);
      Control<QPushButton>(*b, "Button1")->click();
    }
    EXPECT_TRUE(sink.Has({"host 0 0", clGrey}));
    EXPECT_TRUE(sink.Has({"flag 0", clGrey}));
    EXPECT_EQ(b->Form(), nullptr);
    EXPECT_FALSE(b->IsRunning());
    // A close from the script is not a failure.
    EXPECT_FALSE(b->LastRun().Failed());
  }
}

TEST_F(ScriptBubble, HostCallsComeAfterTheTextWrittenBeforeThem) {
  // The log shows what the script wrote before it asks or changes anything: a message
  // box never stands before the text that leads to it.
  auto b = Make();
  std::vector<std::string> seen;
  // Records the whole log at each box, so entry i must end with the text said just before that
  // call.
  b->OnMessageBox = [&](const std::string&, const std::string&, int32_t) {
    seen.push_back(sink.All());
    return IDOK;
  };
  std::string program = "running";
  // Twenty rounds of "say t<i>" followed by a box.
  for (int i = 0; i < 20; ++i) program += ";say:t" + std::to_string(i) + ";host:103:Q|C|0";
  Fake().SetProgram("main", program.c_str());
  sink.lines.clear();
  ASSERT_EQ(b->Execute(), S_OK);
  ASSERT_EQ(seen.size(), 20u);
  for (size_t i = 0; i < seen.size(); ++i) {
    const std::string t = "t" + std::to_string(i);
    EXPECT_EQ(seen[i].substr(seen[i].size() - t.size()), t) << i;
  }
  b->RequestStop();
}

// The test expects Failed exactly when Answer or ErrorCode is non-zero, so a result of 5 alone is
// no failure.
TEST_F(ScriptBubble, TheOutcomeOfTheLastRun) {
  struct TCase {
    const char* program;  // of main; null: no such function
    TScrRunOutcome want;
  };
  const std::vector<TCase> cases = {
      {"result:5", {.Called = true, .Result = 5}},
      {"answer:-102", {.Called = true, .Answer = kExecImageRefused}},
      {nullptr, {.Called = true, .Answer = kExecNoFunction}},
      {"error", {.Called = true, .ErrorCode = 0x30000001}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.program ? c.program : "none");
    Fake().SetProgram("main", c.program);
    auto b = Make();
    ASSERT_EQ(b->Execute(), S_OK);
    const TScrRunOutcome& o = b->LastRun();
    EXPECT_EQ(o.Called, c.want.Called);
    EXPECT_EQ(o.Answer, c.want.Answer);
    EXPECT_EQ(o.Result, c.want.Result);
    EXPECT_EQ(o.ErrorCode, c.want.ErrorCode);
    EXPECT_EQ(o.Failed(), c.want.Answer != 0 || c.want.ErrorCode != 0);
  }
  // The events of the form count, a stop does not; a refused second run changes nothing.
  auto b = Make();
  b->SetUiText(Utf8ToUtf16(kForm));
  Fake().SetProgram("main", "running");
  Fake().SetProgram("OnButton", "error");
  ASSERT_EQ(b->Execute(), S_OK);
  EXPECT_FALSE(b->LastRun().Failed());
  Control<QPushButton>(*b, "Button1")->click();
  EXPECT_EQ(b->LastRun().EventErrorCode, 0x30000001);
  EXPECT_TRUE(b->LastRun().Failed());
  ASSERT_EQ(b->Execute(), S_OK);  // refused: the form's script is active
  EXPECT_EQ(b->LastRun().EventErrorCode, 0x30000001);
  b->RequestStop();
  Fake().SetProgram("main", "running;loop");
  // Queued, so the stop comes from the event pumping inside Execute while the loop spins.
  QTimer::singleShot(0, [&] { b->RequestStop(); });
  ASSERT_EQ(b->Execute(), S_OK);
  // The stop lands in ErrorCode, and the new run has cleared the earlier event error.
  EXPECT_EQ(b->LastRun().ErrorCode, E_ABORT);
  EXPECT_EQ(b->LastRun().EventErrorCode, 0);
  EXPECT_FALSE(b->LastRun().Failed());
  // A run whose form cannot be built never calls the module.
  b->SetUiText(u"<window><button id=\"1bad\"/></window>");
  EXPECT_EQ(b->Execute(), E_FAIL);
  EXPECT_FALSE(b->LastRun().Called);
}

// main waits on a flag that only OnButton sets, so main can finish only if the click runs inside
// main's wait.
TEST_F(ScriptBubble, AFormEventDuringTheRunNestsInIt) {
  auto b = Make();
  b->SetUiText(Utf8ToUtf16(kForm));
  Fake().SetProgram("main", "running;say:waiting;wait:clicked;say:main done");
  Fake().SetProgram("OnButton", "say:in event;set:clicked");
  // The click comes from the event pumping of the run's wait, once main has said it
  // waits (its text crosses from the module's thread).
  auto saidWaiting = [&] {
    return std::any_of(sink.lines.begin(), sink.lines.end(), [](const TLine& l) { return l.text == "waiting"; });
  };
  // Clicks once "waiting" has reached the sink; when overdue, the test fails but still clicks so
  // that main ends.
  When(saidWaiting,
       [&] {
         if (auto* button = Control<QPushButton>(*b, "Button1")) button->click();
       },
       [] { ADD_FAILURE() << "waited in vain for main to say it waits"; });
  ASSERT_EQ(b->Execute(), S_OK);
  // OnButton's lines nest between main's, and one "Ready." closes the run.
  EXPECT_EQ(sink.lines, (std::vector<TLine>{{"Executing script\r\n", 0},
                                            {"waiting", clGrey},
                                            {"\r\ncall event function OnButton\r\n", clGrey},
                                            {"in event", clGrey},
                                            {"main done", clGrey},
                                            {"\r\n", 0},
                                            {"Ready.", 0}}));
  // The form outlives main; the stop closes it.
  b->RequestStop();
  EXPECT_EQ(b->Form(), nullptr);
  EXPECT_FALSE(b->IsRunning());
}

TEST_F(ScriptBubble, StopEndsAnEndlessRunAndASecondRunIsRefusedMeanwhile) {
  // The event text arrives while the first run waits: the second run it starts is
  // refused, and the stop ends the endless loop, also when the module sets its flag
  // only after the stop.
  for (const char* program : {"running;event:Evt~again;loop", "event:Evt~again;running;loop"}) {
    SCOPED_TRACE(program);
    auto b = Make();
    Fake().SetProgram("main", program);
    // The event text re-enters Execute, which is refused with the black "Stop previous..." line,
    // and then stops the first run.
    b->OnBubbleEvent = [&](const std::string&) {
      b->Execute();
      b->RequestStop();
    };
    sink.lines.clear();
    ASSERT_EQ(b->Execute(), S_OK);
    // The stop ends the loop with red "Script stopped" and an exception carrying E_ABORT
    // (0x80004004) and no location.
    EXPECT_EQ(sink.lines, (std::vector<TLine>{
                              {"Executing script\r\n", 0},
                              {"Stop previous running script first.. or if nothing helps restart the app! ;)\r\n", 0},
                              {"\r\n", 0},
                              {"Script stopped\r\n", clRed},
                              {"EXCEPTION 0x80004004 in function: ESP:0  EIP:0  Line:0\r\n", clRed},
                              {"Ready.", 0}}));
    EXPECT_FALSE(b->IsRunning());
  }
}

TEST_F(ScriptBubble, FormsOfFailedRunsAndBadMarkup) {
  // A run that never loaded its image closes the form it showed.
  TEngineModule missing(dir.File("ijl.so"));
  {
    // The missing module means the image is never loaded, so the form the run showed is closed by
    // the time Execute returns.
    TScrVelkorBubble b(&sink, &missing);
    b.SetUiText(Utf8ToUtf16(kForm));
    ASSERT_EQ(b.Execute(), S_OK);
    EXPECT_EQ(b.Form(), nullptr);
    EXPECT_FALSE(b.IsRunning());
  }
  // Markup that is no XML, or builds no form, only means no form.
  Fake().SetProgram("main", "running");
  // Markup that does not parse, or has no window root, gives no form and no error.
  for (const char16_t* markup : {u"<window", u"<vbox/>", u"not xml at all"}) {
    auto b = Make();
    b->SetUiText(markup);
    ASSERT_EQ(b->Execute(), S_OK);
    EXPECT_EQ(b->Form(), nullptr);
    EXPECT_FALSE(b->IsRunning());
  }
  // A form that cannot be built stops the run before it starts.
  auto b = Make();
  b->SetUiText(u"<window><button id=\"1bad\"/></window>");
  sink.lines.clear();
  // The call count from LastCall must not move, showing the module was never called.
  const int calls = Fake().LastCall().calls;
  EXPECT_EQ(b->Execute(), E_FAIL);
  EXPECT_EQ(Fake().LastCall().calls, calls);
  // Two lines, the second red.
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[1].colour, clRed);
  EXPECT_EQ(b->Form(), nullptr);
  EXPECT_FALSE(b->IsRunning());
}

// The bubble is deleted from a timer inside its own run's event pumping, before main raises its
// flag. The filter sets "hidden" when the form hides, which releases main's hold.
TEST_F(ScriptBubble, DestroyedBeforeTheModuleHasBegunItStillEndsTheRun) {
  auto* b = new TScrVelkorBubble(&sink, &FakeModule());
  b->SetUiText(Utf8ToUtf16(kForm));
  // The module sets its flag only once the dying bubble has cleared it and hides its
  // form: a stop said once would be overwritten.
  Fake().SetProgram("main", "hold:hidden;running;loop");
  struct THideFlag : QObject {
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Hide) Fake().SetFlag("hidden");
      return false;
    }
  } onHide;
  QTimer::singleShot(0, [&] {
    if (TXulForm* form = b->Form()) form->installEventFilter(&onHide);
    delete b;
  });
  {
    // Should the module keep spinning after the delete, the rescue fails the test and clears the
    // flag so Execute can return.
    TRunRescue rescue("the run outlived its bubble");
    EXPECT_EQ(b->Execute(), S_OK);
  }
  // No worker may outlive the run, and a deleted bubble prints no "Ready.".
  EXPECT_EQ(ActiveEngineWorkers(), 0);
  EXPECT_FALSE(sink.Has({"Ready.", 0}));
}

// Deleted inside the wait while main spins; afterwards the form, the current bubble, the workers
// and the pipe must all be gone.
TEST_F(ScriptBubble, DestroyedDuringItsRun) {
  auto* b = new TScrVelkorBubble(&sink, &FakeModule());
  b->SetUiText(Utf8ToUtf16(kForm));
  Fake().SetProgram("main", "running;host:102:Label1|Caption;loop");
  QPointer<TXulForm> form;
  QTimer::singleShot(0, [&] {
    form = b->Form();
    delete b;  // from inside the run's wait
  });
  EXPECT_EQ(b->Execute(), S_OK);
  // Flushes deferred deletes so the form's QPointer can read null.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(form.isNull());
  EXPECT_EQ(TScrVelkorBubble::CurrentBubble(), nullptr);
  EXPECT_EQ(ActiveEngineWorkers(), 0);
  EXPECT_FALSE(sink.Has({"Ready.", 0}));
  EXPECT_FALSE(EnginePipeRunning());
}

TEST_F(ScriptBubble, AClosedFormEndsTheRunQuietlyAStopIsReported) {
  // A form closed by its script or by its user ends the run as a return would: the call
  // it stops ends without a report. A stop asked for is reported where it found the script.
  enum TEnd { ekScript, ekUser, ekStop };
  struct TCase {
    const char* what;
    const char* main;
    const char* onButton;  // null: no click
    TEnd end;
  };
  const std::vector<TCase> cases = {
      {"main closes its form", "running;host:100;loop", nullptr, ekScript},
      {"an event closes the form", "running", "host:100;loop", ekScript},
      {"the user closes the form while main runs", "running;say:spinning;loop", nullptr, ekUser},
      {"the user closes the form while an event runs", "running", "say:spinning;loop", ekUser},
      {"a stop while main runs", "running;say:spinning;loop", nullptr, ekStop},
      {"a stop while an event runs", "running", "say:spinning;loop", ekStop},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = Make();
    b->SetUiText(Utf8ToUtf16(kForm));
    Fake().SetProgram("main", c.main);
    Fake().SetProgram("OnButton", c.onButton);
    sink.lines.clear();
    // In the user and stop cases, the action fires once "spinning" arrives, from the event pumping
    // inside Execute or inside the click's call.
    if (c.end != ekScript)
      When([&] { return sink.Has({"spinning", clGrey}); },
           [&, b = b.get()] {
             if (c.end == ekStop)
               b->RequestStop();
             else
               CloseByTitleBar(b->Form());
           },
           [] { ADD_FAILURE() << "waited in vain for the script to say it spins"; });
    ASSERT_EQ(b->Execute(), S_OK);
    if (c.onButton) {
      ASSERT_NE(b->Form(), nullptr);
      Control<QPushButton>(*b, "Button1")->click();  // returns once the event's call has
    }
    EXPECT_EQ(b->Form(), nullptr);
    EXPECT_FALSE(b->IsRunning());
    EXPECT_TRUE(sink.Has({"Ready.", 0}));
    std::vector<TLine> red;
    for (const TLine& l : sink.lines)
      if (l.colour == clRed) red.push_back(l);
    // A stop reports red "Script stopped" (after a CRLF in an event) plus the E_ABORT exception,
    // recorded as EventErrorCode or ErrorCode by where it hit. A close writes nothing red and
    // records no error.
    if (c.end == ekStop) {
      EXPECT_EQ(red, (std::vector<TLine>{{c.onButton ? "\r\nScript stopped\r\n" : "Script stopped\r\n", clRed},
                                         {"EXCEPTION 0x80004004 in function: ESP:0  EIP:0  Line:0\r\n", clRed}}));
      EXPECT_EQ(c.onButton ? b->LastRun().EventErrorCode : b->LastRun().ErrorCode, E_ABORT);
    } else {
      EXPECT_EQ(red, std::vector<TLine>{});
      EXPECT_EQ(b->LastRun().ErrorCode, 0);
      EXPECT_EQ(b->LastRun().EventErrorCode, 0);
    }
    EXPECT_FALSE(b->LastRun().Failed());
  }
}

// main holds until "closed" is set, which happens only after the form is closed, so its flag rises
// after the close; the run must end regardless.
TEST_F(ScriptBubble, AFormClosedBeforeTheModuleHasBegunStillEndsTheRun) {
  // The module sets its flag only after the user closed the form: the close stays in
  // force, as a stop does.
  auto b = Make();
  b->SetUiText(Utf8ToUtf16(kForm));
  Fake().SetProgram("main", "hold:closed;running;loop");
  QTimer::singleShot(0, [&] {
    CloseByTitleBar(b->Form());
    Fake().SetFlag("closed");
  });
  sink.lines.clear();
  {
    TRunRescue rescue("the run went on after its form had closed");
    ASSERT_EQ(b->Execute(), S_OK);
  }
  EXPECT_EQ(b->Form(), nullptr);
  EXPECT_FALSE(b->IsRunning());
  // Only the framing lines appear: a close makes no red report of any kind.
  EXPECT_EQ(sink.lines, (std::vector<TLine>{{"Executing script\r\n", 0}, {"\r\n", 0}, {"Ready.", 0}}));
}

}  // namespace
