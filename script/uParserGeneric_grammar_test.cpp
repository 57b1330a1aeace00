// The rule compiler and the matcher of the grammar-driven parser.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "uParserGeneric.h"
#include "uParserGeneric_testutil.h"

namespace {

// The script language's grammar, as the compiler registers it.
const std::vector<std::string> kScriptRules = {
    R"~(reftype: "const", "var", "out")~",
    R"~(anytype: "integer", "double", "string")~",
    R"~(callconv: "stdcall", "savecall", "pascal", "register", "cdecl")~",
    R"~(blockstart: "begin")~",
    R"~(blockend: "end")~",
    R"~(anyvalue: or(validnumber(), validstring(), validident()))~",
    R"~(bracket: or(sym("("),sym(")")))~",
    R"~(operator: "+", "-", "*", "/", "=", "<>", "<=", "<", ">=", ">", "or", "and", "xor", "not")~",
    R"~(break: sym("break") sep(";") )~",
    R"~(exit: sym("exit") sep(";") )~",
    R"~(call: forward)~",
    R"~(valueorcall: or(validnumber(), validstring(), validident(), sym(call)))~",
    R"~(expression: or( sym(valueorcall), sym("(") sym(valueorcall) [sym(bracket)] ) [ rep( sym(operator) or( sym(valueorcall), sym("(") sym(valueorcall) [sym(bracket)] ) [sym(bracket)], sep(";")) ])~",
    R"~(call: (validfunct()[ sym("(") [ sym(expression) [ rep( sep(",") sym(expression), sep(")") ) ] ] sym(")") ]))~",
    R"~(fncall: sym(call) sep(";"))~",
    R"~(varassign: validident() sym(":=") sym(expression) sep(";"))~",
    R"~(constassign: validident() sym("=") sym(expression) sep(";"))~",
    R"~(ifexpression: or( sym(valueorcall), sym("(") sym(valueorcall) [sym(")")] ) [ rep( sym(operator) or( sym(valueorcall) [sym(")")], sym("(") sym(valueorcall) [sym(")")] ), sym("then")) ])~",
    R"~(whileloop: forward)~",
    R"~(ifselect: sym("if") sym("(") sym(ifexpression) [sym(")")] sym("then") sym(blockstart) rep( or(sym(varassign),sym(fncall),sym(ifselect),sym(whileloop),sym(break),sym(exit)),      sym(blockend) )sym(blockend) or(sep(";"), sym("else") or(sym(blockstart) rep( or(sym(varassign),sym(fncall),sym(ifselect),sym(whileloop),sym(break),sym(exit)),      sym(blockend) )sym(blockend) or(sep(";"),sym("else") sym(ifselect)), sym(ifselect))))~",
    R"~(whileloop: sym("while") sym("(") sym(ifexpression) [sym(")")] sym("do") sym(blockstart) rep( or(sym(varassign),sym(fncall),sym(ifselect),sym(whileloop),sym(break),sym(exit)),      sym(blockend) )sym(blockend) sep(";"))~",
    R"~(0: (ident()[ sym("(")    [ block(       rep([sym(reftype)]           ident() [rep( sep(",") ident(), sep(":"))] [sep(":") sym(anytype)] [sep(";")]          )   ]  )  sym(")") ]sep(":") sym(anytype) sep(";") [ rep(sym(callconv) , sep(";")) sep(";") ] sym(blockstart) rep( or(sym(varassign),sym(fncall),sym(ifselect),sym(whileloop),sym(exit)),      sym(blockend) )sym(blockend) sep(";")))~",
    R"~(1: (rep( sym(constassign),      sym("function") )))~",
    R"~(2: ident() rep( sep(",") ident(), sep(";")) sep(";"))~",
};

// The graphs those texts describe, written out by hand.
std::vector<std::string> ScriptGolden() {
  const std::string op = R"~(lit("+","-","*","/","=","<>","<=","<",">=",">","or","and","xor","not"))~";
  const std::string operand = R"~(or{ref(valueorcall) | lit("(") ref(valueorcall) [ref(bracket)]})~";
  const std::string stmt6 = "or{ref(varassign) | ref(fncall) | ref(ifselect) | ref(whileloop) | ref(break) | ref(exit)}";
  const std::string stmt5 = "or{ref(varassign) | ref(fncall) | ref(ifselect) | ref(whileloop) | ref(exit)}";
  const std::string block6 = R"~(lit("begin") rep{)~" + stmt6 + R"~( | lit("end")} lit("end"))~";
  return {
      R"~(reftype: lit("const","var","out"))~",
      R"~(anytype: lit("integer","double","string"))~",
      R"~(callconv: lit("stdcall","savecall","pascal","register","cdecl"))~",
      R"~(blockstart: lit("begin"))~",
      R"~(blockend: lit("end"))~",
      "anyvalue: or{validnumber | validstring | validident}",
      R"~(bracket: or{lit("(") | lit(")")})~",
      "operator: " + op,
      R"~(break: lit("break") sep(";"))~",
      R"~(exit: lit("exit") sep(";"))~",
      // "call" and "whileloop" were declared forward and are completed in place.
      R"~(call: validfunct [lit("(") [ref(expression) [rep{sep(",") ref(expression) | sep(")")}]] lit(")")])~",
      "valueorcall: or{validnumber | validstring | validident | ref(call)}",
      "expression: " + operand + " [rep{" + op + " " + operand + R"~( [ref(bracket)] | sep(";")}])~",
      R"~(fncall: ref(call) sep(";"))~",
      R"~(varassign: validident lit(":=") ref(expression) sep(";"))~",
      R"~(constassign: validident lit("=") ref(expression) sep(";"))~",
      R"~(ifexpression: or{ref(valueorcall) | lit("(") ref(valueorcall) [lit(")")]} [rep{)~" + op +
          R"~( or{ref(valueorcall) [lit(")")] | lit("(") ref(valueorcall) [lit(")")]} | lit("then")}])~",
      R"~(whileloop: lit("while") lit("(") ref(ifexpression) [lit(")")] lit("do") )~" + block6 + R"~( sep(";"))~",
      R"~(ifselect: lit("if") lit("(") ref(ifexpression) [lit(")")] lit("then") )~" + block6 + R"~( or{sep(";") | lit("else") or{)~" +
          block6 + R"~( or{sep(";") | lit("else") ref(ifselect)} | ref(ifselect)}})~",
      R"~(0: ident [lit("(") [block{rep{[lit("const","var","out")] ident [rep{sep(",") ident | sep(":")}] [sep(":") lit("integer","double","string")] [sep(";")] | sep(":")}}] lit(")")] sep(":") lit("integer","double","string") sep(";") [rep{lit("stdcall","savecall","pascal","register","cdecl") | sep(";")} sep(";")] lit("begin") rep{)~" +
          stmt5 + R"~( | lit("end")} lit("end") sep(";"))~",
      R"~(1: rep{ref(constassign) | lit("function")})~",
      R"~(2: ident rep{sep(",") ident | sep(";")} sep(";"))~",
  };
}

