// The stream tokenizer shared by rule texts and source texts, and the grammar-driven
// token parser built on it: rule texts compile into graphs of grammar nodes, and the
// matcher walks a source text along them, calling a descendant's semantic actions.
#pragma once

#include <cstdint>
#include <chrono>
#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ComBase.h"
#include "Stream.h"
#include "uPointerManager.h"

// Tokenizer errors: "Invalid string constant" and "Line too long", formatted
// "%s on line %d" with the current line.
class EParserError : public std::runtime_error {
 public:
  EParserError(const std::string& message, int32_t line) : std::runtime_error(message), Line(line) {}
  int32_t Line;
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
  bool TokenStartsWith(std::string_view marker) const {
    if (static_cast<int64_t>(marker.size()) > m_sourceEnd - m_tokenPtr) return false;
    if (marker.empty()) return true;
    // Markers are short: a loop of byte tests is cheaper than a call.
    const char* b = m_buffer.data() + m_tokenPtr;
    for (size_t i = 0; i < marker.size(); ++i)
      if (b[i] != marker[i]) return false;
    return true;
  }
  // The raw byte at the token start, or -1 when there is none.
  int TokenFirstByte() const {
    return m_sourceEnd > m_tokenPtr ? static_cast<unsigned char>(m_buffer[static_cast<size_t>(m_tokenPtr)]) : -1;
  }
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

// ---------------------------------------------------------------------------------------
// Grammar-driven token parser

// A parse error raised by a semantic action; it stops the parse with its own code.
class ParseException : public std::exception {
 public:
  ParseException(int32_t code, std::string token, int64_t pos, int32_t line)
      : Code(code), Pos(pos), Line(line), Token(std::move(token)) {}
  const char* what() const noexcept override { return ""; }
  int32_t Code;
  int64_t Pos;  // stream offset
  int32_t Line;
  std::string Token;
};

enum : uint8_t {
  nkRule = 1,      // A: 1 numbered, 2 named; B: the number or the name's token; C: body
  nkLiteral = 2,   // A: literal list (TListNode*)
  nkSep = 3,       // A: literal list
  nkIdent = 4,
  nkEmpty = 5,
  nkRuleRef = 6,   // A: 2; B: the rule's name (token); C: first node of its sequence
  nkBlock = 7,     // A: first node of the sub-sequence
  nkRep = 8,       // A: first node of the item; B: the terminator node
  nkOptional = 9,  // A: first node of the sub-sequence
  nkOr = 10,       // A: first alternative, an nkBlock; the others follow by Next
  nkValid = 11,    // A: 1 validident, 2 validnumber, 3 validstring, 4 validfunct
  nkForward = 12,
};

struct TListNode {
  TListNode* Prev;
  TListNode* Next;
  int32_t Token;
};

// Blocks are zero-filled, so a new node has kind 0 until it is compiled. A, B and C
// hold numbers or pointers by kind (see the kinds above).
struct TGrammarNode {
  TGrammarNode* Prev;
  TGrammarNode* Next;
  uint8_t Kind;
  uintptr_t A, B, C;

  TGrammarNode* NodeA() const { return reinterpret_cast<TGrammarNode*>(A); }
  TGrammarNode* NodeB() const { return reinterpret_cast<TGrammarNode*>(B); }
  TGrammarNode* NodeC() const { return reinterpret_cast<TGrammarNode*>(C); }
  TListNode* List() const { return reinterpret_cast<TListNode*>(A); }
};

class TComment {
 public:
  explicit TComment(std::string start) : Start(std::move(start)) {}
  virtual ~TComment() = default;
  std::string Start;
};
class TCommentOneliner : public TComment {
 public:
  using TComment::TComment;
};
class TCommentBlock : public TComment {
 public:
  TCommentBlock(std::string start, std::string end) : TComment(std::move(start)), End(std::move(end)) {}
  std::string End;
};

class TComments {
 public:
  HRESULT AddOneLiner(const std::string& marker);
  HRESULT AddBlock(const std::string& start, const std::string& end);
  void ClearComments();
  // 0 when a comment starts at the current token (skipped to its end with Skip), 1
  // when none does or a block comment has no end. A line comment on the last line
  // ends the text.
  int SkipOneLiner(TStreamParser& parser, bool skip);
  int SkipBlockComment(TStreamParser& parser, bool skip);

