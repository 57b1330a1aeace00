/*
 * These tests drive a whole TFormMain through the MainWindow fixture. Each test gets a fresh data
 * home, a queue of message-box answers and an empty driver folder. SetUp builds the window and
 * TearDown closes and destroys it, and the destruction is what writes the settings file that
 * several tests read back. The tests cover the start-up log, loading, saving and moving settings,
 * the order of teardown, the driver event sink, flashing with and without a driver, closing while
 * a run pumps messages, menus, action captions, the view modes and the splitter rule.
 */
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
#include <QComboBox>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "TF_Application.h"

#include "TF_Application_testutil.h"
#include "TF_FileNameEdit.h"
#include "TF_FormAbout.h"
#include "TF_FormMain_testutil.h"
#include "TF_ScriptWait_testutil.h"
#include "TF_Splitter.h"
#include "TF_StatusLog.h"
#include "WideString.h"
#include "uFlashHost.h"
#include "uFlashDriver.h"
#include "uIniFile.h"
#include "uKLT.h"
#include "uKLTUserSys.h"
#include "uProcessor.h"

namespace {

// Members are destroyed in reverse order, so form goes first while home, noDrivers and answers
// still exist for its teardown.
class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override { Create(); }
  void TearDown() override { Destroy(); }
  // Every window of these tests lists its flash drivers from an empty folder unless a
  // test points it elsewhere.
  void Create(const std::string& driverDir = {}) {
    TFormMainOptions options;
    // An empty driverDir means the fixture's own empty temporary folder, so no real driver module
    // is loaded.
    options.DriverModuleDir = driverDir.empty() ? noDrivers.Path() : driverDir;
    // The lambda reads destroyStep when it is called, so a test can set or clear it after the
    // window exists; while it is empty the steps pass unseen.
    options.OnDestroyStep = [this](const char* step) {
      if (destroyStep) destroyStep(step);
    };
    form = std::make_unique<TFormMain>(std::move(options));
    form->resize(1024, 768);
  }
  // Closes first, then destroys. A second call, as from TearDown after a test's own Destroy, does
  // nothing because form is then null.
  void Destroy() {
    if (form) form->close();
    form.reset();
  }
  // Asks the window's settings manager for the file name and joins it to the config folder; it
  // needs a live form.
  std::string IniFilePath() {
    WideString name;
    form->SettingsManager()->GetIniFileName(name.Out());
    return home.ConfigDir() + "/" + name.Utf8();
  }
  // A fatal assertion inside a helper returns only from the helper, so the caller's test carries
  // on after a failed start.
  void ShowAndSettle() { ASSERT_TRUE(ShowAndStart(*form)); }
  // Waits for the start timer's sequence itself, not for a time a loaded machine may exceed.
  void WaitForStartUp() {
    // kStartUpMs is only an upper bound; the wait ends as soon as StartUpDone reports true.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->StartUpDone(); }, kStartUpMs)) << "the start timer's sequence";
  }
  // Matches the menu title with its & accelerator marks removed. It returns the entries' object
  // names with "-" for separators, or an empty list when no such menu exists.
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
  TTempDir noDrivers;
  std::function<void(const char* step)> destroyStep;
  // Supplies queued answers to the window's message boxes and records each question asked.
  TMessageAnswers answers;
  std::unique_ptr<TFormMain> form;
};

// Records which page of the about box opened, and closes it.
struct TAboutWatch {
  std::vector<int> pages;
  std::unique_ptr<TModalWatch> watch;
  // Must be armed before the window shows the about box; the watch lives as long as this object.
  void Arm() {
    watch = std::make_unique<TModalWatch>([this](QWidget* m) {
      if (auto* about = qobject_cast<TFormAbout*>(m)) {
        pages.push_back(about->Page());
        // Accepting ends the modal loop, so the start sequence can go on.
        about->accept();
      }
    });
  }
};

}  // namespace

