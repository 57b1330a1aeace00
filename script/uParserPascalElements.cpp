// The script compiler's elements: jumps, expressions, constants and uses clauses.
#include "uParserPascalElements.h"

#include "uKLTString.h"
#include "uParserGeneric.h"

namespace {

// The first ":=" outside a string.
size_t FindAssign(std::string_view t) {
  // The quote flag toggles on each double quote, so a ":=" inside a string is skipped: in s :=
  // "a:=b" the answer is 2. The loop stops one short of the end because it reads two characters at
  // a time.
  bool quoted = false;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i] == '"')
      quoted = !quoted;
    else if (!quoted && t[i] == ':' && t[i + 1] == '=')
      return i;
  }
  return std::string::npos;
}

// Names are short: a loop of byte tests is cheaper than a call.
bool SameName(std::string_view a, std::string_view b) {
  // Different lengths answer at once, before any byte is read.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

std::string_view TrimElementText(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == ';')) --n;
  return text.substr(0, n);
}

void AppendElementText(TCompileState& parser, std::string& text, std::string_view piece, std::string_view token,
                       std::string_view tail) {
  // The size is checked before anything is appended, so a text never passes kElementTextMax. With
  // 1000 characters held, a 20-character piece and a 4-character tail make 1024 and fail. Fail
  // throws, so nothing is appended after a failure.
  if (text.size() + piece.size() + tail.size() > kElementTextMax) parser.Fail(4103, std::string(token));
  text.append(piece);
  text.append(tail);
}

// ---------------------------------------------------------------------------------------
// TCompileState

void TCompileState::Fail(int32_t code, std::string token) const {
  // The exception carries the position and line the element stack last recorded, not the location
  // of the token itself.
  throw ParseException(code, std::move(token), Elements.CurPos, Elements.CurLine);
}

template <class Lookup>
int32_t TCompileState::Remembered(const void* list, int32_t count, std::string_view name, Lookup lookup) const {
  // Names are asked for again and again: by the grammar, the evaluator and the code.
  uint32_t h = 2166136261u ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(list) >> 4);
  for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  // The slot index is masked with size minus one, which relies on the table size being a power of
  // two (512).
  TLookupAnswer& a = m_answers[(h ^ (h >> 9)) & (m_answers.size() - 1)];
  // A hit needs the same list, the same name and an unchanged count. Adding an item changes the
  // count, so an answer given when a list held 3 items is asked again once it holds 4.
  if (a.List == list && a.Count == count && SameName(a.Name, name)) return a.Index;
  // On a miss the slot is overwritten whatever it held, so two names that collide simply replace
  // each other.
  const int32_t i = lookup();
  a.Name.assign(name);
  a.Index = i;
  a.Count = count;
  a.List = list;
  return i;
}

int32_t TCompileState::FunctionIndex(std::string_view name) const {
  const TFunctions& list = Machine->Functions;
  return Remembered(&list, list.Count(), name, [&] {
    int32_t i = -1;
    // The lambda starts at -1 so an unfound name answers -1 whatever IndexOfFunction leaves in i.
    list.IndexOfFunction(name, &i);
    return i;
  });
}

int32_t TCompileState::GlobalIndex(std::string_view name) const {
  const TVariables& list = Machine->Globals;
  return Remembered(&list, list.ItemCount(), name, [&] { return list.IndexOfName(name); });
}

TVariable* TCompileState::Global(std::string_view name) const {
  const int32_t i = GlobalIndex(name);
  // Global is the same lookup as GlobalIndex, turned into a pointer or null.
  return i < 0 ? nullptr : Machine->Globals.Item(i);
}

int32_t TCompileState::ParamIndex(const TFunction& fn, std::string_view name) const {
  const TVariables& list = fn.Params;
  return Remembered(&list, list.ItemCount(), name, [&] { return list.IndexOfName(name); });
}

void TCompileState::ForgetLookups() const {
  // A count of -1 never equals a real list count, so every remembered answer misses after this.
  for (TLookupAnswer& a : m_answers) a.Count = -1;
}

void TCompileState::PrepareEvaluator(std::string_view text) {
  TMathEvalParser& ev = *Evaluator;
  // The hooks are installed again when the evaluator object changed or its function hook was
  // cleared.
  if (m_hooked != &ev || !ev.OnIsFunction) InstallHooks(ev);
  ev.AutoDeclare = true;
  // A tree parsed before a function was added may read its name as a variable.
  if (m_parsedWithFunctions != Machine->Functions.Count()) {
    ev.ResetScanner();
    m_parsedWithFunctions = Machine->Functions.Count();
  }
  ev.ParseText(text);
}

