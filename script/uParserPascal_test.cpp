// The script compiler: its grammar, the code it generates (read back from the image by
// the python reader too) and its errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "uParserPascal.h"
#include "uParserPascal_testutil.h"

namespace {

// Globals a, x, i, y, n made by assignments in a function of their own.
const std::string kGlobals = "function init: integer; begin a := 0; x := 0; i := 0; y := 0; n := 0; end;\n";

// Building the parser compiles 24 rule texts; each RuleResults entry must be 0, and a failing
// rule's text is printed.
TEST(PascalParser, RuleTextsAllCompile) {
  TPascalParser p;
  ASSERT_EQ(p.RuleResults().size(), 24u);
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(p.RuleResults()[i], 0) << TPascalParser::kRuleTexts[i];
  // Exact texts where blanks matter.
  EXPECT_STREQ(TPascalParser::kRuleTexts[8], "break: sym(\"break\") sep(\";\") ");
  EXPECT_STREQ(TPascalParser::kRuleTexts[9], "exit: sym(\"exit\") sep(\";\") ");
  EXPECT_STREQ(TPascalParser::kRuleTexts[23], "2: ident() rep( sep(\",\") ident(), sep(\";\")) sep(\";\")");
  int32_t idx = -1;
  // FindToken returns 0 for a known token and writes its index: "function" is 0 and "uses" is 2.
  EXPECT_EQ(p.FindToken("function", &idx), 0);
  EXPECT_EQ(idx, 0);
  EXPECT_EQ(p.FindToken("uses", &idx), 0);
  EXPECT_EQ(idx, 2);
}

TEST(PascalParser, OneCompilerGivesEveryScriptTheCodeOfAFreshOne) {
  // The same names stand at other places, or are no functions at all, in the next script;
  // the machine is emptied in between, as loading an image empties it.
  const std::vector<std::string> scripts = {
      "function g: integer; begin result := 1; end;\n"
      "function f: integer; begin h := 2; result := g() + h; end;\n",
      "function h: integer; begin result := 2; end;\n"
      "function g: integer; begin result := h() * 3; end;\n"
      "function f: integer; begin result := g() + h(); end;\n",
      "function f: integer; begin g := 1; h := g + 1; result := h; end;\n",
  };
  // One parser and one machine serve every script; the parser writes into the machine through its
  // Machine pointer.
  TPascalParser reused;
  TVMSandbox vm;
  reused.Machine = &vm;
  // The second round compiles the first script after the last one, so anything one script leaves
  // in the parser can reach every other script.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& script : scripts) {
      vm.Functions.Clear();
      vm.Globals.Clear();
      TMemoryStream in(script);
      reused.ParseTimed(in);
      // A fresh compile of the same text serves as the reference.
      const TCompiled fresh = CompileScript(script);
      ASSERT_EQ(fresh.Code, 0) << script;
      EXPECT_EQ(reused.ErrorCode, fresh.Code) << script;
      // All three names are compared with the fresh compile for every script, including the third,
      // where only f is a function.
      for (const char* name : {"f", "g", "h"}) EXPECT_EQ(Listing(vm, name), Listing(*fresh.Machine, name)) << script;
    }
  }
}

