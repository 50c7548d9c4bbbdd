/*
 * Feeds generated and hand-built byte buffers to the JPEG, footer-or-limit and signature-only
 * resolvers and checks what each reports. The bytes are wrapped in a SliceSource, and a
 * BoundedReader starting at 0 sets the limit up to which a resolver may look. The cases tell apart
 * a rejected candidate (no value), a doubtful one (Low, usually with a warning) and a complete
 * one. Evidence and warning strings are compared as exact, ordered lists, so rewording or
 * reordering them in a resolver fails these tests. Random generators have fixed seeds, so the
 * inputs repeat from run to run.
 */
#include <gtest/gtest.h>

#include "carving/families/families.h"
#include "carving/sources.h"
#include "carving_support.h"

namespace vl::carving {
namespace {

using test::Bytes;

// Builds a new reader with a fresh cancel flag per call, so no state carries over between the
// inputs a test tries.
std::optional<Resolution> resolve(const Bytes& bytes, uint64_t limit) {
  SliceSource src(bytes);
  BoundedReader r(src, 0, limit, CancelFlag());
  return resolve_jpeg(r);
}
std::optional<Resolution> resolve(const Bytes& bytes) { return resolve(bytes, bytes.size()); }

TEST(JpegResolverTest, CompleteFilesEndAfterEoi) {
  std::mt19937_64 rng(1);
  const Bytes jpeg = test::make_jpeg(rng);
  Bytes trailing = jpeg;
  trailing.insert(trailing.end(), 500, 0x33);
  // The 500 bytes of 0x33 after the end marker must change nothing: both inputs report the length
  // of the bare file.
  for (const Bytes* b : std::vector<const Bytes*>{&jpeg, &trailing}) {
    auto r = resolve(*b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->length, jpeg.size());
    EXPECT_EQ(r->confidence, Confidence::Medium);
    EXPECT_EQ(r->evidence, (std::vector<std::string>{"marker_walk_to_eoi", "no_internal_checksum_in_format"}));
    EXPECT_TRUE(r->warnings.empty());
    EXPECT_EQ(r->kind, FileKind::Jpeg);
  }
  // Without its tables the file still resolves, but at Low instead of Medium.
  auto plain = resolve(test::make_jpeg(rng, {.tables = false}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->confidence, Confidence::Low);
}

TEST(JpegResolverTest, FirstMarkerAndMissingPartsAreRejected) {
  std::mt19937_64 rng(2);
  EXPECT_TRUE(resolve(test::make_jpeg(rng, {.first_marker = 0xC4})).has_value());
  // A scan header (0xDA) directly after the start marker is refused, even though its segment is
  // well formed and an end marker follows.
  EXPECT_FALSE(resolve(Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 63, 0, 0xFF, 0xD9}).has_value());
  EXPECT_FALSE(resolve(test::make_jpeg(rng, {.frame = false})).has_value());
  EXPECT_FALSE(resolve(test::make_jpeg(rng, {.scan = false})).has_value());
  // Data that ends between two segments (outside a scan).
  Bytes cut = test::make_jpeg(rng);
  // The sum, 91 bytes, relies on the segment sizes that make_jpeg writes; changing those sizes can
  // move the cut into another part of the file.
  cut.resize(2 + 18 + 4 + 65 + 2);
  EXPECT_FALSE(resolve(cut).has_value());
  // A segment length below 2 before any scan.
  EXPECT_FALSE(resolve(Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0, 0}).has_value());
}

TEST(JpegResolverTest, EarlyEndsGiveLowConfidenceStatuses) {
  std::mt19937_64 rng(3);
  const Bytes jpeg = test::make_jpeg(rng, {.entropy_bytes = 3000});
  // Data ends inside the entropy-coded scan: the limit, "truncated_or_too_large".
  Bytes inside(jpeg.begin(), jpeg.end() - 500);
  while (inside.back() == 0xFF) inside.pop_back();
  // Trailing 0xFF bytes were stripped above, since ending on one is the separate case tested next.
  // With no end marker found, the length is everything up to the limit.
  auto r = resolve(inside);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->length, inside.size());
  EXPECT_EQ(r->confidence, Confidence::Low);
  EXPECT_EQ(r->evidence, std::vector<std::string>{"eoi_not_found"});
  EXPECT_EQ(r->warnings, std::vector<std::string>{"truncated_or_too_large"});
  // The limit cuts right after a 0xFF of the scan: "truncated".
  Bytes ff = inside;
  // This one byte is the only difference from the input before: what a 0xFF in scan data means
  // depends on the byte after it, which here lies beyond the limit.
  ff.push_back(0xFF);
  r = resolve(ff);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->warnings, std::vector<std::string>{"truncated"});

  // A marker ends the scan, then a byte other than 0xFF stands where the next marker belongs.
  Bytes broken(jpeg.begin(), jpeg.end() - 2);
  // Replaces the end marker with a comment segment whose length 4 covers its own two bytes plus
  // 0x41 0x42, so the walk leaves the scan and lands exactly on break_at.
  broken.insert(broken.end(), {0xFF, 0xFE, 0x00, 0x04, 0x41, 0x42});
  const uint64_t break_at = broken.size();
  // The end marker after the two stray bytes must not be picked up: the length stays at break_at.
  broken.insert(broken.end(), {0x12, 0x34, 0xFF, 0xD9});
  r = resolve(broken);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->length, break_at);
  EXPECT_EQ(r->evidence, std::vector<std::string>{"structure_broken_before_eoi"});
  EXPECT_EQ(r->warnings, std::vector<std::string>{"truncated_or_corrupt"});
}

