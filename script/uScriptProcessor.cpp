#include "uScriptProcessor.h"

#include "uZInflate.h"

#include <cxxabi.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <typeinfo>

#include "ElfNote.h"
#include "uKLT.h"
#include "uKLTFile.h"
#include "uKLTString.h"

namespace {

// Wide names at the interfaces: a BSTR or any NUL-terminated text; null is empty.
std::string WideName(const char16_t* name) { return name ? Utf16ToUtf8(std::u16string_view(name)) : std::string(); }

const char* const kOpcodeNames[kOpcodeCount] = {
    "HALT", "NOP",    "PUSHFNR", "PUSHC",  "PUSHGV", "PUSHLV", "PUSHPV", "PUSHEIP", "PUSHEBP", "PUSHESP", "POPFNR", "POPGV",
    "POPLV", "POPPV", "POPEBP",  "POPESP", "ADD",    "SUB",    "DIV",    "MUL",     "NOT",     "AND",     "OR",     "XOR",
    "CALL", "RET",    "EQU",     "LTH",    "LTE",    "GTH",    "GTE",    "NEQ",     "JMP",     "JMPM",    "JMPS"};

const char* const kNotice = "TarvoFlash compiled script image";

bool IsBlankOrCtl(char c) { return c == ' '; }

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

// A value as it is stored: texts as 8-bit text.
Variant Storable(const Variant& v) {
  if (v.VarType() == varOleStr) return Variant(v.AsString());
  return v;
}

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

ERuntimeError::ERuntimeError(int32_t code, TFunction* fn, int32_t stackIndex, const TInstruction* instr)
    : std::runtime_error(VMErrorText(code)), Code(code), Function(fn), StackIndex(stackIndex), Instruction(instr) {}

std::string LowerName(std::string_view name) { return LowerAscii(name); }

namespace {
std::atomic<uint64_t> gNameComparisons{0};
}  // namespace

bool ModelNameEquals(std::string_view a, std::string_view b) {
  gNameComparisons.fetch_add(1, std::memory_order_relaxed);
  return a == b;
}

uint64_t ModelNameComparisons() { return gNameComparisons.load(std::memory_order_relaxed); }

namespace {
// Functions and libraries are owned lists of lower-cased names: one lookup and one
// index check serve both.
HRESULT IndexOfLowerName(const TNameIndex& index, std::string_view name, int32_t* pIndex) {
  const int32_t i = index.Find(LowerName(name));
  if (pIndex) *pIndex = i;
  return i < 0 ? E_INVALIDARG : S_OK;
}

template <class List, class T>
HRESULT ItemAtIndex(const List& list, int32_t index, T*& item) {
  if (index < 0 || index >= list.Count()) {
    item = nullptr;
    return E_INVALIDARG;
  }
  item = list.Item(index);
  return S_OK;
}
}  // namespace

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
    Value = Storable(VariantFromOle(*value));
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
    if (Owner && Owner->Machine && Owner == &Owner->Machine->Globals &&
        Owner->Machine->ReadLiveGlobal(Owner->IndexOfItem(this), live)) {
      *value = VariantToOle(live);
      return S_OK;
    }
    *value = VariantToOle(Value);
    return S_OK;
  } catch (...) {
    VariantInit(value);
    return DISP_E_BADVARTYPE;
  }
}

int32_t TVariables::IndexOfItem(const TVariable* v) const {
  for (size_t i = 0; i < m_items.size(); ++i)
    if (m_items[i].get() == v) return static_cast<int32_t>(i);
  return -1;
}

void TVariables::Erase(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return;
  m_items.erase(m_items.begin() + index);
  m_index.Clear();
  for (size_t i = 0; i < m_items.size(); ++i) m_index.Add(m_items[i]->Name, static_cast<int32_t>(i));
}

TVariable* TVariables::AddVariable(std::string_view name, int32_t typeCode) {
  auto v = std::make_unique<TVariable>(this);
  v->Name = std::string(name);
  v->TypeCode = typeCode;
  m_items.push_back(std::move(v));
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
    AddVariable(WideName(name), typeCode);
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
  const int32_t i = IndexOfName(name);
  if (i < 0) return E_INVALIDARG;
  *item = Item(i);
  return S_OK;
}

int32_t TVariables::WriteVariable(TStream& s, const TVariable& v, int32_t errorCode) {
  try {
    StreamWritePChar(s, v.Name.c_str());
    StreamWriteInt(s, v.Flags);
    StreamWriteInt(s, v.TypeCode);
    if (!StreamWriteVariant(s, Storable(v.Value))) return errorCode;
    return 0;
  } catch (const std::exception&) {
    return errorCode;
  }
}

int32_t TVariables::WriteVariables(TStream& s, int32_t errorCode) const {
  try {
    StreamWriteInt(s, ItemCount());
  } catch (const std::exception&) {
    return errorCode;
  }
  for (const auto& v : m_items)
    if (int32_t r = WriteVariable(s, *v, errorCode)) return r;
  return 0;
}

// =======================================================================================
// Functions and their instructions

HRESULT TFunction::AddInstruction(uint8_t opcode, int32_t line, TInstruction*& instr) {
  if (m_blockUsed == m_blockSize) {
    // Small functions take little; long ones get blocks of up to kInstructionBlock.
    m_blockSize = m_blocks.empty() ? 4 : std::min(2 * m_blockSize, kInstructionBlock);
    m_blocks.push_back(std::make_unique<TInstruction[]>(m_blockSize));
    m_blockUsed = 0;
  }
  TInstruction* in = &m_blocks.back()[m_blockUsed++];
  in->Opcode = opcode;
  in->Line = line;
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
  if (IndexOfInstruction(instr, &at) != S_OK) return E_FAIL;
  m_code.erase(m_code.begin() + at);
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
  if (m_blockUsed > 0 && instr == &m_blocks.back()[m_blockUsed - 1]) --m_blockUsed;
  instr = nullptr;
  return S_OK;
}

HRESULT TFunction::RemoveLastInstruction(uint8_t opcode) {
  if (!m_last) return E_FAIL;
  if (m_last->Opcode != opcode) return S_FALSE;
  TInstruction* last = m_last;
  return RemoveInstruction(last);
}

void TFunction::ClearInstructions() {
  m_code.clear();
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
  const int32_t i = at >= 0 && static_cast<size_t>(at) < m_code.size() && m_code[static_cast<size_t>(at)] == instr ? at : -1;
  if (pIndex) *pIndex = i;
  return i < 0 ? S_FALSE : S_OK;
}

