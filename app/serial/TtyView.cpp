/*
 * Draws a TTtyScreen in a scrolling widget, turns key presses into the bytes to send, and builds
 * the terminal panel around it. Received bytes enter through Feed and our own text through
 * WriteText. Each change recomputes the scroll range and keeps the view on the newest line if it
 * was already there. Painting walks the scroll-back lines and then the screen rows, and replaces
 * the text and back colour markers with the colours set from the panel's selectors. A key press
 * pushes the screen onto the typed-cell stack and emits Typed; the key release recolours the typed
 * cells with the TXD colour.
 */
#include "TtyView.h"

#include <QAction>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>

#include "ColorSelector.h"
#include "TF_Colors.h"

namespace {
// The greeting's colours and the row that means "the bottom row" whatever the size.
constexpr int32_t kGreetingFg = 0x8080;
constexpr int32_t kGreetingBg = 0;
constexpr int kBottomRow = 25;
constexpr int32_t kRxdOnColor = 0xFF0000;  // blue
// How long the Rxd label stays lit after the latest receive; every receive restarts the timer.
constexpr int kRxdOnMs = 100;
// Each timeout flips the cursor, so one on-and-off cycle takes twice this.
constexpr int kBlinkMs = 200;
}  // namespace

TTtyView::TTtyView(QWidget* parent) : QAbstractScrollArea(parent) {
  setFocusPolicy(Qt::StrongFocus);
  // With input-method composition off, characters arrive through keyPressEvent.
  setAttribute(Qt::WA_InputMethodEnabled, false);
  m_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  m_font.setStyleHint(QFont::TypeWriter);
  m_boldFont = m_font;
  m_boldFont.setBold(true);
  QFontMetrics fm(m_font);
  // Cell size comes from the fixed font's 'M' width and its line height, floored at 1, because
  // paint and scroll code divide by m_cellH.
  m_cellW = std::max(1, fm.horizontalAdvance(QLatin1Char('M')));
  m_cellH = std::max(1, fm.height());
  m_ascent = fm.ascent();
  m_blink.setInterval(kBlinkMs);
  connect(&m_blink, &QTimer::timeout, this, [this] {
    m_cursorOn = !m_cursorOn;
    viewport()->update();
  });
  UpdateScrollBars();
}

void TTtyView::Feed(std::string_view bytes) {
  // Empty input changes nothing, so the scroll and repaint work is skipped as well.
  if (bytes.empty()) return;
  m_screen.Feed(bytes);
  Changed();
}

void TTtyView::WriteText(std::string_view text, int32_t fg, int32_t bg) {
  // Colours are masked to 24 bits, so a high byte passed by the caller is dropped.
  m_screen.WriteText(text, static_cast<uint32_t>(fg) & 0xFFFFFF, static_cast<uint32_t>(bg) & 0xFFFFFF);
  Changed();
}

void TTtyView::MoveCursor(int col, int row) {
  m_screen.MoveCursor(col, row);
  viewport()->update();
}

void TTtyView::Clear() {
  m_screen.Clear();
  Changed();
}

void TTtyView::SetBackgroundColor(int32_t bgr) {
  m_backColor = static_cast<uint32_t>(bgr) & 0xFFFFFF;
  viewport()->update();
}

void TTtyView::SetTextColor(int32_t bgr) {
  m_textColor = static_cast<uint32_t>(bgr) & 0xFFFFFF;
  viewport()->update();
}

// Also true when there is nothing to scroll, because the range is then 0 to 0.
bool TTtyView::AtBottom() const { return verticalScrollBar()->value() >= verticalScrollBar()->maximum(); }

void TTtyView::Changed() {
  // Reads the bottom state before the range grows, since afterwards the old value is no longer the
  // maximum. Only a view that was at the end follows new lines.
  const bool follow = AtBottom();
  UpdateScrollBars();
  if (follow) verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  viewport()->update();
}

