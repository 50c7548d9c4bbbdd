#include "storage/raid/raid_detect.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "storage/raid/raid_evidence.h"

namespace vl::storage {

namespace {

using Clock = std::chrono::steady_clock;

// The order matters: on equal scores the earlier size ranks higher, and the sizes at the end are
// the first to be lost when the time or the number of tries runs out.
const uint64_t kStripesKib[] = {64, 128, 256, 512, 32, 16, 1024, 4, 8, 2048, 4096};
const RaidLayout kLayouts[] = {RaidLayout::LeftSymmetric, RaidLayout::LeftAsymmetric, RaidLayout::RightSymmetric,
                               RaidLayout::RightAsymmetric};

// A row offset at which one member's block looks like parity, to be compared with where a layout
// would put it.
struct ParityObservation {
  uint64_t offset;
  size_t member;
};
struct SignatureHit {
  size_t member;
  uint64_t offset;
  // The other members' bytes under the signature XOR to zero (all zeros, say, or two equal
  // runs): on a parity chunk, the hit is then the copy of a lost member's signature that
  // parity over them is.
  bool alone = false;
};

RaidGeometry plain_geometry(RaidLevel level, uint64_t stripe, RaidLayout layout = RaidLayout::LeftSymmetric) {
  RaidGeometry g;
  g.level = level;
  g.stripeSize = stripe;
  g.layout = layout;
  g.copies = 2;
  return g;
}

// Signature length at the start of a sector (0: none); ftyp needs 12 bytes.
size_t signature_length(const uint8_t* p, size_t avail) {
  // The length is checked first, so a signature is not compared past the bytes available.
  auto is = [&](std::initializer_list<uint8_t> sig) {
    return avail >= sig.size() && std::equal(sig.begin(), sig.end(), p);
  };
  if (is({0xFF, 0xD8, 0xFF})) return 3;
  if (is({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A})) return 6;
  if (is({'%', 'P', 'D', 'F', '-'})) return 5;
  if (is({0x50, 0x4B, 0x03, 0x04})) return 4;
  if (is({'G', 'I', 'F', '8', '9', 'a'}) || is({'G', 'I', 'F', '8', '7', 'a'})) return 6;
  if (is({'F', 'I', 'L', 'E', '0'})) return 5;
  if (is({'I', 'N', 'D', 'X', '('})) return 5;
  if (is({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return 8;
  if (is({0x7F, 0x45, 0x4C, 0x46})) return 4;
  if (is({'R', 'a', 'r', '!', 0x1A, 0x07})) return 6;
  // The four bytes before "ftyp" hold a box size that varies, so they are not tested. Returning 12
  // makes the mirror comparison in signature_hits cover them and the brand too.
  if (avail >= 12 && std::memcmp(p + 4, "ftyp", 4) == 0) return 12;
  return 0;
}

// Groups members by array UUID and takes level, chunk and layout from the group's most recent
// superblock. Each usable group yields a suggestion even when it cannot be assembled; its evidence
// then says why.
void md_suggestions(const std::vector<BlockSourcePtr>& members, const std::vector<RaidMemberInfo>& info,
                    std::vector<RaidSuggestion>& out) {
  std::vector<std::string> uuids;
  for (const auto& m : info) {
    if (m.mdadm) uuids.push_back(m.mdadm->arrayUuid);
  }
  std::sort(uuids.begin(), uuids.end());
  uuids.erase(std::unique(uuids.begin(), uuids.end()), uuids.end());
  for (const auto& uuid : uuids) {
    std::vector<size_t> group;
    for (size_t i = 0; i < info.size(); ++i) {
      if (info[i].mdadm && info[i].mdadm->arrayUuid == uuid) group.push_back(i);
    }
    size_t ref = group[0];
    for (size_t i : group) {
      if (info[i].mdadm->events >= info[ref].mdadm->events) ref = i;  // ties: the later member
    }
    const MdSuperblock& r = *info[ref].mdadm;
    // raidDisks comes from the disk and sizes the vectors below, so it is bounded before use.
    if (!r.level || r.raidDisks < 1 || r.raidDisks > kMaxRaidMembers) continue;

    RaidSuggestion s;
    s.method = "mdadm";
    s.members.assign(r.raidDisks, std::nullopt);
    std::vector<uint64_t> offsets(r.raidDisks, 0);
    std::vector<std::optional<uint64_t>> limits(r.raidDisks);
    std::vector<std::string> stale;
    // A member whose superblock missed updates the others saw (it dropped out of the array)
    // holds old data: it must neither take a role from a current member nor fill a role.
    for (size_t i : group) {
      const MdSuperblock& sb = *info[i].mdadm;
      // A difference of one is tolerated: with a reference at 120, a member at 119 still counts
      // and one at 118 is stale. The subtraction cannot wrap.
      if (r.events - sb.events > 1) {  // the reference has the highest count
        stale.push_back(fmt::format("mdadm_stale_member:{}", i));
        continue;
      }
      if (!sb.role || *sb.role >= r.raidDisks) continue;
      auto& holder = s.members[*sb.role];
      // When two members claim one role, the higher event count takes it and a tie stays with the
      // earlier member. Offset and limit are replaced together with the holder so that they
      // describe the same disk.
      if (holder && info[*holder].mdadm->events >= sb.events) continue;
      holder = i;
      offsets[*sb.role] = sb.dataOffset;
      limits[*sb.role] = sb.dataSize;
    }
    RaidGeometry& g = s.config;
    g.level = *r.level;
    // Arrays without striping may state a chunk of 0, so the stripe size has a floor of 4 KiB.
    g.stripeSize = r.chunkBytes > 4096 ? r.chunkBytes : 4096;
    g.layout = r.layout.value_or(RaidLayout::LeftSymmetric);
    g.copies = 2;
    g.offsets = offsets;
    // Linear members may hold different amounts: each keeps its own size.
    if (g.level != RaidLevel::Jbod) {
      for (size_t i : group) {
        const auto& ds = info[i].mdadm->dataSize;
        // The smallest size stated in the group applies to the whole array; superblocks without a
        // size do not count.
        if (ds) g.memberSize = g.memberSize ? std::min(*g.memberSize, *ds) : *ds;
      }
    }
    s.evidence.push_back("mdadm_superblock:" + r.version);
    bool assemble = true;
    if (g.level == RaidLevel::Raid5 && !r.layout) {
      // RAID 5 is still assembled here, with the left-symmetric fallback chosen above, while RAID
      // 6 without a known layout is only reported.
      s.evidence.push_back("mdadm_layout_unsupported");
    } else if (g.level == RaidLevel::Raid6 && !r.layout) {
      s.evidence.push_back("mdadm_layout_unsupported");
      assemble = false;
    } else if (g.level == RaidLevel::Raid10) {
      // The low byte counts near copies and the next one far copies. 0x102 means two near and one
      // far, which is supported; 0x202 has two far copies and is refused, as is a layout with bit
      // 16 set.
      const uint32_t near = r.rawLayout & 0xFF;
      if ((r.rawLayout & 0x1FF00) == 0x100 && near >= 2) {
        g.copies = near;
      } else {
        s.evidence.push_back("mdadm_layout_unsupported");
        assemble = false;
      }
    }
    s.evidence.insert(s.evidence.end(), r.warnings.begin(), r.warnings.end());
    s.evidence.insert(s.evidence.end(), stale.begin(), stale.end());
    if (assemble) {
      auto raid = assemble_raid_candidate(members, s.members, g,
                                          g.level == RaidLevel::Jbod ? limits : std::vector<std::optional<uint64_t>>{});
      if (!raid) {
        s.evidence.push_back("mdadm_members_insufficient");
      } else {
        CandidateScore cs = score_raid_candidate(*raid);
        s.score = cs.score + kMdBonus;
        s.evidence.insert(s.evidence.end(), cs.evidence.begin(), cs.evidence.end());
        s.filesystem = cs.filesystem;
      }
    }
    out.push_back(std::move(s));
  }
}

// How many sampled rows hold data, and how many of those XOR to zero across the members, as
// every row of a RAID 5 set does.
struct ParityConsistency {
  uint32_t samples = 0;
  uint32_t consistent = 0;
  // Half is enough, so 3 of 6 rows pass and 2 of 6 do not. With no samples there is nothing
  // against parity, and the answer is true.
  bool plausible() const { return samples == 0 || 2 * consistent >= samples; }
};

// Samples rows at equal offsets in all members. A row that XORs to zero fits RAID 5, and its
// parity block is guessed from the zero counts: XOR of several data blocks tends to fill in the
// zero bytes that each of them has.
std::vector<ParityObservation> parity_observations(const std::vector<BlockSourcePtr>& members, uint64_t smallest,
                                                   ParityConsistency& consistency) {
  std::vector<ParityObservation> out;
  if (smallest < kParitySampleBlock) return out;
  std::vector<uint64_t> offsets;
  for (uint64_t k = 0; k < 256; ++k) offsets.push_back(k * 262144);
  // The first grid covers the first 64 MiB in steps of 256 KiB; this one spreads 256 points over
  // the whole smallest member, rounded down to 4 KiB. Small members make the grids overlap, hence
  // the sort and unique below.
  for (uint64_t k = 0; k < 256; ++k) offsets.push_back((smallest / 256) * k / 4096 * 4096);
  std::erase_if(offsets, [&](uint64_t o) { return o + kParitySampleBlock > smallest; });
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  const size_t n = members.size();
  std::vector<std::vector<uint8_t>> blocks(n, std::vector<uint8_t>(kParitySampleBlock));
  for (uint64_t o : offsets) {
    bool ok = true;
    for (size_t m = 0; m < n && ok; ++m) ok = read_exact_at(*members[m], o, blocks[m]).has_value();
    if (!ok) continue;
    bool xor_zero = true;
    for (size_t b = 0; b < kParitySampleBlock && xor_zero; ++b) {
      uint8_t x = 0;
      for (size_t m = 0; m < n; ++m) x ^= blocks[m][b];
      xor_zero = x == 0;
    }
    const bool has_data = std::any_of(blocks.begin(), blocks.end(), [](const std::vector<uint8_t>& blk) {
      return std::any_of(blk.begin(), blk.end(), [](uint8_t v) { return v != 0; });
    });
    // Rows of zeros XOR to zero on any set of disks and would make every set look like RAID 5, so
    // they are not counted.
    if (has_data) {
      ++consistency.samples;
      if (xor_zero) ++consistency.consistent;
    }
    if (!xor_zero) continue;
    std::vector<std::pair<size_t, size_t>> zeros;
    bool any_zero_block = false;
    for (size_t m = 0; m < n; ++m) {
      const size_t z = static_cast<size_t>(std::count(blocks[m].begin(), blocks[m].end(), uint8_t{0}));
      any_zero_block = any_zero_block || z == kParitySampleBlock;
      zeros.emplace_back(z, m);
    }
    // With a zero block in the row, parity can equal a data block, as it does with three members,
    // and the zero counts no longer tell them apart.
    if (any_zero_block) continue;
    std::sort(zeros.begin(), zeros.end());
    // The lowest count must be under half of the second, and the second at least 64. Counts of 30,
    // 100 and 120 name the first member; 60, 100 and 120 name none. Reading zeros[1] relies on the
    // caller passing three or more members.
    if (zeros[1].first > 63 && 2 * zeros[0].first < zeros[1].first) out.push_back({o, zeros[0].second});
  }
  return out;
}

std::vector<SignatureHit> signature_hits(const std::vector<BlockSourcePtr>& members, uint64_t smallest,
                                         const CancelFlag& cancel) {
  std::vector<SignatureHit> hits;
  const uint64_t limit = std::min(smallest, kSignatureScanLimit);
  const auto began = Clock::now();
  std::vector<uint8_t> block(kSignatureScanBlock);
  std::vector<uint8_t> sector(512);
  for (size_t m = 0; m < members.size(); ++m) {
    for (uint64_t at = 0; at < limit; at += kSignatureScanBlock) {
      if (cancel.is_cancelled() || Clock::now() - began >= kSignatureScanTime || hits.size() > kMaxSignatureHits) {
        return hits;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kSignatureScanBlock, limit - at));
      if (!read_exact_at(*members[m], at, std::span(block.data(), n))) continue;
      for (size_t s = 0; s < n; s += 512) {
        const size_t sig = signature_length(block.data() + s, n - s);
        if (sig == 0) continue;
        bool mirrored = false, all_read = true;
        std::array<uint8_t, 12> others{};  // the XOR of the other members' signature bytes
        for (size_t o = 0; o < members.size() && !mirrored; ++o) {
          if (o == m) continue;
          const bool read = read_exact_at(*members[o], at + s, sector).has_value();
          mirrored = read && std::memcmp(sector.data(), block.data() + s, sig) == 0;
          all_read = all_read && read;
          for (size_t b = 0; b < sig; ++b) others[b] ^= sector[b];
        }
        const bool alone = all_read && std::all_of(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(sig),
                                                   [](uint8_t v) { return v == 0; });
        if (!mirrored) hits.push_back({m, at + s, alone});
      }
    }
  }
  return hits;
}

// What a degraded layout earns from file starts avoiding the chunks it calls parity. Were
// there no parity, the chunks holding file starts would meet its parity places by chance:
// each present member holds parity in one row of every width, so a chunk does with chance
// 1 / width. Fewer meetings than chance can give (three standard deviations below the
// expected count) are evidence of parity just there, up to 40 points when none meet at all;
// a whole set, whose starts meet them by chance, earns nothing but by a chance of about one
// in a thousand, and then little. Chunks are counted once however many starts they hold, so
// that a run of records in one chunk weighs as one observation: `seen` chunks hold starts,
// `on_parity` of them where the layout puts parity.
uint32_t parity_avoidance_points(uint64_t chunks_seen, uint64_t chunks_on_parity, size_t width) {
  const auto seen = static_cast<double>(chunks_seen), on_parity = static_cast<double>(chunks_on_parity);
  const double chance = 1.0 / static_cast<double>(width);
  const double expected = seen * chance;
  const double bound = expected - 3.0 * std::sqrt(seen * chance * (1.0 - chance));
  if (expected <= 0 || on_parity >= bound) return 0;
  return static_cast<uint32_t>(40.0 * (bound - on_parity) / expected);
}

}  // namespace

// positions[i] is the index of the member in array slot i. An empty or out-of-range entry becomes
// a null source, meaning a missing member, and a geometry that cannot be assembled gives nullptr.
std::unique_ptr<RaidSource> assemble_raid_candidate(const std::vector<BlockSourcePtr>& members,
                                                    const std::vector<std::optional<uint64_t>>& positions,
                                                    const RaidGeometry& geometry,
                                                    std::vector<std::optional<uint64_t>> member_limits) {
  std::vector<BlockSourcePtr> chosen;
  chosen.reserve(positions.size());
  for (const auto& p : positions) chosen.push_back(p && *p < members.size() ? members[*p] : nullptr);
  auto raid = assemble_raid(std::move(chosen), geometry, std::move(member_limits));
  if (!raid) return nullptr;
  return std::move(*raid);
}

// The result has n! orders: three members give six, from 0,1,2 to 2,1,0. The order given comes
// first, so it is tried first and wins ties.
std::vector<std::vector<size_t>> permute_member_orders(size_t n) {
  std::vector<std::vector<size_t>> out;
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Heap's algorithm swaps its way through every order; sorting gives the listed order.
  std::vector<size_t> c(n, 0);
  out.push_back(order);
  for (size_t i = 1; i < n;) {
    if (c[i] < i) {
      std::swap(order[i % 2 == 0 ? 0 : c[i]], order[i]);
      out.push_back(order);
      ++c[i];
      i = 1;
    } else {
      c[i] = 0;
      ++i;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

RaidDetection detect_raid_layout(const std::vector<BlockSourcePtr>& members, const RaidDetectOptions& options,
                                 const CancelFlag& cancel) {
  const auto began = Clock::now();
  RaidDetection result;
  const size_t n = members.size();
  uint64_t smallest = n ? UINT64_MAX : 0;
  for (size_t i = 0; i < n; ++i) {
    RaidMemberInfo m;
    m.index = i;
    m.size = members[i]->len();
    m.mdadm = read_mdadm_superblock(*members[i]);
    m.startSignature = detect_start_signature(*members[i]);
    smallest = std::min(smallest, m.size);
    result.members.push_back(std::move(m));
  }
  md_suggestions(members, result.members, result.suggestions);

  std::vector<ParityObservation> observations;
  std::vector<SignatureHit> hits;
  ParityConsistency consistency;
  // Layouts that lost a member are tried when there is room for one more in the orders.
  const bool try_degraded = n >= 2 && n + 1 <= options.max_permuted_members;
  if (n >= 3) observations = parity_observations(members, smallest, consistency);
  if (n >= 3 || try_degraded) hits = signature_hits(members, smallest, cancel);

  std::vector<std::vector<size_t>> orders;
  if (n <= options.max_permuted_members) {
    orders = permute_member_orders(n);
  } else {
    std::vector<size_t> given(n);
    std::iota(given.begin(), given.end(), 0);
    orders.push_back(given);
    result.truncated = true;
  }

  // Each candidate with the member positions it is tried with: every order of the members
  // given, and for a RAID 5 that lost one member, every order with the gap in every place.
  struct Candidate {
    RaidGeometry geometry;
    const std::vector<std::vector<std::optional<uint64_t>>>* positions;
  };
  std::vector<std::vector<std::optional<uint64_t>>> whole, degraded;
  for (const auto& order : orders) whole.emplace_back(order.begin(), order.end());
  if (try_degraded) {
    for (const auto& order : orders) {
      for (size_t gap = 0; gap <= n; ++gap) {
        std::vector<std::optional<uint64_t>> p(order.begin(), order.end());
        p.insert(p.begin() + static_cast<std::ptrdiff_t>(gap), std::nullopt);
        degraded.push_back(std::move(p));
      }
    }
  }
  std::vector<Candidate> candidates;
  if (n >= 2) {
    for (uint64_t kib : kStripesKib) candidates.push_back({plain_geometry(RaidLevel::Raid0, kib * 1024), &whole});
    if (n >= 3) {
      for (uint64_t kib : kStripesKib) {
        for (RaidLayout layout : kLayouts) {
          candidates.push_back({plain_geometry(RaidLevel::Raid5, kib * 1024, layout), &whole});
        }
      }
    }
    candidates.push_back({plain_geometry(RaidLevel::Jbod, 65536), &whole});
    // Last, so that a set that is whole keeps its layout on equal evidence.
    if (!degraded.empty()) {
      for (uint64_t kib : kStripesKib) {
        for (RaidLayout layout : kLayouts) {
          candidates.push_back({plain_geometry(RaidLevel::Raid5, kib * 1024, layout), &degraded});
        }
      }
    }
  }

  bool stop = false;
  for (const auto& [geo, candidate_positions] : candidates) {
    if (stop) break;
    for (const auto& positions : *candidate_positions) {
      if (cancel.is_cancelled()) {
        result.cancelled = true;
        stop = true;
        break;
      }
      if (Clock::now() - began > options.time_budget || result.tried >= options.max_tries) {
        result.truncated = true;
        stop = true;
        break;
      }
      auto raid = assemble_raid_candidate(members, positions, geo);
      ++result.tried;
      if (!raid || !detect_start_signature(*raid)) continue;
      CandidateScore cs = score_raid_candidate(*raid);
      if (cs.score < kMinScanScore) continue;
      RaidSuggestion s;
      s.config = geo;
      s.members = positions;
      s.method = "scan";
      s.filesystem = cs.filesystem;
      s.score = cs.score;
      s.evidence = cs.evidence;
      if (positions.size() != n) {
        // A member is missing, so no row can be checked against its parity. What can be
        // checked is that no file starts where this layout puts parity, unless the other
        // members' bytes under it XOR to zero (parity over them copies the lost member's
        // data): each one that does takes its share of 40 points, at least one. And where
        // file starts avoid those places beyond what chance allows, parity is there: only
        // then does the missing member earn points, so that on equal file-system evidence a
        // set read whole keeps its layout unless its members show parity.
        if (!hits.empty()) {
          const size_t width = positions.size();
          const bool left = geo.layout == RaidLayout::LeftSymmetric || geo.layout == RaidLayout::LeftAsymmetric;
          uint64_t off_parity = 0;
          // The chunks holding file starts that are no copies, and those of them where this
          // layout puts parity. The hits come member by member, each member's in the order of
          // their offsets, so a chunk's starts are next to each other.
          uint64_t chunks = 0, parity_chunks = 0;
          std::optional<std::pair<size_t, uint64_t>> last_chunk;
          for (const auto& h : hits) {
            const uint64_t row = h.offset / geo.stripeSize;
            const size_t p = left ? width - 1 - static_cast<size_t>(row % width) : static_cast<size_t>(row % width);
            const bool on_parity = positions[p] == h.member;
            off_parity += on_parity && !h.alone ? 0u : 1u;
            if (h.alone || last_chunk == std::pair(h.member, row)) continue;
            last_chunk = std::pair(h.member, row);
            ++chunks;
            parity_chunks += on_parity ? 1u : 0u;
          }
          // Rounded up: a file start on parity is never free.
          const auto penalty = static_cast<uint32_t>((40 * (hits.size() - off_parity) + hits.size() - 1) / hits.size());
          s.score = s.score > penalty ? s.score - penalty : 0;
          s.score += parity_avoidance_points(chunks, parity_chunks, width);
          s.evidence.push_back(fmt::format("data_chunks_not_parity:{}/{}", off_parity, hits.size()));
          if (s.score < kMinScanScore) continue;
        }
      } else if (geo.level == RaidLevel::Raid5 && !consistency.plausible()) {
        // Members whose rows do not XOR to zero hold no parity: the rotation bonuses would
        // only lift a RAID 5 reading of a striped or linear set above its true layout.
        s.evidence.push_back(fmt::format("parity_inconsistent:{}/{}", consistency.consistent, consistency.samples));
      } else if (geo.level == RaidLevel::Raid5) {
        const bool left = geo.layout == RaidLayout::LeftSymmetric || geo.layout == RaidLayout::LeftAsymmetric;
        auto parity_member = [&](uint64_t offset) {
          const uint64_t row = offset / geo.stripeSize;
          const size_t p = left ? n - 1 - static_cast<size_t>(row % n) : static_cast<size_t>(row % n);
          return *positions[p];
        };
        if (!observations.empty()) {
          uint32_t matches = 0;
          for (const auto& o : observations) matches += parity_member(o.offset) == o.member ? 1u : 0u;
          s.score += 3 * matches;
          s.evidence.push_back(fmt::format("parity_rotation:{}/{}", matches, observations.size()));
        }
        if (!hits.empty()) {
          uint64_t count = 0;
          for (const auto& h : hits) count += parity_member(h.offset) != h.member ? 1u : 0u;
          s.score += static_cast<uint32_t>(40 * count / hits.size());
          s.evidence.push_back(fmt::format("data_chunks_not_parity:{}/{}", count, hits.size()));
        }
      }
      result.suggestions.push_back(std::move(s));
    }
  }

  if (n >= 2 && !result.cancelled) {
    const uint64_t step = smallest / 32;
    uint32_t matches = 0;
    bool nonzero = false;
    std::vector<uint8_t> first(512), other(512);
    for (uint64_t i = 0; i < 32; ++i) {
      const uint64_t pos = i * step / 512 * 512;
      if (!read_exact_at(*members[0], pos, first)) continue;
      nonzero = nonzero || std::any_of(first.begin(), first.end(), [](uint8_t b) { return b != 0; });
      bool same = true;
      for (size_t m = 1; m < n && same; ++m) same = read_exact_at(*members[m], pos, other) && other == first;
      if (same) ++matches;
    }
    if (matches >= 30 && nonzero) {
      const RaidGeometry geo = plain_geometry(RaidLevel::Raid1, 65536);
      std::vector<std::optional<uint64_t>> positions;
      for (size_t i = 0; i < n; ++i) positions.push_back(i);
      if (auto raid = assemble_raid_candidate(members, positions, geo)) {
        CandidateScore cs = score_raid_candidate(*raid);
        RaidSuggestion s;
        s.config = geo;
        s.members = positions;
        s.method = "scan";
        s.filesystem = cs.filesystem;
        s.score = cs.score + kMirrorBonus;
        s.evidence.push_back(fmt::format("mirror_samples_equal:{}/32", matches));
        s.evidence.insert(s.evidence.end(), cs.evidence.begin(), cs.evidence.end());
        result.suggestions.push_back(std::move(s));
      }
    }
  }

  // Highest score first; equal scores keep the order in which they were found.
  std::vector<size_t> rank(result.suggestions.size());
  std::iota(rank.begin(), rank.end(), 0);
  std::sort(rank.begin(), rank.end(), [&](size_t a, size_t b) {
    const uint32_t sa = result.suggestions[a].score, sb = result.suggestions[b].score;
    return sa != sb ? sa > sb : a < b;
  });
  std::vector<RaidSuggestion> ranked;
  ranked.reserve(rank.size());
  for (size_t i : rank) ranked.push_back(std::move(result.suggestions[i]));
  result.suggestions = std::move(ranked);
  const size_t keep = static_cast<size_t>(std::max<uint64_t>(options.max_suggestions, 1));
  if (result.suggestions.size() > keep) result.suggestions.resize(keep);
  return result;
}

}  // namespace vl::storage
