// NTFS file references and limits; the field loads and checked arithmetic are domain/bytes.h's.
#pragma once

#include <cstdint>
#include <limits>

#include "domain/bytes.h"

namespace vl::fs::ntfs {

inline constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// A file reference: record number in the low 48 bits, sequence number in the high 16.
inline constexpr uint64_t kRecordNumberMask = 0x0000FFFFFFFFFFFFull;
inline uint64_t ref_record(uint64_t ref) { return ref & kRecordNumberMask; }
inline uint16_t ref_sequence(uint64_t ref) { return static_cast<uint16_t>(ref >> 48); }

}  // namespace vl::fs::ntfs
