/*
 * Tests TDynLib loading by absolute path and ModuleFileOf's mapping from addresses to files. The C
 * library, located through the address of strlen, serves as a real library to open. The file each
 * address maps to, read from /proc/self/maps, is the reference that ModuleFileOf's answers are
 * compared with.
 */
#include "DynLib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// The file the C library was loaded from, as a real library to open by path.
std::string LibcPath() {
  // canonical resolves any symlink so that the real file is opened.
  const std::string file = ModuleFileOf(reinterpret_cast<const void*>(&strlen));
  return file.empty() ? file : std::filesystem::canonical(file).string();
}

TEST(DynLib, OpensByPathAndFindsExports) {
  const std::string path = LibcPath();
  ASSERT_FALSE(path.empty());
  TDynLib lib;
  ASSERT_TRUE(lib.Open(path)) << lib.Error();
  EXPECT_TRUE(lib.IsOpen());
  EXPECT_NE(lib.Symbol("strlen"), nullptr);
  EXPECT_EQ(lib.Symbol("no_such_export_here"), nullptr);
  TDynLib moved = std::move(lib);
  // Moving hands over the handle, leaving the source closed.
  EXPECT_FALSE(lib.IsOpen());
  EXPECT_NE(moved.Symbol("strlen"), nullptr);
  moved.Close();
  EXPECT_FALSE(moved.IsOpen());
  // After Close, Symbol finds nothing.
  EXPECT_EQ(moved.Symbol("strlen"), nullptr);
}

TEST(DynLib, BareNameIsNotSearchedOnTheLoaderPath) {
  // "libc.so.6" would be found by the loader's search; by path it is a file in the
  // current folder, which does not exist.
  TDynLib lib;
  // The bare name is made absolute against the current folder, where no such file exists, so
  // loading fails with a reason.
  EXPECT_FALSE(lib.Open("libc.so.6"));
  EXPECT_FALSE(lib.Error().empty());
  // An empty path is refused before the loader is called.
  EXPECT_FALSE(lib.Open(""));
}

TEST(DynLib, FileThatIsNoLibraryFailsWithAReason) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("tf_dynlib_" + std::to_string(getpid()) + ".so");
  std::ofstream(file) << "not a library";
  TDynLib lib;
  EXPECT_FALSE(lib.Open(file.string()));
  EXPECT_FALSE(lib.Error().empty());
  std::filesystem::remove(file);
}

// The file the kernel maps an address from (/proc/self/maps); empty for memory that no
// file backs.
std::string MappedFileOf(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, device, inode, path;
    in >> range >> perms >> offset >> device >> inode >> path;
    const size_t dash = range.find('-');
    const uintptr_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    // A mapping's path is kept only when it starts with '/', which excludes anonymous memory and
    // names such as [stack] or [heap].
    if (at >= from && at < to) return path.rfind('/', 0) == 0 ? path : std::string();
  }
  return {};
}

const char kProgramText[] = "a constant of the program";

TEST(ModuleFileOf, NamesTheLoadedFileThatHoldsAnAddress) {
  int onStack = 0;
  const auto onHeap = std::make_unique<int>(0);
  const struct {
    const char* What;
    const void* Address;
    bool InAFile;
  } cases[] = {
      {"a function of the program", reinterpret_cast<const void*>(&MappedFileOf), true},
      {"a constant of the program", kProgramText, true},
      {"a function of the C library", reinterpret_cast<const void*>(&strlen), true},
      {"the stack", &onStack, false},
      {"the heap", onHeap.get(), false},
      {"no address", nullptr, false},
  };
  for (const auto& c : cases) {
    const std::string file = ModuleFileOf(c.Address);
    if (!c.InAFile) {
      EXPECT_EQ(file, "") << c.What;
      continue;
    }
    ASSERT_FALSE(file.empty()) << c.What;
    EXPECT_TRUE(std::filesystem::path(file).is_absolute()) << c.What << ": " << file;
    const std::string mapped = MappedFileOf(c.Address);
    ASSERT_FALSE(mapped.empty()) << c.What;
    // Both sides are made canonical, since the loader and the kernel may name the same file by
    // different paths.
    EXPECT_EQ(std::filesystem::canonical(file), std::filesystem::canonical(mapped)) << c.What;
  }
  // A constant of the program lies in the executable itself.
  EXPECT_EQ(std::filesystem::canonical(ModuleFileOf(kProgramText)), std::filesystem::canonical("/proc/self/exe"));
}

}  // namespace
