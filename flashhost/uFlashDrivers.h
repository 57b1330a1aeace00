// The driver manager: finds the flash drivers the host can use (plug-in libraries
// "*.flx" beside the program, driver scripts "*.fls" in the Config folder), keeps the
// list, activates the one the user selects and stands between the active driver and
// the main window. It is the event sink of every driver: it forwards log, status,
// progress, message pumping and the data folder to the host's sink, passes a plug-in's
// parameters on to the host and keeps a driver script's parameters in the script file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "uFlashDriver.h"
#include "uIniFile.h"

struct IFlashDrivers : IUnknown {
  static constexpr GUID iid = MakeGUID("{4CB3A78E-D6CA-415C-A1C0-752E7AF15387}");
  // The active driver (a new reference), or null.
  virtual void GetActiveDriver(IFlashDriver** Result) = 0;
  // 1 plug-in, 2 driver script, 0 none active.
  virtual int32_t GetActiveKind() = 0;
  // The display names in list order, each followed by CR LF; 0.
  virtual int32_t GetDriverNames(BSTR* Names) = 0;
  // Deactivates the current driver (saving its settings), then activates the first
  // driver named Name: 0 when one is active afterwards, else 1.
  virtual int32_t SelectDriver(BSTR Name) = 0;
  // 0 when a driver of that display name exists, else 1.
  virtual int32_t FindDriver(BSTR Name) = 0;
  // Writes a new driver script for the active plug-in and lists everything again;
  // nothing is active afterwards.
  virtual int32_t CreateScript(BSTR DisplayName) = 0;
  // Deletes the driver script of that display name and lists everything again: 0 when
  // the file went, 1 when it could not be deleted.
  virtual int32_t DeleteScript(BSTR Name) = 0;
  // Connects (or with Connect 0 withdraws) the host's IFlashDriverEvents.
  virtual int32_t Advise(IUnknown* Sink, uint8_t Connect) = 0;
  // Deactivates the active driver and releases every record.
  virtual int32_t UnloadAll() = 0;

 protected:
  ~IFlashDrivers() = default;
};

inline constexpr GUID IID_IFlashDrivers = IFlashDrivers::iid;

// SelectDriver, CreateScript, DeleteScript and UnloadAll refuse with this while code
// of a driver is running (a flash pumping messages, say): nothing changes then.
inline constexpr HRESULT E_FLASHDRIVERS_BUSY = static_cast<HRESULT>(0x800700AAu);

// Creates the manager with the plug-ins of the program's own folder, connects HostSink
// (may be null) and lists every driver, so its messages reach HostSink. IniFile gives
// the Config folder; without one no driver scripts are listed or created.
HRESULT NewFlashDrivers(IIniFileManager* IniFile, IFlashDriverEvents* HostSink,
                        IFlashDrivers** Drivers);
// The same with the plug-ins taken from ModuleDir (for tests).
HRESULT NewFlashDriversFrom(std::string_view ModuleDir, IIniFileManager* IniFile,
                            IFlashDriverEvents* HostSink, IFlashDrivers** Drivers);

// The section of the application settings that holds a plug-in driver's parameters:
// "PARAMSET" followed by the plug-in's file name (PARAMSETx.flx for x.flx).
std::string DriverParamSection(std::string_view FileName);

// The host's side of the four parameter events, for the main window's IFlashDriverEvents:
// the values of the active driver (Drivers->GetActiveDriver) live in Ini under
// DriverParamSection of that driver's file name. With no active driver the reads leave
// Value alone and the writes store nothing. A read of a key never written leaves the
// driver's default in Value.
void ReadDriverParamInt(IIniFileReadAccs* Ini, IFlashDrivers* Drivers, BSTR Name, int32_t* Value);
void ReadDriverParamStr(IIniFileReadAccs* Ini, IFlashDrivers* Drivers, BSTR Name, BSTR* Value);
void WriteDriverParamInt(IIniFileReadWriteAccs* Ini, IFlashDrivers* Drivers, BSTR Name, int32_t Value);
void WriteDriverParamStr(IIniFileReadWriteAccs* Ini, IFlashDrivers* Drivers, BSTR Name, BSTR Value);
