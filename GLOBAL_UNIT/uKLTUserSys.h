// Questions about the machine and the user: the system's version record and name,
// administrator rights, environment expansion, and the user's names and folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Platform field of TWinVersionInfo: the system's platform id plus 1.
inline constexpr uint8_t wpUnknown = 0, wpWin32s = 1, wpWin9x = 2, wpWinNT = 3;

// Version kinds; names in WindowsVersionName.
inline constexpr uint8_t wvUnknown = 0, wvWin31 = 1, wvWin95 = 2, wvWin95OSR2 = 3, wvWin9xNew = 4,
                         wvWin98 = 5, wvWin98se = 6, wvWinMil = 7, wvWinNtOld = 8, wvWinNT351 = 9,
                         wvWinNT40 = 10, wvWinNT4x = 11, wvWinNt5x = 12, wvWinNtxx = 13, wvWinME = 14,
                         wvWin2000 = 15, wvWinXP = 16, wvWinVista = 17;

struct TWinVersionInfo {
  uint8_t Platform;
  uint8_t Kind;
  uint32_t Major;
  uint32_t Minor;
  uint32_t Build;  // on the 9x family only the low 16 bits
};

// The kind a platform (wp*) and version numbers stand for.
uint8_t ClassifyWindowsVersion(uint8_t platform, uint32_t major, uint32_t minor, uint32_t build);
// Fills Info from what the system reports: its platform id (0 Win32s, 1 the 9x family,
// 2 the NT family) and version numbers.
void FillWindowsVersion(TWinVersionInfo& info, uint32_t platformId, uint32_t major, uint32_t minor,
                        uint32_t build);
// This system: the NT family, with the kernel release numbers as the version.
void GetWindowsVersion(TWinVersionInfo& info);
// The kind's name; a kind without one gives its decimal number.
std::string WindowsVersionName(const TWinVersionInfo& info);

// The running system's name for people: PRETTY_NAME of os-release, else the kernel's
// name and release.
std::string OperatingSystemName();
// PRETTY_NAME from the text of an os-release file, unquoted; empty when absent.
std::string OsReleasePrettyName(std::string_view osRelease);

bool IsNT();  // true
// Root, or a member of the group sudo, wheel or admin.
bool IsAdmin();

// "%NAME%" references replaced by the environment's values; a name not found as written
// is looked up ignoring case; an unknown reference stays as it is. With Recursive,
// values that hold references are expanded too, until a reference cannot be expanded
// (a variable that refers to itself stops after a bounded number of rounds).
std::string ExpandEnvVars(std::string_view s, bool recursive);
// The value of an environment variable found as ExpandEnvVars finds it.
bool LookupEnvVar(std::string_view name, std::string& value);

// The user's private folder for temporary files (mode 0700); empty when none can be
// made.
std::string GetUserTempDir();
std::string GetComputerNameStr();  // empty when unknown
std::string GetUserNameStr();      // empty when unknown
// The user's data folder: $XDG_DATA_HOME, else ~/.local/share; not created, no
// trailing slash; empty when there is no home folder.
std::string CommonAppDataDir();
