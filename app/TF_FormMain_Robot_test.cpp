// What a new user meets with the robot itself: both real plug-ins beside the program,
// the template's program built with the default configuration by the real tool chain,
// and a file built for a larger AVR flashed into the simulated robot on a pseudo
// terminal.
#include <gtest/gtest.h>

#include <Qsci/qsciscintilla.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <sys/stat.h>
#include <fcntl.h>
#include <deque>
#include <filesystem>
#include <memory>

#include "AdvMemo.h"
#include "TF_Application_testutil.h"
#include "TF_CppPrjDataModule.h"
#include "TF_FileNameEdit.h"
#include "TF_FormMain.h"
#include "TF_FormMain_testutil.h"
#include "TF_ScriptWait_testutil.h"
#include "TF_StatusLog.h"
#include "WideString.h"
#include "tarvo_testutil.h"
#include "uFlashHost.h"
#include "uLogColors.h"

namespace fs = std::filesystem;

namespace {

const std::string kIspDriver = "ISP serial/parallel Flasher";

std::string LogOf(const TFormMain& form) {
  std::string all;
  for (const TLogRun& r : Child<TStatusLog>(form, "memoStatus")->Runs()) all += r.Text;
  return all;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RobotStart : public ::testing::Test {
 protected:
  TDataHome home;
  TTempDir dir;
  std::unique_ptr<TMessageAnswers> boxes = std::make_unique<TMessageAnswers>();
  std::unique_ptr<TFormMain> form;
  std::deque<std::string> fileAnswers;  // the names the file dialogs are given, in order
  TFileDialogHook previousHook = SetFileDialogHook([this](TFileDialog& d) {
    if (fileAnswers.empty()) return false;
    d.FileName = fileAnswers.front();
    fileAnswers.pop_front();
    return true;
  });

  void SetUp() override {
    fs::create_directories(dir / "modules");
    for (const char* file : {"Tarvo.flx", "Kandolin.flx", "CpuSignatures.xml"})
      fs::copy_file(std::string(TF_BIN_DIR) + "/" + file, dir / "modules" + "/" + file);
  }
  void TearDown() override {
    form.reset();
    SetFileDialogHook(previousHook);
  }
  void Open() {
    TFormMainOptions options;
    options.DriverModuleDir = dir / "modules";
    form = std::make_unique<TFormMain>(std::move(options));
    ASSERT_TRUE(ShowAndStart(*form));
  }
  QComboBox* Drivers() const { return Child<QComboBox>(*form, "cbFlashConfig"); }
  std::string ActiveName() const {
    ComPtr<IFlashDriver> active = ActiveDriverOf(form->Drivers());
    return active ? DriverName(active.Get()) : "(none)";
  }
};

// The folder may list the ISP driver first (it does on ext4 for these two names); a new
// user still starts with the robot's bootloader, and a choice made since is kept.
TEST_F(RobotStart, AFirstStartSelectsTheRobotsBootloaderAndAStoredChoiceStays) {
  Open();
  ASSERT_EQ(Drivers()->count(), 2);
  const int isp = Drivers()->findText(QString::fromStdString(kIspDriver));
  ASSERT_GE(isp, 0);
  EXPECT_EQ(Drivers()->currentText().toStdString(), kStandardDriverName);
  EXPECT_EQ(ActiveName(), kStandardDriverName);
  EXPECT_TRUE(Contains(LogOf(*form), "Selected flash driver is Standard Tarvo Flasher\r\n")) << LogOf(*form);

  // Kept at the next start.
  form.reset();
  Open();
  EXPECT_EQ(ActiveName(), kStandardDriverName);

  // The user's choice of the ISP driver, made as in the combo box.
  Drivers()->setCurrentIndex(isp);
  emit Drivers()->activated(isp);
  ASSERT_EQ(ActiveName(), kIspDriver);
  form.reset();
  Open();
  EXPECT_EQ(Drivers()->currentText().toStdString(), kIspDriver);
  EXPECT_EQ(ActiveName(), kIspDriver);
}

// The ISP driver without a port goes on to load the file, so its own last line is the
// green load line: the window's red line after it says what failed and what to do.
TEST_F(RobotStart, TheIspDriversFlashWithoutAPortEndsOnTheWindowsAdvice) {
  Open();
  const int isp = Drivers()->findText(QString::fromStdString(kIspDriver));
  ASSERT_GE(isp, 0);
  Drivers()->setCurrentIndex(isp);
  emit Drivers()->activated(isp);
  ASSERT_EQ(ActiveName(), kIspDriver);
  const std::string hex = dir / "p.hex";
  tarvo_test::WriteFile(hex, tarvo_test::HexFile(0, std::vector<uint8_t>(10, 0x5A)));
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName(hex);
  form->Execute(acEditClearMemo);
  ASSERT_TRUE(form->Execute(acPrgFlash));
  const auto runs = Child<TStatusLog>(*form, "memoStatus")->Runs();
  ASSERT_GE(runs.size(), 2u) << LogOf(*form);
  EXPECT_TRUE(Contains(LogOf(*form), "Error: No port selected!\r\n\r\nµC Infos:")) << LogOf(*form);
  EXPECT_EQ(runs[runs.size() - 2].Text.rfind("Loaded ", 0), 0u) << LogOf(*form);
  EXPECT_EQ(runs[runs.size() - 2].Color, clGreen);
  EXPECT_EQ(runs.back().Text,
            "\r\nNothing was flashed: the flash driver has no port to use. Choose the port in \"Flash "
            "configuration...\", then flash again.");
  EXPECT_EQ(runs.back().Color, clRed);
  EXPECT_EQ(Child<QLabel>(*form, "StatusPanel0")->text().toStdString(), "Flash failed: no port chosen");
  EXPECT_EQ(form->LastFlashResult(), E_FAIL);
}

class RobotFlash : public RobotStart {
 protected:
  std::unique_ptr<tarvo_test::TSimRobot> robot;

  void SetUp() override {
    RobotStart::SetUp();
    robot = std::make_unique<tarvo_test::TSimRobot>(std::vector<std::string>{"--memory", dir / "memory.bin"});
    ::setenv("TF_COM7", robot->SlavePath().c_str(), 1);
    Open();
    ConfigureDriver();
    form->SetTicked(acPrgDifferential, false);
  }
  void TearDown() override {
    RobotStart::TearDown();
    robot.reset();
    ::unsetenv("TF_COM7");
    ::unsetenv("TF_HEXFILE");
  }
  // The bootloader driver on COM7 with a short page delay, as its dialog hands them on.
  void ConfigureDriver() {
    ComPtr<IFlashDriver> driver = ActiveDriverOf(form->Drivers());
    ASSERT_TRUE(driver);
    TConfigElem port{};
    port.Index = 0;  // "COM Port"
    port.Selected = BstrFromUtf8("COM7");
    EXPECT_EQ(driver->SetParam(&port), 0);
    SysFreeString(port.Selected);
    TConfigElem delay{};
    delay.Index = 4;  // "Page flash delay"
    delay.Value = 10;
    EXPECT_EQ(driver->SetParam(&delay), 0);
  }
  // Flashes Hex from the window; the robot has taken its end frame.
  void FlashFile(const std::string& hex, int flashes) {
    Child<TFileNameEdit>(*form, "edFileName")->SetFileName(hex);
    ASSERT_TRUE(form->Execute(acPrgFlash));
    ASSERT_TRUE(robot->WaitFor("END " + std::to_string(flashes))) << LogOf(*form);
  }
  std::string Status() const { return Child<QLabel>(*form, "StatusPanel0")->text().toStdString(); }
  // New (template), saved as the project robot in proj/ and built: the edit names its HEX file.
  const std::string builtHex = dir / "proj/robot.hex";
  void BuildTemplateProject() {
    ASSERT_TRUE(form->Execute(acCppPrjNew));
    ASSERT_TRUE(form->Execute(acCppFileNewTemplate));
    auto* memo = form->findChild<TAdvMemo*>("memoCppSource");
    ASSERT_TRUE(memo && memo->text().startsWith("#include <tarvo.h>")) << (memo ? memo->text().toStdString() : "");
    fs::create_directories(dir / "proj");
    fileAnswers = {dir / "proj/robot.qprj", dir / "proj/main.c"};
    ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
    ASSERT_TRUE(form->Execute(acCppCplMake));
    ASSERT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), builtHex) << LogOf(*form);
  }
  // The instruction at address 0 as the tool chain's disassembler names it.
  static std::string FirstInstruction(const std::string& hex) {
    std::string listing;
    EXPECT_EQ(tarvo_test::Run("avr-objdump -D -m avr5 '" + hex + "'", &listing), 0);
    const size_t at = listing.find("\n   0:\t");
    if (at == std::string::npos) return "(none)";
    const size_t mnemonic = listing.find('\t', listing.find('\t', at + 1) + 1) + 1;
    return listing.substr(mnemonic, listing.find_first_of("\t\n", mnemonic) - mnemonic);
  }
};

