/*
 * Tests the C/C++ project through its interface, with a tab bar, an editor and a recording sink
 * bound to it, and every message box and file dialog answered by hooks from queues each test
 * fills. SetUp points XDG_DATA_HOME at a temporary home, creates the settings and the project,
 * binds the controls and installs the hooks. TearDown detaches the sink, releases the project and
 * restores the previous hooks. Sources are written under a temporary folder and loaded through
 * NewFile, so each gets a tab. The helpers FileNames and Captions render the file list and the tab
 * bar as strings that the checks compare.
 */
#include "TF_CppProject.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>

#include "AdvMemo.h"
#include "AdvTabSet.h"
#include "FileUtil.h"
#include "PythonPeer_testutil.h"
#include "TF_CppFile.h"
#include "TF_CppPrjDataModule.h"
#include "TF_Dialogs.h"
#include "TestSupport_testutil.h"
#include "uCppProjectFile.h"
#include "uCppProjectUtf8.h"
#include "uKLTFile.h"
#include "uLogColors.h"

namespace {

// Keeps each notification flag in arrival order and each logged line as text#colour, so tests can
// compare whole sequences and search the log; Idle does nothing.
class TRecordingSink : public TComObject<IProjectSink> {
 public:
  void Notify(int32_t Flags) override { Notified.push_back(Flags); }
  void AddText(BSTR Text, int32_t Colour) override { Log += BstrToUtf8(Text) + "#" + std::to_string(Colour) + "\n"; }
  void Idle() override {}
  std::vector<int32_t> Notified;
  std::string Log;
};

// The files, the window's controls and the project of one test, every question answered
// from a queue and every box recorded.
class Project : public ::testing::Test {
 protected:
  // Order matters here: the settings object must exist before NewCppProject, which refuses null.
  // The hooks come last, and the previous ones are kept for TearDown.
  void SetUp() override {
    // The temporary home sets where new files are suggested and which folder is the default
    // project folder, as NewFilesAreNamedByTabCaptions and ProjectDirAndNames check.
    env.Set("XDG_DATA_HOME", home.Path().c_str());
    ASSERT_EQ(CreateIniFile(ini.Put()), S_OK);
    ASSERT_EQ(NewCppProject(ini.Get(), project.Put()), S_OK);
    project->SetTabSet(&tabs);
    project->SetMemo(&memo);
    project->SetSink(sink.Get());
    // Every box is recorded. An OK-only box is answered OK without using the queue; any other box
    // counts as a question and takes the next queued answer.
    m_oldBox = SetMessageHook([this](const TMessageRequest& r) {
      Boxes.push_back(r.Text);
      if (r.Buttons == mbOK) return int(mrOk);
      return Answer(r.Text);
    });
    // Each dialog's kind is recorded. An empty DialogNames queue cancels the dialog by returning
    // false; otherwise the front name becomes the user's choice.
    m_oldDialog = SetFileDialogHook([this](TFileDialog& d) {
      Dialogs.push_back(d.Kind == TFileDialog::fdOpen ? "open" : "save");
      if (DialogNames.empty()) return false;
      d.FileName = DialogNames.front();
      DialogNames.pop_front();
      return true;
    });
  }
  void TearDown() override {
    // The sink is detached before the project is released, so nothing the project sends while it
    // goes reaches the recording sink.
    project->SetSink(nullptr);
    project = nullptr;
    SetMessageHook(m_oldBox);
    SetFileDialogHook(m_oldDialog);
  }
  // An unexpected question fails the test and is answered Cancel, the answer that stops an
  // operation without loss. A missing entry in Answers therefore shows as a failure, not as a
  // changed file.
  int Answer(const std::string& text) {
    Questions.push_back(text);
    if (Answers.empty()) {
      ADD_FAILURE() << "unexpected question: " << text;
      return mrCancel;
    }
    const int a = Answers.front();
    Answers.pop_front();
    return a;
  }

  // A file loaded from dir into a new tab and made a member.
  ComPtr<IFileSystem> Load(const std::string& relative, const std::string& text = "int x;\n", bool member = true) {
    const std::string path = dir.Write(relative, text);
    ComPtr<IFileSystem> f;
    project->NewFile(f.Put());
    EXPECT_TRUE(f);
    // LoadFromFile answers 0 on success.
    EXPECT_EQ(f->LoadFromFile(WideString(path).Raw()), 0);
    if (member) project->AddFile(f.Get());
    return f;
  }
  static std::string Name(IFileSystem* f) {
    WideString w;
    f->GetFileName(w.Out());
    return w.Utf8();
  }
  static void Edit(IFileSystem* f, const std::string& text) { f->GetMemoSource()->SetText(text); }
  // Each file becomes its base name, then '+' for a member or '-' for an excluded file, then "T "
  // with a tab or two spaces without one. A listed main.c with a tab and a listed util.c without
  // one give "main.c+T util.c+  ".
  std::string FileNames() {
    std::string s;
    for (int i = 0; i < project->GetFileCount(); ++i) {
      ComPtr<IFileSystem> f;
      project->GetFile(i, f.Put());
      s += BaseNameOf(Name(f.Get()));
      s += f->IsExcluded() ? "-" : "+";
      s += f->IsInEditor() ? "T " : "  ";
    }
    return s;
  }
  std::vector<std::string> Captions() const {
    std::vector<std::string> c;
    for (int i = 0; i < tabs.count(); ++i) c.push_back(tabs.Item(i)->Caption());
    return c;
  }
  // Emits the tab bar's own close request, so the project's handler decides, asks its question and
  // closes, just as for a click on the close button.
  void CloseTab(int index) { emit tabs.tabCloseRequested(index); }

