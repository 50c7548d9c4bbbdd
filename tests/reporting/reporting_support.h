// Shared pieces of the reporting tests: an application with real scan and recover jobs over
// the FAT32 image of the engine fixtures, running outside tools, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "app/jobs.h"
#include "app/recover_job.h"
#include "app/scan_job.h"
#include "engine/format_validator.h"
#include "engine/registry.h"
#include "fs/fs_fixture_util.h"

namespace vl::reporting::test {

namespace fsys = std::filesystem;
using app::test::read_text;
using app::test::TempDir;
using app::test::write_text;
using vl::test::command_output;
using vl::test::have_tool;
using vl::test::quoted;
using vl::test::run_capture;
using vl::test::run_quiet;

inline vl::test::ToolResult<fsys::path> engine_images() {
  return vl::test::fixture_folder("make_engine_images.sh", "engine", {"mkfs.fat", "mcopy", "convert"});
}

// An application whose scan of the FAT32 image and recovery of everything it found have
// finished; the recovered files lie in `out`.
struct RecoveredImage {
  TempDir dir;
  std::shared_ptr<app::test::RecordingSink> sink = std::make_shared<app::test::RecordingSink>();
  app::AppPtr app = app::new_app(std::make_shared<const engine::EngineRegistry>(
                                     engine::build_native_registry(engine::make_format_validator())),
                                 dir / "data", sink);
  fsys::path originals;
  std::string image;
  std::string out = dir / "out";
  app::JobStatus scan;
  app::JobStatus recover;
  // Given, the source scanned in place of the copied image: the path it answers for it
  // (empty: the fixture cannot be made, why says so).
  std::function<std::string(const fsys::path& image, std::string& why)> source_of;

  bool make(std::string& why) {
    auto images = engine_images();
    if (!images) {
      why = images.error().message();
      return false;
    }
    originals = *images / "files";
    image = dir / "fat.img";
    fsys::copy_file(*images / "fat.img", image);
    fsys::create_directory(out);
    if (source_of) {
      image = source_of(image, why);
      if (image.empty()) return false;
    }
    app::ScanRequest request;
    request.path = image;
    request.includeLive = true;
    auto scan_id = app::start_scan_job(app, request);
    if (!scan_id) {
      why = scan_id.error().message;
      return false;
    }
    scan = sink->wait_done(*scan_id);
    app::RecoverRequest r;
    r.jobId = *scan_id;
    r.destDir = out;
    r.allMatching = true;
    auto recover_id = app::start_recover_job(app, r);
    if (!recover_id) {
      why = recover_id.error().message;
      return false;
    }
    recover = sink->wait_done(*recover_id);
    return true;
  }
  // The recovered files saved with a path, in result order.
  std::vector<std::string> saved_files() const {
    std::vector<std::string> files;
    for (const auto& r : recover.results ? *recover.results : app::RecoveryResults{}) {
      if (r.extraction_ok && r.output_path) files.push_back(*r.output_path);
    }
    return files;
  }
};

inline std::string source_dir() { return vl::test::source_tree().string(); }
inline std::string binary_dir() { return vl::test::build_tree().string(); }

}  // namespace vl::reporting::test
