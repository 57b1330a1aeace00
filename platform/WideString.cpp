#include "WideString.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

BSTR SysAllocStringLen(const char16_t* text, uint32_t len) {
  if (len > (UINT32_MAX - 6) / 2) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(4 + size_t{len} * 2 + 2));
  if (!block) throw std::bad_alloc();
  uint32_t bytes = len * 2;
  std::memcpy(block, &bytes, 4);
  auto* s = reinterpret_cast<char16_t*>(block + 4);
  if (text)
    std::memcpy(s, text, size_t{len} * 2);
  else
    std::memset(s, 0, size_t{len} * 2);
  s[len] = 0;
  return s;
}

void SysFreeString(BSTR s) {
  if (s) std::free(reinterpret_cast<unsigned char*>(s) - 4);
}

uint32_t SysStringByteLen(const char16_t* s) {
  if (!s) return 0;
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(s) - 4, 4);
  return bytes;
}

uint32_t SysStringLen(const char16_t* s) { return SysStringByteLen(s) / 2; }

std::u16string_view BstrView(const char16_t* s) {
  return s ? std::u16string_view(s, SysStringLen(s)) : std::u16string_view();
}

std::string BstrToUtf8(const char16_t* s) { return Utf16ToUtf8(BstrView(s)); }

BSTR BstrFromUtf16(std::u16string_view text) {
  return SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
}

BSTR BstrFromUtf8(std::string_view utf8) { return BstrFromUtf16(Utf8ToUtf16(utf8)); }