// A parser with the script grammar and the script comments.
void RegisterScriptLanguage(TGenericTokenParser& p, std::vector<int32_t>* answers = nullptr) {
  int32_t n;
  for (const char* kw : {"function", "const", "uses"}) p.RegisterToken(kw, n);
  for (const auto& rule : kScriptRules) {
    const int32_t r = p.AddRule(rule);
    if (answers) answers->push_back(r);
  }
  p.AddLineComment("//");
  p.AddBlockComment("{", "}");
  p.AddBlockComment("(*", "*)");
}

void CheckReferences(const TGenericTokenParser& p, const TGrammarNode* n, std::set<const TGrammarNode*>& seen) {
  for (; n && seen.insert(n).second; n = n->Next) {
    if (n->Kind == nkRuleRef) {
      TGrammarNode* rule = nullptr;
      ASSERT_EQ(p.FindRule(n->B, rule), 0);
      ASSERT_EQ(n->C, rule->NodeC()->C) << "a reference points at its rule's sequence";
    }
    if (n->Kind == nkBlock || n->Kind == nkOptional || n->Kind == nkOr || n->Kind == nkRep)
      CheckReferences(p, n->NodeA(), seen);
    if (n->Kind == nkRep) CheckReferences(p, n->NodeB(), seen);
  }
}

