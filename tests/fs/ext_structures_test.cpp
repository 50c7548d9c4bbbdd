// The ext parsers on hand-made bytes: superblock checks, inode fields, the two block maps,
// byte extents, directory blocks and the JBD2 journal walk.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "fs/ext/dir.h"
#include "fs/ext/inode.h"
#include "fs/ext/journal.h"
#include "fs/ext/scan.h"
#include "fs/ext/volume.h"
#include "fs/ntfs_record_builder.h"  // little-endian field writers
#include "fs/registry.h"

namespace vl::fs::ext {
namespace {

using vl::test::put16;
using vl::test::put32;

// Journal fields are big-endian, unlike the little-endian put16 and put32 used for the rest of
// ext. Byte 0 takes the value shifted right by 24, so the top byte lands first. There is no bounds
// check, so the vector must already reach at + 4.
void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A valid revision-1 superblock: 1 KiB blocks, two groups of 8,192 blocks and 2,048 inodes.
std::vector<uint8_t> base_superblock() {
  // The fields depend on each other. A block bitmap of one 1 KiB block has 8 * 1024 = 8,192 bits,
  // which caps blocks per group, and 16,384 blocks make two groups, so the inode count has to be 2
  // * 2,048 = 4,096. Changing one of these numbers alone makes the parser refuse the block.
  std::vector<uint8_t> b(1024, 0);
  put32(b, 0x00, 4096);   // inodes
  put32(b, 0x04, 16384);  // blocks
  put32(b, 0x14, 1);      // first data block
  put32(b, 0x18, 0);      // 1 KiB
  put32(b, 0x20, 8192);
  put32(b, 0x28, 2048);
  put16(b, 0x38, 0xEF53);
  put32(b, 0x4C, 1);
  put32(b, 0x54, 11);
  put16(b, 0x58, 256);
  return b;
}

TEST(ExtDriver, ComesAfterFatInTheRegistry) {
  const auto drivers = builtin_drivers();
  // An assertion that stops the test, because the next lines index up to drivers[3].
  ASSERT_GE(drivers.size(), 4u);
  EXPECT_EQ(drivers[2]->name(), "fat");
  EXPECT_EQ(drivers[3]->name(), "ext");
}

TEST(ExtSuperblock, RefusesWhatIsNotAUsableVolume) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
  };
  // Every case breaks a single rule of a superblock that otherwise parses, so a refusal can only
  // come from that rule. For example 8,193 blocks per group is one more than the bitmap's 8,192
  // bits, and 4,097 inodes is one more than two groups of 2,048.
  const Case cases[] = {
      {"128 KiB blocks", [](auto& b) { put32(b, 0x18, 7); }},
      {"revision 2", [](auto& b) { put32(b, 0x4C, 2); }},
      {"7 blocks per group", [](auto& b) { put32(b, 0x20, 7); }},
      {"more blocks per group than bitmap bits", [](auto& b) { put32(b, 0x20, 8193); }},
      {"first data block 2", [](auto& b) { put32(b, 0x14, 2); }},
      {"inode larger than a block", [](auto& b) { put16(b, 0x58, 2048); }},
      {"inode size not a power of two", [](auto& b) { put16(b, 0x58, 192); }},
      {"first inode 2", [](auto& b) { put32(b, 0x54, 2); }},
      {"inode count off by one", [](auto& b) { put32(b, 0x00, 4097); }},
      {"64-bit descriptor size 48", [](auto& b) { put32(b, 0x60, kIncompat64bit), put16(b, 0xFE, 48); }},
      {"64-bit descriptor size 2048", [](auto& b) { put32(b, 0x60, kIncompat64bit), put16(b, 0xFE, 2048); }},
      {"bad magic", [](auto& b) { put16(b, 0x38, 0xEF54); }},
  };
  // The unchanged base must parse first, or the refusals below would show nothing.
  ASSERT_TRUE(parse_ext_superblock(base_superblock()));
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    auto b = base_superblock();
    c.change(b);
    EXPECT_FALSE(parse_ext_superblock(b)) << c.what;
  }
  const auto whole = base_superblock();
  // One byte short of the full 1,024 is refused, even though the fields set above all lie well
  // inside the first 1,023.
  EXPECT_FALSE(parse_ext_superblock(std::span(whole).first(1023)));
}

