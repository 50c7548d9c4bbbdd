/*
 * Turns SIGINT and SIGTERM into bytes on a pipe, which end a blocking read in
 * wait_for_termination(); end_termination_wait() writes the same byte without a signal.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vl::platform {

namespace {

// Written by the handler (one byte per signal), read by the waiting thread.
int g_note[2] = {-1, -1};

void note_signal(int) {
  if (g_note[1] < 0) return;
  // write() may change errno, which the interrupted code might be about to read.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_note[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool catch_termination_signals() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    if (::pipe2(g_note, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = note_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    installed = true;
  });
  return installed;
}

void wait_for_termination() {
  // Without a pipe the call returns at once.
  if (g_note[0] < 0) return;
  char byte = 0;
  // EINTR means no byte was taken, so the read is repeated.
  while (::read(g_note[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

void end_termination_wait() { note_signal(0); }

}  // namespace vl::platform
