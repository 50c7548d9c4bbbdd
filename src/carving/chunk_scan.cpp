#include "carving/chunk_scan.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "carving/families/mpeg_audio.h"
#include "domain/kind_lookup.h"
#include "platform/file_system.h"
#include "platform/mapped_file.h"
#include "platform/memory.h"
#include "storage/cached.h"

namespace vl::carving {

namespace {

uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// How many mapped bytes a scan is done with before it lets go of them (see note_done).
constexpr uint64_t kMappedReleaseBatch = 8ull << 20;

// How far ahead of the scan its bytes are fetched into the cache: positions, and bytes at most.
constexpr uint64_t kPrefetchPositions = 16;
constexpr uint64_t kPrefetchMaxDistance = 8192;

// Room past a chunk and its overlap for a read rounded up to whole sectors.
constexpr uint64_t kSectorPad = 4096;

// A chunk of a plain image file is read into the scan buffer piece by piece, a little ahead of
// the scan, so that the bytes the scan looks at are still in the processor's cache when it
// comes to them: a chunk read whole is written out to memory before the scan reads it back,
// which, with every thread of a run doing the same, costs more than the scan itself.
constexpr uint64_t kFillPiece = 131'072;
// How far past a position its lookup may read the buffer: its rows' headers (the overlap),
// the cheap structure checks (an ADTS frame length, at most 8191 bytes on) and the prefetch.
constexpr uint64_t kPositionReach = 8200;
// How far before a position its lookup may read the buffer: the frame an MPEG audio frame sync
// may follow.
constexpr uint64_t kPositionBackReach = kMaxMpegFrameLength;

// A hole is passed over only where at least this much of it is looked at by no position:
// a smaller one is read like data.
constexpr uint64_t kMinUnreadHole = 65'536;
// The bytes of a found file past the chunk are looked into a window at a time (see
// file_inside) when the source is not mapped.
constexpr uint64_t kInsideWindow = 1ull << 20;
// A scan of every byte passes over runs of zero bytes it has read only while the rows it tries
// at every position have a non-zero header byte at most this far from it.
constexpr uint64_t kMaxZeroByteReach = 64;

// A scan buffer: aligned to a huge page, and the whole huge pages inside it are asked of the
// kernel, so that a thread's first chunk costs a few page faults instead of one per 4 KiB page
// (the chunk's overlap past them stays in small pages, which nothing clears in vain). Its bytes
// are never cleared: every chunk read overwrites what the scan looks at.
constexpr size_t kBufferAlign = size_t{2} << 20;

struct ChunkBuffer {
  ScanBufferPool::Block data;
  size_t size = 0;

  void ensure(size_t want) {
    if (data != nullptr && size == want) return;
    data.reset();
    size = 0;
    void* p = platform::allocate_aligned(kBufferAlign, want);
    if (p == nullptr) throw std::bad_alloc();
    platform::advise_huge_pages(p, want);
    data.reset(static_cast<uint8_t*>(p));
    size = want;
  }
};

// Cheap structure checks on the buffer before a resolver runs; a byte beyond avail passes.
bool family_precheck(uint8_t family, const uint8_t* buf, uint64_t rel, uint64_t avail) {
  auto byte_is = [&](uint64_t off, uint8_t mask, uint8_t want) {
    const uint64_t at = rel + off;
    return at >= avail || (buf[at] & mask) == want;
  };
  switch (family) {
    case kFamilyAdts: {
      if (rel + 5 >= avail) return true;
      const uint64_t len = ((uint64_t{buf[rel + 3]} & 0x03) << 11) | (uint64_t{buf[rel + 4]} << 3) |
                           (uint64_t{buf[rel + 5]} >> 5);
      return len >= 7 && byte_is(len, 0xFF, 0xFF) && byte_is(len + 1, 0xF6, 0xF0);
    }
    case kFamilyMpegTs: return byte_is(188, 0xFF, 0x47) && byte_is(376, 0xFF, 0x47);
    case kFamilyM2ts: return byte_is(196, 0xFF, 0x47) && byte_is(388, 0xFF, 0x47);
    default: return true;
  }
}

class RangeScanner {
 public:
  RangeScanner(CarveContext& ctx, uint64_t from, uint64_t to, const HitCallback& on_hit, std::vector<ReadEvent>* log)
      : ctx_(ctx),
        opts_(*ctx.options),
        from_(from),
        to_(to),
        on_hit_(on_hit),
        log_(log),
        max_failures_(ctx.scan_options->max_consecutive_read_errors),
        mapping_(ctx.mapping.get()) {
    fill_in_pieces_ = ctx.plain_file >= 0;
    lookahead_ = add_sat(ctx.overlap, kPositionReach);
    for (size_t b = 0; b < 256; ++b) first_byte_rows_[b] = !ctx.first_byte_index.buckets[b].empty();
    for (const SignatureRow& row : ctx.options->catalogue) {
      RowPrefix p;
      p.offset = row.header_offset;
      uint8_t value[4] = {};
      uint8_t mask[4] = {};
      for (size_t i = 0; i < 4 && i < row.header.size(); ++i) {
        value[i] = row.header[i];
        mask[i] = 0xFF;
      }
      std::memcpy(&p.value, value, 4);
      std::memcpy(&p.mask, mask, 4);
      prefixes_.push_back(p);
    }
    offset_rows_.resize(ctx.offset_tables.size());
    for (size_t t = 0; t < ctx.offset_tables.size(); ++t) {
      for (size_t b = 0; b < 256; ++b) offset_rows_[t][b] = !ctx.offset_tables[t].buckets[b].empty();
    }
    // The first two header bytes of every row a position can try, at the row's offset.
    auto add_pairs = [&](PairTable& table, const std::array<std::vector<uint32_t>, 256>& buckets) {
      for (size_t b = 0; b < 256; ++b) {
        for (uint32_t index : buckets[b]) {
          const SignatureRow& row = ctx.options->catalogue[index];
          if (row.header.size() < 2) {
            for (size_t second = 0; second < 256; ++second) table.set(b * 256 + second);
          } else {
            table.set(b * 256 + row.header[1]);
          }
        }
      }
    };
    add_pairs(first_pairs_, ctx.first_byte_index.buckets);
    // A row can begin at a position inside a run of zeros only when its first non-zero header
    // byte lies past the run's end: positions more than the furthest such byte before the end
    // match no row. A row whose header is all zeros matches inside any run.
    bool all_rows = true;
    bool unaligned_rows = true;
    auto note_zero_reach = [&](const std::array<std::vector<uint32_t>, 256>& buckets, bool aligned_only) {
      for (const auto& bucket : buckets) {
        for (uint32_t index : bucket) {
          const SignatureRow& row = ctx.options->catalogue[index];
          const auto nonzero = std::find_if(row.header.begin(), row.header.end(), [](uint8_t b) { return b != 0; });
          if (nonzero == row.header.end()) {
            all_rows = false;
            if (!aligned_only) unaligned_rows = false;
            continue;
          }
          const uint64_t reach = add_sat(row.header_offset, static_cast<uint64_t>(nonzero - row.header.begin()));
          zero_reach_ = std::max(zero_reach_, reach);
          if (!aligned_only) unaligned_zero_reach_ = std::max(unaligned_zero_reach_, reach);
        }
      }
    };
    note_zero_reach(ctx.first_byte_index.buckets, false);
    for (const OffsetTable& table : ctx.offset_tables) note_zero_reach(table.buckets, table.aligned_only);
    zeros_passable_ = fill_in_pieces_ && all_rows;
    // Off the aligned grid (where the rows of aligned tables are not tried), for a scan of every byte.
    zero_bytes_passable_ = unaligned_rows && unaligned_zero_reach_ <= kMaxZeroByteReach;
    pair_reach_ = 2;
    for (const OffsetTable& table : ctx.offset_tables) {
      if (table.aligned_only) {
        aligned_tables_ = true;
        continue;
      }
      offset_pairs_.push_back({table.header_offset, {}});
      add_pairs(offset_pairs_.back().second, table.buckets);
      pair_reach_ = std::max(pair_reach_, add_sat(table.header_offset, 2));
    }
  }

