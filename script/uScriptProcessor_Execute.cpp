#include "uScriptProcessor.h"

#include <bit>
#include <cmath>

#include "uScriptProcessor_Internal.h"

// The dispatch loop of the machine, with the fast paths of its operations on numbers.

TVMValue& TVMSandbox::ResultOf(TFunction* fn) {
  if (fn->m_resultEpoch != m_resultEpoch) {
    fn->m_result.Set(fn->Result);
    fn->m_resultEpoch = m_resultEpoch;
  }
  return fn->m_result;
}

namespace {

// A 32-bit integer, signed or unsigned, for the logic operations.
uint32_t LogicOperand(const Variant& v) {
  const int64_t i = v.AsInt64();
  if (i < INT32_MIN || i > static_cast<int64_t>(UINT32_MAX)) throw EVariantError("Integer overflow");
  return static_cast<uint32_t>(i);
}

// The machine's values of the simple number kinds as the Variant rules see them:
// Empty, Booleans and the integers as exact integers, Single and Double as reals.
// NumberOf answers false for every other kind (Null, Currency, Date, texts, ...), which
// only the Variant operations themselves judge.
struct TVMNumber {
  bool real = false;
  bool narrow = true;  // an integer of a 32-bit (or smaller) type
  int64_t i = 0;
  double d = 0;
  double Real() const { return real ? d : static_cast<double>(i); }
};

[[gnu::always_inline]] inline bool NumberOf(const TVMValue& v, TVMNumber& n) {
  if (v.vt == varDouble) {  // the common case first
    n.real = true;
    n.d = v.Double();
    return true;
  }
  switch (v.vt) {
    case varDouble: n.real = true; n.d = v.Double(); return true;
    case varSingle: n.real = true; n.d = std::bit_cast<float>(static_cast<uint32_t>(v.bits)); return true;
    case varEmpty: n.i = 0; return true;
    case varBoolean: n.i = v.bits ? -1 : 0; return true;
    case varShortInt: n.i = static_cast<int8_t>(v.bits); return true;
    case varByte: n.i = static_cast<uint8_t>(v.bits); return true;
    case varSmallint: n.i = static_cast<int16_t>(v.bits); return true;
    case varWord: n.i = static_cast<uint16_t>(v.bits); return true;
    case varInteger:
    case varInt32: n.i = static_cast<int32_t>(v.bits); return true;
    case varLongWord:
    case varUInt32: n.i = static_cast<uint32_t>(v.bits); n.narrow = false; return true;
    case varInt64: n.i = static_cast<int64_t>(v.bits); n.narrow = false; return true;
    case varUInt64:
      if (v.bits > static_cast<uint64_t>(INT64_MAX)) {
        n.real = true;
        n.d = static_cast<double>(v.bits);
      } else {
        n.i = static_cast<int64_t>(v.bits);
        n.narrow = false;
      }
      return true;
    default: return false;
  }
}

// -1, 0 or 1 as VarCompare gives it for two numbers; false for a NaN.
[[gnu::always_inline]] inline bool CompareNumbers(const TVMNumber& x, const TVMNumber& y, int& c) {
  if (!x.real && !y.real) {
    c = x.i < y.i ? -1 : x.i > y.i ? 1 : 0;
    return true;
  }
  const double dx = x.Real(), dy = y.Real();
  if (std::isnan(dx) || std::isnan(dy)) return false;
  c = dx < dy ? -1 : dx > dy ? 1 : 0;
  return true;
}

// LogicOperand of a number; false when it is out of the 32-bit range (or not a number).
// Nearbyint without the library call: adding and taking away 2^52 leaves the integer
// that the current rounding gives (halves to even by default); a value beyond 2^52 is
// one already, as are the infinities; NaN stays NaN.
[[gnu::always_inline]] inline double RoundToInteger(double d) {
  if (!(std::fabs(d) < 4503599627370496.0)) return d;
  const double big = std::copysign(4503599627370496.0, d);
  return (d + big) - big;
}

[[gnu::always_inline]] inline bool LogicOfReal(double d, uint32_t& u) {
  const double r = RoundToInteger(d);
  if (!(r >= INT32_MIN && r <= static_cast<double>(UINT32_MAX))) return false;
  u = static_cast<uint32_t>(static_cast<int64_t>(r));
  return true;
}

[[gnu::always_inline]] inline bool LogicOfNumber(const TVMNumber& n, uint32_t& u) {
  if (n.real) return LogicOfReal(n.d, u);
  if (n.i < INT32_MIN || n.i > static_cast<int64_t>(UINT32_MAX)) return false;
  u = static_cast<uint32_t>(n.i);
  return true;
}

// The helpers below read the values of the simple number kinds, Empty aside, as the
// three-number handlers combine them. What they refuse comes out as NaN (a real) or -1
// (a logic operand), which those handlers hand to the general one as they do a NaN
// result: it judges both by the Variant rules. Empty is refused because those handlers
// fetch an unassigned global without the warning that it needs.
struct TReals {
  double a, b;
};

// Two operands of ADD, SUB, MUL, DIV or a comparison that combine as two Doubles do:
// two Doubles, or a Double and the unsigned integer that AND, OR and XOR leave (as in
// "q * d"), which those operations take as a real beside a real. This needs no Empty
// refused.
[[gnu::always_inline]] inline bool RealPair(const TVMValue& x, const TVMValue& y, double& a, double& b) {
  if (__builtin_expect(x.vt == varDouble && y.vt == varDouble, 1)) {
    a = x.Double();
    b = y.Double();
  } else if (x.vt == varLongWord && y.vt == varDouble) {
    a = static_cast<double>(static_cast<uint32_t>(x.bits));
    b = y.Double();
  } else if (x.vt == varDouble && y.vt == varLongWord) {
    a = x.Double();
    b = static_cast<double>(static_cast<uint32_t>(y.bits));
  } else {
    return false;
  }
  return true;
}

// The operands of ADD, SUB, MUL or DIV (Op) as the reals that it combines: numbers of
// which one is real (DIV divides any two as reals); two integers combine as integers.
[[gnu::noinline]] TReals MixedReals(const TVMValue& x, const TVMValue& y, uint8_t op) {
  TVMNumber nx, ny;
  if (x.vt == varEmpty || y.vt == varEmpty || !NumberOf(x, nx) || !NumberOf(y, ny) ||
      !(nx.real || ny.real || op == opDIV))
    return {NAN, NAN};
  return {nx.Real(), ny.Real()};
}

[[gnu::always_inline]] inline TReals RealOperands(const TVMValue& x, const TVMValue& y, uint8_t op) {
  double a = 0, b = 0;
  if (RealPair(x, y, a, b)) return {a, b};
  return MixedReals(x, y, op);
}

// A value as a comparison with a real reads it.
[[gnu::noinline]] double MixedReal(const TVMValue& v) {
  TVMNumber n;
  return v.vt != varEmpty && NumberOf(v, n) ? n.Real() : NAN;
}

[[gnu::always_inline]] inline double RealOf(const TVMValue& v) {
  return __builtin_expect(v.vt == varDouble, 1) ? v.Double() : MixedReal(v);
}

// LogicOfNumber of a value.
[[gnu::noinline]] int64_t MixedLogic(const TVMValue& v) {
  TVMNumber n;
  uint32_t u = 0;
  return v.vt != varEmpty && NumberOf(v, n) && LogicOfNumber(n, u) ? int64_t{u} : -1;
}

[[gnu::always_inline]] inline int64_t LogicOfValue(const TVMValue& v) {
  if (__builtin_expect(v.vt == varDouble, 1)) {
    uint32_t u = 0;
    return LogicOfReal(v.Double(), u) ? int64_t{u} : -1;
  }
  return MixedLogic(v);
}

// -1, 0 or 1 for two numbers of the simple kinds or two 8-bit texts; false when the
// Variant rules' own paths must judge or the comparison fails (a NaN).
[[gnu::always_inline]] inline bool FastCompare(const TVMValue& a, const TVMValue& b, int& c) {
  if (a.vt == varDouble && b.vt == varDouble) {
    const double x = a.Double(), y = b.Double();
    if (std::isnan(x) || std::isnan(y)) return false;
    c = x < y ? -1 : x > y ? 1 : 0;
    return true;
  }
  if (a.vt == varString && b.vt == varString) {
    const int k = a.Text().compare(b.Text());
    c = k < 0 ? -1 : k > 0 ? 1 : 0;
    return true;
  }
  TVMNumber x, y;
  return NumberOf(a, x) && NumberOf(b, y) && CompareNumbers(x, y, c);
}

[[gnu::always_inline]] inline bool ComparisonHolds(uint8_t op, int c) {
  return op == opEQU ? c == 0 : op == opLTH ? c < 0 : op == opLTE ? c <= 0 : op == opGTH ? c > 0 : op == opGTE ? c >= 0 : c != 0;
}

// A result of an operation on two numbers as the next operation reads it (Number)
// and as the machine stores it (Type and Bits): what FastArith and FastCompare give.
struct TVMResult {
  TVMNumber number;
  uint16_t type = varEmpty;
  uint64_t bits = 0;

