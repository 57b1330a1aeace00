#include "uScriptProcessor.h"

#include <iterator>

#include "uScriptProcessor_FastPaths.h"
#include "uScriptProcessor_Internal.h"

// The dispatch loop of the machine: a handler for each opcode, found by its name as
// VMCASE(opADD), and the handlers of fused runs (see Fuse). The handlers are labels
// that the loop jumps to through the tables below (a threaded dispatch), so what they
// share and what touches the registers in locals is macros, all of them here.

// The label of the handler of Op; a name that is no opcode does not compile.
#define VMCASE(op) \
  static_assert((op) < kOpcodeCount); \
  vmcase_##op
// The label of the fast handler that TF_VM_FAST_HANDLERS lists with these arguments.
// One handler serves the six comparisons, which it reads from the instruction (see
// DoublesCompare): one for each made the loop too big to compile in good time.
#define FAST_LABEL(op1, op2, kind1, kind2, tail) FAST_LABEL_OF(TF_VM_FAST_##op1, TF_VM_FAST_##op2, kind1, kind2, tail)
#define FAST_LABEL_OF(op1, op2, kind1, kind2, tail) FAST_LABEL_IS(op1, op2, kind1, kind2, tail)
#define FAST_LABEL_IS(op1, op2, kind1, kind2, tail) fast_##op1##_##op2##_##kind1##_##kind2##_##tail
#define TF_VM_FAST_0 0
#define TF_VM_FAST_opADD opADD
#define TF_VM_FAST_opSUB opSUB
#define TF_VM_FAST_opMUL opMUL
#define TF_VM_FAST_opDIV opDIV
#define TF_VM_FAST_opAND opAND
#define TF_VM_FAST_opOR opOR
#define TF_VM_FAST_opXOR opXOR
#define TF_VM_FAST_opEQU compare
#define TF_VM_FAST_opLTH compare
#define TF_VM_FAST_opLTE compare
#define TF_VM_FAST_opGTH compare
#define TF_VM_FAST_opGTE compare
#define TF_VM_FAST_opNEQ compare

// On to the instruction at PC, or the next one.
#define DISPATCH() goto* pc->handler
#define NEXT()  \
  do {          \
    ++pc;       \
    DISPATCH(); \
  } while (0)
// To the jump's destination; a jump back looks at the stop and at waiting calls.
#define TAKE_JUMP()             \
  do {                          \
    const bool back = pc->back; \
    pc = pc->to;                \
    if (back) POLL_DISPATCH();  \
    DISPATCH();                 \
  } while (0)
// The end of a fused run: its jump when Truth is what it jumps on, else what follows.
// The conditions of loops and ifs jump forward: a jump back polls at poll_dispatch,
// which all of these handlers share, so that they stay small.
#define JUMP_ON(truth)                      \
  do {                                      \
    if ((truth) == (pc->jump == opJMPM)) {  \
      const bool back = pc->back;           \
      pc = pc->to;                          \
      if (back) goto poll_dispatch;         \
      DISPATCH();                           \
    }                                       \
    pc = pc->after;                         \
    DISPATCH();                             \
  } while (0)

// The registers in locals written to the call's state, before anything may look there
// (an error, a hook, a library, another call).
#define SYNC()                                                                                 \
  do {                                                                                         \
    st.esp = esp;                                                                              \
    st.ebp = ebp;                                                                              \
    st.ip = static_cast<int32_t>(pc - st.curFn->m_ops.data());                                \
    st.eip = static_cast<size_t>(st.ip) < st.curFn->Code().size() ? st.curFn->Code()[static_cast<size_t>(st.ip)] \
                                                                  : nullptr;                  \
  } while (0)
#define FAIL(c) \
  do {          \
    SYNC();     \
    Fail(c);    \
  } while (0)
// The globals' place, after anything that may have moved them.
#define RELOAD()                                           \
  do {                                                     \
    globals = m_globals.data();                            \
    globalCount = static_cast<uint32_t>(m_globals.size()); \
  } while (0)
