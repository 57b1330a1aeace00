#include "uCppLocate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport_testutil.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------
// Message lines

struct TLineCase {
  const char* Line;
  bool WithWarnings;
  bool Counts, Parsed;
  const char* File;
  int Number;
};

TEST(CppMessageLine, FieldThreeDecidesAndTheNameKeepsItsCase) {
  const TLineCase cases[] = {
      {"main.c:12: error: x", false, true, true, "main.c", 12},
      {"src/Main.c:7: Error: 'y' undeclared", false, true, true, "src/Main.c", 7},
      {"main.c:12: warning: unused", false, false, false, "", 0},
      {"main.c:12: WARNING: unused", true, true, true, "main.c", 12},
      {"make: *** error: no rule", false, false, false, "", 0},  // third field is not "error"
      {"a:b: error: no number", false, true, false, "", 0},      // no colon before a digit
      {":12: error: empty name", false, true, false, "", 0},
      {"main.c:12x: error: bad number", false, true, false, "", 0},
      {"/abs/Dir/Util.h:3: error: z", false, true, true, "/abs/Dir/Util.h", 3},
      {"main.c:5:3: error: with column", false, false, false, "", 0},
      {"main.c:1: fatal error: motor.h: No such file or directory", false, true, true, "main.c", 1},
      // The linker's errors, as avr-ld and collect2 write them.
      {"/p/Main.c:3: undefined reference to `motor'", false, true, true, "/p/Main.c", 3},
      {"main.o:(.text+0x4): undefined reference to `motor'", false, true, false, "", 0},
      {"/p/b.c:2: multiple definition of `speed'", false, true, true, "/p/b.c", 2},
      {"collect2: error: ld returned 1 exit status", false, true, false, "", 0},
      {"/usr/bin/avr-ld: region `text' overflowed by 1896 bytes", false, true, false, "", 0},
      {"/usr/bin/avr-ld: robot.elf section `.text' will not fit in region `text'", false, true, false, "", 0},
      {"main.o: In function `main':", true, false, false, "", 0},
  };
  for (const TLineCase& c : cases) {
    SCOPED_TRACE(c.Line);
    const TMessageLine m = ParseMessageLine(c.Line, c.WithWarnings);
    EXPECT_EQ(m.Counts, c.Counts);
    EXPECT_EQ(m.Parsed, c.Parsed);
    if (c.Parsed) {
      EXPECT_EQ(m.FileName, c.File);
      EXPECT_EQ(m.Line, c.Number);
    }
  }
}

TEST(CppMessageLine, RelativeNamesResolveAgainstTheProjectFolder) {
  const struct {
    const char* Name;
    const char* ProjectDir;
    const char* Full;
  } cases[] = {
      {"src/a.c", "/p/q/", "/p/q/src/a.c"},
      {"../x/b.c", "/p/q", "/p/x/b.c"},
      {"/usr/include/c.h", "/p/q/", "/usr/include/c.h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(MessageFileName(c.Name, c.ProjectDir), c.Full);
  }
}

// ---------------------------------------------------------------------------------------
// The built HEX file

TEST(CppBuiltHex, TheProjectsOwnHexElseTheFirstRegularByName) {
  TTempDir dir;
  // Each step adds its entries to the folder ("/" at the end: a folder, which is no HEX
  // file) and names the file found then.
  const struct {
    std::vector<std::string> Adds;
    const char* Found;
  } steps[] = {
      {{}, ""},
      {{"a.hex/", "zeta.hex", "old.hex"}, "old.hex"},
      {{"robot.hex"}, "robot.hex"},
  };
  for (const auto& s : steps) {
    for (const std::string& name : s.Adds) {
      if (name.back() == '/')
        fs::create_directory(dir.File(name.substr(0, name.size() - 1)));
      else
        dir.Write(name, ":00000001FF\n");
    }
    SCOPED_TRACE(s.Found);
    EXPECT_EQ(BuiltHexFile(dir.Path(), "robot.qprj"), *s.Found ? dir.File(s.Found) : "");
  }
}

// ---------------------------------------------------------------------------------------
// Includes

class CppIncludeSearch : public ::testing::Test {
 protected:
  TTempDir avr;
  void Put(const std::string& rel) { avr.Write(rel, "/* " + rel + " */\n"); }
};

TEST_F(CppIncludeSearch, TheToolChainsIncludeFoldersComeFirst) {
  Put("include/stdio.h");           // a host header, sorted before lib/
  Put("aaa/avr/io.h");              // sorted before everything
  Put("lib/avr/include/avr/io.h");  // the tool chain's
  Put("lib/avr/include/stdio.h");
  Put("share/doc/io.h");
  const struct {
    const char* Name;
    const char* Found;  // below the tool chain folder; empty: none
  } cases[] = {
      {"stdio.h", "lib/avr/include/stdio.h"},
      {"avr/io.h", "lib/avr/include/avr/io.h"},
      {"avr\\io.h", "lib/avr/include/avr/io.h"},
      // Not in the include folders: the rest, sorted; a folder part picks its match.
      {"doc/io.h", "share/doc/io.h"},
      {"none.h", ""},
      {"..", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(FindAngleInclude(avr.Path(), c.Name), *c.Found ? avr.File(c.Found) : "");
  }
}

TEST_F(CppIncludeSearch, LinksAreNotFollowedAndUnreadableFoldersSkipped) {
  Put("x/deep/target.h");
  fs::create_directories(avr.File("a"));
  fs::create_directory_symlink(avr.Path(), avr.File("a/loop"));  // a cycle through a link
  fs::create_directory_symlink(avr.File("x"), avr.File("a/link"));
  avr.Write("b/closed/target.h");
  ::chmod(avr.File("b/closed").c_str(), 0);
  // Through the link it would be a/link/deep/target.h; the closed folder is passed by.
  const std::string found = FindAngleInclude(avr.Path(), "target.h");
  ::chmod(avr.File("b/closed").c_str(), 0755);
  if (::geteuid() == 0) {
    // Root reads the closed folder anyway; the link still is not followed.
    EXPECT_EQ(found, avr.File("b/closed/target.h"));
  } else {
    EXPECT_EQ(found, avr.File("x/deep/target.h"));
  }
}

}  // namespace
