#include "uScriptEngine.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "uKLT.h"
#include "uScriptPipe.h"

namespace {

struct TCallState {
  uint64_t id = 0;
  bool called = false;   // the module was entered
  bool done = false;     // the worker has ended
  bool flushed = false;  // every text of the call has been handed on
  int32_t answer = 0;
};

// What the workers, the reader and the waiting threads share.
struct TEngineShared {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::map<uint64_t, std::shared_ptr<TCallState>> calls;
  uint64_t nextId = 1;
  TPipeCallback pipeCallback;
  std::function<bool()> threadHook;
};

TEngineShared& Shared() {
  static TEngineShared* s = new TEngineShared;  // lives as long as any thread may use it
  return *s;
}

TScriptPipeReader& Reader() {
  static TScriptPipeReader* r = new TScriptPipeReader;
  return *r;
}
std::mutex g_readerLock;

void MarkFlushed(uint64_t id) {
  TEngineShared& s = Shared();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.calls.find(id);
  if (it != s.calls.end()) it->second->flushed = true;
  s.wake.notify_all();
}

// The queue's tail gets the task; the lock is held.
void QueueLocked(std::function<void()> task) {
  TEngineShared& s = Shared();
  // A queue that holds something has woken its waiter already, which serves it to the end.
  const bool wake = s.queue.empty();
  s.queue.push_back(std::move(task));
  if (wake) s.wake.notify_all();
}

// On the reader's thread: the text goes through the queue, so that it keeps its place
// among the tasks handed over and the ends of calls.
void OnReaderMessage(const char* buffer, size_t len) {
  std::string msg(buffer, len);
  PostToEngineWaiter([msg = std::move(msg)] {
    TPipeCallback cb;
    {
      TEngineShared& s = Shared();
      std::lock_guard<std::mutex> g(s.lock);
      cb = s.pipeCallback;
    }
    if (cb) cb(msg.c_str(), msg.size());
  });
}

bool StartReader() {
  std::lock_guard<std::mutex> g(g_readerLock);
  return Reader().Start(OnReaderMessage);
}

// Queues Task behind every text written to the pipe before; false when no reader takes
// it (the pipe's text, if any, is then not coming).
bool QueueBehindThePipe(std::function<void()> task) {
  return Reader().Sync([task = std::move(task)]() mutable { PostToEngineWaiter(std::move(task)); });
}

bool CopyName(char (&field)[kExecNameSize], std::string_view name) {
  if (name.size() >= kExecNameSize || name.find('\0') != std::string_view::npos) return false;
  if (!name.empty()) std::memcpy(field, name.data(), name.size());
  field[name.size()] = 0;
  return true;
}

using TEngineClock = std::chrono::steady_clock;

// How often a waiting thread lets Idle serve its platform's messages, whatever the
// queue brings: the window answers its user within this even while a script prints
// without a pause.
constexpr auto kIdleEvery = std::chrono::milliseconds(20);

// Runs the queue's tasks until it is empty or Until has passed; the lock is held on
// entry and on return but never while a task runs.
void ServeLocked(std::unique_lock<std::mutex>& lk, TEngineClock::time_point until = TEngineClock::time_point::max()) {
  TEngineShared& s = Shared();
  while (!s.queue.empty()) {
    std::function<void()> task = std::move(s.queue.front());
    s.queue.pop_front();
    lk.unlock();
    try {
      task();
    } catch (...) {
      // A task's failure is its own; the queue goes on.
    }
    lk.lock();
    if (TEngineClock::now() >= until) return;
  }
}

// Idle without the lock, which it may need for a call of its own.
void CallIdle(std::unique_lock<std::mutex>& lk, const TEngineIdle& idle) {
  if (!idle) return;
  lk.unlock();
  try {
    idle();
  } catch (...) {
  }
  lk.lock();
}

// The wait of RunInEngine and WaitForEngineWorkers: serves the queue as soon as it
// holds something and calls Idle at least every kIdleEvery, until Over holds (the lock
// is held while it is asked).
void WaitServing(std::unique_lock<std::mutex>& lk, const TEngineIdle& idle, const std::function<bool()>& over) {
  TEngineShared& s = Shared();
  auto nextIdle = TEngineClock::now() + kIdleEvery;
  for (;;) {
    ServeLocked(lk, nextIdle);
    if (over()) return;
    if (TEngineClock::now() >= nextIdle) {
      CallIdle(lk, idle);
      nextIdle = TEngineClock::now() + kIdleEvery;
      continue;
    }
    s.wake.wait_until(lk, nextIdle, [&] { return !s.queue.empty() || over(); });
  }
}

}  // namespace

std::string EngineErrorText(int32_t code) {
  switch (code) {
    case kEngineNoModule:
      return "Could not load script engine module!";
    case kEngineNoEntry:
      return "Could not load specified script engine module routine!";
    case kEngineNoThread:
      return "Could not start script engine worker thread!";
    case kEngineNameTooLong:
      return "Script image path or function name is longer than 259 characters!";
    case kExecBadRecord:
      return "Could not create VMS script engine!";
    case kExecImageRefused:
      return "Could not load VMS script!";
    case kExecNoFunction:
      return "Specified function is not defined in your script!";
    default:
      return "Unknown thread fault!";
  }
}

