#include "PortLocks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <sstream>

#include "FileUtil.h"

namespace {

// The number in Base that starts Text, which then begins after it; false without a digit
// or for a number too large. No sign, blank or "0x" is taken, as the kernel writes none.
bool ReadNumber(std::string_view& text, int base, unsigned long& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

// "08:02:5555": the device's major and minor number in hex, the inode in decimal.
bool ReadLockPlace(std::string_view where, unsigned long& maj, unsigned long& min, unsigned long& ino) {
  auto colon = [&where] {
    if (where.empty() || where[0] != ':') return false;
    where.remove_prefix(1);
    return true;
  };
  return ReadNumber(where, 16, maj) && colon() && ReadNumber(where, 16, min) && colon() && ReadNumber(where, 10, ino) &&
         where.empty();
}

}  // namespace

bool LocksHeldBy(std::string_view locks, long pid, unsigned devMajor, unsigned devMinor, unsigned long inode) {
  std::istringstream in{std::string(locks)};
  std::string line;
  while (std::getline(in, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4711 00:19:123 0 EOF"; a waiter's line has "->" after the
    // number and holds nothing.
    std::istringstream f(line);
    std::string id, kind, mode, access, where;
    long holder = 0;
    if (!(f >> id >> kind) || kind == "->") continue;
    if (!(f >> mode >> access >> holder >> where) || holder != pid) continue;
    unsigned long maj = 0, min = 0, ino = 0;
    if (!ReadLockPlace(where, maj, min, ino)) continue;
    if (maj == devMajor && min == devMinor && ino == inode) return true;
  }
  return false;
}

bool PortLockedByThisProcess(const std::string& device) {
  struct stat st {};
  if (device.empty() || ::stat(device.c_str(), &st) != 0) return false;
  std::string locks;
  if (!ReadFileBytes("/proc/locks", locks)) return false;
  return LocksHeldBy(locks, static_cast<long>(::getpid()), major(st.st_dev), minor(st.st_dev),
                     static_cast<unsigned long>(st.st_ino));
}