  bool SetReal(double d) {
    number.real = true;
    number.d = d;
    type = varDouble;
    bits = std::bit_cast<uint64_t>(d);
    return true;
  }
  bool SetBoolean(bool holds) {
    number.real = false;
    number.narrow = true;
    number.i = holds ? -1 : 0;
    type = varBoolean;
    bits = holds ? 0xFFFF : 0;
    return true;
  }
  bool SetLongWord(uint32_t w) {
    number.real = false;
    number.narrow = false;
    number.i = w;
    type = varLongWord;
    bits = w;
    return true;
  }
  // Integer while both operands were narrow and I fits, else Int64.
  bool SetInteger(int64_t i, bool narrow) {
    number.real = false;
    number.i = i;
    number.narrow = narrow && i >= INT32_MIN && i <= INT32_MAX;
    type = number.narrow ? varInteger : varInt64;
    bits = number.narrow ? static_cast<uint32_t>(static_cast<int32_t>(i)) : static_cast<uint64_t>(i);
    return true;
  }
};

[[gnu::always_inline]] inline bool ApplyToNumbers(uint8_t op, const TVMNumber& x, const TVMNumber& y, TVMResult& r) {
  if (op >= opEQU) {  // a comparison
    int c = 0;
    if (!CompareNumbers(x, y, c)) return false;
    return r.SetBoolean(ComparisonHolds(op, c));
  }
  if (op >= opAND) {  // AND, OR, XOR
    uint32_t u = 0, v = 0;
    if (!LogicOfNumber(x, u) || !LogicOfNumber(y, v)) return false;
    return r.SetLongWord(op == opAND ? u & v : op == opOR ? u | v : u ^ v);
  }
  double d = 0;
  if (op == opDIV) {
    const double divisor = y.Real();
    if (divisor == 0) return false;
    d = x.Real() / divisor;
  } else if (x.real || y.real) {
    const double dx = x.Real(), dy = y.Real();
    d = op == opADD ? dx + dy : op == opSUB ? dx - dy : dx * dy;
  } else {
    int64_t i = 0;
    const bool overflow = op == opADD   ? __builtin_add_overflow(x.i, y.i, &i)
                          : op == opSUB ? __builtin_sub_overflow(x.i, y.i, &i)
                                        : __builtin_mul_overflow(x.i, y.i, &i);
    if (!overflow) return r.SetInteger(i, x.narrow && y.narrow);
    d = op == opADD   ? static_cast<double>(x.i) + static_cast<double>(y.i)
        : op == opSUB ? static_cast<double>(x.i) - static_cast<double>(y.i)
                      : static_cast<double>(x.i) * static_cast<double>(y.i);
  }
  return r.SetReal(d);
}

// ApplyToNumbers for two Doubles, by the operation's own case.
[[gnu::always_inline]] inline bool ApplyToDoubles(uint8_t op, double a, double b, TVMResult& r) {
  auto real = [&r](double d) { return r.SetReal(d); };
  auto boolean = [&r, a, b](bool holds) { return !std::isnan(a) && !std::isnan(b) && r.SetBoolean(holds); };
  switch (op) {
    case opADD: return real(a + b);
    case opSUB: return real(a - b);
    case opMUL: return real(a * b);
    case opDIV: return b != 0 && real(a / b);
    case opEQU: return boolean(a == b);
    case opLTH: return boolean(a < b);
    case opLTE: return boolean(a <= b);
    case opGTH: return boolean(a > b);
    case opGTE: return boolean(a >= b);
    case opNEQ: return boolean(a != b);
    default: {
      TVMNumber x, y;
      x.real = y.real = true;
      x.d = a;
      y.d = b;
      return ApplyToNumbers(op, x, y, r);
    }
  }
}

// ADD, SUB, MUL, DIV, AND, OR or XOR of two numbers of the simple kinds into Out, which
// may be A itself; false, with Out untouched, when the Variant rules' own paths must
// judge (a text, Null, Currency, Date, ...) or the operation fails (a zero divisor, a
// logic operand beyond 32 bits): the opcode's full handler then does.
[[gnu::always_inline]] inline bool FastArith(uint8_t op, const TVMValue& a, const TVMValue& b, TVMValue& out) {
  if (a.vt == varDouble && b.vt == varDouble && op != opDIV && op <= opMUL) {
    const double x = a.Double(), y = b.Double();
    out.SetDouble(op == opADD ? x + y : op == opSUB ? x - y : x * y);
    return true;
  }
  TVMNumber x, y;
  TVMResult r;
  if (!NumberOf(a, x) || !NumberOf(b, y) || !ApplyToNumbers(op, x, y, r)) return false;
  out.SetSimple(r.type, r.bits);
  return true;
}

}  // namespace

