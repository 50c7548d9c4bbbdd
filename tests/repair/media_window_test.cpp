// The media repairs that write their copy in pieces read their input, and check their copy,
// through mappings: however large the file, the process keeps only a window of it mapped in,
// near the walks over it. Each repair here is of a file several times that window, made from
// an ffmpeg-made fixture, and the process's resident size is sampled while it runs; pages of
// the mappings that stayed would show in it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "domain/bytes.h"
#include "entry_support.h"
#include "repair/entry.h"
#include "repair/media_support.h"
#include "support/proc_files.h"
#include "support/sanitizer.h"

namespace vl::repair {
namespace {

using formats::find_bytes;
using test::ByteVec;
namespace fs = test::fs;

constexpr uint64_t kInput = uint64_t{160} << 20;
// Several steps of the walks' window, the copy's checks and the heap: far less than the input.
constexpr uint64_t kMostGrowth = uint64_t{56} << 20;

struct Resident {
  uint64_t all = 0;
  uint64_t anonymous = 0;  // of it, the heap's and the stacks'
};

// The process's resident size in bytes, counted page by page over its page tables
// (/proc/self/smaps_rollup). The kernel's own resident counters, and the peak in
// /proc/self/status kept from them, are summed lazily per processor and can be off by a
// hundred MiB and more on a machine of many processors.
std::optional<Resident> resident_bytes() {
  const std::string rollup = vl::test::read_proc_file(::getpid(), "smaps_rollup");
  const auto field = [&](const char* name) -> std::optional<uint64_t> {
    const auto at = rollup.find(std::string("\n") + name + ":");
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(rollup.substr(at + std::strlen(name) + 2)) * 1024;
  };
  const auto all = field("Rss"), anonymous = field("Anonymous");
  if (!all || !anonymous) return std::nullopt;
  return Resident{*all, *anonymous};
}

// The largest resident size seen while it lives, sampled every millisecond: pages of a mapping
// that are kept stay for the rest of a walk over it, far longer than that.
class ResidentPeak {
 public:
  ResidentPeak() : sampler_([this] { sample(); }) {}
  ~ResidentPeak() { stop(); }
  // The largest of each, once sampling has ended.
  Resident stop() {
    if (sampler_.joinable()) {
      done_ = true;
      sampler_.join();
    }
    return peak_;
  }

