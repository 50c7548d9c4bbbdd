// HFS+ structure parsers, names, B-tree nodes, stale admission, paths and decmpfs, on
// hand-made bytes where a real tool cannot produce the damage.
#include <gtest/gtest.h>
#include <zlib.h>

#include "fs/hfsplus/hfsplus.h"
#include "support/memory_source.h"

namespace vl::fs::hfsplus {
namespace {

using vl::test::MemorySource;

// HFS+ stores its numbers big-endian, so the high byte goes first. The caller must leave room for
// the full width, as there is no bounds check.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, uint16_t(v >> 16));
  put16(b, at + 2, uint16_t(v));
}
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  put32(b, at, uint32_t(v >> 32));
  put32(b, at + 4, uint32_t(v));
}

// Builds the smallest header the parser accepts, given a matching signature, version and block
// size. The catalog fork starts at byte 272: its logical size, then the total blocks at +12 and
// the first extent's start and count at +16 and +20. Here it is 4096 bytes in the single block 5.
std::vector<uint8_t> header_bytes(char sig, uint16_t version, uint32_t block_size) {
  std::vector<uint8_t> b(512, 0);
  b[0] = 'H';
  b[1] = uint8_t(sig);
  put16(b, 2, version);
  put32(b, 40, block_size);
  put32(b, 44, 1000);  // total blocks
  put32(b, 48, 10);    // free blocks
  put64(b, 272, 4096);  // catalog logical size
  put32(b, 272 + 12, 1);
  put32(b, 272 + 16, 5);
  put32(b, 272 + 20, 1);
  return b;
}

// Signature and version must agree: '+' goes with 4 and 'X' with 5. The block size must be a power
// of two, so 3072 fails, and the limits show in 256 and 2,097,152 failing while 1,048,576 passes.
// With 512-byte blocks the catalog's single block is too small for its 4096 bytes.
TEST(HfsVolumeHeader, ValidationRules) {
  struct Case {
    char sig;
    uint16_t version;
    uint32_t block_size;
    bool ok;
  };
  for (const Case& c : {Case{'+', 4, 4096, true}, Case{'X', 5, 4096, true}, Case{'+', 5, 4096, false},
                        Case{'X', 4, 4096, false}, Case{'+', 4, 256, false}, Case{'+', 4, 2'097'152, false},
                        Case{'+', 4, 3072, false}, Case{'+', 4, 512, false /* catalog needs 4096 */},
                        Case{'+', 4, 1'048'576, true}}) {
    auto h = parse_hfs_volume_header(header_bytes(c.sig, c.version, c.block_size));
    EXPECT_EQ(h.has_value(), c.ok) << c.sig << c.version << " " << c.block_size;
  }
  auto empty_catalog = header_bytes('+', 4, 4096);
  // Clears the block count of the catalog's first extent. A volume without a mapped catalog cannot
  // be scanned, so the header is refused; so is a buffer one byte short of 512.
  put32(empty_catalog, 272 + 20, 0);
  EXPECT_FALSE(parse_hfs_volume_header(empty_catalog));
  EXPECT_FALSE(parse_hfs_volume_header(std::vector<uint8_t>(511, 'H')));
}

TEST(HfsVolumeHeader, WrapperLocatesTheEmbeddedVolume) {
  std::vector<uint8_t> img(64 * 1024, 0);
  std::vector<uint8_t> mdb(512, 0);
  mdb[0] = 'B';
  mdb[1] = 'D';
  put16(mdb, 18, 100);    // wrapper blocks
  put32(mdb, 20, 1024);   // wrapper block size
  put16(mdb, 28, 4);      // first block at sector 4
  mdb[124] = 'H';
  mdb[125] = '+';
  put16(mdb, 126, 8);     // embedded start block
  put16(mdb, 128, 40);
  // The wrapper's block sits 1024 bytes into the volume, the same place where a plain HFS+ header
  // would be.
  std::copy(mdb.begin(), mdb.end(), img.begin() + 1024);
  // The embedded volume starts 8 wrapper blocks after the first block: 8 * 1024 + 4 * 512 =
  // 10,240. Its own header is again 1024 bytes further on, at 11,264.
  const uint64_t start = 8 * 1024 + 4 * 512;
  auto h = header_bytes('+', 4, 4096);
  std::copy(h.begin(), h.end(), img.begin() + start + 1024);
  {
    MemorySource src(img);
    auto loc = locate_hfs_volume(src, 0);
    ASSERT_TRUE(loc);
    EXPECT_TRUE(loc->embedded);
    EXPECT_EQ(loc->volume_offset, start);
    // The length comes from the wrapper's fields, 2048 + 102,400 = 104,448 bytes, although the
    // source holds just 65,536.
    EXPECT_EQ(loc->wrapper_length, 4u * 512 + 1024u * 100);
  }
  put32(img, 1024 + 20, 1000);  // not a multiple of 512
  MemorySource bad(img);
  EXPECT_FALSE(locate_hfs_volume(bad, 0));
  MemorySource tiny(std::vector<uint8_t>(100, 0));
  // The header would lie 1024 bytes past this offset, which no longer fits in 64 bits. The lookup
  // must come back empty.
  EXPECT_FALSE(locate_hfs_volume(tiny, UINT64_MAX - 10));
}

