#include "TF_StatusLog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QTextBlock>
#include <QTimer>
#include <QScrollBar>
#include <QTextDocument>
#include <string>
#include <utility>
#include <vector>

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

// A line past the bound keeps its start, whole characters only, and a note of how much
// went, however the line arrives: the note grows with it, the next line is whole.
TEST(StatusLog, ALineLongerThanTheBoundIsShortenedWithANoteOfWhatWasLeftOut) {
  const std::string x16(16u << 20, 'x');
  const std::string e40 = "a" + [] {
    std::string s;
    for (int i = 0; i < 40000; ++i) s += "\xc3\xa9";  // é
    return s;
  }();
  struct Case {
    const char* name;
    std::string line;
    size_t slice;      // the line arrives in runs this long
    bool readBetween;  // the document takes each run before the next comes
    std::string shown;
  } cases[] = {
      {"16 MiB in one run", x16, x16.size(), false,
       std::string(kMaxLogLineBytes, 'x') + LogCutNote(x16.size() - kMaxLogLineBytes)},
      {"16 MiB in runs of 64 KiB, each in the document", x16, 64 * 1024, true,
       std::string(kMaxLogLineBytes, 'x') + LogCutNote(x16.size() - kMaxLogLineBytes)},
      {"one byte over, in runs of 1000 bytes", std::string(kMaxLogLineBytes + 1, 'y'), 1000, true,
       std::string(kMaxLogLineBytes, 'y') + "\u2026 [1 byte left out]"},
      {"the bound inside a character", e40, e40.size(), false,
       e40.substr(0, kMaxLogLineBytes - 1) + "\u2026 [62.1 KiB left out]"},
      {"raw bytes from a serial line, each a character", std::string(kMaxLogLineBytes + 100, '\xB0'),
       kMaxLogLineBytes + 100, false, [] {
         std::string s;
         for (size_t i = 0; i < kMaxLogLineBytes; ++i) s += "\u00B0";
         return s;
       }() + "\u2026 [100 bytes left out]"},
      {"at the bound: nothing left out", std::string(kMaxLogLineBytes, 'z'), 4096, true,
       std::string(kMaxLogLineBytes, 'z')},
  };
  for (const auto& [bytes, note] : std::vector<std::pair<uint64_t, std::string>>{
           {1, "1 byte"}, {1023, "1023 bytes"}, {1024, "1.0 KiB"}, {16711680, "15.9 MiB"}})
    EXPECT_EQ(LogCutNote(bytes), "\u2026 [" + note + " left out]");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStatusLog log;
    log.AppendRun("before\r\n", 0);
    for (size_t at = 0; at < c.line.size(); at += c.slice) {
      log.AppendRun(std::string_view(c.line).substr(at, c.slice), 0x808080);
      if (c.readBetween) log.FlushPending();
    }
    EXPECT_FALSE(log.AtLineStart());
    EXPECT_EQ(log.LineText(1), c.shown);
    log.AppendRun("\r", 0);
    log.AppendRun("\nafter\r\n", 0);
    ASSERT_EQ(log.LineCount(), 4);
    EXPECT_EQ(log.LineText(0), "before");
    EXPECT_EQ(log.LineText(1), c.shown) << "the line's end leaves its note as it was";
    EXPECT_EQ(log.LineText(2), "after");
    const std::vector<TLogRun> runs = log.Runs();
    const bool cut = c.line.size() > kMaxLogLineBytes;
    ASSERT_EQ(runs.size(), cut ? 4u : 3u);
    EXPECT_EQ(runs[1].Color, 0x808080);
    if (cut) {
      EXPECT_EQ(runs[2], (TLogRun{c.shown.substr(runs[1].Text.size()), kLogCutNoteColor}));
    }
  }
}

// While a line of 16 MiB goes in, slice by slice as a script prints it or all at once,
// the window goes on handling its events: the log lays out and paints only what it
// shows. The bound is the fault's measure: on a log that laid the whole line out, the
// paint after it came a minute later.
TEST(StatusLog, TheWindowIsServedWhileALineOf16MiBGoesIn) {
  constexpr int kServedMs = 20000;
  const std::string x16(16u << 20, 'x');
  for (const size_t slice : {size_t{64 * 1024}, x16.size()}) {
    SCOPED_TRACE(slice == x16.size() ? "one run" : "in slices of 64 KiB");
    TStatusLog log;
    log.resize(600, 200);
    log.show();
    int paints = 0;
    struct TPaintCounter : QObject {
      int& paints;
      explicit TPaintCounter(int& p) : paints(p) {}
      bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
      }
    } counter(paints);
    log.viewport()->installEventFilter(&counter);
    // A timer of the window's own fires between the slices and once the line is in.
    size_t sent = 0;
    QTimer feed;
    feed.setInterval(0);
    QObject::connect(&feed, &QTimer::timeout, [&] {
      if (sent < x16.size()) {
        log.AppendRun(std::string_view(x16).substr(sent, slice), 0x808080);
        sent += slice;
        paints = 0;
        log.viewport()->update();
      }
    });
    feed.start();
    QDeadlineTimer bound(kServedMs);
    while ((sent < x16.size() || paints == 0) && !bound.hasExpired())
      QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(sent, x16.size()) << "waited " << kServedMs << " ms for the line to go in";
    EXPECT_GT(paints, 0) << "waited " << kServedMs << " ms for the log to paint after the line";
    EXPECT_LE(log.document()->lastBlock().length(), static_cast<int>(kMaxLogLineBytes + 32));
  }
}
