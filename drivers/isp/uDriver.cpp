/*
 * Provides the ISP flash driver: port, speed and verify settings exposed as driver params, and a
 * Flash run that connects an SPI bus on a serial or parallel port, logs the chip's signature, lock
 * and fuse bits, loads a .ucm or .hex image, writes it and, if set, verifies it through
 * TmCAtgeneric. The driver is also the programmer's IAvrEvent, passing its status and log lines on
 * to the host sink. FBusy marks a running flash: it refuses a second Flash, delays a port change,
 * turns Cancel into FCancelRequested, which the programmer polls, and lets the waiter pump
 * messages. NoteFailure records why a flash ended, and ForgetFailure clears that once the image is
 * written. The bus stays connected after a successful flash and is dropped after a failed one.
 */
#include "uDriver.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "FileUtil.h"
#include "WideString.h"
#include "uAvrMemFile.h"
#include "uKLTPorts.h"
#include "uKLTString.h"
#include "uSpiBus_parallel.h"
#include "uSpiBus_serial.h"

namespace {

const char* const kName = "ISP serial/parallel Flasher";
const char* const kDescription =
    "Select this driver to flash via serial or parallel dongle to the ISP interface of the CPU.\r\n"
    "The current implementation does not set FuseBits and/or LockBits!";

// Every item gets CR LF, the last one too, the same form as the literal Yes/No list.
std::string Lines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += s + "\r\n";
  return out;
}

// Returns the extension with its dot, lower-cased so that "A.HEX" matches ".hex". The cast to
// unsigned char keeps bytes above 127 valid for tolower.
std::string LowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Fills only the members left empty. The default bus factory makes an LPT bus for kind 1 and a COM
// bus for any other kind.
TIspEnvironment WithDefaults(TIspEnvironment Env) {
  if (!Env.Waiter) Env.Waiter = &SystemWaiter();
  if (!Env.Clock) Env.Clock = &SystemClock();
  if (!Env.MakeBus)
    Env.MakeBus = [](int Kind, int Number, IWaiter& Waiter) -> std::unique_ptr<TSpiBusBase> {
      if (Kind == 1) return std::make_unique<TSpiBus_LPT>(Number, Waiter);
      return std::make_unique<TSpiBus_COM>(Number, Waiter);
    };
  return Env;
}

}  // namespace

