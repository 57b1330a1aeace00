// The flash workflow driven through the window's own actions: on drivers made by the
// test (capabilities, re-entry during a flash, the configuration dialog), and end to
// end with the real bootloader plug-in flashing the simulated robot.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QTest>
#include <map>
#include <optional>
#include <utility>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "AdvMemo.h"
#include "AdvTabSet.h"
#include "SerialViews.h"
#include "TF_FormCppConfig.h"
#include "TF_CppPrjDataModule.h"
#include "SerialPort_testutil.h"
#include "TF_Application_testutil.h"
#include "TestSupport_testutil.h"
#include "TF_FileNameEdit.h"
#include "TF_FormAbout.h"
#include "TF_FormFlashConfig.h"
#include "TF_FormMain.h"
#include "TF_FormMain_Flash_testutil.h"
#include "TF_FormMain_testutil.h"
#include "TF_ScriptWait_testutil.h"
#include "TF_StatusLog.h"
#include "WideString.h"
#include "uFlashHost.h"
#include "tarvo_testutil.h"
#include "uFlashDrivers.h"
#include "uIniFile.h"
#include "uLogColors.h"

namespace {

std::string LogOf(const TFormMain& form) {
  std::string all;
  for (const TLogRun& r : Child<TStatusLog>(form, "memoStatus")->Runs()) all += r.Text;
  return all;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A run of the log as a pair that a failing check prints.
std::pair<std::string, int32_t> RunOf(const TLogRun& r) { return {r.Text, r.Color}; }
std::pair<std::string, int32_t> LastRun(const TFormMain& form) {
  return RunOf(Child<TStatusLog>(form, "memoStatus")->Runs().back());
}

// The manager hands out its own face of the active driver: it is known by its name.
std::string ActiveName(TFormMain& form) {
  ComPtr<IFlashDriver> active = ActiveDriverOf(form.Drivers());
  return active ? DriverName(active.Get()) : "(none)";
}

// The settings file, named after the program file.
std::string IniPath(TFormMain& form) {
  WideString name;
  form.SettingsManager()->GetIniFileName(name.Out());
  return IniConfigDir(form.SettingsManager()) + "/" + name.Utf8();
}

int32_t StoredInt(TFormMain& form, const std::string& section, const std::string& key) {
  int32_t v = -1;
  form.Settings()->ReadIntegerByKey(WideString(section).Raw(), WideString(key).Raw(), -1, &v);
  return v;
}

class FlashWorkflow : public ::testing::Test {
 protected:
  TDataHome home;
  TTempDir modules;
  std::unique_ptr<TMessageAnswers> boxes = std::make_unique<TMessageAnswers>();
  std::unique_ptr<TFormMain> form;

  void TearDown() override {
    form.reset();
    ClearTestDrivers();
    ::unsetenv("TF_HEXFILE");
  }

  // Test drivers under these plug-in names, each set up by setUp.
  void Start(const std::vector<std::string>& names, std::function<void(TTestDriver&)> setUp = {}) {
    InstallProxyDrivers(modules.Path(), names);
    for (const std::string& n : names)
      RegisterTestDriver(n, [n, setUp](TTestDriver& d) {
        d.SetName(n.substr(0, n.find('.')));
        if (setUp) setUp(d);
      });
    Open();
  }

  // Parts of the test's own that the next window gets.
  std::vector<TViewPartFactory> extraParts;

  // The window, with its plug-ins listed from the test's module folder.
  void Open() {
    TFormMainOptions options;
    options.DriverModuleDir = modules.Path();
    options.ExtraParts = std::move(extraParts);
    form = std::make_unique<TFormMain>(std::move(options));
  }
  void Close() { form.reset(); }
};

// ---------------------------------------------------------------------------------------
// Capabilities, the flash call, re-entry

class FlashCapabilities : public FlashWorkflow, public ::testing::WithParamInterface<int32_t> {};

TEST_P(FlashCapabilities, EnableDifferentialAndBreakAsTheDriverCan) {
  const int32_t caps = GetParam();
  bool breakDuringFlash = false;
  bool flashTickedDuringFlash = false;
  Start({"Alpha.flx"}, [&](TTestDriver& d) {
    d.SetCapabilities(caps);
    d.OnFlash = [&](flxkit::TKitDriver&) {
      breakDuringFlash = form->Action(acPrgBreak)->isEnabled();
      flashTickedDuringFlash = form->Action(acPrgFlash)->isChecked();
    };
  });
  ASSERT_TRUE(LastMade("Alpha.flx"));
  EXPECT_EQ(form->Action(acPrgDifferential)->isEnabled(), (caps & fcDifferential) != 0);
  EXPECT_FALSE(form->Action(acPrgBreak)->isEnabled());

  // The tick is passed on whether the driver can flash differentially or not.
  form->SetTicked(acPrgDifferential, false);
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName("/tmp/a.hex");
  ASSERT_TRUE(form->Execute(acPrgFlash));
  form->SetTicked(acPrgDifferential, true);
  ASSERT_TRUE(form->Execute(acPrgFlash));

  TTestDriver* d = LastMade("Alpha.flx");
  EXPECT_EQ(d->Flashes, 2);
  EXPECT_NE(std::find(d->Calls.begin(), d->Calls.end(), "Flash /tmp/a.hex 0"), d->Calls.end());
  EXPECT_NE(std::find(d->Calls.begin(), d->Calls.end(), "Flash /tmp/a.hex 1"), d->Calls.end());
  EXPECT_EQ(breakDuringFlash, (caps & fcCancel) != 0);
  EXPECT_TRUE(flashTickedDuringFlash);
  EXPECT_FALSE(form->Action(acPrgFlash)->isChecked());
  EXPECT_FALSE(form->Action(acPrgBreak)->isEnabled());
  EXPECT_EQ(form->ViewMode(), 1);  // the flash view
}

INSTANTIATE_TEST_SUITE_P(Caps, FlashCapabilities, ::testing::Values(0, fcDifferential, fcCancel, fcDifferential | fcCancel));

TEST_F(FlashWorkflow, TheHexFileIsInTheEnvironmentBeforeEachFlash) {
  Start({"Alpha.flx"});
  for (const std::string file : {"/tmp/some dir/x.hex", ""}) {
    Child<TFileNameEdit>(*form, "edFileName")->SetFileName(file);
    ASSERT_TRUE(form->Execute(acPrgFlash));
    TTestDriver* d = LastMade("Alpha.flx");
    ASSERT_TRUE(d) << LogOf(*form);
    EXPECT_TRUE(d->HexFileSet);
    EXPECT_EQ(d->HexFileAtFlash, file);
    EXPECT_EQ(d->Calls.back(), "Flash " + file + " 1");
  }
}

TEST_F(FlashWorkflow, WhileAFlashRunsTheWindowRefusesWhatWouldPullTheDriver) {
  bool checked = false;
  Start({"Alpha.flx", "Beta.flx"}, [&](TTestDriver& d) {
    d.SetCapabilities(fcDifferential | fcCancel);
    d.OnFlash = [&](flxkit::TKitDriver& self) {
      checked = true;
      const size_t calls = self.Calls.size();
      // A second Flash from inside the message pumping does nothing.
      form->Action(acPrgFlash)->trigger();
      form->Execute(acPrgFlash);
      EXPECT_EQ(self.Flashes, 1);
      EXPECT_TRUE(form->Action(acPrgFlash)->isChecked());
      // No configuration, no other driver, no closing while the driver runs.
      EXPECT_FALSE(form->Action(acPrgConfig)->isEnabled());
      EXPECT_FALSE(form->Execute(acPrgConfig));
      EXPECT_FALSE(Child<QComboBox>(*form, "cbFlashConfig")->isEnabled());
      EXPECT_FALSE(form->Action(acFileExit)->isEnabled());
      form->close();
      self.Pump();
      EXPECT_EQ(self.Calls.size(), calls) << self.Calls.back();  // not deactivated, nothing else
      EXPECT_EQ(ActiveName(*form), self.Name());
      // Break reaches the running driver.
      EXPECT_TRUE(form->Execute(acPrgBreak));
      EXPECT_TRUE(self.Cancelled);
    };
  });
  ASSERT_TRUE(form->Execute(acPrgFlash));
  EXPECT_TRUE(checked);
  EXPECT_TRUE(Contains(LogOf(*form), "\r\ncancelled"));
  // Afterwards everything is back.
  EXPECT_TRUE(form->Action(acPrgConfig)->isEnabled());
  EXPECT_TRUE(Child<QComboBox>(*form, "cbFlashConfig")->isEnabled());
  EXPECT_FALSE(form->Action(acPrgFlash)->isChecked());
}

// A part that asks before a flash, with a question of its own on screen.
class TAskingPart : public TViewPart {
 public:
  explicit TAskingPart(std::function<bool()> ask) : m_ask(std::move(ask)) {}
  void Build(TViewPartHost&) override {}
  bool FlashQuery(const std::string&) override { return m_ask(); }

 private:
  std::function<bool()> m_ask;
};

// The session ends while the flash asks before sending: the question is answered No,
// nothing is sent, and the window closes once the flash has returned.
TEST_F(FlashWorkflow, TheSessionsEndAnswersTheFlashsQuestionNoAndCloses) {
  std::optional<bool> answer;
  extraParts.push_back([&] {
    return std::make_unique<TAskingPart>([&] {
      QDialog question(form.get());
      answer = question.exec() == QDialog::Accepted;
      return *answer;
    });
  });
  Start({"Alpha.flx"});
  ASSERT_TRUE(ShowAndStart(*form));
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName("/tmp/a.hex");
  When([] { return qobject_cast<QDialog*>(QApplication::activeModalWidget()) != nullptr; }, [&] { form->RequestClose(); },
       [] { ADD_FAILURE() << "waited in vain for the flash's question"; });
  ASSERT_TRUE(form->Execute(acPrgFlash));
  ASSERT_TRUE(answer.has_value()) << "the question was asked";
  EXPECT_FALSE(*answer);
  EXPECT_EQ(LastMade("Alpha.flx")->Flashes, 0);
  EXPECT_EQ(form->LastFlashResult(), frDeclined);
  EXPECT_TRUE(Contains(LogOf(*form), "\r\nNothing was flashed.")) << LogOf(*form);
  EXPECT_TRUE(WaitFor([&] { return !form->isVisible(); }, 10000)) << "the window to close once the flash returned";
}

// A part with work of its own that closing asks about.
class TCloseCountingPart : public TViewPart {
 public:
  explicit TCloseCountingPart(int& asked) : m_asked(asked) {}
  void Build(TViewPartHost&) override {}
  bool CloseQuery() override { return ++m_asked, true; }

 private:
  int& m_asked;
};

// The flash ends by itself while the close's box about it is open: the box goes, and a
// question's close goes on with the parts' own questions; a notice offered no close.
TEST_F(FlashWorkflow, TheClosesBoxAboutAFlashGoesWhenTheFlashEndsByItself) {
  const struct {
    const char* What;
    int32_t Caps;
    std::string Text;
    bool Closes;
  } cases[] = {
      {"the question", fcCancel, "A flash is running.\nBreak it and close Tarvo Flash when it has stopped?", true},
      {"the notice", 0,
       "Tarvo Flash cannot close while a flash is running.\nPlease wait until it has finished, then close the "
       "window again.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    int partAsked = 0;
    std::string shown;
    extraParts.push_back([&] { return std::make_unique<TCloseCountingPart>(partAsked); });
    boxes.reset();  // the real box, as the user sees it
    Start({"Alpha.flx"}, [&](TTestDriver& d) {
      d.SetCapabilities(c.Caps);
      d.OnFlash = [&](flxkit::TKitDriver& self) {
        form->close();
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) shown = box->text().toStdString();
        boxes = std::make_unique<TMessageAnswers>();  // a question after it would be answered
        self.Pump();
      };
    });
    ASSERT_TRUE(ShowAndStart(*form));
    Child<TFileNameEdit>(*form, "edFileName")->SetFileName("/tmp/a.hex");
    ASSERT_TRUE(form->Execute(acPrgFlash));
    EXPECT_EQ(shown, c.Text);
    EXPECT_TRUE(WaitFor([] { return QApplication::activeModalWidget() == nullptr; }, 10000)) << "the box to go";
    if (c.Closes) {
      EXPECT_TRUE(WaitFor([&] { return !form->isVisible(); }, 10000)) << "the window to close";
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(form->isVisible(), !c.Closes);
    EXPECT_EQ(partAsked, c.Closes ? 1 : 0);
    EXPECT_TRUE(boxes->Asked().empty());
    Close();
    ClearTestDrivers();
  }
}

// Whatever a driver's own lines end on, a failed flash ends on the window's red line,
// and the status line leads with its short form; a success adds nothing. The words
// follow the kind of failure that the driver tells, and a driver that tells none (one
// from elsewhere) gets the general words.
TEST_F(FlashWorkflow, AFailedFlashEndsOnARedLineAndTheStatusLineSaysSo) {
  int32_t answer = 0;
  TFlashFailureKind kind = frNone;
  Start({"Alpha.flx", "Beta.flx"}, [&](TTestDriver& d) {
    d.OfferFailureKind(d.Name() == "Alpha");
    d.FlashScript = [&](flxkit::TKitDriver& k, const std::string&, bool) {
      k.Say("\r\nPage 3 flashed !", clGreen);
      k.Sink()->Status(WideString("left by the driver").Get());
      k.NoteFailure(kind);
      return answer;
    };
  });
  auto select = [&](const std::string& name) {
    auto* combo = Child<QComboBox>(*form, "cbFlashConfig");
    const int at = combo->findText(QString::fromStdString(name));
    ASSERT_GE(at, 0) << name;
    combo->setCurrentIndex(at);
    emit combo->activated(at);
    ASSERT_EQ(ActiveName(*form), name);
  };
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName("/tmp/a.hex");
  auto* status = Child<QLabel>(*form, "StatusPanel0");
  const struct {
    const char* Driver;
    int32_t Result;
    TFlashFailureKind Noted, Told;
  } cases[] = {
      {"Alpha", 1, frTransferBroken, frTransferBroken},
      {"Alpha", E_FAIL, frNoPort, frNoPort},
      {"Alpha", 1, frCancelled, frCancelled},
      {"Alpha", E_FAIL, frNone, frNone},  // no kind noted
      {"Beta", 1, frNoAnswer, frNone},     // no IFlashFailure to tell it
      {"Beta", E_ABORT, frNone, frNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Driver) + " " + std::to_string(c.Result) + " " + std::to_string(c.Noted));
    ASSERT_NO_FATAL_FAILURE(select(c.Driver));
    answer = c.Result;
    kind = c.Noted;
    form->Execute(acEditClearMemo);
    ASSERT_TRUE(form->Execute(acPrgFlash));
    const TFlashFailure said = FlashFailureOf(c.Result, c.Told, "left by the driver");
    const auto runs = Child<TStatusLog>(*form, "memoStatus")->Runs();
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(RunOf(runs[runs.size() - 2]), std::make_pair(std::string("\r\nPage 3 flashed !"), clGreen));
    EXPECT_EQ(RunOf(runs.back()), std::make_pair(said.Log, clRed));
    EXPECT_EQ(status->text().toStdString(), said.Status);
    EXPECT_EQ(status->text().toStdString().rfind("Flash ", 0), 0u) << "the short form first";
    EXPECT_EQ(form->LastFlashResult(), c.Result);
  }
  // The general words, and those of the failure the issue met first.
  EXPECT_EQ(LastRun(*form).first.rfind("\r\nThe flash failed (the lines above tell why)", 0), 0u) << LogOf(*form);
  ASSERT_NO_FATAL_FAILURE(select("Alpha"));
  answer = 1;
  kind = frTransferBroken;
  ASSERT_TRUE(form->Execute(acPrgFlash));
  EXPECT_TRUE(Contains(LogOf(*form), "\r\nPage 3 flashed !\r\nThe flash did not complete: the device does not hold the "
                                     "whole program. Check the cable and the power, then flash again."))
      << LogOf(*form);

  answer = 0;
  kind = frNone;
  form->Execute(acEditClearMemo);
  ASSERT_TRUE(form->Execute(acPrgFlash));
  EXPECT_EQ(LogOf(*form), "\r\nPage 3 flashed !");
  EXPECT_EQ(status->text().toStdString(), "left by the driver");
  EXPECT_EQ(form->LastFlashResult(), 0);
}

TEST_F(FlashWorkflow, WithoutADriverFlashSaysSo) {
  Start({});
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName("/tmp/a.hex");
  ASSERT_TRUE(form->Execute(acPrgFlash));
  EXPECT_TRUE(Contains(LogOf(*form), "\r\nNo flash driver selected!"));
  EXPECT_FALSE(form->Action(acPrgFlash)->isChecked());
  EXPECT_EQ(form->LastFlashResult(), frNoDriver);
}

TEST_F(FlashWorkflow, ChoosingAFileAsksTheDriverAboutIt) {
  Start({"Alpha.flx"});
  Child<TFileNameEdit>(*form, "edFileName")->Chooser = [this](std::string& name) {
    name = home.DataDir() + "/x.hex";
    return true;
  };
  Child<TFileNameEdit>(*form, "edFileName")->Browse();
  EXPECT_EQ(LastMade("Alpha.flx")->Calls.back(), "FileInfo " + home.DataDir() + "/x.hex");
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->InitialDir(), home.DataDir());
}

// What a driver logs stays as it came; a message of the window's own begins its line.
TEST_F(FlashWorkflow, TheWindowsMessagesBeginTheirLinesAndADriversTextStaysAsItCame) {
  Start({"Alpha.flx", "Beta.flx"}, [](TTestDriver& d) {
    d.OnFlash = [](flxkit::TKitDriver& k) { k.Say("\r\nTARVO ready to start", 0); };
  });
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName("/tmp/a.hex");
  ASSERT_TRUE(form->Execute(acPrgFlash));
  auto* combo = Child<QComboBox>(*form, "cbFlashConfig");
  combo->setCurrentIndex(1);
  emit combo->activated(1);
  // The kit driver ends its flash with "\r\ndone".
  EXPECT_TRUE(Contains(LogOf(*form), "\r\nTARVO ready to start\r\ndone\r\nSelected flash driver is Beta\r\n"))
      << LogOf(*form);
}

// The window's last words of a failed flash end without a break: the next flash's first
// line of the driver begins a line of its own, once, whether or not it brings its break.
TEST_F(FlashWorkflow, TheNextFlashsFirstLineDoesNotJoinTheWindowsLastWords) {
  std::string first;
  Start({"Alpha.flx"}, [&](TTestDriver& d) {
    d.OfferFailureKind(true);
    d.FlashScript = [&](flxkit::TKitDriver& k, const std::string&, bool) {
      k.Say(first, clRed);
      k.NoteFailure(frNoAnswer);
      return 1;
    };
  });
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName("/tmp/a.hex");
  const std::string said = FlashFailureOf(1, frNoAnswer, "").Log;
  for (const std::string text : {"Error: no dongle!\r\n", "\r\nSwitch on now!\r\n"}) {
    SCOPED_TRACE(text);
    first = text;
    form->Execute(acEditClearMemo);
    ASSERT_TRUE(form->Execute(acPrgFlash));
    ASSERT_TRUE(form->Execute(acPrgFlash));
    const std::string line = text.substr(text.find_first_not_of("\r\n"));
    EXPECT_TRUE(Contains(LogOf(*form), said + "\r\n" + line)) << LogOf(*form);
  }
}

TEST_F(FlashWorkflow, TwoMessagesOfTheWindowEachHaveTheirLine) {
  Start({});
  auto* edit = Child<TFileNameEdit>(*form, "edFileName");
  edit->Chooser = [](std::string& name) {
    name = "/tmp/a.hex";
    return true;
  };
  form->Execute(acEditClearMemo);
  edit->Browse();  // no driver to ask about the file
  TModalWatch watch([](QWidget* modal) {
    if (auto* dlg = qobject_cast<TFormFlashConfig*>(modal)) dlg->btCancel()->click();
  });
  ASSERT_TRUE(form->Execute(acPrgConfig));  // lists and selects again: still none
  EXPECT_EQ(LogOf(*form),
            "\r\nNo flash driver selected!\r\nSelected flash driver is <none>\r\nSelecting flash driver <none> failed!\r\n");
}

// ---------------------------------------------------------------------------------------
// The configuration dialog from the window

TEST_F(FlashWorkflow, ParametersEditedInTheDialogAreUsedAndStored) {
  Start({"Alpha.flx", "Beta.flx"});
  bool shown = false;
  TModalWatch watch([&](QWidget* modal) {
    auto* dlg = qobject_cast<TFormFlashConfig*>(modal);
    ASSERT_TRUE(dlg);
    shown = true;
    ASSERT_EQ(dlg->SettingCount(), 1);
    qobject_cast<QSpinBox*>(dlg->SettingControl(0))->setValue(42);
    dlg->btOk()->click();
  });
  ASSERT_TRUE(form->Execute(acPrgConfig));
  ASSERT_TRUE(shown);
  // Selected again after the dialog: the fresh driver object reads what was stored.
  TTestDriver* d = LastMade("Alpha.flx");
  EXPECT_EQ(d->Count(), 42);
  EXPECT_EQ(d->Calls.back(), "LoadConfig Count=42");
  EXPECT_EQ(StoredInt(*form, "PARAMSETAlpha.flx", "Count"), 42);
  EXPECT_EQ(StoredInt(*form, "PARAMSETBeta.flx", "Count"), -1);
  const std::string path = IniPath(*form);
  Close();
  const std::string ini = ReadFile(path);
  EXPECT_TRUE(Contains(ini, "[PARAMSETAlpha.flx]")) << ini;
  EXPECT_TRUE(Contains(ini, "Count=\"42\"")) << ini;
}

TEST_F(FlashWorkflow, CancelledDialogStillListsAndSelectsTheStoredDriver) {
  Start({"Alpha.flx", "Beta.flx"});
  TModalWatch watch([&](QWidget* modal) {
    auto* dlg = qobject_cast<TFormFlashConfig*>(modal);
    ASSERT_TRUE(dlg);
    dlg->cbFlashConfig()->setCurrentIndex(1);
    emit dlg->cbFlashConfig()->activated(1);
    dlg->btCancel()->click();
  });
  ASSERT_TRUE(form->Execute(acPrgConfig));
  EXPECT_EQ(Child<QComboBox>(*form, "cbFlashConfig")->currentText(), "Beta");
  EXPECT_TRUE(Contains(LogOf(*form), "Selected flash driver is Beta\r\n"));
  EXPECT_EQ(ActiveName(*form), "Beta");
  EXPECT_EQ(LastMade("Beta.flx")->Calls.back(), "LoadConfig Count=5");
}

// ---------------------------------------------------------------------------------------
// End to end: the real plug-in and the simulated robot

// A file dialog whose caller waits for the name cannot open while a flash runs: the
// user is told to try it again when the flash has ended, and nothing is chosen.
TEST_F(FlashWorkflow, AFileDialogAnsweredAtOnceWaitsForTheRunningFlash) {
  struct TCase {
    TActionId View, Action;
    const char* Title;
  };
  const TCase cases[] = {{acCppEdit, acCppFileLoad, "Open"},
                         {acCppEdit, acCppPrjAddFile, "Open"},
                         {acScrVelkor, acScrSaveBubble, "Save script bubble"}};
  int asked = 0;
  std::vector<std::string> shown;
  const TFileDialogHook previous = SetFileDialogHook([&](TFileDialog&) {
    ++asked;
    return false;
  });
  Start({"Alpha.flx"}, [&](TTestDriver& d) {
    d.OnFlash = [&](flxkit::TKitDriver&) {
      for (const TCase& c : cases) {
        TModalWatch watch([&](QWidget* m) {
          shown.push_back(m->windowTitle().toStdString());
          CloseActiveModal();
        });
        form->Execute(c.View);
        EXPECT_TRUE(form->Execute(c.Action)) << ActionName(c.Action);
      }
    };
  });
  ASSERT_TRUE(form->Execute(acPrgFlash));
  SetFileDialogHook(previous);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(shown, std::vector<std::string>{});
  const std::string log = LogOf(*form);
  for (const TCase& c : cases)
    EXPECT_TRUE(Contains(log, std::string("\r\nA flash is running: try \"") + c.Title + "\" again when it has ended."))
        << c.Title << "\n" << log;
}

class FlashEndToEnd : public FlashWorkflow {
 protected:
  TTempDir dir;
  std::unique_ptr<tarvo_test::TSimRobot> robot;