TEST(PascalParser, ElementStackKnowsTheTopmostOfEachKind) {
  TPascalParser parser;
  TElementCollection& stack = parser.Elements;
  // A plain vector kept in step with the stack serves as the reference.
  std::vector<TElement*> model;
  std::mt19937 random(30);
  // Scans the model from the top down for the nearest element of the given kind, and gives nullptr
  // when there is none.
  const auto topmost = [&](TElementKind kind) -> TElement* {
    for (auto it = model.rbegin(); it != model.rend(); ++it)
      if ((*it)->Kind == kind) return *it;
    return nullptr;
  };
  for (int step = 0; step < 3000; ++step) {
    // Values 0 to 5 push one of six kinds and 6 to 8 pop, so pushes outnumber pops two to one and
    // the stack mostly grows.
    const unsigned what = random() % 9;
    // Halfway through, the stack is cleared, so lookups after a Clear are checked too.
    if (step == 1500) {
      stack.Clear();
      model.clear();
    } else if (what < 6) {
      switch (what) {
        case 0: model.push_back(stack.Push<TElementFN>(parser)); break;
        case 1: model.push_back(stack.Push<TElementIF>(parser)); break;
        case 2: model.push_back(stack.Push<TElementWHILE>(parser)); break;
        case 3: model.push_back(stack.Push<TElementEXPRESSION>(parser)); break;
        case 4: model.push_back(stack.Push<TElementCONSTASSIGN>(parser)); break;
        default: model.push_back(stack.Push<TElementUSESCLAUSE>(parser)); break;
      }
    } else {
      stack.PopElement();  // also on an empty stack
      if (!model.empty()) model.pop_back();
    }
    // After every step, the count, the current top and the topmost element of each of the six
    // kinds must all agree with the model.
    ASSERT_EQ(stack.Count(), static_cast<int32_t>(model.size())) << step;
    ASSERT_EQ(stack.Current, model.empty() ? nullptr : model.back()) << step;
    ASSERT_EQ(stack.FindLastElement<TElementFN>(), topmost(TElementKind::Function)) << step;
    ASSERT_EQ(stack.FindLastElement<TElementIF>(), topmost(TElementKind::If)) << step;
    ASSERT_EQ(stack.FindLastElement<TElementWHILE>(), topmost(TElementKind::While)) << step;
    ASSERT_EQ(stack.FindLastElement<TElementEXPRESSION>(), topmost(TElementKind::Expression)) << step;
    ASSERT_EQ(stack.FindLastElement<TElementCONSTASSIGN>(), topmost(TElementKind::ConstAssign)) << step;
    ASSERT_EQ(stack.FindLastElement<TElementUSESCLAUSE>(), topmost(TElementKind::UsesClause)) << step;
  }
}

TEST(PascalParser, NoMachineIs4104) {
  TPascalParser p;
  TMemoryStream s(std::string("function f: integer; begin end;"));
  // Without a Machine, ParseTimed returns 4104 but leaves ErrorCode at 0: the code is returned,
  // not stored.
  EXPECT_EQ(p.ParseTimed(s), 4104);
  EXPECT_EQ(p.ErrorCode, 0);
}

struct Golden {
  const char* name;
  std::string source;  // the script; its function "t" is listed
  std::string listing;
};

class GoldenListing : public ::testing::TestWithParam<Golden> {};

// A listing has one "index OPCODE operand" line per instruction, joined by line breaks with none
// at the end, so an empty body lists as "".
TEST_P(GoldenListing, CodeAndImage) {
  const Golden& g = GetParam();
  TCompiled c = CompileScript(g.source);
  ASSERT_EQ(c.Code, 0) << c.Token << " at " << c.Pos << " line " << c.Line;
  EXPECT_EQ(Listing(*c.Machine, "t"), g.listing);
}

// kGlobals comes first, so a, x, i, y and n exist as globals of init; the statements then become
// t's body.
std::string Body(const std::string& statements) { return kGlobals + "function t: integer; begin " + statements + " end;"; }

// f takes three parameters and g takes none, for the call cases.
const std::string kF3 = "function f(p, q, r): integer; begin end;\nfunction g: integer; begin end;\n";

