/*
 * Keeps a character-cell terminal screen that is fed raw bytes. A small state machine sorts
 * printable bytes, control codes and escape, CSI and string sequences. Their effects land on a
 * grid of rows, each a vector of cells coloured by the current pen. Lines scrolled off the top
 * move into a bounded scrollback and add to a running scroll offset. TTypedCellStack records
 * cursor cells together with that offset, so that RecolourAll can later find where those cells
 * have moved to.
 */
#include "uTtyScreen.h"

#include <algorithm>

#include "uLogColors.h"

namespace {

// The sixteen ANSI colours, normal then bright.
uint32_t Palette(int i) { return static_cast<uint32_t>(kStandardColors[i]); }

// Packs red into the low byte and blue into the third byte, with each part clamped to 0..255.
uint32_t Rgb(int r, int g, int b) {
  auto c = [](int v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); };
  return c(r) | (c(g) << 8) | (c(b) << 16);
}

// xterm's 256-colour table: 16 ANSI colours, a 6x6x6 cube, 24 greys.
uint32_t Color256(int i) {
  i = std::clamp(i, 0, 255);
  if (i < 16) return Palette(i);
  if (i < 232) {
    i -= 16;
    // The cube's six levels are 0, 95, 135, 175, 215 and 255. For example, index 196 gives 180
    // after the shift, split into (5, 0, 0), which is pure red at 255.
    auto level = [](int v) { return v == 0 ? 0 : 55 + 40 * v; };
    return Rgb(level(i / 36), level(i / 6 % 6), level(i % 6));
  }
  // The greys run from 8 at index 232 to 238 at index 255.
  int g = 8 + 10 * (i - 232);
  return Rgb(g, g, g);
}

// Writes one code point as one to four UTF-8 bytes. For example, U+00E9 becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 sequence at text[i]; a malformed one yields U+FFFD and one byte.
char32_t NextUtf8(std::string_view text, size_t& i) {
  auto b = static_cast<unsigned char>(text[i++]);
  if (b < 0x80) return b;
  // Lead bytes 0xC0, 0xC1, 0xF5 and above, and stray continuation bytes get -1 and are refused.
  int extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
  // A truncated sequence consumes only its lead byte.
  if (extra < 0 || i + static_cast<size_t>(extra) > text.size()) return U'\uFFFD';
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 1, 2 or 3 following bytes.
  char32_t c = b & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    auto t = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
    // A bad continuation byte is not consumed, so it is read again as the start of the next
    // character.
    if ((t & 0xC0) != 0x80) return U'\uFFFD';
    c = (c << 6) | (t & 0x3F);
  }
  i += static_cast<size_t>(extra);
  // Overlong three- and four-byte forms, surrogates and values beyond U+10FFFF are consumed whole,
  // yet still give U+FFFD.
  if ((extra == 2 && (c < 0x800 || (c >= 0xD800 && c < 0xE000))) ||
      (extra == 3 && (c < 0x10000 || c > 0x10FFFF)))
    return U'\uFFFD';
  return c;
}

}  // namespace

// Columns and rows are clamped into 1 up to their maxima before the grid is sized from them, so no
// row and no line is ever empty.
TTtyScreen::TTtyScreen(int cols, int rows, size_t scrollBackLimit)
    : cols_(std::clamp(cols, 1, kMaxCols)),
      rows_(std::clamp(rows, 1, kMaxRows)),
      scrollBackLimit_(scrollBackLimit),
      grid_(static_cast<size_t>(rows_), std::vector<TTtyCell>(static_cast<size_t>(cols_))) {}

// Raw bytes are not UTF-8 decoded. Each byte is one character or one step of a sequence.
void TTtyScreen::Feed(std::string_view bytes) {
  for (char c : bytes) Byte(static_cast<unsigned char>(c));
}

