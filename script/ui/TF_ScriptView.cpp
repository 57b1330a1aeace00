/*
 * Implements the script view: an editor with a Script tab and a UI Form tab, both backed by one
 * bubble, plus plain helpers for the default script, code templates and trimming trailing blanks.
 * Build lays out the toolbar, tab bar and editor host and wires the actions. The host's steps then
 * create the bubble and editor, load the last bubble named in the settings, save that name, and
 * drop the bubble before the window saves its settings. Editor text flows into the bubble through
 * StoreEditorTab before a tab switch, save, run or close query, and back out through
 * ShowEditorTab. Form events report themselves through FollowBubble, so the window counts them as
 * runs.
 */
#include "TF_ScriptView.h"

#include <QAction>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QTabBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <Qsci/qscilexerpascal.h>
#include <Qsci/qscilexerxml.h>
#include <Qsci/qsciscintilla.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "FileUtil.h"
#include "TF_Colors.h"
#include "TF_Dialogs.h"
#include "TF_Modal.h"
#include "TF_FormSearch.h"
#include "TF_Icons.h"
#include "uIniFile.h"

// ---------------------------------------------------------------------------------------
// Plain helpers

const std::string& DefaultScriptText() {
  // Shown when the settings name no earlier bubble. HoldsUntouchedDefault compares the script text
  // against this text byte for byte, so an unchanged default never asks to be saved. The image
  // test also pins its compiled size and CRC under "default script".
  static const std::string text =
      "uses\n"
      "  ScrStandard;\n"
      "function main():integer;\n"
      "begin\n"
      "  Status(#13#10'Start of script'#13#10);\n"
      "  //CreateButton('Button1', 5, 5, 20, 15, 'OnButton1Click')\n"
      "  if (MessageBox(0, 'Query', 'Write com', MB_YESNO or MB_TOPMOST) = IDYES) then\n"
      "  begin\n"
      "    ComOpen(br2400, db8, paNone, sb1);\n"
      "    ComWrite(#27#30#30#4#14#1#32#33#34#37);\n"
      "    sTxt := ComRead();\n"
      "  end;\n"
      "  Status('End of script'#13#10);\n"
      "  result := 0;\n"
      "end;\n";
  return text;
}

const std::vector<std::string>& ScriptTemplateLines() {
  // The format: a line "[name | description]" starts a template, the lines after it are its body,
  // and "|" marks where the caret goes. Here that gives one template named "ifeb".
  static const std::vector<std::string> lines = {
      "[ifeb |  if then else]", "if | then", "begin", "", "end", "else", "begin", "", "end;",
  };
  return lines;
}

