// The plug-in's one entry point.
#include "uTarvo.h"

extern "C" __attribute__((visibility("default"))) int32_t FlxInterface(IFlashDriver** Driver) {
  if (!Driver) return E_POINTER;
  *Driver = nullptr;
  try {
    ComPtr<IFlashDriver> driver(new TTarvo());
    *Driver = driver.Detach();
    return 0;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
