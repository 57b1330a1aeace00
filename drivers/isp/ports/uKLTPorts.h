// The port lists of the flash drivers and what a port name tells: its kind and number.
//
// Each list line is a name part, "=", and the display name in double quotes:
// COM3="COM3: USB Serial (/dev/ttyUSB0)". The lists are filled on first use and again
// by every RefreshPortLists; they belong to the user-interface thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using TPortList = std::vector<std::string>;

const TPortList& ComPortList();
const TPortList& OtherPortList();  // emptied on every refresh; nothing fills it
const TPortList& LptPortList();

// Root is put in front of /sys; tests hand in a fake tree.
void RefreshPortLists(const std::string& root = "");

// The lines of ComPortList then OtherPortList; OpenableOnly drops the ports that
// CanOpenPort refuses, NamesOnly keeps the name parts.
void GetComPortList(TPortList& list, bool openableOnly, bool namesOnly);
void GetLptPortList(TPortList& list, bool openableOnly, bool namesOnly);

// 0 no listed port, 1 LPT, 2 COM, 3 other serial; names compared without regard to case.
int PortKind(std::string_view name);
// The 4th and 5th characters as a decimal number; 0 when they are none.
int PortNumber(std::string_view name);
// The port's device opens for reading and writing, exclusively, at this moment.
bool CanOpenPort(std::string_view name);

// The list builders, over the devices of EnumPortDevices.
void FillComPorts(TPortList& list, const std::string& root = "");
void FillLptPorts(TPortList& list, const std::string& root = "");
// The line for one device from its display name (the first "COM" or "LPT" followed by a
// number); empty when the name holds none.
std::string ComPortLine(std::string_view displayName);
std::string LptPortLine(std::string_view displayName, uint32_t deviceType);

// Skips blanks (only the character 32) from cursor, then reads 1 to 5 decimal digits
// into value (kept to 16 bits) and moves cursor behind them. No digit, or a sixth
// one, gives false and leaves cursor where it was.
bool ScanDecimalWord(std::string_view text, size_t& cursor, uint16_t& value);

std::string PortNamePart(std::string_view line);  // the text before "="

// The one port list that every place offers the user (the drivers' dialogs, the
// terminal's settings): the COM ports, then with Lpt the LPT ports, that can be opened at
// this moment, after a refresh; and Keep, the port in use, in its place when it is not
// among them (its owner holds it open, or it is gone), so that the choice still shows.
// Each item is the name with its device: "COM3 (/dev/ttyS2)", bare when it has none.
TPortList PortChoiceList(bool lpt, std::string_view keep = {});
std::string PortChoiceItem(std::string_view name);
// The port name of such an item, or of a bare name: "COM3".
std::string PortChoiceName(std::string_view item);