// Reading the listings: a condition is followed by JMPS to the NOP that ends the then-part, e.g.
// JMPS 6 in If; an else-part is skipped by a JMP past its own NOP; a loop body ends in a JMP back
// to its condition, break jumps to the loop's closing NOP, and exit jumps to the function's last
// NOP. Arguments are pushed last first, missing ones as Unassigned, and a call inside an
// expression is followed by PUSHFNR with the callee's name.
const std::vector<Golden> kGolden = {
        Golden{"If", Body("if (a > 1) then begin x := 1; end;"),
               "0 PUSHGV a\n1 PUSHC 1.0\n2 GTH\n3 JMPS 6\n4 PUSHC 1.0\n5 POPGV x\n6 NOP"},
        Golden{"IfElse", Body("if (a) then begin x := 1; end else begin x := 2; end;"),
               "0 PUSHGV a\n1 JMPS 5\n2 PUSHC 1.0\n3 POPGV x\n4 JMP 8\n5 NOP\n6 PUSHC 2.0\n7 POPGV x\n8 NOP"},
        Golden{"ElseIfChain", Body("if (a = 1) then begin x := 1; end else if (a = 2) then begin x := 2; end;"),
               "0 PUSHGV a\n1 PUSHC 1.0\n2 EQU\n3 JMPS 7\n4 PUSHC 1.0\n5 POPGV x\n6 JMP 15\n7 NOP\n8 PUSHGV a\n"
               "9 PUSHC 2.0\n10 EQU\n11 JMPS 14\n12 PUSHC 2.0\n13 POPGV x\n14 NOP\n15 NOP"},
        Golden{"WhileFirst", Body("while (i < 3) do begin i := i + 1; end;"),
               "0 PUSHGV i\n1 PUSHC 3.0\n2 LTH\n3 JMPS 9\n4 PUSHGV i\n5 PUSHC 1.0\n6 ADD\n7 POPGV i\n8 JMP 0\n9 NOP"},
        Golden{"WhileBreak", Body("while (i < 3) do begin i := i + 1; break; end;"),
               "0 PUSHGV i\n1 PUSHC 3.0\n2 LTH\n3 JMPS 10\n4 PUSHGV i\n5 PUSHC 1.0\n6 ADD\n7 POPGV i\n8 JMP 10\n"
               "9 JMP 0\n10 NOP"},
        Golden{"WhileAfterStatement", Body("x := 1; while (i) do begin if (x) then begin break; end; end;"),
               "0 PUSHC 1.0\n1 POPGV x\n2 PUSHGV i\n3 JMPS 9\n4 PUSHGV x\n5 JMPS 7\n6 JMP 9\n7 NOP\n8 JMP 2\n9 NOP"},
        Golden{"ResultAndParameter",
               "function t(a): integer; begin result := a + 2; a := 5; end;",
               "0 PUSHPV a\n1 PUSHC 2.0\n2 ADD\n3 POPFNR\n4 PUSHC 5.0\n5 POPPV a"},
        // A parameter comes before a global of its name.
        Golden{"ParameterBeforeGlobal",
               kGlobals + "function t(a): integer; begin result := a + 2; a := 5; end;",
               "0 PUSHPV a\n1 PUSHC 2.0\n2 ADD\n3 POPFNR\n4 PUSHC 5.0\n5 POPPV a"},
        Golden{"CallPadded", kF3 + Body("f(1, 2);"), "0 PUSHC Unassigned\n1 PUSHC 2.0\n2 PUSHC 1.0\n3 CALL f"},
        Golden{"CallInExpression", kF3 + Body("y := f(1, 2) + 1;"),
               "0 PUSHC Unassigned\n1 PUSHC 2.0\n2 PUSHC 1.0\n3 CALL f\n4 PUSHFNR f\n5 PUSHC 1.0\n6 ADD\n7 POPGV y"},
        // Without arguments all three are supplied.
        Golden{"CallWithoutArguments", kF3 + Body("y := x + f();"),
               "0 PUSHGV x\n1 PUSHC Unassigned\n2 PUSHC Unassigned\n3 PUSHC Unassigned\n4 CALL f\n5 PUSHFNR f\n"
               "6 ADD\n7 POPGV y"},
        Golden{"CallNoParameters", kF3 + Body("g();"), "0 CALL g"},
        Golden{"WhileOnCall", "function ready: integer; begin end;\n" + Body("while (ready()) do begin x := 1; end;"),
               "0 CALL ready\n1 PUSHFNR ready\n2 JMPS 6\n3 PUSHC 1.0\n4 POPGV x\n5 JMP 0\n6 NOP"},
        Golden{"Exits", Body("x := 1; exit; if (a) then begin exit; end; x := 2;"),
               "0 PUSHC 1.0\n1 POPGV x\n2 JMP 9\n3 PUSHGV a\n4 JMPS 6\n5 JMP 9\n6 NOP\n7 PUSHC 2.0\n8 POPGV x\n9 NOP"},
        Golden{"Empty", "function t: integer; begin end;", ""},
        Golden{"Recursion",
               "function t(n): integer; begin if (n <= 1) then begin result := 1; end else begin "
               "result := n * t(n - 1); end; end;",
               "0 PUSHPV n\n1 PUSHC 1.0\n2 LTE\n3 JMPS 7\n4 PUSHC 1.0\n5 POPFNR\n6 JMP 16\n7 NOP\n8 PUSHPV n\n"
               "9 PUSHPV n\n10 PUSHC 1.0\n11 SUB\n12 CALL t\n13 PUSHFNR t\n14 MUL\n15 POPFNR\n16 NOP"},
        // Whole names: "ab" is not "a", "and" is the operator, "statustext" a variable.
        Golden{"WholeFunctionNames",
               "function a(v): integer; begin end;\nfunction ab(v): integer; begin end;\n"
               "function status(v): integer; begin end;\n"
               "function t: integer; begin x := ab(1); x := 1 and 2; statustext := 3; y := statustext; end;",
               "0 PUSHC 1.0\n1 CALL ab\n2 PUSHFNR ab\n3 POPGV x\n4 PUSHC 1.0\n5 PUSHC 2.0\n6 AND\n7 POPGV x\n"
               "8 PUSHC 3.0\n9 POPGV statustext\n10 PUSHGV statustext\n11 POPGV y"},
        // ":=" inside a string is part of the string.
        Golden{"AssignInString",
               "function status(v): integer; begin end;\n" +
                   Body("status('x := 1'); if (status('a := b') = 1) then begin end;"),
               "0 PUSHC 'x := 1'\n1 CALL status\n2 PUSHC 'a := b'\n3 CALL status\n4 PUSHFNR status\n5 PUSHC 1.0\n"
               "6 EQU\n7 JMPS 8\n8 NOP"},
        Golden{"OperatorsAndPrecedence", Body("x := a + 2 * 3 - i / 4 or 1 xor 2 orelse 3;"),
               "0 PUSHGV a\n1 PUSHC 2.0\n2 PUSHC 3.0\n3 MUL\n4 ADD\n5 PUSHGV i\n6 PUSHC 4.0\n7 DIV\n8 SUB\n"
               "9 PUSHC 1.0\n10 OR\n11 PUSHC 2.0\n12 XOR\n13 PUSHC 3.0\n14 OR\n15 POPGV x"},
        Golden{"ComparisonsAndBrackets", Body("x := (a + 1) * 2 <> 3; y := a >= 1; y := a <= 1; y := a < 1;"),
               "0 PUSHGV a\n1 PUSHC 1.0\n2 ADD\n3 PUSHC 2.0\n4 MUL\n5 PUSHC 3.0\n6 NEQ\n7 POPGV x\n8 PUSHGV a\n"
               "9 PUSHC 1.0\n10 GTE\n11 POPGV y\n12 PUSHGV a\n13 PUSHC 1.0\n14 LTE\n15 POPGV y\n16 PUSHGV a\n"
               "17 PUSHC 1.0\n18 LTH\n19 POPGV y"},
        Golden{"Numbers", Body("x := 1.5 + $10 + 2e3 + -5;"),
               "0 PUSHC 1.5\n1 PUSHC 16.0\n2 ADD\n3 PUSHC 2000.0\n4 ADD\n5 PUSHC -5.0\n6 ADD\n7 POPGV x"},
        // Keywords match by prefix; the function's own name and "Result" stand for its result.
        Golden{"PrefixKeywords", "function t: integer; beginning Result := 1; x := t() + RESULT; end;",
               "0 PUSHC 1.0\n1 POPFNR\n2 CALL t\n3 PUSHFNR t\n4 PUSHFNR t\n5 ADD\n6 POPGV x"}};

