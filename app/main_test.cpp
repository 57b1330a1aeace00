// The program as a whole, started as its own process from a copy in a temporary folder.
#include <gtest/gtest.h>

#include <Qsci/qsciscintilla.h>
#include <signal.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "TF_Application.h"
#include "TF_Application_testutil.h"
#include "TF_CppPrjDataModule.h"
#include "TF_CppView.h"
#include "TF_FormMain_Flash_testutil.h"
#include "TF_FormMain_testutil.h"
#include "TF_Program.h"
#include "TF_StatusLog.h"
#include "uLogColors.h"
#include "tarvo_testutil.h"
#include "uCppBuild.h"
#include "uKLT.h"

namespace {

struct TProgramRun {
  TTempDir root;
  std::string bin = root / "bin";
  std::string data = root / "data";

  TProgramRun() {
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(std::string(TF_BIN_DIR) + "/TarvoFlash", bin + "/TarvoFlash");
    std::filesystem::permissions(bin + "/TarvoFlash", std::filesystem::perms::owner_all);
  }

  // Starts the program, waits until its settings folder is there, then ends it the way
  // a session does, with SIGTERM; true when it closed by itself with result 0.
  bool Run(const QStringList& args, const std::string& configDir) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_DATA_HOME", QString::fromStdString(data));
    env.insert("HOME", QString::fromStdString(root.Path()));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QString::fromStdString(bin + "/TarvoFlash"), args);
    if (!p.waitForStarted(20000)) {
      ADD_FAILURE() << "the program did not start";
      return false;
    }
    if (!WaitFor([&] { return FileExists(configDir); }, 20000)) {
      ADD_FAILURE() << "waited in vain for the settings folder " << configDir;
      p.kill();
      p.waitForFinished();
      return false;
    }
    p.waitForFinished(700);  // let the window come up and the start-up timer fire
    p.terminate();
    if (!p.waitForFinished(30000)) {
      ADD_FAILURE() << "the program did not end on SIGTERM";
      p.kill();
      p.waitForFinished();
      return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  }
};

const char kOldSettings[] =
    "[ZIA2.7.15.24]\r\n[FLASHSETTINGS]\r\nDifferential=\"False\"\r\nLastFile=\"/media/class/robot.hex\"\r\n";

}  // namespace

TEST(Program, WithAdapTheSettingsLiveBesideTheProgramAndAreMovedIntoConfig) {
  TProgramRun run;
  WriteFile(run.bin + "/TarvoFlash.ini", kOldSettings);
  ASSERT_TRUE(run.Run({"ADAP"}, run.bin + "/Config"));
  EXPECT_FALSE(FileExists(run.bin + "/TarvoFlash.ini"));
  const std::string saved = ReadFile(run.bin + "/Config/TarvoFlash.ini");
  EXPECT_NE(saved.find("LastFile=\"/media/class/robot.hex\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("Differential=\"False\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("Version=\"" + GetFileVersionStr() + "\""), std::string::npos) << saved;
  EXPECT_FALSE(FileExists(run.data + "/TarvoFlash")) << "nothing goes to the user's data folder";
}

TEST(Program, WithoutAdapTheUsersDataFolderHoldsTheSettings) {
  TProgramRun run;
  WriteFile(run.bin + "/TarvoFlash.ini", kOldSettings);
  WriteFile(run.data + "/TarvoFlash/TarvoFlash.ini", kOldSettings);
  ASSERT_TRUE(run.Run({}, run.data + "/TarvoFlash/Config"));
  EXPECT_EQ(ReadFile(run.bin + "/TarvoFlash.ini"), kOldSettings) << "the program's folder is left alone";
  EXPECT_FALSE(FileExists(run.bin + "/Config"));
  EXPECT_FALSE(FileExists(run.data + "/TarvoFlash/TarvoFlash.ini"));
  const std::string saved = ReadFile(run.data + "/TarvoFlash/Config/TarvoFlash.ini");
  EXPECT_NE(saved.find("LastFile=\"/media/class/robot.hex\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("Version=\"" + GetFileVersionStr() + "\""), std::string::npos) << saved;
}

// ---------------------------------------------------------------------------------------
// The program's end: this test program, started again as a child process, runs the
// program (TChildProgram) with a build window that make all left open, with an edit
// nobody saved, or with a flash that connects to a robot that never answers.

