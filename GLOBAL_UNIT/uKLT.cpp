/*
 * Finds the running program and its folders, reads version strings and command-line switches, and
 * converts pixels and points to twips. The version table is compiled into this file behind a
 * marker. GetVersionInfoString reads its own copy or searches another file's bytes for the same
 * marker, and LookUp walks the NUL-separated pairs in both cases. The switch routines read the
 * process's own argument list unless SetRawCmdLine has installed a replacement under g_cmdLock.
 * AppDataDir combines the two, because the "ADAP" switch moves the data folder next to the
 * program.
 */
#include "uKLT.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "FileUtil.h"
#include "uKLTUserSys.h"
#include "uKLTVersion.h"

namespace {

// readlink truncates without reporting it, so a result that fills the buffer may be cut short. The
// buffer is doubled and the call repeated until the result fits. Any failure gives an empty
// string.
std::string ReadLink(const char* path) {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink(path, buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string Realpath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return {};
  std::string s(r);
  std::free(r);
  return s;
}

// The kernel separates arguments with NUL and ends the last one with NUL too. Because start then
// reaches raw.size(), no empty trailing argument appears: "a\0b\0" gives {"a","b"}. An empty
// argument in the middle is still kept.
std::vector<std::string> ProcessArgs() {
  std::string raw;
  if (!ReadFileBytes("/proc/self/cmdline", raw)) return {};
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The folder of the program file, without trailing slash ("/" for the root).
std::string ExeFolder() { return FolderOf(ExeName()); }

}  // namespace

std::string ExeName() {
  // The kernel's link already names the file itself, not a link to it.
  std::string exe = ReadLink("/proc/self/exe");
  // When /proc/self/exe cannot be read or is not absolute, argv[0] is resolved instead. A relative
  // argv[0] is resolved against the current directory, so the fallback depends on the working
  // directory not having changed.
  if (!exe.empty() && exe[0] == '/') return exe;
  std::vector<std::string> args = ProcessArgs();
  return args.empty() ? std::string() : Realpath(args[0]);
}

std::string ExePath() {
  std::string dir = ExeFolder();
  if (dir.empty()) return {};
  // The root folder is returned as "/" rather than "//". Any other folder gets one slash appended.
  return dir == "/" ? dir : dir + "/";
}

std::string AppDataDir() {
  if (HasCmdLineSwitch("ADAP", true)) return ExeFolder();
  std::string common = CommonAppDataDir();
  return common.empty() ? std::string() : common + "/TarvoFlash";
}

std::string AppConfigDir() {
  std::string data = AppDataDir();
  // A data folder of "/" gives "/Config" rather than "//Config". An empty data folder gives an
  // empty result.
  return data.empty() ? std::string() : (data == "/" ? "" : data) + "/Config";
}

// ---------------------------------------------------------------------------
// The version table. Every file built from this library carries it, so the table of
// another of our files (a plug-in) can be read from the file itself: a marker, the
// translation tag, then key and value pairs, each ending in NUL; an empty key ends it.

namespace {

constexpr const char* kKeys[kVersionKeyCount] = {
    "Comments",        "CompanyName",      "FileDescription", "FileVersion",
    "InternalName",    "LegalCopyright",   "LegalTrademarks", "OriginalFileName",
    "PrivateBuild",    "ProductName",      "ProductVersion",  "SpecialBuild"};

constexpr size_t kMarkerLen = 24;
[[gnu::used]] const char kVersionTable[] =
    "\x7F" "TarvoFlashVersionTable1" "\0" TF_VERSION_TRANSLATION "\0" TF_VERSION_KEYS "\0";
static_assert(sizeof("\x7F" "TarvoFlashVersionTable1") - 1 == kMarkerLen);

// Read through a pointer the compiler cannot see through, so that the marker never
// turns into immediate operands elsewhere in the file.
const char* volatile g_table = kVersionTable;

constexpr size_t kMaxTableLen = 16384;

// Value of Key in the table at the start of Table (which begins behind the marker).
std::string LookUp(std::string_view table, std::string_view key) {
  table = table.substr(0, kMaxTableLen);
  auto next = [&](std::string_view& out) {
    size_t nul = table.find('\0');
    if (nul == std::string_view::npos) return false;
    out = table.substr(0, nul);
    table.remove_prefix(nul + 1);
    return true;
  };
  std::string_view sep, translation;
  // The first string after the marker is the empty piece between the marker and its NUL, and the
  // second is the translation tag. A missing or empty tag means there is no usable table.
  if (!next(sep) || !next(translation) || translation.empty()) return {};
  // One translation block: the "StringFileInfo\<translation>\" part of the lookup.
  std::string_view k, v;
  // The scan stops at the first empty key or at a key that has no value. The first match wins, so
  // a duplicate key never shadows an earlier one.
  while (next(k) && !k.empty() && next(v))
    if (k == key) return std::string(v);
  return {};
}

}  // namespace

const char* VersionKeyName(int index) {
  return index >= 0 && index < kVersionKeyCount ? kKeys[index] : nullptr;
}

std::string GetVersionInfoString(int index, const std::string& fileName) {
  if (index < 0 || index >= kVersionKeyCount)
    throw std::out_of_range("GetVersionInfoString: no version key " + std::to_string(index));
  const char* table = g_table;
  // The marker is taken from g_table, so the search pattern is the same bytes that every file
  // built from this library carries.
  const std::string_view marker(table, kMarkerLen);
  const std::string_view own(table + kMarkerLen, sizeof kVersionTable - 1 - kMarkerLen);
  // Without a file name, the table compiled into this program is used, excluding the array's final
  // terminator.
  if (fileName.empty()) return LookUp(own, kKeys[index]);

  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string result;
  // Only non-empty regular files are mapped. The first occurrence of the marker in the file is
  // taken as its table, and every failure leaves the result empty.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      std::string_view data(static_cast<const char*>(map), size);
      if (size_t at = data.find(marker); at != std::string_view::npos)
        result = LookUp(data.substr(at + kMarkerLen), kKeys[index]);
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return result;
}

std::string GetLegalCopyright() { return GetVersionInfoString(5); }
std::string GetFileVersionStr() { return GetVersionInfoString(3); }

// ---------------------------------------------------------------------------

namespace {
std::mutex g_cmdLock;
std::optional<std::string> g_cmdLine;
}  // namespace

// Empty arguments and arguments holding a blank or tab are wrapped in double quotes: {"prog","a
// b",""} becomes prog "a b" "".
std::string JoinCmdLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    if (a.empty() || a.find_first_of(" \t") != std::string::npos)
      line += '"' + a + '"';
    else
      line += a;
  }
  return line;
}

