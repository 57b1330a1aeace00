/*
 * Raises each termination signal in the process and checks that it shows up as a readable byte,
 * that draining empties the pipe, and that the default action comes back.
 */
#include "Signals.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <csignal>

namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A time-out of 0 makes poll only look, never wait.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Signals, ATerminationSignalBecomesAByteOnThePipe) {
  const int fd = TerminationSignalPipe();
  ASSERT_GE(fd, 0);
  // A second call must return the same descriptor.
  EXPECT_EQ(TerminationSignalPipe(), fd) << "one pipe for the process";
  DrainTerminationSignalPipe();
  EXPECT_FALSE(Readable(fd));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ASSERT_EQ(std::raise(sig), 0);
    EXPECT_TRUE(Readable(fd)) << sig;
    DrainTerminationSignalPipe();
    EXPECT_FALSE(Readable(fd)) << sig;
  }
  DefaultTerminationSignals();
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
