// Hostile sources: each ends with a code, never a crash or a hang.
#include <gtest/gtest.h>

#include <random>

#include "uParserPascal_testutil.h"

namespace {

// Passes when the text compiles or when a fresh parser's ErrorText has a message for the returned
// code, so a crash or a code without a message fails; the code is printed on failure.
void ExpectKnownCode(const std::string& source) {
  TCompiled c = CompileScript(source);
  TPascalParser p;
  std::string text;
  EXPECT_TRUE(c.Code == 0 || p.ErrorText(c.Code, text)) << c.Code;
}

TEST(PascalHostile, MegabyteStatement) {
  std::string s = "function t: integer; begin x := 1";
  while (s.size() < (1u << 20)) s += " + 1";
  s += "; end;";
  TCompiled c = CompileScript(s);
  EXPECT_EQ(c.Code, 4103);
}

TEST(PascalHostile, DeepNesting) {
  std::string ifs = "function t: integer; begin ";
  // 3000 nested ifs, each closed again below; any nonzero code is accepted.
  for (int i = 0; i < 3000; ++i) ifs += "if (1) then begin ";
  for (int i = 0; i < 3000; ++i) ifs += "end; ";
  ifs += "end;";
  EXPECT_NE(CompileScript(ifs).Code, 0);
  std::string brackets = "function t: integer; begin x := ";
  for (int i = 0; i < 3000; ++i) brackets += "(";
  brackets += "1; end;";
  EXPECT_EQ(CompileScript(brackets).Code, 4103);
  std::string whiles = "function t: integer; begin ";
  // The whiles are never closed and the function has no final end, so only a known code is
  // demanded.
  for (int i = 0; i < 3000; ++i) whiles += "while (1) do begin ";
  ExpectKnownCode(whiles);
  std::string calls = "function f(v): integer; begin end; function t: integer; begin x := ";
  for (int i = 0; i < 3000; ++i) calls += "f(";
  ExpectKnownCode(calls);
}

TEST(PascalHostile, MutatedExamples) {
  const std::string seeds[] = {
      "uses a, b; const k = 2.5; h = $10; s = 'a''b'#13#$0A;\n"
      "function f(var a, b: string; c): integer; stdcall;\nbegin\n  if (a > 1) then begin x := a - 1; end else "
      "if (b) then begin break; end else begin exit; end;\n  while (f(1, 2) < 3) do begin y := x * (2 + k); "
      "break; end;\n  result := f(1) + 'x := 1'; // c\n  { b } (* c *) f();\nend;\n",
      "function g: integer; begin z := 1 and 2 or 3 xor 4 not 5; result := g(); end;",
  };
  const char pieces[] = "()[];:=,.'#$+-*/<>{}abefinrtw0129 \n\t";
  // A fixed seed gives the same 400 mutants every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::string s = seeds[round % 2];
    const int edits = 1 + static_cast<int>(rng() % 6);
    // The emptiness check keeps rng() % s.size() from dividing by zero once erases have removed
    // the whole text.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = rng() % s.size();
      // sizeof pieces - 1 leaves out the terminating NUL, so only the listed characters are
      // inserted.
      const char c = pieces[rng() % (sizeof pieces - 1)];
      switch (rng() % 3) {
        case 0: s[at] = c; break;
        // erase clamps a count that runs past the end, so deleting near the end of the text is
        // allowed.
        case 1: s.erase(at, 1 + rng() % 8); break;
        default: s.insert(at, 1, c); break;
      }
    }
    ExpectKnownCode(s);
  }
}

}  // namespace
