/*
 * Tests for TTtyScreen and TTypedCellStack. Each test feeds raw robot bytes into a small fresh
 * screen, usually 20 by 5, then checks the cursor, the row text, cell colours, the scroll-back and
 * ScrollOffset. The control and SGR cases are tables run in a loop. The typed-cell tests push the
 * cursor cell at each simulated key press, feed the robot's echo, and then recolour.
 */
#include "uTtyScreen.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A cursor position; column and row are both 0-based, as CursorCol and CursorRow report them.
struct Pos {
  int col, row;
};

// Every case runs on a fresh 20 by 5 screen, so column 19 and row 4 are the limits that huge or
// out-of-range parameters clamp to. For example, ESC[99999;99999H ends at (19, 4), and the 1-based
// ESC[2;3H prints X at column 2 of row 1 and leaves the cursor at column 3.
TEST(TtyScreen, ControlsAndCursorMovesAreClampedToTheScreen) {
  // row0 and row1 are compared with RowText, which drops trailing blanks, so "" means a blank row.
  // In the last-column tab case, eleven tabs reach stop 8, then stop 16, then stay at column 19.
  // In the Latin-1 case, one Latin-1 byte comes out as two UTF-8 bytes and the C1 byte comes out
  // as the three bytes of U+FFFD.
  struct Case {
    const char* name;
    std::string bytes;
    Pos cursor;
    std::string row0, row1;
  } cases[] = {
      {"text", "Hello", {5, 0}, "Hello", ""},
      {"cr lf", "ab\r\ncd", {2, 1}, "ab", "cd"},
      {"lf keeps column", "ab\ncd", {4, 1}, "ab", "  cd"},
      {"backspace overwrites", "abc\b\bX", {2, 0}, "aXc", ""},
      {"backspace at column 0", "\b\bA", {1, 0}, "A", ""},
      {"tab stops", "a\tb", {9, 0}, "a       b", ""},
      {"tab stops at the last column", "\t\t\t\t\t\t\t\t\t\t\tZ", {19, 0},
       std::string(19, ' ') + "Z", ""},
      {"cup 1-based", "\x1b[2;3HX", {3, 1}, "", "  X"},
      {"cup default", "abc\x1b[HX", {1, 0}, "Xbc", ""},
      {"cup huge", "\x1b[99999;99999H", {19, 4}, "", ""},
      {"cup beyond int", "\x1b[99999999999999999999;1H", {0, 4}, "", ""},
      {"cup zero", "\x1b[0;0HY", {1, 0}, "Y", ""},
      {"up huge", "\n\n\x1b[999999A", {0, 0}, "", ""},
      {"down huge", "\x1b[70000B", {0, 4}, "", ""},
      {"forward zero means one", "\x1b[0CX", {2, 0}, " X", ""},
      {"back huge", "abc\x1b[65535DX", {1, 0}, "Xbc", ""},
      {"column absolute", "\x1b[500GX", {19, 0}, std::string(19, ' ') + "X", ""},
      {"row absolute", "\x1b[2dX", {1, 1}, "", "X"},
      {"next line", "ab\x1b[E", {0, 1}, "ab", ""},
      {"save restore", "ab\x1b[s\x1b[4;8H\x1b[uX", {3, 0}, "abX", ""},
      {"esc 7 8", "ab\x1b" "7\r\nzz\x1b" "8X", {3, 0}, "abX", "zz"},
      {"erase line", "abcdef\x1b[3G\x1b[K", {2, 0}, "ab", ""},
      {"erase line start", "abcdef\x1b[3G\x1b[1K", {2, 0}, "   def", ""},
      {"erase chars", "abcdef\x1b[2G\x1b[2X", {1, 0}, "a  def", ""},
      {"erase chars huge", "abcdef\x1b[2G\x1b[9999X", {1, 0}, "a", ""},
      {"erase display", "ab\r\ncd\x1b[2J", {2, 1}, "", ""},
      {"erase below", "ab\r\ncd\x1b[1;2H\x1b[J", {1, 0}, "a", ""},
      {"private modes ignored", "\x1b[?25lA\x1b[?1049h", {1, 0}, "A", ""},
      {"unknown csi ignored", "A\x1b[5zB", {2, 0}, "AB", ""},
      {"many parameters", "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22mA",
       {1, 0}, "A", ""},
      {"osc swallowed", "\x1b]0;title\x07" "A\x1b]2;x\x1b\\B", {2, 0}, "AB", ""},
      {"charset designation", "\x1b(BA", {1, 0}, "A", ""},
      {"cancel aborts", "\x1b[3\x18" "A", {1, 0}, "A", ""},
      {"controls inside csi run", "ab\x1b[2\r;1HX", {1, 1}, "ab", "X"},
      {"wrap at the right edge", std::string(20, 'x') + "y", {1, 1}, std::string(20, 'x'), "y"},
      {"cr cancels pending wrap", std::string(20, 'x') + "\rY", {1, 0},
       "Y" + std::string(19, 'x'), ""},
      {"latin-1 and c1", "\xe4\x9b" "1", {3, 0}, "\xC3\xA4\xEF\xBF\xBD" "1", ""},
  };
  for (const auto& c : cases) {
    // A new screen per case keeps parser state, pen and scroll-back from leaking between cases.
    TTtyScreen s(20, 5);
    s.Feed(c.bytes);
    EXPECT_EQ(s.CursorCol(), c.cursor.col) << c.name;
    EXPECT_EQ(s.CursorRow(), c.cursor.row) << c.name;
    EXPECT_EQ(s.RowText(0), c.row0) << c.name;
    EXPECT_EQ(s.RowText(1), c.row1) << c.name;
  }
}

