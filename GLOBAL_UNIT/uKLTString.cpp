/*
 * Text helpers for padding, trimming, separator tokens, search and replace, UTF-8 cutting,
 * quoting, brace escapes, version packing, hex parsing, calendar texts and a printf-like
 * formatter. FormatExArgs builds a Formatter over pointers to the arguments and runs it over the
 * format. Run copies literal text and sends each "%" either to an extension, which removes its
 * argument from the list through TakeOut, or to Conversion, which reads the next argument by
 * position through Next. Floating-point conversions go through Significant and FixedText, and both
 * nudge exact ties with AwayFromTie before calling std::to_chars. ApplyEscapes then rewrites
 * backslash escapes over the whole result. UnescapeChars decodes by repeated ReplaceAll, using
 * CodesPresent to know which codes occur.
 */
#include "uKLTString.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "HexDigit.h"
#include "WideString.h"

namespace {

constexpr char kCR = '\r';
constexpr char kLF = '\n';

// The cast makes bytes 128 to 255 compare as 128 to 255 even where char is signed.
inline unsigned char U(char c) { return static_cast<unsigned char>(c); }

// 24 bytes hold the 20 digits of the largest uint64_t, so to_chars cannot run out of room.
std::string Decimal(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The trailing run of hex digits of S, at most maxDigits of them, as their value in text
// order.
uint32_t TrailingHex(std::string_view s, size_t maxDigits) {
  // An empty text raises. A text whose last byte is no hex digit reads as 0 and does not raise.
  if (s.empty()) throw EConvertError("'" + std::string(s) + "' is not a valid hex value");
  // Walks back from the end while the bytes are hex digits and fewer than maxDigits are taken.
  // "12G4" stops at 'G' and gives 4; "123456789" with 8 digits gives 0x23456789.
  size_t start = s.size();
  while (start > 0 && s.size() - start < maxDigits && IsHexDigit(U(s[start - 1]))) --start;
  uint32_t v = 0;
  for (size_t i = start; i < s.size(); ++i) v = v * 16 + static_cast<uint32_t>(HexDigit(U(s[i])));
  return v;
}

}  // namespace

// Codes outside 0 to 255 are ignored.
TCharSet MakeCharSet(std::initializer_list<int> codes) {
  TCharSet set;
  for (int c : codes)
    if (c >= 0 && c < 256) set.set(static_cast<size_t>(c));
  return set;
}

const TCharSet& DefaultEscapeSet() {
  // Built once on first use and shared by EscapeChars and UnescapeChars whenever they get an empty
  // set. NUL (0) is not a member.
  static const TCharSet set = [] {
    TCharSet s;
    for (int c = 1; c <= 31; ++c) s.set(c);
    for (int c : {34, 38, 39, 94, 96, 123, 125}) s.set(c);
    for (int c = 127; c <= 255; ++c) s.set(c);
    return s;
  }();
  return set;
}

// A count of 0 or less gives the empty text.
std::string RepeatChar(char ch, int count) { return count > 0 ? std::string(static_cast<size_t>(count), ch) : std::string(); }

std::string PadLeft(std::string_view s, int len, std::string_view padText) {
  if (len <= 0) return std::string();
  const size_t want = static_cast<size_t>(len);
  // Texts of Len or more are cut, not padded.
  if (s.size() >= want) return std::string(s.substr(0, want));
  if (padText.empty()) return std::string(s);
  // Whole copies of padText, rounded up, so a multi-byte pad can overshoot. For s "7", len 4 and
  // pad "ab", 3 bytes are missing, times is 2 and the result is "abab7".
  const size_t times = (want - s.size() + padText.size() - 1) / padText.size();
  std::string r;
  r.reserve(times * padText.size() + s.size());
  for (size_t i = 0; i < times; ++i) r += padText;
  r += s;
  return r;
}

std::string TrimLeftSpaces(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return std::string(s.substr(i));
}

std::string TrimRightSpaces(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
}

std::string TrimSpaces(std::string_view s) { return TrimRightSpaces(TrimLeftSpaces(s)); }

// Bytes 0 to 32 count as blanks here, NUL included.
std::string TrimControls(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && U(s[b]) <= ' ') ++b;
  while (e > b && U(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

std::string LowerAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(LowerAsciiByte(c));
  return r;
}

// Returns the 1-based position of the separator, which is also the 0-based index just behind it.
// For "a,b" and n 1 that is 2. With n 0, an empty text or sep 0 the result is 0.
int TokenPos(std::string_view s, char sep, int n, bool useQuote, char quote) {
  if (n <= 0 || s.empty()) return 0;
  int found = 0;
  size_t last = 0;
  bool quoted = false;
  for (size_t i = 0; i < s.size() && found < n; ++i) {
    const char c = s[i];
    if (useQuote) {
      if (quoted) {
        if (c == quote) {
          if (i + 1 < s.size() && s[i + 1] == quote)
            ++i;  // an escaped quote; the stretch goes on
          else
            quoted = false;  // the next byte is tested as a separator
        }
        // Nothing inside a quoted stretch can end a token.
        continue;
      }
      if (c == quote) {
        quoted = true;
        continue;
      }
    }
    // With sep 0 no byte counts as a separator, so the result stays 0.
    if (sep != 0 && c == sep) {
      ++found;
      last = i + 1;
    }
  }
  return static_cast<int>(last);
}

// Drops the text up to and including each separator that TokenPos finds, counting one token per
// separator. For "a,,b" the counted separators give 2 and the remaining "b" gives the third token.
int TokenCount(char sep, std::string_view s, bool useQuote, char quote) {
  if (sep == 0 || s.empty()) return 0;
  int count = 0;
  std::string_view rest = s;
  for (;;) {
    const int p = TokenPos(rest, sep, 1, useQuote, quote);
    if (p == 0) break;
    ++count;
    rest.remove_prefix(static_cast<size_t>(p));
  }
  // A remainder counts as one more token unless it ends in a separator. That happens only when a
  // quote hid it: "\"a," gives 0.
  if (!rest.empty() && rest.back() != sep) ++count;
  return count;
}

std::string GetToken(char sep, std::string_view s, int index, bool useQuote, char quote) {
  if (sep == 0 || s.empty()) return std::string();
  if (index <= 0) index = 1;
  std::string copy(s);
  // The added separator closes the last token, so every token has a separator behind it.
  if (copy.back() != sep) copy += sep;
  // from is where the token starts (1-based) and to is its closing separator. For "a,b,c," and
  // index 2, from is 3 and to is 4, giving "b".
  const int from = TokenPos(copy, sep, index - 1, useQuote, quote) + 1;
  const int to = TokenPos(copy, sep, index, useQuote, quote);
  // Past the end, TokenPos returns the last separator it found, so to is not behind from. An empty
  // token such as the second one of "a,,b" lands here too.
  if (to <= from) return std::string();
  return copy.substr(static_cast<size_t>(from - 1), static_cast<size_t>(to - from));
}

// Works on a copy and assigns it to s at the end.
void SetToken(char sep, std::string& s, std::string_view value, int index, bool useQuote) {
  if (sep == 0) return;
  if (index <= 0) index = 1;
  constexpr char q = '"';
  std::string t = s;
  bool appended = false;
  // A closing separator is added so that the last token can be found like the others. It is
  // removed again at the end.
  if (!t.empty() && t.back() != sep) {
    t += sep;
    appended = true;
  }
  const int count = TokenCount(sep, t, useQuote, q);
  // Missing tokens are added as empty ones. For "a" and index 4, t becomes "a,,,," before the
  // insert.
  if (index > count) t.append(static_cast<size_t>(index - count), sep);
  int start = TokenPos(t, sep, index - 1, useQuote, q);
  // TokenPos gives the separator's position, and the token begins one byte behind it.
  if (start != 0 && index > 1) ++start;
  if (start == 0 && index == 1) start = 1;
  int end = TokenPos(t, sep, index, useQuote, q);
  // No closing separator was found: the token runs to the end of t.
  if (end == 0) end = static_cast<int>(t.size()) + 1;
  // Keeps the erase length at least 1.
  if (end <= start) end = start + 1;
  // Start 0 (an unclosed quote hides the separators in front of the token): nothing is
  // deleted and the value goes in front.
  const size_t at = start > 0 ? std::min(static_cast<size_t>(start - 1), t.size()) : 0;
  // An empty token has its closing separator at at; only the value is inserted there. Trace for
  // "a,b", index 2, "X": t "a,b,", start 3, end 4, 'b' erased, "X" inserted, giving "a,X," and
  // then "a,X".
  if (start > 0 && at < t.size() && t[at] != sep) t.erase(at, static_cast<size_t>(end - start));
  t.insert(at, value);
  // Only the separator added above goes again; an unclosed quote can have swallowed it
  // with the token, and then the value's last byte stays.
  if (appended && !t.empty() && t.back() == sep) t.pop_back();
  s = std::move(t);
}

void ReplaceAll(std::string_view find, std::string_view replace, std::string& s, int startPos) {
  if (find.empty()) return;
  // startPos is 1-based; 1 or less searches the whole text, and a start at or past the end changes
  // nothing.
  size_t pos = startPos > 1 ? static_cast<size_t>(startPos - 1) : 0;
  if (pos >= s.size()) return;
  size_t hit = s.find(find, pos);
  if (hit == std::string::npos) return;
  // s is rebuilt only when there is at least one hit. The text in front of startPos is copied
  // unchanged.
  std::string r(s, 0, pos);
  while (hit != std::string::npos) {
    r.append(s, pos, hit - pos);
    r += replace;
    // Hits do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
    pos = hit + find.size();
    hit = s.find(find, pos);
  }
  r.append(s, pos, std::string::npos);
  s = std::move(r);
}

std::string CutUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  auto continuation = [&](size_t i) { return (U(s[i]) & 0xC0) == 0x80; };
  // Back over at most three continuation bytes to the byte that starts their sequence;
  // cut before it when its sequence reaches over the cut.
  size_t start = maxBytes;
  while (start > 0 && maxBytes - start < 3 && continuation(start)) --start;
  // s[start] exists because maxBytes is less than s.size(), and start is at most maxBytes.
  const unsigned char lead = U(s[start]);
  // The sequence length is read from the lead byte; continuation or other bytes count as 1.
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // For "ab" followed by C3 A9 with maxBytes 3: s[3] is a continuation byte, so start is 2 and the
  // lead C3 needs 2 bytes. 2 + 2 > 3, so the result is "ab".
  return std::string(s.substr(0, start + length > maxBytes ? start : maxBytes));
}

std::string ShortenMiddle(std::string_view text, int maxLen, int dots) {
  const int64_t len = static_cast<int64_t>(text.size());
  // Dots of at least the text's length are reset to 3, and texts of 3 bytes or less stay whole.
  if (len <= dots) {
    dots = 3;
    if (len <= 3) return std::string(text);
  }
  if (len <= maxLen) return std::string(text);
  const double r = std::nearbyint(dots / 2.0);  // halves go to the even neighbour
  int64_t head = static_cast<int64_t>(std::trunc(maxLen / 2.0 - r));
  // dots / 2 is an integer division here, while the head uses the rounded r. For maxLen 20 and
  // dots 4: head is trunc(10 - 2) = 8 and tail is trunc(10 - 2) + 1 = 9.
  int64_t tail = static_cast<int64_t>(std::trunc(maxLen / 2.0 - dots / 2)) + 1;
  // The clamp keeps a negative maxLen from giving negative lengths.
  head = std::clamp<int64_t>(head, 0, len);
  tail = std::clamp<int64_t>(tail, 0, len);
  std::string out(text.substr(0, static_cast<size_t>(head)));
  out += RepeatChar('.', dots);
  out += text.substr(static_cast<size_t>(len - tail));
  return out;
}

std::string BoolToText(bool b) { return b ? "true" : "false"; }

std::string Quote(std::string_view s, char quoteChar, bool always) {
  std::string q(1, quoteChar);
  if (s.empty()) return q + q;
  // A NUL byte alone does not ask for quotes.
  bool need = always;
  for (size_t i = 0; !need && i < s.size(); ++i)
    need = (U(s[i]) >= 1 && U(s[i]) <= 32) || s[i] == quoteChar;
  if (!need) return std::string(s);
  std::string r = q;
  for (char c : s) {
    r += c;
    if (c == quoteChar) r += c;
  }
  r += quoteChar;
  return r;
}

// Reads the text as a list of items separated by blanks, each quoted or bare, and returns only the
// last item. '"a" "b"' gives b, and Quote's '"a""b"' gives a"b.
std::string Unquote(std::string_view s, char quoteChar) {
  if (s.empty() || s[0] != quoteChar) return std::string(s);
  const size_t n = s.size();
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < n && U(s[i]) >= 1 && U(s[i]) <= 32) ++i;
  };
  std::string last;
  for (;;) {
    skipBlanks();
    // The end of the text, or a NUL byte, ends the list.
    if (i >= n || s[i] == 0) break;
    std::string item;
    if (s[i] == quoteChar) {
      ++i;
      bool closed = false;
      while (i < n) {
        if (s[i] == quoteChar) {
          if (i + 1 < n && s[i + 1] == quoteChar) {
            item += quoteChar;
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        item += s[i++];
      }
      // An item whose quote never closes loses its last byte: '"abc' gives ab.
      if (!closed && !item.empty()) item.pop_back();
    } else {
      while (i < n && U(s[i]) > 32 && s[i] != quoteChar) item += s[i++];
    }
    // Earlier items are dropped.
    last = std::move(item);
    skipBlanks();
    // One quote character behind an item is stepped over.
    if (i < n && s[i] == quoteChar) {
      ++i;
      skipBlanks();
    }
  }
  return last;
}

// Every part goes through PadLeft, so "1.123.5" reads its middle part as "12". An empty part
// becomes zeros: "1..2" gives "0100" + "0002" = 1000002.
int64_t VersionToInt64(std::string_view s) {
  if (s.empty()) return 0;
  std::string digits;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    const bool lastPart = dot == std::string_view::npos;
    const std::string_view part = s.substr(start, lastPart ? std::string_view::npos : dot - start);
    digits += PadLeft(part, lastPart ? 4 : 2, "0");
    if (lastPart) break;
    start = dot + 1;
  }
  // Any non-digit byte, such as in "1.a", gives 0.
  if (!std::all_of(digits.begin(), digits.end(), IsDigit)) return 0;
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Too many parts overflow int64_t, and from_chars then reports an error, which gives 0. Ten
  // parts make 22 digits.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return 0;
  return v;
}

