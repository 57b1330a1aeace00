// The script view on the real window: scripts run from the window's actions in the
// program's own runtime module, with their output in the status log, their forms on the
// screen and a simulated robot on a pseudo terminal standing in for COM1.
#include <gtest/gtest.h>
#include <termios.h>

#include <Qsci/qsciscintilla.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "SerialPort_testutil.h"
#include "TF_Application_testutil.h"
#include "TF_Dialogs.h"
#include "TF_FormMain.h"
#include "TF_FormMain_testutil.h"
#include "TF_ScriptWait_testutil.h"
#include "TF_StatusLog.h"
#include "uScriptBubble.h"
#include "uXulUIProcessor.h"

namespace {

// The colour of the last run of the log that holds Text; -1 when none does.
int32_t ColourOf(const TFormMain& form, const std::string& text) {
  const auto& runs = Child<TStatusLog>(form, "memoStatus")->Runs();
  for (auto r = runs.rbegin(); r != runs.rend(); ++r)
    if (r->Text.find(text) != std::string::npos) return r->Color;
  return -1;
}

std::string LogOf(const TFormMain& form) {
  std::string all;
  for (const TLogRun& r : Child<TStatusLog>(form, "memoStatus")->Runs()) all += r.Text;
  return all;
}

// The red texts of the log from the last run that holds Text on; all of them when none does.
std::string RedFrom(const TFormMain& form, const std::string& text) {
  const auto& runs = Child<TStatusLog>(form, "memoStatus")->Runs();
  auto from = runs.end();
  for (auto r = runs.begin(); r != runs.end(); ++r)
    if (r->Text.find(text) != std::string::npos) from = r;
  std::string red;
  for (auto r = from == runs.end() ? runs.begin() : from; r != runs.end(); ++r)
    if (r->Color == 255) red += r->Text;
  return red;
}

// The script form closed as by its title bar's close button: the platform's close of its
// window, which the form may refuse as it would the window manager's.
void CloseByTitleBar(TXulForm& f) {
  if (QWindow* w = f.windowHandle()) w->close();
}

// Generous: a stop takes well under a second; a loaded CI machine may be slow.
constexpr int kPromptMs = 20000;

// For When: the test fails, naming what never came; the stop or close still follows.
std::function<void()> Overdue(std::string what) {
  return [what] { ADD_FAILURE() << "waited in vain for " << what; };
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
    ASSERT_TRUE(ShowAndStart(*form));
    ASSERT_TRUE(form->Execute(acScrVelkor));
  }
  void TearDown() override {
    form.reset();
    // Nothing of a run outlives the window.
    EXPECT_EQ(ScriptForm(), nullptr);
  }

  QsciScintilla* Editor() { return Child<QsciScintilla>(*form, "ScriptEditor"); }
  void ShowTab(int index) { Child<QTabBar>(*form, "AdvTabSetVelkor")->setCurrentIndex(index); }
  bool Logged(const std::string& text, int timeoutMs = 20000) {
    if (WaitFor([&] { return LogOf(*form).find(text) != std::string::npos; }, timeoutMs)) return true;
    ADD_FAILURE() << "waited in vain for \"" << text << "\" in the log";
    return false;
  }
  bool Has(const std::string& text) { return LogOf(*form).find(text) != std::string::npos; }
  bool Enabled(TActionId id) { return form->Action(id)->isEnabled(); }
  // Neither a run nor a form is left, and a new run can start.
  void ExpectIdle() {
    EXPECT_FALSE(form->IsRunning(rkScript));
    EXPECT_EQ(ScriptForm(), nullptr);
    EXPECT_TRUE(Enabled(acScrExec));
    EXPECT_FALSE(Enabled(acScrStop));
  }
  // Types the script and the form into their tabs; the script tab is shown again.
  void TypeScriptAndForm(const std::string& script, const std::string& markup) {
    ShowTab(0);
    Editor()->setText(QString::fromStdString(script));
    ShowTab(1);
    Editor()->setText(QString::fromStdString(markup));
    ShowTab(0);
  }
  // Runs acScrExec and answers how long it took to come back.
  qint64 Run() {
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(form->Execute(acScrExec));
    return t.elapsed();
  }
};

