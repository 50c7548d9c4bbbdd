// Short names in the Korean code page 949: only its precomposed Hangul syllables are
// decoded; every other byte from 0x80 is shown as "_x" and two hexadecimal digits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vl::fs::fat {

inline constexpr uint8_t kCp949LeadFirst = 0x81;
inline constexpr uint8_t kCp949LeadLast = 0xC8;
inline constexpr uint8_t kCp949TrailFirst = 0x41;
inline constexpr uint8_t kCp949TrailLast = 0xFE;
inline constexpr int kCp949Leads = kCp949LeadLast - kCp949LeadFirst + 1;
inline constexpr int kCp949Trails = kCp949TrailLast - kCp949TrailFirst + 1;

// Generated from iconv (scripts/gen_cp949_table.py).
extern const uint16_t kCp949Hangul[kCp949Leads][kCp949Trails];

// The Hangul syllable (U+AC00..U+D7A3) of a byte pair, or nothing.
std::optional<uint16_t> cp949_hangul(uint8_t lead, uint8_t trail);

// Renders one name part (base or extension); lower: ASCII capitals become small letters.
std::string decode_cp949_name(std::span<const uint8_t> bytes, bool lower);

}  // namespace vl::fs::fat
