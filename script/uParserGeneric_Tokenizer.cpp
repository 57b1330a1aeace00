#include "uParserGeneric.h"

#include <algorithm>
#include <cstring>

#include "HexDigit.h"
#include "WideString.h"
#include "uKLTString.h"
#include "uParseBasic.h"

// The stream tokenizer and the comment markers the grammar matcher skips.

namespace {

inline bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Decimal, "$" or "0x" hex, with an optional sign; anything else is no integer.
int64_t TextToInt64(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i == s.size()) throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
  uint64_t v = 0;
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (base == 16 ? UINT64_MAX : (uint64_t{1} << 63) - 1);
  for (; i < s.size(); ++i) {
    const int d = HexDigit(static_cast<unsigned char>(s[i]));
    if (d < 0 || d >= base) throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TStreamParser

TStreamParser::TStreamParser(TStream& stream) : m_stream(&stream), m_buffer(kBufSize + 1, '\0') {
  m_buffer[0] = '\0';
  NextToken();
}

TStreamParser::~TStreamParser() {
  try {
    m_stream->Seek(SourcePos(), TSeekOrigin::soBeginning);
  } catch (...) {
    // A stream that cannot go back stays where it is.
  }
}

void TStreamParser::Error(std::string_view message) const {
  throw EParserError(FormatEx("%s on line %d", message, m_sourceLine), m_sourceLine);
}

void TStreamParser::CountLines(int32_t from, int32_t to) {
  const char* b = m_buffer.data();
  for (int32_t i = from; i < to; ++i)
    if (b[i] == '\n') ++m_sourceLine;
}

bool TStreamParser::ReadBuffer() {
  char* b = m_buffer.data();
  m_origin += m_sourcePtr;
  b[m_sourceEnd] = m_saveChar;
  const int32_t rest = m_bufPtr - m_sourcePtr;
  if (rest > 0) std::memmove(b, b + m_sourcePtr, static_cast<size_t>(rest));
  m_tokenPtr = std::max(0, m_tokenPtr - m_sourcePtr);
  m_bufPtr = rest;
  m_sourcePtr = 0;
  bool got = false;
  while (m_bufPtr < m_bufEnd) {
    const int64_t n = m_stream->Read(b + m_bufPtr, m_bufEnd - m_bufPtr);
    if (n <= 0) break;
    m_bufPtr += static_cast<int32_t>(n);
    got = true;
  }
  m_sourceEnd = m_bufPtr;
  if (m_sourceEnd == m_bufEnd) {
    // A full buffer is scanned up to the start of its last line, which may go on
    // beyond it; tokens never span a refill.
    int32_t i = m_bufEnd - 1;
    while (i >= 0 && b[i] != '\n') --i;
    m_sourceEnd = i + 1;
  }
  m_saveChar = b[m_sourceEnd];
  b[m_sourceEnd] = '\0';
  if (m_sourceEnd == 0 && m_bufPtr == m_bufEnd) Error("Line too long");
  return got;
}

uint8_t TStreamParser::NextToken() {
  const char* b = m_buffer.data();
  int32_t p = m_sourcePtr;
  for (;;) {
    if (p == m_sourceEnd) {
      m_sourcePtr = p;
      ReadBuffer();
      p = m_sourcePtr;
      if (p == m_sourceEnd) break;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(b[p]);
    if (c > 32) break;
    if (c == '\n') ++m_sourceLine;
    ++p;
  }
  m_tokenPtr = p;
  m_sourcePtr = p;
  m_string.clear();
  m_wide.clear();
  m_floatType = 0;
  if (p == m_sourceEnd) return m_token = tkEnd;

  const unsigned char c = static_cast<unsigned char>(b[p]);
  uint8_t kind;
  if (IsLetter(c)) {
    ++p;
    while (IsLetter(static_cast<unsigned char>(b[p])) || IsDigit(static_cast<unsigned char>(b[p]))) ++p;
    kind = tkSymbol;
  } else if (c == '\'' || c == '#') {
    ScanString(p);
    return m_token;
  } else if (c == '$') {
    ++p;
    while (IsHexDigit(static_cast<unsigned char>(b[p]))) ++p;
    kind = tkInteger;
  } else if (c == '-' || IsDigit(c)) {
    ++p;
    while (IsDigit(static_cast<unsigned char>(b[p]))) ++p;
    kind = tkInteger;
    for (;;) {
      const unsigned char d = static_cast<unsigned char>(b[p]);
      if (!(IsDigit(d) || d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-')) break;
      ++p;
      kind = tkFloat;
    }
    const unsigned char t = static_cast<unsigned char>(b[p]);
    if (t == 'c' || t == 'C' || t == 'd' || t == 'D' || t == 's' || t == 'S') {
      m_floatType = static_cast<char>(t);
      ++p;
      kind = tkFloat;
    }
  } else {
    ++p;
    kind = c;
  }
  m_sourcePtr = p;
  return m_token = kind;
}

void TStreamParser::ScanString(int32_t p) {
  const char* b = m_buffer.data();
  std::string s8;
  std::u16string s16;
  bool wide = false;
  const auto fail = [&](int32_t at) {
    // The scanner moves on past what it read, so a caller that goes on is not stuck.
    m_sourcePtr = std::max(at, m_tokenPtr + 1);
    m_token = static_cast<uint8_t>(b[m_tokenPtr]);
    Error("Invalid string constant");
  };
  for (;;) {
    const char c = b[p];
    if (c == '#') {
      ++p;
      const char* q = b + p;
      uint32_t code = 0;
      if (*q == '$') {
        ++q;
        if (!ScanHex(q, code)) fail(p);
      } else {
        const char* start = q;
        int32_t value = 0;
        if (!ScanSigned(q, value)) fail(p);
        // The scanner's 32-bit sum wraps; a code is read exactly and must be a
        // UTF-16 unit.
        uint64_t exact = 0;
        for (const char* d = start; d < q; ++d) {
          if (*d == '-') fail(p);
          if (IsDigit(static_cast<unsigned char>(*d))) exact = exact * 10 + static_cast<uint64_t>(*d - '0');
        }
        code = exact > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(exact);
      }
      if (code > 0xFFFF) fail(p);
      p = static_cast<int32_t>(q - b);
      if (code >= 256) wide = true;
      s8.push_back(static_cast<char>(code & 0xFF));
      s16.push_back(static_cast<char16_t>(code));
    } else if (c == '\'') {
      ++p;
      const int32_t partStart = static_cast<int32_t>(s8.size());
      for (;;) {
        const char d = b[p];
        if (d == '\'') {
          if (b[p + 1] == '\'') {
            s8.push_back('\'');
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        if (d == '\0' || d == '\r' || d == '\n') fail(p);
        s8.push_back(d);
        ++p;
      }
      s16 += Utf8ToUtf16(std::string_view(s8).substr(static_cast<size_t>(partStart)));
    } else {
      break;
    }
  }
  m_sourcePtr = p;
  if (wide) {
    m_wide = std::move(s16);
    m_string = Utf16ToUtf8(m_wide);
    m_token = tkWideString;
  } else {
    m_string = std::move(s8);
    m_token = tkString;
  }
}

std::string_view TStreamParser::TokenView() const {
  return std::string_view(m_buffer.data() + m_tokenPtr, static_cast<size_t>(m_sourcePtr - m_tokenPtr));
}

std::string TStreamParser::TokenString() const {
  if (m_token == tkString || m_token == tkWideString) return m_string;
  return std::string(TokenView());
}

int64_t TStreamParser::TokenInt() const { return TextToInt64(TokenString()); }

void TStreamParser::SaveState(TStreamParserState& st) {
  st.StreamPos = m_stream->Position();
  st.SourcePtr = m_sourcePtr;
  st.SourceEnd = m_sourceEnd;
  st.TokenPtr = m_tokenPtr;
  st.FloatType = m_floatType;
  st.Token = m_token;
  st.Line = m_sourceLine;
  st.Origin = m_origin;
  st.Buffer = m_buffer;
  st.BufPtr = m_bufPtr;
  st.BufEnd = m_bufEnd;
  st.SaveChar = m_saveChar;
  st.String = m_string;
  st.WideString = m_wide;
}

void TStreamParser::RestoreState(const TStreamParserState& st) {
  if (m_stream->Position() != st.StreamPos) m_stream->Seek(st.StreamPos, TSeekOrigin::soBeginning);
  m_sourcePtr = st.SourcePtr;
  m_sourceEnd = st.SourceEnd;
  m_tokenPtr = st.TokenPtr;
  m_floatType = st.FloatType;
  m_token = st.Token;
  m_sourceLine = st.Line;
  m_origin = st.Origin;
  m_buffer = st.Buffer;
  m_bufPtr = st.BufPtr;
  m_bufEnd = st.BufEnd;
  m_saveChar = st.SaveChar;
  m_string = st.String;
  m_wide = st.WideString;
}

uint8_t TStreamParser::PeekToken(std::string& text) {
  const int64_t here = m_origin + m_sourcePtr;
  if (m_peek.Pos == here && m_peek.ScanPos == m_sourcePtr) {
    text = m_peek.Text;
    return m_peek.Kind;
  }
  TStreamParserState st;
  SaveState(st);
  uint8_t kind;
  try {
    kind = NextToken();
    text = TokenString();
  } catch (...) {
    RestoreState(st);
    throw;
  }
  RestoreState(st);
  m_peek.Pos = here;
  m_peek.ScanPos = m_sourcePtr;
  m_peek.Kind = kind;
  m_peek.Text = text;
  return kind;
}

void TStreamParser::ConsumeLiteral(int32_t len) {
  if (m_sourcePtr - m_tokenPtr < len) {
    const int32_t target = std::min(m_tokenPtr + len, m_sourceEnd);
    CountLines(m_sourcePtr, target);
    m_sourcePtr = target;
  }
  NextToken();
}

bool TStreamParser::SkipTo(std::string_view marker) {
  TStreamParserState st;
  SaveState(st);
  const int32_t n = static_cast<int32_t>(marker.size());
  try {
    int32_t p = m_sourcePtr;
    for (;;) {
      const char* b = m_buffer.data();
      for (int32_t i = p; i + n <= m_sourceEnd; ++i) {
        if (std::memcmp(b + i, marker.data(), static_cast<size_t>(n)) == 0) {
          CountLines(p, i + n);
          m_sourcePtr = m_tokenPtr = i + n;
          NextToken();
          return true;
        }
      }
      // Keep what may be the start of a marker that goes on in the next piece.
      const int32_t keep = std::max(p, m_sourceEnd - std::max(n - 1, 0));
      CountLines(p, keep);
      m_sourcePtr = keep;
      const bool wasAll = m_sourceEnd == m_bufPtr;
      const bool got = ReadBuffer();
      if (!got && wasAll) break;
      p = m_sourcePtr;
    }
  } catch (...) {
    RestoreState(st);
    throw;
  }
  RestoreState(st);
  return false;
}

void TStreamParser::SkipToEnd() {
  for (;;) {
    CountLines(m_sourcePtr, m_sourceEnd);
    m_sourcePtr = m_sourceEnd;
    const bool wasAll = m_sourceEnd == m_bufPtr;
    const bool got = ReadBuffer();
    if (!got && wasAll) break;
  }
  NextToken();
}

// ---------------------------------------------------------------------------------------
// TComments

void TComments::NoteStart(const std::string& marker) {
  if (marker.empty())
    m_anyStart = true;  // it starts everywhere
  else
    m_firstBytes[static_cast<unsigned char>(marker[0])] = true;
}

HRESULT TComments::AddOneLiner(const std::string& marker) {
  m_oneLiners.push_back(std::make_unique<TCommentOneliner>(marker));
  NoteStart(marker);
  return S_OK;
}

HRESULT TComments::AddBlock(const std::string& start, const std::string& end) {
  m_blocks.push_back(std::make_unique<TCommentBlock>(start, end));
  NoteStart(start);
  return S_OK;
}

void TComments::ClearComments() {
  m_oneLiners.clear();
  m_blocks.clear();
  m_firstBytes.fill(false);
  m_anyStart = false;
}

int TComments::SkipOneLiner(TStreamParser& parser, bool skip) {
  for (const auto& c : m_oneLiners) {
    if (!parser.TokenStartsWith(c->Start)) continue;
    m_lastPos = parser.SourcePos();
    m_lastMarker = c->Start;
    if (skip && !parser.SkipTo("\n")) parser.SkipToEnd();  // the last line needs no line break
    return 0;
  }
  return 1;
}

int TComments::SkipBlockComment(TStreamParser& parser, bool skip) {
  for (const auto& c : m_blocks) {
    if (!parser.TokenStartsWith(c->Start)) continue;
    m_lastPos = parser.SourcePos();
    m_lastMarker = c->Start;
    if (!skip) return 0;
    // Without its end the comment stays where it is, so the parse stops at its start.
    return parser.SkipTo(c->End) ? 0 : 1;
  }
  return 1;
}
