// The screen of the data terminal: a grid of cells fed with the robot's raw bytes.
// Every byte from the robot is outside input: escape parameters are saturated and clamped
// to the screen, unterminated strings are cut off, the scroll-back is capped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Colours are $00BBGGRR values. Two values above 24 bits stand for "the terminal's text
// colour" and "the terminal's background colour", so cells follow when the user picks
// another colour.
inline constexpr uint32_t kTtyTextColor = 0x01000000u;
inline constexpr uint32_t kTtyBackColor = 0x02000000u;

struct TTtyCell {
  enum : uint8_t { attrBold = 1, attrUnderline = 2 };
  char32_t Ch = U' ';
  uint32_t Fg = kTtyTextColor;
  uint32_t Bg = kTtyBackColor;
  uint8_t Attr = 0;
  friend bool operator==(const TTtyCell&, const TTtyCell&) = default;
};

class TTtyScreen {
 public:
  static constexpr int kMaxCols = 512;
  static constexpr int kMaxRows = 256;
  static constexpr size_t kDefaultScrollBack = 1000;
  // Strings (OSC, DCS, ...) longer than this are dropped and the parser returns to text,
  // so a stray ESC ] does not swallow everything after it.
  static constexpr size_t kMaxStringBytes = 512;

  explicit TTtyScreen(int cols = 80, int rows = 25, size_t scrollBackLimit = kDefaultScrollBack);

  int Cols() const { return cols_; }
  int Rows() const { return rows_; }

  // Bytes from the port. Bytes are Latin-1 characters; C1 codes show as U+FFFD.
  void Feed(std::string_view bytes);

  // The program's own output (the greeting): text in the given colours with CR, LF, BS and
  // TAB obeyed and no escape sequences; the robot's pen and parser state stay untouched.
  void WriteText(std::string_view text, uint32_t fg, uint32_t bg);
  // Clamped to the screen.
  void MoveCursor(int col, int row);
  // Positions outside the screen are ignored.
  void SetCellFg(int col, int row, uint32_t fg);
  // Empties the screen and the scroll-back; the cursor goes to the top left.
  void Clear();

  int CursorCol() const { return col_; }
  int CursorRow() const { return row_; }
  // Counts lines scrolled up minus lines scrolled down, so a remembered cell can follow
  // the text it marked.
  int64_t ScrollOffset() const { return scrollOffset_; }

  const TTtyCell& Cell(int col, int row) const;
  size_t ScrollBackSize() const { return scrollBack_.size(); }
  // 0 is the oldest line.
  const std::vector<TTtyCell>& ScrollBackLine(size_t i) const { return scrollBack_[i]; }
  // The characters of a screen row as UTF-8, trailing blanks removed.
  std::string RowText(int row) const;
  static std::string LineText(const std::vector<TTtyCell>& line);

 private:
  enum class State { Ground, Escape, EscapeCharset, Csi, String, StringEsc };
  struct Pen {
    uint32_t Fg = kTtyTextColor;
    uint32_t Bg = kTtyBackColor;
    uint8_t Attr = 0;
    bool Reverse = false;
  };
  struct Saved {
    int Col = 0, Row = 0;
    Pen P;
  };
  static constexpr size_t kMaxParams = 16;
  static constexpr int kMaxParamValue = 65535;

  void Byte(unsigned char b);
  // A byte in the Escape and the Csi state.
  void EscapeByte(unsigned char b);
  void CsiByte(unsigned char b);
  void Control(unsigned char b);
  void Print(char32_t ch, const Pen& pen);
  void EscFinal(unsigned char b);
  void CsiDispatch(unsigned char final);
  void Sgr();
  int Param(size_t i, int dflt) const;
  void LineFeed();
  void ReverseIndex();
  void ScrollUp();
  void ScrollDown();
  void EraseCells(int row, int from, int to);
  TTtyCell Blank() const;
  std::vector<TTtyCell>& Line(int row) { return grid_[static_cast<size_t>(row)]; }

  int cols_, rows_;
  size_t scrollBackLimit_;
  std::vector<std::vector<TTtyCell>> grid_;
  std::deque<std::vector<TTtyCell>> scrollBack_;
  int col_ = 0, row_ = 0;
  bool wrapPending_ = false;
  int64_t scrollOffset_ = 0;
  Pen pen_;
  Saved saved_;

  State state_ = State::Ground;
  char private_ = 0;
  bool intermediate_ = false;
  std::vector<int> params_;
  bool paramStarted_ = false;
  size_t stringBytes_ = 0;
};

// The cells under the cursor at each key press, recoloured at the key release so that the
// robot's echo of typed keys shows in the typed colour. Guarded for use from any thread.
class TTypedCellStack {
 public:
  void Push(const TTtyScreen& screen);
  // Recolours and forgets every pushed cell; a cell follows its text when the screen
  // scrolled since the press and is dropped when that text left the screen.
  void RecolourAll(TTtyScreen& screen, uint32_t fg);
  size_t Size() const;

 private:
  struct Entry {
    uint32_t Cell;  // column in the low 16 bits, row in the high 16 bits
    int64_t ScrollOffset;
  };
  mutable std::mutex lock_;
  std::vector<Entry> cells_;
};
