// QCOW2 (versions 2 and 3) virtual disks, read-only. open_qcow2 is declared in
// storage/formats.h; this header holds the limits the reader enforces.
#pragma once

#include <cstdint>

#include "storage/formats.h"

namespace vl::storage {

// The L1 table is held in memory: at most this many entries (32 MiB).
inline constexpr uint64_t kQcow2MaxL1Entries = 4'194'304;

}  // namespace vl::storage
