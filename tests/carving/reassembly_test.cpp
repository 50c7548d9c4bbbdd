// The streaming JPEG check and the split candidates of the two-fragment search.
#include <gtest/gtest.h>

#include <random>

#include "carving/reassembly.h"
#include "carving_support.h"

namespace vl::carving {
namespace {

using test::Bytes;
using V = StreamVerdict::Kind;

StreamVerdict feed(const Bytes& b) {
  JpegStreamChecker k;
  return feed_jpeg_stream(k, b);
}

TEST(JpegStreamCheckerTest, VerdictsOnShortStreams) {
  struct Case {
    Bytes bytes;
    StreamVerdict verdict;
  };
  const Case kCases[] = {
      {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}, {V::Incomplete, 0}},
      {{0xFF, 0xD8, 0xFF, 0x00}, {V::Broken, 3}},
      {{0xFF, 0xD8, 0xFF, 0xDA}, {V::Broken, 3}},  // a scan without a frame
      {{0xFF, 0xD8, 0xFF, 0xD9}, {V::Broken, 3}},  // no frame, no scan
      {{0xFF, 0xD9}, {V::Broken, 1}},
      {{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x01}, {V::Broken, 5}},  // a length below 2
  };
  for (const Case& c : kCases) EXPECT_EQ(feed(c.bytes), c.verdict);
}

TEST(JpegStreamCheckerTest, EntropyDataAndPiecesAgree) {
  std::mt19937_64 rng(4);
  const Bytes jpeg = test::make_jpeg(rng, {.entropy_bytes = 5000});
  EXPECT_EQ(feed(jpeg), (StreamVerdict{V::EndOfImage, jpeg.size()}));
  JpegStreamChecker k;
  StreamVerdict v;
  for (uint8_t b : jpeg) {
    v = feed_jpeg_stream(k, std::span(&b, 1));
    if (v.kind != V::Incomplete) break;
  }
  EXPECT_EQ(v, (StreamVerdict{V::EndOfImage, jpeg.size()}));
  EXPECT_FALSE(k.first_break.has_value());

  // A DHT marker inside the entropy-coded data of a baseline image records the first break.
  Bytes broken(jpeg.begin(), jpeg.begin() + 1000);
  const Bytes dht{0xFF, 0xC4, 0x00, 0x04, 0x00, 0x00};
  broken.insert(broken.end(), dht.begin(), dht.end());
  broken.push_back(0xFF);  // the next marker follows
  JpegStreamChecker b;
  EXPECT_EQ(feed_jpeg_stream(b, broken).kind, V::Incomplete);
  EXPECT_EQ(b.first_break, 1000u);
}

TEST(SplitCandidatesTest, AlignedDescendingFromTheLimit) {
  std::vector<uint64_t> list;
  // base 1000, granule 4096: positions where 1000 + p is a multiple of 4096, below 1000 + 20000.
  push_split_candidates(1000, 4096, 20000, 3, 0, list);
  EXPECT_EQ(list, (std::vector<uint64_t>{19480, 15384, 11288}));
  push_split_candidates(1000, 4096, 20000, 10, 11288, list);
  EXPECT_EQ(list, (std::vector<uint64_t>{19480, 15384, 11288}));
  list.clear();
  push_split_candidates(0, 4096, 9000, 16, 0, list);
  EXPECT_EQ(list, (std::vector<uint64_t>{8192, 4096}));  // lower is exclusive
}

}  // namespace
}  // namespace vl::carving