  void SetUp() override {
    FlashWorkflow::SetUp();
    std::filesystem::copy_file(std::string(TF_BIN_DIR) + "/Tarvo.flx", modules / "Tarvo.flx");
    StartRobot({});
    Open();
  }
  // The robot on COM7, with its memory in memory.bin.
  void StartRobot(std::vector<std::string> args) {
    robot.reset();
    args.insert(args.end(), {"--memory", dir.File("memory.bin")});
    robot = std::make_unique<tarvo_test::TSimRobot>(args);
    ::setenv("TF_COM7", robot->SlavePath().c_str(), 1);
  }
  void TearDown() override {
    FlashWorkflow::TearDown();
    robot.reset();
    ::unsetenv("TF_COM7");
  }

  // Sets the driver up in the configuration dialog as a user would.
  void Configure(int connectTimeout = 0) {
    bool done = false;
    TModalWatch watch([&](QWidget* modal) {
      auto* dlg = qobject_cast<TFormFlashConfig*>(modal);
      ASSERT_TRUE(dlg);
      // The driver's description arrives as rich text.
      const QString description = dlg->memoGlobalRTFDescription()->toPlainText();
      EXPECT_FALSE(description.isEmpty());
      EXPECT_FALSE(description.startsWith("The driver's description cannot be shown")) << description.toStdString();
      for (int i = 0; i < dlg->SettingCount(); ++i) {
        const std::string caption = BstrToUtf8(dlg->SettingElem(i).Caption);
        if (auto* list = qobject_cast<QComboBox*>(dlg->SettingControl(i))) {
          // Each port is listed with its device.
          const int port = list->findText(QString::fromStdString("COM7 (" + robot->SlavePath() + ")"));
          EXPECT_GE(port, 0) << "COM7 not listed with its device";
          list->setCurrentIndex(port);
        } else if (auto* spin = qobject_cast<QSpinBox*>(dlg->SettingControl(i))) {
          if (caption == "Page flash delay") spin->setValue(10);
          if (caption == "Flash timeout") spin->setValue(3000);
          if (caption == "Connect timeout" && connectTimeout) spin->setValue(connectTimeout);
        }
      }
      dlg->btOk()->click();
      done = true;
    });
    ASSERT_TRUE(form->Execute(acPrgConfig));
    ASSERT_TRUE(done);
  }

