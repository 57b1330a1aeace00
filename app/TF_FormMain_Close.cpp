// The main window's runs and its close: the jobs that pump its messages, the start timer,
// and the close with its boxes about a run that goes on.
#include "TF_FormMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QMessageBox>
#include <QShowEvent>
#include <QTimer>
#include <QTimerEvent>
#include "TF_Application.h"
#include "TF_Dialogs.h"
#include "TF_FileNameEdit.h"
#include "uFlashHost.h"
#include "uIniFile.h"
#include "uKLT.h"

// ---------------------------------------------------------------------------------------
// Runs that pump messages

void TFormMain::BeginRun(TRunKind kind) {
  m_jobs.Begin(kind);
  if (kind == rkFlash) SetTicked(acPrgFlash, true);
  UpdateActions();
  EachPart([](TViewPart& p) { p.JobsChanged(); });
}

void TFormMain::EndRun(TRunKind kind) {
  m_jobs.End(kind);
  if (m_destroying) return;
  if (kind == rkFlash && !IsRunning(rkFlash)) SetTicked(acPrgFlash, false);
  UpdateActions();
  EachPart([](TViewPart& p) { p.JobsChanged(); });
  WithdrawCloseQuestion();
  // The close asked for during the run happens once the run's code has left the stack.
  if (m_closePending && !IsRunning()) QTimer::singleShot(0, this, [this] { RequestClose(); });
}

// ---------------------------------------------------------------------------------------
// Showing, the start timer, closing

void TFormMain::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  if (m_shown) return;
  m_shown = true;
  m_startTimer = startTimer(100);
  SetViewMode(vmCpp);
}

void TFormMain::timerEvent(QTimerEvent* e) {
  if (e->timerId() != m_startTimer) {
    QMainWindow::timerEvent(e);
    return;
  }
  killTimer(m_startTimer);
  m_startTimer = 0;
  CheckVersionOnStart();
  m_startUpDone = true;
}

void TFormMain::CheckVersionOnStart() {
  std::string stored;
  const HRESULT hr = m_settings ? IniReadStringByKey(m_settings.Get(), "MISC", "Version", "", stored) : S_FALSE;
  if (hr != S_OK || stored != GetFileVersionStr()) Execute(acHlpHistory);
  Execute(acCppEdit);
  m_edFileName->CaretToEnd();
}

bool TFormMain::CloseQuery() {
  if (IsRunning()) {
    // The run's code is still on the stack below this close: freeing the window now
    // would pull the objects from under it.
    AskCloseDuringRun();
    return false;
  }
  for (auto& p : m_parts)
    if (!p->CloseQuery()) return false;
  return true;
}

// The run is below this close on the stack: a box with a loop of its own would hold it,
// so the boxes here return at once and the run goes on while they wait.
void TFormMain::AskCloseDuringRun() {
  // A box answered No is hidden until it goes.
  if (m_closeQuestion && m_closeQuestion->isVisible()) {
    m_closeQuestion->raise();
    return;
  }
  if (IsRunning(rkFlash) && (ActiveCapabilities() & fcCancel)) {
    m_closeQuestion = OpenMessageDlg(
        this, "A flash is running.\r\nBreak it and close Tarvo Flash when it has stopped?", mtConfirmation,
        mbYesNo, [this](int answer) {
          m_closeQuestion = nullptr;
          if (answer != mrYes) return;
          m_closePending = true;
          if (IsRunning(rkFlash)) {
            if (ComPtr<IFlashDriver> d = ActiveDriver()) d->Cancel();
          } else if (!IsRunning()) {
            // It ended while the question waited.
            QTimer::singleShot(0, this, [this] { RequestClose(); });
          }
        });
    AskedCloseAbout(rkFlash, true);
    return;
  }
  for (auto& p : m_parts)
    for (TRunKind kind : {rkBuild, rkScript, rkFormEvent}) {
      if (!IsRunning(kind)) continue;
      auto answered = std::make_shared<bool>(false);
      auto stopping = [this, answered] {
        *answered = true;
        m_closeQuestion = nullptr;
        m_closePending = true;
        if (!IsRunning()) QTimer::singleShot(0, this, [this] { RequestClose(); });
      };
      if (!p->OfferStopForClose(kind, stopping)) continue;
      // An answer that comes later comes from the part's box, open over the window now.
      if (!*answered) {
        m_closeQuestion = QApplication::activeModalWidget();
        AskedCloseAbout(kind, true);
      }
      return;
    }
  const TRunKind kind = m_jobs.Holder(jhTurn).value_or(rkFlash);
  m_closeQuestion = OpenMessageDlg(this,
                                   std::string("Tarvo Flash cannot close while a ") + RunKindName(kind) +
                                       " is running.\r\nPlease wait until it has finished, then close the window again.",
                                   mtInformation, mbOK, [this](int) { m_closeQuestion = nullptr; });
  AskedCloseAbout(kind, false);
}

void TFormMain::AskedCloseAbout(TRunKind kind, bool closes) {
  m_closeQuestionAbout = kind;
  m_closeQuestionCloses = closes;
}

// A question about a run that has ended is no longer true: it goes unanswered, and the
// close it offered goes on as though no run had been.
void TFormMain::WithdrawCloseQuestion() {
  if (!m_closeQuestion || !m_closeQuestion->isVisible() || IsRunning(m_closeQuestionAbout)) return;
  QWidget* box = m_closeQuestion;
  m_closeQuestion = nullptr;
  if (auto* d = qobject_cast<QDialog*>(box)) QObject::disconnect(d, &QDialog::finished, nullptr, nullptr);
  box->hide();
  box->deleteLater();
  if (m_closeQuestionCloses) QTimer::singleShot(0, this, [this] { close(); });
}

void TFormMain::StopRunsForClose() {
  if (IsRunning(rkFlash) && (ActiveCapabilities() & fcCancel)) acPrgBreakExecute();
  // A script may never end by itself; a build's part decides whether make may finish.
  for (TRunKind kind : {rkBuild, rkScript, rkFormEvent})
    if (IsRunning(kind)) EachPart([kind](TViewPart& p) { p.StopForClose(kind); });
}

void TFormMain::RequestClose() {
  if (IsRunning()) {
    m_closePending = true;
    StopRunsForClose();
    // A box that a run shows (a script's, the flash's question before it sends) waits for
    // an answer: Cancel.
    if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
    return;
  }
  // A modal dialog's loop is on the stack: it goes first, and the close follows once
  // that loop has returned. A modal window that will not go is left to the user.
  if (CloseActiveModal()) {
    if (++m_closeRetries <= 100) QTimer::singleShot(10, this, [this] { RequestClose(); });
    return;
  }
  m_closeRetries = 0;
  m_closePending = false;
  if (!close()) emit CloseRefused();
}

void TFormMain::closeEvent(QCloseEvent* e) {
  if (CloseQuery()) {
    m_closePending = false;
    e->accept();
    // The program's other windows go with it, and the program ends.
    CloseOtherWindows(this);
    emit Closed();
  } else {
    e->ignore();
  }
}