TEST_F(MainWindow, StartUpLogLines) {
  const std::string version = GetFileVersionStr();
  const std::string brand = CpuBrandText();
  const std::string hello = std::string("User ") + (IsAdmin() ? "has" : "has no") + " admin rights.\r\n" +
                            "Processor branding " + brand + ",  OS " + OperatingSystemName() + "\r\n" +
                            "Hello " + GetUserNameStr() + " on " + GetComputerNameStr() + ", have fun :)\r\n";
  const std::vector<TLogRun> expected = {
      {"Tarvo Flash\t V" + version + " " + GetLegalCopyright() + "\r\n", 255},
      {hello, 0x8000},
      {"Selected flash driver is <none>\r\n", 0},
      {"Selecting flash driver <none> failed!\r\n", 255},
      {"\r\n>", 0},
      {"Ready.\r\n", 0x8080},
  };
  // Between the driver lines and "Ready." the C/C++ build echoes its environment.
  const std::vector<TLogRun> runs = Child<TStatusLog>(*form, "memoStatus")->Runs();
  ASSERT_GE(runs.size(), expected.size());
  // Only the first four runs and the last one are compared exactly, because the environment echo
  // between them varies from machine to machine.
  EXPECT_EQ(std::vector<TLogRun>(runs.begin(), runs.begin() + 4), std::vector<TLogRun>(expected.begin(), expected.begin() + 4));
  EXPECT_EQ(runs.back(), expected.back());
  std::string between;
  // Joins every run from index 4 up to, but not including, the last.
  for (size_t i = 4; i + 1 < runs.size(); ++i) between += runs[i].Text;
  EXPECT_TRUE(between.ends_with("\r\n>")) << between;
  // The gap is either empty or holds the environment dump.
  EXPECT_TRUE(between.empty() || between.find("Session Environment Variables:") != std::string::npos) << between;
  EXPECT_EQ(form->windowTitle().toStdString(), "Tarvo Flash  V" + version + " [Project1.qprj]");
  EXPECT_EQ(Child<QComboBox>(*form, "cbFlashConfig")->count(), 1);
  EXPECT_EQ(Child<QComboBox>(*form, "cbFlashConfig")->currentText(), "<none>");
  EXPECT_FALSE(Child<QComboBox>(*form, "cbFlashConfig")->isEnabled());
  auto* app = static_cast<TApplication*>(QCoreApplication::instance());
  EXPECT_EQ(app->HintHidePause(), 8000);
}

// No home folder at all (no HOME, no XDG_DATA_HOME, no passwd entry for the real user
// id, which root can take for the test): the log says so once in red and nothing is
// written outside a data folder.
TEST_F(MainWindow, WithoutADataFolderTheLogSaysSoAndNothingIsSaved) {
  // Only root can switch to a user id that has no passwd entry.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a user id without a passwd entry";
  Destroy();
  // Counts down from a high id until getpwuid finds no entry for it.
  uid_t stranger = 3999999;
  while (::getpwuid(stranger)) --stranger;
  std::vector<std::pair<const char*, std::string>> saved;
  // Both variables are removed and their old values saved, so the window finds no home folder by
  // any route.
  for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
    if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
    ::unsetenv(name);
  }
  // /Config is checked afterwards only if it was absent before, so a machine that already has one
  // does not fail the test.
  const bool rootConfigBefore = std::filesystem::exists("/Config");
  const uid_t realUid = ::getuid();
  // Only the real uid changes; the effective uid stays root, which lets the later call set it
  // back.
  ASSERT_EQ(::setresuid(stranger, static_cast<uid_t>(-1), static_cast<uid_t>(-1)), 0);
  Create();
  const std::vector<TLogRun> runs = Child<TStatusLog>(*form, "memoStatus")->Runs();
  // The data folder is read while the window still exists.
  const std::string dataDir = IniDataDir(form->SettingsManager());
  Destroy();
  ::setresuid(realUid, static_cast<uid_t>(-1), static_cast<uid_t>(-1));
  for (const auto& [name, value] : saved) ::setenv(name, value.c_str(), 1);

  EXPECT_EQ(dataDir, "");
  int told = 0;
  // Exactly one red line may say there is no data folder and that nothing is saved.
  for (const TLogRun& r : runs)
    if (r.Text.find("No data folder") != std::string::npos) {
      ++told;
      EXPECT_EQ(r.Color, 255);
      EXPECT_NE(r.Text.find("nothing is saved"), std::string::npos) << r.Text;
    }
  EXPECT_EQ(told, 1);
  if (!rootConfigBefore) {
    EXPECT_FALSE(std::filesystem::exists("/Config"));
  }
}

