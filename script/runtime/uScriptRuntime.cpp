#include "uScriptRuntime.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "FileUtil.h"
#include "Stream.h"
#include "uKLTString.h"
#include "uScriptPipe.h"
#include "uScriptProcessor.h"

namespace {

// Compiled images larger than this are refused before they are read.
constexpr int64_t kMaxImageFile = 64 << 20;

// What runs on this thread: the flag that stops it and the warnings it already sent.
struct TCallContext {
  int32_t* running = nullptr;
  std::set<std::pair<std::string, int32_t>> warned;
};
thread_local TCallContext* tlsCall = nullptr;

class TScript;

// The sandbox's attached object: the host's context for the libraries, and the run
// control of the call on the library's thread.
class TRuntimeContext final : public TComObjectNoRef<IVMSContext, IVMSRunControl> {
 public:
  HRESULT GetInterface(const GUID& iid, void** obj) override {
    if (!obj) return E_POINTER;
    *obj = nullptr;
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_host) return E_NOINTERFACE;
    try {
      return m_host->GetInterface(iid, obj);
    } catch (...) {
      return E_FAIL;
    }
  }
  int32_t Running() override {
    if (!tlsCall || !tlsCall->running) return 1;
    return std::atomic_ref<int32_t>(*tlsCall->running).load(std::memory_order_relaxed) != 0 ? 1 : 0;
  }
  HRESULT AdviseRunEnd(IVMSRunEnd* sink) override {
    if (!sink) return E_POINTER;
    std::lock_guard<std::mutex> g(m_lock);
    for (IVMSRunEnd* s : m_sinks)
      if (s == sink) return S_FALSE;
    m_sinks.push_back(sink);
    return S_OK;
  }
  HRESULT UnadviseRunEnd(IVMSRunEnd* sink) override {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it)
      if (*it == sink) {
        m_sinks.erase(it);
        return S_OK;
      }
    return S_FALSE;
  }

  // Not counted: the host owns its context and its counts do nothing, and a reference
  // kept here past the host's end would be released on an object already gone (the
  // last script stays loaded until the next load or the program's exit).
  void SetHost(IVMSContext* host) {
    std::lock_guard<std::mutex> g(m_lock);
    m_host = host;
  }
  void RunEnded() {
    std::vector<IVMSRunEnd*> sinks;
    {
      std::lock_guard<std::mutex> g(m_lock);
      sinks = m_sinks;
    }
    for (IVMSRunEnd* s : sinks) {
      try {
        s->RunEnded();
      } catch (...) {
      }
    }
  }
  ~TRuntimeContext() override { SetHost(nullptr); }

 private:
  std::mutex m_lock;
  IVMSContext* m_host = nullptr;
  std::vector<IVMSRunEnd*> m_sinks;
};

// One loaded image. The context outlives the machine, whose libraries may still talk
// to it while they are released.
class TScript {
 public:
  TRuntimeContext Context;
  TVMRunLock Lock;
  TVMSandbox Machine;
};

std::mutex gLoadLock;
std::shared_ptr<TScript> gCurrent;  // the script loaded last

void CopyName(char (&to)[kExecNameSize], std::string_view from) {
  const size_t n = std::min(from.size(), kExecNameSize - 1);
  std::memcpy(to, from.data(), n);
  std::memset(to + n, 0, kExecNameSize - n);
}

bool HasNul(const char (&field)[kExecNameSize]) { return std::memchr(field, 0, kExecNameSize) != nullptr; }

void SetError(TExecError& e, int32_t code, std::string_view fn, int32_t esp, int32_t eip, int32_t line,
              std::string_view message) {
  e.Code = code;
  CopyName(e.FunctionName, fn);
  e.StackIndex = esp;
  e.InstructionIndex = eip;
  e.Line = line;
  CopyName(e.Message, message);
}