// On to the instruction at PC, but a stop ends the run here and a call that waits for
// the machine runs first. What they need is done once, at poll_slow, for every place
// that polls: inlined at each, it made the loop too big to compile in good time.
#define POLL_DISPATCH()                                                      \
  do {                                                                       \
    if (StopAsked(st) || (InstructionLock && InstructionLock->Contended()))  \
      goto poll_slow;                                                        \
    DISPATCH();                                                              \
  } while (0)
// K operands on the stack, room for a push.
#define NEEDS(k) \
  if (esp < (k)) FAIL(VM_STACK_BOTTOM_EXCEEDED)
#define ROOM() \
  if (esp > kStackLimit) FAIL(VM_STACK_TOP_EXCEEDED)
// What the fused handlers read of the registers, as they are now.
#define FRAME() (TVMFrame{stack, esp, ebp, globals, globalCount})

// The operations of a general fused run on First, its first operand, and the values it
// pushes, into Result; to the first instruction's own handler when the run must go step
// by step: First cannot be read (null), a value is no number of the simple kinds or an
// operation fails. A parameter pushed after the first operation must not be read from
// the slot that the operation's result took: Bound3 is where such slots begin. (A
// function in place of this macro leaves Esp in memory throughout the loop.)
#define FUSED_COMPUTE(first, bound3)                                                                 \
  do {                                                                                               \
    const TVMValue* x = (first);                                                                     \
    const TVMValue* y = FRAME().Source(pc->source2, esp);                                            \
    if (!x || !y) goto* pc->own;                                                                     \
    if (x->vt == varDouble && y->vt == varDouble) {                                                  \
      if (!ApplyToDoubles(pc->operation1, x->Double(), y->Double(), result)) goto* pc->own;          \
    } else {                                                                                         \
      TVMNumber nx, ny;                                                                              \
      if (!NumberOf(*x, nx) || !NumberOf(*y, ny) || !ApplyToNumbers(pc->operation1, nx, ny, result)) \
        goto* pc->own;                                                                               \
    }                                                                                                \
    if (pc->operation2) {                                                                            \
      const TVMValue* z = FRAME().Source(pc->source3, (bound3));                                     \
      if (!z) goto* pc->own;                                                                         \
      if (result.type == varDouble && z->vt == varDouble) {                                          \
        if (!ApplyToDoubles(pc->operation2, result.number.d, z->Double(), result)) goto* pc->own;    \
      } else {                                                                                       \
        TVMNumber nz;                                                                                \
        const TVMNumber first2 = result.number;                                                      \
        if (!NumberOf(*z, nz) || !ApplyToNumbers(pc->operation2, first2, nz, result)) goto* pc->own; \
      }                                                                                              \
    }                                                                                                \
  } while (0)

// To the general handler of index General, a constant in the fast handler: a direct
// jump, where one through the table would be one more computed goto for the compiler.
#define TF_GOTO_GENERAL_IF(name, index) \
  if constexpr (general == (index)) goto fused_##name;
#define GOTO_GENERAL()                         \
  do {                                         \
    TF_VM_GENERAL_HANDLERS(TF_GOTO_GENERAL_IF) \
  } while (0)

