// Disk images made once per build tree by tests/fixtures/make_partition_images.sh, and a
// small runner for the oracle tools.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>
#include <initializer_list>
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

// Runs tests/fixtures/<script> once per build tree into fixtures/<name>; empty when a tool
// it needs is missing or it failed.
inline std::filesystem::path fixture_images(const char* script, const char* name,
                                            std::initializer_list<const char*> tools) {
  for (const char* tool : tools) {
    if (!tool_available(tool)) return std::filesystem::path{};
  }
  std::filesystem::path out = std::filesystem::path(VL_BINARY_DIR) / "fixtures" / name;
  if (!std::filesystem::exists(out / "done")) {
    std::string cmd = "sh ";
    cmd += VL_SOURCE_DIR;
    cmd += "/tests/fixtures/";
    cmd += script;
    cmd += " '" + out.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(out / "done")) return std::filesystem::path{};
  }
  return out;
}

// Disk images with partition tables and lost volumes.
inline std::filesystem::path partition_images() {
  static const std::filesystem::path dir =
      fixture_images("make_partition_images.sh", "partitions",
                     {"sfdisk", "sgdisk", "fdisk", "mkfs.fat", "mkfs.exfat", "mkntfs", "mke2fs"});
  return dir;
}

// Volumes to stripe across RAID members.
inline std::filesystem::path raid_volume_images() {
  static const std::filesystem::path dir =
      fixture_images("make_raid_images.sh", "raid", {"mkntfs", "mke2fs", "mkfs.fat", "mcopy", "mkfs.exfat"});
  return dir;
}

// Volumes of real files in folders, to stripe across RAID members.
inline std::filesystem::path raid_tree_volume_images() {
  static const std::filesystem::path dir = fixture_images("make_raid_tree_volumes.sh", "raid-tree",
                                                          {"mkntfs", "ntfscp", "mke2fs", "mkfs.fat", "mcopy"});
  return dir;
}

// The whole file (empty when it cannot be read), in one read.
inline std::vector<uint8_t> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

}  // namespace vl::test
