/*
 * Tests the project-file writer and reader, the checks made before a file is read, the
 * recent-projects list, naming of new captions and the path helpers. Writer output is compared
 * byte for byte and is also fed to a Python reader, so line ends, order and the first-'=' split
 * are confirmed by code other than the reader under test. Reader rules run from a table whose
 * cases are labelled, and the file checks use a temporary directory, a named pipe and a permission
 * change.
 */
#include "uCppProjectFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PythonPeer_testutil.h"
#include "TestSupport_testutil.h"

namespace {

// python3 splits the file at CR LF on its own and prints NAME|VALUE per line, so the line
// ends, the order and the "first =" rule are judged by another reader than ours.
const char* const kPyEntries = R"(
import sys
data = open(sys.argv[1], 'rb').read()
assert data.endswith(b'\r\n'), 'last line not ended by CR LF'
lines = data[:-2].split(b'\r\n')
for l in lines:
    assert b'\n' not in l and b'\r' not in l, 'bare line end'
    name, value = l.split(b'=', 1)
    assert name == name.upper(), 'name not in capitals'
    print(name.decode('latin-1') + '|' + value.decode('latin-1'))
)";

// Members come out as SRCFILE/VIEWFILE pairs numbered from 000 in the order given, between the
// name lines and the count. PRJNAME is the last path component and PRJFILENAME is the full path.
TEST(ProjectFile, GoldenMembersInOrderAsPythonReadsThem) {
  const std::string text = FormatProjectFile("/home/ann/blink/Blink.qprj", {{"main.c", true}, {"util.c", false}},
                                             "cfg1.tfcfg");
  EXPECT_EQ(text,
            "PRJVERSION=1.1.4.29\r\n"
            "PRJNAME=Blink.qprj\r\n"
            "PRJFILENAME=/home/ann/blink/Blink.qprj\r\n"
            "PRJSRCFILE000=main.c\r\n"
            "PRJVIEWFILE000=true\r\n"
            "PRJSRCFILE001=util.c\r\n"
            "PRJVIEWFILE001=false\r\n"
            "PRJSRCFILECNT=2\r\n"
            "PRJCONFIGFILE=cfg1.tfcfg\r\n");
  // The Python reader must see the same nine names and values, which also shows that every line
  // ends in CR LF and every name is in capitals.
  EXPECT_EQ(RunPython(kPyEntries, text),
            "PRJVERSION|1.1.4.29\nPRJNAME|Blink.qprj\nPRJFILENAME|/home/ann/blink/Blink.qprj\n"
            "PRJSRCFILE000|main.c\nPRJVIEWFILE000|true\nPRJSRCFILE001|util.c\nPRJVIEWFILE001|false\n"
            "PRJSRCFILECNT|2\nPRJCONFIGFILE|cfg1.tfcfg\n");
}

TEST(ProjectFile, EmptyEntriesLeftOutAndNumbersKeepThreeDigitsPastNine) {
  // No configuration: its line goes; no members: the count alone.
  EXPECT_EQ(FormatProjectFile("/p/E.qprj", {}, ""),
            "PRJVERSION=1.1.4.29\r\nPRJNAME=E.qprj\r\nPRJFILENAME=/p/E.qprj\r\nPRJSRCFILECNT=0\r\n");
  std::vector<TQprjMember> many;
  // Twelve members, with only the last (i == 11) shown in the editor, so the numbers cross from
  // one digit to two.
  for (int i = 0; i < 12; ++i) many.push_back({"f" + std::to_string(i) + ".c", i == 11});
  const std::string text = FormatProjectFile("/p/M.qprj", many, "");
  // Numbers are padded to three digits: 9 is written 009 and 10 is written 010.
  EXPECT_NE(text.find("PRJSRCFILE009=f9.c\r\nPRJVIEWFILE009=false\r\nPRJSRCFILE010=f10.c\r\n"), std::string::npos);
  EXPECT_NE(text.find("PRJVIEWFILE011=true\r\nPRJSRCFILECNT=12\r\n"), std::string::npos);
  const std::string py = RunPython(kPyEntries, text);
  EXPECT_EQ(py.substr(py.rfind("PRJSRCFILECNT")), "PRJSRCFILECNT|12\n");
}

