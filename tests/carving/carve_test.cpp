#include <algorithm>

#include <gtest/gtest.h>

#include "carving/hit.h"
#include "carving_support.h"
#include "support/memory_source.h"

namespace vl::carving {
namespace {

using test::Bytes;
using test::run_carve;
using test::sequential_options;

std::vector<uint64_t> offsets_of(const std::vector<RecoveryCandidate>& cs,
                                 std::optional<FileKind> kind = std::nullopt) {
  std::vector<uint64_t> out;
  for (const auto& c : cs) {
    if (!kind || c.detected_type == *kind) out.push_back(c.source_extents.at(0).source_offset);
  }
  return out;
}

TEST(CarveRunTest, JpegCandidateFieldsAndSkip) {
  std::mt19937_64 rng(11);
  Bytes image(3 << 20, 0);
  const Bytes jpeg = test::make_jpeg(rng, {.entropy_bytes = 5000});
  test::place(image, 1 << 20, jpeg);
  vl::test::MemorySource src(image, 512, "disk:abc");
  auto out = run_carve(src, sequential_options());
  ASSERT_EQ(out.candidates.size(), 1u);
  const RecoveryCandidate& c = out.candidates[0];
  EXPECT_EQ(c.candidate_id, "carve:1048576");
  EXPECT_EQ(c.source_target_id, "disk:abc");
  EXPECT_EQ(c.detected_type, FileKind::Jpeg);
  EXPECT_EQ(c.size_estimate, jpeg.size());
  EXPECT_EQ(c.source_extents, (std::vector<Extent>{{1 << 20, jpeg.size(), false}}));
  EXPECT_EQ(c.discovery_method, DiscoveryMethod::SignatureCarving);
  EXPECT_EQ(c.engine_id, "native.carve");
  EXPECT_EQ(c.confidence, Confidence::Medium);
  EXPECT_EQ(c.confidence_reasons,
            (std::vector<std::string>{"signature:jpeg", "marker_walk_to_eoi", "no_internal_checksum_in_format"}));
  EXPECT_EQ(c.warnings, std::vector<std::string>{"assumes_contiguous"});
  EXPECT_EQ(c.integrity_status, IntegrityStatus::NotChecked);
  EXPECT_TRUE(c.preview_available);
  EXPECT_TRUE(c.is_deleted);
  EXPECT_EQ(c.partition_offset, 0u);
  EXPECT_FALSE(c.original_name.has_value());
  EXPECT_FALSE(c.modified.has_value());
  EXPECT_EQ(c.sources, (std::vector<CandidateSource>{{"native.carve", DiscoveryMethod::SignatureCarving, "carve:1048576"}}));
  EXPECT_EQ(c.head_hash, sha256_hex(std::span(jpeg).first(4096)));

  EXPECT_EQ(out.summary.engine_id, "native.carve");
  EXPECT_EQ(out.summary.candidates_found, 1u);
  EXPECT_EQ(out.summary.bytes_scanned, image.size());
  EXPECT_TRUE(out.summary.warnings.empty());
  EXPECT_FALSE(out.summary.cancelled);
  ASSERT_FALSE(out.progress.empty());
  EXPECT_EQ(out.progress.back().bytes_done, image.size());
  EXPECT_EQ(out.progress.back().bytes_total, image.size());
  EXPECT_EQ(out.progress.back().items_found, 1u);
  EXPECT_EQ(out.progress.back().phase, JobPhase::Carving);
  for (size_t i = 1; i < out.progress.size(); ++i) {
    EXPECT_GE(out.progress[i].bytes_done, out.progress[i - 1].bytes_done);
    EXPECT_LE(out.progress[i].bytes_done, out.progress[i].bytes_total);
  }
}

// A JPEG held inside an APP segment of another at a sector boundary: a confident outer file
// is skipped over; a Low one, or a run that does not skip, also finds the inner file.
TEST(CarveRunTest, ConfidentHitsSkipPastTheFile) {
  std::mt19937_64 rng(12);
  const Bytes inner = test::make_jpeg(rng, {.entropy_bytes = 900});
  auto outer_with = [&](bool tables) {
    Bytes out{0xFF, 0xD8};
    Bytes payload(512 - 6 + inner.size(), 0x20);  // inner starts at 512
    std::copy(inner.begin(), inner.end(), payload.begin() + (512 - 6));
    test::put_segment(out, 0xE1, payload);
    Bytes rest = test::make_jpeg(rng, {.tables = tables, .first_marker = 0xFE});
    out.insert(out.end(), rest.begin() + 2, rest.end());
    return out;
  };
  for (bool tables : {true, false}) {
    for (bool skip : {true, false}) {
      Bytes image(1 << 20, 0);
      const Bytes outer = outer_with(tables);
      test::place(image, 4096, outer);
      vl::test::MemorySource src(image);
      CarveOptions o = sequential_options();
      o.skip_found_files = skip;
      auto out = run_carve(src, o);
      const bool confident = tables;
      const auto want = confident && skip ? std::vector<uint64_t>{4096} : std::vector<uint64_t>{4096, 4608};
      EXPECT_EQ(offsets_of(out.candidates), want) << tables << skip;
      EXPECT_EQ(out.candidates[0].size_estimate, outer.size());
    }
  }
}

TEST(CarveRunTest, AlignmentAndChunkBoundaries) {
  std::mt19937_64 rng(13);
  const Bytes jpeg = test::make_jpeg(rng);
  {
    Bytes image(200000, 0);
    test::place(image, 1000, jpeg);
    vl::test::MemorySource src(image);
    EXPECT_TRUE(run_carve(src, sequential_options()).candidates.empty());
    // Deep mode also reports hits inside found files (the JFIF header holds an ICO magic).
    auto deep = run_carve(src, sequential_options(ScanMode::DeepSignature));
    EXPECT_EQ(offsets_of(deep.candidates, FileKind::Jpeg), std::vector<uint64_t>{1000});
  }
  {
    // Deep mode, first byte 2 bytes before a chunk's end: found once, through the overlap.
    Bytes image(200000, 0);
    test::place(image, 4094, jpeg);
    vl::test::MemorySource src(image);
    CarveOptions o = sequential_options(ScanMode::DeepSignature);
    o.chunk_size = 4096;
    auto out = run_carve(src, o);
    EXPECT_EQ(offsets_of(out.candidates, FileKind::Jpeg), std::vector<uint64_t>{4094});
  }
  {
    // An ISO 9660 image starting at the last position of a chunk: its descriptor 32 KiB on
    // lies in the overlap. One that does not start on a sector is never found.
    Bytes image(200000, 0);
    for (size_t at : {size_t{3584}, size_t{70001}}) {
      // A primary volume descriptor of 18 blocks of 2,048 bytes, the smallest accepted.
      uint8_t* pvd = image.data() + at + 32768;
      const uint8_t cd001[] = {0x01, 0x43, 0x44, 0x30, 0x30, 0x31, 0x01};
      std::copy(std::begin(cd001), std::end(cd001), pvd);
      pvd[80] = 18;
      pvd[87] = 18;
      pvd[129] = 0x08;
      pvd[130] = 0x08;
      pvd[881] = 1;
    }
    vl::test::MemorySource src(image);
    CarveOptions o = sequential_options();
    o.chunk_size = 4096;
    auto out = run_carve(src, o);
    ASSERT_EQ(offsets_of(out.candidates), std::vector<uint64_t>{3584});
    EXPECT_EQ(out.candidates[0].detected_type, FileKind::Iso);
    o = sequential_options(ScanMode::DeepSignature);
    o.chunk_size = 4096;
    EXPECT_EQ(offsets_of(run_carve(src, o).candidates), std::vector<uint64_t>{3584});
  }
}

// A deep scan tries every byte: headers of one, two and four bytes at the start of a row and
// at an offset into it are found wherever they lie (next to the ends of the data, of its
// chunks and of an excluded range too), and a header whose second byte differs is not.
TEST(CarveRunTest, DeepScanFindsHeadersOfEveryLengthAtEveryByte) {
  SignatureCatalog catalogue;
  auto row = [&](const char* name, Bytes header, uint64_t offset) {
    catalogue.push_back(make_signature_row(name, FileKind::Unknown, header, offset, std::nullopt, 16, kFamilySignatureOnly));
  };
  row("one", {0xA1}, 0);
  row("two", {0xB1, 0xB2}, 0);
  row("four", {0xC1, 0xC2, 0xC3, 0xC4}, 0);
  row("late-one", {0xD1}, 4);
  row("late-three", {0xE1, 0xE2, 0xE3}, 9);
  Bytes image(3 * 4096 + 100, 0);
  std::vector<uint64_t> expected;
  auto put = [&](uint64_t at, Bytes header, uint64_t offset, bool found = true) {
    std::copy(header.begin(), header.end(), image.begin() + static_cast<std::ptrdiff_t>(at + offset));
    if (found) expected.push_back(at);
  };
  put(0, {0xA1, 0x77}, 0);  // a one-byte header goes with any byte after it
  put(101, {0xB1, 0xB2}, 0);
  put(203, {0xB1, 0xB3}, 0, false);
  put(307, {0xC1, 0xC2, 0xC3, 0xC4}, 0);
  put(411, {0xC1, 0xC2, 0xC3, 0xC5}, 0, false);
  put(515, {0xD1, 0x77}, 4);
  put(619, {0xE1, 0xE2, 0xE3}, 9);
  put(723, {0xE1, 0xE2, 0xE4}, 9, false);
  put(4095, {0xB1, 0xB2}, 0);        // across the first chunk's end
  put(8190, {0xE1, 0xE2, 0xE3}, 9);  // its header in the next chunk
  put(image.size() - 8, {0xD1}, 4);  // near the end of the data
  put(9001, {0xB1, 0xB2}, 0, false);  // in an excluded range
  put(9100, {0xC1, 0xC2, 0xC3, 0xC4}, 0);  // where it ends
  put(image.size() - 2, {0xB1, 0xB2}, 0);
  std::sort(expected.begin(), expected.end());
  CarveOptions o = sequential_options(ScanMode::DeepSignature);
  o.catalogue = catalogue;
  o.chunk_size = 4096;
  const auto out = run_carve(vl::test::MemorySource(image), o, {}, CancelFlag(), {{9000, 9100}});
  EXPECT_EQ(offsets_of(out.candidates), expected);
}

TEST(CarveRunTest, TransportStreamAndAdtsPrechecks) {
  auto hits_at = [](const Bytes& image) { return offsets_of(run_carve(vl::test::MemorySource(image), sequential_options()).candidates); };
  Bytes ts(7680 + 100, 0);
  ts[512] = 0x47;  // +188 is not 0x47
  for (size_t k = 0; k < 34; ++k) {  // a stream the walk accepts: PID 0 and PID 0x100
    uint8_t* p = ts.data() + 1024 + k * 188;
    p[0] = 0x47;
    p[1] = k % 2 ? 0x01 : 0x00;
    p[3] = 0x10;
  }
  ts[7680] = 0x47;  // +188 lies beyond the data: passes the check, but no stream follows
  EXPECT_EQ(hits_at(ts), (std::vector<uint64_t>{1024}));

  Bytes adts(8192, 0);
  auto frame = [&](size_t at, uint16_t len) {
    adts[at] = 0xFF;
    adts[at + 1] = 0xF1;
    adts[at + 3] = static_cast<uint8_t>((len >> 11) & 0x03);
    adts[at + 4] = static_cast<uint8_t>(len >> 3);
    adts[at + 5] = static_cast<uint8_t>((len & 7) << 5);
    if (at + len + 1 < adts.size()) {
      adts[at + len] = 0xFF;
      adts[at + len + 1] = 0xF1;
    }
  };
  frame(512, 6);  // too short a frame
  for (size_t i = 0; i < 16; ++i) frame(2048 + i * 100, 100);  // a chain the walk accepts
  adts[8192 - 3] = 0xFF;  // sixth byte beyond the data: passes
  adts[8192 - 2] = 0xF1;
  adts[8192 - 512] = 0;
  EXPECT_EQ(hits_at(adts), std::vector<uint64_t>{2048});
}

TEST(CarveRunTest, ReadErrorsAndUnstableDevices) {
  std::mt19937_64 rng(14);
  const Bytes jpeg = test::make_jpeg(rng);
  Bytes image(4 << 20, 0);
  test::place(image, 512, jpeg);
  test::place(image, 3 << 20, jpeg);
  vl::test::FaultySource src(image);
  src.add_bad_range((1 << 20) + 100, (1 << 20) + 200);
  auto out = run_carve(src, sequential_options());
  EXPECT_EQ(offsets_of(out.candidates), (std::vector<uint64_t>{512, 3 << 20}));
  EXPECT_EQ(out.summary.read_errors, 1u);
  EXPECT_EQ(out.summary.warnings, std::vector<std::string>{"read_errors:1"});
  EXPECT_FALSE(out.summary.unstable_device);

  // A file whose first 4096 bytes cannot all be read gets no head hash.
  Bytes bz(1 << 20, 0);
  // (a row without a structure walk, which reads nothing of the file itself)
  const std::string h("fLaC\0\0\0\x22", 8);
  std::copy(h.begin(), h.end(), bz.begin() + 65536 - 1024);
  vl::test::FaultySource holey(bz);
  holey.add_bad_range(65536 + 100, 65536 + 101);
  out = run_carve(holey, sequential_options());
  ASSERT_EQ(out.candidates.size(), 1u);
  EXPECT_EQ(out.candidates[0].detected_type, FileKind::Flac);
  EXPECT_FALSE(out.candidates[0].head_hash.has_value());
  // Its signature is one reason, named once, though the resolver names it too.
  const auto& reasons = out.candidates[0].confidence_reasons;
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "signature:flac"), 1) << ::testing::PrintToString(reasons);