 private:
  void sample() {
    for (bool last = false; !last;) {
      last = done_;
      if (const auto now = resident_bytes()) {
        peak_.all = std::max(peak_.all, now->all);
        peak_.anonymous = std::max(peak_.anonymous, now->anonymous);
      }
      if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Resident peak_;  // the sampler's until it is joined
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

// A header list and movie list of `clip`, its movie list's chunks repeated to about `size`
// bytes, without an index and with a RIFF size of zero: what an interrupted capture leaves.
ByteVec indexless_avi(const ByteVec& clip, uint64_t size) {
  std::optional<ByteVec> hdrl, movi;
  for (uint64_t pos = 12; pos + 8 <= clip.size();) {
    const uint64_t n = le32(clip.data() + pos + 4);
    const auto* at = clip.data() + pos;
    if (pos + 8 + n > clip.size()) break;
    if (std::memcmp(at, "LIST", 4) == 0 && std::memcmp(at + 8, "hdrl", 4) == 0) hdrl = ByteVec(at, at + 8 + n + (n & 1));
    if (std::memcmp(at, "LIST", 4) == 0 && std::memcmp(at + 8, "movi", 4) == 0) movi = ByteVec(at + 12, at + 8 + n);
    pos += 8 + n + (n & 1);
  }
  if (!hdrl || !movi || movi->empty()) return {};
  const uint64_t copies = size / movi->size();
  ByteVec out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '};
  out.insert(out.end(), hdrl->begin(), hdrl->end());
  const uint64_t list = 4 + copies * movi->size();
  const uint8_t header[] = {'L', 'I', 'S', 'T', static_cast<uint8_t>(list), static_cast<uint8_t>(list >> 8),
                            static_cast<uint8_t>(list >> 16), static_cast<uint8_t>(list >> 24), 'm', 'o', 'v', 'i'};
  out.insert(out.end(), std::begin(header), std::end(header));
  out.reserve(out.size() + copies * movi->size());
  for (uint64_t k = 0; k < copies; ++k) out.insert(out.end(), movi->begin(), movi->end());
  return out;
}

TEST(MediaWindow, LargeRepairsKeepAWindowOfTheirMappingsResident) {
  // The address sanitizer's own memory counts in the resident size, and these repairs take
  // minutes there: the test is the Release tree's (the walks themselves run under the
  // sanitizer in the large-file tests).
  if (vl::test::kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer's own memory counts in the resident size";
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  if (!resident_bytes()) GTEST_SKIP() << "this system does not count a process's resident pages";
  struct Case {
    const char* name;
    const char* reference;  // a reference rebuild's, or none
    bool copy_is_large;     // the copy is nearly all of the input, and checked as it lies on disk
  };
  const Case cases[] = {
      // The fixture's frames again and again, garbage over the middle: every frame is walked
      // several times, the copy written from the mapping and walked again.
      {"frames.mp3", nullptr, true},
      // The chunks of a capture again and again, without an index: each frame is checked, in
      // the input and in the copy.
      {"capture.avi", nullptr, true},
      // A recording whose movie box is followed by garbage and zeros: the boxes are searched
      // for over all of it, forwards and backwards.
      {"garbage_after.mp4", nullptr, false},
      // A recording cut before its movie box, zeros after the media: its media are walked for
      // frames against the reference's.
      {"cut.mp4", "h264_aac_ref.mp4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = scratch / c.name;
    const std::string name(c.name);
    if (name == "frames.mp3") {
      const ByteVec clip = test::read_file(dir / "cbr.mp3");
      ByteVec b;
      b.reserve(kInput);
      while (b.size() + clip.size() <= kInput) b.insert(b.end(), clip.begin(), clip.end());
      std::memset(b.data() + b.size() / 2, 0x5A, 1000);
      test::write_file(input, b);
    } else if (name == "capture.avi") {
      const ByteVec b = indexless_avi(test::read_file(dir / "mjpeg.avi"), kInput);
      ASSERT_GT(b.size(), kInput / 2);
      test::write_file(input, b);
    } else {
      ByteVec b = test::read_file(dir / "h264_aac.mp4");
      const auto moov = find_bytes(b, "moov", 0);
      ASSERT_TRUE(moov && *moov >= 4);
      if (c.reference) {
        b.resize(*moov - 4);
      } else {
        b.insert(b.end(), 4096, 0x5A);
      }
      test::write_file(input, b);
      fs::resize_file(input, kInput);
    }
    const fs::path out = scratch / ("out_" + name);
    fs::create_directories(out);

    const uint64_t before = resident_bytes()->all;
    ResidentPeak sampled;
    const auto repaired =
        c.reference ? reference_repair(input.string(), (dir / c.reference).string(), out.string(), test::repair_call())
                    : repair_file_core(input.string(), out.string(), test::repair_call());
    const Resident peak = sampled.stop();
    ASSERT_TRUE(repaired) << repaired.error().message;
    ASSERT_TRUE(repaired->output_path);
    if (c.copy_is_large) {
      EXPECT_GT(fs::file_size(*repaired->output_path), kInput / 2);
    }
    EXPECT_LE(peak.all, before + kMostGrowth)
        << "grew by " << ((peak.all - before) >> 20) << " MiB for a " << (fs::file_size(input) >> 20)
        << " MiB input (anonymous at most " << (peak.anonymous >> 20) << " MiB)";
    fs::remove(input);
    fs::remove_all(out);
  }
}

}  // namespace
}  // namespace vl::repair
