// A helper program kept running for a series of small exchanges: requests go to its standard
// input and answers come from its standard output, each within a time limit. The helper
// leads its own process group; a helper that dies, hangs or answers short ends the session
// (what it was asked fails), and the session's end kills its group and reaps it. Used to run
// code over untrusted bytes where a crash cannot end the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "domain/error.h"

namespace vl::platform {

class ChildSession {
 public:
  ChildSession() = default;
  ChildSession(ChildSession&& other) noexcept;
  ChildSession& operator=(ChildSession&& other) noexcept;
  ChildSession(const ChildSession&) = delete;
  ChildSession& operator=(const ChildSession&) = delete;
  ~ChildSession();

  // Starts program (a path, not searched on PATH) with args; its standard error goes to the
  // null device. EngineUnavailable "spawn failed: ..." when it cannot be started.
  [[nodiscard]] static Result<ChildSession> start(const std::string& program, const std::vector<std::string>& args);

  // Writes `request` whole, then reads exactly reply.size() bytes, all before `limit` passes.
  // False, and the session ended, when the helper is gone, closes early or is too slow.
  bool exchange(std::span<const uint8_t> request, std::span<uint8_t> reply, std::chrono::milliseconds limit);

  bool running() const { return fd_ >= 0; }
  // Kills the helper's group and reaps it; later exchanges fail.
  void end();

 private:
  int pid_ = -1;
  int fd_ = -1;  // our end of the socket that is the helper's standard input and output
};

// Where the program's own helper programs are: the folder of the running executable joined
// with `relative` (a path relative to that folder).
std::string helper_program_path(const std::string& relative);

}  // namespace vl::platform
