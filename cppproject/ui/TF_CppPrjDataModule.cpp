/*
 * Holds the data module's shared parts: the C/C++ and asm stylers, the settings of the open and
 * save dialogs, and a replaceable hook that answers file dialogs instead of the Qt dialog.
 * TStylerHints parses its entries once, at construction, into names for autocompletion and into
 * call tips, and installs itself on its styler. TFileDialog::Execute is the single path for both
 * dialogs: it first refuses while a run pumps, then lets the hook answer if one is set, and only
 * otherwise shows a QFileDialog.
 */
#include "TF_CppPrjDataModule.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>

#include "AdvmASMS.h"
#include "TF_Modal.h"
#include "TF_SourceLooks.h"
#include "uLogColors.h"

namespace {

// Empty means the real dialog; SetFileDialogHook swaps a hook in and hands the previous one back.
TFileDialogHook g_dialogHook;

constexpr const char* kCppKeywords =
    "abstract base bool break case catch char checked class const continue decimal default default delegate do "
    "double else enum event explicit extern false finally fixed float for foreach function get goto if "
    "implementation implicit int interface internal is lock long namespace not null object operator override params "
    "private program property protected public published readonly ref return sbyte sealed set short static string "
    "struct switch this throw to true try type typeof ubyte uint ulong unchecked unsafe ushort using value virtual "
    "void while";

}  // namespace

TStylerHints::TStylerHints(QsciLexer* styler, std::vector<std::string> entries, THintParameter hint)
    : QsciAbstractAPIs(styler), m_entries(std::move(entries)) {
  for (const std::string& e : m_entries) {
    const QString entry = QString::fromStdString(e).trimmed();
    // For "procedure test1(a, b)" with Start '(' the head is "procedure test1" and the name is
    // "test1"; an entry without Start keeps its whole text as the head.
    const int open = entry.indexOf(QLatin1Char(hint.Start));
    const QString head = (open < 0 ? entry : entry.left(open)).trimmed();
    // The name is the last word before the parameters; the words before it say what
    // kind of entry it is and are not typed.
    const QString name = head.mid(head.lastIndexOf(QLatin1Char(' ')) + 1);
    // An entry that gives no name after its last space is skipped.
    if (name.isEmpty()) continue;
    QString hintText;
    if (open >= 0) {
      const int close = entry.indexOf(QLatin1Char(hint.End), open);
      // The text between Start and End (or to the end when End is missing) is split on either the
      // delimiter or the written delimiter.
      QStringList params = entry.mid(open + 1, close < 0 ? -1 : close - open - 1)
                               .split(QRegularExpression(QString("[%1%2]").arg(QRegularExpression::escape(
                                   QString(QLatin1Char(hint.Delimiter)) + QLatin1Char(hint.WrittenDelimiter)))));
      for (QString& p : params) p = p.trimmed();
      // Empty brackets split into one empty item; clearing it gives a hint of the name with empty
      // brackets, not with one blank parameter.
      if (params.size() == 1 && params[0].isEmpty()) params.clear();
      // The hint rebuilds the parameters with the written delimiter and one space; an entry
      // without Start gets no hint and serves completion only.
      hintText = name + QLatin1Char(hint.Start) + params.join(QString(QLatin1Char(hint.WrittenDelimiter)) + ' ') +
                 QLatin1Char(hint.End);
    }
    m_parsed.push_back({name, hintText});
  }
  styler->setAPIs(this);
}

void TStylerHints::updateAutoCompletionList(const QStringList& context, QStringList& list) {
  // With no context the prefix is empty and every name matches; names already in the list are not
  // added twice.
  const QString typed = context.isEmpty() ? QString() : context.back();
  for (const TEntry& e : m_parsed)
    if (e.Name.startsWith(typed) && !list.contains(e.Name)) list.append(e.Name);
}

QStringList TStylerHints::callTips(const QStringList& context, int, QsciScintilla::CallTipsStyle, QList<int>& shifts) {
  // The last word of the context is the one being typed after the opening bracket.
  QString name;
  // Walks back past empty trailing words to the last word that has text.
  for (auto it = context.rbegin(); it != context.rend() && name.isEmpty(); ++it) name = it->trimmed();
  QStringList tips;
  for (const TEntry& e : m_parsed)
    if (!e.Hint.isEmpty() && e.Name == name) {
      tips.append(e.Hint);
      shifts.append(0);
    }
  return tips;
}