int32_t TFunction::WriteFunction(TStream& s) const {
  try {
    StreamWriteInt64(s, kVMRecordVersion);
    StreamWritePChar(s, Name.c_str());
    StreamWriteInt(s, Flags);
    StreamWriteInt(s, Kind);
    if (Kind == fkExternal) {
      std::string libName = LibraryName;
      if (Library) {
        WideString w;
        if (FAILED(Library->GetName(w.Out()))) return VM_STREAM_FUNC_WRITE;
        libName = w.Utf8();
      }
      if (libName.empty()) return VM_EXTLIB_NO_NAME;
      StreamWritePChar(s, libName.c_str());
      return 0;
    }
    StreamWriteInt(s, static_cast<int32_t>(m_code.size()));
    for (const TInstruction* in : m_code) {
      // Opcode, operand and line as three little-endian 32-bit integers, in one write.
      uint8_t head[12];
      const uint32_t fields[3] = {in->Opcode, static_cast<uint32_t>(in->Operand), static_cast<uint32_t>(in->Line)};
      for (int f = 0; f < 3; ++f)
        for (int b = 0; b < 4; ++b) head[f * 4 + b] = static_cast<uint8_t>(fields[f] >> (8 * b));
      s.WriteBuffer(head, sizeof head);
      if (in->Constant.VarType() == varOleStr ? !StreamWriteVariant(s, Storable(in->Constant))
                                              : !StreamWriteVariant(s, in->Constant))
        return VM_STREAM_FUNC_WRITE;
    }
    return Params.WriteVariables(s, VM_STREAM_FUNC_WRITE);
  } catch (const std::exception&) {
    return VM_STREAM_FUNC_WRITE;
  }
}

HRESULT TFunctions::AddFunction(std::string_view name, uint8_t flags, TFunction*& fn) {
  fn = nullptr;
  const std::string lname = LowerName(name);
  if (!IsFunctionUndefined(lname)) return E_INVALIDARG;
  auto f = std::make_unique<TFunction>(this);
  f->Name = lname;
  f->Flags = flags;
  fn = Append(std::move(f));
  return S_OK;
}

TFunction* TFunctions::Append(std::unique_ptr<TFunction> fn) {
  m_items.push_back(std::move(fn));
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
  if (!Machine) return VM_EXTFN_NOT_AVAILABLE;
  const HRESULT r = Machine->Libraries.BindExternalFunction(Machine, kVMSResolveBind, libName, lname, &f->Flags,
                                                            &f->Library, &f->LibIndex, &f->LibData, &f->Params);
  if (r != S_OK) return VM_EXTFN_NOT_AVAILABLE;
  f->Name = lname;
  fn = Append(std::move(f));
  return S_OK;
}

HRESULT TFunctions::ProbeExternalFunction(std::string_view fnName) const {
  if (!Machine) return VM_EXTFN_NOT_AVAILABLE;
  const HRESULT r = Machine->Libraries.BindExternalFunction(Machine, kVMSResolveProbe, {}, LowerName(fnName), nullptr,
                                                            nullptr, nullptr, nullptr, nullptr);
  return r == S_OK ? S_OK : VM_EXTFN_NOT_AVAILABLE;
}

int32_t TFunctions::WriteFunctions(TStream& s) const {
  try {
    StreamWriteInt(s, Count());
  } catch (const std::exception&) {
    return VM_STREAM_FUNC_WRITE;
  }
  for (const auto& f : m_items)
    if (int32_t r = f->WriteFunction(s)) return r;
  return 0;
}

// =======================================================================================
// Libraries

bool IsValidLibraryName(std::string_view name) {
  if (name.empty() || IsBlankOrCtl(name.front()) || IsBlankOrCtl(name.back())) return false;
  auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

namespace {

// A directory entry of Folder whose name equals Name ignoring ASCII case; exact first.
bool FindFileNoCase(const std::string& folder, const std::string& name, std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string exact = IncludeTrailingBackslash(folder) + name;
  if (fs::exists(exact, ec)) {
    path = exact;
    return true;
  }
  std::vector<std::string> hits;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (LowerName(entry) == LowerName(name)) hits.push_back(entry);
  }
  if (hits.empty()) return false;
  std::sort(hits.begin(), hits.end());
  path = IncludeTrailingBackslash(folder) + hits.front();
  return true;
}

}  // namespace

bool IsScriptLibrary(const std::string& path) {
  return SharedObjectCarriesNote(path, kVMSNoteOwner, kVMSNoteType, kVMSNoteText);
}

bool TLibrary::FindLibraryFile(std::string& path) {
  if (!Owner) return false;
  for (const std::string& folder : Owner->SearchFolders) {
    if (fLibraryType == lbtAutoDetect || fLibraryType == lbtVpd) {
      if (FindFileNoCase(folder, Name + ".vpd", path)) {
        if (fLibraryType == lbtAutoDetect) fLibraryType = lbtVpd;
        return true;
      }
    }
    if (fLibraryType == lbtAutoDetect || fLibraryType == lbtVpm) {
      if (FindFileNoCase(folder, Name + ".vpm", path)) {
        if (fLibraryType == lbtAutoDetect) fLibraryType = lbtVpm;
        return true;
      }
    }
  }
  return false;
}

HRESULT TLibrary::LoadModule() {
  UnloadModule();
  std::string path;
  if (!FindLibraryFile(path)) return E_INVALIDARG;
  if (!IsScriptLibrary(path)) return E_INVALIDARG;
  std::error_code ec;
  Path = std::filesystem::absolute(path, ec).string();
  if (ec) return E_INVALIDARG;
  if (!Module.Open(Path)) return E_INVALIDARG;
  Loaded = true;
  auto entry = reinterpret_cast<TVMSLibraryEntry>(Module.Symbol(kVMSLibraryEntryName));
  if (!entry) return E_FAIL;
  IVMSSandbox* sandbox = Owner ? Owner->Machine : nullptr;
  IVMSfnLib* lib = nullptr;
  int32_t r = -1;
  try {
    r = entry(sandbox, 0, &lib);
  } catch (...) {
    r = -1;
  }
  if (r != 0) {
    if (lib) lib->Release();
    return E_FAIL;
  }
  Intf = lib;
  return S_OK;
}

