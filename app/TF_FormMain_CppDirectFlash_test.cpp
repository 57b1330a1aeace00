// Direct flash from the C/C++ view: the built HEX goes through the flash workflow and the
// real bootloader plug-in into the simulated robot.
#include "TF_FormMain_Cpp_testutil.h"

#include <Qsci/qsciscintilla.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "TF_Application_testutil.h"
#include "TF_Dialogs.h"
#include "TF_FileNameEdit.h"
#include "TF_FormFlashConfig.h"
#include "TestSupport_testutil.h"
#include "WideString.h"
#include "tarvo_testutil.h"
#include "uLogColors.h"

namespace {

class CppDirectFlash : public CppBuild {
 protected:
  std::unique_ptr<tarvo_test::TSimRobot> robot;

  void SetUp() override {
    fs::copy_file(std::string(TF_BIN_DIR) + "/Tarvo.flx", dir / "drivers/Tarvo.flx");
    robot = std::make_unique<tarvo_test::TSimRobot>(std::vector<std::string>{"--memory", dir / "memory.bin"});
    ::setenv("TF_COM7", robot->SlavePath().c_str(), 1);
    CppBuild::SetUp();
  }
  void TearDown() override {
    CppBuild::TearDown();
    robot.reset();
    ::unsetenv("TF_COM7");
    ::unsetenv("TF_HEXFILE");
  }
  // The driver on COM7, as a user sets it up in its dialog.
  void ConfigureDriver() {
    bool done = false;
    TModalWatch watch([&](QWidget* modal) {
      auto* dlg = qobject_cast<TFormFlashConfig*>(modal);
      ASSERT_TRUE(dlg);
      for (int i = 0; i < dlg->SettingCount(); ++i) {
        const std::string caption = BstrToUtf8(dlg->SettingElem(i).Caption);
        if (auto* list = qobject_cast<QComboBox*>(dlg->SettingControl(i)))
          list->setCurrentIndex(list->findText(QString::fromStdString("COM7 (" + robot->SlavePath() + ")")));
        else if (auto* spin = qobject_cast<QSpinBox*>(dlg->SettingControl(i)); spin && caption == "Page flash delay")
          spin->setValue(10);
      }
      dlg->btOk()->click();
      done = true;
    });
    ASSERT_TRUE(form->Execute(acPrgConfig));
    ASSERT_TRUE(done);
  }
  // The robot's memory holds Hex as srecord makes it into a binary image.
  void ExpectFlashed(const std::string& hex) {
    const std::string bin = dir / "robot.bin";
    const std::string cmd = "srec_cat '" + hex + "' -Intel -fill 0x00 -within '" + hex +
                            "' -Intel -range-padding 64 -o '" + bin + "' -Binary";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string image = ReadFile(bin);
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(ReadFile(dir / "memory.bin").substr(0, image.size()), image);
  }
};

TEST_F(CppDirectFlash, MakeAllFlashesTheBuiltProgramIntoTheRobot) {
  ASSERT_EQ(Child<QComboBox>(*form, "cbFlashConfig")->currentText(), "Standard Tarvo Flasher");
  ConfigureDriver();
  MakeProject("#include \"src/Util.h\"\nvolatile int v;\nint main(void) { for (;;) v = twice(v); }\n");
  form->SetTicked(acCppCplDirectFlash, true);
  form->SetTicked(acPrgDifferential, false);
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_TRUE(robot->WaitFor("END 1")) << LogOf(*form);
  const std::string hex = dir / "proj/robot.hex";
  ASSERT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), hex);
  EXPECT_TRUE(Contains(LogOf(*form), "\r\nStarting with flash process now.")) << LogOf(*form);
  EXPECT_TRUE(Contains(LogOf(*form), "\r\nAll Pages flashed !!")) << LogOf(*form);
  // The build's variables were in the environment of the flash too.
  EXPECT_STREQ(std::getenv("TF_PROJECT"), "robot");
  ExpectFlashed(hex);
}

