// The script compiler's grammar and semantic actions.
#include "uParserPascal.h"

#include "uKLTString.h"

namespace {

using namespace std::string_view_literals;

}  // namespace

// Later rules refer to earlier ones; "call" and "whileloop" are declared before their
// first use. The texts are kept exactly as the language was defined, blanks included.
const char* const TPascalParser::kRuleTexts[24] = {
    "reftype: \"const\", \"var\", \"out\"",
    "anytype: \"integer\", \"double\", \"string\"",
    "callconv: \"stdcall\", \"savecall\", \"pascal\", \"register\", \"cdecl\"",
    "blockstart: \"begin\"",
    "blockend: \"end\"",
    "anyvalue: or(validnumber(), validstring(), validident())",
    "bracket: or(sym(\"(\"),sym(\")\"))",
    "operator: \"+\", \"-\", \"*\", \"/\", \"=\", \"<>\", \"<=\", \"<\", \">=\", \">\", \"or\", \"and\", \"xor\", \"not\"",
    "break: sym(\"break\") sep(\";\") ",
    "exit: sym(\"exit\") sep(\";\") ",
    "call: forward",
    "valueorcall: or(validnumber(), validstring(), validident(), sym(call))",
    "expression: or( sym(valueorcall), sym(\"(\") sym(valueorcall) [sym(bracket)] ) [ rep( sym(operator) or( sym(valueorcall), sym(\"(\") sym(valueorcall) [sym(bracket)] ) [sym(bracket)], sep(\";\")) ]",
    "call: (validfunct()[ sym(\"(\") [ sym(expression) [ rep( sep(\",\") sym(expression), sep(\")\") ) ] ] sym(\")\") ])",
    "fncall: sym(call) sep(\";\")",
    "varassign: validident() sym(\":=\") sym(expression) sep(\";\")",
    "constassign: validident() sym(\"=\") sym(expression) sep(\";\")",
    "ifexpression: or( sym(valueorcall), sym(\"(\") sym(valueorcall) [sym(\")\")] ) [ rep( sym(operator) or( sym(valueorcall) [sym(\")\")], sym(\"(\") sym(valueorcall) [sym(\")\")] ), sym(\"then\")) ]",
    "whileloop: forward",
    "ifselect: sym(\"if\") sym(\"(\") sym(ifexpression) [sym(\")\")] sym(\"then\") sym(blockstart) rep( or(sym(varassign),sym(fncall),sym(ifselect),sym(whileloop),sym(break),sym(exit)),      sym(blockend) )sym(blockend) or(sep(\";\"), sym(\"else\") or(sym(blockstart) rep( or(sym(varassign),sym(fncall),sym(ifselect),sym(whileloop),sym(break),sym(exit)),      sym(blockend) )sym(blockend) or(sep(\";\"),sym(\"else\") sym(ifselect)), sym(ifselect)))",
    "whileloop: sym(\"while\") sym(\"(\") sym(ifexpression) [sym(\")\")] sym(\"do\") sym(blockstart) rep( or(sym(varassign),sym(fncall),sym(ifselect),sym(whileloop),sym(break),sym(exit)),      sym(blockend) )sym(blockend) sep(\";\")",
    "0: (ident()[ sym(\"(\")    [ block(       rep([sym(reftype)]           ident() [rep( sep(\",\") ident(), sep(\":\"))] [sep(\":\") sym(anytype)] [sep(\";\")]          )   ]  )  sym(\")\") ]sep(\":\") sym(anytype) sep(\";\") [ rep(sym(callconv) , sep(\";\")) sep(\";\") ] sym(blockstart) rep( or(sym(varassign),sym(fncall),sym(ifselect),sym(whileloop),sym(exit)),      sym(blockend) )sym(blockend) sep(\";\"))",
    "1: (rep( sym(constassign),      sym(\"function\") ))",
    "2: ident() rep( sep(\",\") ident(), sep(\";\")) sep(\";\")",
};

