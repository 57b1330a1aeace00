/*
 * Wraps the program's script bubble in the view's bubble interface. NewProgramScriptBubble returns
 * a TProgramBubble that holds one TScrVelkorBubble by value, built with the window's project sink.
 * Each override hands its call and arguments straight to that held bubble and returns its result
 * unchanged.
 */
#include "TF_ScriptView.h"

#include "TF_Script.h"

namespace {

// The program's bubble behind the view.
class TProgramBubble final : public TScriptViewBubble {
 public:
  explicit TProgramBubble(IProjectSink* sink) : m_bubble(sink) {}
  void SetScriptText(std::u16string_view text) override { m_bubble.SetScriptText(text); }
  std::u16string GetScriptText() const override { return m_bubble.GetScriptText(); }
  void SetUiText(std::u16string_view text) override { m_bubble.SetUiText(text); }
  std::u16string UiText() const override { return m_bubble.UiText(); }
  std::string FileName() const override { return m_bubble.FileName(); }
  bool Modified() const override { return m_bubble.Modified(); }
  void SetModified(bool modified) override { m_bubble.SetModified(modified); }
  HRESULT LoadFromFile(const std::string& file) override { return m_bubble.LoadFromFile(file); }
  HRESULT SaveToFile(const std::string& file) override { return m_bubble.SaveToFile(file); }
  HRESULT Compile() override { return m_bubble.Compile(); }
  int32_t CompileErrorLine() const override { return m_bubble.CompileErrorLine(); }
  HRESULT Execute() override { return m_bubble.Execute(); }
  bool IsRunning() const override { return m_bubble.IsRunning(); }
  void RequestStop() override { m_bubble.RequestStop(); }
  void SetFormAnchor(QWidget* window) override { m_bubble.SetFormAnchor(window); }
  // Nothing is called on the held bubble here. The three callbacks are moved into its fields, so a
  // later Follow replaces the whole set.
  void Follow(TActivity activity) override {
    m_bubble.OnEventCall = std::move(activity.EventCall);
    m_bubble.OnFormClosed = std::move(activity.FormClosed);
    m_bubble.EventsHeldBy = std::move(activity.EventsHeldBy);
  }
  bool HasHeldEvents() const override { return m_bubble.HasHeldEvents(); }
  void RunHeldEvents() override { m_bubble.RunHeldEvents(); }

 private:
  TScrVelkorBubble m_bubble;
};

}  // namespace

// The caller owns the new wrapper, and the sink pointer is passed on as given.
std::unique_ptr<TScriptViewBubble> NewProgramScriptBubble(IProjectSink* sink) {
  return std::make_unique<TProgramBubble>(sink);
}
