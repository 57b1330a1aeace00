// The program's one main window: five views above a coloured status log, the menus,
// toolbars and actions, the status strip and bar, and the objects the window owns from
// its creation to its destruction (settings, flash drivers, C/C++ project, script).
#pragma once

#include <QMainWindow>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ComBase.h"

class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QProgressBar;
class QTabBar;
class QToolBar;
class QTreeWidget;
class QsciScintilla;
class TFileNameEdit;
class TScopePanel;
class TSerialViews;
class TSplitterBar;
class TStatusLog;
class TTerminalPanel;
class TFormMainEvents;
struct IFlashDriver;
struct IFlashDriverEvents;
struct IFlashDrivers;
struct IIniFileManager;
struct IIniFileReadWriteAccs;

// Moves a settings file "TarvoFlash.ini" left directly in the data folder base into its
// Config subfolder (created with its parents). A file already there is never replaced;
// every failure is silent.
void MigrateIniFileIn(const std::string& base);

// Indices of the settings the window registers.
enum TMainSetting : int32_t {
  msComPort = 0,
  msComBaud = 1,
  msComDBits = 2,
  msComSBit = 3,
  msAutoFlashAfterCompile = 5,
  msDifferential = 6,
  msLastFile = 8,
  msCharFilter = 9,
  msTermColorBgrnd = 10,
  msTermColorRXD = 11,
  msTermColorTXD = 12,
  msFlashToolSelect = 13,
  msLastBubble = 16,
  msCppStatusHeight = 17,
};

// The view modes of SetViewMode; ViewMode() is the mode plus 1, 0 before the first.
enum TViewModeArg : int { vmFlash = 0, vmTerminal = 1, vmScope = 2, vmCpp = 3, vmScript = 4 };

// Long runs that pump messages while the window's own code is on the stack.
enum TRunKind : int { rkFlash = 0, rkBuild = 1, rkScript = 2 };