// SetUp's window meets an empty home, so showing it counts as a first start and opens the version
// history on page 1.
TEST_F(MainWindow, FirstStartOpensTheVersionHistoryOnceAndSavesAtShutdown) {
  TAboutWatch about;
  about.Arm();
  form->show();
  WaitForStartUp();
  EXPECT_EQ(about.pages, std::vector<int>{1});
  EXPECT_EQ(form->ViewMode(), 4) << "the first view is the C/C++ view";
  EXPECT_TRUE(form->IsTicked(acPrgDifferential));
  EXPECT_FALSE(form->IsTicked(acCppCplDirectFlash));
  EXPECT_EQ(form->StatusHeight(), 80);
  EXPECT_EQ(Child<QLabel>(*form, "lbComPort")->text(), "COM1");
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->InitialDir(), home.DataDir());
  // The folder does not exist; the name is still written as LastFile when the window is destroyed.
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName("/nowhere/robot.hex");
  const std::string ini = IniFilePath();
  // Destruction writes the file that is read next.
  Destroy();

  const std::string saved = ReadFile(ini);
  EXPECT_NE(saved.find("[MISC]\r\nVersion=\"" + GetFileVersionStr() + "\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("Differential=\"True\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("LastFile=\"/nowhere/robot.hex\""), std::string::npos) << saved;

  // The stored version matches: no history this time; the stored values come back.
  TAboutWatch again;
  again.Arm();
  // A second window on the same home reads the file the first one wrote.
  Create();
  form->show();
  WaitForStartUp();
  EXPECT_TRUE(again.pages.empty());
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), "/nowhere/robot.hex");
  // The stored file's folder does not exist, so the initial folder falls back to the data folder.
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->InitialDir(), home.DataDir()) << "its folder does not exist";
}

TEST_F(MainWindow, StoredValuesAreLoadedAndSaved) {
  // The file must be in place before the window is created, because it is read at construction.
  Destroy();
  const std::string folder = home.Root() / "robot";
  WriteFile(folder + "/main.hex", ":00000001FF\r\n");
  WriteFile(home.ConfigDir() + "/appui_tests.ini",
            "[ZIA2.7.15.24]\r\n[FLASHSETTINGS]\r\nDifferential=\"False\"\r\nAutoFlashAfterCompile=\"True\"\r\n"
            "LastFile=\"" + folder + "/main.hex\"\r\nMaxRetries=\"5\"\r\n[MISC]\r\nVersion=\"" +
                GetFileVersionStr() + "\"\r\n[TARVO_CONNECTION]\r\nComPort=\"7\"\r\n[VIEW]\r\nCppStatusHeight=\"222\"\r\n");
  Create();
  ShowAndSettle();
  EXPECT_FALSE(form->IsTicked(acPrgDifferential));
  EXPECT_FALSE(form->Action(acPrgDifferential)->isChecked());
  EXPECT_TRUE(form->IsTicked(acCppCplDirectFlash));
  // The folder of LastFile exists here, so it becomes the initial folder.
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->InitialDir(), folder);
  EXPECT_EQ(Child<QLabel>(*form, "lbComPort")->text(), "COM7");
  EXPECT_EQ(form->StatusHeight(), 222);
  const std::string ini = IniFilePath();
  Destroy();
  const std::string saved = ReadFile(ini);
  EXPECT_NE(saved.find("Differential=\"False\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("AutoFlashAfterCompile=\"True\""), std::string::npos);
  EXPECT_EQ(saved.find("MaxRetries"), std::string::npos) << "obsolete keys are deleted";
}

// Dragging the bar 30 up in the C/C++ view raises the panel from 80 to 110. The value is in the
// settings at once, not only at shutdown, and survives a switch to another view and back.
TEST_F(MainWindow, CppStatusHeightFollowsTheSplitter) {
  ShowAndSettle();
  TSplitterBar* bar = Child<TSplitterBar>(*form, "Splitter1");
  const QPoint start(20, 1);
  QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, start);
  QTest::mouseMove(bar, start + QPoint(0, -30));
  QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, start + QPoint(0, -30));
  EXPECT_EQ(form->StatusHeight(), 110);
  int32_t stored = 0;
  EXPECT_EQ(form->Settings()->ReadInteger(msCppStatusHeight, &stored), S_OK);
  EXPECT_EQ(stored, 110);
  form->SetViewMode(vmTerminal);
  form->SetViewMode(vmCpp);
  EXPECT_EQ(form->StatusHeight(), 110);
}

TEST_F(MainWindow, SettingsFileLeftInTheDataFolderMovesIntoConfig) {
  Destroy();
  // Moved when Config has none.
  WriteFile(home.DataDir() + "/TarvoFlash.ini", "left behind");
  Create();
  EXPECT_FALSE(FileExists(home.DataDir() + "/TarvoFlash.ini"));
  EXPECT_EQ(ReadFile(home.ConfigDir() + "/TarvoFlash.ini"), "left behind");
  Destroy();
  // Never over one that is there.
  WriteFile(home.DataDir() + "/TarvoFlash.ini", "older");
  Create();
  EXPECT_EQ(ReadFile(home.DataDir() + "/TarvoFlash.ini"), "older");
  EXPECT_EQ(ReadFile(home.ConfigDir() + "/TarvoFlash.ini"), "left behind");
}

