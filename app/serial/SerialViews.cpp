/*
 * Owns the one serial port shared by the terminal view and the oscilloscope view. Open closes any
 * earlier session, resolves port and format from the host's stored indices, opens the port, then
 * watches it with a read notifier, or with a poll timer when the port has no descriptor. Readable
 * drains the port in bounded chunks and Deliver routes the bytes by m_reader, which differs from
 * m_view when a frozen scope sets it to None while the port stays open. Typed keys go back to the
 * port, and any read or write failure goes through Lost, which closes everything and logs one red
 * line. A port that a running flash holds is remembered in m_waiting so FlashEnded can retry it.
 */
#include "SerialViews.h"

#include <QAction>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>

#include "ScopeView.h"
#include "PortNames.h"
#include "SerialPort.h"
#include "TF_Colors.h"
#include "uKLTPorts.h"
#include "TtyView.h"

namespace {
// One activation reads at most this much, so a flood cannot starve the window; the
// notifier fires again at once for the rest.
constexpr size_t kReadChunk = 4096;
// The most that one Readable call takes: sixteen chunks of kReadChunk, after which the loop stops
// even if the port still has data.
constexpr size_t kReadPerWake = 64 * 1024;
// Interval of the timer used instead of a notifier; Attach only runs it while a view reads.
constexpr int kPollMs = 20;
}  // namespace

TSerialViews::TSerialViews(THost host, TTerminalPanel* terminal, TScopePanel* scope,
                           std::unique_ptr<ISerialPort> port, QObject* parent)
    : QObject(parent), m_host(std::move(host)), m_terminal(terminal), m_scope(scope), m_port(std::move(port)) {
  // Every typed key reaches Typed, which drops it unless the terminal view has the port open.
  connect(m_terminal->Terminal(), &TTtyView::Typed, this, &TSerialViews::Typed);
  connect(m_scope, &TScopePanel::FreezeChanged, this, [this](bool frozen) {
    // Freezing detaches the reader without closing the port, so input waits at the port; thawing
    // attaches again. Nothing happens unless the scope is the open view.
    if (m_view == TReader::Scope && IsOpen()) Attach(frozen ? TReader::None : TReader::Scope);
  });
}

// Going through ClosePort deletes the notifier before the port closes the descriptor it watches.
TSerialViews::~TSerialViews() { ClosePort(); }

bool TSerialViews::IsOpen() const { return m_port->IsOpen(); }

bool TSerialViews::OpenTerminal() {
  if (!Open(TReader::Terminal)) return false;
  m_terminal->Terminal()->setFocus();
  return true;
}

// Retries the open for the view that WaitForFlash remembered; if ClosePort ran in the meantime,
// m_waiting is None and nothing opens.
void TSerialViews::FlashEnded() {
  const TReader view = m_waiting;
  if (view == TReader::None) return;
  // A failed retry leaves its own red line, or a new wait, instead of the success message below.
  if (!(view == TReader::Terminal ? OpenTerminal() : OpenScope())) return;
  // The flash's last words may not end their line.
  m_host.AddStatusText("\r\nThe flash has ended: " + PortChoiceItem(m_opened.Name) + " is open.\r\n", clBlack);
  // Replaces the waiting text in panel 1: the typing hint for the terminal, an empty text for the
  // scope.
  m_host.SetStatusText(view == TReader::Terminal ? kTerminalTypingText : "", 1);
}

// The port stays closed and no red line is written; Open still returns false to its caller.
void TSerialViews::WaitForFlash(TReader view, const std::string& name) {
  m_waiting = view;
  const std::string port = PortChoiceItem(name);
  m_host.AddStatusText("The flash that is running uses " + port + ": the " +
                           (view == TReader::Terminal ? "terminal" : "oscilloscope") +
                           " opens it when the flash has ended.\r\n",
                       clBlue);
  m_host.SetStatusText("Waiting for the flash to end: then " + port + " opens.", 1);
}

bool TSerialViews::OpenScope() {
  // Opening the view always reads, so a Freeze left ticked from an earlier visit is undone.
  m_scope->SetFrozen(false);
  return Open(TReader::Scope);
}

bool TSerialViews::Open(TReader view) {
  // Tearing down first means a failed open leaves the port closed and all three reader states at
  // None.
  ClosePort();
  const TTermPortChoice choice = TermPortFromIndices(m_host.PortIndices());
  // A stored index that maps to nothing yields an error text, and the port is not touched.
  if (!choice.Error.empty()) {
    Report(choice.Error);
    return false;
  }
  try {
    m_port->Open(choice.Name, choice.Format);
  } catch (const ESerialError& e) {
    // The host callbacks may be empty, so each is tested before it is called. Only a running flash
    // plus an error that TermPortHeldHere accepts for this name makes the view wait.
    if (m_host.FlashHoldsPort && m_host.FlashHoldsPort() && TermPortHeldHere(e, choice.Name))
      WaitForFlash(view, choice.Name);
    else
      Report(TermPortOpenErrorText(e, choice.Name, m_host.FlashDriverName ? m_host.FlashDriverName() : ""));
    return false;
  } catch (const std::exception& e) {
    Report(e.what());
    return false;
  }
  // These are set only after a successful open; FollowSettings compares later settings against
  // m_opened.
  m_view = view;
  m_opened = choice;
  const int fd = m_port->WaitHandle();
  // A negative handle means nothing to watch, so a timer polls instead; Attach then enables or
  // starts whichever one exists.
  if (fd >= 0) {
    m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &TSerialViews::Readable);
  } else {
    m_poll = std::make_unique<QTimer>();
    m_poll->setInterval(kPollMs);
    connect(m_poll.get(), &QTimer::timeout, this, &TSerialViews::Readable);
  }
  Attach(view);
  return true;
}

