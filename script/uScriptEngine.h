// The host's side of a call into the script runtime module: the module loaded once by
// absolute path, one worker thread per call, the wait that keeps the calling thread
// (the user-interface thread) alive, the one output-pipe reader of the program and the
// texts of the worker's answers.
//
// Everything the workers and the pipe reader have for the calling thread (the pipe's
// text, a host call that must touch the form) goes through one queue, which the waiting
// thread serves in order. A call ends only when its worker has ended and every text the
// module wrote during it has been handed on, so nothing shows after the call's own end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "DynLib.h"
#include "uScriptExec.h"

// The worker's answers besides those of ExecScript (-101 to -103).
inline constexpr int32_t kEngineNoModule = -1;
inline constexpr int32_t kEngineNoEntry = -2;
inline constexpr int32_t kEngineNoThread = -3;
// An image path or a function name that does not fit its field is never cut to fit (it
// would name another file or function): the call is refused.
inline constexpr int32_t kEngineNameTooLong = -4;

std::string EngineErrorText(int32_t code);

// The runtime module, loaded on its first use and kept for the program's life.
class TEngineModule {
 public:
  explicit TEngineModule(std::string absolutePath) : m_path(std::move(absolutePath)) {}
  TEngineModule(const TEngineModule&) = delete;
  TEngineModule& operator=(const TEngineModule&) = delete;
  // 0 with the entry, or kEngineNoModule / kEngineNoEntry. Safe from any thread.
  int32_t Entry(TExecScriptProc& proc);
  const std::string& Path() const { return m_path; }
  // The loader's reason after kEngineNoModule.
  std::string LoadError() const;

 private:
  std::string m_path;
  mutable std::mutex m_lock;
  TDynLib m_lib;
  TExecScriptProc m_proc = nullptr;
  bool m_tried = false;
};

// "ijl.so" in the program's own folder.
TEngineModule& DefaultEngineModule();

using TEngineIdle = std::function<void()>;

// Runs FunctionName of the image ImagePath (empty: of the script the module loaded
// last) with Args (null for none) on a worker thread and waits for it. While waiting
// the calling thread serves the queue as soon as anything arrives and calls Idle at
// least every 20 ms, however much the queue brings (a wait that wakes on any input
// and then pumps once). The answer is the worker's: 0 or an ExecScript answer, or
// kEngineNoModule, kEngineNoEntry, kEngineNoThread, kEngineNameTooLong (the module was not
// entered: Result and Error are then untouched). Calls may nest: a queued task or Idle may start another.
int32_t RunInEngine(TEngineModule& module, int32_t* pRunning, IVMSContext* context, std::string_view imagePath,
                    std::string_view functionName, const TExecArgs* args, int32_t& result, TExecError& error,
                    const TEngineIdle& idle);
inline int32_t RunEngineFunction(TEngineModule& module, int32_t* pRunning, IVMSContext* context,
                                 std::string_view functionName, const TExecArgs* args, int32_t& result,
                                 TExecError& error, const TEngineIdle& idle) {
  return RunInEngine(module, pRunning, context, {}, functionName, args, result, error, idle);
}

// Where the pipe's messages go: called on the waiting thread, in the order the module
// wrote them, with a NUL after the Len bytes. One receiver for the program.
using TPipeCallback = std::function<void(const char* buffer, size_t len)>;
void SetPipeCallback(TPipeCallback callback);

// Hands Task to the waiting thread (any thread may post). Tasks run in order.
void PostToEngineWaiter(std::function<void()> task);
// From a worker: runs Task on the waiting thread and returns when it has run.
void CallOnEngineWaiter(const std::function<void()>& task);
// Runs what is queued now, on the calling thread.
void ServeEngineQueue();
// Worker threads that have not ended yet.
int ActiveEngineWorkers();
// Waits, serving the queue and calling Idle as RunInEngine does, until no worker is
// left (after their running flags have been cleared).
void WaitForEngineWorkers(const TEngineIdle& idle);

// Stops the program's pipe reader (text still in the pipe is handed on first) and
// joins it. A later call starts a new one.
void StopEnginePipe();
bool EnginePipeRunning();

// For tests: a hook asked before each worker thread starts; false makes the start fail.
void SetEngineThreadHook(std::function<bool()> hook);