TAdvCSharpMemoStyler::TAdvCSharpMemoStyler(QObject* parent)
    : QsciLexerCPP(parent),
      m_hints(new TStylerHints(this, {"procedure test1(a, b)", "procedure test2(b, a)"}, HintParameter)) {
  setObjectName(StylerName());
  // Code in a branch the preprocessor leaves out looks the same: the lexer cannot know
  // what the build defines.
  SetStylerLooks(*this,
                 {{Keyword, clGreen, true, false},
                  {PreProcessor, clNavy, true, false},
                  {Comment, clNavy, false, true},
                  {CommentLine, clNavy, false, true},
                  {CommentDoc, clNavy, false, true},
                  {CommentLineDoc, clNavy, false, true},
                  {CommentDocKeyword, clNavy, false, true},
                  {CommentDocKeywordError, clNavy, false, true},
                  {PreProcessorComment, clNavy, false, true},
                  {PreProcessorCommentLineDoc, clNavy, false, true},
                  {Number, clFuchsia, true, false},
                  {SingleQuotedString, clBlue, false, false},
                  {DoubleQuotedString, clBlue, false, false},
                  {UnclosedString, clBlue, false, false},
                  {RawString, clBlue, false, false},
                  {Operator, clRed, false, false}},
                 64);
}

// Only keyword set 1 has words; every other set has none.
const char* TAdvCSharpMemoStyler::keywords(int set) const { return set == 1 ? kCppKeywords : nullptr; }

const char* TAdvCSharpMemoStyler::FileFilter() { return "C files (*.c *.h);;C++ files (*.cpp *.hpp)"; }

const char* TAdvCSharpMemoStyler::StylerName() { return "C++ Styler"; }

// Handing back the previous hook lets a caller restore it, as TFileAnswers does on destruction.
TFileDialogHook SetFileDialogHook(TFileDialogHook hook) {
  std::swap(g_dialogHook, hook);
  return hook;
}

bool TFileDialog::Execute(QWidget* parent) {
  // Its callers wait for the name: it cannot open without holding a running flash.
  if (RefusedWhileRunPumps(!Title.empty() ? Title : Kind == fdSave ? "Save As" : "Open")) return false;
  // The hook gets the dialog by reference, so it can set FileName; its answer is the result and no
  // real dialog is shown.
  if (g_dialogHook) return g_dialogHook(*this);
  QString start = QString::fromStdString(FileName);
  // An empty or relative start name is joined to InitialDir; an absolute one is used as it is.
  if (!InitialDir.empty() && (start.isEmpty() || QFileInfo(start).isRelative()))
    start = QDir(QString::fromStdString(InitialDir)).filePath(start);
  QFileDialog dlg(parent, QString::fromStdString(Title), start, QString::fromStdString(Filter));
  dlg.setAcceptMode(Kind == fdSave ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dlg.setFileMode(Kind == fdSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  // Without OverwritePrompt the dialog picks an existing file without asking.
  dlg.setOption(QFileDialog::DontConfirmOverwrite, !OverwritePrompt);
  if (!FileName.empty()) dlg.selectFile(QFileInfo(QString::fromStdString(FileName)).fileName());
  // A rejected dialog, or one with no selection, leaves FileName as it was and returns false.
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
  FileName = dlg.selectedFiles().front().toStdString();
  return true;
}

TdmodCppProject::TdmodCppProject(QObject* parent)
    : QObject(parent), m_cppStyler(new TAdvCSharpMemoStyler(this)), m_asmStyler(new TAdvAsmMemoStyler(this)) {
  m_open.Kind = TFileDialog::fdOpen;
  m_save.Kind = TFileDialog::fdSave;
  // Only the save dialog asks before overwriting.
  m_save.OverwritePrompt = true;
}

TdmodCppProject::~TdmodCppProject() = default;

void TdmodCppProject::SetIniManager(IIniFileManager* ini) {
  m_ini = ini;
  if (!ini) return;
  // Both dialogs start in the data folder the ini manager names; a null manager keeps the start
  // folders as they were.
  m_open.InitialDir = m_save.InitialDir = IniDataDir(ini);
}
