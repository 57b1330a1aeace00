// The C/C++ view on the real window: the template, the close question, the jumps, the
// search, the editor, the tabs, recent projects and printing.
#include "TF_FormMain_Cpp_testutil.h"

#include <Qsci/qsciscintilla.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolTip>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "AdvTabSet.h"
#include "FileUtil.h"
#include "TF_Application_testutil.h"
#include "TF_Dialogs.h"
#include "TF_FormSearch.h"
#include "TF_StatusLog.h"
#include "uCppProjectFile.h"

namespace {

// The form starts in the C/C++ view with one tab made from the template. SCI_DOCUMENTEND moves the
// caret to the end first, so the typed "x" must land after the last character.
TEST_F(CppView, ANewUserMeetsAnEditableSourceFromTheTemplate) {
  ASSERT_EQ(form->ViewMode(), vmCpp + 1);
  ASSERT_EQ(Tabs()->count(), 1);
  EXPECT_TRUE(Memo()->isVisible());
  EXPECT_FALSE(Memo()->isReadOnly());
  EXPECT_TRUE(Contains(Memo()->text().toStdString(), "main")) << Memo()->text().toStdString();
  Memo()->SendScintilla(QsciScintilla::SCI_DOCUMENTEND);
  QTest::keyClicks(Memo(), "x");
  EXPECT_TRUE(Memo()->text().endsWith("x"));
  // Each of these actions must already be enabled with only the template open. The stream message
  // names any action that is not.
  for (TActionId id : {acCppFileNew, acCppFileNewTemplate, acCppFileLoad, acCppFileSave, acCppFileSaveAs, acCppPrjNew,
                       acCppPrjOpen, acCppPrjSaveAs, acCppPrjClose, acCppCplMake, acCppSearch, acCppGotoLn, acCppConfig,
                       acEditUndo})
    EXPECT_TRUE(form->Action(id)->isEnabled()) << ActionName(id);
  // Without an open project there is nothing to clean or to save under its name.
  EXPECT_FALSE(form->Action(acCppCplClean)->isEnabled());
  EXPECT_FALSE(form->Action(acCppPrjSave)->isEnabled());
  // The title carries the default project name even though nothing has been saved yet.
  EXPECT_TRUE(Contains(form->windowTitle().toStdString(), " [Project1.qprj]")) << form->windowTitle().toStdString();
  // Make all without a saved project says so.
  ASSERT_TRUE(form->Execute(acCppCplMake));
  // Execute returns true even though Make cannot run. The refusal shows only as the hint box
  // recorded in boxes.
  ASSERT_FALSE(boxes->Asked().empty());
  EXPECT_EQ(boxes->Asked().back().Text,
            "Save the project first to use MAKE!\r\nSave it with \"Save project as...\" or open one with "
            "\"Open project...\", then \"Make all\".");
  EXPECT_EQ(boxes->Asked().back().Title, "Hint");
}

// Each close() answers the box with the next reply pushed on boxes and each file dialog with the
// next name pushed on files. Their order must match the order in which the form asks.
TEST_F(CppView, CloseAsksForModifiedFilesAndGoesOnOnlyWhenNothingIsLost) {
  Memo()->append("int changed;\n");
  // Cancel, and a Yes whose save dialog is cancelled, keep the window.
  boxes->Push(mrCancel);
  // With Cancel, close() returns false and exactly one question has been asked: the one about the
  // unsaved project.
  EXPECT_FALSE(form->close());
  ASSERT_EQ(boxes->Asked().size(), 1u);
  EXPECT_EQ(boxes->Asked()[0].Text, "Save Project Project1.qprj?");
  boxes->Push(mrYes);
  // An empty name stands for a cancelled save dialog. The close is then abandoned even though Yes
  // was chosen.
  files.Push("");  // the project's save dialog: Cancel
  EXPECT_FALSE(form->close());
  // Yes with names for the project and its file: saved, then closed.
  boxes->Push(mrYes);
  files.Push(dir / "p.qprj");
  files.Push(dir / "main.c");
  // The project's name is asked first and the source file's name second. Only once both are saved
  // does close() return true.
  EXPECT_TRUE(form->close());
  EXPECT_TRUE(Contains(ReadFile(dir / "main.c"), "int changed;"));
  EXPECT_TRUE(FileExists(dir / "p.qprj"));
}

TEST_F(CppView, CloseWithNoLosesTheEditOnlyWhenAsked) {
  Memo()->append("int changed;\n");
  boxes->Push(mrNo);
  EXPECT_TRUE(form->close());
  // No discards the edit without any further dialog. The one question is the only box shown.
  EXPECT_EQ(boxes->Asked().size(), 1u);
}

TEST_F(CppView, TheJumpOpensTheNamedFileAtItsLineAndMarksIt) {
  WriteFile(dir / "other.c", "int a;\nint b;   \nint c;\n");
  TStatusLog* log = Child<TStatusLog>(*form, "memoStatus");
  // The leading "\r\n" starts the message on a fresh log line. The trailing one leaves an empty
  // last line, so the message sits at LineCount() - 2.
  form->AddStatusText("\r\n" + (dir / "other.c") + ":2: warning: unused b\r\n", 0);
  const int warning = log->LineCount() - 2;
  emit log->LineDoubleClicked(warning);
  EXPECT_EQ(TabCaptions().back(), "other.c");
  EXPECT_EQ(CaretLine(), 1);
  EXPECT_EQ(Marked(1), 1);
  EXPECT_EQ(Marked(0), 0);
  // The mark ends where the line's text does.
  EXPECT_EQ(Memo()->SendScintilla(QsciScintilla::SCI_INDICATOREND, 9, static_cast<long>(Memo()->positionFromLineIndex(1, 0))),
            Memo()->positionFromLineIndex(1, 6));
  // A line number past the end lands on the last line (the empty one after the last
  // line end).
  form->AddStatusText(dir / "other.c" + ":99: error: far\r\n", 0);
  emit log->LineDoubleClicked(log->LineCount() - 2);
  EXPECT_EQ(CaretLine(), Memo()->lines() - 1);
  EXPECT_EQ(Tabs()->count(), 2) << "the open file is reused";
  // A file that is not there: the red line.
  form->AddStatusText("gone.c:3: error: x\r\n", 0);
  // A name without a directory is resolved against home.DataDir(). Because that file does not
  // exist, the log gets the not-found line instead of a tab opening.
  emit log->LineDoubleClicked(log->LineCount() - 2);
  EXPECT_TRUE(Contains(LogOf(*form), "File " + home.DataDir() + "/gone.c not found!")) << LogOf(*form);
}

// Names that differ in case only are two files: the error goes to the one it names.
TEST_F(CppView, TheJumpGoesToTheFileNamedNotToOneWhoseNameDiffersInCase) {
  WriteFile(dir / "inc/util.h", "int lower;\n");
  WriteFile(dir / "inc/Util.h", "int upper1;\nint upper2;\n");
  // util.h is opened first, so a jump that matched names without regard to case would wrongly
  // reuse its tab.
  files.Push(dir / "inc/util.h");
  ASSERT_TRUE(form->Execute(acCppFileLoad));
  ASSERT_EQ(TabCaptions().back(), "util.h");
  const size_t tabs = TabCaptions().size();
  TStatusLog* log = Child<TStatusLog>(*form, "memoStatus");
  form->AddStatusText("\r\n" + (dir / "inc/Util.h") + ":2: error: x\r\n", 0);
  emit log->LineDoubleClicked(log->LineCount() - 2);
  // A new tab opening, with Util.h's two lines in it, proves the jump did not land on the already
  // open util.h.
  EXPECT_EQ(TabCaptions().size(), tabs + 1);
  EXPECT_EQ(TabCaptions().back(), "Util.h");
  EXPECT_EQ(Memo()->text().toStdString(), "int upper1;\nint upper2;\n");
  EXPECT_EQ(Marked(1), 1);
}

TEST_F(CppView, TheStatusBarNamesTheFileJustLoaded) {
  WriteFile(dir / "loaded.c", "int loaded;\n");
  files.Push(dir / "loaded.c");
  ASSERT_TRUE(form->Execute(acCppFileLoad));
  ASSERT_EQ(TabCaptions().back(), "loaded.c");
  // The status panel is expected to show the full path of the loaded file, not just the caption
  // shown on the tab.
  const std::string panel = Child<QLabel>(*form, "StatusPanel1")->text().toStdString();
  EXPECT_TRUE(Contains(panel, dir / "loaded.c")) << panel;
}

TEST_F(CppView, ATabDroppedOnTheTreeAddsItsFileAndOtherDragsAreRefused) {
  WriteFile(dir / "other.c", "int a;\n");
  TStatusLog* log = Child<TStatusLog>(*form, "memoStatus");
  // The jump opens other.c as a tab without adding it to the project tree. That gives a tab whose
  // file is not yet listed.
  form->AddStatusText("\r\n" + (dir / "other.c") + ":1: error: x\r\n", 0);
  emit log->LineDoubleClicked(log->LineCount() - 2);
  ASSERT_EQ(TabCaptions().back(), "other.c");
  auto listed = [&] {
    const std::vector<std::string> f = TreeFiles();
    return std::find(f.begin(), f.end(), "other.c") != f.end();
  };
  ASSERT_FALSE(listed());
  QWidget* target = Tree()->viewport();
  const QPoint at = target->rect().center();
  // The drop is sent only when the drag-enter was accepted, as a real drag would be. The lambda
  // deletes the mime data and reports whether the enter was accepted.
  auto drop = [&](QMimeData* data) {
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    if (enter.isAccepted()) QApplication::sendEvent(target, &dropped);
    delete data;
    return enter.isAccepted();
  };
  // Text dragged from elsewhere, and a tab bar that is gone, are not taken.
  auto* text = new QMimeData;
  text->setText("other.c");
  EXPECT_FALSE(drop(text));
  QMimeData* stale = nullptr;
  {
    TAdvTabSet gone;
    stale = gone.NewDragData();
  }
  EXPECT_FALSE(drop(stale));
  EXPECT_FALSE(listed());
  // Only drag data made by the live tab bar is taken, and it adds the current tab's file to the
  // tree.
  EXPECT_TRUE(drop(Tabs()->NewDragData()));
  EXPECT_TRUE(listed());
  // The second column holds the full path and takes the room the first one leaves,
  // also after the window changed its size.
  QTreeWidgetItem* root = Tree()->topLevelItem(0);
  QTreeWidgetItem* other = nullptr;
  for (int i = 0; i < root->childCount(); ++i)
    if (root->child(i)->text(0) == "other.c") other = root->child(i);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->text(1).toStdString(), dir / "other.c");
  // The width is checked at two window widths. After each resize, the two columns together must
  // fill the viewport exactly.
  for (int width : {1024, 700}) {
    form->resize(width, 600);
    QApplication::processEvents();
    EXPECT_FALSE(Tree()->isColumnHidden(1));
    EXPECT_EQ(Tree()->columnWidth(0) + Tree()->columnWidth(1), Tree()->viewport()->width()) << width;
  }
}

