/*
 * Holds the machine's run-time core. TVMValue keeps a value either inline or in a heap box with a
 * reference count and a frozen flag, so text can be moved out or appended to in place when the box
 * is not shared. A run loads the model's globals into m_globals, drives the dispatch loop through
 * RunOn, and writes globals and changed function results back to the model at its end and around
 * every hook call. The instruction lock is taken once per thread through THoldMachine and let go
 * while an external library function runs. Decode turns a function's instructions into TVMOp
 * entries with handlers, constants, fused runs and jump targets for the dispatch loop.
 */
#include "uScriptProcessor.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "uScriptProcessor_Internal.h"

// The machine: its values, registers and runs, errors and warnings, library calls, and
// the form of a function's code that the dispatch loop (uScriptProcessor_Execute.cpp)
// runs.

namespace {

// Names the listed exception classes directly and reports std::bad_alloc as EOutOfMemory. Any
// other type gets its demangled name, or the raw type name when demangling fails. The demangled
// buffer is freed with free.
std::string ClassNameOf(const std::exception& e) {
  if (dynamic_cast<const EVMException*>(&e)) return "EVMException";
  if (dynamic_cast<const EVariantError*>(&e)) return "EVariantError";
  if (dynamic_cast<const EConvertError*>(&e)) return "EConvertError";
  if (dynamic_cast<const EStreamError*>(&e)) return "EStreamError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "EOutOfMemory";
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string r = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  return r;
}

}  // namespace

// Simple types are copied as their 8-byte record form into the inline value through SetSimple.
// Other types go into a fresh heap box: text as std::string in text, anything else as a Variant in
// other.
void TVMValue::Set(const Variant& v) {
  const uint16_t type = v.VarType();
  if (Simple(type)) {
    uint8_t b[8];
    v.RecordValue(b);
    uint64_t value = 0;
    std::memcpy(&value, b, 8);
    SetSimple(type, value);
    return;
  }
  auto h = std::make_unique<TVMHeap>();
  if (type == varString)
    h->text = v.AsString();
  else
    h->other = v;
  Adopt(std::move(h));
  vt = type;
  // len follows the text's size, so a non-text box, whose text stays empty, gets len 0.
  len = static_cast<uint32_t>(heap->text.size());
}

// Release drops the current box first; the new box is then held raw, and the unique_ptr no longer
// owns it.
void TVMValue::Adopt(std::unique_ptr<TVMHeap> h) {
  Release();
  boxed = true;
  heap = h.release();
}

// An inline value is rebuilt from its 8 bytes; a boxed text comes through Text().
Variant TVMValue::Get() const {
  if (!boxed) {
    uint8_t b[8];
    std::memcpy(b, &bits, 8);
    return Variant::FromRecordValue(vt, b);
  }
  if (vt == varString) return Variant(Text());
  return heap->other;
}

Variant TVMValue::Take() {
  // A text box held only here and not frozen is cut to len and its string is moved out, so no
  // bytes are copied. For example, box "abcdef" with len 3 yields "abc". Any other value is copied
  // through Get before Clear.
  if (vt == varString && heap->refs == 1 && !heap->frozen) {
    heap->text.resize(len);
    Variant v(std::move(heap->text));
    Clear();
    return v;
  }
  Variant v = Get();
  Clear();
  return v;
}

void TVMValue::SetText(std::string&& t) {
  // The sole unfrozen holder reuses its box and resets other, so no old Variant lingers. A shared
  // or frozen box, or an inline value, gets a new box.
  if (boxed && heap->refs == 1 && !heap->frozen) {
    heap->text = std::move(t);
    heap->other = Variant();
  } else {
    auto h = std::make_unique<TVMHeap>();
    h->text = std::move(t);
    Adopt(std::move(h));
  }
  vt = varString;
  len = static_cast<uint32_t>(heap->text.size());
}

