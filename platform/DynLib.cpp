#include "DynLib.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

bool TDynLib::Open(std::string_view path) {
  Close();
  m_error.clear();
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec || path.empty()) {
    m_error = "invalid library path";
    return false;
  }
  // A name with a slash is never looked up on the search path.
  m_handle = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_handle) {
    const char* why = dlerror();
    m_error = why ? why : "cannot load library";
    return false;
  }
  return true;
}

void* TDynLib::Symbol(const char* name) const {
  if (!m_handle || !name) return nullptr;
  return dlsym(m_handle, name);
}

void TDynLib::Close() {
  if (m_handle) dlclose(std::exchange(m_handle, nullptr));
}

std::string ModuleFileOf(const void* address) {
  Dl_info info{};
  if (!address || !dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return {};
  // The loader names the program as it was started, which may be relative.
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::absolute(info.dli_fname, ec);
  return ec ? std::string(info.dli_fname) : file.string();
}
