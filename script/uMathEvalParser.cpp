/*
 * Parses arithmetic and comparison expressions over named variables and evaluates them. ParseText
 * scans the text token by token and builds a binary tree by recursive descent: expressions of
 * terms, terms of factors, and factors with their powers, within limits on depth and brackets.
 * Evaluation walks the tree into Variants and reports the first error's code and position. First,
 * though, it tries a postfix program over Doubles, compiled lazily at the first evaluation after a
 * parse. Variables live in a vector with a name index, with pi, e and g preset. Trees are taken
 * apart without recursion, and their nodes are kept for reuse by the next parse.
 */
#include "uMathEvalParser.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "HexDigit.h"
#include "uKLTString.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// The preset values of the variables pi, e and g, narrowed to double when they are stored.
constexpr long double kPiL = 3.141592653589793238462643383279502884L;
constexpr long double kEL = 2.718281828459045235360287471352662498L;
constexpr long double kGL = 9.81L;

struct TBuiltin {
  std::string_view Name;
  int32_t Code;
};
// Each name maps to its node kind; atan and arctan share 121, and the codes run from 110 to 127.
constexpr TBuiltin kBuiltins[] = {
    {"cos", 110},  {"sin", 111},    {"tan", 112},    {"ctg", 113},  {"abs", 114},  {"sign", 115},
    {"sqrt", 116}, {"ln", 117},     {"exp", 118},    {"asin", 119}, {"acos", 120}, {"atan", 121},
    {"arctan", 121}, {"arcctg", 122}, {"sinh", 123}, {"cosh", 124}, {"tanh", 125}, {"coth", 126},
    {"heaviside", 127},
};

int32_t BuiltinCode(std::string_view name) {
  // The names run from two letters ("ln") to nine ("heaviside"), so any other length skips the
  // table scan.
  if (name.size() < 2 || name.size() > 9) return 0;
  for (const auto& b : kBuiltins)
    if (name == b.Name) return b.Code;
  return 0;
}

inline bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The character at a 1-based position of t; NUL outside it.
inline unsigned char CharAt(const std::string& t, int32_t pos) {
  // Positions are 1-based like m_scan.Pos. The NUL past either end lets the scanning loops stop
  // without separate bounds checks.
  return pos >= 1 && pos <= static_cast<int32_t>(t.size()) ? static_cast<unsigned char>(t[static_cast<size_t>(pos - 1)]) : 0;
}

// The platform raised for these where C++ gives infinities and NaNs.
inline double Checked(double r) {
  if (std::isnan(r)) throw EInvalidOp();
  if (std::isinf(r)) throw EOverflow();
  return r;
}

inline bool IsFinite(const Variant& v) {
  const uint16_t t = v.VarType();
  // Only floating types can be non-finite; every other type counts as finite.
  if (t == varDouble || t == varSingle || t == varDate) return std::isfinite(v.AsDouble());
  return true;
}

// An arithmetic result that left the range of finite numbers from finite operands.
inline void CheckResult(const Variant& a, const Variant& b, const Variant& r) {
  const uint16_t t = r.VarType();
  if (t != varDouble && t != varSingle) return;
  const double d = r.AsDouble();
  // Only a result that became non-finite raises: 1e308*10 gives EOverflow, while inf+1 returns inf
  // unchanged because an operand was already infinite.
  if (std::isfinite(d) || !IsFinite(a) || !IsFinite(b)) return;
  if (std::isnan(d)) throw EInvalidOp();
  throw EOverflow();
}

double ToDouble(const Variant& v) { return v.AsDouble(); }

float ToSingle(const Variant& v) {
  const double d = v.AsDouble();
  const float f = static_cast<float>(d);
  // A finite double beyond the float range, e.g. 1e39, becomes infinite as a float and raises
  // EOverflow; a value that was already infinite passes.
  if (std::isfinite(d) && !std::isfinite(f)) throw EOverflow();
  return f;
}

double Power(double base, double exponent) {
  // 0^-1 raises EZeroDivide before pow can return infinity. Any other non-finite result raises
  // through Checked, e.g. (-8)^0.5 is NaN and raises EInvalidOp.
  if (base == 0 && exponent < 0) throw EZeroDivide();
  return Checked(std::pow(base, exponent));
}

// The tangent with its poles; Err 2 there.
double TanChecked(double angle, int32_t& err) {
  constexpr double twoPi = 2 * kPi;
  // Only angles above 2π are reduced into [0, 2π), e.g. 7 becomes about 0.717. The pole tests
  // compare exactly, so only the exact double values are caught.
  if (angle > twoPi) {
    double whole;
    angle = twoPi * std::modf(angle / twoPi, &whole);
  }
  if (angle == kPi / 2) {
    // An earlier error code is kept; code 2 is set only when none is set yet.
    err = err ? err : 2;
    return std::numeric_limits<double>::infinity();
  }
  if (angle == 3 * kPi / 2 || angle == -kPi / 2) {
    err = err ? err : 2;
    return -std::numeric_limits<double>::infinity();
  }
  return std::tan(angle);
}

long double ExpL(long double x) { return std::exp(x); }

}  // namespace