TEST_F(ScriptOnTheWindow, TheDefaultScriptRunsAndAsksThroughTheWindowsBox) {
  ASSERT_TRUE(Editor()->text().contains("Start of script"));
  boxes.Push(mrNo);  // "Write com": no port is opened
  Run();
  EXPECT_TRUE(Logged("Start of script"));
  EXPECT_TRUE(Logged("End of script"));
  ASSERT_FALSE(boxes.Asked().empty());
  EXPECT_EQ(boxes.Asked().front().Text, "Query");
}

TEST_F(ScriptOnTheWindow, TheDefaultScriptAnsweredYesTalksToTheRobotOnCom1) {
  TPtyPair pty;
  EnvGuard env;
  env.Set("TF_COM1", pty.SlavePath().c_str());
  std::string got;
  speed_t speed = 0;
  tcflag_t cflag = 0;
  std::thread robot([&] {
    got = pty.PeerRead(10, 30000);
    struct termios tio;
    if (tcgetattr(pty.MasterFd(), &tio) == 0) {
      speed = cfgetospeed(&tio);
      cflag = tio.c_cflag;
    }
    pty.PeerWrite("OK\r\n");
  });
  boxes.Push(mrYes);
  Run();
  robot.join();
  EXPECT_EQ(got, std::string("\x1b\x1e\x1e\x04\x0e\x01\x20\x21\x22\x25", 10));
  EXPECT_EQ(speed, static_cast<speed_t>(B2400));
  EXPECT_EQ(cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(cflag & (PARENB | CSTOPB), 0u);
  ASSERT_EQ(boxes.Asked().size(), 1u);
  EXPECT_EQ(boxes.Asked()[0].Text, "Query");
  EXPECT_EQ(boxes.Asked()[0].Buttons, static_cast<unsigned>(mbYesNo));
  EXPECT_EQ(boxes.Asked()[0].Title, "Write com");
  const std::string all = LogOf(*form);
  const std::string log = all.substr(std::min(all.size(), all.find("Executing script")));
  const size_t start = log.find("Start of script"), end = log.find("End of script"), ready = log.find("Ready.");
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(end, std::string::npos) << log;
  ASSERT_NE(ready, std::string::npos) << log;
  EXPECT_LT(start, end);
  EXPECT_LT(end, ready) << log;
  EXPECT_EQ(log.find("EXCEPTION"), std::string::npos) << log;
  // The script's own text in grey, the compiler's in blue, the host's in black.
  EXPECT_EQ(ColourOf(*form, "Start of script"), 0x808080);
  EXPECT_EQ(ColourOf(*form, "Compilation took"), 0xFF0000);
  EXPECT_EQ(ColourOf(*form, "Executing script"), 0);
  ExpectIdle();
}

TEST_F(ScriptOnTheWindow, AnEditedScriptIsStoredCompiledAndRun) {
  Editor()->setText(
      "uses ScrStandard;\n"
      "function main():integer;\n"
      "begin\n"
      "  Status('Hello from the window'#13#10);\n"
      "  result := 0;\n"
      "end;\n");
  Run();
  EXPECT_TRUE(Logged("Hello from the window"));
}

TEST_F(ScriptOnTheWindow, AScriptThatDoesNotCompileIsToldInRedAndNotRun) {
  Editor()->setText("function main():integer;\nbegin\n  result := ;\nend;\n");
  Run();
  EXPECT_TRUE(Has("Parse error 0x")) << LogOf(*form);
  EXPECT_EQ(ColourOf(*form, "Parse error 0x"), 255);
  EXPECT_FALSE(Has("Executing script"));
  ExpectIdle();
}

TEST_F(ScriptOnTheWindow, ACompileErrorPutsTheCaretOnItsLineInSight) {
  // Line 60 of 80 lies below what the editor shows at first; the run starts on the form's tab.
  std::string script = "function main():integer;\nbegin\n";
  for (int line = 3; line < 60; ++line) script += "  i := " + std::to_string(line) + ";\n";
  script += "  result := ;\n";
  for (int line = 61; line < 80; ++line) script += "  i := 0;\n";
  script += "end;\n";
  TypeScriptAndForm(script, "");
  Editor()->setCursorPosition(0, 0);
  Editor()->setFirstVisibleLine(0);
  ShowTab(1);
  Run();
  const std::string log = LogOf(*form);
  EXPECT_TRUE(Has("\" stream pos ")) << log;
  EXPECT_TRUE(Has("  in line 60\r\n")) << log;
  EXPECT_EQ(Child<QTabBar>(*form, "AdvTabSetVelkor")->currentIndex(), 0);
  int line = -1, index = -1;
  Editor()->getCursorPosition(&line, &index);
  EXPECT_EQ(line, 59);
  EXPECT_EQ(index, 0);
  const int first = Editor()->firstVisibleLine();
  const int shown = static_cast<int>(Editor()->SendScintilla(QsciScintilla::SCI_LINESONSCREEN));
  EXPECT_LE(first, 59);
  EXPECT_GT(first + shown, 59) << "first " << first << " shown " << shown;
  EXPECT_GT(first, 0);
  const long pos = Editor()->positionFromLineIndex(59, 3);
  EXPECT_NE(Editor()->SendScintilla(QsciScintilla::SCI_INDICATORVALUEAT, 9, pos), 0);
  // Mended and run again: the mark goes.
  Editor()->setText(Editor()->text().replace("result := ;", "result := 0;"));
  Run();
  EXPECT_EQ(Editor()->SendScintilla(QsciScintilla::SCI_INDICATORVALUEAT, 9, Editor()->positionFromLineIndex(59, 3)), 0);
}

TEST_F(ScriptOnTheWindow, ASecondRunBeginsItsOwnLineAfterTheFirstsReady) {
  Editor()->setText("uses ScrStandard;\nfunction main():integer;\nbegin\n  result := 0;\nend;\n");
  Run();
  ASSERT_TRUE(Logged("Ready."));
  Run();
  ASSERT_TRUE(WaitFor([&] { return LogOf(*form).rfind("Ready.") > LogOf(*form).find("Ready."); }));
  const std::string log = LogOf(*form);
  // The host's texts are as they were; only the line between the runs is new.
  EXPECT_TRUE(Has("Ready.\r\nCompilation took")) << log;
  EXPECT_FALSE(Has("Ready.Compilation")) << log;
}

TEST_F(ScriptOnTheWindow, AFormTypedIntoItsTabRunsEventsUntilTheScriptClosesIt) {
  TypeScriptAndForm(kFormScript, kFormMarkup);
  Run();
  EXPECT_TRUE(Logged("Form is up"));
  EXPECT_TRUE(Logged("Ready."));
  TXulForm* f = ScriptForm();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->objectName(), "RobotForm");
  // The script counts as active while its form is open: it can be stopped, not run again.
  EXPECT_TRUE(Enabled(acScrStop));
  EXPECT_FALSE(Enabled(acScrExec));
  auto* label = Child<QLabel>(*f, "Label1");
  EXPECT_EQ(label->text(), "Nothing yet");

  Child<QPushButton>(*f, "Go")->click();
  EXPECT_TRUE(Logged("call event function OnGo"));
  EXPECT_TRUE(WaitFor([&] { return label->text() == "Clicked Go"; })) << "the label set by OnGo";
  EXPECT_EQ(label->textFormat(), Qt::PlainText);

  Child<QPushButton>(*f, "Done")->click();
  EXPECT_TRUE(WaitFor([&] { return ScriptForm() == nullptr; }, kPromptMs)) << "the script form to close";
  EXPECT_TRUE(WaitFor([&] { return Enabled(acScrStop) == false; }, kPromptMs)) << "Stop disabled after the run";
  ExpectIdle();
  // The close ends the run: the event function stops at its next instruction, quietly.
  EXPECT_TRUE(Has("call event function OnDone\r\n")) << LogOf(*form);
  EXPECT_EQ(RedFrom(*form, "Executing script"), "") << LogOf(*form);

  // And it runs again; the stop action closes a form that waits for its events.
  Run();
  EXPECT_TRUE(WaitFor([&] { return ScriptForm() != nullptr; })) << "the script form of the second run";
  EXPECT_TRUE(form->Execute(acScrStop));
  EXPECT_EQ(ScriptForm(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return !Enabled(acScrStop); }, kPromptMs)) << "Stop disabled after the run";
  ExpectIdle();
}

