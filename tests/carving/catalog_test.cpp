#include <gtest/gtest.h>

#include "carving/catalog.h"

namespace vl::carving {
namespace {

TEST(CatalogTest, PlaceholderBuilds) { EXPECT_EQ(build_signature_catalog().size(), kBuiltInRowCount); }

}  // namespace
}  // namespace vl::carving
