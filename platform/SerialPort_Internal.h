// What the serial port's two files share.
#pragma once

#include <cstdint>

// Sets a rate that termios has no code for through the kernel's free-rate call; false
// when the driver refuses it or lands more than 2 % off.
bool SerialSetFreeBaud(int fd, uint32_t baud);