namespace {
// A fused run's pushed value, or null when pushing it could fail or warn; a parameter
// must lie below Bound.
[[gnu::always_inline]] inline const TVMValue* SourceOf(const TVMOp::TSource& from, int32_t bound, TVMValue* globals,
                                                       uint32_t globalCount, TVMValue* stack, int32_t ebp) {
  if (from.kind == kFromConstant) return from.constant;
  if (from.kind == kFromGlobal) {
    const uint32_t g = static_cast<uint32_t>(from.operand);
    return g < globalCount && globals[g].vt != varEmpty ? &globals[g] : nullptr;
  }
  const int64_t at = static_cast<int64_t>(ebp) - from.operand;
  return at >= 0 && at < bound ? &stack[at] : nullptr;
}

}  // namespace

// The registers live in locals while instructions run; SYNC writes them to the call's
// state before anything may look there (an error, a hook, a library, another call).
// The stop request, the running flag and a waiting call are looked at on every
// backward jump and every entry into a function, which bounds the time between two
// looks by the length of straight code.
void TVMSandbox::Execute(size_t baseDepth) {
  static const void* const kHandlers[] = {
      &&op_end,    &&op_nop,   &&op_pushfnr, &&op_pushc, &&op_pushgv,  &&op_reserved, &&op_pushpv,  &&op_reserved,
      &&op_reserved, &&op_reserved, &&op_popfnr, &&op_popgv, &&op_reserved, &&op_poppv, &&op_reserved, &&op_reserved,
      &&op_add,    &&op_sub,   &&op_div,     &&op_mul,   &&op_not,     &&op_logic,    &&op_logic,    &&op_logic,
      &&op_call,   &&op_end,   &&op_compare, &&op_compare, &&op_compare, &&op_compare, &&op_compare, &&op_compare,
      &&op_jmp,    &&op_jmpc,  &&op_jmpc};
  static_assert(sizeof kHandlers / sizeof kHandlers[0] == kOpcodeCount);
  static const void* const kEnd = &&op_end;
  static const void* const kReserved = &&op_reserved;
  // The fused handlers: the general ones first, then those of one operation on two
  // Doubles, by operation (see Fuse).
#define TF_ARITH_OPS(X) X(ADD, a + b, true) X(SUB, a - b, true) X(MUL, a * b, true) X(DIV, a / b, b != 0)
#define TF_COMPARE_OPS(X, ...)                                                                     \
  X(__VA_ARGS__ __VA_OPT__(, ) EQU, a == b) X(__VA_ARGS__ __VA_OPT__(, ) LTH, a < b)                 \
  X(__VA_ARGS__ __VA_OPT__(, ) LTE, a <= b) X(__VA_ARGS__ __VA_OPT__(, ) GTH, a > b)                 \
  X(__VA_ARGS__ __VA_OPT__(, ) GTE, a >= b) X(__VA_ARGS__ __VA_OPT__(, ) NEQ, a != b)
// The operand kinds of a double handler: G a global, P a parameter, C a constant, for
// each of the two pushed values, or one pushed beside the stack's top.
#define TF_KIND_PAIRS(X, ...)                                                                   \
  X(__VA_ARGS__, G, G) X(__VA_ARGS__, G, P) X(__VA_ARGS__, G, C) X(__VA_ARGS__, P, G) X(__VA_ARGS__, P, P) \
  X(__VA_ARGS__, P, C) X(__VA_ARGS__, C, G) X(__VA_ARGS__, C, P) X(__VA_ARGS__, C, C)
#define TF_KINDS(X, ...) X(__VA_ARGS__, G) X(__VA_ARGS__, P) X(__VA_ARGS__, C)
#define TF_ARITH_PAIR_LABELS(NAME, K1, K2) &&push_##NAME##_##K1##K2, &&store_##NAME##_##K1##K2,
#define TF_ARITH_STACK_LABELS(NAME, K2) &&stack_push_##NAME##_##K2, &&stack_store_##NAME##_##K2,
#define TF_ARITH_LABELS(NAME, EXPR, OK) \
  TF_KIND_PAIRS(TF_ARITH_PAIR_LABELS, NAME) TF_KINDS(TF_ARITH_STACK_LABELS, NAME)
#define TF_COMPARE_PAIR_LABELS(NAME, K1, K2) \
  &&push_##NAME##_##K1##K2, &&store_##NAME##_##K1##K2, &&jump_##NAME##_##K1##K2,
#define TF_COMPARE_STACK_LABELS(NAME, K2) &&stack_push_##NAME##_##K2, &&stack_store_##NAME##_##K2, &&stack_jump_##NAME##_##K2,
#define TF_COMPARE_LABELS(NAME, EXPR) \
  TF_KIND_PAIRS(TF_COMPARE_PAIR_LABELS, NAME) TF_KINDS(TF_COMPARE_STACK_LABELS, NAME)
#define TF_CONDITION_LABEL(NAME, EXPR, OK, CNAME, CEXPR) &&condition_##NAME##_##CNAME,
#define TF_CONDITION_LABELS(NAME, EXPR, OK) TF_COMPARE_OPS(TF_CONDITION_LABEL, NAME, EXPR, OK)
#define TF_LOGIC_OPS(X, ...) X(__VA_ARGS__, AND, l & r) X(__VA_ARGS__, OR, l | r) X(__VA_ARGS__, XOR, l ^ r)
#define TF_ROUNDED_LABEL(NAME, EXPR, OK, LNAME, LEXPR) &&rounded_push_##NAME##_##LNAME, &&rounded_store_##NAME##_##LNAME,
#define TF_ROUNDED_LABELS(NAME, EXPR, OK) TF_LOGIC_OPS(TF_ROUNDED_LABEL, NAME, EXPR, OK)
  static const void* const kFused[] = {&&fused_push,       &&fused_store,       &&fused_jump,
                                       &&fused_stack_push, &&fused_stack_store, &&fused_stack_jump,
                                       &&fused_move,       &&fused_result,
                                       TF_ARITH_OPS(TF_ARITH_LABELS) TF_COMPARE_OPS(TF_COMPARE_LABELS)
                                       TF_ARITH_OPS(TF_CONDITION_LABELS) TF_ARITH_OPS(TF_ROUNDED_LABELS)};
  static_assert(sizeof kFused / sizeof kFused[0] == kFusedCount);

  // Only what nearly every instruction needs lives in locals; the function (st.curFn),
  // the running flag and the lock are read where they are needed.
  TVMRunState& st = *m_t;
  const TVMOp* pc = nullptr;
  TVMValue* const stack = st.stack.data();
  int32_t esp = st.esp, ebp = st.ebp;
  TVMValue* globals = nullptr;
  uint32_t globalCount = 0;
  constexpr int32_t limit = kVMStackSize - 1;

  TVMResult result;
  // Fn's code, made once per run.
#define ENTER(f)                                                                     \
  do {                                                                               \
    if ((f)->m_decodedRun != m_run) Decode((f), kHandlers, kReserved, kEnd, kFused); \
  } while (0)
#define RELOAD()                                                \
  do {                                                          \
    globals = m_globals.data();                                 \
    globalCount = static_cast<uint32_t>(m_globals.size());      \
  } while (0)
#define SOURCE(from, bound) SourceOf((from), (bound), globals, globalCount, stack, ebp)
// As SOURCE into To, or to General, but an unassigned global is fetched too: for the
// handlers whose helpers refuse Empty. Loops keep their values in globals.
#define FETCH_NUMBER(to, from, bound, general)                                              \
  const TVMValue* to;                                                                       \
  if (__builtin_expect((from).kind == kFromGlobal, 1)) {                                    \
    if (static_cast<uint32_t>((from).operand) >= globalCount) goto general;                 \
    to = &globals[(from).operand];                                                          \
  } else if ((from).kind == kFromConstant) {                                                \
    to = (from).constant;                                                                   \
  } else {                                                                                  \
    const int64_t at = static_cast<int64_t>(ebp) - (from).operand;                          \
    if (at < 0 || at >= (bound)) goto general;                                              \
    to = &stack[at];                                                                        \
  }
#define SYNC()                                                                                           \
  do {                                                                                                   \
    st.esp = esp;                                                                                        \
    st.ebp = ebp;                                                                                        \
    st.ip = static_cast<int32_t>(pc - st.curFn->m_ops.data());                                          \
    st.eip = static_cast<size_t>(st.ip) < st.curFn->Code().size() ? st.curFn->Code()[static_cast<size_t>(st.ip)] \
                                                                  : nullptr;                                      \
  } while (0)
#define FAIL(c)   \
  do {            \
    SYNC();       \
    Fail(c);      \
  } while (0)
#define STOPPED()                        \
  (m_stop.load(std::memory_order_relaxed) || \
   (st.Running && std::atomic_ref<int32_t>(*st.Running).load(std::memory_order_relaxed) == 0))
#define POLL()                                     \
  do {                                             \
    if (STOPPED()) {                               \
      SYNC();                                      \
      throw TVMStop{};                             \
    }                                              \
    if (InstructionLock && InstructionLock->Contended()) { \
      /* Another call waits: it runs before us. */ \
      SYNC();                                      \
      InstructionLock->unlock();                   \
      InstructionLock->lock();                     \
      m_t = &st;                                   \
      RELOAD();                                    \
    }                                              \
  } while (0)
#define NEEDS(k) \
  if (esp < (k)) FAIL(VM_STACK_BOTTOM_EXCEEDED)
#define ROOM() \
  if (esp > limit) FAIL(VM_STACK_TOP_EXCEEDED)
#define DISPATCH() goto* pc->handler
#define NEXT() \
  do {         \
    ++pc;      \
    DISPATCH(); \
  } while (0)
// To the jump's destination; a jump back looks at the stop and at waiting calls.
#define TAKE_JUMP()             \
  do {                          \
    const bool back = pc->back; \
    pc = pc->to;                \
    if (back) POLL();           \
    DISPATCH();                 \
  } while (0)
// The two operands of an operation on the stack: A the second, B the top.
#define TWO_OPERANDS()                \
  NEEDS(2);                           \
  TVMValue& a = stack[esp - 2];       \
  TVMValue& b = stack[esp - 1]
// The operation's result is in A: B goes.
#define POP_TOP_AND_GO_ON() \
  stack[--esp].Drop();      \
  NEXT()

  ENTER(st.curFn);
  RELOAD();
  pc = st.curFn->m_ops.data() + st.ip;
  POLL();
  DISPATCH();

op_nop:
  NEXT();

op_pushc:
  ROOM();
  stack[esp++] = *pc->constant;
  NEXT();

op_pushgv: {
  const uint32_t g = static_cast<uint32_t>(pc->operand);
  if (g >= globalCount) FAIL(VM_INVALID_GVAR_INDEX);
  bool warned = false;
  if (globals[g].vt == varEmpty && OnWarning) {
    SYNC();
    SignalWarning(VM_VALUE_UNASSIGNED);
    RELOAD();
    warned = true;
  }
  ROOM();
  stack[esp++] = globals[g];
  if (warned) {
    // The hook may have asked for the stop: it ends the run before the next instruction.
    ++pc;
    if (STOPPED()) {
      SYNC();
      throw TVMStop{};
    }
    DISPATCH();
  }
  NEXT();
}

op_pushpv: {
  const int64_t at = static_cast<int64_t>(ebp) - pc->operand;
  if (at < 0 || at > esp - 1) FAIL(VM_STACK_BOTTOM_EXCEEDED);
  ROOM();
  stack[esp] = stack[at];
  ++esp;
  NEXT();
}

op_pushfnr: {
  if (pc->operand < 0 || pc->operand >= Functions.Count()) FAIL(VM_INVALID_FUNCTION_INDEX);
  ROOM();
  stack[esp++] = ResultOf(Functions.Item(pc->operand));
  NEXT();
}

op_popfnr:
  NEEDS(1);
  {
    TFunction* fn = st.curFn;
    ResultOf(fn) = std::move(stack[--esp]);
    if (!fn->m_resultDirty) {
      fn->m_resultDirty = true;
      m_dirtyResults.push_back(fn);
    }
  }
  NEXT();

op_popgv: {
  const uint32_t g = static_cast<uint32_t>(pc->operand);
  if (g >= globalCount) FAIL(VM_INVALID_GVAR_INDEX);
  NEEDS(1);
  globals[g] = std::move(stack[--esp]);
  NEXT();
}

op_poppv: {
  NEEDS(1);
  const int64_t at = static_cast<int64_t>(ebp) - pc->operand;
  if (at < 0 || at > esp - 1) FAIL(VM_STACK_BOTTOM_EXCEEDED);
  // No object with a destructor may be alive at a dispatch: a computed goto skips it.
  --esp;
  if (at < esp)
    stack[at] = std::move(stack[esp]);
  else
    stack[esp].Drop();
  NEXT();
}

op_add: {
  TWO_OPERANDS();
  if (a.vt == varDouble && b.vt == varDouble) {
    a.bits = std::bit_cast<uint64_t>(a.Double() + b.Double());
    --esp;
    NEXT();
  }
  if (a.IsText() || b.IsText()) {
    try {
      if (a.vt == varOleStr || b.vt == varOleStr) {
        std::u16string t = a.Get().AsWideString(), u = b.Get().AsWideString();
        if ((t.size() + u.size()) * 2 > kVMMaxTextBytes) FAIL(VM_ADD_FAILED);
        a.Set(Variant(t + u));
      } else {
        std::string converted;
        std::string_view tail;
        if (b.vt == varString) {
          tail = b.Text();
        } else {
          converted = b.Get().AsString();
          tail = converted;
        }
        if (a.vt == varString) {
          if (a.len + tail.size() > kVMMaxTextBytes) FAIL(VM_ADD_FAILED);
          a.AppendText(tail);
        } else {
          std::string head = a.Get().AsString();
          if (head.size() + tail.size() > kVMMaxTextBytes) FAIL(VM_ADD_FAILED);
          head.append(tail);
          a.SetText(std::move(head));
        }
      }
    } catch (const EConvertError&) {
      FAIL(VM_ADD_FAILED);
    } catch (const std::bad_alloc&) {
      FAIL(VM_ADD_FAILED);
    }
  } else if (!FastArith(opADD, a, b, a)) {
    try {
      a.Set(VarAdd(a.Get(), b.Get()));
    } catch (const EConvertError&) {
      FAIL(VM_ADD_FAILED);
    }
  }
  POP_TOP_AND_GO_ON();
}

op_sub:
op_mul: {
  TWO_OPERANDS();
  if (!FastArith(pc->opcode, a, b, a)) {
    try {
      const Variant vx = a.Get(), vy = b.Get();
      a.Set(pc->opcode == opSUB ? VarSub(vx, vy) : VarMul(vx, vy));
    } catch (const EConvertError&) {
      FAIL(VM_STACK_PARAM_NOT_NUMERIC);
    }
  }
  POP_TOP_AND_GO_ON();
}

op_div: {
  TWO_OPERANDS();
  if (!FastArith(opDIV, a, b, a)) {
    Variant r;
    try {
      const Variant vx = a.Get(), vy = b.Get();
      if (!vx.IsNull() && !vy.IsNull()) {
        const double d = vy.AsDouble();
        vx.AsDouble();  // a text that is no number fails here, before the divisor's test
        if (d == 0) FAIL(VM_DIV_BY_ZERO);
      }
      r = VarDiv(vx, vy);
    } catch (const EConvertError&) {
      FAIL(VM_STACK_PARAM_NOT_NUMERIC);
    }
    a.Set(r);
  }
  POP_TOP_AND_GO_ON();
}

op_not: {
  NEEDS(1);
  TVMValue& a = stack[esp - 1];
  uint32_t u = 0;
  TVMNumber x;
  if (NumberOf(a, x)) {
    if (!LogicOfNumber(x, u)) FAIL(VM_STACK_PARAM_NOT_NUMERIC);
  } else {
    try {
      u = LogicOperand(a.Get());
    } catch (const EConvertError&) {
      FAIL(VM_STACK_PARAM_NOT_NUMERIC);
    }
  }
  a.SetUInt32(~u);
  NEXT();
}

op_logic: {
  TWO_OPERANDS();
  if (!FastArith(pc->opcode, a, b, a)) {
    uint32_t u = 0, v = 0;
    try {
      u = LogicOperand(a.Get());
      v = LogicOperand(b.Get());
    } catch (const EConvertError&) {
      FAIL(VM_STACK_PARAM_NOT_NUMERIC);
    }
    a.SetUInt32(pc->opcode == opAND ? u & v : pc->opcode == opOR ? u | v : u ^ v);
  }
  POP_TOP_AND_GO_ON();
}

op_compare: {
  TWO_OPERANDS();
  int c = 0;
  if (!FastCompare(a, b, c)) {
    try {
      c = VarCompare(a.Get(), b.Get());
    } catch (const EConvertError&) {
      FAIL(VM_STACK_PARAM_NOT_NUMERIC);
    }
  }
  a.SetBool(ComparisonHolds(pc->opcode, c));
  POP_TOP_AND_GO_ON();
}

op_jmp: {
  if (!pc->to) FAIL(VM_INVALID_INSTRUCTION_INDEX);
  TAKE_JUMP();
}

op_jmpc: {
  NEEDS(1);
  const TVMValue& top = stack[esp - 1];
  bool t = false;
  if (top.vt == varBoolean) {
    t = top.bits != 0;
  } else if (top.vt == varDouble) {
    t = top.Double() != 0;
  } else {
    try {
      t = top.Get().AsBoolean();
    } catch (const EConvertError&) {
      FAIL(VM_STACK_PARAM_NOT_NUMERIC);
    }
  }
  stack[--esp].Drop();
  const bool jumpIfTrue = pc->opcode == opJMPM;
  if (t != jumpIfTrue) NEXT();
  if (!pc->to) FAIL(VM_INVALID_INSTRUCTION_INDEX);
  TAKE_JUMP();
}

op_call: {
  if (pc->operand < 0 || pc->operand >= Functions.Count()) FAIL(VM_INVALID_FUNCTION_INDEX);
  TFunction* callee = Functions.Item(pc->operand);
  const int32_t params = callee->Params.ItemCount();
  NEEDS(params);
  if (callee->Kind == fkScript) {
    if (st.frames.size() - baseDepth >= static_cast<size_t>(kVMMaxCallDepth)) FAIL(VM_STACK_TOP_EXCEEDED);
    st.frames.push_back({st.curFn, static_cast<int32_t>(pc - st.curFn->m_ops.data()), ebp});
    ebp = esp - 1;
    st.curFn = callee;
    ENTER(callee);
    pc = callee->m_ops.data();
    POLL();
    DISPATCH();
  }
  SYNC();
  const int32_t savedEbp = ebp;
  ebp = st.ebp = esp - 1;
  if (callee->Kind == fkExternal) CallExternalFunction(callee);
  RELOAD();
  if (esp != ebp + 1) FAIL(VM_INVALID_RETURN_STACK_INDEX);
  for (int32_t k = params; k > 0; --k) stack[--esp].Drop();
  ebp = savedEbp;
  // A library may wait long (a port, the user): a stop meanwhile ends the run before
  // the next instruction, and a call that waited meanwhile gets its turn.
  ++pc;
  POLL();
  DISPATCH();
}

op_reserved:
  SYNC();
  throw EVMException();

  // The fused runs. Each first makes sure that its whole run cannot fail: room for its
  // pushes, operands that exist and are no unassigned global, a global to store to. The
  // result goes through Scratch, which only ever holds a simple value.
// A parameter pushed after the first operation must not be read from the slot that
// the operation's result took: Bound3 is where such slots begin.
#define FUSED_COMPUTE(first, bound3)                                                           \
  do {                                                                                         \
    const TVMValue* x = (first);                                                               \
    const TVMValue* y = SOURCE(pc->source2, esp);                                              \
    if (!x || !y) goto general;                                                                \
    if (x->vt == varDouble && y->vt == varDouble) {                                            \
      if (!ApplyToDoubles(pc->operation1, x->Double(), y->Double(), result)) goto general;     \
    } else {                                                                                   \
      TVMNumber nx, ny;                                                                        \
      if (!NumberOf(*x, nx) || !NumberOf(*y, ny) || !ApplyToNumbers(pc->operation1, nx, ny, result)) \
        goto general;                                                                          \
    }                                                                                          \
    if (pc->operation2) {                                                                      \
      const TVMValue* z = SOURCE(pc->source3, (bound3));                                       \
      if (!z) goto general;                                                                    \
      if (result.type == varDouble && z->vt == varDouble) {                                    \
        if (!ApplyToDoubles(pc->operation2, result.number.d, z->Double(), result)) goto general; \
      } else {                                                                                 \
        TVMNumber nz;                                                                          \
        const TVMNumber first2 = result.number;                                                \
        if (!NumberOf(*z, nz) || !ApplyToNumbers(pc->operation2, first2, nz, result)) goto general; \
      }                                                                                        \
    }                                                                                          \
  } while (0)
// Jumps on the truth of the result as JMPS and JMPM read it.
#define FUSED_JUMP()                                                                                   \
  do {                                                                                                 \
    if ((result.number.real ? result.number.d != 0 : result.number.i != 0) == (pc->jump == opJMPM)) { \
      TAKE_JUMP();                                                                                     \
    }                                                                                                  \
    pc = pc->after;                                                                                    \
    DISPATCH();                                                                                        \
  } while (0)

  // Numbers only: the rest goes step by step.
fused_push:
  if (esp >= limit) goto* pc->own;
  FUSED_COMPUTE(SOURCE(pc->source1, esp), esp);
  stack[esp++].SetSimple(result.type, result.bits);
  pc = pc->after;
  DISPATCH();

fused_store:
  if (esp >= limit || static_cast<uint32_t>(pc->target) >= globalCount) goto* pc->own;
  FUSED_COMPUTE(SOURCE(pc->source1, esp), esp);
  globals[pc->target].SetSimple(result.type, result.bits);
  pc = pc->after;
  DISPATCH();

fused_jump:
  if (esp >= limit) goto* pc->own;
  FUSED_COMPUTE(SOURCE(pc->source1, esp), esp);
  FUSED_JUMP();

fused_stack_push:
  if (esp > limit || esp < 1) goto* pc->own;
  FUSED_COMPUTE(&stack[esp - 1], esp - 1);
  stack[esp - 1].SetSimple(result.type, result.bits);
  pc = pc->after;
  DISPATCH();

fused_stack_store:
  if (esp > limit || esp < 1 || static_cast<uint32_t>(pc->target) >= globalCount) goto* pc->own;
  FUSED_COMPUTE(&stack[esp - 1], esp - 1);
  globals[pc->target].SetSimple(result.type, result.bits);
  stack[--esp].Drop();
  pc = pc->after;
  DISPATCH();

fused_stack_jump:
  if (esp > limit || esp < 1) goto* pc->own;
  FUSED_COMPUTE(&stack[esp - 1], esp - 1);
  stack[--esp].Drop();
  FUSED_JUMP();

general:
  goto* pc->own;

fused_move: {
  const TVMValue* x = SOURCE(pc->source1, esp);
  if (esp > limit || !x || static_cast<uint32_t>(pc->target) >= globalCount) goto* pc->own;
  globals[pc->target] = *x;
  pc = pc->after;
  DISPATCH();
}

fused_result: {
  const TVMValue* x = SOURCE(pc->source1, esp);
  if (esp > limit || !x) goto* pc->own;
  TFunction* fn = st.curFn;
  ResultOf(fn) = *x;
  if (!fn->m_resultDirty) {
    fn->m_resultDirty = true;
    m_dirtyResults.push_back(fn);
  }
  pc = pc->after;
  DISPATCH();
}
  // One operation on two Doubles (see RealPair); anything else goes to the general
  // handler. A pushed value of the kind named, or to General when pushing it could fail.
#define FETCH_G(to, s, general)                                                    \
  if (static_cast<uint32_t>((s).operand) >= globalCount) goto general;             \
  const TVMValue& to = globals[(s).operand]
#define FETCH_P(to, s, general)                                                    \
  if (static_cast<uint32_t>(ebp - (s).operand) >= static_cast<uint32_t>(esp)) goto general; \
  const TVMValue& to = stack[ebp - (s).operand]
#define FETCH_C(to, s, general) const TVMValue& to = *(s).constant
#define DOUBLES_FROM_SOURCES(general, K1, K2)                              \
  if (esp >= limit) goto general;                                         \
  FETCH_##K1(x, pc->source1, general);                                    \
  FETCH_##K2(y, pc->source2, general);                                    \
  double a = 0, b = 0;                                                    \
  if (!RealPair(x, y, a, b)) goto general
#define DOUBLES_FROM_STACK(general, K2)                                           \
  if (esp > limit || esp < 1) goto general;                                      \
  FETCH_##K2(y, pc->source2, general);                                           \
  double a = 0, b = 0;                                                           \
  if (!RealPair(stack[esp - 1], y, a, b)) goto general
#define STORE_OK() (static_cast<uint32_t>(pc->target) < globalCount)
#define JUMP_ON(truth)                                  \
  do {                                                  \
    if ((truth) == (pc->jump == opJMPM)) {              \
      TAKE_JUMP();                                      \
    }                                                   \
    pc = pc->after;                                     \
    DISPATCH();                                         \
  } while (0)
#define TF_ARITH_PAIR(NAME, EXPR, OK, K1, K2)                       \
  push_##NAME##_##K1##K2 : {                                        \
    DOUBLES_FROM_SOURCES(fused_push, K1, K2);                       \
    if (!(OK)) goto fused_push;                                     \
    stack[esp++].SetDouble(EXPR);                                   \
    pc = pc->after;                                                 \
    DISPATCH();                                                     \
  }                                                                 \
  store_##NAME##_##K1##K2 : {                                       \
    DOUBLES_FROM_SOURCES(fused_store, K1, K2);                      \
    if (!(OK) || !STORE_OK()) goto fused_store;                     \
    globals[pc->target].SetDouble(EXPR);                            \
    pc = pc->after;                                                 \
    DISPATCH();                                                     \
  }