const std::string kLargerAvr =
    "\r\nThis HEX file was built for a larger AVR: its first instruction is a JMP, which TARVO's ATmega8L does not "
    "have. Set MCU = atmega8 in the build configuration.";

// New (template), saved as a project and built with the configuration a new user has:
// the program is the robot's, and it flashes without a word of warning.
TEST_F(RobotFlash, TheTemplatesProgramIsBuiltForTheRobot) {
  ASSERT_NO_FATAL_FAILURE(BuildTemplateProject());
  const std::string& hex = builtHex;
  EXPECT_EQ(FirstInstruction(hex), "rjmp") << ReadFile(hex);
  EXPECT_FALSE(Contains(LogOf(*form), "#warning")) << LogOf(*form);

  FlashFile(hex, 1);
  const std::string log = LogOf(*form);
  EXPECT_TRUE(Contains(log, "\r\nAll Pages flashed !!\r\nTARVO ready to start")) << log;
  EXPECT_FALSE(Contains(log, "larger AVR")) << log;
  EXPECT_EQ(Status(), "");
}

// A program built for an ATmega64 starts with a JMP: it is sent all the same (a modified
// robot may take it), and the log and the status line say what to change.
TEST_F(RobotFlash, AFileBuiltForALargerAvrIsFlashedWithAWarning) {
  const std::string hex = dir / "big.hex", bin = dir / "big.bin";
  ASSERT_EQ(tarvo_test::BuildAvrProgram("robot.c", "", hex, bin, "atmega64"), "");
  ASSERT_EQ(FirstInstruction(hex), "jmp");
  FlashFile(hex, 1);
  const std::string image = ReadFile(bin);
  EXPECT_EQ(ReadFile(dir / "memory.bin").substr(0, image.size()), image) << "sent all the same";
  const std::string log = LogOf(*form);
  EXPECT_TRUE(Contains(log, "\r\nAll Pages flashed !!\r\nTARVO ready to start" + kLargerAvr)) << log;
  bool navy = false;
  for (const TLogRun& r : Child<TStatusLog>(*form, "memoStatus")->Runs())
    navy = navy || (r.Color == 0x800000 && Contains(r.Text, "Set MCU = atmega8"));
  EXPECT_TRUE(navy) << "the warning is in the warning colour";
  EXPECT_EQ(Status(), "HEX built for a larger AVR (JMP at 0); TARVO ready to start");

  // The next flash of a robot program clears it.
  const std::string small = dir / "small.hex", smallBin = dir / "small.bin";
  ASSERT_EQ(tarvo_test::BuildAvrProgram("robot.c", "", small, smallBin), "");
  const size_t from = LogOf(*form).size();
  FlashFile(small, 2);
  EXPECT_FALSE(Contains(LogOf(*form).substr(from), "larger AVR"));
  EXPECT_EQ(Status(), "");
}