void TVMValue::AppendText(std::string_view tail) {
  // Expects a boxed text, since heap is read without a check. It appends in place only when the
  // box is unfrozen and its text ends exactly at len, meaning no other holder has appended past
  // this one. For example, len 3 with text "abc" plus "de" gives "abcde" and len 5.
  const size_t size = len;
  if (!heap->frozen && heap->text.size() == size) {
    // The bytes of the other holders lie before ours and stay as they are.
    if (tail.data() >= heap->text.data() && tail.data() < heap->text.data() + heap->text.size()) {
      // A tail that points into this text is copied first, because append may reallocate the
      // string and leave the view dangling.
      const std::string own(tail);
      heap->text.append(own);
    } else {
      heap->text.append(tail);
    }
  } else {
    auto grown = std::make_unique<TVMHeap>();
    // Reserving at least double makes repeated appends grow geometrically. For example, len 10
    // with a 3-byte tail reserves 20 bytes.
    grown->text.reserve(std::max(size + tail.size(), 2 * size));
    grown->text.append(Text());
    grown->text.append(tail);
    Adopt(std::move(grown));
  }
  len = static_cast<uint32_t>(size + tail.size());
}

namespace {
// The machine whose instruction lock this thread holds.
thread_local TVMSandbox* tlsLockHolder = nullptr;
}  // namespace

TVMSandbox::TVMSandbox() : Libraries(this), Functions(this), Globals(this) {}

// Libraries are cleared last, after the functions that may hold pointers to their interfaces.
TVMSandbox::~TVMSandbox() {
  Globals.Clear();
  Functions.Clear();
  Libraries.Clear();
}

void TVMSandbox::ClearModel() {
  Globals.Clear();
  Functions.Clear();
  Libraries.Clear();
  // Unlike the destructor, this also empties the main state's stack.
  ResetStack();
}

void TVMSandbox::ResetStack() { m_main.ResetStack(); }

// index must lie within the current run state's stack.
Variant TVMSandbox::StackItem(int32_t index) const { return m_t->stack[static_cast<size_t>(index)].Get(); }

void TVMSandbox::LoadGlobals() {
  m_globals.resize(static_cast<size_t>(Globals.ItemCount()));
  // Each model global gets a live copy at the same index. The run reads and writes these copies,
  // not the model, until they are written back.
  for (int32_t i = 0; i < Globals.ItemCount(); ++i) m_globals[static_cast<size_t>(i)].Set(Globals.Item(i)->Value);
  m_globalsLoaded = true;
}

void TVMSandbox::WriteGlobalsBack() {
  if (!m_globalsLoaded) return;
  // Writes only as many as both sides hold, so a model that shrank while loaded is not overrun.
  const size_t n = std::min(m_globals.size(), static_cast<size_t>(Globals.ItemCount()));
  for (size_t i = 0; i < n; ++i) Globals.Item(static_cast<int32_t>(i))->Value = m_globals[i].Get();
}

// After this the model holds the values and the live copies are gone, so ReadLiveGlobal and
// WriteLiveGlobal fail until the next LoadGlobals.
void TVMSandbox::StoreGlobals() {
  WriteGlobalsBack();
  m_globals.clear();
  m_globalsLoaded = false;
}

HRESULT TVMSandbox::GetGlobals(IVMSVariables** globals) {
  if (!globals) return E_POINTER;
  *globals = &Globals;
  return S_OK;
}

HRESULT TVMSandbox::GetAttached(IUnknown** attached) {
  if (!attached) return E_POINTER;
  *attached = Attached;
  return S_OK;
}

// Throws with the current function, stack pointer and instruction, so the error points where it
// happened; it never returns.
void TVMSandbox::Fail(int32_t code) { throw ERuntimeError(code, m_t->curFn, m_t->esp, m_t->eip); }

// Gives -1 for a missing function or instruction, or when IndexOfInstruction leaves i unset.
int32_t TVMSandbox::PositionOf(const TFunction* fn, const TInstruction* instr) const {
  if (!fn || !instr) return -1;
  int32_t i = -1;
  fn->IndexOfInstruction(instr, &i);
  return i;
}

// The hook sees the model: globals and results are stored first. Afterwards the globals are loaded
// again only if they had been loaded, and a new result epoch makes results be reread.
void TVMSandbox::SignalWarning(int32_t code) {
  if (!OnWarning) return;
  const bool loaded = m_globalsLoaded;
  StoreGlobals();
  StoreResults();
  OnWarning(code, m_t->curFn ? m_t->curFn->Name : std::string("??"), m_t->esp, PositionOf(m_t->curFn, m_t->eip),
            m_t->eip ? m_t->eip->Line : -1);
  if (loaded) LoadGlobals();
  RefreshResults();
}