TEST_F(CppView, SearchBarGotoLineAndReplace) {
  Memo()->setText("alpha\nbeta\nAlpha beta\n");
  Memo()->setCursorPosition(0, 0);
  ASSERT_TRUE(form->Execute(acCppSearch));
  auto* bar = form->findChild<QWidget*>("pnlSearchCppSrc");
  auto* combo = form->findChild<QComboBox*>("cbSearchText");
  ASSERT_TRUE(bar->isVisible());
  combo->setEditText("alpha");
  auto click = [&](const char* name) { form->findChild<QPushButton*>(name)->click(); };
  auto selectedLine = [&] {
    int l1 = -1, i1 = 0, l2 = 0, i2 = 0;
    Memo()->getSelection(&l1, &i1, &l2, &i2);
    return l1;
  };
  click("btSearchNext");
  EXPECT_EQ(selectedLine(), 0);
  ASSERT_TRUE(form->Execute(acCppSearchNext));
  EXPECT_EQ(selectedLine(), 2) << "case is ignored unless asked for";
  const size_t before = boxes->Asked().size();
  click("btSearchNext");
  ASSERT_EQ(boxes->Asked().size(), before + 1);
  EXPECT_EQ(boxes->Asked().back().Text, "Finished searching the document.\r\nThere is no further match of \"alpha\".")
      << "two were found";
  click("btSearchPrev");
  EXPECT_EQ(selectedLine(), 0);
  form->findChild<QCheckBox*>("cbCaseSensitive")->setChecked(true);
  combo->setEditText("Alpha");
  click("btRestartSearch");
  EXPECT_EQ(selectedLine(), 2);
  // A text the document does not hold, as the options match it, is not found.
  for (const char* absent : {"ALPHA", "zeta"}) {
    combo->setEditText(absent);
    click("btRestartSearch");
    EXPECT_EQ(boxes->Asked().back().Text,
              "Finished searching the document.\r\nThe search item \"" + std::string(absent) + "\" was not found.");
  }
  // Escape in the combo's line edit hides the search bar.
  QTest::keyClick(combo->lineEdit(), Qt::Key_Escape);
  EXPECT_FALSE(bar->isVisible());

  // Goto line: a number goes there, clamped to the text; anything else is ignored.
  auto gotoLine = [&](const QString& text) {
    // TModalWatch handles the modal input dialog that the action opens, filling in the text and
    // accepting it so Execute can return.
    TModalWatch watch([&](QWidget* m) {
      auto* d = qobject_cast<QInputDialog*>(m);
      ASSERT_TRUE(d);
      d->setTextValue(text);
      d->accept();
    });
    ASSERT_TRUE(form->Execute(acCppGotoLn));
  };
  gotoLine("2");
  EXPECT_EQ(CaretLine(), 1);
  gotoLine("two");
  EXPECT_EQ(CaretLine(), 1);
  gotoLine("500");
  EXPECT_EQ(CaretLine(), Memo()->lines() - 1);

  // Replace every "beta"; the dialog offers the last texts the next time.
  auto replace = [&](const char* find, const char* with, std::string* offered) {
    TModalWatch watch([&](QWidget* m) {
      auto* d = qobject_cast<TTextSearchDialog*>(m);
      ASSERT_TRUE(d);
      if (offered) *offered = d->SearchText() + "|" + d->cbReplaceText()->currentText().toStdString();
      d->SetSearchText(find);
      d->cbReplaceText()->setEditText(with);
      // Searching from the cursor is turned off, so each replace covers the whole document and not
      // just the text after the caret.
      d->cbSearchFromCursor()->setChecked(false);
      d->accept();
    });
    ASSERT_TRUE(form->Execute(acCppReplace));
  };
  Memo()->setCursorPosition(0, 0);
  replace("beta", "gamma", nullptr);
  EXPECT_EQ(Memo()->text().toStdString(), "alpha\ngamma\nAlpha gamma\n");
  std::string offered;
  // With no selection, the dialog is expected to fill in the previous search and replace texts.
  // The watch records them before overwriting them.
  Memo()->setCursorPosition(0, 0);  // no selection: the last texts are offered
  replace("zeta", "x", &offered);
  EXPECT_EQ(offered, "beta|gamma");
  // The second replace looks for "zeta", which is not in the text, so it ends with the "Text not
  // found" box.
  EXPECT_EQ(boxes->Asked().back().Text, "Text not found");
}

