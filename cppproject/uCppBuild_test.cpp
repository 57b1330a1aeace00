/*
 * Checks the build half through its public face. The stream parser is fed make output, whole or
 * cut into pieces, and must give the same colours, counts and status lines. The name rules are
 * tried on allowed and refused names. Then a test project drives IBuild: the environment it sets,
 * the three files it writes, settings and configuration files, and real builds with GNU make and
 * avr-gcc. The Build fixture puts the TF_ variables under an EnvGuard and installs a recording
 * progress window. RealBuild also loads a configuration saved from the defaults. Results are read
 * from the project's log sink, the recorder, the temporary folder and the process environment.
 */
#include "uCppBuild.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport_testutil.h"
#include "uCppBuild_testutil.h"
#include "uConsolePipeProcess.h"
#include "uCppConfigFile.h"
#include "uCppSettings.h"
#include "uKLT.h"
#include "uKLTFile.h"
#include "uKLTString.h"
#include "uStringList.h"

namespace {

// ---------------------------------------------------------------------------------------
// The output parser

struct Parsed {
  // Merging keeps the expected log as colour blocks, however many OnText calls the parser made for
  // one line.
  std::vector<TLogRun> runs;  // neighbouring runs of one colour merged
  std::vector<std::string> status;
  int warnings = 0, errors = 0;
};

// Feeds the chunks in order, then calls Finish so a last line without a line end is judged too;
// the counts are read only after that. OnCounts is left unset.
Parsed Parse(const std::vector<std::string>& chunks) {
  Parsed p;
  TBuildOutputParser parser;
  parser.OnText = [&](const std::string& t, int32_t c) {
    // Consecutive lines of one colour become one run; for example "Linking: demo.elf\n" and
    // "Assembling: a.S\n" are both blue and form one expected run.
    if (!p.runs.empty() && p.runs.back().Colour == c)
      p.runs.back().Text += t;
    else
      p.runs.push_back({t, c});
  };
  // Joining status and file with "|" lets one string list compare both values of each OnStatus
  // call.
  parser.OnStatus = [&](const std::string& s, const std::string& f) { p.status.push_back(s + "|" + f); };
  for (const std::string& c : chunks) parser.Feed(c);
  parser.Finish();
  p.warnings = parser.WarningCount;
  p.errors = parser.ErrorCount;
  return p;
}

// Covers a CR LF line end, blank lines, lowercase "warning:" and "error:" after "file:line:", a
// note, a form with a column, a capitalised "Error:", non-ASCII bytes in a path and a tail without
// a line end. The expected runs below show which of these are coloured and counted.
const std::string kMakeOutput =
    "avr-gcc --version\r\n"
    "\nCompiling C: main.c\n"
    "main.c: In function 'main':\n"
    "main.c:12: warning: unused variable 'x'\n"
    "main.c:15: error: 'y' undeclared\n"
    "main.c:15: note: reported once\n"
    "main.c:16:3: error: with a column\n"
    "main.c:17: Error: capital\n"
    "\n\n"
    "Compiling C++: src/b\xc3\xbc.cpp\n"
    "src/b\xc3\xbc.cpp:2: warning: w\xc3\xa4rning\n"
    "Linking: demo.elf\n"
    "Assembling: a.S\n"
    "a.S:3: error: bad\n"
    "tail without line end";

// Per the expectations, blank lines and line ends join the line before them ("avr-gcc
// --version\r\n\n" is one black run). "Compiling C: main.c" turns blue and gives status "Compiling
// C|main.c". Only "main.c:12: warning:" and the non-ASCII file's warning count as warnings (navy),
// and only "main.c:15: error:" and "a.S:3: error:" count as errors (red). The column and
// capitalised forms stay black.
TEST(BuildOutputParser, LinesColoursAndCounts) {
  const Parsed p = Parse({kMakeOutput});
  std::vector<TLogRun> expected = {
      {"avr-gcc --version\r\n\n", clBlack},
      {"Compiling C: main.c\n", clBlue},
      {"main.c: In function 'main':\n", clBlack},
      {"main.c:12: warning: unused variable 'x'\n", clNavy},
      {"main.c:15: error: 'y' undeclared\n", clRed},
      {"main.c:15: note: reported once\nmain.c:16:3: error: with a column\nmain.c:17: Error: capital\n\n\n",
       clBlack},
      {"Compiling C++: src/b\xc3\xbc.cpp\n", clBlue},
      {"src/b\xc3\xbc.cpp:2: warning: w\xc3\xa4rning\n", clNavy},
      {"Linking: demo.elf\nAssembling: a.S\n", clBlue},
      {"a.S:3: error: bad\n", clRed},
      {"tail without line end", clBlack},
  };
  // The size is asserted before the loop so that the indexed loop stays inside both vectors.
  ASSERT_EQ(p.runs.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(p.runs[i].Text, expected[i].Text) << i;
    EXPECT_EQ(p.runs[i].Colour, expected[i].Colour) << i;
  }
  EXPECT_EQ(p.warnings, 2);
  EXPECT_EQ(p.errors, 2);
  EXPECT_EQ(p.status, (std::vector<std::string>{"Compiling C|main.c", "Compiling C++|src/b\xc3\xbc.cpp",
                                                "Linking|demo.elf", "Assembling|a.S"}));
}

// Make writes its echo and gcc's messages in separate reads: wherever the stream is
// cut, even inside a character, the result is that of the whole.
TEST(BuildOutputParser, ChunksCutAnywhere) {
  // The unchunked result serves as the reference that every cut must reproduce exactly.
  const Parsed whole = Parse({kMakeOutput});
  // The first cut takes every position, including the end, which leaves an empty tail. A cut
  // inside a multi-byte character or inside "\r\n" is therefore tried as well.
  for (size_t a = 0; a <= kMakeOutput.size(); ++a) {
    // The second cut gives an empty, one-byte, 7-byte or 40-byte middle piece. Cuts beyond the end
    // are skipped, so there are up to four parses for each first cut.
    for (size_t b : {a, a + 1, a + 7, a + 40}) {
      if (b > kMakeOutput.size()) continue;
      // The trailing empty chunk checks that Feed of nothing changes nothing before Finish.
      const Parsed p =
          Parse({kMakeOutput.substr(0, a), kMakeOutput.substr(a, b - a), kMakeOutput.substr(b), std::string()});
      ASSERT_EQ(p.runs.size(), whole.runs.size()) << a << " " << b;
      for (size_t i = 0; i < p.runs.size(); ++i) {
        ASSERT_EQ(p.runs[i].Text, whole.runs[i].Text) << a << " " << b;
        ASSERT_EQ(p.runs[i].Colour, whole.runs[i].Colour) << a << " " << b;
      }
      ASSERT_EQ(p.warnings, 2);
      ASSERT_EQ(p.errors, 2);
      ASSERT_EQ(p.status, whole.status);
    }
  }
}

// Each printf stops mid-word ("ma", "main", "warn"), and the sleeps put the pieces into separate
// reads from the pipe. The parser therefore has to hold part of a line between Feed calls.
TEST(BuildOutputParser, ThroughTheRunnerInPieces) {
  TPipedExecute runner;
  runner.PollStep = 2;
  Parsed p;
  TBuildOutputParser parser;
  // Runs are not merged here, so the three lines give exactly three runs: blue, navy and red.
  parser.OnText = [&](const std::string& t, int32_t c) { p.runs.push_back({t, c}); };
  runner.OnOutput = [&](const std::string& t, int32_t) { parser.Feed(t); };
  ASSERT_TRUE(runner.Run({"/bin/sh", "-c",
                          "printf 'Compiling C: ma'; sleep 0.05; printf 'in.c\\nmain'; sleep 0.05; "
                          "printf '.c:3: warn'; sleep 0.05; printf 'ing: w\\nmain.c:4: error: e\\n'"},
                         true, 60000));
  // Finish is called after Run returns, as the build does at the end of make's output.
  parser.Finish();
  EXPECT_EQ(parser.WarningCount, 1);
  EXPECT_EQ(parser.ErrorCount, 1);
  ASSERT_EQ(p.runs.size(), 3u);
  EXPECT_EQ(p.runs[1].Text, "main.c:3: warning: w\n");
  EXPECT_EQ(p.runs[1].Colour, clNavy);
}

// "../x.c" passes because "." and "/" are allowed, and the non-ASCII name passes because bytes
// from 0x80 up are allowed. Each refused name breaks one rule: empty, a leading "-", or one
// character outside the allowed set.
TEST(BuildNames, AllowList) {
  for (const char* ok : {"main.c", "src/util.c", "a-b_c+d.cpp", "\xc3\xbc.c", "../x.c", "Project1"})
    EXPECT_TRUE(IsSafeMakeName(ok)) << ok;
  for (const char* bad : {"", "-x.c", "a b.c", "a$(shell touch X).c", "p`touch X`", "a;b.c", "a'b.c", "a\"b",
                          "a\\b.c", "a#b.c", "a:b.c", "a%b.c", "a*b.c", "a\tb.c", "a=b.c"})
    EXPECT_FALSE(IsSafeMakeName(bad)) << bad;
}

// The rule that Save project as applies to the name picked is make all's: the name
// without folder and extension, never the folder.
TEST(BuildNames, AProjectIsJudgedByItsNameAlone) {
  // The three refusal reasons: bad characters, a leading dash, or both at once, as with "-r f".
  const std::string kChars = "use only letters, digits and _ - . + / in names given to make!";
  const std::string kDash = "a name given to make must not start with -!";
  const std::string kBoth = "use only letters, digits and _ - . + / in names given to make, and do not start one with -!";
  // Each case gives the file, the name make would get and the expected reason; an empty reason
  // means the project builds.
  const struct {
    const char* File;
    const char* MakeName;
    const std::string& Why;  // empty: it builds
  } cases[] = {
      {"/home/t/robot.qprj", "robot", {}},
      {"/home/t/my robots/it's $(x)/robot_2.v1.qprj", "robot_2.v1", {}},
      {"robot", "robot", {}},
      {"/home/t/a-b.qprj", "a-b", {}},
      {"/home/t/robot two.qprj", "robot two", kChars},
      {"/home/t/p`touch X`.qprj", "p`touch X`", kChars},
      {"/home/t/-rf.qprj", "-rf", kDash},
      {"/home/t/-r f.qprj", "-r f", kBoth},
      {"/home/t/.qprj", "", kChars},
      {"/home/t.d/x y", "x y", kChars},
  };
  // The folder never counts. "it's $(x)" in a folder still builds, and "t.d" in a folder does not
  // become an extension ("x y" is the name). ".qprj" alone leaves an empty name, which is refused
  // for its characters.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    EXPECT_EQ(ProjectMakeName(c.File), c.MakeName);
    // A refusal reads: The project name "NAME" cannot be built: REASON.
    EXPECT_EQ(ProjectNameRefusal(c.File),
              c.Why.empty() ? "" : "The project name \"" + std::string(c.MakeName) + "\" cannot be built: " + c.Why);
  }
}

