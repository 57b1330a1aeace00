/*
 * Exercises TMathEvalParser from end to end. ParseText records an error code instead of throwing,
 * and Evaluate then turns the tree into a Variant, raising MepException for its own errors and
 * letting platform exceptions pass. The Eval helpers fold both steps into a Result, so tables can
 * check the parse code, the raised code, the message and the value's Variant type at once. Walk
 * forces the Variant walk so it can be held against the numeric path, and a python3 script acts as
 * an independent oracle for random arithmetic, powers and trigonometry.
 */
#include "uMathEvalParser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "TestSupport_testutil.h"
#include "uKLTString.h"

namespace {

// Expected values are built from this constant and compared exactly against the parser's pi and
// its degree conversions, so it needs the full double precision written here.
constexpr double kPi = 3.14159265358979323846;

// Outcome of one parse and evaluation: ok is set only when Evaluate returned, and value on the one
// hand, code and message on the other, are meaningful only on their side of that split.
struct Result {
  bool ok = false;
  Variant value;
  int32_t parseCode = 0;  // LastErrorCode after ParseText
  int32_t code = 0;       // MepException code of Evaluate
  std::string message;
};

// The parse code is read before Evaluate, because a failed Evaluate replaces LastErrorCode with
// its own code, and the Errors test checks both. Only MepException is caught; EOverflow,
// EInvalidOp and the like leave this helper, which is why PlatformErrorsPassOn has its own
// catcher.
Result Eval(TMathEvalParser& p, const std::string& text) {
  Result r;
  p.ParseText(text);
  r.parseCode = p.LastErrorCode;
  try {
    p.Evaluate(r.value);
    r.ok = true;
  } catch (const MepException& e) {
    r.code = e.Code;
    r.message = e.what();
  }
  return r;
}

// A fresh parser per text, so no variable, tree or error code from an earlier case can affect the
// result.
Result Eval(const std::string& text) {
  TMathEvalParser p;
  return Eval(p, text);
}

// Evaluates through the Variant walk, never the numeric fast path.
Variant Walk(TMathEvalParser& p) {
  Variant v;
  // EvaluateWith hands each node to the lambda, which passes it to EvalNode and so produces
  // Variant-typed results; AgainstPython and FastPathFollowsVariableTypes compare this with
  // Evaluate.
  p.EvaluateWith(v, [&](TMepNode* n, int32_t& e, int32_t& pos, Variant& out) { p.EvalNode(n, e, pos, out); });
  return v;
}

// Each case fixes the type as well as the value: two hexadecimal literals stay Integer, but mixing
// one with a decimal number gives Double, sign and heaviside give Integer, and comparisons give
// Boolean. The decimal mark is the comma, and angles are in degrees by default (cos(180) is -1). ^
// binds tighter than *, so 2 ^ 3 * 2 is 8 * 2 = 16, and subtraction groups to the left, so 8 - 2 -
// 1 is 5.
TEST(MathEval, Values) {
  struct Case {
    std::string text;
    Variant want;
  };
  const std::vector<Case> cases = {
      {"1 + 2 * 3", 7.0},
      {"2 ^ 3 * 2", 16.0},
      {"8 - 2 - 1", 5.0},
      {"(1 + 2) * 3", 9.0},
      {"5 - 2", 3.0},
      {"1,5 * 2", 3.0},
      {"-3 * 2", -6.0},
      {"= -3", -3.0},
      {"- 3 * 2", -6.0},
      {"+3", 3.0},
      {"(- 2) * 3", -6.0},
      {"0x1F", int32_t{31}},
      {"0x1F + 0x1", int32_t{32}},
      {"0x1F + 1", 32.0},
      {"cos(0)", 1.0},
      {"cos(180)", -1.0},
      {"sign(-4)", int32_t{-1}},
      {"sign(0)", int32_t{0}},
      {"sign(2,5)", int32_t{1}},
      {"heaviside(0)", int32_t{1}},
      {"heaviside(-1)", int32_t{0}},
      {"2 ^ (3)", 8.0},
      {"2 ^ -1", 0.5},
      {"4^0,5", 2.0},
      {"1e+2 + 1E2", 200.0},
      {"7 / 2", 3.5},
      {"8 / 2 / 2", 2.0},
      {"abs(-2,5)", 2.5},
      {"sqrt(16)", 4.0},
      {"ln(1)", 0.0},
      {"exp(0)", 1.0},
      {"atan(1)", 45.0},
      {"arctan(1)", 45.0},
      {"arcctg(1)", 45.0},
      {"sinh(0)", 0.0},
      {"cosh(0)", 1.0},
      {"tanh(0)", 0.0},
      {"tanh(1000)", 1.0},
      {"g", 9.81},
      {"\"a\" + \"b\"", "ab"},
      {"\"it\"\"s\"", "it\"s"},
      {"\"open", "open"},  // a string may run to the end of the text
      {"1 < 2", true},
      {"2 <= 2", true},
      {"1 < = 2", true},  // the second character after blanks
      {"2 > 1", true},
      {"2 >= 3", false},
      {"3 == 3", true},
      {"1 <> 2", true},
      {"1 + 1 == 2", true},  // comparisons share the lowest level
      {"1 == 1 + 1", 0.0},  // (1 == 1) + 1, True being -1
      {"1 + 2;", 3.0},
      {"  1  ", 1.0},
  };
  // The Variant type is checked before the value. Doubles then allow 1e-12, because results such
  // as cos(180) pass through a degree-to-radian conversion, while Integers, Booleans and strings
  // must match exactly.
  for (const auto& c : cases) {
    const Result r = Eval(c.text);
    ASSERT_TRUE(r.ok) << c.text << ": " << r.message;
    EXPECT_EQ(r.value.VarType(), c.want.VarType()) << c.text;
    if (c.want.VarType() == varDouble) {
      EXPECT_NEAR(r.value.AsDouble(), c.want.AsDouble(), 1e-12) << c.text;
    } else {
      EXPECT_EQ(r.value, c.want) << c.text;
    }
  }
  // No tolerance here: the constants pi and e must hold exactly the doubles kPi and std::exp(1.0).
  const Result pi2 = Eval("pi * 2");
  EXPECT_EQ(pi2.value.AsDouble(), 2 * kPi);
  EXPECT_EQ(Eval("e").value.AsDouble(), std::exp(1.0));
}

// Each case pairs the code that ParseText records with the code that Evaluate then raises. Every
// text that fails to parse makes Evaluate raise 10, Nothing parsed. Texts that parse with code 0
// can still end in 10 when brackets stay open, in 12 for a bare 0x, or in 2 for a tangent at a
// pole such as 90 or 450 degrees.
TEST(MathEval, Errors) {
  struct Case {
    std::string text;
    int32_t parseCode;  // recorded by ParseText
    int32_t code;       // raised by Evaluate
  };
  const std::vector<Case> cases = {
      {"5 -2", 11, 10},  // "-2" is a number
      {"1.5", 11, 10},   // "." is no decimal mark here
      {"= - 3", 4, 10},
      {"1 + - 3", 4, 10},
      {"0x1234567", 11, 10},  // the seventh digit starts a new number
      {"0x", 0, 12},
      {"x + 1", 6, 10},   // not in Variables and no AutoDeclare
      {"COS(0)", 6, 10},  // names are case-sensitive
      {"2 ^ (1 + 2)", 5, 10},
      {"2 ^ cos", 6, 10},
      {"cos 0", 5, 10},
      {"1\t+ 2", 11, 10},  // a tab is no blank
      {"1 # 2", 11, 10},
      {"#", 4, 10},
      {"1 +", 4, 10},
      {"1,", 3, 10},
      {"1e", 3, 10},
      {"1e+", 3, 10},
      {"(1 + 2", 0, 10},  // brackets left open
      {"cos(1", 0, 10},
      {"", 4, 10},
      {"0", 0, 10},  // the text the scanner starts with: nothing parsed
      {"tan(90)", 0, 2},
      {"tan(-90)", 0, 2},
      {"tan(270)", 0, 2},
      {"tan(450)", 0, 2},
      // Text after the whole expression is no longer dropped.
      {"a + b ) * c", 6, 10},
      {"1 + 2 ) * 3", 9, 10},
      {")", 4, 10},
      {"1 ; 2", 9, 10},
      {"1 \"x\"", 9, 10},
      {"(1 ; 2)", 11, 10},
  };
  // A parser per case, so the last check sees LastErrorCode as this case's failed Evaluate left
  // it, after it replaced the parse code.
  for (const auto& c : cases) {
    TMathEvalParser p;
    const Result r = Eval(p, c.text);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_EQ(r.parseCode, c.parseCode) << c.text;
    EXPECT_EQ(r.code, c.code) << c.text;
    EXPECT_EQ(p.LastErrorCode, c.code) << c.text;
  }
  // Messages read "ERROR Parsing: (code) text", with the code that was raised.
  const Result tan = Eval("tan(90)");
  EXPECT_EQ(tan.message, "ERROR Parsing: (2) Out of range.");
  EXPECT_EQ(Eval("").message, "ERROR Parsing: (10) Nothing parsed!");
}

// Tangents close to the poles must succeed and match std::tan exactly. The angle is written with
// FloatToTextGeneral and its point is turned into a comma, the parser's decimal mark.
TEST(MathEval, TangentAwayFromThePoles) {
  const std::vector<double> angles = {0, 45, 89, 91, 135, 180, 269, 271, 360, 405, 449, -45, -89, -450};
  for (double a : angles) {
    std::string arg = FloatToTextGeneral(a);
    for (char& ch : arg)
      if (ch == '.') ch = ',';
    const Result r = Eval("tan(" + arg + ")");
    ASSERT_TRUE(r.ok) << a;
    // The expected value applies the reduction these exact checks require: radians above 2*pi are
    // cut to the fraction of a turn, and anything else, negatives included, goes to std::tan
    // unchanged. For 405, 405 * pi / 180 is about 7.0686; divided by 2*pi that is 1.125, modf
    // keeps 0.125, and 2*pi * 0.125 gives pi/4.
    double rad = a * (kPi / 180);
    if (rad > 2 * kPi) {
      double whole;
      rad = 2 * kPi * std::modf(rad / (2 * kPi), &whole);
    }
    EXPECT_EQ(r.value.AsDouble(), std::tan(rad)) << a;
  }
}

// Platform exceptions must reach the caller unwrapped. MepException is caught first, so an error
// that the parser turned into its own exception would show as "MepException" instead of the
// expected platform type.
TEST(MathEval, PlatformErrorsPassOn) {
  const auto raises = [](const std::string& text) -> std::string {
    TMathEvalParser p;
    p.ParseText(text);
    Variant v;
    try {
      p.Evaluate(v);
    } catch (const MepException&) {
      return "MepException";
    } catch (const EZeroDivide&) {
      return "EZeroDivide";
    } catch (const EInvalidOp&) {
      return "EInvalidOp";
    } catch (const EOverflow&) {
      return "EOverflow";
    } catch (const EConvertError&) {
      return "EConvertError";
    }
    return "no error";
  };
  EXPECT_EQ(raises("1 / 0"), "EConvertError");  // the Variant's real division
  EXPECT_EQ(raises("sqrt(-1)"), "EInvalidOp");
  EXPECT_EQ(raises("ln(0)"), "EZeroDivide");
  EXPECT_EQ(raises("ln(-1)"), "EInvalidOp");
  EXPECT_EQ(raises("ctg(0)"), "EZeroDivide");
  EXPECT_EQ(raises("coth(0)"), "EZeroDivide");
  EXPECT_EQ(raises("asin(2)"), "EInvalidOp");
  EXPECT_EQ(raises("exp(1000)"), "EOverflow");
  EXPECT_EQ(raises("1E308 * 10"), "EOverflow");
  EXPECT_EQ(raises("1E400"), "EOverflow");
  EXPECT_EQ(raises("0 ^ -1"), "EZeroDivide");
  EXPECT_EQ(raises("(0 - 2) ^ 0,5"), "EInvalidOp");
  EXPECT_EQ(raises("1E300 ^ 2"), "EOverflow");  // no single-precision form
  EXPECT_EQ(raises("\"abc\" * 2"), "EConvertError");
  EXPECT_EQ(raises("-0x1F"), "EConvertError");
  EXPECT_EQ(raises("1E-400"), "no error");  // rounds to zero
}

// The constants pi, e and g take indices 0 to 2 in every new parser, and each new name is appended
// after them. As the checks below show, GetVariable answers false when it delivered a value and
// true when the variable reads as absent.
TEST(MathEval, VariablesAndAutoDeclare) {
  TMathEvalParser p;
  EXPECT_EQ(p.IndexOfVariable("pi"), 0);
  EXPECT_EQ(p.IndexOfVariable("e"), 1);
  EXPECT_EQ(p.IndexOfVariable("g"), 2);
  EXPECT_EQ(p.IndexOfVariable("PI"), -1);
  p.SetVariable("x", 2.0);
  Result r = Eval(p, "x * pi");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.AsDouble(), 2 * kPi);
  p.SetVariable("x", std::string("s"));  // replaces the value in place
  EXPECT_EQ(p.IndexOfVariable("x"), 3);
  Variant v;
  EXPECT_FALSE(p.GetVariable("x", v));
  EXPECT_EQ(v, Variant("s"));
  p.SetVariable("x", std::nan(""));  // a NaN is not stored
  EXPECT_FALSE(p.GetVariable("x", v));
  EXPECT_EQ(v, Variant("s"));
  p.SetVariable("n", std::nan(""));
  EXPECT_EQ(p.IndexOfVariable("n"), -1);
  p.SetVariable("i", Variant(ComPtr<IUnknown>()));  // no stream form: reads as absent
  EXPECT_EQ(p.IndexOfVariable("i"), 4);
  // True here: the variable exists at index 4 but gives no value.
  EXPECT_TRUE(p.GetVariable("i", v));

