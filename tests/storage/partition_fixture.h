// Disk images made once per build tree by tests/fixtures/make_partition_images.sh, and a
// small runner for the oracle tools.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vl::test {

inline bool tool_available(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// The folder holding the images, or empty when a tool that makes them is missing.
inline std::filesystem::path partition_images() {
  static const std::filesystem::path dir = [] {
    for (const char* tool : {"sfdisk", "sgdisk", "fdisk", "mkfs.fat", "mkfs.exfat", "mkntfs", "mke2fs"}) {
      if (!tool_available(tool)) return std::filesystem::path{};
    }
    std::filesystem::path out = std::filesystem::path(VL_BINARY_DIR) / "fixtures" / "partitions";
    if (!std::filesystem::exists(out / "done")) {
      const std::string cmd = std::string("sh ") + VL_SOURCE_DIR + "/tests/fixtures/make_partition_images.sh '" +
                              out.string() + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return std::filesystem::path{};
    }
    return out;
  }();
  return dir;
}

}  // namespace vl::test