// The section keywords are registered first, then every rule text is compiled in order. Each token
// that names one of the six listed rules gets its kind, and every other token is set to ignore
// rule events, so enter and leave actions arrive only for those six rules.
TPascalParser::TPascalParser() {
  int32_t number = 0;
  RegisterToken("function", number);
  RegisterToken("const", number);
  RegisterToken("uses", number);
  for (const char* rule : kRuleTexts) m_ruleResults.push_back(AddRule(rule));
  const std::pair<std::string_view, TRuleKind> kinds[] = {
      {"constassign", TRuleKind::ConstAssign}, {"varassign", TRuleKind::VarAssign}, {"fncall", TRuleKind::FnCall},
      {"call", TRuleKind::Call},               {"ifselect", TRuleKind::IfSelect},   {"whileloop", TRuleKind::WhileLoop},
  };
  // Sized only after all rules are added, so every token number that AddRule created has a slot; a
  // name that FindToken cannot find stays None.
  m_ruleKinds.assign(static_cast<size_t>(TokenCount()), TRuleKind::None);
  for (const auto& [name, kind] : kinds) {
    int32_t token = -1;
    if (FindToken(name, &token) == 0) m_ruleKinds[static_cast<size_t>(token)] = kind;
  }
  for (int32_t token = 0; token < TokenCount(); ++token)
    if (m_ruleKinds[static_cast<size_t>(token)] == TRuleKind::None) IgnoreRuleEvents(token);
  AddLineComment("//");
  AddBlockComment("{", "}");
  AddBlockComment("(*", "*)");
}

TPascalParser::~TPascalParser() = default;

// Without a machine this returns 4104 and the base parse never runs.
int32_t TPascalParser::ParseTimed(TStream& stream) {
  if (!Machine) return 4104;
  return TGenericTokenParser::ParseTimed(stream);
}

int32_t TPascalParser::ParseStream(TStream& stream) {
  // Between two parses the machine's functions may have been cleared.
  ForgetLookups();
  return TGenericTokenParser::ParseStream(stream);
}

// ---------------------------------------------------------------------------------------
// Expression steps

void TPascalParser::OpenExpression() {
  // A nested call only raises the depth of the open expression, so at most one expression element
  // is on top of the stack at a time.
  if (auto* e = Elements.CurrentAs<TElementEXPRESSION>())
    e->IncDepth();
  else
    Elements.Push<TElementEXPRESSION>(*this);
}

// Mirrors OpenExpression: only the outermost level is finished and popped. When the current
// element is not an expression, nothing happens.
void TPascalParser::CloseExpression() {
  auto* e = Elements.CurrentAs<TElementEXPRESSION>();
  if (!e) return;
  if (e->IsOutermost()) {
    e->Finish();
    Elements.PopElement();
  } else {
    e->DecDepth();
  }
}

// Text is appended only while an expression is the current element; otherwise it is silently
// dropped.
void TPascalParser::AppendToExpression(std::string_view piece, std::string_view token, std::string_view tail) {
  if (auto* e = Elements.CurrentAs<TElementEXPRESSION>()) AppendElementText(*this, e->Text, piece, token, tail);
}

// After the outermost condition is popped, the if or while that owns it must be the current
// element, or the parse fails with 4103 and the keyword. Only then is the conditional or loop jump
// emitted. A nested level is just decremented.
template <class T>
void TPascalParser::CloseCondition(T* owner, const std::string& text) {
  auto* e = Elements.CurrentAs<TElementEXPRESSION>();
  if (!e) return;
  if (e->IsOutermost()) {
    e->Finish();
    Elements.PopElement();
    if (Elements.Current != owner) Fail(4103, text);
    if constexpr (std::is_same_v<T, TElementIF>)
      owner->EmitCondJump();
    else
      owner->EmitLoopJump();
  } else {
    e->DecDepth();
  }
}

// ---------------------------------------------------------------------------------------
// Actions

int32_t TPascalParser::OnSectionBegin(const std::string& keyword, TGrammarNode*, int32_t&) {
  // "const" pushes nothing here, because each constant assignment pushes its own element when its
  // rule is entered.
  if (keyword == "function")
    Elements.Push<TElementFN>(*this);
  else if (keyword == "uses")
    Elements.Push<TElementUSESCLAUSE>(*this);
  return 0;
}