void TCompileState::InstallHooks(TMathEvalParser& ev) {
  m_hooked = &ev;
  // The token text is passed on by reference, so IsFunctionName can rewrite it to the function's
  // stored spelling.
  ev.OnIsFunction = [this](const std::string&, int32_t&, std::string& tokenText) {
    return IsFunctionName(*this, tokenText);
  };
  ev.OnCallFunction = [this](TMepNode* node, TMepNode*, TMepNode*, int32_t& err, int32_t& pos, TMathEvalParser&,
                             const TMepWalker&, Variant&) {
    // Reached only when the evaluator computes a value itself: a constant calls nothing.
    err = 13;
    pos = node ? node->Pos : pos;
  };
  ev.OnIsOperator = [](const std::string&, int32_t&, std::string& tokenText) { return IsOperatorWord(tokenText); };
  ev.OnApplyOperator = [](TMepNode* node, TMepNode*, TMepNode*, int32_t& err, int32_t& pos, TMathEvalParser&,
                          const TMepWalker&, Variant&) {
    // Operators, like calls, are never computed by the evaluator here: GenerateCode emits them
    // instead.
    err = 11;
    pos = node ? node->Pos : pos;
  };
}

// ---------------------------------------------------------------------------------------
// TElement

TFunction* TElement::CurrentFunction() const {
  // FindLastElement returns the innermost open function element, so code always goes to the
  // function enclosing the construct.
  TElementFN* fn = Owner->Elements.FindLastElement<TElementFN>();
  return fn ? fn->Func : nullptr;
}

TInstruction* TElement::Emit(uint8_t opcode) {
  TFunction* f = CurrentFunction();
  // Code outside any function fails with 4103, and Fail does not return.
  if (!f) Owner->Fail(4103, {});
  TInstruction* in = nullptr;
  f->AddInstruction(opcode, Owner->Elements.CurLine, in);
  return in;
}

void TElement::PointAt(TInstruction* jump, TInstruction* target, int32_t code, const char* message) {
  TFunction* f = CurrentFunction();
  int32_t pos = -1;
  if (f) {
    // The target is usually the instruction just appended.
    const auto& c = f->Code();
    // Checking the last instruction first avoids a search in the usual case, where the target has
    // just been emitted.
    if (!c.empty() && c.back() == target)
      pos = static_cast<int32_t>(c.size()) - 1;
    else if (f->IndexOfInstruction(target, &pos) != S_OK)
      pos = -1;
  }
  // An unfound target fails with the caller's code and message instead of leaving the jump at -1.
  if (pos < 0) Owner->Fail(code, message);
  jump->Operand = pos;
}

// ---------------------------------------------------------------------------------------
// Function, if, while

void TElementFN::AddExit() {
  TInstruction* j = Emit(opJMP);
  // The operand stays -1 until Finish patches every exit jump to the NOP that follows the body.
  j->Operand = -1;
  ExitJumps.push_back(j);
}

void TElementFN::Finish() {
  // A function with no exits gets no trailing NOP.
  if (ExitJumps.empty()) return;
  TInstruction* nop = Emit(opNOP);
  for (TInstruction* j : ExitJumps) PointAt(j, nop, 4131, "EXIT jumploc not found!");
  ExitJumps.clear();
}

void TElementIF::EmitCondJump() {
  CondJump = Emit(opJMPS);
  CondJump->Operand = -1;
}

void TElementIF::BeginElse() {
  // The jump over the else part is emitted before Finish, so the condition's jump lands after it,
  // at the else branch's first instruction.
  TInstruction* j = Emit(opJMP);
  j->Operand = -1;
  Finish();
  // ElseJump is set only after Finish, so that Finish does not patch it too early; the closing
  // Finish of the if patches it.
  ElseJump = j;
}

void TElementIF::Finish() {
  // Each jump gets its own NOP as a target and is cleared once patched, so a second Finish emits
  // nothing.
  if (CondJump) {
    TInstruction* nop = Emit(opNOP);
    PointAt(CondJump, nop, 4128, "IF jumploc not found!");
    CondJump = nullptr;
  }
  if (ElseJump) {
    TInstruction* nop = Emit(opNOP);
    PointAt(ElseJump, nop, 4128, "IF jumploc not found!");
    ElseJump = nullptr;
  }
}

void TElementWHILE::Init(TCompileState& parser) {
  TElement::Init(parser);
  TFunction* f = CurrentFunction();
  // The loop start is the last instruction before the loop. With no code yet LoopStart stays null,
  // and the back jump then goes to position 0.
  if (f && !f->Code().empty()) {
    LoopStart = f->Code().back();
    LoopStartPos = static_cast<int32_t>(f->Code().size()) - 1;
  }
}

