// The C/C++ view on the real window: a project made, saved, reopened and built with the
// real tool chain from the window's actions; the jump to a build error; the close question.
#include <gtest/gtest.h>

#include <Qsci/qsciscintilla.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCheckBox>
#include <QDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QClipboard>
#include <QElapsedTimer>
#include <QTimer>
#include <QToolTip>
#include <QScreen>
#include <QGuiApplication>
#include <QToolBar>
#include <QToolButton>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <filesystem>
#include <sstream>

#include "AdvMemo.h"
#include "AdvTabSet.h"
#include "TF_Application_testutil.h"
#include "TF_Application.h"
#include "TF_CppPrjDataModule.h"
#include "TF_Dialogs.h"
#include "TF_FileNameEdit.h"
#include "TF_FormCppConfig.h"
#include "TF_FormFlashConfig.h"
#include "TF_FormMain.h"
#include "TF_FormMain_testutil.h"
#include "TF_FormSearch.h"
#include "TF_StatusLog.h"
#include "WideString.h"
#include "uCppConfigFile.h"
#include "uCppProjectFile.h"
#include "tarvo_testutil.h"
#include "TestSupport_testutil.h"

namespace fs = std::filesystem;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string LogOf(const TFormMain& form) {
  std::string all;
  for (const TLogRun& r : Child<TStatusLog>(form, "memoStatus")->Runs()) all += r.Text;
  return all;
}

// ---------------------------------------------------------------------------------------
// The view on the window

// Names the files that the open and save dialogs would ask for, in order; an empty
// name is Cancel.
class TDialogAnswers {
 public:
  TDialogAnswers() {
    m_previous = SetFileDialogHook([this](TFileDialog& d) {
      Asked.push_back(d.Title + "|" + d.Filter);
      if (m_names.empty()) return false;
      std::string n = m_names.front();
      m_names.pop_front();
      if (n.empty()) return false;
      d.FileName = n;
      return true;
    });
  }
  ~TDialogAnswers() { SetFileDialogHook(m_previous); }
  void Push(const std::string& name) { m_names.push_back(name); }
  std::vector<std::string> Asked;

 private:
  std::deque<std::string> m_names;
  TFileDialogHook m_previous;
};

// Answers the source files' save questions ("Save changes of x.c?") with No; every
// other box goes on to the answers queued before it.
class TSaveQuestions {
 public:
  TSaveQuestions() {
    m_previous = SetMessageHook([this](const TMessageRequest& r) {
      if (r.Text.rfind("Save changes of ", 0) != 0) return m_previous ? m_previous(r) : static_cast<int>(mrCancel);
      Asked.push_back(r.Text);
      return static_cast<int>(mrNo);
    });
  }
  ~TSaveQuestions() { SetMessageHook(m_previous); }
  std::vector<std::string> Asked;

 private:
  TMessageHook m_previous;
};

class CppView : public ::testing::Test {
 protected:
  TDataHome home;
  TTempDir dir;
  bool dirsMade = fs::create_directories(dir / "drivers");
  std::unique_ptr<TMessageAnswers> boxes = std::make_unique<TMessageAnswers>();
  TSaveQuestions questions;
  TDialogAnswers files;
  std::unique_ptr<TFormMain> form;

  void SetUp() override { Open(); }
  void TearDown() override { form.reset(); }

  void Open() {
    TFormMainOptions options;
    options.DriverModuleDir = dir / "drivers";
    form = std::make_unique<TFormMain>(std::move(options));
    form->resize(1024, 768);
    ASSERT_TRUE(ShowAndStart(*form));
  }
  void Close() {
    form->close();
    form.reset();
  }

  TAdvMemo* Memo() const { return form->findChild<TAdvMemo*>("memoCppSource"); }
  TAdvTabSet* Tabs() const { return form->findChild<TAdvTabSet*>("AdvTabSetCppFiles"); }
  QTreeWidget* Tree() const { return form->findChild<QTreeWidget*>("AdvTreeListProject"); }
  std::vector<std::string> TabCaptions() const {
    std::vector<std::string> c;
    for (int i = 0; i < Tabs()->count(); ++i) c.push_back(Tabs()->tabText(i).toStdString());
    return c;
  }
  std::vector<std::string> TreeFiles() const {
    std::vector<std::string> c;
    if (Tree()->topLevelItemCount() == 0) return c;
    for (int i = 0; i < Tree()->topLevelItem(0)->childCount(); ++i)
      c.push_back(Tree()->topLevelItem(0)->child(i)->text(0).toStdString());
    return c;
  }
  int Marked(int line) const {
    const int pos = Memo()->positionFromLineIndex(line, 0);
    return static_cast<int>(Memo()->SendScintilla(QsciScintilla::SCI_INDICATORVALUEAT, 9, static_cast<long>(pos)));
  }
  int CaretLine() const {
    int line = 0, index = 0;
    Memo()->getCursorPosition(&line, &index);
    return line;
  }
  // A new file with Text in the editor, saved as Name by the save question's dialog.
  void NewFile(const std::string& text) {
    ASSERT_TRUE(form->Execute(acCppFileNew));
    Memo()->setText(QString::fromStdString(text));
  }
};

TEST_F(CppView, ANewUserMeetsAnEditableSourceFromTheTemplate) {
  ASSERT_EQ(form->ViewMode(), vmCpp + 1);
  ASSERT_EQ(Tabs()->count(), 1);
  EXPECT_TRUE(Memo()->isVisible());
  EXPECT_FALSE(Memo()->isReadOnly());
  EXPECT_TRUE(Contains(Memo()->text().toStdString(), "main")) << Memo()->text().toStdString();
  Memo()->SendScintilla(QsciScintilla::SCI_DOCUMENTEND);
  QTest::keyClicks(Memo(), "x");
  EXPECT_TRUE(Memo()->text().endsWith("x"));
  for (TActionId id : {acCppFileNew, acCppFileNewTemplate, acCppFileLoad, acCppFileSave, acCppFileSaveAs, acCppPrjNew,
                       acCppPrjOpen, acCppPrjSaveAs, acCppPrjClose, acCppCplMake, acCppSearch, acCppGotoLn, acCppConfig,
                       acEditUndo})
    EXPECT_TRUE(form->Action(id)->isEnabled()) << ActionName(id);
  // Without an open project there is nothing to clean or to save under its name.
  EXPECT_FALSE(form->Action(acCppCplClean)->isEnabled());
  EXPECT_FALSE(form->Action(acCppPrjSave)->isEnabled());
  EXPECT_TRUE(Contains(form->windowTitle().toStdString(), " [Project1.qprj]")) << form->windowTitle().toStdString();
  // Make all without a saved project says so.
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_FALSE(boxes->Asked().empty());
  EXPECT_EQ(boxes->Asked().back().Text,
            "Save the project first to use MAKE!\r\nSave it with \"Save project as...\" or open one with "
            "\"Open project...\", then \"Make all\".");
  EXPECT_EQ(boxes->Asked().back().Title, "Hint");
}

TEST_F(CppView, CloseAsksForModifiedFilesAndGoesOnOnlyWhenNothingIsLost) {
  Memo()->append("int changed;\n");
  // Cancel, and a Yes whose save dialog is cancelled, keep the window.
  boxes->Push(mrCancel);
  EXPECT_FALSE(form->close());
  ASSERT_EQ(boxes->Asked().size(), 1u);
  EXPECT_EQ(boxes->Asked()[0].Text, "Save Project Project1.qprj?");
  boxes->Push(mrYes);
  files.Push("");  // the project's save dialog: Cancel
  EXPECT_FALSE(form->close());
  // Yes with names for the project and its file: saved, then closed.
  boxes->Push(mrYes);
  files.Push(dir / "p.qprj");
  files.Push(dir / "main.c");
  EXPECT_TRUE(form->close());
  EXPECT_TRUE(Contains(ReadFile(dir / "main.c"), "int changed;"));
  EXPECT_TRUE(FileExists(dir / "p.qprj"));
}

TEST_F(CppView, CloseWithNoLosesTheEditOnlyWhenAsked) {
  Memo()->append("int changed;\n");
  boxes->Push(mrNo);
  EXPECT_TRUE(form->close());
  EXPECT_EQ(boxes->Asked().size(), 1u);
}

TEST_F(CppView, TheJumpOpensTheNamedFileAtItsLineAndMarksIt) {
  WriteFile(dir / "other.c", "int a;\nint b;   \nint c;\n");
  TStatusLog* log = Child<TStatusLog>(*form, "memoStatus");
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
  emit log->LineDoubleClicked(log->LineCount() - 2);
  EXPECT_TRUE(Contains(LogOf(*form), "File " + home.DataDir() + "/gone.c not found!")) << LogOf(*form);
}

