// Small text and hashing helpers shared by every area.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vl {

inline constexpr uint32_t kFnv1a32Offset = 0x811c9dc5u;
inline constexpr uint32_t kFnv1a32Prime = 0x01000193u;
inline constexpr uint64_t kFnv1a64Offset = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001b3ull;

constexpr uint32_t fnv1a32(std::span<const uint8_t> bytes, uint32_t hash = kFnv1a32Offset) {
  for (uint8_t b : bytes) hash = (hash ^ b) * kFnv1a32Prime;
  return hash;
}
constexpr uint64_t fnv1a64(std::span<const uint8_t> bytes, uint64_t hash = kFnv1a64Offset) {
  for (uint8_t b : bytes) hash = (hash ^ b) * kFnv1a64Prime;
  return hash;
}
inline uint32_t fnv1a32(std::string_view text) {
  return fnv1a32(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
inline uint64_t fnv1a64(std::string_view text) {
  return fnv1a64(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Decodes UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::span<const uint16_t> units);
// Decodes little-endian UTF-16 bytes (an odd trailing byte is dropped).
std::string utf16le_bytes_to_utf8(std::span<const uint8_t> bytes);
// Decodes big-endian UTF-16 bytes (an odd trailing byte is dropped).
std::string utf16be_bytes_to_utf8(std::span<const uint8_t> bytes);

// Appends one code point as UTF-8 (invalid code points become U+FFFD).
void append_utf8(std::string& out, uint32_t code_point);

// The length of the valid UTF-8 sequence at s[i] (1 for ASCII), or 0 when none begins there
// (overlong, surrogate and out-of-range forms, and a sequence the text ends inside).
size_t utf8_sequence_length(std::string_view s, size_t i);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Equal length and equal bytes with ASCII letters folded.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace vl
