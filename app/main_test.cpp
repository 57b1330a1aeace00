// The program as a whole, started as its own process from a copy in a temporary folder.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>

#include "TF_Application_testutil.h"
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