  // With AutoDeclare an unknown name becomes a placeholder that reads as absent.
  p.AutoDeclare = true;
  // Parsing succeeds because the unknown y is declared on the spot, at index 5; evaluation then
  // raises code 1 at position 1, where y stands.
  r = Eval(p, "y + 1");
  EXPECT_EQ(r.parseCode, 0);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(p.LastErrorPos, 1);
  EXPECT_EQ(r.message, "ERROR Parsing: (1) Variable not defined.");
  EXPECT_EQ(p.IndexOfVariable("y"), 5);
  EXPECT_TRUE(p.GetVariable("y", v));
  // A known name is a variable before AutoDeclare is asked, which never overwrites.
  p.SetVariable("y", 41.0);
  r = Eval(p, "y + 1 ");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.AsDouble(), 42.0);
  p.ParseText("pi + y");
  EXPECT_FALSE(p.GetVariable("pi", v));
  EXPECT_EQ(v.AsDouble(), kPi);
  p.AutoDeclare = false;
  // y keeps 41 after AutoDeclare is switched off, so 41 * 2 gives 82.
  r = Eval(p, "y * 2");
  EXPECT_EQ(r.value.AsDouble(), 82.0);

  // Only the three constants remain; x, i and y are dropped.
  p.ResetVariables();
  EXPECT_EQ(p.VariableCount(), 3);
  EXPECT_EQ(p.IndexOfVariable("y"), -1);
}