// A fast handler of Op1 on two Doubles (see DoublesOf); anything else goes to the
// general handler of its shape, as does a store into a global that does not exist. The
// result is made where it is stored: made earlier, its operands would wait in memory.
#define TF_DOUBLES_HANDLER(op1, op2, kind1, kind2, tail)                                                  \
  FAST_LABEL(op1, op2, kind1, kind2, tail) : {                                                            \
    constexpr int general = (kind1 == kOnStack ? kFusedFromStack : kFusedFromSource) + tail;              \
    double a = 0, b = 0;                                                                                  \
    if (!DoublesOf(kind1, kind2, *pc, FRAME(), a, b)) GOTO_GENERAL();                                     \
    bool holds = false;                                                                                   \
    if (op1 >= opEQU ? !DoublesCompare(pc->operation1, a, b, holds) : !DivisorOk(op1, b)) GOTO_GENERAL(); \
    if constexpr (tail == kTailJump) {                                                                    \
      if constexpr (kind1 == kOnStack) --esp;                                                             \
      JUMP_ON(holds);                                                                                     \
    } else {                                                                                              \
      if constexpr (tail == kTailStore) {                                                                 \
        if (static_cast<uint32_t>(pc->target) >= globalCount) GOTO_GENERAL();                             \
        SetOnDoubles(globals[pc->target], op1, a, b, holds);                                              \
        if constexpr (kind1 == kOnStack) --esp;                                                           \
      } else if constexpr (kind1 == kOnStack) {                                                           \
        SetOnDoubles(stack[esp - 1], op1, a, b, holds);                                                   \
      } else {                                                                                            \
        SetOnDoubles(stack[esp++], op1, a, b, holds);                                                     \
      }                                                                                                   \
      pc = pc->after;                                                                                     \
      DISPATCH();                                                                                         \
    }                                                                                                     \
  }
// A fast handler of "x op1 y op2 z" on three pushed numbers, op1 on reals (see
// ThreeNumbersOf): jumped on when op2 is a comparison (a loop's or an if's condition),
// else pushed or stored with op2 AND, OR or XOR ("q := n / d or 0" rounds a quotient).
// Anything else goes to the general handler.
#define TF_THREE_NUMBERS_HANDLER(op1, op2, kind1, kind2, tail)                                               \
  FAST_LABEL(op1, op2, kind1, kind2, tail) : {                                                               \
    constexpr int general = kFusedFromSource + tail;                                                         \
    TReals xy;                                                                                               \
    const TVMValue* z = nullptr;                                                                             \
    if (!ThreeNumbersOf(op1, *pc, FRAME(), xy, z) || !DivisorOk(op1, xy.b)) GOTO_GENERAL();                  \
    if constexpr (tail == kTailJump) {                                                                       \
      bool holds = false;                                                                                    \
      if (!DoublesCompare(pc->operation2, DoublesArith(op1, xy.a, xy.b), RealOf(*z), holds)) GOTO_GENERAL(); \
      JUMP_ON(holds);                                                                                        \
    } else {                                                                                                 \
      const int64_t logic = LogicOfValue(*z);                                                                \
      uint32_t l = 0;                                                                                        \
      if (!LogicOfReal(DoublesArith(op1, xy.a, xy.b), l) || logic < 0) GOTO_GENERAL();                       \
      const uint32_t u = LogicOf(op2, l, static_cast<uint32_t>(logic));                                      \
      if constexpr (tail == kTailStore) {                                                                    \
        if (static_cast<uint32_t>(pc->target) >= globalCount) GOTO_GENERAL();                                \
        StoreNumber(globals[pc->target], varLongWord, u);                                                    \
      } else {                                                                                               \
        StoreNumber(stack[esp++], varLongWord, u);                                                           \
      }                                                                                                      \
      pc = pc->after;                                                                                        \
      DISPATCH();                                                                                            \
    }                                                                                                        \
  }
// The tables' entries.
#define TF_VM_HANDLER(op) &&vmcase_##op,
#define TF_GENERAL_HANDLER(name, index) &&fused_##name,
#define TF_FAST_HANDLER(op1, op2, kind1, kind2, tail) &&FAST_LABEL(op1, op2, kind1, kind2, tail),

TVMValue& TVMSandbox::ResultOf(TFunction* fn) {
  if (fn->m_resultEpoch != m_resultEpoch) {
    fn->m_result.Set(fn->Result);
    fn->m_resultEpoch = m_resultEpoch;
  }
  return fn->m_result;
}

[[gnu::always_inline]] inline bool TVMSandbox::StopAsked(const TVMRunState& st) const {
  return m_stop.load(std::memory_order_relaxed) ||
         (st.Running && std::atomic_ref<int32_t>(*st.Running).load(std::memory_order_relaxed) == 0);
}

