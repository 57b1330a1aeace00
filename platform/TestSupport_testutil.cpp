/*
 * Provides helpers shared by the tests: shell output, guarded environment variables, a UTC time
 * zone, a scratch folder, and whole-file reads and writes. Two classes make file writes fail on
 * size. TFileSizeLimit holds RLIMIT_FSIZE low for its lifetime, with SIGXFSZ ignored. TFullDiskFor
 * hooks the atomic save and sets a zero limit only once the temporary file for its path is
 * created; its SIGXFSZ handler lifts the limit again on the first write past it.
 */
#include "TestSupport_testutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "FileUtil.h"

std::string ShellOutput(const std::string& cmd) {
  std::string out;
  // If popen fails, the output is empty.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

EnvGuard::~EnvGuard() {
  // Each variable goes back to the value it had before its first Set, or is unset if it had none.
  for (auto& [name, old] : m_saved) {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

TUtcZone::TUtcZone() {
  // tzset after each change makes the local-time functions use the new TZ at once.
  if (const char* old = std::getenv("TZ")) m_old = old;
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
}

TUtcZone::~TUtcZone() {
  if (m_old)
    ::setenv("TZ", m_old->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

void EnvGuard::Set(const std::string& name, const char* value) {
  // Only the first Set of a name records the old value, so later Sets cannot overwrite the
  // original.
  if (!m_saved.count(name)) {
    const char* old = std::getenv(name.c_str());
    m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    ::setenv(name.c_str(), value, 1);
  else
    ::unsetenv(name.c_str());
}

TTempDir::TTempDir() {
  std::string templ = testing::TempDir() + "tf-XXXXXX";
  // mkdtemp fills in the XXXXXX; on failure the path stays empty, the test records a failure and
  // the destructor does nothing.
  if (::mkdtemp(templ.data())) m_path = templ;
  EXPECT_FALSE(m_path.empty()) << "no scratch folder";
}

TTempDir::~TTempDir() {
  if (m_path.empty()) return;
  std::error_code ec;
  // Folders that a test closed are opened again so that everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(m_path, ec);
}

std::string TTempDir::Write(const std::string& relative, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(m_path) / relative;
  std::filesystem::create_directories(p.parent_path());
  // Write errors are not reported here.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::string ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteFileText(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

namespace {

// Filled in by the TFullDiskFor constructor.
rlimit g_sizeLimit{};  // the limit in force outside a refused write

// The write past the limit fails with EFBIG once this returns: the limit goes with it,
// so that nothing after it, of the save or of the test, meets a full disk unasked.
void LiftSizeLimit(int) { ::setrlimit(RLIMIT_FSIZE, &g_sizeLimit); }

}  // namespace

TFullDiskFor::TFullDiskFor(const std::string& path) {
  if (::getrlimit(RLIMIT_FSIZE, &g_sizeLimit) != 0) throw std::runtime_error("getrlimit failed");
  // The old handler is kept for the destructor to put back.
  m_oldSignal = std::signal(SIGXFSZ, LiftSizeLimit);
  // Only temporary files for this path start with this prefix, so saves of other files are left
  // alone.
  const std::string temps = (FolderOf(path).empty() ? "" : FolderOf(path) + "/") + AtomicSaveTempPrefix(path);
  SetAtomicSaveHook([this, temps](TAtomicSaveStep step, const std::string& tmp) {
    // rfind at position 0 tests whether tmp starts with the prefix.
    if (step == TAtomicSaveStep::Created && tmp.rfind(temps, 0) == 0) {
      rlimit full = g_sizeLimit;
      // A soft limit of 0 makes the first byte written fail; each limit set is counted in
      // m_refused.
      full.rlim_cur = 0;
      if (::setrlimit(RLIMIT_FSIZE, &full) == 0) ++m_refused;
    }
    return true;
  });
}

TFullDiskFor::~TFullDiskFor() {
  SetAtomicSaveHook(nullptr);
  // Lifts the limit even when no write ever reached it.
  LiftSizeLimit(0);
  std::signal(SIGXFSZ, m_oldSignal);
}

TFileSizeLimit::TFileSizeLimit(unsigned long long bytes) {
  rlimit old{};
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
  m_oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  if (::getrlimit(RLIMIT_FSIZE, &old) != 0) return;
  m_oldCur = old.rlim_cur;
  m_oldMax = old.rlim_max;
  rlimit small = old;
  small.rlim_cur = bytes;
  // If getrlimit or setrlimit fails, m_held stays false and the destructor restores only the
  // signal.
  m_held = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
}

TFileSizeLimit::~TFileSizeLimit() {
  if (m_held) {
    rlimit old{};
    old.rlim_cur = m_oldCur;
    old.rlim_max = m_oldMax;
    ::setrlimit(RLIMIT_FSIZE, &old);
  }
  std::signal(SIGXFSZ, m_oldSignal);
}
