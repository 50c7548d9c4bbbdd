#include <gtest/gtest.h>

#include <fstream>

#include "storage/partition_fixture.h"
#include "storage/raid/raid_detect.h"
#include "storage/raid/raid_evidence.h"
#include "storage/raid_generator.h"
#include "storage/raid_md_writer.h"

namespace vl::storage {
namespace {

using vl::test::generate_raid;
using vl::test::MemorySource;
constexpr size_t MiB = 1 << 20;

// An empty result means that there is no image directory; callers turn it into a skip, not a
// failure.
std::vector<uint8_t> volume(const char* name) {
  const auto dir = vl::test::raid_volume_images();
  if (dir.empty()) return {};
  return vl::test::read_whole_file(dir / name);
}

// Matches by prefix because evidence strings can carry a count or an index after a colon.
bool has(const std::vector<std::string>& evidence, std::string_view prefix) {
  return std::any_of(evidence.begin(), evidence.end(), [&](const std::string& e) { return e.starts_with(prefix); });
}

// The search is bounded by its count of tries alone, so that a loaded machine sees the same
// candidates as an idle one.
RaidDetectOptions quick() {
  RaidDetectOptions o;
  o.time_budget = std::chrono::hours(24);
  return o;
}

// For RAID 0 the layout merely fills the field; the test compares it for RAID 5 alone. chunk is in
// bytes.
struct StripedCase {
  const char* image;
  RaidLevel level;
  RaidLayout layout;
  size_t members;
  size_t chunk;
};

// Has to stay in the namespace of StripedCase, where googletest looks it up to print a failing
// parameter.
void PrintTo(const StripedCase& c, std::ostream* os) { *os << c.image << " " << raid_level_text(c.level); }

class Detection : public ::testing::TestWithParam<StripedCase> {};

// Volumes made by mkfs tools, striped by the generator and handed over in a shuffled order:
// the true level, stripe size, rotation and member order come first.
TEST_P(Detection, RanksTheTrueGeometryFirst) {
  const auto c = GetParam();
  const auto content = volume(c.image);
  if (content.empty()) GTEST_SKIP() << "mkfs tools or mtools missing";
  // RAID 5 gives one chunk per row to parity, so 4 members carry 3 data chunks a row.
  const size_t data_members = c.level == RaidLevel::Raid5 ? c.members - 1 : c.members;
  // The extra row takes the remainder that the division drops. A 1 MiB volume on 4 RAID 5 members
  // with 64 KiB chunks fills 5 rows of 192 KiB and part of a sixth; when it divides evenly, one
  // spare row is left.
  const size_t rows = content.size() / (data_members * c.chunk) + 1;
  const auto g = generate_raid(c.level, c.layout, c.members, c.chunk, rows, 2, {}, content);
  // Given order: the RAID members reversed.
  std::vector<BlockSourcePtr> given;
  for (size_t i = 0; i < c.members; ++i) {
    // The name follows the place in the given list and not the true position, so it does not give
    // the order away.
    std::string name = "m";
    name += std::to_string(i);
    given.push_back(std::make_shared<MemorySource>(g.members[c.members - 1 - i], 512, name));
  }
  const auto result = detect_raid_layout(given, quick(), CancelFlag());
  // ASSERT and not EXPECT, since the next line takes the first element.
  ASSERT_FALSE(result.suggestions.empty());
  const auto& best = result.suggestions[0];
  // No superblocks were written, so the answer has to come from the search over geometries and not
  // from md metadata.
  EXPECT_EQ(best.method, "scan");
  EXPECT_EQ(best.config.level, c.level);
  EXPECT_EQ(best.config.stripeSize, c.chunk);
  // RAID 0 has no parity to rotate, so its layout means nothing.
  if (c.level == RaidLevel::Raid5) {
    EXPECT_EQ(best.config.layout, c.layout);
  }
  // Undoes the reversal: the member at position p was handed over at index members - 1 - p, which
  // gives {2, 1, 0} for three members.
  std::vector<std::optional<uint64_t>> truth;
  for (size_t p = 0; p < c.members; ++p) truth.push_back(c.members - 1 - p);
  EXPECT_EQ(best.members, truth);
  // The right answer must not come from a search that was cut short.
  EXPECT_FALSE(result.truncated);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, Detection,
    ::testing::Values(StripedCase{"ntfs.img", RaidLevel::Raid0, RaidLayout::LeftSymmetric, 3, 64 * 1024},
                      StripedCase{"ext4.img", RaidLevel::Raid0, RaidLayout::LeftSymmetric, 3, 128 * 1024},
                      StripedCase{"ntfs.img", RaidLevel::Raid0, RaidLayout::LeftSymmetric, 2, 256 * 1024},
                      StripedCase{"ntfs.img", RaidLevel::Raid5, RaidLayout::RightAsymmetric, 3, 64 * 1024},
                      StripedCase{"ext4.img", RaidLevel::Raid5, RaidLayout::LeftSymmetric, 4, 64 * 1024}),
    [](const auto& case_info) {
      const StripedCase& c = case_info.param;
      // Drops the extension, because a dot is not allowed in a test name. Level, member count and
      // chunk size then keep the three NTFS cases apart.
      std::string name = std::string(c.image).substr(0, std::string(c.image).find('.'));
      name += "_";
      name += raid_level_text(c.level);
      name += "_";
      name += std::to_string(c.members);
      name += "x";
      name += std::to_string(c.chunk / 1024);
      name += "k";
      return name;
    });

// A RAID 5 that lost one member, handed over as the two that are left: the layout with the
// gap where the lost member stood comes first and reads the volume as it was; the members
// whole, as a set, still give their own layout (the cases above).
TEST(DetectionDegraded, RaidFiveWithAMemberMissing) {
  // A large chunk, so that even this small set of members has long runs of the volume on one disk.
  const size_t chunk = 512 * 1024;
  const auto dir = vl::test::raid_tree_volume_images();
  if (dir.empty()) GTEST_SKIP() << "mkfs tools, ntfscp or mtools missing";
  for (const char* image : {"ntfs.img", "ext4.img", "fat.img"}) {
    const auto content = vl::test::read_whole_file(dir / image);
    ASSERT_FALSE(content.empty()) << image;
    // Two data chunks per row on three members, plus one row for the remainder.
    const auto g = generate_raid(RaidLevel::Raid5, RaidLayout::LeftSymmetric, 3, chunk,
                                 content.size() / (2 * chunk) + 1, 2, {}, content);
    for (size_t lost = 0; lost < 3; ++lost) {
      std::vector<BlockSourcePtr> given;
      // Built along with given: a lost member leaves nullopt, and the others record the index they
      // are about to get.
      std::vector<std::optional<uint64_t>> truth;
      for (size_t m = 0; m < 3; ++m) {
        if (m == lost) {
          truth.push_back(std::nullopt);
        } else {
          // Has to come before the push_back on given, while the size still equals the index of
          // the new entry. With member 1 lost, truth becomes {0, nullopt, 1}.
          truth.push_back(given.size());
          std::string name = "m";
          name += std::to_string(m);
          given.push_back(std::make_shared<MemorySource>(g.members[m], 512, name));
        }
      }
      const auto result = detect_raid_layout(given, quick(), CancelFlag());
      ASSERT_FALSE(result.suggestions.empty()) << image << " lost " << lost;
      const auto& best = result.suggestions[0];
      EXPECT_EQ(best.config.level, RaidLevel::Raid5) << image << " lost " << lost;
      EXPECT_EQ(best.config.stripeSize, chunk) << image << " lost " << lost;
      EXPECT_EQ(best.config.layout, RaidLayout::LeftSymmetric) << image << " lost " << lost;
      EXPECT_EQ(best.members, truth) << image << " lost " << lost;
      // Assembles from the suggestion itself, gap included, so the comparison below also covers
      // chunks rebuilt from parity.
      auto raid = assemble_raid_candidate(given, best.members, best.config);
      ASSERT_TRUE(raid);
      // The rounded-up row count makes the set longer than the volume, so the read covers the
      // volume's own length and leaves the padding out.
      std::vector<uint8_t> read(content.size());
      ASSERT_TRUE(read_exact_at(*raid, 0, read));
      EXPECT_TRUE(read == content) << image << " lost " << lost;
    }
    // The same volume striped over two whole members is still read as the stripe set.
    const auto striped = generate_raid(RaidLevel::Raid0, RaidLayout::LeftSymmetric, 2, chunk,
                                       content.size() / (2 * chunk) + 1, 2, {}, content);
    // Two sources can be a whole RAID 0 or a RAID 5 short of one disk; this pair guards against
    // preferring the degraded reading when the plain one is true.
    const std::vector<BlockSourcePtr> pair = {std::make_shared<MemorySource>(striped.members[0], 512, "a"),
                                              std::make_shared<MemorySource>(striped.members[1], 512, "b")};
    const auto result = detect_raid_layout(pair, quick(), CancelFlag());
    ASSERT_FALSE(result.suggestions.empty()) << image;
    EXPECT_EQ(result.suggestions[0].config.level, RaidLevel::Raid0) << image;
    EXPECT_EQ(result.suggestions[0].config.stripeSize, chunk) << image;
    EXPECT_EQ(result.suggestions[0].members, (std::vector<std::optional<uint64_t>>{0, 1})) << image;
  }
}

// An exFAT volume keeps all its structures in its first stripes, so the two members left of
// a 3-disk RAID 5 read the same through the set whole as through the set that lost one. What
// tells them apart is where the files' bytes in its free space begin: never on the chunks
// the true layout puts parity on, while on a set that was striped whole they begin there as
// often as elsewhere.
TEST(DetectionDegraded, FileStartsShowWhereParityLies) {
  const size_t chunk = 64 * 1024;
  const auto content = volume("exfat-files.img");
  if (content.empty()) GTEST_SKIP() << "mkfs tools missing";
  const auto g = generate_raid(RaidLevel::Raid5, RaidLayout::LeftSymmetric, 3, chunk, content.size() / (2 * chunk) + 1,
                               2, {}, content);
  for (size_t lost = 0; lost < 3; ++lost) {
    std::vector<BlockSourcePtr> given;
    std::vector<std::optional<uint64_t>> truth;
    for (size_t m = 0; m < 3; ++m) {
      truth.push_back(m == lost ? std::nullopt : std::optional<uint64_t>(given.size()));
      std::string name = "m";
      name += std::to_string(m);
      if (m != lost) given.push_back(std::make_shared<MemorySource>(g.members[m], 512, name));
    }
    const auto result = detect_raid_layout(given, quick(), CancelFlag());
    ASSERT_FALSE(result.suggestions.empty()) << "lost " << lost;
    const auto& best = result.suggestions[0];
    EXPECT_EQ(best.config.level, RaidLevel::Raid5) << "lost " << lost;
    EXPECT_EQ(best.config.stripeSize, chunk) << "lost " << lost;
    EXPECT_EQ(best.config.layout, RaidLayout::LeftSymmetric) << "lost " << lost;
    EXPECT_EQ(best.members, truth) << "lost " << lost;
  }
  // The same volume striped whole over two members: its file starts meet every chunk alike.
  const auto striped = generate_raid(RaidLevel::Raid0, RaidLayout::LeftSymmetric, 2, chunk,
                                     content.size() / (2 * chunk) + 1, 2, {}, content);
  const std::vector<BlockSourcePtr> pair = {std::make_shared<MemorySource>(striped.members[0], 512, "a"),
                                            std::make_shared<MemorySource>(striped.members[1], 512, "b")};
  const auto result = detect_raid_layout(pair, quick(), CancelFlag());
  ASSERT_FALSE(result.suggestions.empty());
  EXPECT_EQ(result.suggestions[0].config.level, RaidLevel::Raid0);
  EXPECT_EQ(result.suggestions[0].members, (std::vector<std::optional<uint64_t>>{0, 1}));
}

// Three members left of a 4-disk right-asymmetric RAID 5 with 64 KiB stripes: the other
// rotations, stripe sizes and places of the gap read less of the volume.
TEST(DetectionDegraded, FourDiskSetWithAMemberMissing) {
  // A row of this set holds three data chunks, 192 KiB in total, which is what the row count below
  // divides by.
  const size_t chunk = 64 * 1024;
  const auto dir = vl::test::raid_tree_volume_images();
  if (dir.empty()) GTEST_SKIP() << "mkfs tools, ntfscp or mtools missing";
  for (const char* image : {"ntfs.img", "ext4.img", "fat.img"}) {
    const auto content = vl::test::read_whole_file(dir / image);
    ASSERT_FALSE(content.empty()) << image;
    const auto g = generate_raid(RaidLevel::Raid5, RaidLayout::RightAsymmetric, 4, chunk,
                                 content.size() / (3 * chunk) + 1, 2, {}, content);
    // Member 1 is lost; the others are handed over in reverse.
    const std::vector<BlockSourcePtr> given = {std::make_shared<MemorySource>(g.members[3], 512, "d"),
                                               std::make_shared<MemorySource>(g.members[2], 512, "c"),
                                               std::make_shared<MemorySource>(g.members[0], 512, "a")};
    // Three sources also fit a whole three-disk set, so the search has to weigh a gap against
    // complete layouts.
    const auto result = detect_raid_layout(given, quick(), CancelFlag());
    ASSERT_FALSE(result.suggestions.empty()) << image;
    const auto& best = result.suggestions[0];
    EXPECT_EQ(best.config.level, RaidLevel::Raid5) << image;
    EXPECT_EQ(best.config.stripeSize, chunk) << image;
    EXPECT_EQ(best.config.layout, RaidLayout::RightAsymmetric) << image;
    // Position 0 was handed over last (index 2), position 1 is the lost member, and positions 2
    // and 3 were at indices 1 and 0.
    EXPECT_EQ(best.members, (std::vector<std::optional<uint64_t>>{2, std::nullopt, 1, 0})) << image;
    EXPECT_FALSE(result.truncated) << image;
  }
}

// md members: the suggestion comes from the superblocks; a member that fell behind (lower
// events) neither keeps its role nor fills it, even when it is listed first.
TEST(DetectionMd, StaleMemberIsTreatedAsMissing) {
  const auto content = volume("ntfs.img");
  if (content.empty()) GTEST_SKIP() << "mkfs tools missing";
  // The data starts 1 MiB into each member, which leaves room in front for the superblock.
  const size_t chunk = 64 * 1024, offset = MiB;
  const auto g = generate_raid(RaidLevel::Raid5, RaidLayout::LeftSymmetric, 3, chunk, content.size() / (2 * chunk) + 1,
                               2, {}, content);
  std::vector<std::vector<uint8_t>> members;
  // The header gets a role, an event count and a data offset; level, layout, chunk and disk count
  // stay at the defaults of MdHeader, so those have to describe the set generated above.
  for (uint32_t role = 0; role < 3; ++role) {
    std::vector<uint8_t> m(offset + g.members[role].size());
    std::copy(g.members[role].begin(), g.members[role].end(), m.begin() + offset);
    vl::test::MdHeader md_header;
    md_header.role = role;
    md_header.events = 50;
    // md counts in 512-byte sectors, so 1 MiB becomes 2048.
    md_header.data_offset_sectors = offset / 512;
    vl::test::write_md_superblock(m, md_header);
    members.push_back(std::move(m));
  }
  // An old copy of role 1, with garbage where its data was.
  std::vector<uint8_t> stale(members[1].size(), 0x5A);
  // Same role as the current member 1, but 30 events behind it.
  vl::test::MdHeader old;
  old.role = 1;
  old.events = 20;
  old.data_offset_sectors = offset / 512;
  vl::test::write_md_superblock(stale, old);

  // The stale copy goes first and the current member 1 is left out, so a detector that fills roles
  // in list order would put garbage into role 1.
  const std::vector<BlockSourcePtr> given = {std::make_shared<MemorySource>(stale, 512, "stale"),
                                             std::make_shared<MemorySource>(members[0], 512, "a"),
                                             std::make_shared<MemorySource>(members[2], 512, "c")};
  const auto result = detect_raid_layout(given, quick(), CancelFlag());
  ASSERT_FALSE(result.suggestions.empty());
  const auto& md = result.suggestions[0];
  EXPECT_EQ(md.method, "mdadm");
  // Roles 0 and 2 come from indices 1 and 2. Role 1 stays a gap although a source claims it, and
  // its chunks are rebuilt from parity.
  EXPECT_EQ(md.members, (std::vector<std::optional<uint64_t>>{1, std::nullopt, 2}));
  EXPECT_EQ(md.evidence[0], "mdadm_superblock:1.2");
  // The number is the index in the given list, where the stale copy stands at 0; its role is 1.
  EXPECT_TRUE(has(md.evidence, "mdadm_stale_member:0"));
  // File system evidence on an md suggestion shows that the assembled set was read as well, not
  // just its superblocks.
  EXPECT_TRUE(has(md.evidence, "ntfs_mftmirr_matches"));
  // LevelRules uses 100 as the mark that md sets reach when they can be assembled.
  EXPECT_GT(md.score, 100u);
  // Offsets are in bytes and go by position in the set; the gap gets 0.
  EXPECT_EQ(md.config.offsets, (std::vector<uint64_t>{offset, 0, offset}));
  // The per-member results follow the given order, so index 0 is the stale copy, whose superblock
  // is still reported though its data is not used.
  EXPECT_EQ(result.members[0].mdadm->events, 20u);

  // Without the stale copy in the list nothing changes; with the current member 1 the set
  // is whole again and the current member wins the role whatever the order.
  const std::vector<BlockSourcePtr> all = {given[0], std::make_shared<MemorySource>(members[1], 512, "b"), given[1],
                                           given[2]};
  // The list is now stale, b, a, c, so roles 0, 1 and 2 are at indices 2, 1 and 3.
  const auto whole = detect_raid_layout(all, quick(), CancelFlag());
  EXPECT_EQ(whole.suggestions[0].members, (std::vector<std::optional<uint64_t>>{2, 1, 3}));
}

// Event counts at the top of their range: equal counts are current, and only a member
// more than one update behind is stale.
TEST(DetectionMd, EventCountsAtTheTopOfTheirRange) {
  // A check written as events + 1 < newest would wrap to 0 at UINT64_MAX and call a current member
  // stale. The rows cover equal counts, one update behind, and far behind.
  const struct {
    uint64_t events[2];
    std::vector<std::optional<uint64_t>> members;
  } cases[] = {
      {{UINT64_MAX, UINT64_MAX}, {0, 1}},
      {{UINT64_MAX - 1, UINT64_MAX}, {0, 1}},
      {{UINT64_MAX, 5}, {0, std::nullopt}},
  };
  for (const auto& c : cases) {
    std::vector<BlockSourcePtr> given;
    for (uint32_t role = 0; role < 2; ++role) {
      std::vector<uint8_t> m(2 * MiB);
      vl::test::MdHeader md_header;
      // A two-way mirror, so the set still stands when one role is left empty.
      md_header.level = 1;
      md_header.raid_disks = 2;
      md_header.role = role;
      md_header.events = c.events[role];
      vl::test::write_md_superblock(m, md_header);
      given.push_back(std::make_shared<MemorySource>(m));
    }
    const auto result = detect_raid_layout(given, quick(), CancelFlag());
    ASSERT_FALSE(result.suggestions.empty());
    const auto& s = result.suggestions[0];
    ASSERT_EQ(s.method, "mdadm");
    EXPECT_EQ(s.members, c.members) << c.events[1];
    // The stale evidence has to appear exactly when role 1 is a gap; one without the other would
    // be a mismatch.
    EXPECT_EQ(has(s.evidence, "mdadm_stale_member:"), !c.members[1].has_value()) << c.events[1];
  }
}

// Linear members keep their own sizes: none is cut to the smallest data size.
TEST(DetectionMd, LinearMembersAreNotTruncated) {
  std::vector<std::vector<uint8_t>> members;
  // Unequal on purpose: cutting both members to the smaller size would give 6 MiB in place of 8.
  const size_t sizes[] = {3 * MiB, 5 * MiB};
  const auto content = vl::test::random_bytes(8 * MiB, 3);
  size_t at = 0;
  for (uint32_t role = 0; role < 2; ++role) {
    // Each image is 1 MiB of header space, the data and 64 KiB of slack. The slack makes the
    // source end later than the data, so the size has to come from the superblock.
    std::vector<uint8_t> m(MiB + sizes[role] + 64 * 1024);
    const auto first = content.begin() + static_cast<std::ptrdiff_t>(at);
    std::copy(first, first + static_cast<std::ptrdiff_t>(sizes[role]), m.begin() + static_cast<std::ptrdiff_t>(MiB));
    at += sizes[role];
    vl::test::MdHeader md_header;
    // md writes linear sets as level -1; they have no stripe layout, hence the 0 below.
    md_header.level = -1;
    md_header.layout = 0;
    md_header.raid_disks = 2;
    md_header.role = role;
    md_header.data_offset_sectors = MiB / 512;
    // In sectors again: 3 MiB is 6144 and 5 MiB is 10240.
    md_header.data_size_sectors = sizes[role] / 512;
    vl::test::write_md_superblock(m, md_header);
    members.push_back(std::move(m));
  }
  // Handed over in reverse, so the roles and not the list order have to decide which data comes
  // first.
  const std::vector<BlockSourcePtr> given = {std::make_shared<MemorySource>(members[1], 512, "b"),
                                             std::make_shared<MemorySource>(members[0], 512, "a")};
  const auto result = detect_raid_layout(given, quick(), CancelFlag());
  // Looks the md suggestion up by method, since this test makes no claim about its rank among the
  // others.
  const auto it = std::find_if(result.suggestions.begin(), result.suggestions.end(),
                               [](const auto& s) { return s.method == "mdadm"; });
  ASSERT_NE(it, result.suggestions.end());
  EXPECT_EQ(it->config.level, RaidLevel::Jbod);
  // One memberSize would apply to the whole set and cut the larger member, so it has to stay
  // unset.
  EXPECT_FALSE(it->config.memberSize.has_value());
  // The limits go by position in the set, not by the given order: 3 MiB for role 0 and 5 MiB for
  // role 1. Without them the 64 KiB of slack in member 0 would be read as data and shift what
  // follows.
  auto raid = assemble_raid_candidate(given, it->members, it->config, {3 * MiB, 5 * MiB});
  ASSERT_TRUE(raid);
  ASSERT_EQ(raid->len(), 8 * MiB);
  std::vector<uint8_t> all(8 * MiB);
  ASSERT_TRUE(read_exact_at(*raid, 0, all));
  EXPECT_TRUE(all == content);
}

TEST(DetectionEdges, MembersCountsMirrorsAndOrders) {
  // The orders come in lexicographic sequence, starting with the given one; five members give 5! =
  // 120.
  EXPECT_EQ(permute_member_orders(3), (std::vector<std::vector<size_t>>{
                                          {0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}));
  EXPECT_EQ(permute_member_orders(5).size(), 120u);

  // One source cannot form a set, so detection returns without trying a geometry.
  auto one = detect_raid_layout({std::make_shared<MemorySource>(std::vector<uint8_t>(MiB))}, quick(), CancelFlag());
  EXPECT_TRUE(one.suggestions.empty());
  EXPECT_EQ(one.tried, 0u);

  // Random bytes hold no file system, so the equality of the two members is what the mirror
  // suggestion rests on.
  const auto data = vl::test::random_bytes(2 * MiB, 9);
  auto mirror = detect_raid_layout({std::make_shared<MemorySource>(data), std::make_shared<MemorySource>(data)},
                                   quick(), CancelFlag());
  ASSERT_FALSE(mirror.suggestions.empty());
  EXPECT_EQ(mirror.suggestions[0].config.level, RaidLevel::Raid1);
  EXPECT_EQ(mirror.suggestions[0].evidence[0], "mirror_samples_equal:32/32");
  EXPECT_EQ(mirror.suggestions[0].score, 30u);
  // Blank disks are equal as well, but matching zeros say nothing about a mirror, so no suggestion
  // may come out.
  const std::vector<uint8_t> zeros(2 * MiB);
  auto blank = detect_raid_layout({std::make_shared<MemorySource>(zeros), std::make_shared<MemorySource>(zeros)},
                                  quick(), CancelFlag());
  EXPECT_TRUE(blank.suggestions.empty());

  // Six members have 720 orders. Detection stays with the given order and reports the result as
  // truncated.
  std::vector<BlockSourcePtr> six;
  for (int i = 0; i < 6; ++i) six.push_back(std::make_shared<MemorySource>(std::vector<uint8_t>(64 * 1024)));
  auto many = detect_raid_layout(six, quick(), CancelFlag());
  EXPECT_TRUE(many.truncated);
  // The 11 stands for the powers of two from 4 KiB to 4 MiB, and the 44 for those stripe sizes
  // times the four parity layouts.
  EXPECT_EQ(many.tried, 56u);  // 11 raid0 + 44 raid5 + 1 jbod, in the given order only

  // The flag is set before the call, so detection has to notice it and mark its result as
  // cancelled.
  CancelFlag cancel;
  cancel.cancel();
  EXPECT_TRUE(detect_raid_layout(six, quick(), cancel).cancelled);
}

}  // namespace
}  // namespace vl::storage

namespace vl::storage {
namespace {

// md superblocks alone (members without data): how each level's superblock turns into a
// suggestion.
TEST(DetectionMd, LevelRules) {
  // unsupported expects the layout evidence; assembled expects a score of 100 or more. The two are
  // independent: a RAID 5 with an unknown layout is flagged and assembled all the same.
  struct Case {
    int32_t level;
    uint32_t layout;
    uint32_t chunk_kib;
    uint32_t disks;
    RaidLevel expected_level;
    uint64_t stripe;
    uint32_t copies;
    bool unsupported;
    bool assembled;
  };
  // For level 10 the low byte of the layout counts near copies and the next byte far copies: 0x102
  // is two near and one far, 0x201 one near and two far.
  const Case cases[] = {
      {1, 0, 0, 2, RaidLevel::Raid1, 4096, 2, false, true},        // no chunk: 4 KiB stripes
      {10, 0x102, 64, 2, RaidLevel::Raid10, 65536, 2, false, true},
      {10, 0x201, 64, 2, RaidLevel::Raid10, 65536, 2, true, false},  // far copies
      {5, 7, 64, 3, RaidLevel::Raid5, 65536, 2, true, true},         // read as left-symmetric
      {6, 7, 64, 4, RaidLevel::Raid6, 65536, 2, true, false},
      {0, 0, 128, 3, RaidLevel::Raid0, 131072, 2, false, false},     // a member is missing
  };
  for (const auto& c : cases) {
    std::vector<BlockSourcePtr> given;
    // At most two members are handed over, so the sets of 3 and 4 disks are short of one and two.
    // RAID 5 and RAID 6 can bear that; RAID 0 cannot.
    for (uint32_t role = 0; role < std::min<uint32_t>(c.disks, 2); ++role) {
      std::vector<uint8_t> m(2 * MiB);
      vl::test::MdHeader md_header;
      md_header.level = c.level;
      md_header.layout = c.layout;
      md_header.chunk_kib = c.chunk_kib;
      md_header.raid_disks = c.disks;
      md_header.role = role;
      vl::test::write_md_superblock(m, md_header);
      given.push_back(std::make_shared<MemorySource>(m));
    }
    const auto result = detect_raid_layout(given, quick(), CancelFlag());
    ASSERT_FALSE(result.suggestions.empty()) << c.level;
    const auto& s = result.suggestions[0];
    ASSERT_EQ(s.method, "mdadm") << c.level;
    EXPECT_EQ(s.config.level, c.expected_level) << c.level;
    EXPECT_EQ(s.config.stripeSize, c.stripe) << c.level;
    EXPECT_EQ(s.config.copies, c.copies) << c.level;
    EXPECT_EQ(has(s.evidence, "mdadm_layout_unsupported"), c.unsupported) << c.level;
    // Checks both directions: a set that cannot be assembled must stay below 100, though it is
    // still suggested.
    EXPECT_EQ(s.score >= 100, c.assembled) << c.level;
    // Level 0 is the one row where the gap exceeds what the level can rebuild. The RAID 6 row
    // lacks two members, which is within its limit, so it fails for its layout and not for this.
    EXPECT_EQ(has(s.evidence, "mdadm_members_insufficient"), c.level == 0) << c.level;
    if (c.level == 5) {
      EXPECT_EQ(s.config.layout, RaidLayout::LeftSymmetric);
    }
  }
}

}  // namespace
}  // namespace vl::storage