  RangeOutcome run();
  void adopt_buffer(ChunkBuffer&& buffer) { buffer_ = std::move(buffer); }
  ChunkBuffer release_buffer() { return std::move(buffer_); }

 private:
  // Damaged: the mapping the chunk is read from was found damaged before a hit went out.
  enum class Stop { None, Cancelled, Stopped, Damaged };

  bool mapping_damaged() const { return chunk_mapped_ && mapping_->damaged(); }

  // The mapped bytes a chunk is done with are let go of in batches: each release drops page
  // table entries, which costs every thread of the process a TLB flush.
  void note_done(uint64_t begin, uint64_t end) {
    if (done_begin_ == done_end_) done_begin_ = begin;
    done_begin_ = std::min(done_begin_, begin);
    done_end_ = std::max(done_end_, end);
    if (done_end_ - done_begin_ >= kMappedReleaseBatch) release_done();
  }
  void release_done() {
    if (mapping_ != nullptr && done_end_ > done_begin_) mapping_->release(done_begin_, done_end_ - done_begin_);
    done_begin_ = done_end_ = 0;
  }

  // Moves pos past the excluded ranges it lies in; true when it moved.
  bool skip_excluded(uint64_t& pos);
  // The holes of the chunk begun (see zeros_passable_), when its file is a plain image file
  // that holds all of it.
  void find_holes();
  // Moves pos on past the positions of a hole of the chunk that no row can match (not past
  // the chunk's end, and by whole steps, as a scan of each would); true when it moved.
  bool pass_zeros(uint64_t& pos, uint64_t chunk_end) {
    while (zero_cursor_ < unmatched_.size() && unmatched_[zero_cursor_].second <= pos) ++zero_cursor_;
    if (zero_cursor_ == unmatched_.size() || pos < unmatched_[zero_cursor_].first) return false;
    const uint64_t end = std::min(unmatched_[zero_cursor_].second, chunk_end);
    const uint64_t step = ctx_.step;
    const uint64_t steps = (end - pos) / step + ((end - pos) % step != 0 ? 1 : 0);
    pos = steps > (UINT64_MAX - pos) / step ? UINT64_MAX : pos + steps * step;
    return true;
  }
  // Puts the zeros of hole h into the buffer's bytes [from, to) (of the chunk) where a position
  // that is not passed over may read them: the lookahead of those before the hole and the
  // reach of those near its end. The rest of the buffer there is left as it was.
  void put_zeros(const ByteRange& h, uint64_t from, uint64_t to);
  // Points the excluded-range cursor at the first range that ends after pos.
  void seek_excluded(uint64_t pos);
  // The read of [chunk_start, chunk_start + want) into the buffer, made in one go or piece by
  // piece as the scan moves on (fill_to). The chunk's blocks are counted as read; the number of
  // bytes the chunk holds (want, or less when the source ends sooner) is known once the read
  // has ended.
  void begin_fill(uint64_t chunk_start, uint64_t fresh_end, uint64_t want);
  // Reads on until the buffer holds the chunk's first `upto` bytes (whole pieces; all of it
  // when upto reaches want) or the read has ended; returns how many bytes the chunk holds.
  uint64_t fill_to(uint64_t upto);
  // The rest of the chunk's blocks, re-read in 64 KiB blocks of the source's grid from the
  // one holding its byte `filled`: an unreadable block is scanned as zeros and counted as
  // one read error. Returns how many bytes the chunk holds.
  uint64_t fill_blocks(uint64_t filled);
  // Whether the plain image file still holds all of the chunk begun: one that has shrunk
  // below it is read whole, so that its failed reads are counted before the chunk is scanned.
  bool file_holds_chunk() const {
    const auto info = platform::path_info(ctx_.plain_file);
    return info && info->size >= add_sat(fill_start_, fill_want_);
  }
  void count_blocks(BlockState state, uint64_t chunk_start, uint64_t first, uint64_t count);
  uint64_t read_errors() const { return add_sat(account_.read_errors, resolution_errors_); }
  Stop try_position(uint64_t pos, uint64_t rel, uint64_t avail, uint64_t& next, bool& hit);
  Stop try_row(uint32_t index, uint64_t pos, uint64_t rel, uint64_t avail, uint64_t& next, bool& hit);
  // Whether the row's header stands at the position (rel and avail: in buf_) and its cheap
  // checks pass.
  bool header_at(const SignatureRow& row, uint64_t pos, uint64_t rel, uint64_t avail) const;
  // How far a resolver at the position may read.
  uint64_t resolve_limit(const SignatureRow& row, uint64_t pos) const;
  // The row's resolution at the position through the reader, with the reader's errors counted
  // and a length past the reader's limit cut to it; nothing when no file is there, and stop
  // set to Cancelled when the reader was aborted.
  std::optional<Resolution> resolve_at(const SignatureRow& row, uint64_t pos, BoundedReader& reader, Stop& stop);
  // A file found inside a found file that cannot be a part of it.
  struct FileInside {
    uint64_t at = 0;
    bool runs_past = false;  // it ends past the found file's end
  };
  // The first position inside the found file [pos, end) where a scan that did not pass over it
  // would find a file of Medium or High confidence that ends past end, with data there (c and
  // avail: the chunk's start and bytes). Files that end inside it are its parts and do not
  // count, unless they begin in `sealed`, the part of it that holds no file.
  std::optional<FileInside> file_inside(uint64_t pos, uint64_t end, uint64_t c, uint64_t avail,
                                        std::optional<std::pair<uint64_t, uint64_t>> sealed);
  // Whether a byte of [from, to) of the source is not zero (false where it cannot be read).
  bool data_between(uint64_t from, uint64_t to) const;
  bool inside_mpeg_stream(uint64_t pos, uint64_t rel, uint64_t avail) const;
  void report_progress(uint64_t done, uint64_t chunk_candidates);
  // A quick look at the first four header bytes of a row (false: the header is not there).
  bool prefix_may_match(uint32_t index, uint64_t rel, uint64_t avail) const {
    const RowPrefix& p = prefixes_[index];
    const uint64_t q = rel + p.offset;
    if (p.mask == 0 || q > avail || avail - q < 4) return true;
    uint32_t word = 0;
    std::memcpy(&word, buf_ + q, 4);
    return (word & p.mask) == p.value;
  }
  // Which pairs of bytes at a row's header offset begin one of its rows' headers.
  struct PairTable {
    std::array<uint64_t, 1024> bits{};
    void set(size_t pair) { bits[pair / 64] |= uint64_t{1} << (pair % 64); }
    bool has(const uint8_t* at) const {
      const size_t pair = size_t{at[0]} * 256 + at[1];
      return (bits[pair / 64] >> (pair % 64) & 1) != 0;
    }
  };
  // False when no row can be tried at this position: the two header bytes at the offset of
  // every row that could be tried differ from its header's first two. Only for a position
  // whose pairs all lie in the buffer and that no table of aligned rows looks at.
  bool pairs_rule_out(uint64_t pos, uint64_t rel, uint64_t avail) const {
    if (pair_reach_ > avail - rel) return false;
    if (aligned_tables_ && pos % kAlignedOnlyStep == 0) return false;
    return pairs_miss(rel);
  }
  bool pairs_miss(uint64_t rel) const {
    if (first_pairs_.has(buf_ + rel)) return false;
    for (const auto& [offset, table] : offset_pairs_) {
      if (table.has(buf_ + rel + offset)) return false;
    }
    return true;
  }
  // A scan of every byte passes over the positions the pairs rule out in one go, up to the
  // first one they do not, and never past `end` (relative). Returns the position reached.
  uint64_t pass_ruled_out(uint64_t rel, uint64_t end) const {
    while (rel < end && pairs_miss(rel)) ++rel;
    return rel;
  }
  // The same over a run of zero bytes at rel, among the first `held` bytes of the chunk: the
  // positions from which the first non-zero header byte of every row tried off the aligned grid
  // lies inside the run. Returns the position reached.
  uint64_t pass_zero_bytes(uint64_t rel, uint64_t end, uint64_t held) const {
    if (!zero_bytes_passable_ || end <= rel) return rel;
    const uint64_t reach = unaligned_zero_reach_;
    const uint64_t stop = std::min(held, add_sat(end, reach));
    uint64_t z = rel;
    for (uint64_t word = 0; z + 8 <= stop; z += 8) {
      std::memcpy(&word, buf_ + z, 8);
      if (word != 0) break;
    }
    while (z < stop && buf_[z] == 0) ++z;
    if (z <= add_sat(rel, reach)) return rel;
    return std::min(end, z - reach);
  }
  // Most positions match no row: a lookup of the first two header bytes of each offset
  // decides that, or one of the first byte per index.
  bool no_row_possible(uint64_t pos, uint64_t rel, uint64_t avail) const {
    return pairs_rule_out(pos, rel, avail) || (!first_byte_rows_[buf_[rel]] && !offset_rows_possible(pos, rel, avail));
  }
  // The rows whose first header bytes may stand at the position, in the order a scan tries
  // them, until `take` (given a row's index) says it is done with the position.
  template <class Take>
  void for_each_row_at(uint64_t pos, uint64_t rel, uint64_t avail, Take&& take) const {
    for (uint32_t index : ctx_.first_byte_index.buckets[buf_[rel]]) {
      if (prefix_may_match(index, rel, avail) && take(index)) return;
    }
    for (const OffsetTable& table : ctx_.offset_tables) {
      if (table.aligned_only && pos % kAlignedOnlyStep != 0) continue;
      if (table.header_offset >= avail - rel) continue;
      for (uint32_t index : table.buckets[buf_[rel + table.header_offset]]) {
        if (prefix_may_match(index, rel, avail) && take(index)) return;
      }
    }
  }
  // Whether an offset table has rows for the byte at its offset from this position.
  bool offset_rows_possible(uint64_t pos, uint64_t rel, uint64_t avail) const {
    for (size_t t = 0; t < offset_rows_.size(); ++t) {
      const OffsetTable& table = ctx_.offset_tables[t];
      if (table.aligned_only && pos % kAlignedOnlyStep != 0) continue;
      if (table.header_offset >= avail - rel) continue;
      if (offset_rows_[t][buf_[rel + table.header_offset]]) return true;
    }
    return false;
  }

