/*
 * Tests the search dialog against a three-line QScintilla text in which alpha occurs as a word,
 * capitalised, inside alphabet and on the last line, so each option changes which occurrence is
 * hit. The fixture's dialog is never shown: options are set through its control accessors and
 * DoSearch is called directly. Selections are compared as TSel ranges. The selection-only question
 * is answered by TMessageAnswers, and ShowTextSearchDialog's dialog by TModalWatch. The last tests
 * check the Alt keys and take an optional screenshot.
 */
#include "TF_FormSearch.h"

#include <gtest/gtest.h>
#include <set>
#include <QKeySequence>
#include <QLabel>
#include <QAbstractButton>

#include <Qsci/qsciscintilla.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QApplication>
#include <QRadioButton>
#include <cstdlib>

#include "TF_Application_testutil.h"

namespace {

// A range in the form getSelection reports it. The printer makes a failed comparison read as
// (line,index)-(line,index).
struct TSel {
  int lineFrom, indexFrom, lineTo, indexTo;
  friend bool operator==(const TSel&, const TSel&) = default;
  friend std::ostream& operator<<(std::ostream& o, const TSel& s) {
    return o << "(" << s.lineFrom << "," << s.indexFrom << ")-(" << s.lineTo << "," << s.indexTo << ")";
  }
};

class SearchDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    editor.setText("alpha beta Alpha\nbeta gamma alphabet\nlast alpha");
    dlg.SetEditor(&editor);
  }
  TSel Selection() {
    TSel s{};
    editor.getSelection(&s.lineFrom, &s.indexFrom, &s.lineTo, &s.indexTo);
    return s;
  }
  std::pair<int, int> Caret() {
    int l, i;
    editor.getCursorPosition(&l, &i);
    return {l, i};
  }
  bool Search(const std::string& text, bool backwards = false) {
    dlg.SetSearchText(text);
    return dlg.DoSearch(backwards);
  }
  QsciScintilla editor;
  TTextSearchDialog dlg{nullptr};
};

}  // namespace

TEST_F(SearchDialog, OptionsChooseTheHit) {
  struct Case {
    const char* name;
    bool caseSensitive, wholeWords, fromCursor, regex, backwards;
    int startLine, startIndex;
    const char* text;
    TSel hit;
  };
  // Traced examples: without "from cursor" the caret at (2,3) is ignored and the hit is (0,0).
  // Case-sensitive from (0,3) skips Alpha and lands inside alphabet at (1,11). Adding whole words
  // skips alphabet too, giving (2,5). Backwards from (1,3) meets Alpha at (0,11) first.
  const Case cases[] = {
      {"whole text starts at the top", false, false, false, false, false, 2, 3, "alpha", {0, 0, 0, 5}},
      {"whole text backwards starts at the end", false, false, false, false, true, 0, 0, "alpha", {2, 5, 2, 10}},
      {"from the cursor onwards", false, false, true, false, false, 0, 3, "alpha", {0, 11, 0, 16}},
      {"case sensitive skips Alpha", true, false, true, false, false, 0, 3, "alpha", {1, 11, 1, 16}},
      {"whole words skip alphabet", true, true, true, false, false, 0, 3, "alpha", {2, 5, 2, 10}},
      {"backwards from the cursor", false, false, true, false, true, 1, 3, "alpha", {0, 11, 0, 16}},
      {"regular expression", false, false, false, true, false, 0, 0, "gam+a", {1, 5, 1, 10}},
      {"regular expression with a class", false, false, false, true, false, 0, 0, "al[a-z]+bet", {1, 11, 1, 19}},
  };
  // Each case sets all four checkboxes and places the caret itself, so nothing from the previous
  // case decides its hit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dlg.cbSearchCaseSensitive()->setChecked(c.caseSensitive);
    dlg.cbSearchWholeWords()->setChecked(c.wholeWords);
    dlg.cbSearchFromCursor()->setChecked(c.fromCursor);
    dlg.cbRegularExpression()->setChecked(c.regex);
    editor.setCursorPosition(c.startLine, c.startIndex);
    EXPECT_TRUE(Search(c.text, c.backwards));
    EXPECT_EQ(Selection(), c.hit);
  }
}

