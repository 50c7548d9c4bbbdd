// The canonical JSON form, the report digest and the file digest.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/sha256.h"
#include "reporting/canonical.h"
#include "reporting/reporting_support.h"

namespace vl::reporting {
namespace {

namespace fsys = std::filesystem;

using J = nlohmann::json;

// Canonical output is compared as exact text, since the digest is taken over these bytes and a
// single added space or reordered key would change it.
TEST(CanonicalJson, OrdersKeysByBytesAndWritesNoWhitespace) {
  EXPECT_EQ(canonical_json(J::parse(R"({"b": 1, "a": [true, null, "x"]})")), R"({"a":[true,null,"x"],"b":1})");
  // Order goes by the bytes of the UTF-8 key: "B" (0x42) precedes "a" (0x61), "a" precedes its own
  // extension "ab", and "é" starts with 0xC3, so it follows "z" (0x7A).
  EXPECT_EQ(canonical_json(J::parse(R"({"a": 1, "B": 2, "ab": 3, "é": 4, "z": 5})")), R"({"B":2,"a":1,"ab":3,"z":5,"é":4})");
  EXPECT_EQ(canonical_json(J::object()), "{}");
  EXPECT_EQ(canonical_json(J::array()), "[]");
  EXPECT_EQ(canonical_json(J(-5)), "-5");
  EXPECT_EQ(canonical_json(J(0)), "0");
  EXPECT_EQ(canonical_json(J(UINT64_MAX)), "18446744073709551615");
  // JSON has no way to write infinity, so it becomes null instead of failing.
  EXPECT_EQ(canonical_json(J(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(canonical_json(J("\t\n\x01\x1f/\"\\\b\f\r\x7f\xc3\xa9")), "\"\\t\\n\\u0001\\u001f/\\\"\\\\\\b\\f\\r\x7f\xc3\xa9\"");
}

TEST(CanonicalJson, DigestLeavesOutOnlyTheTopLevelDigestMember) {
  J report = J::parse(R"({"x": 1, "nested": {"report_digest": 7}})");
  const std::string digest = compute_report_digest(report);
  EXPECT_EQ(digest, sha256_hex(std::span(reinterpret_cast<const uint8_t*>(canonical_json(report).data()),
                                         canonical_json(report).size())));
  report["report_digest"] = report_digest_record(digest);
  EXPECT_EQ(compute_report_digest(report), digest);  // verifies after insertion
  J other = report;
  other["report_digest"]["value"] = "0";
  EXPECT_EQ(compute_report_digest(other), digest);
  other["nested"]["report_digest"] = 8;
  EXPECT_NE(compute_report_digest(other), digest);
  EXPECT_EQ(canonical_json(report_digest_record(digest)),
            R"({"algorithm":"sha256","canonicalization":"vlt-json-c14n-v1","value":")" + digest + "\"}");
}

TEST(CanonicalJson, FileDigestAndHex) {
  test::TempDir dir;
  test::write_text(dir / "empty", "");
  EXPECT_EQ(*sha256_file(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Three whole buffers and 17 bytes more make a reader that works in pieces of kFileDigestBuffer
  // handle a short last piece too.
  std::string big(3 * kFileDigestBuffer + 17, '\0');
  // The product is shifted before the cast keeps its low byte, so i = 1 gives 7919 >> 5 = 247.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 >> 5);
  test::write_text(dir / "big", big);
  EXPECT_EQ(*sha256_file(dir / "big"), sha256_hex(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size())));
  EXPECT_FALSE(sha256_file(dir / "absent").has_value());
  const uint8_t bytes[] = {0x00, 0xAB, 0xff};
  EXPECT_EQ(hex_lower(bytes), "00abff");
  EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace vl::reporting
