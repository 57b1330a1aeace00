// The script language's program model and stack machine.
//
// A TVMSandbox holds one compiled script: its global variables, its functions with their
// instruction lists and its function libraries. The compiler fills it, RunFunction runs a
// function, WriteImage writes the compiled image (".vmp") and ReadImage reads one back,
// checking everything, since an image is an outside file.
//
// Image layout (little-endian): "VMPS", Int64 100000001, the notice as a C-style text,
// then a zlib stream holding the body: "VM01", the globals, the libraries and the
// functions, each a signed 32-bit count followed by its records.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DynLib.h"
#include "Stream.h"
#include "uScriptProcessor_FN_TLB.h"
#include "uVariant.h"

// ---------------------------------------------------------------------------------------
// Opcodes and codes

// Top is the stack's top element and second the one below it; an operation on two
// leaves its result in second and pops top. A reserved opcode raises EVMException.
enum : uint8_t {
  opHALT = 0,  // ends the run of the function
  opNOP,       // nothing
  opPUSHFNR,   // pushes the result of function <operand>
  opPUSHC,     // pushes the instruction's constant
  opPUSHGV,    // pushes global <operand>, with a warning when it is unassigned
  opPUSHLV,    // reserved
  opPUSHPV,    // pushes a copy of parameter <operand>, the element EBP - operand
  opPUSHEIP,   // reserved
  opPUSHEBP,   // reserved
  opPUSHESP,   // reserved
  opPOPFNR,    // pops top into the current function's result
  opPOPGV,     // pops top into global <operand>
  opPOPLV,     // reserved
  opPOPPV,     // pops top into parameter <operand>, the element PUSHPV reads
  opPOPEBP,    // reserved
  opPOPESP,    // reserved
  opADD,       // second + top; with a text, the two texts joined
  opSUB,       // second - top
  opDIV,       // second / top, a real division
  opMUL,       // second * top
  opNOT,       // top's bitwise complement, top taken as a 32-bit integer
  opAND,       // second and top, bitwise on 32-bit integers
  opOR,        // second or top, bitwise on 32-bit integers
  opXOR,       // second xor top, bitwise on 32-bit integers
  opCALL,      // calls function <operand>, then pops its arguments
  opRET,       // ends the run of the function
  opEQU,       // second = top, a Boolean
  opLTH,       // second < top
  opLTE,       // second <= top
  opGTH,       // second > top
  opGTE,       // second >= top
  opNEQ,       // second <> top
  opJMP,       // goes on at instruction <operand> of the function
  opJMPM,      // pops top; jumps as JMP when it was true
  opJMPS,      // pops top; jumps as JMP when it was false
};
inline constexpr int kOpcodeCount = opJMPS + 1;
// Every opcode in the order of its number. The tables indexed by an opcode (its name,
// the machine's handlers) are made from this list, which the build holds to the numbers
// above entry by entry: an opcode added, removed or moved without its entry fails.
#define TF_VM_OPCODES(X)                                                                                     \
  X(opHALT) X(opNOP) X(opPUSHFNR) X(opPUSHC) X(opPUSHGV) X(opPUSHLV) X(opPUSHPV) X(opPUSHEIP) X(opPUSHEBP) \
  X(opPUSHESP) X(opPOPFNR) X(opPOPGV) X(opPOPLV) X(opPOPPV) X(opPOPEBP) X(opPOPESP) X(opADD) X(opSUB)     \
  X(opDIV) X(opMUL) X(opNOT) X(opAND) X(opOR) X(opXOR) X(opCALL) X(opRET) X(opEQU) X(opLTH) X(opLTE)       \
  X(opGTH) X(opGTE) X(opNEQ) X(opJMP) X(opJMPM) X(opJMPS)