// The form opens over the main window at its markup's size, its title bar on the screen.
TEST_F(ScriptOnTheWindow, TheFormOpensCentredOverTheWindowAtItsSizeAndOnTheScreen) {
  const QRect avail = form->screen()->availableGeometry();
  const struct {
    const char* What;
    QRect Window;  // the main window's frame; empty: as the test shows it
    bool Centred;
  } cases[] = {
      {"as shown", QRect(), true},
      {"in the middle", QRect(avail.center() - QPoint(200, 150), QSize(400, 300)), true},
      {"half off the top left", QRect(avail.topLeft() - QPoint(300, 250), QSize(400, 300)), false},
      {"in the bottom right corner", QRect(avail.bottomRight() - QPoint(150, 100), QSize(400, 300)), false},
  };
  TypeScriptAndForm(kFormScript, kFormMarkup);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    if (!k.Window.isEmpty()) {
      form->resize(k.Window.size());
      form->move(k.Window.topLeft());
    }
    Run();
    ASSERT_TRUE(WaitFor([&] { return ScriptForm() != nullptr; }));
    TXulForm* f = ScriptForm();
    // The size the markup asks for: 5 pixels right of and below the box of the controls.
    const QWidget* box = Child<QWidget>(*f, "v");
    QRect controls;
    for (const char* id : {"Label1", "Go", "Done", "Spin"}) controls |= Child<QWidget>(*f, id)->geometry();
    EXPECT_EQ(box->width(), controls.right() + 1 + 5);
    EXPECT_EQ(f->size(), QSize(box->geometry().right() + 1 + 5, box->geometry().bottom() + 1 + 5));
    EXPECT_GT(f->width(), 50);
    // The whole frame on the screen, the title bar first.
    const QRect frame = f->frameGeometry();
    EXPECT_TRUE(avail.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height()
                                       << " on " << avail.width() << "x" << avail.height() << " window at " << form->frameGeometry().x() << "," << form->frameGeometry().y();
    if (k.Centred) {
      const QPoint c = form->frameGeometry().center(), fc = frame.center();
      // Within what the frame's borders and title bar can shift before they are known.
      EXPECT_LE(std::abs(fc.x() - c.x()), 8) << fc.x() << " " << c.x();
      EXPECT_LE(std::abs(fc.y() - c.y()), 20) << fc.y() << " " << c.y();
    }
    if (const char* shots = std::getenv("TF_SCREENSHOT")) {
      QTest::qWait(300);  // the window manager places and draws the frame
      form->screen()->grabWindow(0).save(QString("%1-form-%2.png").arg(shots).arg(&k - cases));
    }
    ASSERT_TRUE(form->Execute(acScrStop));
    ASSERT_TRUE(WaitFor([&] { return ScriptForm() == nullptr && !Enabled(acScrStop); }, kPromptMs));
  }
}