// ---------------------------------------------------------------------------------------
// The build over a test project

class TTestProgress : public ICompileProgress {
 public:
  // Records every call. File and status captions are kept in order, so the first and last can be
  // checked.
  void SetProjectCaption(const std::string& t) override { Project = t; }
  void SetFileCaption(const std::string& t) override { Files.push_back(t); }
  void SetStatusCaption(const std::string& t) override { Status.push_back(t); }
  void ShowWarningCount(int c) override { Warnings = c; }
  void ShowErrorCount(int c) override { Errors = c; }
  void SetAutoClose(bool v) override { AutoClose = v; }
  bool GetAutoClose() override { return AutoClose; }
  void ShowProgress() override {
    Visible = true;
    ++Shown;
  }
  void HideProgress() override { Visible = false; }
  std::string Project;
  std::vector<std::string> Files, Status;
  // The counts start at -1, so "never shown" can be told apart from a shown 0. Shown counts
  // ShowProgress calls across builds.
  int Warnings = -1, Errors = -1, Shown = 0;
  bool AutoClose = false, Visible = false;
};

class Build : public ::testing::Test {
 protected:
  // Each variable the build sets is handed to the guard with its present value (null when unset),
  // so whatever SetEnvironment writes is under the guard.
  void SetUp() override {
    for (const char* n : {"TF_AVRDIR", "TF_PROJECT", "TF_SOURCE_FILES", "TF_ASM_SRC_FILES", "TF_PRGDIR", "TF_PRJDIR",
                          "TF_TARVO_LIB_PATH"})
      env.Set(n, std::getenv(n));
    // TearDown clears the window again so no later code keeps a pointer to this fixture's member.
    SetCompileProgress(&progress);
  }
  void TearDown() override { SetCompileProgress(nullptr); }
  // Some tests replace project, so both accessors go through the current one at each call.
  IBuild* B() { return project->Build.Get(); }
  TTestSink& Log() { return *project->Sink.Get(); }

