/*
 * Builds the About dialog as two pages in a stacked widget: page 0 shows a painted picture above
 * read-only, centred product text, and page 1 shows the version history in a scroll area. ShowPage
 * switches pages and sets each page's fixed window size and title. At construction an event filter
 * is installed on the dialog and every child widget. While page 1 is up, it turns each wheel event
 * into one fixed scroll step of the history. ProgramVersion gathers the three strings that
 * FillAboutText shows.
 */
#include "TF_FormAbout.h"

#include <QApplication>
#include <algorithm>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "TF_Colors.h"
#include "TF_Icons.h"
#include "uKLT.h"

namespace {

// Both pages share this fixed height; only the width changes, 430 for page 0 and 620 for page 1.
constexpr int kClientHeight = 525;
// The label is taller than the 270-pixel picture, and with centred alignment this leaves 12 pixels
// above and below it.
constexpr int kPictureHeight = 294;

// The about page's picture: the robot the program is made for, with a flash bolt.
QPixmap AboutPicture() {
  // All coordinates below are absolute pixels in this 400 by 270 space, so changing w or h does
  // not scale the drawing.
  const int w = 400, h = 270;
  QPixmap pm(w, h);
  pm.fill(Qt::white);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);

  QLinearGradient sky(0, 0, 0, h);
  sky.setColorAt(0, QColor(0xE8, 0xF1, 0xFC));
  sky.setColorAt(1, QColor(0xFF, 0xFF, 0xFF));
  p.setPen(Qt::NoPen);
  p.setBrush(sky);
  // Inset by 4 pixels so the white fill shows around the rounded corners.
  p.drawRoundedRect(QRectF(4, 4, w - 8, h - 8), 18, 18);

  // Body, head and wheels.
  p.setBrush(QColor(0x2F, 0x80, 0xED));
  // This outline pen stays in force for the head, eyes, antenna and wheels until the chip resets
  // it.
  p.setPen(QPen(QColor(0x1F, 0x3A, 0x5F), 3));
  p.drawRoundedRect(QRectF(110, 112, 180, 88), 22, 22);
  p.setBrush(QColor(0x56, 0x9B, 0xF5));
  p.drawRoundedRect(QRectF(145, 58, 110, 62), 16, 16);
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(178, 88), 13, 13);
  p.drawEllipse(QPointF(222, 88), 13, 13);
  // The pupils sit 2 pixels right of and below the eye centres.
  p.setBrush(QColor(0x1F, 0x3A, 0x5F));
  p.drawEllipse(QPointF(180, 90), 5, 5);
  p.drawEllipse(QPointF(224, 90), 5, 5);
  p.drawLine(QPointF(200, 58), QPointF(200, 38));
  p.setBrush(QColor(0xFF, 0xC1, 0x2E));
  p.drawEllipse(QPointF(200, 34), 7, 7);
  p.setBrush(QColor(0x33, 0x3A, 0x44));
  p.drawEllipse(QPointF(140, 206), 22, 22);
  p.drawEllipse(QPointF(260, 206), 22, 22);
  p.setBrush(QColor(0xB0, 0xB8, 0xC4));
  p.drawEllipse(QPointF(140, 206), 7, 7);
  p.drawEllipse(QPointF(260, 206), 7, 7);
  // The chip on its chest.
  p.setBrush(QColor(0x24, 0x2A, 0x33));
  p.setPen(QPen(QColor(0xC8, 0xCE, 0xD6), 2));
  p.drawRect(QRectF(176, 132, 48, 40));
  for (int i = 0; i < 4; ++i) {
    // Four pins on each side, at x = 184, 195, 206 and 217, run from the chip's top and bottom
    // edges (y 132 and 172) outward by 6 pixels.
    p.drawLine(QPointF(184 + i * 11, 126), QPointF(184 + i * 11, 132));
    p.drawLine(QPointF(184 + i * 11, 172), QPointF(184 + i * 11, 178));
  }
  // The bolt.
  PaintBolt(p, QRectF(290, 40, 54, 110), 2);

  QFont f("Sans");
  f.setBold(true);
  f.setPixelSize(30);
  p.setFont(f);
  p.setPen(QColor(0x1F, 0x3A, 0x5F));
  p.drawText(QRectF(0, 226, w, 40), Qt::AlignCenter, "Tarvo Flash");
  return pm;
}

// Appends the text at the document's end in the given colour, which is converted through
// ColorFromBgr. Each CRLF pair is first replaced by a single newline, so it yields exactly one
// line break.
void AddRun(QTextEdit* edit, const std::string& text, int32_t color) {
  QTextCursor c(edit->document());
  c.movePosition(QTextCursor::End);
  QTextCharFormat fmt;
  fmt.setForeground(ColorFromBgr(color));
  QString t = QString::fromStdString(text);
  t.replace("\r\n", "\n");
  c.insertText(t, fmt);
}

}  // namespace

