// The test program's own ioctl: modem-line requests on the pseudo terminal that a
// TF_COMn names, and ppdev requests on the file that a TF_LPTn names, reach a simulated
// dongle; every other call goes on to the C library. The serial layer and the parallel
// port accessor, and so the real plug-in, run unchanged above it.
#pragma once

#include <string>

#include "AvrSim.h"

namespace isp_test {

// While an object lives, the device at Path is wired to the dongle. A descriptor is
// bound when the layer claims the device (TIOCEXCL, PPCLAIM) and let go when it
// releases it (TIOCNXCL, PPRELEASE).
class TIoctlDongle {
 public:
  TIoctlDongle(const std::string& Path, TSimComWiring* Com, TSimLptWiring* Lpt);
  ~TIoctlDongle();
  TIoctlDongle(const TIoctlDongle&) = delete;
  TIoctlDongle& operator=(const TIoctlDongle&) = delete;
  long Calls() const;  // line requests answered

 private:
  int m_slot;
};

}  // namespace isp_test