TEST_F(ScriptOnTheWindow, ABubbleOpenedThroughTheDialogRunsItsFormUntilTheUserClosesIt) {
  const std::string file = dir / "robot.psb";
  WriteFile(file, EncodeBubble(kFormScript, QString(kFormMarkup).toStdU16String()));
  TModalWatch chooser([&](QWidget* m) {
    auto* d = qobject_cast<QFileDialog*>(m);
    if (!d) return;
    d->selectFile(QString::fromStdString(file));
    QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
  });
  ASSERT_TRUE(form->Execute(acScrLoadBubble));
  ASSERT_TRUE(Editor()->text().contains("function OnGo"));
  ShowTab(1);
  EXPECT_TRUE(Editor()->text().contains("RobotForm"));
  // Run from the form tab: the script runs all the same.
  Run();
  TXulForm* f = ScriptForm();
  ASSERT_NE(f, nullptr);
  Child<QPushButton>(*f, "Go")->click();
  EXPECT_TRUE(WaitFor([&] { return Child<QLabel>(*f, "Label1")->text() == "Clicked Go"; })) << "the label set by OnGo";
  f->close();
  EXPECT_TRUE(WaitFor([&] { return ScriptForm() == nullptr && !Enabled(acScrStop); }, kPromptMs)) << "the form closed and Stop disabled";
  ExpectIdle();
  // Nothing was changed: closing asks nothing.
  const size_t asked = boxes.Asked().size();
  form->close();
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(boxes.Asked().size(), asked);
}