  EnvGuard env;
  TTempDir dir;
  TTestProgress progress;
  // Members are destroyed in reverse order, so the project and its build go before the temporary
  // folder is removed and before env restores the variables.
  ComPtr<TTestProject> project{new TTestProject};
};

TEST_F(Build, EnvironmentOfTheProject) {
  project->Open(dir.Path(), "demo.qprj");
  for (const char* f : {"main.c", "src/util.c", "skip.c", "x.h", "y.hpp", "a.S", "b.cpp", "n.txt", "lo.s"})
    project->AddSource(f, std::string(f) == "skip.c");
  // TF_TEST_BASE is set only after SetAvrPath, so the "%...%" reference is expanded when
  // SetEnvironment runs, not when it is stored; the result is "/opt/avr".
  B()->SetAvrPath(WideString("%TF_TEST_BASE%/avr").Raw());
  env.Set("TF_TEST_BASE", "/opt");
  // REF uses TF_AVRDIR, which the same call sets, so the build's own variables are set before the
  // user's are expanded. "=skipped" has no name and is left out. " LEAD" keeps its leading space,
  // and "E=" sets an empty value.
  B()->GetVariables()->SetText("REF=%TF_AVRDIR%/bin\r\n=skipped\r\nnovalue\r\n LEAD=1\r\nE=\r\n");
  // With 1 the variables are echoed to the log; with 0 (below) the log stays empty.
  EXPECT_EQ(B()->SetEnvironment(1), S_OK);
  EXPECT_STREQ(getenv("TF_AVRDIR"), "/opt/avr");
  EXPECT_STREQ(getenv("TF_PROJECT"), "demo");
  EXPECT_STREQ(getenv("TF_SOURCE_FILES"), "main.c src/util.c b.cpp");
  EXPECT_STREQ(getenv("TF_ASM_SRC_FILES"), "a.S lo.s");
  EXPECT_EQ(std::string(getenv("TF_PRJDIR")), dir.Path());
  EXPECT_FALSE(std::string(getenv("TF_PRGDIR")).empty());
  // TF_PRGDIR has no trailing slash, so "%TF_PRGDIR%/lib" expands with a single separator.
  EXPECT_EQ(std::string(getenv("TF_PRGDIR")).back() == '/', false);
  EXPECT_STREQ(getenv("REF"), "/opt/avr/bin");
  EXPECT_STREQ(getenv(" LEAD"), "1");
  EXPECT_STREQ(getenv("E"), "");
  // Echoed: the header, then name in blue and the unexpanded value in black.
  EXPECT_TRUE(Log().Has("Session Environment Variables:", clOlive));
  EXPECT_TRUE(Log().Has("\r\nREF=", clBlue));
  EXPECT_TRUE(Log().Has("%TF_AVRDIR%/bin", clBlack));
  EXPECT_FALSE(Log().All().find("skipped") != std::string::npos);
  EXPECT_EQ(Log().All().find("ENVIRONMENT SET ERROR"), std::string::npos);

  // What a child inherits.
  TPipedExecute r;
  std::string out;
  r.OnOutput = [&](const std::string& t, int32_t) { out += t; };
  // The values are in the process environment, so a spawned shell sees them.
  ASSERT_TRUE(r.Run({"/bin/sh", "-c", "echo \"$TF_SOURCE_FILES|$TF_ASM_SRC_FILES|$REF|$TF_PROJECT\""}, true, 60000));
  EXPECT_EQ(out, "main.c src/util.c b.cpp|a.S lo.s|/opt/avr/bin|demo\n");
  // These names are not under the guard, so they are removed here.
  unsetenv("REF");
  unsetenv(" LEAD");
  unsetenv("E");

  Log().Log.clear();
  EXPECT_EQ(B()->SetEnvironment(0), S_OK);
  EXPECT_TRUE(Log().Log.empty());
}

// With only a header added, both lists are set to empty strings rather than left unset.
TEST_F(Build, HeadersOnlyAndNoProject) {
  project->Open(dir.Path(), "h.qprj");
  project->AddSource("only.h");
  B()->SetEnvironment(0);
  EXPECT_STREQ(getenv("TF_SOURCE_FILES"), "");
  EXPECT_STREQ(getenv("TF_ASM_SRC_FILES"), "");

  // Without an opened project, both makes log "Error can not execute Make!" in red and save
  // nothing. MakeAll fails, while MakeClean answers S_OK.
  ComPtr<TTestProject> closed(new TTestProject);
  EXPECT_NE(closed->Build->MakeAll(), S_OK);
  EXPECT_EQ(closed->Build->MakeClean(), S_OK);
  EXPECT_EQ(closed->Sink->Colour(clRed), "\r\nError can not execute Make!\r\nError can not execute Make!");
  EXPECT_EQ(closed->Saves, 0);
}

// CR LF becomes LF. A makefile without a final line end gets one ("all:\r\n\ttrue" becomes
// "all:\n\ttrue\n"). The new build's clean script is empty, so make_clean.cmd is written empty.
TEST_F(Build, WritesTheThreeFilesWithLineFeeds) {
  project->Open(dir.Path(), "demo.qprj");
  B()->GetMakeAllScript()->SetText("echo one\r\necho two\r\n");
  B()->GetMakefile()->SetText("all:\r\n\ttrue");
  // A link planted under the name is replaced, not written through.
  const std::string victim = dir.Write("victim.txt", "keep");
  // make_all.cmd starts as a link to victim.txt; the check below that victim still reads "keep"
  // proves the link was replaced.
  ASSERT_EQ(symlink(victim.c_str(), dir.File("make_all.cmd").c_str()), 0);
  EXPECT_EQ(B()->WriteMakeAllCmd(dir.File("demo.qprj")), S_OK);
  EXPECT_EQ(B()->WriteMakefile(dir.File("demo.qprj")), S_OK);
  EXPECT_EQ(B()->WriteMakeCleanCmd(dir.File("demo.qprj")), S_OK);
  EXPECT_EQ(ReadFileText(dir.File("make_all.cmd")), "echo one\necho two\n");
  EXPECT_EQ(ReadFileText(dir.File("makefile")), "all:\n\ttrue\n");
  EXPECT_EQ(ReadFileText(dir.File("make_clean.cmd")), "");
  EXPECT_EQ(ReadFileText(victim), "keep");
  EXPECT_TRUE(Log().Has("Default make_all.cmd file created.", clOlive));
  EXPECT_TRUE(Log().Has("Default makefile created.", clOlive));
  EXPECT_TRUE(Log().Has("Default make_clean.cmd file created.", clOlive));

  // A project path whose folder is missing answers 1 and names the folder in a red line.
  EXPECT_EQ(B()->WriteMakefile(dir.File("none/demo.qprj")), 1);
  EXPECT_TRUE(Log().Has("\r\nPath " + dir.File("none") + " does not exist!", clRed));
}