// The conversion is a bijection between all byte strings and all strings of 16-bit
// units, and the standard one on valid text. A byte that is no part of valid UTF-8
// becomes the lone surrogate U+DC00 + byte (an escape; only 80 to FF occur) and turns
// back into that byte; every other lone surrogate is written in the generalised
// three-byte form (ED A0 80 to ED BF BF) and read back from it. That alone would lose
// data in two ways, mended by reading a three-byte form as its surrogate only where
// nothing else could have written those bytes:
// - A high surrogate followed by a low one is a pair. So a three-byte high surrogate is
//   read as one only when what follows does not begin with a low surrogate; otherwise
//   its bytes are escapes.
// - Escaped bytes side by side may form a valid sequence or a three-byte form, and would
//   read back as that. Such an escape is written in its own three-byte form (ED B2 80 to
//   ED B3 BF), which is read as the escape exactly where its byte would not read back
//   as itself, and as three escapes elsewhere.
// Both choices depend only on what follows, so the irregular part of a text is worked
// out from its end; text without one takes the plain path.
namespace {

constexpr bool IsHigh(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool IsLow(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
constexpr bool IsEscape(uint32_t u) { return u >= 0xDC80 && u <= 0xDCFF; }
constexpr uint32_t kEscape = 0xDC00;
constexpr unsigned char kSurrogateLead = 0xED;

// Length of the valid UTF-8 sequence that begins with Lead and goes on with Next(1),
// Next(2), Next(3) (each a byte, or -1 where there is none); 0 when there is none.
template <class N>
int SequenceLength(unsigned Lead, N Next) {
  auto in = [&](int k, int lo, int hi) {
    const int b = Next(k);
    return b >= lo && b <= hi;
  };
  if (Lead < 0x80) return 1;
  if (Lead >= 0xC2 && Lead <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (Lead >= 0xE0 && Lead <= 0xEF)
    return in(1, Lead == 0xE0 ? 0xA0 : 0x80, Lead == 0xED ? 0x9F : 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (Lead >= 0xF0 && Lead <= 0xF4)
    return in(1, Lead == 0xF0 ? 0x90 : 0x80, Lead == 0xF4 ? 0x8F : 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)
               ? 4
               : 0;
  return 0;
}

// The surrogate of the three-byte form ED B1 B2, 0 when B1 and B2 make none.
uint32_t SurrogateOf(int B1, int B2) {
  if (B1 < 0xA0 || B1 > 0xBF || B2 < 0x80 || B2 > 0xBF) return 0;
  return 0xD000u | static_cast<uint32_t>(B1 & 0x3F) << 6 | static_cast<uint32_t>(B2 & 0x3F);
}

void PutScalar(std::u16string& out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

uint32_t DecodeSequence(const unsigned char* p, int len) {
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
    case 3:
      return (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    default:
      return (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
  }
}

void PutUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Bits known of each position k of an irregular part, from what follows it only.
// kRead: a byte ED put in front of position k would not read back as an escape (it
// starts a valid sequence or a three-byte form read as its surrogate). kLowFirst: what
// is read from position k on begins with a low surrogate.
// The reader keeps there too the length of the valid sequence at k, 0 for none.
enum : uint8_t { kRead = 1, kLowFirst = 2, kLengthShift = 2 };

// The part of a UTF-8 text from its first byte that is no valid sequence.
class TUtf8Reader {
 public:
  explicit TUtf8Reader(std::string_view s)
      : m_p(reinterpret_cast<const unsigned char*>(s.data())), m_n(s.size()), m_info(m_n + 3, 0) {
    for (size_t k = m_n; k-- > 0;) {
      const int len = SequenceLength(m_p[k], [&](int j) { return Byte(k + static_cast<size_t>(j)); });
      m_info[k] = static_cast<uint8_t>(len << kLengthShift);
      if (LeadRead(k)) m_info[k] |= kRead;
      if (LowFirst(k)) m_info[k] |= kLowFirst;
    }
  }

  void Put(std::u16string& out) const {
    for (size_t k = 0; k < m_n;) {
      if (const int len = m_info[k] >> kLengthShift) {
        PutScalar(out, DecodeSequence(m_p + k, len));
        k += static_cast<size_t>(len);
      } else if (m_p[k] == kSurrogateLead && (m_info[k + 1] & kRead)) {
        out.push_back(static_cast<char16_t>(SurrogateOf(Byte(k + 1), Byte(k + 2))));
        k += 3;
      } else {
        out.push_back(static_cast<char16_t>(kEscape + m_p[k]));
        ++k;
      }
    }
  }

 private:
  int Byte(size_t k) const { return k < m_n ? m_p[k] : -1; }
  // Whether a byte X put in front of position k would read back as its escape.
  bool Escaped(unsigned x, size_t k) const {
    if (x == kSurrogateLead) return !(m_info[k] & kRead);
    return SequenceLength(x, [&](int j) { return Byte(k + static_cast<size_t>(j) - 1); }) == 0;
  }
  bool LeadRead(size_t k) const {
    if (Byte(k) < 0x80 || Byte(k) > 0xBF) return false;
    if (SequenceLength(kSurrogateLead, [&](int j) { return Byte(k + static_cast<size_t>(j) - 1); }) > 0) return true;
    const uint32_t w = SurrogateOf(Byte(k), Byte(k + 1));
    if (w == 0) return false;
    if (IsHigh(w)) return !(m_info[k + 2] & kLowFirst);
    if (IsEscape(w)) return !Escaped(w - kEscape, k + 2);
    return true;
  }
  bool LowFirst(size_t k) const {
    if (m_info[k] >> kLengthShift) return false;
    if (m_p[k] == kSurrogateLead && (m_info[k + 1] & kRead)) return IsLow(SurrogateOf(Byte(k + 1), Byte(k + 2)));
    return true;  // an escape
  }

  const unsigned char* m_p;
  size_t m_n;
  std::vector<uint8_t> m_info;
};

// The part of a UTF-16 text from its first lone surrogate.
class TUtf16Writer {
 public:
  explicit TUtf16Writer(std::u16string_view s) : m_u(s), m_info(s.size() + 3, 0) {
    for (size_t k = m_u.size(); k-- > 0;)
      if (LeadRead(k)) m_info[k] |= kRead;
  }

  void Put(std::string& out) const {
    for (size_t k = 0; k < m_u.size(); ++k) {
      const uint32_t c = m_u[k];
      if (IsHigh(c) && k + 1 < m_u.size() && IsLow(m_u[k + 1])) {
        PutUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (m_u[k + 1] - 0xDC00u));
        ++k;
      } else if (IsEscape(c) && Escaped(c - kEscape, k + 1)) {
        out.push_back(static_cast<char>(c - kEscape));
      } else {
        PutUtf8(out, c);  // a lone surrogate in its three-byte form
      }
    }
  }

 private:
  // The byte unit k is written as when it is the escape of a continuation byte, which
  // always reads back as itself; -1 for any other unit, none of which is written
  // beginning with a continuation byte.
  int RawByte(size_t k) const {
    return k < m_u.size() && m_u[k] >= 0xDC80 && m_u[k] <= 0xDCBF ? static_cast<int>(m_u[k] - kEscape) : -1;
  }
  bool Escaped(unsigned x, size_t k) const {
    if (x == kSurrogateLead) return !(m_info[k] & kRead);
    return SequenceLength(x, [&](int j) { return RawByte(k + static_cast<size_t>(j) - 1); }) == 0;
  }
  bool LeadRead(size_t k) const {
    if (SequenceLength(kSurrogateLead, [&](int j) { return RawByte(k + static_cast<size_t>(j) - 1); }) > 0) return true;
    const uint32_t w = SurrogateOf(RawByte(k), RawByte(k + 1));
    if (w == 0) return false;
    if (IsHigh(w)) return !(k + 2 < m_u.size() && IsLow(m_u[k + 2]));
    if (IsEscape(w)) return !Escaped(w - kEscape, k + 2);
    return true;
  }

  std::u16string_view m_u;
  std::vector<uint8_t> m_info;
};

}  // namespace

std::u16string Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(p[i++]);
      continue;
    }
    const int len = SequenceLength(p[i], [&](int j) { return i + static_cast<size_t>(j) < n ? p[i + j] : -1; });
    if (len == 0) break;
    PutScalar(out, DecodeSequence(p + i, len));
    i += static_cast<size_t>(len);
  }
  if (i < n) TUtf8Reader(in.substr(i)).Put(out);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  for (; i < in.size(); ++i) {
    const uint32_t c = in[i];
    if (IsHigh(c) && i + 1 < in.size() && IsLow(in[i + 1])) {
      PutUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00u));
      ++i;
    } else if (IsHigh(c) || IsLow(c)) {
      break;
    } else {
      PutUtf8(out, c);
    }
  }
  if (i < in.size()) TUtf16Writer(in.substr(i)).Put(out);
  return out;
}