// ---------------------------------------------------------------------------------------
// The source editor's own behaviour

TEST_F(CppView, CtrlSpaceCompletesTheStylersEntriesAndABracketHintsTheirParameters) {
  // SCI_AUTOCGETCURRENTTEXT copies the highlighted list entry into the zero-filled buffer, so the
  // string ends at the entry's end.
  auto current = [&] {
    char item[64] = {};
    Memo()->SendScintilla(QsciScintilla::SCI_AUTOCGETCURRENTTEXT, 0UL, item);
    return std::string(item);
  };
  // The editor where the user sees it: on the screen.
  form->move(0, 0);
  // Ninety per cent of the available screen size keeps the whole window, and so the caret, on the
  // primary screen.
  form->resize(QGuiApplication::primaryScreen()->availableGeometry().size() * 0.9);
  QApplication::processEvents();
  Memo()->setText("");
  QTest::keyClicks(Memo(), "te");
  QTest::keyClick(Memo(), Qt::Key_Space, Qt::ControlModifier);
  ASSERT_TRUE(Memo()->isListActive());
  // After "te", Ctrl+Space lists the styler's entries. test1 comes first and Down moves to test2.
  // Return inserts the whole word, replacing the typed prefix.
  EXPECT_EQ(current(), "test1");
  QTest::keyClick(Memo(), Qt::Key_Down);
  EXPECT_EQ(current(), "test2");
  QTest::keyClick(Memo(), Qt::Key_Return);
  EXPECT_FALSE(Memo()->isListActive());
  EXPECT_EQ(Memo()->text().toStdString(), "test2");
  // The hint opens with the bracket and closes with its end.
  QTest::keyClicks(Memo(), "(");
  EXPECT_TRUE(Memo()->isCallTipActive());
  QTest::keyClicks(Memo(), "x, y)");
  EXPECT_FALSE(Memo()->isCallTipActive());
  // A name that is no entry gets neither.
  QTest::keyClick(Memo(), Qt::Key_Return);
  QTest::keyClicks(Memo(), "foo(");
  EXPECT_FALSE(Memo()->isCallTipActive());
  // "foo" matches no entry, so neither the call tip nor the completion list appears.
  QTest::keyClick(Memo(), Qt::Key_Space, Qt::ControlModifier);
  EXPECT_FALSE(Memo()->isListActive());

  // With the caret beyond every screen (a window pulled partly off it) the list and the
  // hint stay closed, and the program goes on.
  form->move(QGuiApplication::primaryScreen()->virtualGeometry().right() - 10, 0);
  QApplication::processEvents();
  ASSERT_FALSE(Memo()->CaretOnScreen());
  QTest::keyClick(Memo(), Qt::Key_Return);
  QTest::keyClicks(Memo(), "te");
  QTest::keyClick(Memo(), Qt::Key_Space, Qt::ControlModifier);
  EXPECT_FALSE(Memo()->isListActive());
  QTest::keyClicks(Memo(), "st1(");
  EXPECT_FALSE(Memo()->isCallTipActive());
  // Even with no list or tip shown, the typed keys still reach the text.
  EXPECT_TRUE(Memo()->text().endsWith("test1("));
}

