/*
 * Builds the part of the main window that owns the serial terminal and oscilloscope views. Build
 * places a terminal panel and a scope panel in the host's two view panels. It hands both panels,
 * together with a new serial port, to one TSerialViews object, and binds the window's terminal and
 * scope actions to handlers. The host then drives the part through Step, whose settings steps load
 * and save the terminal's colours and filter text, and through ViewChanging, JobsChanged and
 * UpdateCaptions. The port opens only when one of the two Open handlers runs, and it closes on any
 * view change and at DestroyFirst.
 */
#include "TF_SerialView.h"

#include <QAction>
#include <QLayout>
#include <QLineEdit>
#include <QToolBar>
#include <QVBoxLayout>
#include <optional>

#include "ColorSelector.h"
#include "ScopeView.h"
#include "SerialPort.h"
#include "SerialViews.h"
#include "TF_Colors.h"
#include "TF_Icons.h"
#include "TF_StatusLog.h"
#include "TtyView.h"
#include "uFlashHost.h"
#include "uIniFile.h"

namespace {

// Gives the panel a layout with no margins and no spacing, so its one child fills the host's view
// panel edge to edge. The layout is parented to the panel.
QVBoxLayout* PlainLayout(QWidget* panel) {
  auto* l = new QVBoxLayout(panel);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  return l;
}

class TSerialViewPart : public TViewPart {
 public:
  // Must run before Step, any handler or any other override, because they all dereference the four
  // pointers set here.
  void Build(TViewPartHost& host) override {
    m_host = &host;
    m_termPanel = new TTerminalPanel(host.ViewPanel(vmTerminal));
    m_termPanel->setObjectName("TerminalPanel");
    PlainLayout(host.ViewPanel(vmTerminal))->addWidget(m_termPanel);
    m_termPanel->AddToolBarAction(host.Action(acTermClear));
    // Runs after the clear action was inserted, so that action is among the toolbar actions shown
    // this way.
    for (QToolBar* bar : m_termPanel->findChildren<QToolBar*>()) ShowNameCaptionsAsIcons(bar);

    m_scopePanel = new TScopePanel(host.ViewPanel(vmScope));
    m_scopePanel->setObjectName("ScopePanel");
    PlainLayout(host.ViewPanel(vmScope))->addWidget(m_scopePanel);
    for (TActionId id : {acOsziZoomIn, acOsziZoomOut, acOsziZoomAll, acOsziStop})
      m_scopePanel->AddToolBarAction(host.Action(id));

    // These callbacks capture this and read m_host when called. PortIndices is read afresh on
    // every call, so changed settings reach the next port open.
    TSerialViews::THost views;
    views.AddStatusText = [this](std::string_view text, int32_t color) { m_host->AddStatusText(text, color); };
    views.SetStatusText = [this](std::string_view text, int panel) { m_host->SetStatusText(text, panel); };
    views.PortIndices = [this] { return PortIndices(); };
    // The port counts as held by a flash whenever the current jobs cannot grant what the serial
    // views need.
    views.FlashHoldsPort = [this] { return !m_host->Jobs().Free(kSerialViewsNeeds); };
    views.FlashDriverName = [] { return LastFlashDriverName(); };
    // The port's unique_ptr moves into the views object, and the window, not this part, parents
    // that object.
    m_views = new TSerialViews(std::move(views), m_termPanel, m_scopePanel, std::make_unique<TSerialPort>(),
                               host.Window());
    m_views->setObjectName("SerialViews");

    host.SetHandler(acTestTarvoDtTerm, [this] { OpenTerminalView(); });
    host.SetHandler(acTestOszilloscope, [this] { OpenScopeView(); });
    host.SetHandler(acTermClear, [this] { m_termPanel->ClearTerminal(); });
    host.SetHandler(acOsziZoomIn, [this] { m_scopePanel->ZoomIn(); });
    host.SetHandler(acOsziZoomOut, [this] { m_scopePanel->ZoomOut(); });
    host.SetHandler(acOsziZoomAll, [this] { m_scopePanel->ZoomAll(); });
    // The tick is flipped first and its new state decides the freeze, so the tick and the scope
    // stay in step: clicking while unticked freezes, clicking while ticked resumes.
    host.SetHandler(acOsziStop, [this] {
      const bool frozen = !m_host->IsTicked(acOsziStop);
      m_host->SetTicked(acOsziStop, frozen);
      m_scopePanel->SetFrozen(frozen);
    });
  }

