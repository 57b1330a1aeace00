// Compiled scripts run on the machine, their results judged by python.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <sstream>

#include "TestSupport_testutil.h"
#include "uParserPascal_testutil.h"

// Bytes allocated by this program while counting is on: every operator new and delete
// of the program goes through these.
namespace {
// While true, every allocation adds its size; deletes never subtract, so the total is bytes
// requested, not bytes live.
std::atomic<bool> gCountAllocations{false};
std::atomic<uint64_t> gAllocatedBytes{0};
void* CountedAlloc(size_t n) {
  if (gCountAllocations.load(std::memory_order_relaxed)) gAllocatedBytes.fetch_add(n, std::memory_order_relaxed);
  // malloc(0) may return null, which would be read as failure, so a zero-byte request asks for one
  // byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace
// Replacing the global operators sends every new of the program, the machine's and the standard
// library's included, through the counter.
void* operator new(size_t n) { return CountedAlloc(n); }
void* operator new[](size_t n) { return CountedAlloc(n); }
// The nothrow forms turn CountedAlloc's bad_alloc into nullptr, as their contract requires.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return CountedAlloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Every block came from malloc, so each delete form, sized or nothrow, releases it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

struct Example {
  const char* name;
  std::string source;  // its "main" is run
  std::string python;  // an expression python computes main's result with
};

const std::vector<Example> kExamples = {
    {"LoopSum",
     "function main: integer; begin s := 0; i := 1; while (i <= 10) do begin s := s + i * i; i := i + 1; end; "
     "result := s; end;",
     "sum(i * i for i in range(1, 11))"},
    {"Factorial",
     "function fact(n): integer; begin if (n <= 1) then begin result := 1; end else begin result := n * fact(n - 1); "
     "end; end;\nfunction main: integer; begin result := fact(10); end;",
     "__import__('math').factorial(10)"},
    {"Fibonacci",
     "function fib(n): integer; begin if (n < 2) then begin result := n; end else begin "
     "result := fib(n - 1) + fib(n - 2); end; end;\nfunction main: integer; begin result := fib(15); end;",
     "(lambda f: f(f, 15))(lambda f, n: n if n < 2 else f(f, n - 1) + f(f, n - 2))"},
    {"ElseIfChain",
     "function grade(v): integer; begin if (v >= 90) then begin result := 4; end else if (v >= 75) then begin "
     "result := 3; end else if (v >= 50) then begin result := 2; end else begin result := 1; end; end;\n"
     "function main: integer; begin t := 0; k := 0; while (k < 100) do begin t := t * 2 + grade(k); "
     "k := k + 7; end; result := t; end;",
     "__import__('functools').reduce(lambda t, k: t * 2 + (4 if k >= 90 else 3 if k >= 75 else 2 if k >= 50 else 1), "
     "range(0, 100, 7), 0)"},
    {"BreakAndExit",
     "function main: integer; begin i := 0; while (1) do begin i := i + 3; if (i > 20) then begin break; end; end; "
     "result := i; if (i > 0) then begin exit; end; result := 0; end;",
     "next(i for i in range(3, 100, 3) if i > 20)"},
    {"Constants",
     "const k = 2.5; h = $10; half = 0.5; function main: integer; begin result := k * h + half; end;", "2.5 * 16 + 0.5"},
    {"TrialDivision",
     "function main: integer; begin count := 0; n := 2; while (n <= 300) do begin d := 2; prime := 1; "
     "while (d * d <= n) do begin q := n / d or 0; if (q * d = n) then begin prime := 0; break; end; d := d + 1; end; "
     "if (prime = 1) then begin count := count + 1; end; n := n + 1; end; result := count; end;",
     "sum(1 for n in range(2, 301) if all(n % d for d in range(2, int(n ** 0.5) + 1)))"},
    {"ChainedConditions",
     "function main: integer; begin t := 0; i := 0; while (i < 40) do begin "
     "if (i * 3 > 50) then begin t := t + 1; end; if (i + 2 <= 17) then begin t := t + 10; end; "
     "if (i - 5 = 7) then begin t := t + 100; end; if (i / 4 >= 6) then begin t := t + 1000; end; "
     "if (i * i <> 49) then begin t := t + 10000; end; if (i - 1 < 0) then begin t := t + 100000; end; "
     "i := i + 1; end; result := t; end;",
     "sum((i * 3 > 50) + 10 * (i + 2 <= 17) + 100 * (i - 5 == 7) + 1000 * (i / 4 >= 6) + 10000 * (i * i != 49) + "
     "100000 * (i - 1 < 0) for i in range(40))"},
    {"Parameters",
     "function mix(a, b, c): integer; begin a := a * 10; result := a + b - c; end;\n"
     "function main: integer; begin result := mix(1, 2, 3) + mix(4, 5, 6); end;",
     "(10 + 2 - 3) + (40 + 5 - 6)"},
};

class RunExample : public ::testing::TestWithParam<Example> {};

double RunMain(TVMSandbox& vm) {
  TFunction* fn = nullptr;
  // NaN marks a missing main or a failed run; EXPECT_DOUBLE_EQ never treats NaN as equal, so
  // either case fails the comparison.
  if (vm.Functions.FindFunction("main", fn) != S_OK) return NAN;
  if (vm.RunFunction(fn, true) != S_OK) return NAN;
  // The result is read from the function record after the run, as a double.
  return fn->Result.AsDouble();
}

// All python expressions in one run (python starts slowly): one value per line.
std::vector<double> PythonValues(const std::vector<std::string>& exprs) {
  // Each input line is evaluated and printed as the repr of a float, so integers and booleans come
  // back in a form std::stod reads at full precision.
  std::string script = "import sys\nfor line in open(sys.argv[1]):\n    print(repr(float(eval(line))))\n";
  std::string data;
  for (const auto& e : exprs) data += e + "\n";
  TTempDir dir;
  const std::string py = dir.Write("calc.py", script);
  const std::string in = dir.Write("in.txt", data);
  // Python's error output is merged in, so a failing expression yields a line that std::stod
  // cannot read, and the test stops with an exception instead of pairing values with the wrong
  // examples.
  std::istringstream out(ShellOutput("python3 '" + py + "' '" + in + "' 2>&1"));
  std::vector<double> v;
  std::string line;
  while (std::getline(out, line)) v.push_back(std::stod(line));
  return v;
}

TEST(PascalRun, ExamplesGivePythonsResults) {
  std::vector<std::string> exprs;
  for (const Example& e : kExamples) exprs.push_back(e.python);
  const std::vector<double> want = PythonValues(exprs);
  // Fewer values than examples would shift every comparison, so the count is checked first.
  ASSERT_EQ(want.size(), kExamples.size());
  for (size_t i = 0; i < kExamples.size(); ++i) {
    TCompiled c = CompileScript(kExamples[i].source);
    ASSERT_EQ(c.Code, 0) << kExamples[i].name << ": " << c.Token << " at " << c.Pos;
    EXPECT_DOUBLE_EQ(RunMain(*c.Machine), want[i]) << kExamples[i].name;
  }
}

// Random statements within the grammar: flat brackets, blanks around every operator.
std::string RandomOperand(std::mt19937& rng) {
  // Operands run from 1 to 99, never 0, so a plain operand is always a nonzero divisor; one in
  // four gets a single decimal digit, as in "37.4".
  const int n = static_cast<int>(rng() % 99) + 1;
  if (rng() % 4 == 0) return std::to_string(n) + "." + std::to_string(rng() % 10);
  return std::to_string(n);
}

std::string RandomExpression(std::mt19937& rng) {
  static const char* const ops[] = {"+", "-", "*", "/"};
  std::string e;
  // One to six terms, joined by operators with blanks around them, e.g. "12 * ( 3 - 40.5 ) / 7".
  const int terms = static_cast<int>(rng() % 6) + 1;
  for (int t = 0; t < terms; ++t) {
    bool divisor = false;
    if (t > 0) {
      const char* op = ops[rng() % 4];
      divisor = op[0] == '/';
      e += std::string(" ") + op + " ";
    }
    // The bracket's inner operator comes only from the first three, +, - and *, so there is no
    // division inside brackets; a pair like "( 5 - 5 )" can still be zero, which is why it never
    // follows "/".
    if (rng() % 3 == 0 && !divisor) {
      // "( a op b )" as one operand, never a divisor (it may be zero).
      e += "( " + RandomOperand(rng) + " " + ops[rng() % 3] + " " + RandomOperand(rng) + " )";
    } else {
      e += RandomOperand(rng);
    }
  }
  return e;
}

TEST(PascalRun, RandomStatementsAgainstPythonEval) {
  // A fixed seed keeps the 300 expressions the same on every run.
  std::mt19937 rng(20261216);
  std::string body;
  std::vector<std::string> exprs;
  for (int i = 0; i < 300; ++i) {
    std::string e = RandomExpression(rng);
    exprs.push_back(e);
    // Each expression goes to its own global, x0 to x299, which is read back after the run.
    body += "x" + std::to_string(i) + " := " + e + ";\n";
  }
  // Python reads the numbers as floats, as the machine does.
  std::vector<std::string> pyExprs;
  for (const auto& e : exprs) {
    std::string p;
    std::istringstream words(e);
    std::string w;
    while (words >> w) p += (std::isdigit(static_cast<unsigned char>(w[0])) ? "float(" + w + ")" : w) + " ";
    pyExprs.push_back("(lambda: " + p + ")()");
  }
  TCompiled c = CompileScript("function main: integer; begin\n" + body + "end;");
  ASSERT_EQ(c.Code, 0) << c.Token << " line " << c.Line;
  TFunction* fn = nullptr;
  ASSERT_EQ(c.Machine->Functions.FindFunction("main", fn), S_OK);
  // The run's result is kept rather than asserted, so Python's values are still computed and the
  // final check reports the failure.
  const HRESULT run = c.Machine->RunFunction(fn, true);
  const std::vector<double> want = PythonValues(pyExprs);
  ASSERT_EQ(want.size(), exprs.size());
  for (size_t i = 0; i < exprs.size(); ++i) {
    // Values that Python finds infinite or undefined are skipped, so only finite results are
    // compared.
    if (std::isinf(want[i]) || std::isnan(want[i])) continue;
    TVariable* v = c.Machine->Globals.FindVariable("x" + std::to_string(i));
    ASSERT_NE(v, nullptr);
    // The variable's existence is checked before this, but after a failed run no values are
    // compared.
    if (run != S_OK) break;
    // The tolerance is relative with a floor: for 5000000 it is 0.005, and for 0.2 it stays 1e-9.
    EXPECT_NEAR(v->Value.AsDouble(), want[i], 1e-9 * std::max(1.0, std::fabs(want[i]))) << exprs[i];
  }
  EXPECT_EQ(run, S_OK);
}

// Random text statements over five globals (appends, prepends, copies, self-appends,
// numbers after texts, a function that appends to its parameter): every holder of a
// shared buffer keeps its own text, as python's strings judge.
TEST(PascalRun, RandomTextStatementsAgainstPython) {
  std::mt19937 rng(20270105);
  const char* const vars[] = {"a", "b", "c", "d", "e"};
  auto var = [&] { return std::string(vars[rng() % 5]); };
  // A literal is one to three copies of one letter from k to t, e.g. "mm".
  auto lit = [&] { return std::string(1 + rng() % 3, static_cast<char>('k' + rng() % 10)); };
  std::string body = "a := 'a'; b := 'b'; c := ''; d := 'd'; e := 'e';\n";
  std::string py = "a, b, c, d, e = 'a', 'b', '', 'd', 'e'\n";
  for (int i = 0; i < 400; ++i) {
    // x, y and z may name the same variable, so self-copies and self-concatenations also occur.
    const std::string x = var(), y = var(), z = var(), l = lit(), n = std::to_string(rng() % 1000);
    switch (rng() % 8) {
      case 0: body += x + " := " + y + " + '" + l + "';\n"; py += x + " = " + y + " + '" + l + "'\n"; break;
      case 1: body += x + " := '" + l + "' + " + y + ";\n"; py += x + " = '" + l + "' + " + y + "\n"; break;
      case 2: body += x + " := " + y + " + " + z + ";\n"; py += x + " = " + y + " + " + z + "\n"; break;
      case 3: body += x + " := " + y + ";\n"; py += x + " = " + y + "\n"; break;
      case 4: body += x + " := " + x + " + " + x + ";\n"; py += x + " = " + x + " + " + x + "\n"; break;
      // The script adds the number itself between two texts, while Python adds its decimal text,
      // so the machine must append 42 as "42".
      case 5: body += x + " := " + y + " + " + n + " + " + z + ";\n"; py += x + " = " + y + " + '" + n + "' + " + z + "\n"; break;
      // grow appends two z's to its own parameter; Python leaves y untouched, so the argument's
      // variable must keep its text while the parameter's copy grows.
      case 6: body += x + " := grow(" + y + ");\n"; py += x + " = " + y + " + 'zz'\n"; break;
      default: body += x + " := '" + l + "';\n"; py += x + " = '" + l + "'\n"; break;
    }
    // Short texts keep python's output small: every few statements one is cut back.
    if (i % 50 == 49) {
      // Every fiftieth statement, at i = 49, 99 and so on up to 399, empties its target: eight
      // resets in all.
      body += x + " := '';\n";
      py += x + " = ''\n";
    }
  }
  // grow is defined before main, because a call must follow the definition of the function it
  // calls.
  TCompiled c = CompileScript("function grow(p): string; begin p := p + 'z'; p := p + 'z'; result := p; end;\n"
                              "function main: integer; begin\n" + body + "end;");
  ASSERT_EQ(c.Code, 0) << c.Token << " line " << c.Line;
  TFunction* fn = nullptr;
  ASSERT_EQ(c.Machine->Functions.FindFunction("main", fn), S_OK);
  ASSERT_EQ(c.Machine->RunFunction(fn, true), S_OK);
  TTempDir dir;
  // The five texts are printed one per line in the order of vars; they contain letters and digits
  // but never a line break, so each getline reads exactly one text.
  const std::string script = dir.Write("texts.py", py + "print('\\n'.join([a, b, c, d, e]))\n");
  std::istringstream out(ShellOutput("python3 '" + script + "' 2>&1"));
  for (const char* v : vars) {
    std::string want;
    ASSERT_TRUE(std::getline(out, want)) << v;
    TVariable* g = c.Machine->Globals.FindVariable(v);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Value.AsString(), want) << v;
  }
}

// A loop of appends costs memory in proportion to the text it builds: twice the pieces
// allocate about twice the bytes, not four times.
TEST(PascalRun, AppendingInALoopAllocatesLinearly) {
  // Counting covers only RunFunction, so the memory used to compile the script is not counted.
  auto allocated = [](int pieces) {
    TCompiled c = CompileScript("function main: integer; begin s := ''; i := 0; while (i < " + std::to_string(pieces) +
                                ") do begin s := s + 'piece' + i; i := i + 1; end; end;");
    EXPECT_EQ(c.Code, 0);
    TFunction* fn = nullptr;
    EXPECT_EQ(c.Machine->Functions.FindFunction("main", fn), S_OK);
    // The counter is reset before each run, so the two measurements stay separate.
    gAllocatedBytes = 0;
    gCountAllocations = true;
    const HRESULT r = c.Machine->RunFunction(fn, true);
    gCountAllocations = false;
    EXPECT_EQ(r, S_OK);
    return static_cast<double>(gAllocatedBytes.load());
  };
  const double once = allocated(20000), twice = allocated(40000);
  // If each append copied the whole text, 40000 pieces would cost about four times as much as
  // 20000; the bound of three times leaves room for linear growth plus overhead.
  EXPECT_LT(twice, 3 * once) << once << " bytes for 20000 pieces, " << twice << " for 40000";
}

}  // namespace
