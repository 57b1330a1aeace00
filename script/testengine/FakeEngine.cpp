// The fake runtime module. Each function name has a program of commands, separated by
// ";", set through FakeEngineSetProgram:
//   answer:N        ExecScript answers N (and runs nothing more)
//   result:N        Result = N
//   error           a run-time error in Error
//   running         *pRunning = 1
//   say:TEXT        TEXT as status text through the pipe ("~" in TEXT stands for ";")
//   event:TEXT      TEXT as a bubble event through the pipe
//   count:N         N status texts "<i>\n", i from 0
//   big:N           one status text of N bytes "0123456789012..."
//   loop            wait for *pRunning to be 0: Error E_ABORT
//   wait:NAME       wait (polling the running flag) until NAME was set
//   set:NAME        set NAME
//   hold:NAME       wait, whatever the running flag, until NAME was set (also by
//                   FakeEngineSetFlag from the test)
//   host:CODE:A|B|C a host call with the texts as elements 1.. (element 0 is "x"); the
//                   outcome goes out as status text "host <hr> <result as text>"
//   args            the arguments as status text "args <count>:<a0>,<a1>,..."
// A name without a program answers -103, as does an event call before any image.
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ComDispatch.h"
#include "WideString.h"
#include "uScriptExec.h"
#include "uScriptPipe.h"
#include "uVariant.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_lock;
std::map<std::string, std::string> g_programs;
std::set<std::string> g_flags;
std::string g_lastImage, g_lastFunction;
int g_lastArgCount = -1;
void* g_lastContext = nullptr;
int32_t* g_lastRunning = nullptr;
int g_calls = 0;
bool g_loaded = false;

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t n = s.find(sep, at);
    out.push_back(s.substr(at, n == std::string::npos ? std::string::npos : n - at));
    if (n == std::string::npos) return out;
    at = n + 1;
  }
}

