// AVI, WAV and MP3 files larger than what is held whole: each is a damaged ffmpeg-made file
// lengthened with zeros to past 512 MiB (a sparse file, so nothing of its length is written).
// The repair reads it through a mapping and writes its copy from the input's ranges; what it
// writes is compared with the repair of the same damage at a small size, or with the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "entry_support.h"
#include "repair/entry.h"
#include "repair/media_support.h"

namespace vl::repair {
namespace {

using formats::find_bytes;
using formats::kMaxRepairInputBytes;
using test::ByteVec;
namespace fs = test::fs;

constexpr uint64_t kLarge = kMaxRepairInputBytes + (uint64_t{8} << 20);

// The actions with the number after the last ':' of `code` taken off, so that a small and a
// large file with the same damage compare equal.
std::vector<std::string> without_count(std::vector<std::string> actions, std::string_view code) {
  for (auto& a : actions) {
    if (a.starts_with(code)) a = std::string(code);
  }
  return actions;
}

// Whether `length` bytes of file a from offset a_at equal those of file b from b_at, read in
// blocks.
bool same_range(const fs::path& a, uint64_t a_at, const fs::path& b, uint64_t b_at, uint64_t length) {
  const std::unique_ptr<FILE, int (*)(FILE*)> fa(std::fopen(a.c_str(), "rb"), std::fclose);
  const std::unique_ptr<FILE, int (*)(FILE*)> fb(std::fopen(b.c_str(), "rb"), std::fclose);
  if (!fa || !fb || fseeko(fa.get(), static_cast<off_t>(a_at), SEEK_SET) != 0 ||
      fseeko(fb.get(), static_cast<off_t>(b_at), SEEK_SET) != 0)
    return false;
  std::vector<char> x(1 << 20), y(1 << 20);
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, x.size()));
    if (std::fread(x.data(), 1, n, fa.get()) != n || std::fread(y.data(), 1, n, fb.get()) != n) return false;
    if (std::memcmp(x.data(), y.data(), n) != 0) return false;
    length -= n;
  }
  return true;
}