  std::vector<int> SentPages() { return robot->TakeSentPages(); }

  // The robot's program (A) and the same with another cruise step (B), which differs in
  // some of its pages; their images as srecord makes them, of one size.
  std::string hexA = dir.File("a.hex"), hexB = dir.File("b.hex"), imageA, imageB;
  int pages = 0;
  void BuildTwoPrograms() {
    ASSERT_EQ(tarvo_test::BuildAvrProgram("robot.c", "", hexA, dir.File("a.bin")), "");
    ASSERT_EQ(tarvo_test::BuildAvrProgram("robot.c", "-DCRUISE_STEP=42", hexB, dir.File("b.bin")), "");
    imageA = ReadFile(dir.File("a.bin"));
    imageB = ReadFile(dir.File("b.bin"));
    ASSERT_EQ(imageA.size(), imageB.size());
    pages = static_cast<int>(imageA.size() / 64);
  }
};

TEST_F(FlashEndToEnd, FullThenDifferentialFromTheWindow) {
  ASSERT_NO_FATAL_FAILURE(BuildTwoPrograms());

  ASSERT_EQ(Child<QComboBox>(*form, "cbFlashConfig")->currentText(), "Standard Tarvo Flasher");
  Configure();
  EXPECT_EQ(StoredInt(*form, "PARAMSETTarvo.flx", "ComPort"), 7);
  EXPECT_EQ(StoredInt(*form, "PARAMSETTarvo.flx", "PageFlashDelay"), 10);

  // Full flash.
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName(hexA);
  form->SetTicked(acPrgDifferential, false);
  ASSERT_TRUE(form->Execute(acPrgFlash));
  ASSERT_TRUE(robot->WaitFor("END 1")) << LogOf(*form);
  std::vector<int> all;
  for (int p = 0; p < pages; ++p) all.push_back(p);
  all.push_back(255);
  EXPECT_EQ(SentPages(), all);
  EXPECT_EQ(ReadFile(dir.File("memory.bin")).substr(0, imageA.size()), imageA);
  std::string log = LogOf(*form);
  EXPECT_TRUE(Contains(log, "\r\nOpen: COM7")) << log;
  EXPECT_TRUE(Contains(log, "\r\nAll Pages flashed !!")) << log;
  EXPECT_TRUE(Contains(log, "\r\nTARVO ready to start")) << log;
  EXPECT_FALSE(Child<QProgressBar>(*form, "ProgressBar1")->isVisible());
  EXPECT_EQ(Child<QLabel>(*form, "StatusPanel0")->text(), "");
  EXPECT_TRUE(FileExists(home.DataDir() + "/RAMSSLAST.ram"));

  // Differential: only the pages that changed.
  std::vector<int> changed;
  for (int p = 0; p < pages; ++p)
    if (imageA.compare(static_cast<size_t>(p) * 64, 64, imageB, static_cast<size_t>(p) * 64, 64) != 0)
      changed.push_back(p);
  ASSERT_FALSE(changed.empty());
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName(hexB);
  form->SetTicked(acPrgDifferential, true);
  ASSERT_TRUE(form->Execute(acPrgFlash));
  ASSERT_TRUE(robot->WaitFor("END 2")) << LogOf(*form);
  const size_t differential = changed.size();
  changed.push_back(255);
  EXPECT_EQ(SentPages(), changed);
  EXPECT_EQ(ReadFile(dir.File("memory.bin")).substr(0, imageB.size()), imageB);
  EXPECT_TRUE(Contains(LogOf(*form), "\r\n" + std::to_string(differential) + " differential Pages flashed !!"));

  // The settings file keeps the driver's parameters after the program closes.
  const std::string path = IniPath(*form);
  Close();
  const std::string ini = ReadFile(path);
  EXPECT_TRUE(Contains(ini, "[PARAMSETTarvo.flx]")) << ini;
  EXPECT_TRUE(Contains(ini, "ComPort=\"7\"")) << ini;
  EXPECT_TRUE(Contains(ini, "PageFlashDelay=\"10\"")) << ini;
  EXPECT_TRUE(Contains(ini, "LastFile=\"" + hexB + "\"")) << ini;
}

// A teacher flashes one robot, then the next on the same port: the differential flash
// compares with what this computer sent last, so it says what it left out, and only a
// flash without Differential puts the whole program on the second robot.
TEST_F(FlashEndToEnd, TheNextRobotIsToldWhatADifferentialFlashLeftOut) {
  ASSERT_NO_FATAL_FAILURE(BuildTwoPrograms());
  Configure();
  auto* edit = Child<TFileNameEdit>(*form, "edFileName");
  auto* status = Child<QLabel>(*form, "StatusPanel0");
  const std::string lastImage = home.DataDir() + "/RAMSSLAST.ram";
  const std::string advice = "\r\nIf this is another robot, untick Differential Flashing and flash again.";
  TUtcZone utc;

  edit->SetFileName(hexA);
  form->SetTicked(acPrgDifferential, false);
  ASSERT_TRUE(form->Execute(acPrgFlash));
  ASSERT_TRUE(robot->WaitFor("END 1")) << LogOf(*form);

  // The second robot, with nothing of the program in its memory.
  StartRobot({});
  ::unlink(dir.File("memory.bin").c_str());
  const timespec when[2] = {{1709626530, 0}, {1709626530, 0}};  // 2024-03-05 08:15:30 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, lastImage.c_str(), when, 0), 0);
  edit->SetFileName(hexB);
  form->SetTicked(acPrgDifferential, true);
  size_t from = LogOf(*form).size();
  ASSERT_TRUE(form->Execute(acPrgFlash));
  ASSERT_TRUE(robot->WaitFor("END 1")) << LogOf(*form);
  const std::vector<int> sent = SentPages();
  ASSERT_GE(sent.size(), 2u);
  const int skipped = pages - static_cast<int>(sent.size() - 1);
  std::string log = LogOf(*form).substr(from);
  const std::string said = "\r\n" + std::to_string(skipped) + " of " + std::to_string(pages) +
                           " pages were skipped: this computer assumes them on the robot since the last flash from "
                           "here (2024-03-05 08:15).";
  EXPECT_TRUE(Contains(log, " differential Pages flashed !!\r\nTARVO ready to start" + said + advice)) << log;
  bool navy = false;
  for (const TLogRun& r : Child<TStatusLog>(*form, "memoStatus")->Runs())
    navy = navy || (r.Color == 0x800000 && Contains(r.Text, "untick Differential Flashing"));
  EXPECT_TRUE(navy) << "the warning is in the warning colour";
  EXPECT_EQ(status->text().toStdString(),
            "TARVO ready to start, differential: " + std::to_string(skipped) + " pages skipped");
  EXPECT_TRUE(DrawsWholeStatus(*form, 0)) << "at the window's default size";
  EXPECT_NE(ReadFile(dir.File("memory.bin")).substr(0, imageB.size()), imageB) << "the robot lacks the skipped pages";

  // Nothing at all goes when the program has not changed since.
  ASSERT_EQ(::utimensat(AT_FDCWD, lastImage.c_str(), when, 0), 0);
  from = LogOf(*form).size();
  ASSERT_TRUE(form->Execute(acPrgFlash));
  ASSERT_TRUE(robot->WaitFor("END 2")) << LogOf(*form);
  EXPECT_EQ(SentPages(), std::vector<int>{255});
  log = LogOf(*form).substr(from);
  EXPECT_TRUE(Contains(log, "\r\nTARVO ready to start\r\nNothing was sent: this computer assumes all " +
                                std::to_string(pages) +
                                " pages on the robot since the last flash from here (2024-03-05 08:15)." + advice))
      << log;
  EXPECT_EQ(status->text().toStdString(),
            "TARVO ready to start, differential: " + std::to_string(pages) + " pages skipped");
  EXPECT_TRUE(DrawsWholeStatus(*form, 0));

  // Unticked: every page, and the second robot holds the program.
  form->SetTicked(acPrgDifferential, false);
  from = LogOf(*form).size();
  ASSERT_TRUE(form->Execute(acPrgFlash));
  ASSERT_TRUE(robot->WaitFor("END 3")) << LogOf(*form);
  EXPECT_EQ(static_cast<int>(SentPages().size()), pages + 1);
  EXPECT_EQ(ReadFile(dir.File("memory.bin")).substr(0, imageB.size()), imageB);
  log = LogOf(*form).substr(from);
  EXPECT_TRUE(Contains(log, "\r\nAll Pages flashed !!")) << log;
  EXPECT_FALSE(Contains(log, "skipped")) << log;
  EXPECT_EQ(status->text().toStdString(), "");
}

TEST_F(FlashEndToEnd, BreakStopsTheTransfer) {
  StartRobot({"--reply-delay-ms", "40"});  // pages slow enough to break in between
  const std::string hex = dir.File("a.hex"), bin = dir.File("a.bin");
  ASSERT_EQ(tarvo_test::BuildAvrProgram("robot.c", "", hex, bin), "");
  Configure();
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName(hex);
  form->SetTicked(acPrgDifferential, false);
  // Break as soon as the robot has taken its second page, from within the pumping.
  bool broke = false;
  QTimer watch;
  watch.setInterval(5);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    for (const std::string& l : robot->TakeLines())
      if (!broke && l.rfind("PAGE 1 ", 0) == 0) broke = form->Execute(acPrgBreak);
  });
  watch.start();
  ASSERT_TRUE(form->Execute(acPrgFlash));
  watch.stop();
  ASSERT_TRUE(broke) << LogOf(*form);
  const std::string log = LogOf(*form);
  EXPECT_TRUE(Contains(log, "\r\nCancel !")) << log;
  EXPECT_TRUE(Contains(log, "\r\nTARVO dead ?!?! (Firmware damaged try again!)")) << log;
  EXPECT_FALSE(Contains(log, "All Pages flashed")) << log;
  EXPECT_TRUE(log.ends_with("\r\nTARVO dead ?!?! (Firmware damaged try again!)\r\nThe flash was broken off: the device "
                            "may hold only part of the program. Flash again before you use it."))
      << log;
  EXPECT_EQ(Child<QLabel>(*form, "StatusPanel0")->text(), "Flash broken off");
  EXPECT_EQ(form->LastFlashResult(), 1);
  EXPECT_FALSE(form->Action(acPrgFlash)->isChecked());
  EXPECT_FALSE(form->Action(acPrgBreak)->isEnabled());
  // A broken transfer leaves no last image to flash differentially against.
  EXPECT_FALSE(FileExists(home.DataDir() + "/RAMSSLAST.ram"));
}