// What this version does, one section per part of the program; a part gets its section
// when it is there for the user.
QString VersionHistoryText() {
  // The history label's size is measured from this text, so its widest line sets how wide the
  // page's content is.
  return QStringLiteral(
      "<h2 style='color:#1f3a5f'>Tarvo Flash - version history</h2>"
      "<h3 style='color:#2f80ed'>Version 1.0.0.0</h3>"
      "<p><b>Flashing</b></p>"
      "<ul>"
      "<li>Flashes Intel HEX files into the Tarvo robot through its serial bootloader<br>"
      "(driver Tarvo.flx), page by page in CRC-protected frames.</li>"
      "<li>Differential flashing: only the pages that changed since the last flash are sent.</li>"
      "<li>Driver scripts use one driver several times, each with its own settings.</li>"
      "<li>The driver's settings dialog lists each serial port with its device,<br>"
      "such as COM33 (/dev/ttyUSB0).</li>"
      "<li>Programs AVR chips in-system through a dongle on a serial or parallel port<br>"
      "(driver Kandolin.flx): finds the chip by its signature, erases, writes and verifies.</li>"
      "<li>A running flash can be broken off.</li>"
      "</ul>"
      "<p><b>Serial line</b></p>"
      "<ul>"
      "<li>Data terminal: shows what the robot sends and sends what you type.</li>"
      "<li>Bit oscilloscope: draws every received byte bit by bit, with zoom and freeze.</li>"
      "</ul>"
      "<p><b>C/C++ projects and builds</b></p>"
      "<ul>"
      "<li>A small C/C++ IDE: projects of C, C++ and assembler sources in tabs,<br>"
      "with syntax colours, search and replace, goto line and printing.</li>"
      "<li>Make all and Make clean run the AVR tool chain through make; the built HEX file<br>"
      "becomes the flash file, and Direct flash sends it to the robot at once.</li>"
      "<li>A build error opens its file at its line and marks it; a double-click on a<br>"
      "message line in the log goes there too.</li>"
      "<li>Closing or switching projects asks about every unsaved change.</li>"
      "</ul>"
      "<p><b>Settings and safety</b></p>"
      "<ul>"
      "<li>Settings live in the Config folder of the data folder<br>"
      "(~/.local/share/TarvoFlash), or beside the program with the switch ADAP.<br>"
      "A settings file left directly in the data folder is moved into Config.</li>"
      "<li>The window cannot be closed while a flash is running,<br>"
      "so nothing that is still working is pulled away.</li>"
      "<li>An unexpected error is shown and reported to filename.log in the current<br>"
      "folder, and the program goes on.</li>"
      "</ul>"
      "<p><b>Scripts</b></p>"
      "<ul>"
      "<li>The script engine: a script editor with a form tab, the compiler and the<br>"
      "runtime module; scripts write to the log, ask in message boxes, talk to the<br>"
      "robot's serial line and show small forms. Stop script ends a running script.</li>"
      "</ul>");
}

