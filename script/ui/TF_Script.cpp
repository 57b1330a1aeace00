/*
 * Shows the script's form and runs its events for the script host, and maps the script's message
 * box flags onto the program's dialog. ShowForm parses the host's markup, builds the form from its
 * root and wires the form's click, change and close events back to the bubble. CloseUiForm is the
 * single way out: it ends the run, unhooks those events and deletes the form later. The property
 * calls and Pump reach the form only through the QPointer, which reads null once the widget is
 * gone.
 */
#include "TF_Script.h"

#include <QApplication>
#include <QWidget>

#include "TF_Dialogs.h"
#include "WideString.h"
#include "uXulUIProcessor.h"

// Example: flags 0x24 gives buttons mbYesNo (low nibble 4) and, with no icon bits matched,
// mtConfirmation because a Yes button is shown; closing the dialog without a button returns
// IDCANCEL.
int32_t ScriptMessageBox(const std::string& text, const std::string& caption, int32_t flags) {
  unsigned buttons = mbOK;
  switch (flags & 0xF) {
    case MB_OKCANCEL: buttons = mbOK | mbCancel; break;
    case 3: buttons = mbYesNoCancel; break;  // MB_YESNOCANCEL
    case MB_YESNO: buttons = mbYesNo; break;
    default: break;
  }
  TMsgDlgType type = mtInformation;
  switch (flags & 0xF0) {
    case 0x10: type = mtError; break;
    case 0x20: type = mtConfirmation; break;
    case 0x30: type = mtWarning; break;
    default: type = buttons & mbYes ? mtConfirmation : mtInformation; break;
  }
  switch (MessageDlg(QApplication::activeWindow(), text, type, buttons, caption)) {
    case mrOk: return IDOK;
    case mrYes: return IDYES;
    case mrNo: return IDNO;
    default: return IDCANCEL;
  }
}

TScrVelkorBubble::TScrVelkorBubble(IProjectSink* hostSink, TEngineModule* module) : TScriptHost(hostSink, module) {}

TScrVelkorBubble::~TScrVelkorBubble() {
  // The run ends with its form, before the host waits for the run's workers.
  BeginShutdown();
  // CloseUiForm checks Dying(), so OnFormClosed is skipped here once shutdown has begun.
  CloseUiForm();
}

// Null also when the current host is not a bubble.
TScrVelkorBubble* TScrVelkorBubble::CurrentBubble() { return dynamic_cast<TScrVelkorBubble*>(Current()); }

// ---------------------------------------------------------------------------------------
// The form

TXulForm* TScrVelkorBubble::Form() const { return m_uiForm.data(); }

bool TScrVelkorBubble::FormOpen() const { return m_uiForm; }

// Returns false, with no form, for empty markup, markup that is not XML or has no root element, or
// a root that builds no form; an exception from BuildXulForm still leaves the new document stored.
bool TScrVelkorBubble::ShowForm() {
  CloseUiForm();
  m_uiDocument.reset();
  if (UiText().empty()) return false;
  auto doc = std::make_unique<pugi::xml_document>();
  const std::string markup = Utf16ToUtf8(UiText());
  if (!doc->load_buffer(markup.data(), markup.size(), pugi::parse_default, pugi::encoding_utf8))
    return false;  // markup that is no XML only means that the run has no form
  pugi::xml_node root = doc->document_element();
  if (!root) return false;
  // The document is stored before the form is built from its root, and is released only by the
  // next ShowForm or with the bubble.
  m_uiDocument = std::move(doc);
  TXulForm* form = nullptr;
  BuildXulForm(root, form);  // raises for a bad id or Boolean
  if (!form) return false;
  m_uiForm = form;
  // Each handler captures the Alive() flag and does nothing once it reads false.
  form->OnItemClick = [this, alive = Alive()](QWidget* c, const std::string& f) {
    if (*alive) OnUiEvent(c, f);
  };
  form->OnItemChange = [this, alive = Alive()](QWidget* c, const std::string& f) {
    if (*alive) OnUiEvent(c, f);
  };
  form->OnClose = [this, alive = Alive()] {
    if (*alive) CloseUiForm();
  };
  // A deleted anchor reads as null here.
  PlaceXulForm(form, m_formAnchor.data());
  form->show();
  return true;
}

// A second call finds m_uiForm null and returns at once, so the close handling that may call back
// in here ends the run only once.
void TScrVelkorBubble::CloseUiForm() {
  TXulForm* form = m_uiForm.data();
  if (!form) return;
  FormClosedEndsRun();
  // The pointer and handlers are cleared before hide(), so nothing the form does while closing
  // reaches the bubble again.
  m_uiForm = nullptr;
  form->OnItemClick = nullptr;
  form->OnItemChange = nullptr;
  form->OnClose = nullptr;
  // Destroyed once its own close processing (which may have called us) has finished.
  form->hide();
  form->deleteLater();
  if (!Dying() && OnFormClosed) OnFormClosed();
}

void TScrVelkorBubble::OnUiEvent(QWidget* control, const std::string& functionName) {
  RunEventFunction(XulComponentName(control), XulItemValue(control), functionName);
}

// Goes through the form's own close, whose OnClose handler leads back to CloseUiForm.
void TScrVelkorBubble::CloseFormFromScript() {
  if (m_uiForm) m_uiForm->close();
}

HRESULT TScrVelkorBubble::SetFormProperty(const std::string& name, const std::string& prop, const std::string& value) {
  // With no form open the call fails with E_INVALIDARG.
  return m_uiForm ? SetComponentProperty(m_uiForm.data(), name, prop, Variant(value)) : E_INVALIDARG;
}

bool TScrVelkorBubble::GetFormProperty(const std::string& name, const std::string& prop, Variant& value) {
  return m_uiForm && GetComponentProperty(m_uiForm.data(), name, prop, value) == S_OK;
}

int32_t TScrVelkorBubble::AskMessageBox(const std::string& text, const std::string& caption, int32_t flags) {
  return ScriptMessageBox(text, caption, flags);
}

// Handles what is pending and returns; it does not wait for new events.
void TScrVelkorBubble::Pump() { QCoreApplication::processEvents(QEventLoop::AllEvents); }
