/*
 * Draws the bit oscilloscope and wires up its panel. The panel owns the model and gives the paint
 * box a reference to it. On each paint the box asks the model for the grid and trace at its
 * current pixel size. Zoom and freeze calls change the model first, then repaint.
 */
#include "ScopeView.h"

#include <QAction>
#include <QPainter>
#include <QPolygon>
#include <QToolBar>
#include <QVBoxLayout>

#include "TF_Colors.h"

TScopeView::TScopeView(TScopeModel& model, QWidget* parent) : QWidget(parent), m_model(model) {
  // Opaque painting is valid because paintEvent always fills the whole rect black first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumHeight(40);
}

void TScopeView::paintEvent(QPaintEvent*) {
  const int w = width(), h = height();
  QPainter p(this);
  p.fillRect(rect(), Qt::black);

  const TScopeGrid grid = m_model.Grid(w, h);
  QPen gridPen(ColorFromBgr(kScopeGridColor));
  gridPen.setStyle(Qt::DotLine);
  p.setPen(gridPen);
  for (int x : grid.VerticalX) p.drawLine(x, grid.Top, x, grid.Bottom);
  gridPen.setStyle(Qt::SolidLine);
  p.setPen(gridPen);
  p.drawLine(0, grid.CenterY, grid.Width, grid.CenterY);

  const std::vector<TScopePoint> trace = m_model.Trace(w, h);
  // A polyline needs at least two points, so with fewer only the grid is drawn.
  if (trace.size() < 2) return;
  QPolygon line(static_cast<int>(trace.size()));
  for (size_t i = 0; i < trace.size(); ++i) line.setPoint(static_cast<int>(i), trace[i].X, trace[i].Y);
  p.setPen(QPen(ColorFromBgr(kScopeTraceColor)));
  p.drawPolyline(line);
}

TScopePanel::TScopePanel(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  m_bar = new QToolBar(this);
  layout->addWidget(m_bar);
  m_paintBox = new TScopeView(m_model, this);
  m_paintBox->setObjectName(QStringLiteral("PaintBox"));
  layout->addWidget(m_paintBox, 1);
}

void TScopePanel::AddToolBarAction(QAction* action) { m_bar->addAction(action); }

// repaint() paints at once rather than queuing the way update() does.
void TScopePanel::Zoomed() { m_paintBox->repaint(); }

void TScopePanel::ZoomIn() {
  m_model.ZoomIn();
  Zoomed();
}

void TScopePanel::ZoomOut() {
  m_model.ZoomOut();
  Zoomed();
}

void TScopePanel::ZoomAll() {
  m_model.ZoomAll();
  Zoomed();
}

void TScopePanel::SetFrozen(bool frozen) {
  // Toggling only on a real change means FreezeChanged fires just when the state flips.
  if (m_model.Frozen() == frozen) return;
  m_model.ToggleFreeze();
  emit FreezeChanged(frozen);
}