namespace vm_detail {
#define TF_VM_OPCODE_NUMBER(op) op,
inline constexpr uint8_t kOpcodeList[] = {TF_VM_OPCODES(TF_VM_OPCODE_NUMBER)};
#undef TF_VM_OPCODE_NUMBER
constexpr bool OpcodeListInOrder() {
  if (std::size(kOpcodeList) != kOpcodeCount) return false;
  for (size_t i = 0; i < std::size(kOpcodeList); ++i)
    if (kOpcodeList[i] != i) return false;
  return true;
}
}  // namespace vm_detail
static_assert(vm_detail::OpcodeListInOrder(), "TF_VM_OPCODES must list every opcode in the order of its number");
// "PUSHGV", ...; "??" for a number that is no opcode.
const char* OpcodeName(int opcode);

inline constexpr int32_t VM_STACK_BOTTOM_EXCEEDED = 0x10000001;
inline constexpr int32_t VM_STACK_TOP_EXCEEDED = 0x10000002;
inline constexpr int32_t VM_STACK_PARAM_NOT_NUMERIC = 0x10000003;
inline constexpr int32_t VM_INVALID_GVAR_INDEX = 0x10000004;
inline constexpr int32_t VM_INVALID_FUNCTION_INDEX = 0x10000005;
inline constexpr int32_t VM_INVALID_RETURN_STACK_INDEX = 0x10000006;
inline constexpr int32_t VM_INVALID_INSTRUCTION_INDEX = 0x10000007;
inline constexpr int32_t VM_EXTFN_NOT_AVAILABLE = 0x10000008;
inline constexpr int32_t VM_EXTFNCLB_NOT_AVAILABLE = 0x10000009;
inline constexpr int32_t VM_EXTLIB_NO_NAME = 0x1000000A;
inline constexpr int32_t VM_ADD_FAILED = 0x10000010;
inline constexpr int32_t VM_UNHANDLED_EXCEPTION = 0x10000011;
inline constexpr int32_t VM_VALUE_UNASSIGNED = 0x20000001;
inline constexpr int32_t VM_DIV_BY_ZERO = 0x30000001;
inline constexpr int32_t VM_STREAM_FUNC_WRITE = 0x40000001;
inline constexpr int32_t VM_STREAM_VAR_WRITE = 0x40000002;
inline constexpr int32_t VM_STREAM_LIB_WRITE = 0x40000003;
inline constexpr int32_t VM_INVALID_STREAM_SIG = 0x40000010;
inline constexpr int32_t VM_INVALID_VMSTREAM_VER = 0x40000011;
inline constexpr int32_t VM_INVALID_FNSTREAM_VER = 0x40000012;
inline constexpr int32_t VM_INVALID_LBSTREAM_VER = 0x40000013;

// The text of a machine code; "??" for one it does not know.
std::string VMErrorText(int32_t code);

inline constexpr int64_t kVMImageVersion = 100000001;   // "1.0.0.1"
inline constexpr int64_t kVMRecordVersion = 100000000;  // "1.0.0.0"
inline constexpr int kVMStackSize = 1024;
// Script calls nest at most this deep; the next one fails with STACK TOP EXCEEDED.
inline constexpr int kVMMaxCallDepth = 1000;
// ADD refuses a text longer than this with ADD OPERATION FAILED.
inline constexpr size_t kVMMaxTextBytes = 16u << 20;
// ReadImage refuses a body that inflates beyond this.
inline constexpr size_t kVMMaxImageBody = 64u << 20;

// Flag bit 0 of an instruction: the machine has just jumped to it.
inline constexpr uint8_t kInstrJumpFlag = 1;

class TVMSandbox;
class TFunction;
class TFunctions;
class TVariables;
class TLibraries;

// A run-time error of the machine: the code, where it arose and the stack index then.
class ERuntimeError : public std::runtime_error {
 public:
  ERuntimeError(int32_t code, TFunction* fn, int32_t stackIndex, const struct TInstruction* instr);
  int32_t Code;
  TFunction* Function;
  int32_t StackIndex;
  const TInstruction* Instruction;
};

// The reserved opcodes.
class EVMException : public std::runtime_error {
 public:
  EVMException() : std::runtime_error("Not implemented") {}
};

// ---------------------------------------------------------------------------------------
// Machine values