void TTtyScreen::Byte(unsigned char b) {
  // CAN and SUB abort any sequence; ESC always starts a new one.
  if (b == 0x18 || b == 0x1A) {
    state_ = State::Ground;
    return;
  }
  switch (state_) {
    case State::Ground:
      // C1 bytes 0x80 to 0x9F print as U+FFFD. Bytes from 0xA0 on print as the code point of the
      // same value, so 0xE9 shows as é.
      if (b == 0x1B)
        state_ = State::Escape;
      else if (b < 0x20 || b == 0x7F)
        Control(b);
      else
        Print(b >= 0x80 && b < 0xA0 ? U'\uFFFD' : char32_t(b), pen_);
      return;

    case State::Escape:
      EscapeByte(b);
      return;

    // Reached after ESC plus a byte from 0x20 to 0x2F, as in ESC ( B. The next byte of 0x30 or
    // above ends the sequence and has no effect.
    case State::EscapeCharset:
      if (b == 0x1B)
        state_ = State::Escape;
      else if (b < 0x20)
        Control(b);
      else if (b >= 0x30)
        state_ = State::Ground;
      return;

    case State::Csi:
      CsiByte(b);
      return;

    case State::String:
      if (b == 0x07)
        state_ = State::Ground;
      else if (b == 0x1B)
        state_ = State::StringEsc;
      else if (++stringBytes_ > kMaxStringBytes) {
        // A string that runs past the limit is dropped. The byte that overflowed it is processed
        // again as ordinary input, so later text is not swallowed.
        state_ = State::Ground;
        Byte(b);
      }
      return;

    // An ESC inside a string that is not followed by a backslash starts a new escape, and the byte
    // is read again in that state.
    case State::StringEsc:
      if (b == '\\') {
        state_ = State::Ground;
      } else {
        state_ = State::Escape;
        Byte(b);
      }
      return;
  }
}

void TTtyScreen::EscapeByte(unsigned char b) {
  // ESC ESC stays in the escape state.
  if (b == 0x1B) return;
  if (b < 0x20) {
    Control(b);
  } else if (b == '[') {
    state_ = State::Csi;
    params_.clear();
    private_ = 0;
    intermediate_ = false;
    paramStarted_ = false;
  } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
    // The counter is reset so that each string gets the full byte allowance.
    state_ = State::String;
    stringBytes_ = 0;
  } else if (b < 0x30) {
    // An intermediate byte opens a charset-style sequence that is parsed and then ignored.
    state_ = State::EscapeCharset;
  } else {
    state_ = State::Ground;
    EscFinal(b);
  }
}

// Parameters are gathered digit by digit. For example, ESC [ 12;5 H builds {12, 5} and moves to
// row 11, column 4, both counted from 0.
void TTtyScreen::CsiByte(unsigned char b) {
  if (b == 0x1B) {
    state_ = State::Escape;
  } else if (b < 0x20) {
    Control(b);
  } else if (b >= '0' && b <= '9') {
    // The first digit or separator opens parameter 0. A sequence with no digits at all, like ESC [
    // m, leaves params_ empty.
    if (params_.empty()) params_.push_back(0);
    paramStarted_ = true;
    if (params_.size() <= kMaxParams) {
      int& p = params_.back();
      // The value is capped at kMaxParamValue, so long digit runs cannot overflow.
      p = std::min(p * 10 + (b - '0'), kMaxParamValue);
    }
  } else if (b == ';' || b == ':') {
    // ';' and ':' both separate parameters, so sub-parameters are read as ordinary ones.
    if (params_.empty()) params_.push_back(0);
    paramStarted_ = true;
    // One slot past the limit collects whatever overflows and is never read.
    if (params_.size() <= kMaxParams) params_.push_back(0);
  } else if (b >= 0x3C && b <= 0x3F) {
    // A marker such as '?' in ESC [ ? 25 h sets private_, and the whole sequence is then skipped
    // at its final byte.
    if (paramStarted_ || private_) intermediate_ = true;  // malformed: ignored at the end
    private_ = static_cast<char>(b);
  } else if (b < 0x30) {
    intermediate_ = true;
  } else if (b >= 0x40 && b <= 0x7E) {
    // The overflow slot is cut away before dispatch, so at most kMaxParams values are ever read.
    state_ = State::Ground;
    if (params_.size() > kMaxParams) params_.resize(kMaxParams);
    if (!private_ && !intermediate_) CsiDispatch(b);
  } else if (b >= 0x80) {
    state_ = State::Ground;
  }
}

void TTtyScreen::Control(unsigned char b) {
  switch (b) {
    case 0x08:
      // When a wrap is pending, a backspace only cancels it and the cursor stays on the last
      // column.
      if (col_ > 0 && !wrapPending_) --col_;
      wrapPending_ = false;
      break;
    case 0x09:
      // Moves to the next multiple of 8, but never past the last column. For example, column 5
      // goes to 8, and column 78 of 80 goes to 79.
      if (!wrapPending_) col_ = std::min(cols_ - 1, (col_ / 8 + 1) * 8);
      break;
    // LF, VT and FF move down one line without returning to column 0.
    case 0x0A:
    case 0x0B:
    case 0x0C:
      wrapPending_ = false;
      LineFeed();
      break;
    case 0x0D:
      col_ = 0;
      wrapPending_ = false;
      break;
    default:
      break;
  }
}

