/*
 * Tests of a stack-based script machine and its model lists, built on the helpers
 * AddScriptFunction and Assemble, which append instructions to a function. Each case builds
 * functions in a TVMSandbox and runs one with handling on, so a run error goes to the OnException
 * hook and RunFunction returns E_FAIL instead of throwing. The results are then read from the
 * stack (ESP, StackItem), the globals, the functions' Result values and the place each hook
 * reports. Opcode results are checked against a table, and also across every pair and triple of
 * value kinds against ByVariantRules, a model built on the Variant arithmetic. Other cases cover
 * calls, recursion limits, stop requests, runs started inside another run, and the function,
 * instruction, name-index and variable lists.
 */
#include "uScriptProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "uScriptProcessor_testutil.h"

namespace {

struct Report {
  int32_t code;
  std::string fn;
  int32_t stack, index, line;
};

// A machine with the globals g0 = 5.0 and g1 (never assigned) and a recorder on both hooks.
struct Machine {
  TVMSandbox vm;
  std::vector<Report> errors, warnings;
  Machine() {
    // Type code 13 for both; g0 is global 0 and g1 global 1, and the opcode cases index them by
    // these numbers.
    vm.Globals.AddVariable("g0", 13)->Value = Variant(5.0);
    vm.Globals.AddVariable("g1", 13);
    vm.OnException = [this](int32_t c, const std::string& f, int32_t s, int32_t i, int32_t l) {
      errors.push_back({c, f, s, i, l});
    };
    vm.OnWarning = [this](int32_t c, const std::string& f, int32_t s, int32_t i, int32_t l) {
      warnings.push_back({c, f, s, i, l});
    };
  }
  // With handling on, a run error goes to OnException and the call returns E_FAIL instead of
  // throwing.
  HRESULT Run(TFunction* fn) { return vm.RunFunction(fn, true); }
  // Reads the element below ESP; it is meaningful only when ESP > 0.
  Variant Top() const { return vm.StackItem(vm.ESP() - 1); }
};

Variant Num(double d) { return Variant(d); }
Variant Text(const char* s) { return Variant(s); }

struct OpCase {
  const char* what;
  std::vector<TAsm> code;
  int32_t error;     // 0: runs through
  int32_t esp;       // ESP afterwards
  Variant top;       // top element afterwards (when esp > 0 and no error)
};

// Runs one table case in a fresh machine and checks the result code, the reported error and
// LastError, the final ESP, and the top value when the run went through.
void RunCase(const OpCase& c) {
  SCOPED_TRACE(c.what);
  Machine m;
  // main is created first, so it is function 0. diff is function 1 (reached with CALL 1 and
  // PUSHFNR 1), and leaky is function 2.
  TFunction* main = AddScriptFunction(m.vm, "main", 0, {});
  // A helper with two parameters that returns p0 - p1, and one that leaves a value behind.
  AddScriptFunction(m.vm, "diff", 2, {{opPUSHPV, 0}, {opPUSHPV, 1}, {opSUB}, {opPOPFNR}});
  // leaky returns with one element left on its frame, which CALL 2 must report as an invalid
  // return stack index.
  AddScriptFunction(m.vm, "leaky", 0, {{opPUSHC, 0, Num(1)}});
  for (const TAsm& a : c.code) Assemble(main, {a});
  const HRESULT hr = m.Run(main);
  if (c.error == 0) {
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(m.errors.empty()) << (m.errors.empty() ? "" : VMErrorText(m.errors[0].code));
  } else {
    EXPECT_EQ(hr, E_FAIL);
    ASSERT_EQ(m.errors.size(), 1u);
    EXPECT_EQ(m.errors[0].code, c.error) << VMErrorText(m.errors[0].code);
    // LastError keeps the same code the hook received.
    EXPECT_EQ(m.vm.LastError.Code, c.error);
  }
  EXPECT_EQ(m.vm.ESP(), c.esp);
  if (c.esp > 0 && c.error == 0) {
    EXPECT_EQ(m.Top(), c.top) << "top is " << VarTypeName(m.Top().VarType()) << " " << m.Top().AsString();
  }
}

TEST(VMSandboxOpcodes, Table) {
  // A one-dimensional Variant array with bounds 0 to 1; ADD with an array operand must fail with
  // VM_ADD_FAILED.
  const Variant arr = Variant::Array(varVariant, 0, 1);
  // A few traced cases: CALL with arguments pushes 3 then 10, and diff gives p0 - p1 = 10 - 3 = 7,
  // so parameter 0 is the last value pushed. AND, OR and XOR of 12 (1100) and 10 (1010) give 8, 14
  // and 6. JMPS pops its value and jumps when it is false, JMPM when it is true; a jump target may
  // be the last index but not past it. A failed binary operation leaves both operands on the stack
  // (ESP 2).
  const std::vector<OpCase> cases = {
      {"NOP", {{opNOP}}, 0, 0, {}},
      {"HALT ends the run", {{opPUSHC, 0, Num(1)}, {opHALT}, {opPUSHC, 0, Num(2)}}, 0, 1, Num(1)},
      {"RET ends the run", {{opRET}, {opPUSHC, 0, Num(2)}}, 0, 0, {}},
      {"PUSHC", {{opPUSHC, 0, Text("a")}}, 0, 1, Text("a")},
      {"PUSHGV", {{opPUSHGV, 0}}, 0, 1, Num(5)},
      {"PUSHGV bad index", {{opPUSHGV, 2}}, VM_INVALID_GVAR_INDEX, 0, {}},
      {"PUSHGV negative index", {{opPUSHGV, -1}}, VM_INVALID_GVAR_INDEX, 0, {}},
      {"PUSHFNR of a fresh function is Null", {{opPUSHFNR, 1}}, 0, 1, Variant::Null()},
      {"PUSHFNR bad index", {{opPUSHFNR, 9}}, VM_INVALID_FUNCTION_INDEX, 0, {}},
      {"PUSHPV outside the stack", {{opPUSHPV, 0}}, VM_STACK_BOTTOM_EXCEEDED, 0, {}},
      {"PUSHPV below the bottom", {{opPUSHC, 0, Num(1)}, {opPUSHPV, 3}}, VM_STACK_BOTTOM_EXCEEDED, 1, {}},
      {"POPFNR", {{opPUSHC, 0, Num(4)}, {opPOPFNR}, {opPUSHFNR, 0}}, 0, 1, Num(4)},
      {"POPFNR empty", {{opPOPFNR}}, VM_STACK_BOTTOM_EXCEEDED, 0, {}},
      {"POPGV", {{opPUSHC, 0, Num(7)}, {opPOPGV, 1}, {opPUSHGV, 1}}, 0, 1, Num(7)},
      {"POPGV index tested first", {{opPOPGV, 5}}, VM_INVALID_GVAR_INDEX, 0, {}},
      {"POPGV empty", {{opPOPGV, 0}}, VM_STACK_BOTTOM_EXCEEDED, 0, {}},
      {"POPPV outside the stack", {{opPUSHC, 0, Num(1)}, {opPOPPV, 4}}, VM_STACK_BOTTOM_EXCEEDED, 1, {}},
      {"POPPV empty", {{opPOPPV, 0}}, VM_STACK_BOTTOM_EXCEEDED, 0, {}},
      {"ADD numbers", {{opPUSHC, 0, Num(2)}, {opPUSHC, 0, Num(3)}, {opADD}}, 0, 1, Num(5)},
      {"ADD integers", {{opPUSHC, 0, Variant(2)}, {opPUSHC, 0, Variant(3)}, {opADD}}, 0, 1, Variant(5)},
      {"ADD integer and text", {{opPUSHC, 0, Variant(12)}, {opPUSHC, 0, Text("ab")}, {opADD}}, 0, 1, Text("12ab")},
      {"ADD text and fraction", {{opPUSHC, 0, Text("x=")}, {opPUSHC, 0, Num(1.5)}, {opADD}}, 0, 1, Text("x=1.5")},
      {"ADD text and Null", {{opPUSHC, 0, Text("x")}, {opPUSHFNR, 1}, {opADD}}, 0, 1, Text("x")},
      {"ADD two texts that hold numbers", {{opPUSHC, 0, Text("1")}, {opPUSHC, 0, Text("2")}, {opADD}}, 0, 1, Text("12")},
      {"ADD one element", {{opPUSHC, 0, Num(2)}, {opADD}}, VM_STACK_BOTTOM_EXCEEDED, 1, {}},
      {"ADD an array", {{opPUSHC, 0, arr}, {opPUSHC, 0, Num(1)}, {opADD}}, VM_ADD_FAILED, 2, {}},
      {"SUB", {{opPUSHC, 0, Num(5)}, {opPUSHC, 0, Num(3)}, {opSUB}}, 0, 1, Num(2)},
      {"SUB a text number", {{opPUSHC, 0, Text("7")}, {opPUSHC, 0, Num(2)}, {opSUB}}, 0, 1, Num(5)},
      {"SUB one element", {{opPUSHC, 0, Num(5)}, {opSUB}}, VM_STACK_BOTTOM_EXCEEDED, 1, {}},
      {"SUB not numeric", {{opPUSHC, 0, Text("abc")}, {opPUSHC, 0, Num(1)}, {opSUB}}, VM_STACK_PARAM_NOT_NUMERIC, 2, {}},
      {"MUL", {{opPUSHC, 0, Num(4)}, {opPUSHC, 0, Num(2.5)}, {opMUL}}, 0, 1, Num(10)},
      {"MUL integers past 32 bits", {{opPUSHC, 0, Variant(65536)}, {opPUSHC, 0, Variant(65536)}, {opMUL}}, 0, 1,
       Variant(int64_t{1} << 32)},
      {"MUL not numeric", {{opPUSHC, 0, Num(4)}, {opPUSHC, 0, Text("x")}, {opMUL}}, VM_STACK_PARAM_NOT_NUMERIC, 2, {}},
      {"MUL none", {{opMUL}}, VM_STACK_BOTTOM_EXCEEDED, 0, {}},
      {"DIV", {{opPUSHC, 0, Num(7)}, {opPUSHC, 0, Num(2)}, {opDIV}}, 0, 1, Num(3.5)},
      {"DIV integers is real", {{opPUSHC, 0, Variant(1)}, {opPUSHC, 0, Variant(4)}, {opDIV}}, 0, 1, Num(0.25)},
      {"DIV by zero", {{opPUSHC, 0, Num(1)}, {opPUSHC, 0, Num(0)}, {opDIV}}, VM_DIV_BY_ZERO, 2, {}},
      {"DIV text by 2", {{opPUSHC, 0, Text("abc")}, {opPUSHC, 0, Num(2)}, {opDIV}}, VM_STACK_PARAM_NOT_NUMERIC, 2, {}},
      {"DIV one element", {{opPUSHC, 0, Num(2)}, {opDIV}}, VM_STACK_BOTTOM_EXCEEDED, 1, {}},
      {"NOT", {{opPUSHC, 0, Num(0)}, {opNOT}}, 0, 1, Variant(uint32_t{0xFFFFFFFF})},
      {"NOT of an unsigned result", {{opPUSHC, 0, Variant(uint32_t{0xFFFFFFF0})}, {opNOT}}, 0, 1, Variant(uint32_t{15})},
      {"NOT of true", {{opPUSHC, 0, Variant(true)}, {opNOT}}, 0, 1, Variant(uint32_t{0})},
      {"NOT empty", {{opNOT}}, VM_STACK_BOTTOM_EXCEEDED, 0, {}},
      {"NOT not numeric", {{opPUSHC, 0, Text("x")}, {opNOT}}, VM_STACK_PARAM_NOT_NUMERIC, 1, {}},
      {"NOT beyond 32 bits", {{opPUSHC, 0, Num(1e12)}, {opNOT}}, VM_STACK_PARAM_NOT_NUMERIC, 1, {}},
      {"AND", {{opPUSHC, 0, Num(12)}, {opPUSHC, 0, Num(10)}, {opAND}}, 0, 1, Variant(uint32_t{8})},
      {"OR", {{opPUSHC, 0, Num(12)}, {opPUSHC, 0, Num(10)}, {opOR}}, 0, 1, Variant(uint32_t{14})},
      {"XOR", {{opPUSHC, 0, Num(12)}, {opPUSHC, 0, Num(10)}, {opXOR}}, 0, 1, Variant(uint32_t{6})},
      {"AND of comparisons", {{opPUSHC, 0, Variant(true)}, {opPUSHC, 0, Variant(true)}, {opAND}}, 0, 1,
       Variant(uint32_t{0xFFFFFFFF})},
      {"AND one element", {{opPUSHC, 0, Num(1)}, {opAND}}, VM_STACK_BOTTOM_EXCEEDED, 1, {}},
      {"OR not numeric", {{opPUSHC, 0, Num(1)}, {opPUSHC, 0, Text("x")}, {opOR}}, VM_STACK_PARAM_NOT_NUMERIC, 2, {}},
      {"XOR beyond 32 bits", {{opPUSHC, 0, Num(-1e10)}, {opPUSHC, 0, Num(1)}, {opXOR}}, VM_STACK_PARAM_NOT_NUMERIC, 2, {}},
      {"EQU", {{opPUSHC, 0, Num(2)}, {opPUSHC, 0, Num(2)}, {opEQU}}, 0, 1, Variant(true)},
      {"EQU integer and double", {{opPUSHC, 0, Variant(2)}, {opPUSHC, 0, Num(2)}, {opEQU}}, 0, 1, Variant(true)},
      {"NEQ", {{opPUSHC, 0, Num(2)}, {opPUSHC, 0, Num(2)}, {opNEQ}}, 0, 1, Variant(false)},
      {"LTH", {{opPUSHC, 0, Num(1)}, {opPUSHC, 0, Num(2)}, {opLTH}}, 0, 1, Variant(true)},
      {"LTE", {{opPUSHC, 0, Num(2)}, {opPUSHC, 0, Num(2)}, {opLTE}}, 0, 1, Variant(true)},
      {"GTH", {{opPUSHC, 0, Num(1)}, {opPUSHC, 0, Num(2)}, {opGTH}}, 0, 1, Variant(false)},
      {"GTE", {{opPUSHC, 0, Num(3)}, {opPUSHC, 0, Num(2)}, {opGTE}}, 0, 1, Variant(true)},
      {"LTH texts", {{opPUSHC, 0, Text("a")}, {opPUSHC, 0, Text("b")}, {opLTH}}, 0, 1, Variant(true)},
      {"EQU one element", {{opPUSHC, 0, Num(2)}, {opEQU}}, VM_STACK_BOTTOM_EXCEEDED, 1, {}},
      {"GTH text and number", {{opPUSHC, 0, Text("abc")}, {opPUSHC, 0, Num(1)}, {opGTH}}, VM_STACK_PARAM_NOT_NUMERIC, 2, {}},
      {"LTE NaN", {{opPUSHC, 0, Num(std::nan(""))}, {opPUSHC, 0, Num(1)}, {opLTE}}, VM_STACK_PARAM_NOT_NUMERIC, 2, {}},
      {"JMP", {{opJMP, 2}, {opPUSHC, 0, Num(1)}, {opPUSHC, 0, Num(2)}}, 0, 1, Num(2)},
      {"JMP past the end", {{opJMP, 1}}, VM_INVALID_INSTRUCTION_INDEX, 0, {}},
      {"JMP negative", {{opJMP, -1}}, VM_INVALID_INSTRUCTION_INDEX, 0, {}},
      {"JMPS false jumps and pops", {{opPUSHC, 0, Variant(false)}, {opJMPS, 3}, {opPUSHC, 0, Num(1)}, {opNOP}}, 0, 0, {}},
      {"JMPS true only pops", {{opPUSHC, 0, Variant(true)}, {opJMPS, 3}, {opPUSHC, 0, Num(1)}, {opNOP}}, 0, 1, Num(1)},
      {"JMPS empty", {{opJMPS, 0}}, VM_STACK_BOTTOM_EXCEEDED, 0, {}},
      {"JMPS not numeric", {{opPUSHC, 0, Text("x")}, {opJMPS, 0}}, VM_STACK_PARAM_NOT_NUMERIC, 1, {}},
      {"JMPS past the end", {{opPUSHC, 0, Num(0)}, {opJMPS, 7}}, VM_INVALID_INSTRUCTION_INDEX, 0, {}},
      {"JMPM true jumps", {{opPUSHC, 0, Num(1)}, {opJMPM, 3}, {opPUSHC, 0, Num(1)}, {opNOP}}, 0, 0, {}},
      {"JMPM false only pops", {{opPUSHC, 0, Num(0)}, {opJMPM, 3}, {opPUSHC, 0, Num(1)}, {opNOP}}, 0, 1, Num(1)},
      {"JMPM empty", {{opJMPM, 0}}, VM_STACK_BOTTOM_EXCEEDED, 0, {}},
      {"CALL with arguments", {{opPUSHC, 0, Num(3)}, {opPUSHC, 0, Num(10)}, {opCALL, 1}, {opPUSHFNR, 1}}, 0, 1, Num(7)},
      {"CALL bad index", {{opCALL, 7}}, VM_INVALID_FUNCTION_INDEX, 0, {}},
      {"CALL too few arguments", {{opPUSHC, 0, Num(3)}, {opCALL, 1}}, VM_STACK_BOTTOM_EXCEEDED, 1, {}},
      {"CALL leaves an extra element", {{opCALL, 2}}, VM_INVALID_RETURN_STACK_INDEX, 1, {}},
  };
  for (const OpCase& c : cases) RunCase(c);
}

// Every two-operand opcode on every pair of value kinds gives what the foundation's
// Variant rules give: the value and its type, or the error code.
struct TOutcome {
  // A nonzero code means the operation must fail with that code, and top is not used.
  int32_t code = 0;
  Variant top;
};

// Prints a value's type and text for failure messages; values without a text form print just the
// type name.
std::string Shown(const Variant& v) {
  try {
    return VarTypeName(v.VarType()) + " " + v.AsString();
  } catch (const EConvertError&) {
    return VarTypeName(v.VarType());
  }
}

// The 32-bit value the logic opcodes work on. Inputs from INT32_MIN to UINT32_MAX are accepted, so
// -1 becomes 0xFFFFFFFF, while 1e12 is out of range and throws.
uint32_t LogicOf(const Variant& v) {
  const int64_t i = v.AsInt64();
  if (i < INT32_MIN || i > static_cast<int64_t>(UINT32_MAX)) throw EVariantError("Integer overflow");
  return static_cast<uint32_t>(i);
}

// The result the machine must give for x op y, computed with the Variant functions. The machine's
// error is VM_ADD_FAILED when ADD fails to convert and VM_STACK_PARAM_NOT_NUMERIC for every other
// operation.
TOutcome ByVariantRules(uint8_t op, const Variant& x, const Variant& y) {
  TOutcome o;
  const int32_t convertCode = op == opADD ? VM_ADD_FAILED : VM_STACK_PARAM_NOT_NUMERIC;
  try {
    switch (op) {
      case opADD:
        // If either side is text, ADD concatenates the texts instead of adding ("1" + "2" gives
        // "12"), and the result is a wide text when either side is a varOleStr.
        if (x.IsText() || y.IsText())
          o.top = x.VarType() == varOleStr || y.VarType() == varOleStr ? Variant(x.AsWideString() + y.AsWideString())
                                                                       : Variant(x.AsString() + y.AsString());
        else
          o.top = VarAdd(x, y);
        break;
      case opSUB: o.top = VarSub(x, y); break;
      case opMUL: o.top = VarMul(x, y); break;
      case opDIV:
        // Null operands skip the zero check and go straight to VarDiv. Otherwise y is converted
        // first, then x, and only then is the divisor compared with zero, so "abc" / 0 gives
        // NOT_NUMERIC rather than DIV_BY_ZERO.
        if (!x.IsNull() && !y.IsNull()) {
          const double d = y.AsDouble();
          // The result is discarded; the call is made only so that a non-numeric dividend throws
          // before the zero check.
          x.AsDouble();
          if (d == 0) return {VM_DIV_BY_ZERO, {}};
        }
        o.top = VarDiv(x, y);
        break;
      case opAND: o.top = Variant(LogicOf(x) & LogicOf(y)); break;
      case opOR: o.top = Variant(LogicOf(x) | LogicOf(y)); break;
      case opXOR: o.top = Variant(LogicOf(x) ^ LogicOf(y)); break;
      default: {
        // Covers EQU, LTH, LTE, GTH and GTE; any other opcode that reaches here (NEQ in the lists
        // used) falls through to c != 0.
        const int c = VarCompare(x, y);
        o.top = Variant(op == opEQU   ? c == 0
                        : op == opLTH ? c < 0
                        : op == opLTE ? c <= 0
                        : op == opGTH ? c > 0
                        : op == opGTE ? c >= 0
                                      : c != 0);
      }
    }
  } catch (const EConvertError&) {
    return {convertCode, {}};
  }
  return o;
}

TEST(VMSandboxOpcodes, EveryPairOfKindsFollowsTheVariantRules) {
  const std::vector<Variant> values = {
      Variant(),
      Variant::Null(),
      Variant(true),
      Variant(false),
      Variant(int16_t{-3}),
      Variant(int32_t{7}),
      Variant(int32_t{INT32_MAX}),
      Variant(int32_t{INT32_MIN}),
      Variant(int8_t{-100}),
      Variant(uint8_t{200}),
      Variant(uint16_t{60000}),
      Variant(uint32_t{0xFFFFFFF0u}),
      Variant(int64_t{1} << 40),
      Variant(int64_t{INT64_MAX}),
      Variant(uint64_t{0xFFFFFFFFFFFFFFF0ull}),
      Variant(1.5f),
      Variant(2.5),
      Variant(0.0),
      Variant(-0.5),
      Variant(3.0),
      Variant(1e12),
      Variant(std::nan("")),
      Variant(1e308),
      Variant::Currency(12345),
      Variant::Date(45000.25),
      Variant("12"),
      Variant("abc"),
      Variant(""),
      Variant(u"7"),
      Variant::Error(5),
  };
  // Every two-operand opcode that the table tests one case at a time.
  const uint8_t ops[] = {opADD, opSUB, opMUL, opDIV, opAND, opOR, opXOR, opEQU, opLTH, opLTE, opGTH, opGTE, opNEQ};
  Machine m;
  // Both values pushed before the operation, and the first one on the stack already.
  TFunction* pushed = AddScriptFunction(m.vm, "pushed", 0, {{opPUSHC}, {opPUSHC}, {opNOP}});
  TFunction* onStack = AddScriptFunction(m.vm, "onstack", 0, {{opPUSHC}, {opNOP}, {opPUSHC}, {opNOP}});
  for (TFunction* main : {pushed, onStack})
  for (uint8_t op : ops)
    for (const Variant& x : values)
      for (const Variant& y : values) {
        const size_t n = main->Code().size();
        main->Code()[0]->Constant = x;
        main->Code()[n - 2]->Constant = y;
        main->Code()[n - 1]->Opcode = op;
        // Errors and the stack are cleared before each pair, so every run starts on an empty
        // stack.
        m.errors.clear();
        m.vm.ResetStack();
        const TOutcome want = ByVariantRules(op, x, y);
        const std::string what = main->Name + ": " + OpcodeName(op) + " " + Shown(x) + ", " + Shown(y);
        const HRESULT hr = m.Run(main);
        if (want.code) {
          EXPECT_EQ(hr, E_FAIL) << what;
          EXPECT_EQ(m.errors.empty() ? 0 : m.errors[0].code, want.code) << what;
          // A failing operation leaves both operands on the stack.
          EXPECT_EQ(m.vm.ESP(), 2) << what;
        } else {
          EXPECT_EQ(hr, S_OK) << what << ": " << (m.errors.empty() ? "" : VMErrorText(m.errors[0].code));
          ASSERT_EQ(m.vm.ESP(), 1) << what;
          EXPECT_EQ(m.Top(), want.top) << what << " gave " << Shown(m.Top());
        }
      }
}

// "x op1 y op2 z" and what follows it (the value pushed, stored in a global, or jumped
// on), which the machine may run as one step, on pushed constants, globals and
// parameters of many kinds: what the Variant rules give for op1 and then op2.
TEST(VMSandboxOpcodes, ThreeOperandsAndTheirUseFollowTheVariantRules) {
  // All kinds as constants; where the operands come from globals and parameters, fewer.
  const std::vector<Variant> values = {Variant(),     Variant::Null(),     Variant(true),
                                       Variant(uint32_t{0xFFFFFFF0u}), Variant(int64_t{1} << 40), Variant(1.5f),
                                       Variant(2.5),  Variant(0.0),        Variant(std::nan("")),
                                       Variant(1e12), Variant("12")};
  // z values; text "x" and NaN reach the error paths of the second operation.
  const std::vector<Variant> thirds = {Variant(), Variant(3.0), Variant(uint32_t{6}), Variant(-0.5), Variant("x"),
                                       Variant(std::nan(""))};
  // Smaller lists for globals and parameters keep the run count down, since those two sources
  // repeat every case in new machines.
  const std::vector<Variant> fewer = {Variant(), Variant::Null(), Variant(uint32_t{0xFFFFFFF0u}), Variant(2.5),
                                      Variant(0.0), Variant(std::nan("")), Variant("12")};
  const std::vector<Variant> fewerThirds = {Variant(), Variant(3.0), Variant(uint32_t{6}), Variant("x")};
  const uint8_t firsts[] = {opADD, opSUB, opMUL, opDIV};
  const uint8_t seconds[] = {opEQU, opLTH, opLTE, opGTH, opGTE, opNEQ, opAND, opOR, opXOR};
  // Where x, y and z come from: constants in fn, globals 2 to 4, or parameters 0 to 2 of f.
  enum TFrom { frConstant, frGlobal, frParam };
  // What is done with the result: stored as fn's Result, stored into global 5, or used by JMPS.
  enum TTail { tlPush, tlStore, tlJump };
  for (TFrom from : {frConstant, frGlobal, frParam})
    for (TTail tail : {tlPush, tlStore, tlJump}) {
      Machine m;
      // Globals 2, 3 and 4 hold the operands, 5 the stored result.
      for (const char* name : {"x", "y", "z", "out"}) m.vm.Globals.AddVariable(name, 13);
      TFunction* main = AddScriptFunction(m.vm, "main", 0, {});
      TFunction* fn = main;
      if (from == frParam) {
        // main(): f(x, y, z), the arguments pushed last first.
        Assemble(main, {{opPUSHC}, {opPUSHC}, {opPUSHC}, {opCALL, 1}});
        // f is function 1, the target of CALL 1, with three parameters.
        fn = AddScriptFunction(m.vm, "f", 3, {});
      }
      // Builds x, y, op1, z, op2: the pushes go to indices 0, 1 and 3, op1 to 2 and op2 to 4,
      // which is where at[] and the Opcode writes below point.
      for (int k = 0; k < 3; ++k) {
        if (k == 2) Assemble(fn, {{opNOP}});  // op1, in its place below
        Assemble(fn, {from == frGlobal ? TAsm{opPUSHGV, 2 + k} : from == frParam ? TAsm{opPUSHPV, k} : TAsm{opPUSHC}});
      }
      Assemble(fn, {{opNOP}});  // op2
      if (tail == tlPush) Assemble(fn, {{opPOPFNR}});
      if (tail == tlStore) Assemble(fn, {{opPOPGV, 5}});
      // JMPS at 5 targets the NOP at 8, so a false value skips "push 1, result :=" at 6 and 7.
      if (tail == tlJump) Assemble(fn, {{opJMPS, 8}, {opPUSHC, 0, Num(1)}, {opPOPFNR}, {opNOP}});
      // The instructions that push x, y and z.
      const size_t at[] = {0, 1, 3};
      const std::vector<Variant>& xs = from == frConstant ? values : fewer;
      const std::vector<Variant>& zs = from == frConstant ? thirds : fewerThirds;
      for (uint8_t op1 : firsts)
        for (uint8_t op2 : seconds)
          for (const Variant& x : xs)
            for (const Variant& y : xs)
              for (const Variant& z : zs) {
                const Variant operands[] = {x, y, z};
                fn->Code()[2]->Opcode = op1;
                fn->Code()[4]->Opcode = op2;
                for (int k = 0; k < 3; ++k) {
                  if (from == frConstant) fn->Code()[at[k]]->Constant = operands[k];
                  if (from == frGlobal) m.vm.Globals.Item(2 + k)->Value = operands[k];
                  // Operand k goes to main's push at 2 - k, so z is pushed first and x last, which
                  // makes x parameter 0, as in the CALL table case.
                  if (from == frParam) main->Code()[static_cast<size_t>(2 - k)]->Constant = operands[k];
                }
                // out and fn's Result are reset so that a value from the previous combination
                // cannot pass as this one's.
                m.vm.Globals.Item(5)->Value = Variant::Null();
                fn->Result = Variant();
                m.errors.clear();
                m.warnings.clear();
                m.vm.ResetStack();
                const TOutcome first = ByVariantRules(op1, x, y);
                // A failing op1 decides the expected error; otherwise op2 is applied to op1's
                // result and z.
                const TOutcome want = first.code ? first : ByVariantRules(op2, first.top, z);
                const std::string what = std::string(OpcodeName(op1)) + " " + OpcodeName(op2) + " of " + Shown(x) +
                                         ", " + Shown(y) + ", " + Shown(z) + " from " + std::to_string(from) +
                                         " to " + std::to_string(tail);
                const HRESULT hr = m.Run(main);
                // Each unassigned global warns as it is pushed; z is pushed once op1 went well.
                const size_t unassigned = from != frGlobal ? 0
                                          : size_t{x.IsEmpty()} + size_t{y.IsEmpty()} + size_t{!first.code && z.IsEmpty()};
                EXPECT_EQ(m.warnings.size(), unassigned) << what;
                if (want.code) {
                  EXPECT_EQ(hr, E_FAIL) << what;
                  EXPECT_EQ(m.errors.empty() ? 0 : m.errors[0].code, want.code) << what;
                  continue;
                }
                ASSERT_EQ(hr, S_OK) << what << ": " << (m.errors.empty() ? "" : VMErrorText(m.errors[0].code));
                if (tail == tlPush) {
                  EXPECT_EQ(fn->Result, want.top) << what << " gave " << Shown(fn->Result);
                } else if (tail == tlStore) {
                  EXPECT_EQ(m.vm.Globals.Item(5)->Value, want.top) << what << " gave " << Shown(m.vm.Globals.Item(5)->Value);
                } else {
                  // JMPS jumps past "result := 1" when the value is false.
                  EXPECT_EQ(fn->Result, want.top.AsBoolean() ? Num(1) : Variant()) << what;
                }
              }
    }
}

// NOT, and the conditional jumps' truth, on every kind.
TEST(VMSandboxOpcodes, NotAndJumpsOnEveryKindFollowTheVariantRules) {
  const std::vector<Variant> values = {Variant(), Variant::Null(), Variant(true), Variant(false), Variant(int16_t{-3}),
                                       Variant(uint32_t{0xFFFFFFF0u}), Variant(int64_t{1} << 40), Variant(1.5f),
                                       Variant(2.5), Variant(0.0), Variant(-0.5), Variant(std::nan("")), Variant(4e9),
                                       Variant::Currency(5000), Variant("12"), Variant("true"), Variant("abc"),
                                       Variant(u"0"), Variant::Error(5)};
  Machine m;
  // NOT of one pushed constant.
  TFunction* notFn = AddScriptFunction(m.vm, "n", 0, {{opPUSHC}, {opNOT}});
  // JMPS 3 targets the final NOP, so a false value skips the push of 1.0 and leaves ESP 0.
  TFunction* jumpFn = AddScriptFunction(m.vm, "j", 0, {{opPUSHC}, {opJMPS, 3}, {opPUSHC, 0, Variant(1.0)}, {opNOP}});
  for (const Variant& x : values) {
    const std::string what = Shown(x);
    TOutcome want;
    try {
      // NOT is the 32-bit complement of the logic value, e.g. 0 gives 0xFFFFFFFF and 0xFFFFFFF0
      // gives 15.
      want.top = Variant(~LogicOf(x));
    } catch (const EConvertError&) {
      want.code = VM_STACK_PARAM_NOT_NUMERIC;
    }
    notFn->Code()[0]->Constant = x;
    m.errors.clear();
    m.vm.ResetStack();
    const HRESULT hr = m.Run(notFn);
    EXPECT_EQ(m.errors.empty() ? 0 : m.errors[0].code, want.code) << "NOT " << what;
    if (hr == S_OK) {
      EXPECT_EQ(m.Top(), want.top) << "NOT " << what;
    }

    int32_t code = 0;
    int32_t esp = 0;  // JMPS jumps past the push when its value is false
    try {
      // The jump's truth is the value's AsBoolean; a value with no boolean form must give
      // NOT_NUMERIC.
      esp = x.AsBoolean() ? 1 : 0;
    } catch (const EConvertError&) {
      code = VM_STACK_PARAM_NOT_NUMERIC;
    }
    jumpFn->Code()[0]->Constant = x;
    m.errors.clear();
    m.vm.ResetStack();
    // The return code is not checked here; the reported error decides.
    m.Run(jumpFn);
    EXPECT_EQ(m.errors.empty() ? 0 : m.errors[0].code, code) << "JMPS " << what;
    if (code == 0) {
      EXPECT_EQ(m.vm.ESP(), esp) << "JMPS " << what;
    }
  }
}

// The reserved opcodes raise an exception of their own instead of a run error. With handling it is
// reported as VM_UNHANDLED_EXCEPTION at the instruction's index and line; the function-name field
// carries the exception class before the lowercased function name, and LastError keeps the
// exception's message.
TEST(VMSandboxOpcodes, TheReservedOnesAreNotImplemented) {
  for (uint8_t op : {opPUSHLV, opPUSHEIP, opPUSHEBP, opPUSHESP, opPOPLV, opPOPEBP, opPOPESP}) {
    SCOPED_TRACE(OpcodeName(op));
    Machine m;
    TFunction* main = AddScriptFunction(m.vm, "Main", 0, {{opNOP}, {op}, {opNOP}});
    EXPECT_EQ(m.Run(main), E_FAIL);
    ASSERT_EQ(m.errors.size(), 1u);
    EXPECT_EQ(m.errors[0].code, VM_UNHANDLED_EXCEPTION);
    EXPECT_EQ(m.errors[0].fn, "EVMException  main");
    EXPECT_EQ(m.errors[0].index, 1);
    EXPECT_EQ(m.errors[0].line, 101);
    EXPECT_EQ(m.vm.LastError.FunctionName, "main");
    EXPECT_EQ(m.vm.LastError.Message, "EVMException: Not implemented");
    // Without handling the exception reaches the caller.
    m.vm.ResetStack();
    // With handling off, the same exception leaves RunFunction.
    EXPECT_THROW(m.vm.RunFunction(main, false), EVMException);
  }
}

TEST(VMSandboxOpcodes, RunErrorsCarryTheirPlace) {
  Machine m;
  TFunction* main = AddScriptFunction(m.vm, "main", 0, {{opPUSHC, 0, Num(1)}, {opPUSHC, 0, Num(0)}, {opDIV}});
  EXPECT_EQ(m.Run(main), E_FAIL);
  ASSERT_EQ(m.errors.size(), 1u);
  EXPECT_EQ(m.errors[0].fn, "main");
  EXPECT_EQ(m.errors[0].stack, 2);
  EXPECT_EQ(m.errors[0].index, 2);
  EXPECT_EQ(m.errors[0].line, 102);
  EXPECT_EQ(m.vm.LastError.Message, "ERuntimeError: DIV BY ZERO");
  EXPECT_EQ(VMErrorText(0x12345678), "??");
  EXPECT_EQ(VMErrorText(VM_INVALID_FUNCTION_INDEX), "INVALID FUNTION INDEX");
  EXPECT_EQ(VMErrorText(VM_EXTFN_NOT_AVAILABLE), "EXTFN NOT AVAILBLE");
  try {
    m.vm.ResetStack();
    // With handling off, the run error arrives as ERuntimeError carrying its code and function.
    m.vm.RunFunction(main, false);
    ADD_FAILURE() << "no exception";
  } catch (const ERuntimeError& e) {
    EXPECT_EQ(e.Code, VM_DIV_BY_ZERO);
    EXPECT_EQ(e.Function, main);
  }
}

// 1024 pushes fill the stack exactly; one more push at index 1024 must fail with
// VM_STACK_TOP_EXCEEDED.
TEST(VMSandboxStack, HoldsExactly1024Elements) {
  Machine m;
  TFunction* main = AddScriptFunction(m.vm, "main", 0, {});
  for (int i = 0; i < 1024; ++i) Assemble(main, {{opPUSHC, 0, Num(i)}});
  EXPECT_EQ(m.Run(main), S_OK);
  EXPECT_EQ(m.vm.ESP(), 1024);
  // The same function is lengthened by one push and run again from an empty stack.
  m.vm.ResetStack();
  Assemble(main, {{opPUSHC, 0, Num(0)}});
  EXPECT_EQ(m.Run(main), E_FAIL);
  ASSERT_EQ(m.errors.size(), 1u);
  EXPECT_EQ(m.errors[0].code, VM_STACK_TOP_EXCEEDED);
  EXPECT_EQ(m.errors[0].index, 1024);
}

// Pushing a global that was never assigned reports VM_VALUE_UNASSIGNED with its place (stack 0,
// the ESP before the push) and still pushes the Empty value; it is not an error.
TEST(VMSandboxWarnings, UnassignedGlobalWarnsAndStillPushes) {
  Machine m;
  TFunction* main = AddScriptFunction(m.vm, "main", 0, {{opNOP}, {opPUSHGV, 1}});
  EXPECT_EQ(m.Run(main), S_OK);
  ASSERT_EQ(m.warnings.size(), 1u);
  EXPECT_EQ(m.warnings[0].code, VM_VALUE_UNASSIGNED);
  EXPECT_EQ(m.warnings[0].fn, "main");
  EXPECT_EQ(m.warnings[0].index, 1);
  EXPECT_EQ(m.warnings[0].line, 101);
  EXPECT_EQ(m.warnings[0].stack, 0);
  EXPECT_EQ(m.vm.ESP(), 1);
  EXPECT_TRUE(m.Top().IsEmpty());
  EXPECT_TRUE(m.errors.empty());
}

// fact(10) = 3628800 ends in g0. Index 3 jumps to 7 when n > 1; indices 7 to 14 compute n * fact(n
// - 1) through CALL 1 and PUSHFNR 1. fact's Result is one value for all its frames, so it is read
// right after each call returns, before any other call.
TEST(VMSandboxCalls, ParametersAssignAndRecursionWorks) {
  Machine m;
  // fact(n): if n <= 1 then result := 1 else result := n * fact(n - 1); p0 := 0 at the end.
  TFunction* main = AddScriptFunction(m.vm, "main", 0, {{opPUSHC, 0, Num(10)}, {opCALL, 1}, {opPUSHFNR, 1}, {opPOPGV, 0}});
  AddScriptFunction(m.vm, "fact", 1,
                    {{opPUSHPV, 0},
                     {opPUSHC, 0, Num(1)},
                     {opLTE},
                     {opJMPS, 7},
                     {opPUSHC, 0, Num(1)},
                     {opPOPFNR},
                     {opJMP, 15},
                     {opPUSHPV, 0},
                     {opPUSHPV, 0},
                     {opPUSHC, 0, Num(1)},
                     {opSUB},
                     {opCALL, 1},
                     {opPUSHFNR, 1},
                     {opMUL},
                     {opPOPFNR},
                     {opPUSHC, 0, Num(0)},
                     {opPOPPV, 0},
                     {opPUSHPV, 0},
                     {opPOPGV, 1}});
  ASSERT_EQ(m.Run(main), S_OK) << (m.errors.empty() ? "" : VMErrorText(m.errors[0].code));
  EXPECT_EQ(m.vm.Globals.Item(0)->Value, Num(3628800));
  // Indices 15 to 18 set p0 to 0 and copy it into g1, so g1 holding 0 shows POPPV wrote the
  // parameter.
  EXPECT_EQ(m.vm.Globals.Item(1)->Value, Num(0));  // POPPV wrote the parameter
  EXPECT_EQ(m.vm.ESP(), 0);
  // After the run, the stack, the base pointer and the current function are back at main.
  EXPECT_EQ(m.vm.EBP(), 0);
  EXPECT_EQ(m.vm.CurrentFunction(), main);
}

// main calls itself (CALL 0) without end; the depth cap stops it with VM_STACK_TOP_EXCEEDED rather
// than the process stack.
TEST(VMSandboxCalls, EndlessRecursionStopsAtTheDepthCap) {
  Machine m;
  TFunction* main = AddScriptFunction(m.vm, "main", 0, {{opCALL, 0}});
  EXPECT_EQ(m.Run(main), E_FAIL);
  ASSERT_EQ(m.errors.size(), 1u);
  EXPECT_EQ(m.errors[0].code, VM_STACK_TOP_EXCEEDED);
  // And a new run starts clean.
  m.vm.ResetStack();
  // After ResetStack, a new function runs normally once the capped run has failed.
  TFunction* ok = AddScriptFunction(m.vm, "ok", 0, {{opPUSHC, 0, Num(1)}, {opPOPGV, 0}});
  EXPECT_EQ(m.Run(ok), S_OK);
}

TEST(VMSandboxCalls, DeepButFiniteRecursionWorks) {
  Machine m;
  // down(n): if n > 0 then down(n - 1)
  TFunction* main = AddScriptFunction(m.vm, "main", 0, {{opPUSHC, 0, Num(kVMMaxCallDepth - 1)}, {opCALL, 1}});
  AddScriptFunction(m.vm, "down", 1,
                    {{opPUSHPV, 0}, {opPUSHC, 0, Num(0)}, {opGTH}, {opJMPS, 8}, {opPUSHPV, 0}, {opPUSHC, 0, Num(1)},
                     {opSUB}, {opCALL, 1}, {opNOP}});
  EXPECT_EQ(m.Run(main), S_OK) << (m.errors.empty() ? "" : VMErrorText(m.errors[0].code));
  EXPECT_EQ(m.vm.ESP(), 0);
}

// g1 doubles on each loop; the ADD that would pass kVMMaxTextBytes fails with VM_ADD_FAILED, so
// its POPGV never runs and g1 keeps the last text that fit.
TEST(VMSandboxText, AddRefusesATextBeyondTheCap) {
  Machine m;
  // s := 'x'; while true do s := s + s
  m.vm.Globals.Item(1)->Value = Text("x");
  TFunction* main = AddScriptFunction(m.vm, "main", 0, {{opPUSHGV, 1}, {opPUSHGV, 1}, {opADD}, {opPOPGV, 1}, {opJMP, 0}});
  EXPECT_EQ(m.Run(main), E_FAIL);
  ASSERT_EQ(m.errors.size(), 1u);
  EXPECT_EQ(m.errors[0].code, VM_ADD_FAILED);
  EXPECT_EQ(m.vm.Globals.Item(1)->Value.AsString().size(), kVMMaxTextBytes);
}

// Without the stop, the JMP 0 loop would run forever; the stop request is the only way this run
// ends.
TEST(VMSandboxStop, AStopRequestEndsTheRunWithAbort) {
  Machine m;
  TFunction* main = AddScriptFunction(m.vm, "main", 0, {{opPUSHGV, 1}, {opPOPGV, 1}, {opNOP}, {opJMP, 0}});
  // The warning of the first PUSHGV asks for the stop: the machine halts before the next
  // instruction.
  m.vm.OnWarning = [&](int32_t, const std::string&, int32_t, int32_t, int32_t) { m.vm.RequestStop(); };
  EXPECT_EQ(m.Run(main), E_ABORT);
  int32_t at = -1;
  // EIP is left on the instruction after the warning PUSHGV, index 1.
  main->IndexOfInstruction(m.vm.EIP(), &at);
  EXPECT_EQ(at, 1);
  EXPECT_TRUE(m.errors.empty());
  // The request stays until it is cleared.
  EXPECT_EQ(m.Run(main), E_ABORT);
  // The stop request and the hook are both cleared before a normal run is tried.
  m.vm.ClearStopRequest();
  m.vm.OnWarning = nullptr;
  TFunction* once = AddScriptFunction(m.vm, "once", 0, {{opNOP}});
  EXPECT_EQ(m.Run(once), S_OK);
}

// An external function receives its arguments with parameter 0 first, and that is the last value
// pushed. The library also gets the function's LibIndex and LibData, and the result it returns
// becomes the function's Result.
TEST(VMSandboxCalls, ExternalFunctionsGetTheirArgumentsInParameterOrder) {
  Machine m;
  TFakeLib lib;
  TFunction* main = AddScriptFunction(m.vm, "main", 0,
                                      {{opPUSHC, 0, Text("second")}, {opPUSHC, 0, Num(1)}, {opCALL, 1}, {opPUSHFNR, 1}});
  // Function 1, the target of CALL 1; made external by setting Kind and Library directly.
  TFunction* ext = AddScriptFunction(m.vm, "ext", 2, {});
  ext->Kind = fkExternal;
  ext->Library = &lib;
  ext->LibIndex = 4;
  ext->LibData = 77;
  ASSERT_EQ(m.Run(main), S_OK);
  EXPECT_EQ(lib.lastIndex, 4);
  EXPECT_EQ(lib.lastData, 77);
  ASSERT_EQ(lib.lastArgs.size(), 2u);
  EXPECT_EQ(lib.lastArgs[0], Num(1));  // parameter 0 is the last one pushed
  // A text pushed by the script reaches the library as a wide text.
  EXPECT_EQ(lib.lastArgs[1], Variant(u"second"));
  EXPECT_EQ(m.Top(), Text("done"));  // texts are stored 8-bit
  EXPECT_EQ(m.vm.ESP(), 1);

  // A failing call ends the run; so does a function without library.
  m.vm.ResetStack();
  // When the library answers failure, the run ends with VM_EXTFNCLB_NOT_AVAILABLE at the CALL
  // (index 2).
  lib.callResult = E_FAIL;
  EXPECT_EQ(m.Run(main), E_FAIL);
  ASSERT_EQ(m.errors.size(), 1u);
  EXPECT_EQ(m.errors[0].code, VM_EXTFNCLB_NOT_AVAILABLE);
  EXPECT_EQ(m.errors[0].fn, "main");
  EXPECT_EQ(m.errors[0].index, 2);
  m.vm.ResetStack();
  // With no library set, the same code is reported.
  ext->Library = nullptr;
  EXPECT_EQ(m.Run(main), E_FAIL);
  EXPECT_EQ(m.errors.back().code, VM_EXTFNCLB_NOT_AVAILABLE);
}

// A run started inside a hook or a library call of another run: its changes to the
// globals are in the model when it returns, the outer run goes on with them, and the
// outer run's registers are its own again.
TEST(VMSandboxCalls, ANestedRunsGlobalsReachTheOuterRun) {
  // What starts the nested run: the warning of an unassigned global, the call of an external
  // function, or the error hook of a division by zero.
  enum TTrigger { trWarning, trError, trLibrary };
  struct Case {
    const char* what;
    TTrigger trigger;
    HRESULT run;
    // In the error case the run ends before twice, so g0 stays at inner's 7.
    double g0;  // afterwards, in the model
  };
  const Case cases[] = {
      {"a warning hook", trWarning, S_OK, 14},
      {"a library call", trLibrary, S_OK, 14},
      {"the hook of an error that ends the run", trError, E_FAIL, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    TFakeLib lib;
    // main: the trigger, then twice() and result := g0.
    TFunction* main = AddScriptFunction(m.vm, "main", 0, {});
    if (c.trigger == trWarning) Assemble(main, {{opPUSHGV, 1}, {opPOPGV, 1}});
    if (c.trigger == trLibrary) Assemble(main, {{opCALL, 3}});
    if (c.trigger == trError) Assemble(main, {{opPUSHC, 0, Num(1)}, {opPUSHC, 0, Num(0)}, {opDIV}});
    // Functions are main 0, inner 1, twice 2 and ext 3; twice doubles g0, so after inner's 7
    // main's result is 14.
    Assemble(main, {{opCALL, 2}, {opPUSHGV, 0}, {opPOPFNR}});
    TFunction* inner = AddScriptFunction(m.vm, "inner", 0, {{opPUSHC, 0, Num(7)}, {opPOPGV, 0}});
    AddScriptFunction(m.vm, "twice", 0, {{opPUSHGV, 0}, {opPUSHC, 0, Num(2)}, {opMUL}, {opPOPGV, 0}});
    TFunction* ext = AddScriptFunction(m.vm, "ext", 0, {});
    ext->Kind = fkExternal;
    ext->Library = &lib;
    ext->LibIndex = 1;

    // Once the nested run is back: g0 as a library reads it, and in the model, which
    // the hooks see.
    int nested = 0;
    Variant seen, seenInModel;
    auto runInner = [&] {
      // Only the first trigger starts a nested run, so later warnings or calls do not start
      // another.
      if (nested++) return;
      EXPECT_EQ(m.vm.RunFunction(inner, true), S_OK);
      VARIANT v;
      VariantInit(&v);
      // Read through the variable interface as an OLE VARIANT, then cleared so the VARIANT frees
      // what it holds.
      EXPECT_EQ(m.vm.Globals.Item(0)->GetValue(&v), S_OK);
      seen = VariantFromOle(v);
      VariantClear(&v);
      seenInModel = m.vm.Globals.Item(0)->Value;
    };
    m.vm.OnWarning = [&](int32_t, const std::string&, int32_t, int32_t, int32_t) { runInner(); };
    m.vm.OnException = [&](int32_t code, const std::string& f, int32_t s, int32_t i, int32_t l) {
      m.errors.push_back({code, f, s, i, l});
      runInner();
    };
    lib.onCall = runInner;

    EXPECT_EQ(m.Run(main), c.run) << (m.errors.empty() ? "" : VMErrorText(m.errors[0].code));
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(Shown(seen), Shown(Num(7)));
    // The model value is checked here only for the two hook triggers.
    if (c.trigger != trLibrary) {
      EXPECT_EQ(Shown(seenInModel), Shown(Num(7)));
    }
    EXPECT_EQ(Shown(m.vm.Globals.Item(0)->Value), Shown(Num(c.g0)));
    if (c.run == S_OK) {
      EXPECT_EQ(Shown(main->Result), Shown(Num(14)));
      EXPECT_EQ(m.vm.CurrentFunction(), main);
      EXPECT_EQ(m.vm.ESP(), 0);
    } else {
      ASSERT_EQ(m.errors.size(), 1u);
      EXPECT_EQ(m.errors[0].code, VM_DIV_BY_ZERO);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Lists

TEST(VMModel, FunctionNamesIgnoreCase) {
  TVMSandbox vm;
  TFunction* fn = nullptr;
  ASSERT_EQ(vm.Functions.AddFunction("DoIt", 1, fn), S_OK);
  // Stored under the lowercased name. As a script function it has no library (LibIndex -1), and
  // its result starts as Null.
  EXPECT_EQ(fn->Name, "doit");
  EXPECT_EQ(fn->Flags, 1);
  EXPECT_EQ(fn->Kind, fkScript);
  EXPECT_EQ(fn->LibIndex, -1);
  EXPECT_TRUE(fn->Result.IsNull());
  TFunction* other = nullptr;
  // A duplicate in another letter case is refused and leaves the out pointer null.
  EXPECT_EQ(vm.Functions.AddFunction("DOIT", 1, other), E_INVALIDARG);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(vm.Functions.FindFunction("dOiT", other), S_OK);
  EXPECT_EQ(other, fn);
  EXPECT_EQ(vm.Functions.FindFunction("nope", other), E_INVALIDARG);
  int32_t i = 9;
  EXPECT_EQ(vm.Functions.IndexOfFunction("DOIT", &i), S_OK);
  EXPECT_EQ(i, 0);
  // A null index pointer is allowed for an unknown name, which still gives E_INVALIDARG.
  EXPECT_EQ(vm.Functions.IndexOfFunction("x", nullptr), E_INVALIDARG);
  EXPECT_TRUE(vm.Functions.IsFunctionUndefined("x"));
  EXPECT_FALSE(vm.Functions.IsFunctionUndefined("Doit"));
  EXPECT_EQ(vm.Functions.GetFunction(1, other), E_INVALIDARG);
  EXPECT_EQ(vm.Functions.GetFunction(-1, other), E_INVALIDARG);
  // No library knows anything.
  EXPECT_EQ(vm.Functions.ProbeExternalFunction("write"), VM_EXTFN_NOT_AVAILABLE);
  EXPECT_EQ(vm.Functions.AddExternalFunction("", "write", other), VM_EXTFN_NOT_AVAILABLE);
  EXPECT_EQ(vm.Functions.Count(), 1);
}

TEST(VMModel, InstructionList) {
  TVMSandbox vm;
  TFunction* fn = AddScriptFunction(vm, "f", 0, {{opPUSHC}, {opPUSHFNR}, {opPOPGV}});
  int32_t n = 0;
  fn->InstructionCount(n);
  EXPECT_EQ(n, 3);
  TInstruction* in = nullptr;
  EXPECT_EQ(fn->GetInstruction(-1, in), E_INVALIDARG);
  EXPECT_EQ(fn->GetInstruction(3, in), E_INVALIDARG);
  ASSERT_EQ(fn->GetInstruction(1, in), S_OK);
  EXPECT_EQ(in->Opcode, opPUSHFNR);
  EXPECT_EQ(in->Line, 101);
  EXPECT_EQ(in->Flags, 0);
  EXPECT_TRUE(in->Constant.IsEmpty());
  int32_t at = -5;
  EXPECT_EQ(fn->IndexOfInstruction(in, &at), S_OK);
  EXPECT_EQ(at, 1);
  EXPECT_EQ(fn->IndexOfInstruction(nullptr, &at), E_INVALIDARG);
  TInstruction stray;
  // An instruction not in the list is reported with S_FALSE and -1; removing it fails.
  EXPECT_EQ(fn->IndexOfInstruction(&stray, &at), S_FALSE);
  EXPECT_EQ(at, -1);
  TInstruction* strayPtr = &stray;
  EXPECT_EQ(fn->RemoveInstruction(strayPtr), E_FAIL);
  TInstruction* none = nullptr;
  EXPECT_EQ(fn->RemoveInstruction(none), E_INVALIDARG);

  // RemoveLastInstruction removes only when the last instruction has the given opcode; here the
  // last is POPGV, so nothing is removed and the count stays 3.
  EXPECT_EQ(fn->RemoveLastInstruction(opPUSHFNR), S_FALSE);
  fn->InstructionCount(n);
  EXPECT_EQ(n, 3);
  // Removing sets the caller's pointer to null.
  EXPECT_EQ(fn->RemoveInstruction(in), S_OK);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(fn->RemoveLastInstruction(opPOPGV), S_OK);
  ASSERT_EQ(fn->GetInstruction(0, in), S_OK);
  EXPECT_EQ(in->Opcode, opPUSHC);
  // Once the other two are removed, the single remaining instruction has no neighbours and is the
  // first.
  EXPECT_EQ(in->Next, nullptr);
  EXPECT_EQ(in->Prev, nullptr);
  EXPECT_EQ(fn->FirstInstruction(), in);
  fn->ClearInstructions();
  // On an empty list, RemoveLastInstruction fails with E_FAIL.
  EXPECT_EQ(fn->RemoveLastInstruction(opPUSHC), E_FAIL);
}

TEST(VMModel, NameIndexFindsTheFirstPositionOfEachName) {
  TNameIndex index;
  EXPECT_EQ(index.Find("a"), -1);
  for (int i = 0; i < 1000; ++i) index.Add("n" + std::to_string(i), i);
  // A second "n5" does not replace the first: Find keeps answering 5.
  index.Add("n5", 2000);
  index.Add("", 3000);
  // Names are compared by their full length, so an embedded NUL is part of the name and "x" does
  // not match "x\0y".
  index.Add(std::string("x\0y", 3), 3001);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(index.Find("n" + std::to_string(i)), i);
  EXPECT_EQ(index.Find(""), 3000);
  EXPECT_EQ(index.Find(std::string_view("x\0y", 3)), 3001);
  EXPECT_EQ(index.Find("x"), -1);
  // The index is case-sensitive, unlike the function list.
  EXPECT_EQ(index.Find("N5"), -1);
  // Counts full name comparisons, so misses can be shown to need almost none.
  const uint64_t before = ModelNameComparisons();
  for (int i = 1000; i < 2000; ++i) EXPECT_EQ(index.Find("n" + std::to_string(i)), -1);
  EXPECT_LE(ModelNameComparisons() - before, 10u);  // names are told apart by their hashes
  // Clear empties the index, and adding afterwards starts anew.
  index.Clear();
  EXPECT_EQ(index.Find("n0"), -1);
  index.Add("n0", 7);
  EXPECT_EQ(index.Find("n0"), 7);
}

// The constant is held apart from the instruction, and only when it is not Empty.
TEST(VMModel, AnInstructionsConstantIsTheValueLastGiven) {
  TInstruction in;
  EXPECT_TRUE(in.Constant.IsEmpty());
  // Each kind is stored and read back through every accessor, including Empty and the empty text.
  for (const Variant& v : {Text("abc"), Num(2.5), Variant(), Variant(true), Text(""), Variant(int32_t{-3})}) {
    in.Constant = v;
    EXPECT_EQ(in.Constant.VarType(), v.VarType());
    EXPECT_EQ(in.Constant.IsEmpty(), v.IsEmpty());
    EXPECT_EQ(in.Constant.Value(), v);
    EXPECT_EQ(in.Constant.AsString(), v.AsString());
  }
  // A copy has a constant of its own; giving an instruction its own constant keeps it.
  in.Constant = Text("kept");
  TInstruction copy = in;
  in.Constant = Num(1);
  EXPECT_EQ(copy.Constant.Value(), Text("kept"));
  const TInstructionConstant& same = copy.Constant;
  // Assigning a constant to itself must keep its value.
  copy.Constant = same;
  EXPECT_EQ(copy.Constant.Value(), Text("kept"));
  copy.Constant = in.Constant;
  EXPECT_EQ(copy.Constant.Value(), Num(1));
  // Emptying one instruction's constant does not touch the copy's.
  in.Constant = Variant();
  EXPECT_EQ(copy.Constant.Value(), Num(1));
}

TEST(VMModel, VariablesThroughTheirInterfaces) {
  TVMSandbox vm;
  IVMSVariables* globals = nullptr;
  ASSERT_EQ(vm.GetGlobals(&globals), S_OK);
  // Preset to a non-null value, so a null afterwards shows GetAttached wrote it; GetItem and Find
  // below are checked the same way.
  IUnknown* attached = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(vm.GetAttached(&attached), S_OK);
  EXPECT_EQ(attached, nullptr);
  int32_t i = -1;
  EXPECT_EQ(globals->Add(u"Count", 7, &i), S_OK);
  EXPECT_EQ(i, 0);
  // Adding a name already in the list is allowed and gives a new index.
  EXPECT_EQ(globals->Add(u"Count", 8, &i), S_OK);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(globals->Add(u"other", 9, nullptr), S_OK);
  EXPECT_EQ(globals->Count(), 3);
  EXPECT_EQ(globals->IndexOf(u"Count", &i), S_OK);
  EXPECT_EQ(i, 0);  // the first of two
  // Variable names are matched exactly, unlike function and library names.
  EXPECT_EQ(globals->IndexOf(u"count", &i), E_INVALIDARG);  // exact names
  IVMSVariable* v = reinterpret_cast<IVMSVariable*>(1);
  EXPECT_EQ(globals->GetItem(3, &v), E_INVALIDARG);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(globals->GetItem(-1, &v), E_INVALIDARG);
  EXPECT_EQ(globals->Find("nope", &v), E_INVALIDARG);
  EXPECT_EQ(v, nullptr);
  ASSERT_EQ(globals->Find("other", &v), S_OK);
  EXPECT_EQ(v->GetTypeCode(), 9);
  // A newly added variable reports flags 1.
  EXPECT_EQ(v->GetFlags(), 1);
  v->SetFlags(0);
  v->SetTypeCode(13);
  VARIANT in = MakeVariantR8(2.5);
  EXPECT_EQ(v->SetValue(&in), S_OK);
  VARIANT out;
  ASSERT_EQ(v->GetValue(&out), S_OK);
  EXPECT_EQ(out.vt, VT_R8);
  EXPECT_EQ(out.dblVal, 2.5);
  VariantClear(&out);
  WideString name;
  ASSERT_EQ(v->GetName(name.Out()), S_OK);
  EXPECT_EQ(name.Utf8(), "other");
  // Changes made through the interface are seen in the model's variable at index 2.
  EXPECT_EQ(vm.Globals.Item(2)->Flags, 0);
  EXPECT_EQ(vm.Globals.Item(2)->TypeCode, 13);
  EXPECT_EQ(vm.Globals.Item(2)->Value, Variant(2.5));
  // Nothing is counted: the objects live as long as the machine.
  EXPECT_EQ(v->AddRef(), 1u);
  EXPECT_EQ(v->Release(), 1u);
  IVMSVariables* q = nullptr;
  // The sandbox answers a query for its own interface, and the variables list answers for its own
  // with the same pointer GetGlobals gave.
  EXPECT_EQ(vm.QueryInterface(IVMSSandbox::iid, reinterpret_cast<void**>(&q)), S_OK);
  EXPECT_EQ(globals->QueryInterface(IVMSVariables::iid, reinterpret_cast<void**>(&q)), S_OK);
  EXPECT_EQ(q, globals);
}

TEST(VMModel, LibraryNames) {
  const struct {
    const char* name;
    bool valid;
  } cases[] = {{"ScrStandard", true}, {"a", true},   {"lib2", true},  {"", false},   {"my_lib", false},
               {" lib", false},       {"lib ", false}, {"2lib", false}, {"a-b", false}, {"\xc3\xa4x", false}};
  // Valid names here start with an ASCII letter and go on with letters and digits; empty names,
  // underscores, spaces, a leading digit, hyphens and non-ASCII letters are refused.
  for (const auto& c : cases) EXPECT_EQ(IsValidLibraryName(c.name), c.valid) << c.name;
  EXPECT_EQ(LowerName("ScrStandard"), "scrstandard");
  EXPECT_EQ(LowerName("\xc3\x84Z"), "\xc3\x84z");  // only A to Z
}

// g0 := g1 + "y" gives "xy", then g0 + g0 gives "xyxy". Concatenation must not change the value it
// started from, so g1 stays "x" and the constant "a" at index 8 stays "a", and the second run
// gives the same results.
TEST(VMSandboxRuns, SharedTextsAreCopiedBeforeTheyChange) {
  Machine m;
  m.vm.Globals.Item(1)->Value = Text("x");
  // g0 := g1 + 'y'; g0 := g0 + g0; twice, from constants that must stay as they are.
  TFunction* main = AddScriptFunction(m.vm, "main", 0,
                                      {{opPUSHGV, 1}, {opPUSHC, 0, Text("y")}, {opADD}, {opPOPGV, 0}, {opPUSHGV, 0},
                                       {opPUSHGV, 0}, {opADD}, {opPOPGV, 0}, {opPUSHC, 0, Text("a")},
                                       {opPUSHC, 0, Text("b")}, {opADD}, {opPOPFNR}});
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(m.Run(main), S_OK);
    EXPECT_EQ(m.vm.Globals.Item(0)->Value, Text("xyxy"));
    EXPECT_EQ(m.vm.Globals.Item(1)->Value, Text("x"));
    EXPECT_EQ(main->Result, Text("ab"));
  }
  TInstruction* in = nullptr;
  main->GetInstruction(8, in);
  EXPECT_EQ(in->Constant, Text("a"));
}

// A constant edited in place and instructions appended between runs are both seen by the next run.
TEST(VMSandboxRuns, AConstantChangedBetweenRunsIsSeen) {
  Machine m;
  TFunction* main = AddScriptFunction(m.vm, "main", 0, {{opPUSHC, 0, Num(1)}, {opPOPGV, 0}});
  ASSERT_EQ(m.Run(main), S_OK);
  EXPECT_EQ(m.vm.Globals.Item(0)->Value, Num(1));
  TInstruction* in = nullptr;
  main->GetInstruction(0, in);
  in->Constant = Num(2);
  Assemble(main, {{opPUSHC, 0, Text("t")}, {opPOPGV, 1}});
  ASSERT_EQ(m.Run(main), S_OK);
  EXPECT_EQ(m.vm.Globals.Item(0)->Value, Num(2));
  EXPECT_EQ(m.vm.Globals.Item(1)->Value, Text("t"));
}


}  // namespace