  CarveContext& ctx_;
  const CarveOptions& opts_;
  uint64_t from_;
  uint64_t to_;
  const HitCallback& on_hit_;
  std::vector<ReadEvent>* log_;
  uint64_t max_failures_;
  const platform::MappedFile* mapping_;
  bool chunk_mapped_ = false;  // the chunk's resolvers read the mapping
  bool fill_in_pieces_ = false;  // chunks are read piece by piece (see kFillPiece)
  uint64_t lookahead_ = 0;       // bytes the buffer holds past a position before it is looked up
  // The read of the current chunk (see begin_fill).
  uint64_t fill_start_ = 0;
  uint64_t fill_fresh_end_ = 0;
  uint64_t fill_want_ = 0;
  uint64_t fill_total_ = 0;  // want, rounded up to whole sectors where the source fills the pad itself
  uint64_t filled_ = 0;      // bytes of the chunk read so far
  uint64_t fill_avail_ = 0;  // the chunk's bytes: want until the read has ended
  bool fill_open_ = false;   // the read of the chunk has not ended yet
  // Runs of zeros: a hole of a plain image file is not read, and the positions inside it that
  // no row can match are passed over (none when a row's header is all zeros).
  bool zeros_passable_ = false;
  uint64_t zero_reach_ = 0;           // the furthest first non-zero header byte of a row from its position
  std::vector<ByteRange> holes_;      // the chunk's holes not read, absolute, inside [c, c + want)
  std::vector<ByteRange> unmatched_;  // the positions of each that match no row
  size_t hole_cursor_ = 0;            // the first hole the fill has not passed
  size_t zero_cursor_ = 0;            // the first run of unmatched positions the scan has not passed
  // Runs of zero bytes read, in a scan of every byte (see pass_zero_bytes).
  bool zero_bytes_passable_ = false;
  uint64_t unaligned_zero_reach_ = 0;
  uint64_t touched_end_ = 0;   // the furthest byte of the mapping a resolver read
  uint64_t done_begin_ = 0;    // the mapped bytes done with and not yet let go of
  uint64_t done_end_ = 0;
  ChunkBuffer buffer_;
  const uint8_t* buf_ = nullptr;  // buffer_'s bytes
  std::array<bool, 256> first_byte_rows_{};
  std::vector<std::array<bool, 256>> offset_rows_;
  PairTable first_pairs_;
  std::vector<std::pair<uint64_t, PairTable>> offset_pairs_;  // of the tables not only for aligned positions
  uint64_t pair_reach_ = 2;  // bytes from a position that its pairs span
  bool aligned_tables_ = false;
  struct RowPrefix {
    uint64_t offset = 0;  // the header offset
    uint32_t value = 0;   // the first header bytes as they lie in memory
    uint32_t mask = 0;    // which of the four bytes the header has
  };
  std::vector<RowPrefix> prefixes_;
  size_t cursor_ = 0;
  BlockAccount account_;
  uint64_t resolution_errors_ = 0;
  uint64_t hits_ = 0;
  uint64_t reported_errors_ = 0;
  uint64_t progress_mark_ = 0;
  uint64_t chunk_candidates_ = 0;
  RangeOutcome outcome_;
};

bool RangeScanner::skip_excluded(uint64_t& pos) {
  const auto& ex = ctx_.excluded;
  bool moved = false;
  for (;;) {
    while (cursor_ < ex.size() && ex[cursor_].second <= pos) ++cursor_;
    if (cursor_ < ex.size() && ex[cursor_].first <= pos && pos < ex[cursor_].second) {
      pos = round_up_to_step(ex[cursor_].second, ctx_.step);
      moved = true;
      continue;
    }
    return moved;
  }
}

void RangeScanner::count_blocks(BlockState state, uint64_t chunk_start, uint64_t first, uint64_t count) {
  const uint64_t from = std::max(first, account_.next_block);
  const uint64_t counted = account_.add(state, first, count, max_failures_);
  if (log_ == nullptr || counted == 0) return;
  if (!log_->empty()) {
    ReadEvent& last = log_->back();
    if (last.type == ReadEvent::Type::Blocks && last.state == state && last.key == chunk_start &&
        last.first + last.count == from) {
      last.count += counted;
      return;
    }
  }
  log_->push_back(ReadEvent{ReadEvent::Type::Blocks, state, chunk_start, from, counted});
}

void RangeScanner::find_holes() {
  if (!zeros_passable_ || fill_want_ == 0 || ctx_.holes.empty()) return;
  // A hole is cut at the end of the chunk's bytes, which lie more than any row's reach past the
  // chunk's last position: every position of the chunk inside the hole is still passed over.
  const uint64_t c = fill_start_;
  const uint64_t want_end = c + fill_want_;
  const uint64_t looked_at = add_sat(add_sat(lookahead_, zero_reach_), kPositionBackReach);
  const auto& all = ctx_.holes;
  auto h = std::upper_bound(all.begin(), all.end(), c, [](uint64_t p, const ByteRange& r) { return p < r.second; });
  for (; h != all.end() && h->first < want_end; ++h) {
    const uint64_t first = std::max(h->first, c);
    const uint64_t end = std::min(h->second, want_end);
    if (end - first < add_sat(looked_at, kMinUnreadHole)) continue;
    holes_.emplace_back(first, end);
    // Every row's first non-zero header byte from these positions lies inside the hole.
    unmatched_.emplace_back(first, end - zero_reach_);
  }
}

void RangeScanner::put_zeros(const ByteRange& h, uint64_t from, uint64_t to) {
  const uint64_t c = fill_start_;
  const uint64_t first = h.first - c;
  const uint64_t end = h.second - c;
  const uint64_t ahead_end = std::min(end, add_sat(first, lookahead_));
  const uint64_t behind = end - std::min(end - first, add_sat(zero_reach_, kPositionBackReach));
  uint8_t* buf = buffer_.data.get();
  auto zero = [&](uint64_t a, uint64_t b) {
    a = std::max(a, from);
    b = std::min(b, to);
    if (a < b) std::memset(buf + a, 0, b - a);
  };
  zero(first, ahead_end);
  zero(std::max(behind, ahead_end), end);
}

void RangeScanner::seek_excluded(uint64_t pos) {
  const auto& ex = ctx_.excluded;
  cursor_ = static_cast<size_t>(
      std::upper_bound(ex.begin(), ex.end(), pos, [](uint64_t p, const ByteRange& r) { return p < r.second; }) -
      ex.begin());
}

void RangeScanner::begin_fill(uint64_t c, uint64_t fresh_end, uint64_t want) {
  chunk_mapped_ = false;
  fill_start_ = c;
  fill_fresh_end_ = fresh_end;
  fill_want_ = want;
  filled_ = 0;
  fill_avail_ = want;
  fill_open_ = want > 0;
  holes_.clear();
  unmatched_.clear();
  hole_cursor_ = 0;
  zero_cursor_ = 0;
  // The read is rounded up to whole sectors (the buffer has room) so that the source can fill
  // the buffer itself.
  const uint64_t source_len = ctx_.source_len;
  const bool cached = dynamic_cast<const storage::CachedSource*>(ctx_.source) != nullptr;
  const uint64_t read_len = cached && c < source_len
                                ? std::min(add_sat(want, kSectorPad - 1) / kSectorPad * kSectorPad, source_len - c)
                                : want;
  fill_total_ = std::max(want, read_len);
}

uint64_t RangeScanner::fill_to(uint64_t upto) {
  if (!fill_open_ || filled_ >= std::min(upto, fill_want_)) return fill_avail_;
  const BlockSource& src = *ctx_.source;
  uint8_t* buf = buffer_.data.get();
  const uint64_t c = fill_start_;
  constexpr uint64_t B = kReadBlockSize;
  // A chunk is read once, straight into the scan buffer: going through the block cache would
  // copy every byte a second time for blocks that no one reads again.
  const auto* cached = dynamic_cast<const storage::CachedSource*>(&src);
  const uint64_t pieces_end = add_sat(upto, kFillPiece - 1) / kFillPiece * kFillPiece;
  const uint64_t stop = upto >= fill_want_ ? fill_total_ : std::min(fill_total_, pieces_end);
  bool ended = false;
  bool failed = false;
  while (filled_ < stop) {
    // A hole is not read: it reads as zeros, which go only where a position looks.
    uint64_t piece_end = stop;
    if (hole_cursor_ < holes_.size()) {
      const ByteRange& h = holes_[hole_cursor_];
      if (c + filled_ >= h.first) {
        const uint64_t end = std::min(stop, h.second - c);
        put_zeros(h, filled_, end);
        filled_ = end;
        if (c + filled_ >= h.second) ++hole_cursor_;
        continue;
      }
      piece_end = std::min(stop, h.first - c);
    }
    const auto into = std::span<uint8_t>(buf + filled_, piece_end - filled_);
    auto got = cached != nullptr ? cached->read_uncached(c + filled_, into) : src.read_at(c + filled_, into);
    if (!got) {
      failed = true;
      break;
    }
    if (*got == 0) {
      ended = true;
      break;
    }
    filled_ += *got;
  }
  const uint64_t held = std::min(filled_, fill_want_);
  if (failed) {
    fill_open_ = false;
    fill_avail_ = fill_blocks(held);
    return fill_avail_;
  }
  if (ended || filled_ >= fill_want_) {
    fill_open_ = false;
    fill_avail_ = held;
  }
  // Blocks are counted where they hold positions of this chunk; those of the overlap are
  // counted by the chunk that scans them. While the read goes on, only the blocks read whole:
  // one that a later read fails in is counted as that read finds it.
  const uint64_t counted_to = std::min(fill_open_ ? (c + held) / B * B : c + held, fill_fresh_end_);
  if (counted_to > c) count_blocks(BlockState::Good, c, c / B, (counted_to - 1) / B - c / B + 1);
  return fill_avail_;
}

uint64_t RangeScanner::fill_blocks(uint64_t filled) {
  const BlockSource& src = *ctx_.source;
  uint8_t* buf = buffer_.data.get();
  const uint64_t c = fill_start_;
  const uint64_t want = fill_want_;
  const uint64_t fresh_end = fill_fresh_end_;
  constexpr uint64_t B = kReadBlockSize;
  uint64_t b = (c + filled) / B;
  if (b * B > c) {
    const uint64_t stop = std::min(b * B, fresh_end);
    if (stop > c) count_blocks(BlockState::Good, c, c / B, (stop - 1) / B - c / B + 1);
  }
  for (; b * B < c + want && !account_.unstable; ++b) {
    const uint64_t ps = std::max(c, b * B);
    const uint64_t pe = std::min((b + 1) * B, c + want);
    uint64_t got_total = 0;
    std::optional<ErrorKind> error;
    while (ps + got_total < pe) {
      auto got = src.read_at(ps + got_total, std::span<uint8_t>(buf + (ps - c) + got_total, pe - ps - got_total));
      if (!got) {
        error = got.error().kind;
        break;
      }
      if (*got == 0) {
        if (ps < fresh_end) count_blocks(BlockState::Good, c, b, 1);
        return ps - c + got_total;
      }
      got_total += *got;
    }
    // What the block gave before it failed is kept (a source that ended inside it).
    if (error) std::memset(buf + (ps - c) + got_total, 0, pe - ps - got_total);
    if (ps < fresh_end) {
      const BlockState state = !error ? BlockState::Good
                               : *error == ErrorKind::InvalidData ? BlockState::Absent
                                                                  : BlockState::Failed;
      count_blocks(state, c, b, 1);
    }
  }
  return want;
}

// A frame sync that a frame before it reaches is a frame in the middle of a stream: the stream
// started earlier (and was found there, or was not a file) and its tail is not a file of its
// own. The bytes before the chunk are read from the source; when that fails, those in the
// chunk are looked at.
bool RangeScanner::inside_mpeg_stream(uint64_t pos, uint64_t rel, uint64_t avail) const {
  if (rel + 4 > avail) return false;
  const uint8_t* at = buf_ + rel;
  auto header = parse_mpeg_audio_header((uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3]);
  if (!header) return false;
  const uint64_t want = std::min<uint64_t>(pos, kMaxMpegFrameLength);
  if (rel >= want) return follows_mpeg_frame(std::span<const uint8_t>(at - want, want), *header);
  std::vector<uint8_t> before(want);
  size_t filled = 0;
  while (filled < want) {
    auto got = ctx_.source->read_at(pos - want + filled, std::span<uint8_t>(before).subspan(filled));
    if (!got || *got == 0) break;
    filled += *got;
  }
  if (filled == want) return follows_mpeg_frame(before, *header);
  return follows_mpeg_frame(std::span<const uint8_t>(buf_, rel), *header);
}

bool RangeScanner::header_at(const SignatureRow& row, uint64_t pos, uint64_t rel, uint64_t avail) const {
  const uint64_t hlen = row.header.size();
  if (hlen == 0 || row.header_offset > UINT64_MAX - rel) return false;
  const uint64_t q = rel + row.header_offset;
  if (q >= avail || hlen > avail - q) return false;
  if (std::memcmp(buf_ + q, row.header.data(), hlen) != 0) return false;
  if (!family_precheck(row.family, buf_, rel, avail)) return false;
  return !(row.family == kFamilyMp3Sync && inside_mpeg_stream(pos, rel, avail));
}

uint64_t RangeScanner::resolve_limit(const SignatureRow& row, uint64_t pos) const {
  const uint64_t left = ctx_.source_len > pos ? ctx_.source_len - pos : 0;
  return std::min({left, row.max_size, ctx_.scan_options->candidate_size_cap});
}

std::optional<Resolution> RangeScanner::resolve_at(const SignatureRow& row, uint64_t pos, BoundedReader& reader,
                                                   Stop& stop) {
  auto resolution = resolve_candidate(row, reader);
  touched_end_ = std::max(touched_end_, reader.mapped_end());
  if (const uint64_t errors = reader.read_error_count(); errors > 0) {
    resolution_errors_ = add_sat(resolution_errors_, errors);
    if (log_ != nullptr) log_->push_back(ReadEvent{ReadEvent::Type::Resolution, BlockState::Failed, pos, 0, errors});
  }
  if (reader.is_aborted()) {
    stop = Stop::Cancelled;
    return std::nullopt;
  }
  if (!resolution) return std::nullopt;
  if (resolution->length > reader.limit()) {
    resolution->length = reader.limit();
    resolution->confidence = Confidence::Low;
    add_warning(*resolution, codes::kLengthClamped);
  }
  if (resolution->length < row.header_end()) return std::nullopt;
  return resolution;
}

std::optional<RangeScanner::FileInside> RangeScanner::file_inside(uint64_t pos, uint64_t end, uint64_t c,
                                                                  uint64_t avail,
                                                                  std::optional<std::pair<uint64_t, uint64_t>> sealed) {
  const uint64_t step = ctx_.step;
  const uint8_t* const chunk = buf_;
  // The chunk's bytes as read so far; a chunk with holes holds stale bytes in them.
  const uint64_t held = fill_open_ ? filled_ : avail;
  const bool chunk_usable = holes_.empty();
  std::vector<uint8_t> window;
  uint64_t window_start = 0;
  uint64_t window_len = 0;
  uint64_t countdown = kCancelCheckPositions;
  std::optional<FileInside> found;
  for (uint64_t q = add_sat(pos, step); q < end && !found; q = add_sat(q, step)) {
    if (--countdown == 0) {
      countdown = kCancelCheckPositions;
      if (ctx_.cancel.is_cancelled()) break;
    }
    uint64_t rel = 0;
    uint64_t have = 0;
    if (chunk_usable && q >= c && q - c < held && held - (q - c) >= lookahead_) {
      buf_ = chunk;
      rel = q - c;
      have = held;
    } else if (chunk_mapped_) {
      buf_ = mapping_->bytes().data();
      rel = q;
      have = mapping_->len();
      touched_end_ = std::max(touched_end_, std::min(have, add_sat(q, lookahead_)));
    } else {
      const uint64_t need = std::min(lookahead_, ctx_.source_len - q);
      if (q < window_start || q - window_start >= window_len || window_len - (q - window_start) < need) {
        // Past the chunk, the file's bytes are read a window at a time; the last window may
        // end with the source.
        window_start = q;
        const uint64_t left = ctx_.source_len > q ? ctx_.source_len - q : 0;
        const uint64_t want = std::min(add_sat(kInsideWindow, lookahead_), left);
        window.resize(static_cast<size_t>(want));
        window_len = 0;
        while (window_len < want) {
          auto got = ctx_.source->read_at(q + window_len, std::span<uint8_t>(window).subspan(window_len));
          if (!got || *got == 0) break;
          window_len += *got;
        }
        // A part that cannot be read is not looked into: the file stays as it was found.
        if (window_len < want) break;
      }
      buf_ = window.data();
      rel = q - window_start;
      have = window_len;
    }
    if (step == 1 && have - rel >= pair_reach_) {
      // A scan of every byte passes over what the pairs rule out in one go, as the scan does:
      // inside the file, the bytes at hand and the cancel check, before the next aligned
      // position.
      uint64_t stop = std::min({rel + (end - q), have - pair_reach_ + 1, rel + countdown});
      if (aligned_tables_) stop = std::min(stop, rel + (round_up_to_step(q, kAlignedOnlyStep) - q));
      const uint64_t reached = pass_ruled_out(rel, stop);
      if (reached > rel) {
        countdown -= std::min(countdown - 1, reached - rel - 1);
        q += reached - rel - 1;  // the loop steps on to the first position not ruled out
        continue;
      }
    }
    if (no_row_possible(q, rel, have)) continue;
    // The first row that resolves here is the file a scan finds at this position.
    std::optional<Resolution> there;
    for_each_row_at(q, rel, have, [&](uint32_t index) {
      const SignatureRow& row = opts_.catalogue[index];
      if (!header_at(row, q, rel, have)) return false;
      BoundedReader reader(*ctx_.source, chunk_mapped_ ? mapping_ : nullptr, q, resolve_limit(row, q), ctx_.cancel);
      Stop stop = Stop::None;
      there = resolve_at(row, q, reader, stop);
      return there.has_value();
    });
    if (there && (there->confidence == Confidence::Medium || there->confidence == Confidence::High)) {
      const bool runs_past = add_sat(q, there->length) > end && data_between(end, add_sat(q, there->length));
      if (runs_past || (sealed && sealed->first <= q && q < sealed->second)) found = FileInside{q, runs_past};
    }
  }
  buf_ = chunk;
  return found;
}

bool RangeScanner::data_between(uint64_t from, uint64_t to) const {
  to = std::min(to, ctx_.source_len);
  if (chunk_mapped_) {
    const auto bytes = mapping_->bytes().subspan(0, std::min<uint64_t>(to, mapping_->len()));
    return from < bytes.size() &&
           std::any_of(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end(), [](uint8_t b) { return b != 0; });
  }
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(kReadBlockSize, to > from ? to - from : 0)));
  for (uint64_t at = from; at < to;) {
    const auto span = std::span<uint8_t>(piece).first(static_cast<size_t>(std::min<uint64_t>(piece.size(), to - at)));
    auto got = ctx_.source->read_at(at, span);
    if (!got || *got == 0) return false;
    if (std::any_of(span.begin(), span.begin() + static_cast<ptrdiff_t>(*got), [](uint8_t b) { return b != 0; })) {
      return true;
    }
    at += *got;
  }
  return false;
}