// Parsing the same text again gives a tree at the same address. A parse error discards the tree
// and keeps its code and text across another failing parse, and ResetScanner clears the code and
// returns the scanner to its starting text "0".
TEST(MathEval, ParseTextKeepsTheLastTree) {
  TMathEvalParser p;
  p.ParseText("1 + 2");
  const TMepNode* tree = p.Tree();
  ASSERT_NE(tree, nullptr);
  p.ParseText("1 + 2");
  EXPECT_EQ(p.Tree(), tree);
  p.ParseText("5 -2");  // an error discards the tree and stays recorded
  EXPECT_EQ(p.Tree(), nullptr);
  EXPECT_EQ(p.LastErrorCode, 11);
  EXPECT_EQ(p.LastErrorText, "Operator unexpected here!");
  p.ParseText("5 -2");
  EXPECT_EQ(p.LastErrorCode, 11);
  p.ResetScanner();
  EXPECT_EQ(p.LastErrorCode, 0);
  EXPECT_EQ(p.Scanner().Text, "0");
  // A leading "=" is recorded on the scanner as LeadingAssign.
  p.ParseText("= 1");
  EXPECT_TRUE(p.Scanner().LeadingAssign);
  p.RaiseMepError(0, 5);  // code 0 does nothing
}

// For "cos(a; 2; 3) ^ 2" the power node is the root, with the call as Left and the number as
// Right. The call keeps its first argument in Left and chains the others through mepArgument
// nodes, each holding an argument in Left and the next link in Right, ending in nullptr.
TEST(MathEval, TreeShape) {
  TMathEvalParser p;
  p.SetVariable("a", 1.0);
  p.ParseText("cos(a; 2; 3) ^ 2");
  const TMepNode* t = p.Tree();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Kind, mepPower);
  EXPECT_EQ(t->Right->Kind, mepNumber);
  const TMepNode* f = t->Left.get();
  EXPECT_EQ(f->Kind, 110);
  EXPECT_EQ(f->Pos, 1);
  EXPECT_EQ(f->Left->Kind, mepVariable);
  EXPECT_EQ(f->Left->Text, "a");
  ASSERT_NE(f->Right, nullptr);
  EXPECT_EQ(f->Right->Kind, mepArgument);
  EXPECT_EQ(f->Right->Left->Text, "2");
  EXPECT_EQ(f->Right->Right->Left->Text, "3");
  EXPECT_EQ(f->Right->Right->Right, nullptr);
}