void TVMSandbox::StoreResults() {
  for (TFunction* fn : m_dirtyResults) {
    fn->Result = fn->m_result.Get();
    fn->m_resultDirty = false;
  }
  m_dirtyResults.clear();
}

// Bumping m_resultEpoch makes result copies taken under an older epoch be read afresh from the
// model.
void TVMSandbox::RefreshResults() {
  StoreResults();
  ++m_resultEpoch;
}

// Reports the error to OnException and LastError and returns whether the run must stop. A runtime
// error carries its own function, stack index and instruction. Any other exception is reported as
// VM_UNHANDLED_EXCEPTION at the current registers, tagged with its class name, and always stops
// the run.
bool TVMSandbox::HandleRunError(const std::exception& e) {
  if (auto* re = dynamic_cast<const ERuntimeError*>(&e)) {
    // Any bit of 0x30000000 in the code stops the run. For example, 0x10000005 stops it, while
    // 0x00000005 lets it go on behind the instruction.
    const bool stop = (re->Code & 0x30000000) != 0;
    const std::string fnName = re->Function ? re->Function->Name : "??";
    const int32_t index = PositionOf(re->Function, re->Instruction);
    // The line is -1 when the instruction is not found in the function.
    const int32_t line = re->Instruction && index >= 0 ? re->Instruction->Line : -1;
    if (OnException) OnException(re->Code, fnName, re->StackIndex, index, line);
    LastError = {re->Code, fnName, re->StackIndex, index, line, std::string("ERuntimeError: ") + re->what()};
    m_t->Error = LastError;
    return stop;
  }
  const std::string fnName = m_t->curFn ? m_t->curFn->Name : "??";
  const int32_t index = PositionOf(m_t->curFn, m_t->eip);
  const int32_t line = m_t->eip && index >= 0 ? m_t->eip->Line : -1;
  const std::string cls = ClassNameOf(e);
  // The hook gets the class name and the function name joined by two spaces, while LastError keeps
  // only the function name.
  if (OnException) OnException(VM_UNHANDLED_EXCEPTION, cls + "  " + fnName, m_t->esp, index, line);
  LastError = {VM_UNHANDLED_EXCEPTION, fnName, m_t->esp, index, line, cls + ": " + e.what()};
  m_t->Error = LastError;
  return true;
}

namespace {
// Holds a machine's instruction lock (when it has one) unless this thread holds it already.
class THoldMachine {
 public:
  // A null lock means no locking. A thread that already holds this machine's lock does not lock
  // again, so a run started inside a run or hook on the same thread goes ahead.
  explicit THoldMachine(TVMRunLock* lock, TVMSandbox* machine) {
    if (lock && tlsLockHolder != machine) {
      lock->lock();
      m_lock = lock;
      tlsLockHolder = machine;
    }
  }
  ~THoldMachine() {
    if (m_lock) {
      // Only the holder that took the lock clears the thread's mark and unlocks; nested holders
      // leave both alone.
      tlsLockHolder = nullptr;
      m_lock->unlock();
    }
  }
  THoldMachine(const THoldMachine&) = delete;
  THoldMachine& operator=(const THoldMachine&) = delete;
  bool Took() const { return m_lock != nullptr; }

 private:
  TVMRunLock* m_lock = nullptr;
};
}  // namespace

HRESULT TVMSandbox::RunFunction(TFunction* fn, bool handleErrors) {
  if (!fn) return E_INVALIDARG;
  THoldMachine hold(InstructionLock, this);
  TVMRunState* const prev = m_t;
  // depth counts the runs active on the main state, so RunOn can tell a nested run from the
  // outermost one.
  m_t = &m_main;
  ++m_main.depth;
  struct TRestore {
    TVMSandbox* m;
    TVMRunState* prev;
    bool took;
    ~TRestore() {
      --m->m_main.depth;
      // When this call took the lock, the state m_t pointed to belonged to an earlier holder and
      // may no longer exist. So m_t returns to the main state, and only a nested call restores
      // prev.
      m->m_t = took ? &m->m_main : prev;
    }
  } restore{this, prev, hold.Took()};
  return RunOn(m_main, fn, handleErrors);
}

