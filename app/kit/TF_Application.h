// The program's application object. An exception that escapes an event handler does
// not end the program: it is reported to the user and appended to a crash report file
// in the current folder, and the event loop goes on.
#pragma once

#include <QApplication>
#include <exception>
#include <functional>
#include <string>

#include "ComGuard.h"

class QSocketNotifier;

class TApplication : public QApplication {
  Q_OBJECT

 public:
  static constexpr const char* ExceptionLogName = "filename.log";

  TApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;

  // How long a hint stays up, in milliseconds.
  void SetHintHidePause(int ms) { m_hintHidePause = ms; }
  int HintHidePause() const { return m_hintHidePause; }

  // Reports the exception in flight (call from a catch block). Receiver and event say
  // where it escaped and may be null.
  void HandleException(QObject* receiver, QEvent* event);
  // The same for a failure at a COM-style boundary; Where names the method or call.
  void HandleException(const char* where);

  int ExceptionCount() const { return m_exceptions; }

  // Catches SIGTERM, SIGINT and SIGHUP from now on; one that comes before
  // HandleTermination is kept and handled then. Call first thing in main.
  static void CatchTerminationSignals();
  // SIGTERM, SIGINT and SIGHUP run this on the event loop (a session that ends, kill,
  // Ctrl+C in a terminal), so the program closes the way a user closes it.
  void HandleTermination(std::function<void()> onTerminate);

 private:
  void Report(const std::string& where);

  int m_hintHidePause = -1;
  int m_exceptions = 0;
  bool m_showingError = false;
  std::function<void()> m_onTerminate;
  QSocketNotifier* m_signalNotifier = nullptr;
};

// Closes every window of the program on screen but keep: what the main window leaves
// when it closes (the build window, script forms, modeless dialogs).
void CloseOtherWindows(const QWidget* keep);

// The report for ComGuard and ComCall in the program's windows: what escaped is told
// as an escaped event would be (does nothing without the program's application object).
TComFaultReport AppFaultReport();

// The name and message of the exception in flight (call from a catch block).
void CurrentExceptionText(std::string& typeName, std::string& message);

// One report block as it is appended to the log file.
std::string ExceptionReport(const std::string& typeName, const std::string& message,
                            const std::string& where);