RangeScanner::Stop RangeScanner::try_row(uint32_t index, uint64_t pos, uint64_t rel, uint64_t avail, uint64_t& next,
                                         bool& hit) {
  const SignatureRow& row = opts_.catalogue[index];
  if (!header_at(row, pos, rel, avail)) return Stop::None;
  // The resolver reads the mapping too while the chunk does; a damaged mapping sends both
  // back to the source's reads.
  BoundedReader reader(*ctx_.source, chunk_mapped_ ? mapping_ : nullptr, pos, resolve_limit(row, pos), ctx_.cancel);
  Stop stop = Stop::None;
  auto resolution = resolve_at(row, pos, reader, stop);
  if (stop != Stop::None) return stop;
  if (!resolution) return Stop::None;
  const auto& kinds = ctx_.scan_options->file_kinds;
  if (!kinds.empty()) {
    const FileKind tagged = kind_from_tags(resolution->evidence).value_or(resolution->kind);
    auto selected = [&](FileKind k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };
    if (!selected(resolution->kind) && !selected(tagged)) return Stop::None;
  }
  // A found file is passed over, and what lies inside it is taken for a part of it. But a
  // file that begins inside it and ends past its end (with data there, not only the padding
  // an archive's tail ends in) cannot be a part of it: the found file was cut short there and
  // another written after it (its declared size, or the end its resolver found, is not its
  // own). It ends where the other begins, and is found like any file cut short. Nor can a file
  // that begins among a picture's pixels or a sound's samples be a part of it: it was written
  // over them. What follows it may be the rest of the found file, which keeps its length but
  // is said to be damaged. Either way the scan goes on inside it, and finds the other file.
  if (opts_.skip_found_files &&
      (resolution->confidence == Confidence::Medium || resolution->confidence == Confidence::High)) {
    // Offsets in the source of the part that holds no file, if the kind has one.
    std::optional<std::pair<uint64_t, uint64_t>> sealed;
    if (auto span = sample_data_span(resolution->kind, reader, resolution->length)) {
      sealed.emplace(add_sat(pos, span->first), add_sat(pos, span->second));
    }
    if (auto other = file_inside(pos, add_sat(pos, resolution->length), pos - rel, avail, sealed)) {
      if (other->runs_past) resolution->length = other->at - pos;
      resolution->confidence = Confidence::Low;
      add_warning(*resolution, other->runs_past ? codes::kTruncated : codes::kTruncatedOrDamaged);
    }
  }

  HitRecord record = build_hit_candidates(ctx_, pos, row, *resolution, reader);
  // Names and hashes read the found file in place as well.
  if (chunk_mapped_) touched_end_ = std::max({touched_end_, reader.mapped_end(), add_sat(pos, resolution->length)});
  next = record.skip && record.skip_to > pos ? record.skip_to : add_sat(pos, ctx_.step);
  hit = true;
  // Nothing goes out that was found in bytes that may have been replaced by zeros.
  if (mapping_damaged()) return Stop::Damaged;
  chunk_candidates_ += record.candidates.size();
  if (log_ != nullptr) log_->push_back(ReadEvent{ReadEvent::Type::Hit, BlockState::Good, hits_++, 0, 0});
  return on_hit_(std::move(record)) ? Stop::None : Stop::Stopped;
}

