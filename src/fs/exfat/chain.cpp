/*
 * Reads FAT entries through a page cache and turns a file's first cluster and length into runs of
 * clusters. A chain lookup either takes the clusters as contiguous or walks the FAT, where each
 * link is assembled from four cached bytes. When the walk does not complete, the caller's choice
 * decides between keeping the partial runs with a warning and assuming a contiguous file. The
 * LazyFile passed in keeps its pages between calls, so later lookups reuse them.
 */
#include "fs/exfat/chain.h"

#include <algorithm>

#include "domain/bytes.h"

namespace vl::fs::exfat {


// Lays the runs end to end: lengths 300 and 200 get logical starts 0 and 300 and a total of 500.
// The starts never decrease, which the binary search in read_byte needs.
LazyFile::LazyFile(const std::vector<std::pair<uint64_t, uint64_t>>& runs) {
  for (const auto& [phys, len] : runs) {
    runs_.push_back(Run{total_, phys, len});
    total_ = sat_add(total_, len);
  }
}

std::optional<uint8_t> LazyFile::read_byte(VolumeReader& reader, uint64_t pos) {
  if (pos >= total_) return std::nullopt;
  const uint64_t page = pos / kLazyPageSize;
  const size_t in_page = static_cast<size_t>(pos % kLazyPageSize);
  auto answer = [&](const std::optional<std::vector<uint8_t>>& p) -> std::optional<uint8_t> {
    if (!p || in_page >= p->size()) return std::nullopt;
    return (*p)[in_page];
  };
  if (auto it = pages_.find(page); it != pages_.end()) return answer(it->second);
  // Returning before anything is stored keeps this refusal out of the cache, while pages already
  // cached still answer.
  if (reader.unstable()) return std::nullopt;
  const uint64_t start = page * kLazyPageSize;
  const uint64_t want = std::min(kLazyPageSize, total_ - start);
  std::optional<std::vector<uint8_t>> bytes(std::in_place, static_cast<size_t>(want));
  // Finds the first run starting after the page, so the one before it covers the start: with runs
  // at 0 and 100000, page 1 starts at 65536 and steps back to the run at 0.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), start, [](uint64_t v, const Run& r) { return v < r.logical; });
  uint64_t done = 0;
  if (it == runs_.begin()) {
    bytes.reset();
  } else {
    --it;
    while (done < want) {
      if (it == runs_.end() || it->logical > start + done) {
        bytes.reset();
        break;
      }
      const uint64_t into = start + done - it->logical;
      // Moves past a run that is used up or has zero length.
      if (into >= it->length) {
        ++it;
        continue;
      }
      const uint64_t n = std::min(want - done, it->length - into);
      uint64_t at;
      // The part of a run beyond the end of the source is absent, not a read error: the
      // page keeps what lies before it.
      if (!add_ok(it->physical, into, at)) {
        bytes.reset();
        break;
      }
      const uint64_t have = reader.available(at, n);
      if (have < n) reader.truncated = true;
      if (have > 0 && !reader.read(at, std::span(*bytes).subspan(static_cast<size_t>(done), static_cast<size_t>(have)))) {
        bytes.reset();
        break;
      }
      done += have;
      if (have < n) {
        // A shortened page makes answer() return nothing for positions past its end; a page
        // without a single byte is stored as failed.
        if (done == 0) bytes.reset();
        else bytes->resize(static_cast<size_t>(done));
        break;
      }
      ++it;
    }
  }
  // Drops the whole cache at 128 pages, 8 MiB of data at most. This must come before the insert,
  // since the reference to the new page is used afterwards.
  if (pages_.size() >= kLazyMaxPages) pages_.clear();
  auto& stored = pages_[page] = std::move(bytes);
  return answer(stored);
}

std::optional<FatEntry> read_fat_entry(LazyFile& fat, VolumeReader& reader, const ExfatLayout& l, uint32_t c) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    // Widening c first keeps the product from wrapping for clusters from 0x40000000 on.
    auto b = fat.read_byte(reader, uint64_t{c} * 4 + i);
    if (!b) return std::nullopt;
    v |= uint32_t{*b} << (8 * i);
  }
  if (v == 0xFFFFFFFFu) return FatEntry{FatEntryKind::EndOfChain, 0};
  if (v == 0xFFFFFFF7u) return FatEntry{FatEntryKind::Bad, 0};
  if (l.valid_cluster(v)) return FatEntry{FatEntryKind::Next, v};
  return FatEntry{FatEntryKind::Invalid, 0};
}