TEST(TtyScreen, SequencesSplitAcrossFeedsAreJoined) {
  TTtyScreen whole(20, 5), split(20, 5);
  std::string bytes = "\x1b[3;4H\x1b[31mred\x1b[0m";
  whole.Feed(bytes);
  // Each byte goes in as its own one-byte feed, so the parser has to carry half-read sequences
  // across Feed calls.
  for (char ch : bytes) split.Feed(std::string_view(&ch, 1));
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 20; ++c) EXPECT_EQ(split.Cell(c, r), whole.Cell(c, r));
  EXPECT_EQ(split.CursorCol(), whole.CursorCol());
  // ESC[3;4H is row 3, column 4 in 1-based terms, which is Cell(3, 2). SGR 31 puts 0x80 into the
  // RR byte of $00BBGGRR.
  EXPECT_EQ(split.Cell(3, 2).Fg, 0x000080u);
}

// After ESC ] the parser is inside a string. kMaxStringBytes bytes of 'x' hit the cap, so the
// parser drops the string and "Seen" prints as text at column 0.
TEST(TtyScreen, UnterminatedStringIsCutOff) {
  TTtyScreen s(20, 5);
  s.Feed("\x1b]");
  s.Feed(std::string(TTtyScreen::kMaxStringBytes, 'x'));
  s.Feed("Seen");
  EXPECT_EQ(s.RowText(0), "Seen");
}