// A disk too full for the scripts leaves none of them behind, empty or cut short, to be
// run by hand or taken for the build's; the log says which could not be written and why.
TEST_F(Build, AScriptTheDiskHasNoRoomForIsNotLeftBehind) {
  // An old make_all.cmd is planted so that it must also be gone afterwards, not kept as a stale
  // script.
  project->Open(dir.Path(), "demo.qprj");
  project->AddSource("main.c");
  B()->GetMakeAllScript()->SetText("echo all\r\n");
  B()->GetMakeCleanScript()->SetText("echo clean\r\n");
  B()->GetMakefile()->SetText("all:\r\n\ttrue");
  dir.Write("make_all.cmd", "echo old\n");
  HRESULT all = S_OK, clean = S_OK;
  {
    // While this object lives, every file write fails with "File too large". The block ends the
    // limit before the checks.
    TFileSizeLimit full(0);
    ASSERT_TRUE(full.Held());
    all = B()->MakeAll();
    clean = B()->MakeClean();
  }
  // MakeAll fails, while MakeClean still answers S_OK. For both scripts the file is absent and the
  // reason is logged.
  EXPECT_NE(all, S_OK);
  EXPECT_EQ(clean, S_OK);
  for (const char* name : {"make_all.cmd", "make_clean.cmd"}) {
    EXPECT_FALSE(std::filesystem::exists(dir.File(name))) << name;
    EXPECT_TRUE(Log().Has("\r\nCould not write " + dir.File(name) + ": File too large", clRed)) << Log().All();
  }
  // The "Make" header is never logged, so make was not started.
  EXPECT_EQ(Log().All().find("\r\nMake\r\n"), std::string::npos) << "make ran";
}

