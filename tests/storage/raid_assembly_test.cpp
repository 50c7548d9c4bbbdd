/*
 * Checks that RAID sets put together from their members read back the bytes they were generated
 * from, whole or degraded. The generator splits known data into member images, assemble_raid joins
 * the sources into one, and reads are compared with that data. A null source marks a missing
 * member but keeps its position, so the order of a member list carries meaning. The geometry given
 * to assemble_raid has to repeat what the generator was given, or chunks come back in the wrong
 * places. Further tests pin refusal messages, size rules, descriptions and the field arithmetic
 * used for RAID 6.
 */
#include <gtest/gtest.h>

#include "storage/raid/raid_source.h"
#include "storage/raid_generator.h"

namespace vl::storage {
namespace {

using vl::test::generate_raid;
using vl::test::GeneratedRaid;
using vl::test::member_sources;
using vl::test::MemorySource;

// Also the smallest stripe size that striped levels accept, as Refusals shows, so small member
// images already hold several rows.
constexpr size_t kChunk = 4096;

// Leaves offsets and memberSize at their defaults; tests that need them change the returned copy.
RaidGeometry geometry(RaidLevel level, RaidLayout layout = RaidLayout::LeftSymmetric, uint32_t copies = 2) {
  RaidGeometry g;
  g.level = level;
  g.layout = layout;
  g.stripeSize = kChunk;
  g.copies = copies;
  return g;
}

// Reads the whole set in whole-set, odd-sized and chunk-crossing pieces.
void expect_reads(const RaidSource& raid, const std::vector<uint8_t>& data, const std::string& what) {
  // ASSERT in a helper returns from the helper alone, so the calling test goes on with its next
  // set; the text in what tells the sets apart in the output.
  ASSERT_EQ(raid.len(), data.size()) << what;
  std::vector<uint8_t> all(data.size());
  ASSERT_EQ(raid.read_at(0, all).value(), data.size()) << what;
  ASSERT_TRUE(all == data) << what;
  // 5003 is larger than a 4096-byte chunk and no multiple of it, so a full piece crosses at least
  // one chunk boundary and the start shifts within the chunk by 907 bytes from one read to the
  // next. The first piece covers bytes 1234 to 6236 and crosses at 4096.
  std::vector<uint8_t> piece(5003);
  for (uint64_t at = 1234; at < data.size(); at += piece.size()) {
    const size_t got = raid.read_at(at, piece).value();
    // The last piece is cut at the end of the set: with 4001 bytes of data, the read at 1234
    // returns 2767.
    ASSERT_EQ(got, std::min<uint64_t>(piece.size(), data.size() - at)) << what;
    ASSERT_TRUE(std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got),
                           data.begin() + static_cast<std::ptrdiff_t>(at)))
        << what << " at " << at;
  }
  // Reading exactly at the end is a success with zero bytes, not an error.
  EXPECT_EQ(raid.read_at(data.size(), piece).value(), 0u);
}

// max_missing is how many members the test takes away at once, from 0 to 2; a higher value would
// still stop at pairs.
struct Case {
  RaidLevel level;
  RaidLayout layout;
  size_t members;
  uint32_t copies;
  size_t max_missing;
};

// googletest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Case.
void PrintTo(const Case& c, std::ostream* os) {
  *os << raid_level_text(c.level) << " " << raid_layout_text(c.layout) << " " << c.members;
}

class RaidLevels : public ::testing::TestWithParam<Case> {};