// A value on the machine's stack, in its copy of the globals and of the functions'
// results. Simple types are held inline; any other value lives in a counted buffer.
// An 8-bit text is a buffer of which each value holding it sees the first Len bytes.
// Those bytes never change while anyone holds the buffer, so a value whose end is the
// buffer's end may append to it in place: pushing a global text costs no copy, and
// "s := s + x" grows s's buffer instead of copying it.
//
// The counts are not atomic: the machine touches its values only while it holds its
// instruction lock, and a call's stack is emptied before the call gives it up.
struct TVMHeap {
  uint32_t refs = 1;
  bool frozen = false;  // a program's constant: appends copy it
  std::string text;     // varString
  Variant other;        // OleStr, arrays, interfaces, varAny, and the rest
};

struct TVMValue {
  uint16_t vt = varEmpty;
  bool boxed = false;  // the value is in Heap
  uint32_t len = 0;    // varString: the bytes of the buffer that are this value's
  union {
    uint64_t bits = 0;  // the value bytes of a simple type, as in a VARIANT record
    TVMHeap* heap;
  };

  TVMValue() = default;
  [[gnu::always_inline]] TVMValue(const TVMValue& o) : vt(o.vt), boxed(o.boxed), len(o.len), bits(o.bits) {
    if (boxed) ++heap->refs;
  }
  TVMValue(TVMValue&& o) noexcept : vt(o.vt), boxed(o.boxed), len(o.len), bits(o.bits) { o.boxed = false; }
  [[gnu::always_inline]] TVMValue& operator=(const TVMValue& o) {
    if (this == &o) return *this;
    if (o.boxed) ++o.heap->refs;
    Release();
    vt = o.vt;
    boxed = o.boxed;
    len = o.len;
    bits = o.bits;
    return *this;
  }
  [[gnu::always_inline]] TVMValue& operator=(TVMValue&& o) noexcept {
    if (this != &o) {
      Release();
      vt = o.vt;
      boxed = o.boxed;
      len = o.len;
      bits = o.bits;
      o.boxed = false;
    }
    return *this;
  }
  ~TVMValue() { Release(); }

  static bool Simple(uint16_t t) { return t <= varDate || t == varError || t == varBoolean || (t >= varShortInt && t <= varUInt32); }
  bool IsText() const { return vt == varString || vt == varOleStr; }
  double Double() const { return std::bit_cast<double>(bits); }
  // The bytes of a varString.
  std::string_view Text() const { return {heap->text.data(), len}; }
  [[gnu::always_inline]] void SetSimple(uint16_t type, uint64_t value) {
    Release();
    vt = type;
    bits = value;
  }
  [[gnu::always_inline]] void SetDouble(double d) { SetSimple(varDouble, std::bit_cast<uint64_t>(d)); }
  [[gnu::always_inline]] void SetBool(bool b) { SetSimple(varBoolean, b ? 0xFFFF : 0); }
  [[gnu::always_inline]] void SetUInt32(uint32_t u) { SetSimple(varLongWord, u); }
  void SetText(std::string&& t);
  // Appends Tail to a varString; in place when this value ends where its buffer does.
  void AppendText(std::string_view tail);
  void Clear() { SetSimple(varEmpty, 0); }
  // Lets go of a buffer; the value is left as garbage that only an assignment may touch.
  [[gnu::always_inline]] void Drop() {
    if (boxed) Clear();
  }
  void Set(const Variant& v);
  Variant Get() const;
  // As Get, but moves a buffer that nobody else shares.
  Variant Take();

 private:
  // Holds H in place of what the value held.
  void Adopt(std::unique_ptr<TVMHeap> h);
  [[gnu::always_inline]] void Release() {
    if (boxed) {
      boxed = false;
      if (--heap->refs == 0) delete heap;
    }
  }
};

