/*
 * Builds and runs the main window: a flash toolbar with a driver list and a file box, view panels
 * above a resizable status log, and a status bar with a port label and a progress bar. The
 * constructor creates actions, menus, toolbars and the work area, builds each view part and then
 * runs FormCreate, which opens the settings, loads the drivers and steps the parts through
 * creation. Actions run only through handlers given to SetHandler, and an action is refused while
 * a running job holds what it needs. Driver text arrives through TFormMainEvents, and other status
 * text may wait until the driver's line ends.
 */
#include "TF_FormMain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "TF_Application.h"
#include "TF_CppProject_TLB.h"
#include "TF_Colors.h"
#include "TF_Dialogs.h"
#include "TF_FileNameEdit.h"
#include "TF_FormAbout.h"
#include "TF_FormFlashConfig.h"
#include "TF_Icons.h"
#include "TF_Modal.h"
#include "TF_Splitter.h"
#include "TF_StatusLog.h"
#include "TF_StatusPanel.h"
#include "ComGuard.h"
#include "Environment.h"
#include "FileUtil.h"
#include "uCppProjectUtf8.h"
#include "uFlashDriver.h"
#include "uFlashDrivers.h"
#include "uFlashHost.h"
#include "uIniFile.h"
#include "uKLT.h"
#include "uKLTString.h"
#include "uKLTUserSys.h"
#include "uProcessor.h"


// The window's host sink for the flash drivers. The window owns it: references to it
// are not counted and releasing it never frees the window.
class TFormMainEvents : public TFlashHostEvents {
 public:
  // Only a reference to the window is kept; the window owns this sink through m_events.
  explicit TFormMainEvents(TFormMain& form) : TFlashHostEvents(AppFaultReport()), m_form(form) {}
  // The window's last message may end anywhere: a flash's first driver text begins a line.
  void SetFlashBegins(bool begins) { m_flashBegins = begins; }

 protected:
  // Only the first non-empty text after SetFlashBegins(true) is marked as beginning a line. Later
  // texts of the same flash continue the current line, so "Sending Page 3 ..." and " flashed !"
  // sent in two calls stay on one line.
  void HostLog(const std::string& Text, int32_t Color) override {
    const bool begins = m_flashBegins && !Text.empty();
    if (begins) m_flashBegins = false;
    m_form.AddDriverText(Text, Color, begins);
  }
  void HostStatus(const std::string& Text) override { m_form.SetStatusText(Text, 0); }
  void HostProgress(int32_t Percent) override { m_form.SetProgress(Percent); }
  // Pumps the window's events from inside a driver call, so the window keeps painting and actions
  // can arrive while a flash runs; RunAction refuses those whose needs a job holds.
  void HostProcessMessages() override { QCoreApplication::processEvents(); }
  IIniFileReadWriteAccs* HostSettings() override { return m_form.Settings(); }
  IFlashDrivers* HostDrivers() override { return m_form.Drivers(); }
  // Empty when there is no settings manager, which is the case when the settings file could not be
  // created.
  std::string HostDataDir() override {
    return m_form.SettingsManager() ? IniDataDir(m_form.SettingsManager()) : std::string();
  }

 private:
  TFormMain& m_form;
  bool m_flashBegins = false;
};

// The window's project sink: the C/C++ project and the script bubble report through it.
// Owned by the window like its driver sink.
class TFormMainProjectSink : public TProjectSinkBase {
 public:
  // The sink holds the window's part list by reference, so parts built after the sink is made
  // still receive notifications.
  TFormMainProjectSink(TFormMain& form, std::vector<std::unique_ptr<TViewPart>>& parts)
      : TProjectSinkBase(AppFaultReport()), m_form(form), m_parts(parts) {}

 protected:
  // Every part is told first, then the captions are rebuilt, because each part may add its own
  // suffix to the title.
  void SinkNotify(int32_t Flags) override {
    for (auto& p : m_parts) p->ProjectNotify(Flags);
    m_form.UpdateCaptions();
  }
  void SinkText(const std::string& Text, int32_t Colour) override { m_form.AddStatusText(Text, Colour); }
  void SinkIdle() override { QCoreApplication::processEvents(); }

 private:
  TFormMain& m_form;
  std::vector<std::unique_ptr<TViewPart>>& m_parts;
};

// create_directories reports failure through ec instead of throwing, so a Config folder that
// cannot be made does not stop the window's creation.
void MigrateIniFileIn(const std::string& base) {
  if (base.empty()) return;  // no data folder: nothing is written anywhere
  std::error_code ec;
  const std::string config = base + "/Config";
  std::filesystem::create_directories(config, ec);
  const std::string from = base + "/TarvoFlash.ini";
  const std::string to = config + "/TarvoFlash.ini";
  // Never over an existing file: settings already in Config are the newer ones.
  RenameNoReplace(from, to);
}