// Flashes the edit's file with the robot slow enough to act in between; once page 1 is
// out, open() opens a dialog. The active modal dialog that isIt accepts is answered once
// the robot has taken two more pages, or after a bound that fails the test.
struct TDialogDuringFlash {
  std::vector<int> Sent;  // the pages the robot took during the flash
  int WhileOpen = -1;     // of them, while the dialog was open
};

TDialogDuringFlash FlashWithDialog(TFormMain& form, tarvo_test::TSimRobot& robot, const std::function<void()>& open,
                                   const std::function<QDialog*(QWidget*)>& isIt,
                                   const std::function<void(QDialog*)>& answer) {
  constexpr int kOpenBoundMs = 20000;
  TDialogDuringFlash r;
  bool opened = false, answered = false;
  size_t atOpen = 0;
  QDialog* dlg = nullptr;
  QElapsedTimer since;
  QTimer watch;
  watch.setInterval(5);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    for (const std::string& l : robot.TakeLines())
      if (l.rfind("PAGE ", 0) == 0) r.Sent.push_back(std::stoi(l.substr(5)));
    if (!opened && !r.Sent.empty()) {
      opened = true;
      // Not from this timer's slot: a dialog's own loop would hold the slot, and the watch.
      QTimer::singleShot(0, open);
    } else if (opened && !dlg && !answered && (dlg = isIt(QApplication::activeModalWidget()))) {
      atOpen = r.Sent.size();
      since.start();
    } else if (dlg && (r.Sent.size() >= atOpen + 2 || since.elapsed() > kOpenBoundMs)) {
      r.WhileOpen = static_cast<int>(r.Sent.size() - atOpen);
      answer(std::exchange(dlg, nullptr));
      answered = true;
    }
  });
  watch.start();
  EXPECT_TRUE(form.Execute(acPrgFlash));
  EXPECT_TRUE(WaitFor([&] { return answered; }, kOpenBoundMs + 20000)) << "the dialog opened and answered";
  watch.stop();
  return r;
}

