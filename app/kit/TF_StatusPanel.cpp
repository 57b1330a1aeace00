#include "TF_StatusPanel.h"

#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <algorithm>

TStatusPanel::TStatusPanel(int leastWidth, QWidget* parent) : QLabel(parent), m_leastWidth(leastWidth) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Explicit, so that no squeezed bar gives it less.
  setMinimumWidth(leastWidth);
  resize(leastWidth, height());
}

void TStatusPanel::SetText(const QString& text) {
  setText(text);
  UpdateTip();
}

// The room QLabel itself would draw plain text in: inside the margin, and the indent on
// the side the text is aligned to (half an "x" when the panel has a frame and no indent).
QRect TStatusPanel::TextRect() const {
  const int m = margin();
  const int in = indent() >= 0 ? indent() : frameWidth() > 0 ? fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 : 0;
  const Qt::Alignment a = QStyle::visualAlignment(layoutDirection(), alignment());
  return contentsRect().adjusted(m + (a & Qt::AlignLeft ? in : 0), m, -m - (a & Qt::AlignRight ? in : 0), -m);
}

QString TStatusPanel::ShownText() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(TextRect().width(), 0));
}

QSize TStatusPanel::sizeHint() const {
  const QSize whole = QLabel::sizeHint();
  return {std::max(whole.width(), m_leastWidth), whole.height()};
}

void TStatusPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  drawFrame(&p);
  style()->drawItemText(&p, TextRect(), QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                        isEnabled(), ShownText(), foregroundRole());
}

void TStatusPanel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  UpdateTip();
}

bool TStatusPanel::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) UpdateTip();
  return QLabel::event(e);
}

void TStatusPanel::UpdateTip() {
  const bool cut = ShownText() != text();
  setToolTip(cut ? text() : QString());
}