TEST(JpegResolverTest, AbortedReaderGivesNothing) {
  std::mt19937_64 rng(4);
  Bytes jpeg = test::make_jpeg(rng, {.entropy_bytes = 20000});
  // Cutting 100 bytes removes the end marker. Without the cancel, such a cut gives a Low result,
  // as the test above shows; an aborted read must not be reported as a truncated file.
  jpeg.resize(jpeg.size() - 100);
  SliceSource src(jpeg);
  CancelFlag cancel;
  cancel.cancel();
  BoundedReader r(src, 0, jpeg.size(), cancel);
  EXPECT_FALSE(resolve_jpeg(r).has_value());
  EXPECT_TRUE(r.is_aborted());
}

TEST(FooterOrLimitTest, FooterLimitAndAbort) {
  const uint8_t header[] = {'A', 'B'};
  const uint8_t footer[] = {'E', 'N', 'D'};
  const SignatureRow with_footer =
      make_signature_row("ab", FileKind::Txt, header, 0, std::span<const uint8_t>(footer), 1000, 45);
  const SignatureRow without = make_signature_row("ab", FileKind::Txt, header, 0, std::nullopt, 1000, 45);
  Bytes bytes{'A', 'B', 'x', 'E', 'N', 'D', 'y', 'y'};
  SliceSource src(bytes);
  {
    BoundedReader r(src, 0, bytes.size(), CancelFlag());
    auto res = resolve_by_footer_or_limit(with_footer, r, FileKind::Txt, "t");
    ASSERT_TRUE(res.has_value());
    // The footer starts at offset 3 and is 3 bytes long, so the length 6 includes it and leaves
    // out the two trailing bytes.
    EXPECT_EQ(res->length, 6u);
    EXPECT_EQ(res->evidence, (std::vector<std::string>{"footer_found", "t"}));
    EXPECT_TRUE(res->warnings.empty());
  }
  {
    BoundedReader r(src, 0, bytes.size(), CancelFlag());
    auto res = resolve_by_footer_or_limit(without, r, FileKind::Txt, "t");
    ASSERT_TRUE(res.has_value());
    // The reader's limit of 8 applies here because it is smaller than the row's maximum of 1000.
    EXPECT_EQ(res->length, bytes.size());
    EXPECT_EQ(res->evidence, (std::vector<std::string>{"max_size_guess", "t"}));
    EXPECT_EQ(res->warnings, std::vector<std::string>{"length_unknown"});
    EXPECT_EQ(res->confidence, Confidence::Low);
  }
  {
    BoundedReader r(src, 0, 1, CancelFlag());  // the limit ends inside the header
    EXPECT_FALSE(resolve_by_footer_or_limit(without, r, FileKind::Txt, "t").has_value());
  }
  {
    // A footer search that runs into the cancel flag gives nothing; without a footer nothing
    // is read, so the flag is never seen.
    CancelFlag cancel;
    cancel.cancel();
    BoundedReader r(src, 0, bytes.size(), cancel);
    EXPECT_FALSE(resolve_by_footer_or_limit(with_footer, r, FileKind::Txt, "t").has_value());
    // Needs its own reader, because the first one has already run into the flag.
    BoundedReader r2(src, 0, bytes.size(), cancel);
    EXPECT_TRUE(resolve_signature_only(without, r2).has_value());
  }
  SignatureRow custom = with_footer;
  custom.custom = true;
  custom.extension = "abx";
  BoundedReader r(src, 0, bytes.size(), CancelFlag());
  auto res = resolve_signature_only(custom, r);
  ASSERT_TRUE(res.has_value());
  // A custom row adds its kind and extension after the signature name, behind the reason for the
  // length.
  EXPECT_EQ(res->evidence,
            (std::vector<std::string>{"footer_found", "signature:ab", "kind:custom:ab", "extension:abx"}));
}

TEST(ResolveCandidateTest, EveryFamilyDispatches) {
  std::mt19937_64 rng(5);
  const Bytes jpeg = test::make_jpeg(rng);
  const auto cat = build_signature_catalog();
  SliceSource src(jpeg);
  BoundedReader r(src, 0, jpeg.size(), CancelFlag());
  // Rows are picked by position, here 0 for jpeg and 22 for flac below, so reordering the
  // catalogue breaks this test.
  EXPECT_EQ(resolve_candidate(cat[0], r)->length, jpeg.size());
  for (uint8_t f = 0; f < kFamilyCount; ++f) EXPECT_NE(family_resolver(f), nullptr);
  // The flac row of the signature-only family, a stream that does not count its samples:
  // the limit, Low, "length_unknown".
  Bytes flac(10 << 10, 0);
  // After the magic comes a metadata block header: last block, type 0 (stream info), length 0x22 =
  // 34. The zeros that fill the rest make the total sample count 0, which FLAC defines as unknown.
  const uint8_t head[] = {'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22};
  std::copy(std::begin(head), std::end(head), flac.begin());
  SliceSource fs(flac);
  BoundedReader fr(fs, 0, flac.size(), CancelFlag());
  auto res = resolve_candidate(cat[22], fr);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->length, flac.size());
  EXPECT_EQ(res->evidence, (std::vector<std::string>{"max_size_guess", "signature:flac", "total_samples_unknown"}));
  EXPECT_EQ(res->warnings, std::vector<std::string>{"length_unknown"});
}

}  // namespace
}  // namespace vl::carving