  EnvGuard env;
  // home stands for the user's data folder; dir holds each test's sources and project files.
  TTempDir home, dir;
  ComPtr<IIniFileReadWriteAccs> ini;
  TAdvTabSet tabs;
  TAdvMemo memo;
  ComPtr<TRecordingSink> sink{new TRecordingSink};
  ComPtr<IProject> project;
  // Answers feeds the questions in order and DialogNames feeds the file dialogs; Questions, Boxes
  // and Dialogs record what was asked.
  std::deque<int> Answers;
  std::vector<std::string> Questions, Boxes, Dialogs;
  std::deque<std::string> DialogNames;

 private:
  TMessageHook m_oldBox;
  TFileDialogHook m_oldDialog;
};

// Reads the file named by its first argument and splits it at CRLF, dropping whatever follows the
// last one. It prints each entry as name|value, split at the first '=', so a second parser
// confirms the line endings and the pairs.
const char* const kPyEntries = R"(
import sys
data = open(sys.argv[1], 'rb').read()
for l in data.split(b'\r\n')[:-1]:
    name, value = l.split(b'=', 1)
    print(name.decode() + '|' + value.decode())
)";

// main.c has a tab, util.c is listed with its tab closed, and scratch.c has a modified tab but is
// not a member. The project file lists only the two members with their view flags, yet the save
// still writes scratch.c.
TEST_F(Project, SavedProjectIsTheGoldenFileAndOpensAsSaved) {
  ComPtr<IFileSystem> main = Load("main.c");
  ComPtr<IFileSystem> util = Load("util.c");
  // Index 1 is util.c, the second file loaded.
  CloseTab(1);  // util.c: listed, no tab
  ComPtr<IFileSystem> scratch = Load("scratch.c", "old\n", false);  // a tab, no member
  Edit(scratch.Get(), "new\n");
  ComPtr<IBuild> build;
  project->GetBuild(build.Put());
  // The relative config name is stored exactly as given.
  build->SetConfigFile(WideString("cfg1.tfcfg").Raw());
  const std::string prj = dir.File("Blink.qprj");
  // A name is given here, so no dialog is shown; with DialogNames empty, a dialog would have
  // cancelled and the answer would be 1.
  EXPECT_EQ(project->SaveProjectAs(WideString(prj).Raw()), S_OK);
  // Entries are written in this order, each ended by CRLF: version, name, full path, then each
  // source relative to the project folder with its view flag as true or false, numbered from 000,
  // then the count and the config file.
  EXPECT_EQ(ReadFileText(prj),
            "PRJVERSION=1.1.4.29\r\nPRJNAME=Blink.qprj\r\nPRJFILENAME=" + prj +
                "\r\n"
                "PRJSRCFILE000=main.c\r\nPRJVIEWFILE000=true\r\nPRJSRCFILE001=util.c\r\nPRJVIEWFILE001=false\r\n"
                "PRJSRCFILECNT=2\r\nPRJCONFIGFILE=cfg1.tfcfg\r\n");
  EXPECT_EQ(RunPython(kPyEntries, ReadFileText(prj)),
            "PRJVERSION|1.1.4.29\nPRJNAME|Blink.qprj\nPRJFILENAME|" + prj +
                "\nPRJSRCFILE000|main.c\nPRJVIEWFILE000|true\nPRJSRCFILE001|util.c\nPRJVIEWFILE001|false\n"
                "PRJSRCFILECNT|2\nPRJCONFIGFILE|cfg1.tfcfg\n");
  EXPECT_EQ(ReadFileText(dir.File("scratch.c")), "new\n");  // a file with a tab is saved, member or not
  // Saving the project also writes a build configuration beside it, named after the project.
  EXPECT_TRUE(IsRegularFile(dir.File("Blink.tfcfg")));
  EXPECT_TRUE(project->IsProjectOpen());
  WideString name;
  project->GetProjectName(name.Out());
  EXPECT_EQ(name.Utf8(), "Blink.qprj");
  main = util = scratch = nullptr;

  // Nothing is modified at this point, so CloseAll asks nothing; with Answers empty, any question
  // would fail the test.
  project->CloseAll();
  EXPECT_EQ(project->GetFileCount(), 0);
  EXPECT_EQ(tabs.count(), 0);
  EXPECT_TRUE(memo.isHidden());
  sink->Notified.clear();
  // Opening restores tabs from the view flags: main.c gets a tab, and util.c is only listed.
  EXPECT_EQ(project->OpenProject(WideString(prj).Raw()), S_OK);
  EXPECT_EQ(FileNames(), "main.c+T util.c+  ");
  EXPECT_EQ(Captions(), (std::vector<std::string>{"main.c"}));
  project->GetBuild(build.Put());
  WideString config;
  build->GetConfigFile(config.Out());
  EXPECT_EQ(config.Utf8(), "cfg1.tfcfg");
  // Opened: every part of the window is told, not only the name.
  ASSERT_FALSE(sink->Notified.empty());
  EXPECT_EQ(sink->Notified.back(), pnAll);
  EXPECT_EQ(std::count(sink->Notified.begin(), sink->Notified.end(), pnOpened), 0);
  EXPECT_TRUE(Boxes.empty());
}

