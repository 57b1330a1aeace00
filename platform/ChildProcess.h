// Child processes: started from an argument vector (never through a command text),
// with only descriptors 0-2 inherited, optionally in a process group of their own and
// in a folder of their own, waited for with a time-out, ended as a whole group.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TSpawnOptions {
  TSpawnOptions() = default;
  TSpawnOptions(std::vector<std::string> argv) : Argv(std::move(argv)) {}

  std::vector<std::string> Argv;  // Argv[0] is the program: a path, or a name looked up in PATH
  std::string WorkDir;            // empty: the caller's current folder
  // Replaces the environment when set; otherwise the child inherits ours.
  std::optional<std::vector<std::string>> Env;
  // Descriptors that become the child's 0, 1 and 2; -1 gives /dev/null.
  int StdIn = -1, StdOut = -1, StdErr = -1;
  bool OwnProcessGroup = true;
};

enum class TWaitResult { Exited, TimedOut, Failed };

class TChildProcess {
 public:
  TChildProcess() = default;
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  // A child still running is ended with its group and reaped, so none outlives us
  // as a zombie.
  ~TChildProcess();

  // 0 when started, else the errno that stopped it (no such program, bad folder).
  int Spawn(const TSpawnOptions& options);
  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }

  // Waits up to TimeoutMs (0 only looks) for the child to end. The child is reaped at
  // its end; Exited is answered again for a reaped child.
  TWaitResult Wait(int timeoutMs);
  bool Exited() const { return m_reaped; }
  // The exit status, or 128 + n after signal n; meaningful once Exited().
  uint32_t ExitStatus() const { return m_status; }

  // Ends the child's whole process group: SIGTERM, up to GraceMs for the child to go,
  // then SIGKILL to whatever is left of the group, and reaps the child.
  void TerminateGroup(int graceMs);

 private:
  bool Reap(bool block);
  bool IsDead();  // ended, not yet reaped
  TWaitResult WaitDead(int timeoutMs, bool reap);

  pid_t m_pid = -1;
  int m_pidfd = -1;
  bool m_ownGroup = false;
  bool m_reaped = false;
  uint32_t m_status = 0;
};
