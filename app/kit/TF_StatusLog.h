// The coloured status log under the views. It takes plain text runs with a colour and
// nothing else: no markup from outside is ever interpreted.
#pragma once

#include <QPlainTextEdit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TLogRun {
  std::string Text;
  int32_t Color = 0;
  friend bool operator==(const TLogRun&, const TLogRun&) = default;
};

// UTF-8 text for display: NULs are dropped, CR LF, a lone CR and a lone LF each become
// one line break ('\n'), and a byte that is not part of valid UTF-8 shows as the
// Latin-1 character of its code, so raw bytes from a serial line stay visible.
// PendingCr carries a CR at the end of one run over to the next, so that a CR LF split
// between two runs is still one line break.
QString LogTextToDisplay(std::string_view text, bool& pendingCr);

// A line is shown up to this many bytes of its text: the layout of a line costs as much
// as its length, and a 16 MiB one held the window for about a minute (16 KiB: a few ms).
// The rest is counted in a note at the line's end, in kLogCutNoteColor:
// "… [15.9 MiB left out]".
inline constexpr size_t kMaxLogLineBytes = 16 * 1024;
inline constexpr int32_t kLogCutNoteColor = 0x800080;  // clPurple
std::string LogCutNote(uint64_t leftOutBytes);

class TStatusLog : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TStatusLog(QWidget* parent = nullptr);

  // Appends text in a $00BBGGRR colour at the end and scrolls it into view once the
  // events that are waiting have been handled (the caret goes to the end then). The text
  // joins the document in one batch then too: a script that prints a line every few
  // microseconds costs one layout per batch, not one per line. The readers below see
  // it at once. Of a line longer than kMaxLogLineBytes the log keeps only the start and
  // the note of how much it left out, which grows while the line does.
  void AppendRun(std::string_view text, int32_t color);
  // Puts the text still waiting into the document now, for code that reads the
  // document itself.
  void FlushPending() const;
  void ClearLog();
  // Whether the next text would begin a line: the log is empty or ends with a line break.
  bool AtLineStart() const { return m_last == '\0' || m_last == '\n' || m_last == '\r'; }

  // What the log holds, as runs of one colour each; line breaks read back as CR LF.
  std::vector<TLogRun> Runs() const;
  int LineCount() const;
  std::string LineText(int index) const;
  void SelectLine(int index);
  int CaretLine() const;

 signals:
  void LineDoubleClicked(int line);

 protected:
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  struct TPendingRun {
    QString Text;
    int32_t Color;
    bool Note = false;  // a cut line's note, which a later one for the same line replaces
  };
  // Adds Bytes to the batch; false when they show as nothing.
  bool Show(std::string_view bytes, int32_t color);
  // Brings the note of the line being cut up to date; false when it reads the same.
  bool ShowNote();

  // The batch for the document; readers flush it, which changes no text they could see.
  mutable std::vector<TPendingRun> m_pending;
  bool m_batchQueued = false;
  bool m_pendingCr = false;
  bool m_scrollPending = false;
  bool m_endAfterResize = false;  // the log showed its end when it was last resized
  char m_last = '\0';  // the last byte appended; none after clearing
  // The line being appended: bytes shown, bytes left out and its note as last shown.
  size_t m_lineBytes = 0;
  uint64_t m_lineCut = 0;
  QString m_note;
  mutable qsizetype m_noteChars = 0;  // the length of that note at the document's end
};