TEST_F(CppView, TheStatusBarNamesTheFileJustLoaded) {
  WriteFile(dir / "loaded.c", "int loaded;\n");
  files.Push(dir / "loaded.c");
  ASSERT_TRUE(form->Execute(acCppFileLoad));
  ASSERT_EQ(TabCaptions().back(), "loaded.c");
  const std::string panel = Child<QLabel>(*form, "StatusPanel1")->text().toStdString();
  EXPECT_TRUE(Contains(panel, dir / "loaded.c")) << panel;
}

TEST_F(CppView, ATabDroppedOnTheTreeAddsItsFileAndOtherDragsAreRefused) {
  WriteFile(dir / "other.c", "int a;\n");
  TStatusLog* log = Child<TStatusLog>(*form, "memoStatus");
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
  EXPECT_EQ(boxes->Asked().back().Text, "Finished searching the document.\r\nThe search item \"alpha\" was not found.");
  click("btSearchPrev");
  EXPECT_EQ(selectedLine(), 0);
  form->findChild<QCheckBox*>("cbCaseSensitive")->setChecked(true);
  combo->setEditText("Alpha");
  click("btRestartSearch");
  EXPECT_EQ(selectedLine(), 2);
  QTest::keyClick(combo->lineEdit(), Qt::Key_Escape);
  EXPECT_FALSE(bar->isVisible());

  // Goto line: a number goes there, clamped to the text; anything else is ignored.
  auto gotoLine = [&](const QString& text) {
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
      d->cbSearchFromCursor()->setChecked(false);
      d->accept();
    });
    ASSERT_TRUE(form->Execute(acCppReplace));
  };
  Memo()->setCursorPosition(0, 0);
  replace("beta", "gamma", nullptr);
  EXPECT_EQ(Memo()->text().toStdString(), "alpha\ngamma\nAlpha gamma\n");
  std::string offered;
  Memo()->setCursorPosition(0, 0);  // no selection: the last texts are offered
  replace("zeta", "x", &offered);
  EXPECT_EQ(offered, "beta|gamma");
  EXPECT_EQ(boxes->Asked().back().Text, "Text not found");
}

// ---------------------------------------------------------------------------------------
// The source editor's own behaviour

TEST_F(CppView, CtrlSpaceCompletesTheStylersEntriesAndABracketHintsTheirParameters) {
  auto current = [&] {
    char item[64] = {};
    Memo()->SendScintilla(QsciScintilla::SCI_AUTOCGETCURRENTTEXT, 0UL, item);
    return std::string(item);
  };
  // The editor where the user sees it: on the screen.
  form->move(0, 0);
  form->resize(QGuiApplication::primaryScreen()->availableGeometry().size() * 0.9);
  QApplication::processEvents();
  Memo()->setText("");
  QTest::keyClicks(Memo(), "te");
  QTest::keyClick(Memo(), Qt::Key_Space, Qt::ControlModifier);
  ASSERT_TRUE(Memo()->isListActive());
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
  EXPECT_TRUE(Memo()->text().endsWith("test1("));
}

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
  Memo()->setCursorPosition(1, 6);
  QTest::keyClicks(Memo(), "   ");
  QTest::keyClick(Memo(), Qt::Key_Return);
  QTest::keyClicks(Memo(), "int c;   ");
  ASSERT_TRUE(form->Execute(acCppFileSave));
  EXPECT_EQ(ReadFile(file), "int old;   \nint b;\nint c;\n") << "the untouched line keeps its blanks";
  EXPECT_EQ(Memo()->text().toStdString(), "int old;   \nint b;\nint c;\n") << "the editor shows what was saved";
}

TEST_F(CppView, TheTabsHintTheFullFileNameShortenedInTheMiddle) {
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
  auto enabled = [&] {
    return std::string(form->Action(acEditUndo)->isEnabled() ? "U" : "-") +
           (form->Action(acEditRedo)->isEnabled() ? "R" : "-");
  };
  const int first = Tabs()->currentIndex();
  QTest::keyClicks(Memo(), "int typed;");
  EXPECT_EQ(enabled(), "U-");
  ASSERT_TRUE(form->Execute(acEditUndo));
  EXPECT_EQ(Memo()->text().toStdString(), "");
  EXPECT_EQ(enabled(), "-R");
  ASSERT_TRUE(form->Execute(acEditRedo));
  EXPECT_EQ(Memo()->text().toStdString(), "int typed;");
  EXPECT_EQ(enabled(), "U-");
  // A file just loaded has nothing to undo; back on the first, its history is there.
  files.Push(dir / "other.c");
  ASSERT_TRUE(form->Execute(acCppFileLoad));
  EXPECT_EQ(enabled(), "--");
  EXPECT_FALSE(form->Execute(acEditUndo)) << "a disabled action does not run";
  EXPECT_EQ(Memo()->text().toStdString(), "int other;\n");
  Tabs()->setCurrentIndex(first);
  EXPECT_EQ(enabled(), "U-");
  ASSERT_TRUE(form->Execute(acEditUndo));
  EXPECT_EQ(Memo()->text().toStdString(), "");
}

TEST_F(CppView, ADoubleClickOnAnErrorLineOfTheLogJumpsThereInTheCppViewOnly) {
  WriteFile(dir / "clicked.c", "int a;\nint b;\nint c;\n");
  TStatusLog* log = Child<TStatusLog>(*form, "memoStatus");
  form->AddStatusText("\r\n" + (dir / "clicked.c") + ":3: error: c\r\nnext line", 0);
  const int line = log->LineCount() - 2;
  // Where the line is on screen, as the user sees it.
  auto doubleClick = [&] {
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
  EXPECT_EQ(log->textCursor().selectedText().toStdString(), dir / "clicked.c" + ":3: error: c")
      << "the message line is selected";
}

// ---------------------------------------------------------------------------------------
// End to end with make and the AVR tool chain

class CppBuild : public CppView {
 protected:
  // A project saved by the program: main.c and src/Util.c with its header.
  void MakeProject(const std::string& mainText) {
    fs::create_directories(dir / "proj/src");
    ASSERT_TRUE(form->Execute(acCppPrjNew));
    NewFile(mainText);
    NewFile("#include \"Util.h\"\nint twice(int x) { return 2 * x; }\n");
    WriteFile(dir / "proj/src/Util.h", "int twice(int x);\n");
    files.Push(dir / "proj/robot.qprj");
    files.Push(dir / "proj/main.c");
    files.Push(dir / "proj/src/Util.c");
    ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  }
};

TEST_F(CppBuild, AProjectMadeSavedReopenedAndBuiltFeedsTheFlashFile) {
  // The template's new file is replaced by the project's own.
  MakeProject("#include \"src/Util.h\"\nint main(void) { return twice(3); }\n");
  const std::string qprj = ReadFile(dir / "proj/robot.qprj");
  EXPECT_TRUE(Contains(qprj, "main.c")) << qprj;
  EXPECT_TRUE(Contains(qprj, "src/Util.c")) << qprj;
  ASSERT_TRUE(FileExists(dir / "proj/robot.tfcfg"));
  EXPECT_TRUE(Contains(ReadFile(dir / "proj/robot.tfcfg"), "MCU = atmega8"));
  EXPECT_EQ(TreeFiles(), (std::vector<std::string>{"main.c", "Util.c"}));
  EXPECT_TRUE(Contains(form->windowTitle().toStdString(), "[robot.qprj]"));

  // Closed with the program and reopened at the next start.
  Close();
  boxes->Push(mrYes);  // "Open last used project robot.qprj?"
  Open();
  ASSERT_FALSE(boxes->Asked().empty());
  EXPECT_EQ(boxes->Asked().back().Text, "Open last used project robot.qprj?");
  EXPECT_EQ(TreeFiles(), (std::vector<std::string>{"main.c", "Util.c"}));
  EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "Util.c"}));
  EXPECT_TRUE(form->Action(acCppCplClean)->isEnabled());

  // An older program's HEX file in the folder is not the one that is flashed.
  WriteFile(dir / "proj/aaa.hex", ":00000001FF\n");
  ASSERT_TRUE(form->Execute(acCppCplMake));
  const std::string log = LogOf(*form);
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), dir / "proj/robot.hex") << log;
  EXPECT_TRUE(FileExists(dir / "proj/robot.hex")) << log;
  EXPECT_TRUE(Contains(log, "\r\n" + (dir / "proj/robot.hex") + "\r\nis set as default flash file.\r\nUse program button"))
      << log;
  ASSERT_TRUE(form->Execute(acCppCplClean));
  EXPECT_FALSE(FileExists(dir / "proj/robot.hex"));
}

