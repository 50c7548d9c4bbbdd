#include <algorithm>

#include "domain/bytes.h"
#include "domain/text.h"
#include "fs/common/codes.h"
#include "fs/driver.h"
#include "fs/ext/codes.h"
#include "fs/ext/scan.h"

namespace vl::fs::ext {

// The volume is moved into its member first, so the inode count is read from the member and not
// from the emptied parameter. The name maps and the handled set also read source_len, so both
// members must be declared ahead of them in the class.
ExtScanState::ExtScanState(const BlockSource& source, ExtVolume vol, const ScanOptions& opts,
                           ProgressSink& progress_sink, const CancelFlag& cancel_flag,
                           const CandidateSink& candidate_sink)
    : volume(std::move(vol)),
      started(std::chrono::steady_clock::now()),
      reader(source, opts.max_consecutive_read_errors),
      direct(source),
      options(opts),
      progress(progress_sink),
      cancel(cancel_flag),
      sink(candidate_sink),
      source_description(source.description()),
      source_len(source.len()),
      live_names(volume.superblock.inodes_count, source_len),
      slack_names(volume.superblock.inodes_count, source_len),
      deleted_entry_names(volume.superblock.inodes_count, source_len),
      deleted_dir_names(volume.superblock.inodes_count, source_len),
      handled(volume.superblock.inodes_count, source_len) {
  summary.engine_id = std::string(kEngineTag);
  file_type_feature = volume.superblock.feature_incompat & kIncompatFiletype;
  large_dir = volume.superblock.feature_incompat & kIncompatLargeDir;
}

// A bitmap is used only if it takes at most a sixteenth of the source's length. For 1,000,000
// inodes it needs 15,626 words or 125,008 bytes, so the source must hold at least 2,000,128 bytes;
// otherwise numbers are hashed. The extra word makes room for the last inode when the count is a
// multiple of 64, since inodes are numbered from 1.
InodeSet::InodeSet(uint32_t inodes_count, uint64_t source_len) {
  const uint64_t words = uint64_t{inodes_count} / 64 + 1;
  use_bits_ = words * 8 <= source_len / 16;
  if (use_bits_) bits_.assign(words, 0);
}

// In bitmap mode the number must not exceed the inode count given at construction, because the
// word index is not checked here.
void InodeSet::insert(uint32_t inode) {
  if (use_bits_) {
    bits_[inode / 64] |= uint64_t{1} << (inode % 64);
  } else {
    hashed_.insert(inode);
  }
}

bool InodeSet::contains(uint32_t inode) const {
  // The size test comes first, so a number past the bitmap answers false instead of reading
  // outside it.
  if (use_bits_) return inode / 64 < bits_.size() && (bits_[inode / 64] >> (inode % 64)) & 1;
  return hashed_.contains(inode);
}

namespace {

// Names a hash index holds before it becomes an inode-indexed table (when that is allowed):
// the table then costs at most 64 slots per name already held.
constexpr size_t kDenseAfterNames = 4096;
// A slot is four bytes, so a permitted table takes at most 1/32 of the source's length. One
// million inodes need a source of at least 128,000,128 bytes.
constexpr uint64_t kSourceBytesPerDenseSlot = 128;

}  // namespace

uint32_t ExtInodeIndex::find(uint32_t inode) const {
  if (slots_.empty()) return 0;
  const size_t mask = slots_.size() - 1;
  const SeededHash hash{};
  for (size_t i = hash(inode) & mask;; i = (i + 1) & mask) {
    if (slots_[i].value == 0) return 0;
    if (slots_[i].inode == inode) return slots_[i].value;
  }
}

bool ExtInodeIndex::insert(uint32_t inode, uint32_t value) {
  if (2 * (size_ + 1) > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  const SeededHash hash{};
  for (size_t i = hash(inode) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.value == 0) {
      slot = {inode, value};
      ++size_;
      return true;
    }
    if (slot.inode == inode) return false;
  }
}

void ExtInodeIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
  size_ = 0;
  for (const Slot& slot : old) {
    if (slot.value != 0) insert(slot.inode, slot.value);
  }
}

// The list of evidence codes starts with the empty string, so names stored without evidence get
// code 0.
ExtNameMap::ExtNameMap(uint32_t inodes_count, uint64_t source_len)
    : evidences_{std::string_view()},
      inodes_count_(inodes_count),
      dense_allowed_(uint64_t{inodes_count} + 1 <= source_len / kSourceBytesPerDenseSlot) {}

uint32_t ExtNameMap::index_of(uint32_t inode) const {
  if (!dense_.empty()) return inode < dense_.size() ? dense_[inode] : 0;
  return sparse_.find(inode);
}