TEST(ExtSuperblock, FieldsLabelsAndBigallocGroups) {
  auto b = base_superblock();
  put32(b, 0x60, kIncompat64bit);
  put16(b, 0xFE, 32);
  // The length of 9 is given by hand because the literal holds a NUL in the middle. The label has
  // to end there, so "efgh" must not show up in it.
  std::memcpy(b.data() + 0x78, "abcd\0efgh", 9);
  auto sb = parse_ext_superblock(b);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->desc_size, 32);
  EXPECT_EQ(sb->label, std::optional<std::string>("abcd"));
  EXPECT_EQ(ext_group_count(*sb), 2u);

  // A label field of nothing but spaces counts as no label, not as a blank string.
  std::memset(b.data() + 0x78, ' ', 16);
  EXPECT_EQ(parse_ext_superblock(b)->label, std::nullopt);

  // Revision 0: fixed inode size and first inode, whatever the fields say.
  auto r0 = base_superblock();
  put32(r0, 0x4C, 0);
  // Under revision 1 this would be a valid size of 512. Revision 0 has to ignore it and report
  // 128.
  put16(r0, 0x58, 512);
  sb = parse_ext_superblock(r0);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->inode_size, 128);
  EXPECT_EQ(sb->first_ino, 11u);

  // bigalloc: 16 KiB clusters of 1 KiB blocks, a group spans 16 times the bitmap's bits.
  auto big = base_superblock();
  // 8,192 bitmap bits times 16 blocks per cluster gives 131,072 blocks per group. The block count
  // grows to 262,144 so that there are still two groups and the inode count of 4,096 stays right.
  put32(big, 0x04, 262144);
  put32(big, 0x20, 131072);
  put32(big, 0x1C, 4);
  put32(big, 0x64, kRoCompatBigalloc);
  EXPECT_TRUE(parse_ext_superblock(big));
  // A shift of 3 means 8 blocks per cluster, so the bitmap reaches 8,192 * 8 = 65,536 blocks, half
  // of what the group claims.
  put32(big, 0x1C, 3);  // 8 KiB clusters cannot cover such groups
  EXPECT_FALSE(parse_ext_superblock(big));
}

TEST(ExtSuperblock, BackupGroups) {
  ExtSuperblock sparse;
  sparse.feature_ro_compat = kRoCompatSparseSuper;
  // Groups 0 and 1 and the powers of 3, 5 and 7 hold a backup: 27 is 3 cubed, 343 is 7 cubed.
  for (uint64_t g : {0u, 1u, 3u, 5u, 7u, 9u, 25u, 27u, 49u, 125u, 343u}) EXPECT_TRUE(has_superblock_backup(sparse, g)) << g;
  // Products of different bases do not count, such as 15 = 3 * 5 or 45 = 9 * 5, so a check for
  // mere divisibility by 3, 5 or 7 would fail here.
  for (uint64_t g : {2u, 4u, 6u, 8u, 15u, 21u, 35u, 45u}) EXPECT_FALSE(has_superblock_backup(sparse, g)) << g;
  ExtSuperblock two;
  // With this feature the backups are group 0 and the groups named in backup_bgs. Group 3 is then
  // refused although the power rule would accept it.
  two.feature_compat = kCompatSparseSuper2;
  two.backup_bgs[0] = 1;
  EXPECT_TRUE(has_superblock_backup(two, 0));
  EXPECT_TRUE(has_superblock_backup(two, 1));
  EXPECT_FALSE(has_superblock_backup(two, 3));
  ExtSuperblock none;
  // With neither feature set, an ordinary group such as 6 has a backup too.
  EXPECT_TRUE(has_superblock_backup(none, 6));
}

// The default mode is a regular file with permissions 0644, and 0x41ED, used further down, is a
// directory. The size must reach at least 0x14 for the two time fields.
std::vector<uint8_t> raw_inode(uint32_t size, uint16_t mode = 0x81A4) {
  std::vector<uint8_t> b(size, 0);
  put16(b, 0x00, mode);
  put32(b, 0x0C, 1000);  // ctime
  put32(b, 0x10, 2000);  // mtime
  return b;
}

TEST(ExtInode, ExtraFieldsSizesAndTimes) {
  auto small = raw_inode(128);
  auto in = parse_ext_inode(small, 128, false);
  ASSERT_TRUE(in);
  EXPECT_FALSE(in->has_crtime);
  EXPECT_EQ(in->mtime, 2000);
  EXPECT_FALSE(parse_ext_inode(small, 64, false));

  // The extra size counts from byte 128, so 2 ends at 0x82 and 6 ends at 0x86, in the middle of
  // the ctime extension at 0x84. A field that is only partly covered must be ignored, so both
  // times keep their plain 32-bit values.
  for (const uint16_t extra : {uint16_t{2}, uint16_t{6}}) {
    auto b = raw_inode(256);
    put16(b, 0x80, extra);
    put32(b, 0x84, 1);
    put32(b, 0x88, 1);
    auto i = parse_ext_inode(b, 256, false);
    EXPECT_EQ(i->ctime, 1000) << extra;
    EXPECT_EQ(i->mtime, 2000) << extra;
  }
  auto b12 = raw_inode(256);
  // An extra size of 12 ends at 0x8C. That covers the extensions at 0x84 and 0x88 but not the
  // creation time at 0x90, so has_crtime stays false although a 5 is stored there.
  put16(b12, 0x80, 12);
  put32(b12, 0x84, 1);
  put32(b12, 0x88, 2);
  put32(b12, 0x90, 5);
  auto i12 = parse_ext_inode(b12, 256, false);
  // The low two bits of the extension field extend the seconds, so a 1 there adds 2^32.
  EXPECT_EQ(i12->ctime, 1000 + (int64_t{1} << 32));
  EXPECT_EQ(i12->mtime, 2000 + (int64_t{2} << 32));
  EXPECT_FALSE(i12->has_crtime);
  // Now the extra area ends at 0xA0, and the same stored 5 counts as the creation time.
  put16(b12, 0x80, 32);
  EXPECT_EQ(parse_ext_inode(b12, 256, false)->crtime, 5);

  auto big = raw_inode(256);
  // Size is split in two halves, low at 0x04 and high at 0x6C. A regular file joins them: 2^32 +
  // 1.
  put32(big, 0x04, 1);
  put32(big, 0x6C, 1);
  EXPECT_EQ(parse_ext_inode(big, 256, false)->size, (uint64_t{1} << 32) + 1);
  auto dir = raw_inode(256, 0x41ED);
  put32(dir, 0x04, 4096);
  put32(dir, 0x6C, 1);
  // For a directory the high half counts only when the last argument is true. Otherwise the 1 at
  // 0x6C is ignored and the size stays 4,096.
  EXPECT_EQ(parse_ext_inode(dir, 256, false)->size, 4096u);
  EXPECT_EQ(parse_ext_inode(dir, 256, true)->size, (uint64_t{1} << 32) + 4096);
}