TEST_F(CppBuild, AnErrorOpensItsFileAtItsLineAndAWarningAloneIsNotJumpedTo) {
  MakeProject("#include \"src/Util.h\"\nint main(void) {\n  int unused;\n  return twice(3);\n}\n");
  // A warning alone: the build succeeds and the editor stays where it was.
  Tabs()->setCurrentIndex(1);
  ASSERT_TRUE(form->Execute(acCppCplMake));
  EXPECT_EQ(Tabs()->currentIndex(), 1) << LogOf(*form);
  EXPECT_TRUE(Contains(LogOf(*form), "warning")) << LogOf(*form);

  // An error in the header that both sources include.
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName("");
  WriteFile(dir / "proj/src/Util.h", "int twice(int x);\nint broken(void) { return nothing; }\n");
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_EQ(Memo()->Source() != nullptr, true);
  EXPECT_EQ(TabCaptions().back(), "Util.h") << LogOf(*form);
  EXPECT_EQ(Tabs()->currentIndex(), Tabs()->count() - 1);
  EXPECT_EQ(CaretLine(), 1);
  EXPECT_EQ(Marked(1), 1);
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), "") << "a failed build sets no flash file";
}

TEST_F(CppBuild, HostileMemberNamesAreRefusedAndAHostileFolderBuilds) {
  const std::string hostile = dir / "it's $(shell touch pwned) dir";
  fs::create_directories(hostile + "/src");
  ASSERT_TRUE(form->Execute(acCppPrjNew));
  NewFile("int main(void) { return 0; }\n");
  files.Push(hostile + "/robot.qprj");
  files.Push(hostile + "/main.c");
  ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  ASSERT_TRUE(form->Execute(acCppCplMake));
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), hostile + "/robot.hex") << LogOf(*form);
  EXPECT_FALSE(FileExists(hostile + "/pwned"));

  // A member whose name make would read as code: refused, nothing run.
  NewFile("int x;\n");
  files.Push(hostile + "/$(shell touch pwned2).c");
  ASSERT_TRUE(form->Execute(acCppPrjSave));
  ::unlink((hostile + "/robot.hex").c_str());
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName("");
  ASSERT_TRUE(form->Execute(acCppCplMake));
  EXPECT_FALSE(FileExists(hostile + "/pwned2"));
  EXPECT_FALSE(FileExists(hostile + "/robot.hex")) << LogOf(*form);
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), "");
}

// Save project as refuses a name that make all would refuse, and asks again; a folder
// make all takes is taken.
TEST_F(CppBuild, SaveAsRefusesANameMakeCannotBuildAndAsksAgain) {
  const std::string folder = dir / "my robots";
  fs::create_directories(folder);
  ASSERT_TRUE(form->Execute(acCppPrjNew));
  NewFile("int main(void) { return 0; }\n");
  const std::string refusal =
      "The project name \"robot two\" cannot be built: use only letters, digits and _ - . + / in names given to make!";
  // Refused, then the dialog again, cancelled: nothing is written and nothing opens.
  files.Push(folder + "/robot two");
  files.Push("");
  ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  ASSERT_EQ(boxes->Asked().size(), 1u);
  EXPECT_EQ(boxes->Asked()[0].Text, refusal);
  EXPECT_EQ(files.Asked.size(), 2u);
  EXPECT_FALSE(FileExists(folder + "/robot two.qprj"));
  EXPECT_FALSE(FileExists(folder + "/robot two.tfcfg"));
  EXPECT_TRUE(Contains(form->windowTitle().toStdString(), "[Project1.qprj]")) << form->windowTitle().toStdString();
  EXPECT_FALSE(form->Action(acCppCplClean)->isEnabled());

  // Refused again, then a good name in the same folder: saved and built.
  files.Push(folder + "/robot two.qprj");
  files.Push(folder + "/robot_two.qprj");
  files.Push(folder + "/main.c");
  ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  ASSERT_EQ(boxes->Asked().size(), 2u);
  EXPECT_EQ(boxes->Asked()[1].Text, refusal);
  EXPECT_FALSE(FileExists(folder + "/robot two.qprj"));
  ASSERT_TRUE(FileExists(folder + "/robot_two.qprj"));
  EXPECT_TRUE(Contains(form->windowTitle().toStdString(), "[robot_two.qprj]")) << form->windowTitle().toStdString();
  ASSERT_TRUE(form->Execute(acCppCplMake));
  EXPECT_EQ(boxes->Asked().size(), 2u);
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), folder + "/robot_two.hex") << LogOf(*form);
}

// A project named so by another program is still refused where make would get its name.
TEST_F(CppBuild, AProjectNamedElsewhereThatMakeCannotBuildIsRefusedAtMakeAll) {
  Child<TFileNameEdit>(*form, "edFileName")->SetFileName("");
  fs::create_directories(dir / "proj");
  WriteFile(dir / "proj/main.c", "int main(void) { return 0; }\n");
  WriteFile(dir / "proj/robot two.qprj", "PRJVERSION=1.1.4.29\r\nPRJSRCFILECNT=1\r\nPRJSRCFILE000=main.c\r\n");
  files.Push(dir / "proj/robot two.qprj");
  ASSERT_TRUE(form->Execute(acCppPrjOpen));
  ASSERT_TRUE(Contains(form->windowTitle().toStdString(), "[robot two.qprj]")) << form->windowTitle().toStdString();
  // Its own name saves as it was: the refusal is for names picked in the dialog.
  ASSERT_TRUE(form->Execute(acCppPrjSave));
  const size_t asked = boxes->Asked().size();
  ASSERT_TRUE(form->Execute(acCppCplMake));
  EXPECT_EQ(boxes->Asked().size(), asked);
  EXPECT_TRUE(Contains(LogOf(*form), "\r\nThe project name \"robot two\" cannot be built: use only letters, digits "
                                     "and _ - . + / in names given to make!"))
      << LogOf(*form);
  EXPECT_FALSE(FileExists(dir / "proj/makefile"));
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), "");
}

// The hint of Make all without a saved project names entries that are enabled on screen
// as it shows, and doing what it says builds.
TEST_F(CppBuild, TheHintOfMakeWithoutAProjectLeadsToABuild) {
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_FALSE(boxes->Asked().empty());
  const std::string hint = boxes->Asked().back().Text;
  std::vector<std::string> named;
  for (size_t from = hint.find('"'); from != std::string::npos; from = hint.find('"', from + 1)) {
    const size_t to = hint.find('"', from + 1);
    ASSERT_NE(to, std::string::npos) << hint;
    named.push_back(hint.substr(from + 1, to - from - 1));
    from = to;
  }
  ASSERT_EQ(named, (std::vector<std::string>{"Save project as...", "Open project...", "Make all"})) << hint;
  auto enabledOnScreen = [&](const std::string& name) {
    auto is = [&](QAction* a) { return a->text().remove('&').toStdString() == name && a->isVisible() && a->isEnabled(); };
    for (QAction* m : form->menuBar()->actions())
      if (m->menu())
        for (QAction* a : m->menu()->actions())
          if (is(a)) return true;
    for (QToolBar* bar : form->findChildren<QToolBar*>())
      if (bar->isVisible())
        for (QAction* a : bar->actions())
          if (is(a)) return true;
    return false;
  };
  for (const std::string& name : named) EXPECT_TRUE(enabledOnScreen(name)) << name;

  fs::create_directories(dir / "proj");
  files.Push(dir / "proj/robot.qprj");
  files.Push(dir / "proj/main.c");
  ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  const size_t asked = boxes->Asked().size();
  ASSERT_TRUE(form->Execute(acCppCplMake));
  EXPECT_EQ(boxes->Asked().size(), asked) << boxes->Asked().back().Text;
  EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), dir / "proj/robot.hex") << LogOf(*form);
}

// Direct flash: the built HEX goes through the flash workflow and the real bootloader
// plug-in into the simulated robot.
class CppDirectFlash : public CppBuild {
 protected:
  std::unique_ptr<tarvo_test::TSimRobot> robot;

