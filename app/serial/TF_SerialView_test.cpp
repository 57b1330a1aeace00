// The terminal and oscilloscope views through the main window, on a pseudo terminal that
// stands in for COM1.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "ColorSelector.h"
#include "ScopeView.h"
#include "SerialPort.h"
#include "SerialPort_testutil.h"
#include "SerialViews.h"
#include "TF_Application_testutil.h"
#include "TF_Colors.h"
#include "TF_FileNameEdit.h"
#include "TF_FormMain.h"
#include "TF_StatusLog.h"
#include "TestSupport_testutil.h"
#include "TtyView.h"
#include "WideString.h"
#include "uFlashHost.h"
#include "uIniFile.h"

namespace {

// Each test gets a new main window whose COM1 is the slave side of a pseudo terminal, and the test
// plays the device through the pty's peer end.
class SerialViewsInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the window is built, so the port the window opens for COM1 is the pty.
    setenv("TF_COM1", pty.SlavePath().c_str(), 1);
    form = std::make_unique<TFormMain>();
    // Counts the log runs present after start-up, so RedRuns sees only what a test itself caused.
    startRuns = Child<TStatusLog>(*form, "memoStatus")->Runs().size();
  }
  void TearDown() override {
    // The window is destroyed while TF_COM1 still names the pty.
    form.reset();
    unsetenv("TF_COM1");
  }
  TSerialViews& Views() { return *Child<TSerialViews>(*form, "SerialViews"); }
  const TTtyScreen& Screen() { return Child<TTerminalPanel>(*form, "TerminalPanel")->Terminal()->Screen(); }
  // Searches only the screen rows, not the scroll-back.
  bool ScreenHas(const std::string& text) {
    for (int r = 0; r < Screen().Rows(); ++r)
      if (Screen().RowText(r).find(text) != std::string::npos) return true;
    return false;
  }
  std::string LogText() {
    std::string s;
    for (const TLogRun& r : Child<TStatusLog>(*form, "memoStatus")->Runs()) s += r.Text;
    return s;
  }
  // Red runs logged after the start-up lines.
  std::vector<std::string> RedRuns() {
    std::vector<std::string> red;
    const std::vector<TLogRun> runs = Child<TStatusLog>(*form, "memoStatus")->Runs();
    for (size_t i = startRuns; i < runs.size(); ++i)
      if (runs[i].Color == clRed) red.push_back(runs[i].Text);
    return red;
  }

  TDataHome home;
  TMessageAnswers answers;
  TPtyPair pty;
  std::unique_ptr<TFormMain> form;
  size_t startRuns = 0;
};

TEST_F(SerialViewsInWindow, TheGreetingStandsOnTheTerminalsBottomRows) {
  // Greet writes on the bottom row, and its trailing CR LF scrolls that line up one, so the
  // greeting stands on Rows() - 2.
  EXPECT_EQ(Screen().RowText(Screen().Rows() - 2), "Have fun with the ANSI Term");
  EXPECT_EQ(Screen().Cell(0, Screen().Rows() - 2).Fg, 0x8080u);
  EXPECT_FALSE(Views().IsOpen()) << "no port is open before a view asks for it";
}