namespace {

ChainResult contiguous(const ExfatLayout& l, uint32_t first, uint64_t needed, ChainKind kind) {
  ChainResult r;
  r.kind = kind;
  // Counts the clusters from first to the end of the heap: with 100 clusters and first 98 it gives
  // 4, for 98 to 101. The caller has already checked that first is valid.
  const uint64_t available = uint64_t{l.cluster_count} - first + 2;
  uint64_t taken = needed;
  if (available < needed) {
    r.warnings.emplace_back("extends_past_volume");
    taken = available;
  }
  if (taken > 0) r.runs.emplace_back(first, static_cast<uint32_t>(taken));
  r.complete = taken == needed;
  return r;
}

}  // namespace

ChainResult follow_cluster_chain(LazyFile& fat, VolumeReader& reader, const ExfatLayout& l, const CancelFlag& cancel,
                                 uint32_t first, uint64_t length, bool no_fat_chain, bool allow_fallback) {
  if (!l.valid_cluster(first)) {
    ChainResult r;
    r.warnings.emplace_back("start_cluster_invalid");
    r.kind = ChainKind::ContiguousFallback;
    return r;
  }
  // Rounds up without an addition that could overflow: 10000 bytes in 4096-byte clusters need 3.
  // The cap at cluster_count also keeps the run length within 32 bits.
  const uint64_t needed = std::min<uint64_t>(
      length / l.bytes_per_cluster + (length % l.bytes_per_cluster != 0 ? 1 : 0), l.cluster_count);
  if (no_fat_chain) return contiguous(l, first, needed, ChainKind::NoFatChain);

  ChainWalk w = walk_cluster_chain(first, needed, cancel, true, [&](uint32_t c) -> ChainLink {
    const auto e = read_fat_entry(fat, reader, l, c);
    if (!e) return {LinkKind::Unreadable, 0};
    switch (e->kind) {
      case FatEntryKind::Next: return {LinkKind::Next, e->next};
      case FatEntryKind::EndOfChain: return {LinkKind::EndOfChain, 0};
      default: return {LinkKind::Broken, 0};
    }
  });
  const bool complete = w.end == ChainEnd::Complete;
  const char* code = w.end == ChainEnd::Cancelled ? "cancelled" : chain_end_code(w.end);
  if (w.longer) code = "chain_longer_than_size";
  ClusterRuns runs = std::move(w.runs);
  if (!allow_fallback) {
    ChainResult r;
    r.runs = std::move(runs);
    if (code) r.warnings.emplace_back(code);
    r.complete = complete;
    r.kind = ChainKind::FatChain;
    return r;
  }
  if (complete) {
    ChainResult r;
    r.runs = std::move(runs);
    r.complete = true;
    r.kind = ChainKind::FatChainIntact;
    return r;
  }
  // The partial runs and the reason the walk ended are dropped here; the result is a guess that
  // starts again from first.
  return contiguous(l, first, needed, ChainKind::ContiguousFallback);
}

std::optional<std::vector<uint8_t>> read_volume_bytes(const BlockSource& src, uint64_t partition_offset,
                                                      uint64_t offset, uint64_t length) {
  uint64_t at;
  if (!add_ok(partition_offset, offset, at)) return std::nullopt;
  std::vector<uint8_t> buf(static_cast<size_t>(length));
  if (!read_exact_at(src, at, buf)) return std::nullopt;
  return buf;
}

}  // namespace vl::fs::exfat
