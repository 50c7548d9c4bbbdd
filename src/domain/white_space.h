// Unicode White_Space over UTF-8 text: the test for one code point, and trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vl {

// The ASCII controls TAB to CR, space, NEL, no-break space and the other Unicode spaces and
// separators.
bool is_unicode_white_space(uint32_t code_point);
// The code point that starts at i in valid UTF-8, moving i past it.
uint32_t next_code_point(std::string_view valid_utf8, size_t& i);
// Valid UTF-8 without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view valid_utf8);

}  // namespace vl