// A user chooses another file with the box's button while a flash runs: pages keep
// coming while the dialog is open, the robot gets the file the flash announced, whole,
// and the box keeps the new one for the next flash.
TEST_F(FlashEndToEnd, AFileChosenDuringAFlashIsForTheNextFlash) {
  StartRobot({"--reply-delay-ms", "40"});  // pages slow enough to choose in between
  ASSERT_NO_FATAL_FAILURE(BuildTwoPrograms());
  ASSERT_GT(pages, 4);
  Configure();
  auto* edit = Child<TFileNameEdit>(*form, "edFileName");
  edit->SetFileName(hexA);
  form->SetTicked(acPrgDifferential, false);
  TDialogDuringFlash r = FlashWithDialog(
      *form, *robot, [edit] { edit->BrowseButton()->click(); },
      [](QWidget* m) { return qobject_cast<QFileDialog*>(m); },
      [this](QDialog* d) {
        // Typed, as the list may still be marking the edit's file when it has loaded.
        Child<QLineEdit>(*d, "fileNameEdit")->setText(QString::fromStdString(hexB));
        d->accept();
      });
  EXPECT_GE(r.WhileOpen, 2) << "pages sent while the file dialog was open";
  ASSERT_TRUE(robot->WaitFor("END 1")) << LogOf(*form);
  for (int p : SentPages()) r.Sent.push_back(p);
  EXPECT_EQ(static_cast<int>(r.Sent.size()), pages + 1);
  EXPECT_EQ(ReadFile(dir.File("memory.bin")).substr(0, imageA.size()), imageA);
  std::string log = LogOf(*form);
  // A line of its own, after the page's line that the driver was writing when it came.
  EXPECT_TRUE(Contains(log, " flashed !\r\nA flash is running: b.hex is for the next flash.\r\nSending Page")) << log;
  EXPECT_TRUE(log.ends_with("\r\nAll Pages flashed !!\r\nTARVO ready to start")) << log;
  EXPECT_EQ(edit->FileName(), hexB);

  // The next flash is b.hex's: a differential one sends what differs from a.hex.
  form->SetTicked(acPrgDifferential, true);
  ASSERT_TRUE(form->Execute(acPrgFlash));
  ASSERT_TRUE(robot->WaitFor("END 2")) << LogOf(*form);
  std::vector<int> changed;
  for (int p = 0; p < pages; ++p)
    if (imageA.compare(static_cast<size_t>(p) * 64, 64, imageB, static_cast<size_t>(p) * 64, 64) != 0)
      changed.push_back(p);
  changed.push_back(255);
  EXPECT_EQ(SentPages(), changed);
  EXPECT_EQ(ReadFile(dir.File("memory.bin")).substr(0, imageB.size()), imageB);
}