// The entries come as a Windows-made file would have them: lower-case keys, backslash separators,
// a capitalised True and a count far above the real entries. Names are resolved against the
// project's folder w, so ..\src\main.c means src/main.c.
TEST_F(Project, OpeningAWindowsProjectAndHostileEntries) {
  dir.Write("src/main.c", "a\n");
  dir.Write("lib/x.c", "b\n");
  // A folder named like a source, which must not load as a file.
  mkdir(dir.File("folder.c").c_str(), 0700);
  const std::string prj = dir.Write("w/W.qprj",
                                    "prjversion=1.1.4.29\r\nPRJSRCFILECNT=999999999\r\n"
                                    "prjsrcfile000=..\\src\\main.c\r\nPRJVIEWFILE000=True\r\n"
                                    "PRJSRCFILE001=../lib/x.c\r\n"
                                    "PRJSRCFILE002=../missing.c\r\n"
                                    "PRJSRCFILE003=../folder.c\r\n"
                                    "PRJSRCFILE500=\r\n");
  EXPECT_EQ(project->OpenProject(WideString(prj).Raw()), S_OK);
  // The huge count costs nothing: the numbers without an entry go without a box.
  EXPECT_EQ(FileNames(), "main.c+  x.c+T ");
  // The missing file and the folder get the same box, with the name joined as written to the
  // project's folder. The empty entry 500 gets no box.
  EXPECT_EQ(Boxes, (std::vector<std::string>{"File " + dir.File("w/../missing.c") + " does not exist!",
                                             "File " + dir.File("w/../folder.c") + " does not exist!"}));
  ComPtr<IFileSystem> f;
  project->GetFile(0, f.Put());
  EXPECT_EQ(Name(f.Get()), dir.File("src/main.c"));
}

// None of these three is a project file: one is larger than the limit, one is a named pipe, and
// one does not exist. The first two are told in a box, the missing one silently, and the current
// file and the closed state stay.
TEST_F(Project, WhatIsNoProjectFileChangesNothing) {
  ComPtr<IFileSystem> keep = Load("keep.c");
  const std::string big = dir.Write("Big.qprj", std::string(kQprjMaxBytes + 10, '#'));
  const std::string fifo = dir.File("Pipe.qprj");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(project->OpenProject(WideString(big).Raw()), S_OK);
  EXPECT_EQ(project->OpenProject(WideString(fifo).Raw()), S_OK);
  EXPECT_EQ(project->OpenProject(WideString(dir.File("none.qprj")).Raw()), S_OK);
  EXPECT_EQ(Boxes.size(), 2u);
  EXPECT_NE(Boxes[0].find("too large"), std::string::npos);
  EXPECT_NE(Boxes[1].find("cannot be read"), std::string::npos);
  EXPECT_EQ(FileNames(), "keep.c+T ");
  EXPECT_FALSE(project->IsProjectOpen());
}

TEST_F(Project, ASourceThatCannotBeLoadedLeavesNoStandIn) {
  const std::string huge = dir.File("huge.c");
  {
    WriteFileText(huge, "x");
    // truncate extends the file to one byte over the source limit without writing those bytes.
    ASSERT_EQ(truncate(huge.c_str(), kMaxSourceFileBytes + 1), 0);
  }
  dir.Write("ok.c", "y\n");
  const std::string prj =
      dir.Write("P.qprj", "PRJVERSION=1.1.4.29\r\nPRJSRCFILECNT=2\r\nPRJSRCFILE000=huge.c\r\nPRJSRCFILE001=ok.c\r\n");
  EXPECT_EQ(project->OpenProject(WideString(prj).Raw()), S_OK);
  // The unloadable entry leaves nothing listed, so the next save renumbers from 000 with ok.c.
  EXPECT_EQ(FileNames(), "ok.c+T ");
  EXPECT_EQ(project->SaveProject(), S_OK);
  EXPECT_NE(ReadFileText(prj).find("PRJSRCFILE000=ok.c\r\n"), std::string::npos);
}

// main.c, ./main.c and sub/../main.c name one file. It opens once, each repeat is logged in blue
// to the sink, and no box appears.
TEST_F(Project, AProjectFileListingOneFileTwiceOpensItOnceAndSavesTheRest) {
  dir.Write("main.c", "int a;\n");
  dir.Write("util.c", "int u;\n");
  dir.Write("sub/x.c", "int x;\n");
  const std::string prj = dir.Write("P.qprj",
                                    "PRJVERSION=1.1.4.29\r\nPRJSRCFILECNT=5\r\n"
                                    "PRJSRCFILE000=main.c\r\nPRJVIEWFILE000=true\r\n"
                                    "PRJSRCFILE001=./main.c\r\nPRJVIEWFILE001=true\r\n"
                                    "PRJSRCFILE002=util.c\r\nPRJVIEWFILE002=false\r\n"
                                    "PRJSRCFILE003=sub/../main.c\r\nPRJVIEWFILE003=true\r\n"
                                    "PRJSRCFILE004=sub/x.c\r\nPRJVIEWFILE004=true\r\n");
  EXPECT_EQ(project->OpenProject(WideString(prj).Raw()), S_OK);
  EXPECT_EQ(FileNames(), "main.c+T util.c+  x.c+T ");
  EXPECT_EQ(Captions(), (std::vector<std::string>{"main.c", "x.c"}));
  EXPECT_NE(sink->Log.find("P.qprj lists main.c twice (also as ./main.c); it is open once.#" + std::to_string(clBlue)),
            std::string::npos)
      << sink->Log;
  EXPECT_NE(sink->Log.find("(also as sub/../main.c)"), std::string::npos) << sink->Log;
  EXPECT_TRUE(Boxes.empty());
  // The one tab's edit is what the save writes, and no entry is lost.
  ComPtr<IFileSystem> main;
  project->GetFile(0, main.Put());
  Edit(main.Get(), "int edited;\n");
  // The save writes the one buffer's edit and renumbers the three distinct entries 000 to 002,
  // with a count of 3.
  EXPECT_EQ(project->SaveProject(), S_OK);
  EXPECT_EQ(ReadFileText(dir.File("main.c")), "int edited;\n");
  const std::string saved = ReadFileText(prj);
  EXPECT_NE(saved.find("PRJSRCFILE000=main.c\r\nPRJVIEWFILE000=true\r\nPRJSRCFILE001=util.c\r\nPRJVIEWFILE001=false\r\n"
                       "PRJSRCFILE002=sub/x.c\r\nPRJVIEWFILE002=true\r\nPRJSRCFILECNT=3\r\n"),
            std::string::npos)
      << saved;
}

