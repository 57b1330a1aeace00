// Whether a device has a lock of this process on it, as the serial layer's flock of an
// open port is.
#pragma once

#include <string>
#include <string_view>

// Read from /proc/locks; false for "" and a device that is not there.
bool PortLockedByThisProcess(const std::string& device);
// The same question over a text in the form of /proc/locks.
bool LocksHeldBy(std::string_view locks, long pid, unsigned devMajor, unsigned devMinor, unsigned long inode);