namespace {

// What the child says on its standard output, a line each.
constexpr char kBuildWindowOpen[] = "the build window is open";
constexpr char kReady[] = "ready";
constexpr char kQuestionUp[] = "a question waits";
constexpr char kQuestionCancelled[] = "a question was answered Cancel";
constexpr char kFlashBroken[] = "the flash was broken off";
constexpr char kFlashRuns[] = "the flash runs";
constexpr char kCancelAsked[] = "the driver was asked to cancel";
constexpr char kCloseWaits[] = "the log says that the close waits for the build";
constexpr char kBuildStopped[] = "make all was stopped and set no flash file";
constexpr char kUnsavedEdit[] = "int main(void) { return 1; }\n";

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

bool Failed(const char* step) {
  std::fprintf(stderr, "%s\n", step);
  return false;
}

// How the close questions about unsaved edits are answered, in turn; the last answer
// stays. Wait leaves the question up unanswered, as one is in front of nobody.
enum TCloseAnswer { caCancel, caNo, caWait };
std::deque<TCloseAnswer> g_closeAnswers;
// Run once the next close question has been answered Cancel.
std::function<void()> g_afterCancel;

std::string ChildThen() { return std::getenv("TF_CHILD_THEN") ? std::getenv("TF_CHILD_THEN") : ""; }

// A user's project, saved in $HOME/proj with its one source.
bool MakeSavedProject(TFormMain& form) {
  const std::string proj = std::string(std::getenv("HOME")) + "/proj";
  std::filesystem::create_directories(proj);
  std::vector<std::string> names = {proj + "/robot.qprj", proj + "/main.c"};
  SetFileDialogHook([&names](TFileDialog& d) {
    if (names.empty()) return false;
    d.FileName = names.front();
    names.erase(names.begin());
    return true;
  });
  if (!form.Execute(acCppPrjNew) || !form.Execute(acCppFileNew)) return Failed("no new project");
  form.findChild<QsciScintilla*>("memoCppSource")->setText("int main(void) { return 0; }\n");
  const bool saved = form.Execute(acCppPrjSaveAs);
  SetFileDialogHook({});
  return saved || Failed("the project was not saved");
}

// Flashes the file of the flash view with the driver the settings select, then says
// whether the driver (the bootloader's or the stubborn one) logged that it broke off.
void Flash(TFormMain& form) {
  if (!form.Execute(acPrgFlash)) Failed("Flash did not run");
  TStatusLog* memo = Child<TStatusLog>(form, "memoStatus");
  memo->FlushPending();  // the log's last batch, read from its document
  const QString log = memo->toPlainText();
  if (log.contains("User terminated connecting!") || log.contains("\ncancelled"))
    Say(kFlashBroken);
  else
    std::fprintf(stderr, "the flash ended thus:\n%s\n", qPrintable(log));
}

// The steps of a user who makes a project, saves it and runs make all; the build window
// stays up, since it closes itself only when its check box says so. Then, as
// TF_CHILD_THEN says: "exit" closes the main window with the Exit action, "hidden" takes
// it off the screen as a closed window is, while the loop runs on; "edited" types into
// the source without saving; anything else leaves it open. False when a step failed,
// saying which on stderr.
bool BuildWithTheWindowLeftOpen(TFormMain& form) {
  if (!MakeSavedProject(form)) return false;
  if (!form.Execute(acCppCplMake)) return Failed("the project was not built");
  QWidget* build = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "FormCompile") build = w;
  if (!build || !build->isVisible()) return Failed("the build window is not open");
  Say(kBuildWindowOpen);
  const std::string then = ChildThen();
  if (then == "exit") return form.Execute(acFileExit);
  if (then == "hidden") form.hide();
  if (then == "edited") {
    form.findChild<QsciScintilla*>("memoCppSource")->setText(kUnsavedEdit);
    g_closeAnswers = {caWait};
  }
  Say(kReady);
  return true;
}

// Says Line once the log holds Text.
void SayWhenLogged(TFormMain& form, const char* text, const char* line) {
  TStatusLog* memo = Child<TStatusLog>(form, "memoStatus");
  auto said = std::make_shared<bool>(false);
  QObject::connect(memo->document(), &QTextDocument::contentsChanged, memo, [memo, text, line, said] {
    if (!*said && memo->toPlainText().contains(QString::fromUtf8(text))) {
      *said = true;
      Say(line);
    }
  });
}

// Runs make all to its end, then says whether it was stopped and left the flash file alone.
void BuildToItsEnd(TFormMain& form) {
  const std::string before = form.FlashFile();
  form.Execute(acCppCplMake);
  TStatusLog* memo = Child<TStatusLog>(form, "memoStatus");
  memo->FlushPending();
  const QString log = memo->toPlainText();
  if (log.contains(QString::fromStdString(MakeStoppedText("Make all"))) && form.FlashFile() == before &&
      !log.contains("is set as default flash file"))
    Say(kBuildStopped);
  else
    std::fprintf(stderr, "make all ended thus:\n%s\n", qPrintable(log));
}

