// The plug-in's one entry point.
#include "uDriver.h"
#include "uKLTPorts.h"
#include "uWait.h"

namespace {
// The port lists and the wait figures are ready as soon as the library is.
struct TLoadTime {
  TLoadTime() {
    try {
      RefreshPortLists();
      CalibrateWait();
    } catch (...) {
    }
  }
} g_loadTime;
}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t FlxInterface(IFlashDriver** Driver) {
  return NewFlxDriver<TFlashDriver>(Driver);
}