// Each instance is named after its Golden.name, e.g. CodeAndImage/If.
INSTANTIATE_TEST_SUITE_P(PascalParser, GoldenListing, ::testing::ValuesIn(kGolden),
                         [](const ::testing::TestParamInfo<Golden>& info) { return std::string(info.param.name); });

// Every golden image read back by the independent reader gives the same listing.
TEST(PascalParser, GoldenImagesReadByPython) {
  // compiled keeps every machine alive while items point at them, until PythonListings has read
  // them all.
  std::vector<TCompiled> compiled;
  std::vector<TListed> items;
  for (const Golden& g : kGolden) compiled.push_back(CompileScript(g.source));
  for (TCompiled& c : compiled) items.push_back({c.Machine.get(), "t"});
  // One call reads all the images, so Python starts only once.
  const std::vector<std::string> listings = PythonListings(items);
  ASSERT_EQ(listings.size(), kGolden.size());
  for (size_t i = 0; i < kGolden.size(); ++i) EXPECT_EQ(listings[i], kGolden[i].listing) << kGolden[i].name;
}

TEST(PascalParser, Constants) {
  // pi2 is computed from the evaluator's pi; half, s and h are literals in decimal, string and $
  // hexadecimal form.
  TCompiled c = CompileScript("const half = 0.5; s = 'ab'; h = $10; pi2 = pi * 2; function m: integer; begin end;");
  ASSERT_EQ(c.Code, 0) << c.Token;
  TVariables& g = c.Machine->Globals;
  struct Expect {
    const char* name;
    Variant value;
  };
  for (const Expect& e : {Expect{"half", Variant(0.5)}, Expect{"s", Variant("ab")}, Expect{"h", Variant(16.0)}}) {
    TVariable* v = g.FindVariable(e.name);
    ASSERT_NE(v, nullptr) << e.name;
    // Constants are stored with Flags 0; VarType is compared as well, so the number 16.0 is not
    // mistaken for the text "16".
    EXPECT_EQ(v->Flags, 0) << e.name;
    EXPECT_EQ(v->Value.VarType(), e.value.VarType()) << e.name;
    EXPECT_EQ(v->Value.AsString(), e.value.AsString()) << e.name;
  }
  ASSERT_NE(g.FindVariable("pi2"), nullptr);
  EXPECT_NEAR(g.FindVariable("pi2")->Value.AsDouble(), 6.283185307179586, 1e-12);
  // The evaluator's constant is read, and a global constant "pi" without value is left.
  ASSERT_NE(g.FindVariable("pi"), nullptr);
  EXPECT_TRUE(g.FindVariable("pi")->Value.IsEmpty());
}

