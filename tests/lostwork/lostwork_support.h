// The lost-work tests' fixture (a folder standing for a mounted Windows volume, made at test
// time by tests/fixtures/make_lostwork_volume.sh), temporary folders and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/fixtures.h"

namespace vl::lostwork::test {

namespace fs = std::filesystem;

// The fixture folder; a missing tool fails the test that needs it.
inline fs::path lostwork_fixture() {
  static const std::string dir =
      ::vl::test::fixture_folder("make_lostwork_volume.sh", "lostwork").value_or(fs::path()).string();
  if (dir.empty()) ADD_FAILURE() << "lost-work fixture could not be made (python3, ImageMagick)";
  return dir;
}

#define VL_REQUIRE_FIXTURE(name)        \
  const fs::path name = lostwork_fixture(); \
  if (name.empty()) return

inline fs::path volume() { return lostwork_fixture() / "vol"; }

// A private folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vl-lostwork-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

inline std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const fs::path& p, const std::string& text) {
  write_bytes(p, std::vector<uint8_t>(text.begin(), text.end()));
}

using ::vl::test::command_output;
using ::vl::test::have_tool;

inline app::AppPtr test_app() { return app::new_app(nullptr, std::nullopt, nullptr); }

}  // namespace vl::lostwork::test
