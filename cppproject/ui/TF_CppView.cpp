/*
 * The C/C++ view part puts a toolbar, a project tree, file tabs, a source editor and a hidden
 * search bar into the host's panel, then connects menus, signals and action handlers to the host.
 * Step drives its lifetime: CreateObjects makes the project and binds it to the tabs, editor and
 * host sink, the settings steps load and save it, and DestroySettingsReleased unbinds it.
 * ProjectNotify rebuilds the tree, configuration box and recent entries, and UpdateActions
 * recomputes what may run. m_project can stay null, so every handler checks it. ViewMode() is
 * tested against vmCpp + 1, while SetViewMode and ViewShown take vmCpp itself.
 */
#include "TF_CppView.h"
#include "TF_CppView_Internal.h"

#include <Qsci/qsciprinter.h>
#include <Qsci/qsciscintilla.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QEvent>
#include <QHelpEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPrintDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QHeaderView>
#include <QToolTip>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <map>

#include "AdvMemo.h"
#include "AdvTabSet.h"
#include "FileUtil.h"
#include "TF_CppFile.h"
#include "TF_CppPrjDataModule.h"
#include "TF_CppProject.h"
#include "TF_Dialogs.h"
#include "TF_FormCppConfig.h"
#include "TF_Modal.h"
#include "TF_SourceLooks.h"
#include "TF_StatusLog.h"
#include "uCppBuild.h"
#include "uCppConfigFile.h"
#include "uCppLocate.h"
#include "uCppProjectFile.h"
#include "uCppProjectUtf8.h"
#include "uIniFile.h"
#include "uKLTFile.h"
#include "uKLTString.h"
#include "uKLTUserSys.h"
#include "uLogColors.h"
#include "uStringList.h"

// ---------------------------------------------------------------------------------------
// The view

namespace {

// Tool tip of the configuration box, set in the SettingsLoaded step.
const char* const kConfigHint =
    "Select the configuration to load into the current project.\r\nThe config will be stored in the project and is "
    "used from then on.\r\nYou can edit the project configuration in the c++ config dialog.";

// Actions of this view that need the view on screen. A recent project is not one: its
// entry shows the view itself.
const TActionId kCppViewActions[] = {
    acCppPrjNew,      acCppPrjOpen,  acCppPrjSaveAs,      acCppPrjAddFile, acCppPrjRemoveFile, acCppPrjClose,
    acCppFileNew,     acCppFileNewTemplate, acCppFileLoad, acCppFileSave,  acCppFileSaveAs,    acCppFilePrint,
    acCppSearch,      acCppSearchNext, acCppReplace,      acCppGotoLn,
};



// The tree sorts its names as the user reads them, whatever their case.
class TTreeItem : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  // Case-insensitive order first, then a case-sensitive tie-break so that the order stays strict:
  // "abc" sorts before "ABD", and "A" before "a" because 'A' is the lower code unit. An item not
  // yet in a tree compares column 0.
  bool operator<(const QTreeWidgetItem& other) const override {
    const int col = treeWidget() ? treeWidget()->sortColumn() : 0;
    const int c = text(col).compare(other.text(col), Qt::CaseInsensitive);
    return c != 0 ? c < 0 : text(col) < other.text(col);
  }
};

// Turns any callable into a Qt event filter: returning true swallows the event and false lets it
// go on. The view owns each instance through a unique_ptr, and each lambda captures the view.
class TEventFilter : public QObject {
 public:
  explicit TEventFilter(std::function<bool(QObject*, QEvent*)> f) : m_f(std::move(f)) {}
  bool eventFilter(QObject* watched, QEvent* e) override { return m_f(watched, e); }

 private:
  std::function<bool(QObject*, QEvent*)> m_f;
};

}  // namespace

// The order is needed: BuildSourcePanel creates m_pnlCppInner, which BuildSearchBar parents its
// bar to and the splitter adds. BuildMenus and ConnectSignals use m_memo, m_tree and
// m_cbCppConfig, so they run after every widget exists.
void TCppViewPart::Build(TViewPartHost& host) {
  m_host = &host;
  QWidget* panel = host.ViewPanel(vmCpp);
  auto* v = new QVBoxLayout(panel);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addWidget(BuildToolBar(host, panel));

  auto* split = new QSplitter(Qt::Horizontal, panel);
  split->setObjectName("splitCpp");
  split->setChildrenCollapsible(false);
  QWidget* nav = BuildProjectTree(split);
  // BuildSourcePanel hands back the editor's layout, so the search bar is added below the editor.
  BuildSearchBar(BuildSourcePanel(split));

  split->addWidget(nav);
  split->addWidget(m_pnlCppInner);
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  // Only the editor side grows with the window. The tree starts at 200 pixels next to 700 for the
  // sources.
  split->setSizes({200, 700});
  v->addWidget(split, 1);

  BuildMenus(host);
  ConnectSignals(host);
  InstallHandlers(host);
}

// The project's, the files' and the build's actions and the configuration box.
QToolBar* TCppViewPart::BuildToolBar(TViewPartHost& host, QWidget* panel) {
  auto* tb = new QToolBar("C/C++", panel);
  tb->setObjectName("tbCpp");
  tb->setIconSize(QSize(18, 18));
  tb->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  for (TActionId id : {acCppPrjNew, acCppPrjOpen, acCppPrjSave}) tb->addAction(host.Action(id));
  tb->addSeparator();
  for (TActionId id : {acCppFileNew, acCppFileLoad, acCppFileSave}) tb->addAction(host.Action(id));
  tb->addSeparator();
  for (TActionId id : {acCppCplMake, acCppCplClean, acCppCplDirectFlash}) tb->addAction(host.Action(id));
  tb->addSeparator();
  // ListBuildConfigs fills this box in the CreateObjects step. Choosing an entry loads that
  // configuration through cbCppConfigChange.
  m_cbCppConfig = new QComboBox(tb);
  m_cbCppConfig->setObjectName("cbCppConfig");
  m_cbCppConfig->setMinimumWidth(160);
  tb->addWidget(m_cbCppConfig);
  return tb;
}