// FWaiter dereferences FEnv's waiter and clock, so FEnv must already hold WithDefaults' result.
// Members are built in declaration order, not in list order. The waiter calls PumpWhileBusy every
// kPumpEveryMs.
TFlashDriver::TFlashDriver(TIspEnvironment Env)
    : TFlashDriverBase(kName, kDescription, fcCancel),
      FEnv(WithDefaults(std::move(Env))),
      FWaiter(*FEnv.Waiter, *FEnv.Clock, [this] { PumpWhileBusy(); }, kPumpEveryMs) {

  TDriverParam port;
  port.Key = "PortName";
  port.Store = TDriverParam::psStr;
  port.GetStr = [this] { return FPortName; };
  port.SetStr = [this](const std::string& v) { FPortName = v; };
  port.Kind = ekList;
  port.Caption = "Port Name";
  port.Hint =
      "Select port where dongle is connected.\r\n"
      "If an expected available port is not listed here, check if another program is using it!";
  // The chosen port stays listed while something else holds it.
  port.Items = [this] { return Lines(PortChoiceList(true, FPortName)); };
  port.Selected = [this] { return FPortName.empty() ? std::string() : PortChoiceItem(FPortName); };
  // The list text is turned back into a port name and goes through SetPortName, so choosing a port
  // also tests it.
  port.Apply = [this](const TConfigElem& e) { SetPortName(PortChoiceName(BstrToUtf8(e.Selected))); };

  TDriverParam speed;
  speed.Key = "Speed";
  speed.Store = TDriverParam::psInt;
  speed.DefaultInt = sdNormal;
  speed.GetInt = [this] { return static_cast<int32_t>(FSpeed); };
  // A stored speed the bus does not have falls back to the default.
  speed.SetInt = [this](int32_t v) { FSpeed = v >= 0 && v < kSpiSpeedCount ? static_cast<uint8_t>(v) : uint8_t(sdNormal); };
  speed.Kind = ekList;
  speed.Caption = "Overdrive";
  speed.Hint = "Set overdrive level of transmission. (: yes, this means tuning... :) ";
  speed.Items = [] { return Lines({SpiSpeedNames, SpiSpeedNames + kSpiSpeedCount}); };
  speed.Selected = [this] { return std::string(SpiSpeedNames[FSpeed < kSpiSpeedCount ? FSpeed : uint8_t(sdNormal)]); };
  speed.Apply = [this](const TConfigElem& e) {
    // Positions outside the speed list leave FSpeed as it was.
    int pos = ListPosition(e);
    if (pos >= 0 && pos < kSpiSpeedCount) FSpeed = static_cast<uint8_t>(pos);
  };

  TDriverParam verify;
  verify.Key = "Verify";
  verify.Store = TDriverParam::psInt;
  verify.DefaultInt = 1;
  verify.GetInt = [this] { return FVerify ? 1 : 0; };
  verify.SetInt = [this](int32_t v) { FVerify = v != 0; };
  verify.Kind = ekList;
  verify.Caption = "Verify";
  verify.Hint = "Verify flash after write?";
  verify.Items = [] { return std::string("Yes\r\nNo\r\n"); };
  verify.Selected = [this] { return std::string(FVerify ? "Yes" : "No"); };
  verify.Apply = [this](const TConfigElem& e) {
    int pos = ListPosition(e);
    // Position 0 is "Yes". Any position other than 0 or 1 is ignored.
    if (pos == 0 || pos == 1) FVerify = pos == 0;
  };

  // The port is param 0, which is why GetParam refreshes the port lists for index 0.
  SetParams({std::move(port), std::move(speed),
             DescriptionParam(std::string("<font name=\"MS Sans Serif\" size=\"10pt\"><font color=\"#808000\">") + kName +
                              "</font><br>" + kDescription + "</font>"),
             std::move(verify)});
}

TFlashDriver::~TFlashDriver() { DisconnectBus(); }

void* TFlashDriver::QueryOther(const GUID& riid) {
  if (riid == IID_IAvrEvent) return static_cast<IAvrEvent*>(this);
  return nullptr;
}

// ---- settings

int32_t TFlashDriver::GetParam(int32_t Index, TConfigElem* Elem) {
  // Run before the base reads param 0, so newly plugged ports are listed.
  if (Index == 0) ComCall("GetParam", [] { RefreshPortLists(); });
  if ((Index == 4 || Index == 5) && Elem) Elem->Kind = ekNone;
  return TFlashDriverBase::GetParam(Index, Elem);
}

// Connecting and disconnecting at once only tests the port and logs the result; no bus is kept.
void TFlashDriver::SetPortName(const std::string& Name) {
  FPortName = Name;
  // During a flash the bus belongs to it; the new port applies from the next one.
  if (FBusy) return;
  DisconnectBus();
  ConnectBus();
  DisconnectBus();
}

// ---- IAvrEvent

void TFlashDriver::Progress(int32_t Percent) {
  // Each event runs under ComCall with its name. A null text becomes empty text, and without a
  // sink the event is dropped.
  ComCall("Progress", [&] { DoProgress(Percent); });
}
void TFlashDriver::Status(const char16_t* Text) {
  ComCall("Status", [&] {
    if (FSink) FSink->Status(WideString(std::u16string_view(Text ? Text : u"")).Get());
  });
}
void TFlashDriver::Log(const char16_t* Text, int32_t Color) {
  ComCall("Log", [&] {
    if (FSink) FSink->Log(WideString(std::u16string_view(Text ? Text : u"")).Get(), Color);
  });
}
void TFlashDriver::ProcessMessages() {
  ComCall("ProcessMessages", [&] { DoProcessMessages(); });
}

// Only a flash guards against what the host may call from its events; the connection
// test of a port choice runs inside the host's own dialog, which must not be re-entered.
void TFlashDriver::PumpWhileBusy() {
  if (FBusy) DoProcessMessages();
}

// ---- IFlashDriver

