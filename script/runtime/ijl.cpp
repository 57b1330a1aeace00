// The script runtime module: its one export.
#include <dlfcn.h>

#include <string>

#include "uScriptRuntime.h"

namespace {

// The folder this module was loaded from, where the script libraries lie too.
const std::string& OwnFolder() {
  static const std::string folder = [] {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&OwnFolder), &info) || !info.dli_fname) return std::string(".");
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
  }();
  return folder;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t ExecScript(TExecParam* param, int32_t size) {
  try {
    return ExecScriptCall(param, size, OwnFolder());
  } catch (...) {
    return kExecBadRecord;
  }
}
