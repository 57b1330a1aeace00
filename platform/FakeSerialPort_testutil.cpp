/*
 * Fed input is a queue of chunks, each holding the clock time from which it can be read. Due times
 * never decrease along the queue, so readers stop at the first chunk not yet due. m_readPos counts
 * the bytes already taken from the front chunk. Only ReadFor moves the clock; Read, BytesWaiting
 * and Purge just compare due times with the current time. Line changes go through SetLine, which
 * logs them and calls OnLinesChanged.
 */
#include "FakeSerialPort_testutil.h"

#include <algorithm>
#include <cstring>

void TFakeClock::SleepMs(int64_t ms) {
  // Non-positive sleeps leave the time and OnAdvance untouched, so the clock never goes back.
  if (ms <= 0) return;
  m_now += ms;
  m_slept += ms;
  if (OnAdvance) OnAdvance(m_now);
}

void TFakeSerialPort::Feed(std::string_view bytes, int64_t afterMs) {
  if (bytes.empty()) return;
  int64_t due = m_clock.NowMs() + std::max<int64_t>(afterMs, 0);
  // Raised to the last chunk's due time: Feed("AB", 50) then Feed("C") at time 0 makes both due at
  // 50.
  if (!m_input.empty()) due = std::max(due, m_input.back().DueMs);
  m_input.push_back({due, std::string(bytes)});
}

std::string TFakeSerialPort::TakeWritten() {
  // Written is public and a test may clear it; min keeps substr from starting past its end.
  std::string s = Written.substr(std::min(m_takenUpTo, Written.size()));
  m_takenUpTo = Written.size();
  return s;
}

size_t TFakeSerialPort::PendingInput() const {
  size_t n = 0;
  for (const auto& c : m_input) n += c.Bytes.size();
  return n - m_readPos;
}

void TFakeSerialPort::CheckOpen(const char* what) const {
  if (!m_open) throw ESerialError(std::string(what) + ": the port is not open");
}

void TFakeSerialPort::Open(const std::string& name, const TSerialFormat& format) {
  // Reopening closes first, so the lines drop and CloseCount counts it.
  if (m_open) Close();
  // Thrown before the port is marked open, so IsOpen stays false and OpenCount is not raised.
  if (!OpenError.empty()) throw ESerialError(OpenError);
  m_open = true;
  m_name = name;
  m_format = format;
  ++OpenCount;
  SetDtr(true);
  SetRts(true);
}

void TFakeSerialPort::Close() {
  if (!m_open) return;
  // The lines drop while m_open is still true, because SetLine does nothing on a closed port.
  SetBreak(false);
  SetDtr(false);
  SetRts(false);
  m_open = false;
  ++CloseCount;
}

void TFakeSerialPort::SetFormat(const TSerialFormat& format) {
  CheckOpen("SetFormat");
  m_format = format;
}

size_t TFakeSerialPort::Write(const void* data, size_t n) {
  CheckOpen("Write");
  if (!WriteError.empty()) throw ESerialError(WriteError);
  std::string_view bytes(static_cast<const char*>(data), n);
  Written.append(bytes);
  // Written already holds the bytes when the peer reacts; empty writes call no peer.
  if (OnWrite && n > 0) OnWrite(*this, bytes);
  return n;
}

size_t TFakeSerialPort::BytesWaiting() {
  CheckOpen("BytesWaiting");
  int64_t now = m_clock.NowMs();
  size_t n = 0;
  for (const auto& c : m_input) {
    if (c.DueMs > now) break;
    n += c.Bytes.size();
  }
  return n > m_readPos ? n - m_readPos : 0;
}

size_t TFakeSerialPort::Read(void* buf, size_t max) {
  CheckOpen("Read");
  int64_t now = m_clock.NowMs();
  auto* out = static_cast<char*>(buf);
  size_t got = 0;
  // A chunk copied only in part keeps its rest for the next call through m_readPos.
  while (got < max && !m_input.empty() && m_input.front().DueMs <= now) {
    const std::string& b = m_input.front().Bytes;
    size_t k = std::min(max - got, b.size() - m_readPos);
    std::memcpy(out + got, b.data() + m_readPos, k);
    got += k;
    m_readPos += k;
    if (m_readPos == b.size()) {
      m_input.pop_front();
      m_readPos = 0;
    }
  }
  return got;
}

size_t TFakeSerialPort::ReadFor(void* buf, size_t n, int timeoutMs) {
  CheckOpen("ReadFor");
  auto* out = static_cast<char*>(buf);
  // A negative timeout acts as zero: one Read and no sleep.
  const int64_t deadline = m_clock.NowMs() + std::max(timeoutMs, 0);
  size_t got = Read(out, n);
  while (got < n) {
    int64_t now = m_clock.NowMs();
    if (now >= deadline) break;
    // Sleep to the next arrival or the deadline, whichever comes first.
    int64_t wake = deadline;
    if (!m_input.empty() && m_input.front().DueMs > now) wake = std::min(wake, m_input.front().DueMs);
    // At least 1 ms, so each pass of the loop moves the clock.
    m_clock.SleepMs(std::max<int64_t>(wake - now, 1));
    got += Read(out + got, n - got);
  }
  return got;
}

void TFakeSerialPort::Purge(bool input, bool /*output*/) {
  CheckOpen("Purge");
  ++PurgeCount;
  if (!input) return;
  // What has arrived is dropped; what is still on its way arrives later.
  int64_t now = m_clock.NowMs();
  while (!m_input.empty() && m_input.front().DueMs <= now) m_input.pop_front();
  m_readPos = 0;
}

bool TFakeSerialPort::SetLine(char line, bool& state, bool on) {
  if (!m_open) return false;
  // Setting a line to its current state logs nothing and calls no callback.
  if (state == on) return true;
  state = on;
  LineLog.push_back({line, on, m_clock.NowMs()});
  if (OnLinesChanged) OnLinesChanged(*this);
  return true;
}

std::optional<TModemInputs> TFakeSerialPort::ModemInputs() {
  if (!m_open || !HasModemInputs) return std::nullopt;
  return Inputs;
}
