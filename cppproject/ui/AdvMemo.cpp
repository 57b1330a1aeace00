/*
 * Each TAdvMemoSource owns a hidden editor whose document the visible TAdvMemo takes over while
 * showing that buffer. Source and memo point at each other through m_shownIn and m_source, and the
 * destructor and ShowSource on each side clear the other's pointer. Changed lines get a marker
 * from every insert or delete the document reports while undo is collected. They lose it when the
 * save point is reached again. LoadText replaces text outside the undo history, while SetText
 * makes one undoable step. The memo adds smart tabs and Ctrl+Space, and the printer adds a page
 * number footer.
 */
#include "AdvMemo.h"

#include <Qsci/qscilexer.h>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>

namespace {

// LF, and anything the switch lets through, maps to the Unix mode.
QsciScintilla::EolMode EolModeOf(TLineEnd end) {
  switch (end) {
    case TLineEnd::CRLF: return QsciScintilla::EolWindows;
    case TLineEnd::CR: return QsciScintilla::EolMac;
    case TLineEnd::LF: break;
  }
  return QsciScintilla::EolUnix;
}

}  // namespace

// The document handle is taken from the hidden editor, so ShowSource later puts this same document
// into the memo, and both editors see its changes.
TAdvMemoSource::TAdvMemoSource(QsciLexer* styler) : m_editor(std::make_unique<QsciScintilla>()), m_styler(styler) {
  m_editor->setUtf8(true);
  m_editor->setEolMode(EolModeOf(m_lineEnd));
  m_document = m_editor->document();
  // Markers live in the document, and every editor on it hears of its changes, so the
  // hidden editor sees the user's typing in the memo too.
  QObject::connect(m_editor.get(), &QsciScintillaBase::SCN_MODIFIED, m_editor.get(),
                   [this](int position, int type, const char*, int, int linesAdded, int, int, int, int, int) {
                     // Only the position, the change type and the count of added lines are needed
                     // to mark lines.
                     MarkChange(position, type, linesAdded);
                   });
  // Fired also when undo returns to the save point, so the marks follow the modified flag.
  QObject::connect(m_editor.get(), &QsciScintillaBase::SCN_SAVEPOINTREACHED, m_editor.get(),
                   [this] { ClearMarks(); });
}

void TAdvMemoSource::MarkChange(int position, int type, int linesAdded) {
  if (!(type & (QsciScintillaBase::SC_MOD_INSERTTEXT | QsciScintillaBase::SC_MOD_DELETETEXT))) return;
  // A load replaces the whole text without undo: nothing of it is a change.
  if (!m_editor->SendScintilla(QsciScintillaBase::SCI_GETUNDOCOLLECTION)) return;
  const long first = m_editor->SendScintilla(QsciScintillaBase::SCI_LINEFROMPOSITION, static_cast<unsigned long>(position));
  const long last = first + (linesAdded > 0 ? linesAdded : 0);
  // By message: the editor's own marker calls take only markers it defined itself.
  for (long line = first; line <= last; ++line)
    m_editor->SendScintilla(QsciScintillaBase::SCI_MARKERADD, static_cast<unsigned long>(line),
                            static_cast<long>(kModifiedLineMarker));
}

void TAdvMemoSource::ClearMarks() {
  m_editor->SendScintilla(QsciScintillaBase::SCI_MARKERDELETEALL, static_cast<unsigned long>(kModifiedLineMarker));
}

// SCI_MARKERGET returns one bit per marker on the line, so marker 1 is bit value 2.
bool TAdvMemoSource::LineModified(int line) const {
  const long mask = m_editor->SendScintilla(QsciScintillaBase::SCI_MARKERGET, static_cast<unsigned long>(line));
  return (mask & (1L << kModifiedLineMarker)) != 0;
}

// Lines are walked from last to first. A deletion only moves positions after it, so the lines
// still to be done keep their positions. The undo group is opened at the first deletion only, so a
// buffer with nothing to trim gets no empty undo step.
void TAdvMemoSource::TrimChangedLines() {
  using S = QsciScintillaBase;
  QsciScintilla& e = *m_editor;
  bool begun = false;
  for (int line = LineCount() - 1; line >= 0; --line) {
    if (!LineModified(line)) continue;
    const long start = e.SendScintilla(S::SCI_POSITIONFROMLINE, static_cast<unsigned long>(line));
    const long end = e.SendScintilla(S::SCI_GETLINEENDPOSITION, static_cast<unsigned long>(line));
    long from = end;
    // Steps back over spaces and tabs from the line end. For "ab \t" (end 4), from stops at 2 and
    // two bytes are deleted.
    while (from > start) {
      const long c = e.SendScintilla(S::SCI_GETCHARAT, static_cast<unsigned long>(from - 1));
      if (c != ' ' && c != '\t') break;
      --from;
    }
    if (from == end) continue;
    if (!begun) e.SendScintilla(S::SCI_BEGINUNDOACTION);
    begun = true;
    e.SendScintilla(S::SCI_DELETERANGE, static_cast<unsigned long>(from), end - from);
  }
  if (begun) e.SendScintilla(S::SCI_ENDUNDOACTION);
}