int32_t Running(int32_t* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

std::string ArgText(const VARIANT& v) {
  try {
    return VariantFromOle(v).AsString();
  } catch (...) {
    return "?";
  }
}

void HostCall(TExecParam* p, const std::string& spec) {
  const std::vector<std::string> parts = Split(spec, ':');
  const int32_t code = std::stoi(parts[0]);
  std::vector<std::string> texts = {"x"};
  if (parts.size() > 1 && !parts[1].empty())
    for (const std::string& t : Split(parts[1], '|')) texts.push_back(t);
  std::vector<unsigned char> block(ExecArgsSize(static_cast<int32_t>(texts.size())));
  TExecArgs* args = reinterpret_cast<TExecArgs*>(block.data());
  args->Count = static_cast<int32_t>(texts.size());
  args->Reserved = 0;
  for (size_t i = 0; i < texts.size(); ++i) ExecArgItems(args)[i] = VariantToOle(Variant(texts[i]));
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = E_POINTER;
  IVMSHostCall* host = nullptr;
  if (p->Context && p->Context->GetInterface(IVMSHostCall::iid, reinterpret_cast<void**>(&host)) == S_OK && host) {
    hr = host->HostCall(code, args, &result, 0);
    host->Release();
  }
  ScriptPipeWrite("host " + std::to_string(hr) + " " + ArgText(result));
  VariantClear(&result);
  for (size_t i = 0; i < texts.size(); ++i) VariantClear(&ExecArgItems(args)[i]);
}

[[maybe_unused]] int32_t Run(TExecParam* p, const std::string& program) {
  for (const std::string& cmd : Split(program, ';')) {
    const size_t colon = cmd.find(':');
    const std::string op = cmd.substr(0, colon);
    const std::string arg = colon == std::string::npos ? std::string() : cmd.substr(colon + 1);
    if (op == "answer") return std::stoi(arg);
    if (op == "result") p->Result = std::stoi(arg);
    if (op == "running") __atomic_store_n(p->pRunning, 1, __ATOMIC_SEQ_CST);
    if (op == "error") {
      p->Error.Code = 0x30000001;
      std::strcpy(p->Error.FunctionName, "main");
      p->Error.StackIndex = 3;
      p->Error.InstructionIndex = 7;
      p->Error.Line = 12;
      std::strcpy(p->Error.Message, "DIVISION BY ZERO");
    }
    std::string text = arg;
    for (char& c : text)
      if (c == '~') c = ';';
    if (op == "say") ScriptPipeWrite(text);
    if (op == "event") ScriptPipeWrite(text, kPipeTagEvent);
    if (op == "count")
      for (int i = 0, n = std::stoi(arg); i < n; ++i) ScriptPipeWrite(std::to_string(i) + "\n");
    if (op == "big") {
      std::string t;
      for (int i = 0, n = std::stoi(arg); i < n; ++i) t += static_cast<char>('0' + i % 10);
      ScriptPipeWrite(t);
    }
    if (op == "loop" || op == "wait") {
      for (;;) {
        if (Running(p->pRunning) == 0) {
          p->Error.Code = E_ABORT;
          std::strcpy(p->Error.Message, kExecStoppedText);
          return 0;
        }
        {
          std::lock_guard<std::mutex> g(g_lock);
          if (op == "wait" && g_flags.count(arg)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (op == "hold")
      for (;;) {
        {
          std::lock_guard<std::mutex> g(g_lock);
          if (g_flags.count(arg)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    if (op == "set") {
      std::lock_guard<std::mutex> g(g_lock);
      g_flags.insert(arg);
    }
    if (op == "host") HostCall(p, arg);
    if (op == "flag") ScriptPipeWrite("flag " + std::to_string(Running(p->pRunning)));
    if (op == "args") {
      std::string t = "args ";
      if (!p->Args) {
        t += "null";
      } else {
        t += std::to_string(p->Args->Count) + ":";
        for (int i = 0; i < p->Args->Count; ++i) t += (i ? "," : "") + ArgText(ExecArgItems(p->Args)[i]);
      }
      ScriptPipeWrite(t);
    }
  }
  return 0;
}

}  // namespace

FAKE_EXPORT void FakeEngineSetProgram(const char* function, const char* program) {
  std::lock_guard<std::mutex> g(g_lock);
  if (program)
    g_programs[function] = program;
  else
    g_programs.erase(function);
}

FAKE_EXPORT void FakeEngineReset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_programs.clear();
  g_flags.clear();
  g_lastImage.clear();
  g_lastFunction.clear();
  g_lastArgCount = -1;
  g_lastContext = nullptr;
  g_lastRunning = nullptr;
  g_calls = 0;
  g_loaded = false;
}

FAKE_EXPORT void FakeEngineSetFlag(const char* name) {
  std::lock_guard<std::mutex> g(g_lock);
  g_flags.insert(name);
}

// What the last call was given.
FAKE_EXPORT int FakeEngineLastCall(char* image, char* function, int* argCount, void** context, int32_t** running) {
  std::lock_guard<std::mutex> g(g_lock);
  std::strcpy(image, g_lastImage.c_str());
  std::strcpy(function, g_lastFunction.c_str());
  *argCount = g_lastArgCount;
  *context = g_lastContext;
  *running = g_lastRunning;
  return g_calls;
}

#if FAKE_ENTRY
FAKE_EXPORT int32_t ExecScript(TExecParam* p, int32_t size) {
  if (size != kExecParamSize) return kExecBadRecord;
  std::string program;
  {
    std::lock_guard<std::mutex> g(g_lock);
    ++g_calls;
    g_lastImage = p->ImagePath;
    g_lastFunction = p->FunctionName;
    g_lastArgCount = p->Args ? p->Args->Count : -1;
    g_lastContext = p->Context;
    g_lastRunning = p->pRunning;
    if (p->ImagePath[0]) g_loaded = true;
    auto it = g_programs.find(p->FunctionName);
    if (it == g_programs.end() || !g_loaded) return kExecNoFunction;
    program = it->second;
  }
  return Run(p, program);
}
#endif