// An empty set selects DefaultEscapeSet.
std::string EscapeChars(std::string_view s, const TCharSet& chars) {
  const TCharSet& set = chars.none() ? DefaultEscapeSet() : chars;
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // When CR is in the set, the LF behind it is taken into "{CRLF}" whether LF is in the set or
    // not. Other members become their decimal code: TAB is "{9}".
    const unsigned char c = U(s[i]);
    if (!set.test(c)) {
      r += s[i];
    } else if (c == kCR && i + 1 < s.size() && s[i + 1] == kLF) {
      r += "{CRLF}";
      ++i;
    } else if (c == kCR) {
      r += "{CR}";
    } else if (c == kLF) {
      r += "{LF}";
    } else {
      r += '{';
      r += Decimal(c);
      r += '}';
    }
  }
  return r;
}

namespace {
// Which codes 0..255 occur as "{code}" in S, written the way EscapeChars writes them.
TCharSet CodesPresent(std::string_view s) {
  // Only codes written the way EscapeChars writes them count: 1 to 3 digits, no leading zero, a
  // closing '}' and a value of at most 255. "{065}" and "{1234}" are skipped.
  TCharSet present;
  for (size_t i = s.find('{'); i != std::string_view::npos; i = s.find('{', i + 1)) {
    size_t j = i + 1;
    unsigned v = 0;
    while (j < s.size() && j - i <= 3 && IsDigit(s[j])) v = v * 10 + (U(s[j++]) - '0');
    const size_t len = j - i - 1;
    if (len == 0 || len > 3 || j >= s.size() || s[j] != '}' || v > 255) continue;
    if (len > 1 && s[i + 1] == '0') continue;
    present.set(v);
  }
  return present;
}
}  // namespace