  void SetUp() override {
    fs::copy_file(std::string(TF_BIN_DIR) + "/Tarvo.flx", dir / "drivers/Tarvo.flx");
    robot = std::make_unique<tarvo_test::TSimRobot>(std::vector<std::string>{"--memory", dir / "memory.bin"});
    ::setenv("TF_COM7", robot->SlavePath().c_str(), 1);
    CppBuild::SetUp();
  }
  void TearDown() override {
    CppBuild::TearDown();
    robot.reset();
    ::unsetenv("TF_COM7");
    ::unsetenv("TF_HEXFILE");
  }
  // The driver on COM7, as a user sets it up in its dialog.
  void ConfigureDriver() {
    bool done = false;
    TModalWatch watch([&](QWidget* modal) {
      auto* dlg = qobject_cast<TFormFlashConfig*>(modal);
      ASSERT_TRUE(dlg);
      for (int i = 0; i < dlg->SettingCount(); ++i) {
        const std::string caption = BstrToUtf8(dlg->SettingElem(i).Caption);
        if (auto* list = qobject_cast<QComboBox*>(dlg->SettingControl(i)))
          list->setCurrentIndex(list->findText(QString::fromStdString("COM7 (" + robot->SlavePath() + ")")));
        else if (auto* spin = qobject_cast<QSpinBox*>(dlg->SettingControl(i)); spin && caption == "Page flash delay")
          spin->setValue(10);
      }
      dlg->btOk()->click();
      done = true;
    });
    ASSERT_TRUE(form->Execute(acPrgConfig));
    ASSERT_TRUE(done);
  }
  // The robot's memory holds Hex as srecord makes it into a binary image.
  void ExpectFlashed(const std::string& hex) {
    const std::string bin = dir / "robot.bin";
    const std::string cmd = "srec_cat '" + hex + "' -Intel -fill 0x00 -within '" + hex +
                            "' -Intel -range-padding 64 -o '" + bin + "' -Binary";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string image = ReadFile(bin);
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(ReadFile(dir / "memory.bin").substr(0, image.size()), image);
  }
};

TEST_F(CppDirectFlash, MakeAllFlashesTheBuiltProgramIntoTheRobot) {
  ASSERT_EQ(Child<QComboBox>(*form, "cbFlashConfig")->currentText(), "Standard Tarvo Flasher");
  ConfigureDriver();
  MakeProject("#include \"src/Util.h\"\nvolatile int v;\nint main(void) { for (;;) v = twice(v); }\n");
  form->SetTicked(acCppCplDirectFlash, true);
  form->SetTicked(acPrgDifferential, false);
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_TRUE(robot->WaitFor("END 1")) << LogOf(*form);
  const std::string hex = dir / "proj/robot.hex";
  ASSERT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), hex);
  EXPECT_TRUE(Contains(LogOf(*form), "\r\nStarting with flash process now.")) << LogOf(*form);
  EXPECT_TRUE(Contains(LogOf(*form), "\r\nAll Pages flashed !!")) << LogOf(*form);
  // The build's variables were in the environment of the flash too.
  EXPECT_STREQ(std::getenv("TF_PROJECT"), "robot");
  ExpectFlashed(hex);
}

// What a new user meets first: the template's file, built by the real tool chain with
// the default configuration, flashes into the robot.
TEST_F(CppDirectFlash, TheTemplateBuildsAndItsHexFlashes) {
  ConfigureDriver();
  ASSERT_EQ(TabCaptions(), std::vector<std::string>{"new.c"});
  ASSERT_TRUE(Memo()->text().startsWith("#include <tarvo.h>")) << Memo()->text().toStdString();
  fs::create_directories(dir / "proj");
  files.Push(dir / "proj/robot.qprj");
  files.Push(dir / "proj/main.c");
  ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  form->SetTicked(acCppCplDirectFlash, true);
  form->SetTicked(acPrgDifferential, false);
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_TRUE(robot->WaitFor("END 1")) << LogOf(*form);
  EXPECT_TRUE(Contains(LogOf(*form), "\r\nTARVO ready to start")) << LogOf(*form);
  const std::string hex = dir / "proj/robot.hex";
  ExpectFlashed(hex);
  // The configuration saved with the project names the library folder for whoever
  // builds it, not this user's data folder.
  const std::string config = ReadFile(dir / "proj/robot.tfcfg");
  EXPECT_TRUE(Contains(config, "TF_TARVO_LIB_PATH=%TF_PRGDIR%/lib")) << config;
  EXPECT_FALSE(Contains(config, home.DataDir())) << config;
}

// The HEX file of the open project is flashed by hand without a word only while it is
// what the sources build to.
TEST_F(CppDirectFlash, AHexOlderThanItsSourcesOrLeftByAFailedBuildIsFlashedOnlyWhenConfirmed) {
  ConfigureDriver();
  const std::string good = "#include \"src/Util.h\"\nvolatile int v;\nint main(void) { for (;;) v = twice(v); }\n";
  MakeProject(good);
  form->SetTicked(acPrgDifferential, false);
  ASSERT_TRUE(form->Execute(acCppCplMake));
  const std::string hex = dir / "proj/robot.hex";
  ASSERT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), hex) << LogOf(*form);
  TUtcZone utc;
  const timespec built[2] = {{1709626530, 0}, {1709626530, 0}};  // 2024-03-05 08:15:30 UTC
  const std::string newer = "The sources are newer than " + hex + " (2024-03-05 08:15); flash it anyway?";
  const std::string failed =
      "The last build failed: " + hex + " (2024-03-05 08:15) is from an earlier build; flash it anyway?";
  int ends = 0;
  auto flash = [&](int answer) {
    const size_t asked = boxes->Asked().size();
    if (answer != mrNone) boxes->Push(answer);
    ASSERT_TRUE(form->Execute(acPrgFlash));
    if (answer == mrNone) {
      EXPECT_EQ(boxes->Asked().size(), asked) << "no question";
    } else {
      ASSERT_EQ(boxes->Asked().size(), asked + 1);
    }
    if (answer == mrNo) {
      EXPECT_EQ(robot->TakeLines(), std::vector<std::string>{}) << "nothing was sent";
    } else {
      ASSERT_TRUE(robot->WaitFor("END " + std::to_string(++ends))) << LogOf(*form);
      robot->TakeLines();
    }
    ASSERT_TRUE(form->Execute(acCppEdit));  // back from the flash view
  };

  // Just built: no question.
  flash(mrNone);
  // A source saved after the HEX was written.
  ASSERT_EQ(::utimensat(AT_FDCWD, hex.c_str(), built, 0), 0);
  Tabs()->setCurrentIndex(0);
  Memo()->setText(QString::fromStdString(good + "int more;\n"));
  ASSERT_TRUE(form->Execute(acCppFileSave));
  flash(mrNo);
  EXPECT_EQ(boxes->Asked().back().Text, newer);
  EXPECT_EQ(boxes->Asked().back().Type, mtConfirmation);
  // A failed build leaves the old HEX behind: asked again, and Yes flashes it.
  Memo()->setText("int main(void) { return 0 }\n");
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_EQ(::utimensat(AT_FDCWD, hex.c_str(), built, 0), 0);
  flash(mrNo);
  EXPECT_EQ(boxes->Asked().back().Text, failed);
  flash(mrYes);
  EXPECT_EQ(boxes->Asked().back().Text, failed);
  // Built again, and flashed at once by Direct flash without a question.
  Tabs()->setCurrentIndex(0);
  Memo()->setText(QString::fromStdString(good));
  form->SetTicked(acCppCplDirectFlash, true);
  const size_t asked = boxes->Asked().size();
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_TRUE(robot->WaitFor("END " + std::to_string(++ends))) << LogOf(*form);
  EXPECT_EQ(boxes->Asked().size(), asked);
}

