// The C/C++ view end to end with make and the AVR tool chain: a project made, saved,
// reopened and built from the window's actions, make clean, and the failures told.
#include "TF_FormMain_Cpp_testutil.h"

#include <QAction>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolBar>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "TF_Application_testutil.h"
#include "TF_Application.h"
#include "TF_Dialogs.h"
#include "TF_FileNameEdit.h"
#include "TF_FormMain_testutil.h"
#include "TF_ScriptWait_testutil.h"

namespace {

TEST_F(CppBuild, AProjectMadeSavedReopenedAndBuiltFeedsTheFlashFile) {
  // The template's new file is replaced by the project's own.
  MakeProject("#include \"src/Util.h\"\nint main(void) { return twice(3); }\n");
  const std::string qprj = ReadFile(dir / "proj/robot.qprj");
  EXPECT_TRUE(Contains(qprj, "main.c")) << qprj;
  EXPECT_TRUE(Contains(qprj, "src/Util.c")) << qprj;
  ASSERT_TRUE(FileExists(dir / "proj/robot.tfcfg"));
  EXPECT_TRUE(Contains(ReadFile(dir / "proj/robot.tfcfg"), "MCU = atmega8"));
  EXPECT_EQ(TreeFiles(), (std::vector<std::string>{"main.c", "Util.c"}));
  EXPECT_TRUE(Contains(form->windowTitle().toStdString(), "[robot.qprj]"));

  // Closed with the program and reopened at the next start.
  Close();
  boxes->Push(mrYes);  // "Open last used project robot.qprj?"
  Open();
  ASSERT_FALSE(boxes->Asked().empty());
  EXPECT_EQ(boxes->Asked().back().Text, "Open last used project robot.qprj?");
  EXPECT_EQ(TreeFiles(), (std::vector<std::string>{"main.c", "Util.c"}));
  EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "Util.c"}));
  EXPECT_TRUE(form->Action(acCppCplClean)->isEnabled());

  // An older program's HEX file in the folder is not the one that is flashed.
  WriteFile(dir / "proj/aaa.hex", ":00000001FF\n");
  ASSERT_TRUE(form->Execute(acCppCplMake));
  const std::string log = LogOf(*form);
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), dir / "proj/robot.hex") << log;
  EXPECT_TRUE(FileExists(dir / "proj/robot.hex")) << log;
  EXPECT_TRUE(Contains(log, "\r\n" + (dir / "proj/robot.hex") + "\r\nis set as default flash file.\r\nUse program button"))
      << log;
  ASSERT_TRUE(form->Execute(acCppCplClean));
  EXPECT_FALSE(FileExists(dir / "proj/robot.hex"));
}

// Make all pumps the window's messages while make runs: what the build holds (the
// project, the flash file it sets at its end) and Flash wait until it has ended, so the
// program it made is the one set and flashed.
TEST_F(CppBuild, WhileMakeAllRunsSaveProjectAsFlashAndTheFlashFileWait) {
  MakeProject("int main(void) { return 0; }\n");
  fs::create_directories(dir / "prj2");
  files.Push(dir / "prj2/robot2.qprj");  // for a Save project as that should not come
  struct TDuring {
    bool Seen = false, SaveAsEnabled = true, SavedAs = true, FlashEnabled = true, Flashed = true, FileBoxEnabled = true;
  };
  auto during = std::make_shared<TDuring>();
  QPointer<TFormMain> window(form.get());
  When([window] { return window && window->IsRunning(rkBuild); },
       [window, during] {
         if (!window || !window->IsRunning(rkBuild)) return;
         during->Seen = true;
         during->SaveAsEnabled = window->Action(acCppPrjSaveAs)->isEnabled();
         during->SavedAs = window->Execute(acCppPrjSaveAs);
         during->FlashEnabled = window->Action(acPrgFlash)->isEnabled();
         during->Flashed = window->Execute(acPrgFlash);
         during->FileBoxEnabled = Child<TFileNameEdit>(*window, "edFileName")->isEnabled();
         if (const char* shots = std::getenv("TF_SCREENSHOT")) window->grab().save(QString("%1-make-all.png").arg(shots));
       },
       [] { ADD_FAILURE() << "waited in vain for Make all to run"; });
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_TRUE(during->Seen) << LogOf(*form);
  EXPECT_FALSE(during->SaveAsEnabled);
  EXPECT_FALSE(during->SavedAs);
  EXPECT_FALSE(during->FlashEnabled);
  EXPECT_FALSE(during->Flashed);
  EXPECT_FALSE(during->FileBoxEnabled);
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), dir / "proj/robot.hex") << LogOf(*form);
  EXPECT_TRUE(Contains(form->windowTitle().toStdString(), "[robot.qprj]")) << form->windowTitle().toStdString();
  EXPECT_FALSE(FileExists(dir / "prj2/robot2.qprj"));
  // Once it has ended everything is back.
  EXPECT_TRUE(form->Action(acCppPrjSaveAs)->isEnabled());
  EXPECT_TRUE(form->Action(acPrgFlash)->isEnabled());
  EXPECT_TRUE(Child<TFileNameEdit>(*form, "edFileName")->isEnabled());
}

