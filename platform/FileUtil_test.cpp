/*
 * Tests of the file helpers in FileUtil.h: atomic saves and their temporary files, locks,
 * exclusive creation, a private temp folder, bounded reads of regular files, file identity and
 * stamps, path splitting, and writes that either replace or rewrite in place. The FileUtil fixture
 * gives each test its own folder from mkdtemp and points TMPDIR into it, then restores or unsets
 * the variable and removes the folder. Several tests install the global save hook to stop or watch
 * a save at one of its steps, and HookGuard clears that hook even when an assertion ends the test
 * early. Tests that fork use pipes to hold a child at a chosen step while the parent inspects the
 * folder.
 */
#include "FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport_testutil.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards; TMPDIR points into it.
struct FileUtil : ::testing::Test {
  // The per-test folder, built from testing::TempDir() so it is absolute; every path the tests use
  // lies under it.
  std::string dir;
  // The TMPDIR value seen before SetUp replaced it; only meaningful when hadTmp is true, because a
  // variable set to an empty string still counts as set.
  std::string oldTmp;
  bool hadTmp = false;
  void SetUp() override {
    std::string templ = testing::TempDir() + "fileutil-XXXXXX";
    // mkdtemp rewrites the six X's in the buffer itself, so templ.data() must be the writable
    // string. A failing ASSERT here ends SetUp and the test body does not run.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
    // TMPDIR is remembered before setenv overwrites it, so TearDown can put back exactly what was
    // there.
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
    // Errors go into ec so that teardown never throws, even for a folder that is already gone.
    std::error_code ec;
    // Owner rights are added back to the folder first, so that remove_all can delete its entries
    // even if a test left the folder closed.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }
  std::string Read(const std::string& path) {
    std::string data;
    // EXPECT rather than ASSERT, so a failed read is reported with its path and the test goes on
    // comparing an empty string.
    EXPECT_TRUE(ReadFileBytes(path, data)) << path;
    return data;
  }
  std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> r;
    // The names are sorted so that comparisons with expected vectors do not depend on the order
    // the directory yields entries.
    for (const auto& e : fs::directory_iterator(folder)) r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
  }
  // lstat looks at a symlink itself rather than its target. Masking with 07777 keeps the
  // permission, setuid, setgid and sticky bits and drops the file type. A failed lstat leaves the
  // zeroed struct, so the result is 0.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(FileUtil, AtomicWriteCreatesAndReplaces) {
  std::string path = dir + "/settings.ini";
  // The mask is fixed at 022 for the first save so that the new file's mode of 0644 is
  // predictable, and the old mask is put back right after.
  mode_t old = ::umask(022);
  std::error_code ec;
  ASSERT_TRUE(WriteFileAtomic(path, "first", &ec)) << ec.message();
  ::umask(old);
  EXPECT_EQ(Read(path), "first");
  EXPECT_EQ(Mode(path), 0644u);

  ::chmod(path.c_str(), 0640);
  // 300000 bytes with a NUL at offset 12345 check that the length comes from the string and not
  // from a C terminator.
  std::string big(300000, 'x');
  big[12345] = '\0';
  // The file was set to 0640 just before, so this replacing save must carry over the old file's
  // mode rather than apply the umask default.
  ASSERT_TRUE(WriteFileAtomic(path, big, &ec)) << ec.message();
  EXPECT_EQ(Read(path), big);
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"settings.ini"});  // no temporary left

  // Empty content is a valid save and leaves an empty file.
  ASSERT_TRUE(WriteFileAtomic(path, "", &ec));
  EXPECT_EQ(Read(path), "");
}