// Kind, position, text and depth of every node, in prefix order.
std::string DumpTree(const TMepNode* n) {
  // An absent child prints as "-", so two dumps are equal only when both trees have the same shape
  // as well as the same fields.
  if (!n) return "-";
  return "(" + std::to_string(n->Kind) + "@" + std::to_string(n->Pos) + ":" + n->Text + "/" + std::to_string(n->Depth) +
         " " + DumpTree(n->Left.get()) + " " + DumpTree(n->Right.get()) + ")";
}

// Each text is parsed by a new parser and by one parser that has seen the texts before it, and the
// error code and the whole tree dump must agree. The second round repeats the list, so each text
// also follows every other text once. chain is "1" followed by kMaxTreeDepth - 1 copies of "+1";
// messages show only the first 40 characters because of it.
TEST(MathEval, OneParserGivesEveryTextTheTreeOfAFreshOne) {
  // A parser reuses what its earlier texts left behind; nothing of it may show.
  const std::string chain = [] {
    std::string s = "1";
    for (int32_t i = 1; i < TMathEvalParser::kMaxTreeDepth; ++i) s += "+1";
    return s;
  }();
  const std::vector<std::string> texts = {
      "cos(a; 2; 3) ^ 2 - (x * (y + \"s\")) / -4",
      "1",
      "a < b",
      chain,           // as deep as a tree may be
      chain + "+1",    // one deeper: error 4
      "((a)",          // a bracket missing
      "x + y * 2",
      "= 1 + 0x1F",
      "-a",
  };
  TMathEvalParser reused;
  reused.AutoDeclare = true;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : texts) {
      TMathEvalParser fresh;
      fresh.AutoDeclare = true;
      fresh.ParseText(text);
      reused.ParseText(text);
      EXPECT_EQ(reused.LastErrorCode, fresh.LastErrorCode) << text.substr(0, 40);
      EXPECT_EQ(DumpTree(reused.Tree()), DumpTree(fresh.Tree())) << text.substr(0, 40);
    }
  }
  // The raised code is 1, the same as for an undeclared name under AutoDeclare.
  TMathEvalParser p;
  p.SetVariable("x", 1.0);
  p.ParseText("x * 2");
  p.SetVariable("x", 3.0);  // changed after the parse: the value evaluated is the one set last
  Variant v;
  p.Evaluate(v);
  EXPECT_EQ(v.AsDouble(), 6.0);
  p.ResetVariables();  // the tree stays, its variable is gone
  try {
    p.Evaluate(v);
    ADD_FAILURE() << "a variable that is gone evaluates";
  } catch (const MepException& e) {
    EXPECT_EQ(e.Code, 1);
  }
}