// Codes not in the set stay as they are.
std::string UnescapeChars(std::string_view s, const TCharSet& chars) {
  const TCharSet& set = chars.none() ? DefaultEscapeSet() : chars;
  std::string r(s);
  if (r.find('{') == std::string::npos) return r;
  // The CR/LF words are decoded only when CR or LF is in the set.
  if (set.test(U(kCR)) || set.test(U(kLF))) {
    ReplaceAll("{CRLF}", "\r\n", r);
    ReplaceAll("{CR}", "\r", r);
    ReplaceAll("{LF}", "\n", r);
  }
  // Codes are decoded in ascending order; a decoded digit can form a later code, so the
  // list of present codes is renewed after each digit.
  TCharSet present = CodesPresent(r);
  for (int code = 0; code < 256; ++code) {
    // Braces are decoded last, so that a decoded brace cannot join later text into a code. With
    // them last, "{123}65}" becomes "{65}" and not "A".
    if (code == '{' || code == '}' || !set.test(code) || !present.test(code)) continue;
    ReplaceAll("{" + Decimal(code) + "}", std::string(1, static_cast<char>(code)), r);
    // With the default set, "{{49}50}" first gives "{150}", and the renewed list then lets code
    // 150 be decoded when the loop reaches it.
    if (IsDigit(static_cast<char>(code))) present = CodesPresent(r);
  }
  // The brace codes are decoded only when a brace is in the set.
  if (set.test('{') || set.test('}')) {
    ReplaceAll("{123}", "{", r);
    ReplaceAll("{125}", "}", r);
  }
  return r;
}

