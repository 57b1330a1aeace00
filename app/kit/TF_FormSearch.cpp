/*
 * Builds the search dialog's controls and turns its options into QScintilla find calls.
 * ShowTextSearchDialog is the usual path: it disables the replace box, attaches the editor, and
 * fills the search text from the editor. It then shows the dialog through ShowModal and, on OK
 * with a non-empty text, runs one DoSearch in the chosen direction. done() moves an accepted
 * search text to the head of the history list. DoSearch works out the start from the selection or
 * caret, searches without wrapping, and on a miss beeps and collapses the selection.
 */
#include "TF_FormSearch.h"

#include <Qsci/qsciscintilla.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "TF_Dialogs.h"
#include "TF_Modal.h"

TTextSearchDialog::TTextSearchDialog(QWidget* owner) : QDialog(owner) {
  setObjectName("TextSearchDialog");
  setWindowTitle("Search Text");
  // Title bar with a close button only; the size-hint flag keeps the dialog at a fixed size on
  // Windows.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  auto* v = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  m_searchText = new QComboBox(this);
  m_searchText->setObjectName("cbSearchText");
  m_searchText->setEditable(true);
  // NoInsert stops Return from adding the typed text to the list, because done() keeps the history
  // instead.
  m_searchText->setInsertPolicy(QComboBox::NoInsert);
  m_searchText->setFixedWidth(228);
  m_replaceText = new QComboBox(this);
  m_replaceText->setObjectName("cbReplaceText");
  m_replaceText->setEditable(true);
  m_replaceText->setFixedWidth(228);
  auto* l1 = new QLabel("&Search for:", this);
  l1->setBuddy(m_searchText);
  auto* l2 = new QLabel("&Replace with:", this);
  l2->setBuddy(m_replaceText);
  grid->addWidget(l1, 0, 0);
  grid->addWidget(m_searchText, 0, 1);
  grid->addWidget(l2, 1, 0);
  grid->addWidget(m_replaceText, 1, 1);
  v->addLayout(grid);

  auto* row = new QHBoxLayout;
  auto* options = new QGroupBox("Options", this);
  auto* ol = new QVBoxLayout(options);
  ol->setSpacing(2);
  // Each checkbox gets an object name, so tests can find it by name with Child<>.
  auto check = [&](const char* name, const char* text) {
    auto* c = new QCheckBox(text, options);
    c->setObjectName(name);
    ol->addWidget(c);
    return c;
  };
  m_case = check("cbSearchCaseSensitive", "C&ase sensitivity");
  m_wholeWords = check("cbSearchWholeWords", "&Whole words only");
  m_fromCursor = check("cbSearchFromCursor", "Search from &cursor");
  m_selectedOnly = check("cbSearchSelectedOnly", "Selected &text only");
  m_regex = check("cbRegularExpression", "Re&gular expression");
  row->addWidget(options, 1);

  auto* direction = new QGroupBox("Direction", this);
  direction->setObjectName("rgSearchDirection");
  auto* dl = new QVBoxLayout(direction);
  m_forward = new QRadioButton("&Forward", direction);
  m_forward->setObjectName("rbForward");
  m_backward = new QRadioButton("&Backward", direction);
  m_backward->setObjectName("rbBackward");
  // Forward starts checked; SearchBackwards reads only the Backward button, so one of the two is
  // always in effect.
  m_forward->setChecked(true);
  dl->addWidget(m_forward);
  dl->addWidget(m_backward);
  dl->addStretch(1);
  row->addWidget(direction);
  v->addLayout(row);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setObjectName("btOK");
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  buttons->button(QDialogButtonBox::Cancel)->setObjectName("btCancel");
  // Each control its own Alt key: the texts as given, but no letter twice ("cursor" has C).
  buttons->button(QDialogButtonBox::Ok)->setText("&OK");
  buttons->button(QDialogButtonBox::Cancel)->setText("Ca&ncel");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  v->addWidget(buttons);
  m_searchText->setFocus();
}

std::string TTextSearchDialog::SearchText() const { return m_searchText->currentText().toStdString(); }
void TTextSearchDialog::SetSearchText(const std::string& text) {
  m_searchText->setEditText(QString::fromStdString(text));
}
bool TTextSearchDialog::SearchCaseSensitive() const { return m_case->isChecked(); }
bool TTextSearchDialog::SearchWholeWords() const { return m_wholeWords->isChecked(); }
bool TTextSearchDialog::SearchFromCursor() const { return m_fromCursor->isChecked(); }
bool TTextSearchDialog::SearchSelectionOnly() const { return m_selectedOnly->isChecked(); }
void TTextSearchDialog::SetSearchSelectionOnly(bool value) { m_selectedOnly->setChecked(value); }
bool TTextSearchDialog::SearchRegularExpression() const { return m_regex->isChecked(); }
bool TTextSearchDialog::SearchBackwards() const { return m_backward->isChecked(); }