TEST(PascalParser, StringKeepsItsNul) {
  // #0 puts a NUL between 'a' and 'b'; the statement compiles to two instructions, PUSHC and
  // POPGV, and the constant must keep all three bytes.
  TCompiled c = CompileScript(Body("x := 'a'#0'b';"));
  ASSERT_EQ(c.Code, 0) << c.Token;
  TFunction* fn = nullptr;
  ASSERT_EQ(c.Machine->Functions.FindFunction("t", fn), S_OK);
  ASSERT_EQ(fn->Code().size(), 2u);
  EXPECT_EQ(fn->Code()[0]->Constant.AsString(), std::string("a\0b", 3));
}

TEST(PascalParser, HeaderParameters) {
  // var, the type names and the calling conventions are accepted and leave no trace: three
  // parameters in order, and an empty body gives no code.
  TCompiled c = CompileScript("function f(var a, b: string; c): integer; stdcall cdecl; begin end;");
  ASSERT_EQ(c.Code, 0) << c.Token;
  TFunction* fn = nullptr;
  // Looking up "F" finds the function declared as "f", so function names compare without regard to
  // case.
  ASSERT_EQ(c.Machine->Functions.FindFunction("F", fn), S_OK);
  ASSERT_EQ(fn->Params.ItemCount(), 3);
  EXPECT_EQ(fn->Params.Item(0)->Name, "a");
  EXPECT_EQ(fn->Params.Item(1)->Name, "b");
  EXPECT_EQ(fn->Params.Item(2)->Name, "c");
  EXPECT_TRUE(fn->Code().empty());
}