TEST(GrammarCompiler, ScriptRulesCompileToTheirGraphs) {
  TRecordingParser p;
  std::vector<int32_t> answers;
  RegisterScriptLanguage(p, &answers);
  EXPECT_EQ(answers, std::vector<int32_t>(kScriptRules.size(), 0));
  // Two forward declarations complete their records: 22 records for 24 texts.
  const auto golden = ScriptGolden();
  ASSERT_EQ(p.Rules().size(), golden.size());
  for (size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(DumpRule(p, p.Rules()[i]), golden[i]) << "rule " << i;
  std::set<const TGrammarNode*> seen;
  for (const TGrammarNode* rule : p.Rules()) {
    const TGrammarNode* body = rule->NodeC();
    CheckReferences(p, rule->A == 2 && body->Kind == nkRuleRef ? body->NodeC() : body, seen);
  }
  // Section keywords are the first tokens, so the numbered rules name them.
  EXPECT_EQ(p.FindSection("function"), nullptr);  // the section list is built per parse
  p.BuildSectionList();
  EXPECT_EQ(p.FindSection("function"), p.Rules()[19]);
  EXPECT_EQ(p.FindSection("uses"), p.Rules()[21]);
  EXPECT_EQ(p.FindSection("Function"), nullptr);
  p.ClearSectionList();
}

TEST(GrammarCompiler, RuleTextErrors) {
  struct Case {
    std::string text;
    int32_t code;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"a: sym(nosuch)", 4097, "nosuch"},
      {"a: sym(tok)", 4101, "tok"},  // a token, but no rule
      {"a: sym(sec)", 4106, "sec"},  // a numbered rule is no literal list or sequence
      {"a: sym \"x\"", 4098, "x"},
      {"a: sym(\"x\" ident", 4100, "ident"},
      {"a: sym(\"x\",)", 4100, ")"},
      {"a: sym(1)", E_INVALIDARG, "1"},
      {"a: sym(lits x", 4099, "x"},
      {"a: sep(x)", 4098, "x"},
      {"a: sep(\"x\" \"y\")", 4099, "y"},
      {"a: ident(x", 4099, "x"},
      {"a: ident x", 4098, "x"},
      {"a: rep ident()", 4098, "ident"},
      {"a: frobnicate()", 4100, "frobnicate"},
      {"a: ident() ; ident()", 4100, ";"},
      {"a: (ident()) ident()", 4100, "ident"},  // grouping inside a sequence
      {"a ident()", E_INVALIDARG, "ident"},
      {": ident()", E_INVALIDARG, ":"},
      {"", E_INVALIDARG, ""},
      {"99999999999999999999: ident()", E_INVALIDARG, "99999999999999999999"},
      {"a: \"x\" \"y\"", 4100, "y"},
      {"a: sym('x)", 4100, "'x)"},  // the tokenizer's error
  };
  for (const auto& c : cases) {
    TRecordingParser p;
    int32_t n;
    p.RegisterToken("tok", n);
    p.RegisterToken("sec", n);  // token 1
    ASSERT_EQ(p.AddRule("1: ident()"), 0);
    ASSERT_EQ(p.AddRule("lits: \"a\""), 0);
    EXPECT_EQ(p.AddRule(c.text), c.code) << c.text;
    EXPECT_EQ(p.ErrorCode, c.code) << c.text;
    EXPECT_EQ(p.ErrorToken, c.token) << c.text;
  }
}

TEST(GrammarCompiler, ErrorTexts) {
  TRecordingParser p;
  std::string t;
  EXPECT_TRUE(p.ErrorText(4108, t));
  EXPECT_EQ(t, "Invalid IF statment!");
  EXPECT_TRUE(p.ErrorText(4103, t));
  EXPECT_EQ(t, "Unspecified syntax fault!");
  EXPECT_TRUE(p.ErrorText(4102, t));
  EXPECT_EQ(t, "");
  EXPECT_FALSE(p.ErrorText(4113, t));
  EXPECT_FALSE(p.ErrorText(0, t));
}

TEST(GrammarCompiler, TokenTable) {
  TRecordingParser p;
  int32_t a, b, i = -1;
  p.RegisterToken("x", a);
  p.RegisterToken("x", b);  // no look-up of an existing entry
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(p.FindToken("x", &i), 0);
  EXPECT_EQ(i, a);
  EXPECT_EQ(p.FindToken("X", &i), 4097);
  std::string t = "old";
  EXPECT_EQ(p.GetTokenText(b, t), S_OK);
  EXPECT_EQ(t, "x");
  EXPECT_EQ(p.GetTokenText(b + 1, t), E_INVALIDARG);
  EXPECT_EQ(t, "");
  EXPECT_EQ(p.GetTokenText(-1, t), E_INVALIDARG);
}