// Hooks come in pairs: the OnIs method decides while parsing that a token belongs to the hook, and
// its partner supplies the value while evaluating. The partner receives the node, its Left and
// Right children and a walker it can call to evaluate sub-trees; setting err makes evaluation
// raise that code.
TEST(MathEval, Hooks) {
  TMathEvalParser p;
  p.OnIsNamedValue = [](const std::string&, int32_t&, std::string& tokenText) { return tokenText == "answer"; };
  p.OnGetNamedValue = [](TMepNode*, TMepNode*, TMepNode*, int32_t&, int32_t&, TMathEvalParser&, const TMepWalker&,
                         Variant& value) { value = Variant(42.0); };
  // "max" takes its arguments through the walker it is given.
  p.OnIsFunction = [](const std::string&, int32_t&, std::string& tokenText) { return tokenText == "max"; };
  // Arguments arrive as in TreeShape, with the first in left and the rest chained in right. With a
  // single argument, right is null and err 13 is raised; its message is the parser's text for 13.
  p.OnCallFunction = [](TMepNode*, TMepNode* left, TMepNode* right, int32_t& err, int32_t& pos, TMathEvalParser&,
                        const TMepWalker& walk, Variant& value) {
    Variant a, b;
    walk(left, err, pos, a);
    if (!right) {
      err = 13;
      return;
    }
    walk(right->Left.get(), err, pos, b);
    value = a.AsDouble() > b.AsDouble() ? a : b;
  };
  // "or" as a word and "&" as a character.
  p.OnIsOperator = [](const std::string& text, int32_t& pos, std::string& tokenText) {
    if (tokenText.empty()) return text[static_cast<size_t>(pos - 2)] == '&';
    return tokenText == "or";
  };
  p.OnApplyOperator = [](TMepNode* node, TMepNode* left, TMepNode* right, int32_t& err, int32_t& pos,
                         TMathEvalParser&, const TMepWalker& walk, Variant& value) {
    Variant a, b;
    walk(left, err, pos, a);
    walk(right, err, pos, b);
    value = node->Text == "or" ? Variant(a.AsInteger() | b.AsInteger()) : Variant(a.AsInteger() & b.AsInteger());
  };
  // answer gives 42 and max(1; 84) gives 84, so the sum is 126.
  Result r = Eval(p, "answer + max(1; answer * 2)");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.value.AsDouble(), 126.0);
  // 1 == 1 is True, -1 as an Integer, and -1 | 4 stays -1.
  r = Eval(p, "1 == 1 or 4");  // compares first, then combines
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.value, Variant(int32_t{-1 | 4}));
  // 6 & 3 is binary 110 & 011 = 010, that is 2.
  r = Eval(p, "6 & 3");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.value, Variant(int32_t{2}));
  r = Eval(p, "max(1)");
  EXPECT_EQ(r.code, 13);
  EXPECT_EQ(r.message, "ERROR Parsing: (13) Prefix-Function not found!");
  // A pair with one method missing takes no part.
  p.OnGetNamedValue = nullptr;
  r = Eval(p, "answer");
  EXPECT_EQ(r.parseCode, 6);
}