// A script form's event clicked while make runs would run inside the build's wait and
// hold it: it runs once the build has ended.
TEST_F(CppBuild, AFormsEventDuringMakeAllRunsWhenTheBuildHasEnded) {
  MakeProject("int main(void) { return 0; }\n");
  ASSERT_TRUE(RunScriptWithForm(*form, kFormScript, kFormMarkup));
  QPointer<QLabel> label = Child<QLabel>(*ScriptForm(), "Label1");
  auto clicked = std::make_shared<bool>(false);
  QPointer<TFormMain> window(form.get());
  When([window] { return window && window->IsRunning(rkBuild); },
       [window, clicked] {
         if (!window || !window->IsRunning(rkBuild) || !ScriptForm()) return;
         Child<QPushButton>(*ScriptForm(), "Go")->click();
         *clicked = true;
       });
  ASSERT_TRUE(form->Execute(acCppEdit));
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_TRUE(*clicked) << "the click came while make ran";
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), "Nothing yet") << "no event ran during the build";
  EXPECT_TRUE(Contains(LogOf(*form), "\r\nevent function OnGo will run when the build has ended\r\n"))
      << LogOf(*form);
  EXPECT_TRUE(WaitFor([&] { return label && label->text() == "Clicked Go"; })) << "OnGo after the build";
}

TEST_F(CppBuild, AnErrorOpensItsFileAtItsLineAndAWarningAloneIsNotJumpedTo) {
  MakeProject("#include \"src/Util.h\"\nint main(void) {\n  int unused;\n  return twice(3);\n}\n");
  // A warning alone: the build succeeds and the editor stays where it was.
  Tabs()->setCurrentIndex(1);
  ASSERT_TRUE(form->Execute(acCppCplMake));
  EXPECT_EQ(Tabs()->currentIndex(), 1) << LogOf(*form);
  EXPECT_TRUE(Contains(LogOf(*form), "warning")) << LogOf(*form);

  // An error in the header that both sources include.
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName("");
  WriteFile(dir / "proj/src/Util.h", "int twice(int x);\nint broken(void) { return nothing; }\n");
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_EQ(Memo()->Source() != nullptr, true);
  EXPECT_EQ(TabCaptions().back(), "Util.h") << LogOf(*form);
  EXPECT_EQ(Tabs()->currentIndex(), Tabs()->count() - 1);
  EXPECT_EQ(CaretLine(), 1);
  EXPECT_EQ(Marked(1), 1);
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), "") << "a failed build sets no flash file";
}

TEST_F(CppBuild, HostileMemberNamesAreRefusedAndAHostileFolderBuilds) {
  const std::string hostile = dir / "it's $(shell touch pwned) dir";
  fs::create_directories(hostile + "/src");
  ASSERT_TRUE(form->Execute(acCppPrjNew));
  NewFile("int main(void) { return 0; }\n");
  files.Push(hostile + "/robot.qprj");
  files.Push(hostile + "/main.c");
  ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  ASSERT_TRUE(form->Execute(acCppCplMake));
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), hostile + "/robot.hex") << LogOf(*form);
  EXPECT_FALSE(FileExists(hostile + "/pwned"));

  // A member whose name make would read as code: refused, nothing run.
  NewFile("int x;\n");
  files.Push(hostile + "/$(shell touch pwned2).c");
  ASSERT_TRUE(form->Execute(acCppPrjSave));
  ::unlink((hostile + "/robot.hex").c_str());
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName("");
  ASSERT_TRUE(form->Execute(acCppCplMake));
  EXPECT_FALSE(FileExists(hostile + "/pwned2"));
  EXPECT_FALSE(FileExists(hostile + "/robot.hex")) << LogOf(*form);
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), "");
}