// Toy grammars: token 0 is the section keyword "go", rule "0:" its body.
struct MatchCase {
  std::string name;
  std::vector<std::string> rules;
  std::string source;
  int32_t result;
  int32_t errorCode;
  std::string errorToken;
  std::string log;  // the recorded actions, rule entries without their positions
};

std::string WithoutPositions(const std::string& log) {
  std::string r;
  bool skip = false;
  for (char c : log) {
    if (c == '@') skip = true;
    if (c == ' ') skip = false;
    if (!skip) r += c;
  }
  return r;
}

TEST(GrammarMatcher, ToyGrammars) {
  const std::vector<MatchCase> cases = {
      {"literal prefix", {R"~(kw: "do", "done")~", "0: sym(kw) ident()"}, "go done x", 4102, 0, "",
       "begin:go lit:do ident:x end:go"},
      {"literal list in sym", {R"~(0: sym("a", "b") sym("c"))~"}, "go bx cy", 4102, 0, "",
       "begin:go lit:b lit:c end:go"},
      {"literal eats a joined token", {R"~(0: sym(":=") ident())~"}, "go := x", 4102, 0, "",
       "begin:go lit::= ident:x end:go"},
      {"sep must equal", {R"~(0: sep(";") ident())~"}, "go ;; x", 4103, 4103, ";",
       "begin:go lit:;"},
      {"sep is no string", {R"~(0: sep(";") ident())~"}, "go ';' x", 4103, 4103, ";", "begin:go"},
      {"ident", {"0: ident() ident()"}, "go a 1", 4103, 4103, "1", "begin:go ident:a"},
      {"rep default terminator", {R"~(0: rep(ident()) sep(":"))~"}, "go a b c :", 4102, 0, "",
       "begin:go ident:a ident:b ident:c lit:: end:go"},
      {"rep needs its terminator", {"0: rep(ident())"}, "go a b ;", 4103, 4103, ";",
       "begin:go ident:a ident:b"},
      {"rep with terminator", {R"~(0: rep(ident(), sep(";")) sep(";"))~"}, "go a b ;", 4102, 0, "",
       "begin:go ident:a ident:b lit:; end:go"},
      {"rep terminator by symbol", {R"~(0: rep(validident(), sym("end")) sym("end"))~"}, "go a endless end", 4102,
       0, "", "begin:go check:a:2 vident:a check:endless:2 vident:endless lit:end end:go"},
      {"rep terminator never consumed", {R"~(0: rep(ident(), sep(";")))~"}, "go a ; b", 4103, 4103, ";",
       "begin:go ident:a end:go"},
      {"forward rule", {"r: forward", "0: sym(r) sep(\";\")", "r: ident() ident()"}, "go a b;", 4102, 0, "",
       "begin:go enter:r ident:a ident:b lit:; leave:r end:go"},
      {"self reference", {R"~(list: ident() [sep(",") sym(list)])~", R"~(0: sym(list) sep(";"))~"}, "go a, b, c;",
       4102, 0, "",
       // Each leave follows the rest of the sequence holding its reference.
       "begin:go enter:list ident:a lit:, enter:list ident:b lit:, enter:list ident:c leave:list leave:list "
       "lit:; leave:list end:go"},
      {"leave after the rest of the sequence", {"call: ident()", R"~(0: sym(call) sep(";"))~"}, "go f;", 4102, 0,
       "", "begin:go enter:call ident:f lit:; leave:call end:go"},
      {"leave of a failed rule", {"r: ident() ident()", R"~(0: or(sym(r), sep(";")))~"}, "go a ;", 4102, 0, "",
       "begin:go enter:r ident:a leave:r lit:; end:go"},
      {"nested or and optional",
       {R"~(0: or(sep(";"), [sep("-")] or(validnumber(), validstring()) sep(";")))~"}, "go - 'x';", 4102, 0, "",
       "begin:go lit:- str:x lit:; end:go"},
      {"optional may be absent", {R"~(0: [sep("-")] validnumber())~"}, "go 12", 4102, 0, "",
       "begin:go num:12 end:go"},
      {"block", {R"~(0: block(ident() sep(";")) ident())~"}, "go a; b", 4102, 0, "",
       "begin:go ident:a lit:; ident:b end:go"},
      {"empty element", {"0: _ ident()"}, "go a", 4102, 0, "", "begin:go ident:a end:go"},
      // An empty body answers the end of a sequence, which is no failure.
      {"empty body", {"0:"}, "go go", 4102, 0, "", "begin:go end:go begin:go end:go"},
      {"empty optional and block", {"0: [] block() ident()"}, "go a", 4102, 0, "", "begin:go ident:a end:go"},
      {"validident skips tokens and functions", {"0: validident() validident()"}, "go x go", 4103, 4103, "go",
       "begin:go check:x:2 vident:x"},
      // Names that share length and first letter with a token are names all the same.
      {"validident tells tokens of any length from names",
       {R"~(kw: "gone", "averyveryverylongkeywordofthirtyeightchars")~", R"~(0: rep(validident(), sep(";")) sep(";"))~"},
       "go gonx averyveryverylongkeywordofthirtyeightcharz averyveryverylongkeywordofthirtyeightchars ;", 4103, 4103,
       "averyveryverylongkeywordofthirtyeightchars",
       "begin:go check:gonx:2 vident:gonx check:averyveryverylongkeywordofthirtyeightcharz:2 "
       "vident:averyveryverylongkeywordofthirtyeightcharz"},
      {"validfunct", {"0: validfunct() validident()"}, "go f x", 4102, 0, "",
       "begin:go check:f:1 check:x:2 vident:x end:go"},
      {"validnumber", {"0: validnumber() validnumber() validnumber()"}, "go 1 1.5 $1F", 4102, 0, "",
       "begin:go num:1 num:1.5 num:$1F end:go"},
      {"refused action", {"0: ident()"}, "go no", 4103, 4103, "", "begin:go ident:no"},
      {"several sections", {"0: ident()"}, "go a go b", 4102, 0, "",
       "begin:go ident:a end:go begin:go ident:b end:go"},
      {"section keyword is case-sensitive", {"0: ident()"}, "Go a", 4101, 4101, "Go", ""},
      {"top-level token that is no name", {"0: ident()"}, "go a ;", 4103, 4103, ";", "begin:go ident:a end:go"},
      {"only comments", {"0: ident()"}, "{ x } // y\n(* z *)", 4102, 0, "", ""},
      {"empty text", {"0: ident()"}, "", 4102, 0, "", ""},
      {"comments between tokens", {"0: ident() ident()"}, "go { a } b (* x **) c", 4102, 0, "",
       "begin:go ident:b ident:c end:go"},
      {"bracket star comment", {"0: ident()"}, "go (*) b", 4102, 0, "", "begin:go ident:b end:go"},
      {"line comment at the end without a line break", {"0: ident()"}, "go a // the end", 4102, 0, "",
       "begin:go ident:a end:go"},
      {"line comment before the end", {"0: ident()"}, "go // x\n a", 4102, 0, "", "begin:go ident:a end:go"},
      {"unclosed block comment", {"0: ident()"}, "go a\n{ b", 4103, 4103, "{", "begin:go ident:a end:go"},
      {"unclosed bracket comment", {"0: ident()"}, "go a (* b", 4103, 4103, "(", "begin:go ident:a end:go"},
      {"tokenizer error", {"0: ident() ident()"}, "go a 'b\n", 4103, 4103, "'b", "begin:go ident:a"},
      {"tokenizer error at the first token", {"0: ident()"}, "'b\n", 4103, 4103, "", ""},
  };
  for (const auto& c : cases) {
    TRecordingParser p;
    int32_t n;
    p.RegisterToken("go", n);
    for (const auto& r : c.rules) ASSERT_EQ(p.AddRule(r), 0) << c.name << ": " << r;
    p.AddLineComment("//");
    p.AddBlockComment("{", "}");
    p.AddBlockComment("(*", "*)");
    p.Refuse = {"ident:no"};
    p.Functions = {"f"};
    EXPECT_EQ(p.Parse(c.source), c.result) << c.name;
    EXPECT_EQ(p.ErrorCode, c.errorCode) << c.name;
    if (c.errorCode != 0) {
      EXPECT_EQ(p.ErrorToken, c.errorToken) << c.name;
    }
    EXPECT_EQ(WithoutPositions(p.LogText()), c.log) << c.name;
  }
}

