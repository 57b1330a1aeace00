// The program's one main window: five views above a coloured status log, the menus,
// toolbars and actions, the status strip and bar, and the objects the window owns from
// its creation to its destruction (settings, flash drivers, C/C++ project, script).
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ComBase.h"
#include "TF_ViewPart.h"

class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QProgressBar;
class QToolBar;
class TFileNameEdit;
class TSplitterBar;
class TStatusLog;
class TStatusPanel;
class TFormMainEvents;
class TFormMainProjectSink;
struct IFlashDriver;
struct IFlashDriverEvents;
struct IFlashDrivers;
struct IIniFileManager;
struct IIniFileReadWriteAccs;

// Moves a settings file "TarvoFlash.ini" left directly in the data folder base into its
// Config subfolder (created with its parents). A file already there is never replaced;
// every failure is silent.
void MigrateIniFileIn(const std::string& base);

// The program's views, in the order the window calls them; made by tf_view_parts from
// the list in app/CMakeLists.txt.
std::vector<TViewPartFactory> ProgramParts();

// What a window is made with besides its parent; the program uses the defaults.
struct TFormMainOptions {
  // Views that join after the program's own, in this order.
  std::vector<TViewPartFactory> ExtraParts;
  // The folder the flash plug-ins are listed from; empty: the program's own folder.
  std::string DriverModuleDir;
  // Told every step of the window's destruction, in order.
  std::function<void(const char* step)> OnDestroyStep;
};

class TFormMain : public QMainWindow, public TViewPartHost {
  Q_OBJECT

 public:
  static constexpr const char* ProductName = "Tarvo Flash";
  static constexpr int StatusMinHeight = kStatusMinHeight;

  // The parts join after the program's own views, in the order given.
  explicit TFormMain(QWidget* parent = nullptr, std::vector<TViewPartFactory> extraParts = {});
  explicit TFormMain(TFormMainOptions options, QWidget* parent = nullptr);
  ~TFormMain() override;
  // Shown, and the start timer's sequence (history check, first view) has returned.
  bool StartUpDone() const { return m_startUpDone; }

  // The status log, the status bar and the progress bar.
  void AddStatusText(std::string_view text, int32_t color) override;
  void AddStatusLine(std::string_view text, int32_t color) override;
  // The flash driver's own text; Begins: the flash's first, which begins a line.
  void AddDriverText(std::string_view text, int32_t color, bool begins);
  void SetStatusText(std::string_view text, int panel) override;
  void SetProgress(int value) override;
  TStatusLog* StatusLog() override { return m_memoStatus; }

  void SetViewMode(int mode) override;
  uint8_t ViewMode() const override { return m_viewMode; }
  void UpdateActions() override;
  void UpdateCaptions() override;
  void LoadSettings();
  void SaveSettings();

  // Whether the splitter may give the status panel newSize pixels in a view.
  static bool StatusHeightAccepted(uint8_t viewMode, int workHeight, int newSize);
  int StatusHeight() const;

  // Execute runs an action's handler as a user's choice would, when the action is
  // enabled. The check mark is the action's own; a user's choice does not toggle it,
  // its handler decides.
  QWidget* Window() override { return this; }
  QWidget* ViewPanel(int mode) override;
  QAction* Action(TActionId id) override { return std::as_const(*this).Action(id); }
  QAction* Action(TActionId id) const;
  void SetHandler(TActionId id, std::function<void()> handler) override;
  bool Execute(TActionId id) override;
  bool IsTicked(TActionId id) const override;
  void SetTicked(TActionId id, bool ticked) override;
  void EnableAction(TActionId id, bool enabled) override;
  IProjectSink* ProjectSink() override;
  void BeginRun(TRunKind kind) override;
  void EndRun(TRunKind kind) override;
  std::string FlashFile() const override;
  void SetFlashFile(const std::string& file) override;
  QAction* RecentEntry(int index) override { return index >= 0 && index < 4 ? m_recent[index] : nullptr; }
  QAction* RecentSeparator() override { return m_recentSeparator; }

  using TRunGuard = ::TRunGuard;
  const TJobRegister& Jobs() const override { return m_jobs; }
  // The tag (0-3) of the recent-project entry that ran acCppPrjOpenRecent last.
  int RecentTag() const override { return m_recentTag; }

  // The objects the window owns.
  IIniFileReadWriteAccs* Settings() const override { return m_settings.Get(); }
  IIniFileManager* SettingsManager() const override { return m_settingsManager.Get(); }
  IFlashDrivers* Drivers() const { return m_drivers.Get(); }
  // The window's own host sink for the flash drivers.
  IFlashDriverEvents* DriverEvents() const;

  // The flash workflow's part of the window.
  void FillFlashDriverList();
  void cbFlashConfigChange();
  // The active driver (null when none) and its capability bits.
  ComPtr<IFlashDriver> ActiveDriver() const;
  int32_t ActiveCapabilities() const;
  // How the last flash run ended: 0 flashed, the driver's failure code, frNoDriver or
  // frDeclined (uFlashHost.h); S_FALSE before the first.
  int32_t LastFlashResult() const { return m_lastFlash; }