TEST_F(ScriptOnTheWindow, TheBubbleSavedLastIsBackAfterARestart) {
  const std::string file = dir / "kept.psb";
  Editor()->setText("function main():integer;\nbegin\n  result := 7;\nend;\n");
  TModalWatch chooser([&](QWidget* m) {
    auto* d = qobject_cast<QFileDialog*>(m);
    if (!d) return;
    d->selectFile(QString::fromStdString(file));
    QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
  });
  ASSERT_TRUE(form->Execute(acScrSaveBubble));
  ASSERT_TRUE(FileExists(file));
  form.reset();
  SetUp();
  EXPECT_TRUE(Editor()->text().contains("result := 7;")) << Editor()->text().toStdString();
}

TEST_F(ScriptOnTheWindow, AnEndlessScriptStopsByTheStopAction) {
  Editor()->setText(kEndlessScript);
  EXPECT_FALSE(Enabled(acScrStop));
  bool stopped = false;
  When([&] { return Has("Spinning") && Enabled(acScrStop); }, [&] { stopped = form->Execute(acScrStop); },
       Overdue("\"Spinning\" in the log with Stop enabled"));
  const qint64 ms = Run();
  EXPECT_TRUE(stopped);
  EXPECT_LT(ms, 60000);
  EXPECT_TRUE(Has("Script stopped")) << LogOf(*form);
  EXPECT_EQ(ColourOf(*form, "Script stopped"), 255);
  EXPECT_EQ(ColourOf(*form, "EXCEPTION 0x80004004 in function:main ESP:"), 255) << LogOf(*form);
  EXPECT_TRUE(Has("Ready."));
  ExpectIdle();
}

// The script's wait pumps the window's messages: a flash pressed meanwhile would run
// inside it, so Flash is greyed as Run is until the script has ended.
TEST_F(ScriptOnTheWindow, FlashWaitsForARunningScript) {
  Editor()->setText(kEndlessScript);
  ASSERT_TRUE(Enabled(acPrgFlash));
  bool flashEnabled = true, flashRan = true, stopped = false;
  When([&] { return Has("Spinning") && Enabled(acScrStop); },
       [&] {
         flashEnabled = Enabled(acPrgFlash);
         flashRan = form->Execute(acPrgFlash);
         stopped = form->Execute(acScrStop);
       },
       Overdue("\"Spinning\" in the log with Stop enabled"));
  Run();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(flashEnabled);
  EXPECT_FALSE(flashRan);
  EXPECT_FALSE(Has("No flash driver selected!")) << LogOf(*form);
  EXPECT_TRUE(Enabled(acPrgFlash));
  ExpectIdle();
}

TEST_F(ScriptOnTheWindow, AFormWithAnEndlessMainStopsWhenItsFormCloses) {
  std::string script = kEndlessScript;
  TypeScriptAndForm(script, kFormMarkup);
  When([&] { return Has("Spinning") && ScriptForm() != nullptr; }, [] { if (TXulForm* f = ScriptForm()) CloseByTitleBar(*f); },
       Overdue("\"Spinning\" in the log with the script form open"));
  Run();
  // The user ended the run by closing its form: main stops quietly and the run is ready.
  EXPECT_TRUE(Has("Ready.")) << LogOf(*form);
  EXPECT_EQ(RedFrom(*form, "Executing script"), "") << LogOf(*form);
  EXPECT_TRUE(WaitFor([&] { return !Enabled(acScrStop); }, kPromptMs)) << "Stop disabled after the run";
  ExpectIdle();
}

TEST_F(ScriptOnTheWindow, AnEndlessEventStopsWhenItsFormCloses) {
  TypeScriptAndForm(kFormScript, kFormMarkup);
  Run();
  TXulForm* f = ScriptForm();
  ASSERT_NE(f, nullptr);
  When([&] { return Has("call event function OnSpin"); }, [] { if (TXulForm* f = ScriptForm()) CloseByTitleBar(*f); },
       Overdue("the call of OnSpin in the log"));
  // The click's event call waits inside the click until the form closes.
  Child<QPushButton>(*f, "Spin")->click();
  EXPECT_EQ(RedFrom(*form, "Executing script"), "") << LogOf(*form);
  EXPECT_TRUE(WaitFor([&] { return ScriptForm() == nullptr && !Enabled(acScrStop); }, kPromptMs)) << "the form closed and Stop disabled";
  ExpectIdle();
}