// Angles are in degrees until Radians is set; the setting covers both the arguments of sin and cos
// and the results of asin, acos and atan.
TEST(MathEval, RadiansAndDegrees) {
  TMathEvalParser p;
  EXPECT_NEAR(Eval(p, "sin(30)").value.AsDouble(), 0.5, 1e-15);
  EXPECT_NEAR(Eval(p, "asin(0,5)").value.AsDouble(), 30.0, 1e-12);
  EXPECT_NEAR(Eval(p, "acos(0,5)").value.AsDouble(), 60.0, 1e-12);
  p.Radians = true;
  EXPECT_NEAR(Eval(p, "cos(pi)").value.AsDouble(), -1.0, 1e-15);
  EXPECT_NEAR(Eval(p, "atan(1) * 4").value.AsDouble(), kPi, 1e-15);
}

// Each text must end in an error code rather than exhausting the stack or memory, and every text
// that failed to parse must also make Evaluate raise MepException. The cases are deep brackets, a
// quarter million additions, 300 nested calls, 100000 unary minus prefixes, a NUL inside the text
// and bytes outside ASCII. The million-digit number parses with code 0 and is checked separately.
TEST(MathEval, HostileTextsEndInErrors) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {std::string(100000, '('), 4},
      {std::string(100000, '(') + "1" + std::string(100000, ')'), 4},
      {"1" + [] {
         std::string s;
         for (int i = 0; i < 250000; ++i) s += "+1";
         return s;
       }(),
       4},
      {[] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "cos(";
         return s + "0" + std::string(300, ')');
       }(),
       4},
      {[] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "(-";
         return s;
       }(),
       4},
      {std::string("1 +\0 2", 6), 4},
      {"\"\xff\xfe\" + \x80", 4},
      {std::string(1 << 20, '9'), 0},  // one long number: a finite value or an overflow
  };
  for (const auto& [text, code] : cases) {
    TMathEvalParser p;
    p.ParseText(text);
    EXPECT_EQ(p.LastErrorCode, code) << text.substr(0, 40);
    Variant v;
    if (code != 0) {
      EXPECT_THROW(p.Evaluate(v), MepException);
    }
  }
  // A million nines parse as one number, whose value overflows when evaluated.
  TMathEvalParser p;
  p.ParseText(std::string(1 << 20, '9'));
  Variant v;
  EXPECT_THROW(p.Evaluate(v), EOverflow);
  // Within the caps nesting works.
  const int depth = TMathEvalParser::kMaxBrackets;
  const Result r = Eval(std::string(static_cast<size_t>(depth), '(') + "1" + std::string(static_cast<size_t>(depth), ')'));
  EXPECT_TRUE(r.ok) << r.message;
}

