// What the ISP driver knows about AVR chips: the CPU types, the records of the CPU
// signature database "CpuSignatures.xml", its loading, the lookup of a chip by its
// signature and the texts built from it.
//
// A load returns a database object that owns its tables; a record that FindCpu hands
// out lives as long as that object.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ComBase.h"

enum TeAvrCpuType : uint8_t {
  actUnknown, actAT90S1200, actAT90S2313, actAT90S4414, actAT90S8515, actATmega603, actATmega103,
  actAT90S2323, actAT90S2343, actAT90S4434, actAT90S8535, actAT90S2333, actAT90S4433, actAT90S8534,
  actATmega8, actATmega8515, actATmega8535, actATmega161, actATmega163, actATmega16, actATmega162,
  actATmega169, actATmega323, actATmega32, actATmega128, actATmega64, actATtiny10, actATtiny11,
  actATtiny12, actATtiny13, actATtiny15, actATtiny22, actATtiny26, actATtiny28, actATtiny2313,
  actATtiny25, actATtiny45, actATtiny85, actATtiny261, actATtiny461, actATtiny861, actATmega48,
  actATmega88, actATmega168, actATmega164, actATmega324, actATmega644, actAT90CAN32, actAT90CAN64,
  actAT90CAN128, actATmega640, actATmega1280, actATmega1281, actATmega2560, actATmega2561,
  actAT90S0000,
};
inline constexpr int kAvrCpuTypeCount = 56;
// The type byte of a record whose "CpuType" names no member.
inline constexpr uint8_t kAvrCpuTypeNone = 255;

// The member's name ("actATmega8"), empty for a value outside the enumeration.
std::string_view CpuTypeName(int Type);
// The member of that name (exact), -1 when there is none.
int CpuTypeFromName(std::string_view Name);

// One entry of an enumeration list ("LocksEnum", "FusesEnum").
struct TAbbrevMapEntry {
  std::string Name;
  std::string Value;
};

// One lock or fuse bit; an undescribed bit has an empty name, Bit -1 and Default -1.
struct TAvrFeature {
  std::string Name;
  int32_t Bit = -1;
  int32_t Default = -1;
};
using TAvrFeatures = std::array<TAvrFeature, 8>;

// One CPU entry. -1 in a number means its element was missing.
struct TAvrSigType {
  std::string CpuName;  // at most 255 bytes
  uint8_t CpuType = kAvrCpuTypeNone;
  uint8_t Sig1 = 0, Sig2 = 0, Sig3 = 0, Sig4 = 0;
  int32_t EraseBeforeFlash = -1;  // 1: erase before writing
  int32_t FlashSize = -1, EepromSize = -1;  // bytes
  int32_t FlashPageSize = -1, EepromPageSize = -1;  // bytes
  int32_t FlashPages = -1, EepromPages = -1;
  TAvrFeatures LocksLow, FusesLow, FusesHigh, FusesExt;
  // From "FlashOpt" too, optional: a flash page write's and a chip erase's time (ms).
  int32_t WriteDelay = -1, EraseDelay = -1;
};

using TAvrSignature = std::array<uint8_t, 4>;

class TAvrCpuDatabase {
 public:
  std::vector<TAbbrevMapEntry> LockNames;
  std::vector<TAbbrevMapEntry> FuseNames;
  std::vector<TAvrSigType> CpuTable;
  // Why a section failed to load (the entry and the reason); empty otherwise.
  std::string FailText;

  // The first entry whose Sig1 to Sig3 are signature bytes 0 to 2 (byte 3 is not
  // compared), -1 for none; Conclusive when exactly one entry matches.
  int FindCpuIndex(const TAvrSignature& Signature, bool& Conclusive) const;
  // Null unless byte 0 is $1E and an entry matches.
  const TAvrSigType* FindCpu(const TAvrSignature& Signature) const;
  // "ATmega8, 8KB Flash, 512Byte EEPROM", or the line that says why there is none.
  std::string DescribeCpu(const TAvrSignature& Signature) const;
};
using PAvrCpuDatabase = std::shared_ptr<TAvrCpuDatabase>;

// Results of LoadCpuDatabase besides 0 and the file load's E_INVALIDARG / $80140001.
inline constexpr int AVR_E_LOCKSENUM = 36913;
inline constexpr int AVR_E_FUSESENUM = 36914;
inline constexpr int AVR_E_SIGNATURES = 36915;

// Reads FileName (UTF-8 path) into a new Db, which it always sets: on a failure it holds
// the tables filled before it. ErrText: the file load's failure, else empty.
int LoadCpuDatabase(const std::string& FileName, std::string& ErrText, PAvrCpuDatabase& Db);

// A database number: decimal (blanks first, an optional minus, 1 to 10 digits, what
// follows not looked at) or "0x" and hex digits (3 to 10 characters in all). Raises
// EConvertError "Invalid value".
int32_t ParseDbNumber(std::string_view Value);

// Names of the lock bits set in Locks, each followed by "; "; empty for a null Cpu.
std::string LockBitsText(const TAvrSigType* Cpu, uint8_t Locks);
// Names of the fuse bits set in Fuses (byte 0 low, 1 high, 2 extended) likewise.
std::string FuseBitsText(const TAvrSigType* Cpu, uint32_t Fuses);