double CommaTextToDouble(std::string_view text, TCommaNumber how) {
  // The comma is taken as the decimal mark, so "1,5" reads as 1.5; a dot stays a dot and is
  // accepted too.
  std::string t(text);
  for (char& c : t)
    if (c == ',') c = '.';
  double v = 0;
  const char* b = t.data();
  const char* e = b + t.size();
  // Only cnCode skips a leading '+'; otherwise from_chars rejects it and the text raises
  // EConvertError.
  if (how == cnCode && b != e && *b == '+') ++b;
  const auto r = std::from_chars(b, e, v, std::chars_format::general);
  // The whole text must be consumed, so "1.5x" fails. In cnCode any range error fails too; other
  // modes go on to the range handling below.
  if (r.ptr != e || r.ec == std::errc::invalid_argument || (r.ec != std::errc() && how == cnCode))
    throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
  if (r.ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is an overflow.
    const auto ex = t.find_first_of("eE");
    // A negative exponent marks an underflow: "1e-400" gives 0.0 and "-1e-400" gives -0.0. "1e400"
    // raises EOverflow.
    if (ex != std::string::npos && ex + 1 < t.size() && t[ex + 1] == '-') return t[0] == '-' ? -0.0 : 0.0;
    throw EOverflow();
  }
  return v;
}

// ---------------------------------------------------------------------------------------

namespace {

// Takes the trees in Pending apart in a loop, for long operator chains nest on the
// left, and hands each node, its children taken, to Visit.
template <class Visit>
void TakeApart(std::vector<std::unique_ptr<TMepNode>>& pending, Visit visit) {
  // Each node's children are moved onto the stack before it is visited, so destroying the node
  // frees only that node, and the stack stays the only depth.
  while (!pending.empty()) {
    std::unique_ptr<TMepNode> n = std::move(pending.back());
    pending.pop_back();
    if (n->Left) pending.push_back(std::move(n->Left));
    if (n->Right) pending.push_back(std::move(n->Right));
    visit(std::move(n));
  }
}

}  // namespace

TMepNode::~TMepNode() {
  std::vector<std::unique_ptr<TMepNode>> pending;
  // With its children moved out, the members' own destructors find them empty, so destruction
  // never recurses more than one level.
  if (Left) pending.push_back(std::move(Left));
  if (Right) pending.push_back(std::move(Right));
  TakeApart(pending, [](std::unique_ptr<TMepNode>) {});
}

TMathEvalParser::TMathEvalParser() { ResetAll(); }

TMathEvalParser::~TMathEvalParser() = default;

void TMathEvalParser::ResetAll() {
  ResetVariables();
  ResetScanner();
}

void TMathEvalParser::ResetVariables() {
  // Clearing the variables invalidates the indices stored by the fast path, so both fast flags are
  // reset with them.
  m_vars.clear();
  m_varIndex.clear();
  m_fastOk = false;
  m_fastPending = false;
  // The presets take indices 0, 1 and 2 in this order.
  SetVariable("pi", static_cast<double>(kPiL));
  SetVariable("e", static_cast<double>(kEL));
  SetVariable("g", static_cast<double>(kGL));
}

void TMathEvalParser::ResetScanner() {
  // The old tree's nodes go to the spare pool rather than being freed.
  RecycleTree(std::move(m_root));
  m_fastOk = false;
  m_fastPending = false;
  // Field by field, so that the texts keep their buffers.
  m_scan.Text.assign("0");
  m_scan.Brackets = 0;
  m_scan.Pos = 1;
  m_scan.TokenStart = 1;
  m_scan.PrevToken = 0;
  m_scan.Token = 0;
  m_scan.LeadingAssign = false;
  m_scan.TokenText.clear();
  LastErrorCode = 0;
  LastErrorText.clear();
}

// A code without an entry, such as 6, gives an empty text.
std::string TMathEvalParser::ErrorText(int32_t code) {
  switch (code) {
    case 1: return "Variable not defined.";
    case 2: return "Out of range.";
    case 3: return "Wrong number.";
    case 4: return "Symbol missing.";
    case 5: return "Bracket missing.";
    case 7: return "Sign expected.";
    case 8: return "Variable name is internal constant and can not be set!";
    case 9: return "Symbol unexpected here!";
    case 10: return "Nothing parsed!";
    case 11: return "Operator unexpected here!";
    case 12: return "Invalid hex constant!";
    case 13: return "Prefix-Function not found!";
    default: return {};
  }
}

void TMathEvalParser::RecordError(int32_t code, int32_t pos) {
  LastErrorCode = code;
  LastErrorText = ErrorText(code);
  LastErrorPos = pos;
}

void TMathEvalParser::RaiseMepError(int32_t code, int32_t pos) {
  // Zero means no error, so Evaluate can pass on its accumulated code without a test of its own.
  if (code == 0) return;
  RecordError(code, pos);
  throw MepException(FormatEx("ERROR Parsing: (%d) %s", code, LastErrorText), code);
}

// ---------------------------------------------------------------------------------------
// Variables

int32_t TMathEvalParser::IndexOfVariable(const std::string& name) const {
  const auto it = m_varIndex.find(name);
  return it == m_varIndex.end() ? -1 : it->second;
}

bool TMathEvalParser::GetVariable(const std::string& name, Variant& value) const {
  const int32_t i = IndexOfVariable(name);
  // The answer is true on failure: the name is unknown, or it is declared but was never given a
  // value. EvalNode turns this into error 1.
  if (i < 0 || !m_vars[static_cast<size_t>(i)].HasValue) return true;
  const TVarEntry& e = m_vars[static_cast<size_t>(i)];
  // SetVariableAt stores only the number and marks the entry stale; the Variant is built here on
  // first read, through members this const method can still change.
  if (e.Stale) {
    e.Value = Variant(e.Number);
    e.Stale = false;
  }
  value = e.Value;
  return false;
}