TEST_F(MainWindow, DestructionOrder) {
  std::vector<std::string> steps;
  ShowAndSettle();
  TFormMain* raw = form.get();
  // During each step the window is also asked to log and set status text, so teardown must take
  // these calls at every stage. The expected steps show the order: typed cells are freed, settings
  // are saved and released, then drivers are withdrawn, unloaded and released.
  destroyStep = [&](const char* step) {
    steps.push_back(step);
    raw->AddStatusText("dropped while the window goes", 255);
    raw->SetStatusText("dropped", 0);
  };
  Destroy();
  // Cleared because the lambda refers to locals of this test.
  destroyStep = nullptr;
  const std::vector<std::string> expected = {"typed cells freed", "settings saved", "settings released",
                                             "drivers withdrawn", "drivers unloaded", "drivers released"};
  EXPECT_EQ(steps, expected);
}

TEST_F(MainWindow, HostSinkReachesTheLogStatusAndProgress) {
  IFlashDriverEvents* sink = form->DriverEvents();
  ASSERT_NE(sink, nullptr);
  Child<TStatusLog>(*form, "memoStatus")->ClearLog();
  // The sink reaches the same log, status panel and progress bar as the window's own calls.
  sink->Log(WideString(std::string_view("page 3 OK\r\n")).Get(), 0x8000);
  EXPECT_EQ(Child<TStatusLog>(*form, "memoStatus")->Runs(), (std::vector<TLogRun>{{"page 3 OK\r\n", 0x8000}}));
  sink->Status(WideString(std::string_view("Flashing")).Get());
  EXPECT_EQ(Child<QLabel>(*form, "StatusPanel0")->text(), "Flashing");
  sink->Progress(40);
  EXPECT_FALSE(Child<QProgressBar>(*form, "ProgressBar1")->isHidden());
  EXPECT_EQ(Child<QProgressBar>(*form, "ProgressBar1")->value(), 40);
  // A progress of 0 hides the bar.
  sink->Progress(0);
  EXPECT_TRUE(Child<QProgressBar>(*form, "ProgressBar1")->isHidden());
  WideString dir;
  sink->GetDataDir(dir.Out());
  EXPECT_EQ(dir.Utf8(), home.DataDir());
  // No driver is active: parameters stay as the driver gave them and nothing is stored.
  int32_t v = 17;
  sink->ReadInt(WideString(std::string_view("Retries")).Get(), &v);
  EXPECT_EQ(v, 17);
  WideString text(std::string_view("COM3"));
  sink->ReadStr(WideString(std::string_view("Port")).Get(), text.InOut());
  EXPECT_EQ(text.Utf8(), "COM3");
  sink->WriteInt(WideString(std::string_view("Retries")).Get(), &v);
  // Releasing the sink never frees the window.
  sink->AddRef();
  sink->Release();
  sink->Release();
  EXPECT_EQ(form->DriverEvents(), sink);
}

TEST_F(MainWindow, FlashWithoutADriverSaysSoAndReturnsToIdle) {
  ShowAndSettle();
  Child<TStatusLog>(*form, "memoStatus")->ClearLog();
  // Triggering flash switches to the flash view, then logs in red that there is no driver, and
  // unticks Flash.
  form->Action(acPrgFlash)->trigger();
  EXPECT_EQ(form->ViewMode(), 1) << "flashing shows the flash view";
  EXPECT_EQ(Child<TStatusLog>(*form, "memoStatus")->Runs(), (std::vector<TLogRun>{{"\r\nNo flash driver selected!", 255}}));
  EXPECT_FALSE(form->Action(acPrgFlash)->isChecked());
  EXPECT_FALSE(form->IsRunning());
}

TEST_F(MainWindow, FlashConfigurationRefillsAndReselectsWhateverItsAnswer) {
  ShowAndSettle();
  Child<TStatusLog>(*form, "memoStatus")->ClearLog();
  bool shown = false;
  // Rejects whatever dialog opens; the driver list is refilled and reselected even so.
  TModalWatch watch([&](QWidget* m) {
    shown = m->inherits("TFormFlashConfig");
    static_cast<QDialog*>(m)->reject();
  });
  EXPECT_TRUE(form->Execute(acPrgConfig));
  EXPECT_TRUE(shown);
  EXPECT_EQ(Child<TStatusLog>(*form, "memoStatus")->Runs(), (std::vector<TLogRun>{{"Selected flash driver is <none>\r\n", 0},
                                                               {"Selecting flash driver <none> failed!\r\n", 255}}));
  EXPECT_EQ(Child<QComboBox>(*form, "cbFlashConfig")->currentText(), "<none>");
}