void TTtyView::UpdateScrollBars() {
  // Example: 100 scroll-back lines, 25 rows and a viewport 20 cells high give a range of 0 to 105
  // with a page step of 20.
  const int total = static_cast<int>(m_screen.ScrollBackSize()) + m_screen.Rows();
  const int page = std::max(1, viewport()->height() / m_cellH);
  verticalScrollBar()->setRange(0, std::max(0, total - page));
  verticalScrollBar()->setPageStep(page);
  verticalScrollBar()->setSingleStep(1);
  const int width = m_screen.Cols() * m_cellW;
  horizontalScrollBar()->setRange(0, std::max(0, width - viewport()->width()));
  horizontalScrollBar()->setPageStep(viewport()->width());
  horizontalScrollBar()->setSingleStep(m_cellW);
}

void TTtyView::resizeEvent(QResizeEvent* e) {
  // As in Changed, the bottom state is taken before the resize changes the page size.
  const bool follow = AtBottom();
  QAbstractScrollArea::resizeEvent(e);
  UpdateScrollBars();
  if (follow) verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

QColor TTtyView::Resolve(uint32_t c) const {
  // Cells hold marker values for the text and back colours, so a later colour change recolours old
  // text too; any other value is a literal BGR colour.
  if (c == kTtyTextColor) c = m_textColor;
  else if (c == kTtyBackColor) c = m_backColor;
  return ColorFromBgr(static_cast<int32_t>(c));
}

void TTtyView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  const QColor back = ColorFromBgr(static_cast<int32_t>(m_backColor));
  p.fillRect(viewport()->rect(), back);

  const int sb = static_cast<int>(m_screen.ScrollBackSize());
  const int total = sb + m_screen.Rows();
  const int first = verticalScrollBar()->value();
  const int xOff = -horizontalScrollBar()->value();
  // The extra line covers a partly visible row at the bottom.
  const int lines = viewport()->height() / m_cellH + 1;
  const int cols = m_screen.Cols();

  for (int i = 0; i < lines && first + i < total; ++i) {
    const int index = first + i;
    const int y = i * m_cellH;
    auto cellAt = [&](int c) -> const TTtyCell& {
      // Indexes below sb come from the scroll-back, the rest from screen row index - sb. For
      // example, with sb 10, index 12 is screen row 2.
      return index < sb ? m_screen.ScrollBackLine(static_cast<size_t>(index))[static_cast<size_t>(c)]
                        : m_screen.Cell(c, index - sb);
    };
    for (int c = 0; c < cols; ++c) {
      const TTtyCell& cell = cellAt(c);
      const int x = xOff + c * m_cellW;
      // Cells with the back colour marker keep the background fill drawn above.
      if (cell.Bg != kTtyBackColor) p.fillRect(x, y, m_cellW, m_cellH, Resolve(cell.Bg));
      // Spaces draw no glyph, but their own background was already painted.
      if (cell.Ch == U' ') continue;
      p.setFont(cell.Attr & TTtyCell::attrBold ? m_boldFont : m_font);
      p.setPen(Resolve(cell.Fg));
      p.drawText(x, y + m_ascent, QString::fromUcs4(&cell.Ch, 1));
      if (cell.Attr & TTtyCell::attrUnderline) p.drawLine(x, y + m_ascent + 1, x + m_cellW - 1, y + m_ascent + 1);
    }
  }

  // Underline cursor.
  const int cursorLine = sb + m_screen.CursorRow() - first;
  // The cursor blinks only while the view has focus; without focus it is drawn steadily. It is not
  // drawn when scrolled out of view.
  if ((m_cursorOn || !hasFocus()) && cursorLine >= 0 && cursorLine < lines) {
    const int x = xOff + m_screen.CursorCol() * m_cellW;
    const int y = cursorLine * m_cellH + m_cellH - 2;
    p.fillRect(x, y, m_cellW, 2, ColorFromBgr(static_cast<int32_t>(m_textColor)));
  }
}