  // A source whose every read fails stops in the first chunk at the 33rd failed block in a
  // row; its positions are not scanned.
  vl::test::FaultySource dead(Bytes(16 << 20, 0));
  dead.add_bad_range(0, 16 << 20);
  out = run_carve(dead, sequential_options());
  EXPECT_TRUE(out.summary.unstable_device);
  EXPECT_EQ(out.summary.read_errors, 33u);
  EXPECT_EQ(out.summary.warnings,
            (std::vector<std::string>{"unstable_device: too many consecutive read errors, carving stopped",
                                      "read_errors:33"}));
  EXPECT_EQ(out.summary.bytes_scanned, 0u);
}

TEST(CarveRunTest, CandidateMaximumReportsThePositionReached) {
  std::mt19937_64 rng(15);
  Bytes image(2 << 20, 0);
  std::vector<uint64_t> at;
  Bytes last;
  for (int i = 0; i < 20; ++i) {
    at.push_back(uint64_t(i) * 65536 + 512);
    last = test::make_jpeg(rng);
    test::place(image, at.back(), last);
  }
  vl::test::MemorySource src(image);
  ScanOptions scan;
  scan.max_candidates = 10;
  auto out = run_carve(src, sequential_options(), scan);
  ASSERT_EQ(out.candidates.size(), 10u);
  EXPECT_EQ(out.summary.candidates_found, 10u);
  EXPECT_EQ(out.summary.warnings, std::vector<std::string>{"max_candidates_reached"});
  // The scan stopped right after the tenth file, not at the end of the range.
  const uint64_t tenth_end = at[9] + *out.candidates[9].size_estimate;
  EXPECT_EQ(out.summary.bytes_scanned, round_up_to_step(tenth_end, 512));
  EXPECT_LT(out.summary.bytes_scanned, image.size());
}

