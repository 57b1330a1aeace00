#include "PortLocks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "FileUtil.h"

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
    unsigned maj = 0, min = 0;
    unsigned long ino = 0;
    char tail = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%lu%c", &maj, &min, &ino, &tail) != 3) continue;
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