TEST_F(SerialViewsInWindow, EachViewOpensThePortAndAViewChangeClosesIt) {
  ASSERT_TRUE(form->Execute(acTestTarvoDtTerm));
  EXPECT_EQ(form->ViewMode(), 2);
  ASSERT_TRUE(Views().IsOpen()) << LogText();
  EXPECT_EQ(Views().Reader(), TSerialViews::TReader::Terminal);
  EXPECT_EQ(Child<QLabel>(*form, "StatusPanel1")->text().toStdString(),
            "What you type in the memo will be written to the serial port, except cursor movements.");
  // The peer write stands for the robot sending; WaitFor lets the event loop deliver the bytes to
  // the terminal.
  pty.PeerWrite("Tarvo says hi\r\n");
  ASSERT_TRUE(WaitFor([&] { return ScreenHas("Tarvo says hi"); })) << "the robot's greeting on the terminal screen";
  // Keys typed into the terminal go straight to the port, so the peer reads exactly the two bytes.
  QTest::keyClicks(Child<TTerminalPanel>(*form, "TerminalPanel")->Terminal(), "go");
  EXPECT_EQ(pty.PeerRead(2), "go");

  ASSERT_TRUE(form->Execute(acTestOszilloscope));
  EXPECT_EQ(form->ViewMode(), 3);
  ASSERT_TRUE(Views().IsOpen());
  EXPECT_EQ(Views().Reader(), TSerialViews::TReader::Scope);
  EXPECT_TRUE(Child<QLabel>(*form, "StatusPanel1")->text().isEmpty());
  // In scope mode the received bytes show in the status panel count and at the log's tail, but the
  // terminal screen no longer gets them.
  pty.PeerWrite("AZ");
  ASSERT_TRUE(WaitFor([&] { return Child<QLabel>(*form, "StatusPanel0")->text() == "#090"; })) << "the oscilloscope's sample count in status panel 0";
  EXPECT_EQ(LogText().substr(LogText().size() - 4), "\r\nAZ");
  EXPECT_FALSE(ScreenHas("AZ")) << "the terminal no longer reads";

  // Switching to another view closes the port, and opening the terminal again reopens it.
  ASSERT_TRUE(form->Execute(acCppEdit));
  EXPECT_FALSE(Views().IsOpen());
  ASSERT_TRUE(form->Execute(acTestTarvoDtTerm));
  EXPECT_TRUE(Views().IsOpen());
  form->SetViewMode(vmTerminal);  // even a switch to the same view closes it
  EXPECT_FALSE(Views().IsOpen());
}

TEST_F(SerialViewsInWindow, StoredPortSettingsAreUsedAndBadOnesReported) {
  IIniFileReadWriteAccs* ini = form->Settings();
  ASSERT_NE(ini, nullptr);
  // Stored indices 13 and 3 are read through PortIndices and turned into the port's format values
  // checked below.
  ini->WriteInteger(msComBaud, 13);
  ini->WriteInteger(msComDBits, 3);
  ASSERT_TRUE(form->Execute(acTestTarvoDtTerm));
  ASSERT_TRUE(Views().IsOpen());
  EXPECT_EQ(Views().Port().Format().Baud, 115200u);
  EXPECT_EQ(Views().Port().Format().DataBits, 7);

  // A stored stop-bits index of 1 makes the open fail: the port stays closed and exactly one red
  // line names the index.
  ini->WriteInteger(msComSBit, 1);
  ASSERT_TRUE(form->Execute(acTestOszilloscope));
  EXPECT_FALSE(Views().IsOpen());
  ASSERT_EQ(RedRuns().size(), 1u);
  EXPECT_EQ(RedRuns()[0].rfind("Cannot open COM1: the stored stop bits index 1", 0), 0u) << RedRuns()[0];

  ini->WriteInteger(msComSBit, 0);
  // COM42 has no environment entry, so opening fails with a second red line, while the caption
  // still follows the stored port.
  ini->WriteInteger(msComPort, 42);
  unsetenv("TF_COM42");
  ASSERT_TRUE(form->Execute(acTestTarvoDtTerm));
  EXPECT_FALSE(Views().IsOpen());
  ASSERT_EQ(RedRuns().size(), 2u);
  EXPECT_EQ(RedRuns()[1].rfind("Cannot open COM42", 0), 0u) << RedRuns()[1];
  EXPECT_EQ(Child<QLabel>(*form, "lbComPort")->text().toStdString(), "COM42");
}

TEST_F(SerialViewsInWindow, FreezeTicksAndAReturnToTheViewUnticksIt) {
  ASSERT_TRUE(form->Execute(acTestOszilloscope));
  // Freeze stops the reader but keeps the port open; a second click resumes scope reading.
  ASSERT_TRUE(form->Execute(acOsziStop));
  EXPECT_TRUE(form->IsTicked(acOsziStop));
  EXPECT_EQ(Views().Reader(), TSerialViews::TReader::None);
  EXPECT_TRUE(Views().IsOpen()) << "the port stays open while frozen";
  ASSERT_TRUE(form->Execute(acOsziStop));
  EXPECT_FALSE(form->IsTicked(acOsziStop));
  EXPECT_EQ(Views().Reader(), TSerialViews::TReader::Scope);

  // Frozen, then away and back: OpenScopeView unticks Freeze and reading resumes.
  ASSERT_TRUE(form->Execute(acOsziStop));
  ASSERT_TRUE(form->Execute(acCppEdit));
  ASSERT_TRUE(form->Execute(acTestOszilloscope));
  EXPECT_FALSE(form->IsTicked(acOsziStop));
  EXPECT_EQ(Views().Reader(), TSerialViews::TReader::Scope);
}

