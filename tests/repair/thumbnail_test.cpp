// The sampling downscaler and the guarded thumbnail builder, over images made by ImageMagick
// and over hostile headers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "repair/thumbnail.h"

namespace vl::repair {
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

}  // namespace
}  // namespace vl::repair
