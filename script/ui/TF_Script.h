// The script bubble: the main window's handle on the script engine. It is the script
// host (uScriptHost.h: source, markup, image, bubble file, compiling, running "main" in
// the runtime module, the log lines and the host calls) with the windows: it shows the
// script's form while the script runs, runs the form's events, asks the user the
// script's message boxes and keeps the platform's messages served while a run waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QPointer>
#include <QWidget>
#include <pugixml.hpp>

#include "uLogColors.h"
#include "uScriptHost.h"

class QWidget;
class TXulForm;

// The program's message box for a script's MB_* flags (text, caption, flags): IDOK,
// IDCANCEL (also when closed without a button), IDYES or IDNO.
int32_t ScriptMessageBox(const std::string& text, const std::string& caption, int32_t flags);

class TScrVelkorBubble final : public TScriptHost {
 public:
  // Module: the runtime module to run scripts in; null for "ijl.so" beside the program.
  explicit TScrVelkorBubble(IProjectSink* hostSink, TEngineModule* module = nullptr);
  // Stops a run still going (its flag cleared, its form closed, its workers waited for)
  // and the pipe reader.
  ~TScrVelkorBubble() override;
  TScrVelkorBubble(const TScrVelkorBubble&) = delete;
  TScrVelkorBubble& operator=(const TScrVelkorBubble&) = delete;

  // The live bubble, or null.
  static TScrVelkorBubble* CurrentBubble();

  // The open script form, or null.
  TXulForm* Form() const;
  // Told when the form has closed.
  std::function<void()> OnFormClosed;
  // The window the script's form opens over; none: the middle of the screen.
  void SetFormAnchor(QWidget* anchor) { m_formAnchor = anchor; }

 protected:
  bool ShowForm() override;
  bool FormOpen() const override;
  void CloseForm() override { CloseUiForm(); }
  void CloseFormFromScript() override;
  HRESULT SetFormProperty(const std::string& name, const std::string& prop, const std::string& value) override;
  bool GetFormProperty(const std::string& name, const std::string& prop, Variant& value) override;
  int32_t AskMessageBox(const std::string& text, const std::string& caption, int32_t flags) override;
  // Lets the platform process every pending message.
  void Pump() override;

 private:
  void CloseUiForm();
  void OnUiEvent(QWidget* control, const std::string& functionName);

  std::unique_ptr<pugi::xml_document> m_uiDocument;
  QPointer<TXulForm> m_uiForm;
  QPointer<QWidget> m_formAnchor;
};