void TMathEvalParser::SetVariable(const std::string& name, const Variant& value) {
  const uint16_t vt = value.VarType();
  double number = 0;
  if (vt == varDouble) {
    number = value.AsDouble();
    // A NaN, tested after narrowing to float, is ignored and leaves any earlier value in place;
    // the same holds for other numeric types below.
    if (std::isnan(static_cast<float>(number))) return;
  } else if (value.IsNumeric() && std::isnan(static_cast<float>(value.AsDouble()))) {
    return;
  }
  // Values are held as their stream records would read back: a value without a
  // stream form reads as absent. Simple values and texts read back as they are.
  bool storable = true;
  Variant stored;
  // Simple types and texts are stored as given; any other value is written to a stream and read
  // back, and it is stored as no value when either step fails.
  const bool direct = Variant::IsSimpleType(vt) || vt == varString || vt == varOleStr;
  if (!direct) {
    TMemoryStream probe;
    storable = WriteVariantToStream(value, probe);
    if (storable) {
      probe.SetPosition(0);
      storable = ReadVariantFromStream(probe, stored);
    }
  }
  int32_t i = IndexOfVariable(name);
  // New names are appended, so an index stays valid until ResetVariables; the fast path's stored
  // indices rely on this.
  if (i < 0) {
    i = static_cast<int32_t>(m_vars.size());
    m_varIndex.emplace(name, i);
    m_vars.push_back({name, false, Variant(), false, 0});
  }
  TVarEntry& e = m_vars[static_cast<size_t>(i)];
  e.HasValue = storable;
  e.Value = !storable ? Variant() : direct ? value : stored;
  // Only a finite double qualifies the variable for the fast path; any other value sends
  // evaluation to the tree walk.
  e.IsDouble = vt == varDouble && std::isfinite(number);
  e.Number = number;
  e.Stale = false;
}

void TMathEvalParser::SetVariableAt(int32_t index, double value) {
  // An index out of range or a NaN is ignored; this never creates a variable.
  if (index < 0 || index >= VariableCount() || std::isnan(static_cast<float>(value))) return;
  TVarEntry& e = m_vars[static_cast<size_t>(index)];
  e.HasValue = true;
  e.Stale = true;  // the Variant is made when it is read
  e.IsDouble = std::isfinite(value);
  e.Number = value;
}

// ---------------------------------------------------------------------------------------
// Scanning

void TMathEvalParser::ScanString() {
  const std::string& t = m_scan.Text;
  const size_t n = t.size();
  // Pos is the 1-based position of the opening quote, which sits at 0-based index Pos-1, so adding
  // 1 skips it.
  size_t i = static_cast<size_t>(m_scan.Pos - 1) + 1;  // behind the opening quote
  bool closed = false;
  while (i < n) {
    if (t[i] == '"') {
      // A doubled quote stands for one quote inside the string, so "a""b" scans as a single token.
      if (i + 1 < n && t[i + 1] == '"') {
        i += 2;
        continue;
      }
      ++i;
      closed = true;
      break;
    }
    ++i;
  }
  // The token text keeps its quotes; the evaluator removes them with Unquote.
  m_scan.TokenText.assign(t, static_cast<size_t>(m_scan.Pos - 1), i - static_cast<size_t>(m_scan.Pos - 1));
  // A string that runs to the end of the text ends there, with all its characters.
  if (!closed) m_scan.TokenText += '"';
  // i is the 0-based index after the closing quote, so i+1 is the next 1-based position.
  m_scan.Pos = static_cast<int32_t>(i) + 1;
}

void TMathEvalParser::ScanNumber() {
  const std::string& t = m_scan.Text;
  const size_t n = t.size();
  size_t i = static_cast<size_t>(m_scan.Pos - 1);
  const size_t start = i;
  const auto at = [&](size_t k) -> unsigned char { return k < n ? static_cast<unsigned char>(t[k]) : 0; };
  // Only a lowercase "0x" starts a hex number, and at most six digits are taken: "0x1234567" scans
  // "0x123456" and leaves "7" for the next token.
  if (at(i) == '0' && (at(i + 1) == 'x')) {
    i += 2;
    int digits = 0;
    while (digits < 6 && IsHexDigit(at(i))) {
      ++i;
      ++digits;
    }
  } else {
    while (IsDigit(at(i))) ++i;
    bool wrong = false;
    // A comma must be followed by a digit: "1," records error 3. Exponents follow the fraction,
    // e.g. "1,5e-3".
    if (at(i) == ',') {
      ++i;
      if (!IsDigit(at(i))) wrong = true;
      while (IsDigit(at(i))) ++i;
    }
    if (!wrong && (at(i) == 'E' || at(i) == 'e')) {
      ++i;
      if (at(i) == '+' || at(i) == '-') ++i;
      if (!IsDigit(at(i))) wrong = true;
      while (IsDigit(at(i))) ++i;
    }
    // The error is recorded without raising; ParseText then drops the tree because LastErrorCode
    // is set.
    if (wrong) RecordError(3, static_cast<int32_t>(i) + 1);
  }
  // The text is appended, so a "-" that ScanSymbol put in TokenText stays in front of the digits.
  m_scan.TokenText.append(t, start, i - start);
  m_scan.Pos = static_cast<int32_t>(i) + 1;
}

void TMathEvalParser::ScanToken() {
  const std::string& t = m_scan.Text;
  const int32_t n = static_cast<int32_t>(t.size());
  while (m_scan.Pos <= n && CharAt(t, m_scan.Pos) == ' ') ++m_scan.Pos;
  m_scan.TokenStart = m_scan.Pos;
  m_scan.TokenText.clear();
  int32_t code = 0;
  if (m_scan.Pos <= n) {
    const unsigned char c = CharAt(t, m_scan.Pos);
    if (c == '"') {
      ScanString();
      code = mepString;
    } else if (IsLetter(c)) {
      code = ScanWord();
    } else if (IsDigit(c)) {
      ScanNumber();
      code = mepNumber;
    } else {
      // Pos moves past the symbol before ScanSymbol runs, so ScanSymbol looks at the character
      // after it.
      ++m_scan.Pos;
      code = ScanSymbol(c);
    }
  }
  // PrevToken tells ParseTerm whether a leading sign or a leading "=" is allowed.
  m_scan.PrevToken = m_scan.Token;
  m_scan.Token = code;
}