// A user closes an edited C/C++ tab while a flash runs: the save question would need a
// loop of its own, so it is not shown; the tab and its edit stay, the log says why, and
// the flash goes on to its end.
TEST_F(FlashEndToEnd, AnEditedTabClosedDuringAFlashStaysWithItsEdit) {
  StartRobot({"--reply-delay-ms", "40"});  // pages slow enough to close the tab in between
  ASSERT_NO_FATAL_FAILURE(BuildTwoPrograms());
  ASSERT_GT(pages, 4);
  Configure();
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName(hexA);
  form->SetTicked(acPrgDifferential, false);
  ASSERT_TRUE(form->Execute(acCppEdit));
  auto* tabs = Child<TAdvTabSet>(*form, "AdvTabSetCppFiles");
  auto* memo = Child<TAdvMemo>(*form, "memoCppSource");
  ASSERT_EQ(tabs->count(), 1);
  const QString caption = tabs->tabText(0);
  memo->setText("int edited;\n");
  ASSERT_TRUE(memo->isModified());

  boxes.reset();  // the real boxes: one that opened would be seen, and closed
  std::vector<std::string> shown;
  TModalWatch modal([&](QWidget* m) {
    shown.push_back(m->windowTitle().toStdString());
    CloseActiveModal();
  });
  std::vector<int> sent;
  int atClose = -1;
  bool flashingAfterClose = false;
  QTimer watch;
  watch.setInterval(5);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    for (const std::string& l : robot->TakeLines())
      if (l.rfind("PAGE ", 0) == 0) sent.push_back(std::stoi(l.substr(5)));
    if (atClose < 0 && !sent.empty()) {
      atClose = static_cast<int>(sent.size());
      QTimer::singleShot(0, [&] {
        emit tabs->tabCloseRequested(0);
        flashingAfterClose = form->Action(acPrgBreak)->isEnabled();
      });
    }
  });
  watch.start();
  ASSERT_TRUE(form->Execute(acPrgFlash));
  watch.stop();
  ASSERT_TRUE(robot->WaitFor("END 1")) << LogOf(*form);
  for (int p : SentPages()) sent.push_back(p);
  boxes = std::make_unique<TMessageAnswers>();

  EXPECT_EQ(shown, std::vector<std::string>{});
  EXPECT_TRUE(flashingAfterClose) << "the close returned while the flash ran";
  EXPECT_LT(atClose, pages);
  EXPECT_EQ(static_cast<int>(sent.size()), pages + 1);
  EXPECT_EQ(ReadFile(dir.File("memory.bin")).substr(0, imageA.size()), imageA);
  ASSERT_EQ(tabs->count(), 1);
  EXPECT_EQ(tabs->tabText(0), caption);
  EXPECT_EQ(memo->text().toStdString(), "int edited;\n");
  EXPECT_TRUE(memo->isModified());
  const std::string log = LogOf(*form);
  EXPECT_TRUE(Contains(log, "\r\nA flash is running: \"Save changes of " + caption.toStdString() +
                                "?\" was answered Cancel; try again when it has ended."))
      << log;
  EXPECT_TRUE(Contains(log, "\r\nAll Pages flashed !!\r\nTARVO ready to start")) << log;
}

// The Help menu's boxes, opened while a flash runs, let it go on, page by page.
class HelpDuringFlash : public FlashEndToEnd, public ::testing::WithParamInterface<std::pair<TActionId, int>> {};

TEST_P(HelpDuringFlash, PagesKeepComingWhileTheBoxIsOpen) {
  const auto [action, page] = GetParam();
  StartRobot({"--reply-delay-ms", "40"});
  ASSERT_NO_FATAL_FAILURE(BuildTwoPrograms());
  ASSERT_GT(pages, 4);
  Configure();
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName(hexA);
  form->SetTicked(acPrgDifferential, false);
  int shown = -1;
  TDialogDuringFlash r = FlashWithDialog(
      *form, *robot, [&, action] { form->Execute(action); },
      [](QWidget* m) { return qobject_cast<TFormAbout*>(m); },
      [&](QDialog* d) {
        shown = static_cast<TFormAbout*>(d)->Page();
        d->accept();
      });
  EXPECT_GE(r.WhileOpen, 2) << "pages sent while the box was open";
  EXPECT_EQ(shown, page);
  ASSERT_TRUE(robot->WaitFor("END 1")) << LogOf(*form);
  EXPECT_EQ(ReadFile(dir.File("memory.bin")).substr(0, imageA.size()), imageA);
  EXPECT_TRUE(LogOf(*form).ends_with("\r\nAll Pages flashed !!\r\nTARVO ready to start")) << LogOf(*form);
}

INSTANTIATE_TEST_SUITE_P(AboutAndHistory, HelpDuringFlash,
                         ::testing::Values(std::pair{acHlpAbout, 0}, std::pair{acHlpHistory, 1}));