TEST(ExtInode, InlineDataFromBlockAreaAndAttribute) {
  auto b = raw_inode(256);
  // The size of 100 is more than the inode can supply, which is 60 bytes in the block area and 20
  // in the attribute, so the result below is 80 bytes.
  put32(b, 0x04, 100);
  put32(b, 0x20, kFlagInlineData);
  for (size_t i = 0; i < 60; ++i) b[0x28 + i] = 'a';
  put16(b, 0x80, 32);
  // Attributes start after the 128 base bytes and the 32 extra ones, at 160. The magic takes 4
  // bytes and the first entry begins at 164.
  const size_t area = 128 + 32;
  put32(b, area, 0xEA020000);
  const size_t e = area + 4;
  b[e] = 4;      // name length
  b[e + 1] = 7;  // system name space
  // The value offset counts from the first entry, not from the magic or the inode start. The value
  // therefore occupies 204 to 223, inside the 256-byte inode.
  put16(b, e + 2, 40);
  put32(b, e + 8, 20);
  std::memcpy(b.data() + e + 16, "data", 4);
  for (size_t i = 0; i < 20; ++i) b[e + 40 + i] = 'b';
  auto in = parse_ext_inode(b, 256, false);
  ASSERT_TRUE(in && in->inline_xattr);
  auto data = inline_data_bytes(*in);
  EXPECT_EQ(data.size(), 80u);
  // A size below the 60 bytes of the block area cuts the data there, and nothing of the attribute
  // is used.
  in->size = 20;
  EXPECT_EQ(inline_data_bytes(*in), std::vector<uint8_t>(20, 'a'));
  // 164 + 40 + 200 = 404 runs past the end at 256.
  put32(b, e + 8, 200);  // value past the area: no value
  EXPECT_FALSE(parse_ext_inode(b, 256, false)->inline_xattr);
}

// An extent node: header then entries; leaf entries {logical, length, start} and index
// entries {logical, child}.
struct Node {
  std::vector<uint8_t> bytes;
  // The header takes 12 bytes and so does each entry, so a 60-byte root has room for 4 entries and
  // a 4,096-byte block for 340. The entry count starts at 0, and leaf() and index() raise it.
  // Neither checks it against max or the buffer size.
  Node(uint16_t max, uint16_t depth, size_t size) : bytes(size, 0) {
    put16(bytes, 0, 0xF30A);
    put16(bytes, 4, max);
    put16(bytes, 6, depth);
  }
  Node& leaf(uint32_t logical, uint16_t len, uint64_t start) {
    // The next free slot comes from the count stored in the bytes, so calls can be chained. The
    // count is raised only after the entry has been placed.
    const size_t at = 12 + 12 * size_t{le_entries()};
    put32(bytes, at, logical);
    put16(bytes, at + 4, len);
    // A leaf stores the high 16 bits of the start before the low 32. An index entry has them the
    // other way round, low half at +4 and high half at +8.
    put16(bytes, at + 6, static_cast<uint16_t>(start >> 32));
    put32(bytes, at + 8, static_cast<uint32_t>(start));
    put16(bytes, 2, le_entries() + 1);
    return *this;
  }
  Node& index(uint32_t logical, uint64_t child) {
    const size_t at = 12 + 12 * size_t{le_entries()};
    put32(bytes, at, logical);
    put32(bytes, at + 4, static_cast<uint32_t>(child));
    put16(bytes, at + 8, static_cast<uint16_t>(child >> 32));
    put16(bytes, 2, le_entries() + 1);
    return *this;
  }
  uint16_t le_entries() const { return static_cast<uint16_t>(bytes[2] | (bytes[3] << 8)); }
};