#define TF_ARITH_STACK(NAME, EXPR, OK, K2)                          \
  stack_push_##NAME##_##K2 : {                                      \
    DOUBLES_FROM_STACK(fused_stack_push, K2);                       \
    if (!(OK)) goto fused_stack_push;                               \
    stack[esp - 1].SetDouble(EXPR);                                 \
    pc = pc->after;                                                 \
    DISPATCH();                                                     \
  }                                                                 \
  stack_store_##NAME##_##K2 : {                                     \
    DOUBLES_FROM_STACK(fused_stack_store, K2);                      \
    if (!(OK) || !STORE_OK()) goto fused_stack_store;               \
    globals[pc->target].SetDouble(EXPR);                            \
    --esp;                                                          \
    pc = pc->after;                                                 \
    DISPATCH();                                                     \
  }
#define TF_COMPARE_PAIR(NAME, EXPR, K1, K2)                                  \
  push_##NAME##_##K1##K2 : {                                                 \
    DOUBLES_FROM_SOURCES(fused_push, K1, K2);                                \
    if (std::isnan(a) || std::isnan(b)) goto fused_push;                     \
    stack[esp++].SetBool(EXPR);                                              \
    pc = pc->after;                                                          \
    DISPATCH();                                                              \
  }                                                                          \
  store_##NAME##_##K1##K2 : {                                                \
    DOUBLES_FROM_SOURCES(fused_store, K1, K2);                               \
    if (std::isnan(a) || std::isnan(b) || !STORE_OK()) goto fused_store;     \
    globals[pc->target].SetBool(EXPR);                                       \
    pc = pc->after;                                                          \
    DISPATCH();                                                              \
  }                                                                          \
  jump_##NAME##_##K1##K2 : {                                                 \
    DOUBLES_FROM_SOURCES(fused_jump, K1, K2);                                \
    if (std::isnan(a) || std::isnan(b)) goto fused_jump;                     \
    JUMP_ON(EXPR);                                                           \
  }