namespace {

// Each byte is cast to unsigned char before isspace, because passing a negative char is undefined.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Compares byte by byte with tolower, so "IFEB" matches "ifeb". Strings of different lengths never
// match.
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// A header must begin with '[' and contain a ']'; the last ']' ends it. Lines before the first
// header belong to no template and are dropped. finish runs before each new header and once at the
// end, to give the previous template its body joined with '\n'. ScriptTemplateLines therefore
// parses to Name "ifeb", Description "if then else" and an eight-line body.
std::vector<TCodeTemplate> ParseCodeTemplates(const std::vector<std::string>& lines) {
  std::vector<TCodeTemplate> out;
  std::vector<std::string> body;
  auto finish = [&] {
    if (out.empty()) return;
    std::string joined;
    for (size_t i = 0; i < body.size(); ++i) {
      if (i) joined += '\n';
      joined += body[i];
    }
    out.back().Body = std::move(joined);
    body.clear();
  };
  for (const std::string& line : lines) {
    const size_t close = line.rfind(']');
    if (!line.empty() && line[0] == '[' && close != std::string::npos) {
      finish();
      // The head is the text between '[' and the last ']'. Without a '|' the whole head, trimmed,
      // becomes the name and the description stays empty.
      const std::string_view head = std::string_view(line).substr(1, close - 1);
      const size_t bar = head.find('|');
      TCodeTemplate t;
      t.Name = Trim(head.substr(0, bar));
      if (bar != std::string_view::npos) t.Description = Trim(head.substr(bar + 1));
      out.push_back(std::move(t));
    } else if (!out.empty()) {
      body.push_back(line);
    }
  }
  finish();
  return out;
}

// Every body line after the first is indented to column, where a negative column counts as 0, so
// the expansion lines up under the replaced word. Only the first '|' is taken out and sets Caret;
// any later '|' stays as text. With body "if | then\nbegin" and column 2, Text is "if  then\n
// begin" and Caret is 3. A body without '|' puts the caret at the end.
TTemplateExpansion ExpandCodeTemplate(const std::string& body, int column) {
  TTemplateExpansion e;
  const std::string indent(static_cast<size_t>(std::max(column, 0)), ' ');
  bool caretSet = false;
  bool pendingIndent = false;  // empty lines get no trailing blanks
  for (char c : body) {
    if (pendingIndent && c != '\n') {
      e.Text += indent;
      pendingIndent = false;
    }
    if (c == '|' && !caretSet) {
      e.Caret = e.Text.size();
      caretSet = true;
      continue;
    }
    e.Text += c;
    pendingIndent = c == '\n';
  }
  if (!caretSet) e.Caret = e.Text.size();
  return e;
}

// The word is the run of letters, digits and '_' that ends at the caret, which is clamped to the
// line. The first template in order whose name equals it, ignoring case, wins. For line "  IFEB"
// with caret 6, the word starts at 2 and "ifeb" matches. A caret that does not follow a word
// character finds nothing, and wordStart is written only on a match.
const TCodeTemplate* TemplateAtCaret(const std::vector<TCodeTemplate>& templates, std::string_view line,
                                     size_t caret, size_t* wordStart) {
  caret = std::min(caret, line.size());
  size_t start = caret;
  while (start > 0 && IsWordChar(line[start - 1])) --start;
  if (start == caret) return nullptr;
  const std::string_view word = line.substr(start, caret - start);
  for (const TCodeTemplate& t : templates)
    if (SameNoCase(t.Name, word)) {
      if (wordStart) *wordStart = start;
      return &t;
    }
  return nullptr;
}

// Spaces and tabs are dropped only directly before '\r', '\n' or the end of the text; blanks
// inside a line stay. For example, "a \r\nb\t" becomes "a\r\nb". Blanks are copied first and cut
// back by their count once the line's end shows they were trailing.
std::string TrimTrailingBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pending = 0;  // blanks seen since the last other byte of the line
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      ++pending;
      out += c;
      continue;
    }
    if (c == '\n' || c == '\r') out.resize(out.size() - pending);
    pending = 0;
    out += c;
  }
  out.resize(out.size() - pending);
  return out;
}

// ---------------------------------------------------------------------------------------
// The view

