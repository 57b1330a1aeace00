#include "TF_FormMain.h"

#include <gtest/gtest.h>

#include <Qsci/qsciscintilla.h>

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QTest>
#include <cstdlib>
#include <memory>

#include "TF_Application_testutil.h"
#include "TF_Splitter.h"
#include "TF_StatusLog.h"

namespace {

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    form = std::make_unique<TFormMain>();
    form->resize(1024, 768);
  }
  void TearDown() override {
    if (form) form->close();
    form.reset();
  }
  // Shows the window and lets the start-up timer run.
  void ShowAndSettle() {
    form->show();
    QTest::qWait(250);
  }
  std::vector<std::string> MenuEntries(const QString& title) {
    for (QAction* m : form->menuBar()->actions()) {
      if (m->text().remove('&') != title) continue;
      std::vector<std::string> names;
      for (QAction* a : m->menu()->actions())
        names.push_back(a->isSeparator() ? "-" : a->objectName().toStdString());
      return names;
    }
    return {};
  }
  TDataHome home;
  TMessageAnswers answers;
  std::unique_ptr<TFormMain> form;
};

}  // namespace

TEST_F(MainWindow, MenusListTheirActionsInOrder) {
  const std::vector<std::string> file = MenuEntries("File");
  const std::vector<std::string> expectedFile = {
      "acCppPrjNew",   "acCppPrjOpen",  "acCppPrjSave",         "acCppPrjSaveAs", "acCppPrjAddFile",
      "acCppPrjRemoveFile", "acCppPrjClose", "-", "acCppFileNew", "acCppFileNewTemplate",
      "acCppFileLoad", "acCppFileSave", "acCppFileSaveAs",      "-",              "acCppFilePrint",
      "-",             "miRecent0",     "miRecent1",            "miRecent2",      "miRecent3",
      "-",             "acFileExit"};
  EXPECT_EQ(file, expectedFile);
  EXPECT_FALSE(form->RecentSeparator()->isVisible());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(form->RecentEntry(i)->isVisible());
  EXPECT_EQ(MenuEntries("Edit"), (std::vector<std::string>{"acEditUndo", "acEditRedo", "-", "acCppSearch",
                                                            "acCppSearchNext", "acCppReplace", "acCppGotoLn", "-",
                                                            "acEditClearMemo"}));
  EXPECT_EQ(MenuEntries("Flash"), (std::vector<std::string>{"acPrgFlash", "acPrgBreak", "acPrgDifferential"}));
  EXPECT_EQ(MenuEntries("Options"), (std::vector<std::string>{"acCppConfig"}));
  EXPECT_EQ(MenuEntries("Window"),
            (std::vector<std::string>{"acCppEdit", "acTestTarvoDtTerm", "acTestOszilloscope", "acScrVelkor"}));
  EXPECT_EQ(MenuEntries("Help"), (std::vector<std::string>{"acHlpHistory", "-", "acHlpAbout"}));
}

TEST_F(MainWindow, ActionsCarryTheirCaptionsAndHints) {
  struct Case {
    const char* name;
    const char* caption;
    const char* hint;
    bool checkable;
  };
  const Case cases[] = {
      {"acFileExit", "Exit", "Exit", false},
      {"acEditClearMemo", "Clear memo", "Clear memo", false},
      {"acCppEdit", "C++ IDE", "Open C++ IDE", true},
      {"acTestTarvoDtTerm", "Tarvo Data Terminal", "Present Tarvo serial data on terminal", true},
      {"acTestOszilloscope", "Oszilloscope", "Show serial oszilloscope", true},
      {"acScrVelkor", "Velkor scripter", "Editor for scripting extensions", true},
      {"acPrgFlash", "Flash", "Flash the file to ATMEL ATMEGA", true},
      {"acPrgDifferential", "Differential Flashing", "Differential flashing of changed pages...", true},
      {"acCppCplMake", "Make all", "\"Make all\" with predefined command script", false},
      {"acCppCplDirectFlash", "Direct flash", "Direct flash after successful compilation", true},
      {"acOsziStop", "Freeze", "Freeze", true},
      {"acScrExec", "acScrExec", "Run script", false},
  };
  for (const Case& c : cases) {
    QAction* a = form->Action(c.name);
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(a->text().toStdString(), c.caption);
    EXPECT_EQ(a->toolTip().toStdString(), c.hint);
    EXPECT_EQ(a->isCheckable(), c.checkable) << c.name;
  }
}

