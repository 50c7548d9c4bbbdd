// The JBD2 journal of ext3/ext4: an index of the metadata block copies its transactions
// still hold, newest first. Journal integers are big-endian.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/seeded_hash.h"

namespace vl::fs::ext {

inline constexpr uint32_t kJournalMagic = 0xC03B3998;
inline constexpr uint64_t kMaxJournalBlocks = 1'048'576;
inline constexpr uint64_t kMaxJournalTags = 4'194'304;

struct ExtJournalCopy {
  uint64_t journal_block = 0;  // position of the copy inside the journal
  uint32_t sequence = 0;       // transaction of the descriptor
  bool escaped = false;        // the first four bytes were the magic and were zeroed
  bool committed = false;      // a commit block of this sequence was seen

  friend bool operator==(const ExtJournalCopy&, const ExtJournalCopy&) = default;
};

struct ExtJournalIndex {
  std::vector<std::string> warnings;
  // file-system block -> its copies, newest first
  std::unordered_map<uint64_t, std::vector<ExtJournalCopy>, SeededHash> copies;
};

// Transaction sequences are 32-bit and wrap: a is newer than b when the signed distance
// from b to a is positive.
constexpr bool journal_seq_newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// A journal block's bytes, valid until the reader's next call.
using JournalBlockReader = std::function<std::optional<std::span<const uint8_t>>(uint64_t journal_block)>;

// Indexes the journal of length blocks; nothing when block 0 is not a usable journal
// superblock for this block size.
std::optional<ExtJournalIndex> scan_ext_journal(const JournalBlockReader& read, uint64_t length, uint32_t block_size,
                                                const std::function<bool()>& cancelled);

// Puts the magic back into the first four bytes of an escaped copy.
void unescape_journal_block(std::vector<uint8_t>& block);

}  // namespace vl::fs::ext
