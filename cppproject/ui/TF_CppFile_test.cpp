/*
 * Drives TCppFile through a real temporary folder, a test project with its memo and tab bar,
 * hooked file dialogs and queued message box replies, and checks naming, saving, loading, the
 * bytes kept across edits, and what a save does when the disk changed under the editor. Each test
 * gets a fresh fixture: SetUp opens the project in the temporary folder, so new files are named
 * there and the save dialog starts there. Answers must be queued before the call that asks, since
 * the dialog hook and TMessageAnswers hand them out in turn. The sink records every notification
 * and coloured line that the checks then look for.
 */
#include "TF_CppFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTest>
#include <deque>
#include <filesystem>

#include "AdvmASMS.h"
#include "TF_Application_testutil.h"
#include "TF_Colors.h"
#include "TF_CppFile_testutil.h"
#include "TestSupport_testutil.h"

namespace {

// The filter both dialogs must be given; it is the same text that TAdvCSharpMemoStyler::FileFilter
// returns, so the two change together.
constexpr const char* kCppFilter = "C files (*.c *.h);;C++ files (*.cpp *.hpp)";

// The full name as the interface reports it, converted from the wide string it fills.
std::string NameOf(IFileSystem* f) {
  WideString n;
  f->GetFileName(n.Out());
  return n.Utf8();
}

// The name relative to the project folder; a file in a subfolder keeps its subfolder, e.g.
// sub/util.c.
std::string RelativeOf(IFileSystem* f) {
  WideString n;
  f->GetRelativeFileName(n.Out());
  return n.Utf8();
}

// Members are destroyed in reverse order: answers first, which restores the previous dialog hook,
// then the project, then the folder, so the folder outlives every file that names it.
class CppFile : public ::testing::Test {
 protected:
  // Opening in the temporary folder makes it the folder that new files are named in (new.c,
  // new1.c, ...) and that the save dialog starts in.
  void SetUp() override { project->Open(dir.Path(), "robot.qprj"); }
  // Detaches whatever buffer the memo shows, so the memo never holds a source whose file the test
  // has released.
  void TearDown() override { project->Memo.ShowSource(nullptr); }
  // A file loaded from Relative, written with Bytes first.
  ComPtr<TCppFile> Loaded(const std::string& relative, const std::string& bytes) {
    // dir.Write returns the full path, which the load is given and which then becomes the file's
    // name.
    const std::string path = dir.Write(relative, bytes);
    ComPtr<TCppFile> f = NewTestFile(*project);
    // EXPECT rather than ASSERT because the helper returns a value: a failed load is reported and
    // the file is still handed back.
    EXPECT_EQ(f->LoadFromFile(WideString(path).Get()), 0) << path;
    return f;
  }
  // Return and "x" at the end of the first line, typed as the user would.
  void TypeAfterFirstLine(TCppFile& f) {
    TAdvMemo& memo = project->Memo;
    // The memo must show this file's buffer before any key is sent, since the keys reach the
    // buffer only through the memo.
    memo.ShowSource(f.GetMemoSource());
    memo.setCursorPosition(0, 0);
    memo.SendScintilla(QsciScintillaBase::SCI_LINEEND);
    // A typed Return rather than SetText, so that the editor itself chooses the line end, which
    // KeepsTheBytesItWasReadWith compares with typedEnd.
    QTest::keyClick(&memo, Qt::Key_Return);
    QTest::keyClicks(&memo, "x");
  }
  TTestSink& Sink() { return *project->Sink; }