// Lookup goes by the file a name means: the link symlink, a '.' component and a '..' after the
// link all give the same object, while another file in the folder gives none.
TEST_F(Project, AFileIsFoundUnderAnySpellingOfItsName) {
  dir.Write("real/main.c", "int a;\n");
  std::filesystem::create_directory_symlink(dir.File("real"), dir.File("link"));
  ComPtr<IFileSystem> main = Load("real/main.c");
  for (const std::string& name : {dir.File("real/main.c"), dir.File("link/main.c"), dir.File("real/./main.c"),
                                  dir.File("link/../real/main.c")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FindProjectFile(project.Get(), name).Get(), main.Get());
  }
  EXPECT_FALSE(FindProjectFile(project.Get(), dir.File("real/other.c")));
  // A new file not on disk yet is found through the linked folder as well.
  ComPtr<IFileSystem> fresh;
  // fresh is never added as a member and has no file on disk. It is still found through the link,
  // so the lookup covers excluded files with a tab and resolves the folder, not the whole path.
  project->NewFile(fresh.Put());
  fresh->SetFileName(WideString(dir.File("real/fresh.c")).Raw());
  EXPECT_EQ(FindProjectFile(project.Get(), dir.File("link/fresh.c")).Get(), fresh.Get());
}

// No at a tab's close question puts the disk's text back in the buffer and marks it saved, so a
// later ShowFile and SaveProject write the unchanged text back.
TEST_F(Project, NoAtTheTabsQuestionDropsTheEditAndTheNextSaveKeepsTheDisksText) {
  const std::string prj = dir.File("P.qprj");
  ComPtr<IFileSystem> util = Load("util.c", "int u;\n");
  EXPECT_EQ(project->SaveProjectAs(WideString(prj).Raw()), S_OK);
  Edit(util.Get(), "int dropped;\n");
  Answers = {mrNo};
  CloseTab(0);
  ASSERT_EQ(Questions, std::vector<std::string>{"Save changes of util.c?"});
  EXPECT_EQ(tabs.count(), 0);
  EXPECT_TRUE(util->IsSaved());
  EXPECT_EQ(util->GetMemoSource()->Text(), "int u;\n");
  // Shown again and saved with the project: the disk keeps its text.
  EXPECT_EQ(project->ShowFile(util.Get()), S_OK);
  EXPECT_EQ(project->SaveProject(), S_OK);
  EXPECT_EQ(ReadFileText(dir.File("util.c")), "int u;\n");
}

// After the first save, gone.c is deleted behind the project, mine.c is edited here and also
// rewritten on disk, and theirs.c is only rewritten on disk. The save asks once, about mine.c. No
// keeps both the disk's text and the edit, which makes the result E_ABORT. gone.c is only logged,
// and the unedited buffer of theirs.c takes the disk's text.
TEST_F(Project, AProjectSaveNeitherRestoresADeletedFileNorOverwritesAChangedOneUnasked) {
  const std::string prj = dir.File("P.qprj");
  ComPtr<IFileSystem> gone = Load("gone.c", "int g;\n");
  ComPtr<IFileSystem> mine = Load("mine.c", "int m;\n");
  ComPtr<IFileSystem> theirs = Load("theirs.c", "int t;\n");
  EXPECT_EQ(project->SaveProjectAs(WideString(prj).Raw()), S_OK);
  std::filesystem::remove(dir.File("gone.c"));
  Edit(mine.Get(), "int edited;\n");
  WriteFileText(dir.File("mine.c"), "int rewritten_elsewhere;\n");
  WriteFileText(dir.File("theirs.c"), "int rewritten_elsewhere;\n");
  sink->Log.clear();
  Answers = {mrNo};  // do not overwrite mine.c
  EXPECT_EQ(project->SaveProject(), E_ABORT);
  EXPECT_EQ(Questions.size(), 1u);
  EXPECT_TRUE(Boxes.size() == Questions.size()) << "no box besides the question";
  EXPECT_FALSE(std::filesystem::exists(dir.File("gone.c")));
  EXPECT_NE(sink->Log.find("gone.c is no longer on disk; it is not written back (Save writes it).#" +
                           std::to_string(clBlue)),
            std::string::npos)
      << sink->Log;
  EXPECT_EQ(ReadFileText(dir.File("mine.c")), "int rewritten_elsewhere;\n");
  EXPECT_EQ(mine->GetMemoSource()->Text(), "int edited;\n");
  EXPECT_EQ(ReadFileText(dir.File("theirs.c")), "int rewritten_elsewhere;\n");
  EXPECT_EQ(theirs->GetMemoSource()->Text(), "int rewritten_elsewhere;\n");
  // The project file is written all the same, with every member.
  const std::string saved = ReadFileText(prj);
  EXPECT_NE(saved.find("PRJSRCFILECNT=3\r\n"), std::string::npos) << saved;
  // Yes overwrites.
  Answers = {mrYes};
  EXPECT_EQ(project->SaveProject(), S_OK);
  EXPECT_EQ(ReadFileText(dir.File("mine.c")), "int edited;\n");
}