// A real flash through the robot driver against a pseudo terminal where no robot answers:
// the driver keeps connecting and pumps messages, and the user closes the window then.
TEST_F(MainWindow, ClosingDuringAFlashBreaksItAndClosesWhenItHasEnded) {
  if (!FileExists(std::string(TF_BIN_DIR) + "/Tarvo.flx")) GTEST_SKIP() << "Tarvo.flx is not built";
  Destroy();
  // A pseudo terminal master with TF_COM9 naming its slave gives the driver a port where nothing
  // answers; the settings store COM port 9 in the driver's own parameter section.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  ::setenv("TF_COM9", ::ptsname(master), 1);
  WriteFile(home.ConfigDir() + "/appui_tests.ini", "[ZIA2.7.15.24]\r\n[PARAMSETTarvo.flx]\r\nComPort=\"9\"\r\n"
                                                   "[MISC]\r\nVersion=\"" + GetFileVersionStr() + "\"\r\n");
  const std::string hex = home.Root() / "empty.hex";
  WriteFile(hex, ":00000001FF\r\n");
  Create(TF_BIN_DIR);
  ShowAndSettle();
  bool selected = false;
  // Tries each combo entry in turn, calling the change handler itself, until the active driver is
  // the one loaded from Tarvo.flx.
  for (int i = 0; i < Child<QComboBox>(*form, "cbFlashConfig")->count() && !selected; ++i) {
    Child<QComboBox>(*form, "cbFlashConfig")->setCurrentIndex(i);
    form->cbFlashConfigChange();
    if (ComPtr<IFlashDriver> d = form->ActiveDriver()) selected = DriverFileName(d.Get()).ends_with("Tarvo.flx");
  }
  ASSERT_TRUE(selected);
  EXPECT_TRUE(form->Action(acPrgDifferential)->isEnabled());
  EXPECT_FALSE(form->Action(acPrgBreak)->isEnabled()) << "Break only while a flash runs";
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName(hex);
  Child<TStatusLog>(*form, "memoStatus")->ClearLog();

  // Queues the Yes for the close question that comes while flashing.
  answers.Push(mrYes);
  bool closed = true, breakDuringFlash = false;
  // The driver honours a break only once it is connecting.
  auto connecting = [&] {
    std::string log;
    for (const TLogRun& r : Child<TStatusLog>(*form, "memoStatus")->Runs()) log += r.Text;
    return log.find("Switch on TARVO now!") != std::string::npos;
  };
  // Once the log shows the driver connecting, the close is tried from inside the flash's message
  // pumping; the third lambda records a failure if that never happens.
  When(connecting,
       [&] {
         breakDuringFlash = form->Action(acPrgBreak)->isEnabled();
         closed = form->close();
       },
       [] { ADD_FAILURE() << "waited in vain for the driver to try connecting"; });
  // The flash runs to its end inside this call, so everything checked below happened during it.
  form->Action(acPrgFlash)->trigger();  // returns when the flash has ended

  // The close is refused while the flash is running, and it follows on its own once the flash has
  // stopped.
  EXPECT_FALSE(closed) << "refused while the flash was on the stack";
  EXPECT_TRUE(breakDuringFlash);
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].Text, "A flash is running.\r\nBreak it and close Tarvo Flash when it has stopped?");
  // The flash passes the file's path through TF_HEXFILE.
  EXPECT_STREQ(std::getenv("TF_HEXFILE"), hex.c_str());
  std::string log;
  for (const TLogRun& r : Child<TStatusLog>(*form, "memoStatus")->Runs()) log += r.Text;
  EXPECT_NE(log.find("User terminated connecting!"), std::string::npos) << log;
  EXPECT_TRUE(WaitFor([&] { return !form->isVisible(); }, 10000)) << "the close follows once the flash ended";
  // The pseudo terminal and TF_COM9 are released only after the window is gone.
  Destroy();
  ::close(master);
  ::unsetenv("TF_COM9");
}

TEST_F(MainWindow, RealPluginsOfTheProgramFolderAreListed) {
  Destroy();
  // The window is built before the check for the module, so TearDown always has a window to
  // destroy.
  Create(TF_BIN_DIR);
  if (!FileExists(std::string(TF_BIN_DIR) + "/Tarvo.flx")) GTEST_SKIP() << "Tarvo.flx is not built";
  EXPECT_TRUE(Child<QComboBox>(*form, "cbFlashConfig")->isEnabled());
  EXPECT_GE(Child<QComboBox>(*form, "cbFlashConfig")->count(), 1);
  const std::vector<TLogRun> runs = Child<TStatusLog>(*form, "memoStatus")->Runs();
  std::string all;
  for (const TLogRun& r : runs) all += r.Text;
  // A first start: the robot's bootloader driver, wherever the folder lists it.
  EXPECT_EQ(Child<QComboBox>(*form, "cbFlashConfig")->currentText().toStdString(), "Standard Tarvo Flasher");
  EXPECT_NE(all.find("Selected flash driver is Standard Tarvo Flasher"), std::string::npos);
  EXPECT_EQ(all.find("failed!"), std::string::npos) << all;
}

