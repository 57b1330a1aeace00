// Text routines of the foundation: trimming, padding, separator tokens, search and
// replace, the extended formatter, quoting, brace escapes, version packing and hex.
//
// Every routine works on the bytes of a std::string (UTF-8 inside the program) and
// compares and classifies them as unsigned char. Positions count from 1. A separator or
// quote character 0 means "none".
//
// Errors: conversions that cannot be done raise EConvertError (a std::runtime_error).
#pragma once

#include <bitset>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "FileTime.h"

// A value that cannot be turned into what was asked for (a malformed format, an argument
// that does not fit its conversion, a text that is no hex number, an impossible date).
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// FILETIME and SYSTEMTIME, the records of the "%r1" and "%r2" conversions, are those of
// the platform layer.

// A set of byte values for EscapeChars / UnescapeChars; the empty set means the default.
using TCharSet = std::bitset<256>;
TCharSet MakeCharSet(std::initializer_list<int> codes);
// 1..31, '"', '&', '\'', '^', '`', '{', '}' and 127..255.
const TCharSet& DefaultEscapeSet();

std::string RepeatChar(char ch, int count);
// Shorter S: PadText put in front until the length is at least Len (an empty PadText
// leaves S as it is); S of Len or more: its first Len bytes.
std::string PadLeft(std::string_view s, int len, std::string_view padText);
std::string TrimLeftSpaces(std::string_view s);  // blanks (32) only
std::string TrimRightSpaces(std::string_view s);
std::string TrimSpaces(std::string_view s);
// Blanks and control characters (bytes 0 to 32) off both ends.
std::string TrimControls(std::string_view s);

// ASCII only, whatever the locale: '0' to '9'.
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// 'A' to 'Z' lowered, every other byte as it is.
std::string LowerAscii(std::string_view s);
inline unsigned char LowerAsciiByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}
// Whether A and B are one text with 'A' to 'Z' lowered (names, keys, extensions).
inline bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAsciiByte(a[i]) != LowerAsciiByte(b[i])) return false;
  return true;
}

// Position of the N-th separator outside quotes (the last one found when there are
// fewer); 0 when there is none. Inside quotes a doubled quote is an escaped quote.
int TokenPos(std::string_view s, char sep, int n, bool useQuote, char quote);
// a,b,c has 3 tokens, a,b, has 2, ,a has 2, a,,b has 3; the empty text has 0.
int TokenCount(char sep, std::string_view s, bool useQuote, char quote);
// Token Index (from 1; 0 or less is 1) with its quote characters; empty past the end.
std::string GetToken(char sep, std::string_view s, int index, bool useQuote, char quote);
// Replaces token Index (quote character '"'), adding empty tokens when S has fewer.
void SetToken(char sep, std::string& s, std::string_view value, int index, bool useQuote);

// Replaces every Find (case-sensitive) from StartPos on; the search goes on behind the
// inserted text, so a Replace holding Find cannot loop. An empty Find changes nothing.
void ReplaceAll(std::string_view find, std::string_view replace, std::string& s, int startPos = 1);
// S cut to at most MaxBytes bytes; a UTF-8 sequence that the cut would split goes
// whole. Bytes that are no UTF-8 are cut like single characters.
std::string CutUtf8(std::string_view s, size_t maxBytes);
// Head, Dots full stops and tail of a text longer than MaxLen (MaxLen 45, Dots 3 gives
// 20 + 3 + 22 bytes).
std::string ShortenMiddle(std::string_view text, int maxLen, int dots);
std::string BoolToText(bool b);  // "true" / "false"

// One argument of FormatEx; it keeps its kind so that each conversion can check it.
// Texts are held by view: a TFmtArg lives only as long as the call it is built for.
class TFmtArg {
 public:
  enum class Kind : uint8_t { Bool, Int, UInt, Int64, UInt64, Double, Text, Pointer };

  TFmtArg(bool b) : m_kind(Kind::Bool), m_u(b ? 1 : 0) {}
  TFmtArg(char c) : m_kind(Kind::Text), m_char(c), m_text(&m_char, 1) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  TFmtArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      m_kind = sizeof(T) <= 4 ? Kind::Int : Kind::Int64;
      m_i = static_cast<int64_t>(v);
    } else {
      m_kind = sizeof(T) <= 4 ? Kind::UInt : Kind::UInt64;
      m_u = static_cast<uint64_t>(v);
    }
  }
  template <class T>
    requires std::is_enum_v<T>
  TFmtArg(T v) : TFmtArg(static_cast<std::underlying_type_t<T>>(v)) {}
  TFmtArg(double d) : m_kind(Kind::Double), m_d(d) {}
  TFmtArg(const char* s) : m_kind(Kind::Text), m_text(s ? std::string_view(s) : std::string_view()) {}
  TFmtArg(const std::string& s) : m_kind(Kind::Text), m_text(s) {}
  TFmtArg(std::string_view s) : m_kind(Kind::Text), m_text(s) {}
  TFmtArg(std::u16string_view s);  // converted to UTF-8
  TFmtArg(const std::u16string& s) : TFmtArg(std::u16string_view(s)) {}
  TFmtArg(const char16_t* s) : TFmtArg(s ? std::u16string_view(s) : std::u16string_view()) {}
  TFmtArg(std::nullptr_t) : m_kind(Kind::Pointer), m_p(nullptr) {}
  // A pointer keeps what it points at, so that "%r1" and "%r2" read only the record they
  // were given.
  enum class Pointee : uint8_t { Other, FileTime, SystemTime };
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char> && !std::is_same_v<std::remove_cv_t<T>, char16_t>)
  TFmtArg(T* p) : m_kind(Kind::Pointer), m_p(p) {
    if constexpr (std::is_same_v<std::remove_cv_t<T>, FILETIME>) m_pointee = Pointee::FileTime;
    if constexpr (std::is_same_v<std::remove_cv_t<T>, SYSTEMTIME>) m_pointee = Pointee::SystemTime;
  }

  TFmtArg(const TFmtArg& o) { *this = o; }
  TFmtArg& operator=(const TFmtArg& o);

  Kind kind() const { return m_kind; }
  bool IsInteger() const { return m_kind >= Kind::Int && m_kind <= Kind::UInt64; }
  int64_t AsInt64() const { return m_kind == Kind::UInt || m_kind == Kind::UInt64 ? static_cast<int64_t>(m_u) : m_i; }
  uint64_t Bits() const { return m_u; }  // integers and Bool
  double AsDouble() const;               // Double and the integer kinds
  std::string_view Text() const { return m_text; }
  const void* Pointer() const { return m_p; }
  Pointee PointsTo() const { return m_kind == Kind::Pointer ? m_pointee : Pointee::Other; }

 private:
  Kind m_kind = Kind::Int;
  union {
    int64_t m_i;
    uint64_t m_u = 0;
    double m_d;
    const void* m_p;
  };
  Pointee m_pointee = Pointee::Other;
  char m_char = 0;
  std::string m_owned;  // a converted wide text
  std::string_view m_text;
};

