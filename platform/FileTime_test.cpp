/*
 * Checks the conversions against python3's datetime and zipfile, which compute the same values
 * independently, plus hand-picked cases at the epochs and limits. Python runs once per test with
 * every input on stdin, one per line, and answers one line per input in order; the C++ side reads
 * the answers back through an istringstream and asserts field by field. The calendar test also
 * round trips each tick count through SYSTEMTIME and the date-time number. The DOS test compares
 * packings and round trips them through FILETIME.
 */
#include "FileTime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Milliseconds since midnight of the fields, to compare times of day apart from the date.
int64_t MsOf(const SYSTEMTIME& s) {
  return ((int64_t{s.wHour} * 60 + s.wMinute) * 60 + s.wSecond) * 1000 + s.wMilliseconds;
}

// Runs python3 with a script that reads its input from stdin; returns its output.
std::string Python(const std::string& script, const std::string& input) {
  // mkstemp replaces the XXXXXX in place, hence the writable string.
  std::string path = testing::TempDir() + "filetime-XXXXXX";
  int fd = ::mkstemp(path.data());
  // Any failure returns empty output, which the tests report as python3 giving no answer.
  if (fd < 0) return {};
  ssize_t written = ::write(fd, input.data(), input.size());
  ::close(fd);
  std::string out;
  if (written == static_cast<ssize_t>(input.size())) {
    // The script is wrapped in single quotes for the shell, so it must contain none itself.
    std::string cmd = "python3 -c '" + script + "' < " + path;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
  }
  ::unlink(path.c_str());
  return out;
}

// For each tick count: the calendar fields, the weekday (Sunday 0), and the day
// number from 30 December 1899 with the milliseconds of the day.
const char* kCalendar = R"PY(
import sys, datetime as dt
base = dt.datetime(1601, 1, 1)
epoch = dt.datetime(1899, 12, 30)
for line in sys.stdin:
    t = int(line)
    d = base + dt.timedelta(microseconds=t // 10 // 1000 * 1000)
    days = (d.date() - epoch.date()).days
    ms = ((d.hour * 60 + d.minute) * 60 + d.second) * 1000 + d.microsecond // 1000
    print(d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond // 1000, (d.weekday() + 1) % 7, days, ms)
)PY";

TEST(FileTime, CalendarAgreesWithPython) {
  std::vector<uint64_t> ticks = {0,
                                 1,
                                 864000000000ull - 1,           // last tick of the first day
                                 94353120000000000ull,          // 1899-12-30, day 0
                                 94352256000000000ull,          // 1899-12-29, day -1
                                 116444736000000000ull,         // 1970-01-01
                                 119600064000000000ull,         // 1980-01-01
                                 125911584000000000ull,         // 2000-01-01
                                 125962560000000000ull,         // 2000-02-29 (leap by 400)
                                 157469184000000000ull,         // 2100-01-01 (no leap day)
                                 2650467743999999999ull};       // 9999-12-31 23:59:59.999
  // A fixed seed keeps the random tick counts the same on every run.
  std::mt19937_64 rng(1103);
  // Random ticks run up to the last millisecond of 9999, inside DateTimeToSystemTime's range.
  std::uniform_int_distribution<uint64_t> any(0, ticks.back());
  for (int i = 0; i < 3000; ++i) ticks.push_back(any(rng));
  std::string input;
  for (uint64_t t : ticks) input += std::to_string(t) + "\n";
  std::istringstream out(Python(kCalendar, input));
  size_t checked = 0;
  for (uint64_t t : ticks) {
    int y, mo, d, h, mi, s, ms, dow;
    long long days, msOfDay;
    // Python prints one line per tick in input order; a short read means it failed.
    ASSERT_TRUE(out >> y >> mo >> d >> h >> mi >> s >> ms >> dow >> days >> msOfDay) << "python3 gave no answer";
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(UInt64ToFileTime(t), st));
    EXPECT_EQ(st.wYear, y) << t;
    EXPECT_EQ(st.wMonth, mo) << t;
    EXPECT_EQ(st.wDay, d) << t;
    EXPECT_EQ(st.wHour, h) << t;
    EXPECT_EQ(st.wMinute, mi) << t;
    EXPECT_EQ(st.wSecond, s) << t;
    EXPECT_EQ(st.wMilliseconds, ms) << t;
    EXPECT_EQ(st.wDayOfWeek, dow) << t;

    FILETIME back{};
    ASSERT_TRUE(SystemTimeToFileTime(st, back));
    // The round trip keeps whole milliseconds only: 864000000000 - 1 ticks comes back as
    // 863999990000.
    EXPECT_EQ(FileTimeToUInt64(back), t / 10000 * 10000);

    double frac = static_cast<double>(msOfDay) / 86400000.0;
    // Negative days take the fraction away from zero, as SystemTimeToDateTime does; both use the
    // same double arithmetic, so exact equality holds.
    double want = days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
    TDateTime dt = SystemTimeToDateTime(st);
    EXPECT_EQ(dt, want) << t;
    SYSTEMTIME again{};
    // Back from the number only year, day and time of day are compared.
    ASSERT_TRUE(DateTimeToSystemTime(dt, again));
    EXPECT_EQ(again.wYear, st.wYear);
    EXPECT_EQ(again.wDay, st.wDay);
    EXPECT_EQ(MsOf(again), MsOf(st)) << t;
    ++checked;
  }
  EXPECT_EQ(checked, ticks.size());
}

