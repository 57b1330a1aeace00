/*
 * Checks that the C/C++ settings table holds each index once and exactly the twelve expected. It
 * also checks that an ini file in the older layout, placed where the settings manager looks, reads
 * back through the registered table with the file's values.
 */
#include "uCppSettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "TestSupport_testutil.h"
#include "uKLT.h"

namespace {

// The keys are what settings files hold: one written by an earlier version reads back
// through the table, every index once.
TEST(CppSettings, AFileOfAnEarlierVersionReadsBackThroughTheTable) {
  std::set<int32_t> indexes;
  // insert's second is false for an index already seen, and the message names the duplicate.
  for (const TIniValueDef& d : CppSettings()) EXPECT_TRUE(indexes.insert(d.Index).second) << d.Index;
  EXPECT_EQ(indexes, (std::set<int32_t>{32, 33, 34, 48, 49, 50, 51, 52, 53, 54, 55, 64}));

  TTempDir home;
  EnvGuard env;
  // XDG_DATA_HOME points at the temporary directory, so the ini file written below, named after
  // the running executable, is the one the settings manager reads.
  env.Set("XDG_DATA_HOME", home.Path().c_str());
  home.Write("TarvoFlash/Config/" + std::filesystem::path(ExeName()).filename().string() + ".ini",
             "[ZIA2.7.15.24]\r\n[CPPCONFIG]\r\nCppTemplate=\"int main(void) {}\"\r\nAvrPath=\"/opt/avr\"\r\n"
             "Makefile=\"all:\"\r\nMakeAll=\"make all\"\r\nMakeClean=\"make clean\"\r\nVariables=\"A=1\"\r\n"
             "ConfigFile=\"robot.tfcfg\"\r\nExecTimeout=\"120\"\r\nDlgCompileAutoClose=\"True\"\r\n"
             "[DIRECTORY]\r\nLastPrjFileName=\"/p/robot.qprj\"\r\nRecentProjects=\"/p/robot.qprj\"\r\n"
             "[CONF]\r\nActiveTab=\"4\"\r\n");
  ComPtr<IIniFileReadWriteAccs> ini;
  ASSERT_EQ(CreateIniFile(ini.Put()), S_OK);
  ASSERT_EQ(RegisterCppSettings(ini.Get()), S_OK);
  const struct {
    int32_t index;
    const char* text;
  } texts[] = {{kSetCppTemplate, "int main(void) {}"}, {kSetAvrPath, "/opt/avr"},          {kSetMakefile, "all:"},
               {kSetMakeAll, "make all"},              {kSetMakeClean, "make clean"},       {kSetVariables, "A=1"},
               {kSetConfigFile, "robot.tfcfg"},        {kSetLastPrjFileName, "/p/robot.qprj"},
               {kSetRecentProjects, "/p/robot.qprj"}};
  for (const auto& t : texts) {
    std::string v;
    // Values stored in quotes come back without them.
    EXPECT_EQ(IniReadString(ini.Get(), t.index, v), S_OK) << t.index;
    EXPECT_EQ(v, t.text) << t.index;
  }
  int32_t n = 0;
  EXPECT_EQ(ini->ReadInteger(kSetExecTimeout, &n), S_OK);
  EXPECT_EQ(n, 120);
  EXPECT_EQ(ini->ReadInteger(kSetConfigActiveTab, &n), S_OK);
  EXPECT_EQ(n, 4);
  // The file's True reads back as 1.
  uint8_t b = 0;
  EXPECT_EQ(ini->ReadBool(kSetAutoClose, &b), S_OK);
  EXPECT_EQ(b, 1);
}

}  // namespace
