// The script bubble's work without its windows: a script's source, its form markup and
// its compiled image, the bubble file (".psb"), compiling, running "main" in the
// runtime module, the status-log lines of both, and the module's host calls.
//
// What needs a window (the script's form, a message box that asks the user, serving
// the platform's messages while a run waits) is the windows' side: TScrVelkorBubble
// (script/ui) derives from this. Alone it runs scripts without a form, and its message
// boxes are answered by OnMessageBox (IDCANCEL when unset).
//
// Everything here runs on one thread, the user-interface thread, except the host calls,
// which the module makes on its own threads and which are carried out on that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "ComBase.h"
#include "Stream.h"
#include "TF_CppProject_TLB.h"
#include "uScriptEngine.h"
#include "uScriptExec.h"
#include "uVariant.h"

// How the last run went: the module's answers, main's result and the run-time errors.
struct TScrRunOutcome {
  bool Called = false;     // the module was asked to run main (its image was written)
  int32_t Answer = 0;      // the worker's answer for main: 0, or -1 to -4, -101 to -103
  int32_t Result = 0;      // main's result (when Answer is 0)
  // Main's run-time error; E_ABORT when it was stopped on request. A call that the
  // closing of the run's form ended has ended without error.
  int32_t ErrorCode = 0;
  // The first event call of the run's form that failed: its answer and error code.
  int32_t EventAnswer = 0;
  int32_t EventErrorCode = 0;
  // Main or an event call was refused by the module or ended with a run-time error. A
  // call that a stop ended (E_ABORT) has not failed.
  bool Failed() const {
    return Answer != 0 || (ErrorCode != 0 && ErrorCode != E_ABORT) || EventAnswer != 0 ||
           (EventErrorCode != 0 && EventErrorCode != E_ABORT);
  }
};

class TScriptHost : public TComObjectNoRef<IVMSContext, IVMSHostCall> {
 public:
  // Module: the runtime module to run scripts in; null for "ijl.so" beside the program.
  explicit TScriptHost(IProjectSink* hostSink, TEngineModule* module = nullptr);
  // Stops a run still going (its flag cleared, its workers waited for) and the pipe reader.
  ~TScriptHost() override;
  TScriptHost(const TScriptHost&) = delete;
  TScriptHost& operator=(const TScriptHost&) = delete;

  // The live host, or null.
  static TScriptHost* Current();

  void SetScriptText(std::u16string_view text);
  void GetScriptText(std::u16string& text) const;
  std::u16string GetScriptText() const;
  void SetUiText(std::u16string_view text);
  const std::u16string& UiText() const { return m_uiText; }
  const std::string& FileName() const { return m_fileName; }
  bool Modified() const { return m_modified; }
  void SetModified(bool modified) { m_modified = modified; }

  HRESULT LoadFromFile(const std::string& fileName);
  HRESULT LoadFromStream(TStream* stream);
  HRESULT SaveToFile(const std::string& fileName);
  HRESULT SaveToStream(TStream* stream);

  HRESULT Compile();
  HRESULT Execute();
  // The script's line (from 1) that the last Compile failed at; 0 when it compiled or
  // failed at no line.
  int32_t CompileErrorLine() const { return m_compileErrorLine; }
  // The compiled image; empty before the first successful Compile.
  const TMemoryStream& Image() const { return m_image; }

  // Ends the running script: its calls stop between instructions, which they report,
  // and its form closes.
  void RequestStop();
  // A run is going on, or its form is open.
  bool IsRunning() const;
  // The last Execute that started (a refused one changes nothing), with the events of its form.
  const TScrRunOutcome& LastRun() const { return m_lastRun; }

  // Asked for a script's message box (text, caption, MB_* flags); answers IDOK, IDCANCEL,
  // IDYES or IDNO. Unset: AskMessageBox.
  std::function<int32_t(const std::string& text, const std::string& caption, int32_t flags)> OnMessageBox;
  // The bubble event hook: a pipe text "Evt;..." hands the rest here. Does nothing unset.
  std::function<void(const std::string& text)> OnBubbleEvent;
  // Told when a form event's call into the module begins (true) and when it has ended
  // (false), so that the window counts it as a run.
  std::function<void(bool begins)> OnEventCall;
  // Asked before a form event runs: the name of what holds it ("flash", "build"), empty
  // when nothing does. An event's call waits until it returns, so inside another job's
  // wait it would hold that job; a held event waits in order for RunHeldEvents.
  std::function<std::string()> EventsHeldBy;
  // Runs the held events in order for as long as nothing holds them.
  void RunHeldEvents();
  bool HasHeldEvents() const { return !m_heldEvents.empty(); }

