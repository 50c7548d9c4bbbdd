/*
 * Pins down overflow-aware 64-bit arithmetic, little- and big-endian loads, and SHA-256 hashing
 * with its hex text form. The arithmetic and load tests compare several forms of one operation
 * against the same expected value, so forms that drift apart fail here. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "domain/bytes.h"
#include "domain/sha256.h"

namespace vl {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Every checked form gives one answer at and around the overflow boundary.
TEST(BytesTest, CheckedAndSaturatingFormsAgree) {
  struct Case {
    uint64_t a, b;
    bool sum_fits, product_fits;
  };
  // The rows sit on the boundary: (2^32 - 1) * (2^32 + 1) is 2^64 - 1, exactly kMax, so it still
  // fits, while 2^32 * 2^32 is 2^64, one past it.
  const Case cases[] = {
      {0, 0, true, true},
      {kMax, 0, true, true},
      {kMax, 1, false, true},
      {kMax - 1, 1, true, true},
      {1ull << 32, 1ull << 32, true, false},
      {(1ull << 32) - 1, (1ull << 32) + 1, true, true},
      {kMax, 2, false, false},
  };
  for (const Case& c : cases) {
    uint64_t out = 0;
    EXPECT_EQ(add_ok(c.a, c.b, out), c.sum_fits) << c.a << " + " << c.b;
    // The value left in out after a failed call is not checked; only the returned flag counts
    // then.
    if (c.sum_fits) {
      EXPECT_EQ(out, c.a + c.b);
    }
    EXPECT_EQ(checked_add(c.a, c.b).has_value(), c.sum_fits);
    EXPECT_EQ(sat_add(c.a, c.b), c.sum_fits ? c.a + c.b : kMax);
    EXPECT_EQ(mul_ok(c.a, c.b, out), c.product_fits) << c.a << " * " << c.b;
    if (c.product_fits) {
      EXPECT_EQ(out, c.a * c.b);
    }
    EXPECT_EQ(checked_mul(c.a, c.b).has_value(), c.product_fits);
    EXPECT_EQ(sat_mul(c.a, c.b), c.product_fits ? c.a * c.b : kMax);
  }
}

TEST(BytesTest, PointerAndSpanLoadsReadTheSameFields) {
  // Reading at offset 1 makes 0xAA a guard: a load that ignored the offset would pick it up. The
  // 64-bit loads take bytes 1 to 8 and so end exactly at the end of the array.
  const std::array<uint8_t, 9> d{0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const std::span<const uint8_t> s(d);
  EXPECT_EQ(le16(s, 1), 0x0201u);
  EXPECT_EQ(le32(s, 1), 0x04030201u);
  EXPECT_EQ(le64(s, 1), 0x0807060504030201ull);
  EXPECT_EQ(be16(s, 1), 0x0102u);
  EXPECT_EQ(be32(s, 1), 0x01020304u);
  EXPECT_EQ(be64(s, 1), 0x0102030405060708ull);
  EXPECT_EQ(le16(d.data() + 1), le16(s, 1));
  EXPECT_EQ(le32(d.data() + 1), le32(s, 1));
  EXPECT_EQ(le64(d.data() + 1), le64(s, 1));
  EXPECT_EQ(be16(d.data() + 1), be16(s, 1));
  EXPECT_EQ(be32(d.data() + 1), be32(s, 1));
  EXPECT_EQ(be64(d.data() + 1), be64(s, 1));
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  Sha256 streamed;
  // Feeding one byte and then two must give the digest of the whole text, wherever the input is
  // split.
  streamed.update(std::span(reinterpret_cast<const uint8_t*>(abc.data()), 1));
  streamed.update(std::span(reinterpret_cast<const uint8_t*>(abc.data()) + 1, 2));
  const auto digest = streamed.digest();
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
  EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A digest kept as bytes gives back the text it was read from, in lower case; any other text
// is no digest.
TEST(Sha256Test, DigestBytesAndText) {
  const std::string text = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const auto digest = Sha256Digest::from_hex(text);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->bytes[0], 0xba);
  EXPECT_EQ(digest->bytes[31], 0xad);
  EXPECT_EQ(digest->hex(), text);
  EXPECT_EQ(Sha256Digest::from_hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"), digest);
  // Both altered copies keep 64 characters, so the bad character alone, first or last, must cause
  // the refusal; the others fail by length: 0, 63 and 65.
  std::string not_hex = text, blank = text, longer = text;
  not_hex[0] = 'g';
  blank[63] = ' ';
  longer.push_back('0');
  for (const std::string& bad : {std::string(), text.substr(1), longer, not_hex, blank}) {
    EXPECT_FALSE(Sha256Digest::from_hex(bad)) << bad;
  }
}

}  // namespace
}  // namespace vl