// Long enough a wait for a test that would hang on a held flash; a free one takes far less.
constexpr int kHeldBoundMs = 15000;

// A flash with the window's other things going on: the robot's pages as they come.
class RobotFlashMeanwhile : public RobotFlash {
 protected:
  int pages = 0;  // pages the robot has taken so far
  const std::string hex = dir / "long.hex";

  void SetUp() override {
    RobotFlash::SetUp();
    tarvo_test::WriteFile(hex, tarvo_test::HexFile(0, std::vector<uint8_t>(96 * 64, 0x5A)));
    Child<TFileNameEdit>(*form, "edFileName")->SetFileName(hex);
  }
  int Pages() {
    for (int p : robot->TakeSentPages())
      if (p != 255) ++pages;
    return pages;
  }
  // When, for this test only: a wait that a failed test left behind does nothing after it.
  void During(std::function<bool()> cond, std::function<void()> then, std::string what, int boundMs = 60000) {
    When([live = live, cond = std::move(cond)] { return !*live || cond(); },
         [live = live, then = std::move(then)] {
           if (*live) then();
           },
         [live = live, what = std::move(what)] {
           if (*live) ADD_FAILURE() << "waited in vain for " << what;
           },
         boundMs);
  }
  void TearDown() override {
    *live = false;
    RobotFlash::TearDown();
  }