bool ExtNameMap::claim(uint32_t inode) {
  const auto next = static_cast<uint32_t>(size_ + 1);
  if (!dense_.empty()) {
    if (inode >= dense_.size()) return false;  // never: inodes are checked against the count
    if (dense_[inode] != 0) return false;
    dense_[inode] = next;
    return true;
  }
  if (!sparse_.insert(inode, next)) return false;
  // The table costs four bytes per inode: taken once an eighth of the inodes have names (the
  // hash index then has at least two slots of eight bytes for each, two bytes per inode), it
  // holds at most twice what the index it replaces held, whatever the superblock claims.
  if (dense_allowed_ && sparse_.size() >= std::max<size_t>(kDenseAfterNames, inodes_count_ / 8)) {
    dense_.assign(size_t{inodes_count_} + 1, 0);
    sparse_.for_each([&](uint32_t ino, uint32_t index) {
      if (ino < dense_.size()) dense_[ino] = index;
    });
    sparse_ = {};
  }
  return true;
}

// Everything that can refuse a name is tested before or by the claim, so a claimed index is always
// followed by its entry and text.
void ExtNameMap::insert_text(uint32_t inode, std::string_view name, std::string_view evidence, uint32_t parent) {
  auto code = std::find(evidences_.begin(), evidences_.end(), evidence);
  if (code == evidences_.end()) {
    // The code is stored in one byte, so the list may not grow past 256 values.
    if (evidences_.size() > UINT8_MAX) return;  // never: the driver has a handful of codes
    code = evidences_.insert(code, evidence);
  }
  // The length is stored in 16 bits. It is tested before the claim, so an overlong name leaves the
  // inode free for a later one.
  if (name.size() > UINT16_MAX || !claim(inode)) return;
  // A new block is opened when the name does not fit in the spare capacity, so an append does not
  // move text already in the block. A name longer than kArenaBlock gets a block reserved to its
  // own length.
  if (arena_.empty() || arena_.back().capacity() - arena_.back().size() < name.size()) {
    arena_.emplace_back().reserve(std::max(kArenaBlock, name.size()));
  }
  std::string& block = arena_.back();
  if (entries_.empty() || entries_.back().size() == kEntryBlock) entries_.emplace_back().reserve(kEntryBlock);
  // This entry lands at position size_, one below the index just claimed, which is why find
  // subtracts one.
  entries_.back().push_back({static_cast<uint32_t>(arena_.size() - 1), static_cast<uint32_t>(block.size()), parent,
                             static_cast<uint16_t>(name.size()), static_cast<uint8_t>(code - evidences_.begin())});
  block.append(name);
  ++size_;
}

void ExtNameMap::insert(uint32_t inode, std::string_view raw_name, std::string_view evidence, uint32_t parent) {
  if (is_valid_utf8(raw_name)) {
    insert_text(inode, raw_name, evidence, parent);
  } else {
    // The repaired string is a temporary that lives until the call returns; that is enough, as
    // insert_text copies the characters into the arena.
    insert_text(inode, utf8_lossy(raw_name), evidence, parent);
  }
}

// The returned name is a view into the arena, so it must not be used after the map is gone.
std::optional<ExtNameEntry> ExtNameMap::find(uint32_t inode) const {
  const uint32_t index = index_of(inode);
  if (index == 0) return std::nullopt;
  const Stored& e = entry(index - 1);
  return ExtNameEntry{std::string_view(arena_[e.arena_block]).substr(e.name_at, e.name_len), evidences_[e.evidence],
                      e.parent};
}

void push_ext_warning(ExtScanState& st, std::string_view code) { push_warning_capped(st.summary.warnings, code); }

// Cancellation is tested before device trouble, so a cancelled scan is marked as such and gets no
// instability warning from here. The flag makes the outcome stick, and the cause is recorded once.
bool should_stop_ext_scan(ExtScanState& st) {
  if (st.stop) return true;
  if (st.cancel.is_cancelled()) {
    st.summary.cancelled = true;
    st.stop = true;
    return true;
  }
  if (st.reader.unstable()) {
    st.summary.unstable_device = true;
    push_ext_warning(st, fs::kDeviceUnstableConsecutiveReadErrors);
    st.stop = true;
    return true;
  }
  return false;
}