TEST_F(MainWindow, TerminationSignalClosesOverAnOpenDialog) {
  auto* app = static_cast<TApplication*>(QCoreApplication::instance());
  // On SIGTERM the handler asks the window to close; it is cleared at the end so later tests run
  // without it.
  app->HandleTermination([this] { form->RequestClose(); });
  // The version history of this first start is still open when the signal comes.
  bool modalSeen = false;
  // The signal is raised while the version history of this first start is open, so the close has
  // to get past that modal.
  TModalWatch watch([&](QWidget*) {
    modalSeen = true;
    ::raise(SIGTERM);
  });
  form->show();
  EXPECT_TRUE(WaitFor([&] { return !form->isVisible(); }, 10000)) << "the window to close on the signal";
  EXPECT_TRUE(modalSeen);
  // No modal remains once the window has closed.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  app->HandleTermination(nullptr);
}

TEST_F(MainWindow, MenusListTheirActionsInOrder) {
  const std::vector<std::string> file = MenuEntries("File");
  const std::vector<std::string> expectedFile = {
      "acCppPrjNew",   "acCppPrjOpen",  "acCppPrjSave",         "acCppPrjSaveAs", "acCppPrjAddFile",
      "acCppPrjRemoveFile", "acCppPrjClose", "-", "acCppFileNew", "acCppFileNewTemplate",
      "acCppFileLoad", "acCppFileSave", "acCppFileSaveAs",      "-",              "acCppFilePrint",
      "-",             "miRecent0",     "miRecent1",            "miRecent2",      "miRecent3",
      "-",             "acFileExit"};
  EXPECT_EQ(file, expectedFile);
  // With an empty recent-file list, the four recent entries and their separator are hidden.
  EXPECT_FALSE(form->RecentSeparator()->isVisible());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(form->RecentEntry(i)->isVisible());
  EXPECT_EQ(MenuEntries("Edit"), (std::vector<std::string>{"acEditUndo", "acEditRedo", "-", "acCppSearch",
                                                            "acCppSearchNext", "acCppReplace", "acCppGotoLn", "-",
                                                            "acEditClearMemo"}));
  EXPECT_EQ(MenuEntries("Flash"), (std::vector<std::string>{"acPrgFlash", "acPrgBreak", "acPrgDifferential"}));
  EXPECT_EQ(MenuEntries("Options"), (std::vector<std::string>{"acCppConfig"}));
  // The window's four views in this order; a view added later sits where its row is.
  std::vector<std::string> views;
  // The Window menu must list exactly the views of ViewSpecs, in their order.
  for (const TViewSpec& v : ViewSpecs()) views.push_back(ActionName(v.Action));
  EXPECT_EQ(MenuEntries("Window"), views);
  const std::vector<std::string> own = {"acCppEdit", "acTestTarvoDtTerm", "acTestOszilloscope", "acScrVelkor"};
  // Removes every view except these four, which must remain in this order.
  std::erase_if(views, [&own](const std::string& v) { return std::find(own.begin(), own.end(), v) == own.end(); });
  EXPECT_EQ(views, own);
  EXPECT_EQ(MenuEntries("Help"), (std::vector<std::string>{"acHlpHistory", "-", "acHlpAbout"}));
}

TEST_F(MainWindow, ButtonsCaptionedWithTheirActionsNameShowTheirPictureAlone) {
  ShowAndSettle();
  struct Case {
    const char* name;
    const char* tip;
  } cases[] = {{"acScrExec", "Run script"}, {"acScrFind", "Find text in the script"}, {"acTermClear", "Clear the terminal"}};
  // When TF_SCREENSHOT is set, each toolbar holding a checked button is also saved as a picture.
  const char* shots = std::getenv("TF_SCREENSHOT");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QAction* a = form->Action(ActionIdOf(c.name));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(), c.name) << "the caption stays";
    EXPECT_FALSE(a->icon().isNull());
    EXPECT_EQ(a->toolTip(), c.tip);
    int buttons = 0;
    for (QToolBar* bar : form->findChildren<QToolBar*>()) {
      auto* b = qobject_cast<QToolButton*>(bar->widgetForAction(a));
      if (!b) continue;
      ++buttons;
      EXPECT_EQ(b->toolButtonStyle(), Qt::ToolButtonIconOnly);
      EXPECT_EQ(b->toolTip(), c.tip);
      if (shots) {
        EXPECT_TRUE(bar->grab().save(QString("%1-bar-%2.png").arg(shots).arg(c.name)));
      }
    }
    // Each action sits on exactly one toolbar.
    EXPECT_EQ(buttons, 1);
  }
  // Buttons with a caption of their own keep it beside the picture.
  for (QToolBar* bar : form->findChildren<QToolBar*>()) {
    // acScrLoadBubble's button shows text beside its picture, unlike the three above.
    if (auto* b = qobject_cast<QToolButton*>(bar->widgetForAction(form->Action(acScrLoadBubble)))) {
      EXPECT_EQ(b->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    }
  }
}