namespace {

// Each panel starts hidden, with a minimum width of 250 and the view's own minimum height;
// SetViewMode shows one panel at a time, and FitStatusPanel reads that minimum height.
QWidget* NewPanel(const TViewSpec& view, QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setObjectName(view.Panel);
  w->setMinimumSize(250, view.MinHeight);
  w->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  w->hide();
  return w;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Creation

TFormMain::TFormMain(QWidget* parent, std::vector<TViewPartFactory> extraParts)
    : TFormMain(TFormMainOptions{std::move(extraParts), {}, {}}, parent) {}

// The project sink is made before any part is built, so each part can reach it during Build.
// Built-in parts come first and the options' extra parts after them; ExtraParts is cleared because
// its factories have been moved out.
TFormMain::TFormMain(TFormMainOptions options, QWidget* parent) : QMainWindow(parent), m_options(std::move(options)) {
  setObjectName("FormMain");
  setWindowTitle(ProductName);
  setWindowIcon(MakeIcon(ikFlash));
  setMinimumSize(470, 380);
  resize(887, 581);
  m_projectSink = std::make_unique<TFormMainProjectSink>(*this, m_parts);

  CreateActions();
  CreateMenus();
  CreateToolBars();
  CreateWorkArea();
  CreateStatusArea();
  ConnectOwnActions();
  std::vector<TViewPartFactory> parts = ProgramParts();
  for (auto& f : m_options.ExtraParts) parts.push_back(std::move(f));
  m_options.ExtraParts.clear();
  // A part joins the calls once it is built: building one runs the window's updates.
  for (auto& f : parts) {
    std::unique_ptr<TViewPart> part = f();
    part->Build(*this);
    m_parts.push_back(std::move(part));
  }

  // FormCreate runs only once every part is in m_parts, so each of its Steps calls reaches all of
  // them.
  FormCreate();
}

// One QAction per TActionId, in id order, so m_actions[id] is the action with that id; the tooltip
// falls back to the caption when the hint is empty.
void TFormMain::CreateActions() {
  for (int i = 0; i < acActionCount; ++i) {
    const TActionSpec& spec = ActionSpec(static_cast<TActionId>(i));
    auto* a = new QAction(QString::fromUtf8(spec.Caption), this);
    a->setObjectName(spec.Name);
    a->setToolTip(QString::fromUtf8(*spec.Hint ? spec.Hint : spec.Caption));
    a->setCheckable(spec.Checkable);
    if (spec.Icon != kNoActionIcon) a->setIcon(MakeIcon(static_cast<TIconKind>(spec.Icon)));
    if (*spec.Shortcut) a->setShortcut(QKeySequence(QString::fromUtf8(spec.Shortcut)));
    m_actions[i] = a;
    const auto id = static_cast<TActionId>(i);
    connect(a, &QAction::triggered, this, [this, a, id](bool checked) {
      // Qt has toggled a checkable action already: its handler decides the real state.
      if (a->isCheckable()) a->setChecked(!checked);
      // Menus, toolbars and shortcuts all arrive here, so they face the same handler and job
      // checks as Execute.
      RunAction(id);
    });
  }
}

void TFormMain::CreateMenus() {
  QMenuBar* bar = menuBar();
  // acActionCount lies past the last real id, so it serves as the separator marker in the lists
  // below.
  constexpr TActionId sep = acActionCount;
  auto add = [this](QMenu* m, std::initializer_list<TActionId> ids) {
    for (TActionId id : ids) {
      if (id == sep)
        m->addSeparator();
      else
        m->addAction(m_actions[id]);
    }
  };
  m_menuFile = bar->addMenu("&File");
  add(m_menuFile, {acCppPrjNew, acCppPrjOpen, acCppPrjSave, acCppPrjSaveAs, acCppPrjAddFile,
                   acCppPrjRemoveFile, acCppPrjClose, sep, acCppFileNew, acCppFileNewTemplate,
                   acCppFileLoad, acCppFileSave, acCppFileSaveAs, sep, acCppFilePrint});
  m_recentSeparator = m_menuFile->addSeparator();
  m_recentSeparator->setObjectName("miRecentSeparator");
  m_recentSeparator->setVisible(false);
  // Four hidden recent-project entries. Each one stores its index in m_recentTag and then goes
  // through Execute, which does nothing while acCppPrjOpenRecent is disabled or has no handler.
  for (int i = 0; i < 4; ++i) {
    auto* mi = new QAction(this);
    mi->setObjectName(QString("miRecent%1").arg(i));
    mi->setData(i);
    mi->setVisible(false);
    connect(mi, &QAction::triggered, this, [this, i] {
      m_recentTag = i;
      Execute(acCppPrjOpenRecent);
    });
    // An entry that could not run its action would do nothing when chosen.
    mi->setEnabled(m_actions[acCppPrjOpenRecent]->isEnabled());
    connect(m_actions[acCppPrjOpenRecent], &QAction::enabledChanged, mi, &QAction::setEnabled);
    m_menuFile->addAction(mi);
    m_recent[i] = mi;
  }
  m_menuFile->addSeparator();
  add(m_menuFile, {acFileExit});

  add(bar->addMenu("&Edit"), {acEditUndo, acEditRedo, sep, acCppSearch, acCppSearchNext, acCppReplace,
                              acCppGotoLn, sep, acEditClearMemo});
  add(bar->addMenu("F&lash"), {acPrgFlash, acPrgBreak, acPrgDifferential});
  add(bar->addMenu("&Options"), {acCppConfig});
  QMenu* views = bar->addMenu("&Window");
  // One checkable action per view, in ViewSpecs order; the Views toolbar lists the same actions.
  for (const TViewSpec& v : ViewSpecs()) views->addAction(m_actions[v.Action]);
  add(bar->addMenu("&Help"), {acHlpHistory, sep, acHlpAbout});
}

void TFormMain::CreateToolBars() {
  m_tbFlash = addToolBar("Flash");
  m_tbFlash->setObjectName("tbFlash");
  m_tbFlash->setMovable(false);
  m_tbFlash->setIconSize(QSize(22, 22));
  m_tbFlash->addAction(m_actions.at(acPrgConfig));

  m_cbFlashConfig = new QComboBox(m_tbFlash);
  m_cbFlashConfig->setObjectName("cbFlashConfig");
  m_cbFlashConfig->setEditable(false);
  m_cbFlashConfig->setFixedWidth(187);
  m_cbFlashConfig->setToolTip("Flash driver");
  m_tbFlash->addWidget(m_cbFlashConfig);
  // activated fires only when the user chooses, never on setCurrentIndex, so code that sets the
  // index in LoadSettings and acPrgConfigExecute calls cbFlashConfigChange itself.
  connect(m_cbFlashConfig, &QComboBox::activated, this, [this] { cbFlashConfigChange(); });
  m_tbFlash->addSeparator();

  m_edFileName = new TFileNameEdit(m_tbFlash);
  m_edFileName->setObjectName("edFileName");
  m_edFileName->Edit()->setFixedWidth(184);
  m_edFileName->Edit()->setToolTip("Flash file");
  m_tbFlash->addWidget(m_edFileName);
  // After the file dialog, edFileNameDialogExit reports on the chosen file; after typing, only the
  // caret moves to the end of the name.
  connect(m_edFileName, &TFileNameEdit::DialogExit, this, [this](bool accepted) { edFileNameDialogExit(accepted); });
  connect(m_edFileName, &TFileNameEdit::EditExit, this, [this] { m_edFileName->CaretToEnd(); });
  m_tbFlash->addSeparator();

  m_tbFlash->addAction(m_actions.at(acPrgDifferential));
  m_tbFlash->addAction(m_actions.at(acPrgFlash));
  // Of the toolbar's buttons, only the flash button shows its caption beside the icon.
  if (auto* b = qobject_cast<QToolButton*>(m_tbFlash->widgetForAction(m_actions.at(acPrgFlash))))
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  m_tbFlash->addAction(m_actions.at(acPrgBreak));

  m_tbViews = addToolBar("Views");
  m_tbViews->setObjectName("tbViews");
  m_tbViews->setMovable(false);
  m_tbViews->setIconSize(QSize(22, 22));
  for (const TViewSpec& v : ViewSpecs()) m_tbViews->addAction(m_actions.at(v.Action));
  m_tbViews->addSeparator();
  m_tbViews->addAction(m_actions.at(acCppConfig));
  m_tbViews->addAction(m_actions.at(acEditClearMemo));
}

// The work panel stacks one panel per view from vmFlash + 1 upward, then the splitter, then the
// status panel. Its resize events come to eventFilter, which refits the status panel.
void TFormMain::CreateWorkArea() {
  auto* central = new QWidget(this);
  auto* outer = new QVBoxLayout(central);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  m_pnlWndMain = new QWidget(central);
  m_pnlWndMain->setObjectName("pnlWndMain");
  m_pnlWndMain->installEventFilter(this);
  auto* work = new QVBoxLayout(m_pnlWndMain);
  work->setContentsMargins(0, 0, 0, 0);
  work->setSpacing(0);

  for (int mode = vmFlash + 1; mode < vmModeCount; ++mode) {
    m_viewPanels[mode] = NewPanel(*ViewSpecOf(mode), m_pnlWndMain);
    work->addWidget(m_viewPanels[mode], 1);
  }

  m_pnlStatus = new QFrame(m_pnlWndMain);
  m_pnlStatus->setObjectName("pnlStatus");
  m_pnlStatus->setMinimumHeight(StatusMinHeight);
  auto* sl = new QVBoxLayout(m_pnlStatus);
  sl->setContentsMargins(3, 3, 3, 3);
  m_memoStatus = new TStatusLog(m_pnlStatus);
  sl->addWidget(m_memoStatus);

  m_splitter = new TSplitterBar(m_pnlStatus, m_pnlWndMain);
  // The splitter asks before it resizes; see StatusHeightAccepted for which sizes pass.
  m_splitter->CanResize = [this](int& newSize) {
    return StatusHeightAccepted(m_viewMode, m_pnlWndMain->height(), newSize);
  };
  m_splitter->Apply = [this](int newSize) { ApplyStatusHeight(newSize); };
  m_splitter->Moved = [this] { StatusHeightMoved(); };
  work->addWidget(m_splitter);
  work->addWidget(m_pnlStatus);
  // The starting height goes through ApplyStatusHeight, so it is fitted like any later height.
  ApplyStatusHeight(80);

  outer->addWidget(m_pnlWndMain, 1);
  setCentralWidget(central);
}

void TFormMain::CreateStatusArea() {
  // Panel1 is a 19-pixel row holding the port label and a thin progress bar; it is added to the
  // bottom of the central layout, below the work area.
  m_panel1 = new QWidget(centralWidget());
  m_panel1->setObjectName("Panel1");
  m_panel1->setFixedHeight(19);
  auto* v = new QVBoxLayout(m_panel1);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(6, 0, 6, 0);
  row->setSpacing(6);
  auto* port = new QLabel("Port", m_panel1);
  port->setObjectName("lblPort");
  m_lbComPort = new QLabel("???", m_panel1);
  m_lbComPort->setObjectName("lbComPort");
  QFont bold = m_lbComPort->font();
  bold.setBold(true);
  m_lbComPort->setFont(bold);
  row->addWidget(port);
  row->addWidget(m_lbComPort);
  row->addStretch(1);
  v->addLayout(row, 1);
  m_progress = new QProgressBar(m_panel1);
  m_progress->setObjectName("ProgressBar1");
  m_progress->setRange(0, 100);
  m_progress->setTextVisible(false);
  m_progress->setFixedHeight(4);
  m_progress->setStyleSheet(
      "QProgressBar { border: none; background: #d8dde3; }"
      "QProgressBar::chunk { background: #2f80ed; }");
  // Stays hidden until SetProgress gets a non-zero value.
  m_progress->hide();
  v->addWidget(m_progress);
  static_cast<QVBoxLayout*>(centralWidget()->layout())->addWidget(m_panel1);

  QStatusBar* sb = statusBar();
  sb->setObjectName("StatusBar1");
  sb->setSizeGripEnabled(true);
  // Panel 0 carries the drivers' and the build's warnings: it grows to show them whole.
  const int widths[2] = {80, 390};
  for (int i = 0; i < 2; ++i) {
    m_statusPanels[i] = new TStatusPanel(widths[i], sb);
    m_statusPanels[i]->setObjectName(QString("StatusPanel%1").arg(i));
    m_statusPanels[i]->setFrameShape(QFrame::StyledPanel);
    m_statusPanels[i]->setFrameShadow(QFrame::Sunken);
    sb->addWidget(m_statusPanels[i]);
  }
  // Of the two panels, only panel 1 is pinned to its width.
  m_statusPanels[1]->setFixedWidth(widths[1]);
}

void TFormMain::ConnectOwnActions() {
  // Gives each of the window's own actions its handler; every other action stays disabled until
  // some part installs one.
  SetHandler(acFileExit, [this] { acFileExitExecute(); });
  SetHandler(acEditClearMemo, [this] { acEditClearMemoExecute(); });
  SetHandler(acHlpAbout, [this] { acHlpAboutExecute(); });
  SetHandler(acHlpHistory, [this] { acHlpHistoryExecute(); });
  // A view's part may open its view in a handler of its own.
  for (const TViewSpec& v : ViewSpecs()) SetHandler(v.Action, [this, mode = v.Mode] { SetViewMode(mode); });
  SetHandler(acPrgDifferential, [this] { acPrgDifferentialExecute(); });
  SetHandler(acCppCplDirectFlash, [this] { acCppCplDirectFlashExecute(); });
  SetHandler(acPrgFlash, [this] { acPrgFlashExecute(); });
  SetHandler(acPrgBreak, [this] { acPrgBreakExecute(); });
  SetHandler(acPrgConfig, [this] { acPrgConfigExecute(); });
}

// The creation sequence of the window, in its order.
void TFormMain::FormCreate() {
  // The driver sink must exist before the drivers are created below, because they are handed it.
  m_events = std::make_unique<TFormMainEvents>(*this);
  const std::string version = GetFileVersionStr();

  setWindowTitle(QString::fromStdString(Caption()));
  AddStatusText(FormatEx("%s\\t V%s %s\\n", ProductName, version, GetLegalCopyright()), clRed);
  AddStatusText(FormatEx("User %s admin rights.\\n", IsAdmin() ? "has" : "has no"), clGreen);
  AddStatusText(FormatEx("Processor branding %s,  OS %s\\n", CpuBrandText(), OperatingSystemName()),
                clGreen);
  AddStatusText(FormatEx("Hello %s on %s, have fun :)\\n", GetUserNameStr(), GetComputerNameStr()), clGreen);
  if (auto* app = qobject_cast<TApplication*>(QCoreApplication::instance())) app->SetHintHidePause(8000);

  MigrateIniFile();
  // When CreateIniFile fails, m_settings is null from here on. Each settings read and write then
  // checks for null and is skipped, so the window runs on defaults.
  if (CreateIniFile(m_settings.Put()) != S_OK) m_settings = nullptr;
  m_settingsManager = ComPtr<IIniFileManager>::QueryFrom(m_settings.Get());
  if (m_settingsManager && IniDataDir(m_settingsManager.Get()).empty())
    AddStatusText("No data folder: neither HOME nor the user database names a home folder. The settings are "
                  "kept for this session only and nothing is saved.\r\n",
                  clRed);
  // Both are read now but reported only after "Ready.".
  const std::string damagedSettings = IniDamagedFile(m_settings.Get());
  const TIniKeptCopy keptSettings = IniKeptCopy(m_settings.Get());

  Steps(TPartStep::SettingsCreated);

  if (m_options.DriverModuleDir.empty())
    NewFlashDrivers(m_settingsManager.Get(), m_events.get(), m_drivers.Put());
  else
    NewFlashDriversFrom(m_options.DriverModuleDir, m_settingsManager.Get(), m_events.get(), m_drivers.Put());
  FillFlashDriverList();
  Steps(TPartStep::DriversListed);
  // Until LoadSettings restores the last file, the file dialog opens in the data folder, or with
  // no start folder when there is no settings manager.
  m_edFileName->SetInitialDir(m_settingsManager ? IniDataDir(m_settingsManager.Get()) : std::string());

  Steps(TPartStep::CreateObjects);
  LoadSettings();
  Steps(TPartStep::SettingsLoaded);

  AddStatusLine("Ready.\r\n", clOlive);
  // Told after "Ready." so that it is the line in view when the window first shows.
  if (!damagedSettings.empty())
    AddStatusText(FormatEx(keptSettings.CutEndOnly
                               ? "The settings file %s is cut short: its last setting, cut off, is left out (its "
                                 "default is used); the settings before it are kept.\r\n"
                               : "The settings file %s cannot be used (cut short, damaged or unreadable): the "
                                 "defaults are used.\r\n",
                           damagedSettings) +
                      // On a line of its own: the log does not wrap, and this is where to look.
                      FormatEx("It is kept as %s when Tarvo Flash ends.\r\n", keptSettings.File),
                  clRed);
  // Runs last, so the enabled states reflect the handlers, driver capabilities and parts as they
  // stand after loading.
  UpdateActions();
}

void TFormMain::Steps(TPartStep step) {
  EachPart([step](TViewPart& p) { p.Step(step); });
}

QWidget* TFormMain::ViewPanel(int mode) { return ViewSpecOf(mode) ? m_viewPanels[mode] : nullptr; }

IProjectSink* TFormMain::ProjectSink() { return m_projectSink.get(); }

std::string TFormMain::FlashFile() const { return m_edFileName->FileName(); }

void TFormMain::SetFlashFile(const std::string& file) {
  m_edFileName->SetFileName(file);
  m_edFileName->CaretToEnd();
}

void TFormMain::MigrateIniFile() { MigrateIniFileIn(AppDataDir()); }

std::string TFormMain::Caption() const {
  std::string caption = std::string(ProductName) + "  V" + GetFileVersionStr();
  for (const auto& p : m_parts) caption += p->CaptionSuffix();
  return caption;
}

// ---------------------------------------------------------------------------------------
// Status log, status bar, progress

void TFormMain::AddStatusText(std::string_view text, int32_t color) {
  // Nothing is written once destruction has begun or before the log exists. While a driver's line
  // is open, the text is queued instead of cutting into that line.
  if (m_destroying || text.empty() || !m_memoStatus) return;
  if (m_driverMidLine) {
    HoldStatusText(text, color);
    return;
  }
  m_memoStatus->AppendRun(text, color);
}

// A flash's driver writes a page's line in pieces ("Sending Page 3 ..." then " flashed !").
// What the window or a view says meanwhile waits for the line's end: cut into it, it
// would take the driver's end as its own ("b.hex is for the next flash. flashed !").
void TFormMain::AddDriverText(std::string_view text, int32_t color, bool begins) {
  if (m_destroying || text.empty() || !m_memoStatus) return;
  // A driver text that starts with a line break first flushes the held text, so that text lands
  // before it.
  if (text.front() == '\r' || text.front() == '\n') ReleaseHeldText();
  m_driverMidLine = false;
  if (begins)
    AddStatusMessage(text, color);
  else
    m_memoStatus->AppendRun(text, color);
  // The line counts as open only while a flash driver is writing and the log's last line is
  // unfinished; otherwise held text is released at once.
  m_driverMidLine = m_driverWrites && !m_memoStatus->AtLineStart();
  if (!m_driverMidLine) ReleaseHeldText();
}

void TFormMain::HoldStatusText(std::string_view text, int32_t color) {
  // A driver that stays inside a line (a wait printing dots) does not hold the rest long.
  if (m_heldText.empty()) QTimer::singleShot(kHeldTextMs, this, [this] { ReleaseHeldText(); });
  m_heldText.emplace_back(std::string(text), color);
}

void TFormMain::ReleaseHeldText() {
  // The flag is cleared and the queue swapped out first, so AddStatusText writes each piece
  // instead of queueing it again, and text added during the loop starts a new queue.
  m_driverMidLine = false;
  std::vector<std::pair<std::string, int32_t>> held;
  held.swap(m_heldText);
  for (const auto& [text, color] : held) AddStatusText(text, color);
}

void TFormMain::AddStatusLine(std::string_view text, int32_t color) {
  // Starts a new line marked with ">" before the text.
  AddStatusText("\r\n>", clBlack);
  AddStatusText(text, color);
}

void TFormMain::SetStatusText(std::string_view text, int panel) {
  if (m_destroying) return;
  if (TStatusPanel* l = StatusPanel(panel)) l->SetText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

TStatusPanel* TFormMain::StatusPanel(int index) const {
  // Only indices 0 and 1 exist; any other index gives null, and SetStatusText then writes nothing.
  return index >= 0 && index < 2 ? m_statusPanels[index] : nullptr;
}

void TFormMain::SetProgress(int value) {
  if (m_destroying) return;
  // The bar's value is clamped to 0..100, but visibility follows the raw value: 0 hides the bar
  // and any other value, even a negative one, shows it.
  m_progress->setValue(std::clamp(value, 0, 100));
  m_progress->setVisible(value != 0);
}

// ---------------------------------------------------------------------------------------
// Views and the splitter

bool TFormMain::StatusHeightAccepted(uint8_t viewMode, int workHeight, int newSize) {
  // viewMode is the mode plus one, so vmFlash + 1 is the flash view, where every splitter move is
  // refused. Example: in a view that bounds the splitter, with MinHeight 200 and a 500-pixel work
  // area, a size passes only if it is above StatusMinHeight and below 300.
  if (viewMode == vmFlash + 1) return false;
  const TViewSpec* view = ViewSpecOf(viewMode - 1);
  if (!view || !view->SplitterBounded) return true;
  return newSize > StatusMinHeight && workHeight - newSize > view->MinHeight;
}

int TFormMain::StatusHeight() const { return m_statusHeight; }

void TFormMain::ApplyStatusHeight(int height) {
  m_statusHeight = height;
  FitStatusPanel();
}

// Keeps the status panel inside the work area: the whole of it in the flash view, else
// the height asked for, as far as the shown view leaves room.
void TFormMain::FitStatusPanel() {
  const int work = m_pnlWndMain->height();
  if (m_viewMode == vmFlash + 1) {
    m_statusHeight = work;
    m_pnlStatus->setMinimumHeight(0);
    m_pnlStatus->setMaximumHeight(QWIDGETSIZE_MAX);
    m_pnlStatus->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    return;
  }
  m_pnlStatus->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Outside the flash view the height is fixed. While the work panel is visible it is capped so
  // the splitter and the shown view's minimum still fit; then StatusMinHeight is enforced, and it
  // wins when both cannot hold.
  int h = m_statusHeight;
  if (m_pnlWndMain->isVisible()) {
    int viewMin = 0;
    // viewMin ends up as the minimum height of the last panel that is not hidden; SetViewMode
    // leaves at most one shown.
    for (QWidget* p : m_viewPanels)
      if (p && !p->isHidden()) viewMin = p->minimumHeight();
    h = std::min(h, work - m_splitter->height() - viewMin);
  }
  h = std::max(h, StatusMinHeight);
  m_pnlStatus->setMinimumHeight(h);
  m_pnlStatus->setMaximumHeight(h);
}

void TFormMain::StatusHeightMoved() {
  // Only the shown view's height is saved, under that view's own setting; the flash view and views
  // with no setting save nothing.
  const TViewSpec* view = ViewSpecOf(m_viewMode - 1);
  if (view && view->StatusSetting != kNoStatusSetting && m_settings)
    m_settings->WriteInteger(view->StatusSetting, m_statusHeight);
}

void TFormMain::SetViewMode(int mode) {
  // The status text is cleared and the parts are warned even when mode is out of range; only a
  // valid mode hides all panels, unticks their actions and shows the new one.
  SetStatusText("", 1);
  EachPart([](TViewPart& p) { p.ViewChanging(); });
  if (mode >= vmFlash && mode < vmModeCount) {
    for (const TViewSpec& v : ViewSpecs()) {
      m_viewPanels[v.Mode]->hide();
      SetTicked(v.Action, false);
    }
    // Stored as mode + 1, which is why StatusHeightAccepted and FitStatusPanel compare against
    // vmFlash + 1.
    m_viewMode = static_cast<uint8_t>(mode + 1);
    m_splitter->setVisible(mode != vmFlash);
    if (const TViewSpec* view = ViewSpecOf(mode)) {
      m_viewPanels[mode]->show();
      SetTicked(view->Action, true);
      // Each view brings its own status height: the saved setting when it can be read, else the
      // view's default.
      m_statusHeight = ViewStatusHeight(*view);
    }
    EachPart([mode](TViewPart& p) { p.ViewShown(mode); });
    // Fitted after the parts have seen the new view, with the new panel's minimum height already
    // in place.
    FitStatusPanel();
  }
  UpdateActions();
}

int TFormMain::ViewStatusHeight(const TViewSpec& view) const {
  int32_t h = view.StatusHeight;
  // The default is assigned again whenever the view has no setting, there are no settings or the
  // read fails.
  if (view.StatusSetting == kNoStatusSetting || !m_settings || FAILED(m_settings->ReadInteger(view.StatusSetting, &h)))
    h = view.StatusHeight;
  return h;
}

bool TFormMain::eventFilter(QObject* watched, QEvent* e) {
  // The filter only watches and passes every event on.
  if (watched == m_pnlWndMain && e->type() == QEvent::Resize) FitStatusPanel();
  return QMainWindow::eventFilter(watched, e);
}

// ---------------------------------------------------------------------------------------
// Actions

QAction* TFormMain::Action(TActionId id) const { return id >= 0 && id < acActionCount ? m_actions[id] : nullptr; }

void TFormMain::SetHandler(TActionId id, std::function<void()> handler) {
  // Out-of-range ids are ignored. Setting a handler reruns UpdateActions, so the action becomes
  // enabled at once unless the capability, part or job rules there disable it.
  if (!Action(id)) return;
  m_handlers[id] = std::move(handler);
  UpdateActions();
}

bool TFormMain::Execute(TActionId id) {
  QAction* a = Action(id);
  // Returns false without running when the id is out of range, the action is disabled or it has no
  // handler; RunAction still checks the jobs after that.
  if (!a || !a->isEnabled() || !m_handlers[id]) return false;
  RunAction(id);
  return true;
}

void TFormMain::RunAction(TActionId id) {
  if (!Action(id) || !m_handlers[id]) return;
  // Whatever reached it: an action does not run while a job holds what it needs.
  if (!m_jobs.Free(ActionNeeds(id))) return;
  // The handler is copied before the call, so a handler that calls SetHandler on its own id does
  // not destroy the function that is running.
  auto handler = m_handlers[id];  // a handler may replace itself
  handler();
}

bool TFormMain::IsTicked(TActionId id) const {
  QAction* a = Action(id);
  return a && a->isChecked();
}

void TFormMain::SetTicked(TActionId id, bool ticked) {
  if (QAction* a = Action(id)) a->setChecked(ticked);
}

void TFormMain::EnableAction(TActionId id, bool enabled) {
  // An action without a handler stays disabled, whatever enabled says.
  if (QAction* a = Action(id)) a->setEnabled(enabled && m_handlers[id]);
}

void TFormMain::UpdateActions() {
  if (m_destroying) return;
  // An action whose subsystem has not installed its handler stays disabled.
  for (int i = 0; i < acActionCount; ++i) m_actions[i]->setEnabled(static_cast<bool>(m_handlers[i]));
  // Driver capabilities narrow the flash actions: Break needs both the cancel capability and a
  // running flash. The parts then adjust their own actions, and the job check after them comes
  // last, so no part can re-enable an action that a job blocks.
  const int32_t caps = ActiveCapabilities();
  EnableAction(acPrgDifferential, (caps & fcDifferential) != 0);
  EnableAction(acPrgBreak, (caps & fcCancel) != 0 && IsRunning(rkFlash));
  EachPart([](TViewPart& p) { p.UpdateActions(); });
  // A job pumps messages with its code on the stack: nothing may start another job or
  // pull what it uses from under it.
  for (int i = 0; i < acActionCount; ++i)
    if (!m_jobs.Free(ActionNeeds(static_cast<TActionId>(i)))) m_actions[i]->setEnabled(false);
  UpdateFlashControls();
}

void TFormMain::UpdateFlashControls() {
  m_cbFlashConfig->setEnabled(m_driverListUsable && m_jobs.Free(kDriverComboNeeds));
  m_edFileName->setEnabled(m_jobs.Free(kFlashFileBoxNeeds));
}

void TFormMain::UpdateCaptions() {
  if (m_destroying) return;
  setWindowTitle(QString::fromStdString(Caption()));
  int32_t port = 1;
  // Port 1 is shown when there are no settings or the read fails; a stored 3 shows "COM3".
  if (!m_settings || FAILED(m_settings->ReadInteger(msComPort, &port))) port = 1;
  m_lbComPort->setText(QString::fromStdString(FormatEx("COM%d", port)));
  EachPart([](TViewPart& p) { p.UpdateCaptions(); });
}

// ---------------------------------------------------------------------------------------
// Settings

void TFormMain::LoadSettings() {
  // Runs after the drivers are listed, so the stored driver index can be applied to a filled
  // combo.
  if (!m_settings) return;
  RegisterMainSettings(m_settingsManager.Get());
  DeleteObsoleteKeys();

  int32_t tool = 0;
  const bool stored = m_settings->ReadInteger(msFlashToolSelect, &tool) == S_OK;
  // StartDriverIndex is told whether a driver index was stored at all, so an absent setting can be
  // told from a stored 0.
  m_cbFlashConfig->setCurrentIndex(StartDriverIndex(DriverNames(m_drivers.Get()), stored, tool));
  cbFlashConfigChange();

  // Starting values before the reads: direct flash after compile off, differential flashing on.
  uint8_t direct = 0, differential = 1;
  m_settings->ReadBool(msAutoFlashAfterCompile, &direct);
  m_settings->ReadBool(msDifferential, &differential);
  SetTicked(acCppCplDirectFlash, direct != 0);
  SetTicked(acPrgDifferential, differential != 0);

  std::string lastFile;
  IniReadString(m_settings.Get(), msLastFile, lastFile);
  m_edFileName->SetFileName(lastFile);
  const std::string folder = DialogFolderOf(lastFile);
  // The dialog opens in the last file's folder if that folder exists, else in the data folder.
  m_edFileName->SetInitialDir(IsDirectory(folder) ? folder : IniDataDir(m_settingsManager.Get()));

  Steps(TPartStep::LoadSettings);
  Steps(TPartStep::LoadSettingsLast);
}

void TFormMain::DeleteObsoleteKeys() {
  // These four keys are deleted from FLASHSETTINGS on every load.
  for (const char* key : {"TimeoutConnect", "TimeoutFlash", "MaxRetries", "PageFlashDelay"})
    IniDeleteKey(m_settingsManager.Get(), "FLASHSETTINGS", key);
}

void TFormMain::SaveSettings() {
  if (!m_settings) return;
  m_settings->WriteBool(msAutoFlashAfterCompile, IsTicked(acCppCplDirectFlash));
  m_settings->WriteBool(msDifferential, IsTicked(acPrgDifferential));
  IniWriteString(m_settings.Get(), msLastFile, m_edFileName->FileName());
  // Parts save after the window's own keys, and every part's Last step runs after all the ordinary
  // ones.
  Steps(TPartStep::SaveSettings);
  Steps(TPartStep::SaveSettingsLast);
}

// ---------------------------------------------------------------------------------------
// Flash drivers

IFlashDriverEvents* TFormMain::DriverEvents() const { return m_events.get(); }

ComPtr<IFlashDriver> TFormMain::ActiveDriver() const { return ActiveDriverOf(m_drivers.Get()); }

int32_t TFormMain::ActiveCapabilities() const { return ActiveCapabilitiesOf(m_drivers.Get()); }

void TFormMain::FillFlashDriverList() {
  // Signals are blocked so that refilling the combo does not signal a change for each item.
  const QSignalBlocker block(m_cbFlashConfig);
  m_cbFlashConfig->clear();
  for (const std::string& name : DriverNames(m_drivers.Get())) m_cbFlashConfig->addItem(QString::fromStdString(name));
  m_driverListUsable = m_cbFlashConfig->count() > 0;
  if (!m_driverListUsable) m_cbFlashConfig->addItem("<none>");
  // Index 0 is only a start; LoadSettings and acPrgConfigExecute then choose the stored index.
  m_cbFlashConfig->setCurrentIndex(0);
  UpdateFlashControls();
}

void TFormMain::cbFlashConfigChange() {
  const int index = m_cbFlashConfig->currentIndex();
  // Nothing changes while a job holds what the driver combo needs. A failed selection is reported
  // and not saved, so the stored index keeps the last selection that succeeded.
  if (index < 0 || !m_jobs.Free(kDriverComboNeeds)) return;
  const std::string name = m_cbFlashConfig->itemText(index).toStdString();
  AddStatusMessage("Selected flash driver is " + name + "\r\n", clBlack);
  const int32_t hr = SelectDriverByName(m_drivers.Get(), name);
  if (hr != 0)
    AddStatusMessage("Selecting flash driver " + name + " failed!\r\n", clRed);
  else if (m_settings)
    m_settings->WriteInteger(msFlashToolSelect, index);
  UpdateActions();
}

void TFormMain::edFileNameDialogExit(bool accepted) {
  if (accepted) {
    ComPtr<IFlashDriver> d = ActiveDriver();
    if (!d) {
      AddStatusMessage("\r\nNo flash driver selected!", clRed);
      return;
    }
    const std::string file = m_edFileName->FileName();
    // The running flash keeps the file it announced; the driver's statistics of this
    // one would only break into that flash's lines.
    if (IsRunning(rkFlash))
      AddStatusMessage("\r\nA flash is running: " + BaseNameOf(file) + " is for the next flash.", clBlue);
    else
      DriverFileInfo(d.Get(), file);
    // The next dialog opens in this file's folder, else in the data folder, else with no start
    // folder.
    const std::string folder = DialogFolderOf(file);
    m_edFileName->SetInitialDir(IsDirectory(folder) ? folder
                                : m_settingsManager      ? IniDataDir(m_settingsManager.Get())
                                                         : std::string());
  }
  m_edFileName->CaretToEnd();
}

// Returns E_UNEXPECTED when a job blocks the flash; otherwise returns the flash result, which is
// also kept in m_lastFlash.
int32_t TFormMain::acPrgFlashExecute() {
  // Pressed again while it runs, or reached while another job runs: that job goes on.
  if (!m_jobs.Free(ActionNeeds(acPrgFlash))) return E_UNEXPECTED;
  SetViewMode(vmFlash);
  // What the last flash left in the status line is not this flash's.
  SetStatusText("", 0);
  TRunGuard run(*this, rkFlash);
  ComPtr<IFlashDriver> d = ActiveDriver();
  if (!d) {
    AddStatusMessage("\r\nNo flash driver selected!", clRed);
    return m_lastFlash = frNoDriver;
  }
  const std::string file = m_edFileName->FileName();
  bool go = true;
  // Every part must agree. Because of &&, once one part declines, the parts after it are not
  // asked.
  EachPart([&](TViewPart& p) { go = go && p.FlashQuery(file); });
  if (!go) {
    AddStatusMessage("\r\nNothing was flashed.", clBlue);
    return m_lastFlash = frDeclined;
  }
  EachPart([](TViewPart& p) { p.BeforeFlash(); });
  // The flash file is put in the environment as TF_HEXFILE before the driver runs.
  SetEnvValue("TF_HEXFILE", file);
  // The driver's first text of this flash starts a new line in the log.
  m_events->SetFlashBegins(true);
  const TPumpedRun pumped([this](const std::string& line) { AddStatusMessage(line, clBlue); });
  {
    m_driverWrites = true;
    // On leaving the block, even through an exception, the destructor ends the driver's writing
    // state and flushes any held text.
    const struct TDriverDone {
      TFormMain& f;
      ~TDriverDone() {
        f.m_driverWrites = false;
        f.ReleaseHeldText();
      }
    } done{*this};
    m_lastFlash = DriverFlash(d.Get(), file, IsTicked(acPrgDifferential));
  }
  m_events->SetFlashBegins(false);
  // The driver's own lines may end anywhere: after a failure the window says so plainly.
  const TFlashFailure f = FlashFailureOf(d.Get(), m_lastFlash, StatusPanel(0)->text().toStdString());
  // An empty Log means there is nothing more to report; otherwise the log line and the status text
  // are both shown.
  if (!f.Log.empty()) {
    AddStatusMessage(f.Log, clRed);
    SetStatusText(f.Status, 0);
  }
  return m_lastFlash;
}

void TFormMain::acPrgConfigExecute() {
  TFormFlashConfig dlg(this);
  // Messages show over the dialog, not over the main window.
  dlg.ShowMessage = [&dlg](const std::string& text, const std::string& caption) {
    MessageDlg(&dlg, text, mtInformation, mbOK, caption);
  };
  dlg.SetSettings(m_settings.Get());
  dlg.SetDrivers(m_drivers.Get());
  // ReleaseReferences runs when the scope ends, after exec has returned.
  struct TRelease {
    TFormFlashConfig& d;
    ~TRelease() { d.ReleaseReferences(); }
  } release{dlg};
  dlg.exec();
  // Whatever the answer: the dialog may have added or deleted driver scripts.
  FillFlashDriverList();
  int32_t tool = 0;
  if (m_settings) m_settings->ReadInteger(msFlashToolSelect, &tool);
  // The stored index is used only if it lies inside the refilled list; otherwise the first entry
  // is chosen.
  m_cbFlashConfig->setCurrentIndex(tool >= 0 && tool < m_cbFlashConfig->count() ? tool : 0);
  cbFlashConfigChange();
}

void TFormMain::acPrgBreakExecute() {
  // Break only asks the active driver to cancel; with no driver selected, it reports that instead.
  if (ComPtr<IFlashDriver> d = ActiveDriver())
    d->Cancel();
  else
    AddStatusMessage("\r\nNo flash driver selected!", clRed);
}

// ---------------------------------------------------------------------------------------
// Own action handlers

void TFormMain::acFileExitExecute() { close(); }

void TFormMain::acEditClearMemoExecute() { m_memoStatus->ClearLog(); }

void TFormMain::acHlpAboutExecute() { ShowAbout(0); }

void TFormMain::acHlpHistoryExecute() { ShowAbout(1); }

void TFormMain::ShowAbout(int page) {
  // Each call makes a new about box parented to the window: page 0 for About, page 1 for the
  // history.
  auto* about = new TFormAbout(this);
  about->ShowPage(page);
  ShowModal(about, {});
}

// Toggles only the tick; a flash reads it, and SaveSettings stores it.
void TFormMain::acPrgDifferentialExecute() { SetTicked(acPrgDifferential, !IsTicked(acPrgDifferential)); }

void TFormMain::acCppCplDirectFlashExecute() { SetTicked(acCppCplDirectFlash, !IsTicked(acCppCplDirectFlash)); }

// ---------------------------------------------------------------------------------------
// Destruction

void TFormMain::DestroyStep(const char* step) {
  // Each teardown step is reported by name when the options set a callback, so the order below can
  // be followed.
  if (m_options.OnDestroyStep) m_options.OnDestroyStep(step);
}

TFormMain::~TFormMain() {
  // Set first so that status, progress, caption and action updates made during teardown do
  // nothing. Settings are saved while still open and released before the drivers; the parts go
  // last.
  m_destroying = true;
  if (m_startTimer) killTimer(m_startTimer);
  Steps(TPartStep::DestroyFirst);
  DestroyStep("typed cells freed");
  SaveSettings();
  DestroyStep("settings saved");
  m_settingsManager = nullptr;
  m_settings = nullptr;
  DestroyStep("settings released");
  Steps(TPartStep::DestroySettingsReleased);
  if (m_drivers) {
    // No driver event may reach the window once the drivers go.
    m_drivers->Advise(m_events.get(), 0);
    DestroyStep("drivers withdrawn");
    m_drivers->UnloadAll();
    DestroyStep("drivers unloaded");
    m_drivers = nullptr;
    DestroyStep("drivers released");
  }
  // Last in, first out: a later part may use an earlier one's objects.
  while (!m_parts.empty()) m_parts.pop_back();
}