// What each answer to the save question does to CloseAll, NewProject and OpenProject.
TEST_F(Project, CloseQuestionMatrix) {
  // Each case loads two files, saves them as a project, edits a.c and answers one question. closed
  // tells whether CloseAll went through, and onDisk what a.c holds afterwards.
  struct Case {
    const char* what;
    std::deque<int> answers;
    bool closed;
    const char* onDisk;
  } cases[] = {
      {"Cancel stops and keeps everything", {mrCancel}, false, "old\n"},
      {"No closes and drops the edit", {mrNo}, true, "old\n"},
      {"Yes saves and closes", {mrYes}, true, "edited\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ComPtr<IFileSystem> a = Load("a.c", "old\n");
    ComPtr<IFileSystem> b = Load("b.c", "b\n");
    ASSERT_EQ(project->SaveProjectAs(WideString(dir.File("M.qprj")).Raw()), S_OK);
    Edit(a.Get(), "edited\n");
    a = b = nullptr;
    Answers = k.answers;
    project->CloseAll();
    EXPECT_TRUE(Answers.empty());
    EXPECT_EQ(project->GetFileCount(), k.closed ? 0 : 2);
    EXPECT_EQ(project->IsProjectOpen() != 0, !k.closed);
    WideString name;
    project->GetProjectFileName(name.Out());
    EXPECT_EQ(name.Utf8(), k.closed ? "" : dir.File("M.qprj"));
    EXPECT_EQ(ReadFileText(dir.File("a.c")), k.onDisk);
    // A cancelled case is then closed with No, so the next case starts from an empty project.
    if (!k.closed) {
      Answers = {mrNo};
      project->CloseAll();
    }
    ASSERT_EQ(project->GetFileCount(), 0);
  }
}

// A new file has only a suggested name, so Yes opens its save dialog. A cancelled dialog acts as
// Cancel for both CloseAll and NewProject, and the file stays. Once a name is given, Yes saves the
// file and the close goes through.
TEST_F(Project, YesWithoutASaveIsCancel) {
  ComPtr<IFileSystem> f;
  project->NewFile(f.Put());  // unnamed: Yes needs the save dialog
  Edit(f.Get(), "typed\n");
  f = nullptr;
  Answers = {mrYes};  // and the dialog is cancelled
  project->CloseAll();
  EXPECT_EQ(Dialogs, (std::vector<std::string>{"save"}));
  EXPECT_EQ(project->GetFileCount(), 1);
  Answers = {mrYes};
  project->NewProject();
  EXPECT_EQ(project->GetFileCount(), 1);
  Answers = {mrYes};
  DialogNames = {dir.File("typed.c")};
  project->CloseAll();
  EXPECT_EQ(project->GetFileCount(), 0);
  EXPECT_EQ(ReadFileText(dir.File("typed.c")), "typed\n");
  EXPECT_TRUE(Answers.empty());
}

// Cancel at OpenProject's save question keeps the current files and name; No drops the edit and
// opens the other project. OpenProject answers S_OK either way.
TEST_F(Project, CancelStopsOpeningAnotherProject) {
  dir.Write("other.c", "o\n");
  const std::string other = dir.Write("Other.qprj", "PRJVERSION=1.1.4.29\r\nPRJSRCFILECNT=1\r\nPRJSRCFILE000=other.c\r\n");
  ComPtr<IFileSystem> a = Load("a.c");
  ASSERT_EQ(project->SaveProjectAs(WideString(dir.File("Mine.qprj")).Raw()), S_OK);
  Edit(a.Get(), "mine\n");
  a = nullptr;
  Answers = {mrCancel};
  EXPECT_EQ(project->OpenProject(WideString(other).Raw()), S_OK);
  EXPECT_EQ(FileNames(), "a.c+T ");
  WideString name;
  project->GetProjectName(name.Out());
  EXPECT_EQ(name.Utf8(), "Mine.qprj");
  Answers = {mrNo};
  EXPECT_EQ(project->OpenProject(WideString(other).Raw()), S_OK);
  EXPECT_EQ(FileNames(), "other.c+T ");
}

// A modified file asks before it goes, and Cancel keeps it with a result other than S_OK. An
// unmodified file goes unasked. An unknown name or an index past the end gives 1.
TEST_F(Project, RemoveAsksBeforeAModifiedFileGoes) {
  ComPtr<IFileSystem> a = Load("a.c", "a\n");
  ComPtr<IFileSystem> b = Load("b.c", "b\n");
  Edit(a.Get(), "edited\n");
  Answers = {mrCancel};
  EXPECT_NE(project->RemoveFileByName(WideString(Name(a.Get())).Raw()), S_OK);
  EXPECT_EQ(FileNames(), "a.c+T b.c+T ");
  EXPECT_EQ(project->RemoveFileByName(WideString(Name(b.Get())).Raw()), S_OK);  // unmodified: no question
  EXPECT_EQ(project->RemoveFileByName(WideString("/none.c").Raw()), 1);
  EXPECT_EQ(project->RemoveFileAt(5), 1);
  b = nullptr;
  Answers = {mrNo};
  // Detach hands the test's reference to RemoveFile, which releases it and sets the pointer to
  // null; No removes the file without writing the edit.
  IFileSystem* raw = a.Detach();
  EXPECT_EQ(project->RemoveFile(&raw), S_OK);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(project->GetFileCount(), 0);
  EXPECT_EQ(tabs.count(), 0);
  EXPECT_TRUE(memo.isHidden());
  EXPECT_EQ(ReadFileText(dir.File("a.c")), "a\n");
  EXPECT_TRUE(Answers.empty());
}

// Closing tabs never removes members, and the editor follows whichever tab becomes current; once
// the last tab closes, nothing is shown and no file is active.
TEST_F(Project, ClosingTabs) {
  ComPtr<IFileSystem> a = Load("a.c", "A\n"), b = Load("b.c", "B\n"), c = Load("c.c", "C\n");
  EXPECT_EQ(Captions(), (std::vector<std::string>{"a.c", "b.c", "c.c"}));
  tabs.setCurrentIndex(1);
  EXPECT_EQ(memo.Source(), b->GetMemoSource());
  CloseTab(1);  // the selected one: the previous tab follows
  EXPECT_EQ(Captions(), (std::vector<std::string>{"a.c", "c.c"}));
  EXPECT_EQ(tabs.currentIndex(), 0);
  EXPECT_EQ(memo.Source(), a->GetMemoSource());
  EXPECT_EQ(project->GetActiveFileName(), dir.File("a.c"));
  CloseTab(0);  // the first: the last one follows
  EXPECT_EQ(memo.Source(), c->GetMemoSource());
  Edit(c.Get(), "changed\n");
  Answers = {mrCancel};
  CloseTab(0);
  EXPECT_EQ(Captions(), (std::vector<std::string>{"c.c"}));
  Answers = {mrNo};
  CloseTab(0);  // the only tab: the editor goes
  EXPECT_EQ(tabs.count(), 0);
  EXPECT_TRUE(memo.isHidden());
  EXPECT_EQ(memo.Source(), nullptr);
  EXPECT_EQ(project->GetActiveFileName(), "");
  EXPECT_EQ(FileNames(), "a.c+  b.c+  c.c+  ");  // the files stay, members
  // Shown again through the tree's way.
  EXPECT_EQ(project->SelectFile(b.Get()), 1);
  EXPECT_EQ(project->ShowFile(b.Get()), S_OK);
  EXPECT_EQ(project->SelectFile(b.Get()), S_OK);
  EXPECT_FALSE(memo.isHidden());
  EXPECT_EQ(memo.Source(), b->GetMemoSource());
  EXPECT_EQ(project->SelectFile(nullptr), E_FAIL);
}

TEST_F(Project, SwitchingTabsKeepsEachFilesPlace) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\n";
  ComPtr<IFileSystem> a = Load("a.c", text), b = Load("b.c", text);
  tabs.setCurrentIndex(0);
  memo.setCursorPosition(120, 3);
  tabs.setCurrentIndex(1);
  memo.setCursorPosition(7, 2);
  tabs.setCurrentIndex(0);
  int line = 0, index = 0;
  memo.getCursorPosition(&line, &index);
  EXPECT_EQ(line, 120);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(b->GetCaretY(), 7);
  EXPECT_EQ(b->GetCaretX(), 2);
}

