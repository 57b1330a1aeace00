// Helpers for tests and benchmarks that drive a running script from outside: the form
// it shows, and an action taken at the moment a condition first holds.
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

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

// The open script form, or null.
inline TXulForm* ScriptForm() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* f = qobject_cast<TXulForm*>(w); f && f->isVisible()) return f;
  return nullptr;
}

// Polls Cond every IntervalMs while any event loop runs (a script's wait pumps one too)
// and runs Then once, the first time Cond holds.
inline void When(std::function<bool()> cond, std::function<void()> then, int intervalMs = 5) {
  auto* t = new QTimer(qApp);
  t->setInterval(intervalMs);
  QObject::connect(t, &QTimer::timeout, t, [t, cond = std::move(cond), then = std::move(then)] {
    if (!cond()) return;
    t->stop();
    t->deleteLater();
    then();
  });
  t->start();
}
