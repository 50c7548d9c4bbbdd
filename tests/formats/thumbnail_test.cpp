// The sampling downscaler and the guarded thumbnail builder, over images made by ImageMagick
// and over hostile headers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <stb_image.h>
#include <zlib.h>

#include "formats/thumbnail.h"
#include "support/fixtures.h"

namespace vl::formats {
namespace {

TEST(Downscaler, StepsAndZeroSizes) {
  struct Case {
    uint32_t sw, sh, dw, dh, step_x, step_y;
  };
  for (const Case& c : {Case{1000, 1000, 100, 100, 2, 2}, Case{300, 200, 100, 100, 1, 1}, Case{0, 0, 0, 0, 1, 1},
                        Case{5000, 1, 1024, 1, 1, 1}, Case{4000, 3000, 0, 0, 1000, 750}}) {
    const Downscaler d = new_downscaler(c.sw, c.sh, c.dw, c.dh);
    EXPECT_EQ(d.step_x(), c.step_x) << c.sw << "x" << c.sh;
    EXPECT_EQ(d.step_y(), c.step_y) << c.sw << "x" << c.sh;
  }
  // A zero size behaves as 1: one sample lands in the one target pixel.
  Downscaler d = new_downscaler(0, 0, 0, 0);
  d.add(0, 0, 10, 20, 30, 40);
  const DownscaledImage out = finish_downscaler(std::move(d));
  EXPECT_EQ(out.dst_width, 1u);
  EXPECT_EQ(out.dst_height, 1u);
  EXPECT_EQ(out.rgba, (std::vector<uint8_t>{10, 20, 30, 40}));
}

TEST(Downscaler, EveryTargetPixelAveragesItsSamples) {
  // 1000 x 1000 to 100 x 100 with steps of 2: 5 x 5 samples per target pixel.
  Downscaler d = new_downscaler(1000, 1000, 100, 100);
  std::vector<uint8_t> row(3000);
  for (uint32_t x = 0; x < 1000; ++x) row[x * 3 + 2] = (x % 20 < 10) ? 250 : 0;  // red, stored B G R
  for (uint32_t y = 0; y < 1000; ++y) downscale_row(d, y, BmpRowInput{row, {}, 24, {}, {}});
  const DownscaledImage out = finish_downscaler(std::move(d));
  ASSERT_EQ(out.rgba.size(), 100u * 100 * 4);
  // Target column 0 takes source columns 0, 2, 4, 6, 8: all red.
  EXPECT_EQ(out.rgba[0], 250);
  EXPECT_EQ(out.rgba[3], 255);
  // Target column 1 takes 10..18: none red.
  EXPECT_EQ(out.rgba[4], 0);
  EXPECT_EQ(out.rgba[7], 255);
}

TEST(Downscaler, BitfieldLayouts) {
  EXPECT_EQ(bitfield_layout({0x7C00, 0x03E0, 0x001F}), (BitfieldLayout{{10, 5}, {5, 5}, {0, 5}}));
  EXPECT_EQ(bitfield_layout({0xFF0000, 0xFF00, 0xFF}), (BitfieldLayout{{16, 8}, {8, 8}, {0, 8}}));
  EXPECT_EQ(bitfield_layout({0x3FF00000, 0, 0xFFFFFFFF}), (BitfieldLayout{{20, 10}, {0, 0}, {0, 32}}));
  EXPECT_EQ(bitfield_layout({0b1011000, 0, 0}).red, (BitfieldLayout::Channel{3, 2}));  // upper bits ignored
}

// One source pixel through downscale_row into a 1 x 1 target.
std::array<uint8_t, 4> one_pixel(const BmpRowInput& in, uint32_t src_width = 1, uint32_t x = 0) {
  Downscaler d = new_downscaler(src_width, 1, src_width, 1);
  downscale_row(d, 0, in);
  const DownscaledImage out = finish_downscaler(std::move(d));
  return {out.rgba[x * 4], out.rgba[x * 4 + 1], out.rgba[x * 4 + 2], out.rgba[x * 4 + 3]};
}

TEST(Downscaler, RowDecodingPerDepth) {
  using Px = std::array<uint8_t, 4>;
  const ChannelMasks m16{0x7C00, 0x03E0, 0x001F};
  const ChannelMasks m32{0xFF0000, 0xFF00, 0xFF};
  const ChannelMasks m10{0x3FF00000, 0x000FFC00, 0x000003FF};
  // 0x7C1F: red 31, green 0, blue 31; 0x4200: red 16, green 16.
  EXPECT_EQ(one_pixel({std::vector<uint8_t>{0x1F, 0x7C}, {}, 16, m16, bitfield_layout(m16)}), (Px{255, 0, 255, 255}));
  EXPECT_EQ(one_pixel({std::vector<uint8_t>{0x00, 0x42}, {}, 16, m16, bitfield_layout(m16)}), (Px{131, 131, 0, 255}));
  EXPECT_EQ(one_pixel({std::vector<uint8_t>{1, 2, 3, 0xAA}, {}, 32, m32, bitfield_layout(m32)}), (Px{3, 2, 1, 255}));
  // A 10-bit channel is shifted right by 2: red 0x3FF -> 255, green 0x200 -> 128.
  EXPECT_EQ(one_pixel({std::vector<uint8_t>{0x00, 0x00, 0xF8, 0x3F}, {}, 32, m10, bitfield_layout(m10)}),
            (Px{255, 128, 0, 255}));
  const std::vector<std::array<uint8_t, 3>> pal4 = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
  // 4-bit: index 2 in the high nibble, index 9 (past the palette) in the low one.
  const std::vector<uint8_t> row4 = {0x29};
  EXPECT_EQ(one_pixel({row4, pal4, 4, {}, {}}, 2, 0), (Px{7, 8, 9, 255}));
  EXPECT_EQ(one_pixel({row4, pal4, 4, {}, {}}, 2, 1), (Px{0, 0, 0, 255}));
  // 1-bit, most significant bit first.
  EXPECT_EQ(one_pixel({std::vector<uint8_t>{0x40}, pal4, 1, {}, {}}, 2, 1), (Px{4, 5, 6, 255}));
  EXPECT_EQ(one_pixel({std::vector<uint8_t>{7}, pal4, 8, {}, {}}), (Px{0, 0, 0, 255}));
  // Depths not decoded, and absent rows, give transparent samples.
  EXPECT_EQ(one_pixel({std::vector<uint8_t>{0xFF}, pal4, 2, {}, {}}), (Px{0, 0, 0, 0}));
  EXPECT_EQ(one_pixel({std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}, 40, {}, {}}), (Px{0, 0, 0, 0}));
  EXPECT_EQ(one_pixel({{}, pal4, 8, {}, {}}), (Px{0, 0, 0, 0}));
}

TEST(Downscaler, ShortRowsAndEmptyTargets) {
  // Four 24-bit white pixels to one target pixel; the row holds only two: alpha averages to 127.
  Downscaler d = new_downscaler(4, 1, 1, 1);
  downscale_row(d, 0, {std::vector<uint8_t>(6, 0xFF), {}, 24, {}, {}});
  EXPECT_EQ(finish_downscaler(std::move(d)).rgba, (std::vector<uint8_t>{127, 127, 127, 127}));
  // 1 x 1 source into 2 x 2: three target pixels get nothing.
  Downscaler up = new_downscaler(1, 1, 2, 2);
  downscale_row(up, 0, {std::vector<uint8_t>{1, 2, 3}, {}, 24, {}, {}});
  downscale_row(up, 5, {std::vector<uint8_t>{1, 2, 3}, {}, 24, {}, {}});  // past the source: ignored
  EXPECT_EQ(finish_downscaler(std::move(up)).rgba, (std::vector<uint8_t>{3, 2, 1, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// ---- the thumbnail builder ----------------------------------------------------------

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Px = std::array<uint8_t, 4>;

struct Decoded {
  int w = 0, h = 0;
  Bytes rgba;
  Px at(int x, int y) const {
    const size_t i = (size_t(y) * size_t(w) + size_t(x)) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

Decoded decode(const std::optional<Bytes>& png) {
  Decoded d;
  if (!png) return d;
  int n = 0;
  stbi_uc* p = stbi_load_from_memory(png->data(), static_cast<int>(png->size()), &d.w, &d.h, &n, 4);
  if (p) d.rgba.assign(p, p + size_t(d.w) * size_t(d.h) * 4);
  stbi_image_free(p);
  return d;
}

std::optional<Bytes> thumb(const Bytes& b, FileKind kind, uint32_t edge = 1024) {
  return build_thumbnail(b, kind, edge, new_cancel_flag());
}

bool near(Px a, Px b) {
  for (size_t i = 0; i < 4; ++i) {
    if (std::abs(int(a[i]) - int(b[i])) > 12) return false;
  }
  return true;
}

// Images made by ImageMagick in a temporary folder.
class ThumbnailImages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vl::test::have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    dir_ = fs::temp_directory_path() / ("vl-thumb-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // `convert <args> <name>` and the file's bytes.
  Bytes make(const std::string& args, const std::string& name, const std::string& format = "") {
    const fs::path out = dir_ / name;
    const std::string cmd = "convert " + args + " '" + format + out.string() + "' > /dev/null 2>&1";
    EXPECT_TRUE(vl::test::run_quiet(cmd)) << cmd;
    std::ifstream in(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Left half red, right half blue, 64 x 32.
  Bytes halves(const std::string& name, const std::string& extra = "", const std::string& format = "") {
    return make("-size 32x32 xc:red -size 32x32 xc:blue +append " + extra, name, format);
  }
  fs::path dir_;
};

TEST(ThumbnailSize, Fit) {
  struct Case {
    uint32_t w, h, m, tw, th;
  };
  for (const Case& c : {Case{100, 50, 1024, 100, 50}, Case{4000, 3000, 1024, 1024, 768}, Case{3000, 4000, 1024, 768, 1024},
                        Case{5000, 1, 1024, 1024, 1}, Case{0, 0, 1024, 1, 1}, Case{7, 3, 1, 1, 1}}) {
    EXPECT_EQ(fit_thumbnail_size(c.w, c.h, c.m), (std::pair{c.tw, c.th})) << c.w << "x" << c.h;
  }
}

TEST_F(ThumbnailImages, EveryFormatDrawsItsPixels) {
  const Px red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  struct Case {
    std::string name, extra;
    FileKind kind;
  };
  for (const Case& c : {Case{"a.jpg", "-quality 95", FileKind::Jpeg}, Case{"a.png", "", FileKind::Png},
                        Case{"i.png", "-interlace PNG", FileKind::Png}, Case{"a.gif", "", FileKind::Gif},
                        Case{"i.gif", "-interlace GIF", FileKind::Gif}, Case{"a.bmp", "-type truecolor", FileKind::Bmp},
                        Case{"p.bmp", "-type palette", FileKind::Bmp}, Case{"o.bmp", "BMP2:", FileKind::Bmp},
                        Case{"b16.bmp", "-define bmp:subtype=RGB565", FileKind::Bmp},
                        Case{"t.bmp", "-alpha on -define bmp:format=bmp4", FileKind::Bmp}}) {
    const bool os2 = c.extra == "BMP2:";
    const Bytes file = halves(c.name, os2 ? "" : c.extra, os2 ? "BMP2:" : "");
    const Decoded d = decode(thumb(file, c.kind, 16));
    ASSERT_EQ(d.w, 16) << c.name;
    ASSERT_EQ(d.h, 8) << c.name;
    EXPECT_TRUE(near(d.at(0, 0), red)) << c.name;
    EXPECT_TRUE(near(d.at(15, 7), blue)) << c.name;
    EXPECT_TRUE(near(d.at(3, 7), red)) << c.name;
  }
}

TEST_F(ThumbnailImages, EdgeRequestsAndOtherKinds) {
  const Bytes png = halves("e.png");
  const Decoded one = decode(thumb(png, FileKind::Png, 0));
  EXPECT_EQ(std::pair(one.w, one.h), std::pair(1, 1));
  const Bytes big = make("-size 2000x1000 xc:green", "big.png");
  const Decoded capped = decode(thumb(big, FileKind::Png, 4096));
  EXPECT_EQ(std::pair(capped.w, capped.h), std::pair(1024, 512));
  EXPECT_FALSE(thumb(png, FileKind::Webp));
  EXPECT_FALSE(thumb(png, FileKind::Jpeg));
  const CancelFlag cancel;
  cancel.cancel();
  EXPECT_FALSE(build_thumbnail(png, FileKind::Png, 64, cancel));
}

TEST_F(ThumbnailImages, JpegWithGarbageAndImpossibleSizes) {
  Bytes jpg = halves("g.jpg");
  Bytes garbage(1000, 0x5A);
  garbage.reserve(1000 + jpg.size());
  garbage.insert(garbage.end(), jpg.begin(), jpg.end());
  EXPECT_FALSE(decode_jpeg_primary(garbage, 64));
  EXPECT_EQ(decode(thumb(garbage, FileKind::Jpeg, 16)).w, 16);
  const auto dec = decode_jpeg_primary(jpg, 16);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->full_width, 64u);
  EXPECT_EQ(dec->width, 16u);  // decoded at a quarter of the size
  EXPECT_TRUE(decode_jpeg_secondary(jpg));
  // The frame header claims 10,000 x 10,000 in a file of a few hundred bytes.
  for (size_t i = 2; i + 9 < jpg.size(); ++i) {
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) {
      jpg[i + 5] = 0x27, jpg[i + 6] = 0x10, jpg[i + 7] = 0x27, jpg[i + 8] = 0x10;
      break;
    }
  }
  EXPECT_FALSE(thumb(jpg, FileKind::Jpeg));
  EXPECT_FALSE(decode_jpeg_secondary(jpg));
}

// A photo cut short: the first decoder decodes it at a reduced scale and keeps the rows it
// decoded before the data ran out; the thumbnail shows them over transparency. The strict
// decode, used by the checks, still fails.
TEST_F(ThumbnailImages, CutJpegKeepsItsTopRowsAtReducedScale) {
  const Bytes whole = make("-size 1600x1200 xc:red -quality 90", "cut.jpg");
  const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  EXPECT_FALSE(decode_jpeg_primary_checked(cut, 200));
  const auto dec = decode_jpeg_primary(cut, 200);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->width, 200u);  // an eighth of the size
  EXPECT_EQ(dec->height, 150u);
  EXPECT_GT(dec->rows, 0u);
  EXPECT_LT(dec->rows, dec->height);
  const auto full = decode_jpeg_primary(whole, 200);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->rows, full->height);

  const Decoded d = decode(thumb(cut, FileKind::Jpeg, 200));
  ASSERT_EQ(std::pair(d.w, d.h), std::pair(200, 150));
  EXPECT_TRUE(near(d.at(100, 0), Px{255, 0, 0, 255}));
  EXPECT_EQ(d.at(100, 149)[3], 0);  // never decoded
}

// Rewrites IHDR's size and its CRC.
void set_png_size(Bytes& png, uint32_t w, uint32_t h) {
  for (size_t i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
    png[20 + i] = static_cast<uint8_t>(h >> (24 - 8 * i));
  }
  const uLong crc = crc32(0, png.data() + 12, 17);
  for (size_t i = 0; i < 4; ++i) png[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

TEST_F(ThumbnailImages, PngCutOffAndHostileHeaders) {
  const Bytes noise = make("-size 64x64 xc:gray +noise Random", "n.png");
  const Bytes cut(noise.begin(), noise.begin() + static_cast<ptrdiff_t>(noise.size() / 2));
  const Decoded half = decode(thumb(cut, FileKind::Png, 64));
  ASSERT_EQ(half.w, 64);
  EXPECT_EQ(half.at(10, 0)[3], 255);
  EXPECT_EQ(half.at(10, 63)[3], 0);
  const Bytes inter = make("-size 64x64 xc:gray +noise Random -interlace PNG", "ni.png");
  EXPECT_FALSE(thumb(Bytes(inter.begin(), inter.begin() + static_cast<ptrdiff_t>(inter.size() / 2)), FileKind::Png));
  Bytes huge = noise;
  set_png_size(huge, 20'000, 10'000);
  EXPECT_FALSE(thumb(huge, FileKind::Png));
  Bytes wide = noise;
  set_png_size(wide, 9'000, 9'000);  // within the pixel cap, but the data ends at once
  EXPECT_FALSE(thumb(wide, FileKind::Png));
}

size_t gif_descriptor(const Bytes& g) {
  size_t p = 13 + ((g[10] & 0x80) ? (3u << ((g[10] & 7) + 1)) : 0);
  while (g[p] == 0x21) {
    p += 2;
    while (g[p] != 0) p += g[p] + 1u;
    ++p;
  }
  return p;
}

TEST_F(ThumbnailImages, GifScreensAndTransparency) {
  const Bytes red = make("-size 20x20 xc:red", "r.gif");
  Bytes placed = red;
  const size_t d = gif_descriptor(placed);
  ASSERT_EQ(placed[d], 0x2C);
  placed[6] = 40, placed[8] = 40, placed[d + 1] = 10, placed[d + 3] = 10;
  const Decoded border = decode(thumb(placed, FileKind::Gif, 40));
  ASSERT_EQ(border.w, 40);
  EXPECT_EQ(border.at(5, 5), (Px{0, 0, 0, 0}));
  EXPECT_EQ(border.at(20, 20), (Px{255, 0, 0, 255}));
  Bytes no_screen = red;
  no_screen[6] = no_screen[7] = no_screen[8] = no_screen[9] = 0;
  EXPECT_EQ(decode(thumb(no_screen, FileKind::Gif)).w, 20);
  // The trailer straight after the header.
  Bytes trailer(red.begin(), red.begin() + static_cast<ptrdiff_t>(gif_descriptor(red)));
  trailer.push_back(0x3B);
  EXPECT_FALSE(thumb(trailer, FileKind::Gif));
  // A cut-off image is drawn as far as the data goes.
  const Bytes noise = make("-size 64x64 xc:gray +noise Random -colors 200", "n.gif");
  const Decoded partial = decode(thumb(Bytes(noise.begin(), noise.begin() + static_cast<ptrdiff_t>(noise.size() / 2)),
                                       FileKind::Gif, 64));
  ASSERT_EQ(partial.w, 64);
  EXPECT_EQ(partial.at(0, 0)[3], 255);
  EXPECT_EQ(partial.at(63, 63)[3], 0);

  Bytes t = make("-size 8x8 xc:red -fill blue -draw 'point 0,0' -transparent blue", "t.gif");
  EXPECT_EQ(decode(thumb(t, FileKind::Gif)).at(0, 0)[3], 0);
  EXPECT_EQ(decode(thumb(t, FileKind::Gif)).at(4, 4), (Px{255, 0, 0, 255}));
  size_t gce = 13 + ((t[10] & 0x80) ? (3u << ((t[10] & 7) + 1)) : 0);
  while (!(t[gce] == 0x21 && t[gce + 1] == 0xF9)) gce += 1;
  t[gce + 3] &= 0xFE;
  EXPECT_EQ(decode(thumb(t, FileKind::Gif)).at(0, 0)[3], 255);
}

TEST(GifLzw, CodeSizesOutsideTheRange) {
  const Bytes data = {0x8C, 0x2D, 0x99, 0x87};
  EXPECT_TRUE(decode_gif_lzw(data, 0, 100).empty());
  EXPECT_TRUE(decode_gif_lzw(data, 12, 100).empty());
  EXPECT_EQ(read_gif_color_table(Bytes{1, 2, 3, 4, 5, 6, 7}).size(), 2u);
}

// A bitmap with a 40-byte header and the given pixel data.
Bytes bmp(int32_t w, int32_t h, uint16_t bpp, const Bytes& data, uint32_t compression = 0, uint32_t offset = 54) {
  Bytes b(54, 0);
  b.reserve(54 + data.size());
  const auto put32 = [&](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  b[0] = 'B', b[1] = 'M';
  put32(2, static_cast<uint32_t>(54 + data.size()));
  put32(10, offset);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(w));
  put32(22, static_cast<uint32_t>(h));
  b[26] = 1, b[28] = static_cast<uint8_t>(bpp);
  put32(30, compression);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(BmpThumbnail, RowOrderAndHostileHeaders) {
  // 1 x 2, 24-bit: first stored row red, second blue (4-byte rows).
  const Bytes rows = {0, 0, 255, 0, 255, 0, 0, 0};
  const Decoded top_down = decode(thumb(bmp(1, -2, 24, rows), FileKind::Bmp));
  ASSERT_EQ(top_down.h, 2);
  EXPECT_EQ(top_down.at(0, 0), (Px{255, 0, 0, 255}));
  EXPECT_EQ(top_down.at(0, 1), (Px{0, 0, 255, 255}));
  const Decoded bottom_up = decode(thumb(bmp(1, 2, 24, rows), FileKind::Bmp));
  EXPECT_EQ(bottom_up.at(0, 0), (Px{0, 0, 255, 255}));
  // Two-bit pixels and pixel data past the end give transparent images of the right size.
  const Decoded two = decode(thumb(bmp(4, 2, 2, Bytes(8, 0xFF)), FileKind::Bmp));
  EXPECT_EQ(two.w, 4);
  EXPECT_EQ(two.at(3, 1), (Px{0, 0, 0, 0}));
  const Decoded gone = decode(thumb(bmp(30, 20, 24, rows, 0, 1'000'000), FileKind::Bmp));
  EXPECT_EQ(std::pair(gone.w, gone.h), std::pair(30, 20));
  EXPECT_EQ(gone.at(15, 10), (Px{0, 0, 0, 0}));
  // RLE, impossible sizes and a cut header give nothing.
  EXPECT_FALSE(thumb(bmp(1, 2, 8, rows, 1), FileKind::Bmp));
  EXPECT_FALSE(thumb(bmp(65'537, 1, 24, rows), FileKind::Bmp));
  EXPECT_FALSE(thumb(bmp(60'000, 60'000, 24, rows), FileKind::Bmp));
  EXPECT_FALSE(thumb(bmp(1, 0, 24, rows), FileKind::Bmp));
  EXPECT_FALSE(thumb(bmp(1, 2, 24, rows, 3), FileKind::Bmp));
  const Bytes whole = bmp(1, 2, 24, rows);
  EXPECT_FALSE(thumb(Bytes(whole.begin(), whole.begin() + 40), FileKind::Bmp));
  // 65,536 x 1,500 is inside the caps and costs only the sampled rows.
  const Decoded wide = decode(thumb(bmp(65'536, -1'500, 24, rows), FileKind::Bmp, 64));
  EXPECT_EQ(std::pair(wide.w, wide.h), std::pair(64, 1));
}

}  // namespace
}  // namespace vl::formats
