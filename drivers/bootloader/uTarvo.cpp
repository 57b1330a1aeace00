#include "uTarvo.h"

#include <algorithm>
#include <cstring>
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

TTarvo::TTarvo(std::unique_ptr<ISerialPort> Port, IClock& Clock)
    : TFlashDriverBase(kName, kDescription, fcDifferential | fcCancel),
      FComm(std::move(Port)),
      FClock(Clock),
      FLink(*FComm, FClock, *this, *this, FImg) {
  // The settings in the order they are loaded and saved; the offered ones are the
  // dialog's parameters 0 to 5. DebugLevel is read but never written.
  TDriverParam port;
  port.Key = "ComPort";
  port.Store = TDriverParam::psInt;
  port.IntDefault = [] {
    std::string first;
    FirstPortName(pkCom, first);
    if (first.empty()) FirstPortName(pkOther, first);
    return first.empty() ? 0 : PortNumber(first);
  };
  port.GetInt = [this] { return FComPort; };
  port.SetInt = [this](int32_t v) { SetComPort(v); };
  port.Kind = ekList;
  port.Caption = "COM Port";
  port.Hint =
      "Select port where device is connected.\r\n"
      "If an expected available port is not listed here, check if another program is using it!";
  // Each port with its device, so that a user can tell which one is the adapter.
  port.Items = [this] {
    const std::string current = FormatEx("COM%d", FComPort);
    std::string items;
    for (const std::string& item : PortChoiceList(false, current)) items += item + "\r\n";
    FSelectedItem = PortChoiceItem(current);
    return items;
  };
  port.Selected = [this] { return FSelectedItem; };
  port.Apply = [this](const TConfigElem& e) { SetComPort(PortNumber(PortChoiceName(BstrToUtf8(e.Selected)))); };
  SetParams({
      std::move(port),
      IntegerParam("TimeoutConnect", FTimeoutConnect, 10000, "Connect timeout",
                   "Set the timeout to wait until a connection must be established\\n(%d,%d)[msec]", 1000, 20000),
      IntegerParam("TimeoutFlash", FTimeoutFlash, 10000, "Flash timeout",
                   "Specify the flash timeout, after which a response must have been received\\n(%d,%d)[msec]", 1000,
                   20000),
      IntegerParam("MaxRetries", FMaxRetries, 5, "Max retry",
                   "How many times shall the driver retry on a previousely invalid flashed page\\n(%d,%d)[]", 0, 10),
      IntegerParam("PageFlashDelay", FPageFlashDelay, 200, "Page flash delay",
                   "Define a delay to wait after every flashed page\\n(%d,%d)[msec]", 10, 400),
      DescriptionParam(std::string("<FONT name=\"MS Sans Serif\" size=\"10pt\">") + kDescription + "</FONT>"),
      StoredInt("DebugLevel", FDebugLevel, 0, false),
  });
}

TTarvo::~TTarvo() {
  ComCall("~TTarvo", [&] {
    if (FComm) FComm->Close();
  });
}

TTarvoLink::TTarvoLink(ISerialPort& Comm, IClock& Clock, ITarvoHost& Host, const TTarvoTimings& Timings,
                       const TTarvoImage& Img)
    : FComm(Comm), FClock(Clock), FHost(Host), FTimings(Timings), FImg(Img) {}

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

void TTarvoLink::ClearRx(bool Drain) {
  if (Drain) {
    char junk[256];
    FComm.Read(junk, sizeof junk);
  }
  std::memset(FRxBuf, 0, sizeof FRxBuf);
}

void TTarvoLink::Wait(int32_t Ms, bool Show) {
  Ms = std::max(Ms, 0);
  if (Show) {
    FHost.StatusText(FormatEx("wait %dms", Ms));
    if (FTimings.FDebugLevel > 2) FHost.LogText(FormatEx("w%d;", Ms), clBlack);
  }
  // In slices, so that the host stays responsive and a cancel cuts a long delay short.
  const int64_t until = FClock.NowMs() + Ms;
  for (int64_t left = Ms; left > 0 && !FCancel; left = until - FClock.NowMs()) {
    FClock.SleepMs(std::min<int64_t>(left, kReplySlice));
    if (until - FClock.NowMs() > 0) FHost.PumpMessages();
  }
  if (Show) FHost.StatusText("");
}

