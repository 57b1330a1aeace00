/*
 * Tests TStatusPanel in a row built like the main window's status bar: the panel with a least
 * width of 80, a fixed 390-wide widget, then stretch. Each LayOut resizes the host and runs the
 * layout at once, so width, ShownText and tooltip can be checked straight after. The test moves
 * from a short text to a long warning at wide and narrow widths and back, checking that the
 * tooltip appears only while the text is cut.
 */
#include "TF_StatusPanel.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QWidget>

namespace {

// A bar as the main window's: the panel, then a fixed one, then room to spare.
struct TBar {
  QWidget host;
  TStatusPanel* panel = new TStatusPanel(80, &host);
  QHBoxLayout* row = new QHBoxLayout(&host);

  TBar() {
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(panel);
    auto* fixed = new QWidget(&host);
    fixed->setFixedWidth(390);
    row->addWidget(fixed);
    row->addStretch(1);
    host.show();
  }
  void LayOut(int width) {
    host.resize(width, 30);
    // Invalidate then activate so the new size reaches the panel now rather than through a posted
    // layout request.
    row->invalidate();
    row->activate();
  }
  // The pixel width of the whole text in the panel's own font; the contents rect must reach it for
  // the warning to show uncut.
  int Need() const { return QFontMetrics(panel->font()).horizontalAdvance(panel->text()); }
};

TEST(StatusPanel, GrowsToItsWholeTextFromItsLeastWidthAndCutsItWithATipWhereTheBarIsNarrow) {
  const QString warning = "TARVO ready to start, differential: 3 pages skipped";
  TBar bar;
  EXPECT_EQ(TStatusPanel(80).width(), 80) << "before any layout";
  bar.panel->SetText("#065");
  bar.LayOut(1000);
  EXPECT_EQ(bar.panel->width(), 80) << "a short text keeps the least width";
  EXPECT_EQ(bar.panel->ShownText(), "#065");
  EXPECT_TRUE(bar.panel->toolTip().isEmpty());

  bar.panel->SetText(warning);
  bar.LayOut(1000);
  EXPECT_GE(bar.panel->contentsRect().width(), bar.Need());
  EXPECT_EQ(bar.panel->ShownText(), warning);
  EXPECT_TRUE(bar.panel->toolTip().isEmpty());

  // Exactly the fixed widget's 390 plus the panel's least 80, so the panel gets no more than its
  // minimum and the warning must be elided.
  bar.LayOut(390 + 80);
  EXPECT_EQ(bar.panel->width(), 80) << "never less than the least width while there is room for it";
  EXPECT_NE(bar.panel->ShownText(), warning);
  EXPECT_TRUE(bar.panel->ShownText().endsWith(QChar(0x2026))) << bar.panel->ShownText().toStdString();
  EXPECT_EQ(bar.panel->toolTip(), warning);

  bar.LayOut(1000);
  EXPECT_EQ(bar.panel->ShownText(), warning);
  EXPECT_TRUE(bar.panel->toolTip().isEmpty()) << "the tip goes once the text is whole again";
  bar.LayOut(390 + 80);
  bar.panel->SetText("#065");
  EXPECT_TRUE(bar.panel->toolTip().isEmpty()) << "a text that fits has no tip";
}

}  // namespace
