/*
 * Implements the script machine's program model: opcode names and error texts, a hashed name
 * index, variables with their COM-style accessors, and functions whose instructions are kept both
 * as a linked list and as a vector by position. TNameIndex serves TVariables and TFunctions,
 * mapping each name to the first position it was added at. A variable of its machine's Globals
 * reads and writes the machine's live copy while a run holds it, so a host sees what the running
 * script set. Function names are stored lower case, and an external function is bound through the
 * machine's libraries before it is added.
 */
#include "uScriptProcessor.h"

#include "uKLTString.h"
#include "uScriptProcessor_Internal.h"

// The program model: opcodes and codes, variables, functions and their instructions.
// The libraries, the machine and the image have files of their own
// (uScriptProcessor_Libraries, _Machine, _Execute, _Image).

namespace {

// Wide names at the interfaces: a BSTR or any NUL-terminated text; null is empty.
std::string WideName(const char16_t* name) { return name ? Utf16ToUtf8(std::u16string_view(name)) : std::string(); }

// The enum name without its "op".
#define TF_OPCODE_NAME(op) &#op[2],
// &#op[2] skips the first two characters of the stringified name, so opHALT gives "HALT"; the
// header's static_assert keeps this array in opcode order, so it is indexed by opcode number.
const char* const kOpcodeNames[] = {TF_VM_OPCODES(TF_OPCODE_NAME)};
#undef TF_OPCODE_NAME

}  // namespace

const char* OpcodeName(int opcode) { return opcode >= 0 && opcode < kOpcodeCount ? kOpcodeNames[opcode] : "??"; }

std::string VMErrorText(int32_t code) {
  switch (code) {
    case VM_STACK_BOTTOM_EXCEEDED: return "STACK BOTTOM EXCEEDED";
    case VM_STACK_TOP_EXCEEDED: return "STACK TOP EXCEEDED";
    case VM_STACK_PARAM_NOT_NUMERIC: return "STACK PARAM NOT NUMERIC";
    case VM_INVALID_GVAR_INDEX: return "INVALID GVAR INDEX";
    case VM_INVALID_FUNCTION_INDEX: return "INVALID FUNTION INDEX";
    case VM_INVALID_RETURN_STACK_INDEX: return "INVALID RETURN STACK INDEX";
    case VM_INVALID_INSTRUCTION_INDEX: return "INVALID INSTRUCTION INDEX";
    case VM_EXTFN_NOT_AVAILABLE: return "EXTFN NOT AVAILBLE";
    case VM_EXTFNCLB_NOT_AVAILABLE: return "EXTFNCLB NOT AVAILBLE";
    case VM_ADD_FAILED: return "ADD OPERATION FAILED";
    case VM_UNHANDLED_EXCEPTION: return "UNHANDLED EXCEPTION";
    case VM_VALUE_UNASSIGNED: return "VALUE IS UNASSIGNED";
    case VM_DIV_BY_ZERO: return "DIV BY ZERO";
    case VM_STREAM_FUNC_WRITE: return "STREAMFAULT FUNC WRITE";
    case VM_STREAM_VAR_WRITE: return "STREAMFAULT VAR WRITE";
    case VM_STREAM_LIB_WRITE: return "STREAMFAULT LIB WRITE";
    case VM_INVALID_STREAM_SIG: return "INVALID STREAM SIG";
    case VM_INVALID_VMSTREAM_VER: return "INVALID VMSTREAM VER";
    case VM_INVALID_FNSTREAM_VER: return "INVALID FNSTREAM VER";
    case VM_INVALID_LBSTREAM_VER: return "INVALID LBSTREAM VER";
    default: return "??";
  }
}

// The exception's message is the code's text from VMErrorText; the pointers are stored as given,
// not owned.
ERuntimeError::ERuntimeError(int32_t code, TFunction* fn, int32_t stackIndex, const TInstruction* instr)
    : std::runtime_error(VMErrorText(code)), Code(code), Function(fn), StackIndex(stackIndex), Instruction(instr) {}

std::string LowerName(std::string_view name) { return LowerAscii(name); }

namespace {
// Relaxed order: it is only a tally for tests and orders nothing else.
std::atomic<uint64_t> gNameComparisons{0};
}  // namespace

bool ModelNameEquals(std::string_view a, std::string_view b) {
  gNameComparisons.fetch_add(1, std::memory_order_relaxed);
  return a == b;
}

uint64_t ModelNameComparisons() { return gNameComparisons.load(std::memory_order_relaxed); }

