// Program entry: the application, the main window, the message loop.
#include <QTimer>
#include <memory>

#include "TF_Application.h"
#include "TF_FormAbout.h"
#include "TF_FormMain.h"

int main(int argc, char** argv) {
  TApplication app(argc, argv);
  const TProgramVersion version = ProgramVersion();
  TApplication::setApplicationName(QString::fromStdString(version.ProductName));
  TApplication::setApplicationVersion(QString::fromStdString(version.FileVersion));
  TApplication::setDesktopFileName("TarvoFlash");

  std::unique_ptr<TFormMain> form;
  try {
    form = std::make_unique<TFormMain>();
  } catch (...) {
    app.HandleException(nullptr, nullptr);
    return 1;
  }
  // The build progress window of the C/C++ project is created here once that
  // subsystem is part of the program.
  form->showMaximized();
  const int rc = app.exec();
  form.reset();
  return rc;
}
