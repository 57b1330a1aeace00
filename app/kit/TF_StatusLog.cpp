#include "TF_StatusLog.h"

#include <QFontDatabase>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>

#include "TF_Colors.h"
#include "uKLTString.h"

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
size_t Utf8SequenceAt(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

QString LogTextToDisplay(std::string_view text, bool& pendingCr) {
  QString out;
  out.reserve(static_cast<qsizetype>(text.size()));
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') {
      if (!pendingCr) out += QChar('\n');
      pendingCr = false;
      ++i;
      continue;
    }
    pendingCr = false;
    if (b == '\r') {
      out += QChar('\n');
      pendingCr = true;
      ++i;
      continue;
    }
    if (b == 0) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = Utf8SequenceAt(text, i, cp);
    if (len == 0) {
      out += QChar(static_cast<char16_t>(b));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      out += QChar(static_cast<char16_t>(0xD800 + (v >> 10)));
      out += QChar(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out += QChar(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

TStatusLog::TStatusLog(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName("memoStatus");
  setReadOnly(true);
  // The log only grows: keeping undo steps would double what a long session costs.
  setUndoRedoEnabled(false);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
    if (m_endAfterResize) verticalScrollBar()->setValue(max);
  });
  // Until the user (or a selected line) moves the view away from the end.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    if (value != verticalScrollBar()->maximum()) m_endAfterResize = false;
  });
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  setFont(f);
  setTabStopDistance(QFontMetricsF(f).horizontalAdvance(QLatin1Char(' ')) * 8);
  // A selected log line stays marked while the user works in an editor.
  QPalette p = palette();
  p.setColor(QPalette::Inactive, QPalette::Highlight, p.color(QPalette::Active, QPalette::Highlight));
  p.setColor(QPalette::Inactive, QPalette::HighlightedText,
             p.color(QPalette::Active, QPalette::HighlightedText));
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::Text, Qt::black);
  setPalette(p);
}

std::string LogCutNote(uint64_t leftOutBytes) {
  const double kib = static_cast<double>(leftOutBytes) / 1024;
  const std::string size = leftOutBytes < 1024 ? std::to_string(leftOutBytes) + (leftOutBytes == 1 ? " byte" : " bytes")
                           : kib < 1024        ? FormatEx("%.1f KiB", kib)
                                               : FormatEx("%.1f MiB", kib / 1024);
  return "\u2026 [" + size + " left out]";
}

bool TStatusLog::Show(std::string_view bytes, int32_t color) {
  QString shown = LogTextToDisplay(bytes, m_pendingCr);
  if (shown.isEmpty()) return false;
  if (!m_pending.empty() && m_pending.back().Color == color && !m_pending.back().Note)
    m_pending.back().Text += shown;
  else
    m_pending.push_back({std::move(shown), color});
  return true;
}

bool TStatusLog::ShowNote() {
  QString note = QString::fromStdString(LogCutNote(m_lineCut));
  if (note == m_note) return false;
  m_note = note;
  if (!m_pending.empty() && m_pending.back().Note)
    m_pending.back().Text = std::move(note);
  else
    m_pending.push_back({std::move(note), kLogCutNoteColor, true});
  return true;
}

void TStatusLog::AppendRun(std::string_view text, int32_t color) {
  bool added = false;
  size_t keepFrom = 0;  // the start of what is still to be shown
  for (size_t at = 0; at < text.size();) {
    const size_t lineEnd = std::min(text.find_first_of("\r\n", at), text.size());
    const size_t length = lineEnd - at, room = kMaxLogLineBytes - m_lineBytes;
    if (length <= room) {
      m_lineBytes += length;
    } else {
      const size_t keep = CutUtf8(text.substr(at, length), room).size();
      added |= Show(text.substr(keepFrom, at + keep - keepFrom), color);
      m_pendingCr = false;
      m_lineBytes = kMaxLogLineBytes;
      m_lineCut += length - keep;
      added |= ShowNote();
      keepFrom = lineEnd;
    }
    if (lineEnd == text.size()) break;
    m_lineBytes = 0;
    m_lineCut = 0;
    m_note.clear();
    at = lineEnd + 1;
  }
  added |= Show(text.substr(keepFrom), color);
  if (!added) return;
  m_last = text.back();
  m_scrollPending = true;
  if (m_batchQueued) return;
  m_batchQueued = true;
  // Inserting and scrolling cost as much as the text itself: once for all the runs that
  // come before the window is drawn again.
  QTimer::singleShot(0, this, [this] {
    m_batchQueued = false;
    FlushPending();
    if (!m_scrollPending) return;  // a line was selected meanwhile
    m_scrollPending = false;
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    // At the end of a line wider than the log, the view would show only its tail.
    end.movePosition(QTextCursor::StartOfBlock);
    setTextCursor(end);
    ensureCursorVisible();
  });
}