 private:
  std::shared_ptr<bool> live = std::make_shared<bool>(true);
};

// The event's call would wait inside the flash's own wait and hold it: it runs after.
TEST_F(RobotFlashMeanwhile, AFormsEventDuringAFlashRunsWhenTheFlashHasEnded) {
  ASSERT_TRUE(RunScriptWithForm(*form, kFormScript, kFormMarkup));
  auto* label = Child<QLabel>(*ScriptForm(), "Label1");
  During([&] { return Pages() >= 3; }, [&] { Child<QPushButton>(*ScriptForm(), "Go")->click(); }, "three pages");
  ASSERT_TRUE(form->Execute(acPrgFlash));
  EXPECT_EQ(label->text(), "Nothing yet") << "no event ran during the flash";
  const std::string log = LogOf(*form);
  EXPECT_TRUE(Contains(log, "\r\nevent function OnGo will run when the flash has ended\r\n")) << log;
  EXPECT_TRUE(Contains(log, "All Pages flashed !!")) << log;
  EXPECT_TRUE(WaitFor([&] { return label->text() == "Clicked Go"; })) << "OnGo after the flash";
  const std::string after = LogOf(*form);
  EXPECT_GT(after.find("call event function OnGo"), after.find("All Pages flashed !!")) << after;
}

// Pages go on while an endless event waits, and Break ends the flash at once.
TEST_F(RobotFlashMeanwhile, AnEndlessFormEventHoldsNeitherTheFlashNorItsBreak) {
  ASSERT_TRUE(RunScriptWithForm(*form, kFormScript, kFormMarkup));
  int clickedAt = 0;
  bool broken = false;
  During([&] { return Pages() >= 3; },
         [&] {
           clickedAt = pages;
           Child<QPushButton>(*ScriptForm(), "Spin")->click();
         },
         "three pages");
  During([&] { return clickedAt > 0 && Pages() >= clickedAt + 3; },
         [&] {
           broken = form->Execute(acPrgBreak);
           // Held by the event: its form's close ends it, and the flash can go on to its end.
           if (TXulForm* f = ScriptForm(); f && form->IsRunning(rkFormEvent)) f->close();
         },
         "pages after the click", kHeldBoundMs);
  ASSERT_TRUE(form->Execute(acPrgFlash));
  EXPECT_TRUE(broken);
  const std::string log = LogOf(*form);
  EXPECT_TRUE(Contains(log, "\r\nCancel !")) << log;
  EXPECT_FALSE(Contains(log, "All Pages flashed !!")) << log;
  EXPECT_FALSE(Contains(log.substr(0, log.find("Cancel !")), "call event function OnSpin")) << log;
  // Then the held event runs (its wait pumps), and the script's stop ends it.
  bool stopped = false;
  During([&] { return Contains(LogOf(*form), "call event function OnSpin"); },
         [&] { stopped = form->Execute(acScrStop); }, "OnSpin after the flash");
  EXPECT_TRUE(WaitFor([&] { return stopped && !form->IsRunning(rkFormEvent); })) << "OnSpin to run and stop";
}

