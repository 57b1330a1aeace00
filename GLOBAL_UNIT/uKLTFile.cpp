/*
 * Writes and reads little-endian integers and length-prefixed byte and UTF-16 strings on a
 * TStream, and lists, searches and names files in folders. The write routines throw EWriteError
 * for oversized counts, and the read routines throw EReadError for bad counts but return empty
 * results on short input. Folder work goes through ReadFolder, which calls Describe on each entry
 * to turn statx data into attribute bits, sizes and times, then sorts names without regard to
 * ASCII case. FindFiles, ListFiles and FindIn all filter that sorted list, and FindIn carries a
 * set of device and inode pairs through its recursion.
 */
#include "uKLTFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstring>
#include <ctime>
#include <set>
#include <system_error>

#include "FileUtil.h"
#include "uKLTString.h"
#include "uKLTUserSys.h"

// =======================================================================================
// Typed stream routines

namespace {

// The value is converted to unsigned first so that shifting a negative value is well defined. Byte
// i holds bits 8i to 8i+7, so 0x01020304 is written as 04 03 02 01.
template <class T>
void WriteLE(TStream& s, T value) {
  using U = std::make_unsigned_t<T>;
  uint8_t b[sizeof(T)];
  U v = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  s.WriteBuffer(b, sizeof b);
}

template <class T>
int ReadLE(TStream& s, T& value) {
  using U = std::make_unsigned_t<T>;
  uint8_t b[sizeof(T)];
  const int n = static_cast<int>(s.Read(b, sizeof b));
  U v = 0;
  // On a short read the value is set to 0, not to a partly assembled number. The caller sees the
  // short count in the return value.
  if (n == static_cast<int>(sizeof b))
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<U>(static_cast<U>(b[i]) << (8 * i));
  value = static_cast<T>(v);
  return n;
}

int32_t CountOf(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX)) throw EWriteError("Stream write error, text too long");
  return static_cast<int32_t>(n);
}

}  // namespace

void StreamWriteInt(TStream& s, int32_t value) { WriteLE(s, value); }
void StreamWriteDWord(TStream& s, uint32_t value) { WriteLE(s, value); }
void StreamWriteInt64(TStream& s, int64_t value) { WriteLE(s, value); }

void StreamWriteStr(TStream& s, std::string_view text, uint8_t flags) {
  const bool nul = (flags & kStrNoNul) == 0;
  const bool counted = (flags & kStrNoCount) == 0;
  // Refused before the first byte goes, so that nothing half-written is left behind.
  if (counted && text.size() > static_cast<size_t>(kMaxStreamStr - 1))
    throw EWriteError(FormatEx("Stream write fault, string is longer than %d", kMaxStreamStr - 1));
  // The count includes the terminating NUL. With default flags, "abc" is written as int32 4, then
  // abc, then NUL, which is 8 bytes in total. The length limit applies only to counted strings.
  if (counted) StreamWriteInt(s, CountOf(text.size() + (nul ? 1 : 0)));
  s.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  if (nul) s.WriteBuffer("", 1);
}

void StreamWritePChar(TStream& s, const char* p) {
  if (!p) {
    // A null pointer writes a count of 0, while an empty string writes a count of 1 and a single
    // NUL, so a reader can tell the two apart.
    StreamWriteDWord(s, 0);
    return;
  }
  const size_t n = std::strlen(p);
  StreamWriteDWord(s, static_cast<uint32_t>(CountOf(n + 1)));
  s.WriteBuffer(p, static_cast<int64_t>(n + 1));
}

