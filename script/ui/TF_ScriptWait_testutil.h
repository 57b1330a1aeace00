// Helpers for tests and benchmarks that drive a running script from outside: the form
// it shows, and an action taken at the moment a condition first holds.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

#include "uXulUIProcessor.h"

// A script whose main never ends on its own; it says "Spinning" once first.
inline constexpr const char* kEndlessScript =
    "uses ScrStandard;\n"
    "function main():integer;\n"
    "begin\n"
    "  Status('Spinning'#13#10);\n"
    "  i := 0;\n"
    "  while (1) do begin i := i + 1; end;\n"
    "  result := 0;\n"
    "end;\n";

// A script whose form stays open after main: Go sets the label, Done closes the form
// from the script, Spin never ends.
inline constexpr const char* kFormScript =
    "uses ScrStandard;\n"
    "function main():integer;\n"
    "begin\n"
    "  Status('Form is up'#13#10);\n"
    "  result := 0;\n"
    "end;\n"
    "function OnGo(Name):integer;\n"
    "begin\n"
    "  SetProperty('Label1', 'Caption', 'Clicked ' + Name);\n"
    "  result := 0;\n"
    "end;\n"
    "function OnDone(Name):integer;\n"
    "begin\n"
    "  FormClose();\n"
    "  result := 0;\n"
    "end;\n"
    "function OnSpin(Name):integer;\n"
    "begin\n"
    "  i := 0;\n"
    "  while (1) do begin i := i + 1; end;\n"
    "  result := 0;\n"
    "end;\n";

inline constexpr const char* kFormMarkup =
    "<window id=\"RobotForm\" title=\"Robot\">\n"
    "  <vbox id=\"v\">\n"
    "    <label id=\"Label1\" label=\"Nothing yet\"/>\n"
    "    <button id=\"Go\" label=\"Go\" onclick=\"OnGo\"/>\n"
    "    <button id=\"Done\" label=\"Done\" onclick=\"OnDone\"/>\n"
    "    <button id=\"Spin\" label=\"Spin\" onclick=\"OnSpin\"/>\n"
    "  </vbox>\n"
    "</window>\n";

// The open script form, or null.
inline TXulForm* ScriptForm() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* f = qobject_cast<TXulForm*>(w); f && f->isVisible()) return f;
  return nullptr;
}

// Polls Cond every few milliseconds while any event loop runs (a script's wait pumps one
// too) and runs Then once, the first time Cond holds. A run that waits for Then (a stop,
// a close) would wait for good if Cond never held: after BoundMs, Overdue is told (a test
// fails there, saying what it waited for) and Then runs all the same, so that the run ends.
inline void When(std::function<bool()> cond, std::function<void()> then, std::function<void()> overdue = {},
                 int boundMs = 60000) {
  auto* t = new QTimer(qApp);
  t->setInterval(5);
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  QObject::connect(t, &QTimer::timeout, t, [t, started, boundMs, cond = std::move(cond), then = std::move(then),
                                            overdue = std::move(overdue)] {
    const bool late = !cond();
    if (late && started->elapsed() < boundMs) return;
    t->stop();
    t->deleteLater();
    if (late && overdue) overdue();
    then();
  });
  t->start();
}