// Parsing what the writer wrote gives back the count, each relative name with its subdirectory or
// parent part, the view text as written and the configuration file.
TEST(ProjectFile, WrittenFileReadsBackAsItWasSaved) {
  const std::string text = FormatProjectFile("/p/R.qprj", {{"main.c", true}, {"sub/util.c", false}, {"../lib/x.S", true}},
                                             "cfg1.tfcfg");
  const TQprjContent c = ParseProjectFile(text);
  EXPECT_EQ(c.Count, 3);
  ASSERT_EQ(c.Sources.size(), 3u);
  EXPECT_EQ(c.Sources[1].RelativeName, "sub/util.c");
  EXPECT_EQ(c.Sources[1].View, "false");
  EXPECT_EQ(c.Sources[2].RelativeName, "../lib/x.S");
  EXPECT_TRUE(QprjViewInEditor(c.Sources[2].View));
  EXPECT_EQ(c.ConfigFile, "cfg1.tfcfg");
}

// One reader case: the count ParseProjectFile must report, the members it must keep in order as
// name and view text (empty when there is no view line), and the configuration file.
struct ReaderCase {
  const char* what;
  const char* text;
  int64_t count;
  std::vector<std::pair<std::string, std::string>> sources;  // name, view
  const char* config;
};

// Names match in any case, and the value is everything after the first '='. Only the numbers 000
// to count-1, written with three digits, are looked up, and a missing or empty entry is skipped. A
// count that is absent, not a number, negative or beyond 64 bits reads as 0 and keeps no members.
// The first line of a repeated name wins, backslashes become slashes, and lines without '=' and
// blank lines are ignored.
TEST(ProjectFile, ReaderTable) {
  const ReaderCase cases[] = {
      {"names in any case", "prjSrcFileCnt=1\r\nPrjSrcFile000=a.c\r\nprjviewfile000=false\r\nprjconfigfile=k.tfcfg\r\n",
       1, {{"a.c", "false"}}, "k.tfcfg"},
      {"value after the first =", "PRJSRCFILECNT=1\nPRJSRCFILE000=a=b.c\nPRJCONFIGFILE=x=y\n", 1, {{"a=b.c", ""}},
       "x=y"},
      {"count absent", "PRJSRCFILE000=a.c\r\n", 0, {}, ""},
      {"count no number", "PRJSRCFILECNT=two\r\nPRJSRCFILE000=a.c\r\n", 0, {}, ""},
      {"count negative", "PRJSRCFILECNT=-3\r\nPRJSRCFILE000=a.c\r\n", 0, {}, ""},
      {"count too small", "PRJSRCFILECNT=1\r\nPRJSRCFILE000=a.c\r\nPRJSRCFILE001=b.c\r\n", 1, {{"a.c", ""}}, ""},
      {"count huge: only the entries present", "PRJSRCFILECNT=999999999999\r\nPRJSRCFILE000=a.c\r\nPRJSRCFILE004=e.c\r\n",
       999999999999, {{"a.c", ""}, {"e.c", ""}}, ""},
      {"count past 64 bits", "PRJSRCFILECNT=99999999999999999999999\r\nPRJSRCFILE000=a.c\r\n", 0, {}, ""},
      {"a number without its entry, an empty entry",
       "PRJSRCFILECNT=3\r\nPRJSRCFILE001=\r\nPRJSRCFILE002=c.c\r\n", 3, {{"c.c", ""}}, ""},
      {"numbers as the writer makes them only", "PRJSRCFILECNT=3\r\nPRJSRCFILE1=a.c\r\nPRJSRCFILE0002=b.c\r\n", 3, {}, ""},
      {"views kept as written", "PRJSRCFILECNT=4\r\nPRJSRCFILE000=a.c\r\nPRJVIEWFILE000=True\r\nPRJSRCFILE001=b.c\r\n"
       "PRJVIEWFILE001=\r\nPRJSRCFILE002=c.c\r\nPRJVIEWFILE002=true\r\nPRJSRCFILE003=d.c\r\nPRJVIEWFILE003=false\r\n",
       4, {{"a.c", "True"}, {"b.c", ""}, {"c.c", "true"}, {"d.c", "false"}}, ""},
      {"backslashes of a Windows project", "PRJSRCFILECNT=2\r\nPRJSRCFILE000=src\\main.c\r\nPRJSRCFILE001=..\\lib\\x.c\r\n",
       2, {{"src/main.c", ""}, {"../lib/x.c", ""}}, ""},
      {"first line of a name counts", "PRJSRCFILECNT=1\r\nPRJSRCFILECNT=5\r\nPRJSRCFILE000=a.c\r\nPRJSRCFILE000=z.c\r\n",
       1, {{"a.c", ""}}, ""},
      {"lines without = and blank lines", "junk\r\n\r\nPRJSRCFILECNT=1\r\n=\r\nPRJSRCFILE000=a.c", 1, {{"a.c", ""}}, ""},
  };
  for (const ReaderCase& k : cases) {
    SCOPED_TRACE(k.what);
    const TQprjContent c = ParseProjectFile(k.text);
    EXPECT_EQ(c.Count, k.count);
    std::vector<std::pair<std::string, std::string>> got;
    for (const TQprjSource& s : c.Sources) got.emplace_back(s.RelativeName, s.View);
    EXPECT_EQ(got, k.sources);
    EXPECT_EQ(c.ConfigFile, k.config);
  }
}

