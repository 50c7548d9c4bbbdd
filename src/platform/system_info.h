// What the system tells about the machine the process runs on: its host name and the kernel.
#pragma once

#include <optional>
#include <string>

namespace vl::platform {

// The machine's host name as the kernel holds it (at most 255 bytes); nothing when it cannot
// be read.
std::optional<std::string> host_name();

// The running kernel as it names itself.
struct KernelInfo {
  std::string name;     // "Linux"
  std::string release;  // "6.1.0-18-amd64"
  std::string version;  // its build ("#1 SMP PREEMPT_DYNAMIC Debian ...")
  std::string machine;  // "x86_64"
};
// Nothing when the kernel does not answer.
std::optional<KernelInfo> kernel_info();

}  // namespace vl::platform
