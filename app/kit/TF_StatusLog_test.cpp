#include "TF_StatusLog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTextDocument>

#include "TF_Colors.h"

TEST(Colors, BgrValuesBecomeQtColoursAndBack) {
  struct Case {
    int32_t bgr;
    int r, g, b;
  };
  const Case cases[] = {
      {0, 0, 0, 0},                 {255, 255, 0, 0},          {0xFF0000, 0, 0, 255},
      {0x008000, 0, 128, 0},        {0x800000, 0, 0, 128},     {0x008080, 128, 128, 0},
      {0x808080, 128, 128, 128},    {0xFFFF, 255, 255, 0},     {0x00563412, 0x12, 0x34, 0x56},
  };
  for (const Case& c : cases) {
    const QColor q = ColorFromBgr(c.bgr);
    EXPECT_EQ(q.red(), c.r) << c.bgr;
    EXPECT_EQ(q.green(), c.g) << c.bgr;
    EXPECT_EQ(q.blue(), c.b) << c.bgr;
    EXPECT_EQ(BgrFromColor(q), c.bgr);
  }
  // Only the three colour bytes count.
  EXPECT_EQ(ColorFromBgr(static_cast<int32_t>(0x7F0000FF)), QColor(255, 0, 0));
}

TEST(StatusLog, DisplayTextHandlesBreaksNulsAndRawBytes) {
  struct Case {
    std::string in;
    QString out;
  };
  const Case cases[] = {
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\nb"},
      {"a\nb", "a\nb"},
      {"a\r\r\nb", "a\n\nb"},
      {std::string("a\0b", 3), "ab"},
      {"\xB0", QString(QChar(0xB0))},                     // a lone byte from a serial line
      {"\xC3\xA4", QString(QChar(0xE4))},                 // valid UTF-8 stays
      {"\xE2\x82", QString(QChar(0xE2)) + QChar(0x82)},   // cut sequence: bytes as they are
      {"\xF0\x9F\x98\x80", QString::fromUtf8("\xF0\x9F\x98\x80")},
      {"\xED\xA0\x80", QString(QChar(0xED)) + QChar(0xA0) + QChar(0x80)},  // no surrogates
  };
  for (const Case& c : cases) {
    bool pending = false;
    EXPECT_EQ(LogTextToDisplay(c.in, pending), c.out) << c.in;
  }
  bool pending = false;
  EXPECT_EQ(LogTextToDisplay("x\r", pending), "x\n");
  EXPECT_EQ(LogTextToDisplay("\ny", pending), "y") << "a CR LF split between two runs is one break";
}

TEST(StatusLog, RunsReadBackWithTheirColours) {
  TStatusLog log;
  log.AppendRun("Tarvo Flash\t V1\r\n", 255);
  log.AppendRun("User has admin rights.\r\n", 0x8000);
  log.AppendRun("\r\n>", 0);
  log.AppendRun("Ready.\r\n", 0x8080);
  log.AppendRun(std::string("a\0b", 3), 0);
  const std::vector<TLogRun> expected = {
      {"Tarvo Flash\t V1\r\n", 255},
      {"User has admin rights.\r\n", 0x8000},
      {"\r\n>", 0},
      {"Ready.\r\n", 0x8080},
      {"ab", 0},
  };
  EXPECT_EQ(log.Runs(), expected);
  EXPECT_EQ(log.LineCount(), 5);
  EXPECT_EQ(log.LineText(3), ">Ready.");
  log.SelectLine(3);
  EXPECT_EQ(log.textCursor().selectedText().toStdString(), ">Ready.");
  // The selection outlives the scroll that the appends had asked for.
  QApplication::processEvents();
  EXPECT_EQ(log.textCursor().selectedText().toStdString(), ">Ready.");
}

TEST(StatusLog, NewTextIsScrolledIntoViewOnceTheWaitingEventsAreHandled) {
  TStatusLog log;
  log.resize(400, 100);
  log.show();
  for (int i = 0; i < 500; ++i) log.AppendRun("line " + std::to_string(i) + "\r\n", 0);
  QApplication::processEvents();
  EXPECT_GT(log.verticalScrollBar()->value(), 0);
  EXPECT_EQ(log.CaretLine(), log.LineCount() - 1);
  EXPECT_TRUE(log.viewport()->rect().contains(log.cursorRect()));
  log.SelectLine(10);
  log.AppendRun("one more\r\n", 0);
  QApplication::processEvents();
  EXPECT_EQ(log.CaretLine(), log.LineCount() - 1) << "text that comes after a selection shows again";
}