// The memo is switched to its empty read-only document, so it never keeps a document whose owner
// is gone.
TAdvMemoSource::~TAdvMemoSource() {
  if (m_shownIn) m_shownIn->ShowSource(nullptr);
}

void TAdvMemoSource::SetStyler(QsciLexer* styler) {
  if (m_styler == styler) return;
  m_styler = styler;
  if (m_shownIn) m_shownIn->setLexer(styler);
}

// The bytes are cut to the document length and converted as a byte array, so NUL bytes inside the
// text stay.
std::string TAdvMemoSource::Text() const {
  const int len = m_editor->length();
  return m_editor->bytes(0, len).left(len).toStdString();
}

// The load is always written, even into a read-only buffer, whose flag is put back afterwards.
// With undo collection off, MarkChange marks nothing and no undo step is made. Emptying the undo
// buffer drops the earlier history, and the save point clears the modified flag.
void TAdvMemoSource::LoadText(std::string_view utf8, TLineEnd end) {
  QsciScintilla& e = *m_editor;
  const bool readOnly = e.isReadOnly();
  e.setReadOnly(false);
  e.SendScintilla(QsciScintillaBase::SCI_SETUNDOCOLLECTION, 0UL);
  e.SendScintilla(QsciScintillaBase::SCI_CLEARALL);
  // By length, so that a NUL in the text does not end it.
  e.SendScintilla(QsciScintillaBase::SCI_APPENDTEXT, static_cast<unsigned long>(utf8.size()), utf8.data());
  e.SendScintilla(QsciScintillaBase::SCI_EMPTYUNDOBUFFER);
  e.SendScintilla(QsciScintillaBase::SCI_SETUNDOCOLLECTION, 1UL);
  e.SendScintilla(QsciScintillaBase::SCI_SETSAVEPOINT);
  ClearMarks();
  e.setReadOnly(readOnly);
  // The memo showing this buffer gets the mode too, so Return there inserts the file's own line
  // end.
  m_lineEnd = end;
  e.setEolMode(EolModeOf(end));
  if (m_shownIn) m_shownIn->setEolMode(EolModeOf(end));
}

// Equal text returns early, so no undo step is made and the modified flag stays as it was.
// Otherwise the clear and the append form one undo step.
void TAdvMemoSource::SetText(std::string_view utf8) {
  if (Text() == utf8) return;
  QsciScintilla& e = *m_editor;
  e.SendScintilla(QsciScintillaBase::SCI_BEGINUNDOACTION);
  e.SendScintilla(QsciScintillaBase::SCI_CLEARALL);
  e.SendScintilla(QsciScintillaBase::SCI_APPENDTEXT, static_cast<unsigned long>(utf8.size()), utf8.data());
  e.SendScintilla(QsciScintillaBase::SCI_ENDUNDOACTION);
}

bool TAdvMemoSource::Modified() const { return m_editor->isModified(); }

void TAdvMemoSource::ClearModified() {
  m_editor->setModified(false);
  ClearMarks();  // also when the flag was clear already: a save is a new starting point
}

// A final line end counts as starting one more line, so "a\0b\n" has 2 lines.
int TAdvMemoSource::LineCount() const { return m_editor->lines(); }

// The marker and its 5-pixel symbol margin are defined in each memo. The margin's mask 1 << 1
// shows only the changed-line marker.
TAdvMemo::TAdvMemo(QWidget* parent) : QsciScintilla(parent) {
  setUtf8(true);
  markerDefine(QsciScintilla::LeftRectangle, kModifiedLineMarker);
  setMarkerBackgroundColor(QColor(0xFF, 0xD7, 0x00), kModifiedLineMarker);
  setMarkerForegroundColor(QColor(0xFF, 0xD7, 0x00), kModifiedLineMarker);
  setMarginType(kModifiedLineMargin, QsciScintilla::SymbolMargin);
  setMarginWidth(kModifiedLineMargin, 5);
  setMarginMarkerMask(kModifiedLineMargin, 1 << kModifiedLineMarker);
}

TAdvMemo::~TAdvMemo() {
  if (m_source) m_source->m_shownIn = nullptr;
}

// A buffer shown in another memo is first taken from it, which clears its m_shownIn. That way one
// buffer is never in two memos. Null gives a fresh empty document, read-only so that typing there
// is lost nowhere.
void TAdvMemo::ShowSource(TAdvMemoSource* source) {
  if (source == m_source) return;
  if (m_source) m_source->m_shownIn = nullptr;
  if (source && source->m_shownIn) source->m_shownIn->ShowSource(nullptr);
  m_source = source;
  if (!source) {
    setLexer(nullptr);
    setDocument(QsciDocument());
    setUtf8(true);
    setEolMode(EolUnix);
    setReadOnly(true);
    return;
  }
  source->m_shownIn = this;
  setDocument(source->m_document);
  setUtf8(true);
  setEolMode(EolModeOf(source->m_lineEnd));
  setLexer(source->m_styler);
  setReadOnly(false);
}

