#include "TF_ScriptView_testutil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeySequence>

#include <fstream>
#include <sstream>

TFakeScriptHost::TFakeScriptHost(TScriptViewSeams seams) {
  m_window.resize(800, 600);
  m_panel = new QWidget(&m_window);
  m_panel->setObjectName("pnlScrVelkor");
  m_panel->setGeometry(0, 0, 800, 600);
  for (int i = 0; i < acActionCount; ++i) {
    const auto id = static_cast<TActionId>(i);
    const TActionSpec& spec = ActionSpec(id);
    auto* a = new QAction(QString::fromUtf8(spec.Caption), &m_window);
    a->setObjectName(spec.Name);
    if (*spec.Shortcut) a->setShortcut(QKeySequence(QString::fromUtf8(spec.Shortcut)));
    a->setEnabled(false);
    QObject::connect(a, &QAction::triggered, &m_window, [this, id] {
      if (auto it = m_handlers.find(id); it != m_handlers.end()) it->second();
    });
    m_actions[id] = a;
  }
  if (CreateIniFile(m_ini.Put()) != S_OK) m_ini = nullptr;
  if (m_ini) RegisterValues(m_ini.Get(), {{msLastBubble, ivtString, "SCRVELKOR", "LastBubble", ""}});
  m_part = NewScriptViewPartWith(std::move(seams));
  m_part->Build(*this);
  m_part->Step(TPartStep::CreateObjects);
  m_part->Step(TPartStep::LoadSettings);
  m_part->Step(TPartStep::SettingsLoaded);
  UpdateActions();
}

TFakeScriptHost::~TFakeScriptHost() { Destroy(); }

void TFakeScriptHost::SaveSettings() { m_part->Step(TPartStep::SaveSettings); }

void TFakeScriptHost::Destroy() {
  if (m_destroyed) return;
  m_destroyed = true;
  m_part->Step(TPartStep::DestroyFirst);
  m_part->Step(TPartStep::DestroySettingsReleased);
}

bool TFakeScriptHost::CloseQuery() {
  // As the window does: during a run the part may offer to stop it, and the window
  // stays open for now.
  if (IsRunning()) {
    m_part->OfferStopForClose(rkScript);
    return false;
  }
  return m_part->CloseQuery();
}

QWidget* TFakeScriptHost::ViewPanel(int mode) { return mode == vmScript ? m_panel : nullptr; }

QAction* TFakeScriptHost::Action(TActionId id) { return m_actions.at(id); }

void TFakeScriptHost::SetHandler(TActionId id, std::function<void()> handler) { m_handlers[id] = std::move(handler); }

bool TFakeScriptHost::Execute(TActionId id) {
  QAction* a = Action(id);
  if (!a->isEnabled()) return false;
  a->trigger();
  return true;
}

void TFakeScriptHost::EnableAction(TActionId id, bool enabled) {
  Action(id)->setEnabled(enabled && m_handlers.count(id) > 0);
}

void TFakeScriptHost::UpdateActions() {
  for (auto& [id, a] : m_actions) a->setEnabled(m_handlers.count(id) > 0);
  m_part->UpdateActions();
  if (IsRunning())
    for (TActionId id : {acScrExec, acScrLoadBubble}) EnableAction(id, false);
}

void TFakeScriptHost::BeginRun(TRunKind kind) {
  ++m_runs[kind];
  UpdateActions();
}

void TFakeScriptHost::EndRun(TRunKind kind) {
  --m_runs[kind];
  UpdateActions();
}

// ---------------------------------------------------------------------------------------

void TFakeBubble::SetScriptText(std::u16string_view text) {
  m_s->Calls.push_back("SetScriptText");
  if (text == m_s->Script) return;
  m_s->Script = text;
  m_s->Modified = true;
}

void TFakeBubble::SetUiText(std::u16string_view text) {
  m_s->Calls.push_back("SetUiText");
  if (text == m_s->Ui) return;
  m_s->Ui = text;
  m_s->Modified = true;
}

std::string FakeBubbleFile(const std::string& script, const std::string& ui) { return script + '\0' + ui; }

HRESULT TFakeBubble::LoadFromFile(const std::string& file) {
  m_s->Calls.push_back("LoadFromFile " + file);
  std::ifstream in(file, std::ios::binary);
  if (!in) return E_INVALIDARG;
  m_s->FileName = file;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  const size_t nul = all.find('\0');
  if (nul == std::string::npos) return E_FAIL;
  m_s->Script = QString::fromStdString(all.substr(0, nul)).toStdU16String();
  m_s->Ui = QString::fromStdString(all.substr(nul + 1)).toStdU16String();
  return S_OK;
}

HRESULT TFakeBubble::SaveToFile(const std::string& file) {
  m_s->Calls.push_back("SaveToFile " + file);
  if (m_s->SaveResult != S_OK) return m_s->SaveResult;
  std::ofstream out(file, std::ios::binary);
  if (!out) return E_ACCESSDENIED;
  m_s->FileName = file;
  out << FakeBubbleFile(QString::fromStdU16String(m_s->Script).toStdString(),
                        QString::fromStdU16String(m_s->Ui).toStdString());
  return S_OK;
}

HRESULT TFakeBubble::Compile() {
  m_s->Calls.push_back("Compile");
  return m_s->CompileResult;
}

HRESULT TFakeBubble::Execute() {
  m_s->Calls.push_back("Execute");
  if (m_s->Host) m_s->RunningDuringExecute = m_s->Host->IsRunning(rkScript);
  m_running = true;
  if (m_s->DuringExecute) m_s->DuringExecute();
  QElapsedTimer running;
  running.start();
  while (m_s->RunUntilStopped && !m_s->StopRequested) {
    if (running.elapsed() > kStopBoundMs) {
      ADD_FAILURE() << "the fake run waited " << kStopBoundMs << " ms for a stop that never came";
      break;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  m_running = false;
  return S_OK;
}

void TFakeBubble::RequestStop() {
  m_s->Calls.push_back("RequestStop");
  m_s->StopRequested = true;
}
