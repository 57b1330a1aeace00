// A small stand-in for the main window around the script view: the view's panel and
// actions, the settings under a test data folder, a run counter and a status log that
// records what was written.
#pragma once

#include <QAction>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ComBase.h"
#include "TF_ScriptView.h"
#include "TF_ViewPart.h"
#include "uIniFile.h"

class TFakeScriptHost : public TViewPartHost {
 public:
  // Builds the window, registers the settings and runs the creation steps.
  explicit TFakeScriptHost(TScriptViewSeams seams);
  ~TFakeScriptHost();

  // The window's settings save and destruction steps (the settings are kept).
  void SaveSettings();
  void Destroy();
  bool CloseQuery();
  TViewPart& Part() { return *m_part; }

  QWidget* Window() override { return &m_window; }
  QWidget* ViewPanel(int mode) override;
  QAction* Action(TActionId id) override;
  void SetHandler(TActionId id, std::function<void()> handler) override;
  bool Execute(TActionId id) override;
  bool IsTicked(TActionId) const override { return false; }
  void SetTicked(TActionId, bool) override {}
  void EnableAction(TActionId id, bool enabled) override;
  void AddStatusText(std::string_view text, int32_t color) override { Log.emplace_back(std::string(text), color); }
  void AddStatusLine(std::string_view text, int32_t color) override { AddStatusText(text, color); }
  void SetStatusText(std::string_view, int) override {}
  void SetProgress(int) override {}
  TStatusLog* StatusLog() override { return nullptr; }
  void SetViewMode(int mode) override { m_mode = static_cast<uint8_t>(mode + 1); }
  uint8_t ViewMode() const override { return m_mode; }
  void UpdateActions() override;
  void UpdateCaptions() override {}
  IIniFileReadWriteAccs* Settings() const override { return m_ini.Get(); }
  IIniFileManager* SettingsManager() const override { return m_ini.Get(); }
  IProjectSink* ProjectSink() override { return nullptr; }
  bool IsRunning() const override { return m_runs[0] + m_runs[1] + m_runs[2] > 0; }
  bool IsRunning(TRunKind kind) const override { return m_runs[kind] > 0; }
  void BeginRun(TRunKind kind) override;
  void EndRun(TRunKind kind) override;
  std::string FlashFile() const override { return {}; }
  void SetFlashFile(const std::string&) override {}
  QAction* RecentEntry(int) override { return nullptr; }
  QAction* RecentSeparator() override { return nullptr; }
  int RecentTag() const override { return 0; }

  std::vector<std::pair<std::string, int32_t>> Log;

 private:
  QWidget m_window;
  QWidget* m_panel;
  std::map<TActionId, QAction*> m_actions;
  std::map<TActionId, std::function<void()>> m_handlers;
  ComPtr<IIniFileReadWriteAccs> m_ini;
  std::unique_ptr<TViewPart> m_part;
  int m_runs[3] = {0, 0, 0};
  uint8_t m_mode = 0;
  bool m_destroyed = false;
};

// A bubble that keeps its texts in memory and its files as "script NUL markup" (UTF-8),
// and records what the view asked of it.
class TFakeBubble : public TScriptViewBubble {
 public:
  static constexpr int kStopBoundMs = 60000;
  struct TState {
    std::u16string Script, Ui;
    std::string FileName;
    bool Modified = false;
    std::vector<std::string> Calls;
    HRESULT CompileResult = S_OK;
    HRESULT SaveResult = S_OK;
    // Execute pumps events until stopped, as a run of an endless script does (a test
    // fails when no stop comes within kStopBoundMs).
    bool RunUntilStopped = false;
    bool StopRequested = false;
    bool RunningDuringExecute = false;  // the window's run counter, seen from inside Execute
    std::function<void()> DuringExecute;
    TViewPartHost* Host = nullptr;
  };
  explicit TFakeBubble(std::shared_ptr<TState> state) : m_s(std::move(state)) {}

  void SetScriptText(std::u16string_view text) override;
  std::u16string GetScriptText() const override { return m_s->Script; }
  void SetUiText(std::u16string_view text) override;
  std::u16string UiText() const override { return m_s->Ui; }
  std::string FileName() const override { return m_s->FileName; }
  bool Modified() const override { return m_s->Modified; }
  void SetModified(bool modified) override { m_s->Modified = modified; }
  HRESULT LoadFromFile(const std::string& file) override;
  HRESULT SaveToFile(const std::string& file) override;
  HRESULT Compile() override;
  HRESULT Execute() override;
  bool IsRunning() const override { return m_running; }
  void RequestStop() override;

 private:
  std::shared_ptr<TFakeBubble::TState> m_s;
  bool m_running = false;
};

std::string FakeBubbleFile(const std::string& script, const std::string& ui);
