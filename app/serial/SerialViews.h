// The one serial port under the data terminal and the bit oscilloscope. The port is read
// on the user-interface thread when its descriptor turns readable; while no view reads
// (closed, or the oscilloscope frozen) nothing watches it, so unread input costs nothing.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "uTermPort.h"

class QByteArray;
class QSocketNotifier;
class QTimer;
class ISerialPort;
class TScopePanel;
class TTerminalPanel;

// What the status bar says while the terminal's port is open.
inline constexpr const char* kTerminalTypingText =
    "What you type in the memo will be written to the serial port, except cursor movements.";

class TSerialViews : public QObject {
  Q_OBJECT

 public:
  // What the window lends: its status log, its status bar, and the stored port settings.
  struct THost {
    std::function<void(std::string_view text, int32_t color)> AddStatusText;
    std::function<void(std::string_view text, int panel)> SetStatusText;
    std::function<TTermPortIndices()> PortIndices;
    // Whether a running flash holds this program's ports; may be empty: no flash.
    std::function<bool()> FlashHoldsPort;
    // The display name of the flash driver that holds this program's ports; may be empty.
    std::function<std::string()> FlashDriverName;
  };
  enum class TReader { None, Terminal, Scope };

  TSerialViews(THost host, TTerminalPanel* terminal, TScopePanel* scope,
               std::unique_ptr<ISerialPort> port, QObject* parent = nullptr);
  ~TSerialViews() override;

  // Close, set up from the stored settings and open for one view. A port that cannot be
  // opened, or a stored setting that means nothing here, gives one red line; the view
  // stays usable without a port. A port that the running flash holds is waited for: the
  // log and the status bar say so, and FlashEnded opens it.
  bool OpenTerminal();
  bool OpenScope();
  void ClosePort();
  // The running flash has given its ports back: the view that waits opens its port.
  void FlashEnded();
  TReader Waiting() const { return m_waiting; }

  bool IsOpen() const;
  // While a view reads: when the stored settings name another port or format than the
  // open one, the port is closed and opened again with them, and the log says so.
  void FollowSettings();
  TReader Reader() const { return m_reader; }
  ISerialPort& Port() { return *m_port; }

 private:
  bool Open(TReader view);
  void WaitForFlash(TReader view, const std::string& name);
  void Attach(TReader reader);
  void Readable();
  void Typed(const QByteArray& bytes);
  void Deliver(std::string_view bytes);
  void ReceiveScope(std::string_view bytes);
  void Report(const std::string& text);  // a red line of its own
  void Lost(const std::string& why);

  THost m_host;
  TTerminalPanel* m_terminal;
  TScopePanel* m_scope;
  std::unique_ptr<ISerialPort> m_port;
  std::unique_ptr<QSocketNotifier> m_notifier;
  std::unique_ptr<QTimer> m_poll;  // for a port without a descriptor
  TReader m_view = TReader::None;
  TReader m_reader = TReader::None;
  TReader m_waiting = TReader::None;  // the view whose port the running flash holds
  TTermPortChoice m_opened;  // what the open port was opened with
};