TEST_F(SerialViewsInWindow, ZoomActionsAndClear) {
  TScopeModel& model = Child<TScopePanel>(*form, "ScopePanel")->Model();
  // Each zoom step here moves the value by 100: from 500, zoom in gives 400, two zoom-outs give
  // 600, and zoom all returns to 500.
  EXPECT_EQ(model.Zoom(), 500);
  ASSERT_TRUE(form->Execute(acOsziZoomIn));
  EXPECT_EQ(model.Zoom(), 400);
  ASSERT_TRUE(form->Execute(acOsziZoomOut));
  ASSERT_TRUE(form->Execute(acOsziZoomOut));
  EXPECT_EQ(model.Zoom(), 600);
  ASSERT_TRUE(form->Execute(acOsziZoomAll));
  EXPECT_EQ(model.Zoom(), 500);

  // Received feeds bytes as if they came from the port. Clearing empties the screen and puts the
  // cursor on the last row, as ClearTerminal moves it to row 25.
  Child<TTerminalPanel>(*form, "TerminalPanel")->Received("junk");
  ASSERT_TRUE(form->Execute(acTermClear));
  EXPECT_FALSE(ScreenHas("junk"));
  EXPECT_EQ(Screen().CursorRow(), Screen().Rows() - 1);
}

TEST_F(SerialViewsInWindow, TerminalColoursAndFilterTextAreSettings) {
  IIniFileReadWriteAccs* ini = form->Settings();
  ASSERT_NE(ini, nullptr);
  TTerminalPanel* panel = Child<TTerminalPanel>(*form, "TerminalPanel");
  // The colour defaults come from the panel's constructor and LoadSettings; the filter text comes
  // from the settings file.
  EXPECT_EQ(panel->BackgroundSelector()->SelectedColor(), 0);
  EXPECT_EQ(panel->RxdSelector()->SelectedColor(), 0xFFFF);
  EXPECT_EQ(panel->TxdSelector()->SelectedColor(), 0xFF0000);
  EXPECT_EQ(panel->CharFilterEdit()->text().toStdString(), "0-9,127-255");

  panel->BackgroundSelector()->Choose(0x202020);
  panel->RxdSelector()->Choose(0x00FF00);
  panel->TxdSelector()->Choose(0x0000FF);
  panel->CharFilterEdit()->setText("1-2");
  // SaveSettings writes the selectors' colours and the filter text, and they are read back here
  // key by key.
  form->SaveSettings();
  int32_t v = 0;
  ini->ReadInteger(msTermColorBgrnd, &v);
  EXPECT_EQ(v, 0x202020);
  ini->ReadInteger(msTermColorRXD, &v);
  EXPECT_EQ(v, 0x00FF00);
  ini->ReadInteger(msTermColorTXD, &v);
  EXPECT_EQ(v, 0x0000FF);
  std::string filter;
  IniReadString(ini, msCharFilter, filter);
  EXPECT_EQ(filter, "1-2");

  // Only background and RXD are changed, because the terminal exposes just its background and text
  // colours.
  ini->WriteInteger(msTermColorBgrnd, 0x112233);
  ini->WriteInteger(msTermColorRXD, 0x445566);
  form->LoadSettings();
  EXPECT_EQ(panel->Terminal()->BackgroundColor(), 0x112233);
  EXPECT_EQ(panel->Terminal()->TextColor(), 0x445566);
}