// An instruction as the machine runs it: its handler and what the handler needs. Some
// short runs of instructions are fused into their first: one or two operations on
// pushed globals, parameters and constants (the first operand may be on the stack
// already), followed by nothing, the store of the result in a global, or a conditional
// jump on it. The fused handler does the whole run when its operands are simple
// numbers and nothing can fail or warn; otherwise the first instruction's own handler
// runs, and the rest follow one by one.
struct TVMOp {
  const void* handler = nullptr;
  const void* own = nullptr;  // the handler of the instruction itself
  int32_t operand = 0;
  uint8_t opcode = 0;
  const TVMValue* constant = nullptr;  // PUSHC
  // A fused run: how many instructions it stands for, its operations (0: none), the
  // kind and operand of each pushed value, and the global or jump target at its end.
  uint8_t span = 0;
  uint8_t operation1 = 0, operation2 = 0;
  uint8_t jump = 0;  // opJMPS or opJMPM
  struct TSource {
    uint8_t kind = 0;
    int32_t operand = 0;
    const TVMValue* constant = nullptr;
  } source1, source2, source3;
  int32_t target = 0;
  // A jump's destination (JMP, JMPS, JMPM, a fused run's jump), null when the target is
  // no instruction, and whether it leads back.
  const TVMOp* to = nullptr;
  bool back = false;
  const TVMOp* after = nullptr;  // a fused run: the instruction behind it
};

// ---------------------------------------------------------------------------------------
// Program model

// An instruction's constant, read as a Variant. Most instructions have none, so a value
// other than Empty is held apart and an instruction stays a few words long.
class TInstructionConstant {
 public:
  TInstructionConstant() = default;
  TInstructionConstant(const TInstructionConstant& o) { *this = o; }
  TInstructionConstant(TInstructionConstant&&) noexcept = default;
  TInstructionConstant& operator=(const TInstructionConstant& o) { return *this = o.Value(); }
  TInstructionConstant& operator=(TInstructionConstant&&) noexcept = default;
  TInstructionConstant& operator=(Variant v) {
    if (v.IsEmpty())
      m_value.reset();
    else if (m_value)
      *m_value = std::move(v);
    else
      m_value = std::make_unique<Variant>(std::move(v));
    return *this;
  }

  const Variant& Value() const { return m_value ? *m_value : Empty(); }
  operator const Variant&() const { return Value(); }
  uint16_t VarType() const { return m_value ? m_value->VarType() : uint16_t{varEmpty}; }
  bool IsEmpty() const { return !m_value; }
  std::string AsString() const { return Value().AsString(); }

 private:
  static const Variant& Empty() {
    static const Variant empty;
    return empty;
  }
  std::unique_ptr<Variant> m_value;
};

struct TInstruction {
  uint8_t Opcode = 0;
  uint8_t Flags = 0;
  int32_t Operand = 0;
  int32_t Line = 0;
  int32_t Index = -1;  // the position in its function, kept by the function
  TInstructionConstant Constant;
  TInstruction* Prev = nullptr;
  TInstruction* Next = nullptr;
};

// The model's look-ups by name compare names only through this; it counts the
// comparisons, so that tests see whether a look-up walks its whole list.
bool ModelNameEquals(std::string_view a, std::string_view b);
uint64_t ModelNameComparisons();

// The first position of each name in a list: an open-addressed table of the names'
// hashes, probed linearly, at most half full.
class TNameIndex {
 public:
  void Add(const std::string& name, int32_t pos);
  int32_t Find(std::string_view name) const;
  void Clear() {
    m_slots.clear();
    m_names.clear();
  }

 private:
  struct TSlot {
    uint64_t hash = 0;
    int32_t pos = -1;  // -1: free
    uint32_t name = 0;  // in m_names
  };
  static uint64_t Hash(std::string_view s) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const char c : s) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    return h ^ (h >> 29);
  }
  // The slot holding Name, or the free slot where it would go.
  size_t SlotOf(std::string_view name, uint64_t hash) const;
  std::vector<TSlot> m_slots;  // a power of two of them, or none
  std::vector<std::string> m_names;
};

class TCustomStatement {
 public:
  virtual ~TCustomStatement() = default;
  std::string Name;
};

class TVariable final : public TCustomStatement, public TComObjectNoRef<IVMSVariable> {
 public:
  explicit TVariable(TVariables* owner) : Owner(owner) {}

