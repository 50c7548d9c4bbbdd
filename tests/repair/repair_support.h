// Shared helpers of the repair tests: the ZIP fixtures made by real tools, raw DEFLATE and
// zlib streams, files in a scratch folder, and running the command-line oracles.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.h"
#include "repair/engine.h"
#include "support/fixtures.h"
#include "support/zlib_streams.h"

namespace vl {
inline void PrintTo(const DomainError& e, std::ostream* os) {
  *os << "DomainError(" << static_cast<int>(e.kind) << ", \"" << e.message << "\")";
}
}  // namespace vl

namespace vl::repair::test {

namespace fs = std::filesystem;
using ByteVec = std::vector<uint8_t>;

inline ByteVec bytes_of(std::string_view s) { return ByteVec(s.begin(), s.end()); }

inline ByteVec read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteVec(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, const ByteVec& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Compresses with zlib: raw DEFLATE or a zlib stream.
inline ByteVec compress(const ByteVec& data, bool zlib_wrapped, int level = 6) {
  return vl::test::deflate_bytes(data, zlib_wrapped ? 15 : -15, level);
}

// Text that compresses well, n bytes.
inline ByteVec text_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of some compressible text\n";
  s.resize(n);
  return bytes_of(s);
}

// Bytes that do not compress, n bytes (a fixed generator, so failures repeat).
inline ByteVec noise_bytes(size_t n, uint32_t seed = 1) {
  ByteVec out(n);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return out;
}

// count AAC frames in ADTS framing of length bytes each (sampling index 4, no checksum).
inline ByteVec adts_frames(size_t count, size_t length = 20) {
  ByteVec out;
  for (size_t i = 0; i < count; ++i) {
    ByteVec f(length, 0x11);
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = 0x50;
    f[3] = static_cast<uint8_t>(0x80 | ((length >> 11) & 3));
    f[4] = static_cast<uint8_t>(length >> 3);
    f[5] = static_cast<uint8_t>((length & 7) << 5 | 0x1F);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// A fresh scratch folder per test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::path(VL_BINARY_DIR) / "scratch" / "repair" / (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

using ::vl::test::have_tool;
using ::vl::test::run_quiet;

inline std::string quoted(const fs::path& p) { return ::vl::test::shell_quoted(p.string()); }

// The folder of the generated ZIP archives, or nothing when a tool is missing.
inline ::vl::test::ToolResult<fs::path> zip_fixtures() {
  auto dir = ::vl::test::fixture_folder("make_zip_archives.sh", "zip");
  if (dir) *dir /= "zip";
  return dir;
}

// The LibreOffice documents of the carving fixtures (doc, xls, ppt, docx ...), unpacked once.
inline std::optional<fs::path> office_fixtures() {
  static const std::optional<fs::path> dir = []() -> std::optional<fs::path> {
    const fs::path out = fs::path(VL_BINARY_DIR) / "fixtures" / "repair_office";
    fs::create_directories(out);
    if (!run_quiet("tar xJf " + quoted(::vl::test::source_tree() / "tests/fixtures/carving/office.tar.xz") + " -C " +
                   quoted(out))) {
      return std::nullopt;
    }
    return out / "office";
  }();
  return dir;
}

#define VL_REQUIRE_ZIP_FIXTURES(dir)                                                 \
  const auto dir##_opt = ::vl::repair::test::zip_fixtures();                         \
  if (!dir##_opt) GTEST_SKIP() << "zip fixtures unavailable (zip, unzip, 7z, python3)"; \
  const std::filesystem::path dir = *dir##_opt

// A stand-in repair engine for tests of the entry points' own logic: its probe claims nothing,
// it finds every input invalid (under its own id) and checks no structure; a test's engine
// gives its id and its repair.
class StubRepairEngine : public RepairEngine {
 public:
  EngineProbe probe(formats::Bytes, std::optional<std::string_view>) const override { return {}; }
  Result<InspectReport> inspect(formats::Bytes bytes, const CancelFlag&) const override {
    InspectReport r;
    r.engine_id = std::string(id());
    r.file_size = bytes.size();
    r.status = IntegrityStatus::Invalid;
    return r;
  }
  ValidationReport check_structure(formats::Bytes, const CancelFlag&) const override { return {}; }
};

}  // namespace vl::repair::test

namespace vl::formats {
namespace test = vl::repair::test;
}  // namespace vl::formats