// The formatter of the whole system. Conversions, "%" [index ":"] ["-"] [width] ["." prec]
// type, with width, precision and index also given as "*" (taken from the arguments):
//   d u x  integers; a precision is a minimum digit count padded with zeros ("%.5d",
//          "%0.8x"); x writes upper-case digits; u and x show negatives as unsigned.
//   e f g n m  floating point (integers are accepted); "." is always the decimal mark;
//          n and m group thousands with ","; e and g default to 15 digits, f n m to 2.
//   s      text (a precision cuts it); p a pointer in upper-case hex.
//   %%     a percent sign.
// A width pads with blanks on the left, on the right after "-"; there is no zero flag.
// Floating point rounds a value that lies exactly halfway away from zero ("%.1f" of 2.25
// is "2.3"); values that only look halfway (2.675 is 2.67499...) round to the nearest.
// Extensions: "%b" the argument as "true"/"false" (its lowest byte); "%r0" a date-time
// (days since 1899-12-30) as "YYYY-MM-DD HH:MM:SS", the time left out at midnight; "%r1"
// a FILETIME (a 64-bit integer or a FILETIME pointer) likewise; "%r2" a SYSTEMTIME
// pointer likewise, "???" when it is no valid date or no SYSTEMTIME pointer; "%r4" the
// time of day of a FILETIME in a 64-bit integer, "???" for anything else.
// Afterwards backslash escapes in the result, in one pass: the two characters \ n become
// CR LF, \ t a TAB, \ and exactly three digits below 256 the byte of that code ("\065"
// is "A"); an escape met on the way also turns every other occurrence of the same
// characters into its byte ("\0651" stays unless a "\065" occurs too). A byte made by
// an escape starts no escape of its own. A C++ "\n" is a plain LF and stays as it is.
// A malformed format, a missing argument or one that does not fit its conversion, and a
// result longer than kFormatExMaxResult bytes, raise EConvertError.
inline constexpr size_t kFormatExMaxResult = 16u << 20;
std::string FormatExArgs(std::string_view fmt, std::span<const TFmtArg> args);

template <class... A>
std::string FormatEx(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatExArgs(fmt, {});
  } else {
    const TFmtArg list[] = {TFmtArg(args)...};
    return FormatExArgs(fmt, std::span<const TFmtArg>(list, sizeof...(A)));
  }
}

// Encloses S in QuoteChar (inner QuoteChars doubled) when Always is set or S holds a
// byte 1..32 or QuoteChar anywhere (also behind a NUL); the empty text becomes two
// QuoteChars.
std::string Quote(std::string_view s, char quoteChar, bool always);
// Inverse of Quote. A text that does not start with QuoteChar comes back unchanged.
std::string Unquote(std::string_view s, char quoteChar);
// "1.0.0.1" -> 100000001: every part but the last padded or cut to 2 digits, the last
// to 4, read as one decimal number; 0 for anything that is not a number.
int64_t VersionToInt64(std::string_view s);
// Members of Chars become "{CRLF}", "{CR}", "{LF}" or "{code}"; empty Chars: the default.
std::string EscapeChars(std::string_view s, const TCharSet& chars = {});
std::string UnescapeChars(std::string_view s, const TCharSet& chars = {});

// The trailing hex digits of S (at most 8, 4 or 2; "$1A" reads as 1A, "12G4" as 4).
// NaturalOrder clear gives the byte-reversed value. An empty S raises EConvertError.
int32_t HexToInt(std::string_view s, bool naturalOrder);
uint16_t HexToWord(std::string_view s, bool naturalOrder);
uint8_t HexToByte(std::string_view s);

// A double with up to Prec significant digits in the shorter of fixed and scientific
// notation ("0.0001", "1E-5", "123456789012345", "1E15"), "." as decimal mark; "NAN",
// "INF", "-INF". The way numbers become text throughout the program.
std::string FloatToTextGeneral(double v, int prec = 15);

// Date-time values (days since 1899-12-30, the fraction is the time of day) as text, the
// way FormatEx writes them. Raises EConvertError outside the years 1 to 9999.
std::string DateTimeToText(double dateTime);
// Reads what DateTimeToText writes ("YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS", blanks around
// it allowed); false for any other text or an impossible date.
bool TryTextToDateTime(std::string_view text, double& dateTime);