// The navigation panel "Project" with the project tree; tabs dropped on it add files.
QWidget* TCppViewPart::BuildProjectTree(QWidget* split) {
  auto* nav = new QWidget(split);
  nav->setObjectName("AdvNavBarProject");
  auto* nl = new QVBoxLayout(nav);
  nl->setContentsMargins(0, 0, 0, 0);
  nl->setSpacing(0);
  auto* navTitle = new QLabel(" Project", nav);
  navTitle->setObjectName("lblNavProject");
  QFont bold = navTitle->font();
  bold.setBold(true);
  navTitle->setFont(bold);
  navTitle->setMinimumHeight(22);
  navTitle->setAutoFillBackground(true);
  QPalette np = navTitle->palette();
  np.setColor(QPalette::Window, np.color(QPalette::Window).darker(108));
  navTitle->setPalette(np);
  nl->addWidget(navTitle);
  m_tree = new QTreeWidget(nav);
  m_tree->setObjectName("AdvTreeListProject");
  // Column 0 holds a file's base name and column 1 its full path. Remove and double-click read the
  // path from column 1.
  m_tree->setColumnCount(2);
  m_tree->setHeaderHidden(true);
  m_tree->setIndentation(19);
  m_tree->setColumnWidth(0, 120);
  // Column 0 stays at 120 and the last section does not stretch, so FitTreeColumns gives column 1
  // whatever width is left.
  m_tree->header()->setStretchLastSection(false);
  m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_tree->setMouseTracking(true);
  m_tree->setSortingEnabled(true);
  // Sorting goes through TTreeItem::operator<.
  m_tree->sortByColumn(0, Qt::AscendingOrder);
  m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
  // Tabs pulled off a tab bar land here; the tree's own drag and drop stays off.
  m_tree->viewport()->setAcceptDrops(true);
  // The filter accepts tab drops and refits the columns on a viewport resize. It lives as long as
  // m_treeDrop.
  m_treeDrop = std::make_unique<TEventFilter>([this](QObject*, QEvent* e) { return TreeViewportEvent(e); });
  m_tree->viewport()->installEventFilter(m_treeDrop.get());
  nl->addWidget(m_tree);
  return nav;
}

// The file tabs over the source editor; the search bar comes under them.
QVBoxLayout* TCppViewPart::BuildSourcePanel(QWidget* split) {
  m_pnlCppInner = new QWidget(split);
  m_pnlCppInner->setObjectName("pnlCppSource");
  auto* il = new QVBoxLayout(m_pnlCppInner);
  il->setContentsMargins(0, 0, 0, 0);
  il->setSpacing(0);
  m_tabs = new TAdvTabSet(m_pnlCppInner);
  m_tabs->setObjectName("AdvTabSetCppFiles");
  m_tabs->setMovable(true);
  m_tabs->setDocumentMode(true);
  m_tabs->setExpanding(false);
  // Every tool tip event on the tab bar goes to TabHint.
  m_tabHints = std::make_unique<TEventFilter>([this](QObject*, QEvent* e) { return TabHint(e); });
  m_tabs->installEventFilter(m_tabHints.get());
  il->addWidget(m_tabs);

  m_memo = new TAdvMemo(m_pnlCppInner);
  m_memo->setObjectName("memoCppSource");
  const QFont fixed = SourceFont();
  m_memo->setFont(fixed);
  m_memo->setMarginsFont(fixed);
  m_memo->setMarginType(0, QsciScintilla::NumberMargin);
  // Room for four digits, and more once the text has more lines.
  auto fitGutter = [memo = m_memo] {
    // The margin is sized by a string of zeros one longer than the line count's digit count, with
    // at least four digits. At 50 lines it is five zeros; at 12345 lines it is six.
    memo->setMarginWidth(0, QString(std::max(4, static_cast<int>(QString::number(memo->lines()).size())) + 1, '0'));
  };
  fitGutter();
  // The margin is recomputed whenever the line count changes.
  QObject::connect(m_memo, &QsciScintilla::linesChanged, m_memo, fitGutter);
  m_memo->setTabWidth(4);
  m_memo->SetSmartTabs(true);
  m_memo->setAutoIndent(true);
  // The styler's completion list on Ctrl+Space, its parameter hint after "(".
  m_memo->setAutoCompletionSource(QsciScintilla::AcsAPIs);
  m_memo->setCallTipsStyle(QsciScintilla::CallTipsNoContext);
  m_memo->setCallTipsVisible(0);
  m_memo->setEdgeMode(QsciScintilla::EdgeLine);
  m_memo->setEdgeColumn(80);
  m_memo->setContextMenuPolicy(Qt::CustomContextMenu);
  // Indicator kErrorIndicator draws a red squiggle under marked text.
  m_memo->indicatorDefine(QsciScintilla::SquiggleIndicator, kErrorIndicator);
  m_memo->setIndicatorForegroundColor(QColor(Qt::red), kErrorIndicator);
  il->addWidget(m_memo, 1);
  return il;
}