QByteArray TTtyView::KeyBytes(const QKeyEvent& e) {
  switch (e.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return QByteArray("\r");
    case Qt::Key_Backspace: return QByteArray("\b");
    case Qt::Key_Tab: return QByteArray("\t");
    case Qt::Key_Escape: return QByteArray("\x1b");
    case Qt::Key_Delete: return QByteArray("\x7f");
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: return {};
    default: break;
  }
  // Ctrl with a letter gives its control code. For example, Ctrl+C gives Key_C - Key_A + 1 = 3.
  if ((e.modifiers() & Qt::ControlModifier) && e.key() >= Qt::Key_A && e.key() <= Qt::Key_Z)
    return QByteArray(1, static_cast<char>(e.key() - Qt::Key_A + 1));
  QByteArray out;
  for (QChar ch : e.text())
    if (ch.unicode() <= 0xFF) out += static_cast<char>(ch.unicode());
  return out;
}

void TTtyView::keyPressEvent(QKeyEvent* e) {
  // Done for every key, including keys that send nothing.
  m_typed.Push(m_screen);
  switch (e->key()) {
    case Qt::Key_Left: MoveCursor(m_screen.CursorCol() - 1, m_screen.CursorRow()); break;
    case Qt::Key_Right: MoveCursor(m_screen.CursorCol() + 1, m_screen.CursorRow()); break;
    case Qt::Key_Up: MoveCursor(m_screen.CursorCol(), m_screen.CursorRow() - 1); break;
    case Qt::Key_Down: MoveCursor(m_screen.CursorCol(), m_screen.CursorRow() + 1); break;
    case Qt::Key_Home: MoveCursor(0, m_screen.CursorRow()); break;
    case Qt::Key_PageUp:
      verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepSub);
      break;
    case Qt::Key_PageDown:
      verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
      break;
    default: break;
  }
  QByteArray bytes = KeyBytes(*e);
  // Cursor and page keys have already acted above. Their empty byte array makes the event ignored,
  // so it goes on to the parent.
  if (bytes.isEmpty()) {
    e->ignore();
    return;
  }
  e->accept();
  // Typing brings the newest line back into view.
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  emit Typed(bytes);
}

void TTtyView::keyReleaseEvent(QKeyEvent* e) {
  // On release every typed cell takes the TXD colour.
  m_typed.RecolourAll(m_screen, m_typedColor);
  viewport()->update();
  e->accept();
}

void TTtyView::focusInEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusInEvent(e);
  // The cursor shows as soon as focus arrives, not after the first blink.
  m_cursorOn = true;
  m_blink.start();
  viewport()->update();
}

void TTtyView::focusOutEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusOutEvent(e);
  // With blinking stopped and focus gone, paintEvent draws the cursor steadily.
  m_blink.stop();
  viewport()->update();
}

// --- panel ---