TEST(HfsForks, MappingStopsAtTheFirstEmptyOrOutOfVolumeExtent) {
  const HfsGeometry g{1'000'000, 4096, 100};
  // Extents are pairs of start block and block count. The empty third one ends the list, so {30,
  // 5} is not reached and the map covers 3 of the 4 blocks asked for.
  std::vector<HfsExtentDescriptor> ext{{10, 2}, {20, 1}, {0, 0}, {30, 5}};
  auto m = map_hfs_fork(g, ext, 4 * 4096);
  ASSERT_EQ(m.runs.size(), 2u);
  EXPECT_EQ(m.covered, 3u * 4096);
  EXPECT_FALSE(m.complete);
  EXPECT_EQ(m.runs[1].source_offset, 1'000'000u + 20 * 4096);
  // The first run gives 8192 bytes, so the second is cut from 4096 to the remaining 1808. Runs end
  // at the logical size, not at the end of a block.
  auto done = map_hfs_fork(g, ext, 10'000);
  EXPECT_TRUE(done.complete);
  EXPECT_EQ(done.runs.back().length, 10'000u - 8192);
  // Blocks 99 and 100 are asked for, but a volume of 100 blocks ends with block 99.
  EXPECT_FALSE(map_hfs_fork(g, std::vector<HfsExtentDescriptor>{{99, 2}}, 10).complete);

  // A read one byte past covered is refused without counting anything.
  MemorySource src(std::vector<uint8_t>(2'000'000, 7));
  HfsReader r{src, 0, 0, 0, 32, false};
  std::vector<uint8_t> buf(10);
  // Ten bytes from covered - 9 end one past the mapped range. The refusal comes before the source
  // is touched, so it must not count towards the reader's errors.
  EXPECT_FALSE(read_hfs_fork(done, r, done.covered - 9, buf));
  EXPECT_EQ(r.bytes_read, 0u);
  EXPECT_EQ(r.read_errors, 0u);
  std::vector<uint8_t> across(100);
  // Starts at 8142, so 50 bytes come from the run at block 10 and 50 from the one at block 20. The
  // counter adds up both parts.
  EXPECT_TRUE(read_hfs_fork(done, r, 2 * 4096 - 50, across));  // spans two runs
  EXPECT_EQ(r.bytes_read, 100u);
}

TEST(HfsForks, ThirtyThirdConsecutiveFailureMakesTheReaderUnstable) {
  // The source has 100 bytes, so each read at 1000 fails. The reader bears 32 failures in a row
  // and gives up on the next one.
  MemorySource src(std::vector<uint8_t>(100, 0));
  HfsReader r{src, 0, 0, 0, 32, false};
  std::vector<uint8_t> buf(10);
  for (int i = 0; i < 32; ++i) EXPECT_FALSE(r.read(1000, buf));
  EXPECT_FALSE(r.unstable);
  EXPECT_FALSE(r.read(1000, buf));
  EXPECT_TRUE(r.unstable);
  EXPECT_EQ(r.read_errors, 33u);
}

TEST(HfsForks, OverflowExtentsAndPlausibility) {
  HfsForkData f;
  f.total_blocks = 10;
  f.logical_size = 40'000;
  f.extents[0] = {5, 4};
  HfsExtentIndex live, stale;
  HfsExtentRecord rec{};
  rec[0] = {50, 6};
  // The key is the file id and fork type, and the inner 4 is the block within the fork where the
  // record takes over. The inline extent supplies blocks 0 to 3 and the record the other 6, which
  // makes the 10 the fork claims.
  stale[{77, 0}][4] = rec;
  auto without = collect_fork_extents(live, nullptr, 77, 0, f);
  EXPECT_FALSE(without.complete);
  auto with = collect_fork_extents(live, &stale, 77, 0, f);
  EXPECT_TRUE(with.complete);
  EXPECT_TRUE(with.used_stale);
  EXPECT_EQ(with.extents.size(), 2u);

  // 40,000 bytes need 10 blocks of 4096, which matches total_blocks. The first extent holds fewer
  // than that, which is allowed because the rest may be in overflow records.
  EXPECT_TRUE(fork_fits_volume(4096, 100, f));
  HfsForkData claims_less = f;
  claims_less.extents[0] = {5, 12};  // 12 blocks in an extent of a 10-block fork
  EXPECT_FALSE(fork_fits_volume(4096, 100, claims_less));
  HfsForkData gap = f;
  gap.extents[2] = {1, 1};  // a used extent after an empty one
  EXPECT_FALSE(fork_fits_volume(4096, 100, gap));
}

// ---- B-tree nodes ----

std::vector<uint8_t> node_with(std::vector<uint16_t> offsets, uint8_t kind = kNodeLeaf, size_t size = 512) {
  std::vector<uint8_t> n(size, 0);
  n[8] = kind;
  n[9] = 1;
  // The last offset marks the start of the free space and not a record, so the count is one less
  // than the number of offsets.
  put16(n, 10, uint16_t(offsets.size() - 1));
  // The offset table grows backwards from the end of the node: in 512 bytes, offset 0 is at 510,
  // offset 1 at 508 and so on.
  for (size_t i = 0; i < offsets.size(); ++i) put16(n, size - 2 - 2 * i, offsets[i]);
  return n;
}

TEST(HfsBTreeNodes, RecordRangesAndFreeSpace) {
  auto good = node_with({14, 40, 100});
  auto r = btree_record_ranges(good);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], (std::pair<size_t, size_t>{40, 100}));
  // Free space runs from the end of the last record to the offset table. Three offsets of two
  // bytes take the last six, so it ends at 506.
  EXPECT_EQ(btree_free_space(good), (std::pair<size_t, size_t>{100, 512 - 6}));
  auto bad = node_with({14, 40, 30, 100});  // offsets not increasing
  // 30 after 40 would give a record with a negative length. Reading stops there, keeps the record
  // from 14 to 40 and takes the free space from 40.
  EXPECT_EQ(btree_record_ranges(bad).size(), 1u);
  EXPECT_EQ(btree_free_space(bad)->first, 40u);
  EXPECT_TRUE(btree_record_ranges(std::vector<uint8_t>(8, 0xFF)).empty());
}

