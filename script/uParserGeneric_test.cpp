// The stream tokenizer.
#include "uParserGeneric.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uKLTString.h"

namespace {

// A memory stream that hands out at most Piece bytes per read, like a pipe would.
class TPieceStream : public TMemoryStream {
 public:
  // Piece caps every read, so with a piece of 1 the parser must refill its buffer between every
  // two bytes.
  TPieceStream(std::string_view bytes, int64_t piece) : TMemoryStream(bytes), m_piece(piece) {}
  // Only the requested count is capped; near the end of the data the base read can still return
  // fewer bytes.
  int64_t Read(void* buffer, int64_t count) override { return TMemoryStream::Read(buffer, std::min(count, m_piece)); }

 private:
  int64_t m_piece;
};

// One snapshot of the parser after each token; the defaulted comparison lets whole token lists be
// compared with one EXPECT_EQ.
struct Tok {
  int kind;
  std::string text;
  int64_t pos;
  int line;
  bool operator==(const Tok&) const = default;
};

// Googletest finds this printer by argument-dependent lookup; the text goes through PrintToString
// so NUL and control bytes show escaped.
void PrintTo(const Tok& t, std::ostream* os) {
  *os << "{" << t.kind << ", " << testing::PrintToString(t.text) << ", pos " << t.pos << ", line " << t.line << "}";
}

// The parser's constructor already scans the first token, so each pass records before advancing;
// the tkEnd entry is kept, so a text of n tokens gives n + 1 records.
std::vector<Tok> AllTokens(TStream& s) {
  TStreamParser p(s);
  std::vector<Tok> out;
  for (;;) {
    out.push_back({p.Token(), p.TokenString(), p.SourcePos(), p.SourceLine()});
    if (p.Token() == tkEnd) break;
    p.NextToken();
  }
  return out;
}

std::vector<Tok> AllTokens(const std::string& text) {
  TMemoryStream s(text);
  return AllTokens(s);
}

// Returns the EParserError message, or "no error" when the whole text tokenizes; other exception
// types pass through.
std::string ErrorOf(const std::string& text) {
  try {
    AllTokens(text);
  } catch (const EParserError& e) {
    return e.what();
  }
  return "no error";
}

// Notable expectations: "1-2" is a single float, a lone "-" counts as an integer, "x-1" splits
// into a symbol and "-1", and quoted parts and # codes run together into one string token.
TEST(StreamParser, TokenKindsAndTexts) {
  struct Case {
    std::string text;
    std::vector<std::pair<int, std::string>> tokens;  // without the final tkEnd
  };
  const std::vector<Case> cases = {
      {"1-2", {{tkFloat, "1-2"}}},
      {"-", {{tkInteger, "-"}}},
      {"- 1", {{tkInteger, "-"}, {tkInteger, "1"}}},
      {"$1F", {{tkInteger, "$1F"}}},
      {"12c", {{tkFloat, "12c"}}},
      {"1.5e+3 2E3", {{tkFloat, "1.5e+3"}, {tkFloat, "2E3"}}},
      {"x-1", {{tkSymbol, "x"}, {tkInteger, "-1"}}},
      {"_a1 b_2", {{tkSymbol, "_a1"}, {tkSymbol, "b_2"}}},
      {":=", {{':', ":"}, {'=', "="}}},
      {"a;b", {{tkSymbol, "a"}, {';', ";"}, {tkSymbol, "b"}}},
      {"'it''s'#13#10", {{tkString, "it's\r\n"}}},
      {"#$41 ", {{tkString, "A"}}},
      {"'a'#66'c'", {{tkString, "aBc"}}},
      {"''", {{tkString, ""}}},
      {"#0", {{tkString, std::string(1, '\0')}}},
      {"# 65", {{tkString, "A"}}},
      {"#300", {{tkWideString, "\xC4\xAC"}}},
      {"'x'#65535", {{tkWideString, "x\xEF\xBF\xBF"}}},
      // Bytes of 128 and more are characters of their own, never blanks.
      {"\xC3\xA9", {{0xC3, "\xC3"}, {0xA9, "\xA9"}}},
      // Control characters and NUL bytes inside the text separate tokens.
      {std::string("a\0b\tc", 5), {{tkSymbol, "a"}, {tkSymbol, "b"}, {tkSymbol, "c"}}},
      {"", {}},
      {" \r\n ", {}},
  };
  for (const auto& c : cases) {
    const auto got = AllTokens(c.text);
    // Asserting the size first keeps the indexed comparisons below from reading past the end of
    // got.
    ASSERT_EQ(got.size(), c.tokens.size() + 1) << testing::PrintToString(c.text);
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.tokens[i].first) << testing::PrintToString(c.text) << " token " << i;
      EXPECT_EQ(got[i].text, c.tokens[i].second) << testing::PrintToString(c.text) << " token " << i;
    }
    EXPECT_EQ(got.back().kind, tkEnd);
  }
}

