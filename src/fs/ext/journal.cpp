/*
 * Builds an index from file-system block to the copies of it held in the journal, newest first.
 * scan_ext_journal walks the log from its first block, records a Tag for each block a descriptor
 * lists and notes the sequence number of each commit. Which copies are committed is settled after
 * the walk, because a commit block comes later in the log than its descriptors. The copies
 * themselves are stepped over by counting tags.
 */
#include "fs/ext/journal.h"
#include "domain/bytes.h"
#include "fs/ext/codes.h"

#include <algorithm>
#include <unordered_set>

namespace vl::fs::ext {

namespace {

constexpr uint32_t kTypeDescriptor = 1;
constexpr uint32_t kTypeCommit = 2;
constexpr uint32_t kTypeSuperblockV1 = 3;
constexpr uint32_t kTypeSuperblockV2 = 4;
constexpr uint32_t kFeature64bit = 0x02;
constexpr uint32_t kFeatureCsumV2 = 0x08;
constexpr uint32_t kFeatureCsumV3 = 0x10;
constexpr uint32_t kTagEscaped = 0x1;
constexpr uint32_t kTagSameUuid = 0x2;
constexpr uint32_t kTagLast = 0x8;
constexpr uint64_t kCancelEvery = 1024;
constexpr uint32_t kMaxUnreadableRun = 65;


uint64_t ceil_to(uint64_t v, uint64_t step) { return (v + step - 1) / step * step; }

struct Tag {
  uint64_t fs_block;
  uint64_t journal_block;
  uint32_t sequence;
  bool escaped;
};

}  // namespace

// A data block that begins with the journal's own magic number is logged with those four bytes
// zeroed; this puts 0xC03B3998 back.
void unescape_journal_block(std::vector<uint8_t>& block) {
  if (block.size() < 4) return;
  block[0] = 0xC0;
  block[1] = 0x3B;
  block[2] = 0x39;
  block[3] = 0x98;
}

std::optional<ExtJournalIndex> scan_ext_journal(const JournalBlockReader& read, uint64_t length, uint32_t block_size,
                                                const std::function<bool()>& cancelled) {
  auto sb = read(0);
  if (!sb || sb->size() < 24 || be32(*sb, 0) != kJournalMagic) return std::nullopt;
  const uint32_t sb_type = be32(*sb, 4);
  if ((sb_type != kTypeSuperblockV1 && sb_type != kTypeSuperblockV2) || be32(*sb, 12) != block_size)
    return std::nullopt;
  // The walk stays below the smallest of the given length, the length the superblock claims and
  // the fixed cap.
  const uint64_t end = std::min({length, uint64_t{be32(*sb, 16)}, kMaxJournalBlocks});
  const uint64_t first = be32(*sb, 20);
  if (first == 0 || first >= end) return std::nullopt;
  // A version 1 superblock has no feature fields, so its tags have the plain 8-byte form.
  const uint32_t features = sb_type == kTypeSuperblockV2 && sb->size() >= 44 ? be32(*sb, 40) : 0;
  const bool csum3 = features & kFeatureCsumV3;
  const bool csum2 = features & kFeatureCsumV2;
  const bool wide = features & kFeature64bit;
  // Without checksum v3 a tag takes 8 bytes, plus 2 for checksum v2 and 4 for 64-bit block
  // numbers, so up to 14. A wrong size would misplace the tags after the first.
  const size_t tag_size = csum3 ? 16 : size_t{8} + (csum2 ? 2 : 0) + (wide ? 4 : 0);
  const size_t tail = (csum2 || csum3) ? 4 : 0;

  ExtJournalIndex index;
  std::vector<Tag> tags;
  std::unordered_set<uint32_t, SeededHash> committed;
  bool tag_limit_noted = false;
  uint32_t unreadable = 0;
  // The probe is asked at every multiple of kCancelEvery the walk reaches or jumps over.
  uint64_t next_check = ceil_to(first, kCancelEvery);
  for (uint64_t j = first; j < end;) {
    if (j >= next_check) {
      // A jump from 1020 to 1030 passes 1024: the probe is asked at 1030 and is next due at 2048.
      next_check = (j / kCancelEvery + 1) * kCancelEvery;
      if (cancelled && cancelled()) {
        index.warnings.emplace_back(codes::kJournalScanCancelled);
        break;
      }
    }
    auto block = read(j);
    if (!block) {
      if (++unreadable >= kMaxUnreadableRun) {
        index.warnings.emplace_back(codes::kJournalUnreadable);
        break;
      }
      ++j;
      continue;
    }
    unreadable = 0;
    if (block->size() < 12 || be32(*block, 0) != kJournalMagic) {
      ++j;
      continue;
    }
    const uint32_t type = be32(*block, 4);
    const uint32_t sequence = be32(*block, 8);
    if (type == kTypeCommit) {
      committed.insert(sequence);
      ++j;
      continue;
    }
    if (type != kTypeDescriptor) {
      ++j;
      continue;
    }
    const size_t usable = block->size() >= tail ? block->size() - tail : 0;
    uint64_t k = 0;
    bool dropping = false;
    for (size_t at = 12; at + tag_size <= usable; ++k) {
      const uint64_t low = be32(*block, at);
      const uint32_t flags = csum3 ? be32(*block, at + 4) : be16(*block, at + 6);
      const uint64_t high = wide ? be32(*block, at + 8) : 0;
      uint64_t p = j + 1 + k;
      // The log is circular: with first 1 and end 100, a descriptor at 97 has its third copy at
      // 100, which wraps to 1.
      if (p >= end) p = first + (p - end) % (end - first);
      // Past the limit tags are no longer stored but still counted, since k decides how far j
      // jumps over the copies.
      if (!dropping && tags.size() >= kMaxJournalTags) {
        dropping = true;
        if (!tag_limit_noted) index.warnings.emplace_back(codes::kJournalTagLimitReached);
        tag_limit_noted = true;
      }
      if (!dropping) tags.push_back({(high << 32) | low, p, sequence, (flags & kTagEscaped) != 0});
      if (flags & kTagLast) {
        ++k;
        break;
      }
      // A 16-byte UUID follows a tag unless the same-UUID flag is set.
      at += tag_size + ((flags & kTagSameUuid) ? 0 : 16);
    }
    j += 1 + k;
  }

  for (const Tag& t : tags) {
    index.copies[t.fs_block].push_back({t.journal_block, t.sequence, t.escaped, committed.contains(t.sequence)});
  }
  // Sequences wrap at 2^32: order them by their signed distance from one reference, which
  // agrees with journal_seq_newer for every pair a live journal can hold.
  const uint32_t reference = tags.empty() ? 0 : tags.front().sequence;
  // With reference 0xFFFFFFFE, sequence 1 gives +3 and ranks as newer, though its plain value is
  // smaller.
  auto key = [reference](uint32_t seq) { return static_cast<int32_t>(seq - reference); };
  std::vector<std::pair<ExtJournalCopy, size_t>> ranked;
  for (auto& [block, list] : index.copies) {
    // Newest first; among equal copies the one recorded first stays first.
    ranked.clear();
    for (size_t i = 0; i < list.size(); ++i) ranked.emplace_back(list[i], i);
    std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
      if (a.first.sequence != b.first.sequence) return key(a.first.sequence) > key(b.first.sequence);
      if (a.first.journal_block != b.first.journal_block) return a.first.journal_block > b.first.journal_block;
      return a.second < b.second;
    });
    for (size_t i = 0; i < list.size(); ++i) list[i] = ranked[i].first;
    // Among neighbours with the same journal block std::unique keeps the first, which the sort has
    // made the newest.
    list.erase(std::unique(list.begin(), list.end(),
                           [](const ExtJournalCopy& a, const ExtJournalCopy& b) {
                             return a.journal_block == b.journal_block;
                           }),
               list.end());
  }
  return index;
}

}  // namespace vl::fs::ext