// Healthy sets read the generator's data; so does every set with as many members missing
// as the level can rebuild (each single member, and each pair for RAID 6).
TEST_P(RaidLevels, AssembleHealthyAndDegraded) {
  const Case c = GetParam();
  // Seven rows are more than the largest member count here (6), so the parity position goes
  // through a full rotation in the RAID 5 and RAID 6 cases.
  const GeneratedRaid g = generate_raid(c.level, c.layout, c.members, kChunk, 7, c.copies);
  const auto sources = member_sources(g);
  const auto geo = geometry(c.level, c.layout, c.copies);
  // The assembled set is a temporary that lives until the end of this full expression, long enough
  // for the reads inside the call.
  expect_reads(*assemble_raid(sources, geo).value(), g.data, "healthy");
  // With max_missing at 0, as for RAID 0, the condition fails at once and only the healthy set is
  // read.
  for (size_t a = 0; a < c.members && c.max_missing >= 1; ++a) {
    // Copying the list of pointers keeps the gap out of the next round; the member bytes are
    // shared.
    auto one = sources;
    one[a] = nullptr;
    expect_reads(*assemble_raid(one, geo).value(), g.data, std::string("missing ") + std::to_string(a));
    // Starting after a visits each pair once: 5 members give 10 pairs besides the 5 single gaps.
    for (size_t b = a + 1; b < c.members && c.max_missing >= 2; ++b) {
      auto two = one;
      two[b] = nullptr;
      expect_reads(*assemble_raid(two, geo).value(), g.data,
                   std::string("missing ") + std::to_string(a) + "," + std::to_string(b));
    }
  }
}

// RAID 10 stops at one missing member although some pairs would be survivable: members 0 and 1 of
// four hold both copies of chunk 0, so losing that pair loses data. Three members with two copies
// cover the case where copies do not line up with fixed mirror pairs.
INSTANTIATE_TEST_SUITE_P(
    Generated, RaidLevels,
    ::testing::Values(Case{RaidLevel::Raid0, RaidLayout::LeftSymmetric, 3, 2, 0},
                      Case{RaidLevel::Raid1, RaidLayout::LeftSymmetric, 3, 2, 2},
                      Case{RaidLevel::Raid5, RaidLayout::LeftSymmetric, 4, 2, 1},
                      Case{RaidLevel::Raid5, RaidLayout::LeftAsymmetric, 4, 2, 1},
                      Case{RaidLevel::Raid5, RaidLayout::RightSymmetric, 3, 2, 1},
                      Case{RaidLevel::Raid5, RaidLayout::RightAsymmetric, 5, 2, 1},
                      Case{RaidLevel::Raid6, RaidLayout::LeftSymmetric, 5, 2, 2},
                      Case{RaidLevel::Raid6, RaidLayout::LeftAsymmetric, 5, 2, 2},
                      Case{RaidLevel::Raid6, RaidLayout::RightSymmetric, 4, 2, 2},
                      Case{RaidLevel::Raid6, RaidLayout::RightAsymmetric, 6, 2, 2},
                      Case{RaidLevel::Raid10, RaidLayout::LeftSymmetric, 3, 2, 1},
                      Case{RaidLevel::Raid10, RaidLayout::LeftSymmetric, 4, 2, 1}),
    [](const auto& case_info) {
      std::string name(raid_level_text(case_info.param.level));
      name += "_";
      name += std::to_string(case_info.param.members);
      // Two RAID 5 cases have 4 members and two RAID 6 cases have 5, so their names need the
      // layout to stay unique.
      if (case_info.param.level == RaidLevel::Raid5 || case_info.param.level == RaidLevel::Raid6) {
        std::string layout(raid_layout_text(case_info.param.layout));
        // googletest allows letters, digits and underscores in these names, so the hyphens have to
        // go.
        std::erase(layout, '-');
        name += "_" + layout;
      }
      return name;
    });

TEST(RaidAssembly, LinearSetsOfUnequalMembers) {
  // A linear set takes its member sizes from the last argument, hence the zeros for members, chunk
  // and rows. The data is 1000 + 3000 + 1 = 4001 bytes long.
  const GeneratedRaid g = generate_raid(RaidLevel::Jbod, {}, 0, 0, 0, 2, {1000, 3000, 1});
  auto raid = assemble_raid(member_sources(g), geometry(RaidLevel::Jbod)).value();
  expect_reads(*raid, g.data, "jbod");
  // Bytes 900 to 1099 take the last 100 bytes of member 0 and the first 100 of member 1.
  std::vector<uint8_t> b(200);
  ASSERT_EQ(raid->read_at(900, b).value(), 200u);  // two pieces across the first boundary
  EXPECT_TRUE(std::equal(b.begin(), b.end(), g.data.begin() + 900));
  // A limit for one member only (a linear member whose data ends early).
  auto limited = assemble_raid(member_sources(g), geometry(RaidLevel::Jbod), {std::nullopt, 2000}).value();
  // The limits go by member position: nullopt leaves member 0 at 1000, member 1 is cut from 3000
  // to 2000, and member 2, past the end of the list, keeps its 1 byte.
  EXPECT_EQ(limited->len(), 3001u);
}

