#include "uScriptHost.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "ComDispatch.h"
#include "FileUtil.h"
#include "WideString.h"
#include "uKLTFile.h"
#include "uKLTString.h"
#include "uLogColors.h"
#include "uParserPascal.h"
#include "uScriptBubble.h"
#include "uScriptPipe.h"
#include "uScriptProcessor.h"

namespace {

TScriptHost* g_currentHost = nullptr;

constexpr const char* kHostCallIid = "{C4007B8A-D515-464A-8AD2-C7764C6AA8DB}";

// Element Index of Args as text; false when it is missing or does not convert.
bool ArgText(const TExecArgs* args, int32_t index, std::string& text) {
  if (!args || args->Count <= index) return false;
  try {
    text = VariantFromOle(ExecArgItems(args)[index]).AsString();
    return true;
  } catch (...) {
    return false;
  }
}

void SetResult(VARIANT* result, const Variant& value) {
  if (!result) return;
  VariantClear(result);
  *result = VariantToOle(value);
}

// A variant array block for the module: Count, a zero word, the VARIANTs; freed with its
// elements.
class TArgBlock {
 public:
  explicit TArgBlock(const std::vector<Variant>& items) : m_bytes(ExecArgsSize(static_cast<int32_t>(items.size()))) {
    Args()->Count = static_cast<int32_t>(items.size());
    Args()->Reserved = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      VariantInit(&ExecArgItems(Args())[i]);
      ExecArgItems(Args())[i] = VariantToOle(items[i]);
    }
  }
  ~TArgBlock() {
    for (int32_t i = 0; i < Args()->Count; ++i) VariantClear(&ExecArgItems(Args())[i]);
  }
  TArgBlock(const TArgBlock&) = delete;
  TArgBlock& operator=(const TArgBlock&) = delete;
  TExecArgs* Args() { return reinterpret_cast<TExecArgs*>(m_bytes.data()); }

 private:
  std::vector<unsigned char> m_bytes;
};

std::string NulText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

TScriptHost::TScriptHost(IProjectSink* hostSink, TEngineModule* module)
    : m_uiThread(std::this_thread::get_id()), m_hostSink(hostSink), m_module(module ? module : &DefaultEngineModule()) {
  g_currentHost = this;
  SetPipeCallback(&TScriptHost::OnPipeMessage);
}

void TScriptHost::BeginShutdown() {
  *m_alive = false;
  m_dying = true;
  if (g_currentHost == this) g_currentHost = nullptr;
  m_running.store(0);
  m_heldEvents.clear();
}

TScriptHost::~TScriptHost() {
  BeginShutdown();
  // A run still going holds our flag and our interfaces: end it and wait for its
  // workers, answering their host calls meanwhile. A module that had not begun yet
  // sets the flag when it does, over our 0: the stop is said again while we wait.
  WaitForEngineWorkers([this] { m_running.store(0); });
  StopEnginePipe();
  ServeEngineQueue();  // what the reader handed on last finds no host
}

TScriptHost* TScriptHost::Current() { return g_currentHost; }

void TScriptHost::SetScriptText(std::u16string_view text) {
  if (Utf8ToUtf16(m_scriptText) == text) return;
  m_scriptText = Utf16ToUtf8(text);
  m_modified = true;
}

void TScriptHost::GetScriptText(std::u16string& text) const { text = Utf8ToUtf16(m_scriptText); }

std::u16string TScriptHost::GetScriptText() const { return Utf8ToUtf16(m_scriptText); }

void TScriptHost::SetUiText(std::u16string_view text) {
  if (m_uiText == text) return;
  m_uiText = std::u16string(text);
  m_modified = true;
}

// ---------------------------------------------------------------------------------------
// Files

HRESULT TScriptHost::LoadFromFile(const std::string& fileName) {
  std::error_code ec;
  if (fileName.empty() || !std::filesystem::exists(fileName, ec)) return E_INVALIDARG;
  std::string data;
  // The bound is far above any bubble: the body inflates to at most kBubbleMaxBody.
  if (!ReadRegularFile(fileName, static_cast<int64_t>(kBubbleMaxBody), data, &ec)) {
    if (ec != std::errc::file_too_large) return E_ACCESSDENIED;
    m_fileName = fileName;
    return E_FAIL;
  }
  m_fileName = fileName;
  TMemoryStream stream(data);
  return LoadFromStream(&stream);
}

