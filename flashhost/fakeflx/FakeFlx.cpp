// A flash-driver plug-in for the host's tests, on the contract kit's scriptable driver.
// One source builds every variant: FAKE_MODE 0 a working driver, 1 no FlxInterface
// export, 2 FlxInterface fails, 3 FlxInterface succeeds without a driver. FAKE_NAME is
// the display name.
//
// Every call it receives is reported, with the plug-in's file name, to the function
// "TfFakeFlxRecord" when the program that loaded it exports one.
#include <dlfcn.h>

#include <string>

#include "FlxTestKit_testutil.h"
#include "WideString.h"

#ifndef FAKE_MODE
#define FAKE_MODE 0
#endif
#ifndef FAKE_NAME
#define FAKE_NAME "Fake"
#endif

namespace {

[[maybe_unused]] void Record(const std::string& call) {
  using RecordFn = void (*)(const char*, const char*);
  auto fn = reinterpret_cast<RecordFn>(dlsym(RTLD_DEFAULT, "TfFakeFlxRecord"));
  static const int anchor = 0;
  if (fn) fn(OwnLibraryFileName(&anchor).c_str(), call.c_str());
}

[[maybe_unused]] IFlashDriver* NewFake() {
  auto* d = new flxkit::TKitDriver(FAKE_NAME, "Fake driver " FAKE_NAME, fcDifferential | fcCancel);
  d->AddDescription("<b>" FAKE_NAME "</b>");
  d->AddInteger("Count", 5, "Count", 0, 100);
  d->AddText("Port", "COM1", "Port");
  d->OnCall = Record;
  d->RecordGetName = true;
  d->OnDestroy = [] { Record("Destroy"); };
  d->FlashScript = [](flxkit::TKitDriver& drv, const std::string& file, bool) -> int32_t {
    IFlashDriverEvents* sink = drv.Sink();
    if (!sink) return E_UNEXPECTED;
    WideString dir;
    sink->GetDataDir(dir.Out());
    drv.Say("\r\nFlashing " + file + " data " + dir.Utf8(), 0);
    sink->Status(WideString("working").Get());
    sink->Progress(50);
    drv.Pump();  // where the host may re-enter and cancel
    sink->Progress(0);
    drv.Say(drv.Cancelled ? "\r\nCancelled" : "\r\nDone", drv.Cancelled ? 255 : 0x8000);
    return drv.Cancelled ? E_ABORT : 0;
  };
  Record("Create");
  return d;
}

}  // namespace

#if FAKE_MODE == 1
extern "C" __attribute__((visibility("default"))) int32_t NotTheDriverEntry(IFlashDriver** Driver) {
  *Driver = nullptr;
  return 0;
}
#else
extern "C" __attribute__((visibility("default"))) int32_t FlxInterface(IFlashDriver** Driver) {
  if (!Driver) return E_POINTER;
  *Driver = nullptr;
  Record("FlxInterface");
#if FAKE_MODE == 2
  return E_FAIL;
#elif FAKE_MODE == 3
  return 0;
#else
  return ComGuard("FlxInterface", E_OUTOFMEMORY, [&] {
    ComPtr<IFlashDriver> d(NewFake());
    *Driver = d.Detach();
    return 0;
  });
#endif
}
#endif