// Progress is measured in inode-table bytes, not source bytes: with 256-byte inodes, 1,000 visited
// out of 8,192 reports 256,000 of 2,097,152. The products saturate rather than wrap.
void report_ext_progress(ExtScanState& st) {
  JobProgress p;
  p.phase = JobPhase::Metadata;
  p.engine_id = std::string(kEngineTag);
  p.bytes_done = sat_mul(st.sb().inode_size, st.inodes_visited);
  p.bytes_total = sat_mul(st.sb().inode_size, st.sb().inodes_count);
  p.items_found = sat_add(st.pending.size(), st.emitted);
  p.read_errors = st.reader.counts.read_errors;
  st.progress.report(p);
}

// Candidates still pending count as well as those emitted, so holding some back does not stretch
// the limit. Without a limit the first test returns before the optional is read.
bool ext_candidate_limit_reached(ExtScanState& st) {
  if (!st.options.max_candidates || sat_add(st.pending.size(), st.emitted) < *st.options.max_candidates) return false;
  push_ext_warning(st, codes::kMaxCandidatesReached);
  st.stop = true;
  return true;
}

std::optional<std::vector<uint8_t>> read_block(ExtScanState& st, uint64_t block) {
  return read_ext_block(st.volume, st.reader, block);
}

namespace {

// For its lifetime the scan's counted reader (its rules and counters) reads the source
// around the block cache.
class DirectReads {
 public:
  explicit DirectReads(ExtScanState& st) : st_(st), cached_(st.reader.counts.source) {
    st.reader.counts.source = &st.direct;
  }
  // Restoring in the destructor puts the cached source back on every way out of the scope, failed
  // reads included.
  ~DirectReads() { st_.reader.counts.source = cached_; }
  DirectReads(const DirectReads&) = delete;
  DirectReads& operator=(const DirectReads&) = delete;

 private:
  ExtScanState& st_;
  const BlockSource* cached_;
};

}  // namespace

std::optional<std::span<const uint8_t>> read_direct_ahead(ExtScanState& st, ExtPrefetch& ahead, uint64_t offset,
                                                          uint64_t length, const ExtPrefetch::Next& next) {
  // The rules of ext_read and of the reader's read, with the bytes from the prefetch.
  if (st.reader.unstable()) return std::nullopt;
  if (st.reader.available(offset, length) < length) {
    st.reader.truncated = true;
    return std::nullopt;
  }
  const ExtPrefetch::Taken got = ahead.take({offset, length}, next);
  CountingReader& counts = st.reader.counts;
  if (got.ok) {
    counts.bytes_read = sat_add(counts.bytes_read, length);
    counts.consecutive_errors = 0;
    return std::span<const uint8_t>(*got.bytes);
  }
  counts.read_errors = sat_add(counts.read_errors, 1);
  if (count_consecutive_failure(counts.consecutive_errors, counts.max_consecutive_errors)) counts.unstable = true;
  return std::nullopt;
}

namespace {

// Where blocks [first, first + count) of the volume lie in the source, when a run read may
// ask for them: inside the volume and the source, the reader still stable.
std::optional<ExtByteRange> block_run_range(const ExtScanState& st, uint64_t first, uint64_t count) {
  const uint32_t bs = st.block_size();
  uint64_t end = 0, at = 0;
  if (st.reader.unstable() || count == 0 || !add_ok(first, count, end) || end > st.sb().blocks_count ||
      !mul_ok(first, bs, at) || !add_ok(at, st.volume.partition_offset, at))
    return std::nullopt;
  const uint64_t bytes = count * bs;  // count <= blocks_count: a volume of at most 2^64 bytes
  if (st.reader.available(at, bytes) < bytes) return std::nullopt;
  return ExtByteRange{at, bytes};
}

// A run read that succeeded, counted as one read of its bytes.
void count_block_run(ExtScanState& st, uint64_t bytes) {
  st.reader.counts.bytes_read = sat_add(st.reader.counts.bytes_read, bytes);
  st.reader.counts.consecutive_errors = 0;
}

}  // namespace

bool read_block_run(ExtScanState& st, uint64_t first, uint64_t count, std::vector<uint8_t>& out) {
  const auto range = block_run_range(st, first, count);
  if (!range) return false;
  out.resize(range->length);
  if (!read_exact_at(st.direct, range->offset, out)) return false;
  count_block_run(st, range->length);
  return true;
}

bool read_block_run_ahead(ExtScanState& st, uint64_t first, uint64_t count, std::vector<uint8_t>& out,
                          ExtPrefetch& ahead,
                          const std::function<std::optional<std::pair<uint64_t, uint64_t>>()>& next) {
  const auto range = block_run_range(st, first, count);
  if (!range) return false;
  const ExtPrefetch::Next next_range = [&]() -> std::optional<ExtByteRange> {
    const auto run = next();
    if (!run) return std::nullopt;
    return block_run_range(st, run->first, run->second);
  };
  const ExtPrefetch::Taken got = ahead.take(*range, next_range);
  if (!got.ok) return false;
  out.swap(*got.bytes);  // the prefetch's buffer comes back filled next time
  count_block_run(st, range->length);
  return true;
}