  TVariables* Owner;
  uint8_t Flags = 1;  // bit 0: the script may assign it
  int32_t TypeCode = 4;
  Variant Value;

  HRESULT SetFlags(uint8_t flags) override;
  HRESULT SetTypeCode(int32_t typeCode) override;
  HRESULT SetValue(const VARIANT* value) override;
  HRESULT GetName(BSTR* name) override;
  uint8_t GetFlags() override;
  int32_t GetTypeCode() override;
  HRESULT GetValue(VARIANT* value) override;
};

// The globals of a machine, or the parameters of a function.
class TVariables final : public TComObjectNoRef<IVMSVariables> {
 public:
  explicit TVariables(TVMSandbox* machine) : Machine(machine) {}
  TVariables(const TVariables&) = delete;
  TVariables& operator=(const TVariables&) = delete;

  TVMSandbox* Machine;

  TVariable* AddVariable(std::string_view name, int32_t typeCode);  // no duplicate test
  int32_t IndexOfName(std::string_view name) const;                 // exact; -1
  TVariable* FindVariable(std::string_view name) const;             // exact; null
  TVariable* Item(int32_t index) const { return m_items[static_cast<size_t>(index)].get(); }
  int32_t ItemCount() const { return static_cast<int32_t>(m_items.size()); }
  int32_t IndexOfItem(const TVariable* v) const;  // -1 when not ours
  void Erase(int32_t index);                      // removes one variable
  void Clear() {
    m_items.clear();
    m_index.Clear();
  }

  // The variable block of the image: the count, then each record. Code 0 or ErrorCode.
  int32_t WriteVariables(TStream& s, int32_t errorCode) const;
  static int32_t WriteVariable(TStream& s, const TVariable& v, int32_t errorCode);

  HRESULT Add(const char16_t* name, int32_t typeCode, int32_t* pIndex) override;
  HRESULT IndexOf(const char16_t* name, int32_t* pIndex) override;
  HRESULT GetItem(int32_t index, IVMSVariable** item) override;
  HRESULT Find(const char* name, IVMSVariable** item) override;
  int32_t Count() override { return ItemCount(); }

 private:
  std::vector<std::unique_ptr<TVariable>> m_items;
  TNameIndex m_index;
};

enum : uint8_t { fkScript = 0, fkExternal = 1 };

class TFunction final : public TCustomStatement {
 public:
  explicit TFunction(TFunctions* owner) : Owner(owner), Params(nullptr) {}
  ~TFunction() override { ClearInstructions(); }
  TFunction(const TFunction&) = delete;
  TFunction& operator=(const TFunction&) = delete;

  TFunctions* Owner;
  uint8_t Flags = 1;
  uint8_t Kind = fkScript;
  IVMSfnLib* Library = nullptr;  // held by its TLibrary
  int32_t LibIndex = -1;
  int32_t LibData = 0;
  TVariables Params;
  Variant Result = Variant::Null();
  // The library's own name for an external function read from an image (no Library).
  std::string LibraryName;

  HRESULT AddInstruction(uint8_t opcode, int32_t line, TInstruction*& instr);
  HRESULT RemoveInstruction(TInstruction*& instr);
  HRESULT RemoveLastInstruction(uint8_t opcode);
  void ClearInstructions();
  HRESULT InstructionCount(int32_t& count) const;
  HRESULT GetInstruction(int32_t index, TInstruction*& instr) const;
  HRESULT IndexOfInstruction(const TInstruction* instr, int32_t* pIndex) const;
  TInstruction* FirstInstruction() const { return m_first; }
  // The instructions by position.
  const std::vector<TInstruction*>& Code() const { return m_code; }

  int32_t WriteFunction(TStream& s) const;

 private:
  TInstruction* m_first = nullptr;
  TInstruction* m_last = nullptr;
  std::vector<TInstruction*> m_code;
  // The instructions live in blocks that are freed together; the last one holds
  // m_blockSize of them, m_blockUsed made.
  static constexpr size_t kInstructionBlock = 64;
  std::vector<std::unique_ptr<TInstruction[]>> m_blocks;
  size_t m_blockSize = 0;
  size_t m_blockUsed = 0;
  // The machine's own form of the code and its constants, made once per run, and its
  // copy of Result while a run may change it.
  friend class TVMSandbox;
  std::vector<TVMOp> m_ops;
  std::vector<TVMValue> m_constants;
  uint64_t m_decodedRun = 0;
  TVMValue m_result;
  uint64_t m_resultEpoch = 0;
  bool m_resultDirty = false;
};