// Without a build, as TF_CHILD_THEN says: "idle" only starts; "cancelled" types into a saved project's source
// and answers the first close question Cancel, the next ones not at all; "flash" flashes
// at once; "cancelled-flash" types into the script and flashes once the first close
// question was answered Cancel, answering the next No; "slow-build" runs make all on a
// saved project with the makefile of the settings, telling when the log says that a
// close waits for it and how it ended.
bool UnsavedOrFlashing(TFormMain& form) {
  const std::string then = ChildThen();
  if (then == "idle") {
  } else if (then == "cancelled") {
    if (!MakeSavedProject(form)) return false;
    form.findChild<QsciScintilla*>("memoCppSource")->setText(kUnsavedEdit);
    g_closeAnswers = {caCancel, caWait};
  } else if (then == "flash") {
    QTimer::singleShot(0, &form, [&form] { Flash(form); });
  } else if (then == "slow-build") {
    if (!MakeSavedProject(form)) return false;
    SayWhenLogged(form, kCloseWaitsForBuildText, kCloseWaits);
    QTimer::singleShot(0, &form, [&form] { BuildToItsEnd(form); });
  } else if (then == "cancelled-flash") {
    form.findChild<QsciScintilla*>("ScriptEditor")->setText("function main():integer;\nbegin\nend;\n");
    g_closeAnswers = {caCancel, caNo};
    g_afterCancel = [&form] { QTimer::singleShot(0, &form, [&form] { Flash(form); }); };
  } else {
    return Failed("no such step");
  }
  Say(kReady);
  return true;
}

// A flash driver that lets the first Cancel go by, as the bootloader does one that comes
// between its phases, and breaks off at the second.
void StubbornDriver(TTestDriver& d) {
  d.SetCapabilities(fcCancel);
  d.OnCall = [](const std::string& call) {
    if (call == "Cancel") Say(kCancelAsked);
  };
  d.OnFlash = [](flxkit::TKitDriver& k) {
    Say(kFlashRuns);
    const QDeadlineTimer bound(60000);
    while (std::count(k.Calls.begin(), k.Calls.end(), "Cancel") < 2 && !bound.hasExpired()) {
      k.Pump();
      QThread::msleep(10);  // the poll slice of a driver's wait
    }
  };
}

int ProgramChild(bool (*steps)(TFormMain&)) {
  RegisterTestDriver("Stubborn.flx", StubbornDriver);
  // The close questions are answered as the steps said, the source's save questions No;
  // no other box is expected.
  SetMessageHook([](const TMessageRequest& r) {
    const bool closeQuestion = r.Text.rfind("Save Project ", 0) == 0 || r.Text == "Save Velkor script?";
    if (closeQuestion && !g_closeAnswers.empty()) {
      const TCloseAnswer answer = g_closeAnswers.front();
      if (g_closeAnswers.size() > 1) g_closeAnswers.pop_front();
      if (answer == caNo) return static_cast<int>(mrNo);
      if (answer == caCancel) {
        Say(kQuestionCancelled);
        if (g_afterCancel) std::exchange(g_afterCancel, {})();
        return static_cast<int>(mrCancel);
      }
      Say(kQuestionUp);
      QEventLoop unanswered;
      unanswered.exec();
      return static_cast<int>(mrCancel);
    }
    if (r.Text.rfind("Save changes of ", 0) == 0) return static_cast<int>(mrNo);
    std::fprintf(stderr, "unexpected box: %s\n", r.Text.c_str());
    return static_cast<int>(r.Buttons & mbCancel ? mrCancel : mrNo);
  });
  TProgramOptions options;
  options.Window.DriverModuleDir = std::string(std::getenv("HOME")) + "/drivers";
  std::filesystem::create_directories(options.Window.DriverModuleDir);
  options.OnShown = [steps](TFormMain& form) {
    QTimer::singleShot(0, &form, [&form, steps] {
      if (!WaitFor([&] { return form.StartUpDone(); }, kStartUpMs)) Failed("start-up did not end");
      if (!form.StartUpDone() || !steps(form)) TApplication::exit(3);
    });
  };
  return RunProgram(*static_cast<TApplication*>(QCoreApplication::instance()), std::move(options));
}