// A message longer than the log is wide is read from its start: the log shows its last
// line from the left, whether or not a line break has ended it yet.
TEST(StatusLog, ALongLastLineIsShownFromItsStart) {
  const std::string words(300, 'w');
  for (const std::string end : {"", "\r\n"}) {
    SCOPED_TRACE(end.empty() ? "not ended" : "ended");
    TStatusLog log;
    log.resize(400, 100);
    log.show();
    for (int i = 0; i < 20; ++i) log.AppendRun("line " + std::to_string(i) + "\r\n", 0);
    log.AppendRun("\r\n" + words + end, 255);
    QApplication::processEvents();
    EXPECT_EQ(log.horizontalScrollBar()->value(), 0) << "the start of the message is out of view";
    EXPECT_EQ(log.verticalScrollBar()->value(), log.verticalScrollBar()->maximum());
  }
}

// A view switch shrinks the log (the flash view's whole work area to the C/C++ view's
// few lines): a log that showed its end still does; one the user scrolled up stays put.
TEST(StatusLog, ALogShowingItsEndKeepsItWhenItShrinks) {
  for (const bool scrolledUp : {false, true}) {
    SCOPED_TRACE(scrolledUp ? "scrolled up" : "at the end");
    TStatusLog log;
    log.resize(400, 600);
    log.show();
    for (int i = 0; i < 60; ++i) log.AppendRun("line " + std::to_string(i) + "\r\n", 0);
    QApplication::processEvents();
    QScrollBar* bar = log.verticalScrollBar();
    if (scrolledUp) bar->setValue(bar->maximum() / 2);
    const int before = bar->value();
    log.resize(400, 80);
    QApplication::processEvents();
    if (scrolledUp)
      EXPECT_EQ(bar->value(), before);
    else
      EXPECT_EQ(bar->value(), bar->maximum()) << "the last lines went out of view";
  }
}

TEST(StatusLog, KeepsNoUndoHistoryAndTakesNoMarkup) {
  TStatusLog log;
  for (int i = 0; i < 2000; ++i) log.AppendRun("line of the log with some text\r\n", i % 2 ? 255 : 0);
  log.FlushPending();  // what follows reads the document itself
  EXPECT_FALSE(log.document()->isUndoRedoEnabled());
  EXPECT_EQ(log.document()->availableUndoSteps(), 0);
  log.ClearLog();
  log.AppendRun("<b>not bold</b> &amp;", 0);
  log.FlushPending();
  EXPECT_EQ(log.toPlainText().toStdString(), "<b>not bold</b> &amp;");
  EXPECT_TRUE(log.isReadOnly());
}

TEST(StatusLog, TextComingFastJoinsTheDocumentInOneBatch) {
  TStatusLog log;
  int changes = 0;
  QObject::connect(log.document(), &QTextDocument::contentsChange, [&](int, int, int) { ++changes; });
  for (int i = 0; i < 1000; ++i) log.AppendRun("reading " + std::to_string(i) + "\r\n", i % 3 ? 0x808080 : 0);
  EXPECT_TRUE(log.AtLineStart()) << "a line break was appended last";
  // The readers see the text at once, in its order and colours.
  EXPECT_EQ(log.LineCount(), 1001);
  EXPECT_EQ(log.LineText(999), "reading 999");
  const std::vector<TLogRun> runs = log.Runs();
  ASSERT_EQ(runs.size(), 667u);
  EXPECT_EQ(runs[1], (TLogRun{"reading 1\r\nreading 2\r\n", 0x808080}));
  EXPECT_EQ(runs[2], (TLogRun{"reading 3\r\n", 0}));
  EXPECT_EQ(changes, 1) << "changes of the document for 1000 appended runs";
  // A batch still waiting when the log is cleared goes with it.
  log.AppendRun("gone", 0);
  log.ClearLog();
  QApplication::processEvents();
  EXPECT_EQ(log.LineCount(), 1);
  EXPECT_EQ(log.LineText(0), "");
  EXPECT_TRUE(log.AtLineStart());
}