// The search panel is built hidden and shown by the search action. Next and From start share
// SearchNext; the boolean makes the search restart from the beginning. It needs m_pnlCppInner, so
// it runs after BuildSourcePanel.
void TCppViewPart::BuildSearchBar(QVBoxLayout* il) {
  m_pnlSearch = new QWidget(m_pnlCppInner);
  m_pnlSearch->setObjectName("pnlSearchCppSrc");
  auto* sl = new QHBoxLayout(m_pnlSearch);
  sl->setContentsMargins(4, 2, 4, 2);
  m_cbSearchText = new QComboBox(m_pnlSearch);
  m_cbSearchText->setObjectName("cbSearchText");
  m_cbSearchText->setEditable(true);
  m_cbSearchText->setFixedWidth(170);
  // Typed text is not added to the list by the combo itself.
  m_cbSearchText->setInsertPolicy(QComboBox::NoInsert);
  sl->addWidget(m_cbSearchText);
  m_cbCase = new QCheckBox("Case sensitive", m_pnlSearch);
  m_cbCase->setObjectName("cbCaseSensitive");
  m_cbWhole = new QCheckBox("Whole words", m_pnlSearch);
  m_cbWhole->setObjectName("cbWholeWords");
  sl->addWidget(m_cbCase);
  sl->addWidget(m_cbWhole);
  // Local helper that creates, names and connects a button. It captures the layout by reference,
  // so it is used only inside this function.
  auto button = [&](const char* name, const char* text, std::function<void()> f) {
    auto* b = new QPushButton(text, m_pnlSearch);
    b->setObjectName(name);
    b->setAutoDefault(false);
    // The button is the connection's context, so the stored callable goes away with the button.
    QObject::connect(b, &QPushButton::clicked, b, [f = std::move(f)] { f(); });
    sl->addWidget(b);
  };
  button("btSearchNext", "Next", [this] { SearchNext(false); });
  button("btSearchPrev", "Previous", [this] { SearchPrevious(); });
  button("btRestartSearch", "From start", [this] { SearchNext(true); });
  button("btSearchClose", "Close", [this] { m_pnlSearch->hide(); });
  sl->addStretch(1);
  m_pnlSearch->hide();
  il->addWidget(m_pnlSearch);
  // The filter sits on both the combo and its line edit, so SearchComboKey sees keys whichever of
  // them has focus.
  m_filter = std::make_unique<TEventFilter>([this](QObject* w, QEvent* e) { return SearchComboKey(w, e); });
  m_cbSearchText->installEventFilter(m_filter.get());
  m_cbSearchText->lineEdit()->installEventFilter(m_filter.get());
}

// The editor's and the tree's pop-up menus.
void TCppViewPart::BuildMenus(TViewPartHost& host) {
  // Each menu is a child of its widget, which owns and deletes it.
  m_pmSourceEdit = new QMenu(m_memo);
  m_pmSourceEdit->setObjectName("pmSourceEdit");
  m_pmSourceEdit->addAction(host.Action(acSredOpen));
  m_pmSourceEdit->addSeparator();
  m_pmSourceEdit->addAction(host.Action(acEditCopy));
  m_pmSourceEdit->addAction(host.Action(acEditPaste));
  m_pmProject = new QMenu(m_tree);
  m_pmProject->setObjectName("AdvPMProject");
  m_pmProject->addAction(host.Action(acCppPrjAddFile));
  m_pmProject->addAction(host.Action(acCppPrjRemoveFile));
  // The chosen entry runs after the menu hides; the window's rules come back after it.
  QObject::connect(m_pmProject, &QMenu::aboutToHide, m_tree,
                   [this] { QTimer::singleShot(0, m_tree, [this] { m_host->UpdateActions(); }); });
}

// Pop-up requests, double-clicks and configuration choices are turned into calls on this view.
void TCppViewPart::ConnectSignals(TViewPartHost& host) {
  QObject::connect(m_memo, &QWidget::customContextMenuRequested, m_memo, [this](const QPoint& p) { SourceEditPopup(p); });
  QObject::connect(m_tree, &QWidget::customContextMenuRequested, m_tree, [this](const QPoint& p) { TreePopup(p); });
  QObject::connect(m_tree, &QTreeWidget::itemDoubleClicked, m_tree, [this](QTreeWidgetItem* i, int) { TreeDoubleClick(i); });
  // activated fires only on a user's choice, not on setCurrentIndex. Refilling or selecting from
  // code therefore does not reload a configuration.
  QObject::connect(m_cbCppConfig, &QComboBox::activated, m_cbCppConfig, [this](int i) { cbCppConfigChange(i); });
  // A change to the editor's modified flag can change whether Save may run.
  QObject::connect(m_memo, &QsciScintilla::modificationChanged, m_memo, [this](bool) { m_host->UpdateActions(); });
  QObject::connect(m_memo, &QsciScintilla::textChanged, m_memo, [this] {
    // Undo and Redo follow the editor.
    m_host->Action(acEditUndo)->setEnabled(m_memo->isUndoAvailable());
    m_host->Action(acEditRedo)->setEnabled(m_memo->isRedoAvailable());
  });
  // The status log is optional. A double-clicked message line jumps to its source only while the
  // C/C++ view is current.
  if (TStatusLog* log = host.StatusLog())
    QObject::connect(log, &TStatusLog::LineDoubleClicked, m_memo, [this](int line) {
      if (m_host->ViewMode() == vmCpp + 1) JumpToMessageLine(line, true);
    });
}

