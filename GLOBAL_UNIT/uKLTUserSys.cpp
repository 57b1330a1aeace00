/*
 * Answers user and system questions on a POSIX host through the interface of a Windows-style
 * helper unit. Version kinds are classified from platform and version numbers, and the host
 * reports itself as platform id 2 with the leading numbers of the uname release. Other functions
 * read the OS pretty name from os-release files, decide admin rights from the effective uid and
 * the sudo, wheel or admin groups, and read and expand %NAME% environment references. The rest
 * return host, user and data directory names. A private passwd lookup is shared by the admin
 * check, the user name and the data directory.
 */
#include "uKLTUserSys.h"

#include <grp.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "FileUtil.h"
#include "uKLTString.h"

extern char** environ;

// Example: platform wpWin9x, major 4, minor 10, build 2222 passes the minor < 10 test and, with
// build over 2000, gives wvWin98se. Major 5 on wpWinNT gives wvWinNt5x only for minor 0, and any
// other minor gives wvWinXP.
uint8_t ClassifyWindowsVersion(uint8_t platform, uint32_t major, uint32_t minor, uint32_t build) {
  if (platform == wpWin9x) {
    if (major < 4) return wvUnknown;
    if (major > 4) return wvWin9xNew;
    if (minor < 10) return build <= 1000 ? wvWin95 : wvWin95OSR2;
    if (minor == 10) return build <= 2000 ? wvWin98 : wvWin98se;
    if (minor <= 90) return wvWinMil;
    return wvWin9xNew;
  }
  if (platform == wpWinNT) {
    if (major < 4) return minor == 51 ? wvWinNT351 : wvWinNtOld;
    if (major == 4) return minor == 0 ? wvWinNT40 : wvWinNT4x;
    if (major == 5) return minor == 0 ? wvWinNt5x : wvWinXP;
    if (major == 6) return wvWinVista;
    return wvWinNtxx;
  }
  return wvUnknown;
}

void FillWindowsVersion(TWinVersionInfo& info, uint32_t platformId, uint32_t major, uint32_t minor,
                        uint32_t build) {
  info = {};
  // Platform ids 0, 1 and 2 map to 1, 2 and 3; anything larger maps to wpUnknown.
  info.Platform = platformId <= 2 ? static_cast<uint8_t>(platformId + 1) : wpUnknown;
  info.Major = major;
  info.Minor = minor;
  // For wpWin9x only the low 16 bits of the build are kept before classification, so 0x04000A22
  // counts as build 2594.
  info.Build = info.Platform == wpWin9x ? build & 0xFFFF : build;
  info.Kind = ClassifyWindowsVersion(info.Platform, major, minor, info.Build);
}

namespace {

// The leading decimal numbers of a release text such as "6.1.0-18-amd64".
std::array<uint32_t, 3> ReleaseNumbers(std::string_view release) {
  // For "6.1.0-18-amd64" the parts read 6, 1 and 0, and the '-' after the third stops the walk.
  // Parts not reached stay 0.
  std::array<uint32_t, 3> n{};
  size_t i = 0;
  for (uint32_t& part : n) {
    bool any = false;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
      part = part * 10 + static_cast<uint32_t>(release[i++] - '0');
      any = true;
    }
    // A part without digits, or one not followed by a dot, ends the scan; the dot is consumed only
    // when another part follows.
    if (!any || i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return n;
}

}  // namespace

void GetWindowsVersion(TWinVersionInfo& info) {
  info = {};
  struct utsname u {};
  std::array<uint32_t, 3> n{};
  // If uname fails, the numbers stay zero and the info still gets platform id 2.
  if (::uname(&u) == 0) n = ReleaseNumbers(u.release);
  FillWindowsVersion(info, 2, n[0], n[1], n[2]);
}

std::string WindowsVersionName(const TWinVersionInfo& info) {
  static const char* const names[] = {"UNKNOWN", "WIN31",    "WIN95",    "WIN95OSR2", "Win9xNew", "WIN98",
                                      "Win98se", "WinMil",   "WinNtOld", "WINNT351",  "WINNT40",  "WINNT4x",
                                      "WinNt5x", "WinNtxx",  "WINME",    "WIN2000",   "WINXP",    "WINVISTA"};
  // Kind indexes the names table, and a kind past its end prints as its number.
  if (info.Kind < std::size(names)) return names[info.Kind];
  return std::to_string(info.Kind);
}

// The first PRETTY_NAME= line decides the result, even when its value is empty; trailing CR and
// spaces are dropped before quotes are checked.
std::string OsReleasePrettyName(std::string_view text) {
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    constexpr std::string_view key = "PRETTY_NAME=";
    if (line.substr(0, key.size()) != key) continue;
    std::string_view v = line.substr(key.size());
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.remove_suffix(1);
    // A value is unquoted only when it starts and ends with the same quote. Inside double quotes a
    // backslash keeps the next byte literally, so "A \"b\"" gives A "b"; single quotes keep
    // backslashes.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      const char q = v.front();
      v = v.substr(1, v.size() - 2);
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;  // shell-style escape
        out += v[i];
      }
      return out;
    }
    return std::string(v);
  }
  return {};
}

