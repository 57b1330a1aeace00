/*
 * A tool button that shows the chosen $00BBGGRR colour as a swatch icon. Clicking it pops up a
 * menu with a grid of swatches, first the standard colours and then kMoreSwatches, and a "More
 * colors..." entry that opens a colour dialog. Both the swatches and the dialog end in Choose,
 * which stores the colour through SetSelectedColor, redraws the icon and emits Selected.
 * SetSelectedColor alone updates the swatch without a signal.
 */
#include "ColorSelector.h"

#include <QColorDialog>
#include <QGridLayout>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QWidgetAction>

#include "TF_Colors.h"
#include "TF_Modal.h"
#include "uLogColors.h"

namespace {

// After the sixteen standard colours, a few greys and light ones, $00BBGGRR.
constexpr int32_t kMoreSwatches[] = {0x202020, 0x404040, 0x606060, 0xA0A0A0, 0x0080FF, 0x80FF80, 0xFF8080, 0x8080FF};

QIcon SwatchIcon(int32_t bgr, int size) {
  QPixmap pm(size, size);
  pm.fill(ColorFromBgr(bgr));
  QPainter p(&pm);
  p.setPen(Qt::gray);
  // A grey frame one pixel inside the edge outlines each swatch, including light ones.
  p.drawRect(0, 0, size - 1, size - 1);
  return QIcon(pm);
}

}  // namespace

TColorSelector::TColorSelector(const QString& caption, QWidget* parent) : QToolButton(parent) {
  setText(caption);
  setToolTip(caption);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

  auto* menu = new QMenu(this);
  auto* grid = new QWidget(menu);
  auto* layout = new QGridLayout(grid);
  layout->setSpacing(2);
  layout->setContentsMargins(4, 4, 4, 4);
  int i = 0;
  auto addSwatch = [&](int32_t c) {
    auto* b = new QToolButton(grid);
    b->setIcon(SwatchIcon(c, 16));
    b->setAutoRaise(true);
    connect(b, &QToolButton::clicked, this, [this, menu, c] {
      // The menu is closed before the choice is made.
      menu->close();
      Choose(c);
    });
    // Eight swatches per row: swatch 10 goes to row 1, column 2.
    layout->addWidget(b, i / 8, i % 8);
    ++i;
  };
  for (int32_t c : kStandardColors) addSwatch(c);
  for (int32_t c : kMoreSwatches) addSwatch(c);
  auto* gridAction = new QWidgetAction(menu);
  gridAction->setDefaultWidget(grid);
  menu->addAction(gridAction);
  menu->addSeparator();
  menu->addAction(tr("More colors..."), this, [this] {
    // The dialog starts from the current colour. Only an accepted dialog chooses a colour; a
    // cancelled one leaves it unchanged.
    auto* dlg = new QColorDialog(ColorFromBgr(m_color), this);
    dlg->setWindowTitle(text());
    ShowModal(dlg, [this, dlg](int result) {
      if (result == QDialog::Accepted) Choose(BgrFromColor(dlg->selectedColor()));
    });
  });
  // A button's own menu runs a loop of its own, which would hold a running flash.
  connect(this, &QToolButton::clicked, menu, [this, menu] { menu->popup(mapToGlobal(QPoint(0, height()))); });
  // Until a colour is set, the swatch shows colour 0.
  UpdateSwatch();
}

void TColorSelector::SetSelectedColor(int32_t bgr) {
  // Only the low three bytes are kept, for example 0xFF0000FF becomes 0x0000FF, so the value
  // stored and reported is always plain BBGGRR.
  m_color = bgr & 0xFFFFFF;
  UpdateSwatch();
}

void TColorSelector::Choose(int32_t bgr) {
  SetSelectedColor(bgr);
  emit Selected(m_color);
}

void TColorSelector::UpdateSwatch() { setIcon(SwatchIcon(m_color, 12)); }