// Make builds the files on disk: an edit typed but not saved is not in the HEX, and
// flashing that HEX by hand is asked about.
TEST_F(CppDirectFlash, AHexIsFlashedPastAnEditNotSavedOnlyWhenConfirmed) {
  ConfigureDriver();
  MakeProject("#include \"src/Util.h\"\nvolatile int v;\nint main(void) { for (;;) v = twice(v); }\n");
  form->SetTicked(acPrgDifferential, false);
  ASSERT_TRUE(form->Execute(acCppCplMake));
  const std::string hex = dir / "proj/robot.hex";
  ASSERT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), hex) << LogOf(*form);
  TUtcZone utc;
  // Later than every source: the edit is the only thing the HEX lacks.
  const timespec built[2] = {{2000000000, 0}, {2000000000, 0}};  // 2033-05-18 03:33:20 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, hex.c_str(), built, 0), 0);
  const std::string saved = ReadFile(dir / "proj/main.c");
  Tabs()->setCurrentIndex(0);
  Memo()->SendScintilla(QsciScintilla::SCI_DOCUMENTEND);
  QTest::keyClicks(Memo(), "int more;");
  ASSERT_EQ(ReadFile(dir / "proj/main.c"), saved);
  const std::string question =
      "main.c has changes that are not saved, so " + hex + " (2033-05-18 03:33) does not hold them; flash it anyway?";

  const size_t asked = boxes->Asked().size();
  boxes->Push(mrNo);
  ASSERT_TRUE(form->Execute(acPrgFlash));
  ASSERT_EQ(boxes->Asked().size(), asked + 1);
  EXPECT_EQ(boxes->Asked().back().Text, question);
  EXPECT_EQ(boxes->Asked().back().Type, mtConfirmation);
  EXPECT_EQ(robot->TakeSentPages(), std::vector<int>{}) << "nothing was sent";
  EXPECT_FALSE(Contains(LogOf(*form), "All Pages flashed !!")) << LogOf(*form);

  ASSERT_TRUE(form->Execute(acCppEdit));  // back from the flash view
  boxes->Push(mrYes);
  ASSERT_TRUE(form->Execute(acPrgFlash));
  ASSERT_EQ(boxes->Asked().size(), asked + 2);
  EXPECT_EQ(boxes->Asked().back().Text, question);
  // The robot's first session: the No before it sent nothing.
  ASSERT_TRUE(robot->WaitFor("END 1")) << LogOf(*form);
  EXPECT_TRUE(Contains(LogOf(*form), "All Pages flashed !!")) << LogOf(*form);
  ExpectFlashed(hex);
  // Flashing saved nothing: the edit is still only in the editor.
  EXPECT_EQ(ReadFile(dir / "proj/main.c"), saved);
  EXPECT_TRUE(Memo()->text().endsWith("int more;")) << Memo()->text().toStdString();
}

// A build that fails sends nothing to the robot, says so in the status line, and leads
// to the line that the compiler or the linker names.
TEST_F(CppDirectFlash, AFailedBuildFlashesNothingAndLeadsToItsLine) {
  ConfigureDriver();
  MakeProject("#include \"src/Util.h\"\nvoid motor(int speed);\nint main(void) {\n  motor(twice(1));\n}\n");
  form->SetTicked(acCppCplDirectFlash, true);
  struct Case {
    const char* Main;
    int Line;  // 0-based, where the caret and the mark go
  } cases[] = {
      {nullptr, 3},  // the linker's undefined reference
      {"#include <robot_motor.h>\nint main(void) { return 0; }\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    if (c.Main) {
      Tabs()->setCurrentIndex(0);
      Memo()->setText(c.Main);
    }
    Tabs()->setCurrentIndex(1);
    Child<TFileNameEdit>(*form, "edFileName")->SetFileName("");
    ASSERT_TRUE(form->Execute(acCppCplMake));
    const std::string log = LogOf(*form);
    EXPECT_EQ(Child<QLabel>(*form, "StatusPanel0")->text().toStdString(), "Make failed with exit code 2.") << log;
    EXPECT_TRUE(Contains(log, "\r\nMake failed with exit code 2.")) << log;
    EXPECT_FALSE(Contains(log, "Starting with flash process now.")) << log;
    EXPECT_FALSE(Contains(log, "Flashing file")) << log;
    EXPECT_EQ(Child<TFileNameEdit>(*form, "edFileName")->FileName(), "");
    EXPECT_EQ(form->ViewMode(), vmCpp + 1);
    EXPECT_EQ(Tabs()->currentIndex(), 0) << log;
    EXPECT_EQ(CaretLine(), c.Line);
    EXPECT_EQ(Marked(c.Line), 1);
  }
  EXPECT_EQ(robot->TakeLines(), std::vector<std::string>{}) << "the robot heard nothing";
}

// ---------------------------------------------------------------------------------------
// Pop-up menus, recent projects, configurations, clean and print

// Runs f on the next pop-up menu that opens, after closing it (f may trigger one of its
// entries, as a click would); gives up after timeoutMs.
class TPopupWatch {
 public:
  explicit TPopupWatch(std::function<void(QMenu*)> f, int timeoutMs = 20000) : m_timer(new QTimer(qApp)) {
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    m_timer->setInterval(5);
    QObject::connect(m_timer, &QTimer::timeout, m_timer, [this, started, f = std::move(f), timeoutMs] {
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        m_timer->stop();
        Seen = true;
        menu->close();
        f(menu);
      } else if (started->elapsed() > timeoutMs) {
        m_timer->stop();
      }
    });
    m_timer->start();
  }
  ~TPopupWatch() { delete m_timer; }
  TPopupWatch(const TPopupWatch&) = delete;
  TPopupWatch& operator=(const TPopupWatch&) = delete;
  bool Seen = false;

 private:
  QTimer* m_timer;
};

class CppProjectTree : public CppView {
 protected:
  // A saved project in proj/ with main.c and util.c.
  void SetUp() override {
    CppView::SetUp();
    fs::create_directories(dir / "proj");
    ASSERT_TRUE(form->Execute(acCppPrjNew));
    NewFile("int main(void) { return 0; }\n");
    NewFile("int util;\n");
    files.Push(dir / "proj/robot.qprj");
    files.Push(dir / "proj/main.c");
    files.Push(dir / "proj/util.c");
    ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
    ASSERT_EQ(TreeFiles(), (std::vector<std::string>{"main.c", "util.c"}));
  }
  QTreeWidgetItem* Node(const std::string& name) const {
    QTreeWidgetItem* root = Tree()->topLevelItem(0);
    if (name.empty()) return root;
    for (int i = 0; i < root->childCount(); ++i)
      if (root->child(i)->text(0).toStdString() == name) return root->child(i);
    return nullptr;
  }
  // Opens the tree's pop-up menu over the node (the root for "", empty room for
  // nullptr) and runs f while it is open.
  void Popup(const char* node, std::function<void(QMenu*)> f = [](QMenu*) {}) {
    QPoint at;
    if (node) {
      QTreeWidgetItem* item = Node(node);
      ASSERT_TRUE(item) << node;
      at = Tree()->visualItemRect(item).center();
    } else {
      Tree()->setCurrentItem(nullptr);
      at = QPoint(5, Tree()->viewport()->height() - 3);
      ASSERT_EQ(Tree()->itemAt(at), nullptr);
    }
    TPopupWatch watch(std::move(f));
    emit Tree()->customContextMenuRequested(at);
    ASSERT_TRUE(watch.Seen);
  }
};

TEST_F(CppProjectTree, ThePopupOffersAddOnTheRootAndRemoveOnAFile) {
  Tree()->topLevelItem(0)->setExpanded(true);
  struct TCase {
    const char* Node;
    bool Add, Remove;
  };
  const TCase cases[] = {{"", true, false}, {"util.c", false, true}, {nullptr, false, false}, {"main.c", false, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Node ? c.Node : "(nothing)");
    bool add = !c.Add, remove = !c.Remove;
    Popup(c.Node, [&](QMenu*) {
      add = form->Action(acCppPrjAddFile)->isEnabled();
      remove = form->Action(acCppPrjRemoveFile)->isEnabled();
    });
    EXPECT_EQ(add, c.Add);
    EXPECT_EQ(remove, c.Remove);
  }
  // A disabled entry does nothing even when triggered.
  const size_t asked = files.Asked.size();
  Popup("main.c", [&](QMenu*) { form->Action(acCppPrjAddFile)->trigger(); });
  EXPECT_EQ(files.Asked.size(), asked) << "no open dialog from a file node";
}

TEST_F(CppProjectTree, AddFileMakesTheChosenFileAMemberAndACancelLeavesNothing) {
  WriteFile(dir / "proj/extra.c", "int extra;\n");
  const int tabs = Tabs()->count();
  files.Push("");  // Cancel
  Popup("", [&](QMenu*) { form->Action(acCppPrjAddFile)->trigger(); });
  EXPECT_EQ(TreeFiles(), (std::vector<std::string>{"main.c", "util.c"}));
  EXPECT_EQ(Tabs()->count(), tabs) << "a cancelled dialog leaves no tab behind";
  files.Push(dir / "proj/extra.c");
  Popup("", [&](QMenu*) { form->Action(acCppPrjAddFile)->trigger(); });
  EXPECT_EQ(TreeFiles(), (std::vector<std::string>{"extra.c", "main.c", "util.c"}));
  EXPECT_EQ(Node("extra.c")->text(1).toStdString(), dir / "proj/extra.c");
  EXPECT_EQ(TabCaptions().back(), "extra.c");
  EXPECT_EQ(Memo()->text().toStdString(), "int extra;\n");
  ASSERT_TRUE(form->Execute(acCppPrjSave));
  EXPECT_TRUE(Contains(ReadFile(dir / "proj/robot.qprj"), "=extra.c")) << ReadFile(dir / "proj/robot.qprj");
}