// Only the exact lowercase true or an empty view opens a tab; True, which the reader keeps as
// written, counts as no.
TEST(ProjectFile, ViewGivesATabForTrueAndEmptyOnly) {
  EXPECT_TRUE(QprjViewInEditor("true"));
  EXPECT_TRUE(QprjViewInEditor(""));
  EXPECT_FALSE(QprjViewInEditor("True"));
  EXPECT_FALSE(QprjViewInEditor("false"));
  EXPECT_FALSE(QprjViewInEditor("1"));
}

// A missing file, a directory and an empty path are all Missing. A named pipe is NotRegular, a
// file one byte over kQprjMaxBytes is TooLarge, and a file without read permission is Unreadable.
TEST(ProjectFile, ReadingRefusesWhatIsNoProjectFile) {
  TTempDir dir;
  TQprjContent c;
  EXPECT_EQ(ReadProjectFile(dir.File("none.qprj"), c), TQprjRead::Missing);
  EXPECT_EQ(ReadProjectFile(dir.Path(), c), TQprjRead::Missing);
  EXPECT_EQ(ReadProjectFile("", c), TQprjRead::Missing);
  const std::string fifo = dir.File("pipe.qprj");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadProjectFile(fifo, c), TQprjRead::NotRegular);  // would block the window
  const std::string big = dir.Write("big.qprj", std::string(kQprjMaxBytes + 1, 'x'));
  EXPECT_EQ(ReadProjectFile(big, c), TQprjRead::TooLarge);
  const std::string good = dir.Write("ok.qprj", "PRJVERSION=1.1.4.29\r\nPRJSRCFILECNT=1\r\nPRJSRCFILE000=a.c\r\n");
  ASSERT_EQ(ReadProjectFile(good, c), TQprjRead::Ok);
  ASSERT_EQ(c.Sources.size(), 1u);
  // Root ignores permission bits, so the mode-0 check runs only for other users.
  if (geteuid() != 0) {  // root reads anything
    chmod(good.c_str(), 0);
    EXPECT_EQ(ReadProjectFile(good, c), TQprjRead::Unreadable);
  }
}

// A project file needs a line named PRJVERSION in any case, at any position and with any value,
// which may follow a byte order mark. A line without '=', a leading space, a longer name, or that
// line placed after bytes holding NULs does not count.
TEST(ProjectFile, OnlyTextWithAVersionLineIsAProjectFile) {
  const struct {
    std::string Text;
    bool Project;
  } cases[] = {
      {FormatProjectFile("/p/A.qprj", {{"a.c", true}}, ""), true},
      {"prjversion=1\nprjsrcfilecnt=0\n", true},
      {"\xEF\xBB\xBFPRJVERSION=1.1.4.29\r\n", true},
      {"PRJSRCFILECNT=1\r\nPRJVERSION=\r\n", true},
      {"", false},
      {"PRJSRCFILECNT=1\r\nPRJSRCFILE000=a.c\r\n", false},
      {"PRJVERSION 1.1.4.29\r\n", false},
      {" PRJVERSION=1\r\n", false},
      {"XPRJVERSION=1\r\n", false},
      {std::string("\x7f" "ELF\0\0\r\nPRJVERSION=1.1.4.29\r\n", 29), false},
  };
  // The binary case is built with its length, 29, so the text keeps its embedded NULs instead of
  // stopping at the first one.
  for (const auto& k : cases) EXPECT_EQ(IsProjectFileText(k.Text), k.Project) << k.Text;
}

// Only the extension of the last path component is replaced by .tfcfg. A dot in a directory name
// is left alone, and a name without an extension gets .tfcfg added.
TEST(ProjectFile, ConfigFileLiesNextToTheProject) {
  EXPECT_EQ(ProjectConfigFileName("/p/Blink.qprj"), "/p/Blink.tfcfg");
  EXPECT_EQ(ProjectConfigFileName("/p/a.b/Blink"), "/p/a.b/Blink.tfcfg");
  EXPECT_EQ(ProjectConfigFileName("/p/x.y.qprj"), "/p/x.y.tfcfg");
}