HRESULT TLibrary::UnloadModule() {
  if (!Loaded) return S_FALSE;
  if (Intf) std::exchange(Intf, nullptr)->Release();
  Module.Close();
  Loaded = false;
  return S_OK;
}

TLibraries::TLibraries(TVMSandbox* machine) : Machine(machine) {
  SearchFolders.push_back(ExcludeTrailingBackslash(ExePath()));
}

HRESULT TLibraries::AddLibrary(std::string_view name, uint8_t libType, TLibrary*& lib) {
  lib = nullptr;
  const std::string lname = LowerName(name);
  if (!IsValidLibraryName(lname) || IndexOfLibrary(lname, nullptr) == S_OK) return E_INVALIDARG;
  auto l = std::make_unique<TLibrary>(this);
  l->Name = lname;
  l->fLibraryType = static_cast<TLibraryType>(libType);
  const HRESULT r = l->LoadModule();
  if (r != S_OK) return r;
  lib = Append(std::move(l));
  return S_OK;
}

TLibrary* TLibraries::Append(std::unique_ptr<TLibrary> lib) {
  m_items.push_back(std::move(lib));
  m_index.Add(m_items.back()->Name, static_cast<int32_t>(m_items.size() - 1));
  return m_items.back().get();
}

HRESULT TLibraries::GetLibrary(int32_t index, TLibrary*& lib) const { return ItemAtIndex(*this, index, lib); }

HRESULT TLibraries::IndexOfLibrary(std::string_view name, int32_t* pIndex) const {
  return IndexOfLowerName(m_index, name, pIndex);
}

HRESULT TLibraries::BindExternalFunction(IVMSSandbox*, int32_t kind, std::string_view libName, std::string_view fnName,
                                         uint8_t* pFlags, IVMSfnLib** lib, int32_t* pIndex, int32_t* pData,
                                         IVMSVariables* params) const {
  HRESULT answer = E_INVALIDARG;
  const std::string name(fnName);
  for (const auto& l : m_items) {
    if (!l->Loaded || !l->Intf) continue;
    if (!libName.empty()) {
      WideString w;
      if (FAILED(l->Intf->GetName(w.Out())) || w.Utf8() != libName) continue;
      if (lib) *lib = l->Intf;
      return l->Intf->Resolve(kind, name.c_str(), pFlags, pIndex, pData, params);
    }
    answer = l->Intf->Resolve(kind, name.c_str(), pFlags, pIndex, pData, params);
    if (answer == S_OK) {
      if (lib) *lib = l->Intf;
      return answer;
    }
  }
  return answer;
}

int32_t TLibraries::WriteLibrary(TStream& s, const TLibrary& lib, bool embedFiles) const {
  try {
    if (lib.fLibraryType == lbtAutoDetect) return 0;
    StreamWriteInt64(s, kVMRecordVersion);
    StreamWritePChar(s, lib.Name.c_str());
    StreamWriteInt(s, lib.fLibraryType);
    if (!embedFiles) {
      StreamWriteInt64(s, 0);
      return 0;
    }
    // The module may stay loaded while its file is read: nothing locks it here.
    TFileStream f(lib.Path, TFileMode::fmOpenRead);
    const int64_t size = f.Size();
    StreamWriteInt64(s, size);
    if (s.CopyFrom(f, 0) != size) return VM_STREAM_LIB_WRITE;
    return 0;
  } catch (const std::exception&) {
    return VM_STREAM_LIB_WRITE;
  }
}

int32_t TLibraries::WriteLibraries(TStream& s, bool embedFiles) const {
  int32_t count = 0;
  for (const auto& l : m_items)
    if (l->fLibraryType != lbtAutoDetect) ++count;
  try {
    StreamWriteInt(s, count);
  } catch (const std::exception&) {
    return VM_STREAM_LIB_WRITE;
  }
  for (const auto& l : m_items)
    if (int32_t r = WriteLibrary(s, *l, embedFiles)) return r;
  return 0;
}

// =======================================================================================
// Machine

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
  len = static_cast<uint32_t>(heap->text.size());
}

void TVMValue::Adopt(std::unique_ptr<TVMHeap> h) {
  Release();
  boxed = true;
  heap = h.release();
}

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
  const size_t size = len;
  if (!heap->frozen && heap->text.size() == size) {
    // The bytes of the other holders lie before ours and stay as they are.
    if (tail.data() >= heap->text.data() && tail.data() < heap->text.data() + heap->text.size()) {
      const std::string own(tail);
      heap->text.append(own);
    } else {
      heap->text.append(tail);
    }
  } else {
    auto grown = std::make_unique<TVMHeap>();
    grown->text.reserve(std::max(size + tail.size(), 2 * size));
    grown->text.append(Text());
    grown->text.append(tail);
    Adopt(std::move(grown));
  }
  len = static_cast<uint32_t>(size + tail.size());
}

namespace {
// Stop requests travel as this, past every handler, to the outermost run.
struct TVMStop {};
// The machine whose instruction lock this thread holds.
thread_local TVMSandbox* tlsLockHolder = nullptr;
}  // namespace

TVMSandbox::TVMSandbox() : Libraries(this), Functions(this), Globals(this) {}

TVMSandbox::~TVMSandbox() {
  Globals.Clear();
  Functions.Clear();
  Libraries.Clear();
}

void TVMSandbox::ClearModel() {
  Globals.Clear();
  Functions.Clear();
  Libraries.Clear();
  ResetStack();
}

void TVMSandbox::ResetStack() { m_main.ResetStack(); }

Variant TVMSandbox::StackItem(int32_t index) const { return m_t->stack[static_cast<size_t>(index)].Get(); }

void TVMSandbox::LoadGlobals() {
  m_globals.resize(static_cast<size_t>(Globals.ItemCount()));
  for (int32_t i = 0; i < Globals.ItemCount(); ++i) m_globals[static_cast<size_t>(i)].Set(Globals.Item(i)->Value);
  m_globalsLoaded = true;
}