// What a new user meets first: the template's file, built by the real tool chain with
// the default configuration, flashes into the robot.
TEST_F(CppDirectFlash, TheTemplateBuildsAndItsHexFlashes) {
  ConfigureDriver();
  ASSERT_EQ(TabCaptions(), std::vector<std::string>{"new.c"});
  ASSERT_TRUE(Memo()->text().startsWith("#include <tarvo.h>")) << Memo()->text().toStdString();
  fs::create_directories(dir / "proj");
  files.Push(dir / "proj/robot.qprj");
  files.Push(dir / "proj/main.c");
  ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  form->SetTicked(acCppCplDirectFlash, true);
  form->SetTicked(acPrgDifferential, false);
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_TRUE(robot->WaitFor("END 1")) << LogOf(*form);
  EXPECT_TRUE(Contains(LogOf(*form), "\r\nTARVO ready to start")) << LogOf(*form);
  const std::string hex = dir / "proj/robot.hex";
  ExpectFlashed(hex);
  // The configuration saved with the project names the library folder for whoever
  // builds it, not this user's data folder.
  const std::string config = ReadFile(dir / "proj/robot.tfcfg");
  EXPECT_TRUE(Contains(config, "TF_TARVO_LIB_PATH=%TF_PRGDIR%/lib")) << config;
  EXPECT_FALSE(Contains(config, home.DataDir())) << config;
}

// The HEX file of the open project is flashed by hand without a word only while it is
// what the sources build to.
TEST_F(CppDirectFlash, AHexOlderThanItsSourcesOrLeftByAFailedBuildIsFlashedOnlyWhenConfirmed) {
  ConfigureDriver();
  const std::string good = "#include \"src/Util.h\"\nvolatile int v;\nint main(void) { for (;;) v = twice(v); }\n";
  MakeProject(good);
  form->SetTicked(acPrgDifferential, false);
  ASSERT_TRUE(form->Execute(acCppCplMake));
  const std::string hex = dir / "proj/robot.hex";
  ASSERT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), hex) << LogOf(*form);
  TUtcZone utc;
  const timespec built[2] = {{1709626530, 0}, {1709626530, 0}};  // 2024-03-05 08:15:30 UTC
  const std::string newer = "The sources are newer than " + hex + " (2024-03-05 08:15); flash it anyway?";
  const std::string failed =
      "The last build failed: " + hex + " (2024-03-05 08:15) is from an earlier build; flash it anyway?";
  int ends = 0;
  auto flash = [&](int answer) {
    const size_t asked = boxes->Asked().size();
    if (answer != mrNone) boxes->Push(answer);
    ASSERT_TRUE(form->Execute(acPrgFlash));
    if (answer == mrNone) {
      EXPECT_EQ(boxes->Asked().size(), asked) << "no question";
    } else {
      ASSERT_EQ(boxes->Asked().size(), asked + 1);
    }
    if (answer == mrNo) {
      EXPECT_EQ(robot->TakeLines(), std::vector<std::string>{}) << "nothing was sent";
    } else {
      ASSERT_TRUE(robot->WaitFor("END " + std::to_string(++ends))) << LogOf(*form);
      robot->TakeLines();
    }
    ASSERT_TRUE(form->Execute(acCppEdit));  // back from the flash view
  };

  // Just built: no question.
  flash(mrNone);
  // A source saved after the HEX was written.
  ASSERT_EQ(::utimensat(AT_FDCWD, hex.c_str(), built, 0), 0);
  Tabs()->setCurrentIndex(0);
  Memo()->setText(QString::fromStdString(good + "int more;\n"));
  ASSERT_TRUE(form->Execute(acCppFileSave));
  flash(mrNo);
  EXPECT_EQ(boxes->Asked().back().Text, newer);
  EXPECT_EQ(boxes->Asked().back().Type, mtConfirmation);
  // A failed build leaves the old HEX behind: asked again, and Yes flashes it.
  Memo()->setText("int main(void) { return 0 }\n");
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_EQ(::utimensat(AT_FDCWD, hex.c_str(), built, 0), 0);
  flash(mrNo);
  EXPECT_EQ(boxes->Asked().back().Text, failed);
  flash(mrYes);
  EXPECT_EQ(boxes->Asked().back().Text, failed);
  // Built again, and flashed at once by Direct flash without a question.
  Tabs()->setCurrentIndex(0);
  Memo()->setText(QString::fromStdString(good));
  form->SetTicked(acCppCplDirectFlash, true);
  const size_t asked = boxes->Asked().size();
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_TRUE(robot->WaitFor("END " + std::to_string(++ends))) << LogOf(*form);
  EXPECT_EQ(boxes->Asked().size(), asked);
}

