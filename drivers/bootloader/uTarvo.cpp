#include "uTarvo.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "FileUtil.h"
#include "PortNames.h"
#include "uKLTFile.h"
#include "uKLTPorts.h"
#include "uKLTString.h"

using namespace tarvo;

namespace {

constexpr const char* kName = "Standard Tarvo Flasher";
constexpr const char* kDescription = "Select this driver to flash the unmodified Tarvo CPU (ATMEGA 8L).";
constexpr int kParamCount = 6;
// What the dialog offers as the shortest connect time-out; used when the stored one
// could never connect.
constexpr int32_t kMinTimeoutConnect = 1000;
constexpr int kReplySlice = 10;  // ms between looks at the port while a reply is due
constexpr int kByteSlice = 2;    // the same once part of the reply is in

// Clears a flag on every way out.
class TFlagGuard {
 public:
  explicit TFlagGuard(uint8_t& flag) : m_flag(flag) { m_flag = 1; }
  ~TFlagGuard() { m_flag = 0; }
  TFlagGuard(const TFlagGuard&) = delete;
  TFlagGuard& operator=(const TFlagGuard&) = delete;

 private:
  uint8_t& m_flag;
};

bool Contains(const char* Buf, const char* What) { return std::strstr(Buf, What) != nullptr; }

// A reply may hold zero bytes: looks at all Len bytes, not up to the first zero.
bool Holds(const char* Buf, size_t Len, std::string_view What) {
  return std::string_view(Buf, Len).find(What) != std::string_view::npos;
}

bool FileExists(const std::string& Name) {
  struct stat st {};
  return !Name.empty() && ::stat(Name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string BaseName(const std::string& Path) {
  size_t slash = Path.find_last_of('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// A line of the port list: "COM33 (/dev/ttyUSB0)".
std::string PortItem(const std::string& Name) {
  const std::string device = PortDevice(Name);
  return device.empty() ? Name : Name + " (" + device + ")";
}

// The port name of such a line (or of a bare name).
std::string PortItemName(const std::string& Item) { return Item.substr(0, Item.find(' ')); }

void SetBstr(BSTR& Field, std::string_view Utf8) {
  SysFreeString(Field);
  Field = BstrFromUtf8(Utf8);
}

}  // namespace

void FirstPortName(int Kind, std::string& Name) {
  const TPortList* list = Kind == pkLpt     ? &LptPortList()
                          : Kind == pkCom   ? &ComPortList()
                          : Kind == pkOther ? &OtherPortList()
                                            : nullptr;
  if (!list) {
    Name.clear();
    return;
  }
  if (!list->empty()) Name = PortNamePart(list->front());
}

TTarvo::TTarvo() : TTarvo(std::make_unique<TSerialPort>(), SystemClock()) {}

TTarvo::TTarvo(std::unique_ptr<ISerialPort> Port, IClock& Clock) : FComm(std::move(Port)), FClock(Clock) {}

TTarvo::~TTarvo() {
  try {
    if (FComm) FComm->Close();
  } catch (...) {
  }
}

// ---- call-backs to the host

void TTarvo::LogText(std::string_view Text, int32_t Color) {
  if (FSink) FSink->Log(WideString(Text).Get(), Color);
}

void TTarvo::StatusText(std::string_view Text) {
  if (FSink) FSink->Status(WideString(Text).Get());
}

void TTarvo::ShowProgress(int32_t Percent) {
  if (FSink) FSink->Progress(Percent);
}

void TTarvo::PumpMessages() {
  if (FSink) FSink->ProcessMessages();
}

void TTarvo::LogFault(const char* Where, const char* What) {
  try {
    LogText(std::string("\r\n") + Where + ": " + What, clRed);
  } catch (...) {
  }
}

// ---- port and waiting

void TTarvo::SetComPort(int32_t Port) {
  FComPort = Port & 0xFF;
  // A flash in progress keeps its port; the new one is used from the next flash on.
  if (!FFlashing) ClosePort();
}

int32_t TTarvo::OpenPort() {
  if (FComm->IsOpen()) return 0;
  try {
    FComm->Open(FormatEx("COM%d", FComPort), TSerialFormat{2400, 8, TParity::None, TStopBits::One});
  } catch (const std::exception& e) {
    LogText(std::string("\r\n") + e.what(), clRed);
    return E_FAIL;
  }
  LogText(FormatEx("\\nOpen: COM%d", FComPort), clBlack);
  return 0;
}

int32_t TTarvo::ClosePort() {
  if (!FComm->IsOpen()) return 1;
  FComm->Close();
  return 0;
}

void TTarvo::ClearRx(bool Drain) {
  if (Drain) {
    char junk[256];
    FComm->Read(junk, sizeof junk);
  }
  std::memset(FRxBuf, 0, sizeof FRxBuf);
}

void TTarvo::Wait(int32_t Ms, bool Show) {
  Ms = std::max(Ms, 0);
  if (Show) {
    StatusText(FormatEx("wait %dms", Ms));
    if (FDebugLevel > 2) LogText(FormatEx("w%d;", Ms), clBlack);
  }
  // In slices, so that the host stays responsive and a cancel cuts a long delay short.
  const int64_t until = FClock.NowMs() + Ms;
  for (int64_t left = Ms; left > 0 && !FCancel; left = until - FClock.NowMs()) {
    FClock.SleepMs(std::min<int64_t>(left, kReplySlice));
    if (until - FClock.NowMs() > 0) PumpMessages();
  }
  if (Show) StatusText("");
}

void TTarvo::AwaitInput(size_t Waiting) {
  // On a real port the slice ends as soon as the reply begins, not at the next tick.
  int fd = FComm->WaitHandle();
  if (Waiting == 0 && fd >= 0 && &FClock == &SystemClock()) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, kReplySlice);
    return;
  }
  // A reply that has begun is a byte time from its next byte.
  FClock.SleepMs(Waiting == 0 ? kReplySlice : kByteSlice);
}

int32_t TTarvo::EffectiveTimeoutConnect() const {
  return FTimeoutConnect > 0 ? FTimeoutConnect : kMinTimeoutConnect;
}

void TTarvo::CheckTimings() {
  if (FTimeoutConnect <= 0)
    LogText(FormatEx("\\nConnect timeout of %dms is not possible, %dms used", FTimeoutConnect, kMinTimeoutConnect), clNavy);
  if (FPageFlashDelay < 0)
    LogText(FormatEx("\\nPage flash delay of %dms is not possible, no delay used", FPageFlashDelay), clNavy);
}

// ---- the protocol

int TTarvo::Connect() {
  TFlagGuard connecting(FConnecting);
  struct TProgressOff {
    TTarvo& t;
    ~TProgressOff() {
      try {
        t.ShowProgress(0);
      } catch (...) {
      }
    }
  } progressOff{*this};

  const int64_t timeout = EffectiveTimeoutConnect();
  const int64_t start = FClock.NowMs();
  LogText("\r\nTry connecting TARVO -- Switch on TARVO now!", clBlack);
  int64_t passBegan = start;
  for (bool first = true; first || passBegan - start < timeout; first = false) {
    passBegan = FClock.NowMs();
    if (FCancel) {
      LogText("\r\nCancel !", clRed);
      return 1;
    }
    ShowProgress(static_cast<int32_t>((passBegan - start) * 100 / timeout));
    FComm->WriteText("Flash");
    FComm->Read(FRxBuf, 10);
    Wait(100, false);
    PumpMessages();
    if (Contains(FRxBuf, "TARVO")) {
      LogText("OK !", clBlack);
      return 0;
    }
    LogText(".", clGreen);
    std::memset(FRxBuf, 0, sizeof FRxBuf);
  }
  LogText("Timeout !", clRed);
  return 1;
}

int TTarvo::SendPage(int Page, const uint8_t* Frame) {
  TFlagGuard sending(FSending);
  int crcErrors = 0, memErrors = 0, invalid = 0, timeouts = 0;
  // The setting counts retries: with none, each page still goes out once.
  const int tries = std::max(FMaxRetries, 1);
  for (int attempt = 1; attempt <= tries; ++attempt) {
    if (attempt > 1) LogText(FormatEx("\\n* Try %d/%d;", attempt, tries), clBlack);
    // What is left over (a late answer to a greeting, say) goes before the frame does,
    // so that a quick reply can never be taken for it.
    ClearRx(true);
    FComm->Write(Frame, kFrameSize);
    // The end frame is not answered.
    if (Page >= FImg.FEndPage) return 0;

    // The reply is looked for only in what this wait received, in the order it came:
    // bytes of an earlier, longer reply must never complete a new one.
    const int64_t sent = FClock.NowMs();
    size_t got = 0;
    constexpr size_t room = sizeof FRxBuf - 1;
    for (;;) {
      if (FCancel) {
        LogText("\r\nCancel !", clRed);
        return 1;
      }
      size_t waiting = FComm->BytesWaiting();
      if (waiting >= 2) {
        if (got == room) {
          // Full of noise: keep the last byte, which may begin a reply.
          FRxBuf[0] = FRxBuf[room - 1];
          std::memset(FRxBuf + 1, 0, room);
          got = 1;
        }
        got += FComm->Read(FRxBuf + got, std::min(waiting, room - got));
        FRxBuf[got] = '\0';
      } else {
        PumpMessages();
        AwaitInput(waiting);
      }
      if (Holds(FRxBuf, got, "CK") || Holds(FRxBuf, got, "OK") || Holds(FRxBuf, got, "ER")) break;
      if (FClock.NowMs() - sent > FTimeoutFlash) break;
    }
    ShowProgress((Page - FImg.FStartPage) * 100 / (FImg.FEndPage - FImg.FStartPage + 1));
    Wait(FPageFlashDelay, true);
    if (Holds(FRxBuf, got, "OK")) {
      LogText(" flashed !", clGreen);
      return 0;
    }
    if (Holds(FRxBuf, got, "CK")) {
      LogText("c;", clBlack);
      ++crcErrors;
    } else if (Holds(FRxBuf, got, "ER")) {
      LogText("v;", clBlack);
      ++memErrors;
    } else if (FRxBuf[0] != '\0') {
      LogText(FormatEx("?%s;", std::string(FRxBuf)), clBlack);
      ++invalid;
    } else {
      LogText("t;", clBlack);
      ++timeouts;
    }
  }
  LogText(FormatEx("\\nERRORS   %d CRC Fault(s), %d Errors, %d Invalid handshake(s), %d Timeouts", crcErrors, memErrors, invalid, timeouts),
          clRed);
  if (memErrors == 0 && crcErrors > 0) {
    LogText("\r\nTARVO RETURNED CHECKSUM ERRORS!", clRed);
    LogText("\r\nFlash memory is not set properly!", clRed);
  } else if (memErrors == 0 && crcErrors == 0 && timeouts > 0) {
    LogText("\r\nTIMEOUT ERRORS!", clRed);
    LogText("\r\nTARVO did not react!", clRed);
  } else if (memErrors > 0) {
    LogText("\r\nTARVO RETURNED MEMORY ERRORS!", clRed);
    LogText("\r\nFlash memory damaged!! (>10000 access cycles?)", clRed);
  } else {
    LogText("\r\nTARVO did not react propperly!", clRed);
  }
  return 1;
}

int TTarvo::SendAllPages(bool Differential, const TLastImage& Last) {
  StatusText("c=CRC fault; t=no reaction; v=Memory errors");
  int sent = 0;
  bool failed = false;
  int i = FImg.FStartPage;
  do {
    if (!(Differential && PageUnchanged(FImg.FImage, Last, i))) {
      BuildFrame(FImg.FImage, i, FImg.FEndPage, FFrame);
      LogText(FormatEx("\\nSending Page %03d of %03d  CRC %.5d", i, FImg.FEndPage, static_cast<int>(FrameCrc(FFrame))),
              clBlack);
      failed = SendPage(i, FFrame) != 0;
      ++sent;
    }
    ++i;
  } while (!failed && i < FImg.FEndPage);
  if (!failed) {
    BuildFrame(FImg.FImage, FImg.FEndPage, FImg.FEndPage, FFrame);
    failed = SendPage(FImg.FEndPage, FFrame) != 0;
  }
  StatusText("");
  if (failed) return 1;
  if (sent == FImg.FEndPage - FImg.FStartPage)
    LogText("\r\nAll Pages flashed !!", clBlue);
  else
    LogText(FormatEx("\\n%d differential Pages flashed !!", sent), clBlue);
  ShowProgress(100);
  return 0;
}

void TTarvo::RequestCancel() {
  if (FConnecting || FSending) FCancel = 1;
}

// ---- the last flashed image

std::string TTarvo::LastImagePath() {
  if (!FSink) return {};
  WideString dir;
  FSink->GetDataDir(dir.Out());
  const std::string d = dir.Utf8();
  if (d.empty()) return {};
  return IncludeTrailingBackslash(d) + kLastImageName;
}

void TTarvo::WriteLastImage(const std::string& Path) {
  // The file vouches for the pages that went to the robot in this flash and nothing
  // more. A range that does not start at page 0 cannot be told in it: then no file.
  if (Path.empty() || FImg.FStartPage != 0) return;
  WriteFileAtomic(Path, LastImageBytes(FImg.FImage, FImg.FEndPage));
}

// ---- flash and file info

int TTarvo::DoFlash(const std::string& FileName, bool Differential) {
  if (!FileExists(FileName)) {
    LogText("\r\nFlash file not found!", clBlack);
    return E_INVALIDARG;
  }
  FFileName = FileName;
  LogText("\r\nFlashing file " + FileName, clBlack);
  FCancel = 0;
  ShowProgress(0);
  PumpMessages();

  struct TCloser {
    TTarvo& t;
    ~TCloser() {
      try {
        t.ClosePort();
      } catch (...) {
      }
    }
  } closer{*this};

  int result = 1;
  if (OpenPort() != 0) {
    LogText("\r\nCan't initialise COM Port !", clBlack);
    return result;
  }
  LogText("\r\nBuilding RAM... ", clBlack);
  PumpMessages();
  if (FImg.BuildImage(FFileName, [this](std::string_view t, int32_t c) { LogText(t, c); }) != 0) {
    LogText("\r\nBuilding RAM failed !", clBlack);
    return result;
  }
  LogText("Bulding RAM OK", clBlack);
  LogText(FormatEx("\\nStart Page %d  End Page %d", FImg.FStartPage, FImg.FEndPage), clBlue);
  LogText(FormatEx(" will occupy %dBytes", FImg.FOccupied), clBlue);
  PumpMessages();
  ShowProgress(0);

  CheckTimings();
  if (Connect() != 0) {
    LogText(FCancel ? "\r\nUser terminated connecting!" : "\r\nConnect to TARVO failed!", clBlack);
    return result;
  }
  LogText("\r\nFlashing Firmware", clBlack);
  PumpMessages();

  try {
    TLastImage last;
    bool haveLast = false;
    const std::string path = LastImagePath();
    if (!path.empty()) {
      haveLast = ReadLastImage(path, last);
      // Forgotten before the first frame: a transfer that breaks off leaves the robot
      // with pages that no file describes. A file that cannot be removed is not trusted.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) haveLast = false;
    }
    if (SendAllPages(Differential && haveLast, last) != 0) {
      LogText("\r\nTARVO dead ?!?! (Firmware damaged try again!)", clBlack);
    } else {
      WriteLastImage(path);
      result = 0;
      LogText("\r\nTARVO ready to start", clBlack);
    }
    ShowProgress(0);
  } catch (...) {
    ShowProgress(0);
    LogText("\r\nSending pages fault!", clBlack);
    result = 1;
  }
  return result;
}

int TTarvo::DoFileInfo(const std::string& FileName) {
  if (!FileExists(FileName)) {
    LogText("\r\nFlash file not found!", clBlack);
    return E_INVALIDARG;
  }
  FFileName = FileName;
  FImg.BuildImage(FFileName, [this](std::string_view t, int32_t c) { LogText(t, c); });
  LogText(FormatEx("\\nStats of %s", BaseName(FileName)), clBlue);
  LogText(FormatEx("\\nStrart Page %d  End Page %d", FImg.FStartPage, FImg.FEndPage), clBlue);
  LogText(FormatEx(" occupies %dBytes", FImg.FOccupied), clBlue);
  return 0;
}

// ---- IFlashDriver: nothing escapes

int32_t TTarvo::Advise(IUnknown* Sink, uint8_t Connect) {
  try {
    FSink = nullptr;
    if (Connect && Sink) FSink = ComPtr<IFlashDriverEvents>::QueryFrom(Sink);
    return FSink ? 0 : 1;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

namespace {
void ReturnText(BSTR* Result, std::string_view Text) {
  if (!Result) return;
  *Result = nullptr;
  try {
    *Result = BstrFromUtf8(Text);
  } catch (...) {
  }
}
}  // namespace

void TTarvo::GetName(BSTR* Result) { ReturnText(Result, kName); }

void TTarvo::GetDescription(BSTR* Result) { ReturnText(Result, kDescription); }

void TTarvo::GetFileName(BSTR* Result) {
  // The library that holds this code, whatever the host named it.
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&FirstPortName), &info) || !info.dli_fname) info.dli_fname = "";
  try {
    ReturnText(Result, BaseName(info.dli_fname));
  } catch (...) {
  }
}

int32_t TTarvo::GetCapabilities() { return fcDifferential | fcCancel; }

int32_t TTarvo::Flash(BSTR FileName, uint8_t Differential) {
  if (FFlashing) {
    LogFault("Flash", "a flash is running already");
    return E_UNEXPECTED;
  }
  FFlashing = true;
  int32_t result;
  try {
    result = DoFlash(BstrToUtf8(FileName), Differential != 0);
  } catch (const std::exception& e) {
    LogFault("Flash", e.what());
    result = E_FAIL;
  } catch (...) {
    LogFault("Flash", "unexpected failure");
    result = E_FAIL;
  }
  FFlashing = false;
  return result;
}

int32_t TTarvo::Cancel() {
  RequestCancel();
  return 0;
}

int32_t TTarvo::FileInfo(BSTR FileName) {
  try {
    return DoFileInfo(BstrToUtf8(FileName));
  } catch (const std::exception& e) {
    LogFault("FileInfo", e.what());
  } catch (...) {
    LogFault("FileInfo", "unexpected failure");
  }
  return E_FAIL;
}

void TTarvo::LoadConfig() {
  if (!FSink) return;
  try {
    auto readInt = [this](const char* key, int32_t def) {
      int32_t v = def;
      FSink->ReadInt(WideString(std::string_view(key)).Get(), &v);
      return v;
    };
    std::string first;
    FirstPortName(pkCom, first);
    if (first.empty()) FirstPortName(pkOther, first);
    SetComPort(readInt("ComPort", first.empty() ? 0 : PortNumber(first)));
    FTimeoutConnect = readInt("TimeoutConnect", 10000);
    FTimeoutFlash = readInt("TimeoutFlash", 10000);
    FMaxRetries = readInt("MaxRetries", 5);
    FPageFlashDelay = readInt("PageFlashDelay", 200);
    FDebugLevel = readInt("DebugLevel", 0);
  } catch (const std::exception& e) {
    LogFault("LoadConfig", e.what());
  } catch (...) {
    LogFault("LoadConfig", "unexpected failure");
  }
}

void TTarvo::SaveConfig() {
  if (!FSink) return;
  try {
    auto writeInt = [this](const char* key, int32_t v) { FSink->WriteInt(WideString(std::string_view(key)).Get(), &v); };
    writeInt("ComPort", FComPort);
    writeInt("TimeoutConnect", FTimeoutConnect);
    writeInt("TimeoutFlash", FTimeoutFlash);
    writeInt("MaxRetries", FMaxRetries);
    writeInt("PageFlashDelay", FPageFlashDelay);
  } catch (const std::exception& e) {
    LogFault("SaveConfig", e.what());
  } catch (...) {
    LogFault("SaveConfig", "unexpected failure");
  }
}

int32_t TTarvo::GetParamCount(int32_t* Count) {
  if (Count) *Count = kParamCount;
  return 0;
}

int32_t TTarvo::GetParam(int32_t Index, TConfigElem* Elem) {
  if (!Elem || Index < 0 || Index >= kParamCount) return 1;
  try {
    Elem->Index = Index;
    auto integer = [&](const char* caption, const char* hint, int32_t min, int32_t max, int32_t value) {
      Elem->Kind = ekInteger;
      SetBstr(Elem->Caption, caption);
      SetBstr(Elem->Hint, FormatEx(hint, min, max));
      Elem->Min = min;
      Elem->Max = max;
      Elem->Value = value;
    };
    switch (Index) {
      case 0: {
        Elem->Kind = ekList;
        SetBstr(Elem->Caption, "COM Port");
        SetBstr(Elem->Hint,
                "Select port where device is connected.\r\n"
                "If an expected available port is not listed here, check if another program is using it!");
        RefreshPortLists();
        TPortList ports;
        GetComPortList(ports, true, true);
        // Each port with its device, so that a user can tell which one is the adapter.
        std::string items, selected = FormatEx("COM%d", FComPort);
        for (const std::string& p : ports) {
          const std::string item = PortItem(p);
          if (PortNumber(p) == FComPort) selected = item;
          items += item + "\r\n";
        }
        SetBstr(Elem->Items, items);
        SetBstr(Elem->Selected, selected);
        break;
      }
      case 1:
        integer("Connect timeout", "Set the timeout to wait until a connection must be established\\n(%d,%d)[msec]", 1000,
                20000, FTimeoutConnect);
        break;
      case 2:
        integer("Flash timeout",
                "Specify the flash timeout, after which a response must have been received\\n(%d,%d)[msec]", 1000, 20000,
                FTimeoutFlash);
        break;
      case 3:
        integer("Max retry", "How many times shall the driver retry on a previousely invalid flashed page\\n(%d,%d)[]", 0,
                10, FMaxRetries);
        break;
      case 4:
        integer("Page flash delay", "Define a delay to wait after every flashed page\\n(%d,%d)[msec]", 10, 400,
                FPageFlashDelay);
        break;
      case 5:
        Elem->Kind = ekDescription;
        SetBstr(Elem->Caption, std::string("<FONT name=\"MS Sans Serif\" size=\"10pt\">") + kDescription + "</FONT>");
        break;
    }
    return 0;
  } catch (const std::exception& e) {
    LogFault("GetParam", e.what());
  } catch (...) {
    LogFault("GetParam", "unexpected failure");
  }
  return 1;
}

int32_t TTarvo::SetParam(const TConfigElem* Elem) {
  if (!Elem) return 0;
  try {
    switch (Elem->Index) {
      case 0:
        SetComPort(PortNumber(PortItemName(BstrToUtf8(Elem->Selected))));
        break;
      case 1:
        FTimeoutConnect = Elem->Value;
        break;
      case 2:
        FTimeoutFlash = Elem->Value;
        break;
      case 3:
        FMaxRetries = Elem->Value;
        break;
      case 4:
        FPageFlashDelay = Elem->Value;
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    LogFault("SetParam", e.what());
  } catch (...) {
    LogFault("SetParam", "unexpected failure");
  }
  return 0;
}
