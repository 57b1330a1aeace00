// Calendar arithmetic for the system's three time formats: FILETIME (100 ns ticks
// since 1 January 1601, UTC), SYSTEMTIME (broken-down fields) and the packed DOS
// date and time, plus the date-time number (days since 30 December 1899, the time of
// day as the fraction). Pure arithmetic in the proleptic Gregorian calendar: no time
// zone is applied anywhere.
#pragma once

#include <cstdint>

using TDateTime = double;

struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

struct SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;      // 1 .. 12
  uint16_t wDayOfWeek;  // 0 Sunday .. 6 Saturday
  uint16_t wDay;        // 1 .. 31
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

inline uint64_t FileTimeToUInt64(const FILETIME& ft) {
  return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}
inline FILETIME UInt64ToFileTime(uint64_t v) {
  return {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

// The FILETIME of a POSIX time (seconds and nanoseconds since 1970, UTC); times before
// 1601 give 0.
FILETIME UnixTimeToFileTime(int64_t seconds, int64_t nanoseconds = 0);

// False for values of 2^63 and above, which have no calendar date.
bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st);
// False for fields out of range (years 1601 to 30827; the day of the week is ignored).
bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft);

// Dates before 30 December 1899 are negative with the time of day counted away from
// zero: 29 December 1899 06:00 is -1.25. The day of the week is ignored.
TDateTime SystemTimeToDateTime(const SYSTEMTIME& st);
// Milliseconds rounded; false when the number is not finite or outside the years 1 to
// 9999.
bool DateTimeToSystemTime(TDateTime dt, SYSTEMTIME& st);

// DOS dates cover 1980 to 2107 in two-second steps: false outside, or for fields out
// of range.
bool SystemTimeToDosDateTime(const SYSTEMTIME& st, uint16_t& dosDate, uint16_t& dosTime);
bool FileTimeToDosDateTime(const FILETIME& ft, uint16_t& dosDate, uint16_t& dosTime);
bool DosDateTimeToFileTime(uint16_t dosDate, uint16_t dosTime, FILETIME& ft);