// A tiny tree in memory: header node 0 and nodes 1..3 of 512 bytes.
struct TinyTree {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4 * 512, 0);
  void set_node(uint32_t n, const std::vector<uint8_t>& node) { std::copy(node.begin(), node.end(), bytes.begin() + n * 512); }
  HfsBTree open(MemorySource& src, HfsReader& r) {
    // Maps the whole buffer as one run from source offset 0, so node n lies at n * 512.
    HfsForkMap m{{{0, 0, bytes.size()}}, bytes.size(), true};
    auto t = read_btree_header(r, m);
    EXPECT_TRUE(std::holds_alternative<HfsBTree>(t)) << std::get<std::string>(t);
    (void)src;
    // If the header was refused, this get throws and ends the test, after the check above has
    // printed the error code.
    return std::get<HfsBTree>(t);
  }
};

TEST(HfsBTreeNodes, HeaderErrorsAndCycleBoundedWalk) {
  TinyTree t;
  // The header record starts at byte 14, right after the node descriptor, so the root is at 16,
  // the first leaf at 24, the node size at 32 and the node count at 36.
  auto head = node_with({14, 120, 248, 256});
  head[8] = kNodeHeader;
  put32(head, 16, 1);   // root: index node 1
  put32(head, 24, 2);   // first leaf 2
  put16(head, 32, 512);
  put16(head, 34, 6);   // max key length
  put32(head, 36, 4);
  t.set_node(0, head);
  // Index node 1 points to itself and to leaf 2; leaf 2 links to leaf 3, which loops back to 2.
  auto index = node_with({14, 26, 38}, kNodeIndex);
  // The child number lies 8 bytes into an index record: 2 for the key length and 6 for the maximum
  // key length set in the header. The key bytes stay zero, as the walk here depends on the child
  // numbers.
  put32(index, 14 + 8, 1);
  put32(index, 26 + 8, 2);
  t.set_node(1, index);
  auto leaf2 = node_with({14, 20});
  // The first four bytes of a node hold the number of the next node in the chain.
  put32(leaf2, 0, 3);
  t.set_node(2, leaf2);
  auto leaf3 = node_with({14, 20});
  put32(leaf3, 0, 2);
  t.set_node(3, leaf3);
  MemorySource src(t.bytes);
  HfsReader r{src, 0, 0, 0, 32, false};
  HfsBTree tree = t.open(src, r);
  EXPECT_EQ(tree.node_count, 4u);
  auto walk = walk_btree_leaves(tree, r, CancelFlag{});
  // Both cycles must end, with each node recorded once. Leaf 3 is reached through the link from
  // leaf 2 and not from the index, which gives the single warning.
  EXPECT_EQ(walk.index_nodes, (std::unordered_set<uint32_t>{1}));
  EXPECT_EQ(walk.leaf_nodes, (std::unordered_set<uint32_t>{2, 3}));
  EXPECT_EQ(walk.warnings, std::vector<std::string>{"btree_leaf_not_in_index"});

  for (auto [patch, code] : {std::pair<int, std::string>{0, "btree_header_invalid"}, {1, "btree_node_size_invalid"}}) {
    // Each case damages its own copy of the good tree. The first turns node 0 into a leaf; the
    // second sets a node size of 1536, which is not a power of two.
    TinyTree broken = t;
    if (patch == 0) broken.bytes[8] = kNodeLeaf;
    if (patch == 1) put16(broken.bytes, 32, 1536);
    MemorySource bsrc(broken.bytes);
    HfsReader br{bsrc, 0, 0, 0, 32, false};
    auto res = read_btree_header(br, HfsForkMap{{{0, 0, broken.bytes.size()}}, broken.bytes.size(), true});
    ASSERT_TRUE(std::holds_alternative<std::string>(res));
    EXPECT_EQ(std::get<std::string>(res), code);
  }
}