// FloatType gives the suffix letter of the current float ('c' for "12c") and 0 when there is none;
// a # code above 255 turns the string into tkWideString, which TokenWideString returns as UTF-16.
TEST(StreamParser, FloatTypeAndWideText) {
  TMemoryStream s("12c 1.5 'a'#$263A ");
  TStreamParser p(s);
  EXPECT_EQ(p.FloatType(), 'c');
  p.NextToken();
  EXPECT_EQ(p.FloatType(), 0);
  EXPECT_EQ(p.NextToken(), tkWideString);
  EXPECT_EQ(p.TokenWideString(), u"a\u263A");
}

TEST(StreamParser, StringErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'abc", "Invalid string constant on line 1"},
      {"x\n'ab\ncd'", "Invalid string constant on line 2"},
      {"'ab\rcd'", "Invalid string constant on line 1"},
      {std::string("'a\0b'", 5), "Invalid string constant on line 1"},
      {"#", "Invalid string constant on line 1"},
      {"#x", "Invalid string constant on line 1"},
      {"#$", "Invalid string constant on line 1"},
      {"#$41", "Invalid string constant on line 1"},  // the end of the text before 8 digits
      {"#-5", "Invalid string constant on line 1"},
      {"#4294967297", "Invalid string constant on line 1"},  // would wrap to character 1
      {"#65536", "Invalid string constant on line 1"},
      {"#$10000 ", "Invalid string constant on line 1"},
      {"#12345678901", "Invalid string constant on line 1"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(ErrorOf(text), message) << testing::PrintToString(text);
}

// A bad first token throws out of the constructor, so no parser exists; a bad later token throws
// from NextToken and leaves the parser able to go on after the line break.
TEST(StreamParser, ScannerMovesOnAfterABadString) {
  TMemoryStream s("'ab\nx");
  std::unique_ptr<TStreamParser> p;
  EXPECT_THROW(p = std::make_unique<TStreamParser>(s), EParserError);
  TMemoryStream s2("y 'ab\nx");
  TStreamParser q(s2);
  EXPECT_THROW(q.NextToken(), EParserError);
  EXPECT_EQ(q.NextToken(), tkSymbol);  // on behind the line break that broke it
  EXPECT_EQ(q.TokenString(), "x");
  EXPECT_EQ(q.SourceLine(), 2);
}

TEST(StreamParser, LinesAndPositions) {
  const std::string text = "a\nb\r\n\n  c\n\n";
  const auto got = AllTokens(text);
  const std::vector<Tok> want = {
      {tkSymbol, "a", 0, 1}, {tkSymbol, "b", 2, 2}, {tkSymbol, "c", 8, 4}, {tkEnd, "", 11, 6}};
  EXPECT_EQ(got, want);
}

// "$1F" is read as hex 31 and "-12" keeps its sign; a lone "-", a symbol, and a value too large to
// convert all raise EConvertError.
TEST(StreamParser, TokenInt) {
  TMemoryStream s("$1F -12 - x 99999999999999999999");
  TStreamParser p(s);
  EXPECT_EQ(p.TokenInt(), 31);
  p.NextToken();
  EXPECT_EQ(p.TokenInt(), -12);
  p.NextToken();
  EXPECT_THROW(p.TokenInt(), EConvertError);
  p.NextToken();
  EXPECT_THROW(p.TokenInt(), EConvertError);
  p.NextToken();
  EXPECT_THROW(p.TokenInt(), EConvertError);
}

// PeekToken fills in the next token's text and returns its kind while Token, TokenString and
// SourcePos stay put; NextToken then lands on the peeked token, and peeking at the last token
// gives tkEnd.
TEST(StreamParser, PeekDoesNotMove) {
  TMemoryStream s("a 'b' c");
  TStreamParser p(s);
  std::string text;
  EXPECT_EQ(p.PeekToken(text), tkString);
  EXPECT_EQ(text, "b");
  EXPECT_EQ(p.PeekToken(text), tkString);  // the cached answer
  EXPECT_EQ(text, "b");
  EXPECT_EQ(p.Token(), tkSymbol);
  EXPECT_EQ(p.TokenString(), "a");
  EXPECT_EQ(p.SourcePos(), 0);
  EXPECT_EQ(p.NextToken(), tkString);
  EXPECT_EQ(p.TokenString(), "b");
  EXPECT_EQ(p.PeekToken(text), tkSymbol);
  EXPECT_EQ(text, "c");
  p.NextToken();
  EXPECT_EQ(p.PeekToken(text), tkEnd);
  EXPECT_EQ(p.TokenString(), "c");
}

TEST(StreamParser, PeekAcrossABufferRefill) {
  // The peeked token lies in the part of the text the buffer has not taken in yet.
  std::string text = std::string(4000, ' ') + "a\n" + std::string(200, ' ') + "b c";
  TMemoryStream s(text);
  TStreamParser p(s);
  std::string t;
  EXPECT_EQ(p.PeekToken(t), tkSymbol);
  EXPECT_EQ(t, "b");
  EXPECT_EQ(p.TokenString(), "a");
  // "a" sits after 4000 blanks, and "b" at 4202 = 4000 + 2 bytes of "a\n" + 200 blanks.
  EXPECT_EQ(p.SourcePos(), 4000);
  EXPECT_EQ(p.NextToken(), tkSymbol);
  EXPECT_EQ(p.TokenString(), "b");
  EXPECT_EQ(p.SourcePos(), 4202);
  EXPECT_EQ(p.SourceLine(), 2);
}

// The prefix is matched against the raw text from the current token's start, so it may reach past
// the token but fails once the text runs out; at tkEnd only the empty prefix matches.
TEST(StreamParser, TokenStartsWith) {
  TMemoryStream s("done do");
  TStreamParser p(s);
  EXPECT_TRUE(p.TokenStartsWith("do"));
  EXPECT_TRUE(p.TokenStartsWith("done do"));  // raw text, past the token
  EXPECT_FALSE(p.TokenStartsWith("done dox"));  // the text ends first
  EXPECT_FALSE(p.TokenStartsWith("dn"));
  p.NextToken();
  EXPECT_FALSE(p.TokenStartsWith("dot"));
  p.NextToken();
  EXPECT_EQ(p.Token(), tkEnd);
  EXPECT_FALSE(p.TokenStartsWith("d"));
  EXPECT_TRUE(p.TokenStartsWith(""));
}

// ConsumeLiteral takes bytes counted from the current token's start and then scans the next token:
// with ":" and 2 the following "=" goes too, and with "done" and 2 the rest of the word goes as
// well.
TEST(StreamParser, ConsumeLiteral) {
  TMemoryStream s("x:=1 done; - 5");
  TStreamParser p(s);
  p.NextToken();  // ":"
  ASSERT_TRUE(p.TokenStartsWith(":="));
  p.ConsumeLiteral(2);  // takes the "=" that follows
  EXPECT_EQ(p.TokenString(), "1");
  p.NextToken();
  p.ConsumeLiteral(2);  // "do" consumes the whole token "done"
  EXPECT_EQ(p.TokenString(), ";");
  p.NextToken();
  p.ConsumeLiteral(1);
  EXPECT_EQ(p.TokenString(), "5");
}

TEST(StreamParser, SkipTo) {
  struct Case {
    std::string text;
    std::string marker;
    bool found;
    std::string next;
    int line;
  };
  const std::vector<Case> cases = {
      {"{ a } b", "}", true, "b", 1},
      {"(* x **) b", "*)", true, "b", 1},
      {"(*) b", "*)", true, "b", 1},  // the end search starts inside "(*"
      {"{\n\n a\n} b", "}", true, "b", 4},
      {"/ comment\nb", "\n", true, "b", 2},
      {"{ a b", "}", false, "{", 1},
      {"{\n a b", "}", false, "{", 1},
  };
  for (const auto& c : cases) {
    TMemoryStream s(c.text);
    TStreamParser p(s);
    EXPECT_EQ(p.SkipTo(c.marker), c.found) << c.text;
    EXPECT_EQ(p.TokenString(), c.next) << c.text;
    EXPECT_EQ(p.SourceLine(), c.line) << c.text;
    if (!c.found) {
      EXPECT_EQ(p.SourcePos(), 0) << c.text;
    }
  }
}

TEST(StreamParser, SkipToAcrossRefillsAndPositionsAfter) {
  // A comment of many lines spans several buffer fills; the offsets of the fills move
  // with Pad, and a marker with a line break in it is cut by a fill in some of them.
  for (int pad = 0; pad < 40; ++pad) {
    for (const std::string marker : {"**)", "*\n)"}) {
      std::string text = "{" + std::string(pad, 'x') + "\n";
      for (int i = 0; i < 300; ++i) text += "comment line " + std::to_string(i) + std::string(i % 50, '-') + "\n";
      // Computed before the marker is appended, this is the offset just past the marker; "after"
      // starts two blanks later.
      const int64_t end = static_cast<int64_t>(text.size() + marker.size());
      text += marker + "  after";
      TMemoryStream s(text);
      TStreamParser p(s);
      ASSERT_TRUE(p.SkipTo(marker)) << pad;
      EXPECT_EQ(p.TokenString(), "after");
      EXPECT_EQ(p.SourcePos(), end + 2);
      EXPECT_EQ(p.SourceLine(), marker.find('\n') == std::string::npos ? 302 : 303);
    }
  }
}

TEST(StreamParser, SkipToEnd) {
  TMemoryStream s("/ no line break\nx\ny");
  TStreamParser p(s);
  p.SkipToEnd();
  EXPECT_EQ(p.Token(), tkEnd);
  EXPECT_EQ(p.SourceLine(), 3);
}

TEST(StreamParser, LineTooLong) {
  // A line may hold up to 4,095 bytes before its line break.
  for (const int len : {4094, 4095}) {
    const std::string text = std::string(len, 'a') + "\nb";
    const auto got = AllTokens(text);
    ASSERT_EQ(got.size(), 3u) << len;
    EXPECT_EQ(got[0].text.size(), static_cast<size_t>(len));
    // "b" follows the line's len bytes and its break, so it starts at offset len + 1.
    EXPECT_EQ(got[1], (Tok{tkSymbol, "b", len + 1, 2}));
  }
  EXPECT_EQ(ErrorOf(std::string(4096, 'a') + "\nb"), "Line too long on line 1");
  EXPECT_EQ(ErrorOf("x\ny\n" + std::string(5000, ' ') + "z"), "Line too long on line 3");
  // The last line of a text has no limit of its own beyond the buffer.
  EXPECT_EQ(AllTokens(std::string(4095, 'a')).size(), 2u);
}

TEST(StreamParser, PiecesGiveTheSameTokens) {
  std::string text;
  for (int i = 0; i < 900; ++i) {
    // Each statement mixes symbols, strings with doubled quotes and # codes, hex numbers, floats
    // and punctuation, and every third kind of line break is used.
    text += "ident" + std::to_string(i) + " := 'str''" + std::to_string(i) + "'#13 + $" + std::to_string(i % 97) +
            " - 1.5e3 ;";
    text += (i % 7 == 0) ? "\r\n" : (i % 5 == 0 ? "\n\n" : " ");
  }
  const auto want = AllTokens(text);
  ASSERT_GT(want.size(), 8000u);
  // Reads of 1, 7 and 4096 bytes must give the same kinds, texts, offsets and lines as the single
  // memory stream.
  for (int64_t piece : {1, 7, 4096}) {
    TPieceStream s(text, piece);
    EXPECT_EQ(AllTokens(s), want) << piece;
  }
  // Positions are stream offsets of the tokens' first bytes.
  for (const auto& t : want) {
    // Only symbols are compared, because a string token's text is its decoded value rather than
    // its source bytes.
    if (t.kind == tkSymbol) {
      ASSERT_EQ(text.compare(static_cast<size_t>(t.pos), t.text.size(), t.text), 0);
    }
  }
}

// The parser reads ahead but, once it is destroyed, leaves the stream at the first byte of its
// current token: 50 lines of 100 bytes plus "abc " is 5004.
TEST(StreamParser, LeavesTheStreamAtTheCurrentToken) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += std::string(99, ' ') + "\n";
  TMemoryStream s(text + "abc def");
  {
    TStreamParser p(s);
    EXPECT_EQ(p.NextToken(), tkSymbol);
    EXPECT_EQ(p.TokenString(), "def");
  }
  EXPECT_EQ(s.Position(), 5004);
}

}  // namespace