// Each host action is tied to a member of this view. Project actions check m_project because
// CreateProject can leave it null. Undo and Redo act only while the editor shows a file.
void TCppViewPart::InstallHandlers(TViewPartHost& host) {
  host.SetHandler(acCppEdit, [this] { acCppEditExecute(); });
  host.SetHandler(acCppConfig, [this] { acCppConfigExecute(); });
  host.SetHandler(acCppFileNew, [this] { acCppFileNewExecute(false); });
  host.SetHandler(acCppFileNewTemplate, [this] { acCppFileNewExecute(true); });
  host.SetHandler(acCppFileLoad, [this] { acCppFileLoadExecute(); });
  host.SetHandler(acCppFileSave, [this] { acCppFileSaveExecute(false); });
  host.SetHandler(acCppFileSaveAs, [this] { acCppFileSaveExecute(true); });
  host.SetHandler(acCppFilePrint, [this] { acCppFilePrintExecute(); });
  host.SetHandler(acCppCplMake, [this] { acCppCplMakeExecute(); });
  host.SetHandler(acCppCplClean, [this] { acCppCplCleanExecute(); });
  host.SetHandler(acCppPrjNew, [this] {
    if (m_project) m_project->NewProject();
  });
  host.SetHandler(acCppPrjOpen, [this] {
    if (m_project) OpenProjectFile(m_project.Get(), {});
  });
  host.SetHandler(acCppPrjSave, [this] {
    if (m_project) m_project->SaveProject();
  });
  host.SetHandler(acCppPrjSaveAs, [this] {
    if (m_project) SaveProjectFileAs(m_project.Get(), {});
  });
  host.SetHandler(acCppPrjClose, [this] {
    if (m_project) m_project->CloseAll();
  });
  host.SetHandler(acCppPrjOpenRecent, [this] { acCppPrjOpenRecentExecute(); });
  host.SetHandler(acCppPrjAddFile, [this] { acCppPrjAddFileExecute(); });
  host.SetHandler(acCppPrjRemoveFile, [this] { acCppPrjRemoveFileExecute(); });
  host.SetHandler(acCppSearch, [this] { acCppSearchExecute(); });
  host.SetHandler(acCppSearchNext, [this] { SearchNext(false); });
  host.SetHandler(acCppReplace, [this] { acCppReplaceExecute(); });
  host.SetHandler(acCppGotoLn, [this] { acCppGotoLnExecute(); });
  host.SetHandler(acSredOpen, [this] { acSredOpenExecute(); });
  host.SetHandler(acEditCopy, [this] { acEditCopyExecute(); });
  host.SetHandler(acEditPaste, [this] { acEditPasteExecute(); });
  host.SetHandler(acEditUndo, [this] {
    if (EditorShowsFile()) m_memo->undo();
  });
  host.SetHandler(acEditRedo, [this] {
    if (EditorShowsFile()) m_memo->redo();
  });
}

// CreateObjects makes the project before the configuration box is filled and clears the remembered
// search and replace texts. The settings steps pass straight to the project when one exists.
void TCppViewPart::Step(TPartStep step) {
  switch (step) {
    case TPartStep::CreateObjects:
      CreateProject();
      m_lastSearchText.clear();
      m_lastReplaceText.clear();
      ListBuildConfigs();
      break;
    case TPartStep::SettingsLoaded:
      // Folding, hotspot underline and the box's tool tip are set once the settings have been
      // loaded.
      m_memo->setFolding(QsciScintilla::NoFoldStyle);
      m_memo->SendScintilla(QsciScintilla::SCI_SETHOTSPOTACTIVEUNDERLINE, false);
      m_cbCppConfig->setToolTip(QString::fromUtf8(kConfigHint));
      // The caption names the project from the start.
      m_host->UpdateCaptions();
      break;
    case TPartStep::LoadSettingsLast:
      if (m_project) m_project->LoadSettings();
      break;
    case TPartStep::SaveSettingsLast:
      if (m_project) m_project->SaveSettings();
      break;
    case TPartStep::DestroySettingsReleased:
      // The project is cut loose from the host before the host's settings go away.
      Unbind();
      break;
    default: break;
  }
}

// NewCppProject fills m_project through Put(). On any failure, or with no settings object, the
// view keeps no project at all. A good project gets the tabs, the editor and the host's sink.
void TCppViewPart::CreateProject() {
  IIniFileReadWriteAccs* ini = m_host->Settings();
  // Without a settings object there is no project: its actions say so by doing nothing.
  if (!ini || NewCppProject(ini, m_project.Put()) != S_OK) {
    m_project = nullptr;
    return;
  }
  m_project->SetTabSet(m_tabs);
  m_project->SetMemo(m_memo);
  m_project->SetSink(m_host->ProjectSink());
}

// The sink, ini file and ini manager are cleared before the reference is dropped, so the project
// no longer reaches the host or the settings through this binding.
void TCppViewPart::Unbind() {
  if (!m_project) return;
  m_project->SetSink(nullptr);
  m_project->SetIniFile(nullptr);
  m_project->SetIniManager(nullptr);
  m_project = nullptr;
}

std::string TCppViewPart::ProjectDir() const { return ProjectDirOf(m_project.Get()); }

std::string TCppViewPart::ProjectFileName() const { return ProjectFileNameOf(m_project.Get()); }

// Maps the full name of each listed file that exists on disk to its modification time in
// nanoseconds. Excluded and missing files are left out. FlashQuery compares these times with the
// HEX file and with m_builtTimes.
std::map<std::string, int64_t> TCppViewPart::MemberTimes() const {
  std::map<std::string, int64_t> times;
  if (!m_project) return times;
  for (int32_t i = 0, n = m_project->GetFileCount(); i < n; ++i) {
    ComPtr<IFileSystem> f;
    m_project->GetFile(i, f.Put());
    if (!f || f->IsExcluded()) continue;
    const std::string name = FileNameOf(f.Get());
    if (const TFileStamp s = FileStampOf(name); s.Exists) times[name] = s.ModifiedNs;
  }
  return times;
}

// Name of the first listed, non-excluded file with unsaved edits, or empty when every such file is
// saved or there is no project.
std::string TCppViewPart::UnsavedMember() const {
  if (!m_project) return {};
  for (int32_t i = 0, n = m_project->GetFileCount(); i < n; ++i) {
    ComPtr<IFileSystem> f;
    m_project->GetFile(i, f.Put());
    if (f && !f->IsExcluded() && !f->IsSaved()) return FileNameOf(f.Get());
  }
  return {};
}

std::string TCppViewPart::ProjectName() const { return ProjectNameOf(m_project.Get()); }

void TCppViewPart::ViewChanging() {
  m_pnlCppInner->hide();
  m_memo->hide();
  m_pnlSearch->hide();
}