// ---- catalog records and names ----

TEST(HfsCatalog, KeysAndRecords) {
  std::vector<uint8_t> k(20, 0);
  // 6 is the shortest key: four bytes of parent id and two of name length, with an empty name.
  put16(k, 0, 6);
  EXPECT_TRUE(parse_catalog_key(k));
  put16(k, 0, 10);
  put16(k, 6, 2);
  ASSERT_TRUE(parse_catalog_key(k));
  // The data follows the two-byte length and the key, rounded up to an even offset. A key of 10
  // gives 12, and one of 11 gives 13, rounded to 14.
  EXPECT_EQ(parse_catalog_key(k)->data_offset, 12u);
  put16(k, 0, 11);
  EXPECT_EQ(parse_catalog_key(k)->data_offset, 14u);
  std::vector<uint8_t> big(600, 0);
  // The longest key has 255 name units: 6 + 2 * 255 = 516. The buffer is large enough for 517, so
  // the refusal comes from the limit and not from running out of bytes.
  put16(big, 0, 517);
  EXPECT_FALSE(parse_catalog_key(big));

  // A file record takes 248 bytes, so this one is a byte short. A folder record needs 88, and its
  // buffer is exactly that long. Types run from 1 to 4, which rules out 5.
  std::vector<uint8_t> file(247, 0);
  put16(file, 0, 2);
  EXPECT_FALSE(parse_catalog_record(file));
  std::vector<uint8_t> folder(88, 0);
  put16(folder, 0, 1);
  EXPECT_TRUE(parse_catalog_record(folder));
  put16(folder, 0, 5);
  EXPECT_FALSE(parse_catalog_record(folder));
}