// Make builds the files on disk: an edit typed but not saved is not in the HEX, and
// flashing that HEX by hand is asked about.
TEST_F(CppDirectFlash, AHexIsFlashedPastAnEditNotSavedOnlyWhenConfirmed) {
  ConfigureDriver();
  MakeProject("#include \"src/Util.h\"\nvolatile int v;\nint main(void) { for (;;) v = twice(v); }\n");
  form->SetTicked(acPrgDifferential, false);
  ASSERT_TRUE(form->Execute(acCppCplMake));
  const std::string hex = dir / "proj/robot.hex";
  ASSERT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), hex) << LogOf(*form);
  TUtcZone utc;
  // Later than every source: the edit is the only thing the HEX lacks.
  const timespec built[2] = {{2000000000, 0}, {2000000000, 0}};  // 2033-05-18 03:33:20 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, hex.c_str(), built, 0), 0);
  const std::string saved = ReadFile(dir / "proj/main.c");
  Tabs()->setCurrentIndex(0);
  Memo()->SendScintilla(QsciScintilla::SCI_DOCUMENTEND);
  QTest::keyClicks(Memo(), "int more;");
  ASSERT_EQ(ReadFile(dir / "proj/main.c"), saved);
  const std::string question =
      "main.c has changes that are not saved, so " + hex + " (2033-05-18 03:33) does not hold them; flash it anyway?";

  const size_t asked = boxes->Asked().size();
  boxes->Push(mrNo);
  ASSERT_TRUE(form->Execute(acPrgFlash));
  ASSERT_EQ(boxes->Asked().size(), asked + 1);
  EXPECT_EQ(boxes->Asked().back().Text, question);
  EXPECT_EQ(boxes->Asked().back().Type, mtConfirmation);
  EXPECT_EQ(robot->TakeSentPages(), std::vector<int>{}) << "nothing was sent";
  EXPECT_FALSE(Contains(LogOf(*form), "All Pages flashed !!")) << LogOf(*form);

  ASSERT_TRUE(form->Execute(acCppEdit));  // back from the flash view
  boxes->Push(mrYes);
  ASSERT_TRUE(form->Execute(acPrgFlash));
  ASSERT_EQ(boxes->Asked().size(), asked + 2);
  EXPECT_EQ(boxes->Asked().back().Text, question);
  // The robot's first session: the No before it sent nothing.
  ASSERT_TRUE(robot->WaitFor("END 1")) << LogOf(*form);
  EXPECT_TRUE(Contains(LogOf(*form), "All Pages flashed !!")) << LogOf(*form);
  ExpectFlashed(hex);
  // Flashing saved nothing: the edit is still only in the editor.
  EXPECT_EQ(ReadFile(dir / "proj/main.c"), saved);
  EXPECT_TRUE(Memo()->text().endsWith("int more;")) << Memo()->text().toStdString();
}

