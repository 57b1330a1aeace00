/*
 * The application object's exception handling and signal hookup. notify wraps each event delivery
 * in ComGuard, so an exception that escapes a handler reaches HandleException. HandleException
 * describes the receiver and event, appends a report block to the log file in the current folder
 * and shows the failure in a message box, and then the loop goes on. notify also gives widgets
 * without a tooltip duration of their own the program's hint pause, and lifts a modal window into
 * the stay-on-top layer while such a window is visible. HandleTermination hands termination
 * signals, read from a pipe by a socket notifier, to a callback on the event loop.
 */
#include "TF_Application.h"

#include <cxxabi.h>

#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QMetaEnum>
#include <QPointer>
#include <QSocketNotifier>
#include <QWindow>
#include <QWidget>
#include <cstdlib>
#include <typeinfo>
#include <vector>

#include "FileUtil.h"
#include "Signals.h"
#include "TF_Dialogs.h"

namespace {

std::string Demangle(const char* name) {
  // A null name means no type could be found; the report then says "unknown exception".
  if (!name) return "unknown exception";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // If demangling fails, the raw name is kept. The buffer from __cxa_demangle is malloc'd, so free
  // releases it, and free(nullptr) does nothing.
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

std::string DescribeTarget(QObject* receiver, QEvent* event) {
  std::string where;
  if (event) {
    const QMetaEnum types = QMetaEnum::fromType<QEvent::Type>();
    const char* key = types.valueToKey(event->type());
    where = std::string("event ") + (key ? key : "User") + " (" + std::to_string(static_cast<int>(event->type())) + ")";
  }
  if (receiver) {
    if (!where.empty()) where += " to ";
    where += receiver->metaObject()->className();
    // The object name is added in quotes only when one is set.
    if (!receiver->objectName().isEmpty()) where += " \"" + receiver->objectName().toStdString() + "\"";
  }
  return where;
}

}  // namespace

void CurrentExceptionText(std::string& typeName, std::string& message) {
  try {
    // Rethrowing the exception in flight is how it is inspected, so this must run inside a catch
    // block; with none in flight, throw; calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    typeName = Demangle(typeid(e).name());
    message = e.what();
  } catch (...) {
    // For an exception that is not a std::exception, the type comes from the ABI, for example
    // "int" for throw 42, and the message stays empty.
    const std::type_info* t = abi::__cxa_current_exception_type();
    typeName = Demangle(t ? t->name() : nullptr);
    message.clear();
  }
}

std::string ExceptionReport(const std::string& typeName, const std::string& message,
                            const std::string& where) {
  // Each block opens with a separator line and a time stamp, so blocks appended one after another
  // stay apart.
  std::string r = "--------------------------------------------------------------------------------\n";
  r += QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss").toStdString();
  r += "  " + QCoreApplication::applicationName().toStdString();
  r += " V" + QCoreApplication::applicationVersion().toStdString();
  r += " (process " + std::to_string(QCoreApplication::applicationPid()) + ")\n";
  r += "Exception class: " + typeName + "\n";
  r += "Message: " + message + "\n";
  if (!where.empty()) r += "Raised in: " + where + "\n";
  return r;
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

namespace {

// A window that stays on top (the build window) would hide a question that its program
// asks while it is up, and the question blocks everything else: a modal window shown then
// joins that layer, where the window mapped last lies above.
void LiftModalAboveTopmost(QWidget* w) {
  // Only shown top-level modal windows that have a native handle are considered, and one already
  // on top is left as it is.
  if (!w->isWindow() || w->windowModality() == Qt::NonModal || !w->windowHandle()) return;
  QWindow* handle = w->windowHandle();
  if (handle->flags() & Qt::WindowStaysOnTopHint) return;
  // One other visible window that stays on top is enough to set the flag.
  for (QWidget* other : QApplication::topLevelWidgets())
    if (other != w && other->isVisible() && (other->windowFlags() & Qt::WindowStaysOnTopHint)) {
      handle->setFlags(handle->flags() | Qt::WindowStaysOnTopHint);
      return;
    }
}

}  // namespace

bool TApplication::notify(QObject* receiver, QEvent* event) {
  return ComGuard(
      "notify", false,
      [&] {
        // A widget takes m_hintHidePause only when its own toolTipDuration is still negative and a
        // pause of 0 or more was set, so a duration the widget chose itself is kept.
        if (event->type() == QEvent::ToolTip && m_hintHidePause >= 0 && receiver->isWidgetType()) {
          auto* w = static_cast<QWidget*>(receiver);
          if (w->toolTipDuration() < 0) w->setToolTipDuration(m_hintHidePause);
        }
        if (event->type() == QEvent::Show && receiver->isWidgetType()) LiftModalAboveTopmost(static_cast<QWidget*>(receiver));
        // When the delivery throws, ComGuard answers false for the event.
        return QApplication::notify(receiver, event);
      },
      [&](const char*, const char*) { HandleException(receiver, event); });
}

void TApplication::HandleException(QObject* receiver, QEvent* event) {
  Report(DescribeTarget(receiver, event));
}

void TApplication::HandleException(const char* where) { Report(where ? where : ""); }

TComFaultReport AppFaultReport() {
  return [](const char* where, const char*) {
    if (auto* app = qobject_cast<TApplication*>(QCoreApplication::instance())) app->HandleException(where);
  };
}

void TApplication::Report(const std::string& where) {
  std::string typeName, message;
  CurrentExceptionText(typeName, message);
  ++m_exceptions;
  const std::string report = ExceptionReport(typeName, message, where);
  // The report is written before the box is shown, and the box says whether that worked.
  const bool written = AppendToFile(ExceptionLogName, report);
  // A second failure while the first is still on screen goes to the report only.
  if (m_showingError) return;
  // The box runs events of its own, so a failure in them comes back into Report; this flag sends
  // that failure to the file only.
  m_showingError = true;
  // The message is shown, or the type name when the message is empty, as for a thrown int.
  std::string text = message.empty() ? typeName : message;
  text += "\n\nException class: " + typeName;
  const std::string path = QDir::current().absoluteFilePath(ExceptionLogName).toStdString();
  text += written ? "\nA report was appended to " + path + "." : "\nThe report could not be written to " + path + ".";
  // A failure of the message itself is dropped: this is the last stop.
  ComCall("MessageDlg", [&] { MessageDlg(activeWindow(), text, mtError, mbOK, "Tarvo Flash - unexpected error"); });
  m_showingError = false;
}

void CloseOtherWindows(const QWidget* keep) {
  // A window may take others with it as it closes: each is looked at when its turn comes.
  std::vector<QPointer<QWidget>> windows;
  // Windows are copied into QPointers first, because closing one can delete another. A deleted
  // window's pointer turns null and is skipped.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != keep) windows.emplace_back(w);
  for (const QPointer<QWidget>& w : windows)
    if (w && w->isVisible()) w->close();
}

void TApplication::CatchTerminationSignals() { TerminationSignalPipe(); }

void TApplication::HandleTermination(std::function<void()> onTerminate) {
  m_onTerminate = std::move(onTerminate);
  // An empty callback restores the default handling of the signals.
  if (!m_onTerminate) {
    DefaultTerminationSignals();
    return;
  }
  const int signalPipe = TerminationSignalPipe();
  // Without a pipe, no notifier is made. The notifier is made only once; later calls just replace
  // m_onTerminate, which its one connection calls at each activation.
  if (signalPipe < 0 || m_signalNotifier) return;
  m_signalNotifier = new QSocketNotifier(signalPipe, QSocketNotifier::Read, this);
  connect(m_signalNotifier, &QSocketNotifier::activated, this, [this] {
    // The pipe is drained before the callback runs, so the same signals do not wake the notifier
    // again.
    DrainTerminationSignalPipe();
    if (m_onTerminate) m_onTerminate();
  });
}
