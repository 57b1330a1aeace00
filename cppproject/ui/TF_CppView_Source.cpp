/*
 * Runs make all and make clean through the project's build object, then turns compiler messages in
 * the status log into jumps to the named file and line, underlined with the error indicator. It
 * also drives the search bar and the Replace and Goto line dialogs over the editor, and serves the
 * editor's pop-up menu. SourceEditPopup records the selection and caret as the menu opens, so Copy
 * and Paste act on those and not on where the right click moved the caret. The Open action's
 * caption carries the #include name from SourceEditPopup to acSredOpenExecute.
 */
#include "TF_CppView_Internal.h"

#include <Qsci/qsciscintilla.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "FileUtil.h"
#include "TF_CppView.h"
#include "TF_Dialogs.h"
#include "TF_Modal.h"
#include "TF_FormCppConfig.h"
#include "TF_FormSearch.h"
#include "TF_StatusLog.h"
#include "uCppBuild.h"
#include "uCppLocate.h"
#include "uCppProjectFile.h"
#include "uCppProjectUtf8.h"
#include "uIniFile.h"
#include "uKLTFile.h"
#include "uKLTString.h"
#include "uKLTUserSys.h"
#include "uLogColors.h"

// ---- build ------------------------------------------------------------------------

void TCppViewPart::acCppCplMakeExecute() {
  // Without an open project there is nothing for make to build, so only the hint is shown.
  if (!m_project || !m_project->IsProjectOpen()) {
    // "New project" alone opens nothing: only a project with a file name builds.
    MessageDlg(Owner(),
               "Save the project first to use MAKE!\r\nSave it with \"Save project as...\" or open one with "
               "\"Open project...\", then \"Make all\".",
               mtInformation, mbOK, "Hint");
    return;
  }
  ComPtr<IBuild> build = Build();
  const std::string avr = AvrPathOf(build.Get());
  // The build runs with the path expanded; the check looks where the build will.
  if (!IsDirectory(ExpandEnvVars(avr, true))) {
    // A missing folder stores 1 as the settings' active configuration tab, opens the configuration
    // dialog and abandons the build.
    MessageDlg(Owner(), FormatEx("WinAvr directory %s does not exist!", avr), mtInformation, mbOK, "Hint");
    if (IIniFileReadWriteAccs* ini = m_host->Settings()) ini->WriteInteger(kSetConfigActiveTab, 1);
    acCppConfigExecute();
    return;
  }
  TStatusLog* log = m_host->StatusLog();
  // The log's length before the build, so the error search reads only the lines this build adds:
  // with 40 lines before, messages are looked for from index 40 on.
  const int fromLine = log ? log->LineCount() : 0;
  ClearErrorMarks();
  HRESULT hr;
  m_host->SetStatusText("", 0);
  {
    // The guard spans only MakeAll. The close flag is cleared inside it, so a close request left
    // over from an earlier build does not count as the second request that stops make.
    TRunGuard run(*m_host, rkBuild);
    m_closeWaitsForBuild = false;
    hr = build->MakeAll();
  }
  if (hr != S_OK) {
    // The failed project is remembered, and the editor jumps to the first message this build
    // logged.
    m_failedBuild = ProjectFileName();
    // A positive result is make's exit code; the build told what stopped it otherwise.
    if (hr > 0) m_host->SetStatusText(MakeFailedText(static_cast<uint32_t>(hr)), 0);
    JumpToFirstError(fromLine);
    return;
  }
  // A success clears the failure mark only when it belongs to this same project file.
  if (m_failedBuild == ProjectFileName()) m_failedBuild.clear();
  m_builtProject = ProjectFileName();
  // The project and its member times are recorded as they are when make succeeded.
  m_builtTimes = MemberTimes();
  const std::string dir = IncludeTrailingBackslash(ProjectDir());
  const std::string hex = BuiltHexFile(dir, ProjectName());
  // With no HEX file found, the project directory becomes the flash file.
  m_host->SetFlashFile(hex.empty() ? dir : hex);
  m_host->AddStatusText("\r\n" + m_host->FlashFile(), clBlue);
  m_host->AddStatusText("\r\nis set as default flash file.", clBlue);
  // With direct flash ticked, flashing starts right away through the host's flash action.
  if (m_host->IsTicked(acCppCplDirectFlash)) {
    m_host->AddStatusText("\r\nStarting with flash process now.", clBlue);
    m_host->Execute(acPrgFlash);
  } else {
    m_host->AddStatusText("\r\nUse program button to flash it to hardware.", clBlue);
  }
}

