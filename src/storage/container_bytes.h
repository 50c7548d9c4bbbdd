// Byte helpers shared by the container readers (VHDX, VMDK, QCOW2).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "domain/bytes.h"

namespace vl::storage::bytes {

// The loads are domain/bytes.h's, named here in the readers' spelling.
using vl::be32;
using vl::be64;
using vl::le16;
using vl::le32;
using vl::le64;

inline bool equal(const uint8_t* p, const char* text, size_t n) { return std::memcmp(p, text, n) == 0; }

// Largest virtual disk any container reader accepts: 64 TiB.
inline constexpr uint64_t kMaxVirtualDiskBytes = 70'368'744'177'664ULL;

}  // namespace vl::storage::bytes