TEST(GrammarMatcher, IgnoredRuleEventsAreLeftOutAndNothingElse) {
  // "item" is ignored, "list" is not; the leaves of "list" keep their places.
  const std::vector<std::string> rules = {
      "item: ident()", R"~(list: sym(item) [sep(",") sym(list)])~", R"~(0: sym(list) sep(";"))~"};
  const std::string source = "go a, b; go c, d x";
  std::string logs[2];
  int32_t answers[2] = {0, 0};
  for (int ignore = 0; ignore < 2; ++ignore) {
    TRecordingParser p;
    int32_t n;
    p.RegisterToken("go", n);
    for (const auto& r : rules) ASSERT_EQ(p.AddRule(r), 0) << r;
    if (ignore) {
      int32_t item = -1;
      ASSERT_EQ(p.FindToken("item", &item), 0);
      p.IgnoreRuleEvents(item);
      p.IgnoreRuleEvents(-1);  // no token: nothing happens
      p.IgnoreRuleEvents(9999);
    }
    answers[ignore] = p.Parse(source);
    logs[ignore] = WithoutPositions(p.LogText());
  }
  EXPECT_EQ(answers[0], 4103);
  EXPECT_EQ(answers[1], answers[0]);
  std::string expected = logs[0];
  for (const std::string event : {"enter:item ", "leave:item "}) {
    for (size_t at; (at = expected.find(event)) != std::string::npos;) expected.erase(at, event.size());
  }
  EXPECT_NE(expected, logs[0]) << "the grammar enters item";
  EXPECT_EQ(logs[1], expected);
}