void Warn(int32_t code, const std::string& fn, int32_t esp, int32_t eip, int32_t line) {
  // One line per instruction and call: a loop over an unassigned value would flood the log.
  if (tlsCall && !tlsCall->warned.emplace(fn, eip).second) return;
  try {
    ScriptPipeWrite(FormatEx("WARNING 0x%0.8x in function:%s ESP:%d EIP:%d Line:%d\\n", code, fn, esp, eip, line));
  } catch (...) {
  }
}

// Loads the script's libraries from Folder and binds its external functions again. A
// library adding a value that the image already holds does not add it twice.
bool BindLibraries(TVMSandbox& m, const std::string& folder, std::string& why) {
  m.Libraries.SearchFolders = {folder};
  const int32_t before = m.Globals.ItemCount();
  std::set<std::string> names;
  for (int32_t i = 0; i < before; ++i) names.insert(m.Globals.Item(i)->Name);
  for (int32_t i = 0; i < m.Libraries.Count(); ++i) {
    TLibrary* lib = m.Libraries.Item(i);
    if (lib->LoadModule() != S_OK) {
      why = "Script library \"" + lib->Name + "\" cannot be loaded";
      return false;
    }
    for (int32_t k = m.Globals.ItemCount() - 1; k >= before; --k)
      if (names.count(m.Globals.Item(k)->Name)) m.Globals.Erase(k);
  }
  for (int32_t i = 0; i < m.Functions.Count(); ++i) {
    TFunction* f = m.Functions.Item(i);
    if (f->Kind != fkExternal) continue;
    f->Params.Clear();
    if (m.Libraries.BindExternalFunction(&m, kVMSResolveBind, f->LibraryName, f->Name, &f->Flags, &f->Library,
                                         &f->LibIndex, &f->LibData, &f->Params) != S_OK ||
        !f->Library) {
      why = "Function \"" + f->Name + "\" is not in script library \"" + f->LibraryName + "\"";
      return false;
    }
  }
  return true;
}

// Reads and binds the image; the script, or null with Error filled.
std::shared_ptr<TScript> LoadScript(const std::string& path, const std::string& folder, IVMSContext* host,
                                    TExecError& error) {
  std::string bytes;
  std::error_code ec;
  if (!ReadRegularFile(path, kMaxImageFile, bytes, &ec)) {
    SetError(error, VM_INVALID_STREAM_SIG, "", 0, 0, 0, "Cannot read " + path + ": " + ec.message());
    return nullptr;
  }
  auto script = std::make_shared<TScript>();
  TMemoryStream stream(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  bytes.clear();
  std::string detail;
  if (const int32_t code = script->Machine.ReadImage(stream, &detail)) {
    SetError(error, code, "", 0, 0, 0, VMErrorText(code) + ": " + detail);
    return nullptr;
  }
  script->Context.SetHost(host);
  script->Machine.Attached = static_cast<IVMSContext*>(&script->Context);
  std::string why;
  if (!BindLibraries(script->Machine, folder, why)) {
    SetError(error, VM_EXTFN_NOT_AVAILABLE, "", 0, 0, 0, why);
    return nullptr;
  }
  script->Machine.InstructionLock = &script->Lock;
  script->Machine.OnWarning = Warn;
  return script;
}

}  // namespace

int32_t ExecResultOf(const Variant& v) {
  try {
    switch (v.VarType()) {
      case varEmpty:
      case varNull: return 0;
      case varBoolean: return v.AsBoolean() ? -1 : 0;
      case varLongWord:
      case varUInt32: return static_cast<int32_t>(v.AsUInt32());
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varByte:
      case varWord:
      case varInt32:
      case varInt64:
      case varUInt64: {
        if (v.VarType() == varUInt64) {
          const uint64_t u = v.AsUInt64();
          return u <= static_cast<uint64_t>(INT32_MAX) ? static_cast<int32_t>(u) : 0;
        }
        const int64_t i = v.AsInt64();
        return i >= INT32_MIN && i <= INT32_MAX ? static_cast<int32_t>(i) : 0;
      }
      case varSingle:
      case varDouble:
      case varCurrency:
      case varDate: {
        const double d = std::nearbyint(v.AsDouble());  // the default mode: half to even
        return std::isfinite(d) && d >= INT32_MIN && d <= INT32_MAX ? static_cast<int32_t>(d) : 0;
      }
      default: return 0;
    }
  } catch (...) {
    return 0;
  }
}