int32_t TFlashDriver::Cancel() {
  // Outside a flash, Cancel does nothing and still returns 0.
  if (FBusy) FCancelRequested = true;
  return 0;
}

int32_t TFlashDriver::FileInfo(BSTR FileName) {
  return Guarded("FileInfo", E_UNEXPECTED, [&]() -> int32_t {
    const std::string name = BstrToUtf8(FileName);
    // 0 for a regular file. Anything else is logged and gives E_INVALIDARG.
    if (IsRegularFile(name)) return 0;
    DoLog(FlashFileNotFoundText(name), clBlack);
    return E_INVALIDARG;
  });
}

int32_t TFlashDriver::Flash(BSTR FileName, uint8_t) {
  // A flash started from the message pump of a running one would share its bus.
  if (FBusy) return E_UNEXPECTED;
  ComPtr<IFlashDriver> self(this);  // a host that lets go meanwhile does not free us under the run
  FBusy = true;
  FCancelRequested = false;
  ForgetFailure();
  FWaiter.Restart();
  // Guarded turns whatever DoFlash throws into E_FAIL.
  int32_t r = Guarded("Flash", E_FAIL, [&] { return DoFlash(BstrToUtf8(FileName)); });
  // A written chip keeps its bus until the next flash or port choice. A flash that did
  // not get there lets the port go, so the terminal can look at what is behind it.
  if (r != 0) GuardedVoid("Flash", [&] { DisconnectBus(); });
  // FCancelRequested is cleared again, so a Cancel that arrives after the run cannot stop the next
  // one.
  FBusy = false;
  FCancelRequested = false;
  return r;
}

int TFlashDriver::DoFlash(const std::string& FileName) {
  // Dropping the bus first makes the new connection use the current port and speed. ConnectBus
  // would otherwise return 1 for the old bus.
  DisconnectBus();
  // Without a bus the chip steps fail later, silently: the cause is told here.
  if (const int connected = ConnectBus(); !FBus)
    NoteFailure(connected == kSpiErrNotOpen ? frPortNotOpened
                : PortKind(FPortName) == 0  ? frNoPort
                                            : frNone);
  if (StoppedByCancel()) return E_FAIL;
  DoLog("\r\nµC Infos:", clBlack);
  DoLog("\r\n=========\r\n", clBlack);
  LogCpuInfo();
  if (StoppedByCancel()) return E_FAIL;
  if (LoadImage(FileName) != 0) return E_FAIL;
  if (WriteImage() != 0) return E_FAIL;
  // Written: what the chip steps before met did not keep the program off the chip.
  ForgetFailure();
  // Verifying is skipped when it is switched off.
  if (FVerify && VerifyImage() != 0) return E_FAIL;
  return 0;
}

bool TFlashDriver::StoppedByCancel() {
  if (!FCancelRequested) return false;
  DoLog("Cancel !\r\n", clRed);
  // What the search met before the Break is not why the flash ended.
  ForgetFailure();
  // Callers return E_FAIL when this is true.
  NoteFailure(frCancelledUnwritten);
  return true;
}

// ---- the bus

int TFlashDriver::ConnectBus() {
  // 1 means a bus was already there; 0 means it was connected now.
  if (FBus) return 1;
  int kind = PortKind(FPortName);
  if (kind == 0 && !FPortName.empty()) {
    RefreshPortLists();  // a port plugged in since the lists were made
    kind = PortKind(FPortName);
  }
  // Only the low 8 bits of the port number go to the bus.
  const int number = PortNumber(FPortName) & 0xFF;
  int result = E_FAIL;
  if (kind != 0) {
    // The bus gets FWaiter, so its waits pump messages during a flash.
    FBus = FEnv.MakeBus(kind, number, FWaiter);
    if (FBus) {
      FBus->SetSpeed(FSpeed);
      result = FBus->Connect();
    }
  }
  if (result == 0) {
    DoLog("Connected and Ready.\r\n", clGreen);
    return 0;
  }
  std::string text;
  // ErrorText returns 0 when it knows the code.
  if (FBus && TSpiBusBase::ErrorText(result, text) == 0) {
    DoLog("Error: " + text + "\r\n", clRed);
    if (!FBus->OpenError().empty()) DoLog(FBus->OpenError() + "\r\n", clRed);
  } else if (kind != 0) {
    DoLog("Unknown error occoured!\r\n", clRed);
  } else {
    DoLog("Error: No port selected!\r\n", clRed);
  }
  // On kSpiErrNoDongle the bus object is kept although Connect failed; any other failure drops it.
  if (result != kSpiErrNoDongle) FBus.reset();
  return result;
}