namespace {

// Four bookmarks use markers 0 to 3 and are reached with Ctrl+0 to Ctrl+3 in eventFilter.
constexpr int kBookmarks = 4;
// Margin 1 holds the bookmark glyphs, between the line numbers in margin 0 and the one-pixel
// border in margin 2.
constexpr int kBookmarkMargin = 1;
// The indicator for the compile-error squiggle. ShowCompileError fills it and ClearErrorMark
// clears only this indicator.
constexpr int kErrorIndicator = 9;

// A bookmark glyph: its digit on a green tag.
QImage BookmarkGlyph(int n) {
  // The image is transparent outside the rounded tag, so the margin's black shows around it.
  QImage img(14, 14, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(ColorFromBgr(0x00C000));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(0.5, 0.5, 13, 13), 3, 3);
  p.setPen(Qt::black);
  QFont f("Courier");
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(11);
  f.setBold(true);
  p.setFont(f);
  p.drawText(QRect(0, 0, 14, 14), Qt::AlignCenter, QString::number(n));
  return img;
}

QFont EditorFont() {
  QFont f("Courier");
  f.setStyleHint(QFont::Monospace);
  f.setFixedPitch(true);
  f.setPointSize(10);
  return f;
}

// Style -1 applies the black paper and the editor font to every style of the lexer. The listed
// colours are BGR values, converted per style by ColorFromBgr.
void ColourLexer(QsciLexer* lexer, std::initializer_list<std::pair<int, int32_t>> colours) {
  lexer->setDefaultPaper(Qt::black);
  lexer->setPaper(Qt::black, -1);
  lexer->setFont(EditorFont(), -1);
  for (auto [style, bgr] : colours) lexer->setColor(ColorFromBgr(bgr), style);
}

// Returns an empty name when the dialog is refused, cancelled or returns no file. Both callers
// treat an empty name as "nothing chosen".
std::string ChooseFileByDialog(QWidget* parent, TScriptFileDialog kind, const std::string& dir,
                               const std::string& file) {
  const char* title = kind == TScriptFileDialog::Open ? "Load script bubble" : "Save script bubble";
  // Its callers wait for the name: it cannot open without holding a running flash.
  if (RefusedWhileRunPumps(title)) return {};
  QFileDialog dlg(parent, title, QString::fromStdString(dir));
  dlg.setNameFilter("Script bubble (*.psb)");
  dlg.setDefaultSuffix("psb");
  dlg.setAcceptMode(kind == TScriptFileDialog::Open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  dlg.setFileMode(kind == TScriptFileDialog::Open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  if (!file.empty()) dlg.selectFile(QString::fromStdString(file));
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return {};
  return dlg.selectedFiles().front().toStdString();
}

class TScriptViewPart : public TViewPart, public QObject {
 public:
  // Empty seams fall back to the program's bubble and the real file dialog. A caller can replace
  // either one, for example to avoid opening a dialog.
  explicit TScriptViewPart(TScriptViewSeams seams) : m_seams(std::move(seams)) {
    if (!m_seams.NewBubble) m_seams.NewBubble = NewProgramScriptBubble;
    if (!m_seams.ChooseFile) m_seams.ChooseFile = ChooseFileByDialog;
  }

  // Only the frame is built here. The editor and the bubble come later, at the CreateObjects step,
  // so the action handlers check for them before use.
  void Build(TViewPartHost& host) override {
    m_host = &host;
    QWidget* panel = host.ViewPanel(vmScript);
    auto* v = new QVBoxLayout(panel);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* tb = new QToolBar("Script", panel);
    tb->setObjectName("tbScript");
    tb->setIconSize(QSize(18, 18));
    tb->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    for (TActionId id : {acScrLoadBubble, acScrSaveBubble, acScrExec, acScrFind, acScrStop})
      tb->addAction(host.Action(id));
    ShowNameCaptionsAsIcons(tb);
    v->addWidget(tb);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* strip = new QWidget(panel);
    strip->setObjectName("pnlScrStrip");
    strip->setFixedWidth(24);
    row->addWidget(strip);
    auto* col = new QVBoxLayout;
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    m_tabs = new QTabBar(panel);
    m_tabs->setObjectName("AdvTabSetVelkor");
    m_tabs->setDocumentMode(true);
    m_tabs->setExpanding(false);
    m_tabs->addTab(" Script ");
    m_tabs->addTab(" UI Form ");
    m_tabs->setCurrentIndex(0);
    col->addWidget(m_tabs);
    m_editorHost = new QWidget(panel);
    m_editorHost->setObjectName("pnlScrEditor");
    auto* hl = new QVBoxLayout(m_editorHost);
    hl->setContentsMargins(0, 0, 0, 0);
    col->addWidget(m_editorHost, 1);
    row->addLayout(col, 1);
    v->addLayout(row, 1);

    // Each switch stores the tab being left, then loads the newly chosen one.
    QObject::connect(m_tabs, &QTabBar::currentChanged, m_tabs, [this](int index) { TabChanged(index); });

    host.SetHandler(acScrLoadBubble, [this] { LoadBubble(); });
    host.SetHandler(acScrSaveBubble, [this] { SaveBubbleAs(); });
    host.SetHandler(acScrExec, [this] { RunScript(); });
    host.SetHandler(acScrFind, [this] {
      if (m_editor) TTextSearchDialog::ShowTextSearchDialog(m_host->Window(), m_editor);
    });
    host.SetHandler(acScrStop, [this] { StopScript(); });
  }

  void Step(TPartStep step) override {
    switch (step) {
      case TPartStep::CreateObjects: BuildScriptEditor(); break;
      case TPartStep::LoadSettings: LoadLastScript(); break;
      case TPartStep::SaveSettings: SaveLastScriptName(); break;
      case TPartStep::DestroyFirst:
        // The window saves its settings after this step: the name outlives the bubble.
        if (m_bubble) m_lastFileName = m_bubble->FileName();
        m_bubble.reset();  // a run or form still going ends here
        // Balances one BeginRun for each form event still counted, since a destroyed bubble
        // reports no further ends.
        for (; m_eventRuns > 0; --m_eventRuns) m_host->EndRun(rkFormEvent);
        break;
      default: break;
    }
  }

  void UpdateActions() override {
    if (!m_host) return;  // the window may update before this part is built
    const bool bubble = m_bubble != nullptr;
    m_host->EnableAction(acScrLoadBubble, bubble);
    m_host->EnableAction(acScrSaveBubble, bubble);
    // A script whose form is open is still running: it can be stopped, not started again.
    m_host->EnableAction(acScrExec, bubble && !m_bubble->IsRunning());
    m_host->EnableAction(acScrFind, m_editor != nullptr);
    m_host->EnableAction(acScrStop, bubble && (m_bubble->IsRunning() || IsScriptRunning()));
  }

  // The events held through a flash or a build run once it has ended, from the window's
  // loop rather than from the end of the job's handler.
  void JobsChanged() override {
    // Nothing is posted when there is no bubble, when a post is already waiting, when nothing is
    // held, or while a flash or build still runs. m_heldEventsPosted keeps at most one post
    // queued. The window, as context, drops the post if it goes away first, and the lambda checks
    // m_bubble again because the bubble may be gone by the time it runs.
    if (!m_bubble || m_heldEventsPosted || !m_bubble->HasHeldEvents() || !EventsHeldBy().empty()) return;
    m_heldEventsPosted = true;
    QTimer::singleShot(0, m_host->Window(), [this] {
      m_heldEventsPosted = false;
      if (m_bubble) m_bubble->RunHeldEvents();
    });
  }

  bool CloseQuery() override { return QuerySaveScript(); }

  // Only asks the bubble to stop; it does not wait for the run to end.
  void StopForClose(TRunKind kind) override {
    if (IsScriptKind(kind) && m_bubble) m_bubble->RequestStop();
  }

  // Returning true means a question was shown; the answer arrives later in the callback. On Yes
  // the stop is requested first, then stopping is called, so the window can close once the run has
  // ended.
  bool OfferStopForClose(TRunKind kind, std::function<void()> stopping) override {
    if (!IsScriptKind(kind) || !m_bubble) return false;
    OpenMessageDlg(m_host->Window(), "A script is running.\r\nStop it and close Tarvo Flash when it has stopped?",
                   mtConfirmation, mbYesNo, [this, stopping = std::move(stopping)](int answer) {
                     if (answer != mrYes || !m_bubble) return;
                     m_bubble->RequestStop();
                     if (stopping) stopping();
                   });
    return true;
  }

 private:
  // A form's event runs the script's code as a run does: Stop and the close's stop reach both.
  static bool IsScriptKind(TRunKind kind) { return kind == rkScript || kind == rkFormEvent; }
  // Both hold the bubble, and nothing else does.
  bool IsScriptRunning() const { return !m_host->Jobs().Free(jhBubble); }

  // The seam may return no bubble; the editor is still built, and the actions stay disabled.
  // Dialogs start in the settings folder with no file preselected.
  void BuildScriptEditor() {
    if (!m_bubble) m_bubble = m_seams.NewBubble(m_host->ProjectSink());
    if (m_bubble) {
      FollowBubble();
      m_bubble->SetFormAnchor(m_host->Window());
    }
    m_dialogDir = m_host->SettingsManager() ? IniConfigDir(m_host->SettingsManager()) : std::string();
    m_dialogFile.clear();

    m_editor = new QsciScintilla(m_editorHost);
    m_editor->setObjectName("ScriptEditor");
    m_editorHost->layout()->addWidget(m_editor);
    m_editor->setUtf8(true);
    m_editor->setEolMode(QsciScintilla::EolUnix);
    m_editor->setPaper(Qt::black);
    m_editor->setColor(Qt::white);
    m_editor->setCaretForegroundColor(Qt::white);
    m_editor->setSelectionBackgroundColor(ColorFromBgr(0xFF0000));
    m_editor->setSelectionForegroundColor(Qt::white);

    // Gutter: line numbers in green Courier on black with a green border line.
    QFont gutter("Courier");
    gutter.setStyleHint(QFont::Monospace);
    gutter.setPointSize(9);
    m_editor->setMarginsFont(gutter);
    m_editor->setMarginsBackgroundColor(Qt::black);
    m_editor->setMarginsForegroundColor(ColorFromBgr(0xFF00));
    m_editor->setMarginType(0, QsciScintilla::NumberMargin);
    m_editor->setMarginWidth(0, QString("00000") + QString(15 / 8 + 1, ' '));
    m_editor->setMarginLineNumbers(0, true);
    m_editor->setMarginType(kBookmarkMargin, QsciScintilla::SymbolMargin);
    m_editor->setMarginWidth(kBookmarkMargin, 16);
    // The mask lets this margin show markers 0 to 3, the bookmarks, and no others.
    m_editor->setMarginMarkerMask(kBookmarkMargin, (1 << kBookmarks) - 1);
    m_editor->setMarginType(2, QsciScintilla::SymbolMarginColor);
    m_editor->setMarginWidth(2, 1);
    // A mask of 0 shows no markers, so this one-pixel margin is only a coloured border line.
    m_editor->setMarginMarkerMask(2, 0);
    m_editor->setMarginBackgroundColor(2, ColorFromBgr(0xFF00));
    for (int i = 0; i < kBookmarks; ++i) m_editor->markerDefine(BookmarkGlyph(i), i);

    m_editor->setAutoIndent(true);
    m_editor->setTabIndents(true);
    m_editor->setBackspaceUnindents(true);
    m_editor->setIndentationsUseTabs(false);
    m_editor->setTabWidth(2);
    m_editor->setIndentationWidth(2);
    // Home goes to the first non-blank of the line first; the caret may stand past the
    // end of a line.
    m_editor->SendScintilla(QsciScintillaBase::SCI_ASSIGNCMDKEY, QsciScintillaBase::SCK_HOME,
                            QsciScintillaBase::SCI_VCHOMEWRAP);
    m_editor->SendScintilla(QsciScintillaBase::SCI_SETVIRTUALSPACEOPTIONS,
                            QsciScintillaBase::SCVS_USERACCESSIBLE | QsciScintillaBase::SCVS_RECTANGULARSELECTION);
    // Bookmark and template keys are caught in eventFilter before the editor or the window sees
    // them.
    m_editor->installEventFilter(this);
    m_editor->indicatorDefine(QsciScintilla::SquiggleIndicator, kErrorIndicator);
    m_editor->setIndicatorForegroundColor(QColor(Qt::red), kErrorIndicator);

    m_templates = ParseCodeTemplates(ScriptTemplateLines());
    BuildLexers();
    m_editor->setLexer(m_scriptLexer);
    // The Script tab is shown first, so template expansion starts enabled.
    m_completionAttached = true;
  }

  // The lexers of the script and of its markup, coloured for the black editor.
  void BuildLexers() {
    m_scriptLexer = new QsciLexerPascal(m_editor);
    ColourLexer(m_scriptLexer, {
                                   {QsciLexerPascal::Asm, 0xFF00},
                                   {QsciLexerPascal::Comment, 0x808080},
                                   {QsciLexerPascal::CommentParenthesis, 0x808080},
                                   {QsciLexerPascal::CommentLine, 0x808080},
                                   {QsciLexerPascal::PreProcessor, 0x8080},
                                   {QsciLexerPascal::PreProcessorParenthesis, 0x8080},
                                   {QsciLexerPascal::Identifier, 0xF0FBFF},
                                   {QsciLexerPascal::Keyword, 0xFF00},
                                   {QsciLexerPascal::Number, 0xFF0000},
                                   {QsciLexerPascal::HexNumber, 0xFF0000},
                                   {QsciLexerPascal::Default, 0xFFFFFF},
                                   {QsciLexerPascal::SingleQuotedString, 0xFFFF},
                                   {QsciLexerPascal::UnclosedString, 0xFFFF},
                                   {QsciLexerPascal::Character, 0xFFFF},
                                   {QsciLexerPascal::Operator, 0xFFFF00},
                               });
    m_markupLexer = new QsciLexerXML(m_editor);
    ColourLexer(m_markupLexer, {
                                   {QsciLexerHTML::Tag, 0xC0C0C0},
                                   {QsciLexerHTML::UnknownTag, 0xC0C0C0},
                                   {QsciLexerHTML::XMLTagEnd, 0xC0C0C0},
                                   {QsciLexerHTML::Attribute, 0xFFFF00},
                                   {QsciLexerHTML::UnknownAttribute, 0xFFFF00},
                                   {QsciLexerHTML::HTMLDoubleQuotedString, 0xFF00},
                                   {QsciLexerHTML::HTMLSingleQuotedString, 0xFF00},
                                   {QsciLexerHTML::HTMLNumber, 0xFF00},
                                   {QsciLexerHTML::HTMLValue, 0xFF00},
                                   {QsciLexerHTML::Default, 0xFFFF},
                                   {QsciLexerHTML::CDATA, 0xFF00},
                                   {QsciLexerHTML::Entity, 0xFF00},
                                   {QsciLexerHTML::XMLStart, 0xFF00},
                                   {QsciLexerHTML::XMLEnd, 0xFF00},
                                   {QsciLexerHTML::HTMLComment, 0x808080},
                                   {QsciLexerHTML::SGMLDefault, 0xFF0000},
                                   {QsciLexerHTML::SGMLCommand, 0xFF0000},
                                   {QsciLexerHTML::SGMLParameter, 0xFF0000},
                                   {QsciLexerHTML::SGMLDoubleQuotedString, 0xFF0000},
                                   {QsciLexerHTML::OtherInTag, 0xFFFF00},
                               });
    m_markupLexer->setPaper(Qt::black, QsciLexerHTML::HTMLComment);
  }

  // An event of the form runs the script while no action of ours is on the stack: the
  // window counts it as a run (so that closing waits for it or stops it), and the
  // actions follow the form.
  void FollowBubble() {
    TScriptViewBubble::TActivity a;
    // Each begin raises the count and the window's run count together. An end with the count
    // already at 0 is ignored, so the count never drops below zero and DestroyFirst ends exactly
    // the runs still open.
    a.EventCall = [this](bool begins) {
      if (begins) {
        ++m_eventRuns;
        m_host->BeginRun(rkFormEvent);
      } else if (m_eventRuns > 0) {
        --m_eventRuns;
        m_host->EndRun(rkFormEvent);
      }
    };
    // Closing the form ends the run, so the Exec and Stop actions are recomputed.
    a.FormClosed = [this] { m_host->UpdateActions(); };
    a.EventsHeldBy = [this] { return EventsHeldBy(); };
    m_bubble->Follow(std::move(a));
  }

  // A form event's call waits until it returns: inside a flash's or a build's wait it
  // would hold that job up, so it waits for the job instead.
  std::string EventsHeldBy() const {
    // Returns the name of the first running kind, flash before build. An empty result means events
    // may run now, which is what JobsChanged waits for.
    for (TRunKind kind : {rkFlash, rkBuild})
      if (m_host->IsRunning(kind)) return RunKindName(kind);
    return {};
  }

  void LoadLastScript() {
    // Settings are only read once the editor exists; a failed load leaves the editor as it is.
    if (!m_editor) return;
    IIniFileReadWriteAccs* ini = m_host->Settings();
    std::string file;
    const HRESULT hr = ini ? IniReadString(ini, msLastBubble, file) : S_FALSE;
    if (hr != S_OK) {
      // Only the editor: the bubble stays empty until the text is stored.
      m_editor->setText(QString::fromStdString(DefaultScriptText()));
      return;
    }
    if (m_bubble && m_bubble->LoadFromFile(file) == S_OK) {
      ShowEditorTab();
      PointDialogsAtBubble();
    }
  }

  void SaveLastScriptName() {
    // After DestroyFirst the bubble is gone, so the name kept then is written instead.
    if (IIniFileReadWriteAccs* ini = m_host->Settings())
      IniWriteString(ini, msLastBubble, m_bubble ? m_bubble->FileName() : m_lastFileName);
  }

  std::u16string EditorText() const {
    // Trailing blanks are removed before the text reaches the bubble, passing through UTF-8 on the
    // way.
    return QString::fromStdString(TrimTrailingBlanks(m_editor->text().toStdString())).toStdU16String();
  }

  void StoreEditorTab() {
    if (!m_editor || !m_bubble) return;
    // Must run while m_shownTab still names the tab on screen; otherwise the text would be stored
    // into the other tab's slot. Tab 0 holds the script, tab 1 the form markup.
    TTabPlace& place = m_places[m_shownTab];
    m_editor->getCursorPosition(&place.Line, &place.Column);
    place.TopLine = m_editor->firstVisibleLine();
    if (m_shownTab == 0)
      m_bubble->SetScriptText(EditorText());
    else
      m_bubble->SetUiText(EditorText());
  }

  void ShowEditorTab() {
    if (!m_editor || !m_bubble) return;
    // Any index other than 1 counts as the Script tab.
    m_shownTab = m_tabs->currentIndex() == 1 ? 1 : 0;
    const TTabPlace& place = m_places[m_shownTab];
    m_editor->setLexer(m_shownTab == 0 ? static_cast<QsciLexer*>(m_scriptLexer) : m_markupLexer);
    m_editor->setText(QString::fromStdU16String(m_shownTab == 0 ? m_bubble->GetScriptText() : m_bubble->UiText()));
    m_editor->setCursorPosition(place.Line, place.Column);
    m_editor->setFirstVisibleLine(place.TopLine);
    m_completionAttached = m_shownTab == 0;
    // The shown text now matches the bubble, so the bubble counts as unchanged. TabChanged puts
    // the flag back when a change was pending.
    m_bubble->SetModified(false);
  }

  void TabChanged(int) {
    StoreEditorTab();
    // Read before ShowEditorTab clears the flag.
    const bool modified = m_bubble && m_bubble->Modified();
    ShowEditorTab();
    // A text changed on the tab just left stays changed: closing still offers to save it.
    if (modified) m_bubble->SetModified(true);
  }

  void PointDialogsAtBubble() {
    // The next dialog opens in the bubble's folder with its file preselected.
    const std::string& file = m_bubble->FileName();
    m_dialogDir = DialogFolderOf(file);
    m_dialogFile = file;
  }

  void LoadBubble() {
    if (!m_bubble) return;
    // The file is chosen before the save question, so cancelling the dialog asks nothing. A
    // refused or failed save in QuerySaveScript aborts the load.
    const std::string file =
        m_seams.ChooseFile(m_host->Window(), TScriptFileDialog::Open, m_dialogDir, m_dialogFile);
    // The loaded bubble takes the place of the texts: a change is offered as at closing.
    if (file.empty() || !QuerySaveScript()) return;
    if (m_bubble->LoadFromFile(file) != S_OK) {
      MessageDlg(m_host->Window(), "Could not load script bubble!", mtError, mbOK);
      return;
    }
    ShowEditorTab();
    PointDialogsAtBubble();
  }

  bool SaveBubbleAs() {
    // Returns false on a cancelled dialog or a failed save. QuerySaveScript passes this on to
    // abort the close or load that asked for it.
    if (!m_bubble) return false;
    const std::string file =
        m_seams.ChooseFile(m_host->Window(), TScriptFileDialog::Save, m_dialogDir, m_dialogFile);
    if (file.empty()) return false;
    StoreEditorTab();
    if (m_bubble->SaveToFile(file) != S_OK) return false;
    m_bubble->SetModified(false);
    PointDialogsAtBubble();
    return true;
  }

  void RunScript() {
    // A second start is refused while the bubble's job is held.
    if (!m_bubble || IsScriptRunning()) return;
    StoreEditorTab();
    // The guard counts this as a script run for the window across both compile and execute.
    TRunGuard run(*m_host, rkScript);
    // The run's texts come as they are; the first of them begins a line.
    m_host->StartStatusLine();
    ClearErrorMark();
    if (m_bubble->Compile() == S_OK)
      m_bubble->Execute();
    else
      ShowCompileError(m_bubble->CompileErrorLine());
  }

  // The caret on the line the compiler stopped at, shown and marked, as the C/C++ view
  // does for a build error.
  void ShowCompileError(int line) {
    if (line <= 0 || !m_editor) return;
    if (m_tabs->currentIndex() != 0) m_tabs->setCurrentIndex(0);
    const int at = std::clamp(line - 1, 0, std::max(0, m_editor->lines() - 1));
    m_editor->setCursorPosition(at, 0);
    m_editor->ensureLineVisible(at);
    const std::string text = m_editor->text(at).toStdString();
    size_t end = text.size();
    while (end > 0 && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    m_editor->fillIndicatorRange(at, 0, at, static_cast<int>(end), kErrorIndicator);
    m_editor->setFocus();
  }

  void ClearErrorMark() {
    if (!m_editor) return;
    // Clears the indicator over the whole text, from the start to the end of the last line.
    const int last = std::max(0, m_editor->lines() - 1);
    m_editor->clearIndicatorRange(0, 0, last, std::max(0, m_editor->lineLength(last)), kErrorIndicator);
  }

  void StopScript() {
    // Only a request; actions are updated at once so Stop can reflect it.
    if (m_bubble) m_bubble->RequestStop();
    m_host->UpdateActions();
  }

  // The script shown on first use, never changed, loaded or saved: closing loses nothing.
  bool HoldsUntouchedDefault() const {
    return m_bubble->FileName().empty() && m_bubble->UiText().empty() &&
           QString::fromStdU16String(m_bubble->GetScriptText()).toStdString() == DefaultScriptText();
  }

  bool QuerySaveScript() {
    // true means the caller may go on: nothing to save, No, or a save that succeeded. Cancel or a
    // failed save returns false.
    if (!m_bubble) return true;
    // What was typed since the last store counts too.
    StoreEditorTab();
    if (!m_bubble->Modified() || HoldsUntouchedDefault()) return true;
    switch (MessageDlg(m_host->Window(), "Save Velkor script?", mtConfirmation, mbYesNoCancel)) {
      case mrYes: return SaveBubbleAs();
      case mrNo: return true;
      default: return false;
    }
  }

  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched != m_editor) return false;
    if (e->type() != QEvent::KeyPress && e->type() != QEvent::ShortcutOverride) return false;
    auto* k = static_cast<QKeyEvent*>(e);
    // Counts as Ctrl only with Control held and neither Alt nor Meta; Shift may be held too.
    const bool ctrl = (k->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) ==
                      Qt::ControlModifier;
    const int key = k->key();
    // Only 0 to 3 count as digits: Key_0 + kBookmarks is Key_4.
    const bool digit = key >= Qt::Key_0 && key < Qt::Key_0 + kBookmarks;
    const bool mine = (m_markerArmed && digit) || (ctrl && (key == Qt::Key_K || key == Qt::Key_J || digit));
    // The same keys are accepted at ShortcutOverride so that the window's shortcuts do not take
    // them first.
    if (e->type() == QEvent::ShortcutOverride) {
      // These keys belong to the editor, not to the window's shortcuts.
      if (mine) e->accept();
      return false;
    }
    // Pressing Ctrl or Shift alone does not disarm a pending Ctrl+K.
    if (key == Qt::Key_Control || key == Qt::Key_Shift) return false;
    // After Ctrl+K, the next key is checked before anything else: 2 sets bookmark 2, while 5 or
    // any other key just disarms and goes on to normal handling.
    if (m_markerArmed) {
      m_markerArmed = false;
      if (digit) {
        SetBookmark(key - Qt::Key_0);
        return true;
      }
    }
    if (!ctrl) return false;
    if (key == Qt::Key_K) {
      m_markerArmed = true;
      return true;
    }
    if (digit) {
      GotoBookmark(key - Qt::Key_0);
      return true;
    }
    if (key == Qt::Key_J) {
      // Ctrl+J is consumed on either tab, but it only expands on the Script tab.
      if (m_completionAttached) ExpandTemplate();
      return true;
    }
    return false;
  }

  // A bookmark moves to the caret's line; set again on its own line it goes.
  void SetBookmark(int n) {
    int line, index;
    m_editor->getCursorPosition(&line, &index);
    const int at = m_editor->markerFindNext(0, 1 << n);
    m_editor->markerDeleteAll(n);
    if (at != line) m_editor->markerAdd(line, n);
  }

  void GotoBookmark(int n) {
    const int at = m_editor->markerFindNext(0, 1 << n);
    // A bookmark that is not set does nothing.
    if (at < 0) return;
    m_editor->setCursorPosition(at, 0);
    m_editor->ensureLineVisible(at);
  }

  void ExpandTemplate() {
    int line, index;
    m_editor->getCursorPosition(&line, &index);
    const std::string text = m_editor->text(line).toStdString();
    // Only the text before the line end is searched for the word.
    const std::string_view lineText = std::string_view(text).substr(0, text.find_first_of("\r\n"));
    size_t start = 0;
    const TCodeTemplate* t = TemplateAtCaret(m_templates, lineText, static_cast<size_t>(index), &start);
    if (!t) return;
    const TTemplateExpansion e = ExpandCodeTemplate(t->Body, static_cast<int>(start));
    // Replacing the word and placing the caret form one undo step, so a single undo restores the
    // word.
    m_editor->beginUndoAction();
    m_editor->setSelection(line, static_cast<int>(start), line, index);
    m_editor->replaceSelectedText(QString::fromStdString(e.Text));
    // The caret goes to the word's start plus the expansion's offset. For "  ifeb" with caret 6,
    // the word starts at 2 and the offset is 3, so the caret lands at column 5, in the gap of "if
    // then".
    const long pos = m_editor->positionFromLineIndex(line, static_cast<int>(start)) + static_cast<long>(e.Caret);
    int caretLine, caretIndex;
    m_editor->lineIndexFromPosition(static_cast<int>(pos), &caretLine, &caretIndex);
    m_editor->setCursorPosition(caretLine, caretIndex);
    m_editor->endUndoAction();
  }

  struct TTabPlace {
    int Column = 0, Line = 0, TopLine = 0;
  };

  TScriptViewSeams m_seams;
  TViewPartHost* m_host = nullptr;
  QTabBar* m_tabs = nullptr;
  QWidget* m_editorHost = nullptr;
  QsciScintilla* m_editor = nullptr;
  QsciLexerPascal* m_scriptLexer = nullptr;
  QsciLexerXML* m_markupLexer = nullptr;
  std::unique_ptr<TScriptViewBubble> m_bubble;
  std::vector<TCodeTemplate> m_templates;
  // One saved caret and scroll place per tab, index 0 Script and 1 UI Form.
  std::array<TTabPlace, 2> m_places{};
  // The tab whose text the editor holds now. Kept apart from the tab bar's index, because
  // currentChanged has already moved the bar by the time the old text is stored.
  int m_shownTab = 0;
  bool m_heldEventsPosted = false;
  int m_eventRuns = 0;  // form events running now, each counted as a run by the window
  bool m_completionAttached = false;
  // Set by Ctrl+K and cleared by the next key press other than Ctrl or Shift.
  bool m_markerArmed = false;
  std::string m_dialogDir, m_dialogFile;
  std::string m_lastFileName;  // the bubble's file name once the bubble has gone
};

}  // namespace

std::unique_ptr<TViewPart> NewScriptViewPartWith(TScriptViewSeams seams) {
  return std::make_unique<TScriptViewPart>(std::move(seams));
}

// Uses the defaults for every seam: the program's bubble and the real file dialog.
std::unique_ptr<TViewPart> NewScriptViewPart() { return NewScriptViewPartWith(TScriptViewSeams{}); }
