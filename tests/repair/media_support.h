// Shared helpers of the media repair tests: the ffmpeg-made fixtures, and ffprobe/ffmpeg as
// the judges of what a repair wrote.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "repair/repair_support.h"
#include "support/fixtures.h"

namespace vl::repair::test {

// The folder of the media fixtures, made once per build tree; empty when ffmpeg is missing.
inline ::vl::test::ToolResult<fs::path> media_samples() {
  return ::vl::test::fixture_folder("make_media_samples.sh", "media");
}

// A missing tool fails the test: the media oracles are part of the build's packages.
#define VL_REQUIRE_MEDIA_SAMPLES(dir)                                        \
  const auto dir##_opt = ::vl::repair::test::media_samples();                \
  ASSERT_TRUE(dir##_opt.has_value()) << "media fixtures need ffmpeg (scripts/packages.txt)"; \
  const ::vl::repair::test::fs::path dir = *dir##_opt

using ::vl::test::command_output;

// Whether ffmpeg decodes the whole file without an error message.
inline bool decodes_cleanly(const fs::path& file) {
  const auto run =
      ::vl::test::run_capture("ffmpeg -hide_banner -nostdin -v error -i " + quoted(file) + " -f null - 2>&1");
  return run.has_value() && run->empty();
}

// Frames ffprobe counts by decoding the first stream of the given type ("v" or "a").
inline long probe_frames(const fs::path& file, const char* type) {
  const std::string out = command_output(std::string("ffprobe -v error -select_streams ") + type +
                                         ":0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
                                         quoted(file));
  try {
    return std::stol(out);
  } catch (...) {
    return -1;
  }
}

// One stream field as ffprobe prints it ("sample_rate", "codec_name" ...), trimmed.
inline std::string probe_field(const fs::path& file, const char* type, const char* field) {
  std::string out = command_output(std::string("ffprobe -v error -select_streams ") + type +
                                   ":0 -show_entries stream=" + field + " -of csv=p=0 " + quoted(file));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ',')) out.pop_back();
  return out;
}

inline double probe_duration(const fs::path& file) {
  const std::string out = command_output("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(file));
  try {
    return std::stod(out);
  } catch (...) {
    return -1;
  }
}

}  // namespace vl::repair::test