std::optional<ExtInode> read_ext_inode(ExtScanState& st, uint64_t n) {
  const ExtSuperblock& sb = st.sb();
  if (n < 1 || n > sb.inodes_count) return std::nullopt;
  // Inodes are numbered from 1. With 8,192 per group, inode 8,200 is index 7 of group 1; at 256
  // bytes each it starts 1,792 bytes into that group's table.
  const uint64_t group = (n - 1) / sb.inodes_per_group;
  const uint64_t index = (n - 1) % sb.inodes_per_group;
  if (group >= st.volume.groups.size() || !st.volume.groups[group].valid) return std::nullopt;
  uint64_t rel = 0;
  if (!mul_ok(st.volume.groups[group].inode_table, sb.block_size, rel) ||
      !add_ok(rel, index * sb.inode_size, rel) || rel > UINT64_MAX - st.volume.partition_offset)
    return std::nullopt;
  const uint64_t block = rel / sb.block_size;
  const uint64_t position = rel % sb.block_size;
  auto it = st.itable_cache.find(block);
  if (it == st.itable_cache.end()) {
    // Inode-table blocks are read one at a time, far apart: a cache block around each
    // would be read for nothing.
    std::optional<std::vector<uint8_t>> data;
    {
      const DirectReads direct(st);
      data = read_block(st, block);
    }
    // A failed read is not cached, so a later request for an inode in the same block tries again.
    if (!data) return std::nullopt;
    if (st.itable_cache.size() >= kMaxItableCacheBlocks) st.itable_cache.clear();
    it = st.itable_cache.emplace(block, std::move(*data)).first;
  }
  // The inode size is a power of two no larger than a block and tables start on a block boundary,
  // so an inode does not straddle two blocks.
  if (position + sb.inode_size > it->second.size()) return std::nullopt;
  return parse_ext_inode(std::span(it->second).subspan(position, sb.inode_size), sb.inode_size, st.large_dir);
}

namespace {

// Finds the first run ending after n, which requires runs sorted by logical block without overlap.
// For runs covering 0-3 and 10-11, n = 5 lands on the second, but 5 < 10 shows a hole and gives
// null.
const ExtBlockRun* run_holding(const std::vector<ExtBlockRun>& runs, uint64_t n) {
  auto it = std::upper_bound(runs.begin(), runs.end(), n, [](uint64_t v, const ExtBlockRun& r) {
    return v < sat_add(r.logical_block, r.block_count);
  });
  if (it == runs.end() || n < it->logical_block) return nullptr;
  return &*it;
}

// Rates how much a version of a metadata block still holds: entries for an extent node, non-zero
// words for a block map. Unreadable data and extent nodes with a bad header score -1, below an
// empty but valid block.
int score_version(const std::optional<std::vector<uint8_t>>& data, ExtNodeKind kind) {
  if (!data) return -1;
  if (kind == ExtNodeKind::ExtentNode) return extent_header_valid(*data) ? extent_entries(*data) : -1;
  int words = 0;
  for (size_t at = 0; at + 4 <= data->size(); at += 4) words += le32(*data, at) != 0 ? 1 : 0;
  return words;
}

}  // namespace

std::optional<std::vector<uint8_t>> read_mapped_block(ExtScanState& st, const std::vector<ExtBlockRun>& runs,
                                                      uint64_t n) {
  const ExtBlockRun* run = run_holding(runs, n);
  if (!run || run->unwritten) return std::nullopt;
  uint64_t physical = 0;
  if (!add_ok(run->physical_block, n - run->logical_block, physical)) return std::nullopt;
  return read_block(st, physical);
}