void StreamWriteWStr(TStream& s, std::u16string_view w) {
  // The count is in bytes, not code units. Each unit is written low byte first, so u"A" becomes
  // the count 2 followed by 41 00.
  StreamWriteInt(s, CountOf(w.size() * 2));
  std::string bytes(w.size() * 2, '\0');
  for (size_t i = 0; i < w.size(); ++i) {
    bytes[2 * i] = static_cast<char>(w[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(w[i] >> 8);
  }
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

bool StreamReadInt(TStream& s, int32_t& value) { return ReadLE(s, value) == 4; }
int StreamReadDWord(TStream& s, uint32_t& value) { return ReadLE(s, value); }
int StreamReadInt64(TStream& s, int64_t& value) { return ReadLE(s, value); }

bool StreamReadBytes(TStream& s, int64_t count, std::string& out) {
  out.clear();
  // A count of zero succeeds with empty output, and a negative count fails.
  if (count <= 0) return count == 0;
  constexpr int64_t kChunk = 1 << 16;
  const int64_t remaining = s.Remaining();
  // When the stream reports a known remaining size that is smaller than count, nothing is
  // allocated for the claimed length.
  if (remaining >= 0 && remaining < count) {
    // Consume what there is, as a plain short read would.
    s.Seek(remaining, TSeekOrigin::soCurrent);
    return false;
  }
  // Reading in 64 KiB chunks makes the buffer grow only with bytes actually delivered. Any short
  // chunk clears the output and fails.
  while (static_cast<int64_t>(out.size()) < count) {
    const int64_t want = std::min(kChunk, count - static_cast<int64_t>(out.size()));
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(want));
    const int64_t n = s.Read(out.data() + at, want);
    out.resize(at + static_cast<size_t>(std::max<int64_t>(n, 0)));
    if (n < want) {
      out.clear();
      return false;
    }
  }
  return true;
}

void StreamReadStr(TStream& s, std::string& text, int len) {
  text.clear();
  int64_t count = 0;
  if (len > 0) {
    // A positive len reads a fixed-length string with no count prefix, taking len bytes plus one
    // terminator byte.
    count = static_cast<int64_t>(len) + 1;
  } else {
    int32_t c = 0;
    if (!StreamReadInt(s, c)) return;
    if (c < 0) throw EReadError(FormatEx("Stream read fault, string length %d is negative", c));
    count = c;
  }
  if (count > kMaxStreamStr) throw EReadError(FormatEx("Stream read fault, string is longer than %d", kMaxStreamStr));
  if (count == 0) return;
  std::string bytes;
  if (!StreamReadBytes(s, count, bytes)) return;
  // The count always includes the trailing NUL written by StreamWriteStr. That last byte is
  // dropped whatever its value. A short read leaves text empty without throwing.
  bytes.pop_back();
  text = std::move(bytes);
}

void StreamReadWStr(TStream& s, std::u16string& w) {
  w.clear();
  int32_t n = 0;
  if (!StreamReadInt(s, n) || n <= 0) return;
  std::string bytes;
  if (!StreamReadBytes(s, n, bytes)) return;
  // An odd byte count drops the final unpaired byte. Units are assembled low byte first, mirroring
  // StreamWriteWStr.
  w.resize(bytes.size() / 2);
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
}

// =======================================================================================
// Files and folders

namespace {

bool LessIgnoringCase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = LowerAsciiByte(a[i]), y = LowerAsciiByte(b[i]);
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  // Names are compared as lower-cased ASCII first, with the shorter name first on a tie. Names
  // still tied ("A" and "a") fall back to a byte comparison, which puts "A" first and keeps the
  // ordering strict for std::sort.
  return a < b;  // names that differ only in case keep one order
}

// Classic wildcard match with backtracking to the last "*": linear in practice.
bool WildMatch(std::string_view name, std::string_view mask) {
  size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (m < mask.size() &&
               (mask[m] == '?' || LowerAsciiByte(mask[m]) ==
                                      LowerAsciiByte(name[n]))) {
      ++m;
      ++n;
    } else if (starM != std::string_view::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

FILETIME ToFileTime(const struct statx_timestamp& t) { return UnixTimeToFileTime(t.tv_sec, t.tv_nsec); }

uint32_t LocalDosTime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (!::localtime_r(&t, &tm)) return 0;
  SYSTEMTIME st{};
  // The year is clamped to fit the 16-bit field. A failed local-time or DOS conversion yields 0.
  st.wYear = static_cast<uint16_t>(std::clamp(tm.tm_year + 1900, 0, 65535));
  st.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  st.wDay = static_cast<uint16_t>(tm.tm_mday);
  st.wHour = static_cast<uint16_t>(tm.tm_hour);
  st.wMinute = static_cast<uint16_t>(tm.tm_min);
  st.wSecond = static_cast<uint16_t>(std::min(tm.tm_sec, 59));  // a leap second
  uint16_t date = 0, time = 0;
  if (!SystemTimeToDosDateTime(st, date, time)) return 0;
  // The DOS date goes in the high 16 bits and the time in the low 16 bits.
  return (uint32_t{date} << 16) | time;
}

// One entry of an open folder; false when it vanished meanwhile.
bool Describe(int dirFd, const char* name, TFileEntry& e) {
  struct statx sx {};
  const unsigned want = STATX_BASIC_STATS | STATX_BTIME;
  bool dangling = false;
  // Links are followed first. If that fails, the entry is read as the link itself and treated as
  // dangling: it gets faSysFile, is never read-only, and has size 0.
  if (::statx(dirFd, name, AT_STATX_SYNC_AS_STAT, want, &sx) != 0) {
    if (::statx(dirFd, name, AT_STATX_SYNC_AS_STAT | AT_SYMLINK_NOFOLLOW, want, &sx) != 0) return false;
    dangling = true;
  }
  e.Name = name;
  const mode_t mode = sx.stx_mode;
  e.Attr = 0;
  // Directories get faDirectory and regular files get faArchive. Devices, pipes, sockets and
  // dangling links get faSysFile.
  if (S_ISDIR(mode) && !dangling)
    e.Attr |= faDirectory;
  else if (S_ISREG(mode) && !dangling)
    e.Attr |= faArchive;
  else
    e.Attr |= faSysFile;
  if (name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) e.Attr |= faHidden;
  // Read-only: nobody may write it, or at least not we (root can write anything, but a
  // file without write bits still counts as read-only for it).
  if (!dangling && ((mode & 0222) == 0 || ::faccessat(dirFd, name, W_OK, AT_EACCESS) != 0)) e.Attr |= faReadOnly;
  e.Size = S_ISREG(mode) && !dangling ? static_cast<int64_t>(sx.stx_size) : 0;
  e.LastWrite = ToFileTime(sx.stx_mtime);
  e.LastAccess = ToFileTime(sx.stx_atime);
  // When the file system gives no birth time, the creation time falls back to the last write time.
  e.Creation = (sx.stx_mask & STATX_BTIME) ? ToFileTime(sx.stx_btime) : e.LastWrite;
  e.DosTime = LocalDosTime(sx.stx_mtime.tv_sec);
  return true;
}

// All entries of Dir whose names Keep accepts, described and sorted.
template <class Keep>
std::vector<TFileEntry> ReadFolder(const std::string& dir, Keep keep) {
  std::vector<TFileEntry> out;
  DIR* d = ::opendir(dir.c_str());
  // An unopenable folder gives an empty list. Entries that vanish before Describe are skipped
  // silently.
  if (!d) return out;
  const int fd = ::dirfd(d);
  while (struct dirent* de = ::readdir(d)) {
    if (!keep(de->d_name)) continue;
    TFileEntry e;
    if (Describe(fd, de->d_name, e)) out.push_back(std::move(e));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const TFileEntry& a, const TFileEntry& b) { return LessIgnoringCase(a.Name, b.Name); });
  return out;
}

std::string ExtensionOf(std::string_view name) {
  size_t dot = name.find_last_of('.');
  // The extension runs from the last dot and includes it: "a.tar.gz" gives ".gz", and ".bashrc"
  // gives the whole name.
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

void AppendDateTime(std::string& line, const FILETIME& ft, char decimal) {
  char buf[64];
  // The date value is written with two decimals, and the point is then replaced by the requested
  // decimal character.
  auto r = std::to_chars(buf, buf + sizeof buf, FileTimeToDateTime(ft), std::chars_format::fixed, 2);
  std::string text(buf, r.ptr);
  if (decimal != '.') std::replace(text.begin(), text.end(), '.', decimal);
  line += ';';
  line += text;
}

bool FindIn(const std::string& dir, std::string_view name, int flags, std::vector<std::string>& list,
            std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat st {};
  // A folder reached a second time, through a link loop or a second mount, is skipped and counts
  // as no hit. This also ends recursion through links that point to an ancestor.
  if (::stat(dir.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) return false;
  // Bit 1 descends into subfolders, bit 2 stops after the first hit, and bit 4 stores full paths
  // rather than bare names. Names must match exactly, ignoring only ASCII case.
  const bool firstOnly = flags & 2;
  bool hit = false;
  auto entries = ReadFolder(dir, [](const char* n) { return std::strcmp(n, ".") != 0 && std::strcmp(n, "..") != 0; });
  for (const TFileEntry& e : entries) {
    if (e.Attr & faDirectory) {
      if ((flags & 1) && FindIn(IncludeTrailingBackslash(dir) + e.Name, name, flags, list, seen)) hit = true;
    } else if (SameTextAscii(e.Name, name)) {
      list.push_back(flags & 4 ? IncludeTrailingBackslash(dir) + e.Name : e.Name);
      hit = true;
    }
    // A hit found inside a subfolder also stops the scan of this folder when only the first hit is
    // wanted.
    if (hit && firstOnly) break;
  }
  return hit;
}

}  // namespace

bool MatchesMask(std::string_view name, std::string_view mask) {
  if (WildMatch(name, mask)) return true;
  // "x.*" also stands for "x" without any extension.
  return mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*" && name.find('.') == std::string_view::npos &&
         WildMatch(name, mask.substr(0, mask.size() - 2));
}

std::vector<TFileEntry> FindFiles(std::string_view mask, int attr) {
  const std::string dir = OpenableFolderOf(mask);
  const std::string pattern = BaseNameOf(mask);
  if (pattern.empty()) return {};
  auto found = ReadFolder(dir, [&](const char* n) { return MatchesMask(n, pattern); });
  // Hidden, system, volume-ID and directory entries are dropped unless attr asks for them. For
  // example, attr 0 keeps only entries carrying none of these bits.
  const int excluded = ~attr & (faHidden | faSysFile | faVolumeID | faDirectory);
  std::erase_if(found, [&](const TFileEntry& e) { return (e.Attr & excluded) != 0; });
  return found;
}

void ListFiles(std::string_view mask, int attr, std::vector<std::string>& list, bool pointDecimal, uint8_t fields,
               std::string_view ext) {
  list.clear();
  // Without pointDecimal, the decimal character comes from the current C locale.
  const char decimal = pointDecimal ? '.' : *std::localeconv()->decimal_point;
  for (const TFileEntry& e : FindFiles(mask, attr)) {
    // This drops entries that carry any faAnyFile bit attr does not include, a stricter test than
    // FindFiles' exclusion mask.
    if ((e.Attr & faAnyFile & ~attr) != 0) continue;
    // The extension is compared with its dot, ignoring ASCII case, so ext should look like ".txt".
    if (!ext.empty() && !SameTextAscii(ExtensionOf(e.Name), ext)) continue;
    std::string line;
    // The field bits are 1 for the quoted name, 2 for size, 4 for attributes, 8 for DOS time, and
    // 16, 32 and 64 for write, creation and access times. Each field after the name starts with
    // ';', so a line without the name begins with ';'.
    if (fields & 1) line += Quote(e.Name, '"', false);
    if (fields & 2) line += ";" + std::to_string(e.Size);
    if (fields & 4) line += ";" + std::to_string(e.Attr);
    if (fields & 8) line += ";" + std::to_string(e.DosTime);
    if (fields & 16) AppendDateTime(line, e.LastWrite, decimal);
    if (fields & 32) AppendDateTime(line, e.Creation, decimal);
    if (fields & 64) AppendDateTime(line, e.LastAccess, decimal);
    list.push_back(std::move(line));
  }
}

bool FindFilesRecursive(std::string_view name, std::string_view dir, int flags, std::vector<std::string>& list) {
  std::set<std::pair<dev_t, ino_t>> seen;
  // Each call starts with an empty set of seen folders, and an empty dir searches the current
  // directory.
  return FindIn(std::string(dir.empty() ? "." : dir), name, flags, list, seen);
}

bool FileExistsExpanded(std::string_view name) {
  // Environment variables are expanded before the check. A folder with the same name does not
  // count as an existing file.
  return IsNonDirectory(ExpandEnvVars(name, true));
}

std::string UniqueFileName(std::string_view dir, std::string_view prefix, std::string_view suffix) {
  const std::string head = IncludeTrailingBackslash(dir) + std::string(prefix);
  for (uint64_t n = 1;; ++n) {
    // Numbers are tried from 1. The first name that does not exist is returned unexpanded and not
    // created: dir "/tmp", prefix "log" and suffix ".txt" give "/tmp/log1.txt" first.
    std::string candidate = head + std::to_string(n) + std::string(suffix);
    if (!FileExistsExpanded(candidate)) return candidate;
  }
}

std::string TempFileName(std::string_view ext) {
  const std::string dir = GetUserTempDir();
  if (dir.empty()) return {};
  // The first free number, taken by creating the file, so that two runs never share one.
  for (int n = 1; n < 100000; ++n) {
    std::string candidate = dir + "/~" + std::to_string(n) + std::string(ext);
    std::error_code ec;
    if (CreateNewFile(candidate, &ec)) return candidate;
    // Any failure other than an existing file gives up at once with an empty name, and so does
    // running out of the 99999 numbers.
    if (ec != std::errc::file_exists) return {};
  }
  return {};
}

std::string IncludeTrailingBackslash(std::string_view s) {
  std::string r(s);
  // An empty string becomes "/", and a path already ending in '/' is left unchanged.
  if (r.empty() || r.back() != '/') r += '/';
  return r;
}

std::string FileTimeText(std::string_view path) {
  struct stat st {};
  struct tm tm {};
  char buf[32];
  // The last write time is shown in local time to the minute. Any failure gives an empty string.
  if (::stat(std::string(path).c_str(), &st) != 0 || !::localtime_r(&st.st_mtime, &tm) ||
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm) == 0)
    return {};
  return buf;
}

std::string ExcludeTrailingBackslash(std::string_view s) {
  std::string r(s);
  // Only one trailing slash is removed, and "/" itself is kept.
  if (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

TDateTime FileTimeToDateTime(const FILETIME& ft) {
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(ft, st)) return 0;
  // Milliseconds are dropped, so the result holds whole seconds. A failed conversion gives 0.
  st.wMilliseconds = 0;
  return SystemTimeToDateTime(st);
}

// =======================================================================================
