// The example scripts in-process: the program's bubble, the real runtime module and its
// script library, the form's controls clicked as a user would.
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "ComBase.h"
#include "TF_Script.h"
#include "TF_ScriptExamples_testutil.h"
#include "WideString.h"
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

}  // namespace