void TSerialViews::FollowSettings() {
  if (m_view == TReader::None || !IsOpen()) return;
  const TTermPortChoice now = TermPortFromIndices(m_host.PortIndices());
  // Nothing happens while the stored choice resolves to the same name and format. A choice that
  // now has an error still goes on to reopen, where Open reports it and the port ends closed.
  if (now.Error.empty() && SamePortName(now.Name, m_opened.Name) && now.Format == m_opened.Format) return;
  const TReader view = m_view;
  // Read before Open, which resets m_reader; a frozen scope is reopened and then detached again,
  // so it stays frozen.
  const bool frozen = m_reader == TReader::None;
  const std::string was = PortChoiceItem(m_opened.Name);
  m_host.AddStatusText(SamePortName(now.Name, m_opened.Name)
                           ? "\r\nThe port settings changed: " + was + " opens again with them.\r\n"
                           : "\r\nThe port settings changed: " + was + " is closed, " + PortChoiceItem(now.Name) +
                                 " opens.\r\n",
                       clBlack);
  if (Open(view) && frozen) Attach(TReader::None);
}

void TSerialViews::Attach(TReader reader) {
  // m_reader alone decides where Readable's bytes go. None disables the notifier or stops the
  // timer, so unread input wakes nothing, while the port stays open.
  m_reader = reader;
  const bool on = reader != TReader::None;
  if (m_notifier) m_notifier->setEnabled(on);
  if (m_poll) on ? m_poll->start() : m_poll->stop();
}

void TSerialViews::ClosePort() {
  // The notifier goes before the descriptor it watches.
  m_notifier.reset();
  // Clearing m_waiting too drops any pending flash wait, so a view left during a flash opens
  // nothing at FlashEnded.
  m_poll.reset();
  m_reader = TReader::None;
  m_view = TReader::None;
  m_waiting = TReader::None;
  m_port->Close();
}

void TSerialViews::Readable() {
  // A wake-up that arrives after a detach or a close returns before reading.
  if (m_reader == TReader::None || !IsOpen()) return;
  std::string got;
  size_t have = 0;  // of got, what the port really gave; the rest is room for the next read
  std::string failure;
  try {
    // Each pass grows the buffer by one chunk and reads into the new room; a short read ends the
    // loop. If the port hands out all it has, 9000 waiting bytes read as 4096, 4096, 808, and an
    // exact multiple of 4096 takes one more read that returns 0.
    while (have < kReadPerWake) {
      got.resize(have + kReadChunk);
      const size_t n = m_port->Read(got.data() + have, kReadChunk);
      have += n;
      if (n < kReadChunk) break;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Cuts the spare room, keeping the bytes read before any exception so they are delivered before
  // Lost closes the port.
  got.resize(have);
  Deliver(got);
  // After Lost the port is closed, so line errors are not fetched.
  if (!failure.empty()) {
    Lost(failure);
    return;
  }
  // Line errors (overrun, parity, framing, break) as the error mask, as they came.
  if (const uint32_t errors = m_port->TakeLineErrors())
    m_host.AddStatusText("E" + std::to_string(errors), clRed);
}

void TSerialViews::Deliver(std::string_view bytes) {
  // Empty reads deliver nothing, so neither view reacts to a wake-up that brought no bytes.
  if (bytes.empty()) return;
  if (m_reader == TReader::Terminal)
    m_terminal->Received(bytes);
  else if (m_reader == TReader::Scope)
    ReceiveScope(bytes);
}

void TSerialViews::ReceiveScope(std::string_view bytes) {
  TScopeModel& model = m_scope->Model();
  std::string echo;
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (model.AddByte(b)) echo += "\r\n";  // each pass over the ring starts a log line
    echo += ScopeByteText(b);
  }
  m_host.AddStatusText(echo, clBlack);
  // bytes is never empty here because Deliver filters empty input; the status shows only the last
  // byte of the batch.
  m_host.SetStatusText(ScopeByteStatus(static_cast<uint8_t>(bytes.back())), 0);
  // The whole batch goes to the log as one black entry before the box repaints.
  m_scope->PaintBox()->repaint();
}

void TSerialViews::Typed(const QByteArray& bytes) {
  // Checks m_view rather than m_reader, since only the terminal view writes.
  if (m_view != TReader::Terminal || !IsOpen()) return;
  try {
    m_port->Write(bytes.constData(), static_cast<size_t>(bytes.size()));
  } catch (const std::exception& e) {
    Lost(e.what());
  }
}

void TSerialViews::Report(const std::string& text) {
  // The views' actions begin a line before they open; the message ends it, so that what
  // a running flash logs next does not run on behind it.
  m_host.AddStatusText(text + "\r\n", clRed);
}

void TSerialViews::Lost(const std::string& why) {
  // The name is taken before ClosePort; the leading line break ends any echo line that was
  // running, such as the scope's.
  std::string name = m_port->Name();
  ClosePort();
  Report("\r\n" + why + " The port " + name + " is closed.");
}