void TStatusLog::FlushPending() const {
  if (m_pending.empty()) return;
  std::vector<TPendingRun> runs;
  runs.swap(m_pending);
  QTextCursor c(document());
  c.movePosition(QTextCursor::End);
  // One change of the document for the layout to follow.
  c.beginEditBlock();
  // A note first in the batch follows the same line's older note, which it replaces.
  if (runs.front().Note && m_noteChars > 0) {
    c.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor, static_cast<int>(m_noteChars));
    c.removeSelectedText();
  }
  for (const TPendingRun& r : runs) {
    QTextCharFormat fmt;
    fmt.setForeground(ColorFromBgr(r.Color));
    c.insertText(r.Text, fmt);
  }
  c.endEditBlock();
  m_noteChars = runs.back().Note ? runs.back().Text.size() : 0;
}

void TStatusLog::ClearLog() {
  m_pending.clear();
  clear();
  m_pendingCr = false;
  m_last = '\0';
  m_lineBytes = 0;
  m_lineCut = 0;
  m_note.clear();
  m_noteChars = 0;
}

std::vector<TLogRun> TStatusLog::Runs() const {
  FlushPending();
  std::vector<TLogRun> runs;
  auto add = [&runs](const QString& text, const QColor& color) {
    const int32_t bgr = BgrFromColor(color);
    std::string t = text.toStdString();
    if (!runs.empty() && runs.back().Color == bgr)
      runs.back().Text += t;
    else
      runs.push_back({std::move(t), bgr});
  };
  for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
    if (b != document()->begin()) {
      // A block's own format is that of the break before it, which keeps the colour it
      // was written in.
      add("\r\n", b.charFormat().foreground().color());
    }
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      if (f.isValid()) add(f.text(), f.charFormat().foreground().color());
    }
  }
  return runs;
}

int TStatusLog::LineCount() const {
  FlushPending();
  return document()->blockCount();
}

std::string TStatusLog::LineText(int index) const {
  FlushPending();
  const QTextBlock b = document()->findBlockByNumber(index);
  return b.isValid() ? b.text().toStdString() : std::string();
}

void TStatusLog::SelectLine(int index) {
  FlushPending();
  const QTextBlock b = document()->findBlockByNumber(index);
  if (!b.isValid()) return;
  m_scrollPending = false;  // the line stays in view, not the end
  QTextCursor c(b);
  c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  setTextCursor(c);
  ensureCursorVisible();
}

int TStatusLog::CaretLine() const {
  FlushPending();
  return textCursor().blockNumber();
}

void TStatusLog::resizeEvent(QResizeEvent* e) {
  // A view switch shrinks the log; the newest lines it showed are what the user reads.
  // The range follows the new size only once the layout has caught up.
  QScrollBar* bar = verticalScrollBar();
  m_endAfterResize = bar->value() == bar->maximum();
  QPlainTextEdit::resizeEvent(e);
  if (m_endAfterResize) bar->setValue(bar->maximum());
}

void TStatusLog::mouseDoubleClickEvent(QMouseEvent* e) {
  FlushPending();
  QPlainTextEdit::mouseDoubleClickEvent(e);
  if (e->button() == Qt::LeftButton) emit LineDoubleClicked(cursorForPosition(e->position().toPoint()).blockNumber());
}
