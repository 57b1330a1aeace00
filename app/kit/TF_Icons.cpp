/*
 * Draws every toolbar picture in code with QPainter on a 24-by-24 grid of logical units and wraps
 * the results in a QIcon. MakeIcon asks Render for five pixel sizes, each once plain and once
 * faded for the disabled state. Render scales the painter so the grid fills the pixmap, then hands
 * it to Paint, which picks the picture by kind and builds it from shared helpers such as Page,
 * Screen, Gear and Bolt. ShowNameCaptionsAsIcons stands apart: it switches toolbar buttons whose
 * caption is only the action's name to show the picture alone.
 */
#include "TF_Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QToolBar>
#include <QToolButton>
#include <map>
#include <string>

// Corners are scaled from the 14-by-22 grid into box, so the bolt stretches to whatever shape box
// has; e.g. corner (14, 8) in box (5, 1, 14, 22) lands at (5 + 14, 1 + 8) = (19, 9).
void PaintBolt(QPainter& p, const QRectF& box, double penWidth) {
  // Drawn on a grid 14 wide and 22 high.
  constexpr QPointF kCorners[] = {{9, 0}, {0, 12}, {6, 12}, {4, 22}, {14, 8}, {8, 8}};
  QPainterPath bolt;
  for (const QPointF& c : kCorners) {
    const QPointF at(box.left() + c.x() * box.width() / 14, box.top() + c.y() * box.height() / 22);
    // The first corner starts the path and every later one adds an edge; closeSubpath then joins
    // the last corner back to the first.
    if (bolt.elementCount() == 0)
      bolt.moveTo(at);
    else
      bolt.lineTo(at);
  }
  bolt.closeSubpath();
  // Pen and brush are left set on the painter, so anything a caller draws after this inherits
  // them.
  p.setPen(QPen(QColor(0x9A, 0x5B, 0x00), penWidth));
  p.setBrush(QColor(0xFF, 0xC1, 0x2E));
  p.drawPath(bolt);
}

