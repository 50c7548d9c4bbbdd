#include "reporting/contact.h"

// Given to this file alone by src/reporting/CMakeLists.txt, from the build's cache settings.
#if !defined(VL_SUPPORT_EMAIL) || !defined(VL_PRODUCT_WEBSITE)
#error "VL_SUPPORT_EMAIL and VL_PRODUCT_WEBSITE come from the build settings"
#endif

namespace vl::reporting {

std::string_view support_email() { return VL_SUPPORT_EMAIL; }
std::string_view product_web_address() { return VL_PRODUCT_WEBSITE; }

}  // namespace vl::reporting