// The second forward search starts at the end of the first hit, (0,10), and finds (1,0). The
// backwards search starts before (1,0), the selection's start, so it finds (0,6).
TEST_F(SearchDialog, FromTheCursorMovesOnFromThePreviousHit) {
  dlg.cbSearchFromCursor()->setChecked(true);
  dlg.cbSearchCaseSensitive()->setChecked(true);
  editor.setCursorPosition(0, 0);
  ASSERT_TRUE(Search("beta"));
  EXPECT_EQ(Selection(), (TSel{0, 6, 0, 10}));
  ASSERT_TRUE(Search("beta"));
  EXPECT_EQ(Selection(), (TSel{1, 0, 1, 4}));
  ASSERT_TRUE(Search("beta", true));
  EXPECT_EQ(Selection(), (TSel{0, 6, 0, 10})) << "backwards does not find the selected hit again";
}

// With (0,6)-(0,10) selected, a miss leaves the caret at index 10 going forwards and at index 6
// going backwards.
TEST_F(SearchDialog, NotFoundShrinksTheSelectionInTheSearchDirection) {
  dlg.cbSearchFromCursor()->setChecked(true);
  editor.setSelection(0, 6, 0, 10);
  EXPECT_FALSE(Search("zeta"));
  EXPECT_FALSE(editor.hasSelectedText());
  EXPECT_EQ(Caret(), std::make_pair(0, 10));
  editor.setSelection(0, 6, 0, 10);
  EXPECT_FALSE(Search("zeta", true));
  EXPECT_FALSE(editor.hasSelectedText());
  EXPECT_EQ(Caret(), std::make_pair(0, 6));
  dlg.cbRegularExpression()->setChecked(false);
  editor.setCursorPosition(0, 0);
  // The regular-expression box is unticked, so gam+a is searched literally; the text has no such
  // string.
  EXPECT_FALSE(Search("gam+a")) << "a plain search takes the text literally";
}

// The selection (1,0)-(2,4) covers alphabet, so alpha is found at (1,11) without any question.
TEST_F(SearchDialog, SelectedTextOnly) {
  TMessageAnswers answers;
  dlg.SetSearchSelectionOnly(true);
  editor.setSelection(1, 0, 2, 4);
  ASSERT_TRUE(Search("alpha"));
  EXPECT_EQ(Selection(), (TSel{1, 11, 1, 16}));
  EXPECT_TRUE(answers.Asked().empty());

  // The previous hit is still selected: no selection to search in.
  answers.Push(mrNo);
  // The selected hit equals ALPHA once case is ignored, so this counts as no selection and the
  // question is asked.
  EXPECT_FALSE(Search("ALPHA"));
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].Text, "The is no selection available, search whole text?");
  EXPECT_EQ(answers.Asked()[0].Type, mtWarning);
  EXPECT_EQ(answers.Asked()[0].Buttons, mbYesNo);
  EXPECT_TRUE(dlg.SearchSelectionOnly());
  EXPECT_EQ(Selection(), (TSel{1, 11, 1, 16})) << "No ends the search";

  answers.Push(mrYes);
  EXPECT_TRUE(Search("alpha"));
  EXPECT_FALSE(dlg.SearchSelectionOnly());
  EXPECT_EQ(Selection(), (TSel{0, 0, 0, 5})) << "Yes searches the whole text";

  dlg.SetSearchSelectionOnly(true);
  editor.setCursorPosition(0, 0);
  answers.Push(mrYes);
  EXPECT_TRUE(Search("gamma"));
  // The count of 3 covers the No, the Yes, and this question asked with only a caret and no
  // selection.
  EXPECT_EQ(answers.Asked().size(), 3u) << "no selection at all asks too";
}

TEST_F(SearchDialog, PresetTakesASelectionOnOneLineElseTheWordAtTheCaret) {
  editor.setSelection(1, 5, 1, 10);
  dlg.PresetSearchText();
  EXPECT_EQ(dlg.SearchText(), "gamma");
  // The final two-line selection leaves the caret at (1,13), inside alphabet, so that word is
  // taken.
  editor.setSelection(0, 12, 1, 2);
  editor.setCursorPosition(1, 13);
  editor.setSelection(0, 12, 1, 13);
  dlg.PresetSearchText();
  EXPECT_EQ(dlg.SearchText(), "alphabet") << "a selection over two lines is not taken";
}

