// Where names come from: the live directory tree (with the deleted entries in its slack),
// the deleted directories found by the inode-table pass, and journal copies of directory
// blocks.
#include <algorithm>
#include <deque>

#include "domain/bytes.h"
#include "domain/text.h"
#include "fs/ext/codes.h"
#include "fs/ext/scan.h"

namespace vl::fs::ext {

namespace {

// The map keeps the first name an inode gets, so the order in which callers reach their sources
// decides which name wins.
void insert_name(ExtNameMap& map, uint32_t inode, const ExtDirEntry& e, std::string_view evidence, uint32_t parent) {
  map.insert(inode, e.name, evidence, parent);
}

}  // namespace

// Entries go to out in on-disk block order, those from slack marked as such. A stop or the read
// limit returns early with what was gathered so far, so callers may see a partial listing.
void read_ext_directory(ExtScanState& st, uint32_t n, const ExtInode& inode, bool record_blocks,
                        std::vector<ExtDirEntry>& out) {
  out.clear();
  const uint32_t inodes_count = st.sb().inodes_count;
  if (inode.flags & kFlagInlineData) {
    // An inline directory stores no "." or ".." entries: the first four bytes of i_block are the
    // parent's inode number and entries start at byte 4. A ".." is made up here so that
    // name_deleted_directories finds the parent as it does for block directories.
    const uint32_t parent = le32(std::span<const uint8_t>(inode.i_block), 0);
    if (parent >= 1 && parent <= inodes_count) out.push_back({"..", 0, parent, false, kDirFileTypeDirectory});
    append_dir_block(out, std::span(inode.i_block).subspan(4), st.file_type_feature, inodes_count, false, false);
    if (inode.inline_xattr)
      append_dir_block(out, *inode.inline_xattr, st.file_type_feature, inodes_count, false, false);
    return;
  }
  uint64_t size = inode.size;
  if (size > kDirectoryCap) {
    push_ext_warning(st, codes::kDirectoryTruncatedAtCap);
    size = kDirectoryCap;
  }
  const uint32_t bs = st.block_size();
  const ExtBlockMap map = map_ext_inode(st, inode, ceil_div(size, bs), nullptr);
  if (!map.complete) push_ext_warning(st, codes::kDirectoryMapDamaged);
  const bool hashed = inode.flags & kFlagHashedIndex;
  // The count lives in st and runs across all directories of the scan: a source of 1000 blocks
  // allows (1000 + 1) * 2 = 2002 reads.
  const uint64_t dir_read_limit = sat_mul(st.source_len / bs + 1, kDirBlockReadsPerSourceBlock);
  const uint64_t run_blocks = std::max<uint64_t>(1, kBlockRunBytes / bs);
  std::optional<std::vector<uint8_t>> single;
  for (const ExtBlockRun& run : map.runs) {
    if (run.unwritten) continue;
    uint64_t fetched_from = 0, fetched = 0;  // run blocks [fetched_from, fetched_from + fetched) are in run_buffer
    // After a long read fails, the blocks it asked for are read one by one: another long read
    // would ask for the same bad block again, at the cost of the device's retries each time.
    uint64_t single_until = 0;
    for (uint64_t k = 0; k < run.block_count; ++k) {
      if (should_stop_ext_scan(st)) return;
      if (st.dir_block_reads >= dir_read_limit) {
        push_ext_warning(st, codes::kDirectoryReadLimitReached);
        return;
      }
      ++st.dir_block_reads;
      const uint64_t block = run.physical_block + k;
      // True once k leaves the buffered window and any range being read singly. With 4096-byte
      // blocks a run of 150 is fetched at k = 0, 64 and 128, the last time 22 blocks.
      if (k >= fetched_from + fetched && k >= single_until) {
        fetched_from = k;
        // The current block is already counted, hence the - 1: with one read left this still gives
        // 1, never 0.
        fetched = std::min({run.block_count - k, run_blocks, dir_read_limit - (st.dir_block_reads - 1)});
        if (!read_block_run(st, block, fetched, st.run_buffer)) {
          single_until = k + fetched;
          fetched = 0;
        }
      }
      std::span<const uint8_t> data;
      // Zero means the long read covering this block failed, so run_buffer must not be used.
      if (fetched != 0) {
        data = std::span<const uint8_t>(st.run_buffer).subspan((k - fetched_from) * bs, bs);
      } else {
        // Held outside the loops because data is only a view into it.
        single = read_block(st, block);
        if (!single) {
          push_ext_warning(st, codes::kDirectoryBlockUnreadable);
          continue;
        }
        data = *single;
      }
      const uint64_t logical = run.logical_block + k;
      const bool htree_root = hashed && logical == 0;
      const bool htree_node = hashed && logical != 0;
      if (record_blocks) {
        auto it = st.dir_blocks.find(block);
        // A block seen before takes the latest directory as its owner, even when the map is full;
        // only new blocks are refused then.
        if (it != st.dir_blocks.end()) {
          it->second = {n, htree_root, htree_node};
        } else if (st.dir_blocks.size() < kMaxDirBlocks) {
          st.dir_blocks.emplace(block, ExtDirBlockInfo{n, htree_root, htree_node});
        }
      }
      append_dir_block(out, data, st.file_type_feature, inodes_count, htree_root, htree_node);
    }
  }
}

// Breadth-first from the root, which has depth 0. Live and slack names go to separate maps, and
// only live entries are followed.
void walk_ext_directories(ExtScanState& st) {
  std::deque<std::pair<uint32_t, uint32_t>> queue{{kRootInode, 0}};
  std::unordered_set<uint32_t, SeededHash> visited;
  std::vector<ExtDirEntry> entries;
  while (!queue.empty()) {
    const auto [d, depth] = queue.front();
    queue.pop_front();
    if (should_stop_ext_scan(st)) return;
    if (visited.size() >= kMaxDirectoriesWalked) {
      push_ext_warning(st, codes::kMaxDirectoriesReached);
      return;
    }
    // A directory reachable by several entries, or by a loop, is read once.
    if (!visited.insert(d).second) continue;
    auto inode = read_ext_inode(st, d);
    if (!inode) {
      push_ext_warning(st, codes::kDirectoryInodeUnreadable);
      continue;
    }
    if (!inode->is_dir()) continue;
    read_ext_directory(st, d, *inode, true, entries);
    for (const ExtDirEntry& e : entries) {
      if (e.is_dot() || e.is_dotdot()) continue;
      if (e.from_slack) {
        if (st.slack_names.size() < kMaxNameMapEntries) insert_name(st.slack_names, e.inode, e, codes::kNameFromDirectorySlack, d);
        continue;
      }
      bool is_dir = false;
      if (st.file_type_feature) {
        is_dir = e.file_type == kDirFileTypeDirectory;
      } else {
        // Without file types in the entries, only the child's inode tells whether to descend, at
        // the cost of one inode read per entry.
        auto child = read_ext_inode(st, e.inode);
        is_dir = child && child->is_dir();
      }
      // A full map costs the entry its name only; a directory is still queued below.
      if (st.live_names.size() >= kMaxNameMapEntries) {
        push_ext_warning(st, codes::kNameMapLimitReached);
      } else {
        insert_name(st.live_names, e.inode, e, {}, d);
      }
      if (is_dir) {
        // A directory at depth 127 still queues its children at 128; those at 128 queue none.
        if (depth + 1 <= kMaxDirectoryDepth) {
          queue.emplace_back(e.inode, depth + 1);
        } else {
          push_ext_warning(st, codes::kMaxDirectoryDepthReached);
        }
      }
    }
  }
}

void name_deleted_directories(ExtScanState& st) {
  auto dirs = std::move(st.deleted_dirs);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  st.deleted_dirs.clear();
  InodeMap<uint32_t> parent_by_dotdot;
  std::vector<ExtDirEntry> entries;
  for (const auto& [d, inode] : dirs) {
    if (should_stop_ext_scan(st)) return;
    read_ext_directory(st, d, inode, false, entries);
    for (const ExtDirEntry& e : entries) {
      if (e.is_dot()) continue;
      if (e.is_dotdot()) {
        // The first ".." wins, as emplace leaves an existing parent alone.
        parent_by_dotdot.emplace(d, e.inode);
        continue;
      }
      if (st.deleted_entry_names.size() < kMaxNameMapEntries)
        insert_name(st.deleted_entry_names, e.inode, e, codes::kNameFromDeletedDirectory, d);
    }
  }
  // A second loop, because a directory's name may come from a deleted parent that stands later in
  // the list. Slack names are preferred, then entries of deleted directories; with just a "..",
  // inode 57 becomes "ext_dir_57". One with none of these stays unnamed.
  for (const auto& [d, inode] : dirs) {
    if (st.deleted_dir_names.contains(d)) continue;
    if (auto slack = st.slack_names.find(d)) {
      st.deleted_dir_names.insert_text(d, slack->name, {}, slack->parent);
    } else if (auto entry = st.deleted_entry_names.find(d)) {
      st.deleted_dir_names.insert_text(d, entry->name, {}, entry->parent);
    } else if (auto it = parent_by_dotdot.find(d); it != parent_by_dotdot.end()) {
      st.deleted_dir_names.insert_text(d, "ext_dir_" + std::to_string(d), {}, it->second);
    }
  }
}

void name_from_journal_directories(ExtScanState& st, const ExtJournalView& view) {
  std::unordered_set<uint32_t, SeededHash> unnamed;
  // Only waiting candidates that neither earlier source named are worth searching the journal for.
  st.pending.for_each([&](const ExtPendingCandidate& p) {
    if (!st.slack_names.contains(p.inode) && !st.deleted_entry_names.contains(p.inode)) unnamed.insert(p.inode);
    return true;
  });
  if (unnamed.empty()) return;
  std::vector<ExtDirEntry> entries;
  for (const auto& [block, info] : journal_dir_blocks(view.index, st)) {
    if (should_stop_ext_scan(st)) return;
    // Copies come newest first and the first name is kept, so within one block the newest copy
    // that names an inode wins.
    for (const ExtJournalCopy& copy : view.index.copies.at(block)) {
      auto data = read_mapped_block(st, view.runs, copy.journal_block);
      if (!data) continue;
      // Must precede parsing: the zeroed bytes are where the first directory entry keeps its inode
      // number.
      if (copy.escaped) unescape_journal_block(*data);
      entries.clear();
      append_dir_block(entries, *data, st.file_type_feature, st.sb().inodes_count, info.htree_root,
                       info.htree_node);
      for (const ExtDirEntry& e : entries) {
        if (e.is_dot() || e.is_dotdot() || !unnamed.contains(e.inode)) continue;
        // Pending candidates are regular files, so an entry of another type tells of a different
        // use of the same inode number.
        if (st.file_type_feature && e.file_type != kDirFileTypeRegular) continue;
        insert_name(st.deleted_entry_names, e.inode, e, codes::kNameFromJournalDirectoryCopy, info.dir_inode);
      }
    }
  }
}

}  // namespace vl::fs::ext