void TFlashDriver::DisconnectBus() { FBus.reset(); }

// ---- chip steps

std::unique_ptr<TmCAtgeneric> TFlashDriver::NewProgrammer() {
  // The programmer holds the raw bus pointer, so the bus must not be reset while it lives. This is
  // why SetPortName does nothing while FBusy is set.
  auto prog = std::make_unique<TmCAtgeneric>(FBus.get(), *FEnv.Clock);
  prog->SetCancelCheck([this] { return FCancelRequested; });
  return prog;
}

bool TFlashDriver::LoadDatabase(TmCAtgeneric& Prog) {
  std::string err;
  // An empty DatabasePath loads the default database.
  int code = FEnv.DatabasePath.empty() ? Prog.LoadSignatureDB(err) : Prog.LoadSignatureDB(FEnv.DatabasePath, err);
  if (code == 0) return true;
  DoLog("Could not initialize interface class(" + err + ")\r\n", clRed);
  std::string text;
  if (TmCAtgeneric::ErrorText(code, text) == 0)
    DoLog(text + "\r\n", clRed);
  else
    DoLog(FormatEx("Unknown error 0x%0.8x!\r\n", static_cast<uint32_t>(code)), clRed);
  return false;
}

void TFlashDriver::LogCpuInfo() {
  if (!FBus) return;
  auto prog = NewProgrammer();
  if (!LoadDatabase(*prog)) return;
  // E_ABORT means the search was broken off by Cancel. LeaveProgMode is still called, as it is on
  // every path after EnterProgMode.
  if (prog->EnterProgMode() == E_ABORT) {
    prog->LeaveProgMode();
    return;
  }
  TAvrSignature sig{};
  // A chip whose signature cannot be read, or that is not known, is not written either:
  // this is why, when the write step fails.
  if (prog->ReadSignature(sig) != 0) {
    DoLog("Error reading signature!\r\n", clRed);
    NoteFailure(frNoAnswer);
  } else {
    const TAvrCpuDatabase& db = *prog->Database();
    DoLog(FormatEx("Signature: 0x%0.2x:%0.2x:%0.2x:%0.2x\r\n", sig[0], sig[1], sig[2], sig[3]), clBlue);
    DoLog(" - CPU name: " + db.DescribeCpu(sig) + "\r\n", clBlue);
    const TAvrSigType* cpu = db.FindCpu(sig);
    uint8_t locks = 0;
    uint32_t fuses = 0;
    if (!cpu) {
      DoLog("Could not identify this µC!\r\n", clRed);
      NoteFailure(frUnknownChip);
    } else if (prog->ReadLockBits(locks) != 0) {
      DoLog("Error reading lock bits!\r\n", clRed);
    } else {
      DoLog(FormatEx("Lock bits: 0x%0.2x\r\n", locks), clBlue);
      DoLog(" - " + LockBitsText(cpu, locks) + "\r\n", clBlue);
      if (prog->ReadFuseBits(fuses) != 0) {
        DoLog("Error reading fuse bits!\r\n", clRed);
      } else {
        DoLog(FormatEx("Fuse bits: 0x%0.8x\r\n", fuses), clBlue);
        DoLog(" - " + FuseBitsText(cpu, fuses) + "\r\n", clBlue);
      }
    }
  }
  prog->LeaveProgMode();
}