int32_t TMathEvalParser::ScanWord() {
  const std::string& t = m_scan.Text;
  const int32_t n = static_cast<int32_t>(t.size());
  int32_t p = m_scan.Pos;
  while (p <= n && (IsLetter(CharAt(t, p)) || IsDigit(CharAt(t, p)))) ++p;
  m_scan.TokenText.assign(t, static_cast<size_t>(m_scan.Pos - 1), static_cast<size_t>(p - m_scan.Pos));
  m_scan.Pos = p;
  // Built-in names win over the hooks. Each hook is asked only when both its test and its action
  // are set. Known variables come next, and then auto-declaration.
  if (const int32_t code = BuiltinCode(m_scan.TokenText)) return code;
  if (OnIsFunction && OnCallFunction && OnIsFunction(t, m_scan.Pos, m_scan.TokenText)) return mepFunction;
  if (OnIsNamedValue && OnGetNamedValue && OnIsNamedValue(t, m_scan.Pos, m_scan.TokenText)) return mepNamedValue;
  if (OnIsOperator && OnApplyOperator && OnIsOperator(t, m_scan.Pos, m_scan.TokenText)) return mepOperator;
  if (IndexOfVariable(m_scan.TokenText) >= 0) return mepVariable;
  if (AutoDeclare) {
    // An auto-declared name has no value until it is set, so reading it gives error 1.
    m_varIndex.emplace(m_scan.TokenText, static_cast<int32_t>(m_vars.size()));
    m_vars.push_back({m_scan.TokenText, false, Variant(), false, 0});
    return mepVariable;
  }
  // The token is reset to 0 before RaiseMepError throws code 6 at the word's start.
  m_scan.PrevToken = m_scan.Token;
  m_scan.Token = 0;
  RaiseMepError(6, m_scan.TokenStart);
  return 0;
}