TEST(ProjectFile, DefaultTemplateHasElevenCrLfLines) {
  EXPECT_EQ(DefaultCppTemplate(),
            "#include <tarvo.h>\r\n\r\nint main(void) {\r\n\r\n   while (1) {\r\n   }\r\n\r\n   while (1) {}\r\n"
            "   return 0;\r\n\r\n}\r\n");
}

// Adding puts a name at the head; an entry already in the list moves there instead of being
// duplicated.
TEST(RecentProjects, HeadMovesAndAnUnchangedHeadReportsNoChange) {
  std::vector<std::string> l;
  EXPECT_TRUE(AddRecentProject(l, "/a.qprj"));
  EXPECT_TRUE(AddRecentProject(l, "/b.qprj"));
  EXPECT_TRUE(AddRecentProject(l, "/c.qprj"));
  EXPECT_EQ(l, (std::vector<std::string>{"/c.qprj", "/b.qprj", "/a.qprj"}));
  // Re-adding the current head returns false and leaves the list alone.
  EXPECT_FALSE(AddRecentProject(l, "/c.qprj"));
  EXPECT_TRUE(AddRecentProject(l, "/a.qprj"));
  EXPECT_EQ(l, (std::vector<std::string>{"/a.qprj", "/c.qprj", "/b.qprj"}));
  EXPECT_TRUE(AddRecentProject(l, "/A.qprj"));  // exact names: another file on this disk
  EXPECT_EQ(l.size(), 4u);
  for (int i = 0; i < 30; ++i) AddRecentProject(l, "/n" + std::to_string(i));
  EXPECT_EQ(l.size(), 34u);  // no length limit
}

// Prune keeps the entries the predicate accepts, in their order, and returns true only if it
// removed some.
TEST(RecentProjects, PruneDropsMissingEntriesKeepingOrder) {
  std::vector<std::string> l{"/a", "/gone1", "/b", "/gone2"};
  EXPECT_TRUE(PruneRecentProjects(l, [](const std::string& f) { return f.find("gone") == std::string::npos; }));
  EXPECT_EQ(l, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(PruneRecentProjects(l, [](const std::string&) { return true; }));
}

// UniqueCaptionName tries new.c, new1.c, new2.c and so on, comparing ignoring case. A gap is
// reused, so new.c and new2.c taken give new1.c, and ten taken names give new10.c.
TEST(UniqueName, OnlyCaptionsCountIgnoringCase) {
  struct Case {
    std::vector<std::string> captions;
    const char* expected;
  } cases[] = {
      {{}, "new.c"},
      {{"main.c"}, "new.c"},
      {{"new.c", "new1.c"}, "new2.c"},
      {{"renew.c"}, "new1.c"},
      {{"NEW.C"}, "new1.c"},
      {{"new1.c"}, "new.c"},
      {{"new.c", "new2.c"}, "new1.c"},
      {{"new.c", "new1.c", "new2.c", "new3.c", "new4.c", "new5.c", "new6.c", "new7.c", "new8.c", "new9.c"}, "new10.c"},
  };
  for (const Case& k : cases) EXPECT_EQ(UniqueCaptionName(k.captions, "new", ".c"), k.expected);
}

// ExpandFileName drops '.' parts and doubled slashes and resolves '..' against the part before it;
// at the root it stays at the root. It keeps a trailing slash and puts the working directory in
// front of a relative name.
TEST(Paths, ExpandRelativeAndSplit) {
  EXPECT_EQ(ExpandFileName("/p/./a//b/../c.c"), "/p/a/c.c");
  EXPECT_EQ(ExpandFileName("/p/q/"), "/p/q/");
  EXPECT_EQ(ExpandFileName("/.."), "/");
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_EQ(ExpandFileName("x.c"), std::string(cwd) + "/x.c");
  struct {
    const char *dir, *file, *rel;
  } rel[] = {
      {"/p/", "/p/main.c", "main.c"},
      {"/p", "/p/sub/u.c", "sub/u.c"},
      {"/p/q/", "/p/x.c", "../x.c"},
      {"/p/ab/", "/p/abc.c", "../abc.c"},
      {"/p/q/", "/r/s/t.c", "../../r/s/t.c"},
  };
  // ExtractRelativePath accepts the directory with or without its trailing slash and compares
  // whole components: /p/ab/ and /p/abc.c share only /p/, which gives ../abc.c.
  for (const auto& r : rel) EXPECT_EQ(ExtractRelativePath(r.dir, r.file), r.rel) << r.dir << " " << r.file;
  // ExtractFilePath keeps the trailing slash and gives empty text for a bare name.
  EXPECT_EQ(ExtractFilePath("/p/q/a.c"), "/p/q/");
  EXPECT_EQ(ExtractFilePath("a.c"), "");
}

}  // namespace
