// The C/C++ build configurations on the real window: the box lists the stored ones and
// loads the chosen one.
#include "TF_FormMain_Cpp_testutil.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <algorithm>
#include <filesystem>

#include "TF_Application_testutil.h"
#include "TF_FormCppConfig.h"
#include "WideString.h"
#include "uCppConfigFile.h"

namespace {

// Configuration files in the configuration folder before the window starts.
class CppConfigs : public CppView {
 protected:
  // Writes the configuration folder before CppView::SetUp starts the window, so the box is filled
  // from these files when the window comes up.
  void SetUp() override {
    fs::create_directories(home.ConfigDir());
    // Each text carries the configuration's name, so Shown() can tell which configuration was
    // loaded.
    for (const char* name : {"alpha", "beta"}) {
      ComPtr<ICppConfig> c;
      NewCppConfig(c.Put());
      TCppConfigTexts t;
      t.AvrPath = std::string("/opt/") + name;
      t.Variables = std::string("WHO=") + name + "\n";
      t.MakeAll = std::string("# all of ") + name + "\n";
      t.MakeClean = std::string("# clean of ") + name + "\n";
      t.Makefile = std::string("# makefile of ") + name + "\n";
      SetConfigTexts(c.Get(), t);
      ASSERT_EQ(c->SaveToFile(WideString(home.ConfigDir() + "/" + name + ".tfcfg").Raw()), S_OK);
    }
    // broken.tfcfg is still listed although it cannot load, while notes.txt lacks the .tfcfg
    // ending and is expected to stay out of the box.
    WriteFile(home.ConfigDir() + "/broken.tfcfg", "not a configuration");
    WriteFile(home.ConfigDir() + "/notes.txt", "");
    CppView::SetUp();
  }
  QComboBox* Combo() const { return Child<QComboBox>(*form, "cbCppConfig"); }
  void Choose(const char* entry) {
    const int i = Combo()->findText(entry);
    ASSERT_GE(i, 0) << entry;
    Combo()->setCurrentIndex(i);
    // setCurrentIndex alone does not emit activated, the signal Qt sends for a user's choice, so
    // it is emitted here by hand.
    emit Combo()->activated(i);
  }
  // The build's texts as the configuration dialog shows them (then cancelled).
  std::string Shown() {
    std::string shown;
    // Runs on the dialog that acCppConfig opens; reject() closes it so nothing is applied.
    TModalWatch watch([&](QWidget* m) {
      auto* dlg = qobject_cast<TFormCppConfig*>(m);
      ASSERT_TRUE(dlg);
      // The "|" separators keep the field order visible, so "/opt/beta|# makefile of beta" also
      // checks that the AVR path comes right before the makefile.
      shown = dlg->edAVRPath->text().toStdString() + "|" + dlg->memoMakefile->toPlainText().toStdString() + "|" +
              dlg->memoMakeAllScript->toPlainText().toStdString() + "|" +
              dlg->memoMakeCleanScript->toPlainText().toStdString() + "|" + dlg->VariablesText();
      dlg->reject();
    });
    EXPECT_TRUE(form->Execute(acCppConfig));
    return shown;
  }
};

TEST_F(CppConfigs, TheBoxListsTheStoredConfigurationsAndLoadsTheChosenOne) {
  std::vector<std::string> listed;
  for (int i = 0; i < Combo()->count(); ++i) listed.push_back(Combo()->itemText(i).toStdString());
  // Sorted because the test does not depend on the order the box lists files in.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"alpha.tfcfg", "beta.tfcfg", "broken.tfcfg"}));
  // The new project has no stored configuration: none is shown as chosen.
  EXPECT_EQ(Combo()->currentIndex(), -1);
  EXPECT_EQ(Combo()->toolTip().toStdString(),
            "Select the configuration to load into the current project.\r\nThe config will be stored in the project "
            "and is used from then on.\r\nYou can edit the project configuration in the c++ config dialog.");
  const std::string before = Shown();
  EXPECT_FALSE(Contains(before, "of beta")) << before;

  Choose("beta.tfcfg");
  const std::string beta = Shown();
  EXPECT_TRUE(Contains(beta, "/opt/beta|# makefile of beta")) << beta;
  EXPECT_TRUE(Contains(beta, "# all of beta")) << beta;
  EXPECT_TRUE(Contains(beta, "# clean of beta")) << beta;
  EXPECT_TRUE(Contains(beta, "WHO=beta")) << beta;
  // A file that does not load changes nothing and says nothing.
  const size_t boxesBefore = boxes->Asked().size();
  Choose("broken.tfcfg");
  EXPECT_EQ(Shown(), beta);
  EXPECT_EQ(boxes->Asked().size(), boxesBefore);

  // Stored with the project, and chosen again when it is opened.
  Choose("beta.tfcfg");
  fs::create_directories(dir / "proj");
  // Queued file dialog answers, used in turn: the project's name first, then a name for the
  // unnamed source tab.
  files.Push(dir / "proj/robot.qprj");
  files.Push(dir / "proj/main.c");
  ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  EXPECT_TRUE(Contains(ReadFile(dir / "proj/robot.qprj"), "PRJCONFIGFILE=beta.tfcfg")) << ReadFile(dir / "proj/robot.qprj");
  EXPECT_TRUE(Contains(ReadFile(dir / "proj/robot.tfcfg"), "# makefile of beta"));
  // Choosing alpha after the save means the reopened project must bring beta back itself instead
  // of keeping the box's last choice.
  Choose("alpha.tfcfg");
  ASSERT_TRUE(form->Execute(acCppPrjClose));
  files.Push(dir / "proj/robot.qprj");
  ASSERT_TRUE(form->Execute(acCppPrjOpen));
  EXPECT_EQ(Combo()->currentText().toStdString(), "beta.tfcfg");
  EXPECT_TRUE(Contains(Shown(), "# makefile of beta"));
}

}  // namespace