void TVMSandbox::StoreGlobals() {
  if (!m_globalsLoaded) return;
  const size_t n = std::min(m_globals.size(), static_cast<size_t>(Globals.ItemCount()));
  for (size_t i = 0; i < n; ++i) Globals.Item(static_cast<int32_t>(i))->Value = m_globals[i].Get();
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

void TVMSandbox::Fail(int32_t code) { throw ERuntimeError(code, m_t->curFn, m_t->esp, m_t->eip); }

int32_t TVMSandbox::PositionOf(const TFunction* fn, const TInstruction* instr) const {
  if (!fn || !instr) return -1;
  int32_t i = -1;
  fn->IndexOfInstruction(instr, &i);
  return i;
}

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

TVMValue& TVMSandbox::ResultOf(TFunction* fn) {
  if (fn->m_resultEpoch != m_resultEpoch) {
    fn->m_result.Set(fn->Result);
    fn->m_resultEpoch = m_resultEpoch;
  }
  return fn->m_result;
}

void TVMSandbox::StoreResults() {
  for (TFunction* fn : m_dirtyResults) {
    fn->Result = fn->m_result.Get();
    fn->m_resultDirty = false;
  }
  m_dirtyResults.clear();
}

void TVMSandbox::RefreshResults() {
  StoreResults();
  ++m_resultEpoch;
}

bool TVMSandbox::HandleRunError(const std::exception& e) {
  if (auto* re = dynamic_cast<const ERuntimeError*>(&e)) {
    const bool stop = (re->Code & 0x30000000) != 0;
    const std::string fnName = re->Function ? re->Function->Name : "??";
    const int32_t index = PositionOf(re->Function, re->Instruction);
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
  if (OnException) OnException(VM_UNHANDLED_EXCEPTION, cls + "  " + fnName, m_t->esp, index, line);
  LastError = {VM_UNHANDLED_EXCEPTION, fnName, m_t->esp, index, line, cls + ": " + e.what()};
  m_t->Error = LastError;
  return true;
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

[[gnu::always_inline]] inline bool LogicOfNumber(const TVMNumber& n, uint32_t& u) {
  if (n.real) {
    const double r = RoundToInteger(n.d);
    if (!(r >= INT32_MIN && r <= static_cast<double>(UINT32_MAX))) return false;
    u = static_cast<uint32_t>(static_cast<int64_t>(r));
    return true;
  }
  if (n.i < INT32_MIN || n.i > static_cast<int64_t>(UINT32_MAX)) return false;
  u = static_cast<uint32_t>(n.i);
  return true;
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

bool IsComparison(uint8_t op) { return op == opEQU || (op >= opLTH && op <= opNEQ); }
bool IsArithmetic(uint8_t op) { return (op >= opADD && op <= opMUL) || (op >= opAND && op <= opXOR); }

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
// Holds a machine's instruction lock (when it has one) unless this thread holds it already.
class THoldMachine {
 public:
  explicit THoldMachine(TVMRunLock* lock, TVMSandbox* machine) {
    if (lock && tlsLockHolder != machine) {
      lock->lock();
      m_lock = lock;
      tlsLockHolder = machine;
    }
  }
  ~THoldMachine() {
    if (m_lock) {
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
  m_t = &m_main;
  ++m_main.depth;
  struct TRestore {
    TVMSandbox* m;
    TVMRunState* prev;
    bool took;
    ~TRestore() {
      --m->m_main.depth;
      m->m_t = took ? &m->m_main : prev;
    }
  } restore{this, prev, hold.Took()};
  return RunOn(m_main, fn, handleErrors);
}

HRESULT TVMSandbox::RunFunctionIn(TVMRunState& st, TFunction* fn, const std::vector<Variant>& args, bool handleErrors) {
  if (!fn) return E_INVALIDARG;
  const int32_t count = fn->Params.ItemCount();
  THoldMachine hold(InstructionLock, this);
  TVMRunState* const prev = m_t;
  m_t = &st;
  if (st.depth == 0) st.ResetStack();
  st.Error = TVMError{};
  st.Result = Variant();
  if (count > StackLimit() - st.esp) {
    m_t = hold.Took() ? &m_main : prev;
    return E_INVALIDARG;
  }
  // Parameter 0 goes last, on top, as a call pushes it.
  for (int32_t i = count - 1; i >= 0; --i)
    st.stack[static_cast<size_t>(st.esp++)].Set(static_cast<size_t>(i) < args.size() ? args[static_cast<size_t>(i)]
                                                                                    : Variant());
  const int32_t savedEbp = st.ebp;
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
      for (int32_t k = 0; k < count && st.esp > 0; ++k) st.stack[static_cast<size_t>(--st.esp)].Clear();
      st.ebp = ebp;
      // The caller's state may be freed without the lock: it keeps no buffer.
      if (--st.depth == 0) st.ReleaseValues();
      m->m_t = took ? &m->m_main : prev;
    }
  } restore{this, st, prev, hold.Took(), savedEbp, count};
  const HRESULT r = RunOn(st, fn, handleErrors);
  st.Result = fn->Result;
  return r;
}

HRESULT TVMSandbox::RunOn(TVMRunState& st, TFunction* fn, bool handleErrors) {
  const size_t baseDepth = st.frames.size();
  if (m_activeRuns == 0) ++m_run;  // instructions may have changed since the last run
  if (!m_globalsLoaded) LoadGlobals();
  RefreshResults();
  ++m_activeRuns;
  // Results go back to the model at every run's end; the last call to end hands the
  // globals back too.
  auto leave = [this] {
    StoreResults();
    if (--m_activeRuns == 0) StoreGlobals();
  };
  st.curFn = fn;
  st.ip = 0;
  st.eip = fn->Code().empty() ? nullptr : fn->Code()[0];
  for (;;) {
    try {
      Execute(baseDepth);
      leave();
      return S_OK;
    } catch (const TVMStop&) {
      leave();
      if (baseDepth == 0) {
        st.frames.clear();
        return E_ABORT;
      }
      throw;
    } catch (const std::exception& e) {
      if (!handleErrors) {
        st.frames.resize(baseDepth);
        leave();
        throw;
      }
      // The hooks see the globals and results in the model.
      StoreGlobals();
      StoreResults();
      const bool stop = HandleRunError(e);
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

void TVMSandbox::CallExternalFunction(TFunction* fn) {
  if (!fn->Library || fn->LibIndex == -1) Fail(VM_EXTFNCLB_NOT_AVAILABLE);
  const int32_t count = fn->Params.ItemCount();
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
    m_t = self;
    try {
      if (SUCCEEDED(r)) {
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

enum : uint8_t { kFromGlobal, kFromParam, kFromConstant };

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

// The fused handlers, in the order of Handlers: first operand pushed or on the stack,
// each with the result pushed, stored or jumped on; then a push and a store into a
// global, and a push and a store into the function's result.
enum : int { kFusedFromSource = 0, kFusedFromStack = 3, kFusedMove = 6, kFusedResult = 7, kFusedDoubles = 8 };
enum : int { kTailPush = 0, kTailStore = 1, kTailJump = 2 };

// The handler of one operation on two Doubles for the shape and the operand kinds, or
// -1: ADD, SUB, MUL and DIV with kArithHandlers each (for each pair of kinds pushed or
// stored, then for each kind beside the stack's top pushed or stored), then the
// comparisons with kCompareHandlers (the same, each also jumped on).
constexpr int kArithHandlers = 9 * 2 + 3 * 2;
constexpr int kCompareHandlers = 9 * 3 + 3 * 3;
int DoublesHandler(uint8_t op, bool fromStack, int tail, uint8_t kind1, uint8_t kind2) {
  static const uint8_t kArith[] = {opADD, opSUB, opMUL, opDIV};
  static const uint8_t kCompare[] = {opEQU, opLTH, opLTE, opGTH, opGTE, opNEQ};
  for (int k = 0; k < 4; ++k)
    if (op == kArith[k]) {
      if (tail == kTailJump) return -1;
      return kFusedDoubles + k * kArithHandlers + (fromStack ? 18 + kind2 * 2 : (kind1 * 3 + kind2) * 2) + tail;
    }
  for (int k = 0; k < 6; ++k)
    if (op == kCompare[k])
      return kFusedDoubles + 4 * kArithHandlers + k * kCompareHandlers +
             (fromStack ? 27 + kind2 * 3 : (kind1 * 3 + kind2) * 3) + tail;
  return -1;
}

// The handler of a condition "x op1 y op2 z" on three pushed Doubles that is jumped on,
// op1 ADD, SUB, MUL or DIV and op2 a comparison, or -1; after those above, by op1 and
// then op2.
int DoubleConditionHandler(uint8_t op1, uint8_t op2) {
  static const uint8_t kArith[] = {opADD, opSUB, opMUL, opDIV};
  static const uint8_t kCompare[] = {opEQU, opLTH, opLTE, opGTH, opGTE, opNEQ};
  for (int a = 0; a < 4; ++a)
    for (int c = 0; c < 6; ++c)
      if (op1 == kArith[a] && op2 == kCompare[c]) return kFusedDoubles + 4 * kArithHandlers + 6 * kCompareHandlers + a * 6 + c;
  return -1;
}

}  // namespace

// Fuses the run of instructions at I when it has one of the shapes above.
void TVMSandbox::Fuse(std::vector<TVMOp>& ops, size_t i, const void* const* handlers) {
  const size_t n = ops.size() - 1;  // without the end
  auto at = [&](size_t k) -> const TVMOp* { return k < n ? &ops[k] : nullptr; };
  auto isOperation = [](const TVMOp* o) { return o && (IsArithmetic(o->opcode) || IsComparison(o->opcode)); };
  auto pushes = [](const TVMOp* o, TVMOp::TSource& from) { return o && PushSource(*o, from); };
  TVMOp& o = ops[i];
  TVMOp::TSource first, second;
  if (!pushes(&o, first)) return;
  size_t k = i + 1;
  int base = kFusedFromSource;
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
  if (pushes(at(k), o.source3) && isOperation(at(k + 1))) {
    o.operation2 = ops[k + 1].opcode;
    k += 2;
  }
  int tail = kTailPush;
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
  const int doubles = !o.operation2 ? DoublesHandler(o.operation1, base == kFusedFromStack, tail, o.source1.kind, o.source2.kind)
                     : base == kFusedFromSource && tail == kTailJump ? DoubleConditionHandler(o.operation1, o.operation2)
                                                                      : -1;
  o.handler = handlers[doubles >= 0 ? doubles : base + tail];
  o.span = static_cast<uint8_t>(k - i);
}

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

void TVMSandbox::Decode(TFunction* f, const void* const* handlers, const void* reserved, const void* end,
                        const void* const* fused) {
  const std::vector<TInstruction*>& src = f->Code();
  f->m_ops.assign(src.size() + 1, TVMOp{});
  f->m_constants.assign(src.size(), TVMValue{});
  for (size_t i = 0; i < src.size(); ++i) {
    const TInstruction& in = *src[i];
    TVMOp& o = f->m_ops[i];
    o.handler = in.Opcode < kOpcodeCount ? handlers[in.Opcode] : reserved;
    o.own = o.handler;
    o.operand = in.Operand;
    o.opcode = in.Opcode;
    if (in.Opcode == opPUSHC) {
      f->m_constants[i].Set(in.Constant);
      if (f->m_constants[i].boxed) f->m_constants[i].heap->frozen = true;
      o.constant = &f->m_constants[i];
    }
  }
  f->m_ops.back().handler = end;  // the end of the list
  for (size_t i = 0; i < src.size(); ++i) Fuse(f->m_ops, i, fused);
  for (size_t i = 0; i < src.size(); ++i) {
    TVMOp& o = f->m_ops[i];
    const int32_t target = o.span ? o.target : o.operand;
    const bool jumps = o.span ? o.jump != 0 : (o.opcode == opJMP || o.opcode == opJMPS || o.opcode == opJMPM);
    if (jumps && target >= 0 && static_cast<size_t>(target) < src.size()) {
      o.back = static_cast<size_t>(target) <= i;
      // A forward jump goes past the NOPs at its target: they do nothing, and nothing
      // looks at the registers between them.
      size_t to = static_cast<size_t>(target);
      if (!o.back)
        while (to < src.size() && f->m_ops[to].opcode == opNOP) ++to;
      o.to = &f->m_ops[to];
    }
  }
  f->m_decodedRun = m_run;
}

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
  static const void* const kFused[] = {&&fused_push,       &&fused_store,       &&fused_jump,
                                       &&fused_stack_push, &&fused_stack_store, &&fused_stack_jump,
                                       &&fused_move,       &&fused_result,
                                       TF_ARITH_OPS(TF_ARITH_LABELS) TF_COMPARE_OPS(TF_COMPARE_LABELS)
                                       TF_ARITH_OPS(TF_CONDITION_LABELS)};
  static_assert(sizeof kFused / sizeof kFused[0] == kFusedDoubles + 4 * kArithHandlers + 6 * kCompareHandlers + 4 * 6);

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
    pc += pc->span;                                                                                    \
    DISPATCH();                                                                                        \
  } while (0)

  // Numbers only: the rest goes step by step.
fused_push:
  if (esp >= limit) goto* pc->own;
  FUSED_COMPUTE(SOURCE(pc->source1, esp), esp);
  stack[esp++].SetSimple(result.type, result.bits);
  pc += pc->span;
  DISPATCH();

fused_store:
  if (esp >= limit || static_cast<uint32_t>(pc->target) >= globalCount) goto* pc->own;
  FUSED_COMPUTE(SOURCE(pc->source1, esp), esp);
  globals[pc->target].SetSimple(result.type, result.bits);
  pc += pc->span;
  DISPATCH();

fused_jump:
  if (esp >= limit) goto* pc->own;
  FUSED_COMPUTE(SOURCE(pc->source1, esp), esp);
  FUSED_JUMP();

fused_stack_push:
  if (esp > limit || esp < 1) goto* pc->own;
  FUSED_COMPUTE(&stack[esp - 1], esp - 1);
  stack[esp - 1].SetSimple(result.type, result.bits);
  pc += pc->span;
  DISPATCH();

fused_stack_store:
  if (esp > limit || esp < 1 || static_cast<uint32_t>(pc->target) >= globalCount) goto* pc->own;
  FUSED_COMPUTE(&stack[esp - 1], esp - 1);
  globals[pc->target].SetSimple(result.type, result.bits);
  stack[--esp].Drop();
  pc += pc->span;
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
  pc += pc->span;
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
  pc += pc->span;
  DISPATCH();
}
  // One operation on two Doubles; anything else goes to the general handler. A pushed
  // value of the kind named, or null when pushing it could fail.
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
  if (x.vt != varDouble || y.vt != varDouble) goto general;               \
  const double a = x.Double(), b = y.Double()
#define DOUBLES_FROM_STACK(general, K2)                                           \
  if (esp > limit || esp < 1) goto general;                                      \
  FETCH_##K2(y, pc->source2, general);                                           \
  if (stack[esp - 1].vt != varDouble || y.vt != varDouble) goto general;         \
  const double a = stack[esp - 1].Double(), b = y.Double()
#define STORE_OK() (static_cast<uint32_t>(pc->target) < globalCount)
#define JUMP_ON(truth)                                  \
  do {                                                  \
    if ((truth) == (pc->jump == opJMPM)) {              \
      TAKE_JUMP();                                      \
    }                                                   \
    pc += pc->span;                                     \
    DISPATCH();                                         \
  } while (0)
#define TF_ARITH_PAIR(NAME, EXPR, OK, K1, K2)                       \
  push_##NAME##_##K1##K2 : {                                        \
    DOUBLES_FROM_SOURCES(fused_push, K1, K2);                       \
    if (!(OK)) goto fused_push;                                     \
    stack[esp++].SetDouble(EXPR);                                   \
    pc += pc->span;                                                 \
    DISPATCH();                                                     \
  }                                                                 \
  store_##NAME##_##K1##K2 : {                                       \
    DOUBLES_FROM_SOURCES(fused_store, K1, K2);                      \
    if (!(OK) || !STORE_OK()) goto fused_store;                     \
    globals[pc->target].SetDouble(EXPR);                            \
    pc += pc->span;                                                 \
    DISPATCH();                                                     \
  }
#define TF_ARITH_STACK(NAME, EXPR, OK, K2)                          \
  stack_push_##NAME##_##K2 : {                                      \
    DOUBLES_FROM_STACK(fused_stack_push, K2);                       \
    if (!(OK)) goto fused_stack_push;                               \
    stack[esp - 1].SetDouble(EXPR);                                 \
    pc += pc->span;                                                 \
    DISPATCH();                                                     \
  }                                                                 \
  stack_store_##NAME##_##K2 : {                                     \
    DOUBLES_FROM_STACK(fused_stack_store, K2);                      \
    if (!(OK) || !STORE_OK()) goto fused_stack_store;               \
    globals[pc->target].SetDouble(EXPR);                            \
    --esp;                                                          \
    pc += pc->span;                                                 \
    DISPATCH();                                                     \
  }
#define TF_COMPARE_PAIR(NAME, EXPR, K1, K2)                                  \
  push_##NAME##_##K1##K2 : {                                                 \
    DOUBLES_FROM_SOURCES(fused_push, K1, K2);                                \
    if (std::isnan(a) || std::isnan(b)) goto fused_push;                     \
    stack[esp++].SetBool(EXPR);                                              \
    pc += pc->span;                                                          \
    DISPATCH();                                                              \
  }                                                                          \
  store_##NAME##_##K1##K2 : {                                                \
    DOUBLES_FROM_SOURCES(fused_store, K1, K2);                               \
    if (std::isnan(a) || std::isnan(b) || !STORE_OK()) goto fused_store;     \
    globals[pc->target].SetBool(EXPR);                                       \
    pc += pc->span;                                                          \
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
    pc += pc->span;                                                          \
    DISPATCH();                                                              \
  }                                                                          \
  stack_store_##NAME##_##K2 : {                                              \
    DOUBLES_FROM_STACK(fused_stack_store, K2);                               \
    if (std::isnan(a) || std::isnan(b) || !STORE_OK()) goto fused_stack_store; \
    globals[pc->target].SetBool(EXPR);                                       \
    --esp;                                                                   \
    pc += pc->span;                                                          \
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
  // "x op1 y op2 z" on three Doubles, jumped on: a loop's or an if's condition.
#define TF_CONDITION_HANDLER(NAME, EXPR, OK, CNAME, CEXPR)                                       \
  condition_##NAME##_##CNAME : {                                                                 \
    const TVMValue* x = SOURCE(pc->source1, esp);                                                \
    const TVMValue* y = SOURCE(pc->source2, esp);                                                \
    const TVMValue* z = SOURCE(pc->source3, esp);                                                \
    if (esp >= limit || !x || !y || !z || x->vt != varDouble || y->vt != varDouble || z->vt != varDouble) \
      goto fused_jump;                                                                           \
    const double b = y->Double();                                                                \
    if (!(OK)) goto fused_jump;                                                                  \
    const double first = [](double a, double b) { return EXPR; }(x->Double(), b);                \
    const double second = z->Double();                                                           \
    if (std::isnan(first) || std::isnan(second)) goto fused_jump;                                \
    JUMP_ON([](double a, double b) { return CEXPR; }(first, second));                            \
  }