TEST(PascalParser, EmptyAndCommentOnlyTexts) {
  // The empty text and a text of comments only both compile with code 0 and add no functions.
  for (const char* src : {"", "  // nothing\n { block } (* more *) (*)"}) {
    TCompiled c = CompileScript(src);
    EXPECT_EQ(c.Code, 0) << src;
    EXPECT_EQ(c.Machine->Functions.Count(), 0);
  }
}

TEST(PascalParser, VariablesAreGlobal) {
  // Reading an unknown name inside a function creates a global for it, just as assigning does for
  // y.
  TCompiled c = CompileScript("function t: integer; begin y := undefinedname + 1; end;");
  ASSERT_EQ(c.Code, 0) << c.Token;
  EXPECT_NE(c.Machine->Globals.FindVariable("y"), nullptr);
  EXPECT_NE(c.Machine->Globals.FindVariable("undefinedname"), nullptr);
}

struct ErrorCase {
  const char* name;
  std::string source;
  int32_t code;
  std::string token;
  int64_t pos;  // -1: not checked
  int32_t line;
};

class ErrorTable : public ::testing::TestWithParam<ErrorCase> {};

// Besides code, token and line, ErrorText must have a message for each expected code.
TEST_P(ErrorTable, CodeTokenPositionLine) {
  const ErrorCase& e = GetParam();
  TCompiled c = CompileScript(e.source);
  EXPECT_EQ(c.Code, e.code);
  EXPECT_EQ(c.Token, e.token);
  if (e.pos >= 0) {
    EXPECT_EQ(c.Pos, e.pos);
  }
  EXPECT_EQ(c.Line, e.line);
  TPascalParser p;
  std::string text;
  EXPECT_TRUE(p.ErrorText(e.code, text));
}

const std::string kT = "function t: integer; begin ";  // 26 characters

