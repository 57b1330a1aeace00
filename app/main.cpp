// Program entry: the application, the main window, the message loop.
#include <QTimer>
#include <memory>

#include "TF_Application.h"
#include "TF_FormAbout.h"
#include "TF_FormCompile.h"
#include "TF_Dialogs.h"
#include "TF_FormMain.h"
#include "crc32.h"

int main(int argc, char** argv) {
  TApplication::CatchTerminationSignals();
  TApplication app(argc, argv);
  const TProgramVersion version = ProgramVersion();
  TApplication::setApplicationName(QString::fromStdString(version.ProductName));
  TApplication::setApplicationVersion(QString::fromStdString(version.FileVersion));
  TApplication::setDesktopFileName("TarvoFlash");

  // A damaged CRC table is told once; the program still starts.
  if (const std::string& crc = Crc32StartupMessage(); !crc.empty()) MessageDlg(nullptr, crc, mtError, mbOK);

  std::unique_ptr<TFormMain> form;
  // Installed first, so that a session ending during start-up still closes cleanly.
  app.HandleTermination([&form] {
    if (form) form->RequestClose();
  });
  if (!ComCall("TFormMain", [&form] { form = std::make_unique<TFormMain>(); }, AppFaultReport())) return 1;
  // The build progress window lives from here to the end; make all shows it.
  auto formCompile = std::make_unique<TFormCompile>();
  SetCompileProgress(formCompile.get());
  form->showMaximized();
  const int rc = app.exec();
  form.reset();
  SetCompileProgress(nullptr);
  formCompile.reset();
  return rc;
}