TEST_F(CppProjectTree, AFileThatIsOpenAlreadyIsShownNotLoadedASecondTime) {
  // Two buffers of one file would each save over the other's edits.
  Tabs()->setCurrentIndex(0);
  ASSERT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
  Memo()->append("int edited;\n");
  const std::string edited = Memo()->text().toStdString();
  files.Push(dir / "proj/util.c");
  Popup("", [&](QMenu*) { form->Action(acCppPrjAddFile)->trigger(); });
  files.Push(dir / "proj/main.c");
  ASSERT_TRUE(form->Execute(acCppFileLoad));
  EXPECT_EQ(TreeFiles(), (std::vector<std::string>{"main.c", "util.c"}));
  EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
  EXPECT_EQ(Tabs()->currentIndex(), 0) << "the open file is shown";
  EXPECT_EQ(Memo()->text().toStdString(), edited) << "with its edit";
  ASSERT_TRUE(form->Execute(acCppPrjSave));
  const std::string qprj = ReadFile(dir / "proj/robot.qprj");
  EXPECT_EQ(qprj.find("main.c"), qprj.rfind("main.c")) << qprj;
  EXPECT_TRUE(Contains(ReadFile(dir / "proj/main.c"), "int edited;"));
}

TEST_F(CppProjectTree, ADoubleClickOnAFileShowsItsTabOrOpensOne) {
  Tree()->topLevelItem(0)->setExpanded(true);
  QApplication::processEvents();
  auto doubleClick = [&](const std::string& name) {
    QTreeWidgetItem* item = Node(name);
    ASSERT_TRUE(item) << name;
    // As a mouse gives it: a click, then the second press as a double-click.
    const QPoint at = Tree()->visualItemRect(item).center();
    QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(Tree()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(Tree()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  };
  ASSERT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
  Tabs()->setCurrentIndex(1);
  doubleClick("main.c");
  EXPECT_EQ(Tabs()->currentIndex(), 0);
  EXPECT_EQ(Memo()->text().toStdString(), "int main(void) { return 0; }\n");
  // A member whose tab was closed opens in a new tab.
  QAbstractButton* close = qobject_cast<QAbstractButton*>(Tabs()->tabButton(1, QTabBar::RightSide));
  ASSERT_TRUE(close);
  close->click();
  ASSERT_EQ(TabCaptions(), std::vector<std::string>{"main.c"});
  doubleClick("util.c");
  EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
  EXPECT_EQ(Tabs()->currentIndex(), 1);
  EXPECT_EQ(Memo()->text().toStdString(), "int util;\n");
  // The project's own node opens nothing.
  doubleClick("");
  EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
}

TEST_F(CppProjectTree, MakeAllWithAMissingAvrFolderSaysSoAndOpensTheConfigurationOnVariables) {
  const std::string missing = dir / "no-avr";
  {
    TModalWatch watch([&](QWidget* m) {
      auto* dlg = qobject_cast<TFormCppConfig*>(m);
      ASSERT_TRUE(dlg);
      dlg->edAVRPath->setText(QString::fromStdString(missing));
      dlg->btOK->click();
    });
    ASSERT_TRUE(form->Execute(acCppConfig));
  }
  const size_t asked = boxes->Asked().size();
  std::string page;
  int32_t stored = -1;
  {
    TModalWatch watch([&](QWidget* m) {
      auto* dlg = qobject_cast<TFormCppConfig*>(m);
      ASSERT_TRUE(dlg);
      page = dlg->pcPages->tabText(dlg->pcPages->currentIndex()).toStdString();
      form->Settings()->ReadInteger(kSetConfigActiveTab, &stored);
      dlg->reject();
    });
    ASSERT_TRUE(form->Execute(acCppCplMake));
  }
  ASSERT_EQ(boxes->Asked().size(), asked + 1);
  const TMessageRequest& box = boxes->Asked().back();
  EXPECT_EQ(box.Text, "WinAvr directory " + missing + " does not exist!");
  EXPECT_EQ(box.Title, "Hint");
  EXPECT_EQ(box.Buttons, static_cast<unsigned>(mbOK));
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(page, "Variables");
  EXPECT_FALSE(Contains(LogOf(*form), "default flash file")) << "nothing was built";
  EXPECT_FALSE(FileExists(dir / "proj/robot.hex"));
}

TEST_F(CppProjectTree, RemoveFileAsksForItsEditsAndTakesItOutOfTheProjectOnly) {
  Tree()->topLevelItem(0)->setExpanded(true);
  // util.c is edited: removing it asks first (answered No: the edit goes).
  Tabs()->setCurrentIndex(1);
  ASSERT_EQ(TabCaptions()[1], "util.c");
  Memo()->append("int more;\n");
  Popup("util.c", [&](QMenu*) { form->Action(acCppPrjRemoveFile)->trigger(); });
  EXPECT_EQ(questions.Asked, (std::vector<std::string>{"Save changes of util.c?"}));
  EXPECT_EQ(TreeFiles(), (std::vector<std::string>{"main.c"}));
  EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c"}));
  ASSERT_TRUE(form->Execute(acCppPrjSave));
  const std::string qprj = ReadFile(dir / "proj/robot.qprj");
  EXPECT_FALSE(Contains(qprj, "util.c")) << qprj;
  EXPECT_TRUE(Contains(qprj, "main.c")) << qprj;
  // The file itself stays on the disk, as it was saved.
  EXPECT_EQ(ReadFile(dir / "proj/util.c"), "int util;\n");
}

TEST_F(CppView, RecentProjectsAreListedNewestFirstAndOpenWhenChosen) {
  auto save = [&](const std::string& folder, const std::string& name, const std::string& source) {
    fs::create_directories(dir / folder);
    ASSERT_TRUE(form->Execute(acCppPrjNew));
    NewFile("int " + source + ";\n");
    files.Push(dir / (folder + "/" + name));
    files.Push(dir / (folder + "/" + source + ".c"));
    ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  };
  EXPECT_FALSE(form->RecentSeparator()->isVisible());
  save("R&D", "first.qprj", "a");
  const std::string longFolder = "a folder whose name makes the path longer than sixty characters";
  save(longFolder, "second.qprj", "b");
  const std::string first = dir / "R&D/first.qprj", second = dir / (longFolder + "/second.qprj");
  EXPECT_TRUE(form->RecentSeparator()->isVisible());
  EXPECT_TRUE(form->RecentEntry(0)->isVisible());
  EXPECT_TRUE(form->RecentEntry(1)->isVisible());
  EXPECT_FALSE(form->RecentEntry(2)->isVisible());
  EXPECT_FALSE(form->RecentEntry(3)->isVisible());
  // The newest first; a long name loses its middle, the hint holds it whole.
  const QString caption = form->RecentEntry(0)->text();
  ASSERT_GT(second.size(), 60u);
  EXPECT_EQ(caption.toStdString(), second.substr(0, 28) + "..." + second.substr(second.size() - 30));
  EXPECT_EQ(form->RecentEntry(0)->toolTip().toStdString(), second);
  // A short name is shown as it is: an ampersand in it is no shortcut mark.
  ASSERT_LE(first.size(), 60u);
  EXPECT_EQ(form->RecentEntry(1)->iconText().toStdString(), first);
  EXPECT_EQ(form->RecentEntry(1)->toolTip().toStdString(), first);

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
    const std::string shown = ExtractFileName(form->RecentEntry(1)->toolTip().toStdString());
    const std::string other = shown == "a.qprj" ? "b.qprj" : "a.qprj";
    form->SetViewMode(v.Mode);
    ASSERT_NE(form->ViewMode(), vmCpp + 1);
    EXPECT_TRUE(form->RecentEntry(1)->isEnabled());
    form->RecentEntry(1)->trigger();
    EXPECT_EQ(form->ViewMode(), vmCpp + 1);
    EXPECT_TRUE(Contains(form->windowTitle().toStdString(), "[" + shown + "]")) << form->windowTitle().toStdString();
    EXPECT_EQ(TreeFiles(), (std::vector<std::string>{shown.substr(0, 1) + ".c"}));
    EXPECT_TRUE(Memo()->isVisible());
    EXPECT_EQ(ExtractFileName(form->RecentEntry(1)->toolTip().toStdString()), other);
  }

  // An edit of the open project is asked about before the other one opens.
  const std::string open = form->RecentEntry(0)->toolTip().toStdString();
  const std::string next = form->RecentEntry(1)->toolTip().toStdString();
  Memo()->append("int changed;\n");
  form->SetViewMode(vmTerminal);
  form->RecentEntry(1)->trigger();
  ASSERT_EQ(questions.Asked.size(), 1u);
  EXPECT_EQ(questions.Asked[0], "Save changes of " + ExtractFileName(open).substr(0, 1) + ".c?");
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
  EXPECT_EQ(form->ViewMode(), vmCpp + 1);
  EXPECT_TRUE(Contains(form->windowTitle().toStdString(), "[" + ExtractFileName(next) + "]"));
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
  ASSERT_GT(cases[2].Text.size(), 1000u);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    // Each try starts from the program's own project.
    files.Push(dir / "proj/robot.qprj");
    ASSERT_TRUE(form->Execute(acCppPrjOpen));
    ASSERT_EQ(TreeFiles(), robot);
    const std::string path = dir / ("proj/" + k.Name);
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
      ASSERT_EQ(boxes->Asked().size(), asked + 1);
      EXPECT_EQ(boxes->Asked().back().Text, path + " is not a TarvoFlash project file");
      EXPECT_TRUE(Contains(title, "[robot.qprj]")) << title;
      EXPECT_EQ(TreeFiles(), robot);
      EXPECT_EQ(TabCaptions(), robot);
      EXPECT_TRUE(form->Action(acCppPrjSave)->isEnabled());
    }
  }
}

