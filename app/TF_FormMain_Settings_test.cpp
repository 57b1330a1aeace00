// A hand-edited or old settings file: values outside their ranges show as the defaults in
// the window, its views and the C/C++ configuration dialog, and the file keeps them until
// the user stores others.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <memory>
#include <string>

#include "ColorSelector.h"
#include "SerialPort_testutil.h"
#include "SerialViews.h"
#include "TF_Application_testutil.h"
#include "TF_FormCppConfig.h"
#include "TF_FormMain.h"
#include "TF_FormMain_testutil.h"
#include "TF_StatusLog.h"
#include "TestSupport_testutil.h"
#include "TtyView.h"
#include "uKLT.h"

namespace {

// Holds one settings file's raw values as text; SettingsText writes each field under its key, and
// Name only labels the trace of the row that fails.
struct TBadFile {
  const char* Name;
  const char* Port;
  const char* Baud;
  const char* DataBits;
  const char* StopBits;
  const char* Colour;
  const char* Tool;
  const char* CppStatusHeight;
  const char* Timeout;
  const char* Page;
};

// Builds one key line, key="value" followed by CR LF. Writing the file and searching it afterwards
// both use this helper, so a value only counts as kept if it is written back byte for byte. For
// example, Row("ComPort", "100") gives ComPort="100" and then CR LF.
std::string Row(const char* key, const char* value) { return std::string(key) + "=\"" + value + "\"\r\n"; }

std::string SettingsText(const TBadFile& f) {
  // Version is set to the program's own file version, as in a file it stored itself. The one
  // colour string fills all three terminal colour keys.
  return "[ZIA2.7.15.24]\r\n[MISC]\r\n" + Row("Version", GetFileVersionStr().c_str()) + "[TARVO_CONNECTION]\r\n" +
         Row("ComPort", f.Port) + Row("ComBaud", f.Baud) + Row("ComDBits", f.DataBits) + Row("ComSBit", f.StopBits) +
         "[TERM]\r\n" + Row("ColorBgrnd", f.Colour) + Row("ColorRXD", f.Colour) + Row("ColorTXD", f.Colour) +
         "[FLASHSETTINGS]\r\n" + Row("FlashToolSelect", f.Tool) + "[VIEW]\r\n" +
         Row("CppStatusHeight", f.CppStatusHeight) + "[CPPCONFIG]\r\n" + Row("ExecTimeout", f.Timeout) +
         "[CONF]\r\n" + Row("ActiveTab", f.Page);
}

TEST(MainWindowSettings, ValuesOutsideTheirRangesShowAsTheDefaultsAndStayInTheFile) {
  // The rows hold values above their ranges, values at or below them, and text that is no number
  // at all.
  const TBadFile files[] = {
      {"too high", "100", "99", "9", "7", "16777216", "99", "100000", "601", "17"},
      {"too low", "-5", "-1", "-1", "-1", "-1", "-5", "50", "0", "-1"},
      {"no numbers", "COM3", "fast", "eight", "one", "red", "first", "tall", "long", "aux"},
  };
  // The flash driver combo is checked only when the built driver module is there; otherwise the
  // window lists its drivers from an empty temporary folder.
  const bool plugins = FileExists(std::string(TF_BIN_DIR) + "/Tarvo.flx");
  for (const TBadFile& bad : files) {
    SCOPED_TRACE(bad.Name);
    // Each row gets its own data home, message answers, pseudo terminal and environment, so no row
    // sees what an earlier one stored.
    TDataHome home;
    TMessageAnswers answers;
    TPtyPair pty;
    EnvGuard env;
    // Points TF_COM1 at the pseudo terminal's slave, so the COM1 that the terminal opens below is
    // that pseudo terminal.
    env.Set("TF_COM1", pty.SlavePath().c_str());
    const std::string ini = home.ConfigDir() + "/appui_tests.ini";
    WriteFile(ini, SettingsText(bad));
    TTempDir noDrivers;
    TFormMainOptions options;
    options.DriverModuleDir = plugins ? std::string(TF_BIN_DIR) : noDrivers.Path();
    auto form = std::make_unique<TFormMain>(std::move(options));
    form->resize(1024, 768);
    ASSERT_TRUE(ShowAndStart(*form));

    // Every bad ComPort, whatever its kind, falls back to COM1.
    EXPECT_EQ(Child<QLabel>(*form, "lbComPort")->text(), "COM1");
    EXPECT_EQ(form->StatusHeight(), 80) << "the C/C++ view's status panel";
    auto* term = Child<TTerminalPanel>(*form, "TerminalPanel");
    // The selectors and the terminal itself both carry the default colours, not the stored
    // garbage.
    EXPECT_EQ(term->BackgroundSelector()->SelectedColor(), 0);
    EXPECT_EQ(term->RxdSelector()->SelectedColor(), 0xFFFF);
    EXPECT_EQ(term->TxdSelector()->SelectedColor(), 0xFF0000);
    EXPECT_EQ(term->Terminal()->BackgroundColor(), 0);
    EXPECT_EQ(term->Terminal()->TextColor(), 0xFFFF);
    if (plugins) {
      EXPECT_EQ(Child<QComboBox>(*form, "cbFlashConfig")->currentIndex(), 0);
    }

    // The terminal opens COM1 in the format of nothing stored.
    const size_t runs = Child<TStatusLog>(*form, "memoStatus")->Runs().size();
    // Only log runs added after this count, so no line the terminal writes while opening may be
    // red.
    ASSERT_TRUE(form->Execute(acTestTarvoDtTerm));
    TSerialViews* views = Child<TSerialViews>(*form, "SerialViews");
    ASSERT_TRUE(views->IsOpen());
    EXPECT_EQ(views->Port().Name(), "COM1");
    EXPECT_EQ(views->Port().Format().Baud, 2400u);
    EXPECT_EQ(views->Port().Format().DataBits, 8);
    EXPECT_EQ(views->Port().Format().StopBits, TStopBits::One);
    const std::vector<TLogRun> after = Child<TStatusLog>(*form, "memoStatus")->Runs();
    for (size_t i = runs; i < after.size(); ++i) EXPECT_NE(after[i].Color, clRed) << after[i].Text;

    // The C/C++ configuration dialog shows the same, and Cancel stores nothing.
    bool shown = false;
    {
      // Called for each modal widget; anything other than the C/C++ configuration dialog is
      // ignored.
      TModalWatch watch([&](QWidget* m) {
        auto* dlg = qobject_cast<TFormCppConfig*>(m);
        if (!dlg) return;
        shown = true;
        EXPECT_EQ(dlg->sedComPortNum->currentData().toInt(), 1);
        EXPECT_EQ(dlg->cbBaud->currentText(), "2400");
        EXPECT_EQ(dlg->cbDBits->currentText(), "8");
        EXPECT_EQ(dlg->cbSBit->currentText(), "1");
        // The time-out shows its default of 30 for 601, 0 and "long" alike.
        EXPECT_EQ(dlg->sedMakeTimeout->value(), 30);
        EXPECT_EQ(dlg->pcPages->currentIndex(), 0);
        // Cancel, so the dialog stores none of what it showed.
        dlg->btCancel->click();
      });
      // The watch ends with this block, so it catches no modal that opens later.
      ASSERT_TRUE(form->Execute(acCppConfig));
    }
    EXPECT_TRUE(shown);
    // Closing and destroying the window writes the settings file that is read next.
    form->close();
    form.reset();

    // What the program writes at every end (the colours, the time-out) and the driver it
    // selected it stores anew; the rest is as it was.
    const std::string saved = ReadFile(ini);
    // Only these keys must keep their bad values exactly; the colours, the time-out and the driver
    // are written anew and are not checked here.
    for (const auto& [key, value] : {std::pair{"ComPort", bad.Port}, {"ComBaud", bad.Baud}, {"ComDBits", bad.DataBits},
                                     {"ComSBit", bad.StopBits}, {"CppStatusHeight", bad.CppStatusHeight},
                                     {"ActiveTab", bad.Page}})
      EXPECT_NE(saved.find(Row(key, value)), std::string::npos) << key << "\n" << saved;
  }
}

}  // namespace