int32_t ExecScriptCall(TExecParam* p, int32_t size, const std::string& libraryFolder) {
  if (!p || size != kExecParamSize) return kExecBadRecord;
  try {
    p->Result = 0;
    std::memset(&p->Error, 0, sizeof p->Error);
    // A name that fills its field has lost its end: it would name another file or function.
    if (!HasNul(p->ImagePath) || !HasNul(p->FunctionName)) return kExecBadRecord;
    const std::string imagePath(p->ImagePath), fnName(p->FunctionName);

    std::shared_ptr<TScript> script;
    if (!imagePath.empty()) {
      std::shared_ptr<TScript> old;
      std::lock_guard<std::mutex> g(gLoadLock);
      // Under the lock: an event call that sees the flag waits for this load to end.
      if (p->pRunning) std::atomic_ref<int32_t>(*p->pRunning).store(1, std::memory_order_relaxed);
      // A failed load forgets the last script: events must not run in an old one.
      old = std::move(gCurrent);
      old.reset();
      script = LoadScript(imagePath, libraryFolder, p->Context, p->Error);
      if (!script) return kExecImageRefused;
      gCurrent = script;
    } else {
      std::lock_guard<std::mutex> g(gLoadLock);
      script = gCurrent;
      // An event brings the context of the host that runs it now.
      if (script && p->Context) script->Context.SetHost(p->Context);
    }
    if (!script) return kExecNoFunction;

    TFunction* fn = nullptr;
    if (script->Machine.Functions.FindFunction(LowerName(fnName), fn) != S_OK || !fn || fn->Kind != fkScript)
      return kExecNoFunction;

    std::vector<Variant> args;
    if (p->Args && p->Args->Count > 0) {
      const int32_t n = std::min(p->Args->Count, fn->Params.ItemCount());
      const VARIANT* items = ExecArgItems(p->Args);
      for (int32_t i = 0; i < n; ++i) args.push_back(VariantFromOle(items[i]));
    }

    TCallContext call;
    call.running = p->pRunning;
    TCallContext* const outer = std::exchange(tlsCall, &call);
    TVMRunState state;
    state.Running = p->pRunning;
    HRESULT r = E_FAIL;
    try {
      r = script->Machine.RunFunctionIn(state, fn, args, true);
    } catch (...) {
      tlsCall = outer;
      throw;
    }
    tlsCall = outer;

    if (r == E_ABORT) {
      const TInstruction* at = state.eip;
      SetError(p->Error, E_ABORT, state.curFn ? state.curFn->Name : fn->Name, state.esp, state.ip,
               at ? at->Line : -1, kExecStoppedText);
    } else if (state.Error.Code != 0) {
      const TVMError& e = state.Error;
      SetError(p->Error, e.Code, e.FunctionName, e.StackIndex, e.InstructionIndex, e.Line, e.Message);
    } else if (r != S_OK) {
      SetError(p->Error, VM_UNHANDLED_EXCEPTION, fn->Name, 0, 0, -1, "The function could not be run");
    }
    p->Result = ExecResultOf(state.Result);
    if (!imagePath.empty()) script->Context.RunEnded();
    return 0;
  } catch (...) {
    // Nothing may escape into the host; the record says what went wrong.
    SetError(p->Error, VM_UNHANDLED_EXCEPTION, "", 0, 0, -1, "Internal error of the script runtime");
    return 0;
  }
}