TEST_F(FileUtil, AtomicWriteFollowsALink) {
  std::string real = dir + "/real.ini";
  std::string link = dir + "/link.ini";
  ASSERT_TRUE(WriteFileAtomic(real, "old"));
  // The relative target "real.ini" resolves against the link's own folder, dir.
  ASSERT_EQ(::symlink("real.ini", link.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(link, "new"));
  // A save through a link writes the target and keeps the name a link; it does not put a regular
  // file in place of the link.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(real), "new");
}

TEST_F(FileUtil, AtomicWriteFailureLeavesTheOldFile) {
  std::error_code ec;
  // A missing parent folder fails with ENOENT, and a path that names a folder fails with EISDIR.
  EXPECT_FALSE(WriteFileAtomic(dir + "/missing/x.ini", "x", &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(WriteFileAtomic(dir, "x", &ec));
  EXPECT_EQ(ec, std::errc::is_a_directory);
  // An empty path only has to fail; its error code is not checked.
  EXPECT_FALSE(WriteFileAtomic("", "x", &ec));

  // With the subfolder at 0500 no entry can be made in it, so the save must fail with EACCES, keep
  // the old content, and leave nothing beside keep.ini.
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

// The temporary files of saves of Path now in its folder.
std::vector<std::string> Temps(const std::string& folder, const std::string& path) {
  // Only names that are the prefix followed by decimal digits, a dash and exactly eight lowercase
  // hex digits count. For example, a rest of "12-0000abcd" is kept: the dash is at 2 and the size
  // is 11 = 2 + 9. A rest of "12x-0000abcd" is dropped, because its first non-digit is at 2, not
  // at the dash at 3.
  std::vector<std::string> r;
  const std::string prefix = AtomicSaveTempPrefix(path);
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    // rfind with position 0 only tests whether the name starts with the prefix.
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    // dash == 0 means no digits before it; a size of dash + 9 is the dash plus eight characters,
    // so a trailing ".bak" fails here.
    if (dash == 0 || dash == std::string::npos || rest.size() != dash + 9) continue;
    if (rest.find_first_not_of("0123456789") != dash) continue;
    // Uppercase hex or any other character after the dash rejects the name.
    if (rest.find_first_not_of("0123456789abcdef", dash + 1) != std::string::npos) continue;
    r.push_back(name);
  }
  return r;
}

// The hook is global state. Clearing it in a destructor keeps it from reaching later tests when an
// ASSERT leaves a test early.
struct HookGuard {
  ~HookGuard() { SetAtomicSaveHook(nullptr); }
};

// A save stopped at each of its steps, as a kill would stop it, leaves its temporary
// file; the next save of the same file removes it, and nothing else in the folder.
TEST_F(FileUtil, InterruptedSavesLeaveAtMostOneTempWhichTheNextSaveRemoves) {
  HookGuard unhook;
  const std::string path = dir + "/settings.ini";
  ASSERT_TRUE(WriteFileAtomic(path, "old"));
  // Names near the temporary's pattern but not matching it, plus another file's temporary; none of
  // them may be removed by saves of settings.ini.
  const std::vector<std::string> others = {
      "other.txt", ".settings.ini.swp", "settings.ini.tmp123",
      ".other.ini.tfsave-999999999-0000abcd",  // another file's, even if stale
      ".settings.ini.tfsave-12x-0000abcd",     // not of the form
      ".settings.ini.tfsave-99-0000abcd.bak", "settings.ini.tfsave-99-0000abcd"};
  for (const auto& o : others) std::ofstream(dir + "/" + o) << "keep";
  // The save is stopped once at each of its four steps, so that every point a kill could hit is
  // covered.
  for (TAtomicSaveStep stop : {TAtomicSaveStep::Created, TAtomicSaveStep::Written, TAtomicSaveStep::Synced,
                               TAtomicSaveStep::Closed}) {
    SCOPED_TRACE(static_cast<int>(stop));
    // Returning false at the chosen step makes the save give up there with operation_canceled and
    // leave its temporary behind, as a killed process would.
    SetAtomicSaveHook([stop](TAtomicSaveStep step, const std::string&) { return step != stop; });
    // Three stopped saves in a row still leave one temporary, not three, so each save removes the
    // leftover from the one before.
    for (int again = 0; again < 3; ++again) {
      std::error_code ec;
      EXPECT_FALSE(WriteFileAtomic(path, "lost", &ec));
      EXPECT_EQ(ec, std::errc::operation_canceled);
      EXPECT_EQ(Read(path), "old");
      EXPECT_EQ(Temps(dir, path).size(), 1u);
    }
    SetAtomicSaveHook(nullptr);
    // A save that runs to the end removes the last leftover as well.
    ASSERT_TRUE(WriteFileAtomic(path, "old"));
    EXPECT_TRUE(Temps(dir, path).empty());
  }
  for (const auto& o : others) EXPECT_EQ(Read(dir + "/" + o), "keep") << o;
}

// A second save of the same file while the first runs keeps the first one's temporary
// file; the first one then completes.
TEST_F(FileUtil, ASaveNeverRemovesAnotherRunningSavesTemp) {
  HookGuard unhook;
  const std::string path = dir + "/settings.ini";
  std::string first;
  bool checked = false;
  SetAtomicSaveHook([&](TAtomicSaveStep step, const std::string& tmp) {
    // Only the outer save's first Written step acts. Once first is set, every later call,
    // including those of the nested save, just lets the save go on.
    if (!first.empty() || step != TAtomicSaveStep::Written) return true;
    first = tmp;
    // The nested save runs to completion while the outer save's temporary sits in the same folder.
    EXPECT_TRUE(WriteFileAtomic(path, "second"));
    EXPECT_TRUE(fs::exists(first));
    // Afterwards the only temporary left is the outer one's: the nested save removed its own and
    // kept the running one.
    EXPECT_EQ(Temps(dir, path), std::vector<std::string>{fs::path(first).filename().string()});
    checked = true;
    return true;
  });
  ASSERT_TRUE(WriteFileAtomic(path, "first"));
  EXPECT_TRUE(checked);
  // The outer save renames last, so its content is what stays.
  EXPECT_EQ(Read(path), "first");
  EXPECT_TRUE(Temps(dir, path).empty());
}

// The last look before the rename comes after the flush: a write made while the save
// flushed is seen there, and a refusal keeps it with no temporary file left.
TEST_F(FileUtil, ASaveAsksRightBeforeTheRenameWhetherItMayReplace) {
  HookGuard unhook;
  const std::string path = dir + "/main.c";
  for (const bool may : {false, true}) {
    SCOPED_TRACE(may);
    ASSERT_TRUE(WriteFileAtomic(path, "old"));
    std::vector<TAtomicSaveStep> stepsBefore;
    SetAtomicSaveHook([&](TAtomicSaveStep step, const std::string&) {
      stepsBefore.push_back(step);
      // ofstream truncates and rewrites the file in place at the Synced step, standing in for
      // another writer during the flush.
      if (step == TAtomicSaveStep::Synced) std::ofstream(path) << "theirs, written during the flush";
      return true;
    });
    std::vector<TAtomicSaveStep> asked;
    std::string seen;
    std::error_code ec;
    // The fourth argument is asked whether the save may replace the file; it copies the steps seen
    // so far and reads the file as it stands at that moment.
    const bool saved = WriteFileAtomic(path, "mine", &ec, [&] {
      asked = stepsBefore;
      seen = Read(path);
      return may;
    });
    SetAtomicSaveHook(nullptr);
    EXPECT_EQ(saved, may);
    // All four steps, Closed included, come before the question, so the check is the last thing
    // before the rename.
    EXPECT_EQ(asked, (std::vector<TAtomicSaveStep>{TAtomicSaveStep::Created, TAtomicSaveStep::Written,
                                                   TAtomicSaveStep::Synced, TAtomicSaveStep::Closed}));
    EXPECT_EQ(seen, "theirs, written during the flush");
    // A refusal reports operation_canceled, and the other writer's content stays.
    EXPECT_EQ(ec, may ? std::error_code() : std::make_error_code(std::errc::operation_canceled));
    EXPECT_EQ(Read(path), may ? "mine" : "theirs, written during the flush");
    EXPECT_TRUE(Temps(dir, path).empty());
  }
}

// The same between processes: a save of another process that runs keeps its file; one
// of a process that died is removed.
TEST_F(FileUtil, TempsOfOtherProcessesGoOnlyWhenTheyAreGone) {
  const std::string path = dir + "/settings.ini";
  ASSERT_TRUE(WriteFileAtomic(path, "old"));
  // ready carries the child's "at Written" signal to the parent; go carries the parent's
  // permission for the child to continue.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  // The child leaves with _exit, so the forked copy of the test runner never runs its own teardown
  // or exit handlers.
  if (running == 0) {
    SetAtomicSaveHook([&](TAtomicSaveStep step, const std::string&) {
      if (step == TAtomicSaveStep::Written) {
        char c = 1;
        // If either pipe call fails, the child exits with 3 instead of hanging or saving, and the
        // parent's status check then fails.
        if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(3);
      }
      return true;
    });
    ::_exit(WriteFileAtomic(path, "child") ? 0 : 2);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // The child is paused after Written, so exactly its temporary is present.
  ASSERT_EQ(Temps(dir, path).size(), 1u);
  EXPECT_TRUE(WriteFileAtomic(path, "parent"));
  // The parent's save completes but keeps the child's temporary, because that process still
  // exists.
  EXPECT_EQ(Temps(dir, path).size(), 1u);  // the child's, still running
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = -1;
  ASSERT_EQ(::waitpid(running, &status, 0), running);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The child renames after the parent, so its content wins.
  EXPECT_EQ(Read(path), "child");
  EXPECT_TRUE(Temps(dir, path).empty());

  const pid_t dying = ::fork();
  ASSERT_GE(dying, 0);
  if (dying == 0) {
    SetAtomicSaveHook([](TAtomicSaveStep step, const std::string&) {
      // The second child ends at Synced without finishing, like a crash, and leaves its temporary.
      // Exit status 1 is reached only if the hook never fired.
      if (step == TAtomicSaveStep::Synced) ::_exit(0);
      return true;
    });
    WriteFileAtomic(path, "never");
    ::_exit(1);
  }
  ASSERT_EQ(::waitpid(dying, &status, 0), dying);
  // After waitpid that process is gone, so the next save counts its temporary as stale and removes
  // it.
  ASSERT_EQ(Temps(dir, path).size(), 1u);
  EXPECT_TRUE(WriteFileAtomic(path, "after"));
  EXPECT_TRUE(Temps(dir, path).empty());
  EXPECT_EQ(Read(path), "after");
  // All four pipe ends the parent still holds are closed.
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// The lock tells a second holder, in this process or another, and goes with its object
// even while a program started under it still runs.
TEST_F(FileUtil, AFileLockIsSeenByOthersUntilItGoesAndNoChildKeepsIt) {
  const std::string path = dir + "/.settings.lock";
  // flock(1) with -n tries the same lock from a separate process and exits nonzero when it cannot
  // get it at once.
  const std::string othersTry = "flock -n '" + path + "' true";
  pid_t child = -1;
  {
    TFileLock held(path);
    // The holder itself is not counted as another holder.
    EXPECT_FALSE(held.HeldElsewhere());
    EXPECT_EQ(Mode(path), 0600u);
    // A second lock object in the same process counts as elsewhere, as the next line checks for
    // another process.
    EXPECT_TRUE(TFileLock(path).HeldElsewhere());
    // std::system returns the shell's wait status, so nonzero here means flock failed to take the
    // lock.
    EXPECT_NE(std::system(othersTry.c_str()), 0) << "another process got the lock";
    // Until its exec the child shares every descriptor, the lock's too: the pipe's end,
    // closed on exec as the lock's is, tells when that moment has passed.
    int execed[2];
    ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(execed[1]);
    char c;
    // read returns 0 only once every write end is closed, which happens when exec closes the
    // child's copy.
    EXPECT_EQ(::read(execed[0], &c, 1), 0) << "waited for the child's exec";
    ::close(execed[0]);
  }
  // The sleep child still runs, yet the lock is free once the object is destroyed.
  EXPECT_EQ(std::system(othersTry.c_str()), 0) << "the lock outlived its object in the child";
  EXPECT_FALSE(TFileLock(path).HeldElsewhere());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // A lock file that cannot be created reports no other holder, rather than a conflict.
  EXPECT_FALSE(TFileLock(dir + "/missing/.lock").HeldElsewhere()) << "a lock that cannot be had tells of nobody";
}

TEST_F(FileUtil, NewFilesAreExclusiveAndPrivate) {
  std::string path = dir + "/~1.vmp";
  std::error_code ec;
  // A new file is made with mode 0600, and a second creation of the same name fails with EEXIST.
  ASSERT_TRUE(CreateNewFile(path, &ec)) << ec.message();
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(CreateNewFile(path, &ec));
  EXPECT_EQ(ec, std::errc::file_exists);
  // A planted link is never followed, not even when it dangles.
  std::string trap = dir + "/~2.vmp";
  ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), trap.c_str()), 0);
  // The dangling link is refused, and its target is not created through it.
  EXPECT_FALSE(CreateNewFile(trap, &ec));
  EXPECT_FALSE(fs::exists(dir + "/elsewhere"));
}

TEST_F(FileUtil, PrivateTempDirIsOursAlone) {
  // The folder is named after the effective user id and sits directly under TMPDIR.
  std::string expect = dir + "/TarvoFlash-" + std::to_string(::geteuid());
  EXPECT_EQ(PrivateTempDir(), expect);
  EXPECT_EQ(Mode(expect), 0700u);
  ::chmod(expect.c_str(), 0755);
  EXPECT_EQ(PrivateTempDir(), expect);  // our own folder is closed again
  EXPECT_EQ(Mode(expect), 0700u);
  ::setenv("TMPDIR", (dir + "/").c_str(), 1);
  // A trailing slash on TMPDIR gives the same path, not one with a doubled slash.
  EXPECT_EQ(PrivateTempDir(), expect);
}

TEST_F(FileUtil, PrivateTempDirSidestepsAPlantedName) {
  EnvGuard env;
  // A named folder that is not one of ours is not taken.
  env.Set("TF_PRIVATE_TMPDIR", "/tmp");
  std::string name = dir + "/TarvoFlash-" + std::to_string(::geteuid());
  std::string decoy = dir + "/decoy";
  ASSERT_EQ(::mkdir(decoy.c_str(), 0777), 0);
  ::chmod(decoy.c_str(), 0777);
  // The expected name is a link to a world-writable decoy; the routine must pick another name
  // instead of using it.
  ASSERT_EQ(::symlink(decoy.c_str(), name.c_str()), 0);
  std::string got = PrivateTempDir();
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got, name);
  // The fallback starts with the expected name and a dash, and is a real folder with mode 0700.
  EXPECT_EQ(got.rfind(name + "-", 0), 0u);
  EXPECT_EQ(Mode(got), 0700u);
  EXPECT_FALSE(fs::is_symlink(got));
  EXPECT_EQ(PrivateTempDir(), got);  // the same folder for the rest of the run
  EXPECT_EQ(Mode(decoy), 0777u);     // the decoy is left alone
  // Named for other copies of the routine and for child processes.
  EXPECT_STREQ(std::getenv("TF_PRIVATE_TMPDIR"), got.c_str());
}

TEST_F(FileUtil, ReadFileBytesReportsMissingFiles) {
  std::string data = "stale";
  std::error_code ec;
  // data starts as "stale" to show that a failed read clears it.
  EXPECT_FALSE(ReadFileBytes(dir + "/none", data, &ec));
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(FileUtil, RegularFilesOnly) {
  const std::string file = dir + "/a.bin";
  ASSERT_TRUE(WriteFileAtomic(file, "12345"));
  std::string data;
  std::error_code ec;
  // The limit is inclusive: five bytes fit a limit of 5, while a limit of 4 fails with
  // file_too_large and empties data.
  EXPECT_TRUE(ReadRegularFile(file, 5, data, &ec));
  EXPECT_EQ(data, "12345");
  EXPECT_FALSE(ReadRegularFile(file, 4, data, &ec));
  EXPECT_EQ(ec, std::errc::file_too_large);
  EXPECT_TRUE(data.empty());
  // A FIFO is refused at once instead of blocking the open.
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading with no writer would block, so it fails with EINVAL and returns -1.
  EXPECT_EQ(OpenRegularFile(fifo, &ec), -1);
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_FALSE(ReadRegularFile(dir, 100, data, &ec));
  EXPECT_EQ(ec, std::errc::is_a_directory);
  EXPECT_FALSE(ReadRegularFile(dir + "/none", 100, data, &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  const int fd = OpenRegularFile(file, &ec);
  ASSERT_GE(fd, 0);
  char buf[8];
  // A five-byte file read into an 8-byte buffer gives 5.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 5);  // blocking again, and readable
  ::close(fd);
}

TEST_F(FileUtil, OneFileIsTheSameUnderEverySpellingAndNoOtherIs) {
  fs::create_directories(dir + "/real/sub");
  WriteFileText(dir + "/real/main.c", "int main;\n");
  WriteFileText(dir + "/real/util.c", "int util;\n");
  fs::create_directory_symlink(dir + "/real", dir + "/link");
  fs::create_symlink(dir + "/real/main.c", dir + "/alias.c");
  fs::create_hard_link(dir + "/real/main.c", dir + "/hard.c");
  // Links to what is not there yet: a file, and a folder with a file to come in it.
  fs::create_symlink("real/new.c", dir + "/dangling.c");
  // chain.c reaches new.c through two links, neither of whose final targets exists yet.
  fs::create_symlink("dangling.c", dir + "/chain.c");
  // gone points at real/later, a folder that does not exist.
  fs::create_directory_symlink(dir + "/real/later", dir + "/gone");
  const std::string main = dir + "/real/main.c";
  struct TCase {
    std::string A, B;
    bool Same;
  };
  const TCase cases[] = {
      {main, main, true},
      {main, dir + "/real/./main.c", true},
      {main, dir + "/real/sub/../main.c", true},
      {main, dir + "/link/main.c", true},
      {main, dir + "/alias.c", true},
      {main, dir + "/hard.c", true},
      {main, dir + "/real/util.c", false},
      {main, dir + "/real/none.c", false},
      // Not there yet: the same place through the linked folder, a different name elsewhere.
      {dir + "/real/new.c", dir + "/link/new.c", true},
      {dir + "/real/new.c", dir + "/link/sub/../new.c", true},
      {dir + "/real/new.c", dir + "/real/new2.c", false},
      // A link whose target is not there yet is the file a write through it makes.
      {dir + "/real/new.c", dir + "/dangling.c", true},
      {dir + "/link/new.c", dir + "/chain.c", true},
      {dir + "/real/later/x.c", dir + "/gone/x.c", true},
      {dir + "/real/x.c", dir + "/gone/../x.c", true},
      {dir + "/real/new2.c", dir + "/dangling.c", false},
      {main, "", false},
  };
  // Both orders are checked, so SameFile must be symmetric.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.A + " | " + c.B);
    EXPECT_EQ(SameFile(c.A, c.B), c.Same);
    EXPECT_EQ(SameFile(c.B, c.A), c.Same);
  }
}

TEST_F(FileUtil, AStampTellsARewriteInPlaceAndAReplacedFile) {
  const std::string file = dir + "/main.c";
  // A missing file gives a stamp with Exists false.
  EXPECT_FALSE(FileStampOf(file).Exists);
  WriteFileText(file, "int a;\n");
  const TFileStamp first = FileStampOf(file);
  ASSERT_TRUE(first.Exists);
  // "int a;\n" is 7 bytes.
  EXPECT_EQ(first.Size, 7);
  EXPECT_EQ(FileStampOf(file), first) << "nothing happened in between";
  // The same size written in place, with a modification time a second later.
  {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out << "int b;\n";
  }
  // ModifiedNs is in nanoseconds; dividing by 10^9 and adding 1 gives the next whole second, e.g.
  // 5250000000 ns gives 6 s. This makes a same-size rewrite differ in time.
  const timespec later = {static_cast<time_t>(first.ModifiedNs / 1000000000 + 1), 0};
  const timespec times[2] = {later, later};
  // utimensat with flag 0 follows links and sets both the access and the modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const TFileStamp second = FileStampOf(file);
  EXPECT_EQ(second.Size, first.Size);
  // Same size and same inode: only the time tells this rewrite apart.
  EXPECT_EQ(second.Inode, first.Inode);
  EXPECT_NE(second, first);
  // An atomic save puts a new file in its place.
  ASSERT_TRUE(WriteFileAtomic(file, "int c;\n"));
  const TFileStamp third = FileStampOf(file);
  // An atomic save installs a new inode, which alone makes the stamp differ.
  EXPECT_NE(third.Inode, second.Inode);
  EXPECT_NE(third, second);
}

// Every subsystem takes a file name apart with these, so each answer is pinned here.
TEST(FileNames, FolderAndBaseNameOfEveryShape) {
  struct Case {
    const char* path;
    const char* folder;
    const char* openable;
    const char* dialog;
    const char* base;
  };
  // Folder is "" for a bare name; Openable turns that into "." and keeps "/" for the root; Dialog
  // gives "" for a bare name and for any path directly under the root. A trailing slash gives an
  // empty base.
  const Case cases[] = {
      {"", "", ".", "", ""},
      {"a", "", ".", "", "a"},
      {"/a", "/", "/", "", "a"},
      {"a/", "a", "a", "a", ""},
      {"./a", ".", ".", ".", "a"},
      {"a/b/c", "a/b", "a/b", "a/b", "c"},
      {"/", "/", "/", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FolderOf(c.path), c.folder) << '"' << c.path << '"';
    EXPECT_EQ(OpenableFolderOf(c.path), c.openable) << '"' << c.path << '"';
    EXPECT_EQ(DialogFolderOf(c.path), c.dialog) << '"' << c.path << '"';
    EXPECT_EQ(BaseNameOf(c.path), c.base) << '"' << c.path << '"';
  }
}

TEST(FileNames, AFullPathIsFromTheRootWithItsDotsTaken) {
  // Relative names are joined to the current folder, and "." and ".." are resolved by name alone.
  const std::string here = std::filesystem::current_path().string();
  const struct {
    const char* Name;
    std::string Full;
  } cases[] = {
      {"", ""},
      {"/a/b.c", "/a/b.c"},
      {"/a/./b/../c.c", "/a/c.c"},
      {"b.c", here + "/b.c"},
      {"./x/../b.c", here + "/b.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(FullPathOf(c.Name), c.Full) << '"' << c.Name << '"';
}

TEST_F(FileUtil, WhatANameStandsForThroughLinks) {
  ASSERT_TRUE(WriteFileAtomic(dir + "/file", "x"));
  ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("file", (dir + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("folder", (dir + "/to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("none", (dir + "/dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool directory, regular, nonDirectory;
  };
  // The three checks follow links: a dangling link is none of them, and a FIFO or /dev/null is a
  // non-directory without being a regular file.
  const Case cases[] = {
      {"", false, false, false},
      {dir + "/none", false, false, false},
      {dir + "/file", false, true, true},
      {dir + "/folder", true, false, false},
      {dir + "/fifo", false, false, true},
      {"/dev/null", false, false, true},
      {dir + "/to-file", false, true, true},
      {dir + "/to-folder", true, false, false},
      {dir + "/dangling", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDirectory(c.path), c.directory) << c.path;
    EXPECT_EQ(IsRegularFile(c.path), c.regular) << c.path;
    EXPECT_EQ(IsNonDirectory(c.path), c.nonDirectory) << c.path;
  }
}

TEST_F(FileUtil, ARenameNeverReplacesWhatIsThere) {
  const std::string from = dir + "/from", to = dir + "/to";
  ASSERT_TRUE(WriteFileAtomic(from, "moved"));
  std::error_code ec;
  ASSERT_TRUE(RenameNoReplace(from, to, &ec)) << ec.message();
  EXPECT_EQ(Read(to), "moved");
  EXPECT_FALSE(fs::exists(from));
  ASSERT_TRUE(WriteFileAtomic(from, "newer"));
  // An existing target is refused with EEXIST, and both files keep their content.
  EXPECT_FALSE(RenameNoReplace(from, to, &ec));
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_EQ(Read(to), "moved");
  EXPECT_EQ(Read(from), "newer");
  ASSERT_EQ(::symlink("none", (dir + "/dangling").c_str()), 0);
  // A dangling link still occupies the name, so it counts as existing.
  EXPECT_FALSE(RenameNoReplace(from, dir + "/dangling", &ec));
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_FALSE(RenameNoReplace(dir + "/none", dir + "/other", &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(FileUtil, AReaderOfARegularFileGivesItsBytesAndTellsWhyItRefuses) {
  // Longer than the reader's buffer, so that both reads cross a refill.
  std::string bytes;
  // i * 7 is truncated to a char, which gives varied byte values across the whole file.
  for (int i = 0; i < 40000; ++i) bytes.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(WriteFileAtomic(dir + "/data", bytes));
  {
    TRegularFileReader reader(dir + "/data");
    ASSERT_TRUE(reader.IsOpen()) << reader.OpenError().message();
    std::string head(20000, '\0');
    ASSERT_TRUE(reader.ReadExact(head.data(), head.size()));
    EXPECT_EQ(head, bytes.substr(0, head.size()));
    std::string rest;
    // Get returns a negative value at the end, and otherwise a byte as a non-negative int.
    for (int c; (c = reader.Get()) >= 0;) rest.push_back(static_cast<char>(c));
    EXPECT_EQ(rest, bytes.substr(head.size()));
    char more;
    // ReadExact fails once no bytes are left.
    EXPECT_FALSE(reader.ReadExact(&more, 1));
  }
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // Each refusal leaves the reader closed, with the reason in OpenError.
  const std::pair<std::string, std::errc> refused[] = {{dir + "/none", std::errc::no_such_file_or_directory},
                                                       {dir + "/fifo", std::errc::invalid_argument},
                                                       {dir, std::errc::is_a_directory}};
  for (const auto& [path, why] : refused) {
    TRegularFileReader reader(path);
    EXPECT_FALSE(reader.IsOpen()) << path;
    EXPECT_EQ(reader.OpenError(), why) << path;
  }
}

TEST_F(FileUtil, ANewFileReplacesWhatTheNameHeldAndNeverFollowsALink) {
  const std::string file = dir + "/list.txt", kept = dir + "/kept.txt", aim = dir + "/aim.txt";
  ASSERT_TRUE(WriteNewFile(file, "old\n"));
  EXPECT_EQ(Mode(file), 0644u);
  ASSERT_EQ(::link(file.c_str(), kept.c_str()), 0);
  // The hard link kept.txt still holds the old content, so the name now refers to a new inode.
  ASSERT_TRUE(WriteNewFile(file, "new\n"));
  EXPECT_EQ(Read(file), "new\n");
  EXPECT_EQ(Read(kept), "old\n") << "the old file was written into, not replaced";
  // A link planted under the name goes; the file it names stays as it was.
  ASSERT_TRUE(WriteNewFile(aim, "aim\n"));
  const std::string trap = dir + "/trap.txt";
  ASSERT_EQ(::symlink(aim.c_str(), trap.c_str()), 0);
  // The planted link is replaced by a regular file, and its target stays untouched.
  ASSERT_TRUE(WriteNewFile(trap, "mine\n"));
  EXPECT_FALSE(fs::is_symlink(trap));
  EXPECT_EQ(Read(trap), "mine\n");
  EXPECT_EQ(Read(aim), "aim\n");
  std::error_code ec;
  EXPECT_FALSE(WriteNewFile(dir + "/none/list.txt", "x", &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  ASSERT_TRUE(fs::create_directory(dir + "/sub"));
  // A folder under the name is refused with EISDIR and left in place.
  EXPECT_FALSE(WriteNewFile(dir + "/sub", "x", &ec));
  EXPECT_EQ(ec, std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(dir + "/sub"));
}

// A new file the disk has no room for is not left behind, neither empty nor in part.
TEST_F(FileUtil, ANewFileThatCannotBeWrittenWholeLeavesNoFile) {
  const std::string file = dir + "/make_all.cmd";
  ASSERT_TRUE(WriteNewFile(file, "old\n"));
  // 0 bytes of room fails on the first byte, and 3 bytes stops partway through the 9 of "make
  // all\n".
  for (const unsigned long long room : {0ull, 3ull}) {
    SCOPED_TRACE(room);
    std::error_code ec;
    bool written = true;
    {
      TFileSizeLimit full(room);
      ASSERT_TRUE(full.Held());
      written = WriteNewFile(file, "make all\n", &ec);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(ec, std::errc::file_too_large);
    // symlink_status checks that nothing is under the name at all, not even the earlier "old\n"
    // file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  }
}

TEST_F(FileUtil, OverwritingReplacesTheContentOfAFileThatIsThere) {
  const std::string file = dir + "/image.vmp", kept = dir + "/kept.vmp";
  ASSERT_TRUE(WriteNewFile(file, ""));
  ASSERT_EQ(::link(file.c_str(), kept.c_str()), 0);
  std::error_code ec;
  ASSERT_TRUE(OverwriteFile(file, "longer image", &ec)) << ec.message();
  // A shorter second write truncates the file, so no tail of "longer image" remains.
  ASSERT_TRUE(OverwriteFile(file, "short", &ec)) << ec.message();
  EXPECT_EQ(Read(file), "short");
  EXPECT_EQ(Read(kept), "short") << "written in place, not replaced";
  const std::string aim = dir + "/aim.vmp", trap = dir + "/trap.vmp";
  ASSERT_TRUE(WriteNewFile(aim, "aim"));
  ASSERT_EQ(::symlink(aim.c_str(), trap.c_str()), 0);
  // Each refusal is checked: a missing file is not created, a link is refused with ELOOP, a folder
  // with EISDIR, and a device with EINVAL.
  const std::pair<std::string, std::errc> refused[] = {{dir + "/none.vmp", std::errc::no_such_file_or_directory},
                                                       {trap, std::errc::too_many_symbolic_link_levels},
                                                       {dir, std::errc::is_a_directory},
                                                       {"/dev/null", std::errc::invalid_argument}};
  for (const auto& [path, why] : refused) {
    EXPECT_FALSE(OverwriteFile(path, "x", &ec)) << path;
    EXPECT_EQ(ec, why) << path;
  }
  EXPECT_FALSE(fs::exists(dir + "/none.vmp"));
  EXPECT_EQ(Read(aim), "aim");
}

TEST_F(FileUtil, RemovingANameTakesTheLinkNotItsFile) {
  const std::string aim = dir + "/aim.txt", link = dir + "/link.txt";
  ASSERT_TRUE(WriteNewFile(aim, "aim"));
  ASSERT_EQ(::symlink(aim.c_str(), link.c_str()), 0);
  std::error_code ec;
  EXPECT_TRUE(RemoveFile(link, &ec)) << ec.message();
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(Read(aim), "aim");
  // Removing a name that is not there counts as success.
  EXPECT_TRUE(RemoveFile(link, &ec)) << "a name that is not there is gone";
  // A folder is refused with EISDIR rather than removed.
  EXPECT_FALSE(RemoveFile(dir, &ec));
  EXPECT_EQ(ec, std::errc::is_a_directory);
}

TEST_F(FileUtil, AppendingMakesTheFileAndAddsAtItsEnd) {
  const std::string file = dir + "/log.txt";
  // The first append creates the file and the second adds after it.
  ASSERT_TRUE(AppendToFile(file, "one\n"));
  ASSERT_TRUE(AppendToFile(file, "two\n"));
  EXPECT_EQ(Read(file), "one\ntwo\n");
  std::error_code ec;
  EXPECT_FALSE(AppendToFile(dir + "/none/log.txt", "x", &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(AppendToFile(dir, "x", &ec));
  EXPECT_EQ(ec, std::errc::is_a_directory);
}

}  // namespace
