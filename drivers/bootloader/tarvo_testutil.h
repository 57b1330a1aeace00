// Helpers shared by the bootloader driver's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo_test {

// A private folder under the system's temporary folder, removed with everything in it.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string File(std::string_view name) const { return m_path + "/" + std::string(name); }

 private:
  std::string m_path;
};

void WriteFile(const std::string& path, std::string_view bytes);
std::string ReadFile(const std::string& path);  // empty when missing
bool FileExists(const std::string& path);

// One Intel HEX record with its checksum, without a line end.
std::string HexRecord(int type, int address, const std::vector<uint8_t>& data);
// Data records of RecLen bytes for Bytes starting at Address, then the end record; LF
// line ends.
std::string HexFile(int address, const std::vector<uint8_t>& bytes, int recLen = 16);

// Runs a shell command; its exit status (-1 when it could not run), stdout in *out.
int Run(const std::string& cmd, std::string* out = nullptr);

}  // namespace tarvo_test