#define TF_CONDITION_HANDLERS(NAME, EXPR, OK) TF_COMPARE_OPS(TF_CONDITION_HANDLER, NAME, EXPR, OK)
  TF_ARITH_OPS(TF_CONDITION_HANDLERS)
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

// =======================================================================================
// Image

int32_t TVMSandbox::WriteImage(TStream& stream, bool embedLibraries) {
  TMemoryStream body;
  int32_t code = 0;
  try {
    // The buffer is made once, for about the body's size: an instruction takes 33 bytes
    // with a simple constant.
    size_t estimate = 1024;
    for (int32_t i = 0; i < Functions.Count(); ++i) estimate += 64 + Functions.Item(i)->Code().size() * 33;
    body.SetSize(static_cast<int64_t>(estimate));
    body.WriteBuffer("VM01", 4);
  } catch (const std::exception&) {
    code = VM_STREAM_VAR_WRITE;
  }
  if (!code) code = Globals.WriteVariables(body, VM_STREAM_VAR_WRITE);
  if (!code) code = Libraries.WriteLibraries(body, embedLibraries);
  if (!code) code = Functions.WriteFunctions(body);
  if (code)
    body.Clear();
  else
    body.SetSize(body.Position());
  try {
    stream.WriteBuffer("VMPS", 4);
    StreamWriteInt64(stream, kVMImageVersion);
    StreamWritePChar(stream, kNotice);
    uLongf bound = compressBound(static_cast<uLong>(body.Size()));
    const std::unique_ptr<Bytef[]> packed(new Bytef[bound]);
    if (compress2(packed.get(), &bound, body.Memory(), static_cast<uLong>(body.Size()), Z_DEFAULT_COMPRESSION) != Z_OK)
      return code ? code : VM_STREAM_FUNC_WRITE;
    stream.WriteBuffer(packed.get(), static_cast<int64_t>(bound));
  } catch (const std::exception&) {
    return code ? code : VM_STREAM_FUNC_WRITE;
  }
  return code;
}