// Damage whose repair drops the zeros after it: the repair of the large file writes the same
// bytes as that of the same damage followed by a few zeros. (The WAV engine is the next test's.)
TEST(MediaLarge, TrailingZerosPastTheWholeLimitAreCutAsInASmallFile) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  struct Case {
    const char* sample;
    const char* trailing_code;
    // The damaged file from the sample.
    ByteVec (*damage)(const ByteVec&);
  };
  const Case cases[] = {
      // A capture without its index: the index is rebuilt, the zeros after the movie dropped.
      {"mjpeg.avi", "avi.trailing_garbage_removed:",
       [](const ByteVec& avi) {
         const auto idx = find_bytes(avi, "idx1", 0);
         return ByteVec(avi.begin(), avi.begin() + static_cast<std::ptrdiff_t>(idx.value_or(avi.size())));
       }},
      // Garbage written over frames in the middle; the frame chain ends before the zeros.
      {"cbr.mp3", "mp3.trailing_garbage_removed:",
       [](const ByteVec& mp3) {
         ByteVec b = mp3;
         std::memset(b.data() + b.size() / 2, 0x5A, 300);
         return b;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    ByteVec damaged = c.damage(test::read_file(dir / c.sample));
    const std::string name(c.sample);
    const fs::path small = scratch / ("small." + name.substr(name.size() - 3));
    damaged.resize(damaged.size() + 4096, 0);
    test::write_file(small, damaged);
    const fs::path large = scratch / ("large." + name.substr(name.size() - 3));
    test::write_file(large, damaged);
    fs::resize_file(large, kLarge);

    const auto inspected = inspect_file_core(large.string(), CancelFlag());
    ASSERT_TRUE(inspected) << inspected.error().message;
    EXPECT_TRUE(inspected->repairable);
    EXPECT_EQ(inspected->file_size, kLarge);
    const fs::path small_out = scratch / ("small_out_" + name);
    const fs::path large_out = scratch / ("large_out_" + name);
    fs::create_directories(small_out);
    fs::create_directories(large_out);
    const auto want = repair_file_core(small.string(), small_out.string(), test::repair_call());
    ASSERT_TRUE(want) << want.error().message;
    const auto got = repair_file_core(large.string(), large_out.string(), test::repair_call());
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(want->output_path && got->output_path);
    EXPECT_EQ(test::read_file(*got->output_path), test::read_file(*want->output_path));
    EXPECT_EQ(without_count(got->actions, c.trailing_code), without_count(want->actions, c.trailing_code));
    EXPECT_EQ(got->outcome, want->outcome);
    EXPECT_EQ(got->after.status, want->after.status);
  }
}

// An interrupted recording whose data runs on past 512 MiB, its sizes left at zero: the copy is
// as large as the input, its sizes are set and its audio is the input's, byte for byte.
TEST(MediaLarge, InterruptedWavPastTheWholeLimitKeepsAllItsAudio) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  ByteVec wav = test::read_file(dir / "pcm16.wav");
  const auto data = find_bytes(wav, "data", 12);
  const auto format = find_bytes(wav, "fmt ", 12);
  ASSERT_TRUE(data && format);
  const uint64_t frame = le16(wav.data() + *format + 8 + 12);
  ASSERT_GT(frame, 0u);
  std::memset(wav.data() + *data + 4, 0, 4);
  std::memset(wav.data() + 4, 0, 4);
  const fs::path large = scratch / "rec.wav";
  test::write_file(large, wav);
  // The audio ends on a whole frame.
  const uint64_t audio = (kLarge - (*data + 8)) / frame * frame;
  fs::resize_file(large, *data + 8 + audio);
  const fs::path out = scratch / "out";
  fs::create_directories(out);
  const auto repaired = repair_file_core(large.string(), out.string(), test::repair_call());
  ASSERT_TRUE(repaired) << repaired.error().message;
  ASSERT_TRUE(repaired->output_path);
  const fs::path written(*repaired->output_path);
  EXPECT_EQ(repaired->output_size, fs::file_size(written));
  ASSERT_EQ(fs::file_size(written), 12 + (*data - 12) + 8 + audio);
  const ByteVec head = [&] {
    ByteVec h(*data + 8);
    const std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(written.c_str(), "rb"), std::fclose);
    EXPECT_TRUE(f && std::fread(h.data(), 1, h.size(), f.get()) == h.size());
    return h;
  }();
  EXPECT_EQ(le32(head.data() + 4), fs::file_size(written) - 8);
  EXPECT_EQ(std::string(head.begin() + static_cast<std::ptrdiff_t>(*data), head.begin() + static_cast<std::ptrdiff_t>(*data) + 4), "data");
  EXPECT_EQ(le32(head.data() + *data + 4), audio);
  EXPECT_TRUE(same_range(written, *data + 8, large, *data + 8, audio));
  EXPECT_NE(std::find(repaired->actions.begin(), repaired->actions.end(), fmt::format("wav.data_size_fixed:{}", audio)),
            repaired->actions.end())
      << ::testing::PrintToString(repaired->actions);
  EXPECT_EQ(repaired->after.status, IntegrityStatus::Validated) << ::testing::PrintToString(repaired->after.issues);
}

