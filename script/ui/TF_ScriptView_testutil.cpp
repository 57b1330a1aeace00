/*
 * Gives TFakeBubble its behaviour. Each method first appends its name (and the path, for file
 * calls) to the shared TState's Calls, so a test can read the order of requests even after the
 * view has dropped the bubble. Texts live in TState, and files hold the UTF-8 script, one NUL
 * byte, then the UTF-8 markup, as FakeBubbleFile builds them. Execute raises the running flag and
 * runs the test's DuringExecute hook. It may then pump events until RequestStop sets
 * StopRequested.
 */
#include "TF_ScriptView_testutil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <fstream>
#include <sstream>

void TFakeBubble::SetScriptText(std::u16string_view text) {
  m_s->Calls.push_back("SetScriptText");
  // Writing an unchanged text leaves Modified as it was, so a view that writes back the same text
  // does not mark the bubble dirty.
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
  // With no NUL there is no split between script and markup, so the load is refused even though
  // FileName was already taken.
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
  // Read before m_running is set, so the test sees what the host reported as the run began.
  if (m_s->Host) m_s->RunningDuringExecute = m_s->Host->IsRunning(rkScript);
  m_running = true;
  if (m_s->DuringExecute) m_s->DuringExecute();
  QElapsedTimer running;
  running.start();
  // With RunUntilStopped, events keep flowing so a stop from a timer or click can arrive; past
  // kStopBoundMs the test fails and the run returns instead of hanging.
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