// Each case feeds its SGR string and then "A", and reads the colours of Cell(0, 0). Reverse (7)
// swaps the foreground and background, including the two terminal-colour markers. The 38;2;1;2;3
// case packs 1, 2, 3 as 0x030201, and channels above 255 are clamped, which gives 0xFF00FF. A
// truncated 38;2 leaves the pen as it was.
TEST(TtyScreen, SgrColours) {
  struct Case {
    const char* sgr;
    uint32_t fg, bg;
    uint8_t attr;
  } cases[] = {
      {"", kTtyTextColor, kTtyBackColor, 0},
      {"\x1b[31m", 0x000080, kTtyBackColor, 0},
      {"\x1b[1;32;44m", 0x008000, 0x800000, TTtyCell::attrBold},
      {"\x1b[93;101m", 0x00FFFF, 0x0000FF, 0},
      {"\x1b[31;7m", kTtyBackColor, 0x000080, 0},
      {"\x1b[7m", kTtyBackColor, kTtyTextColor, 0},
      {"\x1b[4;31m\x1b[39;24m", kTtyTextColor, kTtyBackColor, 0},
      {"\x1b[31m\x1b[m", kTtyTextColor, kTtyBackColor, 0},
      {"\x1b[38;5;196m", 0x0000FF, kTtyBackColor, 0},
      {"\x1b[38;5;9999m", 0xEEEEEE, kTtyBackColor, 0},         // clamped to 255
      {"\x1b[38;2;1;2;3m", 0x030201, kTtyBackColor, 0},
      {"\x1b[48;2;999;0;70000m", kTtyTextColor, 0xFF00FF, 0},  // channels clamped
      {"\x1b[38;2;1m", kTtyTextColor, kTtyBackColor, 0},       // truncated: ignored
  };
  for (const auto& c : cases) {
    TTtyScreen s(20, 5);
    s.Feed(std::string(c.sgr) + "A");
    // PrintToString shows the escape bytes readably in a failure message.
    EXPECT_EQ(s.Cell(0, 0).Fg, c.fg) << testing::PrintToString(std::string(c.sgr));
    EXPECT_EQ(s.Cell(0, 0).Bg, c.bg) << testing::PrintToString(std::string(c.sgr));
    EXPECT_EQ(s.Cell(0, 0).Attr, c.attr) << testing::PrintToString(std::string(c.sgr));
  }
}

TEST(TtyScreen, ScrollBackIsCapped) {
  TTtyScreen s(10, 3, 4);
  for (int i = 0; i < 10; ++i) s.Feed("line" + std::to_string(i) + "\r\n");
  EXPECT_EQ(s.ScrollBackSize(), 4u);
  EXPECT_EQ(TTtyScreen::LineText(s.ScrollBackLine(0)), "line4");
  EXPECT_EQ(TTtyScreen::LineText(s.ScrollBackLine(3)), "line7");
  EXPECT_EQ(s.RowText(0), "line8");
  EXPECT_EQ(s.RowText(1), "line9");
  EXPECT_EQ(s.RowText(2), "");
  EXPECT_EQ(s.ScrollOffset(), 8);

  // ESC[3J empties only the scroll-back; the visible rows are unchanged.
  s.Feed("\x1b[3J");
  EXPECT_EQ(s.ScrollBackSize(), 0u);
  EXPECT_EQ(s.RowText(0), "line8") << "erasing the scroll-back leaves the screen";

  // A limit of 0 keeps nothing. On two rows, "a" scrolls off, which leaves "b" and "c".
  TTtyScreen none(10, 2, 0);
  none.Feed("a\r\nb\r\nc");
  EXPECT_EQ(none.ScrollBackSize(), 0u);
  EXPECT_EQ(none.RowText(0), "b");
}

// ESC M on row 0 scrolls down: a blank line enters at the top and pushes "a" and "b" to rows 1 and
// 2, and ScrollOffset drops to -1.
TEST(TtyScreen, ReverseIndexAtTheTopScrollsDown) {
  TTtyScreen s(10, 3);
  s.Feed("a\r\nb\x1b[H\x1bMtop");
  EXPECT_EQ(s.RowText(0), "top");
  EXPECT_EQ(s.RowText(1), "a");
  EXPECT_EQ(s.RowText(2), "b");
  EXPECT_EQ(s.ScrollOffset(), -1);
}

