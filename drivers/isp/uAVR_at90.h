// The AVR serial programming instruction set over the dongle's bus: programming mode,
// signature, lock and fuse bits, erase, page writes, and a whole image written to or
// compared with the chip's flash.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Clock.h"
#include "ComBase.h"
#include "uAVR_base.h"
#include "uLogColors.h"
#include "uAvrMemFile_TLB.h"
#include "uAvr_base_TLB.h"
#include "uSpiBus_base.h"

inline constexpr int AVR_E_NOBUS = 36880;
inline constexpr int AVR_E_IDENTIFY = 36881;
inline constexpr int AVR_E_NOSIZES = 36897;
inline constexpr int AVR_E_METAREAD = 36898;
inline constexpr int AVR_E_METAWRITE = 36899;
inline constexpr int AVR_E_TOOBIG = 36900;
inline constexpr int AVR_E_FLASHWRITE = 36901;
inline constexpr int AVR_E_FLASHREAD = 36902;
inline constexpr int AVR_E_NOTEQUAL = 36903;
inline constexpr int AVR_E_PAGELOAD = 36904;

// The instruction table: the first two bytes of each entry are sent as they stand.
enum TIspInstruction : uint8_t {
  isProgEnable, isChipErase, isReadProgHigh, isReadProgLow, isLoadPageHigh, isLoadPageLow,
  isWritePage, isReadEeprom, isWriteEeprom, isReadLock, isWriteLock, isReadSignature,
  isWriteFuse, isWriteFuseHigh, isWriteFuseExt, isReadFuse, isReadFuseHigh, isReadFuseExt,
  isReadCalibration,
};
extern const uint8_t IspInstructionTable[19][4];

class TmCAtgeneric {
 public:
  // The bus is not owned; the clock times the byte rates.
  explicit TmCAtgeneric(TSpiBusBase* Bus, IClock& Clock = SystemClock());
  ~TmCAtgeneric();
  TmCAtgeneric(const TmCAtgeneric&) = delete;
  TmCAtgeneric& operator=(const TmCAtgeneric&) = delete;

  HRESULT SetEvents(IUnknown* Sink, bool Connect);
  // Asked after every message pump of writing and verifying, and between the tries of
  // EnterProgMode: true stops the run with E_ABORT.
  void SetCancelCheck(std::function<bool()> Check) { FCancelCheck = std::move(Check); }

  // "CpuSignatures.xml" beside the plug-in library.
  int LoadSignatureDB(std::string& ErrText);
  int LoadSignatureDB(const std::string& FileName, std::string& ErrText);
  static std::string SignatureDBPath();
  // A database loaded elsewhere (tests build their own records).
  void UseDatabase(PAvrCpuDatabase Db) {
    FDb = std::move(Db);
    FCpu = nullptr;
  }

  int EnterProgMode();  // 0 in step, 1 when nothing echoed, E_ABORT when cancelled
  int LeaveProgMode();
  int ChipErase();
  int ReadSignatureByte(int Index, uint8_t& B);
  int ReadSignature(TAvrSignature& Signature);
  bool Identify(bool Force);
  int ReadProgramWord(uint32_t WordAddr, uint16_t& W);
  int LoadPageWord(uint32_t WordAddr, uint16_t Data);
  int WritePage(uint32_t WordAddr, const uint16_t* Expected);
  int ReadLockBits(uint8_t& Locks);
  int ReadFuseBits(uint32_t& Fuses);
  int WriteFlash(IuCMemStream* Image, int32_t& FailAddr);
  int VerifyFlash(IuCMemStream* Image, int32_t& FailAddr);
  static int ErrorText(int Code, std::string& Text);

  const TAvrSignature& Signature() const { return FSignature; }
  const TAvrSigType* Cpu() const { return FCpu; }
  const TAvrCpuDatabase* Database() const { return FDb.get(); }
  int32_t WriteDelay() const;  // the page write's wait for this chip, ms
  int32_t EraseDelay() const;

  int32_t FEraseDelay = 30;
  int32_t FWriteDelay = 10;

 private:
  void Send(TIspInstruction Op, uint8_t B3, uint8_t B4);
  uint8_t Query(TIspInstruction Op, uint8_t B3);
  void SetExtendedAddress(uint32_t WordAddr);
  bool ProgEnableTry(int ExtraClocks);
  void ShortResetPulse();
  bool Pump();  // false when a cancel is asked for
  bool Cancelled() const { return FCancelCheck && FCancelCheck(); }
  void DoLog(const std::string& Text, int32_t Color);
  void DoStatus(const std::string& Text);
  void DoProgress(int32_t Percent);
  int64_t ElapsedMs(int64_t Since) const;

  ComPtr<IAvrEvent> FEvents;
  TSpiBusBase* FBus;
  IClock& FClock;
  TAvrSignature FSignature{};
  const TAvrSigType* FCpu = nullptr;
  PAvrCpuDatabase FDb;
  int FExtAddr = -1;  // the extended address byte the chip holds, -1 unknown
  uint8_t FRetrySpeedTable[3] = {sdNormal, sdNormal, sdSlowest};
  std::function<bool()> FCancelCheck;
};
