// The stream tokenizer shared by rule texts and source texts, and the grammar-driven
// token parser built on it: rule texts compile into graphs of grammar nodes, and the
// matcher walks a source text along them, calling a descendant's semantic actions.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ComBase.h"
#include "TStream.h"
#include "uPointerManager.h"

// Tokenizer errors: "Invalid string constant" and "Line too long", formatted
// "%s on line %d" with the current line.
class EParserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Token kinds; any other token is one character and its kind is that byte.
enum : uint8_t {
  tkEnd = 0,
  tkSymbol = 1,
  tkString = 2,
  tkInteger = 3,
  tkFloat = 4,
  tkWideString = 5,
};

struct TPeekPos {
  int64_t Pos = -1;  // stream offset of the scan position the answer belongs to
  int32_t ScanPos = -1;
  uint8_t Kind = tkEnd;
  std::string Text;
};

struct TStreamParserState {
  int64_t StreamPos = 0;
  int32_t SourcePtr = 0, SourceEnd = 0, TokenPtr = 0;
  char FloatType = 0;
  uint8_t Token = tkEnd;
  int32_t Line = 1;
  int64_t Origin = 0;
  std::vector<char> Buffer;
  int32_t BufPtr = 0, BufEnd = 0;
  char SaveChar = 0;
  std::string String;
  std::u16string WideString;
};

class TStreamParser {
 public:
  static constexpr int32_t kBufSize = 4096;

  // Reads the first token. The stream is not owned; it must outlive the tokenizer.
  explicit TStreamParser(TStream& stream);
  TStreamParser(const TStreamParser&) = delete;
  TStreamParser& operator=(const TStreamParser&) = delete;
  // Leaves the stream positioned at the start of the current token.
  ~TStreamParser();

  uint8_t NextToken();
  uint8_t Token() const { return m_token; }
  // The token's text; for a string token the decoded string (UTF-8 for a wide one).
  std::string TokenString() const;
  // The raw text of a token that is no string; valid until the tokenizer moves.
  std::string_view TokenView() const;
  const std::u16string& TokenWideString() const { return m_wide; }
  // TokenString as a 64-bit integer ("$1F" is hex); EConvertError when it is none.
  int64_t TokenInt() const;
  char FloatType() const { return m_floatType; }
  // Stream offset of the current token's first byte.
  int64_t SourcePos() const { return m_origin + m_tokenPtr; }
  int32_t SourceLine() const { return m_sourceLine; }

  // Kind and text of the token after the current one, without moving; the answer is
  // cached for the current scan position.
  uint8_t PeekToken(std::string& text);
  void SaveState(TStreamParserState& state);
  void RestoreState(const TStreamParserState& state);

  // True when the raw text at the token start begins with all of Marker.
  bool TokenStartsWith(std::string_view marker) const;
  // Consumes Len bytes from the token start when the token is shorter, the whole
  // token when it is longer, then reads the next token.
  void ConsumeLiteral(int32_t len);
  // Moves behind the next occurrence of Marker in the raw text after the current
  // token and reads the token behind it. At the end of the text nothing moves and
  // the answer is false.
  bool SkipTo(std::string_view marker);
  // Drops the rest of the text; the token becomes tkEnd.
  void SkipToEnd();

 private:
  // Moves the unread rest to the buffer start and fills the buffer; true when the
  // stream gave new bytes.
  bool ReadBuffer();
  [[noreturn]] void Error(std::string_view message) const;
  void CountLines(int32_t from, int32_t to);
  void ScanString(int32_t p);

  TStream* m_stream;
  int64_t m_origin = 0;
  std::vector<char> m_buffer;  // kBufSize bytes and room for the end marker
  int32_t m_bufPtr = 0;        // fill end
  int32_t m_bufEnd = kBufSize;
  int32_t m_sourcePtr = 0;
  int32_t m_sourceEnd = 0;
  int32_t m_tokenPtr = 0;
  char m_saveChar = 0;
  uint8_t m_token = tkEnd;
  char m_floatType = 0;
  std::string m_string;  // the decoded string of a string token
  std::u16string m_wide;
  TPeekPos m_peek;
  int32_t m_sourceLine = 1;
};
