/*
 * Tests the about box through its accessors: page switching with its size and caption, the colour
 * runs of the about text, wheel scrolling on the history page, the content of the history text and
 * where the history page's scroll ends. Two helpers feed the tests: Wheel sends one wheel event
 * straight to a widget, and AboutRuns flattens the about text into runs of one colour each. The
 * last test writes pictures of both pages, and only when TF_SCREENSHOT is set.
 */
#include "TF_FormAbout.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextEdit>
#include <QWheelEvent>
#include <algorithm>
#include <cstdlib>

#include "TF_Colors.h"

namespace {

// Only the vertical angle delta is set, at a fixed point inside the widget, so -120 is one notch
// toward the user (scrolling down) and 120 one notch back up.
void Wheel(QWidget* target, int delta) {
  const QPointF pos(10, 10);
  QWheelEvent e(pos, target->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  // sendEvent delivers the event at once, so a test can read the scroll bar's value right after
  // the call.
  QApplication::sendEvent(target, &e);
}

// The about text as (text, colour) runs, paragraphs joined with CR LF.
std::vector<std::pair<std::string, int32_t>> AboutRuns(QTextEdit* edit) {
  std::vector<std::pair<std::string, int32_t>> runs;
  // Neighbouring pieces of equal colour merge into one run, so the result does not depend on how
  // the document splits its fragments; a break of colour 0 followed by "Version " of colour 0
  // gives the single run "\r\nVersion ".
  auto add = [&](const QString& t, const QColor& c) {
    const int32_t bgr = BgrFromColor(c);
    if (!runs.empty() && runs.back().second == bgr)
      runs.back().first += t.toStdString();
    else
      runs.push_back({t.toStdString(), bgr});
  };
  for (QTextBlock b = edit->document()->begin(); b.isValid(); b = b.next()) {
    // Each block after the first is preceded by CR LF in that block's colour, which lets the break
    // merge with the label that follows it.
    if (b != edit->document()->begin()) add("\r\n", b.charFormat().foreground().color());
    for (auto it = b.begin(); !it.atEnd(); ++it) add(it.fragment().text(), it.fragment().charFormat().foreground().color());
  }
  return runs;
}

}  // namespace

// ShowPage does more than switch the stacked page: it also sets the dialog's size and title for
// that page. The history label keeps word wrap off, so it is at least 578 wide and widens to fit
// its text.
TEST(FormAbout, PagesSetWidthAndCaption) {
  TFormAbout about(nullptr);
  about.ShowPage(0);
  EXPECT_EQ(about.Notebook1()->currentIndex(), 0);
  EXPECT_EQ(about.width(), 430);
  EXPECT_EQ(about.height(), 525);
  EXPECT_EQ(about.windowTitle(), "About");
  about.ShowPage(1);
  EXPECT_EQ(about.Notebook1()->currentIndex(), 1);
  EXPECT_EQ(about.width(), 620);
  EXPECT_EQ(about.windowTitle(), "Version History");
  // As high as its text, so the page scrolls to the text's end and no further.
  EXPECT_EQ(about.HistoryLabel()->height(), about.HistoryLabel()->sizeHint().height());
  EXPECT_EQ(about.HistoryLabel()->width(), std::max(578, about.HistoryLabel()->sizeHint().width()));
  EXPECT_FALSE(about.HistoryLabel()->wordWrap());
  EXPECT_TRUE(about.OkButton()->isDefault());
}

TEST(FormAbout, AboutTextRunsCarryTheirColours) {
  TFormAbout about(nullptr);
  const TProgramVersion v = ProgramVersion();
  const auto runs = AboutRuns(about.RichEdit1());
  ASSERT_GE(runs.size(), 4u);
  EXPECT_EQ(runs[0], std::make_pair(v.ProductName, int32_t{0xFF0000}));
  EXPECT_EQ(runs[1], std::make_pair(std::string("\r\nVersion "), int32_t{0}));
  EXPECT_EQ(runs[2], std::make_pair(v.FileVersion, int32_t{0xFF0000}));
  EXPECT_EQ(runs[3].first.rfind("\r\nLegal notice: ", 0), 0u) << "the legal notice's label";
  EXPECT_EQ(runs[3].second, 0);
  EXPECT_FALSE(about.RichEdit1()->isEnabled());
  EXPECT_TRUE(about.RichEdit1()->isReadOnly());
}

// Wheel events over the viewport, over the label and even over the OK button all scroll the
// history by TFormAbout::WheelStep, 20 per notch. Once page 0 is shown, wheel events on the rich
// edit or on the dialog leave the bar where it is.
TEST(FormAbout, WheelScrollsTheHistoryOnlyOnItsPage) {
  TFormAbout about(nullptr);
  about.ShowPage(1);
  about.show();
  // Room to scroll, whatever the length of the history.
  about.HistoryLabel()->setFixedHeight(about.HistoryBox()->viewport()->height() + 400);
  // Lets the layout apply the new label height, so the bar's maximum is current before it is read.
  QApplication::processEvents();
  QScrollBar* bar = about.HistoryBox()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 40);
  Wheel(about.HistoryBox()->viewport(), -120);
  EXPECT_EQ(bar->value(), 20);
  Wheel(about.HistoryLabel(), -120);
  EXPECT_EQ(bar->value(), 40);
  Wheel(about.OkButton(), 120);
  EXPECT_EQ(bar->value(), 20) << "the wheel scrolls wherever the pointer is";

