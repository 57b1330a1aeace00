// The program file and its folder, the data folders, the version table, command-line
// switches, twips and a text choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

std::string ExeName();  // full path of the running program, links resolved
std::string ExePath();  // its folder with a trailing slash

// The data folder: the program's folder when the command line holds the switch "ADAP"
// (case-sensitive), else CommonAppDataDir() + "/TarvoFlash". No trailing slash; not
// created.
std::string AppDataDir();
std::string AppConfigDir();  // AppDataDir() + "/Config"

// Index 0 "Comments", 1 "CompanyName", 2 "FileDescription", 3 "FileVersion",
// 4 "InternalName", 5 "LegalCopyright", 6 "LegalTrademarks", 7 "OriginalFileName",
// 8 "PrivateBuild", 9 "ProductName", 10 "ProductVersion", 11 "SpecialBuild".
inline constexpr int kVersionKeyCount = 12;
const char* VersionKeyName(int index);  // null outside 0 .. 11

// The value of key Index in the version table of FileName (our own program when empty):
// empty when the file does not exist, has no table, or the key has no value. An index
// above 11 throws std::out_of_range.
std::string GetVersionInfoString(int index, const std::string& fileName = {});
std::string GetLegalCopyright();  // key 5 of our own program
std::string GetFileVersionStr();  // key 3 of our own program: "1.0.0.0"

// The raw command line: the program path and the arguments joined by blanks, an
// argument with a blank in double quotes.
std::string GetRawCmdLine();
// Replaces the command line that the switch routines read (tests, programs hosting us);
// nullopt returns to the process's own.
void SetRawCmdLine(std::optional<std::string> line);
std::string JoinCmdLine(const std::vector<std::string>& args);

// Switch anywhere in CmdLine (inside a path or a word counts too), in upper case on both
// sides unless CaseSensitive. Found: true, and Value is what follows: one blank is
// passed over, then everything up to the next blank outside double quotes, the quotes
// kept. Not found: false, Value untouched.
bool FindCmdLineSwitch(std::string_view cmdLine, std::string_view sw, bool caseSensitive, std::string& value);
bool GetCmdLineSwitch(std::string_view sw, bool caseSensitive, std::string& value);  // on GetRawCmdLine()
bool HasCmdLineSwitch(std::string_view sw, bool caseSensitive);

// Pixels x (1440 div PixelsPerInch); 0 stands for the screen's pixels per inch.
int PixelsToTwips(int pixels, int pixelsPerInch);
double PointsToTwips(int points);  // points x 20
// The screen's pixels per inch, for the UI to tell us; 96 until it does.
void SetScreenPixelsPerInch(int pixelsPerInch);

inline std::string IfThenStr(bool cond, std::string_view trueText, std::string_view falseText) {
  return std::string(cond ? trueText : falseText);
}
