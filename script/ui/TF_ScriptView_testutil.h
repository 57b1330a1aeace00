// The script view's seams in its tests: a bubble in memory. The stand-in window around
// the view is the kit's (TF_ViewPart_testutil.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ComBase.h"
#include "TF_ScriptView.h"
#include "TF_ViewPart.h"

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