TEST(RaidAssembly, Refusals) {
  // Zero-filled members are enough, since these tests look at counts, sizes and geometry and not
  // at content.
  auto m = [](size_t len) -> BlockSourcePtr { return std::make_shared<MemorySource>(std::vector<uint8_t>(len)); };
  const std::vector<BlockSourcePtr> three = {m(65536), m(65536), m(65536)};
  struct Refusal {
    std::vector<BlockSourcePtr> members;
    RaidGeometry geo;
    const char* message;
  };
  // Takes the geometry by value, lets f change the copy and returns it, so that a table row can
  // set a field in place.
  auto with = [](RaidGeometry g, auto f) {
    f(g);
    return g;
  };
  // A null entry counts towards the member count, so the rows with gaps have enough members for
  // their level and fail for what is missing. The last row lists two offsets for three members,
  // which is allowed; it fails because 70000 lies past the 65536 bytes of member 1.
  const Refusal cases[] = {
      {{}, geometry(RaidLevel::Raid1), "raid: member count must be 1..=32"},
      {std::vector<BlockSourcePtr>(33, m(4096)), geometry(RaidLevel::Raid1), "raid: member count must be 1..=32"},
      {three, with(geometry(RaidLevel::Raid0), [](auto& g) { g.offsets = {0, 0, 0, 0}; }),
       "raid: more offsets than members"},
      {{m(4096)}, geometry(RaidLevel::Raid0), "raid_too_few_members: RAID 0 needs at least 2 members"},
      {{m(4096), nullptr}, geometry(RaidLevel::Raid0),
       "raid_too_many_missing: RAID 0 / JBOD cannot work with a missing member"},
      {{m(4096), nullptr}, geometry(RaidLevel::Jbod),
       "raid_too_many_missing: RAID 0 / JBOD cannot work with a missing member"},
      {{nullptr, nullptr}, geometry(RaidLevel::Raid1), "raid_too_many_missing: no RAID 1 member present"},
      {{m(4096), m(4096)}, geometry(RaidLevel::Raid5), "raid_too_few_members: RAID 5 needs at least 3 members"},
      {{m(4096), nullptr, nullptr}, geometry(RaidLevel::Raid5),
       "raid_too_many_missing: RAID 5 can rebuild at most one missing member"},
      {three, geometry(RaidLevel::Raid6), "raid_too_few_members: RAID 6 needs at least 4 members"},
      {{m(4096), nullptr, nullptr, nullptr}, geometry(RaidLevel::Raid6),
       "raid_too_many_missing: RAID 6 can rebuild at most two missing members"},
      {{m(4096)}, geometry(RaidLevel::Raid10),
       "raid_too_few_members: RAID 10 needs at least as many members as copies (2 or more)"},
      {three, geometry(RaidLevel::Raid10, RaidLayout::LeftSymmetric, 1),
       "raid_too_few_members: RAID 10 needs at least as many members as copies (2 or more)"},
      {{nullptr, nullptr}, geometry(RaidLevel::Raid10), "raid_too_many_missing: no RAID 10 member present"},
      {three, with(geometry(RaidLevel::Raid0), [](auto& g) { g.offsets = {0, 70000}; }),
       "raid: member offset beyond member size"},
  };
  for (const auto& c : cases) {
    auto r = assemble_raid(c.members, c.geo);
    ASSERT_FALSE(r.has_value()) << c.message;
    // Kind and full text are compared, so rewording a message in assemble_raid means changing this
    // table too.
    EXPECT_EQ(r.error(), DomainError(ErrorKind::InvalidData, c.message));
  }
  // Zero, half the minimum, a size between powers of two and double the maximum, then the two
  // accepted limits themselves.
  for (uint64_t stripe : {0ull, 2048ull, 6144ull, 8388608ull, 4096ull, 4194304ull}) {
    for (RaidLevel level : {RaidLevel::Raid0, RaidLevel::Raid5, RaidLevel::Raid10, RaidLevel::Raid1, RaidLevel::Jbod}) {
      auto g = geometry(level);
      g.stripeSize = stripe;
      // Mirrors and linear sets have no stripes, so they accept any of these sizes, even 0. A 4
      // MiB stripe on 64 KiB members still assembles: too little room for a chunk is no refusal.
      const bool ok = level == RaidLevel::Raid1 || level == RaidLevel::Jbod || stripe == 4096 || stripe == 4194304;
      auto r = assemble_raid(three, g);
      EXPECT_EQ(r.has_value(), ok) << stripe;
      if (!ok) {
        EXPECT_EQ(r.error().message, "raid_bad_stripe: stripe size must be a power of two between 4 KiB and 4 MiB");
      }
    }
  }
}

