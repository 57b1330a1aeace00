#include "TF_Modal.h"

#include <QDialog>
#include <memory>

namespace {
int g_pumpedRuns = 0;
}

TPumpedRun::TPumpedRun() { ++g_pumpedRuns; }

TPumpedRun::~TPumpedRun() { --g_pumpedRuns; }

bool RunPumps() { return g_pumpedRuns > 0; }

void ShowModal(QDialog* dlg, std::function<void(int result)> done) {
  if (!RunPumps()) {
    const std::unique_ptr<QDialog> owned(dlg);
    const int result = dlg->exec();
    if (done) done(result);
    return;
  }
  dlg->setWindowModality(Qt::WindowModal);
  QObject::connect(dlg, &QDialog::finished, dlg, [dlg, done = std::move(done)](int result) {
    dlg->deleteLater();
    if (done) done(result);
  });
  dlg->open();
}
