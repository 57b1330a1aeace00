// Scripts that tests and benchmarks share: generated scripts of any length and the
// benchmark programs, each with the same program in Lua 5.4 beside it.
#pragma once

#include <string>
#include <vector>

// Functions of ten lines with a loop, an if with else, calls and long expressions, each
// calling the one before it; as many functions as fill Lines.
inline std::string GenerateScript(int lines) {
  std::string s;
  int n = 0, count = 0;
  while (count < lines) {
    s += "function f" + std::to_string(n) + "(a, b): integer;\nbegin\n  s := a;\n  i := 0;\n";
    s += "  while (i < b) do begin\n";
    s += "    if (i > 2) then begin s := s + i * 2 - a / 3 + (b - 1) * 4 - i * i / 7; end else begin s := s - 1; end;\n";
    s += "    i := i + 1;\n  end;\n";
    s += n > 0 ? "  result := s + f" + std::to_string(n - 1) + "(i, 1) * 2;\n" : "  result := s;\n";
    s += "end;\n";
    count += 10;
    ++n;
  }
  return s;
}

// GenerateScript's program in Lua, line for line.
inline std::string GenerateLuaScript(int lines) {
  std::string s;
  int n = 0, count = 0;
  while (count < lines) {
    s += "function f" + std::to_string(n) + "(a, b)\n  local s\n  s = a\n  local i = 0\n";
    s += "  while i < b do\n";
    s += "    if i > 2 then s = s + i * 2 - a / 3 + (b - 1) * 4 - i * i / 7 else s = s - 1 end\n";
    s += "    i = i + 1\n  end\n";
    s += n > 0 ? "  return s + f" + std::to_string(n - 1) + "(i, 1) * 2\n" : "  return s\n";
    s += "end\n";
    count += 10;
    ++n;
  }
  return s;
}

// Functions of every construct the language has (constants, texts with character codes,
// hexadecimal numbers, the operators, exit, break, nested loops, else-if chains, calls
// with missing arguments, assignments to parameters), N of each kind.
inline std::string GenerateVariedScript(int n) {
  std::string s = "const half = 0.5; big = 1e3; tag = 'v' + 'w'; pi2 = pi * 2;\n";
  for (int k = 0; k < n; ++k) {
    const std::string id = std::to_string(k);
    s += "function g" + id + "(var a, b: string; c): integer; stdcall;\nbegin\n";
    s += "  t := 'it''s #' + a + #9#$41#13#10 + $1F + " + id + ".25;\n";
    s += "  if (a = b) then begin result := a and $FF; exit; end\n";
    s += "  else if (a < b) then begin result := a or b xor c; end\n";
    s += "  else begin result := (a - b) * 2 / (c + 1); end;\n";
    s += "  a := a + half; c := c - 1;\n";
    s += "  while (c > 0) do begin\n";
    s += "    j := 0;\n";
    s += "    while (j <= c) do begin j := j + 1; if (j >= 7) then begin break; end; end;\n";
    s += "    if (c <> 3) then begin c := c - 1; end else begin exit; end;\n";
    s += "  end;\n";
    s += "  result := result + a and c;\n";
    s += "end;\n";
    s += "function h" + id + ": integer;\nbegin\n  x := g" + id + "(1, 2) + g" + id + "(big);\n  g" + id +
         "('a', 'b', tag);\n  result := x >= pi2;\nend;\n";
  }
  return s;
}

// A benchmark program: the script, whose "main" leaves Result in its result or, for a
// text, the text's length in the global "s"; and the same work in idiomatic Lua with
// locals (chunks that return the same value), in one or more ways.
struct TLuaProgram {
  std::string Name;
  std::string Code;
};
struct TBenchProgram {
  std::string Name;
  std::string Script;
  std::vector<TLuaProgram> Lua;
  double Result;
  bool TextResult = false;
};

inline const std::vector<TBenchProgram>& BenchPrograms() {
  static const std::vector<TBenchProgram> programs = {
      {"fib(27)",
       "function fib(n): integer;\nbegin\n"
       "  if (n < 2) then begin result := n; end else begin result := fib(n - 1) + fib(n - 2); end;\n"
       "end;\n"
       "function main: integer;\nbegin\n  result := fib(27);\nend;\n",
       {{"", "local function fib(n) if n < 2 then return n else return fib(n - 1) + fib(n - 2) end end\n"
             "return fib(27)\n"}},
       196418},
      {"loops 10^7",
       "function main: integer;\nbegin\n"
       "  s := 0; i := 0;\n"
       "  while (i < 10000) do begin\n"
       "    j := 0;\n"
       "    while (j < 1000) do begin s := s + j; j := j + 1; end;\n"
       "    i := i + 1;\n"
       "  end;\n"
       "  result := s / 1000;\n"
       "end;\n",
       {{"", "local s, i = 0, 0\n"
             "while i < 10000 do\n"
             "  local j = 0\n"
             "  while j < 1000 do s = s + j; j = j + 1 end\n"
             "  i = i + 1\n"
             "end\n"
             "return s / 1000\n"}},
       4995000},
      // Without a remainder operator: a quotient rounded by "or 0" that gives the
      // number back divides it.
      {"primes 200000",
       "function main: integer;\nbegin\n"
       "  count := 0; n := 2;\n"
       "  while (n <= 200000) do begin\n"
       "    d := 2; prime := 1;\n"
       "    while (d * d <= n) do begin\n"
       "      q := n / d or 0;\n"
       "      if (q * d = n) then begin prime := 0; break; end;\n"
       "      d := d + 1;\n"
       "    end;\n"
       "    if (prime = 1) then begin count := count + 1; end;\n"
       "    n := n + 1;\n"
       "  end;\n"
       "  result := count;\n"
       "end;\n",
       {{"", "local count, n = 0, 2\n"
             "while n <= 200000 do\n"
             "  local d, prime = 2, true\n"
             "  while d * d <= n do\n"
             "    if n % d == 0 then prime = false; break end\n"
             "    d = d + 1\n"
             "  end\n"
             "  if prime then count = count + 1 end\n"
             "  n = n + 1\n"
             "end\n"
             "return count\n"}},
       17984},
      // 100,000 appends: 500,000 bytes of "piece" and 488,890 digits.
      {"text 100000",
       "function main: integer;\nbegin\n"
       "  s := ''; i := 0;\n"
       "  while (i < 100000) do begin s := s + 'piece' + i; i := i + 1; end;\n"
       "end;\n",
       {{"copy", "local s, i = '', 0\n"
                 "while i < 100000 do s = s .. 'piece' .. i; i = i + 1 end\n"
                 "return #s\n"},
        {"concat", "local t, i = {}, 0\n"
                   "while i < 100000 do t[#t + 1] = 'piece' .. i; i = i + 1 end\n"
                   "return #table.concat(t)\n"}},
       988890, true},
  };
  return programs;
}