void TCppViewPart::acCppCplCleanExecute() {
  ComPtr<IBuild> build = Build();
  // No build object means no project, and then clean does nothing.
  if (!build) return;
  ClearErrorMarks();
  HRESULT hr;
  {
    TRunGuard run(*m_host, rkBuild);
    m_closeWaitsForBuild = false;
    hr = build->MakeClean();
  }
  // Any failing result is raised as an exception that carries the result as eight hex digits.
  if (FAILED(hr)) throw std::runtime_error(FormatEx("Make clean failed (0x%.8x).", static_cast<uint32_t>(hr)));
}

// Only a running build is handled here; other run kinds return at once.
void TCppViewPart::StopForClose(TRunKind kind) {
  if (kind != rkBuild) return;
  // Make ends by itself within its time limit, so a close waits for it; a session that
  // asks again will not wait, and make goes with what it started.
  if (!std::exchange(m_closeWaitsForBuild, true)) {
    m_host->AddStatusLine(kCloseWaitsForBuildText, clBlue);
    return;
  }
  // If the build object does not offer IBuildStop, the second request stops nothing.
  if (const auto stop = ComPtr<IBuildStop>::QueryFrom(Build().Get())) stop->StopMake();
}

void TCppViewPart::ClearErrorMarks() {
  m_memo->clearIndicatorRange(0, 0, std::max(0, m_memo->lines() - 1),
                              std::max(0, m_memo->lineLength(std::max(0, m_memo->lines() - 1))), kErrorIndicator);
}

void TCppViewPart::GotoLine(int line) {
  const int last = std::max(0, m_memo->lines() - 1);
  line = std::clamp(line, 0, last);
  QString text = m_memo->text(line);
  text.remove('\n').remove('\r');
  // The caret goes to column 1, or to column 0 when the line holds nothing but its line break.
  m_memo->setCursorPosition(line, text.isEmpty() ? 0 : 1);
  m_memo->ensureLineVisible(line);
  FocusEditor();
}

void TCppViewPart::OpenOrShow(const std::string& path) {
  // A member of the project is shown in its tab; any other path is loaded as a new file.
  if (ComPtr<IFileSystem> f = FindProjectFile(m_project.Get(), path)) {
    ShowProjectFile(f.Get());
    return;
  }
  LoadNewFile(path);
}

// Returns 0 after a jump and 1 when the log line is no usable message, so the caller goes on. It
// returns E_FAIL when the named file is missing or cannot be loaded, which ends the caller's
// search.
int TCppViewPart::JumpToMessageLine(int index, bool withWarnings) {
  TStatusLog* log = m_host->StatusLog();
  if (!m_project || !log || index < 0 || index >= log->LineCount()) return 1;
  const TMessageLine msg = ParseMessageLine(log->LineText(index), withWarnings);
  if (!msg.Counts || !msg.Parsed || msg.FileName.empty()) return 1;
  const std::string path = MessageFileName(msg.FileName, ProjectDir());
  ComPtr<IFileSystem> f = FindProjectFile(m_project.Get(), path);
  if (f) {
    ShowProjectFile(f.Get());
  } else if (!IsRegularFile(path)) {
    m_host->AddStatusText("\r\nFile " + path + " not found!", clRed);
    return E_FAIL;
  } else {
    // The file exists but is not a member, so it is added as a new file. If loading fails, that
    // file is removed again, so none is left in the project.
    m_project->NewFile(f.Put());
    if (!f || LoadFileFrom(f.Get(), path) != S_OK) {
      if (f) {
        IFileSystem* raw = f.Detach();
        m_project->RemoveFile(&raw);
      }
      return E_FAIL;
    }
    ShowProjectFile(f.Get());
  }
  log->SelectLine(index);
  // Message lines count from 1 and editor lines from 0, hence the minus one before clamping.
  const int line = std::clamp(msg.Line - 1, 0, std::max(0, m_memo->lines() - 1));
  m_memo->setCursorPosition(line, 0);
  GotoLine(line);
  ClearErrorMarks();
  const std::string text = m_memo->text(line).toStdString();
  size_t end = text.size();
  while (end > 0 && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  m_memo->fillIndicatorRange(line, 0, line, static_cast<int>(end), kErrorIndicator);
  return 0;
}

void TCppViewPart::JumpToFirstError(int fromLine) {
  TStatusLog* log = m_host->StatusLog();
  if (!log) return;
  // Lines that are no message return 1 and are skipped. The first jump, or the first file that
  // cannot be found, ends the walk.
  for (int i = std::max(0, fromLine); i < log->LineCount(); ++i) {
    const int r = JumpToMessageLine(i, false);
    if (r == 0 || r == E_FAIL) return;
  }
}

// ---- search -----------------------------------------------------------------------

bool TCppViewPart::SearchComboKey(QObject*, QEvent* e) {
  // Enter searches forward from the caret, and Escape hides the bar and gives focus back to the
  // editor. Every other key goes on to the combo box.
  if (e->type() != QEvent::KeyPress) return false;
  auto* k = static_cast<QKeyEvent*>(e);
  if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
    SearchNext(false);
    return true;
  }
  if (k->key() == Qt::Key_Escape) {
    m_pnlSearch->hide();
    FocusEditor();
    return true;
  }
  return false;
}