// The ISP driver chosen in the window, its dongle left unplugged from COM1: the pseudo
// terminal with nothing behind it, which the terminal view reads too.
class IspFlashWithoutDongle : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the driver module and the signature file into a temporary directory that the window
    // then uses as its driver module directory.
    for (const char* f : {"Kandolin.flx", "CpuSignatures.xml"})
      std::filesystem::copy_file(std::string(TF_BIN_DIR) + "/" + f, modules.File(f));
    setenv("TF_COM1", pty.SlavePath().c_str(), 1);
    TFormMainOptions options;
    options.DriverModuleDir = modules.Path();
    form = std::make_unique<TFormMain>(std::move(options));
    // Points the driver's parameter set at COM1 before its configuration is reloaded.
    form->Settings()->WriteStringByKey(WideString("PARAMSETKandolin.flx").Raw(), WideString("PortName").Raw(),
                                       WideString("COM1").Raw());
    // The only driver listed is active from the start: it reads the port now.
    ASSERT_EQ(Child<QComboBox>(*form, "cbFlashConfig")->currentText(), "ISP serial/parallel Flasher");
    ActiveDriverOf(form->Drivers())->LoadConfig();
    const std::string hex = modules.File("p.hex");
    // A small Intel HEX file gives the flash something to write.
    WriteFileText(hex, ":0400000001020304F2\r\n:00000001FF\r\n");
    Child<TFileNameEdit>(*form, "edFileName")->SetFileName(hex);
    // A timer of the window's thread, as the window's own repaints and menus are.
    QObject::connect(&tick, &QTimer::timeout, [this] {
      if (!form->IsRunning(rkFlash)) return;
      ++ticksDuringFlash;
      if (onTick) onTick();
    });
    tick.start(5);
  }
  void TearDown() override {
    tick.stop();
    form.reset();
    unsetenv("TF_COM1");
  }
  std::string LogText() {
    std::string s;
    for (const TLogRun& r : Child<TStatusLog>(*form, "memoStatus")->Runs()) s += r.Text;
    return s;
  }
  TSerialViews& Views() { return *Child<TSerialViews>(*form, "SerialViews"); }

  TDataHome home;
  TMessageAnswers answers;
  TTempDir modules;
  TPtyPair pty;
  std::unique_ptr<TFormMain> form;
  QTimer tick;
  int ticksDuringFlash = 0;
  std::function<void()> onTick;
};

TEST_F(IspFlashWithoutDongle, TheSearchKeepsTheWindowAliveAndTheTerminalHasThePortAfterwards) {
  // With nothing behind COM1 the flash fails with the no-dongle error and the closing hint. The
  // terminal can still open the port afterwards, so the flash gave the port back.
  ASSERT_TRUE(form->Execute(acPrgFlash));
  const std::string log = LogText();
  EXPECT_NE(log.find("Error: Can not find hardware device (serial/parallel dongle)!\r\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\r\nNothing was flashed: the device did not answer. Check the cable and the power, "
                            "switch the device on, then flash again."))
      << log;
  // The search lasts seconds and hands the window its events every few milliseconds.
  EXPECT_GE(ticksDuringFlash, 20);
  ASSERT_TRUE(form->Execute(acTestTarvoDtTerm));
  EXPECT_TRUE(Views().IsOpen()) << LogText();
}

TEST_F(IspFlashWithoutDongle, BreakEndsTheSearch) {
  bool broke = false;
  // After ten ticks during the flash, Break is triggered once; broke prevents a second trigger and
  // proves the window got its events.
  onTick = [&] {
    if (broke || ticksDuringFlash < 10) return;
    broke = true;
    EXPECT_TRUE(form->Action(acPrgBreak)->isEnabled());
    form->Action(acPrgBreak)->trigger();
  };
  ASSERT_TRUE(form->Execute(acPrgFlash));
  ASSERT_TRUE(broke) << "the search never handed the window its events";
  const std::string log = LogText();
  EXPECT_TRUE(log.ends_with("Cancel !\r\n\r\nThe flash was broken off before anything was written: the device keeps "
                            "the program it had."))
      << log;
  // No "Loaded " line shows the search was cut short rather than running to its end.
  EXPECT_EQ(log.find("Loaded "), std::string::npos) << "the search ran its course: " << log;
  // Status panel 0 reports that the flash was broken off with nothing written.
  EXPECT_EQ(Child<QLabel>(*form, "StatusPanel0")->text().toStdString(), "Flash broken off: nothing written");
  ASSERT_TRUE(form->Execute(acTestTarvoDtTerm));
  EXPECT_TRUE(Views().IsOpen()) << LogText();
}

}  // namespace