// python3 builds random expressions and evaluates them; our text uses "," as the
// decimal mark. Lines: "text<TAB>repr(value)".
const char* kOracle = R"~(
import math, random, struct, sys
random.seed(int(sys.argv[1]))
def lit():
    k = random.random()
    if k < 0.4: return str(random.randint(0, 99))
    if k < 0.8: return '%d.%d' % (random.randint(0, 99), random.randint(0, 999))
    return repr(random.randint(1, 9) / 8)
def gen(d):
    if d == 0 or random.random() < 0.25:
        t = lit()
    else:
        op = random.choice('+-*/')
        l, r = gen(d - 1), gen(d - 1)
        if op == '-': t = l + ' - ' + r
        else: t = l + random.choice(['', ' ']) + op + random.choice(['', ' ']) + r
    if random.random() < 0.3: t = '(' + t + ')'
    return t
def f32(x): return struct.unpack('f', struct.pack('f', x))[0]
out = []
while len(out) < 400:
    t = gen(random.randint(1, 5))
    try: v = eval(t)
    except ZeroDivisionError: continue
    out.append('E\t%s\t%r' % (t.replace('.', ','), float(v)))
for i in range(150):
    a = random.choice([random.randint(0, 20), round(random.uniform(0, 8), 3)])
    b = random.choice([random.randint(-6, 6), round(random.uniform(-3, 3), 3)])
    if a == 0 and b <= 0: continue
    t = '%r ^ %r' % (a, b)
    out.append('P\t%s\t%r' % (t.replace('.', ','), f32(a) ** f32(b)))
for i in range(150):
    x = round(random.uniform(-720, 720), 4)
    fn = random.choice(['sin', 'cos', 'tan'])
    if fn == 'tan' and abs(math.cos(math.radians(x))) < 1e-3: continue
    r = math.radians(x)
    if fn == 'tan' and r > 2 * math.pi: r = 2 * math.pi * math.modf(r / (2 * math.pi))[0]
    out.append('T\t%s(%s)\t%r' % (fn, repr(x).replace('.', ','), getattr(math, fn)(r)))
for i in range(60):
    x = round(random.uniform(-1, 1), 4)
    fn = random.choice(['asin', 'acos', 'atan'])
    out.append('T\t%s(%s)\t%r' % (fn, repr(x).replace('.', ','), math.degrees(getattr(math, fn)(x))))
print('\n'.join(out))
)~";