TEST(HfsCatalog, NamesAndComponents) {
  EXPECT_EQ(hfs_name_to_utf8(u"e\u0301"), "\xc3\xa9");
  EXPECT_EQ(hfs_name_to_utf8(u"\u1112\u1161\u11ab"), "\xed\x95\x9c");  // Hangul composes
  // A high surrogate without its partner becomes the replacement character when converted, but the
  // name counts as implausible for a record found in leftover space.
  const std::u16string lone{u'a', char16_t(0xD800)};
  EXPECT_EQ(hfs_name_to_utf8(lone), "a\xef\xbf\xbd");
  EXPECT_FALSE(catalog_name_plausible(lone));
  // A slash inside a name would split the path, so it becomes a colon; a backslash becomes an
  // underscore.
  EXPECT_EQ(hfs_name_to_component(u"a/b\\c"), "a:b_c");
  // NULs are dropped, and a component left empty by that becomes "_", so the path does not get an
  // empty part.
  EXPECT_EQ(hfs_name_to_component(std::u16string(3, u'\0')), "_");
  // The length is given because the name begins with NULs, and a plain pointer would end at the
  // first. It is 4 NULs plus 17 characters.
  const std::u16string priv{u"\0\0\0\0HFS+ Private Data", 21};
  EXPECT_TRUE(catalog_name_plausible(priv));
  EXPECT_EQ(hfs_name_to_component(priv), "HFS+ Private Data");
  // The carriage return belongs to this known system name, so it passes where another control
  // character, such as U+0001 below, does not.
  EXPECT_TRUE(catalog_name_plausible(u".HFS+ Private Directory Data\r"));
  EXPECT_EQ(hfs_name_to_component(u".HFS+ Private Directory Data\r"), ".HFS+ Private Directory Data_");
  EXPECT_FALSE(catalog_name_plausible(u""));
  EXPECT_FALSE(catalog_name_plausible(u"a\u0001"));
}

// ---- scan state: stale admission, paths, emission ----

struct StateFixture {
  MemorySource src{std::vector<uint8_t>(1 << 20, 0)};
  ScanOptions options;
  NullProgressSink progress;
  CancelFlag cancel;
  std::vector<RecoveryCandidate> out;
  // The sink captures this, so a fixture must stay where it was built and not be copied or moved.
  CandidateSink sink = [this](RecoveryCandidate c) { out.push_back(std::move(c)); };
  // Declared last because it is built from the members above, and members are initialised in order
  // of declaration. Tests change options and cancel afterwards, and the scan state sees those
  // changes.
  HfsScanState st;
  explicit StateFixture(uint32_t next_id = 500)
      : st(src, make_location(next_id), options, progress, cancel, sink, 0) {}
  static HfsVolumeLocation make_location(uint32_t next_id) {
    HfsVolumeLocation loc;
    // 256 blocks of 4096 bytes make 1 MiB, the size of the source, so block numbers the volume
    // accepts can also be read.
    loc.header.block_size = 4096;
    loc.header.total_blocks = 256;
    loc.header.next_catalog_id = next_id;
    return loc;
  }
};

// A file whose 5000 bytes fit its two blocks, 10 and 11, so the inline extent is complete and no
// overflow record is needed.
HfsFileRecord file_record(uint32_t id, uint32_t mod = 100) {
  HfsFileRecord r;
  r.file_id = id;
  r.content_mod_date = mod;
  r.data_fork.logical_size = 5000;
  r.data_fork.total_blocks = 2;
  r.data_fork.extents[0] = {10, 2};
  return r;
}

TEST(HfsStale, AdmissionRulesAndTies) {
  StateFixture f;
  EXPECT_FALSE(admit_stale_record(f.st, {u"x", 2, 0}, file_record(600), HfsRecordOrigin::Slack));  // >= next id
  EXPECT_FALSE(admit_stale_record(f.st, {u"x", 40, 0}, file_record(40), HfsRecordOrigin::Slack));  // own parent
  EXPECT_TRUE(admit_stale_record(f.st, {u"j", 2, 0}, file_record(40), HfsRecordOrigin::StaleLeaf));
  EXPECT_TRUE(admit_stale_record(f.st, {u"k", 2, 0}, file_record(40), HfsRecordOrigin::Journal));
  EXPECT_EQ(f.st.catalog.stale_files.at(40).name, u"j");  // equal date: the higher origin stays
  EXPECT_TRUE(admit_stale_record(f.st, {u"m", 2, 0}, file_record(40, 101), HfsRecordOrigin::Journal));
  EXPECT_EQ(f.st.catalog.stale_files.at(40).name, u"m");  // a later date wins
  // A thread after a folder record of the same id leaves the folder record.
  EXPECT_TRUE(admit_stale_record(f.st, {u"Docs", 2, 0}, HfsFolderRecord{30, 0, 0, 5}, HfsRecordOrigin::Slack));
  // A thread's key holds the folder's own id, 30, with an empty name; the record carries the real
  // name and parent. It would rename the folder to "Other" if it won.
  EXPECT_TRUE(admit_stale_record(f.st, {u"", 30, 0}, HfsThreadRecord{u"Other", 2, true}, HfsRecordOrigin::Slack));
  EXPECT_EQ(f.st.catalog.stale_folders.at(30).name, u"Docs");

  StateFixture odd(12);  // an implausible counter admits any id above 15
  EXPECT_TRUE(admit_stale_record(odd.st, {u"x", 2, 0}, file_record(600), HfsRecordOrigin::Slack));
}