// Other modes are ignored. The editor stays hidden until a tab has given it a source.
void TCppViewPart::ViewShown(int mode) {
  if (mode != vmCpp) return;
  m_pnlCppInner->show();
  // The editor shows only a file's buffer.
  m_memo->setVisible(m_memo->Source() != nullptr);
}

// The loop first gates the listed actions on view and project. Later calls then override some of
// them: in the C/C++ view with a project but no file in the editor, the loop enables acCppFileSave
// and the line further down disables it again. Make is always enabled, and Clean needs an open
// project.
void TCppViewPart::UpdateActions() {
  const bool cppView = m_host->ViewMode() == vmCpp + 1;
  const bool haveProject = m_project != nullptr;
  const bool open = haveProject && m_project->IsProjectOpen();
  for (TActionId id : kCppViewActions) m_host->EnableAction(id, cppView && haveProject);
  m_host->EnableAction(acCppCplMake, true);
  m_host->EnableAction(acCppPrjOpenRecent, haveProject);
  m_host->EnableAction(acCppCplClean, open);
  m_host->EnableAction(acCppPrjSave, cppView && open);
  m_host->EnableAction(acCppConfig, haveProject);
  const bool file = EditorShowsFile();
  m_host->EnableAction(acEditUndo, file && m_memo->isUndoAvailable());
  m_host->EnableAction(acEditRedo, file && m_memo->isRedoAvailable());
  m_host->EnableAction(acCppFileSave, cppView && file);
  m_host->EnableAction(acCppFileSaveAs, cppView && file);
  m_host->EnableAction(acCppFilePrint, cppView && file);
  // The editor's pop-up menu decides these when it opens.
  m_host->EnableAction(acSredOpen, file && m_includeFound);
  // The tree's menu does not hold the window's events, so the window's rules may be
  // applied again while it is open (a menu closed just before queues one).
  if (m_pmProject && m_pmProject->isVisible()) TreeNodeActions();
}

// The project name in brackets, or empty with no project.
std::string TCppViewPart::CaptionSuffix() const { return m_project ? " [" + ProjectName() + "]" : std::string(); }

void TCppViewPart::UpdateCaptions() {
  if (!m_project || m_host->ViewMode() != vmCpp + 1) return;
  // Status panel 1 shows the project and the active file's name, shortened to 120 characters.
  m_host->SetStatusText("[" + ProjectName() + "]  " + ShortenMiddle(m_project->GetActiveFileName(), 120, 3), 1);
}

// Returns whether closing may go on. With nothing unsaved it returns true without asking; No
// discards the edits and Cancel stops the close. Yes saves an open project, or asks for a name
// when the project was never saved.
bool TCppViewPart::CloseQuery() {
  if (!m_project || m_project->AllFilesSaved()) return true;
  switch (MessageDlg(Owner(), "Save Project " + ProjectName() + "?", mtConfirmation, mbYesNoCancel)) {
    case mrNo: return true;
    case mrYes: {
      // A Yes goes on only when everything was saved: anything else would lose an edit.
      const HRESULT hr = m_project->IsProjectOpen() ? m_project->SaveProject() : SaveProjectFileAs(m_project.Get(), {});
      return hr == S_OK && m_project->AllFilesSaved();
    }
    default: return false;
  }
}

// Returns true when flashing may go on. Only the open project's own HEX file, when it exists, is
// checked. The first reason found decides, in this order: a failed last build, an unsaved file,
// then a source newer than the HEX. Example: HEX at 100 and main.c at 150 gives a warning unless
// the last successful make of this project recorded main.c at exactly 150.
bool TCppViewPart::FlashQuery(const std::string& file) {
  // Only the open project's own HEX file is judged against its sources.
  if (!m_project || !m_project->IsProjectOpen() || file.empty()) return true;
  const std::string hex = BuiltHexFile(IncludeTrailingBackslash(ProjectDir()), ProjectName());
  // Both names are expanded before comparing, so a relative and an absolute path to the same file
  // match.
  if (hex.empty() || ExpandFileName(file) != ExpandFileName(hex)) return true;
  const TFileStamp hexStamp = FileStampOf(hex);
  if (!hexStamp.Exists) return true;
  const std::string project = ProjectFileName();
  const std::string when = file + " (" + FileTimeText(hex) + ")";
  std::string reason;
  // A failed build recorded for this project file overrides every time check.
  if (m_failedBuild == project) {
    reason = "The last build failed: " + when + " is from an earlier build";
  } else if (const std::string unsaved = UnsavedMember(); !unsaved.empty()) {
    // Make builds what is on disk: an edit still in the editor never reached the HEX.
    reason = BaseNameOf(unsaved) + " has changes that are not saved, so " + when + " does not hold them";
  } else {
    for (const auto& [name, time] : MemberTimes()) {
      // A file that was as it is now when make last succeeded is in the HEX as make saw it.
      const auto built = m_builtProject == project ? m_builtTimes.find(name) : m_builtTimes.end();
      const bool unchanged = built != m_builtTimes.end() && time == built->second;
      if (!unchanged && time > hexStamp.ModifiedNs) {
        reason = "The sources are newer than " + when;
        break;
      }
    }
  }
  return reason.empty() || MessageDlg(Owner(), reason + "; flash it anyway?", mtConfirmation, mbYesNo) == mrYes;
}

void TCppViewPart::BeforeFlash() {
  // Build() may return null; only an existing build gets SetEnvironment(0).
  if (ComPtr<IBuild> b = Build()) b->SetEnvironment(0);
}