// Runs fn on a caller-supplied state with args as its parameters. Missing args are pushed as
// empty, and extra ones are ignored. The frame is built as a call builds it and is popped, with
// ebp restored, when the run ends, even by an exception.
HRESULT TVMSandbox::RunFunctionIn(TVMRunState& st, TFunction* fn, const std::vector<Variant>& args, bool handleErrors) {
  if (!fn) return E_INVALIDARG;
  const int32_t count = fn->Params.ItemCount();
  THoldMachine hold(InstructionLock, this);
  TVMRunState* const prev = m_t;
  m_t = &st;
  // Only the outermost run on a state starts from an empty stack; a nested run pushes on top of
  // what is there.
  if (st.depth == 0) st.ResetStack();
  st.Error = TVMError{};
  st.Result = Variant();
  // With a limit of 100 and esp at 98, there is room for 2 parameters, so a 3-parameter function
  // is refused before anything is pushed. m_t is put back by hand because TRestore does not exist
  // yet.
  if (count > StackLimit() - st.esp) {
    m_t = hold.Took() ? &m_main : prev;
    return E_INVALIDARG;
  }
  // Parameter 0 goes last, on top, as a call pushes it.
  for (int32_t i = count - 1; i >= 0; --i)
    st.stack[static_cast<size_t>(st.esp++)].Set(static_cast<size_t>(i) < args.size() ? args[static_cast<size_t>(i)]
                                                                                    : Variant());
  const int32_t savedEbp = st.ebp;
  // ebp points at parameter 0, so parameter i sits at ebp - i. For example, with 2 parameters and
  // esp 0, parameter 1 goes to slot 0 and parameter 0 to slot 1, and ebp is 1.
  st.ebp = st.esp - 1;
  ++st.depth;
  struct TRestore {
    TVMSandbox* m;
    TVMRunState& st;
    TVMRunState* prev;
    bool took;
    int32_t ebp;
    int32_t count;
    ~TRestore() {
      // Pops exactly the pushed parameters, clearing each, but never goes below slot 0.
      for (int32_t k = 0; k < count && st.esp > 0; ++k) st.stack[static_cast<size_t>(--st.esp)].Clear();
      st.ebp = ebp;
      // The caller's state may be freed without the lock: it keeps no buffer.
      if (--st.depth == 0) st.ReleaseValues();
      m->m_t = took ? &m->m_main : prev;
    }
  } restore{this, st, prev, hold.Took(), savedEbp, count};
  const HRESULT r = RunOn(st, fn, handleErrors);
  // Read after RunOn, whose leave step has already stored changed results into the model's Result.
  st.Result = fn->Result;
  return r;
}

