/*
 * Checks the user and system helpers two ways: fixed tables run through FillWindowsVersion,
 * OsReleasePrettyName and ExpandEnvVars, and live answers compared with what uname, id, getent and
 * a Python peer report on the machine running the tests. The live tests therefore depend on that
 * machine's users, groups and os-release. Every test that changes the environment holds an
 * EnvGuard, which puts the old values back when the test ends, so no case sees another's
 * variables.
 */
#include "uKLTUserSys.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "FileUtil.h"
#include "PythonPeer_testutil.h"
#include "TestSupport_testutil.h"

namespace {

// The rows sit on the edges between kinds: on the 9x platform build 1000 still names WIN95 while
// 1111 names WIN95OSR2, and 4.10 build 2000 is WIN98 while 2222 is Win98se. Platform ids 0 and 7,
// and 9x version 3.95, all fall to UNKNOWN.
TEST(UserSys, WindowsVersionTable) {
  struct Case {
    uint32_t platformId, major, minor, build;
    const char* name;
  } cases[] = {
      {2, 6, 1, 7601, "WINVISTA"},  // Windows 7
      {2, 6, 0, 6000, "WINVISTA"},  {2, 5, 1, 2600, "WINXP"},     {2, 5, 2, 3790, "WINXP"},
      {2, 5, 0, 2195, "WinNt5x"},   {2, 4, 0, 1381, "WINNT40"},   {2, 4, 1, 0, "WINNT4x"},
      {2, 3, 51, 1057, "WINNT351"}, {2, 3, 50, 807, "WinNtOld"},  {2, 10, 0, 19045, "WinNtxx"},
      {2, 7, 0, 0, "WinNtxx"},      {1, 4, 0, 950, "WIN95"},      {1, 4, 0, 1000, "WIN95"},
      {1, 4, 0, 1111, "WIN95OSR2"}, {1, 4, 10, 1998, "WIN98"},    {1, 4, 10, 2000, "WIN98"},
      {1, 4, 10, 2222, "Win98se"},  {1, 4, 90, 3000, "WinMil"},   {1, 4, 11, 0, "WinMil"},
      {1, 4, 91, 0, "Win9xNew"},    {1, 5, 0, 0, "Win9xNew"},     {1, 3, 95, 0, "UNKNOWN"},
      {0, 3, 11, 0, "UNKNOWN"},     {7, 6, 1, 0, "UNKNOWN"},
  };
  for (const Case& c : cases) {
    TWinVersionInfo info;
    FillWindowsVersion(info, c.platformId, c.major, c.minor, c.build);
    // The streamed platform, version and build name the row that failed.
    EXPECT_EQ(WindowsVersionName(info), c.name) << c.platformId << " " << c.major << "." << c.minor << " " << c.build;
  }
  // The 9x family keeps only the low word of its build number.
  TWinVersionInfo info;
  // On the 9x platform 0x040A08AE keeps only its low word 0x08AE, which is 2222, so it lands on
  // Win98se like the table row for build 2222.
  FillWindowsVersion(info, 1, 4, 10, 0x040A08AE);
  EXPECT_EQ(info.Platform, wpWin9x);
  EXPECT_EQ(info.Build, 0x08AEu);
  EXPECT_EQ(info.Kind, wvWin98se);
  // The NT platform keeps all 32 bits of the same build number.
  FillWindowsVersion(info, 2, 6, 1, 0x040A08AE);
  EXPECT_EQ(info.Build, 0x040A08AEu);
  // 200 is no defined kind, so the name falls back to the decimal number.
  info.Kind = 200;
  EXPECT_EQ(WindowsVersionName(info), "200");
}

TEST(UserSys, ThisSystemIsOfTheNtKind) {
  EXPECT_TRUE(IsNT());
  // Info starts out filled with 9s, so a Platform of wpWinNT afterwards shows that
  // GetWindowsVersion wrote it.
  TWinVersionInfo info{9, 9, 9, 9, 9};
  GetWindowsVersion(info);
  EXPECT_EQ(info.Platform, wpWinNT);
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  std::string prefix = std::to_string(info.Major) + "." + std::to_string(info.Minor) + ".";
  // rfind with position 0 returns 0 only when the kernel release starts with "Major.Minor.", so
  // both numbers must come from the release text.
  EXPECT_EQ(std::string(u.release).rfind(prefix, 0), 0u) << u.release;
  // The kind stored must be the one the classifier gives for the same numbers.
  EXPECT_EQ(info.Kind, ClassifyWindowsVersion(wpWinNT, info.Major, info.Minor, info.Build));
}

// The rows cover double, single and no quotes, a CRLF line end, backslash-escaped quotes inside a
// double-quoted value, a key hidden behind '#', and empty text; the last two give an empty name.
TEST(UserSys, OsReleaseNames) {
  struct Case {
    const char* text;
    const char* name;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Arch Linux'", "Arch Linux"},
      {"PRETTY_NAME=Gentoo\r\n", "Gentoo"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"NAME=x\n#PRETTY_NAME=\"no\"\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(OsReleasePrettyName(c.text), c.name) << c.text;
}

TEST(UserSys, OperatingSystemNameAgreesWithPython) {
  // The Python peer tries os-release first and falls back to sysname and release from os.uname,
  // the same order OperatingSystemName follows, and prints without a newline so the two strings
  // compare exactly.
  std::string want = RunPython(R"PY(
import os, platform
try:
    print(platform.freedesktop_os_release()["PRETTY_NAME"], end="")
except Exception:
    u = os.uname()
    print(u.sysname, u.release, end="")
)PY",
                               "");
  // Checked on its own because two empty answers would still pass the comparison below.
  EXPECT_FALSE(OperatingSystemName().empty());
  EXPECT_EQ(OperatingSystemName(), want);
}

TEST(UserSys, NamesAgreeWithTheSystemTools) {
  EXPECT_EQ(GetUserNameStr(), ShellOutput("id -un"));
  EXPECT_EQ(GetComputerNameStr(), RunPython("import socket\nprint(socket.gethostname(), end='')\n", ""));
  EXPECT_FALSE(GetComputerNameStr().empty());
}

TEST(UserSys, AdminIsRootOrAnAdminGroup) {
  std::istringstream groups(ShellOutput("id -Gn") + " ");
  std::set<std::string> names;
  for (std::string g; groups >> g;) names.insert(g);
  std::string user = ShellOutput("id -un");
  bool want = ShellOutput("id -u") == "0";
  for (const char* admin : {"sudo", "wheel", "admin"}) {
    want = want || names.count(admin);
    // Members listed in the group database count before they log in again.
    std::string line = ShellOutput(std::string("getent group ") + admin);
    // getent prints name:password:gid:members, so the members are the text after the last colon;
    // for a group that does not exist the output is empty, find_last_of gives npos, npos + 1 wraps
    // to 0, and the member list is empty.
    std::string members = line.substr(line.find_last_of(':') + 1);
    std::istringstream m(members);
    // A user named in the member list counts even when the current session's groups from id -Gn
    // lack the group.
    for (std::string u; std::getline(m, u, ',');) want = want || u == user;
  }
  EXPECT_EQ(IsAdmin(), want);
}

// Trailing slashes come off XDG_DATA_HOME ("/srv/data//" gives "/srv/data"), a relative
// XDG_DATA_HOME is passed over in favour of HOME, and HOME "/home/pupil/" or "/" joins
// ".local/share" without a doubled slash.
TEST(UserSys, DataFolderFollowsXdgAndHome) {
  EnvGuard env;
  env.Set("XDG_DATA_HOME", "/srv/data//");
  EXPECT_EQ(CommonAppDataDir(), "/srv/data");
  env.Set("XDG_DATA_HOME", "relative/ignored");
  env.Set("HOME", "/home/pupil/");
  EXPECT_EQ(CommonAppDataDir(), "/home/pupil/.local/share");
  env.Set("XDG_DATA_HOME", nullptr);
  env.Set("HOME", "/");
  EXPECT_EQ(CommonAppDataDir(), "/.local/share");
}

TEST(UserSys, TempFolderIsThePrivateOne) {
  EnvGuard env;
  // testing::TempDir ends with a separator; the prefix check below drops that last character so
  // the private folder need only start with the base path.
  std::string base = testing::TempDir();
  env.Set("TMPDIR", base.c_str());
  EXPECT_EQ(GetUserTempDir(), PrivateTempDir());
  EXPECT_EQ(GetUserTempDir().rfind(base.substr(0, base.size() - 1), 0), 0u);
}

// TFX_A refers to TFX_B, TFX_SELF and TFX_DBL refer to themselves, TFX_CASE and tfx_case differ
// only in case, TfxOnlyMixed exists only in mixed case, and TFX_UNDEF is removed.
struct ExpandEnv : ::testing::Test {
  EnvGuard env;
  void SetUp() override {
    env.Set("TFX_B", "/opt");
    env.Set("TFX_A", "%TFX_B%/lib");
    env.Set("TFX_SELF", "x%TFX_SELF%");
    env.Set("TFX_DBL", "%TFX_DBL%%TFX_DBL%");
    env.Set("TFX_CASE", "exact");
    env.Set("tfx_case", "lower");
    env.Set("TfxOnlyMixed", "mixed");
    env.Set("TFX_UNDEF", nullptr);
  }
};

// "%%" and "%TFX_UNDEF%" both stay as written because the empty name and the removed variable are
// unknown; without recursion "%TFX_A%" stops at one level and leaves "%TFX_B%/lib".
TEST_F(ExpandEnv, Table) {
  struct Case {
    const char* in;
    bool recursive;
    const char* out;
  } cases[] = {
      {"%TFX_UNDEF%", false, "%TFX_UNDEF%"},
      {"%TFX_UNDEF%", true, "%TFX_UNDEF%"},
      {"x%TFX_B%y", false, "x/opty"},
      {"%TFX_A%", false, "%TFX_B%/lib"},
      {"%TFX_A%", true, "/opt/lib"},
      {"%TFX_A%:%TFX_A%", true, "/opt/lib:/opt/lib"},
      {"%tfx_b%", false, "/opt"},                 // found ignoring case
      {"%TFX_CASE%|%tfx_case%", false, "exact|lower"},  // the exact name wins
      {"%TFXONLYMIXED%", false, "mixed"},
      {"100% sure", true, "100% sure"},
      {"50%%TFX_B%", false, "50%/opt"},  // a lone percent sign does not hide what follows
      {"%TFX_B", true, "%TFX_B"},
      {"%%", true, "%%"},
      {"", true, ""},
      // The first reference that cannot be expanded ends the recursive work.
      {"%TFX_UNDEF% %TFX_A%", true, "%TFX_UNDEF% %TFX_B%/lib"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandEnvVars(c.in, c.recursive), c.out) << c.in << " " << c.recursive;
}

TEST_F(ExpandEnv, NoLengthLimitAndBoundedSelfReference) {
  // 5000 characters is long enough to show that no fixed-size buffer cuts the value.
  std::string longValue(5000, 'v');
  env.Set("TFX_LONG", longValue.c_str());
  EXPECT_EQ(ExpandEnvVars("[%TFX_LONG%]", false), "[" + longValue + "]");

  // Each round turns "%TFX_SELF%" into "x%TFX_SELF%", adding one x, so more than ten leading x
  // show that more than ten rounds ran before the bound stopped them.
  std::string self = ExpandEnvVars("%TFX_SELF%", true);
  EXPECT_GT(self.size(), 10u);
  EXPECT_EQ(self.substr(0, 10), "xxxxxxxxxx");
  // After r rounds the text holds 2^r copies; staying under 1 MiB while still holding the
  // reference shows the round bound, not memory, ended the work.
  std::string dbl = ExpandEnvVars("%TFX_DBL%", true);  // doubles every round
  EXPECT_LE(dbl.size(), size_t{1} << 20);
  EXPECT_NE(dbl.find("%TFX_DBL%"), std::string::npos);

  std::string value;
  // An empty name and a name containing '=' are both refused.
  EXPECT_FALSE(LookupEnvVar("", value));
  EXPECT_FALSE(LookupEnvVar("A=B", value));
}

}  // namespace