// The reader keeps a reference to the map, so the map must outlive it and later changes to the map
// are seen. A block missing from the map stands for one that cannot be read.
ExtBlockReader reader_of(const std::map<uint64_t, std::vector<uint8_t>>& blocks) {
  return [&blocks](uint64_t b) -> std::optional<std::vector<uint8_t>> {
    auto it = blocks.find(b);
    if (it == blocks.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ExtExtentTree, LeavesLengthsAndRanges) {
  const std::map<uint64_t, std::vector<uint8_t>> none;
  // A stored length up to 32,768 is a written extent. Above that the extent is unwritten and
  // 32,768 is subtracted, so 32,769 means one unwritten block.
  auto root = Node(4, 0, 60).leaf(0, 32768, 100).leaf(32768, 32769, 40000).bytes;
  auto map = map_ext_extent_tree(root, 1'000'000, 100'000, reader_of(none));
  ASSERT_EQ(map.runs.size(), 2u);
  EXPECT_EQ(map.runs[0], (ExtBlockRun{0, 100, 32768, false}));
  EXPECT_EQ(map.runs[1], (ExtBlockRun{32768, 40000, 1, true}));
  EXPECT_TRUE(map.complete);

  // Continuing leaves merge; a leaf ending at blocks_count is in range, one more is not.
  map = map_ext_extent_tree(Node(4, 0, 60).leaf(0, 2, 10).leaf(2, 3, 12).leaf(5, 5, 995).bytes, 1000, 100,
                            reader_of(none));
  EXPECT_EQ(map.runs, (std::vector<ExtBlockRun>{{0, 10, 5, false}, {5, 995, 5, false}}));
  // 995 + 6 = 1,001 exceeds the 1,000 blocks of the volume, and the whole leaf is dropped instead
  // of being shortened.
  map = map_ext_extent_tree(Node(4, 0, 60).leaf(0, 6, 995).bytes, 1000, 100, reader_of(none));
  EXPECT_TRUE(map.runs.empty());
  EXPECT_EQ(map.warnings, std::vector<std::string>{"extent_out_of_range"});

  // The first header is too deep with a depth of 6. The second claims room for 5 entries, which
  // would need 12 + 5 * 12 = 72 bytes in a 60-byte root.
  for (auto bad : {Node(4, 6, 60).bytes, Node(5, 0, 60).bytes}) {
    map = map_ext_extent_tree(bad, 1000, 100, reader_of(none));
    EXPECT_EQ(map.warnings, std::vector<std::string>{"extent_header_invalid"});
  }
}

TEST(ExtExtentTree, IndexNodesLoopsAndUnreadableChildren) {
  std::map<uint64_t, std::vector<uint8_t>> blocks;
  blocks[50] = Node(340, 0, 4096).leaf(0, 4, 200).bytes;
  blocks[51] = Node(340, 1, 4096).index(0, 51).bytes;  // points at itself
  // The root refers to block 50 twice and to block 60, which does not exist. The second use of 50
  // is reported as a loop and adds no run, and three references cost only two block reads.
  auto map = map_ext_extent_tree(Node(4, 1, 60).index(0, 50).index(4, 50).index(8, 60).bytes, 1000, 100,
                                 reader_of(blocks));
  EXPECT_EQ(map.runs, (std::vector<ExtBlockRun>{{0, 200, 4, false}}));
  EXPECT_EQ(map.warnings, (std::vector<std::string>{"extent_tree_loop", "extent_node_unreadable"}));
  EXPECT_EQ(map.blocks_read, 2u);

  // A node that names itself as its child.
  map = map_ext_extent_tree(Node(4, 2, 60).index(0, 51).bytes, 1000, 100, reader_of(blocks));
  EXPECT_EQ(map.warnings, (std::vector<std::string>{"extent_tree_loop"}));
  // A root of depth 1 expects a child of depth 0, but block 51 says 1. The mismatch is reported
  // before its entries are followed, so there is no loop warning.
  map = map_ext_extent_tree(Node(4, 1, 60).index(0, 51).bytes, 1000, 100, reader_of(blocks));
  EXPECT_EQ(map.warnings, (std::vector<std::string>{"extent_depth_mismatch"}));
}

TEST(ExtBlockMap, DirectAndIndirectPointers) {
  // Fifteen 4-byte pointers: 12 direct ones, then single, double and triple indirect.
  std::vector<uint8_t> ib(60, 0);
  for (uint32_t i = 0; i < 12; ++i) put32(ib, i * 4, 100 + i);
  put32(ib, 48, 300);  // single indirect
  put32(ib, 52, 301);  // double indirect: all zero
  std::map<uint64_t, std::vector<uint8_t>> blocks;
  blocks[300] = std::vector<uint8_t>(1024, 0);
  put32(blocks[300], 0, 112);
  put32(blocks[300], 4, 5000);  // out of range
  blocks[301] = std::vector<uint8_t>(1024, 0);

  // Three blocks are wanted and the direct pointers cover them, so no indirect block is read.
  auto map = map_ext_block_map(ib, 1024, 2000, 3, reader_of(blocks));
  EXPECT_EQ(map.runs, (std::vector<ExtBlockRun>{{0, 100, 3, false}}));
  EXPECT_EQ(map.blocks_read, 0u);

  // An indirect block holds 1,024 / 4 = 256 pointers, so direct and single indirect reach 268
  // blocks. Asking for 300 also brings in the double indirect block, hence two reads. Its zero
  // pointers are holes and give no warning. Pointer 112 follows on from 111, which makes the run
  // 13 long.
  map = map_ext_block_map(ib, 1024, 2000, 300, reader_of(blocks));
  EXPECT_EQ(map.runs, (std::vector<ExtBlockRun>{{0, 100, 13, false}}));
  EXPECT_EQ(map.warnings, std::vector<std::string>{"block_pointer_out_of_range"});
  EXPECT_EQ(map.blocks_read, 2u);

  blocks.erase(300);
  map = map_ext_block_map(ib, 1024, 2000, 300, reader_of(blocks));
  EXPECT_EQ(map.warnings, std::vector<std::string>{"indirect_block_unreadable"});
  EXPECT_FALSE(map.complete);
}

TEST(ExtExtents, HolesTailsAndCuts) {
  const std::vector<ExtBlockRun> runs{{0, 10, 2, false}, {5, 20, 1, false}};
  // The file covers blocks 0 to 6, the last one short by 100 bytes. Blocks 2 to 4 are a hole
  // between the runs, and block 6 is a hole after them, cut to 924 bytes. Disk offsets are the
  // base of 1,000 plus block times 1,024.
  auto ex = block_runs_to_extents(1000, 1024, runs, 7 * 1024 - 100);
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->has_holes);
  EXPECT_EQ(ex->extents, (std::vector<Extent>{{1000 + 10 * 1024, 2048, false},
                                              {0, 3 * 1024, true},
                                              {1000 + 20 * 1024, 1024, false},
                                              {0, 1024 - 100, true}}));
  EXPECT_TRUE(block_runs_to_extents(0, 1024, runs, 0)->extents.empty());
  const std::vector<ExtBlockRun> unwritten{{0, 10, 1, false}, {1, 11, 1, true}};
  ex = block_runs_to_extents(0, 1024, unwritten, 2048);
  EXPECT_TRUE(ex->has_unwritten);
  // An unwritten run is given as a zero-filled extent without a disk offset, just like a hole, so
  // stale disk content is not taken for file data.
  EXPECT_EQ(ex->extents.back(), (Extent{0, 1024, true}));
  // The start block times 4,096 does not fit in 64 bits, so the conversion yields nothing rather
  // than a wrapped offset.
  EXPECT_FALSE(block_runs_to_extents(0, 4096, std::vector<ExtBlockRun>{{0, UINT64_MAX / 1024, 1, false}}, 4096));
}

// One directory entry; rec_len 0 means "to the end of the given record space".
void put_entry(std::vector<uint8_t>& b, size_t at, uint32_t ino, uint16_t rec_len, std::string_view name,
               uint8_t type) {
  // The record length is stored as given and not derived from the name, which lets a caller lay
  // one entry over others. The buffer must have room for 8 bytes plus the name.
  put32(b, at, ino);
  put16(b, at + 4, rec_len);
  b[at + 6] = static_cast<uint8_t>(name.size());
  b[at + 7] = type;
  std::memcpy(b.data() + at + 8, name.data(), name.size());
}

TEST(ExtDirectory, LiveAndSlackEntries) {
  // Entry sizes are 8 plus the name, rounded up to 4, so "a/b" really needs only 12 of its 1,000
  // bytes. The slack begins at 24 + 12 = 36, and each hidden entry starts where the one before it
  // ends: 36, 52, 68, 80.
  std::vector<uint8_t> b(1024, 0);
  put_entry(b, 0, 2, 12, ".", 2);
  put_entry(b, 12, 2, 12, "..", 2);
  put_entry(b, 24, 20, 1000, "a/b", 1);       // not listed, its slack still searched
  put_entry(b, 36, 21, 16, "gone.txt", 1);    // deleted: in the slack of a/b
  put_entry(b, 52, 22, 16, "badtype", 8);     // type 8: refused
  put_entry(b, 68, 23, 12, "..", 2);          // dots in slack: not listed
  put_entry(b, 80, 24, 944, "late.jpg", 1);   // slack entry after rejected ones
  auto entries = parse_dir_block(b, true, 100, false, false);
  std::vector<std::string> names;
  // A star marks names found in slack, so one list checks order and origin together.
  for (const auto& e : entries) names.push_back(e.name + (e.from_slack ? "*" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "gone.txt*", "late.jpg*"}));
  EXPECT_EQ(entries[2].inode, 21u);
  EXPECT_EQ(entries[2].offset, 36u);

  std::vector<uint8_t> zero(1024, 0);
  // An inode number with a record length of 0 in a 1 KiB block: the length is invalid and must
  // neither yield an entry nor keep the walk in place.
  put32(zero, 0, 5);
  EXPECT_TRUE(parse_dir_block(zero, true, 100, false, false).empty());

  // An htree root keeps its index after "..": nothing is searched there, but the slack
  // of "." is.
  std::vector<uint8_t> root(1024, 0);
  // "." needs 12 bytes but claims 24, which leaves exactly the room where "old" is placed.
  put_entry(root, 0, 2, 24, ".", 2);
  put_entry(root, 12, 30, 12, "old", 1);
  put_entry(root, 24, 2, 1000, "..", 2);
  put_entry(root, 36, 31, 16, "index", 1);
  names.clear();
  for (const auto& e : parse_dir_block(root, true, 100, true, false)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "old", ".."}));
  // An htree internal node holds no entries.
  std::vector<uint8_t> node(1024, 0);
  // The block starts with an empty entry, inode 0, whose record length spans all 1,024 bytes.
  put16(node, 4, 1024);
  EXPECT_TRUE(parse_dir_block(node, true, 100, false, true).empty());

  // 64 KiB blocks: a stored rec_len of 0 covers the whole block.
  std::vector<uint8_t> big(65536, 0);
  // "whole" needs 8 + 5 bytes, rounded up to 16, so the search of its slack begins right at
  // "after".
  put_entry(big, 0, 7, 0, "whole", 1);
  put_entry(big, 16, 8, 16, "after", 1);
  names.clear();
  for (const auto& e : parse_dir_block(big, true, 100, false, false)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"whole", "after"}));
}

