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
#include "uFlashDriverBase.h"
#include "uTarvoFrame.h"
#include "uTarvoImage.h"

// FirstPortName kinds
inline constexpr int pkLpt = 1;
inline constexpr int pkCom = 2;
inline constexpr int pkOther = 3;

// Name := the name part of the first line of the LPT (1), COM (2) or other serial (3)
// port list, unchanged when that list is empty; any other kind empties it.
void FirstPortName(int Kind, std::string& Name);

// What the protocol needs of the driver around it: its messages to the host.
struct ITarvoHost {
  virtual void LogText(std::string_view Text, int32_t Color) = 0;
  virtual void StatusText(std::string_view Text) = 0;
  virtual void ShowProgress(int32_t Percent) = 0;
  virtual void PumpMessages() = 0;

 protected:
  ~ITarvoHost() = default;
};

// The driver's settings that the protocol reads.
struct TTarvoTimings {
  int32_t FTimeoutConnect = 10000;
  int32_t FTimeoutFlash = 10000;
  int32_t FMaxRetries = 6;
  int32_t FPageFlashDelay = 200;
  int32_t FDebugLevel = 0;
};

// The bootloader protocol on an open port: the greeting, the page frames with their
// retries, the end frame. It runs without the plug-in's COM face, so tests drive it on
// a fake port directly.
class TTarvoLink {
 public:
  TTarvoLink(ISerialPort& Comm, IClock& Clock, ITarvoHost& Host, const TTarvoTimings& Timings,
             const tarvo::TTarvoImage& Img);
  TTarvoLink(const TTarvoLink&) = delete;
  TTarvoLink& operator=(const TTarvoLink&) = delete;

  int Connect();
  int SendPage(int Page, const uint8_t* Frame);
  int SendAllPages(bool Differential, const tarvo::TLastImage& Last);
  void Wait(int32_t Ms, bool Show);
  void RequestCancel();
  // Logs the settings that cannot work as they are and what is used instead.
  void CheckTimings();

  uint8_t FCancel = 0;
  uint8_t FConnecting = 0;
  int FSkipped = 0;  // pages the last SendAllPages left out as unchanged
  uint8_t FSending = 0;
  char FRxBuf[256] = {};
  uint8_t FFrame[tarvo::kFrameSize] = {};

 private:
  void ClearRx(bool Drain);
  void AwaitInput(size_t Waiting);
  int32_t EffectiveTimeoutConnect() const;

  ISerialPort& FComm;
  IClock& FClock;
  ITarvoHost& FHost;
  const TTarvoTimings& FTimings;
  const tarvo::TTarvoImage& FImg;
};

class TTarvo : public TFlashDriverBase, public TTarvoTimings, private ITarvoHost {
 public:
  // The termios port and the system clock.
  TTarvo();
  // For tests: any port, any clock (which must outlive the object).
  TTarvo(std::unique_ptr<ISerialPort> Port, IClock& Clock);

  // IFlashDriver, beyond what the base does
  int32_t Flash(BSTR FileName, uint8_t Differential) override;
  int32_t Cancel() override;
  int32_t FileInfo(BSTR FileName) override;

  int32_t ComPort() const { return FComPort; }

 protected:
  ~TTarvo() override;

 private:
  int DoFlash(const std::string& FileName, bool Differential);
  // The greeting; false after the log of why it failed, and the failure noted.
  bool ConnectRobot(const char* LongJump);
  // The image to the robot, its pages that the last image vouches for left out when
  // Differential; the flash's result. LongJump as LongJumpAtStart tells it.
  int SendImage(bool Differential, const char* LongJump);
  int DoFileInfo(const std::string& FileName);
  // The log text of a handshake that timed out: what the user can try.
  std::string ConnectFailedText() const;
  // The log after a transfer that failed with an exception (Why its text, or null);
  // returns the flash's result.
  int SendingFault(const char* Why);
  void RequestCancel();
  void SetComPort(int32_t Port);
  int32_t OpenPort();
  int32_t ClosePort();
  std::string LastImagePath();
  void WriteLastImage(const std::string& Path);
  // The warning after a flash that left pages out; Since is when the last image was
  // written. Returns the status line's text.
  std::string TellSkippedPages(const std::string& Since);
  // The warning after a flash of a file built for an AVR with more than 8 KB (Jump is
  // its first instruction); Status, the text the status line was to show, follows the
  // short form.
  void TellLongJump(const char* Jump, const std::string& Status);

  // ITarvoHost: the base's call-backs
  void LogText(std::string_view Text, int32_t Color) override { TFlashDriverBase::LogText(Text, Color); }
  void StatusText(std::string_view Text) override { TFlashDriverBase::StatusText(Text); }
  void ShowProgress(int32_t Percent) override { TFlashDriverBase::ShowProgress(Percent); }
  void PumpMessages() override { TFlashDriverBase::PumpMessages(); }

  std::unique_ptr<ISerialPort> FComm;
  IClock& FClock;
  // FImage, FStartPage, FEndPage, FOccupied of the flash; only Flash builds it.
  tarvo::TTarvoImage FImg;
  std::string FFileName;
  int32_t FComPort = 0;
  bool FFlashing = false;
  std::string FSelectedItem;  // the list line of FComPort, made with the list
  TTarvoLink FLink;
};
