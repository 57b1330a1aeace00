/*
 * Starts a child from an argument vector with posix_spawn and keeps its pid and, where the kernel
 * offers one, a process descriptor, so the child can later be waited for, reaped or killed. Spawn
 * fills the pid, the group flag and the descriptor. WaitDead loops over Reap or IsDead and sleeps
 * between checks, either in poll on the descriptor or in one-millisecond steps. TerminateGroup
 * sends SIGTERM, waits without reaping, sends SIGKILL and then reaps. The destructor runs
 * TerminateGroup for an unreaped child and closes the descriptor.
 */
#include "ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace {

// Returns -1 with errno ENOSYS where the system call number is not defined; callers then wait by
// sleeping instead of polling.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// These wrappers let every early return in Spawn destroy the spawn objects it initialized.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

TChildProcess::~TChildProcess() {
  // The child gets 200 ms after SIGTERM before SIGKILL.
  if (m_pid > 0 && !m_reaped) TerminateGroup(200);
  if (m_pidfd >= 0) close(m_pidfd);
}

int TChildProcess::Spawn(const TSpawnOptions& o) {
  // A second Spawn on the same object is refused while a pid is held, even after that child was
  // reaped.
  if (m_pid > 0) return EBUSY;
  if (o.Argv.empty() || o.Argv[0].empty()) return EINVAL;

  FileActions fa;
  // The three standard descriptors; whatever is not given reads or writes /dev/null.
  const int given[3] = {o.StdIn, o.StdOut, o.StdErr};
  // A descriptor copied by dup2 does not carry close-on-exec, so a caller's O_CLOEXEC pipe still
  // reaches the child as 0, 1 or 2.
  for (int target = 0; target < 3; ++target) {
    int rc = given[target] >= 0
                 ? posix_spawn_file_actions_adddup2(&fa.fa, given[target], target)
                 : posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    if (rc != 0) return rc;
  }
  // Nothing else of ours reaches the child: no serial port, no pipe of another run.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3); rc != 0) return rc;
  // The file actions run in order, so the closefrom above also closes the source descriptors the
  // dup2s copied from.
  if (!o.WorkDir.empty())
    if (int rc = posix_spawn_file_actions_addchdir_np(&fa.fa, o.WorkDir.c_str()); rc != 0) return rc;

  SpawnAttr sa;
  // With the empty mask below, the child starts with no blocked signals, whatever the spawning
  // thread blocks.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.OwnProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&sa.attr, flags);
  // Group 0 makes the child the leader of a new group whose id is its pid; this has effect only
  // when POSIX_SPAWN_SETPGROUP is in the flags.
  posix_spawnattr_setpgroup(&sa.attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  // Signals we ignore or catch (SIGPIPE, the termination signals) are the child's own again.
  sigfillset(&all);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are kept out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&sa.attr, &all);

  std::vector<char*> argv;
  // The pointers stay valid because o outlives the spawn call; the array ends with the null that
  // posix_spawn requires.
  for (const std::string& a : o.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envv;
  // Without Env the child receives this process's current environ.
  char** envp = environ;
  if (o.Env) {
    for (const std::string& e : *o.Env) envv.push_back(const_cast<char*>(e.c_str()));
    envv.push_back(nullptr);
    envp = envv.data();
  }

  pid_t pid = -1;
  const bool hasSlash = o.Argv[0].find('/') != std::string::npos;
  int rc = hasSlash ? posix_spawn(&pid, argv[0], &fa.fa, &sa.attr, argv.data(), envp)
                    : posix_spawnp(&pid, argv[0], &fa.fa, &sa.attr, argv.data(), envp);
  // On failure rc is the errno value, such as ENOENT, and no member changes, so Started() stays
  // false.
  if (rc != 0) return rc;
  m_pid = pid;
  m_ownGroup = o.OwnProcessGroup;
  m_reaped = false;
  m_status = 0;
  // The child is not yet reaped, so its pid cannot belong to another process when the descriptor
  // is opened; on failure m_pidfd stays -1.
  m_pidfd = OpenPidFd(pid);
  // Marked close-on-exec so that it does not reach programs this process starts later.
  if (m_pidfd >= 0) fcntl(m_pidfd, F_SETFD, FD_CLOEXEC);
  return 0;
}

bool TChildProcess::Reap(bool block) {
  if (m_reaped) return true;
  if (m_pid <= 0) return false;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(m_pid, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // A non-blocking call gets 0 while the child still runs, so it returns false without changing
  // any state.
  if (r != m_pid) return false;
  m_reaped = true;
  // A signalled child reports 128 plus the signal, so SIGKILL (9) gives 137.
  if (WIFEXITED(st))
    m_status = static_cast<uint32_t>(WEXITSTATUS(st));
  else if (WIFSIGNALED(st))
    m_status = 128u + static_cast<uint32_t>(WTERMSIG(st));
  return true;
}

bool TChildProcess::IsDead() {
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT leaves the zombie in place, so the pid stays reserved for a later kill; info is
    // zeroed because si_pid stays 0 when the child has not ended.
    r = waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r == 0 && info.si_pid == m_pid;
}

TWaitResult TChildProcess::WaitDead(int timeoutMs, bool reap) {
  if (m_pid <= 0) return TWaitResult::Failed;
  if (m_reaped) return TWaitResult::Exited;
  // A negative time-out behaves like 0: one check and then TimedOut.
  if (timeoutMs < 0) timeoutMs = 0;
  const int64_t end = NowMs() + timeoutMs;
  for (;;) {
    if (reap ? Reap(false) : IsDead()) return TWaitResult::Exited;
    const int64_t left = end - NowMs();
    if (left <= 0) return TWaitResult::TimedOut;
    // poll returns when the descriptor becomes readable at the child's exit or when the deadline
    // passes; after EINTR the loop recomputes the time left.
    if (m_pidfd >= 0) {
      pollfd p{m_pidfd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno != EINTR) return TWaitResult::Failed;
    } else {
      // Without process descriptors: look again every millisecond.
      timespec ts{0, 1000000};
      nanosleep(&ts, nullptr);
    }
  }
}

TWaitResult TChildProcess::Wait(int timeoutMs) { return WaitDead(timeoutMs, true); }

void TChildProcess::TerminateGroup(int graceMs) {
  if (m_pid <= 0 || m_reaped) return;
  // A negative pid makes kill signal the whole group whose id is the leader's pid.
  const pid_t target = m_ownGroup ? -m_pid : m_pid;
  kill(target, SIGTERM);
  // This returns at the grace time or once the leader has ended; either way SIGKILL follows.
  WaitDead(graceMs, false);
  // The leader is not reaped yet, so its process and group ids cannot have been taken
  // by anyone else: whatever is left of the group goes now, and nothing of it writes
  // on behind us.
  kill(target, SIGKILL);
  // A blocking reap after SIGKILL fills m_status, for example 137 for a child that SIGKILL ended.
  Reap(true);
}
