// The C/C++ view and the files behind its tabs, on the real window with make and the AVR
// tool chain: one file reached under two names, a file changed on disk behind its tab
// (also while that is asked about or saved), No at a tab's save question, and a build
// configuration that cannot be written. Each looks at what the disk holds afterwards.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTest>
#include <QTreeWidget>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AdvMemo.h"
#include "AdvTabSet.h"
#include "TF_Application_testutil.h"
#include "TF_CppPrjDataModule.h"
#include "FileUtil.h"
#include "TF_Dialogs.h"
#include "TF_FileNameEdit.h"
#include "TF_FormMain.h"
#include "TF_FormMain_Cpp_testutil.h"
#include "TF_FormMain_testutil.h"
#include "TestSupport_testutil.h"
#include "uLogColors.h"

namespace fs = std::filesystem;

namespace {

// The programs of the tests: each builds, and each differs in size from the others.
const char* const kMain = "int main(void) { return 0; }\n";
const char* const kEdited = "int edited;\nint main(void) { return edited; }\n";
const char* const kElsewhere = "int rewritten_by_another_program;\nint main(void) { return 1; }\n";
const char* const kUtil = "int util;\n";
const char* const kThird = "int a_third_version;\nint main(void) { return 3; }\n";

const char* const kOverwrite =
    "main.c changed on disk since the editor read or saved it.\r\nOverwrite it with the editor's text?";

// Message boxes go to Hook (an empty one: the real box) while it lives.
class TBoxesBy {
 public:
  explicit TBoxesBy(TMessageHook hook) : m_previous(SetMessageHook(std::move(hook))) {}
  ~TBoxesBy() { SetMessageHook(m_previous); }

 private:
  TMessageHook m_previous;
};

struct TSaveHookGuard {
  ~TSaveHookGuard() { SetAtomicSaveHook(nullptr); }
};

class CppDisk : public ::testing::Test {
 protected:
  TDataHome home;
  TTempDir dir;
  TMessageAnswers boxes;
  std::deque<std::string> names;  // the file dialogs' answers, in turn
  TFileDialogHook previousDialog;
  std::unique_ptr<TFormMain> form;
  std::string proj = "proj";  // the project's folder in Dir

  std::string P(const std::string& relative) const { return dir.File(proj + "/" + relative); }

  void SetUp() override {
    previousDialog = SetFileDialogHook([this](TFileDialog& d) {
      if (names.empty()) return false;
      d.FileName = names.front();
      names.pop_front();
      return !d.FileName.empty();
    });
    fs::create_directories(dir.File("drivers"));
    TFormMainOptions options;
    options.DriverModuleDir = dir.File("drivers");
    form = std::make_unique<TFormMain>(std::move(options));
    form->resize(1024, 768);
    ASSERT_TRUE(ShowAndStart(*form));
  }
  void TearDown() override {
    form.reset();
    SetFileDialogHook(previousDialog);
  }

