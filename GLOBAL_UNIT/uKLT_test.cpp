/*
 * Exercises the uKLT helpers: the program's own file and folder, the version table built into
 * files, searching the raw command line for switches, the data folders, twips and IfThenStr.
 * CmdLineOfTheProcess relaunches this test binary with posix_spawn so that
 * ChildReportsItsCommandLine runs in a real process; the child works only when TF_TEST_CMDLINE_OUT
 * is set and reports through that file. SetRawCmdLine and SetScreenPixelsPerInch change state
 * later tests share, so the tests that call them end by passing nullopt and 96.
 */
#include "uKLT.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "FileUtil.h"
#include "TestSupport_testutil.h"

// Passed to posix_spawn so the child inherits the variables EnvGuard set, among them the report
// path.
extern char** environ;

namespace {

TEST(Klt, ProgramFileAndFolder) {
  std::string exe = ExeName();
  EXPECT_EQ(exe, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(std::filesystem::path(exe).filename(), "GLOBAL_UNIT_tests");
  // TF_BIN_DIR comes from the build; ExePath carries a trailing separator, which the expected
  // value appends.
  EXPECT_EQ(ExePath(), std::filesystem::canonical(TF_BIN_DIR).string() + "/");
}

// The format's trailing %c makes sscanf return 5 when anything follows the fourth number, so only
// exactly four dotted numbers pass.
TEST(Klt, VersionTableOfOurOwnProgram) {
  std::string v = GetFileVersionStr();
  int parts[4] = {-1, -1, -1, -1};
  char tail = 0;
  ASSERT_EQ(std::sscanf(v.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail), 4) << v;
  EXPECT_EQ(GetVersionInfoString(10), v);
  EXPECT_EQ(GetVersionInfoString(9), "TarvoFlash");
  EXPECT_FALSE(GetLegalCopyright().empty());
  EXPECT_EQ(GetLegalCopyright(), GetVersionInfoString(5));
  EXPECT_EQ(GetVersionInfoString(6), "");  // a key without value
  // Both indexes lie outside the key range: GetVersionInfoString throws, while VersionKeyName
  // answers null for 12.
  EXPECT_THROW(GetVersionInfoString(12), std::out_of_range);
  EXPECT_THROW(GetVersionInfoString(-1), std::out_of_range);
  EXPECT_STREQ(VersionKeyName(7), "OriginalFileName");
  EXPECT_EQ(VersionKeyName(12), nullptr);
}

TEST(Klt, VersionTableReadFromAFile) {
  // The table travels inside every file built with it: read it back from our own file.
  for (int i = 0; i < kVersionKeyCount; ++i) EXPECT_EQ(GetVersionInfoString(i, ExeName()), GetVersionInfoString(i)) << i;
  TTempDir dir;
  // A missing file, text without a table, an empty file, a folder and a foreign program all give
  // an empty string rather than failing.
  EXPECT_EQ(GetVersionInfoString(3, dir.Path() + "/missing.flx"), "");
  EXPECT_EQ(GetVersionInfoString(3, dir.Write("plain.txt", "no table here")), "");
  EXPECT_EQ(GetVersionInfoString(3, dir.Write("empty.flx")), "");
  EXPECT_EQ(GetVersionInfoString(3, dir.Path()), "");  // a folder
  EXPECT_EQ(GetVersionInfoString(3, "/bin/sh"), "");    // a program without our table

  // A file whose table is cut off behind the marker yields nothing, not garbage.
  std::string self;
  ASSERT_TRUE(ReadFileBytes(ExeName(), self));
  std::string version = GetFileVersionStr();
  size_t at = self.find(std::string("FileVersion") + '\0' + version);
  ASSERT_NE(at, std::string::npos);
  // rfind from at finds the last marker starting at or before the FileVersion entry, and the table
  // is taken to start at the last 0x7F byte before that marker.
  size_t start = self.rfind('\x7F', self.rfind("TarvoFlashVersionTable1", at));
  ASSERT_NE(start, std::string::npos);
  // The copy runs from that byte to 20 bytes past the start of the FileVersion entry.
  std::string table = self.substr(start, at - start + 20);
  // Junk before the table and a NUL and text after it still read back the version, so the reader
  // finds the table anywhere in the file.
  EXPECT_EQ(GetVersionInfoString(3, dir.Write("whole.flx", "junk" + table + std::string(1, '\0') + "x")), version);
  // Cut 5 bytes into the key name, the entry is incomplete and the reader gives an empty string.
  EXPECT_EQ(GetVersionInfoString(3, dir.Write("cut.flx", table.substr(0, at - start + 5))), "");
}

// The switch is searched as plain text in the whole line, so it matches inside other words and the
// program path; the value is what follows up to the next blank, after passing over one blank, with
// double quotes keeping blanks, e.g. "-file=" in "prog -file=\"a b\"c d" gives "\"a b\"c". When
// nothing is found the value is left untouched.
TEST(Klt, CmdLineSwitchTable) {
  struct Case {
    const char* line;
    const char* sw;
    bool caseSensitive;
    bool found;
    const char* value;
  } cases[] = {
      {"/usr/bin/TarvoFlash ADAP", "ADAP", true, true, ""},
      {"/usr/bin/TarvoFlash adap", "ADAP", true, false, "untouched"},
      {"/usr/bin/TarvoFlash adap", "ADAP", false, true, ""},
      {"/usr/bin/TarvoFlash -xADAPx", "ADAP", true, true, "x"},            // inside another word
      {"/opt/ADAPTER/TarvoFlash", "ADAP", true, true, "TER/TarvoFlash"},   // inside the program path
      {"prog /hex \"my file.hex\" next", "/hex", true, true, "\"my file.hex\""},
      {"prog -file=\"a b\"c d", "-file=", true, true, "\"a b\"c"},
      {"prog -port COM3 x", "-port", true, true, "COM3"},
      {"prog -File Name.HEX", "-file", false, true, "Name.HEX"},  // the value keeps its case
      {"prog -p  two", "-p", true, true, ""},                     // only one blank is passed over
      {"prog -a 1 -a 2", "-a", true, true, "1"},                  // the first occurrence counts
      {"prog -f \"a b c", "-f", true, true, "\"a b c"},           // an open quote runs to the end
      {"prog -f", "-f", true, true, ""},
      {"prog x", "", true, false, "untouched"},
      {"", "ADAP", false, false, "untouched"},
  };
  for (const Case& c : cases) {
    std::string value = "untouched";
    EXPECT_EQ(FindCmdLineSwitch(c.line, c.sw, c.caseSensitive, value), c.found) << c.line << " / " << c.sw;
    EXPECT_EQ(value, c.value) << c.line << " / " << c.sw;
  }
  // Arguments that are empty or contain a blank or tab are quoted; the others stay bare.
  EXPECT_EQ(JoinCmdLine({"/p/x", "a b", "", "c\td", "e"}), "/p/x \"a b\" \"\" \"c\td\" e");
}

// Run in a child process by the test below: reports what the child sees.
TEST(Klt, ChildReportsItsCommandLine) {
  // The child writes three lines: its raw command line, the two switch results as 1 or 0, and the
  // value after "/hex".
  const char* out = std::getenv("TF_TEST_CMDLINE_OUT");
  if (!out) GTEST_SKIP() << "only run as a child of CmdLineOfTheProcess";
  std::string value;
  bool hex = GetCmdLineSwitch("/hex", true, value);
  std::ofstream(out) << GetRawCmdLine() << "\n" << HasCmdLineSwitch("ADAP", true) << hex << "\n" << value << "\n";
}

TEST(Klt, CmdLineOfTheProcess) {
  TTempDir dir;
  std::string report = dir.Path() + "/report.txt";
  EnvGuard env;
  env.Set("TF_TEST_CMDLINE_OUT", report.c_str());
  std::string exe = ExeName();
  // The filter makes the child run only the reporting test; "my file.hex" holds a blank, so the
  // rebuilt line must quote it.
  std::vector<std::string> args = {exe, "--gtest_filter=Klt.ChildReportsItsCommandLine", "ADAP", "/hex",
                                   "my file.hex"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // The child's standard output goes to /dev/null so its test output does not mix with the
  // parent's.
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, exe.c_str(), &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A nonzero exit means the child's own test failed.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(report);
  std::string line, flags, value;
  std::getline(in, line);
  std::getline(in, flags);
  std::getline(in, value);
  EXPECT_EQ(line, exe + " --gtest_filter=Klt.ChildReportsItsCommandLine ADAP /hex \"my file.hex\"");
  // Both booleans are streamed as 1, giving "11".
  EXPECT_EQ(flags, "11");
  EXPECT_EQ(value, "\"my file.hex\"");
}

// With the case-sensitive switch ADAP the data folder is the executable's own folder; otherwise it
// is XDG_DATA_HOME plus the program's name, so lowercase "adap" does not count.
TEST(Klt, DataFolderFromSwitchOrXdg) {
  EnvGuard env;
  env.Set("XDG_DATA_HOME", "/srv/xdg");
  SetRawCmdLine("/opt/tf/TarvoFlash");
  EXPECT_EQ(AppDataDir(), "/srv/xdg/TarvoFlash");
  EXPECT_EQ(AppConfigDir(), "/srv/xdg/TarvoFlash/Config");
  SetRawCmdLine("/opt/tf/TarvoFlash ADAP");
  // ExePath without its trailing separator: the real executable's folder, not the "/opt/tf"
  // written in the set line.
  std::string exeDir = ExePath().substr(0, ExePath().size() - 1);
  EXPECT_EQ(AppDataDir(), exeDir);
  EXPECT_EQ(AppConfigDir(), exeDir + "/Config");
  SetRawCmdLine("/opt/tf/TarvoFlash adap");
  EXPECT_EQ(AppDataDir(), "/srv/xdg/TarvoFlash");
  // nullopt drops the set line, so the process's real command line is read again.
  SetRawCmdLine(std::nullopt);
  EXPECT_NE(GetRawCmdLine().find("GLOBAL_UNIT_tests"), std::string::npos);
}

// Pixels are multiplied by 1440 div dpi in integer division: 96 gives 15 and 150, 120 gives 12 and
// 120, 100 gives 14 and 140 rather than 144. Dpi 0 takes the screen value, which
// SetScreenPixelsPerInch sets but ignores 0; 12 points times 20 give 240 twips.
TEST(Klt, TwipsAndChoice) {
  EXPECT_EQ(PixelsToTwips(10, 96), 150);
  EXPECT_EQ(PixelsToTwips(10, 120), 120);
  EXPECT_EQ(PixelsToTwips(10, 100), 140);  // 1440 div 100 is 14
  EXPECT_EQ(PixelsToTwips(10, 0), 150);
  SetScreenPixelsPerInch(120);
  EXPECT_EQ(PixelsToTwips(10, 0), 120);
  SetScreenPixelsPerInch(0);  // ignored
  EXPECT_EQ(PixelsToTwips(10, 0), 120);
  SetScreenPixelsPerInch(96);
  EXPECT_EQ(PointsToTwips(12), 240.0);
  EXPECT_EQ(IfThenStr(true, "has", "has no"), "has");
  EXPECT_EQ(IfThenStr(false, "has", "has no"), "has no");
}

}  // namespace