TEST_F(MainWindow, ActionsCarryTheirCaptionsAndHints) {
  struct Case {
    const char* name;
    const char* caption;
    const char* hint;
    bool checkable;
  };
  // acScrExec keeps its own name as its caption, while its hint carries the readable text.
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
    QAction* a = form->Action(ActionIdOf(c.name));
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
    TActionId ticked;  // acActionCount: none
    // 0 marks the flash view, where the status panel fills the whole main area.
    int statusHeight;  // 0: the whole work area
  };
  const Case cases[] = {
      {vmTerminal, 2, Child<QWidget>(*form, "pnlTestTarvoTerm"), acTestTarvoDtTerm, 80},
      {vmScope, 3, Child<QWidget>(*form, "pnlTestOszilloskop"), acTestOszilloscope, 180},
      {vmCpp, 4, Child<QWidget>(*form, "pnlCppEdit"), acCppEdit, 80},
      {vmScript, 5, Child<QWidget>(*form, "pnlScrVelkor"), acScrVelkor, 180},
      {vmFlash, 1, nullptr, acActionCount, 0},
  };
  // Every view's panel and action, a view added later's too.
  std::vector<TActionId> views;
  std::vector<QWidget*> panels;
  for (const TViewSpec& v : ViewSpecs()) {
    views.push_back(v.Action);
    panels.push_back(Child<QWidget>(*form, v.Panel));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Text is put in status panel 1 before each switch so that its clearing can be seen.
    form->SetStatusText("busy", 1);
    form->SetViewMode(c.mode);
    QApplication::processEvents();
    EXPECT_EQ(form->ViewMode(), c.viewMode);
    EXPECT_TRUE(Child<QLabel>(*form, "StatusPanel1")->text().isEmpty()) << "a view change clears status panel 1";
    // Exactly one view panel is visible, or none for the flash view.
    for (QWidget* p : panels) EXPECT_EQ(p->isVisible(), p == c.panel) << p->objectName().toStdString();
    for (TActionId v : views) {
      const bool want = v == c.ticked;
      EXPECT_EQ(form->Action(v)->isChecked(), want) << ActionName(v);
      EXPECT_EQ(form->IsTicked(v), want) << ActionName(v);
    }
    if (c.statusHeight) {
      EXPECT_EQ(form->StatusHeight(), c.statusHeight);
      EXPECT_EQ(Child<QFrame>(*form, "pnlStatus")->height(), c.statusHeight);
    } else {
      EXPECT_EQ(Child<QFrame>(*form, "pnlStatus")->height(), Child<QWidget>(*form, "pnlWndMain")->height());
    }
  }
  // Any other mode changes nothing.
  form->SetViewMode(7);
  EXPECT_EQ(form->ViewMode(), 1);
  EXPECT_TRUE(Child<QsciScintilla>(*form, "memoCppSource")->isHidden());
}

TEST_F(MainWindow, SplitterRule) {
  struct Case {
    uint8_t viewMode;
    int work, newSize;
    bool accepted;
  };
  // With a work area of 500, the terminal and C/C++ views accept 51 to 339, the scope view accepts
  // 51 to 419, the flash view accepts nothing, and mode 0 and the script view accept any size.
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
  TSplitterBar* bar = Child<TSplitterBar>(*form, "Splitter1");
  auto drag = [&](int dy) {
    const QPoint start(20, 1);
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, start);
    QTest::mouseMove(bar, start + QPoint(0, dy));
    QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, start + QPoint(0, dy));
    QApplication::processEvents();
  };
  form->SetViewMode(vmTerminal);
  QApplication::processEvents();
  // 40 up from 80 gives 120.
  drag(-40);
  EXPECT_EQ(form->StatusHeight(), 120);
  // 90 down would give 30, which the rule refuses, so 120 stays.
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
  QAction* cpp = form->Action(acCppEdit);
  ASSERT_TRUE(cpp->isChecked());
  cpp->trigger();  // Qt unticks it first; the view stays the C/C++ view
  EXPECT_TRUE(cpp->isChecked());
  EXPECT_EQ(form->ViewMode(), 4);
  form->Action(acScrVelkor)->trigger();
  EXPECT_TRUE(form->Action(acScrVelkor)->isChecked());
  EXPECT_FALSE(cpp->isChecked());

  QAction* diff = form->Action(acPrgDifferential);
  const bool before = form->IsTicked(acPrgDifferential);
  // Execute toggles direct flash, and the action's check follows IsTicked.
  form->Execute(acCppCplDirectFlash);
  EXPECT_EQ(form->Action(acCppCplDirectFlash)->isChecked(), form->IsTicked(acCppCplDirectFlash));
  // Enabled by hand, because Qt does not trigger a disabled action.
  diff->setEnabled(true);
  diff->trigger();
  EXPECT_EQ(form->IsTicked(acPrgDifferential), !before);
  EXPECT_EQ(diff->isChecked(), !before);
}

