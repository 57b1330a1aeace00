/*
 * Replaces the C library's ioctl for the whole test program, so that modem-line and ppdev requests
 * on registered devices reach simulated dongle wiring. A TIoctlDongle records a device's stat
 * identity in one of four global slots. When the layer under test issues TIOCEXCL or PPCLAIM on a
 * descriptor of that file, the slot is bound to that descriptor; TIOCNXCL or PPRELEASE unbinds it
 * and clears its line states. Requests on a bound descriptor go to ComRequest or LptRequest
 * depending on the slot's wiring. Anything they refuse, and every call on an unbound descriptor,
 * goes on to the next ioctl that dlsym finds, with one mutex guarding the slots throughout.
 */
#include "isp_ioctl_testutil.h"

#include <dlfcn.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstdarg>
#include <mutex>

namespace {

// One registered device. Dev and Ino identify the file whatever descriptor it was opened through,
// and Fd stays -1 until a claim. Dtr, Rts and Brk hold the output lines because the wiring is
// always handed all three together.
struct TSlot {
  bool Used = false;
  dev_t Dev = 0;
  ino_t Ino = 0;
  TSimComWiring* Com = nullptr;
  TSimLptWiring* Lpt = nullptr;
  int Fd = -1;
  long Calls = 0;
  bool Dtr = false, Rts = false, Brk = false;
};

constexpr int kSlots = 4;
TSlot g_slots[kSlots];
std::mutex g_lock;

using TRealIoctl = int (*)(int, unsigned long, ...);
// Looked up once with RTLD_NEXT, so that forwarding reaches the library's ioctl rather than the
// definition below calling itself.
TRealIoctl RealIoctl() {
  static TRealIoctl real = reinterpret_cast<TRealIoctl>(::dlsym(RTLD_NEXT, "ioctl"));
  return real;
}

TSlot* BoundSlot(int fd) {
  for (auto& s : g_slots)
    if (s.Used && s.Fd == fd) return &s;
  return nullptr;
}

// Matches by device and inode rather than by path, so a descriptor opened under any name of the
// registered file is recognised.
TSlot* SlotOfFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  for (auto& s : g_slots)
    if (s.Used && s.Dev == st.st_dev && s.Ino == st.st_ino) return &s;
  return nullptr;
}

// Returns 0 for a modem-line or break request it answered, and 1 to make the caller forward it.
// Set and clear requests touch only the bits in the mask: TIOCMBIC with only TIOCM_RTS leaves Dtr
// as it was, and the wiring still receives the full triple.
int ComRequest(TSlot& s, unsigned long req, void* arg) {
  auto apply = [&] { s.Com->Lines(s.Dtr, s.Rts, s.Brk); };
  int* bits = static_cast<int*>(arg);
  switch (req) {
    case TIOCMBIS:
    case TIOCMBIC: {
      bool on = req == TIOCMBIS;
      if (*bits & TIOCM_DTR) s.Dtr = on;
      if (*bits & TIOCM_RTS) s.Rts = on;
      apply();
      return 0;
    }
    case TIOCMSET:
      s.Dtr = *bits & TIOCM_DTR;
      s.Rts = *bits & TIOCM_RTS;
      apply();
      return 0;
    // Reports the stored outputs together with CTS and DSR as the wiring computes them at this
    // moment.
    case TIOCMGET:
      *bits = (s.Dtr ? TIOCM_DTR : 0) | (s.Rts ? TIOCM_RTS : 0) | (s.Com->Cts() ? TIOCM_CTS : 0) |
              (s.Com->Dsr() ? TIOCM_DSR : 0);
      return 0;
    case TIOCSBRK:
    case TIOCCBRK:
      s.Brk = req == TIOCSBRK;
      apply();
      return 0;
    default: return 1;  // not ours
  }
}

// Control writes are accepted and ignored, and control reads as 0; only the data and status
// registers reach the wiring.
int LptRequest(TSlot& s, unsigned long req, void* arg) {
  unsigned char* v = static_cast<unsigned char*>(arg);
  switch (req) {
    case PPWDATA: s.Lpt->Data(*v); return 0;
    case PPRDATA: *v = s.Lpt->LastData(); return 0;
    case PPRSTATUS: *v = s.Lpt->Status(); return 0;
    case PPWCONTROL: return 0;
    case PPRCONTROL: *v = 0; return 0;
    default: return 1;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long req, ...) {
  va_list ap;
  va_start(ap, req);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (req == TIOCEXCL || req == PPCLAIM) {
      if (TSlot* s = SlotOfFile(fd)) {
        s->Fd = fd;
        // PPCLAIM is answered here, since the file is no real parallel port, while TIOCEXCL binds
        // and then still goes on to the real pseudo terminal.
        if (req == PPCLAIM) return 0;
      }
    } else if (req == TIOCNXCL || req == PPRELEASE) {
      if (TSlot* s = BoundSlot(fd)) {
        s->Fd = -1;
        s->Dtr = s->Rts = s->Brk = false;
        // PPRELEASE likewise ends here; TIOCNXCL also reaches the real device after unbinding.
        if (req == PPRELEASE) return 0;
      }
    } else if (TSlot* s = BoundSlot(fd)) {
      int r = s->Com ? ComRequest(*s, req, arg) : LptRequest(*s, req, arg);
      // Only answered requests count toward Calls; a refused one falls through to the library like
      // any unbound call.
      if (r == 0) {
        ++s->Calls;
        return 0;
      }
    }
  }
  return RealIoctl()(fd, req, arg);
}

namespace isp_test {

// Takes the first free slot, or the last slot when all are in use, and clears it; no descriptor is
// bound until the layer claims the device.
TIoctlDongle::TIoctlDongle(const std::string& Path, TSimComWiring* Com, TSimLptWiring* Lpt) {
  std::lock_guard<std::mutex> guard(g_lock);
  struct stat st {};
  ::stat(Path.c_str(), &st);
  m_slot = 0;
  while (m_slot < kSlots - 1 && g_slots[m_slot].Used) ++m_slot;
  g_slots[m_slot] = TSlot{};
  TSlot& s = g_slots[m_slot];
  s.Used = true;
  s.Dev = st.st_dev;
  s.Ino = st.st_ino;
  s.Com = Com;
  s.Lpt = Lpt;
}

// Clearing the slot sends later ioctls on the old descriptor to the library again.
TIoctlDongle::~TIoctlDongle() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_slots[m_slot] = TSlot{};
}

long TIoctlDongle::Calls() const {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_slots[m_slot].Calls;
}

}  // namespace isp_test