TEST_F(MainWindow, ViewModesShowTheirPanelTickTheirActionAndSizeTheStatus) {
  ShowAndSettle();
  struct Case {
    int mode;
    uint8_t viewMode;
    QWidget* panel;
    const char* ticked;
    int statusHeight;  // 0: the whole work area
  };
  const Case cases[] = {
      {vmTerminal, 2, form->pnlTestTarvoTerm(), "acTestTarvoDtTerm", 80},
      {vmScope, 3, form->pnlTestOszilloskop(), "acTestOszilloscope", 180},
      {vmCpp, 4, form->pnlCppEdit(), "acCppEdit", 80},
      {vmScript, 5, form->pnlScrVelkor(), "acScrVelkor", 180},
      {vmFlash, 1, nullptr, nullptr, 0},
  };
  const char* const views[] = {"acTestTarvoDtTerm", "acTestOszilloscope", "acCppEdit", "acScrVelkor"};
  QWidget* const panels[] = {form->pnlTestTarvoTerm(), form->pnlTestOszilloskop(), form->pnlCppEdit(),
                             form->pnlScrVelkor()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    form->SetStatusText("busy", 1);
    form->SetViewMode(c.mode);
    QApplication::processEvents();
    EXPECT_EQ(form->ViewMode(), c.viewMode);
    EXPECT_TRUE(form->StatusPanel(1)->text().isEmpty()) << "a view change clears status panel 1";
    for (QWidget* p : panels) EXPECT_EQ(p->isVisible(), p == c.panel) << p->objectName().toStdString();
    for (const char* v : views) {
      const bool want = c.ticked && std::string(v) == c.ticked;
      EXPECT_EQ(form->Action(v)->isChecked(), want) << v;
      EXPECT_EQ(form->IsTicked(v), want) << v;
    }
    if (c.statusHeight) {
      EXPECT_EQ(form->StatusHeight(), c.statusHeight);
      EXPECT_EQ(form->pnlStatus()->height(), c.statusHeight);
    } else {
      EXPECT_EQ(form->pnlStatus()->height(), form->pnlWndMain()->height());
    }
  }
  // Any other mode changes nothing.
  form->SetViewMode(7);
  EXPECT_EQ(form->ViewMode(), 1);
  EXPECT_TRUE(form->memoCppSource()->isHidden());
}

TEST_F(MainWindow, SplitterRule) {
  struct Case {
    uint8_t viewMode;
    int work, newSize;
    bool accepted;
  };
  const Case cases[] = {
      {0, 500, 10, true},    {0, 500, 600, true},   // before the first view
      {1, 500, 100, false},  {1, 500, 51, false},   // flash view: never
      {2, 500, 50, false},   {2, 500, 51, true},    {2, 500, 339, true}, {2, 500, 340, false},
      {3, 500, 51, true},    {3, 500, 419, true},   {3, 500, 420, false},
      {4, 500, 50, false},   {4, 500, 339, true},   {4, 500, 340, false},
      {5, 500, 10, true},    {5, 500, 490, true},   // script view: any size
  };
  for (const Case& c : cases)
    EXPECT_EQ(TFormMain::StatusHeightAccepted(c.viewMode, c.work, c.newSize), c.accepted)
        << int(c.viewMode) << " " << c.work << " " << c.newSize;
}

TEST_F(MainWindow, SplitterDragFollowsTheRule) {
  ShowAndSettle();
  TSplitterBar* bar = form->Splitter1();
  auto drag = [&](int dy) {
    const QPoint start(20, 1);
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, start);
    QTest::mouseMove(bar, start + QPoint(0, dy));
    QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, start + QPoint(0, dy));
    QApplication::processEvents();
  };
  form->SetViewMode(vmTerminal);
  QApplication::processEvents();
  drag(-40);
  EXPECT_EQ(form->StatusHeight(), 120);
  drag(90);
  EXPECT_EQ(form->StatusHeight(), 120) << "50 or less is refused";
  form->SetViewMode(vmFlash);
  QApplication::processEvents();
  const int full = form->StatusHeight();
  drag(40);
  EXPECT_EQ(form->StatusHeight(), full) << "the flash view cannot be resized";
}