RangeScanner::Stop RangeScanner::try_position(uint64_t pos, uint64_t rel, uint64_t avail, uint64_t& next, bool& hit) {
  Stop s = Stop::None;
  for_each_row_at(pos, rel, avail, [&](uint32_t index) {
    s = try_row(index, pos, rel, avail, next, hit);
    return s != Stop::None || hit;
  });
  return s;
}

void RangeScanner::report_progress(uint64_t done, uint64_t chunk_candidates) {
  std::lock_guard lock(ctx_.progress_mutex);
  ProgressState& p = ctx_.progress;
  const uint64_t delta = done > progress_mark_ ? done - progress_mark_ : 0;
  p.bytes_done = std::min(p.bytes_total, add_sat(p.bytes_done, delta));
  p.items_found = add_sat(p.items_found, chunk_candidates);
  p.read_errors = add_sat(p.read_errors, read_errors() - reported_errors_);
  reported_errors_ = read_errors();
  progress_mark_ = done;
  if (p.progress != nullptr) {
    p.progress->report(JobProgress{JobPhase::Carving, ctx_.engine_id, p.bytes_done, p.bytes_total, p.items_found,
                                   p.read_errors});
  }
}

RangeOutcome RangeScanner::run() {
  const uint64_t step = ctx_.step;
  const uint64_t source_len = ctx_.source_len;
  uint64_t pos = round_up_to_step(from_, step);
  progress_mark_ = from_;
  seek_excluded(pos);
  if (pos < to_) {
    const uint64_t size = add_sat(add_sat(ctx_.chunk, ctx_.overlap), kSectorPad);
    if (size > SIZE_MAX) throw std::bad_alloc();
    buffer_.ensure(static_cast<size_t>(size));
    buf_ = buffer_.data.get();
  }
  // Reads of the mapping on this thread: a page that cannot be read marks it damaged.
  std::optional<platform::MappedReadGuard> guard;
  if (mapping_ != nullptr) guard.emplace(*mapping_);
  // Where the last hit of a mapped chunk went out (or the chunk began). Resolvers that read the
  // mapping change nothing but the position until a hit goes out, so a scan that finds the
  // mapping damaged goes back here and resolves the same positions from the source's reads.
  uint64_t clean = pos;

  // A read of the source that failed too often in a row while the chunk at c was read: the
  // scan stands at the chunk's start, as when the chunk is read before it is scanned.
  auto end_unstable = [&](uint64_t c) {
    pos = std::min(pos, c);
    clean = std::min(clean, c);
    outcome_.unstable = true;
    outcome_.cancelled = false;
    outcome_.stopped = false;
  };
  auto finish = [&]() {
    // A chunk left before its read ended is read to its end all the same: its blocks count
    // as those of a chunk read whole.
    if (fill_open_) {
      (void)fill_to(fill_want_);
      if (account_.unstable) end_unstable(fill_start_);
    }
    release_done();
    // Positions scanned in bytes that may have been replaced by zeros do not count as scanned.
    if (mapping_damaged()) pos = clean;
    outcome_.position = std::max(std::min(to_, pos), std::min(to_, from_));
    outcome_.read_errors = read_errors();
    return outcome_;
  };

  while (pos < to_) {
    if (ctx_.cancel.is_cancelled()) {
      outcome_.cancelled = true;
      return finish();
    }
    skip_excluded(pos);
    if (pos >= to_) break;

    const uint64_t c = pos;
    const uint64_t fresh = std::min(to_, chunk_end_after(ctx_, c)) - c;
    const uint64_t left = source_len > c ? source_len - c : 0;
    const uint64_t want = std::min(add_sat(fresh, ctx_.overlap), left);
    chunk_candidates_ = 0;
    // The chunk itself is read into the scan buffer: a scan in place of the mapping reads
    // every position's cache line from memory, which costs more than the copy when the page
    // cache holds the file in small pages or the machine is busy. The files it finds are
    // resolved, hashed and named in place, which saves copying them twice.
    uint64_t avail = 0;
    begin_fill(c, c + fresh, want);
    const bool in_pieces = fill_in_pieces_ && file_holds_chunk();
    if (in_pieces) find_holes();
    avail = fill_to(in_pieces ? lookahead_ : want);
    if (account_.unstable) {
      // Only this call ends: whether the source as a whole failed that often in a row is
      // decided by whoever puts the calls of a run together.
      outcome_.unstable = true;
      return finish();
    }
    chunk_mapped_ = mapping_ != nullptr && !mapping_->damaged();
    clean = pos;

    uint64_t countdown = kCancelCheckPositions;
    const uint64_t chunk_end = c + fresh;
    const auto& ex = ctx_.excluded;
    const uint8_t* buf = buf_;
    const uint64_t prefetch_ahead = std::min<uint64_t>(kPrefetchPositions * step, kPrefetchMaxDistance);
    // The mapping was damaged while this chunk's files were resolved from it: the scan goes
    // back to where it last stood on real bytes and resolves from the source's reads. The
    // chunk itself was read from the source, not the mapping, so it stays as it was read:
    // the scan then finds what a scan that never mapped the file finds.
    auto read_instead = [&]() {
      pos = clean;
      seek_excluded(pos);
      zero_cursor_ = 0;
      chunk_mapped_ = false;
    };
    for (;;) {
      // Read on while the chunk is read piece by piece: the lookup of a position reads the
      // buffer up to lookahead_ bytes past it, and before the read has ended the chunk is
      // taken to hold all of want (a lookup never reads so far that it would see the end).
      if (fill_open_ && pos < chunk_end && add_sat(pos - c, lookahead_) > filled_) {
        avail = fill_to(add_sat(pos - c, lookahead_));
        if (account_.unstable) {
          end_unstable(c);
          return finish();
        }
      }
      if (pos >= chunk_end || pos - c >= avail) {
        if (!mapping_damaged()) break;
        read_instead();
        continue;
      }
      if (--countdown == 0) {
        countdown = kCancelCheckPositions;
        if (ctx_.cancel.is_cancelled()) {
          outcome_.cancelled = true;
          return finish();
        }
      }
      if (cursor_ < ex.size() && ex[cursor_].first <= pos && skip_excluded(pos)) continue;
      if (zero_cursor_ < unmatched_.size() && unmatched_[zero_cursor_].first <= pos && pass_zeros(pos, chunk_end)) {
        continue;
      }
      const uint64_t rel = pos - c;
      if (step == 1 && avail >= pair_reach_) {
        // Bounds of the positions that can be passed over: inside the chunk, their pairs in
        // the bytes read, before the next aligned position, and before the next look at the
        // cancel flag is due. Excluded positions passed over would have been passed anyway.
        uint64_t end = std::min({chunk_end - c, avail - pair_reach_ + 1, rel + countdown - 1});
        if (fill_open_) end = std::min(end, filled_ >= lookahead_ ? filled_ - lookahead_ + 1 : 0);
        if (aligned_tables_) end = std::min(end, round_up_to_step(pos, kAlignedOnlyStep) - c);
        uint64_t reached = pass_ruled_out(rel, end);
        if (reached == rel && buf[rel] == 0) reached = pass_zero_bytes(rel, end, fill_open_ ? filled_ : avail);
        if (reached > rel) {
          countdown -= reached - rel;
          pos = c + reached;
          continue;
        }
      }
      // The byte a few positions ahead is asked for now: the kernel's copy leaves the chunk in
      // memory rather than in the cache, and a scan that waits for each position's cache line
      // in turn is bound by the wait.
      if (prefetch_ahead < avail - rel) __builtin_prefetch(buf + rel + prefetch_ahead);
      if (no_row_possible(pos, rel, avail)) {
        pos = add_sat(pos, step);
        continue;
      }
      uint64_t next = 0;
      bool hit = false;
      const Stop s = try_position(pos, rel, avail, next, hit);
      if (s == Stop::Cancelled) {
        outcome_.cancelled = true;
        return finish();
      }
      if (s == Stop::Damaged) {
        read_instead();
        continue;
      }
      pos = hit ? next : add_sat(pos, step);
      if (hit) clean = pos;
      if (s == Stop::Stopped) {
        outcome_.stopped = true;
        return finish();
      }
    }
    if (fill_open_) {
      // The scan left the chunk before its read ended (a found file reaches past it).
      avail = fill_to(fill_want_);
      if (account_.unstable) {
        end_unstable(c);
        return finish();
      }
    }
    if (chunk_mapped_) {
      // Done with: the chunk's own bytes and whatever its resolvers read past them.
      const uint64_t done_end = std::max(chunk_end, std::min(touched_end_, mapping_->len()));
      note_done(c, done_end);
    }
    touched_end_ = 0;
    chunk_mapped_ = false;  // the chunk is done: what the mapping meets later is not its concern
    report_progress(std::min(to_, std::max(pos, chunk_end)), chunk_candidates_);
    pos = std::max(pos, chunk_end);
  }
  return finish();
}

}  // namespace