class TFunctions {
 public:
  explicit TFunctions(TVMSandbox* machine) : Machine(machine) {}
  TFunctions(const TFunctions&) = delete;
  TFunctions& operator=(const TFunctions&) = delete;

  TVMSandbox* Machine;

  HRESULT AddFunction(std::string_view name, uint8_t flags, TFunction*& fn);
  HRESULT FindFunction(std::string_view name, TFunction*& fn) const;
  HRESULT GetFunction(int32_t index, TFunction*& fn) const;
  HRESULT IndexOfFunction(std::string_view name, int32_t* pIndex) const;
  bool IsFunctionUndefined(std::string_view name) const;
  HRESULT AddExternalFunction(std::string_view libName, std::string_view fnName, TFunction*& fn);
  HRESULT ProbeExternalFunction(std::string_view fnName) const;

  int32_t Count() const { return static_cast<int32_t>(m_items.size()); }
  TFunction* Item(int32_t index) const { return m_items[static_cast<size_t>(index)].get(); }
  void Clear() {
    m_items.clear();
    m_index.Clear();
  }

  int32_t WriteFunctions(TStream& s) const;
  int32_t WriteFunction(TStream& s, const TFunction& fn) const { return fn.WriteFunction(s); }

 private:
  friend class TVMSandbox;
  TFunction* Append(std::unique_ptr<TFunction> fn);
  std::vector<std::unique_ptr<TFunction>> m_items;
  TNameIndex m_index;  // lower-case names
};

enum TLibraryType : uint8_t { lbtAutoDetect = 0, lbtVpd = 1, lbtVpm = 2 };

class TCustomLibrary {
 public:
  virtual ~TCustomLibrary() = default;
  std::string Name;  // lower case
};

class TLibrary final : public TCustomLibrary {
 public:
  explicit TLibrary(TLibraries* owner) : Owner(owner) {}
  ~TLibrary() override { UnloadModule(); }
  TLibrary(const TLibrary&) = delete;
  TLibrary& operator=(const TLibrary&) = delete;

  TLibraries* Owner;
  TLibraryType fLibraryType = lbtAutoDetect;
  bool Loaded = false;
  std::string Path;
  TDynLib Module;
  IVMSfnLib* Intf = nullptr;  // one reference

  bool FindLibraryFile(std::string& path);
  HRESULT LoadModule();
  HRESULT UnloadModule();
};

class TLibraries {
 public:
  explicit TLibraries(TVMSandbox* machine);
  TLibraries(const TLibraries&) = delete;
  TLibraries& operator=(const TLibraries&) = delete;

  TVMSandbox* Machine;
  // Folders searched for library files, in order; the program's own folder at first.
  std::vector<std::string> SearchFolders;

  HRESULT AddLibrary(std::string_view name, uint8_t libType, TLibrary*& lib);
  HRESULT GetLibrary(int32_t index, TLibrary*& lib) const;
  HRESULT IndexOfLibrary(std::string_view name, int32_t* pIndex) const;
  HRESULT BindExternalFunction(IVMSSandbox* sandbox, int32_t kind, std::string_view libName, std::string_view fnName,
                               uint8_t* pFlags, IVMSfnLib** lib, int32_t* pIndex, int32_t* pData,
                               IVMSVariables* params) const;

  int32_t Count() const { return static_cast<int32_t>(m_items.size()); }
  TLibrary* Item(int32_t index) const { return m_items[static_cast<size_t>(index)].get(); }
  void Clear() {
    m_items.clear();
    m_index.Clear();
  }

  int32_t WriteLibraries(TStream& s, bool embedFiles) const;
  int32_t WriteLibrary(TStream& s, const TLibrary& lib, bool embedFiles) const;

