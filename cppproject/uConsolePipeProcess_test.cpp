/*
 * Drives the runner with real /bin/sh children and checks what OnOutput receives by colour, the
 * exit code, the count of OnIdle calls, and that callbacks run on the test thread. Children that
 * are given up on, stopped or left by a throwing callback must be gone with their process group
 * afterwards, which Dead and ExpectGroupGone check through /proc.
 */
#include "uConsolePipeProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport_testutil.h"

namespace {

struct Chunk {
  std::string text;
  int32_t colour;
};

// OtherThread turns true if any callback ever runs on a thread other than the one that made the
// recorder.
struct Recorder {
  std::vector<Chunk> chunks;
  int idles = 0;
  std::thread::id thread = std::this_thread::get_id();
  bool otherThread = false;

  void Attach(TPipedExecute& r) {
    r.OnOutput = [this](const std::string& t, int32_t c) {
      otherThread |= std::this_thread::get_id() != thread;
      chunks.push_back({t, c});
    };
    r.OnIdle = [this](TPipedExecute&) {
      otherThread |= std::this_thread::get_id() != thread;
      ++idles;
    };
  }
  std::string Text(int32_t colour = 0) const {
    std::string s;
    for (const Chunk& c : chunks)
      if (c.colour == colour) s += c.text;
    return s;
  }
};

// A process counts as dead when its stat file is gone (reaped) or its state is Z. The state letter
// is the second character after the last ')', since the command name in brackets may itself hold
// ')'.
bool Dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Out is "sleeper shell", the pids that a script's "sleep 60 & echo $! $$" wrote: the
// shell has been reaped by the run, the sleeper (reaped by whoever inherits it) goes soon.
void ExpectGroupGone(const std::string& out) {
  const size_t blank = out.find(' ');
  ASSERT_NE(blank, std::string::npos) << out;
  const pid_t sleeper = std::stoi(out.substr(0, blank)), shell = std::stoi(out.substr(blank + 1));
  EXPECT_TRUE(Dead(shell));
  // The sleeper may take a moment to be reaped, so it gets up to 2000 checks 1 ms apart.
  for (int i = 0; i < 2000 && !Dead(sleeper); ++i) usleep(1000);
  EXPECT_TRUE(Dead(sleeper)) << "the sleeper still runs 2 s after its group was ended";
}

std::vector<std::string> Sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

const char kNotice[] = "\r\nRemote process time out elapsed!\r\n";

TEST(PipedExecute, Children) {
  struct Case {
    const char* name;
    std::string script;
    int32_t pollStep, timeoutMs;
    std::string output;  // in black
    uint32_t exitCode;
    int idles;  // -1: any
    bool notice;
  } cases[] = {
      {"instant exit", "printf 'hello'; printf ' world' >&2", 10000, 40000, "hello world", 0, 0, false},
      {"silence", "exit 0", 10000, 40000, "", 0, 0, false},
      {"exit code", "echo out; exit 3", 2, 40000, "out\n", 3, -1, false},
      {"signal", "kill -INT $$", 2, 40000, "", 128 + SIGINT, -1, false},
      {"NUL dropped, nothing cut", "printf 'a\\000b\\000\\000c'", 10000, 40000, "abc", 0, 0, false},
      {"300 KB", "head -c 300000 /dev/zero | tr '\\000' x", 2, 40000, std::string(300000, 'x'), 0, -1, false},
      {"only 0-2 inherited", "ls /proc/$$/fd; true", 2, 40000, "0\n1\n2\n", 0, -1, false},
      {"input at its end", "cat; echo done", 2, 40000, "done\n", 0, -1, false},
      {"20 ms in 2 ms steps", "exec sleep 60", 2, 20, "", kStillActive, 9, true},
      {"time-out 0", "exec sleep 60", 2, 0, "", kStillActive, 0, true},
      {"negative time-out", "exec sleep 60", 5, -1, "", kStillActive, 0, true},
  };
  // Opened without O_CLOEXEC, so the "only 0-2 inherited" case shows the child gets no descriptor
  // besides stdin, stdout and stderr.
  int leak = open("/dev/null", O_RDONLY);  // must not reach the child
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPipedExecute r;
    Recorder rec;
    rec.Attach(r);
    r.PollStep = c.pollStep;
    // With a 10000 ms step the first Wait sees a quick child exit, so those rows expect no OnIdle.
    // The 20 ms row expects 9 because elapsed starts at 2 and rises in steps of 2 to 20.
    ASSERT_TRUE(r.Run(Sh(c.script), true, c.timeoutMs));
    EXPECT_EQ(rec.Text(0), c.output);
    EXPECT_EQ(r.ExitCode, c.exitCode);
    if (c.idles >= 0) {
      EXPECT_EQ(rec.idles, c.idles);
    }
    EXPECT_EQ(rec.Text(255), c.notice ? kNotice : "");
    if (c.notice) {
      EXPECT_EQ(rec.chunks.back().text, kNotice);  // after everything else
    }
    EXPECT_FALSE(rec.otherThread);
    // Run never hands on an empty chunk, not even for output that was all NULs.
    for (const Chunk& ch : rec.chunks) EXPECT_FALSE(ch.text.empty());
  }
  close(leak);
}

TEST(PipedExecute, TimeOutEndsTheChildAndItsGroup) {
  TPipedExecute r;
  Recorder rec;
  rec.Attach(r);
  r.PollStep = 2;
  // The background sleep keeps the pipe open and ignores nothing; the shell waits.
  ASSERT_TRUE(r.Run(Sh("sleep 60 & echo $! $$; wait"), true, 300));
  EXPECT_EQ(r.ExitCode, kStillActive);
  EXPECT_EQ(rec.Text(255), kNotice);
  ExpectGroupGone(rec.Text(0));
}

