// The program's application object. An exception that escapes an event handler does
// not end the program: it is reported to the user and appended to a crash report file
// in the current folder, and the event loop goes on.
#pragma once

#include <QApplication>
#include <exception>
#include <string>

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

  int ExceptionCount() const { return m_exceptions; }

 private:
  int m_hintHidePause = -1;
  int m_exceptions = 0;
  bool m_showingError = false;
};

// The name and message of the exception in flight (call from a catch block).
void CurrentExceptionText(std::string& typeName, std::string& message);

// One report block as it is appended to the log file.
std::string ExceptionReport(const std::string& typeName, const std::string& message,
                            const std::string& where);

// Appends text to the file in one write; false when it cannot be written.
bool AppendToFile(const std::string& fileName, const std::string& text);