#define TF_COMPARE_STACK(NAME, EXPR, K2)                                     \
  stack_push_##NAME##_##K2 : {                                               \
    DOUBLES_FROM_STACK(fused_stack_push, K2);                                \
    if (std::isnan(a) || std::isnan(b)) goto fused_stack_push;               \
    stack[esp - 1].SetBool(EXPR);                                            \
    pc = pc->after;                                                          \
    DISPATCH();                                                              \
  }                                                                          \
  stack_store_##NAME##_##K2 : {                                              \
    DOUBLES_FROM_STACK(fused_stack_store, K2);                               \
    if (std::isnan(a) || std::isnan(b) || !STORE_OK()) goto fused_stack_store; \
    globals[pc->target].SetBool(EXPR);                                       \
    --esp;                                                                   \
    pc = pc->after;                                                          \
    DISPATCH();                                                              \
  }                                                                          \
  stack_jump_##NAME##_##K2 : {                                               \
    DOUBLES_FROM_STACK(fused_stack_jump, K2);                                \
    if (std::isnan(a) || std::isnan(b)) goto fused_stack_jump;               \
    --esp;                                                                   \
    JUMP_ON(EXPR);                                                           \
  }
#define TF_ARITH_HANDLERS(NAME, EXPR, OK) \
  TF_KIND_PAIRS(TF_ARITH_PAIR, NAME, EXPR, OK) TF_KINDS(TF_ARITH_STACK, NAME, EXPR, OK)