// Drives the dispatch loop until it returns, stops or throws. Frames below baseDepth belong to
// outer runs on the same state. handleErrors decides whether errors go to the hooks, which may let
// the run continue, or are thrown to the caller.
HRESULT TVMSandbox::RunOn(TVMRunState& st, TFunction* fn, bool handleErrors) {
  const size_t baseDepth = st.frames.size();
  // Bumping m_run only when no run is active sets it apart from the m_decodedRun of earlier
  // decodes, while nested runs share the current decode.
  if (m_activeRuns == 0) ++m_run;  // instructions may have changed since the last run
  // A run that finds the globals in the model (the first, or one inside a hook, which
  // sees the model) puts its changes back there at its end: whoever handed them over
  // reads them from there again.
  const bool loads = !m_globalsLoaded;
  if (loads) LoadGlobals();
  RefreshResults();
  ++m_activeRuns;
  // Results go back to the model at every run's end; the last call to end hands the
  // globals back for good.
  auto leave = [this, loads] {
    StoreResults();
    // For example, an outer run loads the globals and a nested run finds them loaded and writes
    // nothing back. When the outer run ends, the count reaches 0, so it stores the globals and
    // drops the live copies.
    if (--m_activeRuns == 0)
      StoreGlobals();
    else if (loads)
      WriteGlobalsBack();
  };
  // A run inside a hook or a library call of another run on this state hands that run
  // its registers back, as a call does.
  struct TRegisters {
    TVMRunState& st;
    bool nested;
    TFunction* fn;
    int32_t ip, esp, ebp;
    const TInstruction* eip;
    ~TRegisters() {
      if (!nested) return;
      st.curFn = fn;
      st.ip = ip;
      st.eip = eip;
      st.esp = esp;
      st.ebp = ebp;
    }
  } registers{st, st.depth > 1, st.curFn, st.ip, st.esp, st.ebp, st.eip};
  st.curFn = fn;
  st.ip = 0;
  // A function without instructions starts with eip null.
  st.eip = fn->Code().empty() ? nullptr : fn->Code()[0];
  for (;;) {
    try {
      Execute(baseDepth);
      leave();
      return S_OK;
    } catch (const TVMStop&) {
      leave();
      // A stop ends the outermost run with E_ABORT and no frames left. A nested run passes the
      // stop on, so the outer run ends too.
      if (baseDepth == 0) {
        st.frames.clear();
        return E_ABORT;
      }
      throw;
    } catch (const std::exception& e) {
      if (!handleErrors) {
        // Frames this run pushed are dropped before rethrowing, so the state's frames match the
        // outer run again.
        st.frames.resize(baseDepth);
        leave();
        throw;
      }
      // The hooks see the globals and results in the model.
      StoreGlobals();
      StoreResults();
      const bool stop = HandleRunError(e);
      // Reloading after the hook picks up any changes the hook made to the model's globals.
      LoadGlobals();
      RefreshResults();
      if (stop) {
        st.frames.resize(baseDepth);
        leave();
        return E_FAIL;
      }
      // A code that does not stop the run: go on behind the instruction.
      ++st.ip;
    }
  }
}

// Lets another thread, or a library call that let the lock go, read a global's running value. It
// gives false when no run has the globals loaded or the index is out of range.
bool TVMSandbox::ReadLiveGlobal(int32_t index, Variant& value) {
  THoldMachine hold(InstructionLock, this);
  if (!m_globalsLoaded || index < 0 || static_cast<size_t>(index) >= m_globals.size()) return false;
  value = m_globals[static_cast<size_t>(index)].Get();
  return true;
}

bool TVMSandbox::WriteLiveGlobal(int32_t index, const Variant& value) {
  THoldMachine hold(InstructionLock, this);
  if (!m_globalsLoaded || index < 0 || static_cast<size_t>(index) >= m_globals.size()) return false;
  m_globals[static_cast<size_t>(index)].Set(value);
  return true;
}

// Converts the parameters at ebp - i to OLE VARIANTs, and the function's current Result to the
// in-out result, calls the library, and stores a successful result back. A conversion error skips
// the call. Every failure ends in VM_EXTFNCLB_NOT_AVAILABLE once all VARIANTs are cleared.
void TVMSandbox::CallExternalFunction(TFunction* fn) {
  if (!fn->Library || fn->LibIndex == -1) Fail(VM_EXTFNCLB_NOT_AVAILABLE);
  const int32_t count = fn->Params.ItemCount();
  // For example, esp 5 with 3 parameters gives 2; if that lies below the stack bottom, the frame
  // cannot hold them.
  if (m_t->esp - count < StackBottom()) Fail(VM_STACK_BOTTOM_EXCEEDED);
  std::vector<VARIANT> args(static_cast<size_t>(count));
  for (VARIANT& a : args) VariantInit(&a);
  VARIANT result;
  VariantInit(&result);
  HRESULT r = E_FAIL;
  bool prepared = false;
  try {
    for (int32_t i = 0; i < count; ++i)
      args[static_cast<size_t>(i)] = VariantToOle(m_t->stack[static_cast<size_t>(m_t->ebp - i)].Get());
    result = VariantToOle(fn->Result);
    prepared = true;
  } catch (...) {
  }
  if (prepared) {
    // Other calls go on while the library works (it may wait for a port or the user);
    // it reaches the globals through their live values.
    TVMRunState* const self = m_t;
    // Only a lock this thread marked as held for this machine is let go. The mark is cleared
    // first, so a run started from the library on this thread takes the lock again.
    const bool held = InstructionLock && tlsLockHolder == this;
    if (held) {
      tlsLockHolder = nullptr;
      InstructionLock->unlock();
    }
    try {
      r = fn->Library->Call(fn->LibIndex, args.data(), count, &result, fn->LibData);
    } catch (...) {
      r = E_FAIL;
    }
    if (held) {
      InstructionLock->lock();
      tlsLockHolder = this;
    }
    // A run started during the call may have moved m_t, so it is set back to this call's state.
    m_t = self;
    try {
      if (SUCCEEDED(r)) {
        // The new result goes into the model's Result, and resetting m_resultEpoch makes the
        // machine take it up.
        fn->Result = Storable(VariantFromOle(result));
        fn->m_resultEpoch = 0;  // the machine's copy is read afresh
      }
    } catch (...) {
      r = E_FAIL;
    }
  }
  for (VARIANT& a : args) VariantClear(&a);
  VariantClear(&result);
  if (FAILED(r)) Fail(VM_EXTFNCLB_NOT_AVAILABLE);
}