int32_t HexToInt(std::string_view s, bool naturalOrder) {
  const uint32_t v = TrailingHex(s, 8);
  if (naturalOrder) return static_cast<int32_t>(v);
  // Byte reversal of all four bytes: "12345678" gives 0x78563412.
  const uint32_t swapped = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
  return static_cast<int32_t>(swapped);
}

uint16_t HexToWord(std::string_view s, bool naturalOrder) {
  const uint32_t v = TrailingHex(s, 4);
  // "1234" gives 0x3412; the cast drops the bits shifted above 16.
  return static_cast<uint16_t>(naturalOrder ? v : ((v >> 8) | (v << 8)));
}

uint8_t HexToByte(std::string_view s) { return static_cast<uint8_t>(TrailingHex(s, 2)); }

// ---------------------------------------------------------------------------------------
// Calendar texts

namespace {

// Only the last two decimal digits: 123 gives "23".
std::string Two(int64_t v) {
  char b[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
  return b;
}

std::string TimeOfDayText(const SYSTEMTIME& t) { return Two(t.wHour) + ":" + Two(t.wMinute) + ":" + Two(t.wSecond); }

std::string CalText(const SYSTEMTIME& t) {
  std::string r = PadLeft(Decimal(t.wYear), 4, "0") + "-" + Two(t.wMonth) + "-" + Two(t.wDay);
  // The time is left out only when hours, minutes, seconds and milliseconds are all 0.
  // Milliseconds are never written.
  if (t.wHour || t.wMinute || t.wSecond || t.wMilliseconds) r += " " + TimeOfDayText(t);
  return r;
}

// A FILETIME as calendar time; false where no date-time value can hold it.
bool FileTimeToCal(uint64_t ft, SYSTEMTIME& out) {
  // Years above 9999 are refused even when the FILETIME converts.
  return FileTimeToSystemTime(UInt64ToFileTime(ft), out) && out.wYear <= 9999;
}

// Whether a SYSTEMTIME is one a date-time value can hold (years 1 to 9999). The
// calendar repeats every 400 years, so the fields are checked on a year of the
// platform's FILETIME range.
bool ValidCal(const SYSTEMTIME& st) {
  if (st.wYear < 1 || st.wYear > 9999) return false;
  SYSTEMTIME probe = st;
  // Year 1900 is checked as 2300. Neither is a leap year, so 1900-02-29 fails, while year 2000
  // stays 2000 and keeps its February 29.
  probe.wYear = static_cast<uint16_t>(2000 + st.wYear % 400);
  FILETIME unused;
  return SystemTimeToFileTime(probe, unused);
}

}  // namespace

// dateTime is written only when true is returned.
bool TryTextToDateTime(std::string_view text, double& dt) {
  const std::string trimmed = TrimSpaces(text);
  const std::string_view t = trimmed;
  // Accepts only ASCII digits, so signs and blanks inside a field fail.
  auto num = [&](size_t at, size_t len, int& v) {
    if (at + len > t.size()) return false;
    for (size_t k = at; k < at + len; ++k)
      if (t[k] < '0' || t[k] > '9') return false;
    v = 0;
    for (size_t k = at; k < at + len; ++k) v = v * 10 + (t[k] - '0');
    return true;
  };
  int y, mo, d, h = 0, mi = 0, s = 0;
  // Exactly 10 or 19 bytes after trimming; "2000-1-05" fails on length.
  if (!(t.size() == 10 || t.size() == 19) || !num(0, 4, y) || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' ||
      !num(8, 2, d))
    return false;
  if (t.size() == 19 && (t[10] != ' ' || !num(11, 2, h) || t[13] != ':' || !num(14, 2, mi) || t[16] != ':' || !num(17, 2, s)))
    return false;
  // The day-of-week field is left 0 and milliseconds are 0.
  SYSTEMTIME st{static_cast<uint16_t>(y), static_cast<uint16_t>(mo), 0, static_cast<uint16_t>(d),
                static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s), 0};
  if (!ValidCal(st)) return false;
  dt = SystemTimeToDateTime(st);
  return true;
}