// Save project as refuses a name that make all would refuse, and asks again; a folder
// make all takes is taken.
TEST_F(CppBuild, SaveAsRefusesANameMakeCannotBuildAndAsksAgain) {
  const std::string folder = dir / "my robots";
  fs::create_directories(folder);
  ASSERT_TRUE(form->Execute(acCppPrjNew));
  NewFile("int main(void) { return 0; }\n");
  const std::string refusal =
      "The project name \"robot two\" cannot be built: use only letters, digits and _ - . + / in names given to make!";
  // Refused, then the dialog again, cancelled: nothing is written and nothing opens.
  files.Push(folder + "/robot two");
  files.Push("");
  ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  ASSERT_EQ(boxes->Asked().size(), 1u);
  EXPECT_EQ(boxes->Asked()[0].Text, refusal);
  EXPECT_EQ(files.Asked.size(), 2u);
  EXPECT_FALSE(FileExists(folder + "/robot two.qprj"));
  EXPECT_FALSE(FileExists(folder + "/robot two.tfcfg"));
  EXPECT_TRUE(Contains(form->windowTitle().toStdString(), "[Project1.qprj]")) << form->windowTitle().toStdString();
  EXPECT_FALSE(form->Action(acCppCplClean)->isEnabled());

  // Refused again, then a good name in the same folder: saved and built.
  files.Push(folder + "/robot two.qprj");
  files.Push(folder + "/robot_two.qprj");
  files.Push(folder + "/main.c");
  ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  ASSERT_EQ(boxes->Asked().size(), 2u);
  EXPECT_EQ(boxes->Asked()[1].Text, refusal);
  EXPECT_FALSE(FileExists(folder + "/robot two.qprj"));
  ASSERT_TRUE(FileExists(folder + "/robot_two.qprj"));
  EXPECT_TRUE(Contains(form->windowTitle().toStdString(), "[robot_two.qprj]")) << form->windowTitle().toStdString();
  ASSERT_TRUE(form->Execute(acCppCplMake));
  EXPECT_EQ(boxes->Asked().size(), 2u);
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), folder + "/robot_two.hex") << LogOf(*form);
}

// A project named so by another program is still refused where make would get its name.
TEST_F(CppBuild, AProjectNamedElsewhereThatMakeCannotBuildIsRefusedAtMakeAll) {
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName("");
  fs::create_directories(dir / "proj");
  WriteFile(dir / "proj/main.c", "int main(void) { return 0; }\n");
  WriteFile(dir / "proj/robot two.qprj", "PRJVERSION=1.1.4.29\r\nPRJSRCFILECNT=1\r\nPRJSRCFILE000=main.c\r\n");
  files.Push(dir / "proj/robot two.qprj");
  ASSERT_TRUE(form->Execute(acCppPrjOpen));
  ASSERT_TRUE(Contains(form->windowTitle().toStdString(), "[robot two.qprj]")) << form->windowTitle().toStdString();
  // Its own name saves as it was: the refusal is for names picked in the dialog.
  ASSERT_TRUE(form->Execute(acCppPrjSave));
  const size_t asked = boxes->Asked().size();
  ASSERT_TRUE(form->Execute(acCppCplMake));
  EXPECT_EQ(boxes->Asked().size(), asked);
  EXPECT_TRUE(Contains(LogOf(*form), "\r\nThe project name \"robot two\" cannot be built: use only letters, digits "
                                     "and _ - . + / in names given to make!"))
      << LogOf(*form);
  EXPECT_FALSE(FileExists(dir / "proj/makefile"));
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), "");
}

// The hint of Make all without a saved project names entries that are enabled on screen
// as it shows, and doing what it says builds.
TEST_F(CppBuild, TheHintOfMakeWithoutAProjectLeadsToABuild) {
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_FALSE(boxes->Asked().empty());
  const std::string hint = boxes->Asked().back().Text;
  std::vector<std::string> named;
  for (size_t from = hint.find('"'); from != std::string::npos; from = hint.find('"', from + 1)) {
    const size_t to = hint.find('"', from + 1);
    ASSERT_NE(to, std::string::npos) << hint;
    named.push_back(hint.substr(from + 1, to - from - 1));
    from = to;
  }
  ASSERT_EQ(named, (std::vector<std::string>{"Save project as...", "Open project...", "Make all"})) << hint;
  auto enabledOnScreen = [&](const std::string& name) {
    auto is = [&](QAction* a) { return a->text().remove('&').toStdString() == name && a->isVisible() && a->isEnabled(); };
    for (QAction* m : form->menuBar()->actions())
      if (m->menu())
        for (QAction* a : m->menu()->actions())
          if (is(a)) return true;
    for (QToolBar* bar : form->findChildren<QToolBar*>())
      if (bar->isVisible())
        for (QAction* a : bar->actions())
          if (is(a)) return true;
    return false;
  };
  for (const std::string& name : named) EXPECT_TRUE(enabledOnScreen(name)) << name;

  fs::create_directories(dir / "proj");
  files.Push(dir / "proj/robot.qprj");
  files.Push(dir / "proj/main.c");
  ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  const size_t asked = boxes->Asked().size();
  ASSERT_TRUE(form->Execute(acCppCplMake));
  EXPECT_EQ(boxes->Asked().size(), asked) << boxes->Asked().back().Text;
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), dir / "proj/robot.hex") << LogOf(*form);
}