TTerminalPanel::TTerminalPanel(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* top = new QHBoxLayout;
  top->setContentsMargins(2, 0, 2, 0);
  // Kept in m_bar so AddToolBarAction can insert in front of the existing actions.
  auto* bar = m_bar = new QToolBar(this);
  m_selBgrnd = new TColorSelector(QStringLiteral("Background color"), bar);
  m_selTxd = new TColorSelector(QStringLiteral("TXD color"), bar);
  m_selRxd = new TColorSelector(QStringLiteral("RXD color"), bar);
  bar->addWidget(m_selBgrnd);
  bar->addWidget(m_selTxd);
  bar->addWidget(m_selRxd);
  top->addWidget(bar);

  // Kept for its stored text only: the filter does not act on the data.
  auto* lblFilter = new QLabel(QStringLiteral("Filter"), this);
  lblFilter->setVisible(false);
  m_edCharFilter = new QLineEdit(this);
  m_edCharFilter->setObjectName(QStringLiteral("edCharFilter"));
  m_edCharFilter->setToolTip(
      QStringLiteral("Filters all passed ascii codes from input stream (i.e. 0-9,64,127-255"));
  m_edCharFilter->setVisible(false);
  top->addWidget(lblFilter);
  top->addWidget(m_edCharFilter);
  top->addStretch(1);

  m_lblRxd = new QLabel(QStringLiteral("Rxd"), this);
  m_lblRxd->setObjectName(QStringLiteral("lblRxd"));
  top->addWidget(m_lblRxd);
  layout->addLayout(top);

  m_term = new TTtyView(this);
  layout->addWidget(m_term, 1);

  // One timer restarted on every receive, so the label stays lit until kRxdOnMs after the last
  // bytes.
  m_tmrRxdOff = new QTimer(this);
  m_tmrRxdOff->setObjectName(QStringLiteral("tmrRxdOff"));
  m_tmrRxdOff->setInterval(kRxdOnMs);
  connect(m_tmrRxdOff, &QTimer::timeout, this, &TTerminalPanel::RxdOff);

  connect(m_selBgrnd, &TColorSelector::Selected, m_term, &TTtyView::SetBackgroundColor);
  // Both text selectors run one handler: the text takes the RXD colour, the TXD colour
  // is read when typed cells are recoloured.
  auto textColors = [this] {
    m_term->SetTextColor(m_selRxd->SelectedColor());
    m_term->SetTypedColor(m_selTxd->SelectedColor());
  };
  connect(m_selRxd, &TColorSelector::Selected, this, textColors);
  connect(m_selTxd, &TColorSelector::Selected, this, textColors);

  // Also sets the typed colour, which otherwise only the textColors handler sets.
  SetColors(0, 0xFFFF, 0xFF0000);
}

void TTerminalPanel::AddToolBarAction(QAction* action) {
  const QList<QAction*> present = m_bar->actions();
  // Each new action goes in front of the current first one; on an empty bar the null "before"
  // action appends it.
  m_bar->insertAction(present.isEmpty() ? nullptr : present.front(), action);
}

void TTerminalPanel::SetColors(int32_t background, int32_t rxd, int32_t txd) {
  m_selBgrnd->SetSelectedColor(background);
  m_selRxd->SetSelectedColor(rxd);
  m_selTxd->SetSelectedColor(txd);
  // The terminal takes the colours read back from the selectors, so it shows whatever each
  // selector holds.
  m_term->SetBackgroundColor(m_selBgrnd->SelectedColor());
  m_term->SetTextColor(m_selRxd->SelectedColor());
  m_term->SetTypedColor(m_selTxd->SelectedColor());
}

void TTerminalPanel::Greet() {
  m_term->MoveCursor(0, kBottomRow);
  // The trailing CR LF moves the cursor on, so received text starts below the greeting.
  m_term->WriteText("Have fun with the ANSI Term\r\n", kGreetingFg, kGreetingBg);
}

void TTerminalPanel::Received(std::string_view bytes) {
  // Lights the label and restarts the timer on every call, even an empty one that Feed then drops.
  QPalette pal = m_lblRxd->palette();
  pal.setColor(QPalette::WindowText, ColorFromBgr(kRxdOnColor));
  m_lblRxd->setPalette(pal);
  m_tmrRxdOff->start();
  m_term->Feed(bytes);
}

void TTerminalPanel::RxdOff() {
  m_tmrRxdOff->stop();
  // An empty palette returns the label to its default colours, and repaint draws it at once.
  m_lblRxd->setPalette(QPalette());
  m_lblRxd->repaint();
}

void TTerminalPanel::ClearTerminal() {
  m_term->Clear();
  // Clear alone leaves the cursor where it was; row 25 puts it on the bottom row, as at start-up.
  m_term->MoveCursor(0, kBottomRow);
}