// A makefile lost to a damaged settings file is not written over the project's: the make
// runs nothing, writes no file, saves no project (nor its build configuration) and says
// where the makefile comes back from.
TEST_F(Build, AnEmptyMakefileMakesNothingAndWritesNothing) {
  // Both an empty makefile and one of only blanks and line ends are refused.
  for (const char* makefile : {"", " \r\n\t\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(makefile));
    // Each case gets a fresh folder and project, so nothing left by the first case can satisfy the
    // second.
    TTempDir folder;
    ComPtr<TTestProject> p(new TTestProject);
    p->Open(folder.Path(), "demo.qprj");
    p->AddSource("main.c");
    const std::string before = folder.Write("makefile", "all:\n\ttrue\n");
    p->Build->GetMakeAllScript()->SetText("touch ran\r\n");
    p->Build->GetMakeCleanScript()->SetText("touch ran\r\n");
    p->Build->GetMakefile()->SetText(makefile);
    // MakeAll answers E_FAIL and MakeClean answers S_OK. Either way no script is written or run
    // ("ran" is absent), and the makefile on disk is untouched.
    EXPECT_EQ(p->Build->MakeAll(), E_FAIL);
    EXPECT_EQ(p->Build->MakeClean(), S_OK);
    EXPECT_EQ(p->Saves, 0);
    EXPECT_NE(::access(folder.File("ran").c_str(), F_OK), 0);
    EXPECT_NE(::access(folder.File("make_all.cmd").c_str(), F_OK), 0);
    EXPECT_NE(::access(folder.File("make_clean.cmd").c_str(), F_OK), 0);
    EXPECT_EQ(ReadFileText(before), "all:\n\ttrue\n");
    const std::string told = "\r\n" + EmptyMakefileText();
    // The refusal is logged once per make, so it appears twice in red.
    EXPECT_EQ(p->Sink->Colour(clRed), told + told);
    EXPECT_NE(told.find("Options > C++ configuration..."), std::string::npos);
  }
}

TEST_F(Build, SettingsLoadAndSave) {
  // XDG_DATA_HOME points into the temporary folder, so the settings file is created there; env
  // restores it afterwards.
  env.Set("XDG_DATA_HOME", dir.Path().c_str());
  ComPtr<IIniFileReadWriteAccs> ini;
  ASSERT_EQ(CreateIniFile(ini.Put()), S_OK);
  ASSERT_EQ(RegisterCppSettings(ini.Get()), S_OK);  // as the project does
  B()->SetIniFile(ini.Get());
  B()->SetIniManager(ini.Get());
  // With nothing stored, loading gives the defaults: AvrPath "/usr", time-out 40 and the default
  // scripts. Only the makefile's first 20 characters are compared.
  B()->LoadSettings();
  WideString w;
  B()->GetAvrPath(w.Out());
  EXPECT_EQ(w.Utf8(), "/usr");
  EXPECT_EQ(B()->GetExecTimeout(), 40);
  EXPECT_EQ(B()->GetMakeAllScript()->Text(), DefaultMakeAllScript());
  EXPECT_EQ(B()->GetMakeCleanScript()->Text(), DefaultMakeCleanScript());
  EXPECT_EQ(B()->GetMakefile()->Text().substr(0, 20), DefaultMakefile().substr(0, 20));
  // The library folder is named for whoever builds: the one beside the program, which is there.
  EXPECT_EQ(B()->GetVariables()->Text(), "TF_TARVO_LIB_PATH=%TF_PRGDIR%/lib\r\n");
  // Loading also sets the environment: TF_TARVO_LIB_PATH expands to the program's folder plus
  // "/lib", and that folder must exist.
  EXPECT_TRUE(Log().Has("Session Environment Variables:", clOlive));
  EXPECT_STREQ(getenv("TF_TARVO_LIB_PATH"), (ExcludeTrailingBackslash(ExePath()) + "/lib").c_str());
  struct stat lib {};
  EXPECT_TRUE(stat(getenv("TF_TARVO_LIB_PATH"), &lib) == 0 && S_ISDIR(lib.st_mode));

  B()->SetAvrPath(WideString("/opt/avr").Raw());
  B()->SetExecTimeout(77);
  B()->SetConfigFile(WideString("cfg1.tfcfg").Raw());
  B()->GetMakeAllScript()->SetText("make -j1 all");
  B()->SaveSettings();
  ComPtr<TTestProject> other(new TTestProject);
  other->Build->SetIniFile(ini.Get());
  other->Build->SetIniManager(ini.Get());
  // A second build on the same settings file reads what the first saved. The script comes back
  // with a CR LF added ("make -j1 all" becomes "make -j1 all\r\n").
  other->Build->LoadSettings();
  other->Build->GetAvrPath(w.Out());
  EXPECT_EQ(w.Utf8(), "/opt/avr");
  EXPECT_EQ(other->Build->GetExecTimeout(), 77);
  other->Build->GetConfigFile(w.Out());
  EXPECT_EQ(w.Utf8(), "cfg1.tfcfg");
  EXPECT_EQ(other->Build->GetMakeAllScript()->Text(), "make -j1 all\r\n");
  // The settings object is a local released when the test ends, while both projects live on in the
  // fixture, so both builds are detached from it first.
  B()->SetIniFile(nullptr);
  B()->SetIniManager(nullptr);
  other->Build->SetIniFile(nullptr);
  other->Build->SetIniManager(nullptr);
}

TEST_F(Build, ConfigFileRoundTripChangesOnlyOnSuccess) {
  B()->SetAvrPath(WideString("/opt/a").Raw());
  B()->GetMakefile()->SetText("all:\r\n\ttrue\r\n");
  B()->GetVariables()->SetText("A=1\r\n");
  ASSERT_EQ(B()->SaveConfigFile(WideString(dir.File("c.tfcfg")).Raw()), S_OK);
  ComPtr<TTestProject> other(new TTestProject);
  // Loading a missing file answers E_INVALIDARG and leaves the build as it was (its makefile still
  // has no lines).
  EXPECT_EQ(other->Build->LoadConfigFile(WideString(dir.File("none.tfcfg")).Raw()), E_INVALIDARG);
  EXPECT_EQ(other->Build->GetMakefile()->Count(), 0);
  ASSERT_EQ(other->Build->LoadConfigFile(WideString(dir.File("c.tfcfg")).Raw()), S_OK);
  WideString w;
  other->Build->GetAvrPath(w.Out());
  EXPECT_EQ(w.Utf8(), "/opt/a");
  EXPECT_EQ(other->Build->GetMakefile()->Text(), "all:\r\n\ttrue\r\n");
  EXPECT_EQ(other->Build->GetVariables()->Text(), "A=1\r\n");
}

// ---------------------------------------------------------------------------------------
// Real builds: GNU make, avr-gcc and avr-libc from a configuration file we wrote.

const char kGoodMain[] =
    "#include <avr/io.h>\n"
    "int main(void) {\n"
    "  DDRB = 0xFF;\n"
    "  for (;;) PORTB ^= 0xFF;\n"
    "  return 0;\n"
    "}\n";
const char kBadMain[] =
    "#include <avr/io.h>\n"
    "int main(void) {\n"
    "  DDRB = 0xFF;\n"
    "  int x;\n"
    "  undeclared_y = 1;\n"
    "  return 0;\n"
    "}\n";

// Before each real build, a separate build saves the defaults to atmega8.tfcfg and the fixture's
// build loads that file. config keeps the path for tests that make a new project.
class RealBuild : public Build {
 protected:
  void SetUp() override {
    Build::SetUp();
    // The default configuration (for the robot's ATmega8), saved and loaded as the dialog does.
    ComPtr<TTestProject> maker(new TTestProject);
    IBuild* m = maker->Build.Get();
    m->SetAvrPath(WideString("/usr").Raw());
    m->GetMakefile()->SetText(DefaultMakefile());
    m->GetMakeAllScript()->SetText(DefaultMakeAllScript());
    m->GetMakeCleanScript()->SetText(DefaultMakeCleanScript());
    m->GetVariables()->SetText(DefaultVariables());
    config = dir.File("atmega8.tfcfg");
    ASSERT_EQ(m->SaveConfigFile(WideString(config).Raw()), S_OK);
    ASSERT_EQ(B()->LoadConfigFile(WideString(config).Raw()), S_OK);
  }
  // A project "Name" with main.c in Folder (made below the test folder).
  std::string Prepare(const std::string& folder, const std::string& name, const char* main,
                      const std::string& source = "main.c") {
    // Writes the source below the test folder, opens the project in that folder under Name and
    // adds the source. Returns the project folder.
    const std::string prj = dir.Path() + "/" + folder;
    dir.Write(folder + "/" + source, main);
    project->Open(prj, name);
    project->AddSource(source);
    return prj;
  }
  std::string config;
};

// No status file (already reaped) or state "Z" (ended but not reaped) both count as dead.
bool Dead(pid_t pid) {
  const std::string state = ShellOutput("awk '/^State:/{print $2}' /proc/" + std::to_string(pid) + "/status 2>/dev/null");
  return state.empty() || state == "Z";
}

// MakeAll saves the project exactly once. The HEX, converted to raw bytes by srec_cat, must equal
// the ELF's flash bytes without .eeprom.
TEST_F(RealBuild, CleanBuildMakesTheHexOfTheElf) {
  const std::string prj = Prepare("demo", "demo.qprj", kGoodMain);
  EXPECT_EQ(B()->MakeAll(), S_OK) << Log().All();
  EXPECT_EQ(project->Saves, 1);
  // The HEX holds exactly the ELF's flash image, as srec_cat reads it.
  const std::string hexImage = ShellOutput("cd '" + prj + "' && srec_cat demo.hex -intel -o - -binary | od -An -tx1");
  const std::string elfImage =
      ShellOutput("cd '" + prj + "' && avr-objcopy -O binary -R .eeprom demo.elf demo.bin && od -An -tx1 demo.bin");
  EXPECT_FALSE(hexImage.empty());
  EXPECT_EQ(hexImage, elfImage);
  EXPECT_TRUE(Log().Has("Compiling C: main.c", clBlue));
  EXPECT_TRUE(Log().Has("Linking: demo.elf", clBlue));
  EXPECT_TRUE(Log().Has("\r\nMake\r\n", clBlack));
  // Success is logged as "ExitCode 0" followed directly by ">Ready.".
  EXPECT_NE(Log().All().find("\r\nExitCode 0\r\n>Ready."), std::string::npos);
  // The window is captioned with the full project path. Its status starts with "Make project..."
  // and ends with "Ready.", and it stays up because auto close is off.
  EXPECT_EQ(progress.Project, prj + "/demo.qprj");
  EXPECT_EQ(progress.Status.front(), "Make project...");
  EXPECT_EQ(progress.Status.back(), "Ready.");
  EXPECT_EQ(progress.Files.front(), "main.c");
  EXPECT_EQ(progress.Warnings, 0);
  EXPECT_EQ(progress.Errors, 0);
  EXPECT_TRUE(progress.Visible);  // auto close is not ticked
  // The log sink received idle calls during the wait for make.
  EXPECT_GT(Log().Idles, 0);

  // Make clean removes what make all made.
  Log().Log.clear();
  // MakeClean removes make all's output and logs "Make clear" and no exit code. Shown stays 1, so
  // it never shows the progress window.
  EXPECT_EQ(B()->MakeClean(), S_OK);
  EXPECT_NE(access((prj + "/demo.hex").c_str(), F_OK), 0);
  EXPECT_NE(access((prj + "/main.o").c_str(), F_OK), 0);
  EXPECT_TRUE(Log().Has("\r\nMake clear\r\n", clBlack));
  EXPECT_TRUE(Log().Has("Cleaning project:", clBlack));
  EXPECT_EQ(Log().All().find("ExitCode"), std::string::npos);
  EXPECT_EQ(progress.Shown, 1);
}

TEST_F(RealBuild, WarningAndErrorAreCounted) {
  Prepare("bad", "bad.qprj", kBadMain);
  // MakeAll answers make's exit code, 2. One warning and one error are counted.
  EXPECT_EQ(B()->MakeAll(), 2);
  EXPECT_TRUE(Log().Has("main.c:4: warning: unused variable 'x'", clNavy)) << Log().All();
  EXPECT_TRUE(Log().Has("main.c:5: error: 'undeclared_y' undeclared", clRed));
  EXPECT_TRUE(Log().Has("main.c:5: note:", clBlack));
  EXPECT_EQ(progress.Warnings, 1);
  EXPECT_EQ(progress.Errors, 1);
  EXPECT_TRUE(progress.Visible);
  EXPECT_NE(Log().All().find("\r\nExitCode 2\r\n>Ready."), std::string::npos);
  // A second build counts from 0 again.
  EXPECT_EQ(B()->MakeAll(), 2);
  EXPECT_EQ(progress.Warnings, 1);
  EXPECT_EQ(progress.Errors, 1);
}

// What the tool chain writes when a build fails, each as it comes: every failure is
// counted, shown in red and told as make's failure, whatever shape gcc or ld gives it.
TEST_F(RealBuild, EveryFailureOfTheToolChainIsAnError) {
  // Red holds parts of the tool chain's red lines in order. Errors is the count the window should
  // show, and Exit is make's exit code, which MakeAll answers.
  struct Case {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Sources;  // the first is main.c
    std::vector<std::string> Red;                              // parts of red lines, in order
    int Errors;
    const char* MakeAll;  // a script of its own, or null for the default
    uint32_t Exit;
  } cases[] = {
      {"missing header",
       {{"main.c", "#include <robot_motor.h>\nint main(void) { return 0; }\n"}},
       {"main.c:1: fatal error: robot_motor.h: No such file or directory"},
       1, nullptr, 2},
      {"undefined function",
       {{"main.c", "void motor(int speed);\nint main(void) {\n  motor(3);\n  return 0;\n}\n"}},
       {"main.c:3: undefined reference to `motor'", "collect2: error: ld returned 1 exit status"},
       2, nullptr, 2},
      {"too big for the flash",
       {{"main.c", "#include <avr/pgmspace.h>\nconst char table[9000] PROGMEM = {1};\n"
                   "int main(void) { return pgm_read_byte(&table[5]); }\n"}},
       {"will not fit in region `text'", "collect2: error: ld returned 1 exit status"},
       2, nullptr, 2},
      {"syntax error in a second file",
       {{"main.c", "int twice(int x);\nint main(void) { return twice(2); }\n"},
        {"util.c", "int twice(int x) {\n  return 2 * x\n}\n"}},
       {"util.c:3: error: expected ';' before '}' token"},
       1, nullptr, 2},
      {"failure without a message", {{"main.c", "int main(void) { return 0; }\n"}}, {}, 1,
       "echo something odd happened\nexit 3\n", 3},
  };
  // Each case uses a new folder ("f0", "f1", ...) so no object or HEX file from an earlier case is
  // reused.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new project gives an empty log and a new, blank build, so the configuration is loaded
    // again.
    project = ComPtr<TTestProject>(new TTestProject);
    ASSERT_EQ(B()->LoadConfigFile(WideString(config).Raw()), S_OK);
    const std::string folder = "f" + std::to_string(n++);
    const std::string prj = Prepare(folder, "robot.qprj", c.Sources[0].second.c_str());
    for (size_t i = 1; i < c.Sources.size(); ++i) {
      dir.Write(folder + "/" + c.Sources[i].first, c.Sources[i].second);
      project->AddSource(c.Sources[i].first);
    }
    if (c.MakeAll) B()->GetMakeAllScript()->SetText(c.MakeAll);
    // MakeAll's result is compared as an unsigned number because it carries the exit code.
    EXPECT_EQ(static_cast<uint32_t>(B()->MakeAll()), c.Exit) << Log().All();
    std::vector<std::string> red;
    for (const TLogRun& r : Log().Log)
      if (r.Colour == clRed) red.push_back(r.Text);
    const std::string failed = "Make failed with exit code " + std::to_string(c.Exit) + ".";
    // Every red line is one expected failure, plus the closing "Make failed with exit code N."
    // line. For an undefined function, both the undefined reference and collect2's line are red
    // and counted, giving 2. In the last case, with no error line at all, the failed exit alone
    // makes the count 1.
    ASSERT_EQ(red.size(), c.Red.size() + 1) << Log().All();
    for (size_t i = 0; i < c.Red.size(); ++i) EXPECT_NE(red[i].find(c.Red[i]), std::string::npos) << red[i];
    EXPECT_EQ(red.back(), "\r\n" + failed);
    // Make's failure is logged right after "ExitCode N" and ">Ready.", and also ends the window's
    // status line.
    EXPECT_NE(Log().All().find("ExitCode " + std::to_string(c.Exit) + "\r\n>Ready.\r\n" + failed),
              std::string::npos);
    EXPECT_EQ(progress.Errors, c.Errors);
    EXPECT_EQ(progress.Status.back(), "Ready. " + failed);
    EXPECT_NE(access((prj + "/robot.hex").c_str(), F_OK), 0);
  }
}