namespace {

// Reads the inflated body; every read is checked against what is left.
class TBodyReader {
 public:
  explicit TBodyReader(std::string&& bytes) : m_s(std::vector<uint8_t>(bytes.begin(), bytes.end())) {
    bytes.clear();
    bytes.shrink_to_fit();
  }
  size_t Left() { return static_cast<size_t>(m_s.Size() - m_s.Position()); }
  bool Int(int32_t& v) { return Raw(&v, 4); }
  bool Int64(int64_t& v) { return Raw(&v, 8); }
  bool Raw(void* p, size_t n) {
    if (Left() < n) return false;
    m_s.ReadBuffer(p, static_cast<int64_t>(n));
    return true;
  }
  bool Skip(uint64_t n) {
    if (Left() < n) return false;
    m_s.Seek(static_cast<int64_t>(n), TSeekOrigin::soCurrent);
    return true;
  }
  // A C-style text: count = length + 1, the bytes, a NUL.
  bool PChar(std::string& s) {
    int32_t n = 0;
    if (!Int(n) || n < 1 || static_cast<size_t>(n) > Left()) return false;
    s.resize(static_cast<size_t>(n));
    Raw(s.data(), s.size());
    if (s.back() != '\0') return false;
    s.pop_back();
    return s.find('\0') == std::string::npos;
  }
  bool Value(Variant& v) { return ReadVariantFromStream(m_s, v); }

