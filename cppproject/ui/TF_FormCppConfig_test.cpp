/*
 * Tests the Config dialog against a real settings file kept in a temporary data folder, with the
 * main and project settings registered as at start-up. Each instance is shown through the fixture
 * so that its first show reads the settings, and OK followed by WriteSettings mirrors the main
 * window. The file picker, folder picker and message box are replaced through the dialog's
 * function members, so Save Config, Load Config and the path browser run without any dialog.
 */
#include "TF_FormCppConfig.h"

#include <Qsci/qsciscintilla.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <algorithm>

#include "SerialPort_testutil.h"
#include "TF_CppPrjDataModule.h"
#include "TF_ViewPart.h"
#include "TestSupport_testutil.h"
#include "uCppBuild.h"
#include "uCppConfigFile.h"
#include "uStringList.h"

namespace {

class FormCppConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the data folder at the temporary directory, so the settings file is created there and
    // nothing outside the test is read or written.
    env.Set("XDG_DATA_HOME", dir.Path().c_str());
    ASSERT_EQ(CreateIniFile(ini.Put()), S_OK);
    // As the main window and the project register them.
    RegisterMainSettings(ini.Get());
    RegisterCppSettings(ini.Get());
  }
  // The settings must be handed over before show(), because the first show is the only time they
  // are read.
  std::unique_ptr<TFormCppConfig> Show() {
    auto f = std::make_unique<TFormCppConfig>();
    f->SetIniFile(ini.Get());
    f->SetIniManager(ini.Get());
    f->show();
    return f;
  }
  EnvGuard env;
  TTempDir dir;
  ComPtr<IIniFileReadWriteAccs> ini;
};