// The cases show the grammar's rules: operators need blanks around them ("a-1" fails, and in "1-a"
// the number takes the minus); a call needs brackets and an earlier definition; a constant's
// expression sees neither earlier constants nor calls; and "Function" with a capital is refused at
// its first character, yet function names compare without case, so "F" repeats "f".
INSTANTIATE_TEST_SUITE_P(
    PascalParser, ErrorTable,
    ::testing::Values(
        ErrorCase{"SectionKeywordCase", "Function f: integer; begin end;", 4101, "Function", 0, 1},
        ErrorCase{"NoBlanksAroundMinus", kT + "x := a-1; end;", 4103, "end", -1, 1},
        ErrorCase{"NumberSwallowsMinus", kT + "x := 1-a; end;", 4103, "a", -1, 1},
        ErrorCase{"CallWithoutBrackets", "function f: integer; begin end; " + kT + "x := f + 1; end;", 4103, "end", -1,
                  1},
        ErrorCase{"CallStatementWithoutBrackets", "function f: integer; begin end;\n" + kT + "f; end;", 4103, "end", -1,
                  2},
        ErrorCase{"CallBeforeDefinition", kT + "x := later(); end; function later: integer; begin end;", 4103, "(", -1,
                  1},
        ErrorCase{"UnbalancedCondition", kGlobals + kT + "if (a > 1 then begin end; end;", 4103, "begin", -1, 2},
        ErrorCase{"DoubleBracket", kGlobals + kT + "x := ((a + 1)) * 2; end;", 4103, "(", -1, 2},
        ErrorCase{"ConstWithoutFunction", "const c = 1;", 4103, "", -1, 1},
        ErrorCase{"ConstSeesNoConstants", "const a = 1; b = a * 2; function f: integer; begin end;", 4103, "function",
                  -1, 1},
        ErrorCase{"FunctionTwice", "function f: integer; begin end; function F: integer; begin end;", 4103, "F", 27,
                  1},
        ErrorCase{"BreakOutsideLoop", kT + "\nif (1) then begin break; end; end;", 4103, "break", 46, 2},
        ErrorCase{"NotBetweenOperands", kT + "x := 1 not 2; end;", 4103, "not", 31, 1},
        ErrorCase{"CallInConstant", "function f(v): integer; begin end; const c = f(1); function g: integer; begin end;",
                  4103, "f", -1, 1},
        ErrorCase{"UndefinedInCondition", kT + "if (undefinedname > 1) then begin end; end;", 4108, "", 31, 1},
        ErrorCase{"ConstOverVariable", kT + "y := 1; end; const y = 2; function g: integer; begin end;", 4111, "y", -1,
                  1},
        ErrorCase{"NoLibrary", "uses nolib;", 4112, "nolib", 10, 1},
        ErrorCase{"AssignToConstant", "const c = 1; function f: integer; begin\n c := 1; end;", 4130, "= 1", 41, 2},
        ErrorCase{"SurplusArgument", kF3 + "\n" + kT + "f(1, 2, 3, 4); end;", 4105, "4", -1, 4},
        ErrorCase{"ArgumentWithoutParameters", kF3 + kT + "g(5); end;", 4105, "5", -1, 3}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// A syntax error lies at the token where the parser found it, and the fault's line is
// that token's. The error fields name the current token: for a statement that the
// evaluator refuses once its ";" is matched, or at the end of the text, that is already
// the one behind the fault.
struct FaultCase {
  const char* name;
  std::string source;
  int32_t code;
  // The line of the token where the parser found the fault.
  int32_t faultLine;
  std::string faultToken;  // the source's text at FaultPos
  // The expected c.Line and c.Token, which may already lie past the fault.
  int32_t errorLine;
  std::string errorToken;
};

class FaultTable : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTable, LineAndTokenOfTheFault) {
  const FaultCase& f = GetParam();
  const TCompiled c = CompileScript(f.source);
  EXPECT_EQ(c.Code, f.code);
  EXPECT_EQ(c.FaultLine, f.faultLine);
  // FaultPos may equal the source size, for a fault at the very end of the text.
  ASSERT_GE(c.FaultPos, 0);
  ASSERT_LE(static_cast<size_t>(c.FaultPos), f.source.size());
  // The source text at FaultPos must begin with faultToken, so the position is checked against the
  // text itself.
  EXPECT_EQ(f.source.substr(static_cast<size_t>(c.FaultPos), f.faultToken.size()), f.faultToken);
  EXPECT_EQ(c.Line, f.errorLine);
  EXPECT_EQ(c.Token, f.errorToken);
}

// Lines 1 to 4; the statement on line 5 is the faulty one.
const std::string kHead = "function main(): integer;\nbegin\n  a := 1;\n  b := 2;\n";

INSTANTIATE_TEST_SUITE_P(
    PascalParser, FaultTable,
    ::testing::Values(
        FaultCase{"ExpressionCutShort", kHead + "  x := 3 +;\n  result := 0;\nend;\n", 4103, 5, ";", 6, "result"},
        FaultCase{"NoOperandBeforeSemicolon", kHead + "  x := ;\n  result := 0;\nend;\n", 4103, 5, ";", 5, ";"},
        FaultCase{"NoOperandBeforeEnd", kHead + "  x := 3 + end;\n", 4103, 5, "end", 5, "end"},
        FaultCase{"NoOperandBeforeEndOnTheNextLine", kHead + "  x := 3 +\nend;\n", 4103, 6, "end", 6, "end"},
        FaultCase{"BlankLinesAndCommentsFollow",
                  kHead + "  x := 3 +;\n\n  // why\n  { more }\n  result := 0;\nend;\n", 4103, 5, ";", 7, "/"},
        FaultCase{"FirstLine", "function main(): integer; begin x := 3 +;\nresult := 0; end;\n", 4103, 1, ";", 2,
                  "result"},
        FaultCase{"FirstToken", "x := 1;\n", 4101, 1, "x", 1, "x"},
        FaultCase{"LastLine", kHead + "  x := 3 +;", 4103, 5, ";", 5, ""},
        FaultCase{"LastLineEndsInALineBreak", kHead + "  x := 3 +;\n", 4103, 5, ";", 6, ""},
        FaultCase{"TextEndsBeforeTheBody", kHead + "  result := 0;\n\n", 4103, 5, ";", 7, ""},
        FaultCase{"ConditionCutShort", kGlobals + "function t: integer; begin\n  if (a > 1 then\n  begin\n  end;\nend;",
                  4103, 3, "then", 4, "begin"},
        FaultCase{"ConstantCutShort", "const c = 1 +;\n\nfunction main(): integer; begin end;", 4103, 1, ";", 3,
                  "function"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(PascalParser, LongStatementIs4103NeverCut) {
  // Grows by four characters at a time to about 1500; such a statement fails with 4103 at a "+",
  // while 900 characters still compile, so the limit lies between the two.
  std::string expr = "x := 1";
  while (expr.size() < 1500) expr += " + 1";
  TCompiled c = CompileScript(kT + expr + "; end;");
  EXPECT_EQ(c.Code, 4103);
  EXPECT_EQ(c.Token, "+");
  // Just below the limit it compiles.
  std::string ok = "x := 1";
  while (ok.size() < 900) ok += " + 1";
  EXPECT_EQ(CompileScript(kT + ok + "; end;").Code, 0);
}

// Compiling many functions, each with a global of its own and a call of the one before,
// compares names in proportion to their number: twice the functions take at most about
// three times the comparisons.
TEST(PascalParser, ManyFunctionsCompareNamesLinearly) {
  auto comparisons = [](int n) {
    // Function i stores a + 1 in its own global gi and calls f(i-1), defined just before it, so
    // both functions and globals grow in number with n.
    std::string src = "function f0(a): integer; begin result := a; end;\n";
    for (int i = 1; i < n; ++i) {
      const std::string k = std::to_string(i);
      src += "function f" + k + "(a): integer; begin g" + k + " := a + 1; result := f" + std::to_string(i - 1) +
             "(g" + k + "); end;\n";
    }
    // ModelNameComparisons is a running total, so only the difference across this compile is
    // counted.
    const uint64_t before = ModelNameComparisons();
    TCompiled c = CompileScript(src);
    EXPECT_EQ(c.Code, 0) << c.Token << " line " << c.Line;
    // All n functions must exist, so a compile that stopped early cannot pass as a cheap one.
    EXPECT_EQ(c.Machine->Functions.Count(), n);
    return static_cast<double>(ModelNameComparisons() - before);
  };
  const double once = comparisons(2000), twice = comparisons(4000);
  // A quadratic count would grow about fourfold; the floor of 2000 keeps a very small first count
  // from making the bound impossible to meet.
  EXPECT_LE(twice, 3 * std::max(once, 2000.0)) << once << " comparisons for 2000 functions, " << twice << " for 4000";
}

}  // namespace

