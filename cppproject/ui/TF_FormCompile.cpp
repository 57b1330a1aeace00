/*
 * A fixed-size tool window that stays on top and shows a build's progress. It holds the project,
 * file and status captions, the warning and error counts, and an auto-close check box. Labels sit
 * at fixed pixel places, and captions are shortened in the middle before they are shown.
 * ShowProgress centres the window on the primary screen only while it is hidden, so a window
 * already on screen keeps its place.
 */
#include "TF_FormCompile.h"

#include <QCheckBox>
#include <QFrame>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>

#include "uKLTString.h"

namespace {

// A positive width fixes the label's width, so longer text is cut there; without one, the label
// fits its text.
QLabel* Label(QWidget* parent, const char* text, int left, int top, bool bold, int width = 0) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  if (bold) {
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
  }
  l->move(left, top);
  if (width > 0)
    l->resize(width, l->sizeHint().height());
  else
    l->adjustSize();
  return l;
}

QString Shortened(const std::string& text) { return QString::fromStdString(ShortenMiddle(text, 45, 3)); }

}  // namespace

TFormCompile::TFormCompile(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::WindowStaysOnTopHint) {
  setObjectName("FormCompile");
  setWindowTitle("Compile");
  setFont(QFont("Tahoma", 8));
  setFixedSize(378, 185);

  auto* upper = new QFrame(this);
  upper->setObjectName("pnlUpper");
  // The upper panel takes 185 - 58 = 127 pixels, and the lower panel the last 58.
  upper->setGeometry(0, 0, 378, 185 - 58);
  auto* lower = new QFrame(this);
  lower->setObjectName("pnlLower");
  lower->setGeometry(0, 185 - 58, 378, 58);

  Label(upper, "Project", 16, 8, true);
  Label(upper, "File", 16, 27, true);
  Label(upper, "Status", 16, 65, true);
  Label(upper, "Warnings", 16, 89, true);
  Label(upper, "Errors", 176, 89, true);
  lblProject = Label(upper, "...", 88, 8, false, 275);
  lblFile = Label(upper, "...", 88, 27, false, 275);
  lblStatus = Label(upper, "...", 88, 65, false, 275);
  lblWarnings = Label(upper, "0", 88, 89, false, 60);
  lblErrors = Label(upper, "0", 232, 89, false, 60);
  lblProject->setObjectName("lblProject");
  lblFile->setObjectName("lblFile");
  lblStatus->setObjectName("lblStatus");
  lblWarnings->setObjectName("lblWarnings");
  lblErrors->setObjectName("lblErrors");
  // Texts from make are shown as they are, never as markup.
  for (QLabel* l : {lblProject, lblFile, lblStatus}) l->setTextFormat(Qt::PlainText);

  cbAutoCloseWhenFinised = new QCheckBox("Auto close when finished", lower);
  cbAutoCloseWhenFinised->setObjectName("cbAutoCloseWhenFinised");
  cbAutoCloseWhenFinised->move(16, 32);
  cbAutoCloseWhenFinised->adjustSize();
}

void TFormCompile::SetProjectCaption(const std::string& text) { lblProject->setText(Shortened(text)); }
void TFormCompile::SetFileCaption(const std::string& text) { lblFile->setText(Shortened(text)); }
void TFormCompile::SetStatusCaption(const std::string& text) { lblStatus->setText(Shortened(text)); }
void TFormCompile::ShowWarningCount(int count) { lblWarnings->setText(QString::number(count)); }
void TFormCompile::ShowErrorCount(int count) { lblErrors->setText(QString::number(count)); }
void TFormCompile::SetAutoClose(bool value) { cbAutoCloseWhenFinised->setChecked(value); }
bool TFormCompile::GetAutoClose() { return cbAutoCloseWhenFinised->isChecked(); }

void TFormCompile::ShowProgress() {
  // Centring happens only while hidden: calling it again while shown just raises the window.
  if (!isVisible())
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      move(area.center() - QPoint(width() / 2, height() / 2));
    }
  show();
  raise();
}

void TFormCompile::HideProgress() { hide(); }