// Each flag bit is handled on its own: 2 rebuilds the tree and selects the build's configuration
// entry, 4 refreshes the recent entries, and 8 expands the root. For example, flags 6 does the
// first two. The editor's visibility and the actions are always updated afterwards.
void TCppViewPart::ProjectNotify(int32_t flags) {
  if (!m_project) return;
  if (flags & 2) {
    RefreshProjectTree();
    SelectConfigEntry(ConfigFileOf(Build().Get()));
  }
  if (flags & 4) RefreshRecentProjects();
  if ((flags & 8) && m_tree->topLevelItemCount() > 0) m_tree->topLevelItem(0)->setExpanded(true);
  m_memo->setVisible(m_memo->Source() != nullptr && m_host->ViewMode() == vmCpp + 1);
  // Opening, closing and saving change what the project's actions may do.
  m_host->UpdateActions();
}

// Rebuilds the whole tree from the project, with the root named after the project and one child
// per non-excluded file. The root's expanded state survives the rebuild. Callers must make sure a
// project exists.
void TCppViewPart::RefreshProjectTree() {
  const bool expanded = m_tree->topLevelItemCount() > 0 && m_tree->topLevelItem(0)->isExpanded();
  m_tree->clear();
  auto* root = new TTreeItem(m_tree, QStringList{QString::fromStdString(ProjectName()), QString()});
  const int32_t n = m_project->GetFileCount();
  for (int32_t i = 0; i < n; ++i) {
    ComPtr<IFileSystem> f;
    m_project->GetFile(i, f.Put());
    if (!f || f->IsExcluded()) continue;
    const std::string name = FileNameOf(f.Get());
    new TTreeItem(root, QStringList{QString::fromStdString(BaseNameOf(name)), QString::fromStdString(name)});
  }
  root->setExpanded(expanded);
}

// The host offers up to four entries, and those past the project's count are hidden. With a count
// of 2, entries 0 and 1 show and 2 and 3 do not. The separator shows only when at least one entry
// does.
void TCppViewPart::RefreshRecentProjects() {
  const int32_t count = m_project->GetRecentProjectCount();
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    QAction* a = m_host->RecentEntry(i);
    if (!a) continue;
    a->setVisible(count > i);
    if (count <= i) continue;
    any = true;
    const std::string name = RecentProjectOf(m_project.Get(), i);
    // A menu reads "&" as the mark of a shortcut; a file name means it as it is.
    a->setText(QString::fromStdString(ShortenMiddle(name, 60, 3)).replace('&', "&&"));
    a->setToolTip(QString::fromStdString(name));
  }
  if (QAction* s = m_host->RecentSeparator()) s->setVisible(any);
}

// Every ToolTip event is consumed, so the tab bar's own hints never appear. Tabs without a project
// file hide any tip. Passing tabRect keeps the tip up while the mouse stays on that tab.
bool TCppViewPart::TabHint(QEvent* e) {
  if (e->type() != QEvent::ToolTip) return false;
  auto* help = static_cast<QHelpEvent*>(e);
  const int index = m_tabs->tabAt(help->pos());
  ComPtr<IFileSystem> f;
  if (index >= 0 && m_project) m_project->FileOfTab(m_tabs->Item(index), f.Put());
  // Asked when the hint is due, so that it names the file as it is called now.
  if (f)
    QToolTip::showText(help->globalPos(), QString::fromStdString(ShortenMiddle(FileNameOf(f.Get()), 80, 3)), m_tabs,
                       m_tabs->tabRect(index));
  else
    QToolTip::hideText();
  return true;
}

// ---- opening the view, configurations -------------------------------------------------

void TCppViewPart::acCppEditExecute() {
  // Switches to the view, then either offers to reopen the last project when its file still exists
  // or, with nothing open and no files, starts a new project with one file from the template.
  m_host->SetViewMode(vmCpp);
  m_host->UpdateActions();
  if (!m_project) return;
  if (!m_project->IsProjectOpen()) {
    const std::string file = ProjectFileName();
    if (!file.empty() && IsRegularFile(file) &&
        MessageDlg(Owner(), "Open last used project " + BaseNameOf(file) + "?", mtConfirmation, mbYesNo) == mrYes) {
      OpenProjectFile(m_project.Get(), file);
      m_host->UpdateCaptions();
      FocusEditor();
      return;
    }
  }
  // Still nothing open: a new project with one file from the template.
  if (!m_project->IsProjectOpen() && m_project->GetFileCount() == 0) {
    m_project->NewProject();
    acCppFileNewExecute(true);
  }
  m_host->UpdateCaptions();
  FocusEditor();
}

// Lists the *.tfcfg files in the settings' configuration directory and selects the first, or
// nothing when none are found. Signals are blocked while the box is cleared and refilled. Without
// a manager or a directory the box stays empty.
void TCppViewPart::ListBuildConfigs() {
  const QSignalBlocker block(m_cbCppConfig);
  m_cbCppConfig->clear();
  IIniFileManager* manager = m_host->SettingsManager();
  if (!manager) return;
  const std::string dir = IniConfigDir(manager);
  if (dir.empty()) return;
  for (const TFileEntry& e : FindFiles(IncludeTrailingBackslash(dir) + "*.tfcfg", 0))
    m_cbCppConfig->addItem(QString::fromStdString(e.Name));
  m_cbCppConfig->setCurrentIndex(m_cbCppConfig->count() > 0 ? 0 : -1);
}

void TCppViewPart::SelectConfigEntry(const std::string& name) {
  const QSignalBlocker block(m_cbCppConfig);
  // A name that is not in the box gives index -1, which leaves nothing selected.
  m_cbCppConfig->setCurrentIndex(m_cbCppConfig->findText(QString::fromStdString(name), Qt::MatchExactly));
}