// The registers live in locals while instructions run. The stop request, the running
// flag and a waiting call are looked at on every backward jump and every entry into a
// function, which bounds the time between two looks by the length of straight code.
void TVMSandbox::Execute(size_t baseDepth) {
  static const void* const kHandlers[] = {TF_VM_OPCODES(TF_VM_HANDLER)};
  static_assert(std::size(kHandlers) == kOpcodeCount);
  static const void* const kFused[] = {TF_VM_GENERAL_HANDLERS(TF_GENERAL_HANDLER)
                                           TF_VM_FAST_HANDLERS(TF_FAST_HANDLER)};
  static_assert(std::size(kFused) == kFusedCount);
  static const void* const kEnd = &&vmcase_opHALT;
  static const void* const kNoOpcode = &&no_opcode;

  // Only what nearly every instruction needs lives in locals; the function (st.curFn),
  // the running flag and the lock are read where they are needed.
  TVMRunState& st = *m_t;
  const TVMOp* pc = nullptr;
  TVMValue* const stack = st.stack.data();
  int32_t esp = st.esp, ebp = st.ebp;
  TVMValue* globals = nullptr;
  uint32_t globalCount = 0;
  TVMResult result;

  // A function's code is made once per run.
  if (st.curFn->m_decodedRun != m_run) Decode(st.curFn, kHandlers, kNoOpcode, kEnd, kFused);
  RELOAD();
  pc = st.curFn->m_ops.data() + st.ip;
  POLL_DISPATCH();

VMCASE(opNOP):
  NEXT();

VMCASE(opPUSHC):
  ROOM();
  stack[esp++] = *pc->constant;
  NEXT();

VMCASE(opPUSHGV): {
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
    if (StopAsked(st)) {
      SYNC();
      throw TVMStop{};
    }
    DISPATCH();
  }
  NEXT();
}

VMCASE(opPUSHPV): {
  const int64_t at = static_cast<int64_t>(ebp) - pc->operand;
  if (at < 0 || at > esp - 1) FAIL(VM_STACK_BOTTOM_EXCEEDED);
  ROOM();
  stack[esp] = stack[at];
  ++esp;
  NEXT();
}

VMCASE(opPUSHFNR): {
  if (pc->operand < 0 || pc->operand >= Functions.Count()) FAIL(VM_INVALID_FUNCTION_INDEX);
  ROOM();
  stack[esp++] = ResultOf(Functions.Item(pc->operand));
  NEXT();
}

VMCASE(opPOPFNR):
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

VMCASE(opPOPGV): {
  const uint32_t g = static_cast<uint32_t>(pc->operand);
  if (g >= globalCount) FAIL(VM_INVALID_GVAR_INDEX);
  NEEDS(1);
  globals[g] = std::move(stack[--esp]);
  NEXT();
}

