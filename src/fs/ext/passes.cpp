// Where files come from: the inode tables, and older copies of inode-table blocks kept in
// the journal.
#include <algorithm>
#include <map>

#include "domain/bytes.h"
#include "domain/live_extents.h"
#include "fs/ext/codes.h"
#include "fs/ext/prefetch.h"
#include "fs/ext/scan.h"

namespace vl::fs::ext {

namespace {

// Notes where an existing file's data starts: its logical block 0, mapped alone (no block is
// read unless the extent tree has index levels). A file starting with a hole, an unwritten
// extent or inline data has no such place.
void note_live_ext_extent(ExtScanState& st, uint32_t ino, const ExtInode& inode) {
  if (!st.options.live_extents || (inode.flags & kFlagInlineData)) return;
  ExtBlockMap& map = st.file_map;
  const uint64_t reads = st.metadata_reads;
  map_ext_inode(st, inode, 1, nullptr, map);
  st.file_map_made = {ino, 1, st.metadata_reads == reads};
  if (map.runs.empty()) return;
  const ExtBlockRun& run = map.runs.front();
  if (run.logical_block != 0 || run.unwritten || run.block_count == 0) return;
  uint64_t at = 0;
  if (!mul_ok(run.physical_block, st.block_size(), at) || !add_ok(at, st.volume.partition_offset, at)) return;
  st.options.live_extents->add(at);
}

// The chunks of the inode tables in the order the pass reads them: group by group, each
// group's table in chunks of up to kInodeChunkBytes, up to its last used inode.
class InodeChunks {
 public:
  struct Chunk {
    uint64_t group = 0;
    uint64_t first = 0;  // index of its first inode in the group
    uint64_t count = 0;
    uint64_t offset = 0;  // in the source
  };
  explicit InodeChunks(const ExtScanState& st)
      : st_(st),
        ipg_(st.sb().inodes_per_group),
        chunk_(kInodeChunkBytes / st.sb().inode_size),
        checksummed_(st.sb().feature_ro_compat & kRoCompatChecksums) {}
  // Inodes of the group's table the pass reads (0 for a group it passes over).
  uint64_t used(uint64_t g) const {
    const ExtGroupDesc& desc = st_.volume.groups[g];
    if (!desc.valid || (checksummed_ && (desc.flags & kGroupInodeUninit))) return 0;
    return checksummed_ && desc.itable_unused < ipg_ ? ipg_ - desc.itable_unused : ipg_;
  }
  // The chunk of group g from inode index idx, or nothing once the group's table ends there:
  // past its used inodes, at an offset that overflows, or beyond the end of the source.
  std::optional<Chunk> at(uint64_t g, uint64_t idx) const {
    const uint64_t count = used(g);
    if (idx >= count) return std::nullopt;
    uint64_t offset = 0;
    if (!mul_ok(st_.volume.groups[g].inode_table, st_.sb().block_size, offset) ||
        !add_ok(offset, st_.volume.partition_offset, offset) || !add_ok(offset, idx * st_.sb().inode_size, offset))
      return std::nullopt;
    // Slots past the end of the source read as zeros, that is as unused inodes: a table
    // that lies beyond the end of a truncated image is not read slot by slot.
    if (offset >= st_.source_len) return std::nullopt;
    return Chunk{g, idx, std::min(count - idx, chunk_), offset};
  }
  // The chunk read after c: the rest of its group's table, then the next groups'.
  std::optional<Chunk> after(const Chunk& c) const {
    if (auto same = at(c.group, c.first + c.count)) return same;
    for (uint64_t g = c.group + 1; g < st_.volume.groups.size(); ++g) {
      if (auto first = at(g, 0)) return first;
    }
    return std::nullopt;
  }