const TChildProgram kBuildWindowChild("BuildWindowLeftOpen", [] { return ProgramChild(BuildWithTheWindowLeftOpen); });
const TChildProgram kUnsavedOrFlashingChild("UnsavedOrFlashing", [] { return ProgramChild(UnsavedOrFlashing); });

// The child program, more settings, more environment, and the plug-ins of the program's
// folder that its driver folder holds.
struct TChildSetUp {
  explicit TChildSetUp(std::string child = "BuildWindowLeftOpen") : child(std::move(child)) {}
  std::string child;
  std::string settings;
  std::vector<std::pair<QString, QString>> env;
  std::vector<std::pair<std::string, std::string>> drivers;  // file, name in the folder
};

struct TChildRun {
  TTempDir root;
  std::string config = root / "data/TarvoFlash/Config";
  std::string ini = config + "/" + QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString() + ".ini";
  QProcess p;
  std::string out;

  explicit TChildRun(const char* then, const TChildSetUp& setUp = TChildSetUp()) {
    // Not a first start: no version history in the way.
    WriteFile(ini, "[ZIA2.7.15.24]\r\n[MISC]\r\nVersion=\"" + GetFileVersionStr() + "\"\r\n" + setUp.settings);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TF_TEST_CHILD", QString::fromStdString(setUp.child));
    env.insert("TF_CHILD_THEN", then);
    for (const auto& [name, value] : setUp.env) env.insert(name, value);
    std::filesystem::create_directories(root / "drivers");
    for (const auto& [file, name] : setUp.drivers) std::filesystem::copy_file(file, root / ("drivers/" + name));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_DATA_HOME", QString::fromStdString(root / "data"));
    env.insert("HOME", QString::fromStdString(root.Path()));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QCoreApplication::applicationFilePath(), {});
  }
  ~TChildRun() {
    if (p.state() != QProcess::NotRunning) {
      p.kill();
      p.waitForFinished();
    }
  }
  // Whether the child said line within ms (false too when it ended first).
  bool Said(const std::string& line, int ms) {
    QDeadlineTimer deadline(ms);
    while (out.find(line + "\n") == std::string::npos) {
      if (deadline.hasExpired() || (!p.waitForReadyRead(static_cast<int>(deadline.remainingTime())) &&
                                    p.state() == QProcess::NotRunning))
        return out.find(line + "\n") != std::string::npos;
      out += p.readAllStandardOutput().toStdString();
    }
    return true;
  }
  // Sends it SIGTERM, as a session's end does.
  bool Terminate() const { return ::kill(static_cast<pid_t>(p.processId()), SIGTERM) == 0; }
  // Whether it ended within ms with result 0.
  bool EndedWell(int ms) {
    if (!p.waitForFinished(ms)) return false;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  }
  // The settings hold what only the run could have put there: its project.
  bool SettingsWritten() const {
    return ReadFile(ini).find("LastPrjFileName=\"" + (root / "proj/robot.qprj") + "\"") != std::string::npos;
  }
};

// make all takes a second or two; a loaded machine may take much longer.
constexpr int kBuildMs = 120000;
// The end takes a moment; the fault this guards against is an end that never comes.
constexpr int kEndMs = 20000;
// A flash broken off ends at its driver's next check; the end after it takes a moment.
constexpr int kBreakMs = 10000;

}  // namespace

TEST(ProgramEnd, ClosingTheMainWindowClosesTheBuildWindowAndEndsTheProgram) {
  TChildRun run("exit");
  ASSERT_TRUE(run.Said(kBuildWindowOpen, kBuildMs)) << "waited for make all to leave the build window open";
  EXPECT_TRUE(run.EndedWell(kEndMs)) << "waited " << kEndMs << " ms for the program to end once its main window closed";
  EXPECT_TRUE(run.SettingsWritten()) << ReadFile(run.ini);
}

TEST(ProgramEnd, ATerminationSignalEndsTheProgramWithItsMainWindowOpenOrClosed) {
  struct Case {
    const char* then;
    int signal;
  } cases[] = {{"open", SIGTERM}, {"hidden", SIGTERM}, {"hidden", SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("main window ") + c.then + ", signal " + std::to_string(c.signal));
    TChildRun run(c.then);
    ASSERT_TRUE(run.Said(kReady, kBuildMs)) << "waited for make all to leave the build window open";
    ASSERT_EQ(::kill(static_cast<pid_t>(run.p.processId()), c.signal), 0);
    EXPECT_TRUE(run.EndedWell(kEndMs)) << "waited " << kEndMs << " ms for the program to end on the signal";
    EXPECT_TRUE(run.SettingsWritten()) << ReadFile(run.ini);
  }
}