void TElementWHILE::EmitLoopJump() {
  CondJump = Emit(opJMPS);
  CondJump->Operand = -1;
}

void TElementWHILE::AddBreak() {
  TInstruction* j = Emit(opJMP);
  j->Operand = -1;
  BreakJumps.push_back(j);
}

void TElementWHILE::Finish() {
  // A loop whose condition jump was never emitted generates no code at all.
  if (!CondJump) return;
  int32_t first = 0;
  if (LoopStart) {
    TFunction* f = CurrentFunction();
    int32_t pos = -1;
    if (f) {
      const auto& c = f->Code();
      // The remembered position is trusted only while the same instruction is still there;
      // otherwise the function is searched.
      if (LoopStartPos >= 0 && LoopStartPos < static_cast<int32_t>(c.size()) && c[LoopStartPos] == LoopStart)
        pos = LoopStartPos;
      else if (f->IndexOfInstruction(LoopStart, &pos) != S_OK)
        pos = -1;
    }
    if (pos < 0) Owner->Fail(4129, "WHILE jumploc not found!");
    // The back jump targets the instruction after the remembered one. Example: LoopStart at 6
    // makes the loop jump back to 7, where the condition's code begins.
    first = pos + 1;
  }
  TInstruction* back = Emit(opJMP);
  back->Operand = first;
  // One NOP ends the loop. Both the failed condition and every break jump land on it, just past
  // the back jump.
  TInstruction* nop = Emit(opNOP);
  PointAt(CondJump, nop, 4129, "WHILE jumploc not found!");
  for (TInstruction* j : BreakJumps) PointAt(j, nop, 4129, "WHILE jumploc not found!");
  BreakJumps.clear();
  CondJump = nullptr;
}

// ---------------------------------------------------------------------------------------
// Expressions

void TElementEXPRESSION::Finish() {
  TCompileState& o = *Owner;
  const std::string_view t = TrimElementText(Text);
  // An empty or all-blank expression generates nothing.
  if (t.empty()) return;
  TFunction* f = CurrentFunction();
  if (!f) o.Fail(4103, std::string(t));
  std::string target;
  std::string_view expr = t;
  bool hasTarget = false;
  // A target is split off only for assignment statements. A ":=" in any other expression stays in
  // the text given to the evaluator.
  if (Assignment) {
    const size_t at = FindAssign(t);
    if (at != std::string::npos) {
      hasTarget = true;
      target = TrimSpaces(t.substr(0, at));
      expr = t.substr(at + 1);
    }
  }
  // A parameter is looked for before a global, so a parameter hides a global of the same name.
  const int32_t param = hasTarget ? o.ParamIndex(*f, target) : -1;
  const bool isParam = param >= 0;
  int32_t global = -1;
  if (hasTarget && !isParam) {
    global = o.GlobalIndex(target);
    // A global found with Flags equal to zero cannot be assigned and fails with 4130.
    if (global >= 0 && o.Machine->Globals.Item(global)->Flags == 0) o.Fail(4130, std::string(expr));
  }
  o.PrepareEvaluator(expr);
  int32_t err = 0, pos = 0;
  GenerateCode(o, o.Evaluator->Tree(), err, pos);
  // The first error the code generation recorded is raised through the evaluator.
  o.Evaluator->RaiseMepError(err, pos);
  if (hasTarget) {
    TInstruction* in = nullptr;
    // "result" in any ASCII case stores into the function's result, whatever the parameters and
    // globals are called.
    if (SameTextAscii(target, "result")) {
      in = Emit(opPOPFNR);
    } else if (isParam) {
      in = Emit(opPOPPV);
      in->Operand = param;
    } else if (const int32_t g = global >= 0 ? global : o.GlobalIndex(target); g >= 0) {
      in = Emit(opPOPGV);
      in->Operand = g;
    } else {
      o.Fail(4103, target);
    }
    return;
  }
  const bool condition =
      o.Elements.ElementHasFlag<TElementIF>(ifCondition) || o.Elements.ElementHasFlag<TElementWHILE>(whCondition);
  // Outside an if or while condition, the statement's value is not used, so opPUSHFNR is passed to
  // RemoveLastInstruction; a condition keeps it for its jump.
  if (!condition) f->RemoveLastInstruction(opPUSHFNR);
}

// ---------------------------------------------------------------------------------------
// Constants and uses clauses