std::string OperatingSystemName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::string text;
    if (ReadFileBytes(path, text)) {
      std::string name = OsReleasePrettyName(text);
      // An empty name moves on to the next file, then falls back to uname's "sysname release".
      if (!name.empty()) return name;
    }
  }
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return std::string(u.sysname) + " " + u.release;
}

bool IsNT() { return true; }

namespace {

// The passwd entry of the real user; false when there is none.
bool OwnPasswd(std::string& name, std::string& home) {
  // sysconf may report no limit (-1), so 16 KiB is used instead.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The buffer doubles on ERANGE until the retry stops at 1 MiB; any other failure or a missing
  // entry leaves found null.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found) return false;
  name = found->pw_name ? found->pw_name : "";
  home = found->pw_dir ? found->pw_dir : "";
  return true;
}

}  // namespace

bool IsAdmin() {
  if (::geteuid() == 0) return true;
  int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
  // The second getgroups call can report fewer groups, or -1, so the list is shrunk to what was
  // actually filled.
  if (n > 0) groups.resize(static_cast<size_t>(std::max(0, ::getgroups(n, groups.data()))));
  // The effective gid is added because the supplementary list may not include it.
  groups.push_back(::getegid());
  std::string user, home;
  OwnPasswd(user, home);
  // One buffer serves all three group lookups and only grows, up to 4 MiB.
  std::vector<char> buf(65536);
  for (const char* admin : {"sudo", "wheel", "admin"}) {
    struct group gr {};
    struct group* found = nullptr;
    while (::getgrnam_r(admin, &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 22))
      buf.resize(buf.size() * 2);
    if (!found) continue;
    for (gid_t g : groups)
      if (g == found->gr_gid) return true;
    // Joined the group but not logged in again since: the rights are there for sudo.
    for (char** m = found->gr_mem; m && *m && !user.empty(); ++m)
      if (user == *m) return true;
  }
  return false;
}

bool LookupEnvVar(std::string_view name, std::string& value) {
  // An empty name or one containing '=' cannot name a variable, so it is never looked up.
  if (name.empty() || name.find('=') != std::string_view::npos) return false;
  std::string key(name);
  if (const char* v = std::getenv(key.c_str())) {
    value = v;
    return true;
  }
  // If the exact name is missing, the environment is scanned for a name of the same length that
  // matches ignoring ASCII case; the first match in environ order wins.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq != name.size()) continue;
    if (SameTextAscii(entry.substr(0, eq), name)) {
      value = std::string(entry.substr(eq + 1));
      return true;
    }
  }
  return false;
}

namespace {

// One pass over S; values are not looked into again. An unknown name keeps its "%",
// and its closing "%" may open the next reference, so a lone percent sign in a text
// does not swallow the reference behind it.
std::string ExpandOnce(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t open = s.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = s.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(s.substr(i, open - i));
    std::string value;
    if (LookupEnvVar(s.substr(open + 1, close - open - 1), value)) {
      out += value;
      i = close + 1;
    } else {
      // The unknown part is copied without its closing '%'. For "50% %HOME%", the first pair
      // encloses " ", which is not a variable, so "% " is kept, and the scan restarts at the '%'
      // before HOME.
      out.append(s.substr(open, close - open));
      i = close;
    }
  }
  // Text after the last usable '%' is copied unchanged.
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

// A variable that refers to itself would grow without end.
constexpr int kMaxRounds = 64;
// Expansion stops growing once a round would make the text longer than 1 MiB.
constexpr size_t kMaxExpandedLength = size_t{1} << 20;

}  // namespace

// A single ExpandOnce pass always runs. Recursive mode then re-expands nested references found in
// the values, one reference per round.
std::string ExpandEnvVars(std::string_view s, bool recursive) {
  std::string result = ExpandOnce(s);
  if (!recursive) return result;
  for (int round = 0; round < kMaxRounds && result.find('%') != std::string::npos; ++round) {
    // The reference is the text between the first and second '%'. If it does not expand, the loop
    // stops, even when later references could.
    std::string ref = "%" + GetToken('%', result, 2, false, 0) + "%";
    std::string expanded = ExpandOnce(ref);
    if (expanded == ref) break;
    std::string next = result;
    // As the ReplaceAll tests show, starting at position 1 replaces every occurrence of the
    // reference in the text.
    ReplaceAll(ref, expanded, next, 1);
    if (next.size() > kMaxExpandedLength) break;
    result = std::move(next);
  }
  return result;
}

std::string GetUserTempDir() { return PrivateTempDir(); }

std::string GetComputerNameStr() {
  char buf[256] = {};
  // The buffer starts zeroed and gethostname may write at most 255 bytes, so the last byte stays a
  // terminator even when the name is truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string GetUserNameStr() {
  std::string name, home;
  return OwnPasswd(name, home) ? name : std::string();
}

std::string CommonAppDataDir() {
  std::string dir;
  // Only an absolute XDG_DATA_HOME is used. Otherwise HOME, or the passwd home directory, gets
  // "/.local/share" appended.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') {
    dir = x;
  } else {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
      home = h;
    } else {
      std::string name;
      OwnPasswd(name, home);
    }
    if (home.empty() || home[0] != '/') return {};
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // A home of "/" gives "/.local/share" rather than "//.local/share".
    dir = (home == "/" ? "" : home) + "/.local/share";
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}