TEST(GrammarMatcher, ErrorPositionsAndLines) {
  TRecordingParser p;
  int32_t n;
  p.RegisterToken("go", n);
  ASSERT_EQ(p.AddRule("0: ident() sep(\";\")"), 0);
  p.AddBlockComment("{", "}");
  EXPECT_EQ(p.Parse("go a;\n\ngo b\n { x\n y"), 4103);
  EXPECT_EQ(p.ErrorToken, "{");
  EXPECT_EQ(p.ErrorPos, 13);
  EXPECT_EQ(p.ErrorLine, 4);
  // Rule entries carry the position and line of the token they start at.
  EXPECT_EQ(p.Parse("go a;"), 4102);
  TRecordingParser q;
  q.RegisterToken("go", n);
  ASSERT_EQ(q.AddRule("r: ident()"), 0);
  ASSERT_EQ(q.AddRule("0: sym(r)"), 0);
  EXPECT_EQ(q.Parse("go\n\n  x"), 4102);
  EXPECT_EQ(q.LogText(), "begin:go enter:r@6:3 ident:x leave:r end:go");
}

TEST(GrammarMatcher, ActionExceptions) {
  TRecordingParser p;
  int32_t n;
  p.RegisterToken("go", n);
  ASSERT_EQ(p.AddRule("0: sep(\";\")"), 0);
  p.ThrowInLiteral = true;
  EXPECT_EQ(p.Parse("go ;"), 4111);
  EXPECT_EQ(p.ErrorToken, "thrown");
  EXPECT_EQ(p.ErrorPos, 42);
  EXPECT_EQ(p.ErrorLine, 9);
  // The action places the fault too.
  EXPECT_EQ(p.FaultPos, 42);
  EXPECT_EQ(p.FaultLine, 9);
}

// The fault lies at the token taken last when the failing action acts on tokens
// already taken, or the text has ended; elsewhere at the current token, as the error.
TEST(GrammarMatcher, FaultPositions) {
  struct Case {
    const char* name;
    const char* rule;
    std::string text;
    std::string thrown;  // the action that raises
    int32_t code;
    int64_t faultPos;
    int32_t faultLine;
    std::string errorToken;
    int32_t errorLine;
  };
  const Case cases[] = {
      {"LeaveAfterItsSemicolon", R"(0: rep(sym(stmt), sep(".")) sep("."))", "go a;\n\n b;\n c.", "leave:stmt", 4103, 4,
       1, "b", 3},
      {"LeaveOfARuleThatFailed", R"(0: rep(sym(stmt), sep(".")) sep("."))", "go a\n b;", "leave:stmt", 4103, 6, 2,
       "b", 2},
      {"KeywordLiteral", R"(0: sym("do") ident())", "go do\n\n x", "lit:do@8", 4103, 3, 1, "x", 3},
      {"SeparatorAction", R"(0: ident() sep(";"))", "go a\n;", "lit:;@5", 4103, 5, 2, ";", 2},
      {"IdentAction", R"(0: ident() sep(";"))", "go a\n;", "ident:a", 4103, 3, 1, "a", 1},
      {"EndOfText", R"(0: ident() sep(";"))", "go a\n\n", "", 4103, 3, 1, "", 3},
      {"OnlyTheKeyword", R"(0: ident() sep(";"))", "go\n", "", 4103, 0, 1, "", 2},
  };
  for (const Case& c : cases) {
    TRecordingParser p;
    int32_t n;
    p.RegisterToken("go", n);
    ASSERT_EQ(p.AddRule(R"(stmt: ident() sep(";"))"), 0);
    ASSERT_EQ(p.AddRule(c.rule), 0) << c.name;
    if (!c.thrown.empty()) p.Throw = {c.thrown};
    EXPECT_EQ(p.Parse(c.text), c.code) << c.name;
    EXPECT_EQ(p.FaultPos, c.faultPos) << c.name;
    EXPECT_EQ(p.FaultLine, c.faultLine) << c.name;
    EXPECT_EQ(p.ErrorToken, c.errorToken) << c.name;
    EXPECT_EQ(p.ErrorLine, c.errorLine) << c.name;
  }
}