TEST(RaidAssembly, SizesSectorsAndDescriptions) {
  auto m = [](size_t len, uint32_t sector, const char* name) -> BlockSourcePtr {
    return std::make_shared<MemorySource>(std::vector<uint8_t>(len), sector, name);
  };
  // The smallest present member sets the length of a mirror and the largest sector size wins. The
  // missing member has no size of its own and is reported with 10000, the length of the set.
  auto mirror = assemble_raid({nullptr, m(10000, 512, "a"), m(12000, 4096, "b")}, geometry(RaidLevel::Raid1)).value();
  EXPECT_EQ(mirror->len(), 10000u);
  EXPECT_EQ(mirror->sector_size(), 4096u);
  EXPECT_EQ(mirror->member_sizes(), (std::vector<uint64_t>{10000, 10000, 12000}));

  auto g = geometry(RaidLevel::Raid0);
  // An explicit 0 is a real size and gives an empty set; it does not mean unset.
  g.memberSize = 0;
  EXPECT_EQ(assemble_raid({m(65536, 512, "a"), m(65536, 512, "b")}, g).value()->len(), 0u);
  // A memberSize above what the members hold is cut to their real size: 2 * 65536 = 131072.
  g.memberSize = 1 << 30;
  EXPECT_EQ(assemble_raid({m(65536, 512, "a"), m(65536, 512, "b")}, g).value()->len(), 131072u);
  // Member 0 is shorter than one 4096-byte chunk, so no full row exists and the length is 0
  // although member 1 is large.
  EXPECT_EQ(assemble_raid({m(4000, 512, "a"), m(65536, 512, "b")}, geometry(RaidLevel::Raid0)).value()->len(), 0u);
  // raid10, 3 members, 2 copies: floor(3 * k / 2) chunks.
  EXPECT_EQ(assemble_raid({m(5 * 4096, 512, "a"), m(5 * 4096, 512, "b"), m(5 * 4096, 512, "c")},
                          geometry(RaidLevel::Raid10))
                .value()
                ->len(),
            7u * 4096);

  // Two sets built separately from equal members must describe themselves alike, so the
  // description cannot depend on object identity.
  auto d1 = assemble_raid({m(8192, 512, "a"), nullptr, m(8192, 512, "C")}, geometry(RaidLevel::Raid5)).value();
  auto d2 = assemble_raid({m(8192, 512, "a"), nullptr, m(8192, 512, "C")}, geometry(RaidLevel::Raid5)).value();
  auto d3 = assemble_raid({m(8192, 512, "a"), m(8192, 512, "-"), m(8192, 512, "C")}, geometry(RaidLevel::Raid5)).value();
  EXPECT_EQ(d1->description(), d2->description());
  EXPECT_EQ(d1->description(), d3->description());  // a missing member contributes "-"
  EXPECT_TRUE(d1->description().starts_with("raid:raid5:4096:"));
  // The part after the prefix is 16 characters long, also with a gap in the set.
  EXPECT_EQ(d1->description().size(), std::string("raid:raid5:4096:").size() + 16);
}