TEST(ProgramEnd, ASecondSignalEndsTheProgramWhileItsCloseQuestionWaits) {
  TChildRun run("edited");
  ASSERT_TRUE(run.Said(kReady, kBuildMs)) << "waited for make all to leave the build window open";
  const pid_t pid = static_cast<pid_t>(run.p.processId());
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(run.Said(kQuestionUp, kEndMs)) << "waited for the first signal's close to ask about the edit";
  EXPECT_FALSE(run.p.waitForFinished(300)) << "the question holds the close";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(run.EndedWell(kEndMs)) << "waited " << kEndMs << " ms for the second signal to end the program";
  EXPECT_TRUE(run.SettingsWritten()) << ReadFile(run.ini);
  EXPECT_EQ(ReadFile(run.root / "proj/main.c"), "int main(void) { return 0; }\n") << "the edit nobody saved";
}

TEST(ProgramEnd, ASignalAfterACancelledCloseAsksAgain) {
  TChildSetUp setUp("UnsavedOrFlashing");
  TChildRun run("cancelled", setUp);
  ASSERT_TRUE(run.Said(kReady, kEndMs)) << "waited for the project with its unsaved edit";
  ASSERT_TRUE(run.Terminate());
  ASSERT_TRUE(run.Said(kQuestionCancelled, kEndMs)) << "waited for the first signal's close to ask about the edit";
  ASSERT_TRUE(run.Terminate());
  ASSERT_TRUE(run.Said(kQuestionUp, kEndMs)) << "waited for the next signal to ask again, not to end at once";
  // This close waits on nobody: the signal after it ends the program.
  ASSERT_TRUE(run.Terminate());
  EXPECT_TRUE(run.EndedWell(kEndMs)) << "waited " << kEndMs << " ms for the third signal to end the program";
  EXPECT_TRUE(run.SettingsWritten()) << ReadFile(run.ini);
  EXPECT_EQ(ReadFile(run.root / "proj/main.c"), "int main(void) { return 0; }\n") << "the edit nobody saved";
}

TEST(ProgramEnd, ATerminationSignalBreaksAConnectingFlashAndEndsTheProgram) {
  // Far longer than the bound on the end: a flash left to time out shows.
  constexpr int kConnectMs = 60000;
  for (const std::string then : {"flash", "cancelled-flash"}) {
    SCOPED_TRACE(then);
    tarvo_test::TSimRobot robot({"--switch-on-ms", "3600000"});  // a robot that never answers
    TTempDir files;
    const std::string hex = files / "robot.hex";
    WriteFile(hex, tarvo_test::HexFile(0, std::vector<uint8_t>(100, 0x5A)));
    TChildSetUp setUp("UnsavedOrFlashing");
    setUp.settings = "[FLASHSETTINGS]\r\nLastFile=\"" + hex + "\"\r\n[PARAMSETTarvo.flx]\r\nComPort=\"7\"\r\n" +
                     "TimeoutConnect=\"" + std::to_string(kConnectMs) + "\"\r\n";
    setUp.env = {{"TF_COM7", QString::fromStdString(robot.SlavePath())}};
    setUp.drivers = {{std::string(TF_BIN_DIR) + "/Tarvo.flx", "Tarvo.flx"}};
    TChildRun run(then.c_str(), setUp);
    ASSERT_TRUE(run.Said(kReady, kEndMs)) << "waited for the program to start";
      if (then == "cancelled-flash") {
      ASSERT_TRUE(run.Terminate());
      ASSERT_TRUE(run.Said(kQuestionCancelled, kEndMs)) << "waited for the close to ask about the script";
    }
    ASSERT_TRUE(robot.WaitFor("GREETING", kEndMs)) << "waited for the flash to greet the robot";
    ASSERT_TRUE(run.Terminate());
    EXPECT_TRUE(run.Said(kFlashBroken, kBreakMs)) << "waited " << kBreakMs << " ms for the flash to break off";
    EXPECT_TRUE(run.EndedWell(kBreakMs)) << "waited " << kBreakMs << " ms for the program to end after the flash";
  }
}