class TFormMain : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr const char* ProductName = "Tarvo Flash";
  static constexpr int StatusMinHeight = 50;

  explicit TFormMain(QWidget* parent = nullptr);
  ~TFormMain() override;
  // Shown, and the start timer has done its work (history check, first view).
  bool StartUpDone() const { return m_shown && m_startTimer == 0; }

  // The status log, the status bar and the progress bar.
  void AddStatusText(std::string_view text, int32_t color);
  void AddStatusLine(std::string_view text, int32_t color);
  void SetStatusText(std::string_view text, int panel);
  void SetProgress(int value);

  void SetViewMode(int mode);
  uint8_t ViewMode() const { return m_viewMode; }
  void UpdateActions();
  void UpdateCaptions();
  void LoadSettings();
  void SaveSettings();

  // Whether the splitter may give the status panel newSize pixels in a view.
  static bool StatusHeightAccepted(uint8_t viewMode, int workHeight, int newSize);
  int StatusHeight() const;

  // Actions by name; Execute runs an action's handler as a user's choice would, when the
  // action is enabled. Check marks always show the window's state, never Qt's own toggle.
  QAction* Action(const std::string& name) const;
  bool Execute(const std::string& name);
  bool IsTicked(const std::string& name) const;
  void SetTicked(const std::string& name, bool ticked);
  // A subsystem view installs the handler of its action here.
  void SetHandler(const std::string& name, std::function<void()> handler);

  // A run that pumps messages holds one of these for its whole length: the window
  // refuses to close and refuses another run meanwhile.
  class TRunGuard {
   public:
    TRunGuard(TFormMain& form, TRunKind kind);
    ~TRunGuard();
    TRunGuard(const TRunGuard&) = delete;
    TRunGuard& operator=(const TRunGuard&) = delete;

   private:
    TFormMain& m_form;
    TRunKind m_kind;
  };
  bool IsRunning() const;
  bool IsRunning(TRunKind kind) const { return m_runs[kind] > 0; }
  // The tag (0-3) of the recent-project entry that ran acCppPrjOpenRecent last.
  int RecentTag() const { return m_recentTag; }
  QAction* RecentEntry(int index) const { return index >= 0 && index < 4 ? m_recent[index] : nullptr; }
  QAction* RecentSeparator() const { return m_recentSeparator; }

  // Closing was asked for while a run went on: the window closes when the run ends.
  bool ClosePending() const { return m_closePending; }

  // The controls other parts of the program work with.
  TStatusLog* memoStatus() const { return m_memoStatus; }
  QComboBox* cbFlashConfig() const { return m_cbFlashConfig; }
  TFileNameEdit* edFileName() const { return m_edFileName; }
  QLabel* lbComPort() const { return m_lbComPort; }
  QProgressBar* ProgressBar1() const { return m_progress; }
  QLabel* StatusPanel(int index) const;
  QWidget* pnlWndMain() const { return m_pnlWndMain; }
  QFrame* pnlStatus() const { return m_pnlStatus; }
  TSplitterBar* Splitter1() const { return m_splitter; }
  QWidget* pnlTestTarvoTerm() const { return m_pnlTerm; }
  QWidget* pnlTestOszilloskop() const { return m_pnlScope; }
  QWidget* pnlCppEdit() const { return m_pnlCppEdit; }
  QWidget* pnlScrVelkor() const { return m_pnlScript; }
  QsciScintilla* memoCppSource() const { return m_memoCppSource; }
  TTerminalPanel* TerminalPanel() const { return m_termPanel; }
  TScopePanel* ScopePanel() const { return m_scopePanel; }
  TSerialViews* SerialViews() const { return m_serialViews; }

  // The objects the window owns.
  IIniFileReadWriteAccs* Settings() const { return m_settings.Get(); }
  IIniFileManager* SettingsManager() const { return m_settingsManager.Get(); }
  IFlashDrivers* Drivers() const { return m_drivers.Get(); }
  // The window's own host sink for the flash drivers.
  IFlashDriverEvents* DriverEvents() const;

  // The flash workflow's part of the window.
  void FillFlashDriverList();
  void cbFlashConfigChange();
  // The active driver (null when none) and its capability bits.
  ComPtr<IFlashDriver> ActiveDriver() const;
  int32_t ActiveCapabilities() const;

  // Closes as a user would; while a run goes on, the window closes when it ends (a
  // flash that can be broken off is asked to stop).
  void RequestClose();

  // Reports every step of the window's destruction (tests follow the order with it).
  static std::function<void(const char* step)> DestroyStepHook;
  // The folder the flash plug-ins are listed from; empty: the program's own folder.
  static std::string DriverModuleDir;

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void timerEvent(QTimerEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  struct TActionDef;
  void CreateActions();
  void CreateMenus();
  void CreateToolBars();
  void CreateWorkArea();
  void CreateCppView();
  void CreateScriptView();
  void CreateStatusArea();
  void ConnectOwnActions();
  void RunAction(const std::string& name);
  void SyncChecks();
  void EnableAction(const char* name, bool enabled);
  void ApplyStatusHeight(int height);
  void FitStatusPanel();
  void StatusHeightMoved();
  int ReadCppStatusHeight() const;
  void WriteCppStatusHeight(int height);
  void DestroyStep(const char* step);
  bool CloseQuery();

  // Start-up and the start timer.
  void FormCreate();
  void MigrateIniFile();
  void DeleteObsoleteKeys();
  void CheckVersionOnStart();
  std::string Caption() const;

  // The terminal and oscilloscope views (SerialViewsMain.cpp).
  void BuildSerialViews();
  void GreetTerminal();
  void CreateTypedCellStack();
  void FreeTypedCellStack();
  void ClearScope();
  void DetachSerial();
  void SetSerialPortNumber(int port);
  void LoadSerialViewSettings();
  void SaveSerialViewSettings();

  // Handlers of the window's own actions.
  void acFileExitExecute();
  void acEditClearMemoExecute();
  void acHlpAboutExecute();
  void acHlpHistoryExecute();
  void acCppEditExecute();
  void acTestTarvoDtTermExecute();
  void acTestOszilloscopeExecute();
  void acScrVelkorExecute();
  void acPrgDifferentialExecute();
  void acCppCplDirectFlashExecute();
  void acPrgFlashExecute();
  void acPrgBreakExecute();
  void acPrgConfigExecute();
  void edFileNameDialogExit(bool accepted);

  ComPtr<IIniFileReadWriteAccs> m_settings;
  ComPtr<IIniFileManager> m_settingsManager;
  ComPtr<IFlashDrivers> m_drivers;
  std::unique_ptr<TFormMainEvents> m_events;

  std::map<std::string, QAction*> m_actions;
  std::map<std::string, std::function<void()>> m_handlers;
  std::map<std::string, bool> m_ticks;

  QMenu* m_menuFile = nullptr;
  QAction* m_recentSeparator = nullptr;
  QAction* m_recent[4] = {nullptr, nullptr, nullptr, nullptr};
  int m_recentTag = 0;
  QToolBar* m_tbFlash = nullptr;
  QToolBar* m_tbViews = nullptr;
  QComboBox* m_cbFlashConfig = nullptr;
  TFileNameEdit* m_edFileName = nullptr;
  QWidget* m_pnlWndMain = nullptr;
  QWidget* m_pnlTerm = nullptr;
  QWidget* m_pnlScope = nullptr;
  QWidget* m_pnlCppEdit = nullptr;
  QWidget* m_pnlCppInner = nullptr;
  QWidget* m_pnlScript = nullptr;
  QWidget* m_pnlScriptEditorHost = nullptr;
  QTreeWidget* m_treeProject = nullptr;
  QTabBar* m_tabsCppFiles = nullptr;
  QsciScintilla* m_memoCppSource = nullptr;
  QWidget* m_pnlSearchCppSrc = nullptr;
  QComboBox* m_cbCppConfig = nullptr;
  QTabBar* m_tabsScript = nullptr;
  TSplitterBar* m_splitter = nullptr;
  QFrame* m_pnlStatus = nullptr;
  TStatusLog* m_memoStatus = nullptr;
  QWidget* m_panel1 = nullptr;
  QLabel* m_lbComPort = nullptr;
  QProgressBar* m_progress = nullptr;
  QLabel* m_statusPanels[2] = {nullptr, nullptr};
  TTerminalPanel* m_termPanel = nullptr;
  TScopePanel* m_scopePanel = nullptr;
  TSerialViews* m_serialViews = nullptr;  // a child of the window

  uint8_t m_viewMode = 0;
  int m_statusHeight = 80;
  bool m_shown = false;
  bool m_driverListUsable = false;
  int m_startTimer = 0;
  int m_runs[3] = {0, 0, 0};
  bool m_closePending = false;
  int m_closeRetries = 0;
  bool m_destroying = false;
};