// The top element must match the keyword being closed, or the parse fails with 4109 for a function
// and 4112 for a uses clause.
int32_t TPascalParser::OnSectionEnd(const std::string& keyword, TGrammarNode*, int32_t&) {
  if (keyword == "function") {
    if (!Elements.CurrentIs<TElementFN>()) Fail(4109, {});
    Elements.Current->Finish();
    Elements.PopElement();
  } else if (keyword == "uses") {
    if (!Elements.CurrentIs<TElementUSESCLAUSE>()) Fail(4112, {});
    Elements.Current->Finish();
    Elements.PopElement();
  }
  return 0;
}

// Fast path: when ruleName is the very string the token table holds for B, the comparison is by
// address and the kind is indexed directly. Any other name goes through FindToken, and an unknown
// or out-of-range token gives None.
TPascalParser::TRuleKind TPascalParser::RuleKindOf(const std::string& ruleName, const TGrammarNode* node) const {
  // The matcher hands over the token text of B itself; a name from elsewhere is looked up.
  if (node && node->B < m_ruleKinds.size() && &TokenTextOf(node->B) == &ruleName) return m_ruleKinds[node->B];
  int32_t token = -1;
  if (FindToken(ruleName, &token) != 0 || static_cast<size_t>(token) >= m_ruleKinds.size()) return TRuleKind::None;
  return m_ruleKinds[static_cast<size_t>(token)];
}

int32_t TPascalParser::OnRuleEnter(const std::string& ruleName, TGrammarNode* node, int32_t, int64_t pos,
                                   int32_t line) {
  const TRuleKind kind = RuleKindOf(ruleName, node);
  if (kind == TRuleKind::None) return 0;
  // Constant assignments are handled even outside a function; every other kind needs an open
  // function element.
  if (kind == TRuleKind::ConstAssign) {
    Elements.CurPos = pos;
    Elements.CurLine = line;
    Elements.Push<TElementCONSTASSIGN>(*this);
    return 0;
  }
  TElementFN* fn = Fn();
  if (!fn) return 0;
  switch (kind) {
    case TRuleKind::VarAssign:
      fn->Flags |= fnInAssign;
      OpenExpression();
      // Only an outermost expression is marked as an assignment; an assignment nested in an open
      // expression only deepens it.
      if (auto* e = Elements.CurrentAs<TElementEXPRESSION>(); e && e->IsOutermost()) e->Assignment = true;
      break;
    case TRuleKind::FnCall:
      break;
    case TRuleKind::Call:
      // Inside an if condition, a call adds to the condition's expression that "(" opened rather
      // than opening its own.
      if (!Elements.ElementHasFlag<TElementIF>(ifCondition)) OpenExpression();
      break;
    case TRuleKind::IfSelect:
      Elements.Push<TElementIF>(*this);
      break;
    case TRuleKind::WhileLoop:
      Elements.Push<TElementWHILE>(*this);
      break;
    default:
      return 0;
  }
  Elements.CurPos = pos;
  Elements.CurLine = line;
  return 0;
}

// Mirrors OnRuleEnter. A mismatched top element fails with 4111 for a constant, 4108 for an if and
// 4110 for a while.
int32_t TPascalParser::OnRuleLeave(const std::string& ruleName, TGrammarNode* node, int32_t) {
  const TRuleKind kind = RuleKindOf(ruleName, node);
  if (kind == TRuleKind::None) return 0;
  if (kind == TRuleKind::ConstAssign) {
    if (!Elements.CurrentIs<TElementCONSTASSIGN>()) Fail(4111, {});
    Elements.Current->Finish();
    Elements.PopElement();
    return 0;
  }
  TElementFN* fn = Fn();
  if (!fn) return 0;
  switch (kind) {
    case TRuleKind::VarAssign:
      // Clearing this flag ends the stretch in which OnValidIdent declares unknown names as
      // globals.
      fn->Flags &= ~fnInAssign;
      CloseExpression();
      break;
    case TRuleKind::Call:
      if (!Elements.ElementHasFlag<TElementIF>(ifCondition)) CloseExpression();
      break;
    case TRuleKind::IfSelect:
      if (!Elements.CurrentIs<TElementIF>()) Fail(4108, {});
      Elements.Current->Finish();
      Elements.PopElement();
      break;
    case TRuleKind::WhileLoop:
      if (!Elements.CurrentIs<TElementWHILE>()) Fail(4110, {});
      Elements.Current->Finish();
      Elements.PopElement();
      break;
    default:
      break;
  }
  return 0;
}

