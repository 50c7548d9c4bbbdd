// Disk images made once per build tree by tests/fixtures/make_partition_images.sh and the
// RAID and target fixture scripts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace vl::test {

// The folder tests/fixtures/<script> made into build/fixtures/<name>; empty when a tool it
// needs is missing (the tests skip then), and a failure of the test when the script failed.
inline std::filesystem::path fixture_images(const char* script, const char* name,
                                            std::initializer_list<const char*> tools) {
  auto dir = fixture_folder(script, name, tools);
  if (dir) return *dir;
  if (dir.error().missing_tool.empty()) ADD_FAILURE() << dir.error().message();
  return {};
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
      fixture_images("make_raid_images.sh", "raid", {"mkntfs", "mke2fs", "mkfs.fat", "mcopy", "mkfs.exfat", "debugfs"});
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
