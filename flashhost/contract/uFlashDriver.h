// The contract between the host and every flash-driver plug-in. Plug-ins are built
// against this header separately from the host, so nothing here may change shape.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ComBase.h"
#include "WideString.h"

enum TConfigElemKind : uint8_t {
  ekNone = 0,
  ekDescription = 1,
  ekHidden = 2,
  ekText = 3,
  ekFileName = 4,
  ekInteger = 5,
  ekList = 6,
};

inline constexpr int32_t fcDifferential = 1;
inline constexpr int32_t fcCancel = 2;

// One setting of a driver as the configuration dialog shows it. In GetParam the host
// passes empty strings, the driver fills them and the host frees them; in SetParam the
// driver only reads.
struct TConfigElem {
  TConfigElemKind Kind;
  int32_t Index;
  BSTR Caption;
  BSTR Hint;
  BSTR EmptyText;
  BSTR Text;
  BSTR Reserved;
  int32_t Min;
  int32_t Max;
  int32_t Value;
  BSTR Items;     // lines, each ended by CR LF
  BSTR Selected;  // one line of Items
};
static_assert(offsetof(TConfigElem, Index) == 4);
static_assert(offsetof(TConfigElem, Caption) == 8);
static_assert(sizeof(void*) == 8 ? offsetof(TConfigElem, Min) == 48 : offsetof(TConfigElem, Min) == 28);
static_assert(sizeof(void*) == 8 ? offsetof(TConfigElem, Items) == 64 : offsetof(TConfigElem, Items) == 40);
static_assert(sizeof(TConfigElem) == (sizeof(void*) == 8 ? 80 : 48));

struct IFlashDriverEvents : IUnknown {
  static constexpr GUID iid = MakeGUID("{97F14DFC-875C-486D-8793-5A5E4404A4B4}");
  virtual void Log(BSTR Text, int32_t Color) = 0;
  virtual void Status(BSTR Text) = 0;
  virtual void Progress(int32_t Percent) = 0;
  virtual void ProcessMessages() = 0;
  virtual void GetDataDir(BSTR* Result) = 0;
  virtual void ReadInt(BSTR Name, int32_t* Value) = 0;
  virtual void ReadStr(BSTR Name, BSTR* Value) = 0;
  virtual void WriteInt(BSTR Name, int32_t* Value) = 0;
  virtual void WriteStr(BSTR Name, BSTR Value) = 0;

 protected:
  ~IFlashDriverEvents() = default;
};

struct IFlashDriver : IUnknown {
  static constexpr GUID iid = MakeGUID("{65999CFF-957E-4CC6-8069-B97B466E2FFB}");
  virtual int32_t Advise(IUnknown* Sink, uint8_t Connect) = 0;
  virtual void GetName(BSTR* Result) = 0;
  virtual void GetDescription(BSTR* Result) = 0;
  virtual void GetFileName(BSTR* Result) = 0;
  virtual int32_t GetCapabilities() = 0;
  virtual int32_t Flash(BSTR FileName, uint8_t Differential) = 0;
  virtual int32_t Cancel() = 0;
  virtual int32_t FileInfo(BSTR FileName) = 0;
  virtual void LoadConfig() = 0;
  virtual void SaveConfig() = 0;
  virtual int32_t GetParamCount(int32_t* Count) = 0;
  virtual int32_t GetParam(int32_t Index, TConfigElem* Elem) = 0;
  virtual int32_t SetParam(const TConfigElem* Elem) = 0;

 protected:
  ~IFlashDriver() = default;
};

// Beside the contract, not part of it: why the last Flash failed, for a host that gives
// advice that fits. A host asks the driver object for it with QueryInterface after a
// non-zero Flash result; a driver need not offer it, and its Flash results stay what
// they are without it. The kinds cross the boundary as numbers: never renumber them.
enum TFlashFailureKind : int32_t {
  frNone = 0,                // not known, or the flash succeeded
  frNoPort = 1,              // no usable port is chosen
  frPortNotOpened = 2,       // the port did not open
  frNoFile = 3,              // the flash file does not exist
  frBadFile = 4,             // the file holds no program that the driver can send
  frNoAnswer = 5,            // the device (or the dongle) did not answer; nothing written
  frUnknownChip = 6,         // the chip is not one the driver knows; nothing written
  frTransferBroken = 7,      // the transfer broke off: part of the program was written
  frVerifyFailed = 8,        // the device does not hold the file's program
  frCancelledUnwritten = 9,  // Cancel before anything was written
  frCancelled = 10,          // Cancel while writing
};

struct IFlashFailure : IUnknown {
  static constexpr GUID iid = MakeGUID("{CD4D0FB2-79C8-4CF6-BEAA-889A272FF877}");
  // The TFlashFailureKind of the last Flash; frNone before the first and after a success.
  virtual int32_t LastFailure() = 0;

 protected:
  ~IFlashFailure() = default;
};

inline constexpr GUID IID_IFlashDriver = IFlashDriver::iid;
inline constexpr GUID IID_IFlashFailure = IFlashFailure::iid;
inline constexpr GUID IID_IFlashDriverEvents = IFlashDriverEvents::iid;

using TFlxInterfaceProc = int32_t (*)(IFlashDriver** Driver);
inline constexpr const char* FlxInterfaceName = "FlxInterface";

// Every plug-in defines this, and exports nothing else.
extern "C" int32_t FlxInterface(IFlashDriver** Driver);