#define TF_COMPARE_HANDLERS(NAME, EXPR) \
  TF_KIND_PAIRS(TF_COMPARE_PAIR, NAME, EXPR) TF_KINDS(TF_COMPARE_STACK, NAME, EXPR)
  TF_ARITH_OPS(TF_ARITH_HANDLERS)
  TF_COMPARE_OPS(TF_COMPARE_HANDLERS)
  // "x op1 y op2 z" on three pushed numbers, op1 on reals (see RealOperands). The three
  // values, or to General when one could fail or warn, or is not a number that fits.
#define THREE_NUMBERS(general, refused)                                                    \
  if (refused) goto general;                                                              \
  FETCH_NUMBER(x, pc->source1, esp, general);                                             \
  FETCH_NUMBER(y, pc->source2, esp, general);                                             \
  FETCH_NUMBER(z, pc->source3, esp, general);                                             \
  const TReals reals = RealOperands(*x, *y, pc->operation1);                              \
  const double a = reals.a, b = reals.b
  // Jumped on, op2 a comparison: a loop's or an if's condition.
#define TF_CONDITION_HANDLER(NAME, EXPR, OK, CNAME, CEXPR)                                       \
  condition_##NAME##_##CNAME : {                                                                 \
    THREE_NUMBERS(fused_jump, esp >= limit);                                                     \
    const double second = RealOf(*z);                                                            \
    if (!(OK)) goto fused_jump;                                                                  \
    const double first = EXPR;                                                                   \
    if (std::isnan(first) || std::isnan(second)) goto fused_jump;                                \
    JUMP_ON([](double a, double b) { return CEXPR; }(first, second));                            \
  }
