// An in-memory port and a clock that only moves when slept on, for testing protocol
// code against a simulated peer. The peer reacts in OnWrite / OnLinesChanged and hands
// the program its replies with Feed, optionally some milliseconds later.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Clock.h"
#include "SerialPort.h"

class TFakeClock : public IClock {
 public:
  explicit TFakeClock(int64_t startMs = 0) : m_now(startMs) {}
  int64_t NowMs() override { return m_now; }
  void SleepMs(int64_t ms) override;  // moves the clock on by ms, then OnAdvance
  int64_t SleptMs() const { return m_slept; }

  // Runs after every move of the clock, with the new time.
  std::function<void(int64_t nowMs)> OnAdvance;

 private:
  int64_t m_now;
  int64_t m_slept = 0;
};

class TFakeSerialPort : public ISerialPort {
 public:
  // The clock decides when fed bytes become readable and is slept on by ReadFor.
  explicit TFakeSerialPort(IClock& clock) : m_clock(clock) {}

  // --- the peer's side
  // Bytes for the program to read, arriving afterMs from now (never before bytes fed
  // earlier: the line keeps its order).
  void Feed(std::string_view bytes, int64_t afterMs = 0);
  std::string TakeWritten();  // what the program wrote since the last take, cleared
  size_t PendingInput() const;  // fed bytes not read yet, arrived or not

  std::function<void(TFakeSerialPort& port, std::string_view written)> OnWrite;
  std::function<void(TFakeSerialPort& port)> OnLinesChanged;  // DTR, RTS or break changed

  std::string Written;         // everything written, across opens
  TModemInputs Inputs;         // what ModemInputs reports
  bool HasModemInputs = true;  // false: reads like a pseudo terminal (no inputs)
  std::string OpenError;       // when set, Open throws ESerialError with this text
  std::string WriteError;      // when set, Write throws ESerialError with this text
  uint32_t LineErrors = 0;     // handed out (and cleared) by TakeLineErrors

  struct TLineChange {
    char Line;  // 'D' DTR, 'R' RTS, 'B' break
    bool On;
    int64_t AtMs;
  };
  std::vector<TLineChange> LineLog;
  bool Dtr() const { return m_dtr; }
  bool Rts() const { return m_rts; }
  bool Break() const { return m_break; }
  int OpenCount = 0;
  int CloseCount = 0;
  int PurgeCount = 0;

  // --- the program's side
  void Open(const std::string& name, const TSerialFormat& format) override;
  void Close() override;
  bool IsOpen() const override { return m_open; }
  void SetFormat(const TSerialFormat& format) override;
  TSerialFormat Format() const override { return m_format; }
  std::string Name() const override { return m_name; }
  std::string Device() const override { return m_name; }

  size_t Write(const void* data, size_t n) override;
  size_t Read(void* buf, size_t max) override;
  size_t ReadFor(void* buf, size_t n, int timeoutMs) override;
  size_t BytesWaiting() override;
  size_t BytesToSend() override { return 0; }
  void Drain() override {}
  void Purge(bool input, bool output) override;

  bool SetDtr(bool on) override { return SetLine('D', m_dtr, on); }
  bool SetRts(bool on) override { return SetLine('R', m_rts, on); }
  bool SetBreak(bool on) override { return SetLine('B', m_break, on); }
  std::optional<TModemInputs> ModemInputs() override;
  uint32_t TakeLineErrors() override { return std::exchange(LineErrors, 0u); }

 private:
  struct TChunk {
    int64_t DueMs;
    std::string Bytes;
  };
  void CheckOpen(const char* what) const;
  bool SetLine(char line, bool& state, bool on);

  IClock& m_clock;
  std::deque<TChunk> m_input;
  size_t m_readPos = 0;  // into m_input.front()
  size_t m_takenUpTo = 0;
  bool m_open = false;
  bool m_dtr = false, m_rts = false, m_break = false;
  std::string m_name;
  TSerialFormat m_format;
};
