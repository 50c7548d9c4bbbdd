/*
 * Opens HFS+ B-trees, cuts their nodes into records and gathers the index and leaf nodes in live
 * use. The header must be read first, because the node size and node count settled there bound
 * each later node read. Record offsets are checked in order, so a damaged node still gives the
 * records before its first bad offset. The leaf walk descends from the root, then follows the
 * links between leaves to pick up those the index misses. Trouble on the way becomes a warning,
 * and what was found so far is kept.
 */
#include <algorithm>

#include "fs/hfsplus/hfsplus.h"

namespace vl::fs::hfsplus {

namespace {

constexpr uint32_t kMaxMapNodes = 4096;
constexpr uint32_t kMaxWalkDepth = 32;
constexpr uint32_t kBigKeysAttribute = 0x4;

struct TableShape {
  size_t count = 0;
  size_t table_start = 0;
};

// The offset table sits at the end of the node, two bytes per record plus two for the free-space
// offset. A 512-byte node with 3 records has its table at 504. Records cannot start before byte
// 14, where the node descriptor ends.
std::optional<TableShape> table_shape(std::span<const uint8_t> node) {
  const size_t len = node.size();
  const size_t count = len > 11 ? be16(node, 10) : 0;
  if (len < 2 * count + 2) return std::nullopt;
  const size_t table_start = len - 2 * count - 2;
  if (table_start < 14) return std::nullopt;
  return TableShape{count, table_start};
}

// The accepted record ranges and whether every one was accepted.
std::pair<std::vector<std::pair<size_t, size_t>>, bool> record_ranges(std::span<const uint8_t> node) {
  std::vector<std::pair<size_t, size_t>> out;
  auto shape = table_shape(node);
  if (!shape) return {out, false};
  const size_t len = node.size();
  size_t offset = be16(node, len - 2);
  // With no records, the offset read here is the free-space one, so a bad value costs no record
  // and the node still counts as accepted.
  if (offset < 14 || offset > shape->table_start) return {out, shape->count == 0};
  for (size_t i = 0; i < shape->count; ++i) {
    // Offsets run backward from the node's end: record 0 starts at the value in len - 2, and the
    // next slot down gives both its end and the start of record 1. The last record ends at the
    // free-space offset. Requiring growth keeps ranges non-empty and apart.
    const size_t next = be16(node, len - 4 - 2 * i);
    if (!(offset < next && next <= shape->table_start)) return {out, false};
    out.emplace_back(offset, next);
    offset = next;
  }
  return {out, true};
}

}  // namespace

std::vector<std::pair<size_t, size_t>> btree_record_ranges(std::span<const uint8_t> node) {
  return record_ranges(node).first;
}

std::optional<std::pair<size_t, size_t>> btree_free_space(std::span<const uint8_t> node) {
  auto shape = table_shape(node);
  if (!shape) return std::nullopt;
  auto [ranges, all_ok] = record_ranges(node);
  size_t start = ranges.empty() ? 14 : ranges.back().second;
  if (all_ok) {
    // With records present this repeats the end of the last one. It matters for an empty node,
    // whose free space may start after byte 14.
    const size_t free_at = be16(node, shape->table_start);
    if (free_at >= 14 && free_at <= shape->table_start) start = free_at;
  }
  if (start < shape->table_start) return std::make_pair(start, shape->table_start);
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> read_btree_node(const HfsBTree& tree, HfsReader& reader, uint32_t n) {
  if (n >= tree.node_count) return std::nullopt;
  std::vector<uint8_t> buf(tree.node_size, 0);
  if (!read_hfs_fork(tree.fork, reader, uint64_t{n} * tree.node_size, buf)) return std::nullopt;
  return buf;
}

std::variant<HfsBTree, std::string> read_btree_header(HfsReader& reader, const HfsForkMap& fork) {
  // The node size is not known yet, but the fields needed lie within 512 bytes, the smallest node
  // size accepted below.
  std::vector<uint8_t> head(512);
  if (!read_hfs_fork(fork, reader, 0, head)) return std::string("btree_header_unreadable");
  if (head[8] != kNodeHeader) return std::string("btree_header_invalid");
  HfsBTree t;
  t.fork = fork;
  t.tree_depth = be16(head, 14);
  t.root_node = be32(head, 16);
  t.leaf_records = be32(head, 20);
  t.first_leaf_node = be32(head, 24);
  t.last_leaf_node = be32(head, 28);
  t.node_size = be16(head, 32);
  t.max_key_length = be16(head, 34);
  t.total_nodes = be32(head, 36);
  t.free_nodes = be32(head, 40);
  t.key_compare_type = head[51];
  t.attributes = be32(head, 52);
  const uint32_t ns = t.node_size;
  if (ns < 512 || ns > 32'768 || (ns & (ns - 1)) != 0) return std::string("btree_node_size_invalid");
  const uint64_t by_fork = fork.covered / ns;
  // The header's own total cannot reach past the mapped fork: 40,960 covered bytes with 4,096-byte
  // nodes give at most 10 nodes, whatever the header claims.
  t.node_count = static_cast<uint32_t>(std::min<uint64_t>({by_fork, t.total_nodes, kMaxBTreeNodes}));
  if (t.node_count == 0) return std::string("btree_empty");
  auto node0 = read_btree_node(t, reader, 0);
  if (!node0) return std::string("btree_header_unreadable");
  auto ranges = btree_record_ranges(*node0);
  // The third record of the header node is the start of the node allocation bitmap; map nodes
  // linked from it carry the rest.
  if (ranges.size() >= 3)
    t.node_bitmap.assign(node0->begin() + static_cast<std::ptrdiff_t>(ranges[2].first),
                         node0->begin() + static_cast<std::ptrdiff_t>(ranges[2].second));
  // One bit per node, rounded up: 10 nodes need 2 bytes. A broken or looping map chain leaves the
  // bitmap shorter than this without failing the open.
  const size_t want = (size_t{t.node_count} + 7) / 8;
  std::unordered_set<uint32_t> seen;
  uint32_t link = be32(*node0, 0);
  uint32_t visited = 0;
  while (link != 0 && t.node_bitmap.size() < want && visited < kMaxMapNodes && seen.insert(link).second) {
    ++visited;
    auto node = read_btree_node(t, reader, link);
    if (!node || node->size() < 9 || (*node)[8] != kNodeMap) break;
    auto r = btree_record_ranges(*node);
    if (!r.empty()) {
      t.node_bitmap.insert(t.node_bitmap.end(), node->begin() + static_cast<std::ptrdiff_t>(r[0].first),
                           node->begin() + static_cast<std::ptrdiff_t>(r[0].second));
    }
    link = be32(*node, 0);
  }
  return t;
}

HfsBTreeWalk walk_btree_leaves(const HfsBTree& tree, HfsReader& reader, const CancelFlag& cancel) {
  HfsBTreeWalk walk;
  std::unordered_set<uint32_t> seen;
  std::unordered_map<uint32_t, uint32_t> leaf_links;
  std::vector<std::pair<uint32_t, uint32_t>> stack;
  // Node 0 is the header, so a root of 0 means no index to descend, and only the leaf chain is
  // followed.
  if (tree.root_node > 0 && tree.root_node < tree.node_count) stack.emplace_back(tree.root_node, 0);
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (cancel.is_cancelled() || reader.unstable) {
      walk.warnings.emplace_back("btree_walk_interrupted");
      break;
    }
    if (depth > kMaxWalkDepth || !seen.insert(n).second) continue;
    auto node = read_btree_node(tree, reader, n);
    if (!node) {
      walk.warnings.emplace_back("btree_node_unreadable");
      continue;
    }
    const uint8_t kind = (*node)[8];
    if (kind == kNodeIndex) {
      walk.index_nodes.insert(n);
      for (auto [start, end] : btree_record_ranges(*node)) {
        const size_t key_len = (tree.attributes & kBigKeysAttribute) ? be16(*node, start) : tree.max_key_length;
        // A record holds a 2-byte key length, the key and a 4-byte child number. With a key of 10
        // bytes the child is at start + 12 and the record needs 16 bytes.
        if (end - start < key_len + 6) continue;
        const uint32_t child = be32(*node, start + key_len + 2);
        if (child != 0 && child < tree.node_count && !seen.contains(child)) stack.emplace_back(child, depth + 1);
      }
    } else if (kind == kNodeLeaf) {
      walk.leaf_nodes.insert(n);
      // The forward link is kept so that the chain pass below need not read this leaf again.
      leaf_links[n] = be32(*node, 0);
    } else {
      walk.warnings.emplace_back("btree_unexpected_node_kind");
    }
  }
  // The leaf chain finds leaves the index no longer reaches.
  std::unordered_set<uint32_t> chain;
  uint32_t n = tree.first_leaf_node;
  while (n != 0 && n < tree.node_count) {
    if (chain.size() >= tree.node_count || cancel.is_cancelled() || reader.unstable || !chain.insert(n).second) break;
    if (auto it = leaf_links.find(n); it != leaf_links.end()) {
      n = it->second;
      continue;
    }
    auto node = read_btree_node(tree, reader, n);
    if (!node) {
      walk.warnings.emplace_back("btree_node_unreadable");
      break;
    }
    if (node->size() < 9 || (*node)[8] != kNodeLeaf) {
      walk.warnings.emplace_back("btree_leaf_chain_broken");
      break;
    }
    // If the descent visited no node, there is no index to compare with and the warning would say
    // nothing.
    if (!seen.empty()) walk.warnings.emplace_back("btree_leaf_not_in_index");
    walk.leaf_nodes.insert(n);
    n = be32(*node, 0);
  }
  return walk;
}

}  // namespace vl::fs::hfsplus