// Suggested names come from the tab captions only: the prefix with no number first, then the
// lowest free number.
TEST_F(Project, NewFilesAreNamedByTabCaptions) {
  ComPtr<IFileSystem> f1, f2, f3;
  project->NewFile(f1.Put());
  project->NewFile(f2.Put());
  project->NewFile(f3.Put());
  EXPECT_EQ(Captions(), (std::vector<std::string>{"new.c", "new1.c", "new2.c"}));
  EXPECT_TRUE(f1->IsExcluded());
  // New files sit in a folder under the temporary home, and the path ends in a separator.
  EXPECT_EQ(ExtractFilePath(Name(f1.Get())), IncludeTrailingBackslash(home.File("TarvoFlash")));
  tabs.Item(0)->SetCaption("renew.c");
  // The captions renew.c, new1.c and new2.c block new.c, new1.c and new2.c, so new3.c is next.
  // Once the last two are renamed, new1.c is the first free name.
  EXPECT_EQ(project->UniqueFileName("new", ".c"), "new3.c");
  tabs.Item(1)->SetCaption("x.c");
  tabs.Item(2)->SetCaption("y.c");
  EXPECT_EQ(project->UniqueFileName("new", ".c"), "new1.c");  // renew.c still blocks new.c
  // Files on disk do not count.
  dir.Write("new1.c");
  EXPECT_EQ(project->UniqueFileName("new", ".c"), "new1.c");
}

// Shows the flags each call sends, in order; each sequence checked here ends with pnAll.
TEST_F(Project, NotifySequences) {
  ComPtr<IFileSystem> f;
  project->NewFile(f.Put());
  EXPECT_EQ(sink->Notified.back(), pnAll);
  sink->Notified.clear();
  project->AddFile(f.Get());
  EXPECT_EQ(sink->Notified, (std::vector<int32_t>{pnExcludedChanged, pnAll}));
  f = nullptr;
  const std::string prj = dir.File("N.qprj");
  sink->Notified.clear();
  DialogNames = {dir.File("n.c")};
  // The new file has no real name, so SaveProjectAs opens its save dialog first; the flags then
  // report the save-as, the save through the dialog and the changed recent list.
  project->SaveProjectAs(WideString(prj).Raw());  // the unnamed file goes through the dialog
  EXPECT_EQ(sink->Notified, (std::vector<int32_t>{pnSavedAs, pnSavedByDialog, pnRecentChanged, pnAll}));
  sink->Notified.clear();
  project->SaveProject();  // the head of the recent list already: no 4
  EXPECT_EQ(sink->Notified, (std::vector<int32_t>{pnAll}));
  EXPECT_EQ(ReadFileText(prj).find("PRJSRCFILE000=n.c\r\nPRJVIEWFILE000=true\r\n") != std::string::npos, true);
  sink->Notified.clear();
  // Reopening the project at the head of the recent list leaves the list unchanged.
  project->OpenProject(WideString(prj).Raw());
  EXPECT_EQ(std::count(sink->Notified.begin(), sink->Notified.end(), pnRecentChanged), 0);
  EXPECT_EQ(sink->Notified.back(), pnAll);
  // Without a sink nothing is sent and nothing fails.
  project->SetSink(nullptr);
  sink->Notified.clear();
  project->NewProject();
  EXPECT_TRUE(sink->Notified.empty());
}