int32_t TMathEvalParser::ScanSymbol(unsigned char c) {
  const std::string& t = m_scan.Text;
  const int32_t n = static_cast<int32_t>(t.size());
  switch (c) {
    case '(': return mepOpen;
    case ')': return mepClose;
    case '*': return mepMul;
    case '+': return mepAdd;
    case '/': return mepDiv;
    case ';': return mepArgument;
    case '^': return mepPower;
    case '-':
      // A minus directly before a digit becomes part of a number token: "-5" is one token, while
      // "- 5" is a minus followed by a number.
      if (!IsDigit(CharAt(t, m_scan.Pos))) return mepSub;
      m_scan.TokenText = "-";
      ScanNumber();
      return mepNumber;
    case '<':
    case '>':
    case '=': {
      // The lookahead skips spaces, so "< =" scans as LessEqual. The two-character forms move Pos
      // past the second character. A single "=" is an assignment, "==" is equality.
      int32_t p = m_scan.Pos;
      while (p <= n && CharAt(t, p) == ' ') ++p;
      const unsigned char d = CharAt(t, p);
      const int32_t code = c == '<'   ? (d == '=' ? mepLessEqual : d == '>' ? mepNotEqual : mepLess)
                           : c == '>' ? (d == '=' ? mepGreaterEqual : mepGreater)
                                      : (d == '=' ? mepEqual : mepAssign);
      if (code == mepLessEqual || code == mepNotEqual || code == mepGreaterEqual || code == mepEqual)
        m_scan.Pos = p + 1;
      return code;
    }
    default: {
      int32_t p = m_scan.Pos;
      std::string empty;
      // The hook gets the position after the symbol and an empty text; whatever it leaves in both
      // becomes the operator token.
      if (OnIsOperator && OnApplyOperator && OnIsOperator(t, p, empty)) {
        m_scan.Pos = p;
        m_scan.TokenText = empty;
        return mepOperator;
      }
      // No token of its own: the previous code repeats, and the parser rejects it.
      return m_scan.Token;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Parsing

std::unique_ptr<TMepNode> TMathEvalParser::NewNode(int32_t kind, int32_t pos, std::string_view text) {
  // A spare node has no children, because they were moved out when it was taken apart, and its
  // Depth was reset to 1.
  std::unique_ptr<TMepNode> n;
  if (m_spare.empty()) {
    n = std::make_unique<TMepNode>();
  } else {
    n = std::move(m_spare.back());
    m_spare.pop_back();
  }
  n->Kind = kind;
  n->Pos = pos;
  n->Text.assign(text);
  return n;
}

void TMathEvalParser::RecycleTree(std::unique_ptr<TMepNode> root) {
  // A compiler parses one small tree after the other; its nodes serve the next.
  constexpr size_t kMaxSpare = 4096;
  // m_recycling is a member so that its capacity is reused from one tree to the next.
  m_recycling.clear();
  if (root) m_recycling.push_back(std::move(root));
  TakeApart(m_recycling, [this](std::unique_ptr<TMepNode> n) {
    // Once 4096 nodes are spare, any further node is freed when the lambda returns.
    if (m_spare.size() < kMaxSpare) {
      n->Depth = 1;
      m_spare.push_back(std::move(n));
    }
  });
}

namespace {

// Depth is the deeper child's depth plus 1, e.g. a+b has leaves at 1 and the operator at 2. Going
// beyond maxDepth raises code 4 at the node's position.
void SetDepth(TMepNode& n, int32_t maxDepth, int32_t pos, TMathEvalParser& parser) {
  const int32_t l = n.Left ? n.Left->Depth : 0;
  const int32_t r = n.Right ? n.Right->Depth : 0;
  n.Depth = std::max(l, r) + 1;
  if (n.Depth > maxDepth) parser.RaiseMepError(4, pos);
}

}  // namespace

std::unique_ptr<TMepNode> TMathEvalParser::ParseExpression(bool topLevel) {
  std::unique_ptr<TMepNode> left = ParseTerm();
  for (;;) {
    const int32_t t = m_scan.Token;
    // Chains associate to the left: "a-b-c" becomes (a-b)-c. Comparisons share this level with +
    // and -, so "a+b=c" becomes (a+b)=c.
    if (t == mepAdd || t == mepSub || (t >= mepEqual && t <= mepNotEqual) || t == mepOperator) {
      auto op = NewNode(t, m_scan.TokenStart, t == mepOperator ? std::string_view(m_scan.TokenText) : std::string_view());
      ScanToken();
      op->Left = std::move(left);
      op->Right = ParseTerm();
      SetDepth(*op, kMaxTreeDepth, op->Pos, *this);
      left = std::move(op);
      continue;
    }
    // The end of the text, a ";" or a string token ends the expression, and the caller decides
    // what may follow.
    if (t == 0 || t == mepArgument || t == mepString) return left;
    if (t == mepClose) {
      // Closes one open bracket; a ")" that closes none is left for the caller.
      if (m_scan.Brackets > 0 && !topLevel) --m_scan.Brackets;
      return left;
    }
    // Any other token after a term raises, e.g. "2 3". RaiseMepError throws, so the loop never
    // goes on from here.
    RaiseMepError(11, m_scan.TokenStart);
  }
}

std::unique_ptr<TMepNode> TMathEvalParser::ParseTerm() {
  if (m_scan.Token == mepAssign && m_scan.PrevToken == 0) {  // only the text's first token
    // The flag records the leading "="; the term is then parsed from the token after it.
    m_scan.LeadingAssign = true;
    ScanToken();
  }
  // A sign is taken only at the start of the text or right after "(", so "(-a)" parses while
  // "a*-b" fails in ParseFactor.
  const bool signAllowed = m_scan.PrevToken == 0 || m_scan.PrevToken == mepOpen;
  std::unique_ptr<TMepNode> negate;
  if (signAllowed && m_scan.Token == mepSub) {
    negate = NewNode(mepNegate, m_scan.TokenStart);
    ScanToken();
  } else if (signAllowed && m_scan.Token == mepAdd) {
    ScanToken();
  }
  std::unique_ptr<TMepNode> left = ParseFactor();
  while (m_scan.Token == mepMul || m_scan.Token == mepDiv) {
    auto op = NewNode(m_scan.Token, m_scan.TokenStart);
    ScanToken();
    op->Left = std::move(left);
    op->Right = ParseFactor();
    SetDepth(*op, kMaxTreeDepth, op->Pos, *this);
    left = std::move(op);
  }
  // The negation wraps the whole product: "-a*b" becomes -(a*b).
  if (negate) {
    negate->Left = std::move(left);
    SetDepth(*negate, kMaxTreeDepth, negate->Pos, *this);
    return negate;
  }
  return left;
}

std::unique_ptr<TMepNode> TMathEvalParser::ParseFactor() {
  std::unique_ptr<TMepNode> node;
  const int32_t t = m_scan.Token;
  if (t == mepOpen) {
    // Each open bracket is counted; going beyond kMaxBrackets raises code 4.
    if (++m_scan.Brackets > kMaxBrackets) RaiseMepError(4, m_scan.TokenStart);
    ScanToken();
    node = ParseExpression(false);
    // This reads past the token that ended the inner expression, normally the ")". If the inner
    // expression ended at the end of the text instead, Brackets stays above 0 and ParseText drops
    // the tree.
    ScanToken();
  } else if (t == mepNumber || t == mepVariable || t == mepString || t == mepNamedValue) {
    node = NewNode(t, m_scan.TokenStart, m_scan.TokenText);
    ScanToken();
  } else if (t == mepFunction || (t >= mepFirstBuiltin && t <= mepLastBuiltin)) {
    node = NewNode(t, m_scan.TokenStart, m_scan.TokenText);
    ScanToken();
    // A function name must be followed by "(", or code 5 is raised.
    if (m_scan.Token != mepOpen) RaiseMepError(5, m_scan.TokenStart);
    if (++m_scan.Brackets > kMaxBrackets) RaiseMepError(4, m_scan.TokenStart);
    int32_t p = m_scan.Pos;
    const int32_t n = static_cast<int32_t>(m_scan.Text.size());
    while (p <= n && m_scan.Text[static_cast<size_t>(p - 1)] == ' ') ++p;
    if (p <= n && m_scan.Text[static_cast<size_t>(p - 1)] == ')') {
      ScanToken();  // the ")"
      --m_scan.Brackets;
    } else {
      ScanToken();
      // The first argument goes in Left. Each later one hangs on Right as an argument node holding
      // its expression in Left: f(a;b;c) becomes f{L=a, R=arg{L=b, R=arg{L=c}}}.
      node->Left = ParseExpression(false);
      TMepNode* tail = node.get();
      std::vector<TMepNode*> chain;
      while (m_scan.Token == mepArgument) {
        auto arg = NewNode(mepArgument, m_scan.TokenStart);
        ScanToken();
        arg->Left = ParseExpression(false);
        SetDepth(*arg, kMaxTreeDepth, arg->Pos, *this);
        chain.push_back(arg.get());
        tail->Right = std::move(arg);
        tail = tail->Right.get();
      }
      // Each argument node's depth was set before its tail was attached, so the depths are
      // recomputed from the innermost outward.
      for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        SetDepth(**it, kMaxTreeDepth, (*it)->Pos, *this);
    }
    SetDepth(*node, kMaxTreeDepth, node->Pos, *this);
    // Reads past the ")" that ended the last argument.
    ScanToken();
  } else {
    RaiseMepError(4, m_scan.TokenStart);
  }
  // An exponent is only a number or a variable, optionally in one pair of brackets: "2^(3)" parses
  // and "2^(1+2)" raises code 5. Repeated powers chain to the left: 2^3^2 becomes (2^3)^2.
  while (m_scan.Token == mepPower) {
    auto pow = NewNode(mepPower, m_scan.TokenStart);
    ScanToken();
    const bool open = m_scan.Token == mepOpen;
    if (open) ScanToken();
    if (m_scan.Token != mepNumber && m_scan.Token != mepVariable) RaiseMepError(6, m_scan.TokenStart);
    pow->Right = NewNode(m_scan.Token, m_scan.TokenStart, m_scan.TokenText);
    ScanToken();
    if (open) {
      if (m_scan.Token != mepClose) RaiseMepError(5, m_scan.TokenStart);
      ScanToken();
    }
    pow->Left = std::move(node);
    SetDepth(*pow, kMaxTreeDepth, pow->Pos, *this);
    node = std::move(pow);
  }
  return node;
}

void TMathEvalParser::ParseText(std::string_view text) {
  // The same text as before keeps the current tree, the fast path and the error state.
  if (text == m_scan.Text) return;
  ResetScanner();
  m_scan.Text.assign(text);
  try {
    ScanToken();
    // A raised parse error is caught here; its code, text and position stay in the Last* fields
    // through RecordError.
    m_root = ParseExpression(true);
    // The whole text is one expression; a ";" may end it.
    if (m_scan.Token == mepArgument) ScanToken();
    if (m_scan.Token != 0) RaiseMepError(9, m_scan.TokenStart);
  } catch (const MepException&) {
    RecycleTree(std::move(m_root));
  }
  // Unbalanced brackets or a recorded scan error leave no tree, so a later evaluation reports code
  // 10.
  if (m_scan.Brackets != 0 || LastErrorCode != 0) RecycleTree(std::move(m_root));
  // Made when the tree is first evaluated: a compiler only walks it.
  m_fastOk = false;
  m_fastPending = true;
}

// ---------------------------------------------------------------------------------------
// Evaluation

void TMathEvalParser::PrepareFastPath() {
  // The fast path is built at most once for each parsed text.
  if (!m_fastPending) return;
  m_fastPending = false;
  BuildFastPath();
}

void TMathEvalParser::Evaluate(Variant& value) {
  PrepareFastPath();
  double d;
  // The fast path may decline, e.g. for a variable that is not a Double, a zero divisor or a
  // non-finite result. The walk then evaluates the whole tree again and raises as usual.
  if (m_fastOk && EvaluateFast(d)) {
    value = Variant(d);
    return;
  }
  int32_t err = 0, pos = 0;
  EvalNode(m_root.get(), err, pos, value);
  // Only the first error is raised; value already holds what the walk produced.
  RaiseMepError(err, pos);
}

double TMathEvalParser::EvaluateNumber() {
  PrepareFastPath();
  double d;
  if (m_fastOk && EvaluateFast(d)) return d;
  Variant v;
  Evaluate(v);
  return v.AsDouble();
}

// The given walker replaces EvalNode for the root. There is no fast path here, and errors are
// raised in the same way.
void TMathEvalParser::EvaluateWith(Variant& value, const TMepWalker& walker) {
  int32_t err = 0, pos = 0;
  walker(m_root.get(), err, pos, value);
  RaiseMepError(err, pos);
}

namespace {

// Built-in function K (110 .. 127) at X: a Double, or an Integer for sign and heaviside.
// Angles are degrees unless Radians. Err receives the code of a failure that raises
// nothing (tan at a pole); the others raise as the floating-point operations do.
Variant BuiltinValue(int32_t k, double x, bool radians, int32_t& err) {
  // Angles are in degrees by default: cos(60) takes cos(π/3), which is 0.5.
  const double toRad = radians ? 1.0 : kPi / 180;
  const double toDeg = radians ? 1.0 : 180 / kPi;
  double r = 0;
  switch (k) {
    case 110: r = std::cos(x * toRad); break;
    case 111: r = std::sin(x * toRad); break;
    case 112: return Variant(TanChecked(x * toRad, err));
    case 113: {
      const double t = std::tan(x * toRad);
      if (t == 0) throw EZeroDivide();
      r = 1 / t;
      break;
    }
    case 114: r = std::fabs(x); break;
    // NaN fails x >= 0 and gives -1.
    case 115: return Variant(int32_t{!(x >= 0) ? -1 : x > 0 ? 1 : 0});
    case 116:
      if (x < 0) throw EInvalidOp();
      r = std::sqrt(x);
      break;
    case 117:
      if (x == 0) throw EZeroDivide();
      if (x < 0) throw EInvalidOp();
      r = std::log(x);
      break;
    case 118: r = static_cast<double>(ExpL(x)); break;
    case 119:
      if (x < -1 || x > 1) throw EInvalidOp();
      r = std::asin(x) * toDeg;
      break;
    case 120:
      if (x < -1 || x > 1) throw EInvalidOp();
      r = std::acos(x) * toDeg;
      break;
    case 121: r = std::atan(x) * toDeg; break;
    // arcctg is π/2 minus atan, e.g. arcctg(1) is 45 in degrees.
    case 122: r = (kPi / 2 - std::atan(x)) * toDeg; break;
    case 123: r = static_cast<double>((ExpL(x) - ExpL(-x)) / 2); break;
    case 124: r = static_cast<double>((ExpL(-x) + ExpL(x)) / 2); break;
    case 125: {
      const long double p = ExpL(x), m = ExpL(-x);
      r = static_cast<double>((p - m) / (m + p));
      break;
    }
    case 126: {
      const long double p = ExpL(x), m = ExpL(-x);
      if (p - m == 0) throw EZeroDivide();
      r = static_cast<double>((p + m) / (p - m));
      break;
    }
    // heaviside(0) is 1.
    case 127: return Variant(int32_t{x >= 0 ? 1 : 0});
    default: break;
  }
  // A finite argument whose result is not finite raises, e.g. exp(1000) gives EOverflow; a
  // non-finite argument passes its result through unchecked.
  if (std::isfinite(x)) Checked(r);
  return Variant(r);
}

// An arithmetic or comparison node's value; the result stands in value before a check
// of its range throws.
void BinaryValue(int32_t kind, const Variant& a, const Variant& b, Variant& value) {
  // The arithmetic kinds are exactly those not above mepDiv in the enumeration; the rest are
  // comparisons.
  if (kind <= mepDiv) {
    value = kind == mepAdd   ? VarAdd(a, b)
            : kind == mepSub ? VarSub(a, b)
            : kind == mepMul ? VarMul(a, b)
                             : VarDiv(a, b);
    CheckResult(a, b, value);
    return;
  }
  // A comparison yields a Boolean Variant; any kind not listed falls to not-equal.
  const int c = VarCompare(a, b);
  switch (kind) {
    case mepEqual: value = Variant(c == 0); break;
    case mepGreater: value = Variant(c > 0); break;
    case mepGreaterEqual: value = Variant(c >= 0); break;
    case mepLess: value = Variant(c < 0); break;
    case mepLessEqual: value = Variant(c <= 0); break;
    default: value = Variant(c != 0); break;
  }
}

// A number's text: "0x" and hex digits, or a decimal with a comma for its mark. False,
// with value untouched, for "0x" without a digit.
bool NumberValue(const std::string& text, Variant& value) {
  // Only a text starting "0x" is hex; anything else is read as a decimal with a comma mark, and
  // range errors raise from CommaTextToDouble.
  if (text.size() < 2 || text[0] != '0' || text[1] != 'x') {
    value = Variant(CommaTextToDouble(text, cnEvaluate));
    return true;
  }
  if (text.size() == 2) return false;
  try {
    // A hex text gives an integer Variant, not a Double.
    value = Variant(HexToInt(text, true));
  } catch (const EConvertError&) {
    return false;
  }
  return true;
}

}  // namespace

void TMathEvalParser::EvalNode(TMepNode* node, int32_t& err, int32_t& pos, Variant& value) {
  // A node that fails still leaves integer 0 in value.
  value = Variant(int32_t{0});
  // The first error is the one reported, with the position of its node.
  const auto fail = [&](int32_t code, int32_t at) {
    if (err == 0) {
      err = code;
      pos = at;
    }
  };
  if (!node) {
    fail(10, pos);
    return;
  }
  // pos follows the node being evaluated until the first error, and then stays at that error's
  // position.
  if (err == 0) pos = node->Pos;
  const int32_t k = node->Kind;
  switch (k) {
    case mepAdd:
    case mepSub:
    case mepMul:
    case mepDiv:
    case mepEqual:
    case mepGreater:
    case mepGreaterEqual:
    case mepLess:
    case mepLessEqual:
    case mepNotEqual: {
      Variant a, b;
      // Both sides are evaluated even after an error, so that BinaryValue always has operands; a
      // range error still throws from there.
      EvalNode(node->Left.get(), err, pos, a);
      EvalNode(node->Right.get(), err, pos, b);
      BinaryValue(k, a, b, value);
      break;
    }
    case mepNumber:
      if (!NumberValue(node->Text, value)) fail(12, node->Pos);
      break;
    case mepVariable:
      // A variable that is missing or has no value gives 0 and error 1 at its node.
      if (GetVariable(node->Text, value)) {
        value = Variant(int32_t{0});
        fail(1, node->Pos);
      }
      break;
    case mepString:
      value = Variant(Unquote(node->Text, '"'));
      break;
    case mepNegate: {
      Variant a;
      EvalNode(node->Left.get(), err, pos, a);
      value = VarNeg(a);
      break;
    }
    case mepNamedValue:
    case mepOperator:
    case mepFunction: {
      // Without both hooks of its pair, the node yields false and no error.
      value = Variant(false);
      const TMepEvalHook& hook = k == mepNamedValue ? OnGetNamedValue : k == mepOperator ? OnApplyOperator : OnCallFunction;
      const TMepIsHook& is = k == mepNamedValue ? OnIsNamedValue : k == mepOperator ? OnIsOperator : OnIsFunction;
      if (hook && is) {
        // The walker lets the hook evaluate its argument subtrees with the same rules.
        const TMepWalker walker = [this](TMepNode* n, int32_t& e, int32_t& p, Variant& v) { EvalNode(n, e, p, v); };
        int32_t e = 0;
        // The hook reports into locals that are merged through fail, so an earlier error keeps
        // precedence.
        int32_t p = pos;
        hook(node, node->Left.get(), node->Right.get(), e, p, *this, walker, value);
        if (e != 0) fail(e, p);
      }
      break;
    }
    case mepPower: {
      Variant a, b;
      EvalNode(node->Left.get(), err, pos, a);
      EvalNode(node->Right.get(), err, pos, b);
      // Both operands are narrowed to float, which raises EOverflow for values beyond the float
      // range.
      value = Variant(Power(ToSingle(a), ToSingle(b)));
      break;
    }
    default:
      // The argument is in Left; further arguments chained on Right are ignored.
      if (k >= mepFirstBuiltin && k <= mepLastBuiltin) {
        Variant a;
        EvalNode(node->Left.get(), err, pos, a);
        int32_t e = 0;
        value = BuiltinValue(k, ToDouble(a), Radians, e);
        // Only a tangent at a pole sets e, with code 2.
        if (e) fail(e, node->Pos);
      }
      break;
  }
}

// ---------------------------------------------------------------------------------------
// The numeric fast path: the same operations on Doubles, in postfix order.

bool TMathEvalParser::CompileFast(const TMepNode* n) {
  if (!n) return false;
  switch (n->Kind) {
    case mepAdd:
    case mepSub:
    case mepMul:
    case mepDiv:
    case mepPower:
      // Postfix order is left, right, then the operator: "a*2+1" compiles to a, 2, mul, 1, add.
      if (!CompileFast(n->Left.get()) || !CompileFast(n->Right.get())) return false;
      m_fast.push_back({n->Kind, 0});
      return true;
    case mepNegate:
      if (!CompileFast(n->Left.get())) return false;
      m_fast.push_back({mepNegate, 0});
      return true;
    case mepNumber: {
      // A hex literal is an integer in the walk, so it stays off the fast path to keep that type.
      if (n->Text.size() >= 2 && n->Text[0] == '0' && n->Text[1] == 'x') return false;  // an Integer
      double v;
      try {
        v = CommaTextToDouble(n->Text, cnEvaluate);
      } catch (const std::exception&) {
        return false;  // the walk raises it
      }
      m_fastConst.push_back(v);
      m_fast.push_back({mepNumber, static_cast<int32_t>(m_fastConst.size() - 1)});
      return true;
    }
    case mepVariable: {
      const int32_t i = IndexOfVariable(n->Text);
      // A name not yet declared is left to the walk, which reports error 1.
      if (i < 0) return false;
      // m_fastVars collects the indices that must hold Doubles before each fast run; a name used
      // twice appears twice.
      m_fastVars.push_back(i);
      m_fast.push_back({mepVariable, i});
      return true;
    }
    case 110:
    case 111:
    case 114:
    case 116:
    case 121:
      // Only cos, sin, abs, sqrt and atan compile, and only with a single argument.
      if (n->Right || !CompileFast(n->Left.get())) return false;
      m_fast.push_back({n->Kind, 0});
      return true;
    default:
      return false;
  }
}

void TMathEvalParser::BuildFastPath() {
  m_fast.clear();
  m_fastConst.clear();
  m_fastVars.clear();
  // A failed compile may leave some ops behind, so they are cleared and only m_fastOk decides
  // whether the fast path is used.
  m_fastOk = m_root && CompileFast(m_root.get());
  if (!m_fastOk) m_fast.clear();
}

bool TMathEvalParser::EvaluateFast(double& value) {
  // Only while every variable holds a Double; anything else takes the walk.
  for (const int32_t i : m_fastVars)
    if (!m_vars[static_cast<size_t>(i)].IsDouble) return false;
  // Each op pushes at most one value, so ops+1 slots always suffice.
  if (m_fastStack.size() < m_fast.size() + 1) m_fastStack.resize(m_fast.size() + 1);
  double* s = m_fastStack.data();
  size_t top = 0;
  const double toRad = Radians ? 1.0 : kPi / 180;
  const double toDeg = Radians ? 1.0 : 180 / kPi;
  for (const TFastOp& op : m_fast) {
    switch (op.Kind) {
      case mepNumber: s[top++] = m_fastConst[static_cast<size_t>(op.Arg)]; break;
      case mepVariable: s[top++] = m_vars[static_cast<size_t>(op.Arg)].Number; break;
      case mepNegate: s[top - 1] = -s[top - 1]; break;
      case 110: s[top - 1] = std::cos(s[top - 1] * toRad); break;
      case 111: s[top - 1] = std::sin(s[top - 1] * toRad); break;
      case 114: s[top - 1] = std::fabs(s[top - 1]); break;
      case 116:
        // A negative square root raises, just as the walk would, rather than declining.
        if (s[top - 1] < 0) throw EInvalidOp();
        s[top - 1] = std::sqrt(s[top - 1]);
        break;
      case 121: s[top - 1] = std::atan(s[top - 1]) * toDeg; break;
      default: {
        const double b = s[--top];
        const double a = s[top - 1];
        double r;
        switch (op.Kind) {
          case mepAdd: r = a + b; break;
          case mepSub: r = a - b; break;
          case mepMul: r = a * b; break;
          case mepDiv:
            if (b == 0) return false;  // the walk raises the Variant's own error
            r = a / b;
            break;
          default: {
            // The same float narrowing as ToSingle. A non-finite float declines, so that the walk
            // raises EOverflow.
            const float fa = static_cast<float>(a), fb = static_cast<float>(b);
            if (!std::isfinite(fa) || !std::isfinite(fb)) return false;
            r = Power(fa, fb);
            break;
          }
        }
        // A non-finite result declines, and the walk then raises it through CheckResult or
        // Checked.
        if (!std::isfinite(r)) return false;
        s[top - 1] = r;
        break;
      }
    }
  }
  // A complete postfix program leaves exactly one value, at the bottom of the stack.
  value = s[0];
  return true;
}
