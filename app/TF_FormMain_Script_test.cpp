// The script view on the real window: scripts run from the window's actions in the
// program's own runtime module, with their output in the status log.
#include <gtest/gtest.h>

#include <Qsci/qsciscintilla.h>

#include <QDialog>
#include <QTest>
#include <filesystem>
#include <memory>

#include "TF_Application_testutil.h"
#include "TF_Dialogs.h"
#include "TF_FormMain.h"
#include "TF_StatusLog.h"

namespace {

std::string LogOf(const TFormMain& form) {
  std::string all;
  for (const TLogRun& r : Child<TStatusLog>(form, "memoStatus")->Runs()) all += r.Text;
  return all;
}

class ScriptOnTheWindow : public ::testing::Test {
 protected:
  TDataHome home;
  TTempDir dir;
  bool dirsMade = std::filesystem::create_directories(dir / "drivers");
  TMessageAnswers boxes;
  std::unique_ptr<TFormMain> form;

  void SetUp() override {
    TFormMainOptions options;
    options.DriverModuleDir = dir / "drivers";
    form = std::make_unique<TFormMain>(std::move(options));
    TModalWatch history([](QWidget* m) {
      if (auto* d = qobject_cast<QDialog*>(m)) d->accept();
    }, 1000);
    form->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->StartUpDone(); }, 20000));
    ASSERT_TRUE(form->Execute(acScrVelkor));
  }
  bool Logged(const std::string& text) {
    return WaitFor([&] { return LogOf(*form).find(text) != std::string::npos; });
  }
};

TEST_F(ScriptOnTheWindow, TheDefaultScriptRunsAndAsksThroughTheWindowsBox) {
  auto* editor = Child<QsciScintilla>(*form, "ScriptEditor");
  ASSERT_TRUE(editor->text().contains("Start of script"));
  boxes.Push(mrNo);  // "Write com": no port is opened
  ASSERT_TRUE(form->Execute(acScrExec));
  EXPECT_TRUE(Logged("Start of script"));
  EXPECT_TRUE(Logged("End of script"));
  ASSERT_FALSE(boxes.Asked().empty());
  EXPECT_EQ(boxes.Asked().front().Text, "Query");
}

TEST_F(ScriptOnTheWindow, AnEditedScriptIsStoredCompiledAndRun) {
  auto* editor = Child<QsciScintilla>(*form, "ScriptEditor");
  editor->setText(
      "uses ScrStandard;\n"
      "function main():integer;\n"
      "begin\n"
      "  Status('Hello from the window'#13#10);\n"
      "  result := 0;\n"
      "end;\n");
  ASSERT_TRUE(form->Execute(acScrExec));
  EXPECT_TRUE(Logged("Hello from the window"));
}

}  // namespace
