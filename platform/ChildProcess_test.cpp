/*
 * Tests TChildProcess against real programs, using /proc to see descriptors, group ids and process
 * states. Output is captured through a close-on-exec pipe whose write end the child receives as
 * stdout and stderr. The parent reads that pipe to end of file and then waits for the child.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "TestSupport_testutil.h"

namespace {

// Reads until end of file, which comes only once every write end is closed, in this process and in
// the child.
std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs Argv with its output on a pipe; the output once the child has ended.
std::string RunCaptured(TSpawnOptions o, uint32_t* status = nullptr) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  o.StdOut = p[1];
  o.StdErr = p[1];
  TChildProcess c;
  EXPECT_EQ(c.Spawn(o), 0);
  // Closing the parent's write end right after Spawn lets ReadAll see end of file when the child
  // exits.
  close(p[1]);
  std::string out = ReadAll(p[0]);
  close(p[0]);
  EXPECT_EQ(c.Wait(60000), TWaitResult::Exited);
  if (status) *status = c.ExitStatus();
  return out;
}

// Whether a process is gone or only a zombie that is not ours to reap.
bool Dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The state letter follows the last ')' because the command name in parentheses may itself
  // contain spaces or parentheses; 'Z' marks a zombie.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ChildProcess, ExitStatusAndSignals) {
  struct Case {
    const char* script;
    uint32_t status;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const Case& c : cases) {
    uint32_t status = 99;
    RunCaptured({{"/bin/sh", "-c", c.script}}, &status);
    EXPECT_EQ(status, c.status) << c.script;
  }
}

TEST(ChildProcess, ArgumentsAreNeverParsedByAShell) {
  TTempDir dir;
  const std::string marker = dir.File("marker");
  // echo receives the texts as separate arguments, so the metacharacters come out verbatim and the
  // touch never runs.
  const std::string out = RunCaptured({{"/bin/echo", "a;touch " + marker, "$(x)", "`y`"}});
  EXPECT_EQ(out, "a;touch " + marker + " $(x) `y`\n");
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(ChildProcess, OnlyTheStandardDescriptorsAreInherited) {
  // A descriptor of ours without close-on-exec, as a serial port might be.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  // The trailing true keeps the shell from replacing itself with ls, so the listing shows the
  // shell's descriptors and not the one ls opens.
  const std::string out = RunCaptured({{"/bin/sh", "-c", "ls /proc/$$/fd; true"}});
  close(leak);
  EXPECT_EQ(out, "0\n1\n2\n");
}

TEST(ChildProcess, FolderEnvironmentAndGroupAreTheChildsOwn) {
  TTempDir dir;
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  // The fifth field of /proc/pid/stat is the process group id; ${HOME-unset} prints unset because
  // the replaced environment has no HOME.
  TSpawnOptions o{{"/bin/sh", "-c", "pwd; echo \"$ONLY\"; echo \"${HOME-unset}\"; cut -d' ' -f5 /proc/$$/stat; echo $$"}};
  o.WorkDir = dir.Path();
  o.Env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  const std::string out = RunCaptured(o);
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(here, after);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << out;
  char real[4096];
  ASSERT_NE(realpath(dir.Path().c_str(), real), nullptr);
  // The temporary path may contain symbolic links, so it is compared in its resolved form with
  // what pwd printed.
  EXPECT_EQ(lines[0], real);
  EXPECT_EQ(lines[1], "this");
  EXPECT_EQ(lines[2], "unset");
  EXPECT_EQ(lines[3], lines[4]);  // leader of its own group
}

TEST(ChildProcess, ProgramThatCannotStart) {
  TChildProcess c;
  EXPECT_EQ(c.Spawn({{"/nonexistent/program"}}), ENOENT);
  EXPECT_FALSE(c.Started());
  TSpawnOptions badDir{{"/bin/true"}};
  badDir.WorkDir = "/nonexistent/folder";
  TChildProcess d;
  // Only a non-zero result is checked; the exact errno comes from the chdir file action.
  EXPECT_NE(d.Spawn(badDir), 0);
  EXPECT_FALSE(d.Started());
  TChildProcess e;
  EXPECT_EQ(e.Spawn({}), EINVAL);
}

TEST(ChildProcess, TimeOutThenTheWholeGroupEnds) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // An ignored signal stays ignored in programs started afterwards, so both the shell and its
  // background sleep survive SIGTERM.
  TSpawnOptions o{{"/bin/sh", "-c", "trap '' TERM; sleep 60 & echo $!; exec >&-; wait"}};
  o.StdOut = p[1];
  TChildProcess c;
  ASSERT_EQ(c.Spawn(o), 0);
  close(p[1]);
  std::string line;
  char ch;
  while (read(p[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(p[0]);
  const pid_t grandchild = static_cast<pid_t>(std::stol(line));
  // Wait(0) looks once and does not sleep.
  EXPECT_EQ(c.Wait(0), TWaitResult::TimedOut);
  EXPECT_EQ(c.Wait(20), TWaitResult::TimedOut);
  // The shell ignores SIGTERM, so only the SIGKILL after the grace time ends it.
  c.TerminateGroup(50);
  EXPECT_TRUE(c.Exited());
  EXPECT_EQ(c.ExitStatus(), 128u + SIGKILL);
  EXPECT_TRUE(Dead(c.Pid()));
  // Reparented and reaped by init, or at most a zombie: no longer running.
  for (int i = 0; i < 2000 && !Dead(grandchild); ++i) usleep(1000);
  EXPECT_TRUE(Dead(grandchild));
}

TEST(ChildProcess, DestructorEndsARunningChild) {
  pid_t pid;
  {
    TChildProcess c;
    ASSERT_EQ(c.Spawn({{"/bin/sleep", "60"}}), 0);
    pid = c.Pid();
  }
  EXPECT_TRUE(Dead(pid));
  // kill with signal 0 fails because the destructor reaped the pid.
  EXPECT_EQ(kill(pid, 0), -1);  // reaped: the pid is no longer ours
}

}  // namespace
