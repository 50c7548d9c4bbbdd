// Reading a process's files under /proc in tests that look at other processes.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace vl::test {

// The whole of /proc/<pid>/<what>; empty when the process is gone. Any process on the machine
// may end while its files are read, and a read from a stream then throws, so this reads plainly.
inline std::string read_proc_file(pid_t pid, const char* what) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : out;
}

}  // namespace vl::test