TEST(FileTime, DateTimeNumbersAroundTheEpoch) {
  struct Case {
    double dt;
    int y, m, d, h, mi;
  } cases[] = {
      {0.0, 1899, 12, 30, 0, 0},    {-1.25, 1899, 12, 29, 6, 0}, {2.75, 1900, 1, 1, 18, 0},
      {36526.5, 2000, 1, 1, 12, 0}, {-0.5, 1899, 12, 30, 12, 0}, {25569.0, 1970, 1, 1, 0, 0},
  };
  // 2.75 is two days after 1899-12-30 plus three quarters of a day; -0.5 truncates to day 0 and
  // reads as 12:00.
  for (const Case& c : cases) {
    SYSTEMTIME st{};
    ASSERT_TRUE(DateTimeToSystemTime(c.dt, st)) << c.dt;
    EXPECT_EQ(st.wYear, c.y) << c.dt;
    EXPECT_EQ(st.wMonth, c.m) << c.dt;
    EXPECT_EQ(st.wDay, c.d) << c.dt;
    EXPECT_EQ(st.wHour, c.h) << c.dt;
    EXPECT_EQ(st.wMinute, c.mi) << c.dt;
  }
  SYSTEMTIME st{};
  // A hair before midnight rounds into the next day rather than to 24:00.
  ASSERT_TRUE(DateTimeToSystemTime(1.0 - 1e-10, st));
  // Truncation gives day 0, 30 December; the milliseconds round to a full day and roll over to the
  // 31st at 00:00.
  EXPECT_EQ(st.wDay, 31);
  EXPECT_EQ(st.wHour, 0);
  EXPECT_FALSE(DateTimeToSystemTime(NAN, st));
  EXPECT_FALSE(DateTimeToSystemTime(INFINITY, st));
  EXPECT_FALSE(DateTimeToSystemTime(3e6, st));  // past 9999
}

