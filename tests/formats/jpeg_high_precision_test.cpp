// Greyscale JPEG of more than 8 bits per sample, written by dcmtk (lossless with each
// predictor, 12- and 16-bit, a point transform; extended sequential 12-bit) and judged by what
// dcmtk's own decoder makes of the same files.
#include <gtest/gtest.h>

#include <stb_image.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "formats/jpeg/high_precision.h"
#include "formats/jpeg/jpeg_validate.h"
#include "formats/thumbnail.h"
#include "support/fixtures.h"

namespace vl::formats {
namespace {

namespace fs = std::filesystem;
using Samples = std::vector<uint16_t>;

constexpr uint32_t kWidth = 203, kHeight = 141;

::vl::test::ToolResult<fs::path> samples() {
  return test::fixture_folder("make_high_precision_jpeg.sh", "high_precision_jpeg");
}

#define VL_REQUIRE_SAMPLES(dir)                                        \
  const auto dir##_opt = samples();                                    \
  if (!dir##_opt) GTEST_SKIP() << "dcmtk is not installed";           \
  const fs::path dir = *dir##_opt

std::vector<uint8_t> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Samples reference(const fs::path& path) {
  const auto raw = bytes_of(path);
  Samples out(raw.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
  return out;
}

// The reference reduced the way the decoder reduces: the mean of each scale x scale block.
Samples reduced(const Samples& full, uint32_t scale) {
  const uint32_t w = (kWidth + scale - 1) / scale, h = (kHeight + scale - 1) / scale;
  Samples out(uint64_t{w} * h);
  for (uint32_t oy = 0; oy < h; ++oy)
    for (uint32_t ox = 0; ox < w; ++ox) {
      uint64_t sum = 0, n = 0;
      for (uint32_t y = oy * scale; y < std::min(kHeight, oy * scale + scale); ++y)
        for (uint32_t x = ox * scale; x < std::min(kWidth, ox * scale + scale); ++x, ++n) sum += full[y * kWidth + x];
      out[oy * w + ox] = static_cast<uint16_t>(sum / n);
    }
  return out;
}

uint32_t largest_difference(const Samples& a, const Samples& b, size_t count) {
  uint32_t most = 0;
  for (size_t i = 0; i < count; ++i) most = std::max<uint32_t>(most, static_cast<uint32_t>(std::abs(a[i] - b[i])));
  return most;
}

TEST(HighPrecisionJpeg, DecodesAsDcmtkDoesAtEveryScale) {
  VL_REQUIRE_SAMPLES(dir);
  struct Case {
    const char* name;
    uint8_t precision;
    bool lossless;
    uint32_t tolerance;  // a DCT stream's samples may differ by the rounding of the inverse transform
  };
  const Case cases[] = {
      {"lossless16-sv1", 16, true, 0}, {"lossless16-sv2", 16, true, 0}, {"lossless16-sv3", 16, true, 0},
      {"lossless16-sv4", 16, true, 0}, {"lossless16-sv5", 16, true, 0}, {"lossless16-sv6", 16, true, 0},
      {"lossless16-sv7", 16, true, 0}, {"lossless12", 12, true, 0},     {"lossless16-pt3", 16, true, 0},
      {"ext12", 12, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto jpeg = bytes_of(dir / (std::string(c.name) + ".jpg"));
    const Samples full = reference(dir / (std::string(c.name) + ".raw"));
    ASSERT_EQ(full.size(), uint64_t{kWidth} * kHeight);
    const auto frame = high_precision_grey_frame(jpeg);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->precision, c.precision);
    EXPECT_EQ(frame->lossless, c.lossless);
    for (uint32_t scale : {1u, 2u, 4u, 8u}) {
      SCOPED_TRACE(scale);
      auto grey = decode_high_precision_grey(jpeg, scale);
      ASSERT_TRUE(grey) << grey.error().message;
      EXPECT_FALSE(grey->damage) << *grey->damage;
      EXPECT_EQ(grey->full_width, kWidth);
      EXPECT_EQ(grey->full_height, kHeight);
      const Samples want = reduced(full, scale);
      ASSERT_EQ(grey->samples.size(), want.size());
      EXPECT_EQ(grey->rows, grey->height);
      // At 1/8 a DCT block is its DC coefficient alone: the mean before the full decode clamps
      // the samples of a block that reaches black or white, so up to 1% of the range apart.
      const uint32_t tolerance = c.lossless ? (scale == 1 ? 0 : 1) : (scale == 8 ? 41 : c.tolerance + 1);
      EXPECT_LE(largest_difference(grey->samples, want, want.size()), tolerance);
    }
  }
  // A 12-bit sequential stream marked as baseline (SOF0) decodes the same.
  auto ext12 = bytes_of(dir / "ext12.jpg");
  const uint8_t kSof1[] = {0xFF, 0xC1};
  const auto sof1 = std::search(ext12.begin(), ext12.end(), std::begin(kSof1), std::end(kSof1));
  ASSERT_NE(sof1, ext12.end());
  const auto as_marked = decode_high_precision_grey(ext12, 1);
  sof1[1] = 0xC0;
  const auto as_baseline = decode_high_precision_grey(ext12, 1);
  ASSERT_TRUE(as_marked && as_baseline);
  EXPECT_EQ(as_baseline->samples, as_marked->samples);
}

TEST(HighPrecisionJpeg, DamageKeepsTheRowsBeforeItAndBadHeadersFail) {
  VL_REQUIRE_SAMPLES(dir);
  for (const char* name : {"lossless16-sv4", "ext12"}) {
    SCOPED_TRACE(name);
    auto jpeg = bytes_of(dir / (std::string(name) + ".jpg"));
    const Samples full = reference(dir / (std::string(name) + ".raw"));
    jpeg.resize(jpeg.size() / 2);  // cut part-way, no EOI
    auto grey = decode_high_precision_grey(jpeg, 1);
    ASSERT_TRUE(grey) << grey.error().message;
    ASSERT_TRUE(grey->damage);
    EXPECT_GT(grey->rows, 0u);
    EXPECT_LT(grey->rows, kHeight);
    EXPECT_LE(largest_difference(grey->samples, full, uint64_t{grey->rows} * kWidth), 2u);
    // The check reads no further than the damage either.
    EXPECT_EQ(validate_jpeg(jpeg, CancelFlag()).status, IntegrityStatus::PartiallyValid);
  }

  const auto good = bytes_of(dir / "lossless16-sv1.jpg");
  const auto at = [&](uint8_t marker) {
    for (size_t i = 2; i + 1 < good.size(); ++i)
      if (good[i] == 0xFF && good[i + 1] == marker) return i;
    return good.size();
  };
  const size_t sof = at(0xC3), sos = at(0xDA);
  ASSERT_LT(sos, good.size());
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
    std::string error;
  };
  const Case cases[] = {
      {"height given after the scan", sof + 5, 0, "image height given after the scan"},
      {"65535 x 65535 samples", sof + 7, 0xFF, "image size not accepted"},
      {"an undefined Huffman table", sos + 6, 0x30, "the scan uses an undefined Huffman table"},
      {"predictor 0", sos + 7, 0, "unsupported lossless scan parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = good;
    bad[c.offset] = c.value;
    if (c.offset == sof + 7) bad[sof + 8] = bad[sof + 5] = bad[sof + 6] = 0xFF;
    if (c.offset == sof + 5) bad[sof + 6] = 0;
    auto grey = decode_high_precision_grey(bad, 8);
    ASSERT_FALSE(grey);
    EXPECT_EQ(grey.error().message, c.error);
  }
  // Cut inside the header.
  EXPECT_FALSE(decode_high_precision_grey(std::span(good).first(sos + 4), 1));
  EXPECT_FALSE(decode_high_precision_grey(good, 3));
}

// A 12-bit stream whose every block adds the same large DC difference: the running DC sum
// passes the 32-bit range long before the last block, and samples stay clamped white.
TEST(HighPrecisionJpeg, DifferencesPastThe32BitRangeStayInRange) {
  constexpr uint16_t kEdge = 4096;  // 262,144 blocks of +10,922 each
  std::vector<uint8_t> b = {0xFF, 0xD8};
  const auto segment = [&](uint8_t marker, std::vector<uint8_t> payload) {
    const size_t n = payload.size() + 2;
    b.insert(b.end(), {0xFF, marker, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    b.insert(b.end(), payload.begin(), payload.end());
  };
  std::vector<uint8_t> dqt(65, 1);
  dqt[0] = 0x00;
  segment(0xDB, dqt);
  segment(0xC1, {12, kEdge >> 8, 0, kEdge >> 8, 0, 1, 1, 0x11, 0});
  // DC: one code of length 1 for category 14; AC: one code of length 1 for the end of block.
  segment(0xC4, {0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 14,
                 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
  segment(0xDA, {1, 1, 0x00, 0, 63, 0});
  // Each block: "0" (category 14), "10101010101010" (+10,922), "0" (end of block).
  for (uint32_t i = 0; i < uint32_t{kEdge / 8} * (kEdge / 8); ++i) b.insert(b.end(), {0x55, 0x54});
  b.insert(b.end(), {0xFF, 0xD9});
  auto grey = decode_high_precision_grey(b, 8);
  ASSERT_TRUE(grey) << grey.error().message;
  EXPECT_FALSE(grey->damage) << *grey->damage;
  ASSERT_EQ(grey->samples.size(), size_t{512} * 512);
  EXPECT_EQ(grey->samples.back(), 4095);
  EXPECT_EQ(*std::min_element(grey->samples.begin() + 1, grey->samples.end()), 4095);
}

TEST(HighPrecisionJpeg, ThumbnailAndCheck) {
  VL_REQUIRE_SAMPLES(dir);
  for (const char* name : {"lossless16-sv6", "lossless12", "ext12"}) {
    SCOPED_TRACE(name);
    const auto jpeg = bytes_of(dir / (std::string(name) + ".jpg"));
    const auto png = build_thumbnail(jpeg, FileKind::Jpeg, 64, CancelFlag());
    ASSERT_TRUE(png);
    int w = 0, h = 0, channels = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> px(
        stbi_load_from_memory(png->data(), static_cast<int>(png->size()), &w, &h, &channels, 4), stbi_image_free);
    ASSERT_TRUE(px);
    ASSERT_EQ(w, 64);
    ASSERT_EQ(h, 44);
    // The white band across rows 47 to 51 of 141, scaled to 8 bits, and darker samples elsewhere.
    int dark = 0;
    for (int x = 0; x < w; ++x) {
      const stbi_uc* band = px.get() + (15 * w + x) * 4;
      EXPECT_GE(band[0], 250) << x;
      EXPECT_EQ(band[0], band[1]);
      EXPECT_EQ(band[3], 255);
      dark += px.get()[(40 * w + x) * 4] < 128;
    }
    EXPECT_GT(dark, 8);

    const ValidationReport report = validate_jpeg(jpeg, CancelFlag());
    EXPECT_EQ(report.status, IntegrityStatus::Validated);
    EXPECT_NE(std::find_if(report.issues.begin(), report.issues.end(),
                           [](const std::string& i) { return i.starts_with("decoded_by:grey-"); }),
              report.issues.end());
    EXPECT_FALSE(jpeg_picture_failure(jpeg));
  }
}

}  // namespace
}  // namespace vl::formats
