// The ISP flash driver: writes an Intel HEX or raw image into an AVR's flash through a
// serial or parallel ISP dongle, and tells the host every step in coloured log lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Clock.h"
#include "uAVR_at90.h"
#include "uAvrMemFile_TLB.h"
#include "uAvr_base_TLB.h"
#include "uFlashDriverBase.h"
#include "uSpiBus_base.h"

// What the driver works with; the defaults are the real ports, waits and database.
struct TIspEnvironment {
  // Kind 1 LPT, 2 COM, 3 other serial; Number the port's number; the bus waits on Waiter.
  std::function<std::unique_ptr<TSpiBusBase>(int Kind, int Number, IWaiter& Waiter)> MakeBus;
  IWaiter* Waiter = nullptr;
  IClock* Clock = nullptr;
  std::string DatabasePath;  // empty: "CpuSignatures.xml" beside the plug-in
};

class TFlashDriver : public TFlashDriverBase, public IAvrEvent {
 public:
  explicit TFlashDriver(TIspEnvironment Env = {});

  // IUnknown, shared by both faces
  HRESULT QueryInterface(const GUID& riid, void** ppv) override { return TFlashDriverBase::QueryInterface(riid, ppv); }
  uint32_t AddRef() override { return TFlashDriverBase::AddRef(); }
  uint32_t Release() override { return TFlashDriverBase::Release(); }

  // IFlashDriver
  int32_t Flash(BSTR FileName, uint8_t Differential) override;
  int32_t Cancel() override;
  int32_t FileInfo(BSTR FileName) override;
  int32_t GetParam(int32_t Index, TConfigElem* Elem) override;

  // IAvrEvent
  void Progress(int32_t Percent) override;
  void Status(const char16_t* Text) override;
  void Log(const char16_t* Text, int32_t Color) override;
  void ProcessMessages() override;

  const std::string& PortName() const { return FPortName; }
  uint8_t Speed() const { return FSpeed; }
  bool VerifyOn() const { return FVerify; }
  bool Connected() const { return FBus != nullptr; }
  bool Busy() const { return FBusy; }

 protected:
  ~TFlashDriver() override;
  void* QueryOther(const GUID& riid) override;

 private:
  int DoFlash(const std::string& FileName);
  int ConnectBus();
  void DisconnectBus();
  void LogCpuInfo();
  int LoadImage(const std::string& FileName);
  int WriteImage();
  int VerifyImage();
  int ChipRun(bool Write);
  // The failure's kind after WriteFlash or VerifyFlash failed with Code.
  static TFlashFailureKind ChipRunFailure(bool Write, int Code);
  std::unique_ptr<TmCAtgeneric> NewProgrammer();
  bool LoadDatabase(TmCAtgeneric& Prog);
  void SetPortName(const std::string& Name);

  void DoLog(const std::string& Text, int32_t Color) { LogText(Text, Color); }
  void DoStatus(const std::string& Text) { StatusText(Text); }
  void DoProgress(int32_t Percent) { ShowProgress(Percent); }
  void DoProcessMessages() { PumpMessages(); }

  // During a flash the host's window handles its events at least this often, also
  // while the bus waits for a chip that never answers.
  static constexpr int64_t kPumpEveryMs = 20;
  void PumpWhileBusy();
  // After a Cancel: the red line, and the flash ends unwritten.
  bool StoppedByCancel();

  bool FCancelRequested = false;
  std::string FPortName;
  uint8_t FSpeed = sdFastest;
  bool FVerify = true;
  bool FBusy = false;
  ComPtr<IuCMemStream> FImage;
  std::unique_ptr<TSpiBusBase> FBus;
  // FHostSink is the base's FSink.
  TIspEnvironment FEnv;
  TPumpingWaiter FWaiter;  // what every bus waits on
};