TEST(GrammarMatcher, SectionActionsThatFail) {
  for (const std::string refuse : {"begin:go", "end:go"}) {
    TRecordingParser p;
    int32_t n;
    p.RegisterToken("go", n);
    ASSERT_EQ(p.AddRule("0: ident()"), 0);
    p.Refuse = {refuse};
    EXPECT_EQ(p.Parse("go a"), 4103) << refuse;
  }
}

TEST(GrammarMatcher, DeepNestingStopsWithAnError) {
  TRecordingParser p;
  int32_t n;
  p.RegisterToken("go", n);
  ASSERT_EQ(p.AddRule(R"~(nest: sep("(") [sym(nest)] sep(")"))~"), 0);
  ASSERT_EQ(p.AddRule("0: sym(nest)"), 0);
  const auto nested = [](int depth) { return "go " + std::string(depth, '(') + std::string(depth, ')'); };
  // The innermost bracket still tries one reference deeper.
  EXPECT_EQ(p.Parse(nested(TGenericTokenParser::kMaxRuleDepth - 1)), 4102);
  EXPECT_EQ(p.ErrorCode, 0);
  EXPECT_EQ(p.Parse(nested(TGenericTokenParser::kMaxRuleDepth)), 4103);
  EXPECT_EQ(p.ErrorToken, ")");
  EXPECT_EQ(p.ErrorPos, 3 + TGenericTokenParser::kMaxRuleDepth);
  // The count starts again with every parse.
  EXPECT_EQ(p.Parse(nested(10)), 4102);
  EXPECT_EQ(p.Parse("go " + std::string(100000, '(')), 4103);
}

TEST(GrammarMatcher, ParseTimedMeasures) {
  TRecordingParser p;
  int32_t n;
  p.RegisterToken("go", n);
  ASSERT_EQ(p.AddRule("0: ident()"), 0);
  TMemoryStream s("go a");
  p.Elapsed = -1;
  EXPECT_EQ(p.ParseTimed(s), 4102);
  EXPECT_GE(p.Elapsed, 0.0);
  EXPECT_LT(p.Elapsed, 60.0);
}

// The script grammar itself, with actions that accept every name as a variable and
// the names in Functions as functions.
TEST(GrammarMatcher, ScriptGrammarReadings) {
  struct Case {
    std::string source;
    int32_t result;
  };
  const std::vector<Case> cases = {
      {"", 4102},
      {"// only a comment", 4102},
      {"function f(var a, b: string; c): integer; stdcall cdecl; begin end;", 4102},
      {"function f: integer; begin x := a - 1; end;", 4102},
      // "-1" is one number token that the operator "-" swallows whole; the grammar
      // takes the statement, the compiler's expression text is what fails.
      {"function f: integer; begin x := a-1; end;", 4102},
      {"function f: integer; beginning x := 1; end;", 4102},
      {"function f: integer; begin x := 1; endless", 4103},
      {"function f: integer; begin if (a > 1) then begin g(); end else begin exit; end; end;", 4102},
      {"function f: integer; begin while (a < 3) do begin break; end; end;", 4102},
      {"function f: integer; begin g(1, 'x', h(2)); end;", 4102},
      {"const pi2 = pi * 2; function f: integer; begin end;", 4102},
      {"const x = 1; uses y;", 4103},
      {"uses a, b; function f: integer; begin end;", 4102},
      {"Function f: integer; begin end;", 4101},
      {"function f: integer; begin end; // last line, no line break", 4102},
  };
  for (const auto& c : cases) {
    TRecordingParser p;
    RegisterScriptLanguage(p);
    p.Functions = {"g", "h"};
    EXPECT_EQ(p.Parse(c.source), c.result) << c.source;
  }
}

}  // namespace