void TTarvoLink::AwaitInput(size_t Waiting) {
  // On a real port the slice ends as soon as the reply begins, not at the next tick.
  if (Waiting == 0 && &FClock == &SystemClock() && FComm.WaitForInput(kReplySlice)) return;
  // A reply that has begun is a byte time from its next byte.
  FClock.SleepMs(Waiting == 0 ? kReplySlice : kByteSlice);
}

int32_t TTarvoLink::EffectiveTimeoutConnect() const {
  return FTimings.FTimeoutConnect > 0 ? FTimings.FTimeoutConnect : kMinTimeoutConnect;
}

void TTarvoLink::CheckTimings() {
  if (FTimings.FTimeoutConnect <= 0)
    FHost.LogText(FormatEx("\\nConnect timeout of %dms is not possible, %dms used", FTimings.FTimeoutConnect, kMinTimeoutConnect), clNavy);
  if (FTimings.FPageFlashDelay < 0)
    FHost.LogText(FormatEx("\\nPage flash delay of %dms is not possible, no delay used", FTimings.FPageFlashDelay), clNavy);
}

// ---- the protocol

int TTarvoLink::Connect() {
  TFlagGuard connecting(FConnecting);
  struct TProgressOff {
    TTarvoLink& t;
    ~TProgressOff() {
      ComCall("Connect", [&] { t.FHost.ShowProgress(0); });
    }
  } progressOff{*this};

  const int64_t timeout = EffectiveTimeoutConnect();
  const int64_t start = FClock.NowMs();
  FHost.LogText("\r\nTry connecting TARVO -- Switch on TARVO now!", clBlack);
  int64_t passBegan = start;
  for (bool first = true; first || passBegan - start < timeout; first = false) {
    passBegan = FClock.NowMs();
    if (FCancel) {
      FHost.LogText("\r\nCancel !", clRed);
      return 1;
    }
    FHost.ShowProgress(static_cast<int32_t>((passBegan - start) * 100 / timeout));
    FComm.WriteText("Flash");
    FComm.Read(FRxBuf, 10);
    Wait(100, false);
    FHost.PumpMessages();
    if (Contains(FRxBuf, "TARVO")) {
      FHost.LogText("OK !", clBlack);
      return 0;
    }
    FHost.LogText(".", clGreen);
    std::memset(FRxBuf, 0, sizeof FRxBuf);
  }
  FHost.LogText("Timeout !", clRed);
  return 1;
}