  TTempDir dir;
  // Held through ComPtr so that QuerySaveLosesNothingUnasked can replace it with a fresh project
  // whose name counter starts over.
  ComPtr<TFileTestProject> project{new TFileTestProject};
  TFileAnswers answers;
};

TEST_F(CppFile, NewFileIsSavedThroughTheDialogOnceThenInPlace) {
  ComPtr<TCppFile> f = NewTestFile(*project);
  ComPtr<TCppFile> second = NewTestFile(*project);
  // The project's counter hands out new.c first and new1.c next.
  EXPECT_EQ(NameOf(f.Get()), dir.File("new.c"));
  EXPECT_EQ(NameOf(second.Get()), dir.File("new1.c"));
  EXPECT_TRUE(f->IsUnnamed());
  EXPECT_EQ(f->GetFileKind(), fkC);
  EXPECT_FALSE(f->IsExcluded());
  EXPECT_FALSE(f->IsInEditor());
  EXPECT_EQ(f->GetMemoSource()->Styler(), project->Module.CppStyler());
  // A new file without edits counts as saved, so nothing would ask about it.
  EXPECT_TRUE(f->IsSaved());

  f->GetMemoSource()->SetText("int main;\n");
  EXPECT_FALSE(f->IsSaved());
  // The only answer queued: a second dialog would find none left and be cancelled, which the
  // dialog count checked after the second save would show.
  answers.Names = {dir.File("main.c")};
  EXPECT_EQ(f->Save(), 0);
  ASSERT_EQ(answers.Dialogs.size(), 1u);
  EXPECT_EQ(answers.Dialogs[0].Kind, TFileDialog::fdSave);
  // The dialog starts in the project folder, with a trailing slash, and suggests the bare new
  // name.
  EXPECT_EQ(answers.Dialogs[0].InitialDir, dir.Path() + "/");
  EXPECT_EQ(answers.Dialogs[0].FileName, "new.c");
  EXPECT_EQ(answers.Dialogs[0].Filter, kCppFilter);
  EXPECT_EQ(ReadFileText(dir.File("main.c")), "int main;\n");
  EXPECT_EQ(NameOf(f.Get()), dir.File("main.c"));
  EXPECT_FALSE(f->IsUnnamed());
  EXPECT_TRUE(f->IsSaved());
  // Two notifications, in this order: the save under a new name, then that it came through the
  // dialog.
  EXPECT_EQ(Sink().Notified, (std::vector<int32_t>{pnSavedAs, pnSavedByDialog}));
  EXPECT_TRUE(Sink().Has("\r\nFile saved as " + dir.File("main.c"), clBlue));

  f->GetMemoSource()->SetText("int main(void);\n");
  EXPECT_EQ(f->Save(), 0);
  EXPECT_EQ(answers.Dialogs.size(), 1u);
  EXPECT_EQ(ReadFileText(dir.File("main.c")), "int main(void);\n");
  EXPECT_TRUE(Sink().Has("\r\nFile main.c saved.", clBlue));
}

TEST_F(CppFile, KeepsTheBytesItWasReadWith) {
  struct TCase {
    const char* what;
    std::string bytes;
    // For the mixed case the expected end is CR LF, the end of the first line, although the file
    // holds all three kinds.
    const char* typedEnd;  // what a typed Return writes
  } cases[] = {
      {"LF", "int a;\nint b;\n", "\n"},
      {"CR LF", "int a;\r\nint b;\r\n", "\r\n"},
      {"CR", "int a;\rint b;\r", "\r"},
      {"mixed", "int a;\r\nint b;\nint c;\r", "\r\n"},
      {"no end on the last line", "int a;\nint b;", "\n"},
      {"Windows-1252", "// Gr\xFC\xDF \x80\r\nchar c = '\xE9';\r\n", "\r\n"},
      {"UTF-8 with its mark", "\xEF\xBB\xBF// Gr\xC3\xBC\xC3\x9F\nint b;\n", "\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The same path in every round: Loaded rewrites keep.c with the case's bytes, so no round sees
    // the previous round's save.
    const std::string path = dir.File("keep.c");
    ComPtr<TCppFile> f = Loaded("keep.c", c.bytes);
    // An unedited save must give back the exact bytes: the line ends, a missing final end, the
    // code page and the UTF-8 mark.
    EXPECT_EQ(f->Save(), 0);
    EXPECT_EQ(ReadFileText(path), c.bytes);

    TypeAfterFirstLine(*f);
    EXPECT_FALSE(f->IsSaved());
    EXPECT_EQ(f->Save(), 0);
    // For the LF case, "int a;\nint b;\n", end is 6, so the expected file is "int a;" + "\n" + "x"
    // + "\nint b;\n". The search starts after a 3-byte mark when there is one.
    const size_t bom = c.bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    const size_t end = c.bytes.find_first_of("\r\n", bom);
    EXPECT_EQ(ReadFileText(path), c.bytes.substr(0, end) + c.typedEnd + "x" + c.bytes.substr(end));
    // Detaches the buffer before the next round replaces f and releases this file.
    project->Memo.ShowSource(nullptr);
  }
}

TEST_F(CppFile, Windows1252IsEditedAsTextAndBecomesUtf8OnlyForCharactersItLacks) {
  ComPtr<TCppFile> f = Loaded("old.c", "// Gr\xFC\xDF\r\n");
  // The buffer holds the text as UTF-8, while the format remembers that the file was in the code
  // page.
  EXPECT_EQ(f->GetMemoSource()->Text(), "// Gr\xC3\xBC\xC3\x9F\r\n");
  EXPECT_EQ(f->Format().Encoding, TTextEncoding::Windows1252);

  f->GetMemoSource()->SetText("// Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\r\n");  // the euro sign is in the code page
  // The euro sign exists in the code page, so the file is still written single-byte.
  EXPECT_EQ(f->Save(), 0);
  EXPECT_EQ(ReadFileText(dir.File("old.c")), "// Gr\xFC\xDF \x80\r\n");

  f->GetMemoSource()->SetText("// Gr\xC3\xBC\xC3\x9F \xE2\x86\x92\r\n");  // the arrow is not
  // The arrow has no byte in the code page, so the whole file is written as UTF-8, the format
  // switches to UTF-8, a navy notice says why, and the file still counts as saved.
  EXPECT_EQ(f->Save(), 0);
  EXPECT_EQ(ReadFileText(dir.File("old.c")), "// Gr\xC3\xBC\xC3\x9F \xE2\x86\x92\r\n");
  EXPECT_EQ(f->Format().Encoding, TTextEncoding::Utf8);
  EXPECT_TRUE(Sink().Has("old.c holds characters that Windows-1252 cannot write", clNavy));
  EXPECT_TRUE(f->IsSaved());
}

TEST_F(CppFile, SavesThroughALinkAndKeepsTheMode) {
  const std::string target = dir.Write("real/main.c", "int a;\n");
  // An unusual mode, so that a save which replaced the file with a default mode would be caught.
  ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
  // A relative link target is resolved from the link's folder, i.e. dir/real/main.c.
  std::filesystem::create_symlink("real/main.c", dir.File("main.c"));
  ComPtr<TCppFile> f = NewTestFile(*project);
  ASSERT_EQ(f->LoadFromFile(WideString(dir.File("main.c")).Get()), 0);
  // The file keeps the link's name, not the target's.
  EXPECT_EQ(NameOf(f.Get()), dir.File("main.c"));

  f->GetMemoSource()->SetText("int b;\n");
  EXPECT_EQ(f->Save(), 0);
  // After the save the link is still a link, the target holds the new text and its mode is
  // unchanged.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("main.c")));
  EXPECT_EQ(ReadFileText(target), "int b;\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(CppFile, QuerySaveLosesNothingUnasked) {
  struct TCase {
    const char* what;
    bool named;
    bool modified;
    std::deque<int> replies;
    // Each entry answers one dialog; an empty one is turned into Cancel by the fixture's hook.
    std::vector<std::string> dialog;  // relative to the folder; "" cancels
    HRESULT result;
    bool savedAfter;
    bool asked;
  } cases[] = {
      {"unmodified", true, false, {}, {}, 0, true, false},
      {"No", true, true, {mrNo}, {}, 0, false, true},
      {"Cancel", true, true, {mrCancel}, {}, 1, false, true},
      {"Yes", true, true, {mrYes}, {}, 0, true, true},
      {"Yes, the new file's dialog cancelled", false, true, {mrYes}, {""}, 1, false, true},
      {"Yes, the new file named", false, true, {mrYes}, {"named.c"}, 0, true, true},
      {"Yes, the save failed", false, true, {mrYes}, {"missing/folder/x.c"}, 1, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Named cases load main.c holding "old\n"; the others are new files, suggested as new.c.
    ComPtr<TCppFile> f = c.named ? Loaded("main.c", "old\n") : NewTestFile(*project);
    if (c.modified) f->GetMemoSource()->SetText("new\n");
    TMessageAnswers boxes(c.replies);
    answers.Names.clear();
    // Empty answers stay empty, so the hook cancels that dialog; others become full paths in the
    // folder.
    for (const std::string& n : c.dialog) answers.Names.push_back(n.empty() ? n : dir.File(n));
    // Clears the log so that Has sees only this case's lines.
    Sink().Log.clear();

    EXPECT_EQ(f->QuerySave(), c.result);
    EXPECT_EQ(f->IsSaved() != 0, c.savedAfter);
    ASSERT_EQ(boxes.Asked().size(), c.asked ? 1u : 0u);
    if (c.asked) {
      // The question names the file by its bare name.
      EXPECT_EQ(boxes.Asked()[0].Text, "Save changes of " + std::string(c.named ? "main.c" : "new.c") + "?");
      EXPECT_EQ(boxes.Asked()[0].Type, mtConfirmation);
      EXPECT_EQ(boxes.Asked()[0].Buttons, mbYesNoCancel);
    }
    if (c.named && c.modified) {
      EXPECT_EQ(ReadFileText(dir.File("main.c")), c.savedAfter ? "new\n" : "old\n");
    }
    // The chosen folder does not exist, so the write fails: a red line gives the reason, QuerySave
    // reports Cancel (1), and the file stays unnamed rather than taking the name it could not be
    // written under.
    if (std::string(c.what) == "Yes, the save failed") {
      EXPECT_TRUE(Sink().Has("\r\nFile " + dir.File("missing/folder/x.c") + " could not be saved: ", clRed));
      EXPECT_TRUE(f->IsUnnamed());
    }
    // A fresh project names the next new file "new.c" again.
    project->Memo.ShowSource(nullptr);
    // The file goes before its project, since the file's pointer to the project is not counted.
    f = nullptr;
    // A fresh project restarts the name counter, so the next new file is new.c again.
    project = ComPtr<TFileTestProject>(new TFileTestProject);
    project->Open(dir.Path(), "robot.qprj");
  }
}

TEST_F(CppFile, LoadingAsksFirstAndKeepsTheTextOnEveryRefusal) {
  ComPtr<TCppFile> f = Loaded("a.c", "int a;\n");
  const std::string other = dir.Write("b.c", "int b;\n");
  // A folder named like a source file, to give a name that exists but cannot be read.
  std::filesystem::create_directory(dir.File("folder.c"));
  f->GetMemoSource()->SetText("int edited;\n");

  // Cancel to the save question refuses the load before anything is read: text and name stay.
  TMessageAnswers boxes({mrCancel});
  EXPECT_EQ(f->LoadFromFile(WideString(other).Get()), 1);
  EXPECT_EQ(f->GetMemoSource()->Text(), "int edited;\n");
  EXPECT_EQ(NameOf(f.Get()), dir.File("a.c"));
  ASSERT_EQ(boxes.Asked().size(), 1u);
  EXPECT_EQ(boxes.Asked()[0].Text, "Save changes of a.c?");

  // A missing file is refused with a red line, and the edits stay.
  EXPECT_EQ(f->LoadFromFile(WideString(dir.File("gone.c")).Get()), 1);
  EXPECT_TRUE(Sink().Has("\r\nFile " + dir.File("gone.c") + " not found!", clRed));
  // No to the question lets the load go on, but the read fails, so the edits and the old name are
  // still kept.
  boxes.Push(mrNo);
  EXPECT_EQ(f->LoadFromFile(WideString(dir.File("folder.c")).Get()), 1);
  EXPECT_TRUE(Sink().Has("\r\nFile " + dir.File("folder.c") + " could not be read: ", clRed));
  EXPECT_EQ(f->GetMemoSource()->Text(), "int edited;\n");
  EXPECT_EQ(NameOf(f.Get()), dir.File("a.c"));

  // No name: the open dialog, starting at the file.
  answers.Names = {""};
  // A null name opens the open dialog, starting at the file's full name; the empty answer cancels
  // it.
  EXPECT_EQ(f->LoadFromFile(nullptr), 1);
  ASSERT_EQ(answers.Dialogs.size(), 1u);
  EXPECT_EQ(answers.Dialogs[0].Kind, TFileDialog::fdOpen);
  EXPECT_EQ(answers.Dialogs[0].FileName, dir.File("a.c"));
  EXPECT_EQ(answers.Dialogs[0].Filter, kCppFilter);

  answers.Names = {other};
  // The dialog picks b.c and No drops the edits, so the load takes b.c's text and name and the
  // file counts as saved.
  boxes.Push(mrNo);
  EXPECT_EQ(f->LoadFromFile(nullptr), 0);
  EXPECT_EQ(f->GetMemoSource()->Text(), "int b;\n");
  EXPECT_EQ(NameOf(f.Get()), other);
  EXPECT_TRUE(f->IsSaved());
}

TEST_F(CppFile, KindAndStylerFollowTheName) {
  ComPtr<TCppFile> f = NewTestFile(*project);
  // The buffer is shown, so the memo's lexer can be checked after each rename.
  project->Memo.ShowSource(f->GetMemoSource());
  const struct {
    const char* name;
    uint8_t kind;
    bool asm_;
  } cases[] = {{"boot.S", fkAsm, true}, {"x.C", fkC, false}, {"y.s", fkAsm, true},
               {"x.hpp", fkHpp, false}, {"notes.txt", fkOther, false}, {"z.cpp", fkCpp, false}};
  // The same file is saved under each name in turn: .S and .s give asm, .C gives C rather than
  // C++, and an unknown extension gives the C/C++ styler with kind fkOther.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(f->SaveAs(WideString(dir.File(c.name)).Get()), 0);
    EXPECT_EQ(f->GetFileKind(), c.kind);
    QsciLexer* want = c.asm_ ? static_cast<QsciLexer*>(project->Module.AsmStyler()) : project->Module.CppStyler();
    EXPECT_EQ(f->GetMemoSource()->Styler(), want);
    EXPECT_EQ(project->Memo.lexer(), want);  // the memo shows the change at once
    EXPECT_TRUE(f->IsSaved());
  }
}

TEST_F(CppFile, RelativeNamesAndFlags) {
  ComPtr<TCppFile> top = Loaded("main.c", "");
  ComPtr<TCppFile> sub = Loaded("sub/util.c", "");
  EXPECT_EQ(RelativeOf(top.Get()), "main.c");
  EXPECT_EQ(RelativeOf(sub.Get()), "sub/util.c");
  // A name given relative to the working folder is kept as a full path.
  sub->SetFileName(WideString("rel/x.c").Get());
  EXPECT_EQ(NameOf(sub.Get()), (std::filesystem::current_path() / "rel/x.c").string());

  // Only SetExcluded notifies: exactly one notification, and the position setters send none.
  Sink().Notified.clear();
  top->SetExcluded(1);
  EXPECT_TRUE(top->IsExcluded());
  EXPECT_EQ(Sink().Notified, std::vector<int32_t>{pnExcludedChanged});
  top->SetTopLine(7);
  top->SetCaretX(3);
  top->SetCaretY(9);
  EXPECT_EQ(top->GetTopLine(), 7);
  EXPECT_EQ(top->GetCaretX(), 3);
  EXPECT_EQ(top->GetCaretY(), 9);
  EXPECT_EQ(top->GetProject(), project.Get());

  sub->GetMemoSource()->SetText("int copied;\n");
  // The copy is one undoable edit: a single undo brings back the empty text and the saved state.
  top->CopyTextFrom(sub.Get());
  EXPECT_EQ(top->GetMemoSource()->Text(), "int copied;\n");
  EXPECT_FALSE(top->IsSaved());
  top->GetMemoSource()->Editor().undo();
  EXPECT_EQ(top->GetMemoSource()->Text(), "");
  EXPECT_TRUE(top->IsSaved());
}

TEST_F(CppFile, TheEditorHoldsTheTabAndTheFileClearsTheMemo) {
  ComPtr<TCppFile> f = Loaded("main.c", "int a;\n");
  // The editor owns the tab item, so the tab lives exactly as long as the editor.
  ComPtr<ISourceEditor> editor(new TCppSourceEditor(project->Tabs.AddItem("main.c")));
  f->SetEditor(editor.Get());
  EXPECT_TRUE(f->IsInEditor());
  ASSERT_EQ(project->Tabs.count(), 1);

  // A save under a new name retitles the tab with the bare name.
  ASSERT_EQ(f->SaveAs(WideString(dir.File("renamed.c")).Get()), 0);
  EXPECT_EQ(project->Tabs.tabText(0), "renamed.c");

  // The memo is shown with this buffer, so that releasing the file can be seen to empty and hide
  // it.
  project->Memo.show();
  project->Memo.ShowSource(f->GetMemoSource());
  editor = nullptr;
  f = nullptr;  // the last references: tab and buffer go
  EXPECT_EQ(project->Tabs.count(), 0);
  EXPECT_EQ(project->Memo.Source(), nullptr);
  EXPECT_FALSE(project->Memo.isVisible());
  EXPECT_EQ(project->Memo.length(), 0);

  ComPtr<TCppFile> g = NewTestFile(*project);
  // The temporary ComPtr is released at the end of the statement, leaving the file's reference as
  // the only one.
  g->SetEditor(ComPtr<ISourceEditor>(new TCppSourceEditor(project->Tabs.AddItem("new1.c"))).Get());
  // Dropping the editor drops its last reference, so the tab goes.
  g->SetEditor(nullptr);
  EXPECT_FALSE(g->IsInEditor());
  EXPECT_EQ(project->Tabs.count(), 0);
}

// Without a sink each call that would report still runs to its usual result.
TEST_F(CppFile, WithoutASinkNothingIsSentAndNothingFails) {
  project->Sink = nullptr;
  ComPtr<TCppFile> f = NewTestFile(*project);
  f->GetMemoSource()->SetText("x\n");
  EXPECT_EQ(f->SaveAs(WideString(dir.File("a.c")).Get()), 0);
  EXPECT_EQ(f->LoadFromFile(WideString(dir.File("gone.c")).Get()), 1);
  f->SetExcluded(1);
}

// Another program rewrites the file behind the tab (a different size, so that no clock
// has to tell) before the editor saves it.
TEST_F(CppFile, ASaveOverAFileChangedOnDiskTakesItOrAsks) {
  // EditedAfterASave checks that a save notes the disk anew, so the change made after it is still
  // found.
  enum TEdit { Unedited, Edited, EditedAfterASave };
  struct TCase {
    const char* Name;
    TEdit Edit;
    std::deque<int> Replies;  // to the overwrite question
    HRESULT Result;
    const char* Disk;  // the file afterwards
    const char* Text;  // the editor afterwards
    bool Modified;
    const char* Line;  // a line the sink got
    int32_t Colour;
  };
  // A different size from every text the editor writes, so that the change is found without
  // relying on file times.
  const char* const theirs = "int theirs; /* by another program */\n";
  const TCase cases[] = {
      {"unedited", Unedited, {}, 0, theirs, theirs, false,
       "\r\nmain.c changed on disk; the editor now shows the file's text.", clBlue},
      {"edited, Yes", Edited, {mrYes}, 0, "int mine;\n", "int mine;\n", false, "\r\nFile main.c saved.", clBlue},
      {"edited, No", Edited, {mrNo}, E_ABORT, theirs, "int mine;\n", true,
       "\r\nFile main.c changed on disk and was kept as it is: the editor's changes are not saved.", clRed},
      {"edited after a save, No", EditedAfterASave, {mrNo}, E_ABORT, theirs, "int mine;\n", true,
       "changed on disk and was kept as it is", clRed},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ComPtr<TCppFile> f = Loaded("main.c", "int a;\n");
    if (c.Edit == EditedAfterASave) {
      f->GetMemoSource()->SetText("int saved;\n");
      ASSERT_EQ(f->Save(), 0);
    }
    if (c.Edit != Unedited) f->GetMemoSource()->SetText("int mine;\n");
    // Another program's write, after the editor last read or saved the file.
    WriteFileText(dir.File("main.c"), theirs);
    Sink().Log.clear();
    TMessageAnswers boxes(c.Replies);
    EXPECT_EQ(f->Save(), c.Result);
    EXPECT_EQ(boxes.Asked().size(), c.Replies.size());
    if (!boxes.Asked().empty()) {
      EXPECT_EQ(boxes.Asked()[0].Text,
                "main.c changed on disk since the editor read or saved it.\r\nOverwrite it with the editor's text?");
      EXPECT_EQ(boxes.Asked()[0].Buttons, mbYesNo);
      // No is the default button, so Return keeps the other program's change.
      EXPECT_EQ(boxes.Asked()[0].DefaultButton, mbNo) << "Return keeps the other program's change";
    }
    EXPECT_EQ(ReadFileText(dir.File("main.c")), c.Disk);
    EXPECT_EQ(f->GetMemoSource()->Text(), c.Text);
    EXPECT_EQ(f->GetMemoSource()->Modified(), c.Modified);
    EXPECT_TRUE(Sink().Has(c.Line, c.Colour)) << Sink().All();
    // After a successful save the editor and the disk agree, so the next save finds no change,
    // asks nothing and leaves the bytes as they are.
    if (c.Result == 0) {
      // What the editor holds now is what the disk holds: the next save asks nothing.
      TMessageAnswers none;
      EXPECT_EQ(f->Save(), 0);
      EXPECT_TRUE(none.Asked().empty());
      EXPECT_EQ(ReadFileText(dir.File("main.c")), c.Disk);
    }
  }
}

TEST_F(CppFile, AFileTouchedButNotChangedIsSavedWithoutAWord) {
  ComPtr<TCppFile> f = Loaded("main.c", "int a;\n");
  f->GetMemoSource()->SetText("int mine;\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("main.c").c_str(), &st), 0);
  // Only the modification time moves, by five seconds; the bytes stay as read, so the save must
  // find no change and ask nothing.
  const timespec later[2] = {{st.st_mtim.tv_sec + 5, 0}, {st.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.File("main.c").c_str(), later, 0), 0);
  TMessageAnswers none;
  EXPECT_EQ(f->Save(), 0);
  EXPECT_TRUE(none.Asked().empty());
  EXPECT_EQ(ReadFileText(dir.File("main.c")), "int mine;\n");
}

TEST_F(CppFile, DroppedEditsGiveTheTextTheDiskHoldsNow) {
  ComPtr<TCppFile> f = Loaded("util.c", "int a;\n");
  f->GetMemoSource()->SetText("int mine;\n");
  // The disk changes under the edits before they are dropped, so the text taken is the disk's
  // newest, not the one first read.
  WriteFileText(dir.File("util.c"), "int newer_on_disk;\n");
  f->DropEdits();
  EXPECT_EQ(f->GetMemoSource()->Text(), "int newer_on_disk;\n");
  EXPECT_TRUE(f->IsSaved());
  // Taken as read: a save afterwards asks nothing and keeps the bytes.
  TMessageAnswers none;
  // The dropped-to text is noted as read, so the save finds no change and writes the same bytes.
  EXPECT_EQ(f->Save(), 0);
  EXPECT_TRUE(none.Asked().empty());
  EXPECT_EQ(ReadFileText(dir.File("util.c")), "int newer_on_disk;\n");
  // Nothing on disk to go back to: nothing is left.
  ComPtr<TCppFile> unnamed = NewTestFile(*project);
  unnamed->GetMemoSource()->SetText("int scratch;\n");
  // A file never read or written has nothing on disk to go back to, so its text becomes empty.
  unnamed->DropEdits();
  EXPECT_EQ(unnamed->GetMemoSource()->Text(), "");
  EXPECT_TRUE(unnamed->IsSaved());
  EXPECT_FALSE(f->GoneFromDisk());
  std::filesystem::remove(dir.File("util.c"));
  // GoneFromDisk is true only for a file read or written here whose file then disappeared; the
  // never-saved file stays false.
  EXPECT_TRUE(f->GoneFromDisk());
  EXPECT_FALSE(unnamed->GoneFromDisk()) << "never on disk";
}

TEST(NewCppFile, WantsAProjectWithItsDataModule) {
  // A non-null value, so the check below shows that the failure path nulls the out pointer.
  IFileSystem* f = reinterpret_cast<IFileSystem*>(1);
  EXPECT_EQ(NewCppFile(nullptr, &f), E_INVALIDARG);
  EXPECT_EQ(f, nullptr);
  ComPtr<TTestProject> bare(new TTestProject);
  // A project without a data module is refused as well.
  EXPECT_EQ(NewCppFile(bare.Get(), &f), E_INVALIDARG);
  ComPtr<TFileTestProject> project(new TFileTestProject);
  ComPtr<IFileSystem> made;
  EXPECT_EQ(NewCppFile(project.Get(), made.Put()), S_OK);
  // Querying for the same interface returns the same object.
  EXPECT_EQ(ComPtr<IFileSystem>::QueryFrom(made.Get()).Get(), made.Get());
}

}  // namespace