// Raises when the value gives no calendar date.
std::string DateTimeToText(double dateTime) {
  SYSTEMTIME t{};
  if (!DateTimeToSystemTime(dateTime, t)) throw EConvertError("Invalid date-time value");
  return CalText(t);
}

// ---------------------------------------------------------------------------------------
// The formatter

TFmtArg::TFmtArg(std::u16string_view s) : m_kind(Kind::Text), m_owned(Utf16ToUtf8(s)), m_text(m_owned) {}

// The copy constructor also runs through here.
TFmtArg& TFmtArg::operator=(const TFmtArg& o) {
  if (this == &o) return *this;
  m_kind = o.m_kind;
  m_u = o.m_u;
  // m_u was already copied and covers the whole union; these lines restate the member of the
  // active kind.
  if (o.m_kind == Kind::Double) m_d = o.m_d;
  if (o.m_kind == Kind::Pointer) m_p = o.m_p;
  m_char = o.m_char;
  m_owned = o.m_owned;
  // A view into the source's own m_char or m_owned is rebound to this object's copy, so it does
  // not point into o. Any other view is shared as it is.
  if (o.m_text.data() == &o.m_char)
    m_text = std::string_view(&m_char, 1);
  else if (!o.m_owned.empty() && o.m_text.data() == o.m_owned.data())
    m_text = m_owned;
  else
    m_text = o.m_text;
  return *this;
}

// Bool, Text and Pointer give 0.
double TFmtArg::AsDouble() const {
  switch (m_kind) {
    case Kind::Double: return m_d;
    case Kind::UInt:
    case Kind::UInt64: return static_cast<double>(m_u);
    case Kind::Int:
    case Kind::Int64: return static_cast<double>(m_i);
    default: return 0;
  }
}

namespace {

std::string Hex(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::string s(buf, r.ptr);
  // to_chars writes lower-case hex; it is raised to 'A' to 'F' here.
  for (char& c : s) c = static_cast<char>(U(c) >= 'a' && U(c) <= 'f' ? c - 'a' + 'A' : c);
  return s;
}

// NaN is "NAN" whatever its sign bit.
std::string FloatSpecial(double v) {
  if (std::isnan(v)) return "NAN";
  return v < 0 ? "-INF" : "INF";
}

// Drops the sign of a result that shows no non-zero digit ("-0.00").
void DropNegativeZero(std::string& s) {
  // Applies to any result without a digit 1 to 9, such as "-0" or "-0.00".
  if (!s.empty() && s[0] == '-' && s.find_first_of("123456789") == std::string::npos) s.erase(0, 1);
}

// Whether |V| lies exactly halfway between two multiples of 10^Q, the case where the
// platform formatter rounds away from zero and to_chars to the even neighbour. For Q < 0
// that is V = odd / 2^(1-Q); for Q >= 0 V is a whole number ending in 5 and Q-1 zeros.
bool ExactTie(double v, int q) {
  // The sign is ignored, so negative ties are found the same way.
  v = std::fabs(v);
  if (!std::isfinite(v) || v == 0) return false;
  if (q <= 0) {
    // v = 2.25 with q = -1: r = 2.25 * 4 = 9, which is odd, so 2.25 lies halfway between 2.2 and
    // 2.3.
    const double r = std::ldexp(v, 1 - q);
    return std::isfinite(r) && r == std::floor(r) && std::fmod(r, 2.0) == 1.0;
  }
  if (v != std::floor(v)) return false;
  char buf[400];
  // v = 250 with q = 2: the last two digits are "50", so it lies halfway between 200 and 300.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  const std::string_view digits(buf, static_cast<size_t>(res.ptr - buf));
  const size_t n = static_cast<size_t>(q);
  // A value with fewer digits than q cannot be halfway: 5 with q = 2 is false.
  if (digits.size() < n) return false;
  const std::string_view tail = digits.substr(digits.size() - n);
  return tail[0] == '5' && tail.find_first_not_of('0', 1) == std::string_view::npos;
}

// V moved one step away from zero when it is a tie at 10^Q, so that rounding to the
// nearest takes it away from zero.
double AwayFromTie(double v, int q) {
  return ExactTie(v, q) ? std::nextafter(v, v < 0 ? -HUGE_VAL : HUGE_VAL) : v;
}

std::string FixedText(double v, int prec, bool grouped) {
  if (!std::isfinite(v)) return FloatSpecial(v);
  // The nudge by one ulp makes to_chars round the tie away from zero: 2.25 with prec 1 gives
  // "2.3".
  v = AwayFromTie(v, -prec);
  std::vector<char> buf(400);
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
  std::string s(buf.data(), r.ptr);
  DropNegativeZero(s);
  if (grouped) {
    const size_t begin = s[0] == '-' ? 1 : 0;
    size_t end = s.find('.');
    if (end == std::string::npos) end = s.size();
    // Inserts from the right: "1234567.00" becomes "1234,567.00" and then "1,234,567.00";
    // "-123456" stops at "-123,456".
    for (size_t p = end; p > begin + 3; p -= 3) s.insert(p - 3, 1, ',');
  }
  return s;
}

// Mantissa digits (without the point) and decimal exponent of v rounded to prec digits.
void Significant(double v, int prec, std::string& digits, int& exp10, bool& negative) {
  // Digits are never empty, because to_chars always writes at least one mantissa digit.
  char buf[64];
  if (v != 0) {
    // The decimal exponent of V itself: 17 digits never carry into the next power of ten.
    auto e = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 16);
    const std::string_view t(buf, static_cast<size_t>(e.ptr - buf));
    const int x = std::stoi(std::string(t.substr(t.find('e') + 1)));
    v = AwayFromTie(v, x - (prec - 1));
  }
  // 0.000123 with prec 2 gives "1.2e-04", so the digits are "12" and exp10 is -4.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, prec - 1);
  std::string s(buf, r.ptr);
  negative = s[0] == '-';
  if (negative) s.erase(0, 1);
  const size_t e = s.find('e');
  exp10 = std::stoi(s.substr(e + 1));
  digits.clear();
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits += s[i];
}