TEST_F(ScriptOnTheWindow, AnEndlessEventStopsByTheStopAction) {
  TypeScriptAndForm(kFormScript, kFormMarkup);
  Run();
  TXulForm* f = ScriptForm();
  ASSERT_NE(f, nullptr);
  bool stopped = false;
  When([&] { return Has("call event function OnSpin"); }, [&] { stopped = form->Execute(acScrStop); },
       Overdue("the call of OnSpin in the log"));
  Child<QPushButton>(*f, "Spin")->click();
  EXPECT_TRUE(stopped);
  // A stop the user asked for is reported, where it found the handler.
  EXPECT_EQ(RedFrom(*form, "call event function OnSpin").find("\r\nScript stopped\r\nEXCEPTION 0x80004004 in function:onspin ESP:"),
            0u)
      << LogOf(*form);
  EXPECT_TRUE(WaitFor([&] { return ScriptForm() == nullptr && !Enabled(acScrStop); }, kPromptMs)) << "the form closed and Stop disabled";
  ExpectIdle();
}

TEST_F(ScriptOnTheWindow, ClosingTheWindowDuringARunOffersToStopItThenCloses) {
  Editor()->setText(kEndlessScript);
  boxes.Push(mrYes);  // stop it and close
  boxes.Push(mrNo);   // do not save the changed script
  When([&] { return Has("Spinning"); }, [&] { form->close(); }, Overdue("\"Spinning\" in the log"));
  Run();
  EXPECT_TRUE(Has("Script stopped")) << LogOf(*form);
  EXPECT_TRUE(WaitFor([&] { return !form->isVisible(); }, kPromptMs)) << "the window to close";
  ASSERT_EQ(boxes.Asked().size(), 2u);
  EXPECT_NE(boxes.Asked()[0].Text.find("A script is running"), std::string::npos);
  EXPECT_EQ(boxes.Asked()[1].Text, "Save Velkor script?");
}

// The class's "loop and print each reading": the robot on COM1 says nothing, so each
// read waits its 5 ms and a line follows. The loop would end by itself only after 20 s.
const char* kTickScript =
    "uses ScrStandard;\n"
    "function main():integer;\n"
    "begin\n"
    "  ComOpen(br2400, db8, paNone, sb1);\n"
    "  i := 0;\n"
    "  while (i < 4000) do begin\n"
    "    s := ComRead(5);\n"
    "    Status('tick ' + i + #13#10);\n"
    "    i := i + 1;\n"
    "  end;\n"
    "  result := 0;\n"
    "end;\n";

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ScriptOnTheWindow, AScriptPrintingAllTheTimeLeavesTheWindowUsable) {
  TPtyPair pty;
  EnvGuard env;
  env.Set("TF_COM1", pty.SlavePath().c_str());
  const struct {
    const char* What;
    bool ByCloseButton;  // else the Stop script action
  } cases[] = {{"stopped by the action", false}, {"stopped by closing the window", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    if (k.ByCloseButton) {
      boxes.Push(mrYes);  // stop it and close
      boxes.Push(mrNo);   // do not save the changed script
    }
    Editor()->setText(kTickScript);
    // A timer of the window's thread: how long the window went without handling its
    // events, from the first line of the run until the stop is asked for.
    QElapsedTimer sinceTick, printing, sinceStop;
    qint64 worstGap = 0;
    size_t linesShown = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (sinceStop.isValid()) return;
      if (!printing.isValid()) {
        if (!Has("tick 0\r\n")) return;
        printing.start();
        sinceTick.start();
        return;
      }
      worstGap = std::max(worstGap, sinceTick.restart());
      if (printing.elapsed() < 3000) return;
      linesShown = CountOf(LogOf(*form), "tick ");
      sinceStop.start();
      if (k.ByCloseButton)
        form->windowHandle()->close();
      else
        form->Execute(acScrStop);
    });
    watch.start(10);
    Run();
    watch.stop();
    ASSERT_TRUE(printing.isValid()) << "the run's lines did not reach the log while it ran";
    ASSERT_TRUE(sinceStop.isValid()) << "the window could not be asked to stop the run";
    const qint64 stopMs = sinceStop.elapsed();
    EXPECT_GT(linesShown, 100u) << "lines in the log after 3 s of the run";
    // A window that stops handling its events stands still for seconds; a loaded
    // machine alone can hold one tick back for a few hundred ms.
    EXPECT_LT(worstGap, 1000) << "ms between two ticks of the window's timer";
    // The stop ended the run, long before the loop could have ended by itself.
    EXPECT_TRUE(Has("Script stopped")) << LogOf(*form).substr(0, 2000);
    EXPECT_FALSE(Has("tick 3999"));
    EXPECT_LT(stopMs, 5000) << "ms from the stop to the run's end";
    if (k.ByCloseButton) {
      EXPECT_TRUE(WaitFor([&] { return !form->isVisible(); }, kPromptMs)) << "the window to close";
      ASSERT_EQ(boxes.Asked().size(), 2u);
      EXPECT_NE(boxes.Asked()[0].Text.find("A script is running"), std::string::npos);
    } else {
      ExpectIdle();
      form->Execute(acEditClearMemo);
    }
  }
}