HRESULT TScriptHost::LoadFromStream(TStream* stream) {
  if (!stream) return E_INVALIDARG;
  std::string data;
  try {
    const int64_t left = stream->Remaining();
    if (left >= 0) {
      if (left > static_cast<int64_t>(kBubbleMaxBody)) return E_FAIL;
      if (!StreamReadBytes(*stream, left, data)) return E_FAIL;
    } else {
      char buf[65536];
      int64_t n;
      while ((n = stream->Read(buf, sizeof buf)) > 0) {
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > kBubbleMaxBody) return E_FAIL;
      }
    }
  } catch (const std::exception&) {
    return E_FAIL;
  }
  TBubbleContent content;
  if (DecodeBubble(data, content) != TBubbleDecode::Ok) return E_FAIL;
  m_scriptText = std::move(content.Script);
  m_uiText = std::move(content.Markup);
  return S_OK;
}

HRESULT TScriptHost::SaveToFile(const std::string& fileName) {
  if (fileName.empty()) return E_ACCESSDENIED;
  std::string data;
  try {
    data = EncodeBubble(m_scriptText, m_uiText);
  } catch (const std::exception&) {
    return E_FAIL;
  }
  if (!WriteFileAtomic(fileName, data)) return E_ACCESSDENIED;
  m_fileName = fileName;
  return S_OK;
}