TEST_F(MainWindow, CheckMarksFollowTheWindowNotQt) {
  ShowAndSettle();
  QAction* cpp = form->Action("acCppEdit");
  ASSERT_TRUE(cpp->isChecked());
  cpp->trigger();  // Qt unticks it first; the view stays the C/C++ view
  EXPECT_TRUE(cpp->isChecked());
  EXPECT_EQ(form->ViewMode(), 4);
  form->Action("acScrVelkor")->trigger();
  EXPECT_TRUE(form->Action("acScrVelkor")->isChecked());
  EXPECT_FALSE(cpp->isChecked());

  QAction* diff = form->Action("acPrgDifferential");
  const bool before = form->IsTicked("acPrgDifferential");
  form->Execute("acCppCplDirectFlash");
  EXPECT_EQ(form->Action("acCppCplDirectFlash")->isChecked(), form->IsTicked("acCppCplDirectFlash"));
  diff->setEnabled(true);
  diff->trigger();
  EXPECT_EQ(form->IsTicked("acPrgDifferential"), !before);
  EXPECT_EQ(diff->isChecked(), !before);
}

TEST_F(MainWindow, StatusLogTextAndProgress) {
  TStatusLog* log = form->memoStatus();
  log->ClearLog();
  form->AddStatusText("", 255);
  EXPECT_TRUE(log->Runs().empty());
  form->AddStatusLine("", 255);
  EXPECT_EQ(log->Runs(), (std::vector<TLogRun>{{"\r\n>", 0}}));
  form->AddStatusLine("done", 0x8000);
  EXPECT_EQ(log->Runs(), (std::vector<TLogRun>{{"\r\n>\r\n>", 0}, {"done", 0x8000}}));
  form->Execute("acEditClearMemo");
  EXPECT_TRUE(log->Runs().empty());

  form->SetProgress(0);
  EXPECT_TRUE(form->ProgressBar1()->isHidden());
  form->SetProgress(100);
  EXPECT_FALSE(form->ProgressBar1()->isHidden());
  EXPECT_EQ(form->ProgressBar1()->value(), 100);
  form->SetProgress(0);
  EXPECT_TRUE(form->ProgressBar1()->isHidden());
  form->SetStatusText("#065", 0);
  EXPECT_EQ(form->StatusPanel(0)->text(), "#065");
  EXPECT_EQ(form->StatusPanel(0)->width(), 80);
  EXPECT_EQ(form->StatusPanel(1)->width(), 390);
}

TEST_F(MainWindow, CloseIsRefusedWhileARunPumpsMessages) {
  ShowAndSettle();
  {
    TFormMain::TRunGuard run(*form, rkBuild);
    EXPECT_FALSE(form->close());
    EXPECT_TRUE(form->isVisible());
    ASSERT_EQ(answers.Asked().size(), 1u);
    EXPECT_NE(answers.Asked()[0].Text.find("build"), std::string::npos);
    EXPECT_FALSE(form->Action("acCppCplMake")->isEnabled()) << "no second run meanwhile";
    EXPECT_FALSE(form->Action("acFileExit")->isEnabled());
  }
  EXPECT_TRUE(form->Action("acFileExit")->isEnabled());
  {
    TFormMain::TRunGuard run(*form, rkFlash);
    EXPECT_TRUE(form->Action("acPrgFlash")->isChecked());
    form->Action("acPrgFlash")->setEnabled(true);
    form->Action("acPrgFlash")->trigger();
    EXPECT_TRUE(form->Action("acPrgFlash")->isChecked()) << "Flash stays pressed while it runs";
  }
  EXPECT_FALSE(form->Action("acPrgFlash")->isChecked());
  EXPECT_TRUE(form->close());
}

// Writes a picture of the window for a look by eye when TF_SCREENSHOT names a file.
TEST_F(MainWindow, Screenshot) {
  const char* path = std::getenv("TF_SCREENSHOT");
  if (!path) GTEST_SKIP() << "TF_SCREENSHOT not set";
  form->resize(1024, 768);
  ShowAndSettle();
  form->AddStatusLine("Selected flash driver is Tarvo\r\n", 0);
  QTest::qWait(100);
  EXPECT_TRUE(form->grab().save(path));
}
