/*
 * Helpers for the C/C++ view tests: the status log's runs read as one text or searched by colour,
 * and a watch that polls every 5 ms for the active pop-up menu until one appears or timeoutMs
 * passes.
 */
#include "TF_FormMain_Cpp_testutil.h"

#include <QApplication>
#include <QElapsedTimer>

#include "TF_StatusLog.h"

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string LogOf(const TFormMain& form) {
  std::string all;
  // Runs are joined with no separator, so text split across runs matches here but not in LoggedIn.
  for (const TLogRun& r : Child<TStatusLog>(form, "memoStatus")->Runs()) all += r.Text;
  return all;
}

bool LoggedIn(const TFormMain& form, const std::string& text, int32_t colour) {
  for (const TLogRun& r : Child<TStatusLog>(form, "memoStatus")->Runs())
    if (r.Color == colour && Contains(r.Text, text)) return true;
  return false;
}

TPopupWatch::TPopupWatch(std::function<void(QMenu*)> f, int timeoutMs) : m_timer(new QTimer(qApp)) {
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  m_timer->setInterval(5);
  QObject::connect(m_timer, &QTimer::timeout, m_timer, [this, started, f = std::move(f), timeoutMs] {
    // The menu is closed before f runs, and the timer stops, so f runs at most once per watch.
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      m_timer->stop();
      Seen = true;
      menu->close();
      f(menu);
    } else if (started->elapsed() > timeoutMs) {
      m_timer->stop();
    }
  });
  m_timer->start();
}