// Opening p1, p2, p3 and p1 again moves p1 to the head without a duplicate, giving p1, p3, p2; an
// index past the end gives an empty name. A second project object on the same settings reloads
// that list without the deleted p3. It also reloads the last project's name without opening it,
// and the changed template.
TEST_F(Project, RecentListAndSettingsSurviveARestart) {
  const std::string p1 = dir.Write("One.qprj", "PRJVERSION=1.1.4.29\r\nPRJSRCFILECNT=0\r\n");
  const std::string p2 = dir.Write("Two.qprj", "PRJVERSION=1.1.4.29\r\nPRJSRCFILECNT=0\r\n");
  const std::string p3 = dir.Write("Three.qprj", "PRJVERSION=1.1.4.29\r\nPRJSRCFILECNT=0\r\n");
  project->LoadSettings();
  ComPtr<IFileSystem> tpl;
  project->GetTemplateFile(tpl.Put());
  EXPECT_EQ(tpl->GetMemoSource()->Text(), DefaultCppTemplate());
  for (const std::string& p : {p1, p2, p3, p1}) project->OpenProject(WideString(p).Raw());
  ASSERT_EQ(project->GetRecentProjectCount(), 3);
  WideString r;
  project->GetRecentProject(0, r.Out());
  EXPECT_EQ(r.Utf8(), p1);
  project->GetRecentProject(2, r.Out());
  EXPECT_EQ(r.Utf8(), p2);
  project->GetRecentProject(3, r.Out());
  EXPECT_TRUE(r.Empty());
  tpl->GetMemoSource()->SetText("// mine\r\n");
  project->SaveSettings();
  tpl = nullptr;

  unlink(p3.c_str());
  ComPtr<IProject> again;
  ASSERT_EQ(NewCppProject(ini.Get(), again.Put()), S_OK);
  ComPtr<TRecordingSink> s2(new TRecordingSink);
  again->SetSink(s2.Get());
  again->LoadSettings();
  // Dropping the missing entry is the only notification LoadSettings sends here.
  EXPECT_EQ(s2->Notified, (std::vector<int32_t>{pnRecentChanged}));
  EXPECT_EQ(again->GetRecentProjectCount(), 2);  // the missing one went
  again->GetRecentProject(1, r.Out());
  EXPECT_EQ(r.Utf8(), p2);
  WideString last;
  again->GetProjectFileName(last.Out());
  EXPECT_EQ(last.Utf8(), p1);
  EXPECT_FALSE(again->IsProjectOpen());
  again->GetProjectName(last.Out());
  // With no project open, the name is a default one, not the last project's.
  EXPECT_EQ(last.Utf8(), "Project1.qprj");
  again->GetTemplateFile(tpl.Put());
  EXPECT_EQ(tpl->GetMemoSource()->Text(), "// mine\r\n");
  tpl = nullptr;
  again->SetSink(nullptr);
}

// A project name read from the settings is not an open project, so SaveProject answers 1 and
// leaves that file as it was.
TEST_F(Project, SaveProjectSavesOnlyAnOpenProject) {
  const std::string last = dir.Write("Last.qprj", "PRJVERSION=1.1.4.29\r\nPRJSRCFILECNT=0\r\n");
  // After a start the last project's name is kept while another file is listed.
  project->LoadSettings();
  ini->WriteString(kSetLastPrjFileName, WideString(last).Raw());
  // The second LoadSettings reads the name written just before it.
  project->LoadSettings();
  ComPtr<IFileSystem> f = Load("other.c");
  EXPECT_EQ(project->SaveProject(), 1);
  EXPECT_EQ(ReadFileText(last), "PRJVERSION=1.1.4.29\r\nPRJSRCFILECNT=0\r\n");
  // The dialog cancelled: nothing saved, and said so.
  EXPECT_EQ(project->SaveProjectAs(WideString().Raw()), 1);
  EXPECT_EQ(Dialogs, (std::vector<std::string>{"save"}));
  // The chosen name has no extension, and .qprj is added.
  DialogNames = {dir.File("Picked")};
  EXPECT_EQ(project->SaveProjectAs(WideString().Raw()), S_OK);
  EXPECT_TRUE(IsRegularFile(dir.File("Picked.qprj")));
}

// A write into a missing folder answers 1 and shows one box, whose text starts with the message
// and the full name.
TEST_F(Project, AFailedProjectWriteIsToldAndAnswered) {
  const std::string gone = dir.File("gone/P.qprj");  // its folder does not exist
  EXPECT_EQ(project->SaveProjectAs(WideString(gone).Raw()), 1);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].rfind("Could not save\r\n" + gone + " !!", 0), 0u);
}

// Before any save, the project folder is the default one under the temporary home; after
// SaveProjectAs it is the project file's folder, with a trailing slash.
TEST_F(Project, ProjectDirAndNames) {
  WideString w;
  project->GetProjectDir(w.Out());
  EXPECT_EQ(w.Utf8(), home.File("TarvoFlash") + "/");
  ComPtr<IFileSystem> a = Load("a.c");
  project->SaveProjectAs(WideString(dir.File("D.qprj")).Raw());
  project->GetProjectDir(w.Out());
  EXPECT_EQ(w.Utf8(), dir.Path() + "/");
  // A name is looked up by the file it means: one that differs in case only is another
  // file, another spelling of the same path is this one.
  ComPtr<IFileSystem> found;
  const std::string upper = dir.File("A.C");
  // Whether or not A.C exists on disk, a name that differs only in case finds nothing.
  for (bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk);
    if (onDisk) dir.Write("A.C", "int other;\n");
    project->FindFile(WideString(upper).Raw(), found.Put());
    EXPECT_FALSE(found);
    EXPECT_EQ(project->IndexOfFileName(WideString(upper).Raw()), -1);
  }
  EXPECT_EQ(project->IndexOfFileName(WideString(dir.File("a.c")).Raw()), 0);
  EXPECT_EQ(project->IndexOfFileName(WideString(dir.File("./a.c")).Raw()), 0);
  EXPECT_EQ(project->IndexOfFile(a.Get()), 0);
  // Adding a listed member again still answers S_OK; null is refused with E_INVALIDARG, and so is
  // showing null.
  EXPECT_EQ(project->AddFile(a.Get()), S_OK);
  EXPECT_EQ(project->AddFile(nullptr), E_INVALIDARG);
  EXPECT_EQ(project->ShowFile(nullptr), E_INVALIDARG);
  // AllFilesSaved answers 1 until a buffer is edited, then 0.
  EXPECT_EQ(project->AllFilesSaved(), 1);
  Edit(a.Get(), "x");
  EXPECT_EQ(project->AllFilesSaved(), 0);
}

