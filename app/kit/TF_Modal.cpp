/*
 * Keeps a stack of the log callbacks of runs that pump events from inside their own call. While
 * the stack is non-empty, dialogs are refused, answered without being shown, or opened
 * window-modal instead of running their own loop. TPumpedRun pushes on construction and pops on
 * destruction, so nested runs end in reverse order, and Tell reaches only the innermost one.
 */
#include "TF_Modal.h"

#include <QDialog>
#include <memory>
#include <vector>

namespace {
std::vector<std::function<void(const std::string&)>> g_pumpedRuns;
}

TPumpedRun::TPumpedRun(std::function<void(const std::string& line)> tell) { g_pumpedRuns.push_back(std::move(tell)); }

TPumpedRun::~TPumpedRun() { g_pumpedRuns.pop_back(); }

bool RunPumps() { return !g_pumpedRuns.empty(); }

namespace {
void Tell(const std::string& line) {
  // An empty callback, as the tests pass, drops the line.
  if (g_pumpedRuns.back()) g_pumpedRuns.back()(line);
}
}  // namespace

bool RefusedWhileRunPumps(const std::string& title) {
  if (!RunPumps()) return false;
  Tell("\r\nA flash is running: try \"" + title + "\" again when it has ended.");
  return true;
}

void AnsweredWhileRunPumps(const std::string& question, const std::string& answer) {
  // The log's line is one line, however the box would break the question.
  std::string asked;
  // Each run of CR and LF becomes one space, e.g. "disk.\r\nOverwrite" gives "disk. Overwrite". No
  // space is added at the start or after a space.
  for (char c : question) {
    const bool brk = c == '\r' || c == '\n';
    if (!brk) asked += c;
    else if (!asked.empty() && asked.back() != ' ') asked += ' ';
  }
  Tell("\r\nA flash is running: \"" + asked + "\" was answered " + answer + "; try again when it has ended.");
}

void ShowModal(QDialog* dlg, std::function<void(int result)> done) {
  if (!RunPumps()) {
    // Deletes the dialog when this branch returns, after done has run.
    const std::unique_ptr<QDialog> owned(dlg);
    const int result = dlg->exec();
    if (done) done(result);
    return;
  }
  dlg->setWindowModality(Qt::WindowModal);
  // Tying the connection to dlg ends it with the dialog. deleteLater waits for the event loop, so
  // done can still read the dialog's fields.
  QObject::connect(dlg, &QDialog::finished, dlg, [dlg, done = std::move(done)](int result) {
    dlg->deleteLater();
    if (done) done(result);
  });
  dlg->open();
}