int TTarvoLink::SendPage(int Page, const uint8_t* Frame) {
  TFlagGuard sending(FSending);
  int crcErrors = 0, memErrors = 0, invalid = 0, timeouts = 0;
  // The setting counts retries: with none, each page still goes out once.
  const int tries = std::max(FTimings.FMaxRetries, 1);
  for (int attempt = 1; attempt <= tries; ++attempt) {
    if (attempt > 1) FHost.LogText(FormatEx("\\n* Try %d/%d;", attempt, tries), clBlack);
    // What is left over (a late answer to a greeting, say) goes before the frame does,
    // so that a quick reply can never be taken for it.
    ClearRx(true);
    FComm.Write(Frame, kFrameSize);
    // The end frame is not answered.
    if (Page >= FImg.FEndPage) return 0;

    // The reply is looked for only in what this wait received, in the order it came:
    // bytes of an earlier, longer reply must never complete a new one.
    const int64_t sent = FClock.NowMs();
    size_t got = 0;
    constexpr size_t room = sizeof FRxBuf - 1;
    for (;;) {
      if (FCancel) {
        FHost.LogText("\r\nCancel !", clRed);
        return 1;
      }
      size_t waiting = FComm.BytesWaiting();
      if (waiting >= 2) {
        if (got == room) {
          // Full of noise: keep the last byte, which may begin a reply.
          FRxBuf[0] = FRxBuf[room - 1];
          std::memset(FRxBuf + 1, 0, room);
          got = 1;
        }
        got += FComm.Read(FRxBuf + got, std::min(waiting, room - got));
        FRxBuf[got] = '\0';
      } else {
        FHost.PumpMessages();
        AwaitInput(waiting);
      }
      if (Holds(FRxBuf, got, "CK") || Holds(FRxBuf, got, "OK") || Holds(FRxBuf, got, "ER")) break;
      if (FClock.NowMs() - sent > FTimings.FTimeoutFlash) break;
    }
    FHost.ShowProgress((Page - FImg.FStartPage) * 100 / (FImg.FEndPage - FImg.FStartPage + 1));
    Wait(FTimings.FPageFlashDelay, true);
    if (Holds(FRxBuf, got, "OK")) {
      FHost.LogText(" flashed !", clGreen);
      return 0;
    }
    if (Holds(FRxBuf, got, "CK")) {
      FHost.LogText("c;", clBlack);
      ++crcErrors;
    } else if (Holds(FRxBuf, got, "ER")) {
      FHost.LogText("v;", clBlack);
      ++memErrors;
    } else if (FRxBuf[0] != '\0') {
      FHost.LogText(FormatEx("?%s;", std::string(FRxBuf)), clBlack);
      ++invalid;
    } else {
      FHost.LogText("t;", clBlack);
      ++timeouts;
    }
  }
  FHost.LogText(FormatEx("\\nERRORS   %d CRC Fault(s), %d Errors, %d Invalid handshake(s), %d Timeouts", crcErrors, memErrors, invalid, timeouts),
          clRed);
  if (memErrors == 0 && crcErrors > 0) {
    FHost.LogText("\r\nTARVO RETURNED CHECKSUM ERRORS!", clRed);
    FHost.LogText("\r\nFlash memory is not set properly!", clRed);
  } else if (memErrors == 0 && crcErrors == 0 && timeouts > 0) {
    FHost.LogText("\r\nTIMEOUT ERRORS!", clRed);
    FHost.LogText("\r\nTARVO did not react!", clRed);
  } else if (memErrors > 0) {
    FHost.LogText("\r\nTARVO RETURNED MEMORY ERRORS!", clRed);
    FHost.LogText("\r\nFlash memory damaged!! (>10000 access cycles?)", clRed);
  } else {
    FHost.LogText("\r\nTARVO did not react propperly!", clRed);
  }
  return 1;
}

