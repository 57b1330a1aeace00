// The main window's side of the data terminal and the bit oscilloscope: building the two
// views into their panels, their actions, their settings and the port they share.
#include <QAction>
#include <QLayout>
#include <QLineEdit>
#include <QToolBar>
#include <optional>

#include "ColorSelector.h"
#include "ScopeView.h"
#include "SerialPort.h"
#include "SerialViews.h"
#include "TF_Colors.h"
#include "TF_FormMain.h"
#include "TF_Icons.h"
#include "TF_StatusLog.h"
#include "TtyView.h"
#include "uIniFile.h"

void TFormMain::BuildSerialViews() {
  m_termPanel = new TTerminalPanel(m_pnlTerm);
  m_termPanel->setObjectName("TerminalPanel");
  m_pnlTerm->layout()->addWidget(m_termPanel);
  m_termPanel->AddToolBarAction(m_actions.at("acTermClear"));
  for (QToolBar* bar : m_termPanel->findChildren<QToolBar*>()) ShowNameCaptionsAsIcons(bar);

  m_scopePanel = new TScopePanel(m_pnlScope);
  m_scopePanel->setObjectName("ScopePanel");
  m_pnlScope->layout()->addWidget(m_scopePanel);
  for (const char* n : {"acOsziZoomIn", "acOsziZoomOut", "acOsziZoomAll", "acOsziStop"})
    m_scopePanel->AddToolBarAction(m_actions.at(n));

  TSerialViews::THost host;
  host.AddStatusText = [this](std::string_view text, int32_t color) { AddStatusText(text, color); };
  host.SetStatusText = [this](std::string_view text, int panel) { SetStatusText(text, panel); };
  host.PortIndices = [this] {
    TTermPortIndices in;
    if (!m_settings) return in;
    int32_t port = 1;
    if (FAILED(m_settings->ReadInteger(msComPort, &port))) port = 1;
    in.Port = port;
    // Only a stored value counts; the defaults are those of the port set-up already.
    auto stored = [this](int32_t index) -> std::optional<int> {
      int32_t v = 0;
      return m_settings->ReadInteger(index, &v) == S_OK ? std::optional<int>(v) : std::nullopt;
    };
    in.Baud = stored(msComBaud);
    in.DataBits = stored(msComDBits);
    in.StopBits = stored(msComSBit);
    return in;
  };
  host.FlashRunning = [this] { return IsRunning(rkFlash); };
  m_serialViews = new TSerialViews(std::move(host), m_termPanel, m_scopePanel, std::make_unique<TSerialPort>(), this);

  SetHandler("acTermClear", [this] { m_termPanel->ClearTerminal(); });
  SetHandler("acOsziZoomIn", [this] { m_scopePanel->ZoomIn(); });
  SetHandler("acOsziZoomOut", [this] { m_scopePanel->ZoomOut(); });
  SetHandler("acOsziZoomAll", [this] { m_scopePanel->ZoomAll(); });
  SetHandler("acOsziStop", [this] {
    const bool frozen = !IsTicked("acOsziStop");
    SetTicked("acOsziStop", frozen);
    m_scopePanel->SetFrozen(frozen);
  });
}

void TFormMain::GreetTerminal() { m_termPanel->Greet(); }

// The terminal view owns the typed-cell stack and its lock; they live with the view.
void TFormMain::CreateTypedCellStack() {}

// First step of the destruction: nothing is read from the port any more.
void TFormMain::FreeTypedCellStack() {
  if (m_serialViews) m_serialViews->ClosePort();
}

void TFormMain::ClearScope() { m_scopePanel->Model().Clear(); }

void TFormMain::DetachSerial() {
  if (m_serialViews) m_serialViews->ClosePort();
}

// Each opening reads setting 0 itself, so the number takes effect at the next opening.
void TFormMain::SetSerialPortNumber(int) {}

void TFormMain::LoadSerialViewSettings() {
  std::string filter;
  IniReadString(m_settings.Get(), msCharFilter, filter);
  m_termPanel->CharFilterEdit()->setText(QString::fromStdString(filter));
  int32_t back = 0, rxd = 0xFFFF, txd = 0xFF0000;
  m_settings->ReadInteger(msTermColorBgrnd, &back);
  m_settings->ReadInteger(msTermColorRXD, &rxd);
  m_settings->ReadInteger(msTermColorTXD, &txd);
  m_termPanel->SetColors(back, rxd, txd);
}

void TFormMain::SaveSerialViewSettings() {
  IniWriteString(m_settings.Get(), msCharFilter, m_termPanel->CharFilterEdit()->text().toStdString());
  m_settings->WriteInteger(msTermColorBgrnd, m_termPanel->BackgroundSelector()->SelectedColor());
  m_settings->WriteInteger(msTermColorRXD, m_termPanel->RxdSelector()->SelectedColor());
  m_settings->WriteInteger(msTermColorTXD, m_termPanel->TxdSelector()->SelectedColor());
}

void TFormMain::acTestTarvoDtTermExecute() {
  SetViewMode(vmTerminal);
  UpdateActions();
  AddStatusText("\r\n", clLogText);
  SetStatusText("What you type in the memo will be written to the serial port, except cursor movements.", 1);
  UpdateCaptions();
  m_serialViews->OpenTerminal();
}

void TFormMain::acTestOszilloscopeExecute() {
  SetViewMode(vmScope);
  UpdateActions();
  AddStatusText("\r\n", clLogText);
  UpdateCaptions();
  m_scopePanel->PaintBox()->update();
  // Opening the view always reads, so a Freeze left ticked from an earlier visit goes.
  SetTicked("acOsziStop", false);
  m_serialViews->OpenScope();
  m_memoStatus->setFocus();
}
