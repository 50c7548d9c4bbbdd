// Whether bytes hold a given text at a given place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace vl {

// True when bytes[at, at + text.size()) is exactly text (false when it reaches past the end).
inline bool bytes_equal(std::span<const uint8_t> bytes, size_t at, std::string_view text) {
  return at <= bytes.size() && bytes.size() - at >= text.size() &&
         std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

}  // namespace vl