  int64_t LastPos() const { return m_lastPos; }
  const std::string& LastMarker() const { return m_lastMarker; }
  // Whether a marker may start at a token whose first byte is Byte (-1: none).
  bool MayStartWith(int byte) const { return m_anyStart || (byte >= 0 && m_firstBytes[static_cast<size_t>(byte)]); }

 private:
  void NoteStart(const std::string& marker);
  std::array<bool, 256> m_firstBytes{};  // the first bytes of the start markers
  bool m_anyStart = false;               // an empty start marker

  std::vector<std::unique_ptr<TCommentOneliner>> m_oneLiners;
  std::vector<std::unique_ptr<TCommentBlock>> m_blocks;
  int64_t m_lastPos = 0;
  std::string m_lastMarker;
};

class TGenericTokenParser {
 public:
  // The answer that marks the end of a sequence; internal to matching.
  static constexpr int32_t kEndOfSequence = E_INVALIDARG;
  // Nested rule references a parse may go through before it stops with 4103.
  static constexpr int32_t kMaxRuleDepth = 256;

  TGenericTokenParser();
  TGenericTokenParser(const TGenericTokenParser&) = delete;
  TGenericTokenParser& operator=(const TGenericTokenParser&) = delete;
  virtual ~TGenericTokenParser();

  virtual void FreeBlock(TPointerManager& list, void* block);
  virtual HRESULT RegisterToken(const std::string& name, int32_t& number);
  virtual int32_t AddRule(const std::string& ruleText);
  virtual int32_t ParseSection(TStreamParser& parser);
  virtual int32_t ParseStream(TStream& stream);

  // The semantic actions; 0 means success. The answers of OnRuleEnter and
  // OnRuleLeave are ignored.
  virtual int32_t OnSectionBegin(const std::string& keyword, TGrammarNode* rule, int32_t& context) = 0;
  virtual int32_t OnSectionEnd(const std::string& keyword, TGrammarNode* rule, int32_t& context) = 0;
  virtual int32_t OnRuleEnter(const std::string& ruleName, TGrammarNode* node, int32_t context, int64_t pos,
                              int32_t line) = 0;
  virtual int32_t OnRuleLeave(const std::string& ruleName, TGrammarNode* node, int32_t context) = 0;
  virtual int32_t OnIdent(const std::string& text, TGrammarNode* node, int32_t context) = 0;
  virtual int32_t OnLiteral(const std::string& text, TGrammarNode* node, int32_t context, int64_t pos,
                            int32_t line) = 0;
  virtual int32_t OnValidIdent(const std::string& text, int32_t context) = 0;
  virtual int32_t OnValidNumber(const std::string& text, int32_t context) = 0;
  virtual int32_t OnValidString(const std::string& text, int32_t context) = 0;
  virtual int32_t CheckName(const std::string& text, int32_t kind, int32_t context) = 0;

  virtual int32_t ParseTimed(TStream& stream);
  virtual bool ErrorText(int32_t code, std::string& text);

  // The descendant's OnRuleEnter and OnRuleLeave do nothing for the rule named by
  // token Number: the matcher does not call them for it.
  void IgnoreRuleEvents(int32_t number);

  int32_t FindToken(std::string_view name, int32_t* index) const;
  HRESULT GetTokenText(int32_t number, std::string& text) const;
  // The text of token Number; empty for a number that is no token.
  const std::string& TokenTextOf(uintptr_t number) const {
    return number < m_tokenTexts.size() ? m_tokenTexts[number] : m_noText;
  }
  int32_t TokenCount() const { return m_tokens.Count(); }
  int32_t FindRule(uintptr_t key, TGrammarNode*& rule) const;
  // Rule records in the order they were made.
  const std::vector<TGrammarNode*>& Rules() const { return m_rules; }
  void AddLineComment(const std::string& marker) { m_comments.AddOneLiner(marker); }
  void AddBlockComment(const std::string& start, const std::string& end) { m_comments.AddBlock(start, end); }
  void BuildSectionList();
  void ClearSectionList() { m_sections.clear(); }
  TGrammarNode* FindSection(std::string_view keyword) const;
  int32_t MatchNode(TStreamParser& parser, TGrammarNode* node, TGrammarNode*& failNode, int32_t context);