TEST(ProgramEnd, ASecondSignalBreaksAFlashThatLetTheFirstCancelGoBy) {
  TChildSetUp setUp("UnsavedOrFlashing");
  setUp.drivers = {{TF_PROXY_FLX, "Stubborn.flx"}};
  TChildRun run("flash", setUp);
  ASSERT_TRUE(run.Said(kFlashRuns, kEndMs)) << "waited for the flash to start";
  ASSERT_TRUE(run.Terminate());
  ASSERT_TRUE(run.Said(kCancelAsked, kEndMs)) << "waited for the first signal to ask the driver to cancel";
  ASSERT_TRUE(run.Terminate());
  EXPECT_TRUE(run.Said(kFlashBroken, kBreakMs)) << "waited " << kBreakMs << " ms for the flash to break off";
  EXPECT_TRUE(run.EndedWell(kBreakMs)) << "waited " << kBreakMs << " ms for the program to end after the flash";
}

TEST(ProgramEnd, ASecondSignalStopsMakeAndWhatItStartedAndEndsTheProgram) {
  // Make writes its own pid and runs a sleeper far longer than any bound here.
  TChildSetUp setUp("UnsavedOrFlashing");
  setUp.settings = "[CPPCONFIG]\r\nExecTimeout=\"600\"\r\nMakefile=\"all:{CRLF}\techo $$PPID > make.pid{CRLF}"
                   "\tsleep 600 & echo $$! > sleeper.pid && wait{CRLF}\"\r\n";
  TChildRun run("slow-build", setUp);
  const std::string proj = run.root / "proj";
  auto pidIn = [&proj](const char* file) {
    const std::string text = ReadFile(proj + "/" + file);
    return text.empty() ? pid_t{0} : static_cast<pid_t>(std::stoi(text));
  };
  auto gone = [](pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
  };
  // Whatever the test's end, nothing of the build outlives it.
  struct TReap {
    std::function<pid_t(const char*)> pidIn;
    ~TReap() {
      for (const char* f : {"make.pid", "sleeper.pid"})
        if (const pid_t pid = pidIn(f)) ::kill(pid, SIGKILL);
    }
  } reap{pidIn};
  ASSERT_TRUE(run.Said(kReady, kEndMs)) << "waited for the saved project";
  ASSERT_TRUE(WaitFor([&] { return pidIn("sleeper.pid") != 0; }, kBuildMs)) << "waited for make to start its sleeper";
  const pid_t make = pidIn("make.pid"), sleeper = pidIn("sleeper.pid");
  ASSERT_TRUE(run.Terminate());
  ASSERT_TRUE(run.Said(kCloseWaits, kEndMs)) << "waited for the first signal's line in the log";
  EXPECT_FALSE(gone(make)) << "the first signal lets make run";
  ASSERT_TRUE(run.Terminate());
  EXPECT_TRUE(run.Said(kBuildStopped, kEndMs)) << "waited " << kEndMs << " ms for make all to be stopped";
  EXPECT_TRUE(run.EndedWell(kEndMs)) << "waited " << kEndMs << " ms for the program to end after the build";
  EXPECT_TRUE(WaitFor([&] { return gone(make) && gone(sleeper); }, kEndMs))
      << "waited " << kEndMs << " ms for make and its sleeper to go";
}

// A copy that runs keeps a second one on its data folder from starting unasked: both would
// write the settings file at their end. Once it has ended, a start asks nothing.
TEST(Program, ASecondCopyOnTheSameDataFolderAsksBeforeItStarts) {
  TChildSetUp setUp("UnsavedOrFlashing");
  TChildRun first("idle", setUp);
  ASSERT_TRUE(first.Said(kReady, kEndMs)) << "waited for the first copy to start";
  EnvGuard env;
  env.Set("XDG_DATA_HOME", (first.root / "data").c_str());
  env.Set("HOME", first.root.Path().c_str());
  const std::string asked = "TarvoFlash is already running with the data folder " + (first.root / "data/TarvoFlash");
  auto start = [&](std::deque<int> answers, bool& shown) {
    TMessageAnswers boxes(std::move(answers));
    TProgramOptions options;
    options.Window.DriverModuleDir = first.root / "drivers";
    options.OnShown = [&shown](TFormMain& form) {
      shown = true;
      QTimer::singleShot(0, &form, [] { TApplication::exit(0); });
    };
    EXPECT_EQ(RunProgram(*static_cast<TApplication*>(QCoreApplication::instance()), std::move(options)), 0);
    return std::count_if(boxes.Asked().begin(), boxes.Asked().end(),
                         [&](const TMessageRequest& r) { return r.Text.rfind(asked, 0) == 0; });
  };
  for (const int answer : {static_cast<int>(mrNo), static_cast<int>(mrYes)}) {
    SCOPED_TRACE(answer == mrYes ? "started anyway" : "not started");
    bool shown = false;
    EXPECT_EQ(start({answer}, shown), 1) << "the second copy asks once";
    EXPECT_EQ(shown, answer == mrYes);
  }
  ASSERT_TRUE(first.Terminate());
  ASSERT_TRUE(first.EndedWell(kEndMs)) << "waited " << kEndMs << " ms for the first copy to end";
  bool shown = false;
  EXPECT_EQ(start({}, shown), 0) << "nobody else runs";
  EXPECT_TRUE(shown);
}