uint64_t BlockAccount::add(BlockState state, uint64_t first, uint64_t count, uint64_t max_failures) {
  const uint64_t end = add_sat(first, count);
  uint64_t b = std::max(first, next_block);
  const uint64_t start = b;
  for (; b < end && !unstable; ++b) {
    switch (state) {
      case BlockState::Good: consecutive = 0; break;
      case BlockState::Absent: read_errors = add_sat(read_errors, 1); break;
      case BlockState::Failed:
        read_errors = add_sat(read_errors, 1);
        unstable = count_consecutive_failure(consecutive, max_failures);
        break;
    }
    // A run of good blocks needs no walk.
    if (state == BlockState::Good) b = end - 1;
  }
  next_block = std::max(next_block, b);
  return b - start;
}

uint64_t chunk_end_after(const CarveContext& context, uint64_t position) {
  const uint64_t origin = context.first_position;
  const uint64_t chunk = std::max<uint64_t>(context.chunk, 1);
  if (position < origin) return std::min(origin, add_sat(position, chunk));
  const uint64_t index = (position - origin) / chunk;
  return index >= (UINT64_MAX - origin) / chunk ? UINT64_MAX : origin + (index + 1) * chunk;
}

RangeOutcome carve_range(CarveContext& context, uint64_t from, uint64_t to, const HitCallback& on_hit,
                         std::vector<ReadEvent>* log) {
  // The scan buffer is the run's, passed from span to span (see ScanBufferPool).
  RangeScanner scanner(context, from, to, on_hit, log);
  {
    ScanBufferPool::Buffer kept = context.scan_buffers.take();
    ChunkBuffer buffer;
    buffer.data = std::move(kept.data);
    buffer.size = kept.size;
    scanner.adopt_buffer(std::move(buffer));
  }
  RangeOutcome outcome = scanner.run();
  ChunkBuffer used = scanner.release_buffer();
  context.scan_buffers.give_back(ScanBufferPool::Buffer{std::move(used.data), used.size});
  return outcome;
}

}  // namespace vl::carving