VMCASE(opPOPPV): {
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

VMCASE(opADD): {
  NEEDS(2);
  TVMValue& a = stack[esp - 2];
  TVMValue& b = stack[esp - 1];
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
  stack[--esp].Drop();  // the result is in A
  NEXT();
}

VMCASE(opSUB):
VMCASE(opMUL): {
  NEEDS(2);
  TVMValue& a = stack[esp - 2];
  TVMValue& b = stack[esp - 1];
  if (!FastArith(pc->opcode, a, b, a)) {
    try {
      const Variant vx = a.Get(), vy = b.Get();
      a.Set(pc->opcode == opSUB ? VarSub(vx, vy) : VarMul(vx, vy));
    } catch (const EConvertError&) {
      FAIL(VM_STACK_PARAM_NOT_NUMERIC);
    }
  }
  stack[--esp].Drop();  // the result is in A
  NEXT();
}

VMCASE(opDIV): {
  NEEDS(2);
  TVMValue& a = stack[esp - 2];
  TVMValue& b = stack[esp - 1];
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
  stack[--esp].Drop();  // the result is in A
  NEXT();
}

VMCASE(opNOT): {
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

VMCASE(opAND):
VMCASE(opOR):
VMCASE(opXOR): {
  NEEDS(2);
  TVMValue& a = stack[esp - 2];
  TVMValue& b = stack[esp - 1];
  if (!FastArith(pc->opcode, a, b, a)) {
    uint32_t u = 0, v = 0;
    try {
      u = LogicOperand(a.Get());
      v = LogicOperand(b.Get());
    } catch (const EConvertError&) {
      FAIL(VM_STACK_PARAM_NOT_NUMERIC);
    }
    a.SetUInt32(LogicOf(pc->opcode, u, v));
  }
  stack[--esp].Drop();  // the result is in A
  NEXT();
}

VMCASE(opEQU):
VMCASE(opLTH):
VMCASE(opLTE):
VMCASE(opGTH):
VMCASE(opGTE):
VMCASE(opNEQ): {
  NEEDS(2);
  TVMValue& a = stack[esp - 2];
  TVMValue& b = stack[esp - 1];
  int c = 0;
  if (!FastCompare(a, b, c)) {
    try {
      c = VarCompare(a.Get(), b.Get());
    } catch (const EConvertError&) {
      FAIL(VM_STACK_PARAM_NOT_NUMERIC);
    }
  }
  a.SetBool(ComparisonHolds(pc->opcode, c));
  stack[--esp].Drop();  // the result is in A
  NEXT();
}

VMCASE(opJMP): {
  if (!pc->to) FAIL(VM_INVALID_INSTRUCTION_INDEX);
  TAKE_JUMP();
}

VMCASE(opJMPM):
VMCASE(opJMPS): {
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

VMCASE(opCALL): {
  if (pc->operand < 0 || pc->operand >= Functions.Count()) FAIL(VM_INVALID_FUNCTION_INDEX);
  TFunction* callee = Functions.Item(pc->operand);
  const int32_t params = callee->Params.ItemCount();
  NEEDS(params);
  if (callee->Kind == fkScript) {
    if (st.frames.size() - baseDepth >= static_cast<size_t>(kVMMaxCallDepth)) FAIL(VM_STACK_TOP_EXCEEDED);
    st.frames.push_back({st.curFn, static_cast<int32_t>(pc - st.curFn->m_ops.data()), ebp});
    ebp = esp - 1;
    st.curFn = callee;
    if (callee->m_decodedRun != m_run) Decode(callee, kHandlers, kNoOpcode, kEnd, kFused);
    pc = callee->m_ops.data();
    POLL_DISPATCH();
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
  POLL_DISPATCH();
}

poll_dispatch:
  POLL_DISPATCH();

poll_slow:
  if (StopAsked(st)) {
    SYNC();
    throw TVMStop{};
  }
  if (InstructionLock && InstructionLock->Contended()) {
    SYNC();
    InstructionLock->unlock();
    InstructionLock->lock();
    m_t = &st;
    RELOAD();
  }
  DISPATCH();

VMCASE(opPUSHLV):
VMCASE(opPUSHEIP):
VMCASE(opPUSHEBP):
VMCASE(opPUSHESP):
VMCASE(opPOPLV):
VMCASE(opPOPEBP):
VMCASE(opPOPESP):
no_opcode:
  SYNC();
  throw EVMException();

  // The fused runs. Each first makes sure that its whole run cannot fail: room for its
  // pushes, operands that exist and are no unassigned global, a global to store to. On
  // numbers only (see FUSED_COMPUTE): the rest goes step by step, from the first
  // instruction's own handler.
fused_push:
  if (esp >= kStackLimit) goto* pc->own;
  FUSED_COMPUTE(FRAME().Source(pc->source1, esp), esp);
  StoreNumber(stack[esp++], result.type, result.bits);
  pc = pc->after;
  DISPATCH();

fused_store:
  if (esp >= kStackLimit || static_cast<uint32_t>(pc->target) >= globalCount) goto* pc->own;
  FUSED_COMPUTE(FRAME().Source(pc->source1, esp), esp);
  StoreNumber(globals[pc->target], result.type, result.bits);
  pc = pc->after;
  DISPATCH();

fused_jump:
  if (esp >= kStackLimit) goto* pc->own;
  FUSED_COMPUTE(FRAME().Source(pc->source1, esp), esp);
  JUMP_ON(result.Truth());

fused_stack_push:
  if (esp > kStackLimit || esp < 1) goto* pc->own;
  FUSED_COMPUTE(&stack[esp - 1], esp - 1);
  StoreNumber(stack[esp - 1], result.type, result.bits);
  pc = pc->after;
  DISPATCH();

fused_stack_store:
  if (esp > kStackLimit || esp < 1 || static_cast<uint32_t>(pc->target) >= globalCount) goto* pc->own;
  FUSED_COMPUTE(&stack[esp - 1], esp - 1);
  StoreNumber(globals[pc->target], result.type, result.bits);
  DropNumber(stack[--esp]);
  pc = pc->after;
  DISPATCH();

fused_stack_jump:
  if (esp > kStackLimit || esp < 1) goto* pc->own;
  FUSED_COMPUTE(&stack[esp - 1], esp - 1);
  DropNumber(stack[--esp]);
  JUMP_ON(result.Truth());

fused_move: {
  const TVMValue* x = FRAME().Source(pc->source1, esp);
  if (esp > kStackLimit || !x || static_cast<uint32_t>(pc->target) >= globalCount) goto* pc->own;
  globals[pc->target] = *x;
  pc = pc->after;
  DISPATCH();
}

fused_result: {
  const TVMValue* x = FRAME().Source(pc->source1, esp);
  if (esp > kStackLimit || !x) goto* pc->own;
  TFunction* fn = st.curFn;
  ResultOf(fn) = *x;
  if (!fn->m_resultDirty) {
    fn->m_resultDirty = true;
    m_dirtyResults.push_back(fn);
  }
  pc = pc->after;
  DISPATCH();
}

  // The fast handlers, each once: opEQU stands for every comparison.
  TF_VM_ON_DOUBLES(TF_DOUBLES_HANDLER, opADD, TF_VM_ARITH_TAILS)
  TF_VM_ON_DOUBLES(TF_DOUBLES_HANDLER, opSUB, TF_VM_ARITH_TAILS)
  TF_VM_ON_DOUBLES(TF_DOUBLES_HANDLER, opMUL, TF_VM_ARITH_TAILS)
  TF_VM_ON_DOUBLES(TF_DOUBLES_HANDLER, opDIV, TF_VM_ARITH_TAILS)
  TF_VM_ON_DOUBLES(TF_DOUBLES_HANDLER, opEQU, TF_VM_COMPARE_TAILS)
  TF_THREE_NUMBERS_HANDLER(opADD, opEQU, 0, 0, kTailJump)
  TF_THREE_NUMBERS_HANDLER(opSUB, opEQU, 0, 0, kTailJump)
  TF_THREE_NUMBERS_HANDLER(opMUL, opEQU, 0, 0, kTailJump)
  TF_THREE_NUMBERS_HANDLER(opDIV, opEQU, 0, 0, kTailJump)
  TF_VM_ROUNDED(TF_THREE_NUMBERS_HANDLER, opADD)
  TF_VM_ROUNDED(TF_THREE_NUMBERS_HANDLER, opSUB)
  TF_VM_ROUNDED(TF_THREE_NUMBERS_HANDLER, opMUL)
  TF_VM_ROUNDED(TF_THREE_NUMBERS_HANDLER, opDIV)

VMCASE(opHALT):
VMCASE(opRET): {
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
  if (fr.fn->m_decodedRun != m_run) Decode(fr.fn, kHandlers, kNoOpcode, kEnd, kFused);
  pc = fr.fn->m_ops.data() + fr.ip;
  NEXT();
}
}