#define TF_CONDITION_HANDLERS(NAME, EXPR, OK) TF_COMPARE_OPS(TF_CONDITION_HANDLER, NAME, EXPR, OK)
  TF_ARITH_OPS(TF_CONDITION_HANDLERS)
  // Pushed or stored, op2 AND, OR or XOR: "q := n / d or 0" rounds a quotient.
#define ROUNDED(general, refused, EXPR, OK, LEXPR)                                        \
  THREE_NUMBERS(general, refused);                                                        \
  const int64_t logic = LogicOfValue(*z);                                                 \
  uint32_t l = 0;                                                                         \
  if (!(OK) || !LogicOfReal(EXPR, l) || logic < 0) goto general;                          \
  const uint32_t r = static_cast<uint32_t>(logic);                                        \
  const uint32_t u = LEXPR
#define TF_ROUNDED_HANDLER(NAME, EXPR, OK, LNAME, LEXPR)                                  \
  rounded_push_##NAME##_##LNAME : {                                                      \
    ROUNDED(fused_push, esp >= limit, EXPR, OK, LEXPR);                                  \
    stack[esp++].SetUInt32(u);                                                           \
    pc = pc->after;                                                                      \
    DISPATCH();                                                                          \
  }                                                                                      \
  rounded_store_##NAME##_##LNAME : {                                                     \
    ROUNDED(fused_store, esp >= limit || !STORE_OK(), EXPR, OK, LEXPR);                  \
    globals[pc->target].SetUInt32(u);                                                    \
    pc = pc->after;                                                                      \
    DISPATCH();                                                                          \
  }