  // IVMSContext
  HRESULT GetInterface(const GUID& iid, void** obj) override;
  // IVMSHostCall: the codes of the host-call table in uScriptExec.h. Any thread.
  HRESULT HostCall(int32_t code, const TExecArgs* args, VARIANT* result, int32_t reserved) override;

  // The pipe's messages, on the user-interface thread.
  static void OnPipeMessage(const char* buffer, size_t len);

 protected:
  // The windows' side. ShowForm builds and shows the markup's form and answers whether
  // one shows (it may raise for markup that names a control badly); the others act on
  // the form when there is one.
  virtual bool ShowForm() { return false; }
  virtual bool FormOpen() const { return false; }
  virtual void CloseForm() {}
  // Host call 100: the form closes as the user would close it.
  virtual void CloseFormFromScript() {}
  virtual HRESULT SetFormProperty(const std::string&, const std::string&, const std::string&) { return E_INVALIDARG; }
  // False when the control or its property is missing.
  virtual bool GetFormProperty(const std::string&, const std::string&, Variant&) { return false; }
  // A message box when OnMessageBox is unset.
  virtual int32_t AskMessageBox(const std::string&, const std::string&, int32_t) { return IDCANCEL; }
  // The idle step of the waits: the windows' side lets the platform process its
  // messages.
  virtual void Pump() {}
  // Runs Task on the user-interface thread (the host's) and returns when it has run.
  void OnUiThread(const std::function<void()>& task);

  // The script function FunctionName for an event of the form's control Component, with
  // the control's Value; an empty name runs nothing.
  void RunEventFunction(const std::string& component, const Variant& value, const std::string& functionName);
  void PrintText(const std::string& text, int32_t colour);
  // The run's form has closed (by its script, its user or a stop): the run ends with it.
  // The calls this stops end quietly unless a stop was asked for.
  void FormClosedEndsRun();
  // For the windows' side's destructor, before it lets go of the form: the host counts
  // as gone for every frame and task that comes back to it.
  void BeginShutdown();
  bool Dying() const { return m_dying; }
  const std::shared_ptr<bool>& Alive() const { return m_alive; }

 private:
  void ReportException(int32_t code, const std::string& functionName, int32_t stackIndex,
                       int32_t instructionIndex, int32_t line);
  void ReportWarning(int32_t code, const std::string& functionName, int32_t stackIndex,
                     int32_t instructionIndex, int32_t line);
  HRESULT CompileStream(TStream* source, TMemoryStream* image);
  int32_t* RunningFlag() { return reinterpret_cast<int32_t*>(&m_running); }
  // Pump, after which a stop stays in force against a module that sets the running flag
  // after it was cleared.
  void IdleStep();
  // A call that the closing of the run's form stopped, which is no fault to report.
  bool EndedByItsForm(const TExecError& error) const;
  void CallEventFunction(const std::string& component, const Variant& value, const std::string& functionName);
  std::string EventsHolder() const { return EventsHeldBy ? EventsHeldBy() : std::string(); }

  std::thread::id m_uiThread;
  ComPtr<IProjectSink> m_hostSink;
  TEngineModule* m_module;
  std::string m_scriptText;
  TMemoryStream m_image;
  int32_t m_compileErrorLine = 0;
  std::string m_fileName;
  std::u16string m_uiText;
  bool m_modified = false;
  // Written by the module's threads through its address.
  std::atomic<int32_t> m_running{0};
  std::string m_imageFile;
  TScrRunOutcome m_lastRun;
  int m_executing = 0;  // Execute frames on the stack
  struct THeldEvent {
    std::string Component;
    Variant Value;  // as it was at the event
    std::string FunctionName;
  };
  std::deque<THeldEvent> m_heldEvents;
  bool m_runningHeld = false;
  bool m_stopRequested = false;
  // Why the run's calls were told to stop: the flag alone does not say.
  enum class TRunEnd { Going, Stopped, FormClosed };
  TRunEnd m_runEnd = TRunEnd::Going;
  bool m_dying = false;
  // Cleared at the shutdown; frames and tasks that outlive the host look here first.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free);
