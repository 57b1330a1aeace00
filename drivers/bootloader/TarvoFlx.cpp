// The plug-in's one entry point.
#include "uTarvo.h"

extern "C" __attribute__((visibility("default"))) int32_t FlxInterface(IFlashDriver** Driver) {
  return NewFlxDriver<TTarvo>(Driver);
}