TEST(HfsPaths, ParentChainsDeletedFoldersOrphansAndLoops) {
  StateFixture f;
  f.st.catalog.live_folders[30] = {u"Docs", 2, 0};
  HfsFileEntry e{u"a.txt", 30, file_record(40), HfsRecordOrigin::Live};
  auto p = build_hfs_path(f.st, e);
  EXPECT_EQ(p.path, "Docs/a.txt");
  EXPECT_FALSE(p.parent_deleted);
  // The folder moves from the live to the stale map. The path stays the same, but it now leads
  // through a deleted folder.
  f.st.catalog.live_folders.clear();
  f.st.catalog.stale_folders[30] = {u"Docs", 2, 0};
  p = build_hfs_path(f.st, e);
  EXPECT_EQ(p.path, "Docs/a.txt");
  EXPECT_TRUE(p.parent_deleted);
  f.st.catalog.stale_folders.clear();
  p = build_hfs_path(f.st, e);
  EXPECT_EQ(p.path, "<orphan>/a.txt");
  EXPECT_TRUE(p.not_rooted);
  // A loop 30 -> 31 -> 30 ends where it closes.
  f.st.catalog.live_folders[30] = {u"A", 31, 0};
  f.st.catalog.live_folders[31] = {u"B", 30, 0};
  p = build_hfs_path(f.st, e);
  // The walk goes from the file up through A (30) to B (31), whose parent 30 was already visited.
  // The names are joined outermost first, behind the orphan marker because the root was not
  // reached.
  EXPECT_EQ(p.path, "<orphan>/B/A/a.txt");
  // 130 folders deep: the 129 innermost components stay.
  f.st.catalog.live_folders.clear();
  // Folder 100 is the innermost, each next id is its parent, and 229 hangs from the root folder,
  // 2. The chain is sound but longer than the walk allows, so the path counts as not rooted.
  for (uint32_t i = 0; i < 130; ++i) f.st.catalog.live_folders[100 + i] = {u"d", i == 129 ? 2u : 101 + i, 0};
  HfsFileEntry deep{u"f", 100, file_record(40), HfsRecordOrigin::Live};
  p = build_hfs_path(f.st, deep);
  EXPECT_TRUE(p.not_rooted);
  EXPECT_EQ(std::count(p.path.begin(), p.path.end(), '/'), 129);
}

TEST(HfsEmission, HardLinksResolveThroughThePrivateFolder) {
  StateFixture f;
  f.options.include_live = true;
  const std::u16string priv{u"\0\0\0\0HFS+ Private Data", 21};
  f.st.catalog.live_folders[18] = {priv, 2, 0};
  // The shared content is stored as an ordinary file in the private folder, and its name ends in
  // the number that links carry in special.
  f.st.catalog.live_files[50] = {u"iNode77", 18, file_record(50), HfsRecordOrigin::Live};
  for (uint32_t id : {60u, 61u, 62u}) {
    // The link's own data fork stays empty, so the size of 5000 checked below can only come from
    // iNode77.
    HfsFileRecord link;
    link.file_id = id;
    link.fd_type = kTypeHardLink;
    link.fd_creator = kCreatorHfsPlus;
    link.special = 77;
    f.st.catalog.live_files[id] = {u"link" + std::u16string(1, char16_t(u'0' + id - 60)) + u".txt", 2, link,
                                   HfsRecordOrigin::Live};
  }
  HfsFileRecord dangling = f.st.catalog.live_files[62].record;
  dangling.file_id = 63;
  // There is no iNode99, so this link has no content to point to. It is still emitted, with a
  // warning and unknown confidence, instead of being dropped.
  dangling.special = 99;
  f.st.catalog.live_files[63] = {u"dangling", 2, dangling, HfsRecordOrigin::Live};
  emit_hfsplus_files(f.st);
  ASSERT_EQ(f.out.size(), 4u);  // iNode77 itself is not emitted
  // Checking by index relies on candidates coming out in rising order of file id.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.out[i].original_path, "link" + std::to_string(i) + ".txt");
    EXPECT_EQ(f.out[i].size_estimate, 5000u);
    EXPECT_TRUE(std::find(f.out[i].confidence_reasons.begin(), f.out[i].confidence_reasons.end(),
                          "hard_link_resolved") != f.out[i].confidence_reasons.end());
  }
  EXPECT_EQ(f.out[3].warnings, std::vector<std::string>{"hfs.hardlink_unresolved"});
  EXPECT_EQ(f.out[3].confidence, Confidence::Unknown);
}

