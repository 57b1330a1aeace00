// The dispatch loop's fast paths: the operations on numbers of the simple kinds that its
// handlers do without the Variant rules, and what the fused handlers read. Only the loop
// (uScriptProcessor_Execute.cpp) includes this.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "uScriptProcessor.h"
#include "uScriptProcessor_Internal.h"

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

// AND, OR or XOR of two logic operands.
[[gnu::always_inline]] inline uint32_t LogicOf(uint8_t op, uint32_t u, uint32_t v) {
  return op == opAND ? u & v : op == opOR ? u | v : u ^ v;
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
  // The result as JMPS and JMPM read it.
  bool Truth() const { return number.real ? number.d != 0 : number.i != 0; }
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
    return r.SetLongWord(LogicOf(op, u, v));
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

// Op, ADD, SUB, MUL or DIV, on two Doubles; a divisor is not 0 (see DivisorOk).
[[gnu::always_inline]] inline double DoublesArith(uint8_t op, double a, double b) {
  return op == opADD ? a + b : op == opSUB ? a - b : op == opMUL ? a * b : a / b;
}
[[gnu::always_inline]] inline bool DivisorOk(uint8_t op, double b) { return op != opDIV || b != 0; }

// Whether Op, a comparison, holds for two Doubles; false for a NaN. Op is read from the
// instruction: one handler serves every comparison, without a branch on which it is.
// Bit 0 of an entry holds for less, bit 1 for equal, bit 2 for greater.
inline constexpr uint8_t kOrderHolds[8] = {0b010, 0b001, 0b011, 0b100, 0b110, 0b101};  // EQU LTH LTE GTH GTE NEQ
static_assert(opLTH == opEQU + 1 && opLTE == opEQU + 2 && opGTH == opEQU + 3 && opGTE == opEQU + 4 &&
              opNEQ == opEQU + 5);
[[gnu::always_inline]] inline bool DoublesCompare(uint8_t op, double a, double b, bool& holds) {
  if (std::isnan(a) || std::isnan(b)) return false;
  const unsigned order = unsigned{a > b} + unsigned{a >= b};  // 0 less, 1 equal, 2 greater
  holds = (kOrderHolds[(op - opEQU) & 7] >> order) & 1;
  return true;
}

// A number into a value, as TVMValue::SetSimple, for the fused handlers: a number
// rarely overwrites a buffer there, and letting go of one inline in each of them made
// the loop too big to compile in good time.
[[gnu::noinline, gnu::cold]] void ClearBoxed(TVMValue& v) { v.Clear(); }
[[gnu::always_inline]] inline void StoreNumber(TVMValue& to, uint16_t type, uint64_t bits) {
  if (__builtin_expect(to.boxed, 0)) ClearBoxed(to);
  to.vt = type;
  to.bits = bits;
}
[[gnu::always_inline]] inline void DropNumber(TVMValue& v) {
  if (__builtin_expect(v.boxed, 0)) ClearBoxed(v);
}

// The result of a fast handler of Op on two Doubles into To: Holds for a comparison.
[[gnu::always_inline]] inline void SetOnDoubles(TVMValue& to, uint8_t op, double a, double b, bool holds) {
  if (op >= opEQU)
    StoreNumber(to, varBoolean, holds ? 0xFFFF : 0);
  else
    StoreNumber(to, varDouble, std::bit_cast<uint64_t>(DoublesArith(op, a, b)));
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

// The top of the stack that a push may reach.
constexpr int32_t kStackLimit = kVMStackSize - 1;

// What the fused handlers read of the registers: the stack up to Esp, the frame at Ebp
// and the globals.
struct TVMFrame {
  TVMValue* stack;
  int32_t esp, ebp;
  TVMValue* globals;
  uint32_t globalCount;

  // A fused run's pushed value, or null when pushing it could fail or warn; a parameter
  // must lie below Bound.
  [[gnu::always_inline]] const TVMValue* Source(const TVMOp::TSource& from, int32_t bound) const {
    if (from.kind == kFromConstant) return from.constant;
    if (from.kind == kFromGlobal) {
      const uint32_t g = static_cast<uint32_t>(from.operand);
      return g < globalCount && globals[g].vt != varEmpty ? &globals[g] : nullptr;
    }
    const int64_t at = static_cast<int64_t>(ebp) - from.operand;
    return at >= 0 && at < bound ? &stack[at] : nullptr;
  }

  // As Source into V with Kind for From's own, but an unassigned global is read too: for
  // the fast handlers, whose helpers refuse Empty. Loops keep their values in globals.
  [[gnu::always_inline]] bool Pushed(uint8_t kind, const TVMOp::TSource& from, const TVMValue*& v) const {
    if (__builtin_expect(kind == kFromGlobal, 1)) {
      if (static_cast<uint32_t>(from.operand) >= globalCount) return false;
      v = &globals[from.operand];
    } else if (kind == kFromConstant) {
      v = from.constant;
    } else {
      // A negative operand never gets here (see Fuse): the difference cannot overflow.
      const int32_t at = ebp - from.operand;
      if (static_cast<uint32_t>(at) >= static_cast<uint32_t>(esp)) return false;
      v = &stack[at];
    }
    return true;
  }
};

// The operands of a fast handler of one operation on two Doubles (see RealPair): the
// first pushed from Kind1 or on the stack (kOnStack), the second pushed from Kind2;
// false when the run has no room, an operand cannot be read or they are no such pair.
[[gnu::always_inline]] inline bool DoublesOf(uint8_t kind1, uint8_t kind2, const TVMOp& op, const TVMFrame& f, double& a,
                                             double& b) {
  const TVMValue *x = nullptr, *y = nullptr;
  if (kind1 == kOnStack) {
    if (f.esp > kStackLimit || f.esp < 1) return false;
    x = &f.stack[f.esp - 1];
  } else if (f.esp >= kStackLimit || !f.Pushed(kind1, op.source1, x)) {
    return false;
  }
  return f.Pushed(kind2, op.source2, y) && RealPair(*x, *y, a, b);
}

// The operands of a fast handler of "x op1 y op2 z" on three pushed numbers: x and y as
// the reals that Op1 combines (see RealOperands), and z; false when the run has no room
// or an operand cannot be read.
[[gnu::always_inline]] inline bool ThreeNumbersOf(uint8_t op1, const TVMOp& op, const TVMFrame& f, TReals& xy,
                                                  const TVMValue*& z) {
  const TVMValue *x = nullptr, *y = nullptr;
  if (f.esp >= kStackLimit || !f.Pushed(op.source1.kind, op.source1, x) || !f.Pushed(op.source2.kind, op.source2, y) ||
      !f.Pushed(op.source3.kind, op.source3, z))
    return false;
  xy = RealOperands(*x, *y, op1);
  return true;
}

}  // namespace