// An in-memory journal of block_size blocks.
struct Journal {
  uint32_t bs = 1024;
  std::map<uint64_t, std::vector<uint8_t>> blocks;
  std::set<uint64_t> unreadable;

  std::vector<uint8_t>& block(uint64_t j) {
    auto& b = blocks[j];
    // Creates a zeroed block on first use and leaves an existing one alone. The reference stays
    // valid when more blocks are added, because a std::map does not move its elements.
    b.resize(bs, 0);
    return b;
  }
  void header(uint64_t j, uint32_t type, uint32_t seq) {
    auto& b = block(j);
    put_be32(b, 0, kJournalMagic);
    put_be32(b, 4, type);
    put_be32(b, 8, seq);
  }
  void superblock(uint32_t type, uint32_t length, uint32_t first, uint32_t features) {
    header(0, type, 0);
    put_be32(block(0), 12, bs);
    put_be32(block(0), 16, length);
    put_be32(block(0), 20, first);
    put_be32(block(0), 40, features);
  }
  // A descriptor at j with one tag per file-system block, tag_size bytes each, all flagged
  // same-UUID, the last one flagged last.
  void descriptor(uint64_t j, uint32_t seq, const std::vector<uint32_t>& fs_blocks, size_t tag_size, bool csum3,
                  uint32_t extra_flags = 0) {
    // Writes only the descriptor. The copies belong to the blocks after it, so tag k describes
    // journal block j + 1 + k, wrapping at the end of the journal. A commit block has to be added
    // separately with header(), type 2.
    header(j, 1, seq);
    auto& b = block(j);
    size_t at = 12;
    for (size_t k = 0; k < fs_blocks.size(); ++k) {
      put_be32(b, at, fs_blocks[k]);
      const uint32_t flags = 0x2 | extra_flags | (k + 1 == fs_blocks.size() ? 0x8 : 0);
      // A csum3 tag has 32-bit flags at +4. The other layouts have 16-bit flags at +6, and the two
      // bytes before them stay zero.
      if (csum3) {
        put_be32(b, at + 4, flags);
      } else {
        b[at + 6] = static_cast<uint8_t>(flags >> 8);
        b[at + 7] = static_cast<uint8_t>(flags);
      }
      at += tag_size;
    }
  }
  std::optional<ExtJournalIndex> scan(uint64_t length, std::function<bool()> cancelled = {}) const {
    // Blocks that were never set read as zeros and so carry no journal magic. This buffer must
    // live as long as the scan, because the callback hands out views and not copies.
    const std::vector<uint8_t> zeros(bs, 0);
    return scan_ext_journal(
        [&](uint64_t j) -> std::optional<std::span<const uint8_t>> {
          if (unreadable.contains(j)) return std::nullopt;
          auto it = blocks.find(j);
          return std::span<const uint8_t>(it == blocks.end() ? zeros : it->second);
        },
        length, bs, cancelled);
  }
};

