/*
 * Routes every message box through one TMessageRequest. A process-wide hook, when set, answers
 * instead of a box. Otherwise a QMessageBox is built from the request's type, title, text and
 * button flags, and the clicked standard button is mapped back to an mr* result. MessageDlg runs
 * the box modally, while OpenMessageDlg opens it window-modal and reports through a callback. When
 * RunPumps() is true, a question gets its escape answer without a box and without asking the hook.
 */
#include "TF_Dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <utility>

#include "TF_Modal.h"

namespace {

// A function-local static built on first use; an empty hook means real boxes are shown.
TMessageHook& Hook() {
  static TMessageHook hook;
  return hook;
}

const char* TypeTitle(TMsgDlgType type) {
  switch (type) {
    case mtWarning: return "Warning";
    case mtError: return "Error";
    case mtConfirmation: return "Confirm";
    case mtInformation: break;
  }
  return "Information";
}

QMessageBox::Icon TypeIcon(TMsgDlgType type) {
  switch (type) {
    case mtWarning: return QMessageBox::Warning;
    case mtError: return QMessageBox::Critical;
    case mtConfirmation: return QMessageBox::Question;
    case mtInformation: break;
  }
  return QMessageBox::Information;
}

// The answer for a box closed without a button: Cancel wins over No, and OK is the fallback. For
// example, mbYesNoCancel gives mrCancel, mbYesNo gives mrNo, and mbOK gives mrOk.
int EscapeResult(unsigned buttons) {
  if (buttons & mbCancel) return mrCancel;
  if (buttons & mbNo) return mrNo;
  return mrOk;
}

struct Btn {
  unsigned flag;
  QMessageBox::StandardButton std;
  int result;
};
// The table's order is the order in which buttons are added, Yes, No, OK, Cancel, so it also
// decides which button is the default when none is named.
const Btn kButtons[] = {{mbYes, QMessageBox::Yes, mrYes},
                        {mbNo, QMessageBox::No, mrNo},
                        {mbOK, QMessageBox::Ok, mrOk},
                        {mbCancel, QMessageBox::Cancel, mrCancel}};

void FillBox(QMessageBox& box, const TMessageRequest& r) {
  QString shown = QString::fromStdString(r.Text);
  // Windows line breaks become plain newlines, and the plain-text format shows any markup in the
  // message literally.
  shown.replace("\r\n", "\n");
  box.setIcon(TypeIcon(r.Type));
  box.setWindowTitle(QString::fromStdString(r.Title.empty() ? TypeTitle(r.Type) : r.Title));
  box.setText(shown);
  box.setTextFormat(Qt::PlainText);
  bool first = true;
  for (const Btn& b : kButtons) {
    if (!(r.Buttons & b.flag)) continue;
    QPushButton* pb = box.addButton(b.std);
    // With a DefaultButton, only its flag matches. Without one, the first button added becomes the
    // default, so mbYesNo makes Yes the default.
    if (r.DefaultButton ? b.flag == r.DefaultButton : first) box.setDefaultButton(pb);
    first = false;
  }
}

int ResultOf(const QMessageBox& box, unsigned buttons) {
  QAbstractButton* clicked = box.clickedButton();
  // No clicked button means the box was closed another way, such as Escape or the title bar, so
  // the escape result applies. A standard button missing from the table is treated the same way.
  if (!clicked) return EscapeResult(buttons);
  const auto std = box.standardButton(clicked);
  for (const Btn& b : kButtons)
    if (b.std == std) return b.result;
  return EscapeResult(buttons);
}

}  // namespace

TMessageHook SetMessageHook(TMessageHook hook) { return std::exchange(Hook(), std::move(hook)); }

int MessageDlg(QWidget* parent, const std::string& text, TMsgDlgType type, unsigned buttons,
               const std::string& title, unsigned defaultButton) {
  // Zero buttons means OK only. A default that is not among the buttons is dropped to 0, which
  // makes FillBox pick the first button.
  if (buttons == 0) buttons = mbOK;
  if (!(buttons & defaultButton)) defaultButton = 0;
  const TMessageRequest r{text, title, type, buttons, defaultButton};
  // A question's box would need a loop of its own, which holds the run; its caller needs
  // the answer now. The answer a closed box gives leaves everything as it was: the user
  // is not asked, so neither is the hook that stands for the user.
  if (buttons != mbOK && RunPumps()) {
    const int answer = EscapeResult(buttons);
    AnsweredWhileRunPumps(text, answer == mrCancel ? "Cancel" : answer == mrNo ? "No" : "OK");
    return answer;
  }
  // The hook receives the normalised buttons and default, not the caller's raw values.
  if (Hook()) return Hook()(r);
  // A box that only tells has no answer to wait for.
  if (buttons == mbOK && RunPumps()) {
    OpenMessageDlg(parent, text, type, buttons, {}, title);
    return mrOk;
  }
  QMessageBox box(parent);
  FillBox(box, r);
  box.exec();
  return ResultOf(box, buttons);
}

QMessageBox* OpenMessageDlg(QWidget* parent, const std::string& text, TMsgDlgType type, unsigned buttons,
                            std::function<void(int result)> done, const std::string& title) {
  // This request has no DefaultButton, so the first button added is always the default.
  if (buttons == 0) buttons = mbOK;
  const TMessageRequest r{text, title, type, buttons};
  if (Hook()) {
    const int result = Hook()(r);
    // With a hook, done runs synchronously inside this call, before nullptr is returned.
    if (done) done(result);
    return nullptr;
  }
  auto* box = new QMessageBox(parent);
  FillBox(*box, r);
  // The box frees itself once closed, and the finished handler has the box as its context, so the
  // handler goes when the box does.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  QObject::connect(box, &QMessageBox::finished, box, [box, buttons, done = std::move(done)] {
    if (done) done(ResultOf(*box, buttons));
  });
  box->open();
  return box;
}

bool CloseActiveModal() {
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal) return false;
  // A QDialog is rejected, so its exec() returns Rejected; any other modal widget is simply
  // closed.
  if (auto* d = qobject_cast<QDialog*>(modal))
    d->reject();
  else
    modal->close();
  return true;
}
