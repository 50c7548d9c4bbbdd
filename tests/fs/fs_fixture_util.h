// Shared helpers of the file-system fixture tests: making fixtures with their scripts, a
// test fixture over a script's images, running The Sleuth Kit as the oracle, and scanning a
// volume into a candidate list.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "domain/block_source.h"
#include "domain/records.h"
#include "domain/scan.h"
#include "fs/driver.h"
#include "storage/image_file.h"
#include "support/fixtures.h"
#include "support/scan_run.h"

namespace vl::test {

inline std::string quoted(const std::string& s) { return shell_quoted(s); }

// A test fixture over the images one fixture script makes, with the driver under test. Call
// use_images from SetUp: it skips the test when a tool the script or the oracle needs is
// missing, and fails it when the script fails.
template <class Driver>
class DriverImageFixture : public ::testing::Test {
 protected:
  void use_images(std::initializer_list<const char*> tools, const std::string& script, const std::string& folder) {
    auto dir = fixture_folder(script, folder, tools);
    if (!dir) {
      if (!dir.error().missing_tool.empty()) GTEST_SKIP() << dir.error().message();
      GTEST_FAIL() << dir.error().message();
    }
    dir_ = *dir;
  }

  std::filesystem::path dir_;
  Driver driver_;
};

struct FlsEntry {
  std::string path;  // without a leading slash, as fls prints it
  bool deleted = false;
  bool directory = false;
  std::string inode;
  uint64_t size = 0;
};

// `fls -r -p -l` of an image: regular files and directories, without volume labels and the
// virtual $ entries.
inline std::vector<FlsEntry> fls_list(const std::filesystem::path& image, const std::string& extra = "") {
  std::vector<FlsEntry> out;
  std::istringstream in(command_output("fls -r -p -l " + extra + " " + quoted(image.string())));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 4) continue;
    const std::string type = line.substr(0, 3);
    if (type != "r/r" && type != "d/d") continue;
    FlsEntry e;
    e.directory = type == "d/d";
    size_t pos = 4;
    if (line.compare(pos, 2, "* ") == 0) {
      e.deleted = true;
      pos += 2;
    }
    const size_t colon = line.find(":\t", pos);
    if (colon == std::string::npos) continue;
    e.inode = line.substr(pos, colon - pos);
    std::vector<std::string> cols;
    std::istringstream fields(line.substr(colon + 2));
    std::string col;
    while (std::getline(fields, col, '\t')) cols.push_back(col);
    if (cols.size() < 6) continue;
    e.path = cols[0];
    if (e.path.find("(Volume Label Entry)") != std::string::npos || e.path.rfind("$", 0) == 0) continue;
    e.size = std::strtoull(cols[5].c_str(), nullptr, 10);
    out.push_back(std::move(e));
  }
  return out;
}

inline std::optional<std::vector<uint8_t>> icat_bytes(const std::filesystem::path& image, const std::string& inode) {
  const std::string text = command_output("icat " + quoted(image.string()) + " " + inode);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The candidate's bytes read through its extents (sparse extents give zeros).
inline std::optional<std::vector<uint8_t>> extent_bytes(const BlockSource& src, const RecoveryCandidate& c) {
  std::vector<uint8_t> out;
  for (const Extent& e : c.source_extents) {
    std::vector<uint8_t> piece(e.length, 0);
    if (!e.sparse && !read_exact_at(src, e.source_offset, piece)) return std::nullopt;
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

// The bytes a candidate stands for: its inline data, or its extents.
inline std::optional<std::vector<uint8_t>> inline_or_extent_bytes(const BlockSource& src,
                                                                  const RecoveryCandidate& c) {
  if (c.inline_data) return *c.inline_data;
  return extent_bytes(src, c);
}


inline bool contains(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v) {
    if (x == s) return true;
  }
  return false;
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A test over the images of one fixture set, one image per parameter: open() takes the
// set's folder (skipping when a tool is missing, failing when the set could not be made)
// and reads the image the parameter names.
template <typename Driver>
class FixtureImageTest : public ::testing::TestWithParam<const char*> {
 protected:
  void open(const ToolResult<std::filesystem::path>& dir) {
    if (!dir) {
      if (!dir.error().missing_tool.empty()) GTEST_SKIP() << dir.error().message();
      GTEST_FAIL() << dir.error().message();
    }
    dir_ = *dir;
    image_ = dir_ / GetParam();
    bytes_ = read_file(image_);
  }
  std::filesystem::path dir_, image_;
  std::vector<uint8_t> bytes_;
  Driver driver_;
};

}  // namespace vl::test
