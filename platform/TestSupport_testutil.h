// Helpers shared by the tests of every folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// Standard output of a shell command, without trailing line breaks.
std::string ShellOutput(const std::string& cmd);

// Sets environment variables for one test and puts the old values back at its end.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard();
  void Set(const std::string& name, const char* value);  // null unsets

 private:
  std::map<std::string, std::optional<std::string>> m_saved;
};

// Local time is UTC for as long as it lives, so that file times read the same on every
// machine; the zone before it is back, and in force, afterwards.
class TUtcZone {
 public:
  TUtcZone();
  TUtcZone(const TUtcZone&) = delete;
  TUtcZone& operator=(const TUtcZone&) = delete;
  ~TUtcZone();

 private:
  std::optional<std::string> m_old;
};

// For as long as it lives no file grows past Bytes, as on a full disk (the limit holds
// for root too); a write past it fails with EFBIG instead of raising its signal.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(unsigned long long bytes);
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
  ~TFileSizeLimit();
  bool Held() const { return m_held; }

 private:
  unsigned long long m_oldCur = 0, m_oldMax = 0;
  void (*m_oldSignal)(int) = nullptr;
  bool m_held = false;
};

// A fresh folder below the test temporary folder, removed with everything in it.
class TTempDir {
 public:
  TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  ~TTempDir();
  const std::string& Path() const { return m_path; }
  std::string File(std::string_view name) const { return m_path + "/" + std::string(name); }
  // Writes a file below the folder (creating folders on the way); returns its path.
  std::string Write(const std::string& relative, const std::string& content = {}) const;

 private:
  std::string m_path;
};

// A whole file as bytes; empty when it cannot be read.
std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, std::string_view bytes);  // throws on failure

// While it lives, every save of Path (WriteFileAtomic) finds the disk full: writing the
// new bytes fails with EFBIG under a file size limit that holds only up to that write,
// and the old file stays. Saves of other files go through. One at a time.
class TFullDiskFor {
 public:
  explicit TFullDiskFor(const std::string& path);
  TFullDiskFor(const TFullDiskFor&) = delete;
  TFullDiskFor& operator=(const TFullDiskFor&) = delete;
  ~TFullDiskFor();
  int Refused() const { return m_refused; }

 private:
  void (*m_oldSignal)(int) = nullptr;
  int m_refused = 0;
};