namespace {

const QColor kInk(0x30, 0x36, 0x40);
const QColor kScreen(0x1E, 0x24, 0x2C);

// A page whose top-right corner is cut by the slant from (15, 2) to (20, 7); the two lines drawn
// last mark the fold. Callers draw their own mark inside the page afterwards and must set their
// own pen and brush first.
void Page(QPainter& p, const QColor& fill = QColor(0xFA, 0xFA, 0xF7)) {
  QPainterPath path;
  path.moveTo(5, 2);
  path.lineTo(15, 2);
  path.lineTo(20, 7);
  path.lineTo(20, 22);
  path.lineTo(5, 22);
  path.closeSubpath();
  p.setPen(QPen(kInk, 1.2));
  p.setBrush(fill);
  p.drawPath(path);
  p.drawLine(QPointF(15, 2), QPointF(15, 7));
  p.drawLine(QPointF(15, 7), QPointF(20, 7));
}

void Screen(QPainter& p) {
  p.setPen(QPen(kInk, 1.2));
  p.setBrush(kScreen);
  p.drawRoundedRect(QRectF(2, 4, 20, 15), 2, 2);
  p.setBrush(kInk);
  p.drawRect(QRectF(9, 19, 6, 2));
}

// Each tooth is a rectangle standing above the centre, rotated about c in 45-degree steps. save
// and restore keep one rotation from adding to the next. The body disc of radius 0.8r covers the
// teeth's inner ends, which reach down to 0.65r. A white hole of 0.33r is then drawn in the
// middle.
void Gear(QPainter& p, QPointF c, double r, const QColor& color) {
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  QPainterPath teeth;
  for (int i = 0; i < 8; ++i) {
    p.save();
    p.translate(c);
    p.rotate(45.0 * i);
    p.drawRect(QRectF(-r * 0.22, -r * 1.15, r * 0.44, r * 0.5));
    p.restore();
  }
  p.drawEllipse(c, r * 0.8, r * 0.8);
  p.setBrush(Qt::white);
  p.drawEllipse(c, r * 0.33, r * 0.33);
}

// Text is centred in r at a pixel size given in grid units, with the fraction dropped. Because
// Render has already scaled the painter, the glyphs grow with the icon.
void Letters(QPainter& p, const QRectF& r, const QString& text, const QColor& color, double size) {
  QFont f("Sans");
  f.setBold(true);
  f.setPixelSize(static_cast<int>(size));
  p.setFont(f);
  p.setPen(color);
  p.drawText(r, Qt::AlignCenter, text);
}

// Puts the 14-by-22 bolt in the middle of the 24-wide grid, with 5 units on each side and 1 unit
// at the top and bottom.
void Bolt(QPainter& p) { PaintBolt(p, QRectF(5, 1, 14, 22), 1.0); }

void Triangle(QPainter& p, QPointF a, QPointF b, QPointF c) {
  QPainterPath t;
  t.moveTo(a);
  t.lineTo(b);
  t.lineTo(c);
  t.closeSubpath();
  p.drawPath(t);
}

// Coordinates are grid units. Pen and brush stay on the painter between calls, so each case sets
// them, or calls a helper that does, before it draws.
void Paint(QPainter& p, TIconKind kind) {
  switch (kind) {
    case ikFlash:
      Bolt(p);
      break;
    case ikBreak:
      p.setPen(QPen(QColor(0x8E, 0x1B, 0x1B), 1.2));
      p.setBrush(QColor(0xD9, 0x3A, 0x3A));
      p.drawRoundedRect(QRectF(4, 4, 16, 16), 3, 3);
      p.setBrush(Qt::white);
      p.setPen(Qt::NoPen);
      p.drawRect(QRectF(8, 8, 8, 8));
      break;
    case ikDifferential:
      Page(p);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0x2E, 0x7D, 0x32));
      Triangle(p, QPointF(12.5, 9), QPointF(18, 19), QPointF(7, 19));
      p.setBrush(Qt::white);
      Triangle(p, QPointF(12.5, 13), QPointF(15, 17.5), QPointF(10, 17.5));
      break;
    case ikFlashConfig:
      Gear(p, QPointF(10, 12), 7, QColor(0x55, 0x60, 0x70));
      // The translate is applied in the already scaled system, so the bolt's box (5, 1, 14, 22)
      // ends up at about (13.75, 9.9) to (21.45, 22). This tucks it at the lower right over the
      // left-shifted gear.
      p.scale(0.55, 0.55);
      p.translate(20, 17);
      Bolt(p);
      break;
    case ikCppEdit:
      Page(p);
      Letters(p, QRectF(4, 8, 17, 13), "C++", QColor(0x1A, 0x4E, 0xA0), 8);
      break;
    case ikTerminal:
      Screen(p);
      p.setPen(QPen(QColor(0x7C, 0xE3, 0x8B), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPolyline(QPolygonF({QPointF(5.5, 8), QPointF(9, 11), QPointF(5.5, 14)}));
      p.drawLine(QPointF(11, 15), QPointF(17, 15));
      break;
    case ikScope:
      Screen(p);
      p.setPen(QPen(QColor(0xFF, 0xD5, 0x4F), 1.4, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
      p.setBrush(Qt::NoBrush);
      p.drawPolyline(QPolygonF({QPointF(4, 15), QPointF(7, 15), QPointF(7, 8), QPointF(11, 8), QPointF(11, 15),
                                QPointF(14, 15), QPointF(14, 8), QPointF(17, 8), QPointF(17, 15), QPointF(20, 15)}));
      break;
    case ikScript: {
      p.setPen(QPen(kInk, 1.2));
      p.setBrush(QColor(0xF6, 0xEB, 0xC8));
      p.drawRoundedRect(QRectF(4, 3, 16, 18), 2, 2);
      Letters(p, QRectF(4, 3, 16, 18), "V", QColor(0x7B, 0x3F, 0x9E), 13);
      break;
    }
    case ikCppConfig:
      Gear(p, QPointF(12, 12), 8.5, QColor(0x1A, 0x4E, 0xA0));
      break;
    case ikClearMemo:
      Page(p);
      p.setPen(QPen(QColor(0xC6, 0x28, 0x28), 2.2, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(8.5, 10.5), QPointF(16.5, 18.5));
      p.drawLine(QPointF(16.5, 10.5), QPointF(8.5, 18.5));
      break;
    case ikAbout:
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0x1A, 0x6E, 0xC0));
      p.drawEllipse(QRectF(2, 2, 20, 20));
      Letters(p, QRectF(2, 2, 20, 20), "i", Qt::white, 14);
      break;
    case ikHistory:
      p.setPen(QPen(kInk, 1.4));
      p.setBrush(Qt::white);
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.drawLine(QPointF(12, 12), QPointF(12, 6.5));
      p.drawLine(QPointF(12, 12), QPointF(16, 14));
      break;
    case ikOpen:
      p.setPen(QPen(QColor(0x9A, 0x6B, 0x00), 1.2));
      p.setBrush(QColor(0xF4, 0xC4, 0x4E));
      p.drawPolygon(QPolygonF({QPointF(2, 6), QPointF(9, 6), QPointF(11, 8), QPointF(21, 8), QPointF(21, 20),
                               QPointF(2, 20)}));
      break;
    case ikSave:
      p.setPen(QPen(kInk, 1.2));
      p.setBrush(QColor(0x3F, 0x6E, 0xB5));
      p.drawRoundedRect(QRectF(3, 3, 18, 18), 2, 2);
      p.setBrush(Qt::white);
      p.drawRect(QRectF(7, 3, 10, 6));
      p.drawRect(QRectF(6, 13, 12, 8));
      break;
    case ikNew:
      Page(p, Qt::white);
      break;
    case ikProgram:
      p.setPen(QPen(QColor(0x1F, 0x3A, 0x5F), 1.2));
      p.setBrush(QColor(0x2F, 0x80, 0xED));
      p.drawRoundedRect(QRectF(3, 5, 18, 14), 4, 4);
      p.setBrush(Qt::white);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(9, 11), 2, 2);
      p.drawEllipse(QPointF(15, 11), 2, 2);
      p.setPen(QPen(QColor(0x1F, 0x3A, 0x5F), 1.4));
      p.drawLine(QPointF(12, 5), QPointF(12, 2));
      p.drawLine(QPointF(8, 16), QPointF(16, 16));
      break;
    case ikFind:
      p.setPen(QPen(kInk, 1.6));
      p.setBrush(QColor(0xDD, 0xEC, 0xFB));
      p.drawEllipse(QPointF(10, 10), 6.5, 6.5);
      p.setPen(QPen(kInk, 3, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(15, 15), QPointF(20.5, 20.5));
      break;
  }
}

// The pixmap is size*dpr device pixels but reports size logical pixels. It is cleared to
// transparent so that only the drawing shows. The scale by size/24 maps the grid onto it, e.g.
// 0.667 at 16 px and 2 at 48 px. Disabled pictures are drawn at 35% opacity.
QPixmap Render(TIconKind kind, int size, double dpr, bool disabled) {
  QPixmap pm(static_cast<int>(size * dpr), static_cast<int>(size * dpr));
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.scale(size / 24.0, size / 24.0);
  if (disabled) p.setOpacity(0.35);
  Paint(p, kind);
  return pm;
}

}  // namespace

// Each size is stored with a Normal and a Disabled pixmap at device-pixel ratio 1, so the icon
// holds a drawn image for each listed size.
QIcon MakeIcon(TIconKind kind) {
  QIcon icon;
  for (int size : {16, 20, 24, 32, 48}) {
    icon.addPixmap(Render(kind, size, 1.0, false), QIcon::Normal);
    icon.addPixmap(Render(kind, size, 1.0, true), QIcon::Disabled);
  }
  return icon;
}

// A tool button whose action's caption is only the action's name tells a user nothing:
// it shows its picture alone, with the hint (or a word of its own) as tool-tip.
void ShowNameCaptionsAsIcons(QToolBar* bar) {
  // Tool-tip words for these two action names only; any other name-only action keeps the tool-tip
  // it has.
  static const std::map<std::string, const char*> kTips = {{"acTermClear", "Clear the terminal"},
                                                           {"acScrFind", "Find text in the script"}};
  for (QAction* a : bar->actions()) {
    // Only actions whose caption equals their object name are changed; any other keeps its text
    // beside its picture.
    if (a->text() != a->objectName()) continue;
    // When the bar's widget for the action is not a QToolButton, the cast yields null and its
    // style is left alone.
    if (auto* b = qobject_cast<QToolButton*>(bar->widgetForAction(a))) b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    const auto tip = kTips.find(a->objectName().toStdString());
    // The tool-tip is replaced only while it still equals the caption, which is what QAction gives
    // when no hint was set.
    if (a->toolTip() == a->text() && tip != kTips.end()) a->setToolTip(tip->second);
  }
}