namespace {

// A second copy that asks, as the program does, with the real question box: it says when
// the box is up, and when its main window would show.
constexpr char kSecondCopyShown[] = "the second copy started";
const TChildProgram kSecondCopyChild("SecondCopy", [] {
  TApplication::CatchTerminationSignals();  // as main does first thing
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&watch] {
    if (!QApplication::activeModalWidget()) return;
    Say(kQuestionUp);
    watch.stop();
  });
  watch.start(20);
  TProgramOptions options;
  options.Window.DriverModuleDir = std::string(std::getenv("HOME")) + "/drivers";
  options.OnShown = [](TFormMain& form) {
    Say(kSecondCopyShown);
    QTimer::singleShot(0, &form, [] { TApplication::exit(0); });
  };
  return RunProgram(*static_cast<TApplication*>(QCoreApplication::instance()), std::move(options));
});

// The settings file of this test program in the data folder below Root.
std::string SettingsFileBelow(const std::string& root) {
  return root + "/data/TarvoFlash/Config/" + QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString() +
         ".ini";
}

// Runs the program in this process on the data folder below Root until its window is
// shown, when Shown runs and the program ends.
int RunHere(const std::string& root, const std::function<void(TFormMain&)>& shown) {
  EnvGuard env;
  env.Set("XDG_DATA_HOME", (root + "/data").c_str());
  env.Set("HOME", root.c_str());
  std::filesystem::create_directories(root + "/drivers");
  TProgramOptions options;
  options.Window.DriverModuleDir = root + "/drivers";
  options.OnShown = [&shown](TFormMain& form) {
    QTimer::singleShot(0, &form, [&form, &shown] {
      if (!WaitFor([&] { return form.StartUpDone(); }, kStartUpMs)) ADD_FAILURE() << "start-up did not end";
      shown(form);
      TApplication::exit(0);
    });
  };
  return RunProgram(*static_cast<TApplication*>(QCoreApplication::instance()), std::move(options));
}

}  // namespace

// A session that ends while a second copy asks whether to start does not wait on the
// question: the signal answers it No, and the copy ends without writing anything.
TEST(Program, ATerminationSignalAnswersTheSecondCopysQuestionNo) {
  TChildSetUp setUp("UnsavedOrFlashing");
  TChildRun first("idle", setUp);
  ASSERT_TRUE(first.Said(kReady, kEndMs)) << "waited for the first copy to start";
  const std::string settings = ReadFile(first.ini);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TF_TEST_CHILD", "SecondCopy");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_DATA_HOME", QString::fromStdString(first.root / "data"));
    env.insert("HOME", QString::fromStdString(first.root.Path()));
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.start(QCoreApplication::applicationFilePath(), {});
    std::string out;
    const QDeadlineTimer deadline(kEndMs);
    while (out.find(kQuestionUp) == std::string::npos && !deadline.hasExpired() &&
           (second.waitForReadyRead(static_cast<int>(deadline.remainingTime())) || second.state() != QProcess::NotRunning))
      out += second.readAllStandardOutput().toStdString();
    ASSERT_NE(out.find(kQuestionUp), std::string::npos) << "waited for the second copy to ask; it said: " << out;
    ASSERT_EQ(::kill(static_cast<pid_t>(second.processId()), sig), 0);
    const bool ended = second.waitForFinished(kEndMs);
    out += second.readAllStandardOutput().toStdString();
    EXPECT_TRUE(ended) << "waited " << kEndMs << " ms for the signal to end the second copy";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(out.find(kSecondCopyShown), std::string::npos) << out;
    if (!ended) {
      second.kill();
      second.waitForFinished();
    }
    EXPECT_EQ(ReadFile(first.ini), settings);
  }
  ASSERT_TRUE(first.Terminate());
  EXPECT_TRUE(first.EndedWell(kEndMs)) << "waited " << kEndMs << " ms for the first copy to end";
}