// Runs on both accept and reject, but only an accepted, non-empty text is moved. An existing exact
// copy is removed first, so the list holds no duplicates: items {a, b} with text b become {b, a}.
void TTextSearchDialog::done(int result) {
  // The text searched for heads the list (the dialog lives for one use only).
  const QString text = m_searchText->currentText();
  if (result == QDialog::Accepted && !text.isEmpty()) {
    const int old = m_searchText->findText(text);
    if (old >= 0) m_searchText->removeItem(old);
    m_searchText->insertItem(0, text);
    m_searchText->setCurrentIndex(0);
  }
  QDialog::done(result);
}

void TTextSearchDialog::PresetSearchText() {
  if (!m_editor) return;
  int lineFrom, indexFrom, lineTo, indexTo;
  m_editor->getSelection(&lineFrom, &indexFrom, &lineTo, &indexTo);
  // A selection spanning several lines is ignored, and the word under the caret is taken instead.
  if (m_editor->hasSelectedText() && lineFrom == lineTo) {
    m_searchText->setEditText(m_editor->selectedText());
    return;
  }
  int line, index;
  m_editor->getCursorPosition(&line, &index);
  m_searchText->setEditText(m_editor->wordAtLineIndex(line, index));
}

bool TTextSearchDialog::DoSearch(bool backwards) {
  if (!m_editor) return false;
  const QString text = m_searchText->currentText();
  const bool forward = !backwards;
  const bool cs = SearchCaseSensitive();
  const bool wo = SearchWholeWords();
  const bool re = SearchRegularExpression();

  bool inSelection = false;
  // Selection-only needs a real selection. One that merely equals the search text, ignoring case,
  // is the last hit and does not count. In that case the user is asked: anything but Yes ends the
  // search, while Yes unticks the option and searches the whole text.
  if (SearchSelectionOnly()) {
    // The previous hit still selected is no selection to search in.
    if (m_editor->hasSelectedText() && m_editor->selectedText().compare(text, Qt::CaseInsensitive) != 0) {
      inSelection = true;
    } else {
      if (MessageDlg(this, "The is no selection available, search whole text?", mtWarning, mbYesNo) != mrYes)
        return false;
      m_selectedOnly->setChecked(false);
    }
  }

  int selLineFrom, selIndexFrom, selLineTo, selIndexTo;
  m_editor->getSelection(&selLineFrom, &selIndexFrom, &selLineTo, &selIndexTo);
  // getSelection reports -1 when nothing is selected, so the caret is used as an empty range and
  // later code can work with one range either way.
  if (selLineFrom < 0) {
    m_editor->getCursorPosition(&selLineFrom, &selIndexFrom);
    selLineTo = selLineFrom;
    selIndexTo = selIndexFrom;
  }

  bool found;
  if (inSelection) {
    // Regular expressions use the C++11 syntax whenever re is set.
    found = m_editor->findFirstInSelection(text, re, cs, wo, forward, true, false, re);
  } else {
    // From the cursor a search starts behind the selection (forwards) or before it
    // (backwards), so that the previous hit is not found again; without "from cursor"
    // the whole text is searched, from its start or its end.
    int line, index;
    if (SearchFromCursor()) {
      line = forward ? selLineTo : selLineFrom;
      index = forward ? selIndexTo : selIndexFrom;
    } else if (forward) {
      line = 0;
      index = 0;
    } else {
      // Backwards over the whole text starts at the document's end, converted from a position to
      // line and index.
      m_editor->lineIndexFromPosition(m_editor->length(), &line, &index);
    }
    // The wrap argument is false, so a search that reaches the end, or the start when going
    // backwards, fails instead of starting over.
    found = m_editor->findFirst(text, re, cs, wo, false, forward, line, index, true, false, re);
  }
  if (found) return true;

  // On a miss, the selection collapses to its edge in the search direction: the end when forwards,
  // the start when backwards. A later search from the cursor then begins there.
  QApplication::beep();
  if (backwards)
    m_editor->setCursorPosition(selLineFrom, selIndexFrom);
  else
    m_editor->setCursorPosition(selLineTo, selIndexTo);
  return false;
}

void TTextSearchDialog::ShowTextSearchDialog(QWidget* owner, QsciScintilla* editor) {
  auto* dlg = new TTextSearchDialog(owner);
  // The replace box stays visible but disabled on this path.
  dlg->m_replaceText->setEnabled(false);
  dlg->SetEditor(editor);
  dlg->PresetSearchText();
  ShowModal(dlg, [dlg](int result) {
    // Cancel, or OK with an empty text, searches nothing.
    if (result == QDialog::Accepted && !dlg->SearchText().empty()) dlg->DoSearch(dlg->SearchBackwards());
  });
}
