// What a new user meets with the robot itself: both real plug-ins beside the program.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <deque>
#include <filesystem>
#include <memory>

#include "AdvMemo.h"
#include "TF_Application_testutil.h"
#include "TF_CppPrjDataModule.h"
#include "TF_FileNameEdit.h"
#include "TF_FormFlashConfig.h"
#include "TF_FormMain.h"
#include "TF_FormMain_testutil.h"
#include "TF_StatusLog.h"
#include "WideString.h"
#include "tarvo_testutil.h"
#include "uFlashHost.h"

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

}  // namespace