int TTarvoLink::SendAllPages(bool Differential, const TLastImage& Last) {
  FHost.StatusText("c=CRC fault; t=no reaction; v=Memory errors");
  int sent = 0;
  bool failed = false;
  FSkipped = 0;
  int i = FImg.FStartPage;
  do {
    if (Differential && PageUnchanged(FImg.FImage, Last, i)) {
      if (i < FImg.FEndPage) ++FSkipped;  // not the pass of an empty range
    } else {
      BuildFrame(FImg.FImage, i, FImg.FEndPage, FFrame);
      FHost.LogText(FormatEx("\\nSending Page %03d of %03d  CRC %.5d", i, FImg.FEndPage, static_cast<int>(FrameCrc(FFrame))),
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
  FHost.StatusText("");
  if (failed) return 1;
  if (sent == FImg.FEndPage - FImg.FStartPage)
    FHost.LogText("\r\nAll Pages flashed !!", clBlue);
  else
    FHost.LogText(FormatEx("\\n%d differential Pages flashed !!", sent), clBlue);
  FHost.ShowProgress(100);
  return 0;
}

void TTarvoLink::RequestCancel() {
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

std::string TTarvo::TellSkippedPages(const std::string& Since) {
  // The robot cannot be read back: what was skipped is what this computer sent last,
  // to whichever robot that was.
  const int skipped = FLink.FSkipped;
  const int pages = FImg.FEndPage - FImg.FStartPage;
  if (skipped >= pages)
    LogText(FormatEx("\\nNothing was sent: this computer assumes all %d pages on the robot since the last flash "
                     "from here (%s).",
                     pages, Since),
            clNavy);
  else
    LogText(FormatEx("\\n%d of %d pages were skipped: this computer assumes them on the robot since the last "
                     "flash from here (%s).",
                     skipped, pages, Since),
            clNavy);
  LogText("\r\nIf this is another robot, untick Differential Flashing and flash again.", clNavy);
  return FormatEx("TARVO ready to start, differential: %d %s skipped", skipped, skipped == 1 ? "page" : "pages");
}

void TTarvo::TellLongJump(const char* Jump, const std::string& Status) {
  // Still sent: a robot with a larger AVR may take it.
  LogText(FormatEx("\\nThis HEX file was built for a larger AVR: its first instruction is a %s, which TARVO's "
                   "ATmega8L does not have. Set MCU = atmega8 in the build configuration.",
                   Jump),
          clNavy);
  // First, so that a narrow status panel still shows it.
  StatusText(FormatEx("HEX built for a larger AVR (%s at 0)", Jump) + (Status.empty() ? std::string() : "; " + Status));
}

// ---- flash and file info

int TTarvo::DoFlash(const std::string& FileName, bool Differential) {
  if (!IsNonDirectory(FileName)) {
    LogText(FlashFileNotFoundText(FileName), clBlack);
    NoteFailure(frNoFile);
    return E_INVALIDARG;
  }
  FFileName = FileName;
  LogText("\r\nFlashing file " + FileName, clBlack);
  FLink.FCancel = 0;
  ShowProgress(0);
  PumpMessages();

  struct TCloser {
    TTarvo& t;
    ~TCloser() {
      ComCall("Flash", [&] { t.ClosePort(); });
    }
  } closer{*this};

  if (OpenPort() != 0) {
    LogText("\r\nCan't initialise COM Port !", clBlack);
    NoteFailure(FComPort == 0 ? frNoPort : frPortNotOpened);
    return 1;
  }
  LogText("\r\nBuilding RAM... ", clBlack);
  PumpMessages();
  // The file announced above, whatever the host asks about while this flash pumps.
  if (FImg.BuildImage(FileName, [this](std::string_view t, int32_t c) { LogText(t, c); }) != 0) {
    LogText("\r\nBuilding RAM failed !", clBlack);
    NoteFailure(frBadFile);
    return 1;
  }
  LogText("Bulding RAM OK", clBlack);
  LogText(FormatEx("\\nStart Page %d  End Page %d", FImg.FStartPage, FImg.FEndPage), clBlue);
  LogText(FormatEx(" will occupy %dBytes", FImg.FOccupied), clBlue);
  PumpMessages();
  ShowProgress(0);

  const char* longJump = LongJumpAtStart(FImg.FImage);
  if (!ConnectRobot(longJump)) return 1;
  LogText("\r\nFlashing Firmware", clBlack);
  PumpMessages();
  return SendImage(Differential, longJump);
}

bool TTarvo::ConnectRobot(const char* LongJump) {
  FLink.CheckTimings();
  int connected = 1;
  try {
    connected = FLink.Connect();
  } catch (const std::exception& e) {
    // A cable pulled during the greeting fails the port itself: the robot never answered.
    LogText(std::string("\r\n") + e.what(), clRed);
  }
  if (connected == 0) return true;
  LogText(FLink.FCancel ? std::string("\r\nUser terminated connecting!") : ConnectFailedText(), clBlack);
  if (LongJump) TellLongJump(LongJump, {});
  NoteFailure(FLink.FCancel ? frCancelledUnwritten : frNoAnswer);
  return false;
}

int TTarvo::SendImage(bool Differential, const char* LongJump) {
  int result = 1;
  bool sent = false;  // a fault after the end frame broke no transfer
  try {
    TLastImage last;
    bool haveLast = false;
    std::string since;
    const std::string path = LastImagePath();
    if (!path.empty()) {
      haveLast = ReadLastImage(path, last);
      if (haveLast) since = FileTimeText(path);
      if (since.empty()) since = "unknown";
      // Forgotten before the first frame: a transfer that breaks off leaves the robot
      // with pages that no file describes. A file that cannot be removed is not trusted.
      if (!RemoveFile(path)) haveLast = false;
    }
    if (FLink.SendAllPages(Differential && haveLast, last) != 0) {
      LogText("\r\nTARVO dead ?!?! (Firmware damaged try again!)", clBlack);
      if (FLink.FCancel) NoteFailure(frCancelled);
    } else {
      sent = true;
      WriteLastImage(path);
      result = 0;
      LogText("\r\nTARVO ready to start", clBlack);
      const std::string status = FLink.FSkipped > 0 ? TellSkippedPages(since) : std::string();
      if (LongJump)
        TellLongJump(LongJump, status.empty() ? std::string("TARVO ready to start") : status);
      else if (!status.empty())
        StatusText(status);
    }
    ShowProgress(0);
  } catch (const std::exception& e) {
    // A robot switched off or a cable pulled mid-transfer: the port itself fails.
    result = SendingFault(e.what());
  } catch (...) {
    result = SendingFault(nullptr);
  }
  if (result != 0 && !sent) NoteFailure(frTransferBroken);
  if (result != 0 && LongJump) TellLongJump(LongJump, {});
  return result;
}

int TTarvo::SendingFault(const char* Why) {
  ShowProgress(0);
  StatusText("");  // what SendAllPages would have cleared, had it ended
  if (Why) LogText(std::string("\r\n") + Why, clRed);
  LogText("\r\nSending pages fault!", clBlack);
  return 1;
}

std::string TTarvo::ConnectFailedText() const {
  return "\r\nConnect to TARVO failed!"
         "\r\nThings to try:"
         "\r\n- Is TARVO switched on, and are its batteries charged?"
         "\r\n- TARVO's bootloader listens only for a moment after power-on: switch TARVO on, or reset it, while "
         "the dots appear (a longer \"Connect timeout\" gives more time)."
         "\r\n- Is TARVO's cable on " +
         PortChoiceItem(FormatEx("COM%d", FComPort)) + "? \"Flash configuration...\" chooses the port.";
}

int TTarvo::DoFileInfo(const std::string& FileName) {
  if (!IsNonDirectory(FileName)) {
    LogText(FlashFileNotFoundText(FileName), clBlack);
    return E_INVALIDARG;
  }
  FFileName = FileName;
  // An image of its own: a flash that runs meanwhile keeps sending, and then vouching
  // for, the image of the file it announced.
  TTarvoImage info;
  info.BuildImage(FileName, [this](std::string_view t, int32_t c) { LogText(t, c); });
  LogText(FormatEx("\\nStats of %s", BaseNameOf(FileName)), clBlue);
  LogText(FormatEx("\\nStrart Page %d  End Page %d", info.FStartPage, info.FEndPage), clBlue);
  LogText(FormatEx(" occupies %dBytes", info.FOccupied), clBlue);
  return 0;
}

// ---- IFlashDriver: nothing escapes

int32_t TTarvo::Flash(BSTR FileName, uint8_t Differential) {
  if (FFlashing) {
    LogFault("Flash", "a flash is running already");
    return E_UNEXPECTED;
  }
  FFlashing = true;
  ForgetFailure();
  const int32_t result = Guarded("Flash", E_FAIL, [&] { return DoFlash(BstrToUtf8(FileName), Differential != 0); });
  FFlashing = false;
  return result;
}

int32_t TTarvo::Cancel() {
  RequestCancel();
  return 0;
}

void TTarvo::RequestCancel() { FLink.RequestCancel(); }

int32_t TTarvo::FileInfo(BSTR FileName) {
  return Guarded("FileInfo", E_FAIL, [&] { return DoFileInfo(BstrToUtf8(FileName)); });
}