// A build that fails sends nothing to the robot, says so in the status line, and leads
// to the line that the compiler or the linker names.
TEST_F(CppDirectFlash, AFailedBuildFlashesNothingAndLeadsToItsLine) {
  ConfigureDriver();
  MakeProject("#include \"src/Util.h\"\nvoid motor(int speed);\nint main(void) {\n  motor(twice(1));\n}\n");
  form->SetTicked(acCppCplDirectFlash, true);
  struct Case {
    const char* Main;
    int Line;  // 0-based, where the caret and the mark go
  } cases[] = {
      {nullptr, 3},  // the linker's undefined reference
      {"#include <robot_motor.h>\nint main(void) { return 0; }\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    if (c.Main) {
      Tabs()->setCurrentIndex(0);
      Memo()->setText(c.Main);
    }
    Tabs()->setCurrentIndex(1);
    Child<TFileNameEdit>(*form, "edFileName")->SetFileName("");
    ASSERT_TRUE(form->Execute(acCppCplMake));
    const std::string log = LogOf(*form);
    EXPECT_EQ(Child<QLabel>(*form, "StatusPanel0")->text().toStdString(), "Make failed with exit code 2.") << log;
    EXPECT_TRUE(Contains(log, "\r\nMake failed with exit code 2.")) << log;
    EXPECT_FALSE(Contains(log, "Starting with flash process now.")) << log;
    EXPECT_FALSE(Contains(log, "Flashing file")) << log;
    EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), "");
    EXPECT_EQ(form->ViewMode(), vmCpp + 1);
    EXPECT_EQ(Tabs()->currentIndex(), 0) << log;
    EXPECT_EQ(CaretLine(), c.Line);
    EXPECT_EQ(Marked(c.Line), 1);
  }
  EXPECT_EQ(robot->TakeLines(), std::vector<std::string>{}) << "the robot heard nothing";
}

// A source that was not saved stops Make all before make runs: nothing is built and
// nothing goes to the robot, also with Direct flash.
TEST_F(CppDirectFlash, MakeAllBuildsAndFlashesNothingWhenASourceWasNotSaved) {
  ConfigureDriver();
  const std::string good = "#include \"src/Util.h\"\nvolatile int v;\nint main(void) { for (;;) v = twice(v); }\n";
  const std::string edited = good + "int edited;\n";
  MakeProject(good);
  form->SetTicked(acCppCplDirectFlash, true);
  form->SetTicked(acPrgDifferential, false);
  const std::string main = dir / "proj/main.c", taken = dir / "proj/new.c";
  const std::string theirs = "int someone_elses_work(void) { return 42; }\n";
  WriteFile(taken, theirs);  // a new tab takes this name until it is saved
  struct Case {
    const char* Name;
    bool FullDisk;  // else a new tab whose Save as is cancelled
    std::string Box, Line;
    const std::string& MainAfter;
  } cases[] = {
      {"a full disk", true, "Could not save\r\n" + main + " !!",
       "\r\nFile " + main + " could not be saved: File too large", good},
      {"a cancelled Save as", false, "Not saved\r\n" + taken + "\r\nThe Save as dialog was cancelled.", "", edited},
  };
  Tabs()->setCurrentIndex(0);
  Memo()->setText(QString::fromStdString(edited));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.FullDisk) {
      NewFile("int mine;\n");
      ASSERT_EQ(TabCaptions().back(), "new.c");
    }
    const size_t asked = boxes->Asked().size();
    const size_t logged = LogOf(*form).size();
    {
      std::optional<TFullDiskFor> full;
      if (c.FullDisk) full.emplace(main);
      ASSERT_TRUE(form->Execute(acCppCplMake));
      if (full) {
        EXPECT_EQ(full->Refused(), 1);
      }
    }
    const std::string log = LogOf(*form).substr(logged);
    ASSERT_EQ(boxes->Asked().size(), asked + 1) << log;
    EXPECT_EQ(boxes->Asked().back().Text, c.Box);
    if (!c.Line.empty()) {
      EXPECT_TRUE(Contains(log, c.Line)) << log;
    }
    EXPECT_TRUE(LoggedIn(*form, "\r\nMake all stopped: not every source was saved.", clRed)) << log;
    EXPECT_FALSE(Contains(log, "\r\nMake\r\n")) << "make did not run: " << log;
    EXPECT_FALSE(Contains(log, "Starting with flash process now.")) << log;
    EXPECT_EQ(ReadFile(main), c.MainAfter);
    EXPECT_EQ(ReadFile(taken), theirs);
  }
  EXPECT_EQ(robot->TakeLines(), std::vector<std::string>{}) << "the robot heard nothing";
}

}  // namespace
