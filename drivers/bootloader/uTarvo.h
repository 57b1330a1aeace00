// The standard flash driver: flashes the robot's ATmega8L through the serial bootloader
// it runs after power-on (greeting, 64-byte page frames with CRC-16, end frame).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Clock.h"
#include "ComBase.h"
#include "SerialPort.h"
#include "uFlashDriver.h"
#include "uTarvoFrame.h"
#include "uTarvoImage.h"

// FirstPortName kinds
inline constexpr int pkLpt = 1;
inline constexpr int pkCom = 2;
inline constexpr int pkOther = 3;

// Name := the name part of the first line of the LPT (1), COM (2) or other serial (3)
// port list, unchanged when that list is empty; any other kind empties it.
void FirstPortName(int Kind, std::string& Name);

class TTarvo : public TComObject<IFlashDriver> {
 public:
  // The termios port and the system clock.
  TTarvo();
  // For tests: any port, any clock (which must outlive the object).
  TTarvo(std::unique_ptr<ISerialPort> Port, IClock& Clock);

  // IFlashDriver
  int32_t Advise(IUnknown* Sink, uint8_t Connect) override;
  void GetName(BSTR* Result) override;
  void GetDescription(BSTR* Result) override;
  void GetFileName(BSTR* Result) override;
  int32_t GetCapabilities() override;
  int32_t Flash(BSTR FileName, uint8_t Differential) override;
  int32_t Cancel() override;
  int32_t FileInfo(BSTR FileName) override;
  void LoadConfig() override;
  void SaveConfig() override;
  int32_t GetParamCount(int32_t* Count) override;
  int32_t GetParam(int32_t Index, TConfigElem* Elem) override;
  int32_t SetParam(const TConfigElem* Elem) override;

  int32_t ComPort() const { return FComPort; }

 protected:
  ~TTarvo() override;

 private:
  int DoFlash(const std::string& FileName, bool Differential);
  int DoFileInfo(const std::string& FileName);
  int Connect();
  int SendPage(int Page, const uint8_t* Frame);
  int SendAllPages(bool Differential, const tarvo::TLastImage& Last);
  void RequestCancel();
  void SetComPort(int32_t Port);
  int32_t OpenPort();
  int32_t ClosePort();
  void ClearRx(bool Drain);
  void Wait(int32_t Ms, bool Show);
  void AwaitInput(size_t Waiting);
  std::string LastImagePath();
  void WriteLastImage(const std::string& Path);
  int32_t EffectiveTimeoutConnect() const;
  void CheckTimings();

  void LogText(std::string_view Text, int32_t Color);
  void StatusText(std::string_view Text);
  void ShowProgress(int32_t Percent);
  void PumpMessages();
  // A red line for what escaped; the boundary's last word.
  void LogFault(const char* Where, const char* What);

  std::unique_ptr<ISerialPort> FComm;
  IClock& FClock;
  tarvo::TTarvoImage FImg;  // FImage, FStartPage, FEndPage, FOccupied
  std::string FFileName;
  int32_t FComPort = 0;
  int32_t FTimeoutConnect = 10000;
  int32_t FTimeoutFlash = 10000;
  int32_t FMaxRetries = 6;
  int32_t FPageFlashDelay = 200;
  int32_t FDebugLevel = 0;
  uint8_t FCancel = 0;
  uint8_t FConnecting = 0;
  uint8_t FSending = 0;
  bool FFlashing = false;
  char FRxBuf[256] = {};
  uint8_t FFrame[tarvo::kFrameSize] = {};
  ComPtr<IFlashDriverEvents> FSink;
};