namespace {

// These range tests rely on opLTH..opNEQ, opADD..opMUL and opAND..opXOR each being contiguous in
// the opcode numbering.
bool IsComparison(uint8_t op) { return op == opEQU || (op >= opLTH && op <= opNEQ); }
bool IsArithmetic(uint8_t op) { return (op >= opADD && op <= opMUL) || (op >= opAND && op <= opXOR); }

// Whether Op pushes a global, a parameter or a constant, and which.
bool PushSource(const TVMOp& op, TVMOp::TSource& from) {
  switch (op.opcode) {
    case opPUSHGV: from.kind = kFromGlobal; break;
    case opPUSHPV:
      // A negative operand may name a slot the run pushes to; it goes step by step.
      if (op.operand < 0) return false;
      from.kind = kFromParam;
      break;
    case opPUSHC: from.kind = kFromConstant; break;
    default: return false;
  }
  from.operand = op.operand;
  from.constant = op.constant;
  return true;
}

}  // namespace

// Fuses the run of instructions at I when it has one of the shapes of the fused handlers.
void TVMSandbox::Fuse(std::vector<TVMOp>& ops, size_t i, const void* const* handlers) {
  // n counts only the real instructions. at() returns null at and past the end marker, so no fused
  // run takes it in.
  const size_t n = ops.size() - 1;  // without the end
  auto at = [&](size_t k) -> const TVMOp* { return k < n ? &ops[k] : nullptr; };
  auto isOperation = [](const TVMOp* o) { return o && (IsArithmetic(o->opcode) || IsComparison(o->opcode)); };
  auto pushes = [](const TVMOp* o, TVMOp::TSource& from) { return o && PushSource(*o, from); };
  TVMOp& o = ops[i];
  TVMOp::TSource first, second;
  if (!pushes(&o, first)) return;
  size_t k = i + 1;
  int base = kFusedFromSource;
  // There are three shapes. Push, push, operation takes both operands from sources. Push,
  // operation takes the left operand from the stack. Push followed by POPGV or POPFNR becomes a
  // single move of span 2.
  if (pushes(at(k), second) && isOperation(at(k + 1))) {
    o.source1 = first;
    o.source2 = second;
    o.operation1 = ops[k + 1].opcode;
    k += 2;
  } else if (isOperation(at(k))) {
    base = kFusedFromStack;
    o.source2 = first;
    o.operation1 = ops[k].opcode;
    k += 1;
  } else if (at(k) && (ops[k].opcode == opPOPGV || ops[k].opcode == opPOPFNR)) {
    o.source1 = first;
    o.handler = handlers[ops[k].opcode == opPOPGV ? kFusedMove : kFusedResult];
    o.target = ops[k].operand;
    o.span = 2;
    return;
  } else {
    return;
  }
  // A further push and operation chain onto the first result. For example, PUSHGV a, PUSHC 1, ADD,
  // PUSHC 2, MUL computes (a + 1) * 2 in one op.
  if (pushes(at(k), o.source3) && isOperation(at(k + 1))) {
    o.operation2 = ops[k + 1].opcode;
    k += 2;
  }
  int tail = kTailPush;
  // The result is stored to a global, or feeds a JMPS or JMPM whose target lies inside the
  // function; otherwise it stays pushed.
  if (const TVMOp* t = at(k); t && t->opcode == opPOPGV) {
    tail = kTailStore;
    o.target = t->operand;
    ++k;
  } else if (t && (t->opcode == opJMPS || t->opcode == opJMPM) && t->operand >= 0 && static_cast<size_t>(t->operand) < n) {
    tail = kTailJump;
    o.target = t->operand;
    o.jump = t->opcode;
    ++k;
  }
  const uint8_t kind1 = base == kFusedFromStack ? kOnStack : o.source1.kind;
  // A specialised handler wins when FastHandler finds one (a non-negative result). Otherwise the
  // generic handler base + tail is used, for example kFusedFromSource + kTailStore.
  const int fast = FastHandler(o.operation1, o.operation2, kind1, o.source2.kind, tail);
  o.handler = handlers[fast >= 0 ? fast : base + tail];
  // span counts the fused instructions, for example 4 for push, push, ADD, POPGV. The instructions
  // inside keep their own entries and are fused in their own turn, so a jump into the middle lands
  // on a working op.
  o.span = static_cast<uint8_t>(k - i);
}