std::string ExponentText(double v, int prec) {
  if (!std::isfinite(v)) return FloatSpecial(v);
  std::string digits;
  int x = 0;
  bool neg = false;
  Significant(v, prec, digits, x, neg);
  // Negative zero is written without '-'.
  std::string r = neg && v != 0 ? "-" : "";
  r += digits[0];
  if (digits.size() > 1) r += "." + digits.substr(1);
  r += x < 0 ? "E-" : "E+";
  // The exponent has at least 3 digits: 1500 with prec 2 gives "1.5E+003".
  r += PadLeft(Decimal(static_cast<uint64_t>(std::abs(x))), 3, "0");
  return r;
}

}  // namespace

// The shortest of fixed and scientific notation with up to prec significant digits: the
// way numbers become text everywhere in the program.
std::string FloatToTextGeneral(double v, int prec) {
  // Negative zero also gives "0".
  if (!std::isfinite(v)) return FloatSpecial(v);
  if (v == 0) return "0";
  prec = std::clamp(prec, 1, 17);
  std::string digits;
  int x = 0;
  bool neg = false;
  Significant(v, prec, digits, x, neg);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Fixed notation for decimal exponents from -4 up to prec - 1, scientific otherwise.
  std::string r = neg ? "-" : "";
  // 0.0001 (x = -4) gives "0.0001", but 1E-5 (x = -5) stays scientific. 1200 with digits "12" and
  // x = 3 gets zeros added, giving "1200". 1E15 with prec 15 has x = 15, which is not below prec.
  if (x >= -5 + 1 && x < prec) {
    if (x < 0) {
      r += "0." + std::string(static_cast<size_t>(-x - 1), '0') + digits;
    } else if (static_cast<size_t>(x) + 1 >= digits.size()) {
      r += digits + std::string(static_cast<size_t>(x) + 1 - digits.size(), '0');
    } else {
      r += digits.substr(0, static_cast<size_t>(x) + 1) + "." + digits.substr(static_cast<size_t>(x) + 1);
    }
  } else {
    r += digits[0];
    if (digits.size() > 1) r += "." + digits.substr(1);
    r += "E" + std::to_string(x);
  }
  return r;
}

namespace {

// One Formatter runs one format. m_live points into the caller's arguments, so they must outlive
// Run.
class Formatter {
 public:
  Formatter(std::string_view fmt, std::span<const TFmtArg> args) : m_fmt(fmt) {
    m_live.reserve(args.size());
    for (const TFmtArg& a : args) m_live.push_back(&a);
  }

  std::string Run() {
    std::string out;
    out.reserve(m_fmt.size() + 16);
    size_t i = 0;
    while (i < m_fmt.size()) {
      const size_t pct = m_fmt.find('%', i);
      if (pct == std::string_view::npos) {
        Append(out, m_fmt.substr(i));
        break;
      }
      Append(out, m_fmt.substr(i, pct - i));
      i = pct + 1;
      // A '%' at the very end of the format raises.
      if (i >= m_fmt.size()) Fail();
      const char c = m_fmt[i];
      if (c == '%') {
        Append(out, "%");
        ++i;
      } else if (c == 'b') {
        // || evaluates TakeOut first, so LowByteOfOther reads the argument just taken. For a
        // Double, Bits also yields the low byte of its stored bits.
        Append(out, BoolToText((TakeOut().Bits() & 0xFF) != 0 || LowByteOfOther()));
        ++i;
      } else if (c == 'r' && i + 1 < m_fmt.size() && std::strchr("0124", m_fmt[i + 1]) && m_fmt[i + 1] != 0) {
        Append(out, DateConversion(m_fmt[i + 1], TakeOut()));
        i += 2;
      } else {
        i = Conversion(i, out);
      }
    }
    return out;
  }

 private:
  [[noreturn]] void Fail() const {
    throw EConvertError("Format '" + std::string(m_fmt) + "' invalid or incompatible with argument");
  }
  [[noreturn]] static void TooLong() {
    throw EConvertError("Format result is longer than " + std::to_string(kFormatExMaxResult) + " bytes");
  }
  static void Reserve(const std::string& out, size_t more) {
    // Every append is checked against the limit, so out.size() never exceeds kFormatExMaxResult
    // and the subtraction cannot wrap.
    if (more > kFormatExMaxResult - out.size()) TooLong();
  }
  static void Append(std::string& out, std::string_view text) {
    Reserve(out, text.size());
    out += text;
  }