int TFlashDriver::LoadImage(const std::string& FileName) {
  if (!IsRegularFile(FileName)) {
    DoLog("Invalid file name!\r\n", clRed);
    NoteFailure(frNoFile);
    return E_INVALIDARG;
  }
  const std::string ext = LowerExtension(FileName);
  ComPtr<IuCMemFile> file;
  // Only .ucm and .hex make a file; any other extension leaves it null.
  if (ext == ".ucm")
    NewBinFile(file.Put());
  else if (ext == ".hex")
    NewHexFile(file.Put());
  if (!file) {
    DoLog("Unknown file format!\r\n", clRed);
    NoteFailure(frBadFile);
    return E_INVALIDARG;
  }
  // A failed load returns before FImage is touched, so the previous image stays.
  if (file->LoadFromFile(Utf8ToUtf16(FileName).c_str()) != 0) {
    DoLog("Error loading file!\r\n", clRed);
    NoteFailure(frBadFile);
    return E_FAIL;
  }
  FImage = nullptr;
  FImage = file.As<IuCMemStream>();
  if (!FImage) {
    DoLog("Error retreiving stream interface!\r\n", clRed);
    NoteFailure(frBadFile);
    return E_FAIL;
  }
  int32_t size = 0;
  FImage->GetSize(&size);
  // The path is shortened for the log line.
  DoLog(FormatEx("Loaded %s; %dbytes\r\n", ShortenMiddle(FileName, 50, 3), size), clGreen);
  return 0;
}

int TFlashDriver::WriteImage() { return ChipRun(true); }
int TFlashDriver::VerifyImage() { return ChipRun(false); }

TFlashFailureKind TFlashDriver::ChipRunFailure(bool Write, int Code) {
  // A failed compare is always frVerifyFailed, whatever its code.
  if (!Write) return frVerifyFailed;
  switch (Code) {
    // Found before the first page goes.
    case AVR_E_TOOBIG: return frBadFile;
    case AVR_E_IDENTIFY: return frUnknownChip;
    case AVR_E_NOBUS:
    case AVR_E_NOSIZES: return frNone;
    default: return frTransferBroken;
  }
}

int TFlashDriver::ChipRun(bool Write) {
  // No log here: DoFlash already noted why there is no bus.
  if (!FBus) return E_NOINTERFACE;
  if (!FImage) {
    DoLog("Load a file first!\r\n", clRed);
    return E_UNEXPECTED;
  }
  auto prog = NewProgrammer();
  prog->SetEvents(static_cast<IAvrEvent*>(this), true);
  int result = 0;
  if (!LoadDatabase(*prog)) {
    result = E_UNEXPECTED;
  } else if (prog->EnterProgMode() == E_ABORT && Write) {
    // Broken off while looking for the chip: nothing was sent to it yet.
    prog->LeaveProgMode();
    StoppedByCancel();
    result = E_FAIL;
  } else {
    int32_t failAddr = -1;
    int code = E_ABORT;  // a verify broken off before it began
    // A write is always started here, and stops through the programmer's cancel check. A verify is
    // not begun once cancel is set.
    if (Write || !FCancelRequested) {
      int32_t size = 0;
      FImage->GetSize(&size);
      DoLog(FormatEx(Write ? "Writing %d bytes...\r\n" : "Comparing %d bytes...\r\n", size), clGreen);
      code = Write ? prog->WriteFlash(FImage.Get(), failAddr) : prog->VerifyFlash(FImage.Get(), failAddr);
    }
    std::string text;
    if (code == E_ABORT) {
      DoLog("Cancel !\r\n", clRed);
      NoteFailure(frCancelled);
      result = E_FAIL;
    } else if (code != 0) {
      if (TmCAtgeneric::ErrorText(code, text) == 0)
        DoLog(FormatEx(text + "(at address 0x%0.8x)\r\n", failAddr), clRed);
      else
        DoLog(FormatEx("Unknown error 0x%0.8x (at address 0x%0.8x)\r\n", static_cast<uint32_t>(code), failAddr), clRed);
      // For example, AVR_E_TOOBIG on a write is recorded as frBadFile.
      NoteFailure(ChipRunFailure(Write, code));
      result = E_FAIL;
    } else if (!Write) {
      DoLog("Meta stream and flash is equal.\r\n", clBlue);
    }
    prog->LeaveProgMode();
  }
  // The status line is cleared after every run, whatever its result.
  DoStatus("");
  return result;
}
