#include "TF_CppPrjDataModule.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>

#include "AdvmASMS.h"
#include "TF_Colors.h"

namespace {

TFileDialogHook g_dialogHook;

constexpr const char* kCppKeywords =
    "abstract base bool break case catch char checked class const continue decimal default default delegate do "
    "double else enum event explicit extern false finally fixed float for foreach function get goto if "
    "implementation implicit int interface internal is lock long namespace not null object operator override params "
    "private program property protected public published readonly ref return sbyte sealed set short static string "
    "struct switch this throw to true try type typeof ubyte uint ulong unchecked unsafe ushort using value virtual "
    "void while";

}  // namespace

QFont SourceFont() {
  QFont font = QFontDatabase::families().contains("Courier New") ? QFont("Courier New")
                                                                  : QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(11);
  font.setBold(false);
  font.setItalic(false);
  return font;
}

TAdvCSharpMemoStyler::TAdvCSharpMemoStyler(QObject* parent) : QsciLexerCPP(parent) {
  setObjectName(StylerName());
  const QFont base = SourceFont();
  QFont bold = base, italic = base;
  bold.setBold(true);
  italic.setItalic(true);
  setDefaultFont(base);
  setDefaultPaper(Qt::white);
  setDefaultColor(Qt::black);
  setFont(base, -1);
  setPaper(Qt::white, -1);
  setColor(Qt::black, -1);
  struct TLook {
    int style;
    int32_t colour;  // $00BBGGRR
    const QFont* font;
  };
  const TLook looks[] = {
      {Keyword, 0x008000, &bold},         {PreProcessor, 0x800000, &bold},   {Comment, 0x800000, &italic},
      {CommentLine, 0x800000, &italic},   {CommentDoc, 0x800000, &italic},   {CommentLineDoc, 0x800000, &italic},
      {CommentDocKeyword, 0x800000, &italic}, {CommentDocKeywordError, 0x800000, &italic},
      {PreProcessorComment, 0x800000, &italic}, {PreProcessorCommentLineDoc, 0x800000, &italic},
      {Number, 0xFF00FF, &bold},          {SingleQuotedString, 0xFF0000, &base},
      {DoubleQuotedString, 0xFF0000, &base}, {UnclosedString, 0xFF0000, &base}, {RawString, 0xFF0000, &base},
      {Operator, 0x0000FF, &base},
  };
  for (const TLook& l : looks)
    // Code in a branch the preprocessor leaves out looks the same: the lexer cannot know
    // what the build defines.
    for (int style : {l.style, l.style + 64}) {
      setColor(ColorFromBgr(l.colour), style);
      setFont(*l.font, style);
    }
}

const char* TAdvCSharpMemoStyler::keywords(int set) const { return set == 1 ? kCppKeywords : nullptr; }

const char* TAdvCSharpMemoStyler::FileFilter() { return "C files (*.c *.h);;C++ files (*.cpp *.hpp)"; }

const char* TAdvCSharpMemoStyler::StylerName() { return "C++ Styler"; }

TFileDialogHook SetFileDialogHook(TFileDialogHook hook) {
  std::swap(g_dialogHook, hook);
  return hook;
}

bool TFileDialog::Execute(QWidget* parent) {
  if (g_dialogHook) return g_dialogHook(*this);
  QString start = QString::fromStdString(FileName);
  if (!InitialDir.empty() && (start.isEmpty() || QFileInfo(start).isRelative()))
    start = QDir(QString::fromStdString(InitialDir)).filePath(start);
  QFileDialog dlg(parent, QString::fromStdString(Title), start, QString::fromStdString(Filter));
  dlg.setAcceptMode(Kind == fdSave ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dlg.setFileMode(Kind == fdSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dlg.setOption(QFileDialog::DontConfirmOverwrite, !OverwritePrompt);
  if (!FileName.empty()) dlg.selectFile(QFileInfo(QString::fromStdString(FileName)).fileName());
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
  FileName = dlg.selectedFiles().front().toStdString();
  return true;
}

TdmodCppProject::TdmodCppProject(QObject* parent)
    : QObject(parent), m_cppStyler(new TAdvCSharpMemoStyler(this)), m_asmStyler(new TAdvAsmMemoStyler(this)) {
  m_open.Kind = TFileDialog::fdOpen;
  m_save.Kind = TFileDialog::fdSave;
  m_save.OverwritePrompt = true;
}

TdmodCppProject::~TdmodCppProject() = default;

void TdmodCppProject::SetIniManager(IIniFileManager* ini) {
  m_ini = ini;
  if (!ini) return;
  m_open.InitialDir = m_save.InitialDir = IniDataDir(ini);
}