TEST_F(MainWindow, StatusLogTextAndProgress) {
  TStatusLog* log = Child<TStatusLog>(*form, "memoStatus");
  log->ClearLog();
  // Empty text adds nothing, while an empty line still adds a line break and a prompt.
  form->AddStatusText("", 255);
  EXPECT_TRUE(log->Runs().empty());
  form->AddStatusLine("", 255);
  EXPECT_EQ(log->Runs(), (std::vector<TLogRun>{{"\r\n>", 0}}));
  form->AddStatusLine("done", 0x8000);
  // Text of the same colour joins the run before it, so the two prompts share one run and "done"
  // starts a new one.
  EXPECT_EQ(log->Runs(), (std::vector<TLogRun>{{"\r\n>\r\n>", 0}, {"done", 0x8000}}));
  form->Execute(acEditClearMemo);
  EXPECT_TRUE(log->Runs().empty());

  form->SetProgress(0);
  EXPECT_TRUE(Child<QProgressBar>(*form, "ProgressBar1")->isHidden());
  form->SetProgress(100);
  EXPECT_FALSE(Child<QProgressBar>(*form, "ProgressBar1")->isHidden());
  EXPECT_EQ(Child<QProgressBar>(*form, "ProgressBar1")->value(), 100);
  form->SetProgress(0);
  EXPECT_TRUE(Child<QProgressBar>(*form, "ProgressBar1")->isHidden());
  form->SetStatusText("#065", 0);
  EXPECT_EQ(Child<QLabel>(*form, "StatusPanel0")->text(), "#065");
  EXPECT_EQ(Child<QLabel>(*form, "StatusPanel0")->width(), 80);
  EXPECT_EQ(Child<QLabel>(*form, "StatusPanel1")->width(), 390);
}

TEST_F(MainWindow, CloseIsRefusedWhileARunPumpsMessages) {
  ShowAndSettle();
  {
    // While the guard lives, a close is refused with a question that names the build, and a second
    // run and Exit are both disabled.
    TFormMain::TRunGuard run(*form, rkBuild);
    EXPECT_FALSE(form->close());
    EXPECT_TRUE(form->isVisible());
    ASSERT_EQ(answers.Asked().size(), 1u);
    EXPECT_NE(answers.Asked()[0].Text.find("build"), std::string::npos);
    EXPECT_FALSE(form->Action(acCppCplMake)->isEnabled()) << "no second run meanwhile";
    EXPECT_FALSE(form->Action(acFileExit)->isEnabled());
  }
  EXPECT_TRUE(form->Action(acFileExit)->isEnabled());
  {
    TFormMain::TRunGuard run(*form, rkFlash);
    EXPECT_TRUE(form->Action(acPrgFlash)->isChecked());
    // Triggering Flash while the run is on keeps it pressed; it pops up only when the guard ends.
    form->Action(acPrgFlash)->setEnabled(true);
    form->Action(acPrgFlash)->trigger();
    EXPECT_TRUE(form->Action(acPrgFlash)->isChecked()) << "Flash stays pressed while it runs";
  }
  EXPECT_FALSE(form->Action(acPrgFlash)->isChecked());
  // With no run left, the close goes through.
  EXPECT_TRUE(form->close());
}

// Writes a picture of the window for a look by eye when TF_SCREENSHOT names a file.
TEST_F(MainWindow, Screenshot) {
  const char* path = std::getenv("TF_SCREENSHOT");
  // Without TF_SCREENSHOT the test is skipped, because it writes a picture and checks nothing
  // else.
  if (!path) GTEST_SKIP() << "TF_SCREENSHOT not set";
  form->resize(1024, 768);
  ShowAndSettle();
  form->AddStatusLine("Selected flash driver is Tarvo\r\n", 0);
  QTest::qWait(100);
  EXPECT_TRUE(form->grab().save(QString(path) + "-main.png"));
}