// Uses a deferred wrap. Writing the last column only sets wrapPending_, and the next printed
// character wraps first. A CR LF after a full line therefore gives no extra blank line.
void TTtyScreen::Print(char32_t ch, const Pen& pen) {
  if (wrapPending_) {
    wrapPending_ = false;
    col_ = 0;
    LineFeed();
  }
  TTtyCell& cell = Line(row_)[static_cast<size_t>(col_)];
  cell.Ch = ch;
  // Reverse video is applied when the cell is written, so the cell itself keeps only plain
  // colours.
  cell.Fg = pen.Reverse ? pen.Bg : pen.Fg;
  cell.Bg = pen.Reverse ? pen.Fg : pen.Bg;
  cell.Attr = pen.Attr;
  if (col_ == cols_ - 1)
    wrapPending_ = true;
  else
    ++col_;
}

void TTtyScreen::EscFinal(unsigned char b) {
  switch (b) {
    // ESC 7 and ESC 8 save and restore the position together with the pen.
    case '7':
      saved_ = {col_, row_, pen_};
      break;
    case '8':
      col_ = saved_.Col;
      row_ = saved_.Row;
      pen_ = saved_.P;
      wrapPending_ = false;
      break;
    // A full reset clears the pen, the saved cursor and the visible cells. It leaves the
    // scrollback and the scroll offset as they are.
    case 'c': {
      pen_ = Pen{};
      saved_ = Saved{};
      for (auto& line : grid_) std::fill(line.begin(), line.end(), TTtyCell{});
      col_ = row_ = 0;
      wrapPending_ = false;
      break;
    }
    case 'D':
      wrapPending_ = false;
      LineFeed();
      break;
    case 'E':
      wrapPending_ = false;
      col_ = 0;
      LineFeed();
      break;
    case 'M':
      wrapPending_ = false;
      ReverseIndex();
      break;
    default:
      break;
  }
}

// A parameter of 0 counts as missing, so ESC [ 0 A moves one row, just like ESC [ A.
int TTtyScreen::Param(size_t i, int dflt) const {
  return i < params_.size() && params_[i] != 0 ? params_[i] : dflt;
}

void TTtyScreen::CsiDispatch(unsigned char final) {
  // The cursor moves below are clamped to the screen and never scroll it.
  const int n = Param(0, 1);
  auto clampCol = [&](int c) { return std::clamp(c, 0, cols_ - 1); };
  auto clampRow = [&](int r) { return std::clamp(r, 0, rows_ - 1); };
  switch (final) {
    case 'A': row_ = clampRow(row_ - n); break;
    case 'B': row_ = clampRow(row_ + n); break;
    case 'C': col_ = clampCol(col_ + n); break;
    case 'D': col_ = clampCol(col_ - n); break;
    case 'E': row_ = clampRow(row_ + n); col_ = 0; break;
    case 'F': row_ = clampRow(row_ - n); col_ = 0; break;
    case 'G':
    case '`': col_ = clampCol(n - 1); break;
    case 'd': row_ = clampRow(n - 1); break;
    case 'H':
    case 'f':
      // Row and column are counted from 1 in the sequence and from 0 here.
      row_ = clampRow(Param(0, 1) - 1);
      col_ = clampCol(Param(1, 1) - 1);
      break;
    // Modes 0 to 2 erase from the cursor to the end, from the start to the cursor inclusive, or
    // everything. Mode 3 drops only the scrollback.
    case 'J':
      switch (Param(0, 0)) {
        case 0:
          EraseCells(row_, col_, cols_);
          for (int r = row_ + 1; r < rows_; ++r) EraseCells(r, 0, cols_);
          break;
        case 1:
          for (int r = 0; r < row_; ++r) EraseCells(r, 0, cols_);
          EraseCells(row_, 0, col_ + 1);
          break;
        case 2:
          for (int r = 0; r < rows_; ++r) EraseCells(r, 0, cols_);
          break;
        case 3:
          scrollBack_.clear();
          break;
        default: break;
      }
      break;
    case 'K':
      switch (Param(0, 0)) {
        case 0: EraseCells(row_, col_, cols_); break;
        case 1: EraseCells(row_, 0, col_ + 1); break;
        case 2: EraseCells(row_, 0, cols_); break;
        default: break;
      }
      break;
    // Erases n cells from the cursor. EraseCells cuts the range at the right edge, so column 78
    // with n of 5 on 80 columns erases two cells.
    case 'X': EraseCells(row_, col_, col_ + n); break;
    case 'm': Sgr(); break;
    // CSI s saves the pen as well, but CSI u restores only the position.
    case 's': saved_ = {col_, row_, pen_}; break;
    case 'u':
      col_ = saved_.Col;
      row_ = saved_.Row;
      break;
    // Returning here skips the line below, so an unknown sequence leaves a pending wrap in place.
    default: return;  // unknown sequences change nothing
  }
  wrapPending_ = false;
}