int32_t TEngineModule::Entry(TExecScriptProc& proc) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_tried) {
    m_tried = true;
    if (m_lib.Open(m_path)) m_proc = reinterpret_cast<TExecScriptProc>(m_lib.Symbol(kExecEntryName));
  }
  if (!m_lib.IsOpen()) return kEngineNoModule;
  if (!m_proc) return kEngineNoEntry;
  proc = m_proc;
  return 0;
}

std::string TEngineModule::LoadError() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_lib.Error();
}

TEngineModule& DefaultEngineModule() {
  // Never unloaded: a module's threads or objects may outlive any owner here.
  static TEngineModule* m = new TEngineModule(ExePath() + kExecModuleName);
  return *m;
}

int32_t RunInEngine(TEngineModule& module, int32_t* pRunning, IVMSContext* context, std::string_view imagePath,
                    std::string_view functionName, const TExecArgs* args, int32_t& result, TExecError& error,
                    const TEngineIdle& idle) {
  auto param = std::make_unique<TExecParam>();
  std::memset(param.get(), 0, sizeof(TExecParam));
  if (!CopyName(param->ImagePath, imagePath) || !CopyName(param->FunctionName, functionName))
    return kEngineNameTooLong;
  param->pRunning = pRunning;
  param->Context = context;
  param->Args = const_cast<TExecArgs*>(args);

  TEngineShared& s = Shared();
  auto call = std::make_shared<TCallState>();
  std::function<bool()> hook;
  {
    std::lock_guard<std::mutex> g(s.lock);
    call->id = s.nextId++;
    s.calls[call->id] = call;
    hook = s.threadHook;
  }

  auto worker = [&module, call, p = param.get()] {
    TExecScriptProc proc = nullptr;
    int32_t answer = module.Entry(proc);
    bool ends = false;  // the call's end comes behind its text
    if (answer == 0) {
      // The pipe is there before the module may write to it.
      const bool piped = StartReader();
      call->called = true;
      answer = proc(p, kExecParamSize);
      const uint64_t id = call->id;
      ends = piped && QueueBehindThePipe([id] { MarkFlushed(id); });
    }
    TEngineShared& sh = Shared();
    std::lock_guard<std::mutex> g(sh.lock);
    call->answer = answer;
    call->done = true;
    if (!ends) call->flushed = true;
    sh.wake.notify_all();
  };

  std::thread thread;
  try {
    if (hook && !hook()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    thread = std::thread(worker);
  } catch (...) {
    std::lock_guard<std::mutex> g(s.lock);
    s.calls.erase(call->id);
    return kEngineNoThread;
  }

  {
    std::unique_lock<std::mutex> lk(s.lock);
    WaitServing(lk, idle, [&] { return call->done && call->flushed; });
    s.calls.erase(call->id);
  }
  thread.join();
  if (call->called) {
    result = param->Result;
    std::memcpy(&error, &param->Error, sizeof(TExecError));
  }
  return call->answer;
}

void SetPipeCallback(TPipeCallback callback) {
  TEngineShared& s = Shared();
  std::lock_guard<std::mutex> g(s.lock);
  s.pipeCallback = std::move(callback);
}

void PostToEngineWaiter(std::function<void()> task) {
  TEngineShared& s = Shared();
  std::lock_guard<std::mutex> g(s.lock);
  QueueLocked(std::move(task));
}

void CallOnEngineWaiter(const std::function<void()>& task) {
  struct TDone {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<TDone>();
  std::function<void()> run = [&task, done] {
    try {
      task();
    } catch (...) {
    }
    std::lock_guard<std::mutex> g(done->lock);
    done->done = true;
    done->cv.notify_all();
  };
  // Behind the text this thread wrote before.
  if (!QueueBehindThePipe(run)) PostToEngineWaiter(std::move(run));
  std::unique_lock<std::mutex> lk(done->lock);
  done->cv.wait(lk, [&] { return done->done; });
}

void ServeEngineQueue() {
  std::unique_lock<std::mutex> lk(Shared().lock);
  ServeLocked(lk);
}

namespace {
int WorkersLocked() {
  int n = 0;
  for (const auto& [id, c] : Shared().calls)
    if (!c->done) ++n;
  return n;
}
}  // namespace

int ActiveEngineWorkers() {
  std::lock_guard<std::mutex> g(Shared().lock);
  return WorkersLocked();
}

void WaitForEngineWorkers(const TEngineIdle& idle) {
  std::unique_lock<std::mutex> lk(Shared().lock);
  // A worker is done when its call's state says so, even while the frame that waits
  // for it is further down this thread's stack.
  WaitServing(lk, idle, [] { return WorkersLocked() == 0; });
}

void StopEnginePipe() {
  std::lock_guard<std::mutex> g(g_readerLock);
  Reader().Stop();
}

bool EnginePipeRunning() { return Reader().Running(); }

void SetEngineThreadHook(std::function<bool()> hook) {
  TEngineShared& s = Shared();
  std::lock_guard<std::mutex> g(s.lock);
  s.threadHook = std::move(hook);
}