// A recording past 512 MiB whose header was overwritten with zeros, rebuilt from a reference
// recording: the copy is the reference's header followed by every byte after the lost one, and
// it is written from the input. Past what a RIFF header describes it is refused, as the repair
// refuses it.
TEST(MediaLarge, WavRebuiltFromAReferencePastTheWholeLimitKeepsAllItsAudio) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  const fs::path reference = dir / "pcm16.wav";
  ByteVec wav = test::read_file(reference);
  const auto data = find_bytes(wav, "data", 12);
  const auto format = find_bytes(wav, "fmt ", 12);
  ASSERT_TRUE(data && format);
  const uint64_t header = *data + 8;
  const uint64_t frame = le16(wav.data() + *format + 8 + 12);
  ASSERT_GT(frame, 0u);
  std::fill(wav.begin(), wav.begin() + static_cast<std::ptrdiff_t>(header), uint8_t{0});
  const fs::path out = scratch / "out";
  fs::create_directories(out);

  const fs::path large = scratch / "rec.wav";
  test::write_file(large, wav);
  const uint64_t audio = (kLarge - header) / frame * frame;
  fs::resize_file(large, header + audio);
  // The copy's header: the reference's RIFF form and format chunk, then the data chunk.
  const ByteVec original = test::read_file(reference);
  ASSERT_EQ(*format, 12u);
  const uint64_t format_end = *format + 8 + (le32(original.data() + *format + 4) + 1) / 2 * 2;
  ByteVec want(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(format_end));
  want.insert(want.end(), {'d', 'a', 't', 'a', 0, 0, 0, 0});
  const uint64_t size = want.size() + audio;
  const auto put_le32 = [&](size_t at, uint64_t v) {
    for (size_t k = 0; k < 4; ++k) want[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  put_le32(4, size - 8);
  put_le32(want.size() - 4, audio);

  const auto rebuilt = reference_repair(large.string(), reference.string(), out.string(), test::repair_call());
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  ASSERT_TRUE(rebuilt->output_path);
  const fs::path written(*rebuilt->output_path);
  ASSERT_EQ(fs::file_size(written), size);
  EXPECT_EQ(rebuilt->output_size, size);
  ByteVec head(want.size());
  {
    const std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(written.c_str(), "rb"), std::fclose);
    ASSERT_TRUE(f && std::fread(head.data(), 1, head.size(), f.get()) == head.size());
  }
  EXPECT_EQ(head, want);
  EXPECT_TRUE(same_range(written, want.size(), large, header, audio));
  EXPECT_EQ(rebuilt->actions.front(), "wav.header_from_reference");
  EXPECT_EQ(rebuilt->outcome, RecoveryOutcome::Recovered) << ::testing::PrintToString(rebuilt->actions);
  EXPECT_EQ(rebuilt->after.status, IntegrityStatus::Validated) << ::testing::PrintToString(rebuilt->after.issues);
  fs::remove(written);

  const fs::path longer = scratch / "long.wav";
  test::write_file(longer, wav);
  fs::resize_file(longer, uint64_t{5} << 30);
  const auto refused = reference_repair(longer.string(), reference.string(), out.string(), test::repair_call());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DomainError(ErrorKind::LimitExceeded,
                                         "wav.too_large: the repaired copy would be larger than a RIFF file can describe"));
  EXPECT_TRUE(fs::is_empty(out));
}

// RIFF sizes are 32 bits: a recording whose audio runs on past 4 GiB cannot be described by a
// RIFF header, and its repair says so instead of writing sizes that wrap.
TEST(MediaLarge, WavAudioPastWhatARiffFileDescribesIsRefused) {
  VL_REQUIRE_MEDIA_SAMPLES(dir);
  test::ScratchDir scratch;
  ByteVec wav = test::read_file(dir / "pcm16.wav");
  const auto data = find_bytes(wav, "data", 12);
  ASSERT_TRUE(data);
  std::memset(wav.data() + *data + 4, 0, 4);
  const fs::path large = scratch / "long.wav";
  test::write_file(large, wav);
  fs::resize_file(large, uint64_t{5} << 30);
  const fs::path out = scratch / "out";
  fs::create_directories(out);
  const auto repaired = repair_file_core(large.string(), out.string(), test::repair_call());
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error(), DomainError(ErrorKind::LimitExceeded,
                                          "wav.too_large: the repaired copy would be larger than a RIFF file can describe"));
  EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
}  // namespace vl::repair