// The robot is switched off (a cable pulled) in the middle of a flash: the log ends on
// the window's red line, the status line says so, and the robot switched on again gets
// the whole program from a differential flash, as no last image claims the pages the
// broken flash left.
TEST_F(FlashEndToEnd, ARobotSwitchedOffMidTransferIsToldAndTheNextFlashMendsIt) {
  ASSERT_NO_FATAL_FAILURE(BuildTwoPrograms());
  constexpr int kAnswered = 2;  // pages the robot takes before it goes
  ASSERT_GT(pages, kAnswered + 1);
  ASSERT_NE(imageA.substr(kAnswered * 64), imageB.substr(kAnswered * 64)) << "B must differ after the pages taken";
  Configure();
  auto* edit = Child<TFileNameEdit>(*form, "edFileName");
  const std::string lastImage = home.DataDir() + "/RAMSSLAST.ram";

  edit->SetFileName(hexA);
  form->SetTicked(acPrgDifferential, false);
  ASSERT_TRUE(form->Execute(acPrgFlash));
  ASSERT_TRUE(robot->WaitFor("END 1")) << LogOf(*form);
  ASSERT_TRUE(FileExists(lastImage));

  StartRobot({"--keep-memory", "--hang-up-after-pages", std::to_string(kAnswered)});
  edit->SetFileName(hexB);
  form->Execute(acEditClearMemo);
  ASSERT_TRUE(form->Execute(acPrgFlash));
  ASSERT_TRUE(robot->WaitFor("HANG UP")) << LogOf(*form);
  const std::string said =
      "\r\nThe flash did not complete: the device does not hold the whole program. Check the cable and the power, then "
      "flash again.";
  std::string log = LogOf(*form);
  EXPECT_TRUE(log.ends_with("\r\nSending pages fault!" + said)) << log;
  EXPECT_TRUE(Contains(log, "COM7 (" + robot->SlavePath() + "): ")) << "the port's own words: " << log;
  EXPECT_EQ(LastRun(*form), std::make_pair(said, clRed));
  EXPECT_EQ(Child<QLabel>(*form, "StatusPanel0")->text(), "Flash failed: the device holds part of the program");
  EXPECT_EQ(form->LastFlashResult(), 1);
  EXPECT_FALSE(form->Action(acPrgFlash)->isChecked());
  EXPECT_FALSE(FileExists(lastImage));
  const std::string half = ReadFile(dir.File("memory.bin")).substr(0, imageB.size());
  EXPECT_EQ(half.substr(0, kAnswered * 64), imageB.substr(0, kAnswered * 64));
  EXPECT_EQ(half.substr(kAnswered * 64), imageA.substr(kAnswered * 64)) << "the rest is the old program's";

  // Switched on again, with what it holds: Differential still sends every page.
  StartRobot({"--keep-memory"});
  form->SetTicked(acPrgDifferential, true);
  form->Execute(acEditClearMemo);
  ASSERT_TRUE(form->Execute(acPrgFlash));
  ASSERT_TRUE(robot->WaitFor("END 1")) << LogOf(*form);
  EXPECT_EQ(static_cast<int>(SentPages().size()), pages + 1);
  EXPECT_EQ(ReadFile(dir.File("memory.bin")).substr(0, imageB.size()), imageB);
  log = LogOf(*form);
  EXPECT_TRUE(log.ends_with("\r\nAll Pages flashed !!\r\nTARVO ready to start")) << log;
  EXPECT_EQ(Child<QLabel>(*form, "StatusPanel0")->text(), "");
  EXPECT_EQ(form->LastFlashResult(), 0);
  EXPECT_TRUE(FileExists(lastImage));
}

// The views opened during a flash on its port wait for it and say so; the last one shown
// opens the port when the flash gives it back, without another press.
TEST_F(FlashEndToEnd, SerialViewsWaitForTheRunningFlashsPortAndOpenItWhenItEnds) {
  StartRobot({"--reply-delay-ms", "40"});
  const std::string hex = dir.File("a.hex"), bin = dir.File("a.bin");
  ASSERT_EQ(tarvo_test::BuildAvrProgram("robot.c", "", hex, bin), "");
  Configure();
  form->Settings()->WriteInteger(msComPort, 7);
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName(hex);
  form->SetTicked(acPrgDifferential, false);
  // Both views tried on the flash's port while its second page goes out, the terminal last.
  int tried = 0;
  std::string statusWhileWaiting;
  QTimer watch;
  watch.setInterval(5);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    for (const std::string& l : robot->TakeLines())
      if (tried == 0 && l.rfind("PAGE 1 ", 0) == 0) {
        tried += form->Execute(acTestOszilloscope);
        tried += form->Execute(acTestTarvoDtTerm);
        statusWhileWaiting = Child<QLabel>(*form, "StatusPanel1")->text().toStdString();
        if (const char* shots = std::getenv("TF_SCREENSHOT")) form->grab().save(QString("%1-terminal-waits.png").arg(shots));
      }
  });
  watch.start();
  ASSERT_TRUE(form->Execute(acPrgFlash));
  watch.stop();
  ASSERT_EQ(tried, 2) << LogOf(*form);
  const std::string log = LogOf(*form);
  const std::string port = "COM7 (" + robot->SlavePath() + ")";
  for (const char* view : {"oscilloscope", "terminal"})
    EXPECT_TRUE(Contains(log, "\r\nThe flash that is running uses " + port + ": the " + view +
                                  " opens it when the flash has ended.\r\n"))
        << log;
  EXPECT_EQ(statusWhileWaiting, "Waiting for the flash to end: then " + port + " opens.");
  EXPECT_FALSE(Contains(log, "Cannot open")) << log;
  const size_t flashed = log.find("\r\nAll Pages flashed !!");
  ASSERT_NE(flashed, std::string::npos) << log;
  EXPECT_NE(log.find("\r\nThe flash has ended: " + port + " is open.\r\n", flashed), std::string::npos) << log;
  if (const char* shots = std::getenv("TF_SCREENSHOT")) {
    // The status log alone: a shown window would start its first-start timer.
    EXPECT_TRUE(Child<TStatusLog>(*form, "memoStatus")->grab().save(QString("%1-flash-views.png").arg(shots)));
    WriteFileText(std::string(shots) + "-flash-views.log", log);
  }

  // The terminal has its port, and the status bar says where typing goes.
  auto* views = Child<TSerialViews>(*form, "SerialViews");
  EXPECT_TRUE(views->IsOpen()) << log;
  EXPECT_EQ(views->Reader(), TSerialViews::TReader::Terminal);
  EXPECT_EQ(form->ViewMode(), vmTerminal + 1);
  EXPECT_EQ(Child<QLabel>(*form, "StatusPanel1")->text().toStdString(), kTerminalTypingText);
}

TEST_F(FlashEndToEnd, BreakWhileConnecting) {
  StartRobot({"--switch-on-ms", "600000"});
  const std::string hex = dir.File("a.hex"), bin = dir.File("a.bin");
  ASSERT_EQ(tarvo_test::BuildAvrProgram("robot.c", "", hex, bin), "");
  Configure();
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName(hex);
  When([&] { return Contains(LogOf(*form), "Switch on TARVO now!"); }, [&] { form->Execute(acPrgBreak); },
       [] { ADD_FAILURE() << "waited in vain for the driver to try connecting"; });
  ASSERT_TRUE(form->Execute(acPrgFlash));
  const std::string log = LogOf(*form);
  EXPECT_TRUE(Contains(log, "\r\nTry connecting TARVO -- Switch on TARVO now!")) << log;
  EXPECT_TRUE(log.ends_with("\r\nCancel !\r\nUser terminated connecting!\r\nThe flash was broken off before anything "
                            "was written: the device keeps the program it had."))
      << log;
  EXPECT_EQ(Child<QLabel>(*form, "StatusPanel0")->text(), "Flash broken off: nothing written");
}