  // The argument of an extension: it leaves the list, so the conversions after it take
  // the arguments after it.
  const TFmtArg& TakeOut() {
    if (m_ptr >= m_live.size()) Fail();
    m_taken = m_live[m_ptr];
    // m_ptr stays, so the argument behind the removed one is the next one read. In "%r0 %d" with
    // (dt, 5), "%d" reads 5.
    m_live.erase(m_live.begin() + static_cast<std::ptrdiff_t>(m_ptr));
    return *m_taken;
  }
  bool LowByteOfOther() const {
    switch (m_taken->kind()) {
      case TFmtArg::Kind::Double: return m_taken->AsDouble() != 0;
      case TFmtArg::Kind::Text: return !m_taken->Text().empty();
      case TFmtArg::Kind::Pointer: return m_taken->Pointer() != nullptr;
      default: return false;
    }
  }
  // Arguments are read by position in m_live. An index ":" moves that position within the list as
  // it stands after any removals.
  const TFmtArg& Next() {
    if (m_ptr >= m_live.size()) Fail();
    return *m_live[m_ptr++];
  }

  std::string DateConversion(char which, const TFmtArg& a) {
    SYSTEMTIME t{};
    const bool is64 = a.kind() == TFmtArg::Kind::Int64 || a.kind() == TFmtArg::Kind::UInt64;
    switch (which) {
      case '0':
        if (a.kind() != TFmtArg::Kind::Double && !a.IsInteger()) Fail();
        return DateTimeToText(a.AsDouble());
      case '1': {
        uint64_t ft = 0;
        if (is64) {
          ft = a.Bits();
        } else if (a.PointsTo() == TFmtArg::Pointee::FileTime && a.Pointer()) {
          FILETIME f;
          // Copied byte by byte, because the pointer gives no alignment.
          std::memcpy(&f, a.Pointer(), sizeof f);
          ft = FileTimeToUInt64(f);
        } else {
          Fail();
        }
        if (!FileTimeToCal(ft, t)) throw EConvertError("Invalid FILETIME value");
        return CalText(t);
      }
      case '2': {
        if (a.PointsTo() != TFmtArg::Pointee::SystemTime || !a.Pointer()) return "???";
        std::memcpy(&t, a.Pointer(), sizeof t);
        return ValidCal(t) ? CalText(t) : "???";
      }
      default:  // '4'
        if (!is64 || !FileTimeToCal(a.Bits(), t)) return "???";
        return TimeOfDayText(t);
    }
  }

  // A number of the format or, for "*", an integer argument; nullopt when there is none.
  std::optional<int64_t> Number(size_t& i) {
    // "*" takes the next argument, which must be an integer within plus or minus kMaxField.
    if (i < m_fmt.size() && m_fmt[i] == '*') {
      ++i;
      const TFmtArg& a = Next();
      if (!a.IsInteger()) Fail();
      const int64_t v = a.AsInt64();
      if (v > kMaxField || v < -kMaxField) Fail();
      return v;
    }
    if (i >= m_fmt.size() || !IsDigit(m_fmt[i])) return std::nullopt;
    int64_t v = 0;
    while (i < m_fmt.size() && IsDigit(m_fmt[i])) {
      v = v * 10 + (m_fmt[i++] - '0');
      // Checked at each digit, so v cannot overflow.
      if (v > kMaxField) Fail();
    }
    return v;
  }

  // "%" [index ":"] ["-"] [width] ["." prec] type, i just behind the "%".
  size_t Conversion(size_t i, std::string& out) {
    bool left = false;
    std::optional<int64_t> width = Number(i);
    // "%1:d" sets the read position to 1 and then parses the rest of the spec after the colon. A
    // negative index from "*" raises.
    if (width && i < m_fmt.size() && m_fmt[i] == ':') {
      if (*width < 0) Fail();
      m_ptr = static_cast<size_t>(*width);
      ++i;
      width.reset();
    }
    if (!width) {
      if (i < m_fmt.size() && m_fmt[i] == '-') {
        left = true;
        ++i;
      }
      width = Number(i);
    }
    int64_t w = width.value_or(0);
    if (w < 0) {  // a negative "*" width aligns left
      left = true;
      w = -w;
    }
    int64_t prec = -1;
    if (i < m_fmt.size() && m_fmt[i] == '.') {
      ++i;
      prec = Number(i).value_or(0);
      // A negative "*" precision means none.
      if (prec < 0) prec = -1;
    }
    if (i >= m_fmt.size()) Fail();
    // Setting bit 0x20 folds 'A' to 'Z' to lower case, so "%D" is "%d".
    const char type = static_cast<char>(U(m_fmt[i]) | 0x20);
    ++i;
    std::string text = Convert(type, prec, Next());
    // Checked before padding, so a huge width raises before any memory is spent on it.
    Reserve(out, std::max(text.size(), static_cast<size_t>(w)));
    if (text.size() < static_cast<size_t>(w)) {
      if (left)
        text.append(static_cast<size_t>(w) - text.size(), ' ');
      else
        text.insert(0, static_cast<size_t>(w) - text.size(), ' ');
    }
    out += text;
    return i;
  }

