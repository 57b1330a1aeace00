/*
 * Drives one view part the way the main window would. The constructor makes an action for every
 * table row, gives each view's action a default handler that shows its view, builds the part and
 * runs the creation steps. SetViewMode, BeginRun and EndRun each end in UpdateActions, which
 * applies the handler rule, then the part's rule, then the job holds, in that order.
 */
#include "TF_ViewPart_testutil.h"

#include <QKeySequence>

TFakeViewPartHost::TFakeViewPartHost(std::unique_ptr<TViewPart> part)
    : m_part(std::move(part)) {
  m_window.resize(800, 600);
  for (int i = 0; i < acActionCount; ++i) {
    const auto id = static_cast<TActionId>(i);
    const TActionSpec& spec = ActionSpec(id);
    auto* a = new QAction(QString::fromUtf8(spec.Caption), &m_window);
    a->setObjectName(spec.Name);
    if (*spec.Shortcut) a->setShortcut(QKeySequence(QString::fromUtf8(spec.Shortcut)));
    a->setCheckable(spec.Checkable);
    // Every action starts disabled; the UpdateActions at the end of the constructor enables those
    // that have a handler by then.
    a->setEnabled(false);
    QObject::connect(a, &QAction::triggered, &m_window, [this, a, id](bool checked) {
      // As in the window: the handler decides the tick, not Qt's toggle.
      if (a->isCheckable()) a->setChecked(!checked);
      if (auto it = m_handlers.find(id); it != m_handlers.end()) it->second();
    });
    m_actions[id] = a;
  }
  // These defaults are installed before Build, so a part's SetHandler for its own view action
  // replaces them by map assignment.
  for (const TViewSpec& v : ViewSpecs()) m_handlers[v.Action] = [this, mode = v.Mode] { SetViewMode(mode); };
  // When the settings file cannot be created, m_ini is null, registration is skipped and
  // Settings() hands the part a null pointer.
  if (CreateIniFile(m_ini.Put()) != S_OK) m_ini = nullptr;
  if (m_ini) RegisterMainSettings(m_ini.Get());
  m_part->Build(*this);
  // The window's creation steps in its order: LoadSettings runs inside the window's
  // loading of its settings, before SettingsLoaded.
  for (TPartStep step : {TPartStep::SettingsCreated, TPartStep::DriversListed, TPartStep::CreateObjects,
                         TPartStep::LoadSettings, TPartStep::LoadSettingsLast, TPartStep::SettingsLoaded})
    m_part->Step(step);
  UpdateActions();
}

TFakeViewPartHost::~TFakeViewPartHost() { Destroy(); }

void TFakeViewPartHost::SaveSettings() {
  m_part->Step(TPartStep::SaveSettings);
  m_part->Step(TPartStep::SaveSettingsLast);
}

void TFakeViewPartHost::Destroy() {
  // This guard keeps the destructor from running the destruction steps a second time after a test
  // called Destroy itself.
  if (m_destroyed) return;
  m_destroyed = true;
  m_part->Step(TPartStep::DestroyFirst);
  m_part->Step(TPartStep::DestroySettingsReleased);
}

bool TFakeViewPartHost::CloseQuery() {
  if (IsRunning()) {
    // During any run the close is refused. For each of these three kinds that runs, the part is
    // offered a stop with no stopping callback.
    for (TRunKind kind : {rkBuild, rkScript, rkFormEvent})
      if (IsRunning(kind)) m_part->OfferStopForClose(kind, nullptr);
    return false;
  }
  return m_part->CloseQuery();
}

QWidget* TFakeViewPartHost::ViewPanel(int mode) {
  // The window's panels, by the names it gives them.
  const TViewSpec* view = ViewSpecOf(mode);
  if (!view) return nullptr;
  // Panels are made on first request and kept per mode, as children of the window widget.
  QWidget*& panel = m_panels[mode];
  if (!panel) {
    panel = new QWidget(&m_window);
    panel->setObjectName(view->Panel);
    panel->setGeometry(0, 0, 800, 600);
  }
  return panel;
}

void TFakeViewPartHost::SetViewMode(int mode) {
  m_part->ViewChanging();
  // A mode out of range still calls ViewChanging and UpdateActions but leaves ViewMode and the
  // ticks as they were. For example, mode 2 gives ViewMode() 3.
  if (mode >= vmFlash && mode < vmModeCount) {
    m_mode = static_cast<uint8_t>(mode + 1);
    for (const TViewSpec& v : ViewSpecs()) SetTicked(v.Action, v.Mode == mode);
    m_part->ViewShown(mode);
  }
  UpdateActions();
}

QAction* TFakeViewPartHost::Action(TActionId id) { return m_actions.at(id); }

void TFakeViewPartHost::SetHandler(TActionId id, std::function<void()> handler) { m_handlers[id] = std::move(handler); }

bool TFakeViewPartHost::Execute(TActionId id) {
  QAction* a = Action(id);
  if (!a->isEnabled()) return false;
  a->trigger();
  return true;
}

void TFakeViewPartHost::EnableAction(TActionId id, bool enabled) {
  // An action without a handler stays disabled whatever the part asks.
  Action(id)->setEnabled(enabled && m_handlers.count(id) > 0);
}

void TFakeViewPartHost::UpdateActions() {
  for (auto& [id, a] : m_actions) a->setEnabled(m_handlers.count(id) > 0);
  m_part->UpdateActions();
  // The job rule comes last, so no part's rule can enable an action whose needs a running job
  // holds.
  for (auto& [id, a] : m_actions)
    if (!m_jobs.Free(ActionNeeds(id))) a->setEnabled(false);
}

void TFakeViewPartHost::BeginRun(TRunKind kind) {
  m_jobs.Begin(kind);
  // Enabling is recomputed before JobsChanged, so the part sees the actions as the new set of jobs
  // leaves them.
  UpdateActions();
  m_part->JobsChanged();
}

void TFakeViewPartHost::EndRun(TRunKind kind) {
  m_jobs.End(kind);
  UpdateActions();
  m_part->JobsChanged();
}