std::vector<uint64_t> positions(const ExtJournalIndex& index, uint64_t fs_block) {
  // An unknown block gives an empty list, and the order is that of the index, which has the newest
  // copy first.
  std::vector<uint64_t> out;
  auto it = index.copies.find(fs_block);
  if (it != index.copies.end())
    for (const auto& c : it->second) out.push_back(c.journal_block);
  return out;
}

// Many names move the index into an inode-indexed table where the source could hold the
// inode tables; a count no source backs stays hashed (a table would take 16 GiB here).
TEST(ExtNameMap, FirstNameWinsAcrossBothIndexes) {
  struct Case {
    uint32_t inodes_count;
    uint64_t source_len;
  };
  for (const Case& k : {Case{100'000, uint64_t{100'000} * 256}, Case{UINT32_MAX, 1'048'576}}) {
    SCOPED_TRACE(k.inodes_count);
    ExtNameMap names(k.inodes_count, k.source_len);
    constexpr uint32_t kNames = 20'000;
    auto name_of = [](uint32_t i) {
      std::string n = "f";
      n += std::to_string(i);
      return n;
    };
    // Only multiples of 3 are used as keys, so i * 3 + 1 is a gap that contains() must report as
    // absent.
    for (uint32_t i = 1; i <= kNames; ++i) names.insert(i * 3, name_of(i), {}, i);
    names.insert(3, "later", "name_from_directory_slack", 99);  // the first name stays
    // The highest inode number there is, which an indexed table must still have a slot for. The
    // byte 0xFF is not valid UTF-8.
    names.insert(k.inodes_count, std::string("bad\xff.txt"), "name_from_directory_slack", 7);
    EXPECT_EQ(names.size(), kNames + 1);
    for (uint32_t i = 1; i <= kNames; ++i) {
      const auto e = names.find(i * 3);
      ASSERT_TRUE(e) << i;
      EXPECT_EQ(e->name, name_of(i));
      EXPECT_EQ(e->parent, i);
      EXPECT_TRUE(e->evidence.empty());
      EXPECT_FALSE(names.contains(i * 3 + 1));
    }
    const auto odd = names.find(k.inodes_count);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->name, "bad\xEF\xBF\xBD.txt");  // kept as valid UTF-8
    EXPECT_EQ(odd->evidence, "name_from_directory_slack");
    EXPECT_EQ(odd->parent, 7u);
    EXPECT_FALSE(names.find(0));
  }
}

