// A small stand-in for the main window around one view part, so that a part has tests
// beside it without the window: the window's actions (enabled only with a handler, and
// refused as the window refuses them while a job holds what they need; ticked as the
// window ticks them, and a view's action showing its view until the part installs its
// own handler), an empty panel for each view mode the part asks for (without the
// window's sizes), the settings file of the data folder (a test holds a TDataHome, or it
// writes the user's), a job register and the status log's texts, recorded in Log
// (StatusLog() has no widget).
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
#include "TF_ViewPart.h"
#include "uIniFile.h"

class TFakeViewPartHost : public TViewPartHost {
 public:
  // Builds the window, registers the window's settings as the window does, builds the
  // part and runs every creation step, LoadSettings among them.
  explicit TFakeViewPartHost(std::unique_ptr<TViewPart> part);
  ~TFakeViewPartHost();

  // The window's settings save steps: a test calls SaveSettings before the host goes, as
  // the window saves as it closes. Destroy runs the destruction steps (the settings are
  // kept).
  void SaveSettings();
  void Destroy();
  // As the window asks: during a run the part may offer to stop it, and the window stays
  // open for now.
  bool CloseQuery();
  TViewPart& Part() { return *m_part; }

  QWidget* Window() override { return &m_window; }
  QWidget* ViewPanel(int mode) override;
  QAction* Action(TActionId id) override;
  void SetHandler(TActionId id, std::function<void()> handler) override;
  bool Execute(TActionId id) override;
  bool IsTicked(TActionId id) const override { return m_actions.at(id)->isChecked(); }
  void SetTicked(TActionId id, bool ticked) override { m_actions.at(id)->setChecked(ticked); }
  void EnableAction(TActionId id, bool enabled) override;
  void AddStatusText(std::string_view text, int32_t color) override { Log.emplace_back(std::string(text), color); }
  void AddStatusLine(std::string_view text, int32_t color) override { AddStatusText(text, color); }
  void SetStatusText(std::string_view, int) override {}
  void SetProgress(int) override {}
  TStatusLog* StatusLog() override { return nullptr; }
  void SetViewMode(int mode) override;
  uint8_t ViewMode() const override { return m_mode; }
  void UpdateActions() override;
  void UpdateCaptions() override {}
  IIniFileReadWriteAccs* Settings() const override { return m_ini.Get(); }
  IIniFileManager* SettingsManager() const override { return m_ini.Get(); }
  IProjectSink* ProjectSink() override { return nullptr; }
  const TJobRegister& Jobs() const override { return m_jobs; }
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
  std::map<int, QWidget*> m_panels;
  std::map<TActionId, QAction*> m_actions;
  std::map<TActionId, std::function<void()>> m_handlers;
  ComPtr<IIniFileReadWriteAccs> m_ini;
  std::unique_ptr<TViewPart> m_part;
  TJobRegister m_jobs;
  uint8_t m_mode = 0;
  bool m_destroyed = false;
};