// The first word of each line above starts at the columns the tab jumps to. In "int   main
// (void)" those are 0, 6 and 12, so from column 0 one tab reaches 6 and two reach 12.
TEST_F(CppView, SmartTabsGoUnderTheNextWordOfTheLineAbove) {
  struct TCase {
    const char* text;  // the caret at the end
    int tabs;
    const char* after;
  } cases[] = {
      {"int   main  (void)\n", 1, "int   main  (void)\n      "},
      {"int   main  (void)\n", 2, "int   main  (void)\n            "},
      // Past the last word the tab is an ordinary tab.
      {"ab cd\nabcdef", 1, "ab cd\nabcdef\t"},
      // Blank lines in between say nothing; from inside a word to the next one.
      {"    if (x)\n\n   ", 1, "    if (x)\n\n    "},
      {"    if (x)\n\n     ", 1, "    if (x)\n\n       "},
      {"", 1, "\t"},
  };
  // Every case starts with the caret at the end of its text. The caret must end at the end of the
  // document after the tabs.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    Memo()->setText(c.text);
    Memo()->SendScintilla(QsciScintilla::SCI_DOCUMENTEND);
    for (int i = 0; i < c.tabs; ++i) QTest::keyClick(Memo(), Qt::Key_Tab);
    EXPECT_EQ(Memo()->text().toStdString(), c.after);
    EXPECT_EQ(Memo()->SendScintilla(QsciScintilla::SCI_GETCURRENTPOS), Memo()->length()) << "the caret follows";
  }
}

TEST_F(CppView, SavingTrimsTheTrailingBlanksOfTheLinesEditedOnly) {
  const std::string file = dir / "kept.c";
  WriteFile(file, "int old;   \nint b;\n");
  files.Push(file);
  ASSERT_TRUE(form->Execute(acCppFileLoad));
  ASSERT_EQ(TabCaptions().back(), "kept.c");
  // Column 6 is the end of "int b;". The blanks typed there, and the ones after "int c;", are on
  // edited lines, so saving strips them.
  Memo()->setCursorPosition(1, 6);
  QTest::keyClicks(Memo(), "   ");
  QTest::keyClick(Memo(), Qt::Key_Return);
  QTest::keyClicks(Memo(), "int c;   ");
  ASSERT_TRUE(form->Execute(acCppFileSave));
  EXPECT_EQ(ReadFile(file), "int old;   \nint b;\nint c;\n") << "the untouched line keeps its blanks";
  EXPECT_EQ(Memo()->text().toStdString(), "int old;   \nint b;\nint c;\n") << "the editor shows what was saved";
}