// A waiting deleted file comes back as the candidate it was built as, in the order found,
// whether its reasons and warnings are shared with others or its own.
TEST(ExtPendingList, CandidatesComeBackWholeAndInOrder) {
  // Every field depends only on the number, so the expected candidate can be built again later for
  // comparison. The different divisors mix set and unset fields, for example no modified time on
  // multiples of 4 and no created time on multiples of 7.
  auto built = [](uint32_t ino) {
    RecoveryCandidate c = new_candidate("ext:4096:" + std::to_string(ino), "native.ext", FileKind::Unknown,
                                        DiscoveryMethod::FilesystemMetadata);
    c.source_target_id = "image:0123";
    c.partition_offset = 4096;
    c.size_estimate = ino * 10;
    c.source_extents = {{8192, 4096, false}, {0, 100, true}};
    if (ino % 2 == 0) c.inline_data = std::vector<uint8_t>{1, 2, 3};
    c.confidence = Confidence::Medium;
    c.confidence_reasons = {"ext.journal_copy", "ext.journal_seq:7"};
    // Sets shared by many, and sets of their own that push the shared ones out of reach.
    if (ino % 10 == 0) c.confidence_reasons.push_back("ext.deleted_at:" + std::to_string(ino));
    if (ino % 3 != 0) c.warnings = {"ext.encrypted_unsupported", ""};
    c.integrity_status = IntegrityStatus::Unknown;
    c.preview_available = ino % 3 == 0;
    c.is_deleted = ino % 5 != 0;
    if (ino % 4 != 0) c.modified = -int64_t{ino};
    if (ino % 7 != 0) c.created = int64_t{ino} * 3;
    return c;
  };
  ExtPendingList list;
  // Two full blocks and three more entries, so the walk crosses block borders and ends in a partly
  // filled one.
  constexpr uint32_t kCount = ExtPendingList::kBlock * 2 + 3;
  for (uint32_t i = 1; i <= kCount; ++i) list.push(built(i), i);
  EXPECT_EQ(list.size(), kCount);
  uint32_t next = 1;
  list.for_each([&](ExtPendingCandidate& p) {
    EXPECT_EQ(p.inode, next);
    // The source id and partition offset are handed in again here and must match what built()
    // sets, or the comparison fails.
    EXPECT_EQ(list.release(std::move(p), "image:0123", 4096), built(next)) << next;
    ++next;
    return true;
  });
  EXPECT_EQ(next, kCount + 1);
  size_t seen = 0;
  // Returning false ends the walk. The limit is one past a full block, so the stop must also work
  // inside the second block.
  list.for_each([&](const ExtPendingCandidate&) { return ++seen < ExtPendingList::kBlock + 1; });
  EXPECT_EQ(seen, ExtPendingList::kBlock + 1);
}