TEST_F(FlashEndToEnd, EachFailureSaysWhatWasWrongAndWhatToTry) {
  StartRobot({"--switch-on-ms", "600000"});  // never answers
  const std::string hex = dir.File("a.hex"), bin = dir.File("a.bin");
  ASSERT_EQ(tarvo_test::BuildAvrProgram("robot.c", "", hex, bin), "");
  const std::string text = ReadFile(hex);
  const size_t second = text.find('\n') + 1;
  std::string broken = text;
  const size_t digit = text.find('\n', second) - 2;  // the second record's last checksum digit (lines end in CR LF)
  broken[digit] = broken[digit] == '0' ? '1' : '0';
  WriteFile(dir.File("empty.hex"), "");
  WriteFile(dir.File("broken.hex"), broken);
  Configure(1000);
  const std::string notFound = "\r\nFlash file not found!\r\n";
  const std::string noFile = "\r\nNothing was flashed: the flash file does not exist. Choose the HEX file, then flash again.";
  const std::string badFile =
      "\r\nNothing was flashed: the file holds no program that the driver can send (the reason is above). Build the "
      "program again or choose another file.";
  const struct {
    std::string File, Says, Then, Status;  // the driver's words, the window's, the status line
  } cases[] = {
      {"", notFound + "No flash file is chosen: enter a HEX file in the file field or browse for one.", noFile,
       "Flash failed: no such file"},
      {dir.File("gone.hex"), notFound + dir.File("gone.hex") + " does not exist.", noFile, "Flash failed: no such file"},
      {dir.File("empty.hex"), "Unknown build RAM fault!\r\nThe HEX file is empty.\r\nBuilding RAM failed !", badFile,
       "Flash failed: the file cannot be sent"},
      {dir.File("broken.hex"),
       "HEX file chksum ERROR!\r\nLine 2: the checksum is " + broken.substr(digit - 1, 2) +
           " where the record's bytes give " + text.substr(digit - 1, 2) + ".\r\nBuilding RAM failed !",
       badFile, "Flash failed: the file cannot be sent"},
      {hex,
       "Timeout !\r\nConnect to TARVO failed!\r\nThings to try:\r\n- Is TARVO switched on, and are its batteries "
       "charged?\r\n- TARVO's bootloader listens only for a moment after power-on: switch TARVO on, or reset it, "
       "while the dots appear (a longer \"Connect timeout\" gives more time).\r\n- Is TARVO's cable on COM7 (" +
           robot->SlavePath() + ")? \"Flash configuration...\" chooses the port.",
       "\r\nNothing was flashed: the device did not answer. Check the cable and the power, switch the device on, then "
       "flash again.",
       "Flash failed: no answer from the device"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.File);
    form->Execute(acEditClearMemo);
    Child<TFileNameEdit>(*form, "edFileName")->SetFileName(k.File);
    ASSERT_TRUE(form->Execute(acPrgFlash));
    const std::string log = LogOf(*form);
    EXPECT_TRUE(log.ends_with(k.Says + k.Then)) << log;
    EXPECT_EQ(LastRun(*form), std::make_pair(k.Then, clRed));
    EXPECT_EQ(Child<QLabel>(*form, "StatusPanel0")->text().toStdString(), k.Status);
  }
  EXPECT_TRUE(robot->TakeSentPages().empty());
}

// ---------------------------------------------------------------------------------------
// The ports, one list everywhere

class PortLists : public FlashWorkflow {
 protected:
  TPtyPair com3, com5;
  EnvGuard env;
  void SetUp() override {
    env.Set("TF_COM3", com3.SlavePath().c_str());
    env.Set("TF_COM5", com5.SlavePath().c_str());
    env.Set("TF_COM9", "/dev/no-such-adapter");  // named, but never openable
    for (const char* flx : {"Tarvo.flx", "Kandolin.flx"})
      std::filesystem::copy_file(std::string(TF_BIN_DIR) + "/" + flx, modules / flx);
    Open();
    // Every place is set to COM3, so that each keeps the same port in its list.
    form->Settings()->WriteInteger(msComPort, 3);
    form->Settings()->WriteIntegerByKey(WideString("PARAMSETTarvo.flx").Raw(), WideString("ComPort").Raw(), 3);
    form->Settings()->WriteStringByKey(WideString("PARAMSETKandolin.flx").Raw(), WideString("PortName").Raw(),
                                       WideString("COM3").Raw());
  }
  static std::vector<std::string> Items(const QComboBox* list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->count(); ++i) items.push_back(list->itemText(i).toStdString());
    return items;
  }
  // The port list of each driver in the flash configuration dialog, by driver name.
  std::map<std::string, std::vector<std::string>> DriverPortLists() {
    std::map<std::string, std::vector<std::string>> lists;
    TModalWatch watch([&](QWidget* modal) {
      auto* dlg = qobject_cast<TFormFlashConfig*>(modal);
      ASSERT_TRUE(dlg);
      for (int d = 0; d < dlg->cbFlashConfig()->count(); ++d) {
        dlg->cbFlashConfig()->setCurrentIndex(d);
        emit dlg->cbFlashConfig()->activated(d);
        ASSERT_GT(dlg->SettingCount(), 0);
        auto* list = qobject_cast<QComboBox*>(dlg->SettingControl(0));
        ASSERT_TRUE(list);
        lists[dlg->cbFlashConfig()->currentText().toStdString()] = Items(list);
      }
      dlg->btCancel()->click();
    });
    EXPECT_TRUE(form->Execute(acPrgConfig));
    return lists;
  }
};

TEST_F(PortLists, TheDriversAndTheTerminalOfferOneListAndTheTerminalFollowsAChangeAtOnce) {
  auto lists = DriverPortLists();
  ASSERT_EQ(lists.size(), 2u);
  const std::vector<std::string>& tarvo = lists["Standard Tarvo Flasher"];
  std::vector<std::string> isp = lists["ISP serial/parallel Flasher"];
  const std::string item3 = "COM3 (" + com3.SlavePath() + ")", item5 = "COM5 (" + com5.SlavePath() + ")";
  EXPECT_NE(std::find(tarvo.begin(), tarvo.end(), item3), tarvo.end());
  EXPECT_NE(std::find(tarvo.begin(), tarvo.end(), item5), tarvo.end());
  for (const std::string& item : tarvo) EXPECT_NE(item.rfind("COM9", 0), 0u) << item;
  // The ISP driver lists the parallel ports after the same serial ones.
  isp.erase(std::remove_if(isp.begin(), isp.end(), [](const std::string& i) { return i.rfind("LPT", 0) == 0; }), isp.end());
  EXPECT_EQ(isp, tarvo);

  // The terminal reads COM3; the Aux page lists the same ports, and COM5 chosen there
  // moves the open terminal at once.
  ASSERT_TRUE(form->Execute(acTestTarvoDtTerm));
  auto* views = Child<TSerialViews>(*form, "SerialViews");
  ASSERT_TRUE(views->IsOpen()) << LogOf(*form);
  EXPECT_EQ(views->Port().Name(), "COM3");
  std::vector<std::string> aux;
  TModalWatch watch([&](QWidget* modal) {
    auto* dlg = qobject_cast<TFormCppConfig*>(modal);
    ASSERT_TRUE(dlg);
    aux = Items(dlg->sedComPortNum);
    dlg->sedComPortNum->setCurrentIndex(dlg->sedComPortNum->findData(5));
    dlg->btOK->click();
  });
  ASSERT_TRUE(form->Execute(acCppConfig));
  EXPECT_EQ(aux, tarvo);  // COM3 is open by the terminal, and listed all the same
  EXPECT_EQ(StoredInt(*form, "TARVO_CONNECTION", "ComPort"), 5);
  EXPECT_TRUE(views->IsOpen()) << LogOf(*form);
  EXPECT_EQ(views->Port().Name(), "COM5");
  EXPECT_TRUE(Contains(LogOf(*form), "\r\nThe port settings changed: " + item3 + " is closed, " + item5 + " opens.\r\n"))
      << LogOf(*form);
  EXPECT_EQ(Child<QLabel>(*form, "lbComPort")->text(), "COM5");
}

}  // namespace