 private:
  friend class TVMSandbox;
  TLibrary* Append(std::unique_ptr<TLibrary> lib);
  std::vector<std::unique_ptr<TLibrary>> m_items;
  TNameIndex m_index;  // lower-case names
};

// Not empty, no blank at either end, a letter first, then letters and digits.
bool IsValidLibraryName(std::string_view name);
// Whether Path is an ELF shared object of this machine's kind, intact, that carries the
// script library note. Reads the file as data only.
bool IsScriptLibrary(const std::string& path);
// Function and library names: A to Z become a to z.
std::string LowerName(std::string_view name);

// ---------------------------------------------------------------------------------------
// Machine

struct TVMError {
  int32_t Code = 0;
  std::string FunctionName;
  int32_t StackIndex = 0;
  int32_t InstructionIndex = 0;
  int32_t Line = 0;
  std::string Message;
};

// A fair lock (first come, first served), so that a call waiting between two
// instructions of another gets its turn at the next one.
class TVMRunLock {
 public:
  void lock() {
    const uint32_t mine = m_next.fetch_add(1, std::memory_order_relaxed);
    for (uint32_t now = m_serving.load(std::memory_order_acquire); now != mine;
         now = m_serving.load(std::memory_order_acquire))
      m_serving.wait(now, std::memory_order_acquire);
  }
  void unlock() {
    m_serving.fetch_add(1, std::memory_order_release);
    m_serving.notify_all();
  }
  // Whether another thread waits for the lock that the caller holds.
  bool Contended() const {
    return m_next.load(std::memory_order_relaxed) - m_serving.load(std::memory_order_relaxed) > 1;
  }

 private:
  std::atomic<uint32_t> m_next{0};
  std::atomic<uint32_t> m_serving{0};
};

// The stack and registers of one call.
struct TVMRunState {
  struct TFrame {
    TFunction* fn;
    int32_t ip;
    int32_t ebp;
  };
  TVMRunState() : stack(kVMStackSize) {}
  // Lets go of the values' buffers; the registers stay as they are.
  void ReleaseValues() {
    for (TVMValue& v : stack) v.Clear();
  }
  // Empty stack, no function, no frames: ready for a run from the top.
  void ResetStack() {
    ReleaseValues();
    ebp = esp = 0;
    eip = nullptr;
    ip = 0;
    curFn = nullptr;
    frames.clear();
  }

  std::vector<TVMValue> stack;
  int32_t ebp = 0;
  int32_t esp = 0;
  const TInstruction* eip = nullptr;
  int32_t ip = 0;  // position of eip in curFn
  TFunction* curFn = nullptr;
  std::vector<TFrame> frames;
  int32_t depth = 0;  // runs nested on this state

  // Set by the caller of RunFunctionIn: 0 here stops the call.
  int32_t* Running = nullptr;
  // Filled by RunFunctionIn.
  Variant Result;
  TVMError Error;
};

// (Code, FunctionName, StackIndex, InstructionIndex, Line)
using TVMEvent = std::function<void(int32_t, const std::string&, int32_t, int32_t, int32_t)>;

class TVMSandbox final : public TComObjectNoRef<IVMSSandbox> {
 public:
  TVMSandbox();
  ~TVMSandbox() override;
  TVMSandbox(const TVMSandbox&) = delete;
  TVMSandbox& operator=(const TVMSandbox&) = delete;

  // Declared in this order so that the functions go before the libraries they use.
  TLibraries Libraries;
  TFunctions Functions;
  TVariables Globals;

  IUnknown* Attached = nullptr;
  TVMError LastError;
  TVMEvent OnException;
  TVMEvent OnWarning;

  // Serialises the instructions of calls that overlap on several threads; released
  // while a library function runs. Unset, the machine takes no lock.
  TVMRunLock* InstructionLock = nullptr;