 private:
  TMemoryStream m_s;
};

// Smallest records, for counts against the bytes left.
constexpr size_t kMinVariable = 5 + 4 + 4 + 9;
constexpr size_t kMinLibrary = 8 + 5 + 4 + 8;
constexpr size_t kMinFunction = 8 + 5 + 4 + 4 + 5;
constexpr size_t kMinInstruction = 12 + 9;

bool Inflate(const std::string& packed, std::string& body) {
  body.clear();
  size_t trailing = 0;
  return InflateBounded(packed, kVMMaxImageBody, body, &trailing) == TInflateResult::Ok && trailing == 0;
}

// A variable block into List: the count, then each record. 0, or Code with Why saying
// what was wrong.
int32_t ReadVariables(TBodyReader& r, TVariables& list, int32_t code, const std::string& what, std::string& why) {
  int32_t count = 0;
  if (!r.Int(count) || count < 0 || static_cast<size_t>(count) > r.Left() / kMinVariable) {
    why = what + ": bad count " + std::to_string(count);
    return code;
  }
  for (int32_t i = 0; i < count; ++i) {
    std::string name;
    int32_t flags = 0, type = 0;
    Variant value;
    if (!r.PChar(name) || !r.Int(flags) || !r.Int(type) || flags < 0 || flags > 255 || !r.Value(value)) {
      why = what + ": bad record " + std::to_string(i);
      return code;
    }
    TVariable* v = list.AddVariable(name, type);
    v->Flags = static_cast<uint8_t>(flags);
    v->Value = std::move(value);
  }
  return 0;
}

// Library record I of Libs, or null with Why saying what was wrong.
std::unique_ptr<TLibrary> ReadLibrary(TBodyReader& r, TLibraries& libs, int32_t i, std::string& why) {
  const std::string at = "library " + std::to_string(i);
  auto bad = [&](const char* what) -> std::unique_ptr<TLibrary> {
    why = at + what;
    return nullptr;
  };
  int64_t ver = 0, size = 0;
  std::string name;
  int32_t kind = 0;
  if (!r.Int64(ver) || ver != kVMRecordVersion) return bad(": record version");
  if (!r.PChar(name) || !IsValidLibraryName(name) || name != LowerName(name) || libs.IndexOfLibrary(name, nullptr) == S_OK)
    return bad(": bad name");
  if (!r.Int(kind) || (kind != lbtVpd && kind != lbtVpm)) return bad(": bad kind");
  // An embedded file is skipped: it is never written out or run from here.
  if (!r.Int64(size) || size < 0 || !r.Skip(static_cast<uint64_t>(size))) return bad(": bad embedded size");
  auto lib = std::make_unique<TLibrary>(&libs);
  lib->Name = name;
  lib->fLibraryType = static_cast<TLibraryType>(kind);
  return lib;
}

// Function record I of Fns, or null with Why saying what was wrong.
std::unique_ptr<TFunction> ReadFunction(TBodyReader& r, TFunctions& fns, int32_t i, std::string& why) {
  const std::string at = "function " + std::to_string(i);
  auto bad = [&](const std::string& what) -> std::unique_ptr<TFunction> {
    why = at + what;
    return nullptr;
  };
  int64_t ver = 0;
  std::string name;
  int32_t flags = 0, kind = 0;
  if (!r.Int64(ver) || ver != kVMRecordVersion) return bad(": record version");
  if (!r.PChar(name) || name.empty() || name != LowerName(name) || !fns.IsFunctionUndefined(name))
    return bad(": bad name");
  if (!r.Int(flags) || flags < 0 || flags > 255 || !r.Int(kind) || (kind != fkScript && kind != fkExternal))
    return bad(": bad flags or kind");
  auto f = std::make_unique<TFunction>(&fns);
  f->Name = name;
  f->Flags = static_cast<uint8_t>(flags);
  f->Kind = static_cast<uint8_t>(kind);
  if (kind == fkExternal) {
    if (!r.PChar(f->LibraryName) || f->LibraryName.empty()) return bad(": library name");
    f->LibIndex = 0;
    return f;
  }
  int32_t count = 0;
  if (!r.Int(count) || count < 0 || static_cast<size_t>(count) > r.Left() / kMinInstruction)
    return bad(": bad instruction count");
  for (int32_t k = 0; k < count; ++k) {
    int32_t opcode = 0, operand = 0, line = 0;
    Variant constant;
    if (!r.Int(opcode) || !r.Int(operand) || !r.Int(line) || !r.Value(constant))
      return bad(": bad instruction " + std::to_string(k));
    if (opcode < 0 || opcode >= kOpcodeCount)
      return bad(": opcode " + std::to_string(opcode) + " at " + std::to_string(k));
    TInstruction* in = nullptr;
    f->AddInstruction(static_cast<uint8_t>(opcode), line, in);
    in->Operand = operand;
    in->Constant = std::move(constant);
  }
  if (ReadVariables(r, f->Params, VM_INVALID_FNSTREAM_VER, at + " parameters", why)) return nullptr;
  return f;
}

// Whether every operand names what exists, so that no run reaches outside its lists;
// false with Why naming the first that does not.
bool OperandsInRange(const TFunctions& fns, const TVariables& globals, std::string& why) {
  for (int32_t i = 0; i < fns.Count(); ++i) {
    const TFunction* f = fns.Item(i);
    const int32_t n = static_cast<int32_t>(f->Code().size());
    for (int32_t k = 0; k < n; ++k) {
      const TInstruction* in = f->Code()[static_cast<size_t>(k)];
      int32_t bound = -1;
      switch (in->Opcode) {
        case opPUSHFNR:
        case opCALL: bound = fns.Count(); break;
        case opPUSHGV:
        case opPOPGV: bound = globals.ItemCount(); break;
        case opPUSHPV:
        case opPOPPV: bound = f->Params.ItemCount(); break;
        case opJMP:
        case opJMPM:
        case opJMPS: bound = n; break;
        default: break;
      }
      if (bound >= 0 && (in->Operand < 0 || in->Operand >= bound)) {
        why = "function " + std::to_string(i) + ": " + OpcodeName(in->Opcode) + " operand " +
              std::to_string(in->Operand) + " at " + std::to_string(k);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int32_t TVMSandbox::ReadImage(TStream& stream, std::string* detail) {
  ClearModel();
  std::string why;
  auto fail = [&](int32_t code, std::string text) {
    ClearModel();
    if (detail) *detail = std::move(text);
    return code;
  };
  char magic[4];
  if (stream.Read(magic, 4) != 4 || std::memcmp(magic, "VMPS", 4) != 0) return fail(VM_INVALID_STREAM_SIG, "no VMPS magic");
  int64_t version = 0;
  if (StreamReadInt64(stream, version) != 8 || version != kVMImageVersion)
    return fail(VM_INVALID_VMSTREAM_VER, "image version " + std::to_string(version));
  int32_t noticeLen = 0;
  const int64_t left = stream.Remaining();
  if (!StreamReadInt(stream, noticeLen) || noticeLen < 1 || (left >= 0 && noticeLen > left - 4))
    return fail(VM_INVALID_STREAM_SIG, "bad notice length");
  std::string notice;
  if (!StreamReadBytes(stream, noticeLen, notice) || notice.back() != '\0') return fail(VM_INVALID_STREAM_SIG, "bad notice");
  std::string packed;
  char buf[65536];
  for (int64_t n; (n = stream.Read(buf, sizeof buf)) > 0;) {
    if (packed.size() + static_cast<size_t>(n) > kVMMaxImageBody) return fail(VM_INVALID_STREAM_SIG, "image too large");
    packed.append(buf, static_cast<size_t>(n));
  }
  std::string bodyBytes;
  if (!Inflate(packed, bodyBytes)) return fail(VM_INVALID_STREAM_SIG, "body is no whole zlib stream, or too large");
  TBodyReader r(std::move(bodyBytes));
  char bodyMagic[4];
  if (!r.Raw(bodyMagic, 4) || std::memcmp(bodyMagic, "VM01", 4) != 0) return fail(VM_INVALID_STREAM_SIG, "no VM01 magic");

  if (int32_t c = ReadVariables(r, Globals, VM_INVALID_STREAM_SIG, "globals", why)) return fail(c, why);

  int32_t libCount = 0;
  if (!r.Int(libCount) || libCount < 0 || static_cast<size_t>(libCount) > r.Left() / kMinLibrary)
    return fail(VM_INVALID_LBSTREAM_VER, "libraries: bad count");
  for (int32_t i = 0; i < libCount; ++i) {
    std::unique_ptr<TLibrary> lib = ReadLibrary(r, Libraries, i, why);
    if (!lib) return fail(VM_INVALID_LBSTREAM_VER, why);
    Libraries.Append(std::move(lib));
  }

  int32_t fnCount = 0;
  if (!r.Int(fnCount) || fnCount < 0 || static_cast<size_t>(fnCount) > r.Left() / kMinFunction)
    return fail(VM_INVALID_FNSTREAM_VER, "functions: bad count");
  for (int32_t i = 0; i < fnCount; ++i) {
    std::unique_ptr<TFunction> f = ReadFunction(r, Functions, i, why);
    if (!f) return fail(VM_INVALID_FNSTREAM_VER, why);
    Functions.Append(std::move(f));
  }
  if (r.Left() != 0) return fail(VM_INVALID_STREAM_SIG, std::to_string(r.Left()) + " bytes after the body");
  if (!OperandsInRange(Functions, Globals, why)) return fail(VM_INVALID_FNSTREAM_VER, why);
  return 0;
}