void TCppViewPart::acCppSearchExecute() {
  const QString sel = m_memo->selectedText();
  // A selection becomes the search text; without one, the last search is shown again.
  m_cbSearchText->setEditText(sel.isEmpty() ? QString::fromStdString(m_lastSearchText) : sel);
  m_pnlSearch->show();
  m_cbSearchText->setFocus();
}

namespace {

// Whether the editor's text holds Text anywhere, as the bar's options match it; the
// selection and caret stay where they are.
bool EditorHolds(QsciScintilla& memo, const QString& text, bool matchCase, bool wholeWords) {
  // The text goes to Scintilla in the editor's own encoding. The target is the whole document, and
  // SCI_SEARCHINTARGET gives -1 when nothing matches.
  const QByteArray bytes = memo.isUtf8() ? text.toUtf8() : text.toLatin1();
  memo.SendScintilla(QsciScintilla::SCI_SETSEARCHFLAGS, static_cast<unsigned long>(
                         (matchCase ? QsciScintilla::SCFIND_MATCHCASE : 0) | (wholeWords ? QsciScintilla::SCFIND_WHOLEWORD : 0)));
  memo.SendScintilla(QsciScintilla::SCI_SETTARGETSTART, 0UL);
  memo.SendScintilla(QsciScintilla::SCI_SETTARGETEND, static_cast<unsigned long>(memo.length()));
  return memo.SendScintilla(QsciScintilla::SCI_SEARCHINTARGET, static_cast<unsigned long>(bytes.size()),
                            bytes.constData()) >= 0;
}

}  // namespace

void TCppViewPart::SearchResult(bool found) {
  if (found) {
    FocusEditor();
    return;
  }
  // Only a failed search reaches here; a hit just returns focus to the editor.
  const QString text = m_cbSearchText->currentText();
  // Hits behind the caret make "not found" untrue: the search only ran out of them.
  const bool elsewhere = EditorHolds(*m_memo, text, m_cbCase->isChecked(), m_cbWhole->isChecked());
  MessageDlg(Owner(),
             FormatEx(elsewhere ? "Finished searching the document.\r\nThere is no further match of \"%s\"."
                                : "Finished searching the document.\r\nThe search item \"%s\" was not found.",
                      text.toStdString()),
             mtInformation, mbOK);
}

void TCppViewPart::SearchNext(bool fromStart) {
  const QString text = m_cbSearchText->currentText();
  // An empty search text, or no visible file, does nothing and leaves the last search text as it
  // was.
  if (text.isEmpty() || !EditorShowsFile()) return;
  m_lastSearchText = text.toStdString();
  if (fromStart) m_memo->setCursorPosition(0, 0);
  int line = 0, index = 0;
  m_memo->getCursorPosition(&line, &index);
  // Searches forward from the caret, with no regular expression and no wrap around the end.
  SearchResult(m_memo->findFirst(text, false, m_cbCase->isChecked(), m_cbWhole->isChecked(), false, true, line, index));
}