  int32_t StackLimit() const { return kVMStackSize - 1; }
  int32_t StackBottom() const { return 0; }
  // The registers of the machine's own call state (RunFunction).
  int32_t EBP() const { return m_t->ebp; }
  int32_t ESP() const { return m_t->esp; }
  const TInstruction* EIP() const { return m_t->eip; }
  TFunction* CurrentFunction() const { return m_t->curFn; }
  Variant StackItem(int32_t index) const;
  // Empties the operand stack and the registers.
  void ResetStack();

  // Runs Fn. With HandleErrors a run-time error is reported (OnException, LastError) and
  // answers E_FAIL; without, it passes on as an exception. A stop request answers
  // E_ABORT with the registers at the instruction reached.
  HRESULT RunFunction(TFunction* fn, bool handleErrors);
  // Runs Fn on a call state of the caller's, with Args as its parameters (parameter i is
  // Args[i]; missing ones are Unassigned). State.Result receives the function's result,
  // State.Error a run-time error that was handled, and a running flag of the
  // state that reads 0 stops the call like RequestStop. Calls on different states may
  // run at once on different threads when InstructionLock is set.
  HRESULT RunFunctionIn(TVMRunState& state, TFunction* fn, const std::vector<Variant>& args, bool handleErrors);
  // May be called from any thread; the running machine stops before its next
  // instruction. The request stays until ClearStopRequest.
  void RequestStop() { m_stop.store(true, std::memory_order_relaxed); }
  void ClearStopRequest() { m_stop.store(false, std::memory_order_relaxed); }
  bool StopRequested() const { return m_stop.load(std::memory_order_relaxed); }

  // Records and reports a run-time error; answers whether the run must stop.
  bool HandleRunError(const std::exception& e);
  void SignalWarning(int32_t code);

  // 0 or the first error code; with an error Stream holds the header and an empty zlib
  // stream.
  int32_t WriteImage(TStream& stream, bool embedLibraries);
  // Replaces the model with the image's. 0, or a code of 0x40000010 .. 0x40000013 with
  // the model empty and Detail saying what was wrong. Libraries are recorded, not
  // loaded; embedded library files are skipped.
  int32_t ReadImage(TStream& stream, std::string* detail = nullptr);

  HRESULT GetGlobals(IVMSVariables** globals) override;
  HRESULT GetAttached(IUnknown** attached) override;

 private:
  [[noreturn]] void Fail(int32_t code);
  // During a run the machine works on its own copy of the globals' values; they are
  // written back whenever anyone else may look (hooks, library calls, the run's end).
  void LoadGlobals();
  void WriteGlobalsBack();  // the copy stays
  void StoreGlobals();
  void Execute(size_t baseDepth);
  // Fn's code for the loop of Execute, whose handlers these are.
  void Decode(TFunction* fn, const void* const* handlers, const void* reserved, const void* end,
              const void* const* fused);
  static void Fuse(std::vector<TVMOp>& ops, size_t i, const void* const* handlers);
  // The stop is asked for, or St's running flag is down.
  bool StopAsked(const TVMRunState& st) const;
  // The running copy of Fn's result, and writing the changed ones back to the model.
  TVMValue& ResultOf(TFunction* fn);
  void StoreResults();
  // Writes the results back and reads them afresh when next used (the model may change).
  void RefreshResults();
  void CallExternalFunction(TFunction* fn);
  int32_t PositionOf(const TFunction* fn, const TInstruction* instr) const;
  void ClearModel();

  HRESULT RunOn(TVMRunState& state, TFunction* fn, bool handleErrors);
  friend class TVariable;
  // The live value of global Index while a run holds the globals; false otherwise.
  bool ReadLiveGlobal(int32_t index, Variant& value);
  bool WriteLiveGlobal(int32_t index, const Variant& value);

  TVMRunState m_main;
  TVMRunState* m_t = &m_main;  // the state of the call holding the machine
  int32_t m_activeRuns = 0;    // outermost calls running, on any state
  std::vector<TVMValue> m_globals;
  bool m_globalsLoaded = false;
  uint64_t m_run = 0;  // counts the outermost runs
  uint64_t m_resultEpoch = 1;
  std::vector<TFunction*> m_dirtyResults;
  std::atomic<bool> m_stop{false};
};