  about.ShowPage(0);
  Wheel(about.RichEdit1(), -120);
  Wheel(&about, -120);
  EXPECT_EQ(bar->value(), 20);
}

// Checks the text on its own, without building a dialog; the part names are matched
// case-insensitively.
TEST(FormAbout, VersionHistoryDescribesThisProgram) {
  const QString h = VersionHistoryText();
  EXPECT_TRUE(h.contains(QString::fromStdString(ProgramVersion().FileVersion)));
  EXPECT_TRUE(h.contains("Tarvo Flash"));
  // Every part of the program has its section, and nothing is left announced as missing.
  for (const char* part : {"Kandolin.flx", "C/C++ projects and builds", "script engine"}) {
    SCOPED_TRACE(part);
    EXPECT_TRUE(h.contains(part, Qt::CaseInsensitive));
  }
  EXPECT_FALSE(h.contains("Not in this version yet"));
}

// After scrolling to the end, the bar's range must equal exactly how far the label overflows the
// viewport.
TEST(FormAbout, HistoryPageEndsWithItsText) {
  TFormAbout about(nullptr);
  about.ShowPage(1);
  about.show();
  QApplication::processEvents();
  QScrollBar* bar = about.HistoryBox()->verticalScrollBar();
  bar->setValue(bar->maximum());
  QApplication::processEvents();
  // At the end of the scroll the last line of text is in sight, with no more than a
  // line's room below it.
  const int viewport = about.HistoryBox()->viewport()->height();
  const int labelHeight = about.HistoryLabel()->height();
  EXPECT_EQ(bar->maximum(), std::max(0, labelHeight - viewport));
  const QFontMetrics fm(about.HistoryLabel()->font());
  // heightForWidth is the height the text needs at the label's width; the difference is the empty
  // room below the last line.
  EXPECT_LE(labelHeight - about.HistoryLabel()->heightForWidth(about.HistoryLabel()->width()), 2 * fm.height());
}

// Writes pictures of both pages for a look by eye when TF_SCREENSHOT names a file prefix.
TEST(FormAbout, Screenshot) {
  // Without the variable the test is skipped, so ordinary runs write no files; with prefix p it
  // saves p-about0.png and p-about1.png.
  const char* prefix = std::getenv("TF_SCREENSHOT");
  if (!prefix) GTEST_SKIP() << "TF_SCREENSHOT not set";
  TFormAbout about(nullptr);
  about.show();
  for (int page : {0, 1}) {
    about.ShowPage(page);
    QApplication::processEvents();
    EXPECT_TRUE(about.grab().save(QString("%1-about%2.png").arg(prefix).arg(page)));
  }
}