  TAdvMemo* Memo() const { return Child<TAdvMemo>(*form, "memoCppSource"); }
  TAdvTabSet* Tabs() const { return Child<TAdvTabSet>(*form, "AdvTabSetCppFiles"); }
  std::vector<std::string> TabCaptions() const {
    std::vector<std::string> c;
    for (int i = 0; i < Tabs()->count(); ++i) c.push_back(Tabs()->tabText(i).toStdString());
    return c;
  }
  std::string Log() const { return LogOf(*form); }
  bool Built() const {
    return Child<TFileNameEdit>(*form, "edFileName")->FileName() == P("robot.hex") && FileExists(P("robot.hex"));
  }
  // robot.qprj with main.c and util.c in Proj, saved by the program, each with a tab.
  void MakeProject() {
    fs::create_directories(P(""));
    ASSERT_TRUE(form->Execute(acCppPrjNew));
    for (const char* text : {kMain, kUtil}) {
      ASSERT_TRUE(form->Execute(acCppFileNew));
      Memo()->setText(text);
    }
    names = {P("robot.qprj"), P("main.c"), P("util.c")};
    ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
    ASSERT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
    ASSERT_EQ(ReadFile(P("main.c")), kMain);
  }
  void EditTab(int index, const char* text) {
    Tabs()->setCurrentIndex(index);
    Memo()->setText(text);
  }
  void Make() {
    fs::remove(P("robot.hex"));
    ASSERT_TRUE(form->Execute(acCppCplMake));
  }
};

// ---- one file under two names -----------------------------------------------------------

TEST_F(CppDisk, AFileLoadedThroughALinkedFolderIsTheOpenTabAndMakeBuildsItsEdit) {
  MakeProject();
  fs::create_directory_symlink(dir.File("proj"), dir.File("link"));
  EditTab(0, kEdited);
  names = {dir.File("link/main.c")};
  ASSERT_TRUE(form->Execute(acCppFileLoad));
  EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
  EXPECT_EQ(Tabs()->currentIndex(), 0) << "the open file is shown";
  EXPECT_EQ(Memo()->text().toStdString(), kEdited);
  EXPECT_TRUE(Contains(Log(), "File " + dir.File("link/main.c") + " is open already as " + P("main.c") + "."))
      << Log();
  // Add file through the link: the same, and it stays one member.
  names = {dir.File("link/util.c")};
  ASSERT_TRUE(form->Execute(acCppPrjAddFile));
  EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
  Make();
  EXPECT_EQ(ReadFile(P("main.c")), kEdited) << Log();
  EXPECT_TRUE(Built()) << Log();
  const std::string qprj = ReadFile(P("robot.qprj"));
  EXPECT_TRUE(Contains(qprj, "PRJSRCFILECNT=2\r\n")) << qprj;
}

TEST_F(CppDisk, AProjectListingAFileTwiceOpensItOnceAndMakeBuildsItsEdit) {
  fs::create_directories(P(""));
  WriteFile(P("main.c"), kMain);
  WriteFile(P("util.c"), kUtil);
  WriteFile(P("robot.qprj"),
            "PRJVERSION=1.1.4.29\r\nPRJSRCFILE000=main.c\r\nPRJVIEWFILE000=true\r\n"
            "PRJSRCFILE001=./main.c\r\nPRJVIEWFILE001=true\r\nPRJSRCFILE002=util.c\r\nPRJVIEWFILE002=true\r\n"
            "PRJSRCFILECNT=3\r\n");
  names = {P("robot.qprj")};
  ASSERT_TRUE(form->Execute(acCppPrjOpen));
  EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
  EXPECT_TRUE(Contains(Log(), "robot.qprj lists main.c twice (also as ./main.c); it is open once.")) << Log();
  EditTab(0, kEdited);
  Make();
  EXPECT_EQ(ReadFile(P("main.c")), kEdited) << Log();
  EXPECT_TRUE(Built()) << Log();
  const std::string qprj = ReadFile(P("robot.qprj"));
  EXPECT_TRUE(Contains(qprj, "PRJSRCFILE000=main.c\r\nPRJVIEWFILE000=true\r\nPRJSRCFILE001=util.c\r\n")) << qprj;
  EXPECT_TRUE(Contains(qprj, "PRJSRCFILECNT=2\r\n")) << qprj;
}

// ---- a file changed on disk behind its tab ------------------------------------------------

TEST_F(CppDisk, AFileRewrittenBehindAnUneditedTabIsBuiltAsTheDiskHoldsIt) {
  MakeProject();
  WriteFile(P("main.c"), kElsewhere);
  const size_t asked = boxes.Asked().size();
  Make();
  EXPECT_EQ(boxes.Asked().size(), asked) << "nothing to ask: the tab had no edits";
  EXPECT_EQ(ReadFile(P("main.c")), kElsewhere) << Log();
  EXPECT_TRUE(Contains(Log(), "\r\nmain.c changed on disk; the editor now shows the file's text.")) << Log();
  EXPECT_TRUE(Built()) << Log();
  Tabs()->setCurrentIndex(0);
  EXPECT_EQ(Memo()->text().toStdString(), kElsewhere);
}

// Without a tab as well: opened again after the build, it shows what make built.
TEST_F(CppDisk, AFileRewrittenWhileItsTabWasClosedShowsTheTextMakeBuilt) {
  MakeProject();
  emit Tabs()->tabCloseRequested(1);  // util.c: listed, without a tab
  ASSERT_EQ(TabCaptions(), (std::vector<std::string>{"main.c"}));
  const char* const kRewritten = "int util_rewritten_elsewhere;\n";
  WriteFile(P("util.c"), kRewritten);
  const size_t asked = boxes.Asked().size();
  Make();
  EXPECT_EQ(boxes.Asked().size(), asked) << "nothing to ask: the file had no edits";
  EXPECT_TRUE(Built()) << Log();
  EXPECT_EQ(ReadFile(P("util.c")), kRewritten);
  EXPECT_TRUE(LoggedIn(*form, "\r\nutil.c changed on disk; the editor now shows the file's text.", clBlue)) << Log();
  auto* tree = Child<QTreeWidget>(*form, "AdvTreeListProject");
  ASSERT_EQ(tree->topLevelItem(0)->childCount(), 2);
  emit tree->itemDoubleClicked(tree->topLevelItem(0)->child(1), 0);
  ASSERT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
  EXPECT_EQ(Memo()->text().toStdString(), kRewritten);
  EXPECT_FALSE(Memo()->isModified());
}

TEST_F(CppDisk, AFileRewrittenBehindAnEditedTabIsOverwrittenOnlyAfterYes) {
  struct TCase {
    const char* Name;
    int Answer;
    const char* Disk;
    bool Builds;
  };
  const TCase cases[] = {{"yes", mrYes, kEdited, true}, {"no", mrNo, kElsewhere, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    proj = c.Name;
    MakeProject();
    EditTab(0, kEdited);
    WriteFile(P("main.c"), kElsewhere);
    const size_t asked = boxes.Asked().size();
    boxes.Push(c.Answer);
    Make();
    ASSERT_EQ(boxes.Asked().size(), asked + 1) << Log();
    EXPECT_EQ(boxes.Asked()[asked].Text,
              "main.c changed on disk since the editor read or saved it.\r\nOverwrite it with the editor's text?");
    EXPECT_EQ(ReadFile(P("main.c")), c.Disk) << Log();
    EXPECT_EQ(Built(), c.Builds) << Log();
    if (!c.Builds) {
      const std::string log = Log();
      const size_t kept =
          log.find("\r\nFile main.c changed on disk and was kept as it is: the editor's changes are not saved.");
      EXPECT_NE(kept, std::string::npos) << log;
      EXPECT_NE(log.find("\r\nMake all stopped: not every source was saved.", kept), std::string::npos) << log;
      EXPECT_EQ(log.find("\r\nMake\r\n", kept), std::string::npos) << "make did not run: " << log;
      Tabs()->setCurrentIndex(0);
      EXPECT_EQ(Memo()->text().toStdString(), kEdited) << "the edit is still there";
      EXPECT_TRUE(Memo()->isModified());
    }
  }
}

// Return answers the question on the real box, and No, its default, keeps the other
// program's file.
TEST_F(CppDisk, ReturnAtTheChangedOnDiskQuestionKeepsTheFileOnDisk) {
  MakeProject();
  EditTab(0, kEdited);
  WriteFile(P("main.c"), kElsewhere);
  std::string shown;
  {
    TBoxesBy realBoxes(nullptr);
    TModalWatch watch([&](QWidget* modal) {
      if (auto* box = qobject_cast<QMessageBox*>(modal)) shown = box->text().toStdString();
      QTest::keyClick(modal, Qt::Key_Return);
    });
    Make();
  }
  EXPECT_EQ(shown, "main.c changed on disk since the editor read or saved it.\nOverwrite it with the editor's text?");
  EXPECT_EQ(ReadFile(P("main.c")), kElsewhere) << Log();
  EXPECT_FALSE(Built()) << Log();
  EXPECT_TRUE(Contains(Log(), "\r\nMake all stopped: not every source was saved.")) << Log();
}

// What another program writes while the question is open, or while the editor's text is
// on its way to the disk, is asked about again rather than written over.
TEST_F(CppDisk, AChangeOnDiskDuringTheQuestionOrTheSaveIsAskedAboutAgain) {
  enum TWhen { DuringTheQuestion, DuringTheFlush };
  for (const TWhen when : {DuringTheQuestion, DuringTheFlush}) {
    SCOPED_TRACE(when);
    proj = when == DuringTheQuestion ? "question" : "flush";
    MakeProject();
    EditTab(0, kEdited);
    WriteFile(P("main.c"), kElsewhere);
    bool third = false;
    auto writeThird = [&] {
      if (!third) WriteFile(P("main.c"), kThird);
      third = true;
    };
    std::vector<TMessageRequest> asked;
    {
      // Yes to the first question, No to the next.
      TBoxesBy answers([&](const TMessageRequest& r) {
        asked.push_back(r);
        if (asked.size() > 1) return static_cast<int>(mrNo);
        if (when == DuringTheQuestion) writeThird();
        return static_cast<int>(mrYes);
      });
      TSaveHookGuard unhook;
      const std::string temps = AtomicSaveTempPrefix(P("main.c"));
      SetAtomicSaveHook([&](TAtomicSaveStep step, const std::string& tmp) {
        if (when == DuringTheFlush && step == TAtomicSaveStep::Synced && BaseNameOf(tmp).rfind(temps, 0) == 0)
          writeThird();
        return true;
      });
      Make();
    }
    ASSERT_EQ(asked.size(), 2u) << Log();
    for (const TMessageRequest& r : asked) {
      EXPECT_EQ(r.Text, kOverwrite);
      EXPECT_EQ(r.DefaultButton, mbNo);
    }
    EXPECT_EQ(ReadFile(P("main.c")), kThird) << Log();
    EXPECT_FALSE(Built()) << Log();
    EXPECT_TRUE(Contains(Log(), "\r\nMake all stopped: not every source was saved.")) << Log();
    Tabs()->setCurrentIndex(0);
    EXPECT_EQ(Memo()->text().toStdString(), kEdited) << "the edit is still there";
    boxes.Push(mrNo);  // the next project drops the edit
  }
}

// ---- a project save that cannot write a file ----------------------------------------------

TEST_F(CppDisk, SaveProjectSaysThatItsBuildConfigurationCouldNotBeWritten) {
  MakeProject();
  ASSERT_TRUE(fs::remove(P("robot.tfcfg")));
  fs::create_directory(P("robot.tfcfg"));  // in the way of the file
  EditTab(0, kEdited);
  ASSERT_TRUE(form->Execute(acCppPrjSave));
  EXPECT_EQ(ReadFile(P("main.c")), kEdited) << Log();
  EXPECT_TRUE(LoggedIn(*form, "\r\nThe build configuration " + P("robot.tfcfg") + " could not be saved.", clRed))
      << Log();
}

// ---- No at a tab's save question ----------------------------------------------------------

TEST_F(CppDisk, NoAtTheTabsSaveQuestionDropsTheEditEvenAfterTheTabOpensAgain) {
  MakeProject();
  EditTab(1, "int util_edited_but_dropped;\n");
  boxes.Push(mrNo);  // "Save changes of util.c?"
  emit Tabs()->tabCloseRequested(1);
  ASSERT_FALSE(boxes.Asked().empty());
  EXPECT_EQ(boxes.Asked().back().Text, "Save changes of util.c?");
  EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c"}));
  // Opened again from the tree: the disk's text, and nothing to save.
  auto* tree = Child<QTreeWidget>(*form, "AdvTreeListProject");
  QTreeWidgetItem* node = nullptr;
  for (int i = 0; i < tree->topLevelItem(0)->childCount(); ++i)
    if (tree->topLevelItem(0)->child(i)->text(0) == "util.c") node = tree->topLevelItem(0)->child(i);
  ASSERT_TRUE(node);
  emit tree->itemDoubleClicked(node, 0);
  ASSERT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
  EXPECT_EQ(Memo()->text().toStdString(), kUtil);
  EXPECT_FALSE(Memo()->isModified());
  Make();
  EXPECT_EQ(ReadFile(P("util.c")), kUtil) << Log();
  EXPECT_TRUE(Built()) << Log();
  // Closing it now asks nothing.
  const size_t asked = boxes.Asked().size();
  emit Tabs()->tabCloseRequested(1);
  EXPECT_EQ(boxes.Asked().size(), asked);
}

// ---- a new tab closed before it was ever saved -------------------------------------------

// Its suggested name was nobody's choice: make must not build what the disk holds under it.
TEST_F(CppDisk, ANewTabClosedBeforeItWasSavedLeavesTheProjectAndMakeBuildsWithoutIt) {
  struct TCase {
    const char* Name;
    TActionId Action;
    const char* Typed;     // null: left as it came
    const char* OnDisk;    // a file of that name in the project folder, null: none
  };
  const char* const kTheirs = "int main(void) { return 42; }\n";
  const TCase cases[] = {{"new, untouched", acCppFileNew, nullptr, kTheirs},
                         {"from the template, untouched", acCppFileNewTemplate, nullptr, kTheirs},
                         {"edited, No at the question", acCppFileNew, "int mine;\n", kTheirs},
                         {"no such file on disk", acCppFileNew, nullptr, nullptr}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    proj = std::string("p") + std::to_string(&c - cases);
    MakeProject();
    if (c.OnDisk) WriteFile(P("new.c"), c.OnDisk);
    ASSERT_TRUE(form->Execute(c.Action));
    ASSERT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c", "new.c"}));
    if (c.Typed) {
      Memo()->setText(c.Typed);
      boxes.Push(mrNo);  // "Save changes of new.c?"
    }
    const size_t asked = boxes.Asked().size();
    emit Tabs()->tabCloseRequested(2);
    EXPECT_EQ(boxes.Asked().size(), asked + (c.Typed ? 1 : 0));
    EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
    EXPECT_TRUE(LoggedIn(*form, "\r\nnew.c was never saved: closed, it leaves the project.", clBlue)) << Log();
    auto* tree = Child<QTreeWidget>(*form, "AdvTreeListProject");
    EXPECT_EQ(tree->topLevelItem(0)->childCount(), 2);
    const size_t logged = Log().size();
    Make();
    const std::string made = Log().substr(logged);
    EXPECT_TRUE(Built()) << made;
    EXPECT_FALSE(Contains(made, "new.")) << made;
    const std::string qprj = ReadFile(P("robot.qprj"));
    EXPECT_TRUE(Contains(qprj, "PRJSRCFILE001=util.c\r\nPRJVIEWFILE001=true\r\nPRJSRCFILECNT=2\r\n")) << qprj;
    if (c.OnDisk) {
      EXPECT_EQ(ReadFile(P("new.c")), c.OnDisk);
    } else {
      EXPECT_FALSE(FileExists(P("new.c")));
    }
  }
}

// A new tab only suggests its name: a file of that name on disk is another file.
TEST_F(CppDisk, AddFileOfTheNameANewTabSuggestsLoadsTheFileFromDisk) {
  MakeProject();
  const char* const kTheirs = "int helper(void) { return 7; }\n";
  WriteFile(P("new.c"), kTheirs);
  ASSERT_TRUE(form->Execute(acCppFileNew));
  Memo()->setText("int mine;\n");
  names = {P("new.c")};
  ASSERT_TRUE(form->Execute(acCppPrjAddFile));
  EXPECT_TRUE(names.empty()) << "the dialog was asked";
  ASSERT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c", "new.c", "new.c"}));
  EXPECT_EQ(Tabs()->currentIndex(), 3);
  EXPECT_EQ(Memo()->text().toStdString(), kTheirs);
  // The new tab is saved as another name; make builds both, and the disk's new.c as it was.
  names = {P("mine.c")};
  Make();
  EXPECT_TRUE(names.empty()) << "the new tab's save dialog was asked";
  EXPECT_TRUE(Built()) << Log();
  EXPECT_EQ(ReadFile(P("new.c")), kTheirs);
  EXPECT_EQ(ReadFile(P("mine.c")), "int mine;\n");
  const std::string qprj = ReadFile(P("robot.qprj"));
  EXPECT_TRUE(Contains(qprj, "PRJSRCFILE002=mine.c\r\nPRJVIEWFILE002=true\r\nPRJSRCFILE003=new.c\r\n")) << qprj;
}

// Make all's own save may name a new tab: make is given the name chosen, and a name it
// cannot take is refused before it runs.
TEST_F(CppDisk, MakeAllBuildsANewTabUnderTheNameItsSaveDialogGave) {
  struct TCase {
    const char* Name;
    const char* Picked;  // in the project folder
    bool Builds;
  };
  const TCase cases[] = {{"a good name", "mine.c", true}, {"a name make would run", "$(shell touch pwned).c", false}};
  const char* const kTheirs = "int main(void) { return 42; }\n";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    proj = std::string("p") + std::to_string(&c - cases);
    MakeProject();
    WriteFile(P("new.c"), kTheirs);
    ASSERT_TRUE(form->Execute(acCppFileNew));
    Memo()->setText("int mine;\n");
    names = {P(c.Picked)};
    const size_t logged = Log().size();
    Make();
    const std::string made = Log().substr(logged);
    EXPECT_TRUE(names.empty()) << "the new tab's save dialog was asked";
    EXPECT_EQ(ReadFile(P(c.Picked)), "int mine;\n");
    EXPECT_EQ(ReadFile(P("new.c")), kTheirs);
    EXPECT_EQ(Built(), c.Builds) << made;
    // The variables are told again once the save has named the tab.
    const size_t told = made.rfind("TF_SOURCE_FILES=");
    ASSERT_NE(told, std::string::npos) << made;
    EXPECT_EQ(made.substr(told, made.find("\r\n", told) - told),
              "TF_SOURCE_FILES=main.c util.c " + std::string(c.Picked));
    EXPECT_FALSE(Contains(made.substr(told), "new.")) << made;
    if (!c.Builds) {
      EXPECT_TRUE(LoggedIn(*form, "\r\nThe source file \"" + std::string(c.Picked) + "\" cannot be built", clRed)) << made;
      EXPECT_FALSE(FileExists(P("pwned")));
    }
    boxes.Push(mrNo);
  }
}

// ---- Save as onto a file that is open already ---------------------------------------------

TEST_F(CppDisk, SaveAsOntoAFileAnotherTabHoldsWritesNothingAndKeepsOneTab) {
  struct TCase {
    const char* Name;
    TActionId Action;
    bool FromNewTab;    // else from util.c's tab
    const char* Onto;   // relative to Dir
  };
  const TCase cases[] = {{"save as", acCppFileSaveAs, true, "/main.c"},
                         {"save of a new file", acCppFileSave, true, "/main.c"},
                         {"through a linked folder", acCppFileSaveAs, true, "link/main.c"},
                         {"a named file", acCppFileSaveAs, false, "/main.c"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    proj = std::string("p") + std::to_string(&c - cases);
    MakeProject();
    fs::remove(dir.File("link"));
    fs::create_directory_symlink(P(""), dir.File("link"));
    EditTab(0, kEdited);
    const char* const mine = "int mine;\n";
    if (c.FromNewTab) {
      ASSERT_TRUE(form->Execute(acCppFileNew));
      Memo()->setText(mine);
    } else {
      EditTab(1, mine);
    }
    const std::vector<std::string> before = TabCaptions();
    const std::string onto = c.Onto[0] == '/' ? P(c.Onto + 1) : dir.File(c.Onto);
    names = {onto};
    ASSERT_TRUE(form->Execute(c.Action));
    EXPECT_TRUE(names.empty()) << "the dialog was asked";
    EXPECT_EQ(ReadFile(P("main.c")), kMain) << Log();
    EXPECT_EQ(TabCaptions(), before);
    EXPECT_TRUE(Contains(Log(), "\r\nFile " + onto + " is open in the tab main.c: " + before.back() +
                                    " was not saved as it. Close that tab first or choose another name."))
        << Log();
    // Both texts are still there, and the tab that holds the file still builds its edit.
    EXPECT_EQ(Memo()->text().toStdString(), mine);
    EXPECT_TRUE(Memo()->isModified());
    Tabs()->setCurrentIndex(0);
    EXPECT_EQ(Memo()->text().toStdString(), kEdited);
    if (!c.FromNewTab) {
      EXPECT_EQ(ReadFile(P("util.c")), kUtil);
    }
    boxes.Push(mrNo);  // the next project drops both edits
    boxes.Push(mrNo);
  }
}

TEST_F(CppDisk, SaveAsOntoAListedFileWithoutATabTakesItsPlaceInTheProject) {
  struct TCase {
    const char* Name;
    TActionId Action;
    bool Loaded;  // a loaded file is no member until it takes util.c's place
  };
  const TCase cases[] = {{"save as of a new file", acCppFileSaveAs, false},
                         {"project save of a new file", acCppPrjSave, false},
                         {"save as of a loaded file", acCppFileSaveAs, true}};
  const char* const kUtil2 = "int util_second;\n";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    proj = std::string("p") + std::to_string(&c - cases);
    MakeProject();
    emit Tabs()->tabCloseRequested(1);  // util.c: listed, without a tab
    ASSERT_EQ(TabCaptions(), (std::vector<std::string>{"main.c"}));
    if (c.Loaded) {
      WriteFile(P("other.c"), kUtil2);
      names = {P("other.c")};
      ASSERT_TRUE(form->Execute(acCppFileLoad));
    } else {
      ASSERT_TRUE(form->Execute(acCppFileNew));
      Memo()->setText(kUtil2);
    }
    names = {P("util.c")};
    ASSERT_TRUE(form->Execute(c.Action));
    EXPECT_TRUE(names.empty()) << "the dialog was asked";
    EXPECT_EQ(ReadFile(P("util.c")), kUtil2) << Log();
    EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
    if (c.Action != acCppPrjSave) {
      ASSERT_TRUE(form->Execute(acCppPrjSave));
    }
    const std::string qprj = ReadFile(P("robot.qprj"));
    EXPECT_TRUE(Contains(qprj, "PRJSRCFILE000=main.c\r\nPRJVIEWFILE000=true\r\n"
                               "PRJSRCFILE001=util.c\r\nPRJVIEWFILE001=true\r\nPRJSRCFILECNT=2\r\n"))
        << qprj;
    // The tree's util.c is the tab's text.
    auto* tree = Child<QTreeWidget>(*form, "AdvTreeListProject");
    ASSERT_EQ(tree->topLevelItem(0)->childCount(), 2);
    Tabs()->setCurrentIndex(0);
    emit tree->itemDoubleClicked(tree->topLevelItem(0)->child(1), 0);
    EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
    EXPECT_EQ(Memo()->text().toStdString(), kUtil2);
    Make();
    EXPECT_TRUE(Built()) << Log();
    EXPECT_EQ(ReadFile(P("util.c")), kUtil2) << Log();
  }
}

TEST_F(CppDisk, SaveProjectAsOntoAnOpenSourceAsksForAnotherName) {
  MakeProject();
  const size_t asked = boxes.Asked().size();
  names = {P("main.c"), P("other.qprj")};
  ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  ASSERT_EQ(boxes.Asked().size(), asked + 1);
  EXPECT_EQ(boxes.Asked()[asked].Text, "File " + P("main.c") +
                                           " is open as the source main.c: the project is not saved over it. "
                                           "Choose another name.");
  EXPECT_EQ(ReadFile(P("main.c")), kMain);
  EXPECT_TRUE(Contains(ReadFile(P("other.qprj")), "PRJSRCFILE000=main.c\r\n"));
  // The next save of the tab finds its file as it wrote it.
  Tabs()->setCurrentIndex(0);
  ASSERT_TRUE(form->Execute(acCppFileSave));
  EXPECT_EQ(Memo()->text().toStdString(), kMain);
  EXPECT_EQ(ReadFile(P("main.c")), kMain) << Log();
}

}  // namespace