TEST_F(CppView, TheTabsHintTheFullFileNameShortenedInTheMiddle) {
  // A 60-character and a 30-character directory make longName longer than the 80-character limit
  // checked below.
  const std::string longDir = dir / (std::string(60, 'f') + "/" + std::string(30, 'g'));
  fs::create_directories(longDir);
  const std::string shortName = dir / "short.c", longName = longDir + "/long.c";
  WriteFile(shortName, "int s;\n");
  WriteFile(longName, "int l;\n");
  for (const std::string& name : {shortName, longName}) {
    files.Push(name);
    ASSERT_TRUE(form->Execute(acCppFileLoad));
  }
  ASSERT_GT(longName.size(), 80u);
  ASSERT_EQ(TabCaptions().back(), "long.c") << LogOf(*form);
  auto hintOver = [&](int tab) {
    // Any tooltip left from an earlier hover is hidden first, so a tooltip read afterwards can
    // only come from this event.
    QToolTip::hideText();
    const QPoint at = Tabs()->tabRect(tab).center();
    QHelpEvent hover(QEvent::ToolTip, at, Tabs()->mapToGlobal(at));
    QApplication::sendEvent(Tabs(), &hover);
    return QToolTip::isVisible() ? QToolTip::text().toStdString() : std::string("(no hint)");
  };
  const int count = Tabs()->count();
  EXPECT_EQ(hintOver(count - 2), shortName);
  // Shortened to 80 the program's way: head, three dots, tail.
  EXPECT_EQ(hintOver(count - 1), longName.substr(0, 38) + "..." + longName.substr(longName.size() - 40));
  // Saved under another name, the tab hints that.
  Tabs()->setCurrentIndex(count - 2);
  files.Push(dir / "renamed.c");
  ASSERT_TRUE(form->Execute(acCppFileSaveAs));
  EXPECT_EQ(hintOver(count - 2), dir / "renamed.c");
}

TEST_F(CppView, UndoAndRedoWorkOnTheShownFileAndFollowIt) {
  Memo()->setText("");
  Memo()->setModified(false);
  WriteFile(dir / "other.c", "int other;\n");
  // The lambda reports "U" or "-" for Undo and "R" or "-" for Redo, giving one string to compare.
  auto enabled = [&] {
    return std::string(form->Action(acEditUndo)->isEnabled() ? "U" : "-") +
           (form->Action(acEditRedo)->isEnabled() ? "R" : "-");
  };
  const int first = Tabs()->currentIndex();
  QTest::keyClicks(Memo(), "int typed;");
  EXPECT_EQ(enabled(), "U-");
  // Undo removes all of "int typed;" in one step, leaving an empty text, and then only Redo is
  // enabled.
  ASSERT_TRUE(form->Execute(acEditUndo));
  EXPECT_EQ(Memo()->text().toStdString(), "");
  EXPECT_EQ(enabled(), "-R");
  ASSERT_TRUE(form->Execute(acEditRedo));
  EXPECT_EQ(Memo()->text().toStdString(), "int typed;");
  EXPECT_EQ(enabled(), "U-");
  // A file just loaded has nothing to undo; back on the first, its history is there.
  files.Push(dir / "other.c");
  ASSERT_TRUE(form->Execute(acCppFileLoad));
  // A freshly loaded file brings no undo history. Execute returns false here because the disabled
  // Undo action does not run.
  EXPECT_EQ(enabled(), "--");
  EXPECT_FALSE(form->Execute(acEditUndo)) << "a disabled action does not run";
  EXPECT_EQ(Memo()->text().toStdString(), "int other;\n");
  // Going back to the first tab brings back its own undo history, so Undo is enabled again and
  // empties it.
  Tabs()->setCurrentIndex(first);
  EXPECT_EQ(enabled(), "U-");
  ASSERT_TRUE(form->Execute(acEditUndo));
  EXPECT_EQ(Memo()->text().toStdString(), "");
}

TEST_F(CppView, ADoubleClickOnAnErrorLineOfTheLogJumpsThereInTheCppViewOnly) {
  WriteFile(dir / "clicked.c", "int a;\nint b;\nint c;\n");
  TStatusLog* log = Child<TStatusLog>(*form, "memoStatus");
  // The text after the message keeps the message off the last line. The message sits at
  // LineCount() - 2, as in the other jump tests.
  form->AddStatusText("\r\n" + (dir / "clicked.c") + ":3: error: c\r\nnext line", 0);
  const int line = log->LineCount() - 2;
  // Where the line is on screen, as the user sees it.
  auto doubleClick = [&] {
    // The click point is 4 pixels to the right of the caret rectangle's centre at the start of the
    // line, so it falls on the line's text.
    QTextCursor at(log->document()->findBlockByNumber(line));
    log->setTextCursor(at);
    log->ensureCursorVisible();
    QTest::mouseDClick(log->viewport(), Qt::LeftButton, Qt::NoModifier, log->cursorRect(at).center() + QPoint(4, 0));
  };
  ASSERT_TRUE(form->Execute(acTestTarvoDtTerm));
  doubleClick();
  EXPECT_FALSE(Contains(Memo()->text().toStdString(), "int c;")) << "not in the terminal view";
  ASSERT_TRUE(form->Execute(acCppEdit));
  doubleClick();
  EXPECT_EQ(TabCaptions().back(), "clicked.c");
  EXPECT_EQ(CaretLine(), 2);
  EXPECT_EQ(Marked(2), 1);
  // Besides jumping, the double-click also selects the whole message line in the log.
  EXPECT_EQ(log->textCursor().selectedText().toStdString(), dir / "clicked.c" + ":3: error: c")
      << "the message line is selected";
}