// The close's question waits beside the flash; Yes breaks it and the window closes.
TEST_F(RobotFlashMeanwhile, TheCloseQuestionLetsTheFlashGoOnAndYesClosesWhenItStops) {
  boxes.reset();  // the real box, as the user sees it
  int askedAt = 0;
  bool closed = true;
  During([&] { return Pages() >= 3; },
         [&] {
           askedAt = pages;
           closed = form->close();
         },
         "three pages");
  During([&] { return askedAt > 0 && Pages() >= askedAt + 3; },
         [&] {
           auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
           ASSERT_NE(box, nullptr) << "the question to be open";
           EXPECT_EQ(box->text().toStdString(), "A flash is running.\nBreak it and close Tarvo Flash when it has stopped?");
           box->button(QMessageBox::Yes)->click();
         },
         "pages while the question is open", kHeldBoundMs);
  ASSERT_TRUE(form->Execute(acPrgFlash));
  EXPECT_FALSE(closed) << "refused while the flash was on the stack";
  EXPECT_TRUE(Contains(LogOf(*form), "\r\nCancel !")) << LogOf(*form);
  EXPECT_TRUE(WaitFor([&] { return !form->isVisible(); })) << "the window to close once the flash stopped";
}

// Each question that the C/C++ view asks before a flash, answered No: one line says
// that nothing was flashed, and the robot hears nothing.
TEST_F(RobotFlash, NoToAQuestionBeforeTheFlashSaysThatNothingWasFlashed) {
  ASSERT_NO_FATAL_FAILURE(BuildTemplateProject());
  const std::string& hex = builtHex;
  auto* memo = form->findChild<TAdvMemo*>("memoCppSource");
  auto hexTime = [&](time_t t) {
    const timespec when[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, hex.c_str(), when, 0), 0);
  };
  const struct {
    const char* Name;
    std::function<void()> Arrange;
    std::string Question;  // how the question begins
  } cases[] = {
      {"sources newer",
       [&] {
         hexTime(1709626530);
         memo->setText(memo->text() + "\nint more;\n");
         ASSERT_TRUE(form->Execute(acCppFileSave));
       },
       "The sources are newer than " + hex},
      {"edits not saved",
       [&] {
         hexTime(2000000000);
         memo->SendScintilla(QsciScintilla::SCI_DOCUMENTEND);
         QTest::keyClicks(memo, "int most;");
       },
       "main.c has changes that are not saved"},
      {"the last build failed",
       [&] {
         memo->setText("int main(void) { return 0 }\n");
         ASSERT_TRUE(form->Execute(acCppCplMake));
       },
       "The last build failed: " + hex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(form->Execute(acCppEdit));
    c.Arrange();
    const size_t asked = boxes->Asked().size(), from = LogOf(*form).size();
    boxes->Push(mrNo);
    ASSERT_TRUE(form->Execute(acPrgFlash));
    ASSERT_EQ(boxes->Asked().size(), asked + 1);
    const std::string question = boxes->Asked().back().Text;
    EXPECT_EQ(question.rfind(c.Question, 0), 0u) << question;
    EXPECT_TRUE(question.ends_with("; flash it anyway?")) << question;
    EXPECT_EQ(LogOf(*form).substr(from), "\r\nNothing was flashed.");
    EXPECT_EQ(Child<TStatusLog>(*form, "memoStatus")->Runs().back().Color, clBlue);
    EXPECT_EQ(form->LastFlashResult(), frDeclined);
    EXPECT_EQ(robot->TakeSentPages(), std::vector<int>{}) << "nothing was sent";
  }
}

}  // namespace