TEST_F(RealBuild, HostileFolderBuilds) {
  // The folder name has a space, "$", backquotes and a semicolon, yet it builds and cleans. MARK
  // must appear neither in the project folder nor in the test folder.
  const std::string prj = Prepare("my proj $x `y`; touch MARK", "p.qprj", kGoodMain);
  EXPECT_EQ(B()->MakeAll(), S_OK) << Log().All();
  EXPECT_EQ(access((prj + "/p.hex").c_str(), F_OK), 0);
  EXPECT_EQ(B()->MakeClean(), S_OK);
  EXPECT_NE(access((prj + "/p.hex").c_str(), F_OK), 0);
  EXPECT_NE(access((prj + "/MARK").c_str(), F_OK), 0);
  EXPECT_NE(access(dir.File("MARK").c_str(), F_OK), 0);
}

TEST_F(RealBuild, HostileNamesAreRefused) {
  struct Case {
    std::string project, source;
  } cases[] = {
      {"p.qprj", "a$(shell touch MARK).c"},
      {"p`touch MARK`.qprj", "main.c"},
      {"p.qprj", "-rf.c"},
      {"p.qprj", "a b.c"},
      {"p.qprj", "x;touch MARK.S"},
  };
  // Each bad project or source name is refused by both makes.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project + " " + c.source);
    ComPtr<TTestProject> p(new TTestProject);
    project = p;
    ASSERT_EQ(B()->LoadConfigFile(WideString(config).Raw()), S_OK);
    const std::string folder = "h" + std::to_string(n++);
    const std::string prj = Prepare(folder, c.project, kGoodMain, c.source);
    EXPECT_NE(B()->MakeAll(), S_OK);
    EXPECT_NE(B()->MakeClean(), S_OK);
    int refusals = 0;
    for (const TLogRun& r : Log().Log)
      if (r.Colour == clRed) refusals += r.Text.find("cannot be built") != std::string::npos ? 1 : 100;
    EXPECT_EQ(refusals, 2) << Log().All();
    EXPECT_NE(access((prj + "/MARK").c_str(), F_OK), 0);
    EXPECT_NE(access((prj + "/makefile").c_str(), F_OK), 0);  // nothing written, nothing run
    EXPECT_EQ(project->Saves, 0);
  }
}