TEST_F(ScriptOnTheWindow, TheSessionsEndStopsAnEndlessScriptAndClosesTheWindow) {
  Editor()->setText(kEndlessScript);
  boxes.Push(mrNo);  // do not save the changed script
  // What the program does on SIGTERM: no question about the run.
  When([&] { return Has("Spinning"); }, [&] { form->RequestClose(); }, Overdue("\"Spinning\" in the log"));
  Run();
  EXPECT_TRUE(Has("Script stopped")) << LogOf(*form);
  EXPECT_TRUE(WaitFor([&] { return !form->isVisible(); }, kPromptMs)) << "the window to close";
  ASSERT_EQ(boxes.Asked().size(), 1u);
  EXPECT_EQ(boxes.Asked()[0].Text, "Save Velkor script?");
}

TEST_F(ScriptOnTheWindow, TheSessionsEndAnswersTheBoxAScriptWaitsOn) {
  Editor()->setText(
      "uses ScrStandard;\n"
      "function main():integer;\n"
      "begin\n"
      "  MessageBox(0, 'Still there?', 'Robot', MB_YESNO);\n"
      "  while (1) do begin end;\n"
      "  result := 0;\n"
      "end;\n");
  // The script's box is a real modal dialog here; the close question is answered No.
  std::vector<std::string> asked;
  bool unanswered = false;
  TMessageHook answers = SetMessageHook([&](const TMessageRequest& r) {
    asked.push_back(r.Text);
    if (r.Text != "Still there?") return static_cast<int>(mrNo);
    QDialog box(form.get());
    box.setModal(true);
    // Should nothing answer it, the test does, and fails.
    QTimer::singleShot(kPromptMs, &box, [&] {
      unanswered = true;
      box.reject();
    });
    return box.exec() == QDialog::Accepted ? static_cast<int>(mrYes) : static_cast<int>(mrCancel);
  });
  When([&] { return qobject_cast<QDialog*>(QApplication::activeModalWidget()) != nullptr; },
       [&] { form->RequestClose(); }, Overdue("the script's message box"));
  Run();
  EXPECT_TRUE(Has("Script stopped")) << LogOf(*form);
  EXPECT_TRUE(WaitFor([&] { return !form->isVisible(); }, kPromptMs)) << "the window to close";
  SetMessageHook(std::move(answers));
  EXPECT_FALSE(unanswered);
  EXPECT_EQ(asked, (std::vector<std::string>{"Still there?", "Save Velkor script?"}));
}