TEST_F(CppView, RecentProjectsAreListedNewestFirstAndOpenWhenChosen) {
  // Each save runs New project and a new file, then Save As with two names from files: the
  // project's first and the source file's second.
  auto save = [&](const std::string& folder, const std::string& name, const std::string& source) {
    fs::create_directories(dir / folder);
    ASSERT_TRUE(form->Execute(acCppPrjNew));
    NewFile("int " + source + ";\n");
    files.Push(dir / (folder + "/" + name));
    files.Push(dir / (folder + "/" + source + ".c"));
    ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  };
  // The separator and the recent entries stay hidden until a project has been saved.
  EXPECT_FALSE(form->RecentSeparator()->isVisible());
  save("R&D", "first.qprj", "a");
  const std::string longFolder = "a folder whose name makes the path longer than sixty characters";
  save(longFolder, "second.qprj", "b");
  const std::string first = dir / "R&D/first.qprj", second = dir / (longFolder + "/second.qprj");
  EXPECT_TRUE(form->RecentSeparator()->isVisible());
  EXPECT_TRUE(form->RecentEntry(0)->isVisible());
  EXPECT_TRUE(form->RecentEntry(1)->isVisible());
  // Two saved projects fill entries 0 and 1, and entries 2 and 3 stay hidden.
  EXPECT_FALSE(form->RecentEntry(2)->isVisible());
  EXPECT_FALSE(form->RecentEntry(3)->isVisible());
  // The newest first; a long name loses its middle, the hint holds it whole.
  const QString caption = form->RecentEntry(0)->text();
  ASSERT_GT(second.size(), 60u);
  // A path longer than 60 characters is shown as its first 28 characters, "...", and its last 30.
  // The tooltip holds the full path.
  EXPECT_EQ(caption.toStdString(), second.substr(0, 28) + "..." + second.substr(second.size() - 30));
  EXPECT_EQ(form->RecentEntry(0)->toolTip().toStdString(), second);
  // A short name is shown as it is: an ampersand in it is no shortcut mark.
  ASSERT_LE(first.size(), 60u);
  // iconText gives the label with shortcut marks removed, so it matches the raw path only if the
  // "&" in "R&D" was kept as text.
  EXPECT_EQ(form->RecentEntry(1)->iconText().toStdString(), first);
  EXPECT_EQ(form->RecentEntry(1)->toolTip().toStdString(), first);

  // Opening the older entry moves it to the top, so the two entries swap places.
  form->RecentEntry(1)->trigger();
  EXPECT_TRUE(Contains(form->windowTitle().toStdString(), "[first.qprj]")) << form->windowTitle().toStdString();
  EXPECT_EQ(TreeFiles(), (std::vector<std::string>{"a.c"}));
  EXPECT_EQ(form->RecentEntry(0)->toolTip().toStdString(), first);
  EXPECT_EQ(form->RecentEntry(1)->toolTip().toStdString(), second);
}