  int64_t ErrorPos = 0;
  int32_t ErrorCode = 0;
  std::string ErrorToken;
  double Elapsed = 0;
  int32_t ErrorLine = 0;
  // Where the parser found the error, set with the error fields. The error fields name
  // the current token, which is already the one behind the fault when an action fails
  // after the tokens it acts on were taken (leaving a statement after its ";", a
  // keyword's action) and at the end of the text; the fault then lies at the token
  // taken last. Elsewhere both are one.
  int64_t FaultPos = 0;
  int32_t FaultLine = 0;

 private:
  struct TTokenBlock {
    char* Text;
  };

  TGrammarNode* NewNode();
  // Node becomes Kind with a new node in A for its sub-sequence, which it returns.
  TGrammarNode* SubSequence(TGrammarNode* node, uint8_t kind);
  TListNode* NewListNode(TListNode* prev, int32_t token);
  int32_t TokenOf(const std::string& text);  // registered unless known
  int32_t CompileRule(TStreamParser& p);
  int32_t CompileLiteralList(TStreamParser& p, TGrammarNode* node);
  int32_t CompileSequence(TStreamParser& p, TGrammarNode* node, int32_t& depth);
  int32_t CompileElement(TStreamParser& p, TGrammarNode* node, std::string_view word, int32_t& depth);
  int32_t CompileSym(TStreamParser& p, TGrammarNode* node);
  void RemoveEmptyNodes();
  // A rule reference with the rest of its sequence, and one element of any other kind.
  int32_t MatchRule(TStreamParser& p, TGrammarNode* node, TGrammarNode*& failNode, int32_t context);
  int32_t MatchElement(TStreamParser& p, TGrammarNode* node, TGrammarNode*& failNode, int32_t context);
  int32_t MatchRepeat(TStreamParser& p, TGrammarNode* node, TGrammarNode*& failNode, int32_t context);
  int32_t MatchValid(TStreamParser& p, TGrammarNode* node, int32_t context);
  void SkipComments(TStreamParser& p);
  void StoreError(TStreamParser& p, int32_t code);
  // The current token is taken by the element that matched it.
  void Took(const TStreamParser& p) {
    m_takenPos = p.SourcePos();
    m_takenLine = p.SourceLine();
    m_taken = true;
  }
  std::string TokenText(uintptr_t number) const;

  TPointerManager m_tokens;
  TPointerManager m_listNodes;
  TPointerManager m_nodes;
  std::vector<TGrammarNode*> m_sections;
  TComments m_comments;
  struct TTextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int32_t, TTextHash, std::equal_to<>> m_tokenIndex;  // first entry of each text
  std::vector<std::string> m_tokenTexts;  // the texts of m_tokens, by number
  const std::string m_noText;
  // Whether a token text of this length (31: any longer) starts with this byte: most
  // names of a source are no token, and this answers them without hashing.
  std::array<std::array<bool, 256>, 32> m_tokenShapes{};
  bool IsToken(std::string_view text) const {
    return !text.empty() && m_tokenShapes[std::min<size_t>(text.size(), 31)][static_cast<unsigned char>(text[0])] &&
           FindToken(text, nullptr) == 0;
  }
  std::vector<TGrammarNode*> m_rules;
  std::vector<bool> m_quietRules;  // by token number
  int32_t m_ruleDepth = 0;
  // The token taken last in this parse, and whether the action now running acts on
  // tokens already taken.
  int64_t m_takenPos = 0;
  int32_t m_takenLine = 0;
  bool m_taken = false;
  bool m_afterTaken = false;
};