// Configuration files in the configuration folder before the window starts.
class CppConfigs : public CppView {
 protected:
  void SetUp() override {
    fs::create_directories(home.ConfigDir());
    for (const char* name : {"alpha", "beta"}) {
      ComPtr<ICppConfig> c;
      NewCppConfig(c.Put());
      TCppConfigTexts t;
      t.AvrPath = std::string("/opt/") + name;
      t.Variables = std::string("WHO=") + name + "\n";
      t.MakeAll = std::string("# all of ") + name + "\n";
      t.MakeClean = std::string("# clean of ") + name + "\n";
      t.Makefile = std::string("# makefile of ") + name + "\n";
      SetConfigTexts(c.Get(), t);
      ASSERT_EQ(c->SaveToFile(WideString(home.ConfigDir() + "/" + name + ".tfcfg").Raw()), S_OK);
    }
    WriteFile(home.ConfigDir() + "/broken.tfcfg", "not a configuration");
    WriteFile(home.ConfigDir() + "/notes.txt", "");
    CppView::SetUp();
  }
  QComboBox* Combo() const { return Child<QComboBox>(*form, "cbCppConfig"); }
  void Choose(const char* entry) {
    const int i = Combo()->findText(entry);
    ASSERT_GE(i, 0) << entry;
    Combo()->setCurrentIndex(i);
    emit Combo()->activated(i);
  }
  // The build's texts as the configuration dialog shows them (then cancelled).
  std::string Shown() {
    std::string shown;
    TModalWatch watch([&](QWidget* m) {
      auto* dlg = qobject_cast<TFormCppConfig*>(m);
      ASSERT_TRUE(dlg);
      shown = dlg->edAVRPath->text().toStdString() + "|" + dlg->memoMakefile->toPlainText().toStdString() + "|" +
              dlg->memoMakeAllScript->toPlainText().toStdString() + "|" +
              dlg->memoMakeCleanScript->toPlainText().toStdString() + "|" + dlg->VariablesText();
      dlg->reject();
    });
    EXPECT_TRUE(form->Execute(acCppConfig));
    return shown;
  }
};

TEST_F(CppConfigs, TheBoxListsTheStoredConfigurationsAndLoadsTheChosenOne) {
  std::vector<std::string> listed;
  for (int i = 0; i < Combo()->count(); ++i) listed.push_back(Combo()->itemText(i).toStdString());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"alpha.tfcfg", "beta.tfcfg", "broken.tfcfg"}));
  // The new project has no stored configuration: none is shown as chosen.
  EXPECT_EQ(Combo()->currentIndex(), -1);
  EXPECT_EQ(Combo()->toolTip().toStdString(),
            "Select the configuration to load into the current project.\r\nThe config will be stored in the project "
            "and is used from then on.\r\nYou can edit the project configuration in the c++ config dialog.");
  const std::string before = Shown();
  EXPECT_FALSE(Contains(before, "of beta")) << before;

  Choose("beta.tfcfg");
  const std::string beta = Shown();
  EXPECT_TRUE(Contains(beta, "/opt/beta|# makefile of beta")) << beta;
  EXPECT_TRUE(Contains(beta, "# all of beta")) << beta;
  EXPECT_TRUE(Contains(beta, "# clean of beta")) << beta;
  EXPECT_TRUE(Contains(beta, "WHO=beta")) << beta;
  // A file that does not load changes nothing and says nothing.
  const size_t boxesBefore = boxes->Asked().size();
  Choose("broken.tfcfg");
  EXPECT_EQ(Shown(), beta);
  EXPECT_EQ(boxes->Asked().size(), boxesBefore);

  // Stored with the project, and chosen again when it is opened.
  Choose("beta.tfcfg");
  fs::create_directories(dir / "proj");
  files.Push(dir / "proj/robot.qprj");
  files.Push(dir / "proj/main.c");
  ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  EXPECT_TRUE(Contains(ReadFile(dir / "proj/robot.qprj"), "PRJCONFIGFILE=beta.tfcfg")) << ReadFile(dir / "proj/robot.qprj");
  EXPECT_TRUE(Contains(ReadFile(dir / "proj/robot.tfcfg"), "# makefile of beta"));
  Choose("alpha.tfcfg");
  ASSERT_TRUE(form->Execute(acCppPrjClose));
  files.Push(dir / "proj/robot.qprj");
  ASSERT_TRUE(form->Execute(acCppPrjOpen));
  EXPECT_EQ(Combo()->currentText().toStdString(), "beta.tfcfg");
  EXPECT_TRUE(Contains(Shown(), "# makefile of beta"));
}

// Sets the working folder for its lifetime.
class TWorkDir {
 public:
  explicit TWorkDir(const std::string& dir) : m_old(fs::current_path()) { fs::current_path(dir); }
  ~TWorkDir() { fs::current_path(m_old); }

 private:
  fs::path m_old;
};

