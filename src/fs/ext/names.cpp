// Where names come from: the live directory tree (with the deleted entries in its slack),
// the deleted directories found by the inode-table pass, and journal copies of directory
// blocks.
#include <algorithm>
#include <deque>

#include "domain/bytes.h"
#include "domain/text.h"
#include "fs/ext/scan.h"
#include "fs/ext/codes.h"

namespace vl::fs::ext {

namespace {

std::string entry_name(const ExtDirEntry& e) { return utf8_lossy(e.name); }

// Inserts unless the inode already has a name (first name wins).
void insert_name(InodeMap<ExtNameEntry>& map, uint32_t inode, const ExtDirEntry& e, std::string_view evidence,
                 uint32_t parent) {
  auto [it, inserted] = map.try_emplace(inode);
  if (inserted) it->second = ExtNameEntry{entry_name(e), evidence, parent};
}

}  // namespace

std::vector<ExtDirEntry> read_ext_directory(ExtScanState& st, uint32_t n, const ExtInode& inode, bool record_blocks) {
  std::vector<ExtDirEntry> out;
  const uint32_t inodes_count = st.sb().inodes_count;
  if (inode.flags & kFlagInlineData) {
    const uint32_t parent = le32(std::span<const uint8_t>(inode.i_block), 0);
    if (parent >= 1 && parent <= inodes_count) out.push_back({"..", 0, parent, false, kDirFileTypeDirectory});
    auto rest = parse_dir_block(std::span(inode.i_block).subspan(4), st.file_type_feature, inodes_count, false, false);
    out.insert(out.end(), rest.begin(), rest.end());
    if (inode.inline_xattr) {
      auto more = parse_dir_block(*inode.inline_xattr, st.file_type_feature, inodes_count, false, false);
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }
  uint64_t size = inode.size;
  if (size > kDirectoryCap) {
    push_ext_warning(st, codes::kDirectoryTruncatedAtCap);
    size = kDirectoryCap;
  }
  const ExtBlockMap map = map_ext_inode(st, inode, ceil_div(size, st.block_size()), nullptr);
  if (!map.complete) push_ext_warning(st, codes::kDirectoryMapDamaged);
  const bool hashed = inode.flags & kFlagHashedIndex;
  const uint64_t dir_read_limit = sat_mul(st.source_len / st.block_size() + 1, kDirBlockReadsPerSourceBlock);
  for (const ExtBlockRun& run : map.runs) {
    if (run.unwritten) continue;
    for (uint64_t k = 0; k < run.block_count; ++k) {
      if (should_stop_ext_scan(st)) return out;
      if (st.dir_block_reads >= dir_read_limit) {
        push_ext_warning(st, codes::kDirectoryReadLimitReached);
        return out;
      }
      ++st.dir_block_reads;
      const uint64_t block = run.physical_block + k;
      auto data = read_block(st, block);
      if (!data) {
        push_ext_warning(st, codes::kDirectoryBlockUnreadable);
        continue;
      }
      const uint64_t logical = run.logical_block + k;
      const bool htree_root = hashed && logical == 0;
      const bool htree_node = hashed && logical != 0;
      if (record_blocks) {
        auto it = st.dir_blocks.find(block);
        if (it != st.dir_blocks.end()) {
          it->second = {n, htree_root, htree_node};
        } else if (st.dir_blocks.size() < kMaxDirBlocks) {
          st.dir_blocks.emplace(block, ExtDirBlockInfo{n, htree_root, htree_node});
        }
      }
      auto entries = parse_dir_block(*data, st.file_type_feature, inodes_count, htree_root, htree_node);
      out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
  }
  return out;
}

void walk_ext_directories(ExtScanState& st) {
  std::deque<std::pair<uint32_t, uint32_t>> queue{{kRootInode, 0}};
  std::unordered_set<uint32_t, SeededHash> visited;
  while (!queue.empty()) {
    const auto [d, depth] = queue.front();
    queue.pop_front();
    if (should_stop_ext_scan(st)) return;
    if (visited.size() >= kMaxDirectoriesWalked) {
      push_ext_warning(st, codes::kMaxDirectoriesReached);
      return;
    }
    if (!visited.insert(d).second) continue;
    auto inode = read_ext_inode(st, d);
    if (!inode) {
      push_ext_warning(st, codes::kDirectoryInodeUnreadable);
      continue;
    }
    if (!inode->is_dir()) continue;
    for (const ExtDirEntry& e : read_ext_directory(st, d, *inode, true)) {
      if (e.is_dot() || e.is_dotdot()) continue;
      if (e.from_slack) {
        if (st.slack_names.size() < kMaxNameMapEntries) insert_name(st.slack_names, e.inode, e, codes::kNameFromDirectorySlack, d);
        continue;
      }
      bool is_dir = false;
      if (st.file_type_feature) {
        is_dir = e.file_type == kDirFileTypeDirectory;
      } else {
        auto child = read_ext_inode(st, e.inode);
        is_dir = child && child->is_dir();
      }
      if (st.live_names.size() >= kMaxNameMapEntries) {
        push_ext_warning(st, codes::kNameMapLimitReached);
      } else {
        insert_name(st.live_names, e.inode, e, {}, d);
      }
      if (is_dir) {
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
  st.deleted_dirs.clear();
  InodeMap<uint32_t> parent_by_dotdot;
  for (const auto& [d, inode] : dirs) {
    if (should_stop_ext_scan(st)) return;
    for (const ExtDirEntry& e : read_ext_directory(st, d, inode, false)) {
      if (e.is_dot()) continue;
      if (e.is_dotdot()) {
        parent_by_dotdot.emplace(d, e.inode);
        continue;
      }
      if (st.deleted_entry_names.size() < kMaxNameMapEntries)
        insert_name(st.deleted_entry_names, e.inode, e, codes::kNameFromDeletedDirectory, d);
    }
  }
  for (const auto& [d, inode] : dirs) {
    if (st.deleted_dir_names.contains(d)) continue;
    if (auto it = st.slack_names.find(d); it != st.slack_names.end()) {
      st.deleted_dir_names.emplace(d, ExtNameEntry{it->second.name, {}, it->second.parent});
    } else if (auto it2 = st.deleted_entry_names.find(d); it2 != st.deleted_entry_names.end()) {
      st.deleted_dir_names.emplace(d, ExtNameEntry{it2->second.name, {}, it2->second.parent});
    } else if (auto it3 = parent_by_dotdot.find(d); it3 != parent_by_dotdot.end()) {
      st.deleted_dir_names.emplace(d, ExtNameEntry{"ext_dir_" + std::to_string(d), {}, it3->second});
    }
  }
}

void name_from_journal_directories(ExtScanState& st, const ExtJournalView& view) {
  std::unordered_set<uint32_t, SeededHash> unnamed;
  for (const auto& [candidate, ino] : st.pending) {
    if (!st.slack_names.contains(ino) && !st.deleted_entry_names.contains(ino)) unnamed.insert(ino);
  }
  if (unnamed.empty()) return;
  for (const auto& [block, info] : journal_dir_blocks(view.index, st)) {
    if (should_stop_ext_scan(st)) return;
    for (const ExtJournalCopy& copy : view.index.copies.at(block)) {
      auto data = read_mapped_block(st, view.runs, copy.journal_block);
      if (!data) continue;
      if (copy.escaped) unescape_journal_block(*data);
      for (const ExtDirEntry& e : parse_dir_block(*data, st.file_type_feature, st.sb().inodes_count,
                                                  info.htree_root, info.htree_node)) {
        if (e.is_dot() || e.is_dotdot() || !unnamed.contains(e.inode)) continue;
        if (st.file_type_feature && e.file_type != kDirFileTypeRegular) continue;
        insert_name(st.deleted_entry_names, e.inode, e, codes::kNameFromJournalDirectoryCopy, info.dir_inode);
      }
    }
  }
}

}  // namespace vl::fs::ext