// In a uses clause each name is appended with "," as its separator. In a function, the first
// identifier becomes the function's name, and identifiers between its "(" and ")" become
// parameters.
int32_t TPascalParser::OnIdent(const std::string& text, TGrammarNode*, int32_t) {
  if (auto* u = Elements.CurrentAs<TElementUSESCLAUSE>()) {
    AppendElementText(*this, u->Text, text, text, ",");
    return 0;
  }
  TElementFN* fn = Fn();
  if (!fn) return 0;
  if (!(fn->Flags & fnNamed)) {
    fn->Flags |= fnNamed;
    // A name that is taken already is refused here.
    TFunction* f = nullptr;
    // Fails with 4103 both when AddFunction does not return S_OK and when it yields no function.
    if (Machine->Functions.AddFunction(text, 1, f) != S_OK || !f) Fail(4103, text);
    fn->Func = f;
  } else if ((fn->Flags & fnParamsOpen) && !(fn->Flags & fnParamsClosed) && fn->Func) {
    fn->Func->Params.AddVariable(text, 13);
  }
  return 0;
}

int32_t TPascalParser::OnLiteral(const std::string& literal, TGrammarNode*, int32_t, int64_t pos, int32_t line) {
  const std::string_view text = literal;
  if (Elements.CurrentIs<TElementUSESCLAUSE>()) {
    // A uses clause enters no rule: its errors are placed at its separators.
    Elements.CurPos = pos;
    Elements.CurLine = line;
    return 0;
  }
  if (auto* c = Elements.CurrentAs<TElementCONSTASSIGN>()) {
    AppendElementText(*this, c->Text, text, text, " ");
    return 0;
  }
  TElementFN* fn = Fn();
  if (!fn) return 0;
  TElementIF* ifEl = Elements.FindLastElement<TElementIF>();
  TElementWHILE* wh = Elements.FindLastElement<TElementWHILE>();
  // Header flags change only outside any if or while: the first "(" opens the parameter list, ")"
  // closes it, and "begin" marks the body.
  if ((fn->Flags & fnNamed) && !ifEl && !wh) {
    if (text == "("sv && !(fn->Flags & fnParamsOpen))
      fn->Flags |= fnParamsOpen;
    else if (text == ")"sv && (fn->Flags & fnParamsOpen))
      fn->Flags |= fnParamsClosed;
    else if (text == "begin"sv)
      fn->Flags |= fnBody;
  }
  if (ifEl) {
    // In an if, "(" before the condition opens its expression, and "then" closes it and emits the
    // jump. "else" starts the else branch only while the if itself is the current element.
    if (text == "("sv && !(ifEl->Flags & (ifCondition | ifThen))) {
      ifEl->Flags |= ifCondition;
      OpenExpression();
    } else if (text == "then"sv && (ifEl->Flags & ifCondition)) {
      CloseCondition(ifEl, literal);
      ifEl->Flags &= ~ifCondition;
      ifEl->Flags |= ifThen;
    } else if (text == "else"sv && (ifEl->Flags & ifThen)) {
      if (Elements.Current == ifEl) ifEl->BeginElse();
    }
  }
  if (wh) {
    // A while works the same way, with "do" closing the condition. A "break" in the loop body
    // registers a jump with the loop.
    if (text == "("sv && !(wh->Flags & (whCondition | whBody))) {
      wh->Flags |= whCondition;
      OpenExpression();
    } else if (text == "do"sv && (wh->Flags & whCondition)) {
      CloseCondition(wh, literal);
      wh->Flags &= ~whCondition;
      wh->Flags |= whBody;
    } else if (text == "break"sv && (wh->Flags & whBody)) {
      wh->AddBreak();
    }
  }
  // A break with no loop to leave would be dropped without a trace.
  if (text == "break"sv && !(wh && (wh->Flags & whBody))) Fail(4103, literal);
  // An "exit" anywhere in the function is recorded on the function element.
  if (text == "exit"sv) fn->AddExit();
  // Inside an expression "," is written as "; " and "=" as "== ", so "a = 1" becomes "a == 1"; any
  // other literal is copied with a trailing blank.
  if (Elements.CurrentIs<TElementEXPRESSION>()) {
    if (text == ","sv)
      AppendToExpression("; ", text);
    else if (text == "="sv)
      AppendToExpression("== ", text);
    else
      AppendToExpression(text, text, " ");
  }
  return 0;
}

