// A loaded shared library. Libraries are always loaded by absolute path (never through
// the loader's search path), resolved at once and kept local to their own symbols.
#pragma once

#include <string>
#include <string_view>
#include <utility>

class TDynLib {
 public:
  TDynLib() = default;
  TDynLib(const TDynLib&) = delete;
  TDynLib& operator=(const TDynLib&) = delete;
  TDynLib(TDynLib&& o) noexcept : m_handle(std::exchange(o.m_handle, nullptr)), m_error(std::move(o.m_error)) {}
  TDynLib& operator=(TDynLib&& o) noexcept {
    if (this != &o) {
      Close();
      m_handle = std::exchange(o.m_handle, nullptr);
      m_error = std::move(o.m_error);
    }
    return *this;
  }
  ~TDynLib() { Close(); }

  // A relative path is made absolute against the current folder first. False, with
  // the loader's reason in Error(), when the file cannot be loaded.
  bool Open(std::string_view path);
  // Null when the library has no such export (or none is loaded).
  void* Symbol(const char* name) const;
  void Close();

  bool IsOpen() const { return m_handle != nullptr; }
  const std::string& Error() const { return m_error; }

 private:
  void* m_handle = nullptr;
  std::string m_error;
};

// The file of the loaded program or library that holds an address, as an absolute path;
// empty when no loaded file holds it. A module finds its own file through the address of
// one of its functions or constants.
std::string ModuleFileOf(const void* address);