std::string GetRawCmdLine() {
  {
    std::lock_guard<std::mutex> guard(g_cmdLock);
    // The lock covers only the override check. Without an override, each call re-reads
    // /proc/self/cmdline and joins it outside the lock.
    if (g_cmdLine) return *g_cmdLine;
  }
  return JoinCmdLine(ProcessArgs());
}

void SetRawCmdLine(std::optional<std::string> line) {
  std::lock_guard<std::mutex> guard(g_cmdLock);
  g_cmdLine = std::move(line);
}

bool FindCmdLineSwitch(std::string_view cmdLine, std::string_view sw, bool caseSensitive, std::string& value) {
  if (sw.empty()) return false;
  // Only ASCII letters are upper-cased. Each byte maps to exactly one byte, so positions in the
  // upper-cased copy index cmdLine directly.
  auto up = [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
  std::string line(cmdLine), key(sw);
  if (!caseSensitive) {
    std::transform(line.begin(), line.end(), line.begin(), up);
    std::transform(key.begin(), key.end(), key.begin(), up);
  }
  // Only the first occurrence counts. The value is copied from the original cmdLine, so its case
  // survives a case-insensitive search. For example, in prog -Out "a b" x, the switch -out gives
  // "a b" with the quotes kept; a switch at the very end gives true with an empty value.
  size_t at = line.find(key);
  if (at == std::string::npos) return false;
  size_t i = at + key.size();
  if (i < cmdLine.size() && cmdLine[i] == ' ') ++i;
  std::string v;
  bool quoted = false;
  for (; i < cmdLine.size(); ++i) {
    char c = cmdLine[i];
    if (c == '"') quoted = !quoted;
    if (c == ' ' && !quoted) break;
    v += c;
  }
  value = std::move(v);
  return true;
}

bool GetCmdLineSwitch(std::string_view sw, bool caseSensitive, std::string& value) {
  return FindCmdLineSwitch(GetRawCmdLine(), sw, caseSensitive, value);
}

bool HasCmdLineSwitch(std::string_view sw, bool caseSensitive) {
  std::string ignored;
  return GetCmdLineSwitch(sw, caseSensitive, ignored);
}

// ---------------------------------------------------------------------------

namespace {
// The value is atomic because the UI may set it from one thread while conversions read it from
// another.
std::atomic<int> g_screenPpi{96};
}

void SetScreenPixelsPerInch(int pixelsPerInch) {
  if (pixelsPerInch > 0) g_screenPpi = pixelsPerInch;
}

int PixelsToTwips(int pixels, int pixelsPerInch) {
  if (pixelsPerInch == 0) pixelsPerInch = g_screenPpi;
  // The quotient is truncated before multiplying. At 96 ppi it is 15, so 10 pixels give 150 twips.
  // At 100 ppi it is 14, giving 140. Above 1440 ppi the result is always 0.
  return pixels * (1440 / pixelsPerInch);
}

// 12 points give 240.0 twips.
double PointsToTwips(int points) { return points * 20.0; }