void TElementCONSTASSIGN::Finish() {
  TCompileState& o = *Owner;
  const std::string_view t = TrimElementText(Text);
  if (t.empty()) return;
  // The first "=" splits the text: "N = 5" gives the name "N" and the value text " 5".
  const size_t eq = t.find('=');
  if (eq == std::string::npos) o.Fail(4111, std::string(t));
  const std::string name = TrimSpaces(t.substr(0, eq));
  TVariable* g = o.Global(name);
  // The constant must already exist as a global; this stores the value it evaluates to.
  if (!g) o.Fail(4111, std::string(t));
  o.PrepareEvaluator(t.substr(eq + 1));
  Variant value;
  o.Evaluator->Evaluate(value);
  g->Value = value;
}

void TElementUSESCLAUSE::Finish() {
  TCompileState& o = *Owner;
  std::string t(TrimElementText(Text));
  if (t.empty()) o.Fail(4103, t);
  // One trailing comma is dropped, so "a,b," registers a and b.
  if (t.back() == ',') t.pop_back();
  size_t start = 0;
  for (;;) {
    const size_t comma = t.find(',', start);
    const std::string name = t.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    TLibrary* lib = nullptr;
    // The libraries are added in written order, and the first failure stops with 4112 at that
    // name.
    if (o.Machine->Libraries.AddLibrary(name, lbtAutoDetect, lib) != S_OK) o.Fail(4112, name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// ---------------------------------------------------------------------------------------
// Code generation

void TElementCollection::PopElement() {
  if (!m_items.empty()) {
    // The element of the same kind that was below the popped one becomes that kind's last again.
    m_last[static_cast<size_t>(m_items.back()->Kind)] = m_below.back();
    m_below.pop_back();
    // At most 8 expression elements are kept for reuse by Push; others are freed.
    if (m_items.back()->Kind == TElementKind::Expression && m_spareExpressions.size() < 8)
      m_spareExpressions.push_back(std::move(m_items.back()));
    m_items.pop_back();
  }
  Current = m_items.empty() ? nullptr : m_items.back().get();
}

void TElementCollection::Clear() {
  m_items.clear();
  m_below.clear();
  m_last.fill(nullptr);
  Current = nullptr;
}

namespace {

TInstruction* EmitFor(TCompileState& o, uint8_t opcode) {
  TElementFN* fn = o.Elements.FindLastElement<TElementFN>();
  // This fails like TElement::Emit when no function is open, but it needs no element.
  if (!fn || !fn->Func) o.Fail(4103, {});
  TInstruction* in = nullptr;
  fn->Func->AddInstruction(opcode, o.Elements.CurLine, in);
  return in;
}

TFunction* FuncOf(TCompileState& o) {
  TElementFN* fn = o.Elements.FindLastElement<TElementFN>();
  return fn ? fn->Func : nullptr;
}

void GenerateCall(TCompileState& o, TMepNode* node, int32_t& err, int32_t& pos);
void GenerateOperatorWord(TCompileState& o, TMepNode* node, int32_t& err, int32_t& pos);

}  // namespace

void GenerateCode(TCompileState& o, TMepNode* node, int32_t& err, int32_t& pos) {
  if (!node) {
    // A missing node records 10 only when no earlier error exists. Every failure here keeps the
    // first one.
    if (err == 0) err = 10;
    return;
  }
  const auto fail = [&](int32_t code) {
    if (err == 0) {
      err = code;
      pos = node->Pos;
    }
  };
  // The table is indexed directly by the node kind, so its entries follow the kind numbering, with
  // zeros below mepAdd.
  static constexpr uint8_t kBinary[] = {0, 0, 0, opADD, opSUB, opMUL, opDIV, opEQU, opGTH, opGTE, opLTH, opLTE, opNEQ};
  const int32_t k = node->Kind;
  if (k >= mepAdd && k <= mepNotEqual) {
    // The left operand is pushed first, then the right, then the operator.
    GenerateCode(o, node->Left.get(), err, pos);
    GenerateCode(o, node->Right.get(), err, pos);
    EmitFor(o, kBinary[k]);
    return;
  }
  switch (k) {
    case mepNumber: {
      TInstruction* in = nullptr;
      // A "0x" prefix is read as a hexadecimal int32 constant; everything else is read as a
      // double.
      if (node->Text.size() >= 2 && node->Text[0] == '0' && node->Text[1] == 'x') {
        try {
          const int32_t n = HexToInt(node->Text, true);
          in = EmitFor(o, opPUSHC);
          in->Constant = Variant(n);
        } catch (const EConvertError&) {
          fail(12);
        }
      } else {
        double d = 0;
        try {
          d = CommaTextToDouble(node->Text, cnCode);
        } catch (const EConvertError&) {
          fail(3);
          return;
        }
        in = EmitFor(o, opPUSHC);
        in->Constant = Variant(d);
      }
      return;
    }
    case mepVariable: {
      TFunction* f = FuncOf(o);
      // A name resolves to a parameter first, then a global, then "result" or the current
      // function's own name.
      const int32_t p = f ? o.ParamIndex(*f, node->Text) : -1;
      if (p >= 0) {
        EmitFor(o, opPUSHPV)->Operand = p;
        return;
      }
      if (const int32_t g = o.GlobalIndex(node->Text); g >= 0) {
        EmitFor(o, opPUSHGV)->Operand = g;
        return;
      }
      if (f && (SameTextAscii(node->Text, "result") || SameTextAscii(node->Text, f->Name))) {
        // The function's own name pushes its result, looked up by index.
        EmitFor(o, opPUSHFNR)->Operand = o.FunctionIndex(f->Name);
        return;
      }
      fail(1);
      return;
    }
    case mepString:
      EmitFor(o, opPUSHC)->Constant = Variant(Unquote(node->Text, '"'));
      return;
    case mepOperator:
      GenerateOperatorWord(o, node, err, pos);
      return;
    case mepFunction:
      GenerateCall(o, node, err, pos);
      return;
    default:
      // A sign before a name, the evaluator's own functions and powers have no code:
      // leaving them out would compile something other than what was written.
      fail(4);
      return;
  }
}

namespace {

void GenerateCall(TCompileState& o, TMepNode* node, int32_t& err, int32_t& pos) {
  const int32_t index = o.FunctionIndex(node->Text);
  if (index < 0) {
    if (err == 0) {
      err = 13;
      pos = node->Pos;
    }
    return;
  }
  TFunction* called = o.Machine->Functions.Item(index);
  const int32_t params = called->Params.ItemCount();
  std::vector<TMepNode*> args;
  if (node->Left) {
    args.push_back(node->Left.get());
    // The arguments are the left child and then the left child of each separator along the right
    // chain: f(a,b,c) gives a, b, c.
    for (TMepNode* sep = node->Right.get(); sep; sep = sep->Right.get()) args.push_back(sep->Left.get());
  }
  // Surplus arguments fail with 4105 at the first one beyond the count: 4 arguments against 3
  // parameters report args[3].
  if (static_cast<int32_t>(args.size()) > params) {
    TMepNode* surplus = args[static_cast<size_t>(params)];
    throw ParseException(4105, surplus ? surplus->Text : std::string(),
                         o.Elements.CurPos + (surplus ? surplus->Pos : 0), o.Elements.CurLine);
  }
  // Arguments go last first, and missing ones are Unassigned below all written ones.
  for (int32_t i = static_cast<int32_t>(args.size()); i < params; ++i) EmitFor(o, opPUSHC)->Constant = Variant();
  for (auto it = args.rbegin(); it != args.rend(); ++it) GenerateCode(o, *it, err, pos);
  EmitFor(o, opCALL)->Operand = index;
  // The call is followed by a push of its result, which a bare call statement later drops.
  EmitFor(o, opPUSHFNR)->Operand = index;
}

void GenerateOperatorWord(TCompileState& o, TMepNode* node, int32_t& err, int32_t& pos) {
  const std::string op = LowerName(node->Text);
  if (op == "not") {
    // NOT complements only the top value; "a not b" would leave a on the stack.
    throw ParseException(4103, node->Text, o.Elements.CurPos + node->Pos, o.Elements.CurLine);
  }
  GenerateCode(o, node->Left.get(), err, pos);
  GenerateCode(o, node->Right.get(), err, pos);
  // IsOperatorWord admits only or, and, xor and not, and not has already thrown, so any other word
  // here is xor.
  EmitFor(o, op == "or" ? opOR : op == "and" ? opAND : opXOR);
}

}  // namespace

bool IsFunctionName(TCompileState& o, std::string& tokenText) {
  const int32_t i = o.FunctionIndex(tokenText);
  if (i < 0) return false;
  // The token is rewritten to the stored name, so a call written in another case still matches.
  tokenText = o.Machine->Functions.Item(i)->Name;
  return true;
}

bool IsOperatorWord(const std::string& tokenText) {
  // Words of other lengths cannot be one of the four operators, so they are rejected before
  // lowering.
  if (tokenText.size() < 2 || tokenText.size() > 3) return false;
  const std::string l = LowerName(tokenText);
  return l == "or" || l == "and" || l == "xor" || l == "not";
}