// Looks above the caret for the nearest non-blank line and returns the column of that line's next
// word after the caret column. With "int  value;" above and the caret at column 2, the scan skips
// "t" and two blanks, so the result is 5.
int TAdvMemo::SmartTabColumn() const {
  using S = QsciScintillaBase;
  auto send = [this](unsigned int msg, unsigned long w = 0, long l = 0) { return SendScintilla(msg, w, l); };
  const long caret = send(S::SCI_GETCURRENTPOS);
  const long column = send(S::SCI_GETCOLUMN, static_cast<unsigned long>(caret));
  auto blank = [&](long pos) {
    const long c = send(S::SCI_GETCHARAT, static_cast<unsigned long>(pos));
    return c == ' ' || c == '\t';
  };
  for (long line = send(S::SCI_LINEFROMPOSITION, static_cast<unsigned long>(caret)) - 1; line >= 0; --line) {
    const long start = send(S::SCI_POSITIONFROMLINE, static_cast<unsigned long>(line));
    const long end = send(S::SCI_GETLINEENDPOSITION, static_cast<unsigned long>(line));
    long p = start;
    while (p < end && blank(p)) ++p;
    if (p == end) continue;  // a blank line says nothing about columns
    // From the caret's column: over the rest of the word there, then over the blanks.
    p = send(S::SCI_FINDCOLUMN, static_cast<unsigned long>(line), column);
    // FINDCOLUMN stops short of the column when the line ends before it or a tab spans it. In both
    // cases there is no word to align with.
    if (p >= end || send(S::SCI_GETCOLUMN, static_cast<unsigned long>(p)) < column) return -1;
    while (p < end && !blank(p)) p = send(S::SCI_POSITIONAFTER, static_cast<unsigned long>(p));
    while (p < end && blank(p)) ++p;
    return p < end ? static_cast<int>(send(S::SCI_GETCOLUMN, static_cast<unsigned long>(p))) : -1;
  }
  return -1;
}

// The caret's point inside the viewport is mapped to global coordinates. screenAt gives null when
// that point lies on no screen.
bool TAdvMemo::CaretOnScreen() const {
  const long caret = SendScintilla(SCI_GETCURRENTPOS);
  const QPoint at(static_cast<int>(SendScintilla(SCI_POINTXFROMPOSITION, 0UL, caret)),
                  static_cast<int>(SendScintilla(SCI_POINTYFROMPOSITION, 0UL, caret)));
  return QGuiApplication::screenAt(viewport()->mapToGlobal(at)) != nullptr;
}

void TAdvMemo::autoCompleteFromAPIs() {
  if (CaretOnScreen()) QsciScintilla::autoCompleteFromAPIs();
}

void TAdvMemo::callTip() {
  if (CaretOnScreen()) QsciScintilla::callTip();
}

// Ctrl+Space opens completion only with no other modifier. Smart tabs stay out of the way of a
// selection, of a read-only document and of an open completion list.
void TAdvMemo::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space && e->modifiers() == Qt::ControlModifier) {
    autoCompleteFromAPIs();
    return;
  }
  if (m_smartTabs && e->key() == Qt::Key_Tab && e->modifiers() == Qt::NoModifier && !isReadOnly() &&
      !hasSelectedText() && !isListActive()) {
    const long column = SendScintilla(SCI_GETCOLUMN, static_cast<unsigned long>(SendScintilla(SCI_GETCURRENTPOS)));
    // Only a target right of the caret is used; otherwise Tab works as usual. With the caret at
    // column 2 and target 5, three spaces are inserted and the caret moves 3 to the right.
    if (const int target = SmartTabColumn(); target > column) {
      insert(QString(static_cast<int>(target - column), ' '));
      // insert() leaves the caret before the text.
      SendScintilla(SCI_GOTOPOS, SendScintilla(SCI_GETCURRENTPOS) + (target - column));
      return;
    }
  }
  QsciScintilla::keyPressEvent(e);
}

QString TAdvMemoPrinter::PageText(int page) { return QString("Page %1").arg(page); }

// Two lines of an 8-point font are cut off the bottom of the area whether or not the page is
// drawn. Layout passes therefore give the same pages as drawing. The page number is centred in the
// last line, and metrics taken on the device match the printer's resolution.
void TAdvMemoPrinter::formatPage(QPainter& painter, bool drawing, QRect& area, int pageNumber) {
  QFont font = painter.font();
  font.setPointSizeF(8);
  const QFontMetrics metrics(font, painter.device());
  const int footer = metrics.height() * 2;
  const QRect line(area.left(), area.bottom() - metrics.height(), area.width(), metrics.height());
  area.setBottom(area.bottom() - footer);
  if (!drawing) return;
  painter.save();
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(line, Qt::AlignHCenter | Qt::AlignVCenter, PageText(pageNumber));
  painter.restore();
}
