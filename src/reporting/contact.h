// Where users reach the maker: the support e-mail address and the product's web address.
// Both are build settings (VL_SUPPORT_EMAIL, VL_PRODUCT_WEBSITE in CMake).
#pragma once

#include <string_view>

namespace vl::reporting {

std::string_view support_email();        // "support@vellarn.example" unless the build sets another
std::string_view product_web_address();  // "https://www.vellarn.example/" unless the build sets another

}  // namespace vl::reporting
