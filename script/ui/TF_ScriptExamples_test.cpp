// The example scripts in-process: the program's bubble, the real runtime module and its
// script library, the form's controls clicked as a user would.
#include <QAbstractButton>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "ComBase.h"
#include "TF_Script.h"
#include "TF_ScriptExamples_testutil.h"
#include "TF_ScriptView.h"
#include "WideString.h"
#include "uLogColors.h"
#include "uXulUIProcessor.h"

namespace {

class TLogSink final : public TComObjectNoRef<IProjectSink> {
 public:
  void Notify(int32_t) override {}
  void AddText(BSTR text, int32_t colour) override { log.push_back({colour, BstrToUtf8(text)}); }
  void Idle() override {}
  std::vector<TLogText> log;
};

TEST(ScriptExamples, RunInProcess) {
  for (const TScriptExample& e : ScriptExamples()) {
    SCOPED_TRACE(e.Name);
    TLogSink sink;
    int exitCode = kTfScriptOk;
    int32_t errorCode = 0;
    {
      TScrVelkorBubble bubble(&sink);
      bubble.SetScriptText(Utf8ToUtf16(e.Source));
      bubble.SetUiText(Utf8ToUtf16(e.Markup));
      bubble.OnMessageBox = [&](const std::string& text, const std::string& caption, int32_t flags) {
        const int32_t id = ScriptBoxAnswerFor(flags, e.Answer.value_or(TScriptBoxAnswer::Cancel));
        sink.log.push_back({kLogBox, caption + ": " + text + " -> " + ScriptBoxAnswerName(id)});
        return id;
      };
      if (bubble.Compile() != S_OK) {
        exitCode = kTfScriptNotCompiled;
      } else {
        bool stopped = false;
        QTimer stop;
        stop.setSingleShot(true);
        // A run meant to end by itself is stopped, and fails, should it not end in time.
        constexpr int kRunBoundMs = 60000;
        QObject::connect(&stop, &QTimer::timeout, [&] {
          if (e.StopAfterMs < 0) ADD_FAILURE() << "the run did not end within " << kRunBoundMs << " ms";
          stopped = true;
          bubble.RequestStop();
        });
        stop.start(e.StopAfterMs >= 0 ? e.StopAfterMs : kRunBoundMs);
        const HRESULT hr = bubble.Execute();
        for (const std::string& name : e.Clicks) {
          ASSERT_NE(bubble.Form(), nullptr) << name;
          QWidget* control = FindComponentByName(bubble.Form(), name);
          ASSERT_NE(control, nullptr) << name;
          ASSERT_TRUE(QTest::qWaitForWindowExposed(bubble.Form()));
          QTest::mouseClick(control, Qt::LeftButton);
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return !bubble.IsRunning(); }, 60000)) << "the run did not end";
        stop.stop();
        exitCode = ScriptRunExitCode(hr, bubble.LastRun(), stopped);
        errorCode = bubble.LastRun().ErrorCode;
      }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(CompareLogRuns(sink.log, e.Runs), "");
    EXPECT_EQ(exitCode, e.ExitCode);
    EXPECT_EQ(errorCode, e.ErrorCode);
  }
}