int32_t TPascalParser::OnValidIdent(const std::string& text, int32_t) {
  // In a constant, an existing global is accepted only when its Flags are 0 and refused otherwise;
  // a new name is added as a global with Flags 0.
  if (auto* c = Elements.CurrentAs<TElementCONSTASSIGN>()) {
    int32_t answer = 0;
    if (TVariable* v = Global(text)) {
      answer = v->Flags == 0 ? 0 : 1;
    } else {
      TVariable* nv = Machine->Globals.AddVariable(text, 13);
      nv->Flags = 0;
    }
    AppendElementText(*this, c->Text, text, text, " ");
    return answer;
  }
  TElementFN* fn = Fn();
  // Outside a function body, or before the function is named, every identifier is refused.
  if (!fn || !(fn->Flags & fnBody) || !fn->Func) return 1;
  int32_t answer = 1;
  // Accepted: "result", the function's own name (ASCII case ignored), a parameter or a known
  // global. An unknown name is declared as a global only inside an assignment; otherwise it is
  // refused and nothing is appended.
  if (SameTextAscii(text, "result") || SameTextAscii(text, fn->Func->Name) || ParamIndex(*fn->Func, text) >= 0 ||
      GlobalIndex(text) >= 0) {
    answer = 0;
  } else if (fn->Flags & fnInAssign) {
    Machine->Globals.AddVariable(text, 13);
    answer = 0;
  }
  if (answer == 0) AppendToExpression(text, text, " ");
  return answer;
}

int32_t TPascalParser::OnValidNumber(const std::string& text, int32_t) {
  auto* c = Elements.CurrentAs<TElementCONSTASSIGN>();
  const bool inExpression = !c && Fn() && Elements.CurrentIs<TElementEXPRESSION>();
  if (!c && !inExpression) return 0;
  std::string piece;
  // Hex becomes decimal text: "$1F" gives "31 ". A decimal point becomes a comma ("1.5" gives
  // "1,5"), and the blank is added here only for constants.
  if (!text.empty() && text[0] == '$') {
    piece = std::to_string(static_cast<uint32_t>(HexToInt(text, true))) + " ";
  } else {
    piece = text;
    for (char& ch : piece)
      if (ch == '.') ch = ',';
    if (c) piece += ' ';
  }
  if (c)
    AppendElementText(*this, c->Text, piece, text);
  else
    AppendToExpression(piece, text);
  return 0;
}

int32_t TPascalParser::OnValidString(const std::string& text, int32_t) {
  // The quoted text goes to a constant or, inside a function, to the open expression; anywhere
  // else it is dropped.
  const std::string piece = Quote(text, '"', true) + " ";
  if (auto* c = Elements.CurrentAs<TElementCONSTASSIGN>())
    AppendElementText(*this, c->Text, piece, text);
  else if (Fn())
    AppendToExpression(piece, text);
  return 0;
}

int32_t TPascalParser::CheckName(const std::string& text, int32_t kind, int32_t) {
  // A name is a function if it is already known or, when libraries are loaded and
  // ProbeExternalFunction finds it, after it is added as an external function. Any other name is
  // answered with 1.
  bool isFunction = FunctionIndex(text) >= 0;
  if (!isFunction && Machine->Libraries.Count() > 0 && Machine->Functions.ProbeExternalFunction(text) == S_OK) {
    isFunction = true;
    TFunction* f = nullptr;
    Machine->Functions.AddExternalFunction("", text, f);
  }
  if (!isFunction) return 1;
  if (kind & 1) {
    // A constant is computed here and now; it cannot call anything.
    if (Elements.CurrentIs<TElementCONSTASSIGN>()) Fail(4103, text);
    if (Fn()) AppendToExpression(text, text, " ");
  }
  return 0;
}