  std::string Convert(char type, int64_t prec, const TFmtArg& a) {
    using K = TFmtArg::Kind;
    switch (type) {
      case 'd':
      case 'u':
      case 'x': {
        if (!a.IsInteger()) Fail();
        bool negative = false;
        uint64_t mag = 0;
        // 32-bit kinds are masked to 32 bits, so -1 as an int with "%x" gives "FFFFFFFF"; as
        // int64_t it gives 16 F's.
        const bool narrow = a.kind() == K::Int || a.kind() == K::UInt;
        if (type == 'd' && (a.kind() == K::Int || a.kind() == K::Int64) && a.AsInt64() < 0) {
          negative = true;
          // The negation is done on uint64_t, so it also holds for the smallest int64_t.
          mag = 0 - static_cast<uint64_t>(a.AsInt64());
        } else {
          mag = a.Bits();
          if (narrow) mag &= 0xFFFFFFFFu;
        }
        std::string digits = type == 'x' ? Hex(mag) : Decimal(mag);
        // A precision of 0 or none adds no zeros.
        if (prec > 0 && digits.size() < static_cast<size_t>(prec)) digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
        return negative ? "-" + digits : digits;
      }
      case 'e':
      case 'f':
      case 'g':
      case 'n':
      case 'm': {
        if (a.kind() != K::Double && !a.IsInteger()) Fail();
        const double v = a.AsDouble();
        // "e" clamps the precision to 1 to 17; "g" passes it to FloatToTextGeneral, which clamps
        // it there.
        if (type == 'e') return ExponentText(v, prec < 0 ? 15 : static_cast<int>(std::clamp<int64_t>(prec, 1, 17)));
        if (type == 'g') return FloatToTextGeneral(v, prec < 0 ? 15 : static_cast<int>(prec));
        // "f", "n" and "m" default to 2 decimals and are capped at 18; only "f" is not grouped.
        const int p = prec < 0 ? 2 : static_cast<int>(std::min<int64_t>(prec, 18));
        return FixedText(v, p, type != 'f');
      }
      case 's': {
        if (a.kind() != K::Text) Fail();
        std::string_view t = a.Text();
        // The precision cuts bytes.
        if (prec >= 0 && t.size() > static_cast<size_t>(prec)) t = t.substr(0, static_cast<size_t>(prec));
        if (t.size() > kFormatExMaxResult) TooLong();
        return std::string(t);
      }
      case 'p': {
        if (a.kind() != K::Pointer) Fail();
        // Padded to two digits per pointer byte, 16 on a 64-bit build.
        return PadLeft(Hex(reinterpret_cast<uintptr_t>(a.Pointer())), sizeof(void*) * 2, "0");
      }
      default: Fail();
    }
  }

  // The limit for widths, precisions and "*" values.
  static constexpr int64_t kMaxField = 999999;
  std::string_view m_fmt;
  // The arguments still in play; TakeOut removes entries.
  std::vector<const TFmtArg*> m_live;
  // The position in m_live of the next argument.
  size_t m_ptr = 0;
  // The argument last removed by TakeOut, read by LowByteOfOther.
  const TFmtArg* m_taken = nullptr;
};

// Backslash escapes of a formatted text. The walk decides which escapes there are; each
// one replaces every occurrence of its characters in the whole text, which is the same
// as replacing all of them in one pass, since no escape's characters can overlap
// another's (a backslash only ever stands first).
void ApplyEscapes(std::string& r) {
  // Text without a backslash is left as it is.
  if (r.find('\\') == std::string::npos) return;
  bool lineBreak = false, tab = false;
  TCharSet codes;
  // The three digits behind R[i] when they are exactly a code escape's.
  auto codeAt = [&](size_t i, bool exactRun) -> int {
    // A code escape needs three digits behind the backslash.
    if (i + 3 >= r.size()) return -1;
    if (!IsDigit(r[i + 1]) || !IsDigit(r[i + 2]) || !IsDigit(r[i + 3])) return -1;
    // In the scan, a fourth digit disqualifies the run ("\0651"). In the rewrite, the first three
    // digits are enough once their code was found somewhere.
    if (exactRun && i + 4 < r.size() && IsDigit(r[i + 4])) return -1;
    const int code = (r[i + 1] - '0') * 100 + (r[i + 2] - '0') * 10 + (r[i + 3] - '0');
    return code < 256 ? code : -1;
  };
  // This first pass only records which escapes occur.
  for (size_t i = 0; i + 1 < r.size();) {
    if (r[i] != '\\') {
      ++i;
      continue;
    }
    const char c = r[i + 1];
    if (c == 'n' || c == 't') {
      (c == 'n' ? lineBreak : tab) = true;
      i += 2;
    } else if (const int code = codeAt(i, true); code >= 0) {
      codes.set(static_cast<size_t>(code));
      i += 4;
    } else {
      // Any other backslash is kept; the byte behind it is still tested as the start of an escape.
      ++i;
    }
  }
  // No escape was found, and r stays as it is.
  if (!lineBreak && !tab && codes.none()) return;
  std::string out;
  out.reserve(r.size());
  // Bytes written to out are never scanned again.
  for (size_t i = 0; i < r.size();) {
    if (r[i] == '\\' && i + 1 < r.size()) {
      const char c = r[i + 1];
      if ((c == 'n' && lineBreak) || (c == 't' && tab)) {
        out += c == 'n' ? "\r\n" : "\t";
        i += 2;
        continue;
      }
      if (const int code = codeAt(i, false); code >= 0 && codes.test(static_cast<size_t>(code))) {
        out += static_cast<char>(code);
        i += 4;
        continue;
      }
    }
    out += r[i++];
  }
  r = std::move(out);
}

}  // namespace

// The escapes also apply to text coming from arguments: "%s" of a text holding backslash n yields
// CR LF.
std::string FormatExArgs(std::string_view fmt, std::span<const TFmtArg> args) {
  std::string r = Formatter(fmt, args).Run();
  ApplyEscapes(r);
  return r;
}
