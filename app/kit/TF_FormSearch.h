// The text search dialog of the script editor: plain or regular-expression search with
// the usual options, forwards or backwards.
#pragma once

#include <QDialog>
#include <string>

class QCheckBox;
class QComboBox;
class QRadioButton;
class QsciScintilla;

class TTextSearchDialog : public QDialog {
  Q_OBJECT

 public:
  explicit TTextSearchDialog(QWidget* owner);

  // The only way the program uses the dialog: preset, show, search on OK.
  static void ShowTextSearchDialog(QWidget* owner, QsciScintilla* editor);

  void SetEditor(QsciScintilla* editor) { m_editor = editor; }
  QsciScintilla* Editor() const { return m_editor; }
  // The search text the editor offers: a selection within one line, else the word at
  // the caret.
  void PresetSearchText();

  // Searches once with the dialog's options; true when something was found.
  bool DoSearch(bool backwards);

  std::string SearchText() const;
  void SetSearchText(const std::string& text);
  bool SearchCaseSensitive() const;
  bool SearchWholeWords() const;
  bool SearchFromCursor() const;
  bool SearchSelectionOnly() const;
  void SetSearchSelectionOnly(bool value);
  bool SearchRegularExpression() const;
  bool SearchBackwards() const;

  QComboBox* cbSearchText() const { return m_searchText; }
  QComboBox* cbReplaceText() const { return m_replaceText; }
  QCheckBox* cbSearchCaseSensitive() const { return m_case; }
  QCheckBox* cbSearchWholeWords() const { return m_wholeWords; }
  QCheckBox* cbSearchFromCursor() const { return m_fromCursor; }
  QCheckBox* cbSearchSelectedOnly() const { return m_selectedOnly; }
  QCheckBox* cbRegularExpression() const { return m_regex; }
  QRadioButton* rbForward() const { return m_forward; }
  QRadioButton* rbBackward() const { return m_backward; }

 public slots:
  void done(int result) override;

 private:
  QsciScintilla* m_editor = nullptr;
  QComboBox* m_searchText;
  QComboBox* m_replaceText;
  QCheckBox* m_case;
  QCheckBox* m_wholeWords;
  QCheckBox* m_fromCursor;
  QCheckBox* m_selectedOnly;
  QCheckBox* m_regex;
  QRadioButton* m_forward;
  QRadioButton* m_backward;
};
