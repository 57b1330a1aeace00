/*
 * Opens a ppdev device exclusively and maps PC parallel-port I/O addresses onto ppdev ioctls.
 * PortOut and PortIn refuse until OpenDriver has succeeded. CloseDriver, which the destructor also
 * runs, releases the claim and closes the descriptor.
 */
#include "uInpOut32.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "PortNames.h"

// Example: 0x27A is base 0x278 plus 2, the control register; 0x37B lies beyond every base's three
// registers and gives -1.
int LptRegisterOfAddress(uint16_t port) {
  for (uint16_t base : {uint16_t(0x378), uint16_t(0x278), uint16_t(0x3BC)})
    if (port >= base && port <= base + 2) return port - base;
  return -1;
}

THwDirectInOut::THwDirectInOut(int lpt, std::string device)
    : FPortName(PortName({TPortType::Lpt, lpt})), FDeviceName(std::move(device)) {
  if (FPortName.empty()) FPortName = "LPT" + std::to_string(lpt);
  if (FDeviceName.empty()) FDeviceName = PortDevice(FPortName);
}

THwDirectInOut::~THwDirectInOut() { CloseDriver(); }

int THwDirectInOut::OpenDriver() {
  if (FDevice >= 0) return 0;
  FLastError.clear();
  // Each failure closes any descriptor already opened, stores a message built from the error
  // number and returns 10.
  auto fail = [this](int fd, int err) {
    if (fd >= 0) ::close(fd);
    FLastError = PortOpenErrorText(FPortName, FDeviceName, err);
    return 10;
  };
  if (FDeviceName.empty()) return fail(-1, 0);
  int fd = ::open(FDeviceName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(-1, errno);
  // Two of our own users never wait on each other's claim: the second is told at once.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(fd, EBUSY);
  // ENOTTY and EINVAL are both reported as ENOTTY, so a device that rejects the claim, such as
  // /dev/null, is described as not a parallel port.
  if (ioctl(fd, PPCLAIM) != 0) {
    int err = errno;
    return fail(fd, err == ENOTTY || err == EINVAL ? ENOTTY : err);
  }
  FDevice = fd;
  return 0;
}

void THwDirectInOut::CloseDriver() {
  if (FDevice < 0) return;
  ioctl(FDevice, PPRELEASE);
  ::close(FDevice);
  FDevice = -1;
}

int THwDirectInOut::PortOut(uint16_t port, uint8_t value) {
  if (!IsUsable()) return 1;
  unsigned char v = value;
  switch (LptRegisterOfAddress(port)) {
    case 0: return ioctl(FDevice, PPWDATA, &v) == 0 ? 0 : 1;
    case 1: return 0;  // the status register takes no writes
    case 2: return ioctl(FDevice, PPWCONTROL, &v) == 0 ? 0 : 1;
    default: return 1;
  }
}

int THwDirectInOut::PortIn(uint16_t port, uint8_t& value) {
  if (!IsUsable()) return 1;
  // Zeroed only after the usability check, so a closed port leaves the caller's value as it was.
  value = 0;
  unsigned char v = 0;
  int r = -1;
  switch (LptRegisterOfAddress(port)) {
    case 0: r = ioctl(FDevice, PPRDATA, &v); break;
    case 1: r = ioctl(FDevice, PPRSTATUS, &v); break;
    case 2: r = ioctl(FDevice, PPRCONTROL, &v); break;
    default: return 1;
  }
  if (r != 0) return 1;
  value = v;
  return 0;
}