  void Step(TPartStep step) override {
    switch (step) {
      case TPartStep::SettingsCreated:
        // The typed-cell stack and its lock live with the terminal view.
        m_termPanel->Greet();
        break;
      case TPartStep::DriversListed:
        m_scopePanel->Model().Clear();
        break;
      case TPartStep::LoadSettings:
        LoadSettings();
        break;
      case TPartStep::SaveSettings:
        SaveSettings();
        break;
      case TPartStep::DestroyFirst:
        // Nothing is read from the port any more.
        m_views->ClosePort();
        break;
      default:
        break;
    }
  }

  // Any view change closes the port, even a change to the same view, so the next Open handler
  // reopens it with the settings stored at that time.
  void ViewChanging() override { m_views->ClosePort(); }
  void JobsChanged() override {
    // FlashEnded is called only when the jobs leave the serial views' needs free again, not on
    // every job change.
    if (m_host->Jobs().Free(kSerialViewsNeeds)) m_views->FlashEnded();
  }
  // The window updates its captions after the port settings change.
  void UpdateCaptions() override { m_views->FollowSettings(); }

 private:
  // Without settings all four fields keep their defaults. Otherwise the port falls back to 1 when
  // it cannot be read, and the other three are set only if stored. For example, with only baud
  // index 13 stored, Baud holds 13 and DataBits and StopBits stay empty.
  TTermPortIndices PortIndices() const {
    TTermPortIndices in;
    IIniFileReadWriteAccs* ini = m_host->Settings();
    if (!ini) return in;
    int32_t port = 1;
    if (FAILED(ini->ReadInteger(msComPort, &port))) port = 1;
    in.Port = port;
    // Only a stored value counts; the defaults are those of the port set-up already.
    auto stored = [ini](int32_t index) -> std::optional<int> {
      int32_t v = 0;
      // Only an exact S_OK counts; any other result leaves the field empty.
      return ini->ReadInteger(index, &v) == S_OK ? std::optional<int>(v) : std::nullopt;
    };
    in.Baud = stored(msComBaud);
    in.DataBits = stored(msComDBits);
    in.StopBits = stored(msComSBit);
    return in;
  }

  void LoadSettings() {
    IIniFileReadWriteAccs* ini = m_host->Settings();
    if (!ini) return;
    std::string filter;
    IniReadString(ini, msCharFilter, filter);
    m_termPanel->CharFilterEdit()->setText(QString::fromStdString(filter));
    // These start values are the ones TTerminalPanel's constructor passes to SetColors.
    int32_t back = 0, rxd = 0xFFFF, txd = 0xFF0000;
    ini->ReadInteger(msTermColorBgrnd, &back);
    ini->ReadInteger(msTermColorRXD, &rxd);
    ini->ReadInteger(msTermColorTXD, &txd);
    m_termPanel->SetColors(back, rxd, txd);
  }

  void SaveSettings() {
    IIniFileReadWriteAccs* ini = m_host->Settings();
    if (!ini) return;
    IniWriteString(ini, msCharFilter, m_termPanel->CharFilterEdit()->text().toStdString());
    // Saves the selectors' colours; SetColors and the selector handlers keep the terminal on the
    // same values.
    ini->WriteInteger(msTermColorBgrnd, m_termPanel->BackgroundSelector()->SelectedColor());
    ini->WriteInteger(msTermColorRXD, m_termPanel->RxdSelector()->SelectedColor());
    ini->WriteInteger(msTermColorTXD, m_termPanel->TxdSelector()->SelectedColor());
  }

  void OpenTerminalView() {
    // Status panel 1 gets the typing hint before the port opens, and OpenTerminal comes last,
    // after the view and its captions are shown.
    m_host->SetViewMode(vmTerminal);
    m_host->UpdateActions();
    m_host->AddStatusText("\r\n", clBlack);
    m_host->SetStatusText(kTerminalTypingText, 1);
    m_host->UpdateCaptions();
    m_views->OpenTerminal();
  }

  void OpenScopeView() {
    m_host->SetViewMode(vmScope);
    m_host->UpdateActions();
    m_host->AddStatusText("\r\n", clBlack);
    m_host->UpdateCaptions();
    // Repaints the scope's paint box so the newly shown view is drawn at once.
    m_scopePanel->PaintBox()->update();
    // Opening the view always reads, so a Freeze left ticked from an earlier visit goes.
    m_host->SetTicked(acOsziStop, false);
    m_views->OpenScope();
    // Focus goes to the status log and not to the scope.
    m_host->StatusLog()->setFocus();
  }

  TViewPartHost* m_host = nullptr;
  TTerminalPanel* m_termPanel = nullptr;
  TScopePanel* m_scopePanel = nullptr;
  TSerialViews* m_views = nullptr;  // a child of the window
};

}  // namespace

// Each call makes a new part that Build must set up before any other call.
std::unique_ptr<TViewPart> NewSerialViewPart() { return std::make_unique<TSerialViewPart>(); }
