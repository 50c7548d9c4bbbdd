#pragma once

#include <string>

namespace vl::shell {

// The page API (__VL_SHELL__) of the browser shell: calls over fetch, events over EventSource.
std::string browser_page_api_script();

}  // namespace vl::shell
