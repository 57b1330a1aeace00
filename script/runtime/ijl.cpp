// The script runtime module: its one export.
#include <filesystem>
#include <string>

#include "DynLib.h"
#include "uScriptRuntime.h"

namespace {

// The folder this module was loaded from, where the script libraries lie too.
const std::string& OwnFolder() {
  static const std::string folder = [] {
    const std::string file = ModuleFileOf(reinterpret_cast<const void*>(&OwnFolder));
    return file.empty() ? std::string(".") : std::filesystem::path(file).parent_path().string();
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
