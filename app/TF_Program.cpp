#include "TF_Program.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "TF_Application.h"
#include "TF_Dialogs.h"
#include "TF_FormAbout.h"
#include "TF_FormCompile.h"
#include "FileUtil.h"
#include "crc32.h"
#include "uIniFile.h"
#include "uKLT.h"
#include "uKLTString.h"

namespace {

// Two copies on one data folder each write the settings file when they end, and the last
// one wins. A copy holds this lock for its whole run, so that a second start can say so.
std::unique_ptr<TFileLock> LockDataFolder() {
  if (AppDataDir().empty()) return nullptr;  // no data folder: nothing is shared
  const std::string config = AppConfigDir();
  std::error_code ignored;
  std::filesystem::create_directories(config, ignored);
  return std::make_unique<TFileLock>(config + "/." + std::filesystem::path(ExeName()).filename().string() + ".lock");
}

// True when no other copy runs on the data folder, or the user starts this one anyway.
bool MayStartBeside(const TFileLock* lock, const std::string& product) {
  if (!lock || !lock->HeldElsewhere()) return true;
  const std::string text = FormatEx(
      "%s is already running with the data folder %s. Both copies write their settings there when they end, "
      "and the one that ends last overwrites what the other saved.\n\nStart anyway?",
      product, AppDataDir());
  return MessageDlg(nullptr, text, mtConfirmation, mbYesNo) == mrYes;
}

// Tells the user when the settings cannot be written: the file stays as it was, and this
// run's changes are lost.
void SaveSettingsAtEnd(IIniFileStorage* settings, const std::string& file, bool ask) {
  const HRESULT hr = settings->SaveNow();
  if (SUCCEEDED(hr) || !ask) return;
  const char* why = hr == E_ACCESSDENIED ? "the file cannot be made or replaced there (a read-only folder or medium?)"
                                         : "writing it failed on the way (a full disk?)";
  MessageDlg(nullptr,
             "The settings of this run could not be saved to " + file + ": " + why +
                 ".\n\nThe file keeps the settings it held before.",
             mtError, mbOK);
}

}  // namespace

int RunProgram(TApplication& app, TProgramOptions options) {
  const TProgramVersion version = ProgramVersion();
  TApplication::setApplicationName(QString::fromStdString(version.ProductName));
  TApplication::setApplicationVersion(QString::fromStdString(version.FileVersion));
  TApplication::setDesktopFileName("TarvoFlash");
  // The main window's close ends the program, whatever other windows are still up.
  TApplication::setQuitOnLastWindowClosed(false);

  // A damaged CRC table is told once; the program still starts.
  if (const std::string& crc = Crc32StartupMessage(); !crc.empty()) MessageDlg(nullptr, crc, mtError, mbOK);
  const std::unique_ptr<TFileLock> dataLock = LockDataFolder();
  {
    // A session that ends while the question waits must not wait on it: the signal
    // answers No.
    bool signalled = false;
    app.HandleTermination([&signalled] {
      signalled = true;
      CloseActiveModal();
    });
    const bool start = MayStartBeside(dataLock.get(), version.ProductName);
    if (signalled || !start) {
      app.HandleTermination([] {});
      return 0;
    }
  }

  std::unique_ptr<TFormMain> form;
  // A signal's close still waits: on a question, or on a run that is being stopped.
  bool ending = false;
  // Installed first, so that a session ending during start-up still closes cleanly. An
  // open main window closes as a user closes it, with its save questions, and a running
  // flash or script is stopped first; once the window has closed (or before it is there)
  // the loop ends at once. A second signal while the first close still waits (a question
  // nobody answers) ends every loop, the questions' too: the settings are written, unsaved
  // edits are not. A close the user refuses ends the signal's turn: the next one asks again.
  app.HandleTermination([&form, &ending] {
    const bool again = std::exchange(ending, true);
    if (!again && form && form->isVisible()) {
      form->RequestClose();
      return;
    }
    // A run's code is on the stack below the loop: the end waits for it, so it must stop.
    if (form) form->StopRunsForClose();
    TApplication::exit(0);
  });
  if (!ComCall("TFormMain", [&] { form = std::make_unique<TFormMain>(std::move(options.Window)); }, AppFaultReport())) {
    app.HandleTermination([] {});
    return 1;
  }
  QObject::connect(form.get(), &TFormMain::Closed, &app, [] { TApplication::exit(0); }, Qt::QueuedConnection);
  QObject::connect(form.get(), &TFormMain::CloseRefused, form.get(), [&ending] { ending = false; });
  // The build progress window lives from here to the end; make all shows it.
  auto formCompile = std::make_unique<TFormCompile>();
  SetCompileProgress(formCompile.get());
  int rc = 0;
  if (!ending) {
    form->showMaximized();
    if (options.OnShown) options.OnShown(*form);
    rc = TApplication::exec();
  }
  // The settings object outlives the window, so that a save that fails can be told.
  const auto settings = ComPtr<IIniFileStorage>::QueryFrom(form->Settings());
  const std::string settingsFile = IniFilePath(form->SettingsManager());
  // A signal while the window goes is caught and has nothing left to do but send away the
  // box about a failed save: the settings are being written.
  app.HandleTermination([] { CloseActiveModal(); });
  form.reset();
  // A session's end does not wait on a box: the release says it on stderr.
  if (settings) SaveSettingsAtEnd(settings.Get(), settingsFile, !ending);
  SetCompileProgress(nullptr);
  formCompile.reset();
  return rc;
}