// Applies SGR parameters from left to right. For example, 1;38;5;196 sets bold, then a red
// foreground from the 256-colour table.
void TTtyScreen::Sgr() {
  if (params_.empty()) {
    pen_ = Pen{};
    return;
  }
  for (size_t i = 0; i < params_.size(); ++i) {
    const int p = params_[i];
    if (p == 38 || p == 48) {
      uint32_t color;
      // The 38 and 48 forms take either 5 and an index, or 2 and three components. The loop then
      // skips the parameters used.
      if (i + 2 < params_.size() && params_[i + 1] == 5) {
        color = Color256(params_[i + 2]);
        i += 2;
      } else if (i + 4 < params_.size() && params_[i + 1] == 2) {
        color = Rgb(params_[i + 2], params_[i + 3], params_[i + 4]);
        i += 4;
      } else {
        // Changes made by earlier parameters in the same sequence remain.
        return;  // truncated: the rest cannot be read reliably
      }
      (p == 38 ? pen_.Fg : pen_.Bg) = color;
      continue;
    }
    // Bold and underline are attribute bits, and reverse is a pen flag. Codes 90 to 97 and 100 to
    // 107 pick the bright half of the palette.
    if (p == 0) pen_ = Pen{};
    else if (p == 1) pen_.Attr |= TTtyCell::attrBold;
    else if (p == 4) pen_.Attr |= TTtyCell::attrUnderline;
    else if (p == 7) pen_.Reverse = true;
    else if (p == 22) pen_.Attr &= static_cast<uint8_t>(~TTtyCell::attrBold);
    else if (p == 24) pen_.Attr &= static_cast<uint8_t>(~TTtyCell::attrUnderline);
    else if (p == 27) pen_.Reverse = false;
    else if (p >= 30 && p <= 37) pen_.Fg = Palette(p - 30);
    else if (p == 39) pen_.Fg = kTtyTextColor;
    else if (p >= 40 && p <= 47) pen_.Bg = Palette(p - 40);
    else if (p == 49) pen_.Bg = kTtyBackColor;
    else if (p >= 90 && p <= 97) pen_.Fg = Palette(p - 90 + 8);
    else if (p >= 100 && p <= 107) pen_.Bg = Palette(p - 100 + 8);
  }
}

// There is no scroll region: the whole screen scrolls once the cursor is on the last row.
void TTtyScreen::LineFeed() {
  if (row_ == rows_ - 1)
    ScrollUp();
  else
    ++row_;
}

void TTtyScreen::ReverseIndex() {
  if (row_ == 0)
    ScrollDown();
  else
    --row_;
}

void TTtyScreen::ScrollUp() {
  // A limit of 0 keeps no scrollback. Otherwise the oldest lines are dropped once the limit is
  // passed.
  if (scrollBackLimit_ > 0) {
    scrollBack_.push_back(std::move(grid_.front()));
    while (scrollBack_.size() > scrollBackLimit_) scrollBack_.pop_front();
  }
  // A scrolled-in line gets default cells, not the pen's background.
  grid_.erase(grid_.begin());
  grid_.emplace_back(static_cast<size_t>(cols_));
  // The offset counts lines scrolled off, which lets remembered rows be moved up by the same
  // amount.
  ++scrollOffset_;
}

// The bottom line is discarded, not kept, and the offset goes back down by one.
void TTtyScreen::ScrollDown() {
  grid_.pop_back();
  grid_.emplace(grid_.begin(), static_cast<size_t>(cols_));
  --scrollOffset_;
}

// Erased cells take the background the pen would print with, swapped under reverse video, and keep
// the default character and attributes.
TTtyCell TTtyScreen::Blank() const {
  TTtyCell c;
  c.Bg = pen_.Reverse ? pen_.Fg : pen_.Bg;
  return c;
}

