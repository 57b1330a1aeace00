// The C/C++ editor's pop-up menu on the real window: open the include under the mouse,
// copy and paste.
#include "TF_FormMain_Cpp_testutil.h"

#include <Qsci/qsciscintilla.h>

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <functional>

namespace {

// Fixture that aims the C/C++ editor's pop-up menu at a given line, as a right mouse click over it
// would.
class CppEditorMenu : public CppView {
 protected:
  // The point in the editor's viewport over line, column.
  QPoint PointOf(int line, int column) const {
    const long pos = Memo()->positionFromLineIndex(line, column);
    const int x = static_cast<int>(Memo()->SendScintilla(QsciScintilla::SCI_POINTXFROMPOSITION, 0ul, pos));
    const int y = static_cast<int>(Memo()->SendScintilla(QsciScintilla::SCI_POINTYFROMPOSITION, 0ul, pos));
    const int h = static_cast<int>(Memo()->SendScintilla(QsciScintilla::SCI_TEXTHEIGHT, static_cast<unsigned long>(line)));
    // One pixel right of the character's left edge and half a line down keeps the point inside the
    // cell; for example, top y 32 with height 16 gives y 40.
    return QPoint(x + 1, y + h / 2);
  }
  // f runs while the menu is open, so action states are read as the menu shows them; column 2 lies
  // within every test line.
  void Popup(int line, std::function<void(QMenu*)> f = [](QMenu*) {}) {
    TPopupWatch watch(std::move(f));
    emit Memo()->customContextMenuRequested(PointOf(line, 2));
    // A menu that ran inside the emit would already have set Seen here; it must turn true only
    // later, while WaitFor runs the events.
    EXPECT_FALSE(watch.Seen) << "the menu held its opener until it closed";
    ASSERT_TRUE(WaitFor([&] { return watch.Seen; })) << "the pop-up menu to open at line " << line;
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
  // One case per editor line, so case index i is also the line number passed to Popup.
  std::string text;
  for (const TCase& c : cases) text += std::string(c.Line) + "\n";
  Memo()->setText(QString::fromStdString(text));
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(cases[i].Line);
    bool enabled = false;
    QString caption;
    // The action is read while the menu is open because its state and caption are set when the
    // menu opens over a line.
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
  // Both headers go into the data folder, which is where the quoted includes are expected to be
  // found.
  WriteFile(home.DataDir() + "/my.h", "int mine;\n");
  WriteFile(home.DataDir() + "/R&D.h", "int rd;\n");
  Memo()->setText("#include <avr/io.h>\n#include \"my.h\"\n#include \"missing.h\"\n#include \"R&D.h\"\n");
  const bool haveAvr = FileExists("/usr/lib/avr/include/avr/io.h");
  // The tool chain's header is checked only when it is installed on this machine.
  if (haveAvr) {
    Popup(0, [&](QMenu*) { form->Action(acSredOpen)->trigger(); });
    EXPECT_EQ(TabCaptions().back(), "io.h");
    EXPECT_TRUE(Contains(Memo()->text().toStdString(), "avr/sfr_defs.h")) << "the tool chain's own io.h";
    // Back to the source tab, so the next menu opens over the file with the includes.
    Tabs()->setCurrentIndex(0);
  }
  Popup(1, [&](QMenu*) { form->Action(acSredOpen)->trigger(); });
  EXPECT_EQ(TabCaptions().back(), "my.h");
  EXPECT_EQ(Memo()->text().toStdString(), "int mine;\n");
  // The count before the missing header; a failed lookup must add no tab.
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
  // An empty clipboard is what keeps Paste disabled in the first menu.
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

}  // namespace