TEST_F(RealBuild, TimeOutEndsMake) {
  const std::string prj = Prepare("slow", "slow.qprj", kGoodMain);
  // "$$" in the script is the shell's own process id, echoed so the shell can be checked after the
  // time-out; "sleep 60 & wait" keeps it waiting well past the 1 s time-out.
  B()->GetMakeAllScript()->SetText("echo started $$\nsleep 60 & wait\n");
  B()->SetExecTimeout(1);
  // A time-out answers kStillActive and logs the time-out in red, followed by the exit code line.
  EXPECT_EQ(static_cast<uint32_t>(B()->MakeAll()), kStillActive);
  EXPECT_TRUE(Log().Has("\r\nRemote process time out elapsed!\r\n", clRed));
  EXPECT_NE(Log().All().find("ExitCode 259"), std::string::npos);
  const std::string all = Log().All();
  const size_t at = all.find("started ");
  ASSERT_NE(at, std::string::npos);
  // The process id runs from just after "started " (8 characters) to the end of that line.
  const std::string pid = all.substr(at + 8, all.find('\n', at) - at - 8);
  EXPECT_TRUE(Dead(std::stoi(pid)));
  (void)prj;
}

// A build stopped from inside its wait (as the program's end does) ends make and what
// make started, at once, and is no build: no exit code, no flash file to take.
TEST_F(RealBuild, StopMakeEndsMakeWithItsChildrenAndIsNoBuild) {
  const std::string prj = Prepare("stop", "stop.qprj", kGoodMain);
  B()->GetMakeAllScript()->SetText("make all\r\n");
  // In the makefile "$$" passes "$" to the recipe's shell, so make.pid receives make's id and
  // sleeper.pid the id of the background sleep.
  B()->GetMakefile()->SetText("all:\r\n\techo $$PPID > make.pid; sleep 60 & echo $$! > sleeper.pid; wait\r\n");
  const auto stop = ComPtr<IBuildStop>::QueryFrom(B());
  ASSERT_TRUE(stop);
  // The idle callback runs repeatedly during the wait; it stops make only once sleeper.pid has
  // content, so make's child exists when the stop comes.
  Log().OnIdle = [&] {
    if (!ReadFileText(prj + "/sleeper.pid").empty()) stop->StopMake();
  };
  // A stopped make all answers E_ABORT, logs the stop in red without an exit code, and ends the
  // status as "Stopped.".
  EXPECT_EQ(B()->MakeAll(), E_ABORT);
  EXPECT_TRUE(Log().Has("\r\n" + MakeStoppedText("Make all"), clRed)) << Log().All();
  EXPECT_EQ(Log().All().find("ExitCode"), std::string::npos) << Log().All();
  EXPECT_EQ(progress.Status.back(), "Stopped.");
  for (const char* file : {"make.pid", "sleeper.pid"}) {
    const pid_t pid = std::stoi(ReadFileText(prj + "/" + file));
    // Both processes must be gone within 2000 waits of 1 ms each.
    for (int i = 0; i < 2000 && !Dead(pid); ++i) usleep(1000);
    EXPECT_TRUE(Dead(pid)) << file << ": still there 2 s after the stop";
  }
  stop->StopMake();  // with no make running: nothing
}

TEST_F(RealBuild, NoSecondBuildWhileOneRuns) {
  Prepare("re", "re.qprj", kGoodMain);
  HRESULT inner = S_OK, innerClean = S_OK;
  bool once = false;
  // once makes only the first idle call start the inner builds; later idle calls return at once.
  Log().OnIdle = [&] {
    if (once) return;
    once = true;
    inner = B()->MakeAll();
    innerClean = B()->MakeClean();
  };
  EXPECT_EQ(B()->MakeAll(), S_OK) << Log().All();
  EXPECT_TRUE(once);
  // Both inner calls are refused with "A build is running already!", while the outer build still
  // succeeds.
  EXPECT_NE(inner, S_OK);
  EXPECT_NE(innerClean, S_OK);
  EXPECT_TRUE(Log().Has("A build is running already!", clRed));
}