TEST(RaidAssembly, DegradedReadsThatCannotBeRebuilt) {
  const GeneratedRaid g = generate_raid(RaidLevel::Raid5, RaidLayout::LeftSymmetric, 3, kChunk, 4);
  // Row 0 holds chunk 0 on member 0, chunk 1 on member 1 and parity on member 2.
  auto sources = member_sources(g);
  auto faulty = std::make_shared<vl::test::FaultySource>(g.members[1], 512, "m1");
  faulty->add_bad_range(0, kChunk);  // row 0 of member 1
  // Rebuilding chunk 0 needs row 0 of both other members, and member 1 cannot supply it. Assembly
  // still succeeds; the failure shows when that row is read.
  auto raid = assemble_raid({nullptr, faulty, sources[2]}, geometry(RaidLevel::Raid5)).value();
  std::vector<uint8_t> b(kChunk);
  auto r = raid->read_at(0, b);  // chunk 0 lives on the missing member 0
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DomainError(ErrorKind::SourceReadError, "raid_degraded_unreadable: cannot rebuild from parity"));
  // Row 1 still rebuilds; a read that fails leaves the set usable.
  ASSERT_EQ(raid->read_at(3 * kChunk, b).value(), kChunk);
  // Chunk 3 is on the missing member 0 too, in row 1. Its rebuild reads member 1 from byte 4096
  // on, just past the bad range.
  EXPECT_TRUE(std::equal(b.begin(), b.end(), g.data.begin() + 3 * kChunk));

  // RAID 6 with P missing and one data member missing: the chunk comes from Q.
  const GeneratedRaid g6 = generate_raid(RaidLevel::Raid6, RaidLayout::LeftAsymmetric, 5, kChunk, 5);
  // In row 3 of five members P is on member 1 and Q on member 2, so the second data chunk moves on
  // to member 3.
  EXPECT_EQ(raid_parity_member(RaidLayout::LeftAsymmetric, 5, 3, 1).data, 3u);
  // The positions come from the layout function, so the members removed below are the ones that
  // hold P and the first data chunk of row 0.
  const auto pm = raid_parity_member(RaidLayout::LeftAsymmetric, 5, 0, 0);
  auto s6 = member_sources(g6);
  s6[pm.p] = nullptr;
  s6[pm.data] = nullptr;
  auto raid6 = assemble_raid(s6, geometry(RaidLevel::Raid6, RaidLayout::LeftAsymmetric)).value();
  // With P gone, plain XOR cannot restore the chunk; it takes Q and the two data chunks that are
  // left.
  ASSERT_EQ(raid6->read_at(0, b).value(), kChunk);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), g6.data.begin()));

  // RAID 10 with both copies of chunk 0 gone.
  const GeneratedRaid g10 = generate_raid(RaidLevel::Raid10, RaidLayout::LeftSymmetric, 4, kChunk, 4);
  auto s10 = member_sources(g10);
  // Members 2 and 3 are still present, so the set assembles and the loss shows only when chunk 0
  // is read.
  s10[0] = s10[1] = nullptr;
  auto raid10 = assemble_raid(s10, geometry(RaidLevel::Raid10)).value();
  EXPECT_EQ(raid10->read_at(0, b).error().message,
            "raid_degraded_unreadable: every copy of this RAID 10 chunk is missing");
}

TEST(RaidAssembly, GaloisFieldAgreesWithBitwiseMultiply) {
  // The counters are int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  // The two loops cover all 65536 products.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(gf_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)),
                vl::test::gf_mul_slow(static_cast<uint8_t>(a), static_cast<uint8_t>(b)));
    }
    // Zero has no inverse in the field, so it is left out here.
    if (a) {
      ASSERT_EQ(gf_mul(static_cast<uint8_t>(a), gf_inv(static_cast<uint8_t>(a))), 1);
    }
  }
}

}  // namespace
}  // namespace vl::storage
