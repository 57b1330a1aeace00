#include "TF_Modal.h"

#include <QDialog>
#include <memory>
#include <vector>

namespace {
std::vector<std::function<void(const std::string&)>> g_pumpedRuns;
}

TPumpedRun::TPumpedRun(std::function<void(const std::string& title)> tell) { g_pumpedRuns.push_back(std::move(tell)); }

TPumpedRun::~TPumpedRun() { g_pumpedRuns.pop_back(); }

bool RunPumps() { return !g_pumpedRuns.empty(); }

bool RefusedWhileRunPumps(const std::string& title) {
  if (!RunPumps()) return false;
  if (g_pumpedRuns.back()) g_pumpedRuns.back()(title);
  return true;
}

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