// From every other view a recent project shows the C/C++ view and opens, asking first
// about the edits of the project open; one that is gone says so.
TEST_F(CppView, ARecentProjectOpensFromEveryViewInTheCppView) {
  const std::string a = dir / "a/a.qprj", b = dir / "b/b.qprj";
  for (const std::string& name : {std::string("a"), std::string("b")}) {
    fs::create_directories(dir / name);
    ASSERT_TRUE(form->Execute(acCppPrjNew));
    NewFile("int " + name + ";\n");
    files.Push(dir / (name + "/" + name + ".qprj"));
    files.Push(dir / (name + "/" + name + ".c"));
    ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  }
  ASSERT_EQ(form->RecentEntry(0)->toolTip().toStdString(), b);
  ASSERT_EQ(form->RecentEntry(1)->toolTip().toStdString(), a);
  const struct {
    const char* What;
    int Mode;
  } views[] = {{"flash", vmFlash}, {"terminal", vmTerminal}, {"oscilloscope", vmScope}, {"script", vmScript}};
  for (const auto& v : views) {
    SCOPED_TRACE(v.What);
    // Each trigger of entry 1 opens that project and moves it to entry 0. Entry 1 therefore
    // alternates between a and b, and the expected name is read before each trigger.
    const std::string shown = BaseNameOf(form->RecentEntry(1)->toolTip().toStdString());
    const std::string other = shown == "a.qprj" ? "b.qprj" : "a.qprj";
    form->SetViewMode(v.Mode);
    // The view is set explicitly, so the trigger itself has to switch back to the C/C++ view.
    ASSERT_NE(form->ViewMode(), vmCpp + 1);
    EXPECT_TRUE(form->RecentEntry(1)->isEnabled());
    form->RecentEntry(1)->trigger();
    EXPECT_EQ(form->ViewMode(), vmCpp + 1);
    EXPECT_TRUE(Contains(form->windowTitle().toStdString(), "[" + shown + "]")) << form->windowTitle().toStdString();
    // Each project holds one source file, named after the first letter of its project name: a.c or
    // b.c.
    EXPECT_EQ(TreeFiles(), (std::vector<std::string>{shown.substr(0, 1) + ".c"}));
    EXPECT_TRUE(Memo()->isVisible());
    EXPECT_EQ(BaseNameOf(form->RecentEntry(1)->toolTip().toStdString()), other);
  }

  // An edit of the open project is asked about before the other one opens.
  const std::string open = form->RecentEntry(0)->toolTip().toStdString();
  const std::string next = form->RecentEntry(1)->toolTip().toStdString();
  Memo()->append("int changed;\n");
  form->SetViewMode(vmTerminal);
  // The edit in the open project causes one question about its source file before the other
  // project opens. The opened project then moves to entry 0.
  form->RecentEntry(1)->trigger();
  ASSERT_EQ(questions.Asked.size(), 1u);
  EXPECT_EQ(questions.Asked[0], "Save changes of " + BaseNameOf(open).substr(0, 1) + ".c?");
  EXPECT_EQ(form->RecentEntry(0)->toolTip().toStdString(), next);

  // While a run goes on the entries are refused as their action is, and they say so by
  // looking disabled.
  form->BeginRun(rkFlash);
  EXPECT_FALSE(form->RecentEntry(1)->isEnabled());
  form->EndRun(rkFlash);
  EXPECT_TRUE(form->RecentEntry(1)->isEnabled());

  // A project removed since it was listed.
  const std::string gone = form->RecentEntry(1)->toolTip().toStdString();
  ASSERT_TRUE(fs::remove(gone));
  form->SetViewMode(vmScript);
  const size_t asked = boxes->Asked().size();
  form->RecentEntry(1)->trigger();
  ASSERT_EQ(boxes->Asked().size(), asked + 1);
  EXPECT_EQ(boxes->Asked().back().Text, "File " + gone + " does not exist!");
  // The missing file still switches to the C/C++ view, but the project open before stays open, as
  // the title shows.
  EXPECT_EQ(form->ViewMode(), vmCpp + 1);
  EXPECT_TRUE(Contains(form->windowTitle().toStdString(), "[" + BaseNameOf(next) + "]"));
}

TEST_F(CppView, AFileThatIsNoProjectIsRefusedAndTheOpenProjectStays) {
  fs::create_directories(dir / "proj/src");
  ASSERT_TRUE(form->Execute(acCppPrjNew));
  NewFile("int mine;\n");
  files.Push(dir / "proj/robot.qprj");
  files.Push(dir / "proj/main.c");
  ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  WriteFile(dir / "proj/src/util.c", "int util;\n");
  const std::vector<std::string> robot{"main.c"};
  ASSERT_EQ(TreeFiles(), robot);
  // 4096 bytes from a linear congruential generator seeded with 29, keeping the top byte of each
  // state, give repeatable noise.
  std::string noise(4096, '\0');
  uint32_t seed = 29;
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  const struct {
    const char* What;
    std::string Name, Text;
    bool Opens;
    std::vector<std::string> Files;
  } cases[] = {
      {"random bytes", "noise.qprj", noise, false, {}},
      {"text without a version line", "notes.qprj", "PRJSRCFILECNT=1\r\nPRJSRCFILE000=main.c\r\n", false, {}},
      {"a program", "prog.qprj", ReadFile("/bin/true"), false, {}},
      {"a program holding a version line", "prog2.qprj", ReadFile("/bin/true") + "\r\nPRJVERSION=1.1.4.29\r\n", false,
       {}},
      {"written by the program", "robot.qprj", ReadFile(dir / "proj/robot.qprj"), true, robot},
      {"lower-case names", "lower.qprj", "prjversion=1.1.4.29\r\nprjsrcfilecnt=1\r\nprjsrcfile000=main.c\r\n", true,
       robot},
      {"LF lines", "lf.qprj", "PRJVERSION=1.1.4.29\nPRJSRCFILECNT=1\nPRJSRCFILE000=src/util.c\n", true, {"util.c"}},
      {"backslash separators", "win.qprj", "PRJVERSION=1.1.4.29\r\nPRJSRCFILECNT=1\r\nPRJSRCFILE000=src\\util.c\r\n",
       true, {"util.c"}},
  };
  // The check on cases[2] confirms that /bin/true was actually read, so the "a program" case is
  // not testing an empty file.
  ASSERT_GT(cases[2].Text.size(), 1000u);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    // Each try starts from the program's own project.
    files.Push(dir / "proj/robot.qprj");
    ASSERT_TRUE(form->Execute(acCppPrjOpen));
    ASSERT_EQ(TreeFiles(), robot);
    const std::string path = dir / ("proj/" + k.Name);
    // robot.qprj is the file the program wrote itself, so it is opened as it is and not rewritten.
    if (k.Name != "robot.qprj") WriteFile(path, k.Text);
    const size_t asked = boxes->Asked().size();
    files.Push(path);
    ASSERT_TRUE(form->Execute(acCppPrjOpen));
    const std::string title = form->windowTitle().toStdString();
    if (k.Opens) {
      EXPECT_EQ(boxes->Asked().size(), asked);
      EXPECT_TRUE(Contains(title, "[" + k.Name + "]")) << title;
      EXPECT_EQ(TreeFiles(), k.Files);
    } else {
      // A refused file gives exactly one box. The title, tree, tabs and the enabled Save project
      // action all stay those of robot.qprj.
      ASSERT_EQ(boxes->Asked().size(), asked + 1);
      EXPECT_EQ(boxes->Asked().back().Text, path + " is not a TarvoFlash project file");
      EXPECT_TRUE(Contains(title, "[robot.qprj]")) << title;
      EXPECT_EQ(TreeFiles(), robot);
      EXPECT_EQ(TabCaptions(), robot);
      EXPECT_TRUE(form->Action(acCppPrjSave)->isEnabled());
    }
  }
}

