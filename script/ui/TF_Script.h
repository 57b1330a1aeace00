// The script bubble: the main window's handle on the script engine. It keeps a script's
// source, its form markup and its compiled image, reads and writes them as a bubble file
// (".psb"), compiles the source and runs the script's "main" in the runtime module while
// it shows the script's form, prints the script's text and answers its host calls.
// Everything here runs on the user-interface thread, except the host calls, which the
// module makes on its own threads and which are carried out on the waiting thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QPointer>
#include <QWidget>
#include <pugixml.hpp>

#include "ComBase.h"
#include "TF_CppProject_TLB.h"
#include "TStream.h"
#include "uScriptEngine.h"
#include "uScriptExec.h"
#include "uLogColors.h"

class QWidget;
class TXulForm;

// The program's message box for a script's MB_* flags (text, caption, flags): IDOK,
// IDCANCEL (also when closed without a button), IDYES or IDNO.
int32_t ScriptMessageBox(const std::string& text, const std::string& caption, int32_t flags);

// How the last run went: the module's answers, main's result and the run-time errors.
struct TScrRunOutcome {
  bool Called = false;     // the module was asked to run main (its image was written)
  int32_t Answer = 0;      // the worker's answer for main: 0, or -1 to -4, -101 to -103
  int32_t Result = 0;      // main's result (when Answer is 0)
  int32_t ErrorCode = 0;   // main's run-time error; E_ABORT when it was stopped
  // The first event call of the run's form that failed: its answer and error code.
  int32_t EventAnswer = 0;
  int32_t EventErrorCode = 0;
  // Main or an event call was refused by the module or ended with a run-time error. A
  // call that the end of the run stopped (E_ABORT: the stop, the form closed) has not failed.
  bool Failed() const {
    return Answer != 0 || (ErrorCode != 0 && ErrorCode != E_ABORT) || EventAnswer != 0 ||
           (EventErrorCode != 0 && EventErrorCode != E_ABORT);
  }
};

class TScrVelkorBubble final : public TComObjectNoRef<IVMSContext, IVMSHostCall> {
 public:
  // Module: the runtime module to run scripts in; null for "ijl.so" beside the program.
  explicit TScrVelkorBubble(IProjectSink* hostSink, TEngineModule* module = nullptr);
  // Stops a run still going (its flag cleared, its form closed, its workers waited for)
  // and the pipe reader.
  ~TScrVelkorBubble() override;
  TScrVelkorBubble(const TScrVelkorBubble&) = delete;
  TScrVelkorBubble& operator=(const TScrVelkorBubble&) = delete;

  // The live bubble, or null.
  static TScrVelkorBubble* CurrentBubble();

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

  // Ends the running script: its calls stop between instructions and its form closes.
  void RequestStop();
  // A run is going on, or its form is open.
  bool IsRunning() const;
  // The last Execute that started (a refused one changes nothing), with the events of its form.
  const TScrRunOutcome& LastRun() const { return m_lastRun; }
  // The compiled image; empty before the first successful Compile.
  const TMemoryStream& Image() const { return m_image; }
  // The open script form, or null.
  TXulForm* Form() const;

  // Asked for a script's message box (text, caption, MB_* flags); answers IDOK, IDCANCEL,
  // IDYES or IDNO. Unset: the program's message box.
  std::function<int32_t(const std::string& text, const std::string& caption, int32_t flags)> OnMessageBox;
  // The bubble event hook: a pipe text "Evt;..." hands the rest here. Does nothing unset.
  std::function<void(const std::string& text)> OnBubbleEvent;
  // Told when a form event's call into the module begins (true) and when it has ended
  // (false), so that the window counts it as a run; and when the form has closed.
  std::function<void(bool begins)> OnEventCall;
  std::function<void()> OnFormClosed;
  // The window the script's form opens over; none: the middle of the screen.
  void SetFormAnchor(QWidget* anchor) { m_formAnchor = anchor; }

  // IVMSContext
  HRESULT GetInterface(const GUID& iid, void** obj) override;
  // IVMSHostCall: 100 closes the form, 101 and 102 set and get a control's property,
  // 103 shows a message box. Any thread.
  HRESULT HostCall(int32_t code, const TExecArgs* args, VARIANT* result, int32_t reserved) override;

  // The pipe's messages, on the user-interface thread.
  static void OnPipeMessage(const char* buffer, size_t len);

 private:
  void PrintText(const std::string& text, int32_t colour);
  void ReportException(int32_t code, const std::string& functionName, int32_t stackIndex,
                       int32_t instructionIndex, int32_t line);
  void ReportWarning(int32_t code, const std::string& functionName, int32_t stackIndex,
                     int32_t instructionIndex, int32_t line);
  HRESULT CompileStream(TStream* source, TMemoryStream* image);
  HRESULT ShowUiForm();
  void CloseUiForm();
  void OnUiClick(QWidget* control, const std::string& functionName);
  void OnUiChange(QWidget* control, const std::string& functionName);
  void RunEventFunction(QWidget* control, const std::string& functionName);
  // Runs Task on the user-interface thread and returns when it has run.
  void OnUiThread(const std::function<void()>& task);
  int32_t* RunningFlag() { return reinterpret_cast<int32_t*>(&m_running); }
  // The idle callback of the waits: lets the platform process every pending message and
  // keeps a stop in force against a module that sets the flag after it was cleared.
  void PumpMessages();

  ComPtr<IProjectSink> m_hostSink;
  TEngineModule* m_module;
  std::string m_scriptText;
  TMemoryStream m_image;
  int32_t m_compileErrorLine = 0;
  std::string m_fileName;
  std::unique_ptr<pugi::xml_document> m_uiDocument;
  QPointer<TXulForm> m_uiForm;
  QPointer<QWidget> m_formAnchor;
  std::u16string m_uiText;
  bool m_modified = false;
  // Written by the module's threads through its address.
  std::atomic<int32_t> m_running{0};
  std::string m_imageFile;
  TScrRunOutcome m_lastRun;
  int m_executing = 0;  // Execute frames on the stack
  bool m_stopRequested = false;
  bool m_dying = false;
  // Cleared by the destructor; frames and tasks that outlive the bubble look here first.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free);
