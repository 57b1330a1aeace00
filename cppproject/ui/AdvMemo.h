// The source editor control and the text buffers it shows. Every source file keeps its
// text, undo history and modified flag in a buffer of its own (a QsciDocument); the
// window has one editor control, which shows one buffer at a time with that buffer's
// styler (lexer).
#pragma once

#include <Qsci/qscidocument.h>
#include <Qsci/qsciprinter.h>
#include <Qsci/qsciscintilla.h>

#include <memory>
#include <string>
#include <string_view>

#include "uCppSourceText.h"

class QsciLexer;
class TAdvMemo;

// The marker of lines changed since the buffer was loaded or saved, and the narrow
// margin beside the line numbers that shows it.
inline constexpr int kModifiedLineMarker = 1;
inline constexpr int kModifiedLineMargin = 1;

// A file's text buffer. It edits its document through a hidden editor of its own, so
// that code can read and change the text while another buffer is on screen.
class TAdvMemoSource {
 public:
  explicit TAdvMemoSource(QsciLexer* styler = nullptr);
  ~TAdvMemoSource();  // a memo that shows this buffer is left with an empty one
  TAdvMemoSource(const TAdvMemoSource&) = delete;
  TAdvMemoSource& operator=(const TAdvMemoSource&) = delete;

  const QsciDocument& Document() const { return m_document; }
  // Not owned (the data module owns the stylers); null for none.
  QsciLexer* Styler() const { return m_styler; }
  // A memo that shows this buffer takes the new styler at once.
  void SetStyler(QsciLexer* styler);

  // The whole text, UTF-8.
  std::string Text() const;
  // Replaces the text as a load does: no undo step, the modified flag clear, and new
  // lines ended by End.
  void LoadText(std::string_view utf8, TLineEnd end);
  // Replaces the text as one edit the user can undo; the buffer is modified after it
  // unless the text was the same.
  void SetText(std::string_view utf8);
  bool Modified() const;
  void ClearModified();  // the save point: undoing back to it clears the flag again
  int LineCount() const;
  TLineEnd LineEnd() const { return m_lineEnd; }
  // Lines (from 0) changed since the load or the save point.
  bool LineModified(int line) const;
  // Removes the trailing blanks and tabs of every changed line, as one edit the user can
  // undo; lines nobody touched keep theirs.
  void TrimChangedLines();

  // The memo that shows this buffer, or null.
  TAdvMemo* ShownIn() const { return m_shownIn; }
  // The hidden editor on this buffer's document, for edits by code.
  QsciScintilla& Editor() const { return *m_editor; }

 private:
  friend class TAdvMemo;
  void MarkChange(int position, int type, int linesAdded);
  void ClearMarks();
  std::unique_ptr<QsciScintilla> m_editor;
  QsciDocument m_document;
  QsciLexer* m_styler = nullptr;
  TLineEnd m_lineEnd = TLineEnd::LF;
  TAdvMemo* m_shownIn = nullptr;
};

// The one source editor control of the main window.
class TAdvMemo : public QsciScintilla {
  Q_OBJECT
 public:
  explicit TAdvMemo(QWidget* parent = nullptr);
  ~TAdvMemo() override;

  // The buffer shown, or null.
  TAdvMemoSource* Source() const { return m_source; }
  // Shows Source's document with its styler and line ends, for editing; null shows an
  // empty, read-only document without styler, so that nothing is typed where no file
  // would keep it. The caret and scroll position are the caller's business.
  void ShowSource(TAdvMemoSource* source);

  // With smart tabs, Tab moves the caret under the next word of the nearest non-blank
  // line above (filling with blanks); where that line has no word further right, Tab is
  // a tab as usual.
  void SetSmartTabs(bool on) { m_smartTabs = on; }
  // The column (tabs expanded) that Tab goes to, or -1 for an ordinary tab.
  int SmartTabColumn() const;

  // The completion list and the parameter hint open only while the caret is on a
  // screen: placing them anywhere else would end the program inside the editor control.
  void autoCompleteFromAPIs() override;
  void callTip() override;
  bool CaretOnScreen() const;

 protected:
  // Smart tabs, and Ctrl+Space for the styler's completion list.
  void keyPressEvent(QKeyEvent* e) override;

 private:
  friend class TAdvMemoSource;
  TAdvMemoSource* m_source = nullptr;
  bool m_smartTabs = false;
};

// Prints an editor's text with its line numbers, and the page number under each page.
class TAdvMemoPrinter : public QsciPrinter {
 public:
  using QsciPrinter::QsciPrinter;
  static QString PageText(int page);  // "Page 2"
  void formatPage(QPainter& painter, bool drawing, QRect& area, int pageNumber) override;
};