void TCppViewPart::SearchPrevious() {
  const QString text = m_cbSearchText->currentText();
  if (text.isEmpty() || !EditorShowsFile()) return;
  m_lastSearchText = text.toStdString();
  int line = 0, index = 0, lineTo = 0, indexTo = 0;
  // With a selection, usually the last hit, the backward search starts at its beginning, so that
  // hit is not found again.
  if (m_memo->hasSelectedText())
    m_memo->getSelection(&line, &index, &lineTo, &indexTo);
  else
    m_memo->getCursorPosition(&line, &index);
  SearchResult(m_memo->findFirst(text, false, m_cbCase->isChecked(), m_cbWhole->isChecked(), false, false, line, index));
}

void TCppViewPart::acCppReplaceExecute() {
  // The replacing follows the answer at once: the dialog would hold a running flash.
  if (!EditorShowsFile() || RefusedWhileRunPumps("Replace")) return;
  TTextSearchDialog dlg(Owner());
  dlg.setWindowTitle("Replace");
  dlg.SetEditor(m_memo);
  const QString sel = m_memo->selectedText();
  // A selection that spans lines is not taken as search text.
  dlg.SetSearchText(sel.isEmpty() || sel.contains('\n') ? m_lastSearchText : sel.toStdString());
  dlg.cbReplaceText()->setEditText(QString::fromStdString(m_lastReplaceText));
  const bool ok = dlg.exec() == QDialog::Accepted;
  m_lastSearchText = dlg.SearchText();
  m_lastReplaceText = dlg.cbReplaceText()->currentText().toStdString();
  if (!ok || m_lastSearchText.empty()) return;
  // Every hit from the caret (or the start) on, as one step to undo.
  if (!dlg.SearchFromCursor()) m_memo->setCursorPosition(0, 0);
  int line = 0, index = 0;
  m_memo->getCursorPosition(&line, &index);
  const QString find = QString::fromStdString(m_lastSearchText), with = QString::fromStdString(m_lastReplaceText);
  int count = 0;
  m_memo->beginUndoAction();
  bool found = m_memo->findFirst(find, dlg.SearchRegularExpression(), dlg.SearchCaseSensitive(), dlg.SearchWholeWords(),
                                 false, true, line, index);
  // The loop is bounded at one million replacements.
  while (found && count < 1000000) {
    m_memo->replace(with);
    ++count;
    found = m_memo->findNext();
  }
  m_memo->endUndoAction();
  // The message appears only when not one replacement was made.
  if (count == 0) MessageDlg(Owner(), "Text not found", mtInformation, mbOK);
  FocusEditor();
}

void TCppViewPart::acCppGotoLnExecute() {
  if (!EditorShowsFile() || RefusedWhileRunPumps("Goto line")) return;
  bool ok = false;
  const QString text = QInputDialog::getText(Owner(), "Goto line", "Line number", QLineEdit::Normal, QString(), &ok);
  if (!ok) return;
  bool number = false;
  const int n = text.trimmed().toInt(&number);
  if (!number) return;
  // The user's 1-based number becomes 0-based; GotoLine clamps it, so "0" ends on the first line.
  GotoLine(n - 1);
}

// ---- the editor's pop-up menu, includes -------------------------------------------

