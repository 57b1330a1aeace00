#include "DynLib.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The file the C library was loaded from, as a real library to open by path.
std::string LibcPath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&strlen), &info) || !info.dli_fname) return {};
  return std::filesystem::canonical(info.dli_fname).string();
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
  EXPECT_FALSE(lib.IsOpen());
  EXPECT_NE(moved.Symbol("strlen"), nullptr);
  moved.Close();
  EXPECT_FALSE(moved.IsOpen());
  EXPECT_EQ(moved.Symbol("strlen"), nullptr);
}

TEST(DynLib, BareNameIsNotSearchedOnTheLoaderPath) {
  // "libc.so.6" would be found by the loader's search; by path it is a file in the
  // current folder, which does not exist.
  TDynLib lib;
  EXPECT_FALSE(lib.Open("libc.so.6"));
  EXPECT_FALSE(lib.Error().empty());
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

}  // namespace
