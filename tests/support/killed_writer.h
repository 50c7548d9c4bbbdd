// A writer killed half way, as a crash or kill -9 leaves it: the work runs in a child
// process, which tells the parent once it is half way and is then killed with SIGKILL.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace vl::test {

// Runs write in a child, which calls signal_and_wait(ready_fd) once it has written half of
// its output, and is then killed with SIGKILL as it goes on.
inline void kill_mid_write(const std::function<void(int ready_fd)>& write) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    write(fds[1]);
    ::_exit(2);  // reached only when the writer failed before its middle
  }
  ::close(fds[1]);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1) << "the child did not get to the middle of its write";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status));
}

// In the child: tells the parent it is half way and waits to be killed.
[[noreturn]] inline void signal_and_wait(int ready_fd) {
  const char c = 'x';
  (void)!::write(ready_fd, &c, 1);
  for (;;) ::pause();
}

}  // namespace vl::test
