#include "AdvMemo.h"

#include <Qsci/qscilexer.h>

namespace {

QsciScintilla::EolMode EolModeOf(TLineEnd end) {
  switch (end) {
    case TLineEnd::CRLF: return QsciScintilla::EolWindows;
    case TLineEnd::CR: return QsciScintilla::EolMac;
    case TLineEnd::LF: break;
  }
  return QsciScintilla::EolUnix;
}

}  // namespace

TAdvMemoSource::TAdvMemoSource(QsciLexer* styler) : m_editor(std::make_unique<QsciScintilla>()), m_styler(styler) {
  m_editor->setUtf8(true);
  m_editor->setEolMode(EolModeOf(m_lineEnd));
  m_document = m_editor->document();
  // Markers live in the document, and every editor on it hears of its changes, so the
  // hidden editor sees the user's typing in the memo too.
  QObject::connect(m_editor.get(), &QsciScintillaBase::SCN_MODIFIED, m_editor.get(),
                   [this](int position, int type, const char*, int, int linesAdded, int, int, int, int, int) {
                     MarkChange(position, type, linesAdded);
                   });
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

bool TAdvMemoSource::LineModified(int line) const {
  const long mask = m_editor->SendScintilla(QsciScintillaBase::SCI_MARKERGET, static_cast<unsigned long>(line));
  return (mask & (1L << kModifiedLineMarker)) != 0;
}

TAdvMemoSource::~TAdvMemoSource() {
  if (m_shownIn) m_shownIn->ShowSource(nullptr);
}

void TAdvMemoSource::SetStyler(QsciLexer* styler) {
  if (m_styler == styler) return;
  m_styler = styler;
  if (m_shownIn) m_shownIn->setLexer(styler);
}

std::string TAdvMemoSource::Text() const {
  const int len = m_editor->length();
  return m_editor->bytes(0, len).left(len).toStdString();
}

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
  m_lineEnd = end;
  e.setEolMode(EolModeOf(end));
  if (m_shownIn) m_shownIn->setEolMode(EolModeOf(end));
}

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

int TAdvMemoSource::LineCount() const { return m_editor->lines(); }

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
