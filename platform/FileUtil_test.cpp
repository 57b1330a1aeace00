#include "FileUtil.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards; TMPDIR points into it.
struct FileUtil : ::testing::Test {
  std::string dir;
  std::string oldTmp;
  bool hadTmp = false;
  void SetUp() override {
    std::string templ = testing::TempDir() + "fileutil-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
    if (const char* t = std::getenv("TMPDIR")) {
      hadTmp = true;
      oldTmp = t;
    }
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp)
      ::setenv("TMPDIR", oldTmp.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }
  std::string Read(const std::string& path) {
    std::string data;
    EXPECT_TRUE(ReadFileBytes(path, data)) << path;
    return data;
  }
  std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(folder)) r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(FileUtil, AtomicWriteCreatesAndReplaces) {
  std::string path = dir + "/settings.ini";
  mode_t old = ::umask(022);
  std::error_code ec;
  ASSERT_TRUE(WriteFileAtomic(path, "first", &ec)) << ec.message();
  ::umask(old);
  EXPECT_EQ(Read(path), "first");
  EXPECT_EQ(Mode(path), 0644u);

  ::chmod(path.c_str(), 0640);
  std::string big(300000, 'x');
  big[12345] = '\0';
  ASSERT_TRUE(WriteFileAtomic(path, big, &ec)) << ec.message();
  EXPECT_EQ(Read(path), big);
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"settings.ini"});  // no temporary left

  ASSERT_TRUE(WriteFileAtomic(path, "", &ec));
  EXPECT_EQ(Read(path), "");
}

TEST_F(FileUtil, AtomicWriteFollowsALink) {
  std::string real = dir + "/real.ini";
  std::string link = dir + "/link.ini";
  ASSERT_TRUE(WriteFileAtomic(real, "old"));
  ASSERT_EQ(::symlink("real.ini", link.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(link, "new"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(real), "new");
}

TEST_F(FileUtil, AtomicWriteFailureLeavesTheOldFile) {
  std::error_code ec;
  EXPECT_FALSE(WriteFileAtomic(dir + "/missing/x.ini", "x", &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(WriteFileAtomic(dir, "x", &ec));
  EXPECT_EQ(ec, std::errc::is_a_directory);
  EXPECT_FALSE(WriteFileAtomic("", "x", &ec));

  std::string sub = dir + "/locked";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  std::string path = sub + "/keep.ini";
  ASSERT_TRUE(WriteFileAtomic(path, "precious"));
  ::chmod(sub.c_str(), 0500);
  if (::geteuid() != 0) {  // root writes anywhere
    EXPECT_FALSE(WriteFileAtomic(path, "lost", &ec));
    EXPECT_EQ(ec, std::errc::permission_denied);
    EXPECT_EQ(Read(path), "precious");
    EXPECT_EQ(Names(sub), std::vector<std::string>{"keep.ini"});
  }
  ::chmod(sub.c_str(), 0700);

  ::chmod(path.c_str(), 0444);
  if (::geteuid() != 0) {
    EXPECT_FALSE(WriteFileAtomic(path, "lost", &ec));
    EXPECT_EQ(ec, std::errc::permission_denied);
    EXPECT_EQ(Read(path), "precious");
  }
}

TEST_F(FileUtil, NewFilesAreExclusiveAndPrivate) {
  std::string path = dir + "/~1.vmp";
  std::error_code ec;
  ASSERT_TRUE(CreateNewFile(path, &ec)) << ec.message();
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(CreateNewFile(path, &ec));
  EXPECT_EQ(ec, std::errc::file_exists);
  // A planted link is never followed, not even when it dangles.
  std::string trap = dir + "/~2.vmp";
  ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), trap.c_str()), 0);
  EXPECT_FALSE(CreateNewFile(trap, &ec));
  EXPECT_FALSE(fs::exists(dir + "/elsewhere"));
}

TEST_F(FileUtil, PrivateTempDirIsOursAlone) {
  std::string expect = dir + "/TarvoFlash-" + std::to_string(::geteuid());
  EXPECT_EQ(PrivateTempDir(), expect);
  EXPECT_EQ(Mode(expect), 0700u);
  ::chmod(expect.c_str(), 0755);
  EXPECT_EQ(PrivateTempDir(), expect);  // our own folder is closed again
  EXPECT_EQ(Mode(expect), 0700u);
  ::setenv("TMPDIR", (dir + "/").c_str(), 1);
  EXPECT_EQ(PrivateTempDir(), expect);
}

TEST_F(FileUtil, PrivateTempDirSidestepsAPlantedName) {
  std::string name = dir + "/TarvoFlash-" + std::to_string(::geteuid());
  std::string decoy = dir + "/decoy";
  ASSERT_EQ(::mkdir(decoy.c_str(), 0777), 0);
  ::chmod(decoy.c_str(), 0777);
  ASSERT_EQ(::symlink(decoy.c_str(), name.c_str()), 0);
  std::string got = PrivateTempDir();
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got, name);
  EXPECT_EQ(got.rfind(name + "-", 0), 0u);
  EXPECT_EQ(Mode(got), 0700u);
  EXPECT_FALSE(fs::is_symlink(got));
  EXPECT_EQ(PrivateTempDir(), got);  // the same folder for the rest of the run
  EXPECT_EQ(Mode(decoy), 0777u);     // the decoy is left alone
}

TEST_F(FileUtil, ReadFileBytesReportsMissingFiles) {
  std::string data = "stale";
  std::error_code ec;
  EXPECT_FALSE(ReadFileBytes(dir + "/none", data, &ec));
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(FileUtil, RegularFilesOnly) {
  const std::string file = dir + "/a.bin";
  ASSERT_TRUE(WriteFileAtomic(file, "12345"));
  std::string data;
  std::error_code ec;
  EXPECT_TRUE(ReadRegularFile(file, 5, data, &ec));
  EXPECT_EQ(data, "12345");
  EXPECT_FALSE(ReadRegularFile(file, 4, data, &ec));
  EXPECT_EQ(ec, std::errc::file_too_large);
  EXPECT_TRUE(data.empty());
  // A FIFO is refused at once instead of blocking the open.
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(OpenRegularFile(fifo, &ec), -1);
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_FALSE(ReadRegularFile(dir, 100, data, &ec));
  EXPECT_EQ(ec, std::errc::is_a_directory);
  EXPECT_FALSE(ReadRegularFile(dir + "/none", 100, data, &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  const int fd = OpenRegularFile(file, &ec);
  ASSERT_GE(fd, 0);
  char buf[8];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 5);  // blocking again, and readable
  ::close(fd);
}

}  // namespace