// Every line a script prints before its form closes reaches the log, in order: main
// prints, a handler prints, the last one prints and closes the form, as tfscript
// f.psb --click Go --click Quit runs it. Each round has a bubble of its own, so the
// pipe's reader starts and stops with it. Bounded in time: the rounds that fit, up to
// a few thousand.
TEST(ScriptExamples, EveryLineBeforeTheFormClosesReachesTheLog) {
  const std::string source =
      "uses ScrStandard;\n"
      "function main(): integer;\n"
      "begin\n"
      "  Status('up'#13#10);\n"
      "  result := 0;\n"
      "end;\n"
      "function OnGo(sender): integer;\n"
      "begin\n"
      "  Status('go ' + GetProperty('Label1', 'Caption') + #13#10);\n"
      "  result := 0;\n"
      "end;\n"
      "function OnQuit(sender): integer;\n"
      "begin\n"
      "  Status('bye'#13#10);\n"
      "  FormClose();\n"
      "  result := 0;\n"
      "end;\n";
  const std::string markup =
      "<window id=\"Main\" title=\"Stress\"><vbox id=\"Box\"><label id=\"Label1\" label=\"there\"/>"
      "<button id=\"Go\" label=\"Go\" onclick=\"OnGo\"/><button id=\"Quit\" label=\"Quit\" onclick=\"OnQuit\"/>"
      "</vbox></window>";
  const std::string want =
      "up\r\n\r\ncall event function OnGo\r\ngo there\r\n\r\ncall event function OnQuit\r\nbye\r\n";
  constexpr int kRounds = 3000;
  constexpr qint64 kBudgetMs = 30000;
  QElapsedTimer spent;
  spent.start();
  int rounds = 0, lost = 0;
  for (; rounds < kRounds && spent.elapsed() < kBudgetMs; ++rounds) {
    TLogSink sink;
    {
      TScrVelkorBubble bubble(&sink);
      bubble.SetScriptText(Utf8ToUtf16(source));
      bubble.SetUiText(Utf8ToUtf16(markup));
      ASSERT_EQ(bubble.Compile(), S_OK);
      ASSERT_EQ(bubble.Execute(), S_OK);
      for (const char* name : {"Go", "Quit"}) {
        ASSERT_NE(bubble.Form(), nullptr) << "round " << rounds << ", " << name;
        auto* button = qobject_cast<QAbstractButton*>(FindComponentByName(bubble.Form(), name));
        ASSERT_NE(button, nullptr) << name;
        button->click();  // as tfscript clicks: the handler's call has ended when it returns
      }
      EXPECT_EQ(bubble.Form(), nullptr) << "round " << rounds;
      EXPECT_FALSE(bubble.IsRunning()) << "round " << rounds;
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::string grey;
    for (const TLogText& t : sink.log)
      if (t.Colour == clGrey) grey += t.Text;
    if (grey != want && ++lost <= 3) ADD_FAILURE() << "round " << rounds << ": " << LogToString(sink.log);
  }
  EXPECT_EQ(lost, 0) << "rounds with a line missing or out of place, of " << rounds;
  EXPECT_GE(rounds, 50) << "rounds within " << kBudgetMs << " ms";
}

// The images of the examples and of the default script, byte for byte (size and CRC-32):
// the compiler may be made faster, never made to write something else.
TEST(ScriptExamples, CompileToTheirKnownImages) {
  const std::map<std::string, std::pair<size_t, uint32_t>> known = {
      {"default script", {630, 0x17c4f90d}},
      {"loops", {718, 0x44acee93}},
      {"recursion", {662, 0x93964268}},
      {"strings", {740, 0x367923e9}},
      {"division by zero", {481, 0xb8ab11e2}},
      {"deep recursion", {153, 0xd3bfca30}},
      {"growing text", {158, 0x92434a0d}},
      {"endless loop stopped", {445, 0x6e479568}},
      {"form with a button", {625, 0xa5e28f20}},
      {"message boxes answered yes", {690, 0x54ba5948}},
      {"message boxes answered no", {690, 0x54ba5948}},
      {"message boxes without a user", {690, 0x54ba5948}},
  };
  std::vector<std::pair<std::string, std::string>> sources = {{"default script", DefaultScriptText()}};
  for (const TScriptExample& e : ScriptExamples())
    if (e.ExitCode != kTfScriptNotCompiled) sources.push_back({e.Name, e.Source});
  for (const auto& [name, source] : sources) {
    SCOPED_TRACE(name);
    TLogSink sink;
    TScrVelkorBubble bubble(&sink);
    bubble.SetScriptText(Utf8ToUtf16(source));
    ASSERT_EQ(bubble.Compile(), S_OK);
    const std::string bytes = bubble.Image().Bytes();
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                                                     static_cast<uInt>(bytes.size())));
    const auto it = known.find(name);
    if (it == known.end()) {
      ADD_FAILURE() << "no known image: {" << bytes.size() << ", 0x" << std::hex << crc << "}";
      continue;
    }
    EXPECT_EQ(bytes.size(), it->second.first);
    EXPECT_EQ(crc, it->second.second) << std::hex << crc;
  }
}

}  // namespace