TEST(PipedExecute, StopEndsTheChildAndItsGroupWithoutTheTimeOutNotice) {
  struct Case {
    const char* name;
    const char* script;
    uint32_t exitCode;
  } cases[] = {
      {"a group that goes on SIGTERM", "sleep 60 & echo $! $$; wait", 128 + SIGTERM},
      {"a group that ignores SIGTERM", "trap '' TERM; sleep 60 & echo $! $$; wait", 128 + SIGKILL},
  };
  // When the shell and the sleep it starts both ignore TERM, only the SIGKILL after the grace time
  // ends them, hence 128 + SIGKILL.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPipedExecute r;
    Recorder rec;
    rec.Attach(r);
    r.PollStep = 2;
    // This OnIdle replaces the one Attach set. It stops the run only once the line of pids has
    // arrived, so ExpectGroupGone can read them.
    r.OnIdle = [&rec](TPipedExecute& self) {
      if (rec.Text(0).find('\n') != std::string::npos) self.Stop();
    };
    ASSERT_TRUE(r.Run(Sh(c.script), true, 60000));
    EXPECT_TRUE(r.Stopped());
    EXPECT_EQ(r.ExitCode, c.exitCode);
    EXPECT_EQ(rec.Text(255), "");
    ExpectGroupGone(rec.Text(0));
  }
}

TEST(PipedExecute, CommandThatCannotStart) {
  TPipedExecute r;
  Recorder rec;
  rec.Attach(r);
  EXPECT_FALSE(r.Run({"/nonexistent/sh", "x"}, true, 40000));
  EXPECT_EQ(r.StartError(), ENOENT);
  EXPECT_EQ(r.ExitCode, 0u);
  EXPECT_TRUE(rec.chunks.empty());
  EXPECT_EQ(rec.idles, 0);
}

TEST(PipedExecute, ErrorFromACallbackEndsTheChild) {
  TPipedExecute r;
  r.PollStep = 2;
  pid_t shell = 0;
  r.OnOutput = [&](const std::string& t, int32_t) {
    if (!t.empty()) shell = std::stoi(t);
  };
  int idles = 0;
  r.OnIdle = [&](TPipedExecute&) {
    // Throws on the third idle step after the pid arrived. Because the shell execs sleep,
    // Dead(shell) checks that the sleep under that pid was ended before Run rethrew.
    if (shell && ++idles > 2) throw std::runtime_error("stop");
  };
  EXPECT_THROW(r.Run(Sh("echo $$; exec sleep 60"), true, 60000), std::runtime_error);
  ASSERT_NE(shell, 0);
  EXPECT_TRUE(Dead(shell));
}

TEST(PipedExecute, EnvironmentAndFolder) {
  TTempDir dir;
  TPipedExecute r;
  Recorder rec;
  rec.Attach(r);
  r.WorkDir = dir.Path();
  // 19 bytes, with the NUL between the two entries; env printing just these shows that none of our
  // own environment reached the child.
  ASSERT_TRUE(r.SetEnvironmentText(std::string("ONLY=one\0SECOND=two", 19)));
  ASSERT_TRUE(r.Run({"/usr/bin/env"}, true, 40000));
  EXPECT_EQ(rec.Text(), "ONLY=one\nSECOND=two\n");

  TPipedExecute inherit;
  Recorder rec2;
  rec2.Attach(inherit);
  inherit.WorkDir = dir.Path();
  EnvGuard env;
  env.Set("TF_PIPE_TEST", "inherited");
  ASSERT_TRUE(inherit.Run(Sh("echo \"$TF_PIPE_TEST\"; pwd -P"), true, 40000));
  char real[4096];
  ASSERT_NE(realpath(dir.Path().c_str(), real), nullptr);
  EXPECT_EQ(rec2.Text(), "inherited\n" + std::string(real) + "\n");

  TPipedExecute tooLong;
  // The block needs room for a closing NUL, so the full size is refused and one byte less is
  // accepted.
  EXPECT_FALSE(tooLong.SetEnvironmentText(std::string(kEnvironmentTextSize, 'x')));
  EXPECT_TRUE(tooLong.SetEnvironmentText(std::string(kEnvironmentTextSize - 1, 'x')));
}

TEST(PipedExecute, OutputInPiecesArrivesInOrder) {
  TPipedExecute r;
  Recorder rec;
  rec.Attach(r);
  r.PollStep = 2;
  std::string script, expected;
  for (int i = 0; i < 50; ++i) {
    script += "printf 'line " + std::to_string(i) + "\\n'; sleep 0.002; ";
    expected += "line " + std::to_string(i) + "\n";
  }
  ASSERT_TRUE(r.Run(Sh(script), true, 60000));
  EXPECT_EQ(rec.Text(), expected);
  // Fifty lines with 2 ms pauses span several wait steps, so OnIdle must have run and the order
  // must hold across chunks.
  EXPECT_GT(rec.idles, 0);
}

TEST(PipedExecute, WithoutWaiting) {
  TPipedExecute r;
  Recorder rec;
  rec.Attach(r);
  // Without waiting, Run waits once for up to 2 s and calls no OnIdle; a quick echo has ended by
  // then, so its exit code is read.
  ASSERT_TRUE(r.Run(Sh("echo quick"), false, 0));
  EXPECT_EQ(rec.Text(), "quick\n");
  EXPECT_EQ(r.ExitCode, 0u);
  EXPECT_EQ(rec.idles, 0);
}

TEST(PipedExecute, StripNuls) { EXPECT_EQ(StripNuls(std::string("\0a\0\0b\0", 6)), "ab"); }

}  // namespace
