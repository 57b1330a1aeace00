// The script engine's front end: the expression evaluator against muparser on the
// same expressions (our syntax writes "," as decimal mark and ";" between arguments),
// one evaluation of a parsed expression with changing variable values and parse plus
// evaluation; then the stream tokenizer's throughput against python3's re cutting the
// same text.
#include <muParser.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "Stream.h"
#include "TestSupport_testutil.h"
#include "uMathEvalParser.h"
#include "uParserGeneric.h"

namespace {

using TClockT = std::chrono::steady_clock;

double Seconds(TClockT::time_point a, TClockT::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct TExpr {
  const char* ours;
  const char* mu;
};

// No trigonometry: muparser works in radians.
const TExpr kExprs[] = {
    {"a + b", "a + b"},
    {"a * 2,5 + b / 3 - (a - b) * 0,5", "a * 2.5 + b / 3 - (a - b) * 0.5"},
    {"sqrt(a * a + b * b) + abs(a - b)", "sqrt(a * a + b * b) + abs(a - b)"},
    {"((a + 1) * (b + 2) - (a - 3) / (b + 4)) * 0,125 + a ^ 2", "((a + 1) * (b + 2) - (a - 3) / (b + 4)) * 0.125 + a ^ 2"},
    {"(a + b + 1,5) * (a - b + 2,5) / (a * b + 3,5) - (a / (b + 1) + b / (a + 1))",
     "(a + b + 1.5) * (a - b + 2.5) / (a * b + 3.5) - (a / (b + 1) + b / (a + 1))"},
};

volatile double g_sink = 0;

// Nanoseconds per call of F, best of a few rounds.
template <class F>
double NsPerCall(int n, F f) {
  double best = 1e100;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = TClockT::now();
    for (int i = 0; i < n; ++i) f(i);
    best = std::min(best, Seconds(t0, TClockT::now()) * 1e9 / n);
  }
  return best;
}

void Evaluator() {
  std::printf("Expression evaluator against muparser %s (ns per call, best of 5 rounds)\n",
              mu::ParserVersion.c_str());
  std::printf("%-40s %9s %9s %9s %6s %6s | %9s %9s %6s\n", "expression", "by name", "by index", "mu", "ratio",
              "ratio", "parse+ev", "mu", "ratio");
  double sumOurs = 0, sumIdx = 0, sumMu = 0;
  for (const TExpr& e : kExprs) {
    TMathEvalParser ours;
    ours.SetVariable("a", 1.0);
    ours.SetVariable("b", 2.0);
    ours.ParseText(e.ours);
    double a = 1, b = 2;
    mu::Parser mp;
    mp.DefineVar("a", &a);
    mp.DefineVar("b", &b);
    mp.SetExpr(e.mu);

    // Both agree before anything is timed.
    Variant v;
    ours.Evaluate(v);
    if (std::fabs(v.AsDouble() - mp.Eval()) > 1e-9 * std::fabs(mp.Eval()))
      std::printf("  values differ: %.17g against %.17g\n", v.AsDouble(), mp.Eval());

    const int n = 200000;
    const double evOurs = NsPerCall(n, [&](int i) {
      ours.SetVariable("a", 1.0 + i * 1e-6);
      ours.SetVariable("b", 2.0 + i * 1e-6);
      Variant r;
      ours.Evaluate(r);
      g_sink = r.AsDouble();
    });
    // Values set by index and the value read as a number, as a caller that binds its
    // variables once.
    const int32_t ia = ours.IndexOfVariable("a"), ib = ours.IndexOfVariable("b");
    const double evIdx = NsPerCall(n, [&](int i) {
      ours.SetVariableAt(ia, 1.0 + i * 1e-6);
      ours.SetVariableAt(ib, 2.0 + i * 1e-6);
      g_sink = ours.EvaluateNumber();
    });
    const double evMu = NsPerCall(n, [&](int i) {
      a = 1.0 + i * 1e-6;
      b = 2.0 + i * 1e-6;
      g_sink = mp.Eval();
    });
    const int m = 20000;
    const double peOurs = NsPerCall(m, [&](int i) {
      ours.ResetScanner();  // the same text would not be parsed again
      ours.ParseText(e.ours);
      ours.SetVariable("a", 1.0 + i * 1e-6);
      Variant r;
      ours.Evaluate(r);
      g_sink = r.AsDouble();
    });
    const double peMu = NsPerCall(m, [&](int i) {
      mp.SetExpr(e.mu);
      a = 1.0 + i * 1e-6;
      g_sink = mp.Eval();
    });
    sumOurs += evOurs;
    sumIdx += evIdx;
    sumMu += evMu;
    std::string name = e.ours;
    if (name.size() > 40) name = name.substr(0, 37) + "...";
    std::printf("%-40s %9.1f %9.1f %9.1f %6.2f %6.2f | %9.1f %9.1f %6.2f\n", name.c_str(), evOurs, evIdx, evMu,
                evOurs / evMu, evIdx / evMu, peOurs, peMu, peOurs / peMu);
  }
  std::printf("evaluation, all expressions: ours %.1f ns by name, %.1f ns by index, muparser %.1f ns; ratios %.2f and %.2f (goal: within 2)\n\n",
              sumOurs, sumIdx, sumMu, sumOurs / sumMu, sumIdx / sumMu);
}

// python3's re module cutting the same text into the same kinds of tokens: words, hex
// and decimal numbers, quoted strings, character codes, brace comments, any other sign.
constexpr const char* kPythonTokens =
    "import re, sys, time\n"
    "text = open(sys.argv[1], encoding='latin-1').read()\n"
    "token = re.compile(r\"[A-Za-z_][A-Za-z0-9_]*|\\$[0-9A-Fa-f]+|[0-9]+(?:\\.[0-9]+)?(?:[eE][-+]?[0-9]+)?\"\n"
    "                   r\"|'(?:[^']|'')*'|#[0-9]+|\\{[^}]*\\}|\\S\")\n"
    "t = time.perf_counter()\n"
    "n = sum(1 for _ in token.finditer(text))\n"
    "print(time.perf_counter() - t, n)\n";

void Tokenizer() {
  std::string text;
  int lines = 0;
  while (text.size() < (8u << 20)) {
    text += "function f" + std::to_string(lines) + "(var a, b: string; c): integer; stdcall;\n";
    text += "begin\n  x := a + 12.5e3 * $1F - 'it''s'#13#10; { a comment }\n";
    text += "  if (x > 1) then begin g(x, 'y'); end else begin exit; end;\nend;\n";
    lines += 4;
  }
  TMemoryStream s(text);
  const auto t0 = TClockT::now();
  int64_t tokens = 0;
  {
    TStreamParser p(s);
    while (p.Token() != tkEnd) {
      ++tokens;
      p.NextToken();
    }
  }
  const double secs = Seconds(t0, TClockT::now());
  std::printf("Stream tokenizer: %.1f MB in %.3f s: %.1f MB/s, %.1f million tokens/s\n", text.size() / 1e6, secs,
              text.size() / 1e6 / secs, tokens / 1e6 / secs);
  TTempDir dir;
  const std::string out = ShellOutput("python3 '" + dir.Write("tokens.py", kPythonTokens) + "' '" +
                                      dir.Write("text.pas", text) + "' 2>/dev/null");
  double pySecs = 0;
  long long pyTokens = 0;
  if (std::sscanf(out.c_str(), "%lf %lld", &pySecs, &pyTokens) == 2 && pySecs > 0)
    std::printf("python3 re tokens: %.3f s: %.1f MB/s, %.1f million tokens/s (%lld tokens; ours take %.2f x its time)\n",
                pySecs, text.size() / 1e6 / pySecs, pyTokens / 1e6 / pySecs, pyTokens, secs / pySecs);
  else
    std::printf("python3 re tokens: not run (no python3)\n");
}

}  // namespace

int main() {
  Evaluator();
  Tokenizer();
  return 0;
}
