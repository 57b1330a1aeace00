// A flash-driver plug-in for the host's tests. One source builds every variant:
// FAKE_MODE 0 a working driver, 1 no FlxInterface export, 2 FlxInterface fails,
// 3 FlxInterface succeeds without a driver. FAKE_NAME is the display name.
//
// Every call it receives is reported, with the plug-in's file name, to the function
// "TfFakeFlxRecord" when the program that loaded it exports one.
#include <dlfcn.h>

#include <string>

#include "uFlashDriver.h"

#ifndef FAKE_MODE
#define FAKE_MODE 0
#endif
#ifndef FAKE_NAME
#define FAKE_NAME "Fake"
#endif

namespace {

[[maybe_unused]] std::string OwnFileName() {
  static const int anchor = 0;
  Dl_info info{};
  if (!dladdr(&anchor, &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[maybe_unused]] void Record(const std::string& call) {
  using RecordFn = void (*)(const char*, const char*);
  auto fn = reinterpret_cast<RecordFn>(dlsym(RTLD_DEFAULT, "TfFakeFlxRecord"));
  if (fn) fn(OwnFileName().c_str(), call.c_str());
}

[[maybe_unused]] BSTR Str(const std::string& s) { return BstrFromUtf8(s); }

class TFakeDriver final : public TComObject<IFlashDriver> {
 public:
  TFakeDriver() { Record("Create"); }

  int32_t Advise(IUnknown* Sink, uint8_t Connect) override {
    Record(Connect ? "Advise(1)" : "Advise(0)");
    m_sink = nullptr;
    if (Connect && Sink) m_sink = ComPtr<IFlashDriverEvents>::QueryFrom(Sink);
    return m_sink ? 0 : 1;
  }
  void GetName(BSTR* Result) override {
    Record("GetName");
    *Result = Str(FAKE_NAME);
  }
  void GetDescription(BSTR* Result) override { *Result = Str("Fake driver " FAKE_NAME); }
  void GetFileName(BSTR* Result) override { *Result = Str(OwnFileName()); }
  int32_t GetCapabilities() override { return fcDifferential | fcCancel; }

  int32_t Flash(BSTR FileName, uint8_t Differential) override {
    Record("Flash(" + BstrToUtf8(FileName) + "," + std::to_string(Differential) + ")");
    m_cancel = false;
    if (!m_sink) return E_UNEXPECTED;
    WideString dir;
    m_sink->GetDataDir(dir.Out());
    Log("\r\nFlashing " + BstrToUtf8(FileName) + " data " + dir.Utf8(), 0);
    WideString status("working");
    m_sink->Status(status.Get());
    m_sink->Progress(50);
    m_sink->ProcessMessages();  // where the host may re-enter and cancel
    m_sink->Progress(0);
    Log(m_cancel ? "\r\nCancelled" : "\r\nDone", m_cancel ? 255 : 0x8000);
    return m_cancel ? E_ABORT : 0;
  }
  int32_t Cancel() override {
    Record("Cancel");
    m_cancel = true;
    return 0;
  }
  int32_t FileInfo(BSTR FileName) override {
    Record("FileInfo");
    return FileName && SysStringLen(FileName) ? 0 : E_INVALIDARG;
  }
  void LoadConfig() override {
    if (!m_sink) return Record("LoadConfig without sink");
    int32_t count = 5;
    m_sink->ReadInt(WideString("Count").Get(), &count);
    WideString port("COM1");
    m_sink->ReadStr(WideString("Port").Get(), port.InOut());
    m_count = count;
    m_port = port.Utf8();
    Record("LoadConfig Count=" + std::to_string(m_count) + " Port=" + m_port);
  }
  void SaveConfig() override {
    if (!m_sink) return Record("SaveConfig without sink");
    Record("SaveConfig Count=" + std::to_string(m_count) + " Port=" + m_port);
    int32_t count = m_count;
    m_sink->WriteInt(WideString("Count").Get(), &count);
    WideString port(m_port);
    m_sink->WriteStr(WideString("Port").Get(), port.Get());
  }
  int32_t GetParamCount(int32_t* Count) override {
    *Count = 3;
    return 0;
  }
  int32_t GetParam(int32_t Index, TConfigElem* Elem) override {
    Elem->Index = Index;
    switch (Index) {
      case 0:
        Elem->Kind = ekDescription;
        Elem->Caption = Str("<b>" FAKE_NAME "</b>");
        return 0;
      case 1:
        Elem->Kind = ekInteger;
        Elem->Caption = Str("Count");
        Elem->Min = 0;
        Elem->Max = 100;
        Elem->Value = m_count;
        return 0;
      case 2:
        Elem->Kind = ekText;
        Elem->Caption = Str("Port");
        Elem->Text = Str(m_port);
        return 0;
      default:
        return 1;
    }
  }
  int32_t SetParam(const TConfigElem* Elem) override {
    if (Elem->Index == 1) m_count = Elem->Value;
    if (Elem->Index == 2) m_port = BstrToUtf8(Elem->Text);
    return 0;
  }

 protected:
  ~TFakeDriver() override { Record("Destroy"); }

 private:
  void Log(const std::string& text, int32_t color) {
    WideString w(text);
    m_sink->Log(w.Get(), color);
  }

  ComPtr<IFlashDriverEvents> m_sink;
  int32_t m_count = 0;
  std::string m_port;
  bool m_cancel = false;
};

}  // namespace

#if FAKE_MODE == 1
extern "C" __attribute__((visibility("default"))) int32_t NotTheDriverEntry(IFlashDriver** Driver) {
  *Driver = nullptr;
  return 0;
}
#else
extern "C" __attribute__((visibility("default"))) int32_t FlxInterface(IFlashDriver** Driver) {
  if (!Driver) return E_POINTER;
  *Driver = nullptr;
  Record("FlxInterface");
  try {
#if FAKE_MODE == 2
    return E_FAIL;
#elif FAKE_MODE == 3
    return 0;
#else
    ComPtr<IFlashDriver> d(new TFakeDriver);
    *Driver = d.Detach();
    return 0;
#endif
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
#endif