TEST_F(CppBuild, MakeCleanNeedsAnOpenProjectAndRemovesWhatMakeBuilt) {
  ASSERT_FALSE(form->Action(acCppCplClean)->isEnabled());
  MakeProject("#include \"src/Util.h\"\nint main(void) { return twice(3); }\n");
  ASSERT_TRUE(form->Action(acCppCplClean)->isEnabled());
  ASSERT_TRUE(form->Execute(acCppCplMake));
  auto built = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir / "proj")) {
      const std::string ext = e.path().extension().string();
      if (ext == ".o" || ext == ".hex" || ext == ".elf") found.push_back(e.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> before = built();
  EXPECT_NE(std::find(before.begin(), before.end(), "robot.hex"), before.end()) << LogOf(*form);
  EXPECT_NE(std::find(before.begin(), before.end(), "main.o"), before.end()) << LogOf(*form);
  ASSERT_TRUE(form->Execute(acCppCplClean));
  EXPECT_EQ(built(), std::vector<std::string>{}) << LogOf(*form);
  EXPECT_TRUE(FileExists(dir / "proj/main.c"));
  EXPECT_FALSE(form->IsRunning());
  ASSERT_TRUE(form->Execute(acCppPrjClose));
  EXPECT_FALSE(form->Action(acCppCplClean)->isEnabled());
}

TEST_F(CppBuild, AFailedCleanIsReportedAndTheWindowGoesOn) {
  const TWorkDir work(dir.Path());  // where the exception report lands
  MakeProject("int main(void) { return 0; }\n");
  NewFile("int x;\n");
  files.Push(dir / "proj/$(shell touch pwned).c");  // a name make would run: refused
  ASSERT_TRUE(form->Execute(acCppPrjSave));
  auto* app = static_cast<TApplication*>(QCoreApplication::instance());
  const int exceptions = app->ExceptionCount();
  // As the user does it: the toolbar's button.
  QWidget* button = Child<QToolBar>(*form, "tbCpp")->widgetForAction(form->Action(acCppCplClean));
  ASSERT_TRUE(button);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(app->ExceptionCount(), exceptions + 1);
  ASSERT_FALSE(boxes->Asked().empty());
  EXPECT_EQ(boxes->Asked().back().Title, "Tarvo Flash - unexpected error");
  EXPECT_TRUE(Contains(boxes->Asked().back().Text, "Make clean failed")) << boxes->Asked().back().Text;
  EXPECT_FALSE(FileExists(dir / "proj/pwned"));
  // The run is over: the window takes the next build and closes.
  EXPECT_FALSE(form->IsRunning());
  for (TActionId id : {acCppCplMake, acCppCplClean, acCppConfig, acCppPrjOpen})
    EXPECT_TRUE(form->Action(id)->isEnabled()) << ActionName(id);
}

class CppEditorMenu : public CppView {
 protected:
  // The point in the editor's viewport over line, column.
  QPoint PointOf(int line, int column) const {
    const long pos = Memo()->positionFromLineIndex(line, column);
    const int x = static_cast<int>(Memo()->SendScintilla(QsciScintilla::SCI_POINTXFROMPOSITION, 0ul, pos));
    const int y = static_cast<int>(Memo()->SendScintilla(QsciScintilla::SCI_POINTYFROMPOSITION, 0ul, pos));
    const int h = static_cast<int>(Memo()->SendScintilla(QsciScintilla::SCI_TEXTHEIGHT, static_cast<unsigned long>(line)));
    return QPoint(x + 1, y + h / 2);
  }
  void Popup(int line, std::function<void(QMenu*)> f = [](QMenu*) {}) {
    TPopupWatch watch(std::move(f));
    emit Memo()->customContextMenuRequested(PointOf(line, 2));
    ASSERT_TRUE(watch.Seen) << line;
  }
};

TEST_F(CppEditorMenu, OpenNamesTheIncludeUnderTheMouse) {
  struct TCase {
    const char* Line;
    const char* Caption;  // nullptr: disabled
  };
  const TCase cases[] = {
      {"#include <avr/io.h>", "Open <avr/io.h>"},
      {"  #  include \"my.h\"  // mine", "Open \"my.h\""},
      {"#include \"a.h\" <b.h>", "Open <b.h>"},  // the angle bracket wins
      {"#include <half.h\" x", "Open <half.h\""},
      {"#include <open", "Open <open"},
      {"#include \"R&D.h\"", "Open \"R&D.h\""},  // shown as it is, no shortcut
      {"#include", nullptr},
      {"int x; // #include <no.h>", nullptr},
      {"#define X 1", nullptr},
  };
  std::string text;
  for (const TCase& c : cases) text += std::string(c.Line) + "\n";
  Memo()->setText(QString::fromStdString(text));
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(cases[i].Line);
    bool enabled = false;
    QString caption;
    Popup(i, [&](QMenu*) {
      enabled = form->Action(acSredOpen)->isEnabled();
      caption = form->Action(acSredOpen)->iconText();  // as the menu shows it
    });
    EXPECT_EQ(enabled, cases[i].Caption != nullptr);
    if (cases[i].Caption) {
      EXPECT_EQ(caption.toStdString(), cases[i].Caption);
    }
    EXPECT_EQ(CaretLine(), i) << "the caret goes where the mouse is";
  }
}

TEST_F(CppEditorMenu, OpenFindsTheHeaderInTheToolChainOrTheProjectFolder) {
  WriteFile(home.DataDir() + "/my.h", "int mine;\n");
  WriteFile(home.DataDir() + "/R&D.h", "int rd;\n");
  Memo()->setText("#include <avr/io.h>\n#include \"my.h\"\n#include \"missing.h\"\n#include \"R&D.h\"\n");
  const bool haveAvr = FileExists("/usr/lib/avr/include/avr/io.h");
  if (haveAvr) {
    Popup(0, [&](QMenu*) { form->Action(acSredOpen)->trigger(); });
    EXPECT_EQ(TabCaptions().back(), "io.h");
    EXPECT_TRUE(Contains(Memo()->text().toStdString(), "avr/sfr_defs.h")) << "the tool chain's own io.h";
    Tabs()->setCurrentIndex(0);
  }
  Popup(1, [&](QMenu*) { form->Action(acSredOpen)->trigger(); });
  EXPECT_EQ(TabCaptions().back(), "my.h");
  EXPECT_EQ(Memo()->text().toStdString(), "int mine;\n");
  const int tabs = Tabs()->count();
  Tabs()->setCurrentIndex(0);
  Popup(2, [&](QMenu*) { form->Action(acSredOpen)->trigger(); });
  EXPECT_EQ(Tabs()->count(), tabs);
  EXPECT_TRUE(Contains(LogOf(*form), "File missing.h not found!")) << LogOf(*form);
  Tabs()->setCurrentIndex(0);
  Popup(3, [&](QMenu*) { form->Action(acSredOpen)->trigger(); });
  EXPECT_EQ(Tabs()->count(), tabs + 1);
  EXPECT_EQ(Memo()->text().toStdString(), "int rd;\n");
}

TEST_F(CppEditorMenu, CopyAndPasteFollowTheSelectionAndTheClipboard) {
  Memo()->setText("first line\nsecond line\nthird line\n");
  QApplication::clipboard()->clear();
  // Nothing selected, nothing to paste.
  bool copy = true, paste = true;
  Popup(1, [&](QMenu*) {
    copy = form->Action(acEditCopy)->isEnabled();
    paste = form->Action(acEditPaste)->isEnabled();
  });
  EXPECT_FALSE(copy);
  EXPECT_FALSE(paste);
  // A selection stays when the menu opens elsewhere: Copy takes it.
  Memo()->setSelection(0, 0, 0, 5);
  Popup(2, [&](QMenu*) {
    copy = form->Action(acEditCopy)->isEnabled();
    form->Action(acEditCopy)->trigger();
  });
  EXPECT_TRUE(copy);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "first");
  // Paste inserts where the caret was when the menu opened.
  Memo()->setCursorPosition(1, 0);
  Popup(2, [&](QMenu*) {
    paste = form->Action(acEditPaste)->isEnabled();
    form->Action(acEditPaste)->trigger();
  });
  EXPECT_TRUE(paste);
  EXPECT_EQ(Memo()->text().toStdString(), "first line\nfirstsecond line\nthird line\n");
}

TEST_F(CppView, PrintingWithTheDialogCancelledPrintsNothing) {
  const TWorkDir work(dir.Path());  // where a print to a file would land by default
  Memo()->setText("int printed;\n");
  ASSERT_TRUE(form->Action(acCppFilePrint)->isEnabled());
  std::string seen;
  {
    TModalWatch watch([&](QWidget* m) {
      seen = m->metaObject()->className();
      if (auto* d = qobject_cast<QDialog*>(m)) d->reject();
    });
    ASSERT_TRUE(form->Execute(acCppFilePrint));
  }
  EXPECT_NE(seen.find("PrintDialog"), std::string::npos) << seen;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.Path()))
    if (e.path().filename() != "drivers") left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(Memo()->text().toStdString(), "int printed;\n");
  EXPECT_TRUE(form->Action(acCppFilePrint)->isEnabled());
}


TEST_F(CppView, PrintingToAFileWritesAPdfNamedAsTheProgramsJobWithLineAndPageNumbers) {
  const TWorkDir work(dir.Path());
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
  ASSERT_EQ(pdf.rfind("%PDF", 0), 0u) << "no PDF written";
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
  EXPECT_GT(page, 1);
  EXPECT_EQ(footers, page) << "one page number on every page";
  EXPECT_EQ(expectLine, kLines + 1) << "every line printed, in order";
}

}  // namespace

// A teacher who does not read the log still sees why the build failed: the status bar
// tells it whole at the window's default size, and cut with its whole text as tooltip
// where the window is narrower.
TEST_F(CppBuild, AFailedMakeIsToldWholeInTheStatusBar) {
  MakeProject("int main(void) { return nothing; }\n");
  ASSERT_TRUE(ResizeShown(*form, 887, 581));  // the window's size before it is maximised
  ASSERT_TRUE(form->Execute(acCppCplMake));
  ASSERT_EQ(Child<QLabel>(*form, "StatusPanel0")->text().toStdString(), "Make failed with exit code 2.")
      << LogOf(*form);
  EXPECT_TRUE(DrawsWholeStatus(*form, 0));
  ASSERT_TRUE(ResizeShown(*form, form->minimumWidth(), form->minimumHeight()));
  EXPECT_TRUE(DrawsStatusCutWithTip(*form, 0));
  ASSERT_TRUE(ResizeShown(*form, 887, 581));
  EXPECT_TRUE(DrawsWholeStatus(*form, 0));
}
