/*
 * A thin horizontal bar that resizes the control below it by vertical drag. A press records the
 * pointer's y and the control's height. Each move derives a new height and lets CanResize veto or
 * change it before Apply, or a fixed height, takes it. On release, Moved is reported only if some
 * height was applied.
 */
#include "TF_Splitter.h"

#include <QMouseEvent>
#include <QPainter>

TSplitterBar::TSplitterBar(QWidget* resized, QWidget* parent) : QWidget(parent), m_resized(resized) {
  setObjectName("Splitter1");
  setFixedHeight(3);
  setCursor(Qt::SplitVCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TSplitterBar::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  m_dragging = true;
  m_moved = false;
  // Layouts settle later than the pointer moves, so sizes follow the pointer's travel
  // from where it was pressed, not the control's current place.
  m_pressY = e->globalPosition().toPoint().y();
  m_pressHeight = m_resized->height();
  e->accept();
}

void TSplitterBar::mouseMoveEvent(QMouseEvent* e) {
  if (!m_dragging) return;
  // Dragging up grows the control: pressed at y 400 on a 120-high control, the pointer at 380
  // gives 120 + 20 = 140.
  int newSize = m_pressHeight + (m_pressY - e->globalPosition().toPoint().y());
  if (newSize == m_resized->height() || newSize < 0) return;
  // CanResize gets newSize by reference, so it can change the height before it is applied.
  if (CanResize && !CanResize(newSize)) return;
  if (Apply)
    Apply(newSize);
  else
    m_resized->setFixedHeight(newSize);
  m_moved = true;
}

void TSplitterBar::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !m_dragging) return;
  m_dragging = false;
  if (m_moved && Moved) Moved();
}

void TSplitterBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Window).darker(112));
}
