// A source that ends before the length it had when it was opened: an image file cut short or
// a device that shrank or went away while it was read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/block_source.h"

namespace vl::storage {

// The message of a read inside a source's opened length that finds the data already ended.
inline constexpr std::string_view kShortRead = "short read";

// The summary warning of a scan whose source ended early, followed by the offset where its data
// now ends.
inline constexpr std::string_view kSourceLengthChanged = "source_length_changed:";

// Where the source's data now ends when that is before its opened length (found with a few
// reads of one byte around the block cache); nothing when the source still reads to its end,
// or when its last byte fails for another reason than the data having ended.
std::optional<uint64_t> shrunk_end(const BlockSource& source);

}  // namespace vl::storage