TEST(ExtJournal, TagLayoutsByFeature) {
  struct Case {
    uint32_t sb_type;
    uint32_t features;
    size_t tag_size;
    bool csum3;
  };
  // Feature 0x10 selects the 16-byte csum3 tag only with superblock type 4. With type 3 the
  // features are ignored and tags stay at 8 bytes. A wrong tag size would misplace the second and
  // third tags, which is why 501 and 502 are checked too.
  for (const Case& c : {Case{3, 0x10, 8, false}, Case{4, 0, 8, false}, Case{4, 0x02 | 0x08, 14, false},
                        Case{4, 0x02 | 0x10, 16, true}, Case{4, 0x10, 16, true}}) {
    SCOPED_TRACE(c.tag_size);
    Journal j;
    j.superblock(c.sb_type, 100, 1, c.features);
    j.descriptor(1, 7, {500, 501, 502}, c.tag_size, c.csum3);
    // The three copies fill blocks 2 to 4, so the commit with the same sequence comes at 5.
    j.header(5, 2, 7);
    auto index = j.scan(100);
    ASSERT_TRUE(index);
    EXPECT_EQ(positions(*index, 500), std::vector<uint64_t>{2});
    EXPECT_EQ(positions(*index, 502), std::vector<uint64_t>{4});
    EXPECT_TRUE(index->copies.at(501).front().committed);
  }
}

TEST(ExtJournal, WrappedDataNewestFirstAndSequenceWrap) {
  Journal j;
  j.superblock(4, 20, 1, 0);
  // The last block is 19, and after it the log goes on at its first block, 1, since block 0 is the
  // superblock. Sequence 11 has no commit block, so its copies are listed but not marked
  // committed.
  j.descriptor(18, 11, {700, 701, 702}, 8, false);  // data at 19, then 1 and 2
  j.descriptor(3, 10, {700}, 8, false, 0x1);        // escaped copy
  j.descriptor(5, 12, {700}, 8, false);
  j.header(7, 2, 12);
  auto index = j.scan(20);
  ASSERT_TRUE(index);
  EXPECT_EQ(positions(*index, 701), std::vector<uint64_t>{1});
  EXPECT_EQ(positions(*index, 702), std::vector<uint64_t>{2});
  const auto& copies = index->copies.at(700);
  // The order follows the sequence and not the position: 12, 11, 10 come from the descriptors at
  // 5, 18 and 3.
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0].sequence, 12u);
  EXPECT_TRUE(copies[0].committed);
  EXPECT_EQ(copies[1].sequence, 11u);
  EXPECT_FALSE(copies[1].committed);
  EXPECT_EQ(copies[2].sequence, 10u);
  EXPECT_TRUE(copies[2].escaped);

  // Sequence numbers that cross 2^32 keep their order.
  Journal w;
  w.superblock(4, 50, 1, 0);
  // Written out of order on purpose. As plain numbers 0 and 1 would be the oldest, but 0 comes one
  // step after 0xFFFFFFFF and so counts as newer.
  w.descriptor(1, 0xFFFFFFFEu, {900}, 8, false);
  w.descriptor(3, 1, {900}, 8, false);
  w.descriptor(5, 0xFFFFFFFFu, {900}, 8, false);
  w.descriptor(7, 0, {900}, 8, false);
  index = w.scan(50);
  ASSERT_TRUE(index);
  std::vector<uint32_t> seqs;
  for (const auto& c : index->copies.at(900)) seqs.push_back(c.sequence);
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 0, 0xFFFFFFFFu, 0xFFFFFFFEu}));
  EXPECT_TRUE(journal_seq_newer(0, 0xFFFFFFFFu));
  EXPECT_FALSE(journal_seq_newer(0xFFFFFFFFu, 0));
  EXPECT_FALSE(journal_seq_newer(5, 5));
}

TEST(ExtJournal, UnusableSuperblocksUnreadableRunsAndCancellation) {
  Journal bad;
  bad.superblock(4, 100, 0, 0);  // first log block 0
  EXPECT_FALSE(bad.scan(100));
  Journal wrong_size;
  wrong_size.superblock(4, 100, 1, 0);
  // The journal now claims 4,096-byte blocks while the scan works with 1,024, and such a mismatch
  // is refused.
  put_be32(wrong_size.block(0), 12, 4096);
  EXPECT_FALSE(wrong_size.scan(100));

  Journal j;
  j.superblock(4, 400, 1, 0);
  // 65 unreadable blocks in a row make the scan give up before it reaches the descriptor at 200.
  // With block 130 readable, the runs are only 30 and 34 long and the scan gets through.
  for (uint64_t b = 100; b <= 164; ++b) j.unreadable.insert(b);
  j.descriptor(200, 3, {42}, 8, false);
  auto index = j.scan(400);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->warnings, std::vector<std::string>{"journal_unreadable"});
  EXPECT_FALSE(index->copies.contains(42));
  j.unreadable.erase(130);  // one readable block resets the count
  index = j.scan(400);
  EXPECT_TRUE(index->warnings.empty());
  EXPECT_TRUE(index->copies.contains(42));

  Journal big;
  big.superblock(4, 3000, 1, 0);
  // Placed deep in the journal so that the cancellation takes effect before it is reached. The
  // scan still returns an index, with a warning that it is incomplete.
  big.descriptor(2000, 3, {42}, 8, false);
  index = big.scan(3000, [] { return true; });
  ASSERT_TRUE(index);
  EXPECT_EQ(index->warnings, std::vector<std::string>{"journal_scan_cancelled"});
  EXPECT_FALSE(index->copies.contains(42));
}

}  // namespace
}  // namespace vl::fs::ext