 private:
  const ExtScanState& st_;
  uint64_t ipg_;
  uint64_t chunk_;
  bool checksummed_;
};

// One chunk of an inode table, read in one request (fetched ahead, the chunks after it
// started), or inode by inode into the front of buf when that fails (buf is reused from
// chunk to chunk, and never shrunk, so that a short chunk does not make the next one clear
// it again); what cannot be read stays zero.
std::span<const uint8_t> read_inode_chunk(ExtScanState& st, const InodeChunks& chunks, const InodeChunks::Chunk& c,
                                          ExtPrefetch& ahead, uint32_t inode_size, std::vector<uint8_t>& buf) {
  const uint64_t offset = c.offset;
  const uint64_t count = c.count;
  std::optional<InodeChunks::Chunk> following = c;
  const ExtPrefetch::Next next = [&]() -> std::optional<ExtByteRange> {
    if (following) following = chunks.after(*following);
    if (!following) return std::nullopt;
    return ExtByteRange{following->offset, following->count * inode_size};
  };
  if (auto read = read_direct_ahead(st, ahead, offset, count * inode_size, next)) return *read;
  if (buf.size() < count * inode_size) buf.resize(count * inode_size);
  const auto chunk = std::span(buf).first(count * inode_size);
  std::fill(chunk.begin(), chunk.end(), 0);
  for (uint64_t i = 0; i < count; ++i) {
    if (st.reader.unstable() || offset + i * inode_size >= st.source_len) break;
    auto slot = chunk.subspan(i * inode_size, inode_size);
    if (!ext_read(st.reader, offset + i * inode_size, slot)) std::fill(slot.begin(), slot.end(), 0);
  }
  return chunk;
}

// Whether a journalled inode still says where its data lies.
bool data_locatable(const ExtInode& in) {
  if (in.flags & kFlagInlineData) return true;
  const std::span<const uint8_t> ib(in.i_block);
  if (in.flags & kFlagExtents) {
    const uint16_t entries = le16(ib, 2), max = le16(ib, 4), depth = le16(ib, 6);
    return le16(ib, 0) == kExtentMagic && entries != 0 && entries <= max && max <= 4 && depth < 6;
  }
  return std::any_of(ib.begin(), ib.end(), [](uint8_t b) { return b != 0; });
}

}  // namespace

void scan_ext_inode_tables(ExtScanState& st) {
  const ExtSuperblock& sb = st.sb();
  const uint64_t ipg = sb.inodes_per_group;
  const uint32_t isz = sb.inode_size;
  const InodeChunks chunks(st);
  ExtPrefetch ahead(st.direct, st.options.executor);
  uint64_t examined = 0;
  std::vector<uint8_t> buf;
  for (uint64_t g = 0; g < st.volume.groups.size(); ++g) {
    if (should_stop_ext_scan(st)) return;
    st.inodes_visited = g * ipg;
    report_ext_progress(st);
    for (auto c = chunks.at(g, 0); c; c = chunks.at(g, c->first + c->count)) {
      if (should_stop_ext_scan(st)) return;
      const uint64_t idx = c->first;
      const uint64_t n = c->count;
      const auto table = read_inode_chunk(st, chunks, *c, ahead, isz, buf);
      for (uint64_t i = 0; i < n; ++i) {
        if (++examined > kMaxInodeSlots) {
          st.stop = true;
          return;
        }
        const uint64_t ino64 = g * ipg + idx + i + 1;
        if (ino64 > UINT32_MAX) return;
        const auto ino = static_cast<uint32_t>(ino64);
        if (ino > sb.inodes_count) break;
        if (ino < sb.first_ino) continue;
        auto inode = parse_ext_inode(table.subspan(i * isz, isz), isz, st.large_dir);
        if (!inode || inode->mode == 0 || (inode->flags & kFlagEaInode)) continue;
        const bool deleted = inode->links_count == 0 || inode->dtime != 0;
        if (!deleted) {
          if (!inode->is_regular()) continue;
          st.handled.insert(ino);
          if (inode->size > 0) note_live_ext_extent(st, ino, *inode);
          if (st.options.include_live && inode->size > 0) {
            if (build_ext_candidate(st, ino, *inode, {ExtOriginKind::Live}, st.out)) {
              const auto name = st.live_names.find(ino);
              emit_ext_candidate(st, std::move(st.out), ino, name ? &*name : nullptr, false);
            }
          }
          st.file_map_made = {};  // only ever taken by the build just after the note
        } else if (inode->is_dir()) {
          if (st.deleted_dirs.size() < kMaxDeletedDirectories && !(inode->flags & kFlagEncrypted))
            st.deleted_dirs.emplace_back(ino, std::move(*inode));
        } else if (inode->is_regular() && inode->size > 0) {
          if (ext_candidate_limit_reached(st)) return;
          if (build_ext_candidate(st, ino, *inode, {ExtOriginKind::Deleted}, st.out)) {
            st.handled.insert(ino);
            st.pending.push(std::move(st.out), ino);
          }
        }
        if (st.stop) return;
      }
    }
  }
  st.inodes_visited = sb.inodes_count;
}

// The journal's walk looks at little more than each block's first bytes, in far less time than
// the block takes to read: its runs are read six at a time (two kept its walk waiting for
// them most of the time).
constexpr size_t kJournalRunsAhead = 6;

std::optional<ExtJournalView> index_ext_journal(ExtScanState& st) {
  const ExtSuperblock& sb = st.sb();
  if (!(sb.feature_compat & kCompatHasJournal)) return std::nullopt;
  if (sb.journal_inum == 0) {
    if (sb.journal_dev != 0) push_ext_warning(st, codes::kExternalJournalUnsupported);
    return std::nullopt;
  }
  auto inode = read_ext_inode(st, sb.journal_inum);
  if (!inode) {
    push_ext_warning(st, codes::kJournalInodeUnreadable);
    return std::nullopt;
  }
  const uint64_t length = std::min(ceil_div(inode->size, sb.block_size), kMaxJournalBlocks);
  ExtBlockMap map = map_ext_inode(st, *inode, length, nullptr);
  if (map.runs.empty()) {
    push_ext_warning(st, codes::kJournalInodeUnmapped);
    return std::nullopt;
  }
  ExtJournalView view;
  view.runs = std::move(map.runs);
  // The walk reads the journal from its start to its end: fetch it in long runs.
  ExtReadAhead ahead;
  ahead.prefetch = std::make_unique<ExtPrefetch>(st.direct, st.options.executor, kJournalRunsAhead);
  auto index = scan_ext_journal([&](uint64_t j) { return read_mapped_block_ahead(st, view.runs, j, ahead); }, length,
                                sb.block_size, [&] { return st.cancel.is_cancelled(); });
  if (!index) {
    push_ext_warning(st, codes::kJournalSuperblockInvalid);
    return std::nullopt;
  }
  for (const auto& w : index->warnings) push_ext_warning(st, w);
  view.index = std::move(*index);
  return view;
}

void recover_journal_inodes(ExtScanState& st, const ExtJournalView& view) {
  const ExtSuperblock& sb = st.sb();
  const uint32_t isz = sb.inode_size;
  const uint64_t per_block = sb.block_size / isz;
  std::vector<std::pair<uint64_t, uint64_t>> tables;  // (inode table block, group)
  for (uint64_t g = 0; g < st.volume.groups.size(); ++g) {
    if (st.volume.groups[g].valid) tables.emplace_back(st.volume.groups[g].inode_table, g);
  }
  std::sort(tables.begin(), tables.end());  // by block, then group: the order of a stable sort by block
  std::vector<uint64_t> logged;
  logged.reserve(view.index.copies.size());
  for (const auto& [block, copies] : view.index.copies) logged.push_back(block);
  std::sort(logged.begin(), logged.end());

  struct Stored {
    uint32_t sequence;
    bool committed;
    ExtInode inode;
  };
  std::map<uint32_t, Stored> found;  // ordered: candidates come out in inode order
  for (const uint64_t b : logged) {
    if (should_stop_ext_scan(st)) return;
    auto it = std::upper_bound(tables.begin(), tables.end(), b,
                               [](uint64_t v, const auto& t) { return v < t.first; });
    if (it == tables.begin()) continue;
    --it;
    if (b - it->first >= st.volume.inode_table_blocks) continue;
    const uint64_t first = it->second * sb.inodes_per_group + (b - it->first) * per_block;
    if (first >= UINT32_MAX) continue;
    for (const ExtJournalCopy& copy : view.index.copies.at(b)) {
      auto data = read_mapped_block(st, view.runs, copy.journal_block);
      if (!data) continue;
      if (copy.escaped) unescape_journal_block(*data);
      for (uint64_t j = 0; j < per_block; ++j) {
        const uint64_t ino64 = first + 1 + j;
        if (ino64 > UINT32_MAX) break;
        const auto ino = static_cast<uint32_t>(ino64);
        if (ino < sb.first_ino || ino > sb.inodes_count || st.handled.contains(ino)) continue;
        auto prior = found.find(ino);
        // Sequences wrap: only a strictly newer transaction replaces a stored copy.
        if (prior != found.end() && !journal_seq_newer(copy.sequence, prior->second.sequence)) continue;
        if (data->size() < (j + 1) * isz) continue;
        auto inode = parse_ext_inode(std::span(*data).subspan(j * isz, isz), isz, st.large_dir);
        if (!inode || !inode->is_regular() || inode->size == 0 || (inode->flags & kFlagEaInode) ||
            !data_locatable(*inode))
          continue;
        found.insert_or_assign(ino, Stored{copy.sequence, copy.committed, std::move(*inode)});
      }
    }
  }
  for (auto& [ino, stored] : found) {
    if (should_stop_ext_scan(st)) return;
    if (ext_candidate_limit_reached(st)) return;
    auto current = read_ext_inode(st, ino);
    if (current && current->mode != 0 && current->links_count != 0 && current->dtime == 0) continue;
    RecoveryCandidate& c = st.out;
    if (!build_ext_candidate(st, ino, stored.inode,
                             {ExtOriginKind::JournalCopy, stored.sequence, stored.committed, &view}, c))
      continue;
    if (current && current->dtime != 0)
      c.confidence_reasons.push_back(std::string(codes::kExtDeletedAtPrefix) + std::to_string(current->dtime));
    st.handled.insert(ino);
    st.pending.push(std::move(c), ino);
  }
}

}  // namespace vl::fs::ext
