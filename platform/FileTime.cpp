/*
 * Converts between the time formats through one day count from 1 January 1970: DaysFromCivil and
 * CivilFromDays map dates to and from it, and the 1601 and 1899 epochs are constant offsets on it.
 * FILETIME is handled in milliseconds (ticks divided by 10000), split into days and milliseconds
 * of the day, and Fill turns that pair into SYSTEMTIME fields. Conversions into FILETIME or DOS
 * format check the fields with ValidFields first; the reverse conversions guard on the range of
 * the number instead.
 */
#include "FileTime.h"

#include <cmath>

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kTicksPerMs = 10000;

// Days since 1 January 1970 of a civil date, and back (valid far beyond our range).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day ends the year and January and February belong to
  // the year before. For 2000-03-01: era 5, yoe 0, doy 0, giving 11017 days.
  y -= m <= 2;
  // Rounds the era down for negative years, where plain division would round toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: January maps to 10, so its first day is (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

constexpr Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr int64_t kDays1601 = DaysFromCivil(1601, 1, 1);
constexpr int64_t kDays1899 = DaysFromCivil(1899, 12, 30);
static_assert(kDays1899 - kDays1601 == 109205);

constexpr unsigned DaysInMonth(int64_t y, unsigned m) {
  constexpr unsigned len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : len[m - 1];
}

bool ValidFields(const SYSTEMTIME& st) {
  return st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 && st.wDay <= DaysInMonth(st.wYear, st.wMonth) &&
         st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

int64_t MsOfDay(const SYSTEMTIME& st) {
  return ((int64_t{st.wHour} * 60 + st.wMinute) * 60 + st.wSecond) * 1000 + st.wMilliseconds;
}

// Fields from a day number (since 1970) and the milliseconds of that day.
void Fill(int64_t days, int64_t ms, SYSTEMTIME& st) {
  Civil c = CivilFromDays(days);
  st.wYear = static_cast<uint16_t>(c.y);
  st.wMonth = static_cast<uint16_t>(c.m);
  st.wDay = static_cast<uint16_t>(c.d);
  // days % 7 is negative before 1970, and adding 11 keeps it positive: day 0 gives 4 (Thursday),
  // day -1 gives 3.
  st.wDayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7);  // 1 January 1970 was a Thursday
  st.wHour = static_cast<uint16_t>(ms / 3600000);
  st.wMinute = static_cast<uint16_t>(ms / 60000 % 60);
  st.wSecond = static_cast<uint16_t>(ms / 1000 % 60);
  st.wMilliseconds = static_cast<uint16_t>(ms % 1000);
}

}  // namespace

FILETIME UnixTimeToFileTime(int64_t seconds, int64_t nanoseconds) {
  constexpr int64_t kEpochSeconds = -kDays1601 * 86400;  // 1601 to 1970
  // Before 1601 returns the zero FILETIME; (1, 999) gives (1 + kEpochSeconds) * 10^7 + 9 ticks.
  if (seconds < -kEpochSeconds) return {0, 0};
  const uint64_t ticks =
      static_cast<uint64_t>(seconds + kEpochSeconds) * 10000000u + static_cast<uint64_t>(nanoseconds / 100);
  return UInt64ToFileTime(ticks);
}

bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st) {
  const uint64_t ticks = FileTimeToUInt64(ft);
  // A set top bit would turn negative as int64_t.
  if (ticks >> 63) return false;
  const int64_t ms = static_cast<int64_t>(ticks / kTicksPerMs);
  Fill(ms / kMsPerDay + kDays1601, ms % kMsPerDay, st);
  return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft) {
  // The cap at 30827 keeps the result below 2^63, so it converts back.
  if (st.wYear < 1601 || st.wYear > 30827 || !ValidFields(st)) return false;
  const int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kDays1601;
  ft = UInt64ToFileTime(static_cast<uint64_t>(days * kMsPerDay + MsOfDay(st)) * kTicksPerMs);
  return true;
}

TDateTime SystemTimeToDateTime(const SYSTEMTIME& st) {
  const double days = static_cast<double>(DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kDays1899);
  const double frac = static_cast<double>(MsOfDay(st)) / kMsPerDay;
  return days >= 0 ? days + frac : days - frac;
}

bool DateTimeToSystemTime(TDateTime dt, SYSTEMTIME& st) {
  if (!std::isfinite(dt)) return false;
  const double whole = std::trunc(dt);
  if (whole < static_cast<double>(DaysFromCivil(1, 1, 1) - kDays1899) ||
      whole > static_cast<double>(DaysFromCivil(9999, 12, 31) - kDays1899))
    return false;
  int64_t days = static_cast<int64_t>(whole) + kDays1899;
  // fabs undoes the away-from-zero sign: -1.25 gives day -1 with 0.25 of a day, 06:00.
  int64_t ms = std::llround(std::fabs(dt - whole) * kMsPerDay);
  if (ms >= kMsPerDay) {  // rounded up to midnight: the next calendar day
    ms -= kMsPerDay;
    ++days;
  }
  // Only the midnight roll-over can pass the upper bound checked above.
  if (days > DaysFromCivil(9999, 12, 31)) return false;
  Fill(days, ms, st);
  return true;
}

bool SystemTimeToDosDateTime(const SYSTEMTIME& st, uint16_t& dosDate, uint16_t& dosTime) {
  if (st.wYear < 1980 || st.wYear > 2107 || !ValidFields(st)) return false;
  // Year since 1980 from bit 9 up, month in bits 5 to 8, day in 0 to 4: 2024-02-29 13:37:41 packs
  // to date 22621 and time 27828, the seconds halved to 20.
  dosDate = static_cast<uint16_t>(((st.wYear - 1980) << 9) | (st.wMonth << 5) | st.wDay);
  dosTime = static_cast<uint16_t>((st.wHour << 11) | (st.wMinute << 5) | (st.wSecond / 2));
  return true;
}

bool FileTimeToDosDateTime(const FILETIME& ft, uint16_t& dosDate, uint16_t& dosTime) {
  SYSTEMTIME st;
  return FileTimeToSystemTime(ft, st) && SystemTimeToDosDateTime(st, dosDate, dosTime);
}

bool DosDateTimeToFileTime(uint16_t dosDate, uint16_t dosTime, FILETIME& ft) {
  SYSTEMTIME st{};
  st.wYear = static_cast<uint16_t>(1980 + (dosDate >> 9));
  st.wMonth = static_cast<uint16_t>((dosDate >> 5) & 15);
  st.wDay = static_cast<uint16_t>(dosDate & 31);
  st.wHour = static_cast<uint16_t>(dosTime >> 11);
  st.wMinute = static_cast<uint16_t>((dosTime >> 5) & 63);
  // Unpacked fields that cannot be a time, such as month 0, day 0, hour 24 or more, minute 60 or
  // more, or seconds of 60 or 62, fail in SystemTimeToFileTime.
  st.wSecond = static_cast<uint16_t>((dosTime & 31) * 2);
  return SystemTimeToFileTime(st, ft);
}
