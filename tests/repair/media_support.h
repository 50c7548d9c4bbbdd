// Shared helpers of the media repair tests: the ffmpeg-made fixtures, and ffprobe/ffmpeg as
// the judges of what a repair wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "repair/repair_support.h"
#include "support/fixtures.h"

namespace vl::repair::test {

// The folder of the media fixtures, made once per build tree; empty when ffmpeg is missing.
inline std::optional<fs::path> media_samples() {
  return ::vl::test::fixture_folder("make_media_samples.sh", "media");
}

// A missing tool fails the test: the media oracles are part of the build's packages.
#define VL_REQUIRE_MEDIA_SAMPLES(dir)                                        \
  const auto dir##_opt = ::vl::repair::test::media_samples();                \
  ASSERT_TRUE(dir##_opt.has_value()) << "media fixtures need ffmpeg (scripts/packages.txt)"; \
  const ::vl::repair::test::fs::path dir = *dir##_opt

// Standard output of a shell command (stderr discarded).
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Whether ffmpeg decodes the whole file without an error message.
inline bool decodes_cleanly(const fs::path& file) {
  const std::string errors = command_output("ffmpeg -hide_banner -nostdin -v error -i " + quoted(file) + " -f null - 2>&1");
  return errors.empty() && run_quiet("ffmpeg -hide_banner -nostdin -v error -i " + quoted(file) + " -f null -");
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
