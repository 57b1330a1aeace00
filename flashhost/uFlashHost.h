// The host's plain C++ face of the driver manager and its drivers, so that window code
// deals in UTF-8 texts and string lists and never in wide strings. Results are those of
// the methods called; a null manager or driver behaves as one with nothing in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ComBase.h"
#include "ComGuard.h"
#include "uFlashDriver.h"
#include "uFlashDrivers.h"
#include "uIniFile.h"

// The display names in list order; empty when there are none or the call fails.
std::vector<std::string> DriverNames(IFlashDrivers* Drivers);
// SelectDriver: 0 when a driver is active afterwards; 1 without a manager.
int32_t SelectDriverByName(IFlashDrivers* Drivers, std::string_view Name);
// FindDriver: whether a driver of that display name is listed.
bool DriverListed(IFlashDrivers* Drivers, std::string_view Name);
// CreateScript and DeleteScript; 1 without a manager.
int32_t CreateDriverScript(IFlashDrivers* Drivers, std::string_view DisplayName);
int32_t DeleteDriverScript(IFlashDrivers* Drivers, std::string_view Name);
// The robot's bootloader driver, the one a new user flashes with.
inline constexpr std::string_view kStandardDriverName = "Standard Tarvo Flasher";
// The entry of the driver list (Names) to select at start: the stored Index when it is in
// the list, else entry 0. With no index stored (a first start) the standard driver, when
// it is listed: the list's order is only the order the folder lists its files in.
int StartDriverIndex(const std::vector<std::string>& Names, bool Stored, int32_t Index);
// The active driver, or null.
ComPtr<IFlashDriver> ActiveDriverOf(IFlashDrivers* Drivers);
// The active driver's capability bits; 0 when none is active.
int32_t ActiveCapabilitiesOf(IFlashDrivers* Drivers);

// One driver's texts and calls.
std::string DriverName(IFlashDriver* Driver);
std::string DriverDescription(IFlashDriver* Driver);
std::string DriverFileName(IFlashDriver* Driver);
int32_t DriverFlash(IFlashDriver* Driver, std::string_view FileName, bool Differential);
// The display name of the driver whose Flash runs through DriverFlash now, or else of the
// one that ran last; empty before the first. Drivers open ports only to flash, so a port
// that this program holds while its own views have theirs closed is that driver's.
std::string LastFlashDriverName();
int32_t DriverFileInfo(IFlashDriver* Driver, std::string_view FileName);

// How a host's flash run ended when it never reached a driver.
inline constexpr int32_t frNoDriver = static_cast<int32_t>(0x80040F81u);  // no driver is active
inline constexpr int32_t frDeclined = static_cast<int32_t>(0x80040F82u);  // the user answered No before it

// The kind of failure (TFlashFailureKind) that Driver tells of its last Flash through
// IFlashFailure; frNone when it does not offer that interface.
int32_t FlashFailureKindOf(IFlashDriver* Driver);

// What the host tells after a driver's Flash answered Result, the failure being of Kind:
// a red line that begins a line of the log and says what to do, and the status line's
// short form, followed by what the driver left there (Left). Both are empty for a
// success; a failure of no known kind gets the general words.
struct TFlashFailure {
  std::string Log;
  std::string Status;
};
TFlashFailure FlashFailureOf(int32_t Result, int32_t Kind, std::string_view Left = {});
// The same after Driver's Flash answered Result: its kind is asked only after a failure.
TFlashFailure FlashFailureOf(IFlashDriver* Driver, int32_t Result, std::string_view Left = {});

// The host's event sink for the driver manager, in UTF-8: a window derives from it and
// says where log lines, status texts and progress go. The four parameter calls keep the
// active plug-in's values in the host's settings under its parameter section. Nothing
// escapes towards a driver: a failure goes to Report and the call does nothing more.
// The host owns the sink; references to it are not counted.
class TFlashHostEvents : public TComObjectNoRef<IFlashDriverEvents> {
 public:
  explicit TFlashHostEvents(TComFaultReport Report = {}) : m_report(std::move(Report)) {}

  void Log(BSTR Text, int32_t Color) final;
  void Status(BSTR Text) final;
  void Progress(int32_t Percent) final;
  void ProcessMessages() final;
  void GetDataDir(BSTR* Result) final;
  void ReadInt(BSTR Name, int32_t* Value) final;
  void ReadStr(BSTR Name, BSTR* Value) final;
  void WriteInt(BSTR Name, int32_t* Value) final;
  void WriteStr(BSTR Name, BSTR Value) final;

 protected:
  virtual void HostLog(const std::string& Text, int32_t Color) = 0;
  virtual void HostStatus(const std::string& Text) = 0;
  virtual void HostProgress(int32_t Percent) = 0;
  virtual void HostProcessMessages() = 0;
  // Where the parameters live (may be null: nothing is read or stored).
  virtual IIniFileReadWriteAccs* HostSettings() = 0;
  virtual IFlashDrivers* HostDrivers() = 0;
  // The data folder; by default that of the settings, empty without them.
  virtual std::string HostDataDir();

 private:
  TComFaultReport m_report;
};