TEST_F(CppBuild, MakeCleanNeedsAnOpenProjectAndRemovesWhatMakeBuilt) {
  ASSERT_FALSE(form->Action(acCppCplClean)->isEnabled());
  MakeProject("#include \"src/Util.h\"\nint main(void) { return twice(3); }\n");
  ASSERT_TRUE(form->Action(acCppCplClean)->isEnabled());
  ASSERT_TRUE(form->Execute(acCppCplMake));
  auto built = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir / "proj")) {
      const std::string ext = e.path().extension().string();
      if (ext == ".o" || ext == ".hex" || ext == ".elf") found.push_back(e.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> before = built();
  EXPECT_NE(std::find(before.begin(), before.end(), "robot.hex"), before.end()) << LogOf(*form);
  EXPECT_NE(std::find(before.begin(), before.end(), "main.o"), before.end()) << LogOf(*form);
  ASSERT_TRUE(form->Execute(acCppCplClean));
  EXPECT_EQ(built(), std::vector<std::string>{}) << LogOf(*form);
  EXPECT_TRUE(FileExists(dir / "proj/main.c"));
  EXPECT_FALSE(form->IsRunning());
  ASSERT_TRUE(form->Execute(acCppPrjClose));
  EXPECT_FALSE(form->Action(acCppCplClean)->isEnabled());
}

TEST_F(CppBuild, AFailedCleanIsReportedAndTheWindowGoesOn) {
  const TWorkDir work(dir.Path());  // where the exception report lands
  MakeProject("int main(void) { return 0; }\n");
  NewFile("int x;\n");
  files.Push(dir / "proj/$(shell touch pwned).c");  // a name make would run: refused
  ASSERT_TRUE(form->Execute(acCppPrjSave));
  auto* app = static_cast<TApplication*>(QCoreApplication::instance());
  const int exceptions = app->ExceptionCount();
  // As the user does it: the toolbar's button.
  QWidget* button = Child<QToolBar>(*form, "tbCpp")->widgetForAction(form->Action(acCppCplClean));
  ASSERT_TRUE(button);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(app->ExceptionCount(), exceptions + 1);
  ASSERT_FALSE(boxes->Asked().empty());
  EXPECT_EQ(boxes->Asked().back().Title, "Tarvo Flash - unexpected error");
  EXPECT_TRUE(Contains(boxes->Asked().back().Text, "Make clean failed")) << boxes->Asked().back().Text;
  EXPECT_FALSE(FileExists(dir / "proj/pwned"));
  // The run is over: the window takes the next build and closes.
  EXPECT_FALSE(form->IsRunning());
  for (TActionId id : {acCppCplMake, acCppCplClean, acCppConfig, acCppPrjOpen})
    EXPECT_TRUE(form->Action(id)->isEnabled()) << ActionName(id);
}

}  // namespace

// A teacher who does not read the log still sees why the build failed: the status bar
// tells it whole at the window's default size, and cut with its whole text as tooltip
// where the window is narrower.
TEST_F(CppBuild, AFailedMakeIsToldWholeInTheStatusBar) {
  MakeProject("int main(void) { return nothing; }\n");
  ASSERT_TRUE(ResizeShown(*form, 887, 581));  // the window's size before it is maximised
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_EQ(Child<QLabel>(*form, "StatusPanel0")->text().toStdString(), "Make failed with exit code 2.")
      << LogOf(*form);
  EXPECT_TRUE(DrawsWholeStatus(*form, 0));
  ASSERT_TRUE(ResizeShown(*form, form->minimumWidth(), form->minimumHeight()));
  EXPECT_TRUE(DrawsStatusCutWithTip(*form, 0));
  ASSERT_TRUE(ResizeShown(*form, 887, 581));
  EXPECT_TRUE(DrawsWholeStatus(*form, 0));
}