  // Closes as a user would; while a run goes on, the window closes when it ends (a
  // flash that can be broken off is asked to stop).
  void RequestClose();
  // Asks what runs to stop without a question, as the session's end does: a flash that
  // can be broken off is broken off as Break does, a script is stopped.
  void StopRunsForClose();

 signals:
  // The window has closed, after its own questions; the program ends on it.
  void Closed();
  // A close that RequestClose began was refused by the window's questions (Cancel, or a
  // save that failed): the close is over and the window stays.
  void CloseRefused();

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void timerEvent(QTimerEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void HoldStatusText(std::string_view text, int32_t color);
  void ReleaseHeldText();
  struct TActionDef;
  void CreateActions();
  void CreateMenus();
  void CreateToolBars();
  void CreateWorkArea();
  template <class F>
  void EachPart(F&& f) {
    for (auto& p : m_parts) f(*p);
  }
  void Steps(TPartStep step);
  void CreateStatusArea();
  void ConnectOwnActions();
  void RunAction(TActionId id);
  TStatusPanel* StatusPanel(int index) const;
  void ApplyStatusHeight(int height);
  void FitStatusPanel();
  void StatusHeightMoved();
  int ViewStatusHeight(const TViewSpec& view) const;
  void DestroyStep(const char* step);
  bool CloseQuery();
  void AskCloseDuringRun();
  void AskedCloseAbout(TRunKind kind, bool closes);
  void WithdrawCloseQuestion();
  // The flash toolbar's controls besides its actions.
  void UpdateFlashControls();

  // Start-up and the start timer.
  void FormCreate();
  void MigrateIniFile();
  void DeleteObsoleteKeys();
  void CheckVersionOnStart();
  std::string Caption() const;

  // Handlers of the window's own actions.
  void acFileExitExecute();
  void acEditClearMemoExecute();
  void acHlpAboutExecute();
  void acHlpHistoryExecute();
  void ShowAbout(int page);
  void acPrgDifferentialExecute();
  void acCppCplDirectFlashExecute();
  // Returns the run's result (E_UNEXPECTED when a run goes on already: none starts).
  int32_t acPrgFlashExecute();
  void acPrgBreakExecute();
  void acPrgConfigExecute();
  void edFileNameDialogExit(bool accepted);

  TFormMainOptions m_options;
  ComPtr<IIniFileReadWriteAccs> m_settings;
  ComPtr<IIniFileManager> m_settingsManager;
  ComPtr<IFlashDrivers> m_drivers;
  std::unique_ptr<TFormMainEvents> m_events;
  std::unique_ptr<TFormMainProjectSink> m_projectSink;
  std::vector<std::unique_ptr<TViewPart>> m_parts;

  std::array<QAction*, acActionCount> m_actions{};
  std::array<std::function<void()>, acActionCount> m_handlers;

  QMenu* m_menuFile = nullptr;
  QAction* m_recentSeparator = nullptr;
  QAction* m_recent[4] = {nullptr, nullptr, nullptr, nullptr};
  int m_recentTag = 0;
  QToolBar* m_tbFlash = nullptr;
  QToolBar* m_tbViews = nullptr;
  QComboBox* m_cbFlashConfig = nullptr;
  TFileNameEdit* m_edFileName = nullptr;
  QWidget* m_pnlWndMain = nullptr;
  std::array<QWidget*, vmModeCount> m_viewPanels{};  // by mode; none for vmFlash
  TSplitterBar* m_splitter = nullptr;
  QFrame* m_pnlStatus = nullptr;
  TStatusLog* m_memoStatus = nullptr;
  // Others' log text while the flash driver is inside a line of its own.
  static constexpr int kHeldTextMs = 1000;
  bool m_driverWrites = false;
  bool m_driverMidLine = false;
  std::vector<std::pair<std::string, int32_t>> m_heldText;
  QWidget* m_panel1 = nullptr;
  QLabel* m_lbComPort = nullptr;
  QProgressBar* m_progress = nullptr;
  TStatusPanel* m_statusPanels[2] = {nullptr, nullptr};

  uint8_t m_viewMode = 0;
  int m_statusHeight = 80;
  bool m_shown = false;
  bool m_startUpDone = false;
  bool m_driverListUsable = false;
  int m_startTimer = 0;
  TJobRegister m_jobs;
  int32_t m_lastFlash = S_FALSE;
  bool m_closePending = false;
  int m_closeRetries = 0;
  QPointer<QWidget> m_closeQuestion;  // the close's question about a run, while it waits
  TRunKind m_closeQuestionAbout = rkFlash;
  bool m_closeQuestionCloses = false;  // a question, not a notice: its withdrawal closes
  bool m_destroying = false;
};
