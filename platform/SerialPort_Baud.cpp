// Free baud rates through termios2. Its header clashes with <termios.h>, so it lives in
// a file of its own.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

#include "SerialPort_Internal.h"

bool SerialSetFreeBaud(int fd, uint32_t baud) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~CBAUD;
  t.c_cflag |= BOTHER;
  t.c_cflag &= ~(CBAUD << IBSHIFT);
  t.c_cflag |= BOTHER << IBSHIFT;
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &t) != 0) return false;
  // The driver may round; far off means it cannot do the rate.
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  uint32_t got = t.c_ospeed;
  uint32_t diff = got > baud ? got - baud : baud - got;
  return diff * 50 <= baud;  // within 2 %
}