namespace {

const char* const kValidScripts[] = {
    "uses lib1, lib2;\n"
    "const pi2 = pi * 2; two = 2;\n"
    "function add(var a, b: double; c): double; stdcall;\n"
    "begin\n"
    "  result := a + b * (c - 1); // the sum\n"
    "  s := 'it''s' + #13#10;\n"
    "  if (a > 1) then begin g(a, 'x'); end else if (b < 2) then begin exit; end;\n"
    "  while (c <> 0) do begin c := c - 1; if (c = 5) then begin break; end; end;\n"
    "end;\n",
    "function main: integer;\n{ block\n comment }\nbegin\n  (* another *) x := h(1, h(2, 3)) / $1F;\nend;\n",
};

// Hostile texts end in an error code, never in a crash or a hang.
TEST(GrammarMatcher, HostileSources) {
  const std::vector<std::string> texts = {
      "function f: integer; begin x := " + std::string(100000, '(') + "1; end;",
      "function f: integer; begin x := " + [] {
        std::string s;
        for (int i = 0; i < 40000; ++i) s += "g(";
        return s;
      }() + "1; end;",
      "function f: integer; begin x := 1" + [] {
        std::string s;
        while (s.size() < (1u << 20)) s += " + 1";
        return s;
      }() + "; end;",
      std::string("function f: integer;\0begin\0x := 1;\0end;", 38),
      "function \xff\xfe: integer; begin x := '\xc3\x28'; end;",
      "function f: integer; begin x := 'unclosed\nend;",
      "function f: integer; begin { unclosed comment\n x := 1; end;",
      "function f: integer; begin (* unclosed comment\n x := 1; end;",
      "function f: integer; begin x := #99999999999; end;",
      std::string(200000, '{'),
      std::string(5000, ';') + "\n",
  };
  for (const auto& t : texts) {
    TRecordingParser p;
    RegisterScriptLanguage(p);
    p.Functions = {"g", "h"};
    TMemoryStream s(t);
    const int32_t r = p.ParseTimed(s);
    EXPECT_NE(r, 4102) << t.substr(0, 60);
    EXPECT_NE(p.ErrorCode, 0) << t.substr(0, 60);
  }
}

TEST(GrammarMatcher, RandomMutationsOfValidScripts) {
  for (const char* valid : kValidScripts) {
    TRecordingParser p;
    RegisterScriptLanguage(p);
    p.Functions = {"g", "h"};
    ASSERT_EQ(p.Parse(valid), 4102) << valid;
    ASSERT_EQ(p.ErrorCode, 0);
  }
  static const char kAlphabet[] = "();:=,'#${}*/+-<>[]_ \n\r\t\x00\x80\xff" "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  uint32_t seed = static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed()) * 2654435761u + 1;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int run = 0; run < 400; ++run) {
    std::string t = kValidScripts[run % 2];
    const int edits = 1 + static_cast<int>(next() % 8);
    for (int e = 0; e < edits && !t.empty(); ++e) {
      const size_t at = next() % t.size();
      const char c = alphabet[next() % alphabet.size()];
      switch (next() % 4) {
        case 0: t[at] = c; break;
        case 1: t.insert(at, 1, c); break;
        case 2: t.erase(at, 1 + next() % 5); break;
        default: t.insert(at, t.substr(next() % t.size(), next() % 40)); break;
      }
    }
    TRecordingParser p;
    RegisterScriptLanguage(p);
    p.Functions = {"g", "h"};
    TMemoryStream s(t);
    const int32_t r = p.ParseTimed(s);
    // Every run ends: the end of the text or an error with its code.
    EXPECT_TRUE(r == 4102 || (r >= 4097 && r <= 4131)) << r << " for " << testing::PrintToString(t);
    EXPECT_LT(p.Elapsed, 30.0) << testing::PrintToString(t);
  }
}

}  // namespace