TEST_F(CppView, PrintingWithTheDialogCancelledPrintsNothing) {
  // The working directory is the test directory, so any stray output from printing would show up
  // in it.
  const TWorkDir work(dir.Path());  // where a print to a file would land by default
  Memo()->setText("int printed;\n");
  ASSERT_TRUE(form->Action(acCppFilePrint)->isEnabled());
  std::string seen;
  {
    TModalWatch watch([&](QWidget* m) {
      seen = m->metaObject()->className();
      // Every modal window is rejected, and its class name is kept to prove that a print dialog
      // was the one shown.
      if (auto* d = qobject_cast<QDialog*>(m)) d->reject();
    });
    ASSERT_TRUE(form->Execute(acCppFilePrint));
  }
  EXPECT_NE(seen.find("PrintDialog"), std::string::npos) << seen;
  std::vector<std::string> left;
  // The drivers entry is left out, and nothing else may be in the directory after the cancelled
  // print.
  for (const auto& e : fs::directory_iterator(dir.Path()))
    if (e.path().filename() != "drivers") left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(Memo()->text().toStdString(), "int printed;\n");
  EXPECT_TRUE(form->Action(acCppFilePrint)->isEnabled());
}

TEST_F(CppView, PrintingToAFileWritesAPdfNamedAsTheProgramsJobWithLineAndPageNumbers) {
  const TWorkDir work(dir.Path());
  // 150 lines, with each number and each footer checked below.
  const int kLines = 150;  // more than one page on any paper
  std::string text;
  for (int i = 1; i <= kLines; ++i) text += "int printed" + std::to_string(i) + ";\n";
  Memo()->setText(QString::fromStdString(text));
  bool named = false;
  {
    TModalWatch watch([&](QWidget* m) {
      auto* d = qobject_cast<QDialog*>(m);
      ASSERT_TRUE(d);
      // The dialog's own name field for printing to a file.
      if (auto* name = d->findChild<QLineEdit*>("filename")) {
        name->setText(QString::fromStdString(dir / "out.pdf"));
        named = true;
      }
      d->accept();
    });
    ASSERT_TRUE(form->Execute(acCppFilePrint));
  }
  if (!named) GTEST_SKIP() << "this print dialog has no file name field";
  const std::string pdf = ReadFile(dir / "out.pdf");
  // rfind with position 0 checks only whether the file starts with "%PDF".
  ASSERT_EQ(pdf.rfind("%PDF", 0), 0u) << "no PDF written";
  // The PDF title is expected as a UTF-16 big-endian text string. After the two-byte marker, each
  // ASCII character of the job name is preceded by a zero byte.
  std::string title = "/Title (\xFE\xFF";
  for (char c : std::string("TarvoFlash Print Job")) title += std::string(1, '\0') + c;
  EXPECT_TRUE(Contains(pdf, title + ")"));

  // The pages as a PDF reader sees them: each ends with its number, and every source
  // line is printed after its line number.
  std::istringstream pages(ShellOutput("python3 '" + std::string(TF_TEST_SOURCE_DIR) + "/testdata/pdf_text.py' '" +
                                       (dir / "out.pdf") + "'"));
  int page = 0, footers = 0, expectLine = 1;
  bool numbered = false;
  for (std::string line; std::getline(pages, line);) {
    if (line.rfind("--- page ", 0) == 0) {
      page = std::stoi(line.substr(9));
      continue;
    }
    // A "Page N" footer must match the current page number. A line holding just the expected
    // number arms the check that its "printedN" comes next.
    if (line.rfind("Page ", 0) == 0) {
      EXPECT_EQ(line, "Page " + std::to_string(page));
      ++footers;
    } else if (line == std::to_string(expectLine)) {
      numbered = true;
    } else if (line == "printed" + std::to_string(expectLine)) {
      EXPECT_TRUE(numbered) << "line " << expectLine << " without its number";
      numbered = false;
      ++expectLine;
    }
  }
  // More than one page, one footer per page, and all 150 lines in order: expectLine ends at 151.
  EXPECT_GT(page, 1);
  EXPECT_EQ(footers, page) << "one page number on every page";
  EXPECT_EQ(expectLine, kLines + 1) << "every line printed, in order";
}

}  // namespace
