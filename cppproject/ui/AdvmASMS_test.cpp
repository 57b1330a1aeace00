/*
 * Tests for the AVR styler. Each test loads text into a TAdvMemoSource, shows it in a TAdvMemo,
 * has the whole document styled, and reads the style at a substring. The tests check the style of
 * each kind of token, the colour and font of each style, restyling after a block comment is opened
 * or closed higher up, and the word lists and names.
 */
#include "AdvmASMS.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QFont>
#include <set>
#include <sstream>

#include "AdvMemo.h"

namespace {

// The style of the text at the first place Needle occurs, after styling all of it.
int StyleAt(TAdvMemo& memo, const std::string& text, const std::string& needle, size_t skip = 0) {
  // The check applies to the first byte of the first match found at or after skip.
  const size_t at = text.find(needle, skip);
  EXPECT_NE(at, std::string::npos) << needle;
  // SCI_COLOURISE from 0 to -1 styles the whole document, so styleText has run over all of it
  // before the style is read.
  memo.SendScintilla(QsciScintillaBase::SCI_COLOURISE, 0UL, -1L);
  return static_cast<int>(memo.SendScintilla(QsciScintillaBase::SCI_GETSTYLEAT, static_cast<unsigned long>(at)));
}

struct TLook {
  QColor colour;
  bool bold;
  bool italic;
};

TLook LookOf(QsciLexer& lexer, int style) {
  return {lexer.color(style), lexer.font(style).bold(), lexer.font(style).italic()};
}

// Splits on whitespace; a null list yields no words, so a missing keyword set compares as empty.
std::vector<std::string> Words(const char* list) {
  std::vector<std::string> words;
  std::istringstream in(list ? list : "");
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST(AsmStyler, ColoursAnAvrSource) {
  TAdvAsmMemoStyler styler;
  TAdvMemoSource source(&styler);
  const std::string text =
      "; blink the LED\r\n"
      "#define LED 5\r\n"
      "#region setup\r\n"
      "main:\tldi r16, 0xFF ; all out\r\n"
      "\tOUT 0x17, r16\r\n"
      "/* a comment\r\n"
      "   over lines ldi */ Sbi 0x18, LED\r\n"
      "\t.byte 'a', \"text ; not a comment\", 42\r\n"
      "\trjmp main\r\n";
  source.LoadText(text, TLineEnd::CRLF);
  TAdvMemo memo;
  memo.ShowSource(&source);
  using S = TAdvAsmMemoStyler;
  // Each needle is checked at its first occurrence. "LED\r" is first found inside the ';' comment
  // on line one. ":" and "," are first found after "main" and "r16". " main" checks the blank
  // before "main" on the rjmp line, and "not a comment\"" shows that ';' inside quotes stays
  // quoted text.
  const struct {
    const char* needle;
    size_t skip;
    int style;
  } cases[] = {
      {"; blink", 0, S::Comment},       {"LED\r", 0, S::Comment},
      {"#define", 0, S::Conditional},   {"#region", 0, S::Region},
      {"setup", 0, S::Default},         {"main:", 0, S::Default},
      {":", 0, S::Symbol},              {"ldi", 0, S::Keyword},
      {"r16", 0, S::Default},           {",", 0, S::Symbol},
      {"0xFF", 0, S::Number},           {"FF", 0, S::Number},
      {"; all", 0, S::Comment},         {"OUT", 0, S::Keyword},
      {"0x17", 0, S::Number},           {"/* a", 0, S::BlockComment},
      {"over lines ldi", 0, S::BlockComment}, {"*/", 0, S::BlockComment},
      {"Sbi", 0, S::Keyword},           {"0x18", 0, S::Number},
      {".byte", 0, S::Symbol},          {"byte", 0, S::Default},
      {"'a'", 0, S::SimpleQuote},       {"\"text", 0, S::DoubleQuote},
      {"not a comment\"", 0, S::DoubleQuote}, {"42", 0, S::Number},
      {"rjmp", 0, S::Keyword},          {" main", 0, S::Symbol},
  };
  for (const auto& c : cases) EXPECT_EQ(StyleAt(memo, text, c.needle, c.skip), c.style) << c.needle;

  // The looks of the styler's own list.
  const struct {
    int style;
    QColor colour;
    bool bold, italic;
  } looks[] = {
      {S::Keyword, QColor(0, 0x80, 0), true, false},     {S::Comment, QColor(0, 0, 0x80), false, true},
      {S::BlockComment, QColor(0, 0, 0x80), false, true}, {S::Number, QColor(0xFF, 0, 0xFF), true, false},
      {S::Region, QColor(0, 0, 0xFF), true, false},      {S::Conditional, QColor(0, 0, 0x80), true, false},
      {S::SimpleQuote, QColor(0, 0, 0xFF), false, false}, {S::DoubleQuote, QColor(0, 0, 0xFF), false, false},
      {S::Symbol, QColor(0xFF, 0, 0), false, false},     {S::Default, QColor(0, 0, 0), false, false},
  };
  // Every style, Default included, is checked for colour, bold, italic and white paper.
  for (const auto& l : looks) {
    SCOPED_TRACE(l.style);
    const TLook got = LookOf(styler, l.style);
    EXPECT_EQ(got.colour, l.colour);
    EXPECT_EQ(got.bold, l.bold);
    EXPECT_EQ(got.italic, l.italic);
    EXPECT_EQ(styler.paper(l.style), QColor(Qt::white));
  }
}

TEST(AsmStyler, ACommentOpenedLaterRestylesTheLinesBelow) {
  TAdvAsmMemoStyler styler;
  TAdvMemoSource source(&styler);
  const std::string text = "nop\nldi r16, 1\nret\n";
  source.LoadText(text, TLineEnd::LF);
  TAdvMemo memo;
  memo.ShowSource(&source);
  EXPECT_EQ(StyleAt(memo, text, "ret"), TAdvAsmMemoStyler::Keyword);
  memo.insertAt("/*", 0, 0);
  const std::string now = "/*" + text;
  EXPECT_EQ(StyleAt(memo, now, "ret"), TAdvAsmMemoStyler::BlockComment);
  memo.insertAt("*/", 1, 0);
  EXPECT_EQ(StyleAt(memo, "/*nop\n*/ldi r16, 1\nret\n", "ret"), TAdvAsmMemoStyler::Keyword);
}

TEST(AsmStyler, TheMnemonicListAndTheWords) {
  const std::vector<std::string> mnemonics = {
      "ADD",  "ADC",  "ADIW", "SUB",  "SUBI", "SBC",  "SBCI", "SBIW",  "AND",   "ANDI",   "OR",   "ORI",  "EOR",
      "COM",  "NEG",  "SBR",  "CBR",  "INC",  "DEC",  "TST",  "CLR",   "SER",   "MUL",    "MULS", "MULSU", "FMUL",
      "FMULS", "FMULSU", "RJMP", "IJMP", "RCALL", "ICALL", "RET", "RETI", "CPSE", "CP",  "CPC",  "CPI",  "SBRC",
      "SBRS", "SBIC", "SBIS", "BRBS", "BRBC", "BREQ", "BRNE", "BRCS", "BRCC",  "BRSH",  "BRLO",   "BRMI", "BRPL",
      "BRGE", "BRLT", "BRHS", "BRHC", "BRTS", "BRTC", "BRVS", "BRVC", "MOV",   "MOVW",  "LDI",    "LD",   "LD",
      "LD",   "LD",   "LD",   "LD",   "LDD",  "LD",   "LD",   "LD",   "LDD",   "LDS",   "ST",     "ST",   "ST",
      "ST",   "ST",   "ST",   "STD",  "ST",   "ST",   "ST",   "STD",  "STS",   "LPM",   "LPM",    "LPM",  "SPM",
      "IN",   "OUT",  "PUSH", "POP",  "SBI",  "CBI",  "LSL",  "LSR",  "ROL",   "ROR",   "ASR",    "SWAP", "BSET",
      "BCLR", "BST",  "BLD",  "SEC",  "CLC",  "SEN",  "CLN",  "SEZ",  "CLZ",   "SEI",   "CLI",    "SES",  "CLS",
      "SEV",  "CLV",  "SET",  "CLT",  "SEH",  "CLH",  "NOP",  "SLEEP", "WDR"};
  EXPECT_EQ(TAdvAsmMemoStyler::Mnemonics(), mnemonics);
  EXPECT_EQ(mnemonics.size(), 126u);
  // 126 entries with 20 repeats, which leaves 106 distinct mnemonics for the lookup set.
  EXPECT_EQ(std::set<std::string>(mnemonics.begin(), mnemonics.end()).size(), 106u);
  TAdvAsmMemoStyler styler;
  // keywords(1) must split back into exactly the same ordered list, repeats included.
  EXPECT_EQ(Words(styler.keywords(1)), mnemonics);
  EXPECT_EQ(styler.keywords(2), nullptr);
  EXPECT_EQ(TAdvAsmMemoStyler::RegionWords(), (std::vector<std::string>{"#region", "#endregion"}));
  EXPECT_EQ(TAdvAsmMemoStyler::ConditionalWords(),
            (std::vector<std::string>{"#if", "#else", "#endif", "#define", "#undef", "#error", "#warning", "#line"}));
  EXPECT_STREQ(styler.language(), "ASM Styler");
  EXPECT_STREQ(TAdvAsmMemoStyler::FileFilter(), "ASM files (*.S)");
  EXPECT_STREQ(TAdvAsmMemoStyler::Version(), "1.0");
}

}  // namespace