// Reads the chosen configuration file and copies its AVR path, makefile, scripts and variables
// into the build. If the read fails the build keeps its old texts. The entry name is recorded only
// after all the texts have been applied.
void TCppViewPart::cbCppConfigChange(int index) {
  ComPtr<IBuild> build = Build();
  IIniFileManager* manager = m_host->SettingsManager();
  if (!build || !manager || index < 0) return;
  const std::string entry = m_cbCppConfig->itemText(index).toStdString();
  ComPtr<ICppConfig> config;
  NewCppConfig(config.Put());
  if (ReadConfigFile(config.Get(), IncludeTrailingBackslash(IniConfigDir(manager)) + entry) != S_OK) return;
  const TCppConfigTexts t = GetConfigTexts(config.Get());
  SetAvrPathOf(build.Get(), t.AvrPath);
  build->GetMakefile()->SetText(t.Makefile);
  build->GetMakeAllScript()->SetText(t.MakeAll);
  build->GetMakeCleanScript()->SetText(t.MakeClean);
  build->GetVariables()->SetText(t.Variables);
  SetConfigFileOf(build.Get(), entry);
}

void TCppViewPart::acCppConfigExecute() {
  ComPtr<IBuild> build = Build();
  if (!build) return;
  TFormCppConfig dlg(Owner());
  dlg.SetIniFile(m_host->Settings());
  dlg.SetIniManager(m_host->SettingsManager());
  // This guard calls ReleaseReferences on every way out of the function, the cancel return
  // included.
  struct TRelease {
    TFormCppConfig& d;
    ~TRelease() { d.ReleaseReferences(); }
  } release{dlg};
  dlg.edAVRPath->setText(QString::fromStdString(AvrPathOf(build.Get())));
  SetMemoText(dlg.memoMakefile, build->GetMakefile()->Text());
  SetMemoText(dlg.memoMakeAllScript, build->GetMakeAllScript()->Text());
  SetMemoText(dlg.memoMakeCleanScript, build->GetMakeCleanScript()->Text());
  ComPtr<IFileSystem> tmpl;
  m_project->GetTemplateFile(tmpl.Put());
  if (tmpl && tmpl->GetMemoSource()) dlg.memoCppTemplate->setText(QString::fromStdString(tmpl->GetMemoSource()->Text()));
  dlg.SetVariablesText(build->GetVariables()->Text());
  if (dlg.exec() != QDialog::Accepted) return;
  SetAvrPathOf(build.Get(), dlg.edAVRPath->text().toStdString());
  build->GetMakefile()->SetText(MemoText(dlg.memoMakefile));
  build->GetMakeAllScript()->SetText(MemoText(dlg.memoMakeAllScript));
  build->GetMakeCleanScript()->SetText(MemoText(dlg.memoMakeCleanScript));
  if (tmpl && tmpl->GetMemoSource()) tmpl->GetMemoSource()->SetText(dlg.memoCppTemplate->text().toStdString());
  build->GetVariables()->SetText(dlg.VariablesText());
  build->SetExecTimeout(dlg.sedMakeTimeout->value());
  // When the dialog named a configuration file, the list is reread and that file is selected and
  // recorded in the build.
  if (!dlg.LastConfigFile.empty()) {
    ListBuildConfigs();
    const std::string name = BaseNameOf(dlg.LastConfigFile);
    SelectConfigEntry(name);
    SetConfigFileOf(build.Get(), name);
  }
  if (IIniFileReadWriteAccs* ini = m_host->Settings()) dlg.WriteSettings(ini);
  m_host->UpdateActions();
  m_host->UpdateCaptions();  // the port label, and an open terminal, follow the settings
}

// ---- files ------------------------------------------------------------------------

void TCppViewPart::acCppFileNewExecute(bool fromTemplate) {
  // Creates a file in the project. A template copy gets the template's text but is marked
  // unmodified. SetExcluded(0) keeps it out of the excluded files.
  if (!m_project) return;
  ComPtr<IFileSystem> f;
  m_project->NewFile(f.Put());
  if (!f) return;
  if (fromTemplate) {
    ComPtr<IFileSystem> tmpl;
    m_project->GetTemplateFile(tmpl.Put());
    if (tmpl) f->CopyTextFrom(tmpl.Get());
    // Untouched, the template's copy holds nothing to lose: closing does not ask for it.
    if (TAdvMemoSource* src = f->GetMemoSource()) src->ClearModified();
  }
  f->SetExcluded(0);
  FocusEditor();
}

// Creates a file and loads it from the path. If the load fails, the new file is removed again:
// Detach hands the pointer to RemoveFile and leaves f null. A file that loads but is already
// listed is dropped in favour of the existing one. Returns null without a project.
ComPtr<IFileSystem> TCppViewPart::LoadNewFile(const std::string& path) {
  ComPtr<IFileSystem> f;
  if (!m_project) return f;
  m_project->NewFile(f.Put());
  if (f && LoadFileFrom(f.Get(), path) != S_OK) {
    IFileSystem* raw = f.Detach();
    m_project->RemoveFile(&raw);
  }
  if (f) {
    // A file that is open already, under whatever name, is shown instead: two buffers
    // of one file would each save over the other's edits.
    // A new tab that only suggests the name is not the file.
    const std::string name = FileNameOf(f.Get());
    if (ComPtr<IFileSystem> other = ListedFileLike(m_project.Get(), name, f.Get(), true)) {
      IFileSystem* raw = f.Detach();
      m_project->RemoveFile(&raw);
      ShowProjectFile(other.Get());
      if (const std::string open = FileNameOf(other.Get()); open != name)
        m_host->AddStatusText("\r\nFile " + name + " is open already as " + open + ".", clBlue);
      f = std::move(other);
    }
  }
  // The load renames the file without a word to the window: the status bar would still
  // name the new file it was made as.
  m_host->UpdateCaptions();
  return f;
}

void TCppViewPart::acCppFileLoadExecute() {
  if (!m_project) return;
  LoadNewFile();
  FocusEditor();
}