TEST_F(SearchDialog, ShowTextSearchDialogSearchesOnOkOnly) {
  // The caret at (1,7) lies inside gamma, which is what the preset should offer.
  editor.setCursorPosition(1, 7);
  std::string preset;
  bool replaceEnabled = true;
  TModalWatch watch([&](QWidget* m) {
    auto* d = qobject_cast<TTextSearchDialog*>(m);
    ASSERT_NE(d, nullptr);
    preset = d->SearchText();
    replaceEnabled = d->cbReplaceText()->isEnabled();
    EXPECT_EQ(d->windowTitle(), "Search Text");
    EXPECT_FALSE(d->SearchCaseSensitive() || d->SearchWholeWords() || d->SearchFromCursor() ||
                 d->SearchSelectionOnly() || d->SearchRegularExpression() || d->SearchBackwards());
    d->SetSearchText("last");
    d->accept();
  });
  TTextSearchDialog::ShowTextSearchDialog(nullptr, &editor);
  EXPECT_EQ(preset, "gamma");
  EXPECT_FALSE(replaceEnabled);
  // With "from cursor" off, the accepted search starts at the top and finds last at (2,0).
  EXPECT_EQ(Selection(), (TSel{2, 0, 2, 4}));

  // An empty text closes the dialog without searching; Cancel never searches.
  editor.setCursorPosition(0, 2);
  {
    // Each watch lives in its own block, so a watch that never fired cannot answer a later dialog.
    TModalWatch empty([](QWidget* m) {
      auto* d = static_cast<TTextSearchDialog*>(m);
      d->SetSearchText("");
      d->accept();
    });
    TTextSearchDialog::ShowTextSearchDialog(nullptr, &editor);
  }
  EXPECT_FALSE(editor.hasSelectedText());
  EXPECT_EQ(Caret(), std::make_pair(0, 2));
  {
    TModalWatch cancel([](QWidget* m) {
      auto* d = static_cast<TTextSearchDialog*>(m);
      d->SetSearchText("beta");
      d->reject();
    });
    TTextSearchDialog::ShowTextSearchDialog(nullptr, &editor);
  }
  EXPECT_FALSE(editor.hasSelectedText());
}

TEST(SearchDialogLook, EveryControlHasAnAltKeyOfItsOwn) {
  TTextSearchDialog dlg(nullptr);
  std::vector<QString> texts;
  // Labels and every button, including checkboxes, radios, OK and Cancel, are collected; group box
  // titles are neither, so they are not checked.
  for (QLabel* l : dlg.findChildren<QLabel*>()) texts.push_back(l->text());
  for (QAbstractButton* b : dlg.findChildren<QAbstractButton*>()) texts.push_back(b->text());
  std::set<QString> keys;
  std::set<QString> shown;
  for (const QString& t : texts) {
    const QKeySequence key = QKeySequence::mnemonic(t);
    EXPECT_FALSE(key.isEmpty()) << t.toStdString();
    // Each text must have an Alt key, and no two may share one, e.g. Ca&ncel uses N because
    // "Search from &cursor" holds C.
    EXPECT_TRUE(keys.insert(key.toString()).second) << t.toStdString() << " shares " << key.toString().toStdString();
    // Removing & gives the text as displayed, e.g. C&ase sensitivity reads Case sensitivity.
    shown.insert(QString(t).remove('&'));
  }
  // The texts read as before.
  EXPECT_EQ(shown, (std::set<QString>{"Search for:", "Replace with:", "Case sensitivity", "Whole words only",
                                      "Search from cursor", "Selected text only", "Regular expression", "Forward",
                                      "Backward", "OK", "Cancel"}));
}

TEST(SearchDialogLook, Screenshot) {
  const char* prefix = std::getenv("TF_SCREENSHOT");
  // Runs only when TF_SCREENSHOT gives a file prefix; the image goes to <prefix>-search.png.
  if (!prefix) GTEST_SKIP() << "TF_SCREENSHOT not set";
  TTextSearchDialog dlg(nullptr);
  dlg.cbReplaceText()->setEnabled(false);
  dlg.SetSearchText("alpha");
  dlg.show();
  // Pending events are processed before the grab, so the shown dialog has been laid out.
  QApplication::processEvents();
  EXPECT_TRUE(dlg.grab().save(QString("%1-search.png").arg(prefix)));
}
