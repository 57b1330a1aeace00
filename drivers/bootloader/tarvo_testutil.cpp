/*
 * Provides file, HEX and shell helpers for the bootloader tests. A temporary directory is deleted
 * with its contents when its object goes. Alongside it are whole-file binary writes and reads, a
 * path check, Intel HEX builders that also write the end record, and a command runner that
 * captures stdout.
 */
#include "tarvo_testutil.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvo_test {

// mkdtemp fills in the XXXXXX in place, so the template must be a writable buffer; the directory
// is created with owner-only permissions.
TTempDir::TTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvo-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  m_path = tmpl;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TTempDir::~TTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failure to open or to write shows as the stream's failed state, checked once after writing.
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string rather than throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string HexRecord(int type, int address, const std::vector<uint8_t>& data) {
  static const char* digits = "0123456789ABCDEF";
  std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address), static_cast<uint8_t>(type)};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  // For example, a record holding 02 00 00 00 AA BB sums to 0x167; 0x100 - 0x67 = 0x99.
  bytes.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
  std::string s = ":";
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string HexFile(int address, const std::vector<uint8_t>& bytes, int recLen) {
  std::string s;
  for (size_t i = 0; i < bytes.size(); i += static_cast<size_t>(recLen)) {
    size_t n = std::min(bytes.size() - i, static_cast<size_t>(recLen));
    s += HexRecord(0, address + static_cast<int>(i),
                   std::vector<uint8_t>(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i + n))) +
         "\n";
  }
  return s + ":00000001FF\n";
}

int Run(const std::string& cmd, std::string* out) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = text;
  // A command ended by a signal reports -1, as does one that could not start.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace tarvo_test