void TVMSandbox::Decode(TFunction* f, const void* const* handlers, const void* reserved, const void* end,
                        const void* const* fused) {
  const std::vector<TInstruction*>& src = f->Code();
  // There is one more op than instructions, for the end marker. o.constant points into
  // m_constants, so that vector must not be resized after this.
  f->m_ops.assign(src.size() + 1, TVMOp{});
  f->m_constants.assign(src.size(), TVMValue{});
  for (size_t i = 0; i < src.size(); ++i) {
    const TInstruction& in = *src[i];
    TVMOp& o = f->m_ops[i];
    // An opcode beyond the table gets the reserved handler.
    o.handler = in.Opcode < kOpcodeCount ? handlers[in.Opcode] : reserved;
    // own keeps the plain handler even after Fuse replaces handler.
    o.own = o.handler;
    o.operand = in.Operand;
    o.opcode = in.Opcode;
    if (in.Opcode == opPUSHC) {
      f->m_constants[i].Set(in.Constant);
      // Boxed constants are frozen, so no run takes or appends to a constant's text in place.
      if (f->m_constants[i].boxed) f->m_constants[i].heap->frozen = true;
      o.constant = &f->m_constants[i];
    }
  }
  f->m_ops.back().handler = end;  // the end of the list
  for (size_t i = 0; i < src.size(); ++i) Fuse(f->m_ops, i, fused);
  for (size_t i = 0; i < src.size(); ++i) {
    TVMOp& o = f->m_ops[i];
    // after points just past the fused run.
    if (o.span) o.after = &f->m_ops[i + o.span];
    const int32_t target = o.span ? o.target : o.operand;
    // A fused op jumps only through its tail; a plain op jumps for JMP, JMPS and JMPM.
    const bool jumps = o.span ? o.jump != 0 : (o.opcode == opJMP || o.opcode == opJMPS || o.opcode == opJMPM);
    if (jumps && target >= 0 && static_cast<size_t>(target) < src.size()) {
      // A target at or before the op itself counts as backward; for example, op 5 jumping to 5 or
      // to 2.
      o.back = static_cast<size_t>(target) <= i;
      // A forward jump goes past the NOPs at its target: they do nothing, and nothing
      // looks at the registers between them.
      size_t to = static_cast<size_t>(target);
      if (!o.back)
        while (to < src.size() && f->m_ops[to].opcode == opNOP) ++to;
      // For example, a forward jump to 3 with NOPs at 3 and 4 lands on op 5. A backward jump keeps
      // its target. An out-of-range target leaves to unset.
      o.to = &f->m_ops[to];
    }
  }
  // Records which run this decode belongs to.
  f->m_decodedRun = m_run;
}