std::optional<std::span<const uint8_t>> read_mapped_block_ahead(ExtScanState& st, const std::vector<ExtBlockRun>& runs,
                                                                uint64_t n, ExtReadAhead& ahead) {
  const uint32_t bs = st.block_size();
  if (n >= ahead.from && n - ahead.from < ahead.count) return std::span<const uint8_t>(ahead.bytes).subspan((n - ahead.from) * bs, bs);
  ahead.count = 0;
  const ExtBlockRun* run = run_holding(runs, n);
  if (!run || run->unwritten) return std::nullopt;
  uint64_t physical = 0;
  if (!add_ok(run->physical_block, n - run->logical_block, physical)) return std::nullopt;
  // A block read alone is kept in ahead.single for the caller to look at.
  auto alone = [&]() -> std::optional<std::span<const uint8_t>> {
    auto block = read_block(st, physical);
    if (!block) return std::nullopt;
    ahead.single = std::move(*block);
    return std::span<const uint8_t>(ahead.single);
  };
  // Blocks a failed long read asked for are read alone, so that a bad block is not asked for
  // again by every long read that would cover it.
  if (n >= ahead.failed_from && n < ahead.failed_until) return alone();
  const uint64_t per_read = std::max<uint64_t>(1, kBlockRunBytes / bs);
  const uint64_t count = std::min(run->block_count - (n - run->logical_block), per_read);
  // The walk goes on where this read ends: the reads after it, run by run, are fetched ahead.
  uint64_t following = n + count;
  const auto next = [&]() -> std::optional<std::pair<uint64_t, uint64_t>> {
    const ExtBlockRun* r = run_holding(runs, following);
    uint64_t at = 0;
    if (!r || r->unwritten || !add_ok(r->physical_block, following - r->logical_block, at)) return std::nullopt;
    const uint64_t blocks = std::min(r->block_count - (following - r->logical_block), per_read);
    following += blocks;
    return std::pair{at, blocks};
  };
  const bool read = ahead.prefetch ? read_block_run_ahead(st, physical, count, ahead.bytes, *ahead.prefetch, next)
                                   : read_block_run(st, physical, count, ahead.bytes);
  if (!read) {
    ahead.failed_from = n;
    ahead.failed_until = n + count;
    return alone();
  }
  ahead.from = n;
  ahead.count = count;
  return std::span<const uint8_t>(ahead.bytes).first(bs);
}

// Chooses between the block in place and its journal copies by score. A tie keeps the earlier
// candidate, starting with the block in place, so a copy must hold more to replace it. The budget
// counts calls, not the copies each one reads.
std::optional<std::vector<uint8_t>> read_metadata_block(ExtScanState& st, const ExtJournalView* view,
                                                        ExtNodeKind kind, uint64_t block) {
  if (st.metadata_reads >= kMetadataReadBudget) return std::nullopt;
  ++st.metadata_reads;
  auto best = read_block(st, block);
  if (!view) return best;
  auto found = view->index.copies.find(block);
  if (found == view->index.copies.end()) return best;
  int best_score = score_version(best, kind);
  const size_t tries = std::min(found->second.size(), kMaxJournalCopiesTried);
  for (size_t i = 0; i < tries; ++i) {
    const ExtJournalCopy& copy = found->second[i];
    auto data = read_mapped_block(st, view->runs, copy.journal_block);
    if (!data) continue;
    // Must precede scoring, so that both the score and the returned bytes belong to the restored
    // block.
    if (copy.escaped) unescape_journal_block(*data);
    const int score = score_version(data, kind);
    if (score > best_score) {
      best_score = score;
      best = std::move(data);
    }
  }
  return best;
}

ExtBlockMap map_ext_inode(ExtScanState& st, const ExtInode& inode, uint64_t limit, const ExtJournalView* view) {
  ExtBlockMap map;
  map_ext_inode(st, inode, limit, view, map);
  return map;
}

void map_ext_inode(ExtScanState& st, const ExtInode& inode, uint64_t limit, const ExtJournalView* view,
                   ExtBlockMap& out) {
  const uint64_t blocks = st.sb().blocks_count;
  // The inode's own flag decides, not the volume's feature bits, since one ext4 volume can hold
  // inodes of both kinds.
  if (inode.flags & kFlagExtents) {
    map_ext_extent_tree(
        inode.i_block, blocks, limit,
        [&](uint64_t b) { return read_metadata_block(st, view, ExtNodeKind::ExtentNode, b); }, out);
    return;
  }
  map_ext_block_map(
      inode.i_block, st.block_size(), blocks, limit,
      [&](uint64_t b) { return read_metadata_block(st, view, ExtNodeKind::BlockMapBlock, b); }, out);
}

std::vector<std::pair<uint64_t, ExtDirBlockInfo>> journal_dir_blocks(const ExtJournalIndex& index,
                                                                     const ExtScanState& st) {
  std::vector<std::pair<uint64_t, ExtDirBlockInfo>> out;
  if (st.dir_blocks.empty()) return out;
  for (const auto& [block, copies] : index.copies) {
    auto it = st.dir_blocks.find(block);
    if (it != st.dir_blocks.end()) out.emplace_back(block, it->second);
  }
  // Sorting by block number makes the result independent of the order in which the index yields
  // its blocks.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace vl::fs::ext