#define TF_ROUNDED_HANDLERS(NAME, EXPR, OK) TF_LOGIC_OPS(TF_ROUNDED_HANDLER, NAME, EXPR, OK)
  TF_ARITH_OPS(TF_ROUNDED_HANDLERS)
#undef THREE_NUMBERS
#undef ROUNDED
#undef TF_ROUNDED_HANDLER
#undef TF_ROUNDED_HANDLERS
#undef TF_ROUNDED_LABEL
#undef TF_ROUNDED_LABELS
#undef TF_LOGIC_OPS
#undef TF_CONDITION_HANDLER
#undef TF_CONDITION_HANDLERS
#undef TF_CONDITION_LABEL
#undef TF_CONDITION_LABELS
#undef TF_ARITH_HANDLERS
#undef TF_COMPARE_HANDLERS
#undef TF_ARITH_PAIR
#undef TF_ARITH_STACK
#undef TF_COMPARE_PAIR
#undef TF_COMPARE_STACK
#undef TF_KIND_PAIRS
#undef TF_KINDS
#undef TF_ARITH_PAIR_LABELS
#undef TF_ARITH_STACK_LABELS
#undef TF_COMPARE_PAIR_LABELS
#undef TF_COMPARE_STACK_LABELS
#undef FETCH_G
#undef FETCH_P
#undef FETCH_C
#undef TF_ARITH_OPS
#undef TF_COMPARE_OPS
#undef TF_ARITH_LABELS
#undef TF_COMPARE_LABELS
#undef DOUBLES_FROM_SOURCES
#undef DOUBLES_FROM_STACK
#undef STORE_OK
#undef JUMP_ON
#undef FUSED_COMPUTE
#undef FUSED_JUMP

op_end: {
  // The end of a function: its list ran out or it reached HALT or RET.
  if (st.frames.size() == baseDepth) {
    SYNC();
    return;
  }
  if (esp != ebp + 1) FAIL(VM_INVALID_RETURN_STACK_INDEX);
  for (int32_t k = st.curFn->Params.ItemCount(); k > 0; --k) stack[--esp].Drop();
  const TVMRunState::TFrame fr = st.frames.back();
  st.frames.pop_back();
  ebp = fr.ebp;
  st.curFn = fr.fn;
  ENTER(fr.fn);
  pc = fr.fn->m_ops.data() + fr.ip;
  NEXT();
}
#undef ENTER
#undef RELOAD
#undef SOURCE
#undef FETCH_NUMBER
#undef SYNC
#undef FAIL
#undef STOPPED
#undef POLL
#undef NEEDS
#undef ROOM
#undef DISPATCH
#undef NEXT
#undef TWO_OPERANDS
#undef TAKE_JUMP
#undef POP_TOP_AND_GO_ON
}