// A scan stopped during collection still hands over what it collected.
TEST(HfsEmission, StoppedCollectionStillEmitsWithTheCancelledFlag) {
  StateFixture f;
  // Planted directly in the state, as if the slack search had found it before the stop.
  f.st.catalog.stale_files[40] = {u"gone.txt", 2, file_record(40), HfsRecordOrigin::Slack};
  f.cancel.cancel();
  // A checkpoint returns false once the scan has to stop. Emission must not obey that answer, or
  // the planted file would be lost.
  EXPECT_FALSE(hfs_checkpoint(f.st));
  auto summary = scan_hfsplus_volume(f.st);
  EXPECT_TRUE(summary.cancelled);
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(summary.candidates_found, 1u);
  EXPECT_EQ(f.out[0].candidate_id, "hfsplus:0:del:40");
  EXPECT_TRUE(f.out[0].is_deleted);
  // No allocation file was read: the bitmap answer is unknown.
  EXPECT_EQ(f.out[0].warnings, std::vector<std::string>{"allocation_unknown"});
  EXPECT_EQ(f.out[0].confidence, Confidence::Medium);
}

TEST(HfsWarnings, CappedAndUnique) {
  StateFixture f;
  // 300 different texts meet a cap of 256, and the repeated one at the end must not add to the
  // list either.
  for (int i = 0; i < 300; ++i) push_hfs_warning(f.st, std::to_string(i) + "w");
  push_hfs_warning(f.st, "1w");
  EXPECT_EQ(f.st.summary.warnings.size(), 256u);
}

// ---- decmpfs ----

std::vector<uint8_t> decmpfs_value(uint32_t type, uint64_t size, std::vector<uint8_t> payload) {
  // Unlike the volume's structures, this header is little-endian: four magic bytes, a 32-bit type
  // and a 64-bit uncompressed size, with the payload from byte 16.
  std::vector<uint8_t> v{'f', 'p', 'm', 'c'};
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(type >> (8 * i)));
  for (int i = 0; i < 8; ++i) v.push_back(uint8_t(size >> (8 * i)));
  v.insert(v.end(), payload.begin(), payload.end());
  return v;
}

std::vector<uint8_t> zlib_of(const std::vector<uint8_t>& data) {
  // n goes in as the capacity of the buffer and comes back as the compressed length, so the resize
  // must follow the call.
  uLongf n = compressBound(data.size());
  std::vector<uint8_t> out(n);
  compress(out.data(), &n, data.data(), data.size());
  out.resize(n);
  return out;
}

// Folds a result into one string, so a test can compare an error code without first checking which
// alternative is held.
std::string code_of(const std::variant<std::vector<uint8_t>, DecmpfsError>& r) {
  return std::holds_alternative<DecmpfsError>(r) ? decmpfs_error_code(std::get<DecmpfsError>(r)) : "ok";
}

TEST(HfsDecmpfs, InlineTypes) {
  const std::vector<uint8_t> data(100, 'z');
  EXPECT_EQ(std::get<std::vector<uint8_t>>(decode_decmpfs_inline(decmpfs_value(3, 100, zlib_of(data)), 1 << 26)), data);
  // The stream unpacks to 100 bytes while the header claims 120. A mismatch is an error, not a
  // shorter file.
  EXPECT_EQ(code_of(decode_decmpfs_inline(decmpfs_value(3, 120, zlib_of(data)), 1 << 26)), "hfs.decompress_failed");
  // A first byte of 0xFF marks a payload that is stored as it is, without a zlib stream; the
  // marker is not part of the data.
  std::vector<uint8_t> stored{0xFF, 'a', 'b'};
  EXPECT_EQ(std::get<std::vector<uint8_t>>(decode_decmpfs_inline(decmpfs_value(3, 2, stored), 1 << 26)),
            (std::vector<uint8_t>{'a', 'b'}));
  // One byte over the limit of 1 << 26. The payload is empty, so the answer also shows that the
  // size is checked before any decoding.
  EXPECT_EQ(code_of(decode_decmpfs_inline(decmpfs_value(3, 67'108'865, {}), 67'108'864)), "hfs.decmpfs_too_large");
  EXPECT_EQ(code_of(decode_decmpfs_inline(decmpfs_value(7, 1, {}), 1 << 26)), "hfs.decmpfs_type:7");
  auto truncated = zlib_of(data);
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(code_of(decode_decmpfs_inline(decmpfs_value(3, 100, truncated), 1 << 26)), "hfs.decompress_failed");
}

