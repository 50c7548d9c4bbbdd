#include <gtest/gtest.h>

#include "carving/identify.h"
#include "carving_support.h"

namespace vl::carving {
namespace {

// Hits come best first; equal confidences keep catalogue order; a custom row keeps its own
// extension; a header not at its place in the buffer does not match.
TEST(IdentifyBySignatureTest, OrderAndCustomRows) {
  std::mt19937_64 rng(31);
  const test::Bytes jpeg = test::make_jpeg(rng);
  const uint8_t ffd8[] = {0xFF, 0xD8};
  const uint8_t late[] = {0xD8};
  SignatureCatalog cat;
  cat.push_back(make_signature_row("first", FileKind::Unknown, ffd8, 0, std::nullopt, 1 << 20, kFamilySignatureOnly));
  cat.back().custom = true;
  cat.back().extension = "raw1";
  cat.push_back(make_signature_row("second", FileKind::Txt, ffd8, 0, std::nullopt, 100, kFamilySignatureOnly));
  cat.push_back(build_signature_catalog()[0]);  // jpeg
  cat.push_back(make_signature_row("shifted", FileKind::Txt, late, 2, std::nullopt, 100, kFamilySignatureOnly));
  const auto hits = identify_by_signature(jpeg, cat);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].signature, "jpeg");
  EXPECT_EQ(hits[0].confidence, Confidence::Medium);
  EXPECT_EQ(hits[1].signature, "first");
  EXPECT_EQ(hits[1].extension, "raw1");
  // The signature is named once, though the resolver names it too.
  EXPECT_EQ(hits[1].reasons,
            (std::vector<std::string>{"signature:first", "max_size_guess", "kind:custom:first", "extension:raw1"}));
  EXPECT_TRUE(hits[1].covers_whole_input);
  EXPECT_EQ(hits[2].signature, "second");
  EXPECT_EQ(hits[2].length, 100u);  // cut to the row's max size
  EXPECT_EQ(hits[2].extension, "txt");
  EXPECT_EQ(hits[2].warnings, std::vector<std::string>{"length_unknown"});
}

}  // namespace
}  // namespace vl::carving