// The robot stops in the middle of ESC[31. MoveCursor clamps row 25 to 24. The greeting's CR LF on
// the bottom row scrolls, so the text ends up on row 23. When "mR" then completes the robot's SGR
// 31, the result shows that WriteText kept both the parser state and the robot's pen.
TEST(TtyScreen, GreetingWritesInItsOwnColoursWithoutDisturbingTheRobot) {
  TTtyScreen s(80, 25);
  s.Feed("\x1b[31");  // the robot is in the middle of a sequence
  s.MoveCursor(0, 25);
  EXPECT_EQ(s.CursorRow(), 24) << "row 25 is past the last row of 25";
  s.WriteText("Have fun with the ANSI Term\r\n", 0x8080, 0);
  EXPECT_EQ(s.RowText(23), "Have fun with the ANSI Term");
  EXPECT_EQ(s.Cell(0, 23).Fg, 0x8080u);
  EXPECT_EQ(s.Cell(0, 23).Bg, 0u);
  EXPECT_EQ(s.CursorRow(), 24);
  EXPECT_EQ(s.CursorCol(), 0);
  s.Feed("mR");  // the robot's sequence completes
  EXPECT_EQ(s.Cell(0, 24).Fg, 0x000080u);
  EXPECT_EQ(s.RowText(24), "R");
}

TEST(TtyScreen, ClearEmptiesScreenAndScrollBack) {
  TTtyScreen s(10, 2);
  s.Feed("a\r\nb\r\nc");
  s.Clear();
  EXPECT_EQ(s.ScrollBackSize(), 0u);
  EXPECT_EQ(s.RowText(0), "");
  EXPECT_EQ(s.RowText(1), "");
  EXPECT_EQ(s.CursorCol(), 0);
  EXPECT_EQ(s.CursorRow(), 0);
}

// "> " leaves the cursor at column 2. The two pushes record (2, 0) and (3, 0), where the echoes
// land. The "!" at column 4 was never pushed, so it keeps the text colour. After RecolourAll the
// stack is empty, so the second call changes nothing.
TEST(TypedCells, ReleaseRecoloursTheCellsUnderTheCursorAtEachPress) {
  TTtyScreen s(20, 5);
  TTypedCellStack typed;
  s.Feed("> ");
  typed.Push(s);       // press 'h' at column 2
  s.Feed("h");         // the robot's echo lands there
  typed.Push(s);       // press 'i' before releasing 'h'
  s.Feed("i");
  s.Feed("!");         // robot output that was not typed
  typed.RecolourAll(s, 0xFF0000);
  EXPECT_EQ(typed.Size(), 0u);
  EXPECT_EQ(s.Cell(1, 0).Fg, kTtyTextColor);
  EXPECT_EQ(s.Cell(2, 0).Fg, 0xFF0000u);
  EXPECT_EQ(s.Cell(3, 0).Fg, 0xFF0000u);
  EXPECT_EQ(s.Cell(4, 0).Fg, kTtyTextColor);
  typed.RecolourAll(s, 0x00FF00);
  EXPECT_EQ(s.Cell(2, 0).Fg, 0xFF0000u) << "popped cells are not recoloured again";
}

// The push records (2, 2). Writing "c" and then CR LF on the bottom row scrolls one line, so the
// entry follows "abc" up to row 1.
TEST(TypedCells, CellsFollowScrollingAndDropWhenGone) {
  TTtyScreen s(20, 3);
  TTypedCellStack typed;
  s.Feed("\x1b[3;1Hab");
  typed.Push(s);  // cell (2, 2)
  s.Feed("c\r\n");  // scrolls one line
  typed.RecolourAll(s, 0xFF0000);
  EXPECT_EQ(s.RowText(1), "abc");
  EXPECT_EQ(s.Cell(2, 1).Fg, 0xFF0000u);
  EXPECT_EQ(s.Cell(2, 2).Fg, kTtyTextColor);

  s.Feed("\x1b[1;1H");
  typed.Push(s);
  // Three line feeds from the bottom row scroll three lines, which moves the mark pushed at row 0
  // off the screen, so no cell in column 0 receives the green.
  s.Feed("\x1b[3;1H\n\n\n");  // the marked line scrolls off
  typed.RecolourAll(s, 0x00FF00);
  for (int r = 0; r < 3; ++r) EXPECT_NE(s.Cell(0, r).Fg, 0x00FF00u);

  typed.Push(s);
  s.Clear();
  typed.RecolourAll(s, 0x00FF00);
  EXPECT_EQ(s.Cell(0, 0).Fg, kTtyTextColor) << "a clear forgets pending cells";
}

}  // namespace
