#include "TF_CppPrjDataModule.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QRegularExpression>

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

bool DrawsFixed(const QFont& font) {
  const QFontMetricsF m(font);
  const qreal width = m.horizontalAdvance(QLatin1Char('i'));
  if (width <= 0) return false;
  for (char c : {'W', '0', '.'})
    if (m.horizontalAdvance(QLatin1Char(c)) != width) return false;
  return true;
}

namespace {

QFont AtSourceSize(QFont font) {
  // 11 pixels at the usual 96 dpi. The editor sizes its styles by points: a font given
  // in pixels has none and shows as a speck.
  font.setPointSizeF(8.25);
  font.setBold(false);
  font.setItalic(false);
  return font;
}

// Chosen by what it draws, not by what it says of itself: fontconfig's "monospace" may
// be a family that does not call itself fixed pitch although its glyphs are, or one
// that is not fixed at all.
QFont ChooseSourceFont() {
  const QStringList installed = QFontDatabase::families();
  if (installed.contains("Courier New")) return AtSourceSize(QFont("Courier New"));
  const QFont system = AtSourceSize(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  if (DrawsFixed(system)) return system;
  for (const char* family : {"DejaVu Sans Mono", "Liberation Mono", "Noto Mono", "Noto Sans Mono", "Nimbus Mono PS",
                             "FreeMono", "Courier"}) {
    if (!installed.contains(family)) continue;
    const QFont font = AtSourceSize(QFont(family));
    if (DrawsFixed(font)) return font;
  }
  for (const QString& family : installed) {
    const QFont font = AtSourceSize(QFont(family));
    if (QFontDatabase::isFixedPitch(family) && DrawsFixed(font)) return font;
  }
  return system;
}

}  // namespace

QFont SourceFont() {
  // The fonts do not change while the program runs; the family is looked up once.
  static const QString family = ChooseSourceFont().family();
  return AtSourceSize(QFont(family));
}

void SetStylerLooks(QsciLexer& lexer, std::initializer_list<TStyleLook> looks, int inactiveOffset) {
  const QFont base = SourceFont();
  lexer.setDefaultFont(base);
  lexer.setDefaultPaper(Qt::white);
  lexer.setDefaultColor(Qt::black);
  lexer.setFont(base, -1);
  lexer.setPaper(Qt::white, -1);
  lexer.setColor(Qt::black, -1);
  for (const TStyleLook& l : looks) {
    QFont font = base;
    font.setBold(l.Bold);
    font.setItalic(l.Italic);
    for (int style : {l.Style, l.Style + inactiveOffset}) {
      lexer.setColor(ColorFromBgr(l.Colour), style);
      lexer.setFont(font, style);
    }
  }
}

TStylerHints::TStylerHints(QsciLexer* styler, std::vector<std::string> entries, THintParameter hint)
    : QsciAbstractAPIs(styler), m_entries(std::move(entries)) {
  for (const std::string& e : m_entries) {
    const QString entry = QString::fromStdString(e).trimmed();
    const int open = entry.indexOf(QLatin1Char(hint.Start));
    const QString head = (open < 0 ? entry : entry.left(open)).trimmed();
    // The name is the last word before the parameters; the words before it say what
    // kind of entry it is and are not typed.
    const QString name = head.mid(head.lastIndexOf(QLatin1Char(' ')) + 1);
    if (name.isEmpty()) continue;
    QString hintText;
    if (open >= 0) {
      const int close = entry.indexOf(QLatin1Char(hint.End), open);
      QStringList params = entry.mid(open + 1, close < 0 ? -1 : close - open - 1)
                               .split(QRegularExpression(QString("[%1%2]").arg(QRegularExpression::escape(
                                   QString(QLatin1Char(hint.Delimiter)) + QLatin1Char(hint.WrittenDelimiter)))));
      for (QString& p : params) p = p.trimmed();
      if (params.size() == 1 && params[0].isEmpty()) params.clear();
      hintText = name + QLatin1Char(hint.Start) + params.join(QString(QLatin1Char(hint.WrittenDelimiter)) + ' ') +
                 QLatin1Char(hint.End);
    }
    m_parsed.push_back({name, hintText});
  }
  styler->setAPIs(this);
}

void TStylerHints::updateAutoCompletionList(const QStringList& context, QStringList& list) {
  const QString typed = context.isEmpty() ? QString() : context.back();
  for (const TEntry& e : m_parsed)
    if (e.Name.startsWith(typed) && !list.contains(e.Name)) list.append(e.Name);
}

QStringList TStylerHints::callTips(const QStringList& context, int, QsciScintilla::CallTipsStyle, QList<int>& shifts) {
  // The last word of the context is the one being typed after the opening bracket.
  QString name;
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
  constexpr int32_t green = 0x008000, navy = 0x800000, fuchsia = 0xFF00FF, blue = 0xFF0000, red = 0x0000FF;
  // Code in a branch the preprocessor leaves out looks the same: the lexer cannot know
  // what the build defines.
  SetStylerLooks(*this,
                 {{Keyword, green, true, false},
                  {PreProcessor, navy, true, false},
                  {Comment, navy, false, true},
                  {CommentLine, navy, false, true},
                  {CommentDoc, navy, false, true},
                  {CommentLineDoc, navy, false, true},
                  {CommentDocKeyword, navy, false, true},
                  {CommentDocKeywordError, navy, false, true},
                  {PreProcessorComment, navy, false, true},
                  {PreProcessorCommentLineDoc, navy, false, true},
                  {Number, fuchsia, true, false},
                  {SingleQuotedString, blue, false, false},
                  {DoubleQuotedString, blue, false, false},
                  {UnclosedString, blue, false, false},
                  {RawString, blue, false, false},
                  {Operator, red, false, false}},
                 64);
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