// The oracle is seeded with gtest's random seed, so a failing run can be repeated by passing the
// same seed. Its lines are kind, text and expected value separated by tabs. E is arithmetic, P is
// powers whose operands the script first rounds to single precision, and T is trigonometry in
// degrees. One parser evaluates every line.
TEST(MathEval, AgainstPython) {
  TTempDir dir;
  const std::string script = dir.Write("oracle.py", kOracle);
  const int seed = ::testing::UnitTest::GetInstance()->random_seed();
  const std::string out = ShellOutput("python3 " + script + " " + std::to_string(seed));
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  TMathEvalParser p;
  while (std::getline(lines, line)) {
    // The text lies between the first and the last tab, so a line needs two distinct tabs.
    const auto t1 = line.find('\t'), t2 = line.rfind('\t');
    ASSERT_NE(t1, t2) << line;
    const char kind = line[0];
    const std::string text = line.substr(t1 + 1, t2 - t1 - 1);
    const double want = std::stod(line.substr(t2 + 1));
    const Result r = Eval(p, text);
    ASSERT_TRUE(r.ok) << text << ": " << r.message;
    ASSERT_EQ(r.value.VarType(), varDouble) << text;
    const double got = r.value.AsDouble();
    // Arithmetic and powers get a relative tolerance of 1e-12. Trigonometry gets at least 1e-12
    // absolute, since sin or cos of a multiple of 90 degrees is near zero: for want = 0,5 the
    // tolerance is 1e-12, and for want = 1e-17 it is still 1e-12.
    const double tolerance = kind == 'T' ? 1e-12 * std::max(1.0, std::fabs(want)) : 1e-12 * std::fabs(want);
    EXPECT_NEAR(got, want, tolerance) << text;
    // The numeric fast path and the Variant walk agree to the bit.
    const Variant walked = Walk(p);
    EXPECT_EQ(walked.VarType(), varDouble) << text;
    EXPECT_EQ(walked.AsDouble(), got) << text;
    ++count;
  }
  // The script prints 400 E lines and up to 360 P and T lines, less the cases it skips; more than
  // 600 checks show that its output was not cut short.
  EXPECT_GT(count, 600);
}

// Double variables may use the numeric path, while other types make Evaluate walk, and every step
// checks that both give the same Variant. A string "4" is converted, giving 4 * 3 + sqrt(4) = 14.
TEST(MathEval, FastPathFollowsVariableTypes) {
  TMathEvalParser p;
  p.SetVariable("x", 2.0);
  p.ParseText("x * 3 + sqrt(x)");
  Variant v;
  p.Evaluate(v);
  EXPECT_EQ(v, Walk(p));
  p.SetVariable("x", int32_t{2});  // an Integer takes the walk
  p.Evaluate(v);
  EXPECT_EQ(v, Walk(p));
  EXPECT_EQ(v.VarType(), varDouble);
  p.SetVariable("x", std::string("4"));
  p.Evaluate(v);
  EXPECT_EQ(v.AsDouble(), 14.0);
  // Values set by index read back as Doubles, through either path.
  const int32_t ix = p.IndexOfVariable("x");
  p.SetVariableAt(ix, 3.0);
  EXPECT_EQ(p.EvaluateNumber(), 9.0 + std::sqrt(3.0));
  EXPECT_EQ(Walk(p), Variant(9.0 + std::sqrt(3.0)));
  EXPECT_FALSE(p.GetVariable("x", v));
  EXPECT_EQ(v, Variant(3.0));
  p.SetVariableAt(ix, std::nan(""));  // not stored
  p.SetVariableAt(99, 1.0);           // no such variable
  EXPECT_EQ(p.EvaluateNumber(), 9.0 + std::sqrt(3.0));
  // -1 reaches sqrt, and EvaluateNumber raises EInvalidOp, as Evaluate does for sqrt(-1) in
  // PlatformErrorsPassOn.
  p.SetVariableAt(ix, -1.0);
  EXPECT_THROW(p.EvaluateNumber(), EInvalidOp);
  // Division by zero through a Double variable raises EConvertError, the same as the literal 1 /
  // 0.
  p.ParseText("x / 0");
  p.SetVariable("x", 1.0);
  EXPECT_THROW(p.Evaluate(v), EConvertError);
  p.ParseText("x * 1E308 * 10");
  EXPECT_THROW(p.Evaluate(v), EOverflow);
}

}  // namespace