void TCppViewPart::SourceEditPopup(const QPoint& pos) {
  QAction* open = m_host->Action(acSredOpen);
  if (!EditorShowsFile()) return;
  int l1 = 0, i1 = 0, l2 = 0, i2 = 0;
  m_memo->getSelection(&l1, &i1, &l2, &i2);
  // Kept as an absolute start and length, with -1 when nothing is selected, for Copy.
  m_menuSelStart = m_memo->hasSelectedText() ? m_memo->positionFromLineIndex(l1, i1) : -1;
  m_menuSelLength = m_memo->hasSelectedText() ? m_memo->positionFromLineIndex(l2, i2) - m_menuSelStart : 0;
  m_memo->getCursorPosition(&m_menuCaretLine, &m_menuCaretIndex);
  const long at = m_memo->SendScintilla(QsciScintilla::SCI_POSITIONFROMPOINT, static_cast<unsigned long>(pos.x()),
                                        static_cast<long>(pos.y()));
  int line = 0, index = 0;
  m_memo->lineIndexFromPosition(static_cast<int>(at), &line, &index);
  // With no selection the caret moves to the click, so the line read below is the clicked one.
  if (!m_memo->hasSelectedText()) m_memo->setCursorPosition(line, index);
  std::string text = m_memo->text(line).toStdString();
  std::string compact;
  for (char c : text)
    if (c != ' ' && c != '\t') compact += c;
  std::string name;
  // Spaces and tabs are removed only to test for "#include", so "# include" counts as well. The
  // name itself is taken from the line as it stands.
  if (compact.rfind("#include", 0) == 0) {
    size_t from = text.find('<');
    char close = '>';
    if (from == std::string::npos) {
      from = text.find('"');
      close = '"';
    }
    if (from != std::string::npos) {
      // The name runs from the first '<' to the next '>' or '"', or else between double quotes.
      // One with no end runs to the line's end, trimmed of control characters. For #include
      // <avr/io.h> the name is "<avr/io.h>".
      size_t to = text.find_first_of(close == '>' ? ">\"" : "\"", from + 1);
      name = to == std::string::npos ? TrimControls(text.substr(from)) : text.substr(from, to - from + 1);
    }
  }
  m_includeFound = !name.empty();
  open->setEnabled(m_includeFound);
  // Each '&' of the name is doubled so the caption shows it rather than a shortcut.
  open->setText(name.empty() ? QString("Open") : QString::fromStdString(FormatEx("Open %s", name)).replace('&', "&&"));
  m_host->Action(acEditCopy)->setEnabled(m_memo->hasSelectedText());
  m_host->Action(acEditPaste)->setEnabled(!QApplication::clipboard()->text().isEmpty());
  m_pmSourceEdit->popup(m_memo->viewport()->mapToGlobal(pos));
}

void TCppViewPart::acEditCopyExecute() {
  if (!EditorShowsFile()) return;
  // The selection recorded at the menu's opening is restored before copying.
  if (m_menuSelStart >= 0 && m_menuSelLength > 0) {
    m_memo->SendScintilla(QsciScintilla::SCI_SETSEL, static_cast<unsigned long>(m_menuSelStart),
                          static_cast<long>(m_menuSelStart + m_menuSelLength));
  }
  m_memo->copy();
}

void TCppViewPart::acEditPasteExecute() {
  if (!EditorShowsFile()) return;
  // Pastes at the caret recorded as the menu opened.
  m_memo->setCursorPosition(m_menuCaretLine, m_menuCaretIndex);
  m_memo->paste();
}

void TCppViewPart::acSredOpenExecute() {
  if (!m_project) return;
  // The caption's "&&" stands for one "&" of the name (a single one would mark a shortcut).
  const std::string caption = m_host->Action(acSredOpen)->text().replace("&&", "&").toStdString();
  // The caption starts with "Open " (five characters), and what follows is the include's name.
  if (caption.size() <= 5) return;
  std::string name = caption.substr(5);
  std::string path;
  if (!name.empty() && name.front() == '<') {
    name = name.substr(1);
    if (!name.empty() && name.back() == '>') name.pop_back();
    const std::string avr = AvrPathOf(Build().Get());
    {
      // A header that is not in the tool chain's include folders is looked for in the
      // whole tool-chain folder, which on Linux is /usr and takes a while.
      QApplication::setOverrideCursor(Qt::WaitCursor);
      path = FindAngleInclude(ExpandEnvVars(avr, true), name);
      QApplication::restoreOverrideCursor();
    }
    // An angle include that is not found falls back to its bare name, which the check below then
    // looks up.
    if (path.empty()) path = name;
  } else {
    if (!name.empty() && name.front() == '"') name = name.substr(1);
    if (!name.empty() && name.back() == '"') name.pop_back();
    ReplaceAll("\\", "/", name);
    path = name.rfind('/', 0) == 0 ? name : IncludeTrailingBackslash(ProjectDir()) + name;
  }
  if (!IsRegularFile(path)) {
    m_host->AddStatusMessage("File " + name + " not found!", clRed);
    return;
  }
  OpenOrShow(ExpandFileName(path));
  FocusEditor();
}