// Pages are added in a fixed order, the about page as index 0 and the history as index 1; ShowPage
// and the event filter rely on those indices.
TFormAbout::TFormAbout(QWidget* owner) : QDialog(owner) {
  setObjectName("FormAbout");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(8, 8, 8, 8);
  m_notebook = new QStackedWidget(this);
  m_notebook->setObjectName("Notebook1");

  auto* about = new QWidget(m_notebook);
  about->setObjectName("pageAbout");
  auto* av = new QVBoxLayout(about);
  av->setContentsMargins(0, 0, 0, 0);
  auto* picture = new QLabel(about);
  picture->setObjectName("imgAbout");
  picture->setPixmap(AboutPicture());
  picture->setAlignment(Qt::AlignCenter);
  picture->setFixedHeight(kPictureHeight);
  av->addWidget(picture);
  m_richEdit = new QTextEdit(about);
  m_richEdit->setObjectName("RichEdit1");
  m_richEdit->setFrameShape(QFrame::NoFrame);
  m_richEdit->setReadOnly(true);
  // Disabling the editor keeps its text from being focused or selected. The palette below makes
  // Base white in all three colour groups so the disabled state does not grey the background.
  m_richEdit->setEnabled(false);
  m_richEdit->setUndoRedoEnabled(false);
  m_richEdit->setAlignment(Qt::AlignCenter);
  QPalette rp = m_richEdit->palette();
  for (auto g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) rp.setColor(g, QPalette::Base, Qt::white);
  m_richEdit->setPalette(rp);
  av->addWidget(m_richEdit, 1);
  m_notebook->addWidget(about);

  m_historyBox = new QScrollArea(m_notebook);
  m_historyBox->setObjectName("ScrollBoxHistory");
  // Not resizable, so the label keeps its fixed size and the area scrolls over it instead of
  // shrinking it.
  m_historyBox->setWidgetResizable(false);
  m_historyBox->setFrameShape(QFrame::NoFrame);
  m_historyLabel = new QLabel;
  m_historyLabel->setObjectName("RTFLabelHistory");
  m_historyLabel->setTextFormat(Qt::RichText);
  m_historyLabel->setWordWrap(false);
  m_historyLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_historyLabel->setText(VersionHistoryText());
  // As wide as the page's place and as high as its text: no blank space to scroll into.
  const QSize text = m_historyLabel->sizeHint();
  // The width is at least 578; a text whose hint is 500 wide still gets 578. The scroll range is
  // then the label height minus the viewport height.
  m_historyLabel->setFixedSize(std::max(578, text.width()), text.height());
  m_historyLabel->setAutoFillBackground(true);
  m_historyLabel->setPalette(pal);
  m_historyBox->setWidget(m_historyLabel);
  // The viewport is painted white too, so any part the label does not cover matches the page.
  m_historyBox->viewport()->setAutoFillBackground(true);
  m_historyBox->viewport()->setPalette(pal);
  m_notebook->addWidget(m_historyBox);
  v->addWidget(m_notebook, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  m_ok = new QPushButton("OK", this);
  m_ok->setObjectName("btOK");
  // As the default button, OK also closes the dialog on Enter.
  m_ok->setDefault(true);
  m_ok->setAutoDefault(true);
  connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(m_ok);
  buttons->addStretch(1);
  v->addLayout(buttons);

  FillAboutText();
  // Called after every widget exists; widgets created later would not get the wheel filter.
  WatchWheel(this);
  // Page 0 also sets the dialog's first size and title.
  ShowPage(0);
}

// Clears first, so a second call replaces the text instead of appending it.
void TFormAbout::FillAboutText() {
  const TProgramVersion ver = ProgramVersion();
  m_richEdit->clear();
  AddRun(m_richEdit, ver.ProductName, 0xFF0000);
  AddRun(m_richEdit, "\r\nVersion ", 0);
  AddRun(m_richEdit, ver.FileVersion, 0xFF0000);
  AddRun(m_richEdit, "\r\nLegal notice: ", 0);
  AddRun(m_richEdit, ver.LegalCopyright, 0xFF0000);
  AddRun(m_richEdit, "\r\n", 0);
  AddRun(m_richEdit, "\r\nBug reports are welcome: please add the file filename.log if there is one.", 0xFF0000);
  // The alignment set on the editor only reaches the block the cursor is in, so the finished
  // document is selected and every block is centred.
  QTextCursor c(m_richEdit->document());
  c.select(QTextCursor::Document);
  QTextBlockFormat centred;
  centred.setAlignment(Qt::AlignHCenter);
  c.mergeBlockFormat(centred);
}

// Any index other than 0 or 1 still switches the page but keeps the previous size and title.
void TFormAbout::ShowPage(int index) {
  m_notebook->setCurrentIndex(index);
  if (index == 0) {
    setFixedSize(430, kClientHeight);
    setWindowTitle("About");
  } else if (index == 1) {
    setFixedSize(620, kClientHeight);
    setWindowTitle("Version History");
  }
}

int TFormAbout::Page() const { return m_notebook->currentIndex(); }

// Recurses through the whole widget tree as it exists at the time of the call.
void TFormAbout::WatchWheel(QWidget* w) {
  w->installEventFilter(this);
  for (QObject* child : w->children())
    if (child->isWidgetType()) WatchWheel(static_cast<QWidget*>(child));
}

// Wheel events reach this filter from whichever watched widget is under the pointer. Returning
// true stops that widget from scrolling as well, so one event moves the history by exactly one
// step. Positive dy scrolls up and negative dy scrolls down. On page 0, and for events with no
// vertical delta, false lets normal handling proceed.
bool TFormAbout::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::Wheel) {
    // One wheel event moves the history by a fixed step, wherever the pointer is.
    if (Page() != 1) return false;
    const int dy = static_cast<QWheelEvent*>(e)->angleDelta().y();
    if (dy == 0) return false;
    QScrollBar* bar = m_historyBox->verticalScrollBar();
    bar->setValue(bar->value() + (dy > 0 ? -WheelStep : WheelStep));
    e->accept();
    return true;
  }
  return QDialog::eventFilter(watched, e);
}

TProgramVersion ProgramVersion() { return {GetVersionInfoString(9), GetFileVersionStr(), GetLegalCopyright()}; }
