// Helpers for tests that compare with the system's own tools or change the environment.
#pragma once

#include <map>
#include <optional>
#include <string>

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

// A fresh folder below the test temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::string& Path() const { return m_path; }
  // Writes a file below the folder (creating folders on the way); returns its path.
  std::string Write(const std::string& relative, const std::string& content = {}) const;

 private:
  std::string m_path;
};