// Starts at the hash's low bits and probes linearly; the loop ends because Add keeps at least half
// the slots free. The stored hash is compared first, so names are compared only on a full 64-bit
// match. Needs a non-empty table whose size is a power of two, so that the mask wraps.
size_t TNameIndex::SlotOf(std::string_view name, uint64_t hash) const {
  const size_t mask = m_slots.size() - 1;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const TSlot& slot = m_slots[i];
    if (slot.pos < 0 || (slot.hash == hash && ModelNameEquals(m_names[slot.name], name))) return i;
  }
}

void TNameIndex::Add(const std::string& name, int32_t pos) {
  // Grows before an insert that would fill more than half: with 8 slots the fourth name still fits
  // (2 * 4 = 8), the fifth doubles to 16 (2 * 5 = 10 > 8). The first table has 8 slots.
  if (2 * (m_names.size() + 1) > m_slots.size()) {
    std::vector<TSlot> old(std::max<size_t>(8, 2 * m_slots.size()));
    old.swap(m_slots);
    const size_t mask = m_slots.size() - 1;
    // Re-inserts by stored hash; each slot keeps its index into m_names, which is not touched.
    for (const TSlot& slot : old) {
      if (slot.pos < 0) continue;
      size_t i = static_cast<size_t>(slot.hash) & mask;
      while (m_slots[i].pos >= 0) i = (i + 1) & mask;
      m_slots[i] = slot;
    }
  }
  const uint64_t hash = Hash(name);
  TSlot& slot = m_slots[SlotOf(name, hash)];
  if (slot.pos >= 0) return;  // the first stays
  // A name is stored only for a new entry, so m_names holds each distinct name once.
  slot = {hash, pos, static_cast<uint32_t>(m_names.size())};
  m_names.push_back(name);
}

int32_t TNameIndex::Find(std::string_view name) const {
  // With no slots the mask would wrap to all ones over an empty vector, so an empty index answers
  // -1 early; a free slot found by the probe also holds -1.
  if (m_slots.empty()) return -1;
  return m_slots[SlotOf(name, Hash(name))].pos;
}

// =======================================================================================
// Variables

HRESULT TVariable::SetFlags(uint8_t flags) {
  Flags = flags;
  return S_OK;
}

HRESULT TVariable::SetTypeCode(int32_t typeCode) {
  TypeCode = typeCode;
  return S_OK;
}

HRESULT TVariable::SetValue(const VARIANT* value) {
  try {
    if (!value) return E_POINTER;
    // A value that cannot be converted throws and becomes DISP_E_BADVARTYPE.
    Value = Storable(VariantFromOle(*value));
    // Only a variable of the machine's own globals has a live copy; a function's parameters fail
    // this test.
    if (Owner && Owner->Machine && Owner == &Owner->Machine->Globals)
      Owner->Machine->WriteLiveGlobal(Owner->IndexOfItem(this), Value);
    return S_OK;
  } catch (...) {
    return DISP_E_BADVARTYPE;
  }
}

HRESULT TVariable::GetName(BSTR* name) {
  if (!name) return E_POINTER;
  try {
    *name = BstrFromUtf8(Name);
    return S_OK;
  } catch (...) {
    *name = nullptr;
    // The out pointer is nulled so the caller never sees a half-made string.
    return E_OUTOFMEMORY;
  }
}

uint8_t TVariable::GetFlags() { return Flags; }
int32_t TVariable::GetTypeCode() { return TypeCode; }

HRESULT TVariable::GetValue(VARIANT* value) {
  if (!value) return E_POINTER;
  try {
    // While a script runs, the machine holds the globals' current values.
    Variant live;
    // ReadLiveGlobal answers false when no run holds the globals; the model's stored Value is then
    // the current one.
    if (Owner && Owner->Machine && Owner == &Owner->Machine->Globals &&
        Owner->Machine->ReadLiveGlobal(Owner->IndexOfItem(this), live)) {
      *value = VariantToOle(live);
      return S_OK;
    }
    *value = VariantToOle(Value);
    return S_OK;
  } catch (...) {
    // Leaves the out VARIANT empty rather than half-written.
    VariantInit(value);
    return DISP_E_BADVARTYPE;
  }
}

int32_t TVariables::IndexOfItem(const TVariable* v) const {
  // A linear scan by pointer identity; a variable of another list gives -1.
  for (size_t i = 0; i < m_items.size(); ++i)
    if (m_items[i].get() == v) return static_cast<int32_t>(i);
  return -1;
}

void TVariables::Erase(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return;
  // Every later variable moves down one, so the index is rebuilt from scratch rather than patched;
  // an out-of-range index is ignored.
  m_items.erase(m_items.begin() + index);
  m_index.Clear();
  for (size_t i = 0; i < m_items.size(); ++i) m_index.Add(m_items[i]->Name, static_cast<int32_t>(i));
}