HRESULT TScriptHost::SaveToStream(TStream* stream) {
  if (!stream) return E_INVALIDARG;
  try {
    const std::string data = EncodeBubble(m_scriptText, m_uiText);
    stream->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  } catch (const std::exception&) {
    return E_FAIL;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Log lines

void TScriptHost::PrintText(const std::string& text, int32_t colour) {
  if (!m_hostSink) return;
  WideString w(text);
  m_hostSink->AddText(w.Get(), colour);
}

void TScriptHost::ReportException(int32_t code, const std::string& functionName, int32_t stackIndex,
                                  int32_t instructionIndex, int32_t line) {
  PrintText(FormatEx("EXCEPTION 0x%0.8x in function:%s ESP:%d  EIP:%d  Line:%d\\n", code, functionName, stackIndex,
                     instructionIndex, line),
            clRed);
}

void TScriptHost::ReportWarning(int32_t code, const std::string& functionName, int32_t stackIndex,
                                int32_t instructionIndex, int32_t line) {
  PrintText(FormatEx("WARNING 0x%0.8x in function:%s ESP:%d EIP:%d Line:%d\\n", code, functionName, stackIndex,
                     instructionIndex, line),
            clRed);
}

// ---------------------------------------------------------------------------------------
// Compiling

HRESULT TScriptHost::Compile() {
  TMemoryStream source(m_scriptText);
  return CompileStream(&source, &m_image);
}

HRESULT TScriptHost::CompileStream(TStream* source, TMemoryStream* image) {
  if (!source || !image) return E_INVALIDARG;
  m_compileErrorLine = 0;
  try {
    TVMSandbox machine;
    TPascalParser parser;
    machine.OnException = [this](int32_t c, const std::string& f, int32_t s, int32_t i, int32_t l) {
      ReportException(c, f, s, i, l);
    };
    machine.OnWarning = [this](int32_t c, const std::string& f, int32_t s, int32_t i, int32_t l) {
      ReportWarning(c, f, s, i, l);
    };
    parser.TextOutput = [this](const std::string& text, uint32_t colour) {
      PrintText(text, static_cast<int32_t>(colour));
    };
    parser.Machine = &machine;
    source->SetPosition(0);
    parser.ParseTimed(*source);
    if (parser.ErrorCode != 0) {
      m_compileErrorLine = std::max<int32_t>(parser.FaultLine, 0);
      PrintText(FormatEx("Parse error 0x%0.8x at token \"%s\" stream pos %d  in line %d\\n", parser.ErrorCode,
                         parser.ErrorToken, static_cast<int32_t>(parser.ErrorPos), parser.ErrorLine),
                clRed);
      std::string text;
      if (parser.ErrorText(parser.ErrorCode, text)) PrintText(text + "\r\n", clRed);
      // The token named above is the one after the fault: say where the mark is.
      if (parser.FaultLine > 0 && parser.FaultLine != parser.ErrorLine)
        PrintText(FormatEx("The fault was found in line %d, where it is marked.\r\n", parser.FaultLine), clRed);
      return E_FAIL;
    }
    PrintText(FormatEx("Compilation took %0.2fsec\\n", parser.Elapsed), clBlue);
    // The image is written aside first: one that cannot be written must not count as
    // compiled, nor replace the last good one.
    TMemoryStream fresh;
    const int32_t code = machine.WriteImage(fresh, false);
    if (code != 0) {
      PrintText(FormatEx("Could not write the compiled script image: 0x%0.8x %s\\n", code, VMErrorText(code)), clRed);
      return E_FAIL;
    }
    image->Clear();
    image->LoadFromStream(fresh);
    return S_OK;
  } catch (const std::exception& e) {
    PrintText(FormatEx("Compilation failed: %s\\n", std::string(e.what())), clRed);
    return E_FAIL;
  }
}

// ---------------------------------------------------------------------------------------
// Running

bool TScriptHost::IsRunning() const { return m_running.load() != 0 || m_executing > 0 || FormOpen(); }

void TScriptHost::RequestStop() {
  m_runEnd = TRunEnd::Stopped;
  if (m_executing > 0) m_stopRequested = true;  // until the run's end
  m_running.store(0);
  CloseForm();
}

void TScriptHost::FormClosedEndsRun() {
  if (m_runEnd == TRunEnd::Going) m_runEnd = TRunEnd::FormClosed;
  // Against a module that sets its flag only after this, as for a stop.
  if (m_executing > 0) m_stopRequested = true;
  m_running.store(0);
  m_heldEvents.clear();  // a closed form's events have nothing left to act on
}

bool TScriptHost::EndedByItsForm(const TExecError& error) const {
  return error.Code == E_ABORT && m_runEnd == TRunEnd::FormClosed;
}

void TScriptHost::IdleStep() {
  const auto alive = m_alive;
  Pump();
  if (*alive && m_stopRequested) m_running.store(0);
}

void TScriptHost::RunEventFunction(const std::string& component, const Variant& value, const std::string& functionName) {
  if (functionName.empty() || m_dying) return;
  const std::string holder = EventsHolder();
  // Behind those already waiting, so that the events keep their order.
  if (!holder.empty() || !m_heldEvents.empty()) {
    m_heldEvents.push_back({component, value, functionName});
    if (!holder.empty())
      PrintText("\r\n" + FormatEx("event function %s will run when the %s has ended\\n", functionName, holder),
                clGrey);
    else
      RunHeldEvents();
    return;
  }
  CallEventFunction(component, value, functionName);
}

void TScriptHost::RunHeldEvents() {
  // An event that a held one's wait lets in queues behind the rest.
  if (m_runningHeld) return;
  m_runningHeld = true;
  const auto alive = m_alive;
  while (*alive && !m_heldEvents.empty() && EventsHolder().empty()) {
    THeldEvent e = std::move(m_heldEvents.front());
    m_heldEvents.pop_front();
    CallEventFunction(e.Component, e.Value, e.FunctionName);
  }
  if (*alive) m_runningHeld = false;
}

void TScriptHost::CallEventFunction(const std::string& component, const Variant& value, const std::string& functionName) {
  PrintText("\r\n" + FormatEx("call event function %s\\n", functionName), clGrey);
  TArgBlock args({Variant(component), value});
  int32_t result = 0;
  TExecError error{};
  // The context goes with event calls too, so that an event function can reach the form.
  const auto alive = m_alive;
  if (OnEventCall) OnEventCall(true);
  const int32_t answer =
      RunEngineFunction(*m_module, RunningFlag(), this, functionName, args.Args(), result, error, [this] { IdleStep(); });
  if (!*alive) return;
  if (EndedByItsForm(error)) error.Code = 0;  // the handler closed it, or the user did
  if (OnEventCall) OnEventCall(false);
  // The first failure counts; a stop only until a failure shows.
  if ((answer != 0 || error.Code != 0) && m_lastRun.EventAnswer == 0 &&
      (m_lastRun.EventErrorCode == 0 || m_lastRun.EventErrorCode == E_ABORT)) {
    m_lastRun.EventAnswer = answer;
    m_lastRun.EventErrorCode = answer == 0 ? error.Code : 0;
  }
  if (answer != 0) {
    PrintText("\r\n" + FormatEx("Worker thread error returned (0x%0.8x)! >>%s<<", answer, EngineErrorText(answer)),
              clRed);
    return;
  }
  if (result != 0) PrintText("\r\n" + FormatEx("VMS returned result==0x%0.8x!\\n", result), clRed);
  if (error.Code != 0) {
    PrintText("\r\n" + NulText(error.Message, sizeof error.Message) + "\r\n", clRed);
    ReportException(error.Code, NulText(error.FunctionName, sizeof error.FunctionName), error.StackIndex,
                    error.InstructionIndex, error.Line);
  }
}

HRESULT TScriptHost::Execute() {
  // Also refused before the module has set the flag: a second run would share it.
  if (m_running.load() != 0 || m_executing > 0) {
    PrintText("Stop previous running script first.. or if nothing helps restart the app! ;)\r\n", clBlack);
    return S_OK;
  }
  const auto alive = m_alive;
  // Counts this frame while it runs; a host that went meanwhile is not touched.
  struct TDepth {
    int& n;
    std::shared_ptr<bool> alive;
    TDepth(int& d, std::shared_ptr<bool> a) : n(d), alive(std::move(a)) { ++n; }
    ~TDepth() {
      if (*alive) --n;
    }
  };
  std::string imageFile;
  HRESULT hr = S_OK;
  {
    TDepth depth(m_executing, alive);
    m_stopRequested = false;
    m_lastRun = {};
    PrintText("Executing script\r\n", clBlack);
    bool formShown = false;
    try {
      formShown = ShowForm();
    } catch (const std::exception& e) {
      // A bad id or Boolean in the markup: no run.
      m_running.store(0);
      PrintText(FormatEx("The script form could not be built: %s\\n", std::string(e.what())), clRed);
      return E_FAIL;
    }
    // Closing the last run's form ended that run, not this one.
    m_stopRequested = false;
    m_runEnd = TRunEnd::Going;

    imageFile = TempFileName(".vmp");
    m_imageFile = imageFile;
    bool written = false;
    if (!imageFile.empty()) written = OverwriteFile(imageFile, m_image.Bytes());
    int32_t answer = 0;
    if (!written) {
      hr = E_INVALIDARG;
    } else {
      int32_t result = 0;
      TExecError error{};
      answer = RunInEngine(*m_module, RunningFlag(), this, imageFile, "main", nullptr, result, error,
                           [this] { IdleStep(); });
      if (!*alive) {
        // The host went while we waited; nothing of it may be touched any more.
        std::error_code ec;
        std::filesystem::remove(imageFile, ec);
        return S_OK;
      }
      // A form closed by its script or its user ends the run as a return would.
      if (EndedByItsForm(error)) error.Code = 0;
      m_lastRun.Called = true;
      m_lastRun.Answer = answer;
      if (answer == 0) {
        m_lastRun.Result = result;
        m_lastRun.ErrorCode = error.Code;
      }
      PrintText("\r\n", clBlack);
      if (answer != 0) {
        PrintText(FormatEx("Worker thread returned result==0x%0.8x!\\n", answer), clRed);
      } else {
        if (result != 0) PrintText(FormatEx("VMS returned result==0x%0.8x!\\n", result), clRed);
        if (error.Code != 0) {
          PrintText(NulText(error.Message, sizeof error.Message) + "\r\n", clRed);
          ReportException(error.Code, NulText(error.FunctionName, sizeof error.FunctionName), error.StackIndex,
                          error.InstructionIndex, error.Line);
        }
        PrintText("Ready.", clBlack);
      }
    }
    // A form whose script never loaded has nothing to run its events in.
    const bool loaded = written && answer != kEngineNoModule && answer != kEngineNoEntry &&
                        answer != kEngineNoThread && answer != kEngineNameTooLong && answer != kExecBadRecord &&
                        answer != kExecImageRefused;
    if (formShown && !loaded) CloseForm();
    if (!formShown || !FormOpen()) m_running.store(0);
  }
  std::error_code ec;
  if (!imageFile.empty()) std::filesystem::remove(imageFile, ec);
  m_imageFile.clear();
  m_stopRequested = false;
  return hr;
}

// ---------------------------------------------------------------------------------------
// The module's side

HRESULT TScriptHost::GetInterface(const GUID& iid, void** obj) {
  if (!obj) return E_POINTER;
  *obj = nullptr;
  if (GuidToString(iid) != kHostCallIid) return E_NOINTERFACE;
  *obj = static_cast<IVMSHostCall*>(this);
  return S_OK;
}

void TScriptHost::OnUiThread(const std::function<void()>& task) {
  if (std::this_thread::get_id() == m_uiThread)
    task();
  else
    CallOnEngineWaiter(task);
}

HRESULT TScriptHost::HostCall(int32_t code, const TExecArgs* args, VARIANT* result, int32_t) {
  try {
    switch (code) {
      case kHostCallCloseForm: {
        // The form closes on its own thread, and the call returns once it has: the run
        // is over from here on, whatever the script does next (it is stopped at its next
        // instruction, not when the close happens to be served).
        OnUiThread([this] {
          if (*m_alive) CloseFormFromScript();
        });
        SetResult(result, Variant(int32_t{0}));
        return S_OK;
      }
      case kHostCallSetProperty: {
        std::string name, prop, value;
        if (!args || args->Count < 4 || !ArgText(args, 1, name) || !ArgText(args, 2, prop) || !ArgText(args, 3, value))
          return E_INVALIDARG;
        HRESULT hr = E_INVALIDARG;
        OnUiThread([&] {
          if (*m_alive) hr = SetFormProperty(name, prop, value);
        });
        SetResult(result, Variant(static_cast<int32_t>(hr)));
        return S_OK;
      }
      case kHostCallGetProperty: {
        std::string name, prop;
        if (!args || args->Count < 3 || !ArgText(args, 1, name) || !ArgText(args, 2, prop)) return E_INVALIDARG;
        Variant value(std::u16string{});
        OnUiThread([&] {
          Variant v;
          if (*m_alive && GetFormProperty(name, prop, v)) value = v;
        });
        SetResult(result, value);
        return S_OK;
      }
      case kHostCallMessageBox: {
        std::string text, caption, flags;
        if (!args || args->Count < 4 || !ArgText(args, 1, text) || !ArgText(args, 2, caption) ||
            !ArgText(args, 3, flags))
          return E_INVALIDARG;
        int32_t mbFlags = 0;
        try {
          mbFlags = Variant(flags).AsInteger();
        } catch (...) {
          return E_INVALIDARG;
        }
        int32_t answer = IDCANCEL;
        OnUiThread([&] {
          if (!*m_alive || m_dying) return;
          answer = OnMessageBox ? OnMessageBox(text, caption, mbFlags) : AskMessageBox(text, caption, mbFlags);
        });
        SetResult(result, Variant(answer));
        return S_OK;
      }
      default:
        return E_NOTIMPL;
    }
  } catch (...) {
    return E_FAIL;
  }
}

void TScriptHost::OnPipeMessage(const char* buffer, size_t len) {
  TScriptHost* host = g_currentHost;
  if (!host) return;
  char tag;
  std::string_view text;
  if (!DecodePipeMessage(buffer, len, tag, text)) return;
  if (tag == kPipeTagStatus) {
    host->PrintText(std::string(text), clGrey);
  } else if (tag == kPipeTagEvent && text.substr(0, 4) == "Evt;") {
    if (host->OnBubbleEvent) host->OnBubbleEvent(std::string(text.substr(4)));
  }
}
