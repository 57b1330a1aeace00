// A flash-driver plug-in for the window's tests that makes no driver of its own: it asks
// the test program that loaded it (through the exported "TfTestFlxInterface") for the
// driver object to hand out, naming its own file, so one build copied under several
// names stands for several drivers.
#include <dlfcn.h>

#include <string>

#include "uFlashDriver.h"
#include "uFlashDriverBase.h"

namespace {

std::string OwnFileName() {
  static const int anchor = 0;
  return OwnLibraryFileName(&anchor);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t FlxInterface(IFlashDriver** Driver) {
  if (!Driver) return E_POINTER;
  *Driver = nullptr;
  using TMake = int32_t (*)(const char* FileName, IFlashDriver** Driver);
  auto make = reinterpret_cast<TMake>(dlsym(RTLD_DEFAULT, "TfTestFlxInterface"));
  return make ? make(OwnFileName().c_str(), Driver) : E_FAIL;
}