// Without settings the dialog keeps the values its constructor set, even after it is shown.
TEST_F(FormCppConfig, PagesAndPreselections) {
  TFormCppConfig f;
  EXPECT_EQ(f.windowTitle(), "Config");
  EXPECT_EQ(f.size(), QSize(773, 542));
  const char* pages[] = {"Aux", "Variables", "Make all", "Make clean", "Make file", "C++ template"};
  ASSERT_EQ(f.pcPages->count(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f.pcPages->tabText(i), pages[i]);
  EXPECT_EQ(f.pcPages->currentIndex(), 0);
  EXPECT_EQ(f.cbBaud->currentText(), "2400");
  EXPECT_EQ(f.cbDBits->currentText(), "8");
  EXPECT_EQ(f.cbSBit->currentText(), "1");
  EXPECT_EQ(f.BaudValue(), 5);
  EXPECT_EQ(f.DataBitsValue(), 4);
  EXPECT_EQ(f.StopBitsValue(), 0);
  EXPECT_EQ(f.sedComPortNum->count(), 0);  // listed from the settings when shown
  EXPECT_EQ(f.sedMakeTimeout->minimum(), 20);
  EXPECT_EQ(f.sedMakeTimeout->maximum(), 600);
  EXPECT_TRUE(f.ValueListEditor1->toolTip().contains("TF_SOURCE_FILES     all sourcefiles separated by space"));
  EXPECT_TRUE(f.LastConfigFile.empty());
  // The template is C: it is coloured as the sources are.
  EXPECT_NE(dynamic_cast<TAdvCSharpMemoStyler*>(f.memoCppTemplate->lexer()), nullptr);
  // Without settings the form's own values stay.
  f.show();
  EXPECT_EQ(f.sedMakeTimeout->value(), 30);
}

// Three instances share one settings file: OK stores page 3, Cancel does not store page 1, so the
// third instance opens on page 3.
TEST_F(FormCppConfig, PageIsKeptOnOkOnly) {
  {
    auto f = Show();
    EXPECT_EQ(f->pcPages->currentIndex(), 0);
    f->pcPages->setCurrentIndex(3);
    f->btOK->click();
    EXPECT_EQ(f->result(), QDialog::Accepted);
  }
  {
    auto f = Show();
    EXPECT_EQ(f->pcPages->currentIndex(), 3);
    f->pcPages->setCurrentIndex(1);
    f->btCancel->click();
    EXPECT_EQ(f->result(), QDialog::Rejected);
  }
  auto f = Show();
  EXPECT_EQ(f->pcPages->currentIndex(), 3);
  int32_t v = 0;
  EXPECT_EQ(ini->ReadInteger(kSetConfigActiveTab, &v), S_OK);
  EXPECT_EQ(v, 3);
}

TEST_F(FormCppConfig, SerialListsSelectByObjectAndTimeOut) {
  {
    auto f = Show();
    EXPECT_EQ(f->sedComPortNum->currentData().toInt(), 1);
    EXPECT_EQ(f->cbBaud->currentText(), "2400");
    EXPECT_EQ(f->sedMakeTimeout->value(), 30);  // nothing stored: the form's value
  }
  // Baud 7 and data bits 3 are list objects, so they select "9600" and "7".
  ini->WriteInteger(msComPort, 42);
  ini->WriteInteger(msComBaud, 7);
  ini->WriteInteger(msComDBits, 3);
  ini->WriteInteger(msComSBit, 1);  // 1.5 stop bits: a list index that matches no entry
  ini->WriteInteger(kSetExecTimeout, 40);
  auto f = Show();
  // A stored port that is not there stays chosen, with the device it stands for.
  EXPECT_EQ(f->sedComPortNum->currentData().toInt(), 42);
  EXPECT_EQ(f->sedComPortNum->currentText().toStdString(), "COM42 (/dev/ttyUSB9)");
  EXPECT_EQ(f->cbBaud->currentText(), "9600");
  EXPECT_EQ(f->cbDBits->currentText(), "7");
  EXPECT_EQ(f->cbSBit->currentIndex(), -1);
  EXPECT_EQ(f->StopBitsValue(), -1);
  EXPECT_EQ(f->sedMakeTimeout->value(), 40);
}

// A hand-edited or old settings file: what lies outside a setting's range shows as if
// nothing were stored, the file keeps it until OK writes what the dialog shows.
TEST_F(FormCppConfig, StoredValuesOutsideTheirRangesShowAsNothingStored) {
  struct Case {
    const char* section;
    const char* key;
    const char* stored;
  } cases[] = {
      {"TARVO_CONNECTION", "ComPort", "-5"},  {"TARVO_CONNECTION", "ComPort", "0"},
      {"TARVO_CONNECTION", "ComPort", "100"}, {"TARVO_CONNECTION", "ComBaud", "99"},
      {"TARVO_CONNECTION", "ComBaud", "-1"},  {"TARVO_CONNECTION", "ComBaud", "16"},
      {"TARVO_CONNECTION", "ComDBits", "5"},  {"TARVO_CONNECTION", "ComDBits", "-4"},
      {"TARVO_CONNECTION", "ComSBit", "3"},   {"TARVO_CONNECTION", "ComSBit", "-1"},
      {"CPPCONFIG", "ExecTimeout", "5"},      {"CPPCONFIG", "ExecTimeout", "601"},
      {"CPPCONFIG", "ExecTimeout", "-30"},    {"CONF", "ActiveTab", "6"},
      {"CONF", "ActiveTab", "-1"},
  };
  // Each case writes a raw string into one key and checks that every control shows its default. It
  // then checks that Cancel leaves the raw string in the file and that OK plus WriteSettings
  // replaces it, and it deletes the key before the next case.
  for (const Case& c : cases) {
    const std::string what = std::string(c.key) + "=" + c.stored;
    ASSERT_EQ(IniWriteStringByKey(ini.Get(), c.section, c.key, c.stored), S_OK);
    {
      auto f = Show();
      EXPECT_EQ(f->sedComPortNum->currentData().toInt(), 1) << what;
      EXPECT_EQ(f->cbBaud->currentText(), "2400") << what;
      EXPECT_EQ(f->cbDBits->currentText(), "8") << what;
      EXPECT_EQ(f->cbSBit->currentText(), "1") << what;
      EXPECT_EQ(f->sedMakeTimeout->value(), 30) << what;
      EXPECT_EQ(f->pcPages->currentIndex(), 0) << what;
      f->btCancel->click();
    }
    std::string kept;
    IniReadStringByKey(ini.Get(), c.section, c.key, "", kept);
    EXPECT_EQ(kept, c.stored) << what << ": the file keeps it";
    {
      auto f = Show();
      f->btOK->click();
      f->WriteSettings(ini.Get());
    }
    IniReadStringByKey(ini.Get(), c.section, c.key, "", kept);
    EXPECT_NE(kept, c.stored) << what << ": OK stores what the dialog showed";
    IniDeleteKey(ini.Get(), c.section, c.key);
  }
  TFormCppConfig f;
  // The page count is the bound of the page setting, so "ActiveTab=6" lies one past the last page.
  EXPECT_EQ(f.pcPages->count(), kConfigPageCount) << "the range of the page setting";
}

TEST_F(FormCppConfig, AuxPageWritesThePortTheTerminalOpens) {
  TPtyPair pty;
  // A pseudo-terminal gives a device that exists; with TF_COM7 set to its slave path, the list
  // shows that path beside COM7.
  env.Set("TF_COM7", pty.SlavePath().c_str());
  auto f = Show();
  const int com7 = f->sedComPortNum->findData(7);
  ASSERT_GE(com7, 0);
  EXPECT_EQ(f->sedComPortNum->itemText(com7).toStdString(), "COM7 (" + pty.SlavePath() + ")");
  f->sedComPortNum->setCurrentIndex(com7);
  f->cbBaud->setCurrentIndex(f->cbBaud->findText("9600"));
  f->cbSBit->setCurrentIndex(f->cbSBit->findText("2"));
  f->sedMakeTimeout->setValue(120);
  f->btOK->click();
  // The values checked below are the entries' objects, not their texts: 9600 stores 7, 8 data bits
  // stores 4 and 2 stop bits stores 2.
  f->WriteSettings(ini.Get());
  int32_t v = 0;
  EXPECT_EQ(ini->ReadInteger(msComPort, &v), S_OK);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(ini->ReadInteger(msComBaud, &v), S_OK);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(ini->ReadInteger(msComDBits, &v), S_OK);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(ini->ReadInteger(msComSBit, &v), S_OK);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(ini->ReadInteger(kSetExecTimeout, &v), S_OK);
  EXPECT_EQ(v, 120);
  // A new instance reads back what was written.
  auto g = Show();
  EXPECT_EQ(g->sedComPortNum->currentData().toInt(), 7);
  EXPECT_EQ(g->cbBaud->currentText(), "9600");
  EXPECT_EQ(g->sedMakeTimeout->value(), 120);
}

// An open terminal or oscilloscope takes the new port when the dialog ends with OK: the
// page says so, and no longer asks the user to leave the view and enter it again.
TEST_F(FormCppConfig, AuxPageSaysAnOpenTerminalTakesTheNewPortAtOnce) {
  auto f = Show();
  ASSERT_EQ(f->pcPages->tabText(0), "Aux");
  std::vector<std::string> shown;
  // Only visible labels count; each of the first two texts must appear exactly once, and the third
  // not at all.
  for (const QLabel* l : f->pcPages->widget(0)->findChildren<QLabel*>())
    if (l->isVisible()) shown.push_back(l->text().toStdString());
  const struct {
    const char* Text;
    bool Shown;
  } rows[] = {
      {"Select the COM Port to use with Oszilliscope and Terminal. Default values are 2400, N, 8, 1", true},
      {"An open Term or Oszi takes a new port at once when this dialog ends with OK.", true},
      {"To activate this settings leave Term or Oszi and enter again!", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(std::count(shown.begin(), shown.end(), r.Text), r.Shown ? 1 : 0) << r.Text;
}

TEST_F(FormCppConfig, VariablesGrid) {
  TFormCppConfig f;
  f.SetVariablesText("A=1\r\nB=x=y\r\nNOVALUE\r\n");
  ASSERT_EQ(f.ValueListEditor1->rowCount(), 3);
  // The second line keeps "x=y" as its value; the third line gets an empty value and comes back as
  // "NOVALUE=".
  EXPECT_EQ(f.VariablesText(), "A=1\r\nB=x=y\r\nNOVALUE=\r\n");
  // A name another row holds is refused.
  f.ValueListEditor1->item(1, 0)->setText("A");
  EXPECT_EQ(f.ValueListEditor1->item(1, 0)->text(), "B");
  f.ValueListEditor1->item(1, 0)->setText("C");
  EXPECT_EQ(f.ValueListEditor1->item(1, 0)->text(), "C");
  f.btAddVariable->click();
  EXPECT_EQ(f.ValueListEditor1->rowCount(), 4);
  EXPECT_EQ(f.VariablesText(), "A=1\r\nC=x=y\r\nNOVALUE=\r\n");  // the empty row is left out
  f.ValueListEditor1->setCurrentCell(0, 0);
  // Removes the current row, row 0, which holds A.
  f.btDeleteVariable->click();
  EXPECT_EQ(f.VariablesText(), "C=x=y\r\nNOVALUE=\r\n");
}

TEST_F(FormCppConfig, SaveAndLoadConfigChangeOnlyTheControls) {
  auto f = Show();
  f->edAVRPath->setText("/opt/avr");
  f->SetVariablesText("V=1\r\n");
  SetMemoText(f->memoMakeAllScript, "make all\r\necho done\r\n");
  SetMemoText(f->memoMakeCleanScript, "make clean\r\n");
  SetMemoText(f->memoMakefile, "all:\r\n\ttrue\r\n");
  const std::string file = dir.File("mine.tfcfg");
  // Save gets the file and load gets an empty name, so only the save button acts.
  f->ChooseConfigFile = [&](bool save) { return save ? file : std::string(); };
  f->btSaveConfig->click();
  EXPECT_EQ(f->LastConfigFile, file);

  // The build reads what the dialog wrote, line ends included.
  ComPtr<IBuild> build;
  NewCppBuild(build.Put());
  ASSERT_EQ(build->LoadConfigFile(WideString(file).Raw()), S_OK);
  EXPECT_EQ(MemoText(f->memoMakeAllScript), "make all\r\necho done\r\n");
  // The build loads the saved file and sees the script split at CR LF into two lines.
  EXPECT_EQ(build->GetMakeAllScript()->Lines(), (std::vector<std::string>{"make all", "echo done"}));

  // Load Config fills the controls and nothing else.
  const std::string before = ReadFileText(dir.File("TarvoFlash/Config") + "/cppprojectui_tests.ini");
  auto g = Show();
  g->ChooseConfigFile = [&](bool save) { return save ? std::string() : file; };
  g->btLoadConfig->click();
  EXPECT_EQ(g->LastConfigFile, file);
  EXPECT_EQ(g->edAVRPath->text(), "/opt/avr");
  EXPECT_EQ(g->VariablesText(), "V=1\r\n");
  EXPECT_EQ(g->memoMakefile->toPlainText(), "all:\n\ttrue\n");
  EXPECT_EQ(ReadFileText(dir.File("TarvoFlash/Config") + "/cppprojectui_tests.ini"), before);

  // A file that does not load leaves everything as it was.
  WriteFileText(dir.File("bad.tfcfg"), "TFCX");
  g->edAVRPath->setText("/keep");
  EXPECT_FALSE(g->LoadConfigFrom(dir.File("bad.tfcfg")));
  EXPECT_EQ(g->edAVRPath->text(), "/keep");
  EXPECT_EQ(g->LastConfigFile, file);
}

TEST_F(FormCppConfig, FailedSaveIsToldAndNotRemembered) {
  auto f = Show();
  std::string told;
  f->ShowMessage = [&](const std::string& t) { told = t; };
  // The folder does not exist, so the write fails and the write-failure reason is shown.
  EXPECT_FALSE(f->SaveConfigTo(dir.File("no/such/folder/x.tfcfg")));
  EXPECT_NE(told.find("cannot be written"), std::string::npos);
  EXPECT_TRUE(f->LastConfigFile.empty());
  // 70,000 characters exceed the 65,534 bytes a text may hold, so the save is refused with the
  // size reason.
  SetMemoText(f->memoMakefile, std::string(70000, 'm'));
  told.clear();
  EXPECT_FALSE(f->SaveConfigTo(dir.File("big.tfcfg")));
  EXPECT_NE(told.find("65,534"), std::string::npos);
  EXPECT_TRUE(f->LastConfigFile.empty());
}

TEST_F(FormCppConfig, BrowseStartsAtTheExpandedPath) {
  TFormCppConfig f;
  env.Set("TF_TEST_AVR", dir.Path().c_str());
  // The preset handed to the picker is the expanded, absolute path; a picker that returns false
  // leaves the edit as it was.
  f.edAVRPath->setText("%TF_TEST_AVR%/tools");
  std::string preset, title;
  f.ChooseFolder = [&](const std::string& t, std::string& path) {
    title = t;
    preset = path;
    path = "/opt/picked";
    return true;
  };
  f.btBrowsePath->click();
  EXPECT_EQ(title, "AVR path");
  EXPECT_EQ(preset, dir.Path() + "/tools");
  EXPECT_EQ(f.edAVRPath->text(), "/opt/picked");
  f.ChooseFolder = [](const std::string&, std::string&) { return false; };
  f.btBrowsePath->click();
  EXPECT_EQ(f.edAVRPath->text(), "/opt/picked");
}

}  // namespace