TEST_F(ScriptOnTheWindow, ClosingTheWindowDuringAnEndlessEventOffersToStopItThenCloses) {
  TypeScriptAndForm(kFormScript, kFormMarkup);
  Run();
  TXulForm* f = ScriptForm();
  ASSERT_NE(f, nullptr);
  boxes.Push(mrYes);  // stop it and close
  boxes.Push(mrNo);   // do not save the changed script
  TModalWatch noDialog([](QWidget* m) {
    if (auto* d = qobject_cast<QDialog*>(m)) d->reject();
  });
  When([&] { return Has("call event function OnSpin"); }, [&] { form->close(); },
       Overdue("the call of OnSpin in the log"));
  Child<QPushButton>(*f, "Spin")->click();
  EXPECT_TRUE(Has("Script stopped")) << LogOf(*form);
  EXPECT_TRUE(WaitFor([&] { return !form->isVisible(); }, kPromptMs)) << "the window to close";
  EXPECT_EQ(ScriptForm(), nullptr);
  ASSERT_GE(boxes.Asked().size(), 1u);
  EXPECT_NE(boxes.Asked()[0].Text.find("A script is running"), std::string::npos);
}

// The event runs as a job of its own kind, and holds the window's turn as the script would.
TEST_F(ScriptOnTheWindow, AFormsEventRunsAsAFormsEventAndHoldsTheTurn) {
  TypeScriptAndForm(kFormScript, kFormMarkup);
  Run();
  TXulForm* f = ScriptForm();
  ASSERT_NE(f, nullptr);
  bool eventKind = false, scriptKind = true, flashRan = true, makeRan = true, stopEnabled = false, stopped = false;
  When([&] { return Has("call event function OnSpin"); },
       [&] {
         eventKind = form->IsRunning(rkFormEvent);
         scriptKind = form->IsRunning(rkScript);
         flashRan = form->Execute(acPrgFlash);
         makeRan = form->Execute(acCppCplMake);
         stopEnabled = Enabled(acScrStop);
         stopped = form->Execute(acScrStop);
       },
       Overdue("the call of OnSpin in the log"));
  Child<QPushButton>(*f, "Spin")->click();
  EXPECT_TRUE(eventKind);
  EXPECT_FALSE(scriptKind);
  EXPECT_FALSE(flashRan);
  EXPECT_FALSE(makeRan);
  EXPECT_TRUE(stopEnabled);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(WaitFor([&] { return !form->IsRunning(rkFormEvent); }, kPromptMs)) << "the event to end";
}

// The stop question waits beside the running script rather than holding it.
TEST_F(ScriptOnTheWindow, TheStopQuestionOfTheCloseLetsTheScriptGoOn) {
  Editor()->setText(kEndlessScript);
  boxes.Push(mrNo);  // do not save the changed script
  TMessageHook answers = SetMessageHook({});  // the real question, as the user sees it
  std::string openAfterClose;
  TModalWatch noHold([](QWidget* m) {
    if (auto* box = qobject_cast<QMessageBox*>(m)) box->button(QMessageBox::No)->click();
  });
  When([&] { return Has("Spinning"); },
       [&] {
         form->close();
         auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
         if (!box) {
           form->Execute(acScrStop);
           return;
         }
         openAfterClose = box->text().toStdString();
         SetMessageHook(std::move(answers));
         if (QAbstractButton* yes = box->button(QMessageBox::Yes))
           yes->click();
         else
           form->Execute(acScrStop);
       },
       Overdue("\"Spinning\" in the log"));
  Run();
  if (answers) SetMessageHook(std::move(answers));
  EXPECT_EQ(openAfterClose, "A script is running.\nStop it and close Tarvo Flash when it has stopped?");
  EXPECT_TRUE(Has("Script stopped")) << LogOf(*form);
  EXPECT_TRUE(WaitFor([&] { return !form->isVisible(); }, kPromptMs)) << "the window to close";
}

TEST_F(ScriptOnTheWindow, TheProgramsLoopEndsWithItsWindowWhileAFormIsOpen) {
  TypeScriptAndForm(kFormScript, kFormMarkup);
  Run();
  ASSERT_NE(ScriptForm(), nullptr);
  boxes.Push(mrNo);  // do not save the changed script
  // The program's own loop, which ends when its last window has closed; the script's
  // form must not keep it going.
  QTimer::singleShot(0, form.get(), [&] { form->close(); });
  QTimer safety;
  safety.setSingleShot(true);
  QObject::connect(&safety, &QTimer::timeout, [] { QApplication::exit(1); });
  safety.start(kPromptMs);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_FALSE(form->isVisible());
  ASSERT_EQ(boxes.Asked().size(), 1u);
  EXPECT_EQ(boxes.Asked()[0].Text, "Save Velkor script?");
}

}  // namespace