TEST(CarveRunTest, EmptyRangeCancellationFilterAndExclusion) {
  std::mt19937_64 rng(16);
  Bytes image(1 << 20, 0);
  test::place(image, 8192, test::make_jpeg(rng));
  test::place(image, 65536, test::make_jpeg(rng));
  vl::test::MemorySource src(image);

  auto empty = run_carve(src, sequential_options(), {}, CancelFlag(), {}, 2 << 20, 3 << 20);
  EXPECT_EQ(empty.summary.candidates_found, 0u);
  EXPECT_EQ(empty.summary.bytes_scanned, 0u);
  EXPECT_TRUE(empty.summary.warnings.empty());
  ASSERT_EQ(empty.progress.size(), 1u);
  EXPECT_EQ(empty.progress[0].bytes_total, 0u);

  CancelFlag cancel;
  cancel.cancel();
  auto cancelled = run_carve(src, sequential_options(), {}, cancel);
  EXPECT_TRUE(cancelled.summary.cancelled);
  EXPECT_TRUE(cancelled.candidates.empty());

  ScanOptions png_only;
  png_only.file_kinds = {FileKind::Png};
  EXPECT_TRUE(run_carve(src, sequential_options(), png_only).candidates.empty());

  auto excluded = run_carve(src, sequential_options(), {}, CancelFlag(), {{8000, 9000}});
  EXPECT_EQ(offsets_of(excluded.candidates), std::vector<uint64_t>{65536});
  auto ranged = run_carve(src, sequential_options(), {}, CancelFlag(), {}, 9000, 1 << 20);
  EXPECT_EQ(offsets_of(ranged.candidates), std::vector<uint64_t>{65536});
  EXPECT_EQ(ranged.summary.bytes_scanned, (1u << 20) - 9000);
}

// A cancellation seen while a chunk is scanned: the scan ends at the next check (every 4096
// positions or, here, the next JPEG's first reader refill); no later hit is reported.
TEST(CarveRunTest, CancellationDuringTheScan) {
  std::mt19937_64 rng(17);
  Bytes image(1 << 20, 0);
  for (uint64_t at = 8192; at + 20000 < image.size(); at += 16384) test::place(image, at, test::make_jpeg(rng));
  vl::test::MemorySource src(image);
  CancelFlag cancel;
  test::Collected got;
  const CandidateSink sink = [&](RecoveryCandidate c) {
    cancel.cancel();
    got.candidates.push_back(std::move(c));
  };
  NullProgressSink progress;
  const ScanOptions scan;
  const auto s =
      carve_source(sequential_options(), src, 0, image.size(), scan, "native.carve", {}, progress, cancel, sink);
  EXPECT_EQ(got.candidates.size(), 1u);
  EXPECT_TRUE(s.cancelled);
  EXPECT_EQ(s.bytes_scanned, 16384u + 8192u);  // the position whose resolution saw the flag
}

}  // namespace
}  // namespace vl::carving