// Builds a fork with a big-endian data offset at byte 0. At 256 come four bytes left zero, a
// little-endian chunk count, a table of offset and size pairs, and then the chunks.
std::vector<uint8_t> resource_fork(const std::vector<std::vector<uint8_t>>& chunks) {
  const uint32_t data_offset = 256;
  std::vector<uint8_t> f(data_offset + 8 + 8 * chunks.size(), 0);
  put32(f, 0, data_offset);
  auto le32put = [&](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
  };
  le32put(data_offset + 4, uint32_t(chunks.size()));
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Chunk offsets count from the chunk count field, 4 bytes into the data. With three chunks the
    // fork is 288 bytes before the first is added, so its offset is 288 - 256 - 4 = 28. The size
    // must be read before the insert below moves the end.
    le32put(data_offset + 8 + 8 * i, uint32_t(f.size() - data_offset - 4));
    le32put(data_offset + 12 + 8 * i, uint32_t(chunks[i].size()));
    f.insert(f.end(), chunks[i].begin(), chunks[i].end());
  }
  return f;
}

TEST(HfsDecmpfs, ResourceForkChunks) {
  std::vector<uint8_t> data(150'000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  std::vector<std::vector<uint8_t>> chunks;
  // Each chunk holds 65,536 bytes before compression, the last one the rest: 150,000 gives two
  // full chunks and one of 18,928.
  for (size_t at = 0; at < data.size(); at += 65'536) {
    const auto first = data.begin() + static_cast<std::ptrdiff_t>(at);
    const auto last = data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + 65'536));
    chunks.push_back(zlib_of({first, last}));
  }
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(decode_decmpfs_resource_fork(150'000, 4, resource_fork(chunks), 1 << 26)),
            data);
  // The two chunks left unpack to 131,072 bytes, short of the 150,000 claimed, so the whole decode
  // fails.
  chunks.pop_back();
  EXPECT_EQ(code_of(decode_decmpfs_resource_fork(150'000, 4, resource_fork(chunks), 1 << 26)), "hfs.decompress_failed");
  // A file of size zero decodes to an empty result, even with a chunk present.
  EXPECT_TRUE(std::get<std::vector<uint8_t>>(
                  decode_decmpfs_resource_fork(0, 4, resource_fork({std::vector<uint8_t>{0xFF}}), 1 << 26))
                  .empty());
  auto lying = resource_fork({zlib_of(data)});
  lying.resize(lying.size() - 10);  // the chunk claims more than the fork holds
  EXPECT_EQ(code_of(decode_decmpfs_resource_fork(65'536, 4, lying, 1 << 26)), "hfs.decompress_failed");
}

TEST(HfsDecmpfs, ScanBudget) {
  StateFixture f;
  // Marks the attributes as loaded, so the values planted in the map stand in for an attributes
  // tree on the volume.
  f.st.attributes.loaded = true;
  // Leaves 12 bytes below 512 MiB (536,870,912). A file of 100 bytes goes over the budget, while
  // one of 12 reaches it exactly and passes. The refused file is not charged, or the second would
  // fail too.
  f.st.decompressed_total = 536'870'900;
  HfsFileRecord r = file_record(40);
  f.st.attributes.live[40] = decmpfs_value(1, 100, std::vector<uint8_t>(100, 'a'));
  auto big = decode_compressed_file(f.st, r, HfsForkMap{}, false);
  ASSERT_TRUE(std::holds_alternative<HfsDecodeFailure>(big));
  EXPECT_EQ(std::get<HfsDecodeFailure>(big).code, "decompression_budget_exhausted");
  f.st.attributes.live[40] = decmpfs_value(1, 12, std::vector<uint8_t>(12, 'a'));
  EXPECT_TRUE(std::holds_alternative<std::vector<uint8_t>>(decode_compressed_file(f.st, r, HfsForkMap{}, false)));
  // No attribute is planted for id 41. That is reported under its own code, apart from a failed
  // decompression.
  r.file_id = 41;
  auto missing = decode_compressed_file(f.st, r, HfsForkMap{}, false);
  EXPECT_EQ(std::get<HfsDecodeFailure>(missing).code, "hfs.decmpfs_attribute_missing");
}

}  // namespace
}  // namespace vl::fs::hfsplus