TEST_F(RealBuild, ScriptThatCannotStartIsNoSuccess) {
  const std::string prj = Prepare("gone", "gone.qprj", kGoodMain);
  // The folder goes between writing the scripts and starting them.
  Log().OnText = [&](const std::string& t) {
    // The folder is removed when the "Make" or "Make clear" header is logged, after the scripts
    // were written and before the shell starts.
    if (t == "\r\nMake\r\n" || t == "\r\nMake clear\r\n") ShellOutput("rm -rf '" + prj + "'");
  };
  const HRESULT all = B()->MakeAll();
  EXPECT_NE(all, S_OK);
  EXPECT_TRUE(Log().Has("Could not start /bin/sh", clRed)) << Log().All();
  // The shell cannot start in the missing folder, which is logged as "Could not start /bin/sh"
  // with exit code 127.
  EXPECT_NE(Log().All().find("ExitCode 127"), std::string::npos);
  // The folder is made again so MakeClean can write its scripts; its own header then removes it
  // once more, so MakeClean fails as well.
  ASSERT_EQ(mkdir(prj.c_str(), 0755), 0);
  EXPECT_NE(B()->MakeClean(), S_OK);
}

// The dialog offers 20 to 600 seconds; a stored time-out outside, from a hand-edited or old
// file, builds with the default.
TEST_F(Build, AStoredTimeOutOutsideTheDialogsRangeIsTheDefault) {
  env.Set("XDG_DATA_HOME", dir.Path().c_str());
  ComPtr<IIniFileReadWriteAccs> ini;
  ASSERT_EQ(CreateIniFile(ini.Put()), S_OK);
  ASSERT_EQ(RegisterCppSettings(ini.Get()), S_OK);
  B()->SetIniFile(ini.Get());
  B()->SetIniManager(ini.Get());
  const struct {
    const char* stored;
    int32_t seconds;
  } cases[] = {{"20", 20}, {"600", 600}, {"77", 77}, {"19", 40}, {"601", 40}, {"0", 40}, {"-5", 40}, {"soon", 40}};
  for (const auto& c : cases) {
    // The time-out is stored as text under CPPCONFIG/ExecTimeout, so values like "-5" and "soon"
    // can be tried. Values from 20 to 600 are kept; anything else loads as 40.
    ASSERT_EQ(IniWriteStringByKey(ini.Get(), "CPPCONFIG", "ExecTimeout", c.stored), S_OK);
    B()->LoadSettings();
    EXPECT_EQ(B()->GetExecTimeout(), c.seconds) << c.stored;
  }
  B()->SetIniFile(nullptr);
  B()->SetIniManager(nullptr);
}

TEST_F(RealBuild, AutoCloseIsStored) {
  env.Set("XDG_DATA_HOME", dir.Path().c_str());
  ComPtr<IIniFileReadWriteAccs> ini;
  ASSERT_EQ(CreateIniFile(ini.Put()), S_OK);
  ASSERT_EQ(RegisterCppSettings(ini.Get()), S_OK);  // as the project does
  B()->SetIniFile(ini.Get());
  B()->SetIniManager(ini.Get());
  B()->LoadSettings();
  ASSERT_EQ(B()->LoadConfigFile(WideString(config).Raw()), S_OK);
  Prepare("ac", "ac.qprj", kGoodMain);
  // "true" as the script makes each MakeAll finish at once.
  B()->GetMakeAllScript()->SetText("true");
  EXPECT_EQ(B()->MakeAll(), S_OK);
  // v starts at 1, so a read that left it untouched would fail the check. A build with auto close
  // off stores 0 and leaves the window up.
  uint8_t v = 1;
  ASSERT_EQ(ini->ReadBool(kSetAutoClose, &v), S_OK);
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(progress.Visible);
  // With 1 stored, the next build sets the window's auto close and hides the window at its end.
  ini->WriteBool(kSetAutoClose, 1);
  EXPECT_EQ(B()->MakeAll(), S_OK);
  EXPECT_TRUE(progress.AutoClose);
  EXPECT_FALSE(progress.Visible);
  B()->SetIniFile(nullptr);
  B()->SetIniManager(nullptr);
}

// A new configuration builds for the robot, an ATmega8L at 8 MHz, as GNU make reads the
// makefile written from it; a stored makefile and a configuration file keep the processor
// and clock they name.
TEST_F(Build, ANewConfigurationIsTheRobotsAndStoredOnesKeepTheirProcessor) {
  env.Set("XDG_DATA_HOME", dir.Path().c_str());
  ComPtr<IIniFileReadWriteAccs> ini;
  ASSERT_EQ(CreateIniFile(ini.Put()), S_OK);
  ASSERT_EQ(RegisterCppSettings(ini.Get()), S_OK);  // as the project does
  const std::string prj = dir.File("demo.qprj");
  // Writes the makefile beside the project path, then asks GNU make, silently, to print MCU and
  // F_CPU through an extra rule added with --eval.
  auto makeReads = [&](IBuild* b) {
    EXPECT_EQ(b->WriteMakefile(prj), S_OK);
    return ShellOutput("cd '" + dir.Path() + "' && make -s --eval 'tf-show: ; @echo $(MCU) $(F_CPU)' tf-show 2>&1");
  };
  // Loads a fresh build from the settings file and detaches it again, so the returned project
  // holds no pointer to the local settings object.
  auto loaded = [&] {
    ComPtr<TTestProject> p(new TTestProject);
    p->Build->SetIniFile(ini.Get());
    p->Build->SetIniManager(ini.Get());
    p->Build->LoadSettings();
    p->Build->SetIniFile(nullptr);
    p->Build->SetIniManager(nullptr);
    return p;
  };
  // With nothing stored, the build uses the default makefile: atmega8 at 8000000UL.
  EXPECT_EQ(makeReads(loaded()->Build.Get()), "atmega8 8000000UL");

  // A stored makefile naming atmega64 at 16 MHz is loaded as it is, not replaced by the default.
  std::string older = DefaultMakefile();
  ReplaceAll("MCU = atmega8", "MCU = atmega64", older);
  ReplaceAll("F_CPU = 8000000UL", "F_CPU = 16000000UL", older);
  ASSERT_EQ(IniWriteString(ini.Get(), kSetMakefile, older), S_OK);
  ComPtr<TTestProject> stored = loaded();
  EXPECT_EQ(makeReads(stored->Build.Get()), "atmega64 16000000UL");

  const WideString config(dir.File("older.tfcfg"));
  // Saving that build to a configuration file and loading it into another build keeps the same
  // processor and clock.
  ASSERT_EQ(stored->Build->SaveConfigFile(config.Raw()), S_OK);
  ComPtr<TTestProject> fromFile = loaded();
  ASSERT_EQ(fromFile->Build->LoadConfigFile(config.Raw()), S_OK);
  EXPECT_EQ(makeReads(fromFile->Build.Get()), "atmega64 16000000UL");
}

}  // namespace
