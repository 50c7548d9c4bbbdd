/*
 * Loads the C maths library and calls a function found in it by name, then checks that a missing
 * symbol and a missing library each give an error naming what was asked for.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/shared_library.h"

namespace vl::platform {
namespace {

TEST(SharedLibraryTest, FindsSymbolsAndNamesWhatIsMissing) {
  auto libm = SharedLibrary::load("libm.so.6");
  ASSERT_TRUE(libm.has_value()) << libm.error().message;
  auto cosine = libm->symbol("cos");
  ASSERT_TRUE(cosine.has_value()) << cosine.error().message;
  // Nothing checks this cast, so the type must match the C signature of cos; cos(0) is exactly 1,
  // so no tolerance is needed.
  EXPECT_EQ(reinterpret_cast<double (*)(double)>(*cosine)(0.0), 1.0);

  auto missing = libm->symbol("vl_no_such_symbol");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("vl_no_such_symbol"), std::string::npos) << missing.error().message;
  EXPECT_EQ(missing.error().operation(), "symbol");

  auto absent = SharedLibrary::load("/nonexistent/vl-module.so");
  ASSERT_FALSE(absent.has_value());
  EXPECT_NE(absent.error().message.find("/nonexistent/vl-module.so"), std::string::npos) << absent.error().message;
  EXPECT_EQ(absent.error().context.front().path, "/nonexistent/vl-module.so");
}

}  // namespace
}  // namespace vl::platform
