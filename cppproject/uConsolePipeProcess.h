// Runs one child process with its output and errors caught on one pipe, hands the text
// over chunk by chunk on the calling thread, keeps the caller alive while it waits and
// gives up after a time-out.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint32_t kStillActive = 259;
inline constexpr int kEnvironmentTextSize = 40960;
inline constexpr int kStopGraceMs = 500;

class TPipedExecute {
 public:
  TPipedExecute();
  TPipedExecute(const TPipedExecute&) = delete;
  TPipedExecute& operator=(const TPipedExecute&) = delete;
  // A child still running (left by an error from a callback, or started without
  // waiting) is ended with its process group and reaped.
  ~TPipedExecute();

  // Called on the thread that called Run, never on the reader thread.
  std::function<void(const std::string& text, int32_t colour)> OnOutput;
  std::function<void(TPipedExecute& runner)> OnIdle;
  int32_t PollStep = 100;  // ms
  uint32_t ExitCode = 0;
  // The reader runs at the lowest scheduling priority (make all sets it).
  bool LowestPriority = false;
  // The child's working folder; empty: ours. Set for the child alone.
  std::string WorkDir;

  // NAME=VALUE texts separated by NULs; empty: the child inherits our environment.
  // A text that does not fit the 40,960-byte block is refused (false, nothing changed).
  bool SetEnvironmentText(std::string_view text);

  // Starts Argv (never a command text) and, with Wait, waits in PollStep steps until it
  // ends or TimeoutMs has passed, handing its output to OnOutput after every step and
  // calling OnIdle after every step but the first. A negative TimeoutMs gives up after
  // the first step. A child that outlives the time-out is reported in red, ExitCode is
  // 259 and its process group is ended. False when the child cannot be started;
  // StartError then holds the reason (an errno value).
  bool Run(const std::vector<std::string>& argv, bool wait, int32_t timeoutMs);
  int StartError() const { return m_startError; }

  // Asks a waiting Run (from OnIdle, or any thread) to end its child's process group now:
  // SIGTERM, and SIGKILL for what is left after kStopGraceMs. Run then returns with
  // Stopped() true and ExitCode the child's status (128 + the signal).
  void Stop();
  bool Stopped() const { return m_stopped; }

  // Wait steps of the last run that ended in OnIdle, and the CPU time its reader
  // thread used (for the figures of the benchmark).
  int64_t WaitSteps() const { return m_steps; }
  double ReaderCpuSeconds() const;

 private:
  struct Impl;
  Impl* m_impl;
  std::array<char, kEnvironmentTextSize> m_environmentText{};
  int m_startError = 0;
  int64_t m_steps = 0;
  bool m_stopped = false;
};

// Drops the NUL bytes of a chunk: they would cut the text it is handed on as.
std::string StripNuls(std::string_view chunk);