// Acts on the file of the current tab; a tab with no project file does nothing.
void TCppViewPart::acCppFileSaveExecute(bool as) {
  if (!m_project) return;
  ComPtr<IFileSystem> f;
  m_project->FileOfTab(m_tabs->CurrentItem(), f.Put());
  if (!f) return;
  if (as)
    SaveFileAs(f.Get(), {});
  else
    f->Save();
}

void TCppViewPart::acCppFilePrintExecute() {
  // Stops without a file in the editor, or when RefusedWhileRunPumps turns printing down.
  if (!EditorShowsFile() || RefusedWhileRunPumps("Print")) return;
  TAdvMemoPrinter printer;
  QPrintDialog dialog(&printer, Owner());
  if (dialog.exec() != QDialog::Accepted) return;
  printer.setDocName("TarvoFlash Print Job");
  printer.setMagnification(0);
  printer.printRange(m_memo);
}

// ---- projects ---------------------------------------------------------------------

void TCppViewPart::acCppPrjOpenRecentExecute() {
  // RecentTag picks the entry that was triggered, and an index outside the project's recent list
  // is ignored.
  if (!m_project) return;
  const int tag = m_host->RecentTag();
  if (tag < 0 || tag >= m_project->GetRecentProjectCount()) return;
  const std::string name = RecentProjectOf(m_project.Get(), tag);
  if (name.empty()) return;
  // The project opens where it is edited, and its questions come over it.
  if (m_host->ViewMode() != vmCpp + 1) m_host->SetViewMode(vmCpp);
  if (!IsRegularFile(name)) {
    MessageDlg(Owner(), "File " + name + " does not exist!", mtError, mbOK);
    return;
  }
  OpenProjectFile(m_project.Get(), name);
  m_host->UpdateCaptions();
  FocusEditor();
}

void TCppViewPart::acCppPrjAddFileExecute() {
  // Reached only with a file, which LoadNewFile returns only when a project exists.
  if (ComPtr<IFileSystem> f = LoadNewFile()) m_project->AddFile(f.Get());
}

// A file node in the tree gives the full path from column 1. Otherwise the current tab's file is
// used, unless it is excluded. With neither, nothing is removed.
void TCppViewPart::acCppPrjRemoveFileExecute() {
  if (!m_project) return;
  std::string name;
  QTreeWidgetItem* item = m_tree->currentItem();
  if (item && item->parent())
    name = item->text(1).toStdString();
  else {
    // From the menu without a file node: the file of the selected tab.
    ComPtr<IFileSystem> f;
    m_project->FileOfTab(m_tabs->CurrentItem(), f.Put());
    if (f && !f->IsExcluded()) name = FileNameOf(f.Get());
  }
  if (!name.empty()) RemoveProjectFile(m_project.Get(), name);
}

// Only drags carrying a tab bar's data are accepted, as a copy. Drag and drop events are always
// consumed, so the tree never handles them itself. Resize refits the columns but returns false so
// the tree still resizes.
bool TCppViewPart::TreeViewportEvent(QEvent* e) {
  switch (e->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* d = static_cast<QDropEvent*>(e);
      if (TAdvTabSet::FromDragData(d->mimeData())) {
        d->setDropAction(Qt::CopyAction);
        d->accept();
      } else {
        d->ignore();
      }
      return true;
    }
    case QEvent::Drop: {
      auto* d = static_cast<QDropEvent*>(e);
      TAdvTabSet* bar = TAdvTabSet::FromDragData(d->mimeData());
      if (!bar) {
        d->ignore();
        return true;
      }
      d->setDropAction(Qt::CopyAction);
      d->accept();
      // Only a tab that holds one of the project's files has something to add.
      ComPtr<IFileSystem> f;
      if (m_project) m_project->FileOfTab(bar->CurrentItem(), f.Put());
      if (f) m_project->AddFile(f.Get());
      return true;
    }
    case QEvent::Resize: FitTreeColumns(); return false;
    default: return false;
  }
}

void TCppViewPart::FitTreeColumns() {
  // A 300-pixel viewport with column 0 at 120 gives column 1 180 pixels; a viewport narrower than
  // column 0 gives 0.
  m_tree->setColumnWidth(1, std::max(0, m_tree->viewport()->width() - m_tree->columnWidth(0)));
}

void TCppViewPart::TreePopup(const QPoint& pos) {
  // The item under the cursor becomes current so that the menu acts on it. Empty space keeps the
  // previous item.
  if (QTreeWidgetItem* item = m_tree->itemAt(pos)) m_tree->setCurrentItem(item);
  TreeNodeActions();
  m_pmProject->popup(m_tree->viewport()->mapToGlobal(pos));
}

// Add is enabled only on the root node and Remove only on a file node; with no current item both
// are off. UpdateActions calls this again while the menu is open.
void TCppViewPart::TreeNodeActions() {
  QTreeWidgetItem* item = m_tree->currentItem();
  const bool root = item && !item->parent();
  const bool file = item && item->parent();
  m_host->Action(acCppPrjAddFile)->setEnabled(root && m_project);
  m_host->Action(acCppPrjRemoveFile)->setEnabled(file && m_project);
}

void TCppViewPart::ShowProjectFile(IFileSystem* file) {
  // A file with no tab to select is shown instead.
  if (m_project->SelectFile(file) != S_OK) m_project->ShowFile(file);
}

void TCppViewPart::TreeDoubleClick(QTreeWidgetItem* item) {
  // The root and empty clicks are ignored, and the file is looked up by the full path in column 1.
  if (!m_project || !item || !item->parent()) return;
  ComPtr<IFileSystem> f = FindProjectFile(m_project.Get(), item->text(1).toStdString());
  if (!f) return;
  ShowProjectFile(f.Get());
  FocusEditor();
}

// Factory the host calls to create the C/C++ view part; ownership passes to the caller.
std::unique_ptr<TViewPart> NewCppViewPart() { return std::make_unique<TCppViewPart>(); }