// NewCppProject reports null settings as E_INVALIDARG and leaves the result null, while the
// constructor itself throws.
TEST(ProjectCreate, NullSettingsAreRefused) {
  ComPtr<IProject> p;
  EXPECT_EQ(NewCppProject(nullptr, p.Put()), E_INVALIDARG);
  EXPECT_FALSE(p);
  EXPECT_THROW((void)new TCppProject(nullptr), std::invalid_argument);
}

}  // namespace

namespace {

// The open dialog starts in the default folder with the project filter, and after a project is
// opened it starts in that project's folder. After the save, the save dialog's folder is where the
// project went, and it prompts before overwriting. Names are stored relative to the new project's
// folder, so a.c in sub becomes sub/a.c.
TEST_F(Project, DialogsOpenAndSaveProjects) {
  dir.Write("sub/a.c", "a\n");
  const std::string prj = dir.Write("sub/D.qprj", "PRJVERSION=1.1.4.29\r\nPRJSRCFILECNT=1\r\nPRJSRCFILE000=a.c\r\n");
  TdmodCppProject* module = project->GetDataModule();
  EXPECT_EQ(project->OpenProject(WideString().Raw()), S_OK);  // cancelled: nothing
  EXPECT_FALSE(project->IsProjectOpen());
  EXPECT_EQ(module->ODCpp().InitialDir, home.File("TarvoFlash"));
  EXPECT_EQ(module->ODCpp().Filter, "Tarvo Project (*.qprj)");
  DialogNames = {prj};
  EXPECT_EQ(project->OpenProject(WideString().Raw()), S_OK);
  EXPECT_TRUE(project->IsProjectOpen());
  EXPECT_EQ(FileNames(), "a.c+T ");
  EXPECT_EQ(module->ODCpp().InitialDir, dir.File("sub"));
  DialogNames = {dir.File("Copy.qprj")};
  EXPECT_EQ(project->SaveProjectAs(WideString().Raw()), S_OK);
  EXPECT_EQ(module->SDCpp().InitialDir, dir.Path());
  EXPECT_TRUE(module->SDCpp().OverwritePrompt);
  EXPECT_NE(ReadFileText(dir.File("Copy.qprj")).find("PRJSRCFILE000=sub/a.c\r\n"), std::string::npos);
  EXPECT_EQ(Dialogs, (std::vector<std::string>{"open", "open", "save"}));
}

// The UTF-8 face of the interfaces carries every byte of a name both ways: a folder and
// files whose names are not all valid UTF-8 are opened, found, saved and removed by name.
TEST_F(Project, TheUtf8FaceCarriesNamesByteForByte) {
  const std::string folder = dir.Path() + "/B\xc3\xbc" "cher \xe9t\xe9 \xe2\x82\xac";  // UTF-8 beside Latin-1 bytes
  const std::string main = dir.Write("B\xc3\xbc" "cher \xe9t\xe9 \xe2\x82\xac/ma\xefn.c", "int main;\n");
  ComPtr<IFileSystem> f;
  project->NewFile(f.Put());
  // The helpers named *Of, *From and *File are the UTF-8 face; each comparison with the written
  // bytes shows a name passing through unchanged.
  ASSERT_EQ(LoadFileFrom(f.Get(), main), 0);
  EXPECT_EQ(FileNameOf(f.Get()), main);
  project->AddFile(f.Get());
  const std::string qprj = folder + "/r\xf6" "bot.qprj";
  ASSERT_EQ(SaveProjectFileAs(project.Get(), qprj), S_OK);
  EXPECT_EQ(ProjectFileNameOf(project.Get()), qprj);
  EXPECT_EQ(ProjectNameOf(project.Get()), "r\xf6" "bot.qprj");
  EXPECT_EQ(ProjectDirOf(project.Get()), folder + "/");
  EXPECT_EQ(RelativeFileNameOf(f.Get()), "ma\xefn.c");
  EXPECT_EQ(RecentProjectOf(project.Get(), 0), qprj);
  EXPECT_EQ(RecentProjectOf(project.Get(), 1), "");
  EXPECT_NE(ReadFileText(qprj).find("PRJSRCFILE000=ma\xefn.c\r\n"), std::string::npos) << ReadFileText(qprj);

  f = nullptr;
  project->CloseAll();
  // Reopened, the file is found by its bytes and its text comes back.
  ASSERT_EQ(OpenProjectFile(project.Get(), qprj), S_OK);
  ComPtr<IFileSystem> again = FindProjectFile(project.Get(), main);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetMemoSource()->Text(), "int main;\n");
  const std::string copy = folder + "/k\xf6pie.c";
  // The saved-as copy is the same object, found under its new name and removed by that name.
  ASSERT_EQ(SaveFileAs(again.Get(), copy), 0);
  EXPECT_EQ(ReadFileText(copy), "int main;\n");
  EXPECT_EQ(FindProjectFile(project.Get(), copy).Get(), again.Get());
  again = nullptr;
  ASSERT_EQ(RemoveProjectFile(project.Get(), copy), S_OK);
  EXPECT_FALSE(FindProjectFile(project.Get(), copy));

  ComPtr<IBuild> build;
  project->GetBuild(build.Put());
  // Build paths and sink text carry the same bytes both ways; colour 3 appears in the log as #3.
  SetAvrPathOf(build.Get(), "/opt/avr \xe4");
  EXPECT_EQ(AvrPathOf(build.Get()), "/opt/avr \xe4");
  SetConfigFileOf(build.Get(), "m\xfc.tfcfg");
  EXPECT_EQ(ConfigFileOf(build.Get()), "m\xfc.tfcfg");
  SinkAddText(sink.Get(), "caf\xe9", 3);
  EXPECT_NE(sink->Log.find("caf\xe9#3\n"), std::string::npos) << sink->Log;
}

}  // namespace
