#include "TF_Dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <utility>

namespace {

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

int EscapeResult(unsigned buttons) {
  if (buttons & mbCancel) return mrCancel;
  if (buttons & mbNo) return mrNo;
  return mrOk;
}

}  // namespace

TMessageHook SetMessageHook(TMessageHook hook) { return std::exchange(Hook(), std::move(hook)); }

int MessageDlg(QWidget* parent, const std::string& text, TMsgDlgType type, unsigned buttons,
               const std::string& title, unsigned defaultButton) {
  if (buttons == 0) buttons = mbOK;
  if (!(buttons & defaultButton)) defaultButton = 0;
  if (Hook()) return Hook()(TMessageRequest{text, title, type, buttons, defaultButton});

  QString shown = QString::fromStdString(text);
  shown.replace("\r\n", "\n");
  QMessageBox box(TypeIcon(type), QString::fromStdString(title.empty() ? TypeTitle(type) : title), shown,
                  QMessageBox::NoButton, parent);
  box.setTextFormat(Qt::PlainText);
  struct Btn {
    unsigned flag;
    QMessageBox::StandardButton std;
    int result;
  };
  const Btn all[] = {{mbYes, QMessageBox::Yes, mrYes},
                     {mbNo, QMessageBox::No, mrNo},
                     {mbOK, QMessageBox::Ok, mrOk},
                     {mbCancel, QMessageBox::Cancel, mrCancel}};
  bool first = true;
  for (const Btn& b : all) {
    if (!(buttons & b.flag)) continue;
    QPushButton* pb = box.addButton(b.std);
    if (defaultButton ? b.flag == defaultButton : first) box.setDefaultButton(pb);
    first = false;
  }
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  if (!clicked) return EscapeResult(buttons);
  const auto std = box.standardButton(clicked);
  for (const Btn& b : all)
    if (b.std == std) return b.result;
  return EscapeResult(buttons);
}

bool CloseActiveModal() {
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal) return false;
  if (auto* d = qobject_cast<QDialog*>(modal))
    d->reject();
  else
    modal->close();
  return true;
}
