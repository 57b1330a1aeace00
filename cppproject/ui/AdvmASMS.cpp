#include "AdvmASMS.h"

#include <Qsci/qsciscintilla.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "HexDigit.h"
#include "TF_SourceLooks.h"
#include "uKLTString.h"
#include "uLogColors.h"

namespace {

// The table repeats some mnemonics (LD, LDD, ST, STD, LPM). Mnemonics() and keywords(1) keep every
// entry in order, and MnemonicSet() collapses the repeats.
constexpr const char* kMnemonics[] = {
    "ADD",  "ADC",  "ADIW", "SUB",  "SUBI",  "SBC",   "SBCI", "SBIW", "AND",   "ANDI",   "OR",   "ORI",  "EOR",
    "COM",  "NEG",  "SBR",  "CBR",  "INC",   "DEC",   "TST",  "CLR",  "SER",   "MUL",    "MULS", "MULSU", "FMUL",
    "FMULS", "FMULSU", "RJMP", "IJMP", "RCALL", "ICALL", "RET", "RETI", "CPSE", "CP",     "CPC",  "CPI",  "SBRC",
    "SBRS", "SBIC", "SBIS", "BRBS", "BRBC",  "BREQ",  "BRNE", "BRCS", "BRCC",  "BRSH",   "BRLO", "BRMI", "BRPL",
    "BRGE", "BRLT", "BRHS", "BRHC", "BRTS",  "BRTC",  "BRVS", "BRVC", "MOV",   "MOVW",   "LDI",  "LD",   "LD",
    "LD",   "LD",   "LD",   "LD",   "LDD",   "LD",    "LD",   "LD",   "LDD",   "LDS",    "ST",   "ST",   "ST",
    "ST",   "ST",   "ST",   "STD",  "ST",    "ST",    "ST",   "STD",  "STS",   "LPM",    "LPM",  "LPM",  "SPM",
    "IN",   "OUT",  "PUSH", "POP",  "SBI",   "CBI",   "LSL",  "LSR",  "ROL",   "ROR",    "ASR",  "SWAP", "BSET",
    "BCLR", "BST",  "BLD",  "SEC",  "CLC",   "SEN",   "CLN",  "SEZ",  "CLZ",   "SEI",    "CLI",  "SES",  "CLS",
    "SEV",  "CLV",  "SET",  "CLT",  "SEH",   "CLH",   "NOP",  "SLEEP", "WDR"};

// Blank and CR LF are delimiters too: they take the delimiters' style.
constexpr std::string_view kDelimiters = " ,;:.()[]=-*/^%&<>|!~\r\n";

// The line state of a line that ends inside a block comment.
constexpr int kInBlockComment = 1;

std::vector<std::string> Strings(std::initializer_list<const char*> words) { return {words.begin(), words.end()}; }

// ASCII-only upper-casing, so "Sbi" and "sbi" both match "SBI"; every other byte is left as it is.
std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// Built on first use; lookups pass the word through Upper, so matching ignores case.
const std::unordered_set<std::string>& MnemonicSet() {
  static const std::unordered_set<std::string> set(std::begin(kMnemonics), std::end(kMnemonics));
  return set;
}

// Digits cannot start a word, so a token that begins with a digit goes to the number branch
// instead.
bool IsWordStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsWordChar(unsigned char c) { return IsWordStart(c) || (c >= '0' && c <= '9'); }

bool Contains(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

TAdvAsmMemoStyler::TAdvAsmMemoStyler(QObject* parent) : QsciLexerCustom(parent) {
  setObjectName(language());
  // Each entry gives a style, its colour, and whether it is bold and italic. Default is not listed
  // and keeps the lexer's own look, which the test expects to be black, plain and on white paper.
  SetStylerLooks(*this, {{Comment, clNavy, false, true},
                         {BlockComment, clNavy, false, true},
                         {Number, clFuchsia, true, false},
                         {Keyword, clGreen, true, false},
                         {Region, clBlue, true, false},
                         {Conditional, clNavy, true, false},
                         {SimpleQuote, clBlue, false, false},
                         {DoubleQuote, clBlue, false, false},
                         {Symbol, clRed, false, false}});
}

const char* TAdvAsmMemoStyler::language() const { return "ASM Styler"; }

QString TAdvAsmMemoStyler::description(int style) const {
  switch (style) {
    case Default: return "Default";
    case Comment: return "Comment";
    case Number: return "Number";
    case Keyword: return "ASM Standard Default";
    case Region: return "ASM Regions";
    case Conditional: return "ASM Conditional defines";
    case SimpleQuote: return "Simple Quote";
    case DoubleQuote: return "Double Quote";
    case Symbol: return "Symbols Delimiters";
    case BlockComment: return "Block comment";
  }
  return {};
}

const char* TAdvAsmMemoStyler::keywords(int set) const {
  // Joined once, with single spaces between entries and the repeats kept.
  static const std::string joined = [] {
    std::string s;
    for (const char* m : kMnemonics) (s += s.empty() ? "" : " ") += m;
    return s;
  }();
  // Only keyword set 1 exists; any other set number gets null.
  return set == 1 ? joined.c_str() : nullptr;
}

const std::vector<std::string>& TAdvAsmMemoStyler::Mnemonics() {
  static const std::vector<std::string> list(std::begin(kMnemonics), std::end(kMnemonics));
  return list;
}

const std::vector<std::string>& TAdvAsmMemoStyler::RegionWords() {
  static const std::vector<std::string> list = Strings({"#region", "#endregion"});
  return list;
}

const std::vector<std::string>& TAdvAsmMemoStyler::ConditionalWords() {
  static const std::vector<std::string> list =
      Strings({"#if", "#else", "#endif", "#define", "#undef", "#error", "#warning", "#line"});
  return list;
}

const char* TAdvAsmMemoStyler::FileFilter() { return "ASM files (*.S)"; }

void TAdvAsmMemoStyler::styleText(int start, int end) {
  QsciScintilla* ed = editor();
  if (!ed || end <= start) return;
  const QByteArray bytes = ed->bytes(start, end);
  const std::string_view text(bytes.constData(), static_cast<size_t>(end - start));
  long line = ed->SendScintilla(QsciScintillaBase::SCI_LINEFROMPOSITION, static_cast<unsigned long>(start));
  bool inBlock = line > 0 &&
                 ed->SendScintilla(QsciScintillaBase::SCI_GETLINESTATE, static_cast<unsigned long>(line - 1)) ==
                     kInBlockComment;
  startStyling(start);
  size_t i = 0;
  // Styles the bytes from i up to 'to' and moves i there. Each branch below passes a 'to' past i,
  // which keeps the loop moving.
  auto run = [&](size_t to, int style) {
    setStyling(static_cast<int>(to - i), style);
    i = to;
  };
  auto lineEnd = [&](size_t from) {
    const size_t at = text.find_first_of("\r\n", from);
    return at == std::string_view::npos ? text.size() : at;
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      // CR LF counts as one line end; a lone CR or a lone LF also ends a line.
      const bool crlf = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
      run(i + (crlf ? 2 : 1), inBlock ? BlockComment : Symbol);
      // The line just ended records whether a block comment is still open, so later calls that
      // start on the next line pick it up.
      ed->SendScintilla(QsciScintillaBase::SCI_SETLINESTATE, static_cast<unsigned long>(line),
                        inBlock ? kInBlockComment : 0L);
      ++line;
      continue;
    }
    if (inBlock) {
      const size_t stop = lineEnd(i);
      const size_t close = text.find("*/", i);
      inBlock = close == std::string_view::npos || close >= stop;
      run(inBlock ? stop : close + 2, BlockComment);
      continue;
    }
    // Quoted text is consumed by its own branch, so a ';' inside quotes never reaches this branch.
    if (c == ';') {
      run(lineEnd(i), Comment);
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      run(i + 2, BlockComment);
      inBlock = true;
      continue;
    }
    if (c == '\'' || c == '"') {
      const size_t stopLine = lineEnd(i);
      size_t j = i + 1;
      while (j < stopLine && static_cast<unsigned char>(text[j]) != c) j += text[j] == '\\' && j + 1 < stopLine ? 2 : 1;
      run(j < stopLine ? j + 1 : stopLine, c == '"' ? DoubleQuote : SimpleQuote);
      continue;
    }
    if (IsDigit(c)) {
      size_t j = i + 1;
      // "0x" counts as hex only when a hex digit follows it. So "0xFF" is one Number, while a bare
      // "0x" gives a one-byte Number "0" followed by the word "x".
      if (c == '0' && j + 1 < text.size() && (text[j] == 'x' || text[j] == 'X') &&
          IsHexDigit(static_cast<unsigned char>(text[j + 1]))) {
        j += 1;
        while (j < text.size() && IsHexDigit(static_cast<unsigned char>(text[j]))) ++j;
      } else {
        while (j < text.size() && IsDigit(static_cast<unsigned char>(text[j]))) ++j;
      }
      run(j, Number);
      continue;
    }
    // '#' starts a word only when a letter or '_' follows it, and the word then includes the '#'.
    // An unknown directive such as "#foo" is styled Default, and a '#' on its own falls through to
    // the single-character case.
    if (IsWordStart(c) || (c == '#' && i + 1 < text.size() && IsWordStart(static_cast<unsigned char>(text[i + 1])))) {
      size_t j = i + 1;
      while (j < text.size() && IsWordChar(static_cast<unsigned char>(text[j]))) ++j;
      const std::string_view word = text.substr(i, j - i);
      int style = Default;
      if (c == '#')
        style = Contains(RegionWords(), word) ? Region : Contains(ConditionalWords(), word) ? Conditional : Default;
      else if (MnemonicSet().count(Upper(word)))
        style = Keyword;
      run(j, style);
      continue;
    }
    // Any other byte is styled on its own: Symbol if it is a delimiter, else Default. In ".byte"
    // the '.' is a Symbol and "byte" is then a Default word; a tab is Default.
    run(i + 1, kDelimiters.find(static_cast<char>(c)) != std::string_view::npos ? Symbol : Default);
  }
  // The line the range ends in keeps whether a comment runs on past it.
  ed->SendScintilla(QsciScintillaBase::SCI_SETLINESTATE, static_cast<unsigned long>(line), inBlock ? kInBlockComment : 0);
}