TEST(FileTime, Limits) {
  SYSTEMTIME st{};
  EXPECT_FALSE(FileTimeToSystemTime(UInt64ToFileTime(1ull << 63), st));
  ASSERT_TRUE(FileTimeToSystemTime(UInt64ToFileTime((1ull << 63) - 1), st));
  // 2^63 - 1 ticks lies in 30828, a year SystemTimeToFileTime refuses.
  EXPECT_EQ(st.wYear, 30828);
  FILETIME ft{};
  // One field out of range each: year 1600, 29 February of a non-leap year, month 13, day 0, hour
  // 24, second 60, millisecond 1000.
  SYSTEMTIME bad[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {2001, 2, 0, 29, 0, 0, 0, 0}, {2000, 13, 0, 1, 0, 0, 0, 0},
      {2000, 1, 0, 0, 0, 0, 0, 0},   {2000, 1, 0, 1, 24, 0, 0, 0}, {2000, 1, 0, 1, 0, 0, 60, 0},
      {2000, 1, 0, 1, 0, 0, 0, 1000},
  };
  for (const SYSTEMTIME& b : bad) EXPECT_FALSE(SystemTimeToFileTime(b, ft)) << b.wYear << "-" << b.wMonth;
  EXPECT_EQ(FileTimeToUInt64(UnixTimeToFileTime(0)), 116444736000000000ull);
  // 999 ns truncates to 9 ticks of 100 ns.
  EXPECT_EQ(FileTimeToUInt64(UnixTimeToFileTime(1, 999)), 116444736010000009ull);
  // One second before 1601 clamps to the zero FILETIME.
  EXPECT_EQ(FileTimeToUInt64(UnixTimeToFileTime(-11644473601)), 0u);
}

// The DOS packing of python's zipfile, which writes it into every local header.
const char* kZip = R"PY(
import sys, io, zipfile, struct
for line in sys.stdin:
    f = tuple(int(x) for x in line.split())
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w") as z:
        z.writestr(zipfile.ZipInfo("x", date_time=f), b"")
    t, d = struct.unpack_from("<HH", b.getvalue(), 10)
    print(d, t)
)PY";

TEST(FileTime, DosPackingAgreesWithZipfile) {
  // Times span both ends of the DOS range, a leap day, and odd and even seconds.
  std::vector<SYSTEMTIME> times = {{1980, 1, 0, 1, 0, 0, 0, 0},  {2107, 12, 0, 31, 23, 59, 59, 0},
                                   {2024, 2, 0, 29, 13, 37, 41, 0}, {1999, 12, 0, 31, 23, 59, 58, 0},
                                   {2044, 7, 0, 4, 6, 5, 3, 0}};
  std::string input;
  for (const SYSTEMTIME& s : times)
    input += std::to_string(s.wYear) + " " + std::to_string(s.wMonth) + " " + std::to_string(s.wDay) + " " +
             std::to_string(s.wHour) + " " + std::to_string(s.wMinute) + " " + std::to_string(s.wSecond) + "\n";
  std::istringstream out(Python(kZip, input));
  for (const SYSTEMTIME& s : times) {
    unsigned wantDate = 0, wantTime = 0;
    ASSERT_TRUE(out >> wantDate >> wantTime) << "python3 gave no answer";
    uint16_t date = 0, time = 0;
    ASSERT_TRUE(SystemTimeToDosDateTime(s, date, time));
    EXPECT_EQ(date, wantDate) << s.wYear;
    EXPECT_EQ(time, wantTime) << s.wYear;
    FILETIME ft{};
    ASSERT_TRUE(DosDateTimeToFileTime(date, time, ft));
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(ft, back));
    // DOS keeps two-second steps: 41 comes back as 40.
    EXPECT_EQ(back.wSecond, s.wSecond / 2 * 2);
    uint16_t date2 = 0, time2 = 0;
    // A packed time converts back to the same packing.
    ASSERT_TRUE(FileTimeToDosDateTime(ft, date2, time2));
    EXPECT_EQ(date2, date);
    EXPECT_EQ(time2, time);
  }
  uint16_t d = 0, t = 0;
  // One second before 1980 and the first day of 2108 are refused.
  EXPECT_FALSE(SystemTimeToDosDateTime({1979, 12, 0, 31, 23, 59, 59, 0}, d, t));
  EXPECT_FALSE(SystemTimeToDosDateTime({2108, 1, 0, 1, 0, 0, 0, 0}, d, t));
  FILETIME ft{};
  EXPECT_FALSE(DosDateTimeToFileTime(0, 0, ft));  // month 0
}

}  // namespace
