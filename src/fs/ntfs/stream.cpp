/*
 * Turns the parsed $DATA pieces of a file into data that can be read by byte position. The pieces
 * are joined in VCN order into one run list, the runs become byte extents cut to the wanted
 * length, and extents become a gapless map that reads look up by binary search. Holes are carried
 * along as sparse entries, so positions behind them stay right and reads give zeros there. The
 * list of allocated extents drops the holes instead, so it tells which source bytes are used, not
 * where they belong in the stream.
 */
#include "fs/ntfs/stream.h"

#include <algorithm>

#include "fs/ntfs/bytes.h"
#include "fs/ntfs/format_error.h"

namespace vl::fs::ntfs {

DataStream summarize_data_attributes(const std::vector<AttributeValue>& values) {
  DataStream ds;
  if (values.empty()) return ds;
  for (const auto& v : values) {
    // The first resident value wins over all other pieces. Its length is bytes.size(); data_size
    // and valid_size stay 0.
    if (v.content == AttributeContent::Resident) {
      ds.kind = DataStreamKind::Resident;
      ds.bytes = v.resident;
      ds.flags = v.flags;
      return ds;
    }
  }
  std::vector<const AttributeValue*> pieces;
  bool saw_corrupt = false;
  for (const auto& v : values) {
    if (v.content == AttributeContent::NonResident) pieces.push_back(&v);
    else if (v.content == AttributeContent::Corrupt) saw_corrupt = true;
  }
  // Values exist but each one is corrupt, which is kept apart from NoData.
  if (pieces.empty()) {
    ds.kind = DataStreamKind::Unusable;
    return ds;
  }
  // Stable by starting VCN: equal VCNs keep their record order (the first of them wins below).
  std::vector<std::pair<uint64_t, size_t>> order;
  order.reserve(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) order.emplace_back(pieces[i]->starting_vcn, i);
  std::sort(order.begin(), order.end());
  std::vector<const AttributeValue*> sorted;
  sorted.reserve(pieces.size());
  for (const auto& [vcn, i] : order) sorted.push_back(pieces[i]);
  pieces = std::move(sorted);
  std::vector<const AttributeValue*> kept;
  for (const auto* p : pieces) {
    if (!kept.empty() && kept.back()->starting_vcn == p->starting_vcn) continue;
    kept.push_back(p);
  }
  // The sizes and the compression unit come from the piece with the lowest VCN alone, while the
  // flags are combined from all kept pieces.
  const AttributeValue& first = *kept.front();
  ds.kind = DataStreamKind::NonResident;
  ds.data_size = first.data_size;
  ds.valid_size = std::min(first.data_size, first.initialized_size);
  ds.compression_unit = first.compression_unit;
  for (const auto* p : kept) ds.flags |= p->flags;
  ds.discontinuous = saw_corrupt || first.starting_vcn != 0;
  // Starts at the first piece's own VCN: a missing beginning sets discontinuous but adds no sparse
  // run, so runs then begin at that VCN.
  uint64_t expected = first.starting_vcn;
  for (const auto* p : kept) {
    // A piece that overlaps what is already covered is dropped whole, since appending it would
    // shift all later clusters.
    if (p->starting_vcn < expected) {
      ds.discontinuous = true;
      continue;
    }
    // Missing clusters become a sparse run: pieces at VCN 0 with 10 clusters and at VCN 16 get a
    // run of 6 between them.
    if (p->starting_vcn > expected) {
      ds.discontinuous = true;
      // The gap is kept even when the piece after it no longer fits under the run cap.
      ds.runs.push_back(DataRun{std::nullopt, p->starting_vcn - expected});
      expected = p->starting_vcn;
    }
    if (ds.runs.size() + p->runs.size() > kMaxDataRuns) {
      ds.discontinuous = true;
      break;
    }
    for (const auto& r : p->runs) {
      ds.runs.push_back(r);
      expected = sat_add(expected, r.length);
    }
  }
  return ds;
}

// Bytes past valid_in are made sparse even where clusters are allocated. With 4096-byte clusters,
// partition offset 0, a run of 4 clusters at LCN 10, 10000 bytes wanted and 5000 valid, the result
// is 5000 bytes at 40960 and 5000 sparse bytes.
ExtentList runs_to_extents(uint64_t partition_offset, uint32_t cluster_size, const std::vector<DataRun>& runs,
                           uint64_t wanted, uint64_t valid_in) {
  ExtentList out;
  const uint64_t valid = std::min(wanted, valid_in);
  uint64_t remaining = wanted;
  uint64_t done = 0;
  auto add_sparse = [&](uint64_t n) {
    if (n == 0) return;
    if (!out.extents.empty() && out.extents.back().sparse) out.extents.back().length += n;
    else out.extents.push_back(Extent{0, n, true});
  };
  for (const auto& run : runs) {
    if (remaining == 0) break;
    uint64_t bytes = 0;
    // An overflowing product is longer than anything still wanted, so the run simply covers the
    // rest.
    if (!mul_ok(run.length, cluster_size, bytes)) bytes = remaining;
    const uint64_t take = std::min(remaining, bytes);
    if (!run.lcn) {
      add_sparse(take);
    } else {
      const uint64_t start = sat_add(sat_mul(*run.lcn, cluster_size), partition_offset);
      const uint64_t real = std::min(take, valid > done ? valid - done : 0);
      if (real > 0) {
        uint64_t end = 0;
        // Neighbouring runs that touch on the source are merged into one extent.
        if (!out.extents.empty() && !out.extents.back().sparse &&
            add_ok(out.extents.back().source_offset, out.extents.back().length, end) && end == start) {
          out.extents.back().length += real;
        } else {
          out.extents.push_back(Extent{start, real, false});
        }
      }
      add_sparse(take - real);
    }
    remaining -= take;
    done += take;
  }
  // The runs ended before the wanted length was reached; the extents cover only the part before
  // that.
  out.incomplete = remaining > 0;
  return out;
}

// Extents are whole clusters, neither merged nor cut to a file size. Runs whose position or length
// overflows are left out like sparse ones.
std::vector<Extent> allocated_run_extents(const std::vector<DataRun>& runs, uint32_t cluster_size,
                                          uint64_t partition_offset) {
  std::vector<Extent> out;
  for (const auto& r : runs) {
    if (!r.lcn) continue;
    uint64_t off = 0, len = 0;
    if (!mul_ok(*r.lcn, cluster_size, off) || !add_ok(off, partition_offset, off) ||
        !mul_ok(r.length, cluster_size, len)) {
      continue;
    }
    out.push_back(Extent{off, len, false});
  }
  return out;
}

StreamMap build_stream_map(const std::vector<Extent>& extents) {
  StreamMap map;
  uint64_t pos = 0;
  for (const auto& e : extents) {
    // Empty extents are dropped so that each entry covers at least one byte and the entry ends
    // rise, as the binary search in find needs.
    if (e.length == 0) continue;
    map.entries.push_back(StreamMapEntry{pos, e.source_offset, e.length, e.sparse});
    pos = sat_add(pos, e.length);
  }
  map.total = pos;
  return map;
}

const StreamMapEntry* StreamMap::find(uint64_t pos) const {
  // Finds the first entry that ends after pos. Entries follow each other without gaps from 0, so
  // that entry also contains pos: with entries of 100 and 50 bytes, position 100 gives the second.
  auto it = std::upper_bound(entries.begin(), entries.end(), pos, [](uint64_t p, const StreamMapEntry& e) {
    return p < sat_add(e.stream_offset, e.length);
  });
  return it == entries.end() ? nullptr : &*it;
}

// On failure, out may already hold the pieces read before the error.
Status read_stream_range(const StreamMap& map, const BlockSource& source, uint64_t offset, std::span<uint8_t> out) {
  uint64_t end = 0;
  if (!add_ok(offset, out.size(), end)) return fail(ntfs_invalid("stream offset overflow"));
  if (end > map.total) return fail(ntfs_invalid("beyond end of source"));
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t pos = offset + done;
    const StreamMapEntry* e = map.find(pos);
    if (e == nullptr) return fail(ntfs_invalid("beyond end of source"));
    const uint64_t within = pos - e->stream_offset;
    // One step never crosses an entry, because the next one may lie elsewhere on the source.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size() - done, e->length - within));
    auto piece = out.subspan(done, n);
    if (e->sparse) {
      std::fill(piece.begin(), piece.end(), uint8_t{0});
    } else {
      uint64_t src = 0, src_end = 0;
      if (!add_ok(e->source_offset, within, src) || !add_ok(src, n, src_end) || src_end > source.len()) {
        return fail(ntfs_invalid("beyond end of source"));
      }
      if (auto st = read_exact_at(source, src, piece); !st) return st;
    }
    done += n;
  }
  return {};
}

// Tests single bits up to a byte boundary, then 8 bytes at a time, then the remaining bits. For
// first 5 and count 80 these are bits 5 to 7, 8 to 71 and 72 to 84. An empty range gives false.
bool bitmap_range_any_set(std::span<const uint8_t> bitmap, uint64_t first, uint64_t count) {
  uint64_t i = first;
  const uint64_t end = first + count;
  while (i < end && (i & 7) != 0) {
    if (bitmap[i >> 3] & (1u << (i & 7))) return true;
    ++i;
  }
  while (end - i >= 64) {
    uint64_t word = 0;
    for (uint64_t k = 0; k < 8; ++k) word |= bitmap[(i >> 3) + k];
    if (word) return true;
    i += 64;
  }
  while (i < end) {
    if (bitmap[i >> 3] & (1u << (i & 7))) return true;
    ++i;
  }
  return false;
}

}  // namespace vl::fs::ntfs