TVariable* TVariables::AddVariable(std::string_view name, int32_t typeCode) {
  auto v = std::make_unique<TVariable>(this);
  v->Name = std::string(name);
  v->TypeCode = typeCode;
  m_items.push_back(std::move(v));
  // Duplicates are allowed in the list, but the index keeps the first, so a look-up by name finds
  // the earliest.
  m_index.Add(m_items.back()->Name, static_cast<int32_t>(m_items.size() - 1));
  return m_items.back().get();
}

int32_t TVariables::IndexOfName(std::string_view name) const { return m_index.Find(name); }

TVariable* TVariables::FindVariable(std::string_view name) const {
  const int32_t i = IndexOfName(name);
  return i < 0 ? nullptr : Item(i);
}

HRESULT TVariables::Add(const char16_t* name, int32_t typeCode, int32_t* pIndex) {
  try {
    // A null name becomes the empty name.
    AddVariable(WideName(name), typeCode);
    // The new variable is always last.
    if (pIndex) *pIndex = ItemCount() - 1;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TVariables::IndexOf(const char16_t* name, int32_t* pIndex) {
  try {
    const int32_t i = IndexOfName(WideName(name));
    if (pIndex) *pIndex = i;
    // pIndex receives -1 for a missing name too.
    return i < 0 ? E_INVALIDARG : S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TVariables::GetItem(int32_t index, IVMSVariable** item) {
  if (!item) return E_POINTER;
  if (index < 0 || index >= ItemCount()) {
    *item = nullptr;
    return E_INVALIDARG;
  }
  *item = Item(index);
  return S_OK;
}

HRESULT TVariables::Find(const char* name, IVMSVariable** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (!name) return E_INVALIDARG;
  // An exact, case-sensitive match on the 8-bit name.
  const int32_t i = IndexOfName(name);
  if (i < 0) return E_INVALIDARG;
  *item = Item(i);
  return S_OK;
}

// =======================================================================================
// Functions and their instructions

HRESULT TFunction::AddInstruction(uint8_t opcode, int32_t line, TInstruction*& instr) {
  // Block sizes go 4, 8, 16, 32, 64, then 64 each; blocks never move, so instruction pointers stay
  // valid until ClearInstructions.
  if (m_blockUsed == m_blockSize) {
    // Small functions take little; long ones get blocks of up to kInstructionBlock.
    m_blockSize = m_blocks.empty() ? 4 : std::min(2 * m_blockSize, kInstructionBlock);
    m_blocks.emplace_back(new TInstruction[m_blockSize]);
    m_blockUsed = 0;
  }
  TInstruction* in = &m_blocks.back()[m_blockUsed++];
  in->Opcode = opcode;
  in->Line = line;
  // Index is the position in m_code, which IndexOfInstruction relies on.
  in->Index = static_cast<int32_t>(m_code.size());
  in->Prev = m_last;
  if (m_last)
    m_last->Next = in;
  else
    m_first = in;
  m_last = in;
  m_code.push_back(in);
  instr = in;
  return S_OK;
}

HRESULT TFunction::RemoveInstruction(TInstruction*& instr) {
  if (!instr) return E_INVALIDARG;
  int32_t at = -1;
  // Refuses an instruction that is not in this function, found through its stored Index.
  if (IndexOfInstruction(instr, &at) != S_OK) return E_FAIL;
  m_code.erase(m_code.begin() + at);
  // Positions after the removed one shift down, so their Index fields are renumbered.
  for (size_t i = static_cast<size_t>(at); i < m_code.size(); ++i) m_code[i]->Index = static_cast<int32_t>(i);
  if (instr->Prev)
    instr->Prev->Next = instr->Next;
  else
    m_first = instr->Next;
  if (instr->Next)
    instr->Next->Prev = instr->Prev;
  else
    m_last = instr->Prev;
  // Its place in the block is given back when it was the last one made; otherwise it
  // stays unused until the function's instructions are cleared.
  *instr = TInstruction{};
  // Compares the address, so resetting the record just before does not affect the test.
  if (m_blockUsed > 0 && instr == &m_blocks.back()[m_blockUsed - 1]) --m_blockUsed;
  // The caller's pointer is nulled so it is not used again.
  instr = nullptr;
  return S_OK;
}

HRESULT TFunction::RemoveLastInstruction(uint8_t opcode) {
  if (!m_last) return E_FAIL;
  if (m_last->Opcode != opcode) return S_FALSE;
  // A local copy is needed: passing m_last itself would bind the reference to m_last, which
  // RemoveInstruction moves to the previous instruction before it resets and nulls its argument.
  TInstruction* last = m_last;
  return RemoveInstruction(last);
}

void TFunction::ClearInstructions() {
  m_code.clear();
  // Frees every block; any TInstruction pointer held elsewhere dangles afterwards.
  m_blocks.clear();
  m_blockSize = m_blockUsed = 0;
  m_first = m_last = nullptr;
}

HRESULT TFunction::InstructionCount(int32_t& count) const {
  count = static_cast<int32_t>(m_code.size());
  return S_OK;
}

HRESULT TFunction::GetInstruction(int32_t index, TInstruction*& instr) const {
  if (index < 0 || static_cast<size_t>(index) >= m_code.size()) {
    instr = nullptr;
    return E_INVALIDARG;
  }
  instr = m_code[static_cast<size_t>(index)];
  return S_OK;
}

HRESULT TFunction::IndexOfInstruction(const TInstruction* instr, int32_t* pIndex) const {
  if (!instr) return E_INVALIDARG;
  const int32_t at = instr->Index;
  // Constant time: the stored Index counts only when m_code holds this very pointer there, so a
  // removed instruction (Index -1) or one of another function answers S_FALSE with -1.
  const int32_t i = at >= 0 && static_cast<size_t>(at) < m_code.size() && m_code[static_cast<size_t>(at)] == instr ? at : -1;
  if (pIndex) *pIndex = i;
  return i < 0 ? S_FALSE : S_OK;
}

HRESULT TFunctions::AddFunction(std::string_view name, uint8_t flags, TFunction*& fn) {
  fn = nullptr;
  // Names are kept lower case, so "Foo" and "foo" are the same function.
  const std::string lname = LowerName(name);
  // An existing name is refused with E_INVALIDARG.
  if (!IsFunctionUndefined(lname)) return E_INVALIDARG;
  auto f = std::make_unique<TFunction>(this);
  f->Name = lname;
  f->Flags = flags;
  fn = Append(std::move(f));
  return S_OK;
}

TFunction* TFunctions::Append(std::unique_ptr<TFunction> fn) {
  m_items.push_back(std::move(fn));
  // The index maps the lowered name to its position.
  m_index.Add(m_items.back()->Name, static_cast<int32_t>(m_items.size() - 1));
  return m_items.back().get();
}

HRESULT TFunctions::FindFunction(std::string_view name, TFunction*& fn) const {
  int32_t i = -1;
  fn = nullptr;
  if (IndexOfFunction(name, &i) != S_OK) return E_INVALIDARG;
  fn = Item(i);
  return S_OK;
}

HRESULT TFunctions::GetFunction(int32_t index, TFunction*& fn) const { return ItemAtIndex(*this, index, fn); }

HRESULT TFunctions::IndexOfFunction(std::string_view name, int32_t* pIndex) const {
  return IndexOfLowerName(m_index, name, pIndex);
}

bool TFunctions::IsFunctionUndefined(std::string_view name) const { return IndexOfFunction(name, nullptr) != S_OK; }

HRESULT TFunctions::AddExternalFunction(std::string_view libName, std::string_view fnName, TFunction*& fn) {
  fn = nullptr;
  const std::string lname = LowerName(fnName);
  if (!IsFunctionUndefined(lname)) return E_INVALIDARG;
  auto f = std::make_unique<TFunction>(this);
  f->Kind = fkExternal;
  f->LibIndex = 0;
  // Without a machine there are no libraries; the answer is the machine's own code, not an
  // HRESULT.
  if (!Machine) return VM_EXTFN_NOT_AVAILABLE;
  // Binding writes the flags, library interface, index, data and parameters straight into the new
  // function.
  const HRESULT r = Machine->Libraries.BindExternalFunction(Machine, kVMSResolveBind, libName, lname, &f->Flags,
                                                            &f->Library, &f->LibIndex, &f->LibData, &f->Params);
  // Any failure in binding becomes VM_EXTFN_NOT_AVAILABLE, and the function, never appended, is
  // freed with f.
  if (r != S_OK) return VM_EXTFN_NOT_AVAILABLE;
  f->Name = lname;
  fn = Append(std::move(f));
  return S_OK;
}

HRESULT TFunctions::ProbeExternalFunction(std::string_view fnName) const {
  if (!Machine) return VM_EXTFN_NOT_AVAILABLE;
  // The probe passes no library name and no outputs, so nothing is filled in and nothing is added.
  const HRESULT r = Machine->Libraries.BindExternalFunction(Machine, kVMSResolveProbe, {}, LowerName(fnName), nullptr,
                                                            nullptr, nullptr, nullptr, nullptr);
  return r == S_OK ? S_OK : VM_EXTFN_NOT_AVAILABLE;
}