namespace {
// Runs the program on the settings file Text below Root and gives the red line about a
// damaged settings file, empty when there is none; Ready says whether "Ready." came first.
std::string DamagedSettingsLine(const std::string& root, const std::string& text, bool* ready = nullptr) {
  WriteFile(SettingsFileBelow(root), text);
  TMessageAnswers boxes;
  // The version went with the damage: the history shows as at a first start.
  TModalWatch history([](QWidget* modal) { modal->close(); });
  std::vector<TLogRun> runs;
  EXPECT_EQ(RunHere(root, [&runs](TFormMain& form) { runs = Child<TStatusLog>(form, "memoStatus")->Runs(); }), 0);
  const auto at = std::find_if(runs.begin(), runs.end(), [](const TLogRun& r) {
    return r.Color == clRed && r.Text.starts_with("The settings file ");
  });
  if (at == runs.end()) return {};
  if (ready)
    *ready = std::find_if(runs.begin(), at, [](const TLogRun& r) { return r.Text.find("Ready.") != std::string::npos; }) != at;
  return at->Text;
}
}  // namespace

// A settings file cut inside the makefile, as a pulled stick leaves it: the window says
// so in red, the cut makefile gives way to its default while the setting above it stays,
// and the file is kept aside at the end.
TEST(Program, ASettingsFileCutShortIsToldKeptAsideAndLosesOnlyItsCutRow) {
  TTempDir root;
  const std::string ini = SettingsFileBelow(root.Path());
  const std::string cut =
      "[ZIA2.7.15.24]\r\n[CPPCONFIG]\r\nMakeAll=\"make -j2 all\"\r\nMakefile=\"# TarvoFlash makefile{CRLF}al";
  bool ready = false;
  EXPECT_EQ(DamagedSettingsLine(root.Path(), cut, &ready),
            "The settings file " + ini +
                " is cut short: its last setting, cut off, is left out (its default is used); the settings before it "
                "are kept.\r\nIt is kept as " + ini + ".bad when Tarvo Flash ends.\r\n");
  // After "Ready.", so that it is in view when the window first shows.
  EXPECT_TRUE(ready);
  EXPECT_EQ(ReadFile(ini + ".bad"), cut);
  const std::string saved = ReadFile(ini);
  EXPECT_NE(saved.find("MakeAll=\"make -j2 all"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Makefile=\"# TarvoFlash makefile"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("Makefile=\"\""), std::string::npos) << saved;
}

// A second damaged start keeps the copy of the first: the new one takes the next free
// name, and the window names that one.
TEST(Program, ASecondDamagedStartKeepsTheFirstCopy) {
  TTempDir root;
  const std::string ini = SettingsFileBelow(root.Path());
  const std::string cut = "[ZIA2.7.15.24]\r\n[CPPCONFIG]\r\nMakeAll=\"make -j2 all\"\r\nMakefile=\"al";
  const std::string noHeader = "[CPPCONFIG]\r\nMakeAll=\"make -j3 all\"\r\n";
  EXPECT_NE(DamagedSettingsLine(root.Path(), cut).find("It is kept as " + ini + ".bad when"), std::string::npos);
  EXPECT_EQ(DamagedSettingsLine(root.Path(), noHeader),
            "The settings file " + ini + " cannot be used (cut short, damaged or unreadable): the defaults are used.\r\n"
            "It is kept as " + ini + ".bad.1 when Tarvo Flash ends.\r\n");
  EXPECT_EQ(ReadFile(ini + ".bad"), cut);
  EXPECT_EQ(ReadFile(ini + ".bad.1"), noHeader);
}

// Settings that cannot be written at the end (here a folder stands where the file goes,
// which stops root as well) are told in a box before the program ends.
TEST(Program, SettingsThatCannotBeSavedAtTheEndAreToldInABox) {
  TTempDir root;
  const std::string ini = SettingsFileBelow(root.Path());
  WriteFile(ini, "[ZIA2.7.15.24]\r\n[MISC]\r\nVersion=\"" + GetFileVersionStr() + "\"\r\n");
  TMessageAnswers boxes({static_cast<int>(mrOk)});
  EXPECT_EQ(RunHere(root.Path(),
                    [&ini](TFormMain&) {
                      std::filesystem::remove(ini);
                      std::filesystem::create_directories(ini + "/in the way");
                    }),
            0);
  const std::string told = "The settings of this run could not be saved to " + ini + ": ";
  const auto box = std::find_if(boxes.Asked().begin(), boxes.Asked().end(),
                                [&](const TMessageRequest& r) { return r.Text.rfind(told, 0) == 0; });
  ASSERT_NE(box, boxes.Asked().end()) << "no box told of the failed save";
  EXPECT_EQ(box->Type, mtError);
  EXPECT_TRUE(std::filesystem::is_directory(ini + "/in the way"));
}