void TTtyScreen::EraseCells(int row, int from, int to) {
  // The range is clamped so that to is never below from. A reversed or out-of-range request
  // therefore erases nothing outside the row.
  from = std::clamp(from, 0, cols_);
  to = std::clamp(to, from, cols_);
  auto& line = Line(row);
  std::fill(line.begin() + from, line.begin() + to, Blank());
}

// Unlike Feed, this decodes UTF-8 and parses no escapes: ESC reaches Control and is ignored. The
// local pen leaves the screen's own pen untouched.
void TTtyScreen::WriteText(std::string_view text, uint32_t fg, uint32_t bg) {
  Pen pen;
  pen.Fg = fg;
  pen.Bg = bg;
  for (size_t i = 0; i < text.size();) {
    char32_t c = NextUtf8(text, i);
    if (c < 0x20 || c == 0x7F)
      Control(static_cast<unsigned char>(c));
    else
      Print(c, pen);
  }
}

// Clamps to the screen and cancels any pending wrap, as the cursor sequences do.
void TTtyScreen::MoveCursor(int col, int row) {
  col_ = std::clamp(col, 0, cols_ - 1);
  row_ = std::clamp(row, 0, rows_ - 1);
  wrapPending_ = false;
}

// An out-of-range cell is ignored, which lets RecolourAll pass unchecked columns.
void TTtyScreen::SetCellFg(int col, int row, uint32_t fg) {
  if (col < 0 || col >= cols_ || row < 0 || row >= rows_) return;
  Line(row)[static_cast<size_t>(col)].Fg = fg;
}

// Adding rows_ to the offset places every remembered cell at least one screen above row 0, so
// RecolourAll skips them all.
void TTtyScreen::Clear() {
  for (auto& line : grid_) std::fill(line.begin(), line.end(), TTtyCell{});
  scrollBack_.clear();
  col_ = row_ = 0;
  wrapPending_ = false;
  // Everything shown is gone, as if scrolled off: cells remembered for recolouring drop.
  scrollOffset_ += rows_;
}

// Out-of-range reads return a shared default cell instead of failing.
const TTtyCell& TTtyScreen::Cell(int col, int row) const {
  static const TTtyCell blank;
  if (col < 0 || col >= cols_ || row < 0 || row >= rows_) return blank;
  return grid_[static_cast<size_t>(row)][static_cast<size_t>(col)];
}

// Trailing cells holding U' ' are trimmed before encoding, so a blank line gives an empty string.
std::string TTtyScreen::LineText(const std::vector<TTtyCell>& line) {
  size_t end = line.size();
  while (end > 0 && line[end - 1].Ch == U' ') --end;
  std::string out;
  for (size_t i = 0; i < end; ++i) AppendUtf8(out, line[i].Ch);
  return out;
}

std::string TTtyScreen::RowText(int row) const {
  if (row < 0 || row >= rows_) return {};
  return LineText(grid_[static_cast<size_t>(row)]);
}

// --- typed cells ---

namespace {
constexpr size_t kMaxTypedCells = 4096;
}

void TTypedCellStack::Push(const TTtyScreen& screen) {
  std::lock_guard<std::mutex> guard(lock_);
  // Once the cap is reached, each push drops the oldest entry.
  if (cells_.size() >= kMaxTypedCells) cells_.erase(cells_.begin());
  // The column goes in the low 16 bits and the row in the high 16. They are kept with the scroll
  // offset at the moment of the push.
  uint32_t packed = static_cast<uint32_t>(screen.CursorCol() & 0xFFFF) |
                    (static_cast<uint32_t>(screen.CursorRow() & 0xFFFF) << 16);
  cells_.push_back({packed, screen.ScrollOffset()});
}

// Empties the stack, newest first, recolouring each recorded cell where it now sits.
void TTypedCellStack::RecolourAll(TTtyScreen& screen, uint32_t fg) {
  std::lock_guard<std::mutex> guard(lock_);
  while (!cells_.empty()) {
    Entry e = cells_.back();
    cells_.pop_back();
    // The row moves up by the lines scrolled since the push. For example, row 10 pushed at offset
    // 100 is row 7 at offset 103.
    int64_t row = static_cast<int64_t>(e.Cell >> 16) - (screen.ScrollOffset() - e.ScrollOffset);
    // Cells that have scrolled off the top, or that lie outside the screen, are dropped without
    // recolouring.
    if (row >= 0 && row < screen.Rows())
      screen.SetCellFg(static_cast<int>(e.Cell & 0xFFFF), static_cast<int>(row), fg);
  }
}

// The lock is taken so the count matches a consistent state between pushes.
size_t TTypedCellStack::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cells_.size();
}
