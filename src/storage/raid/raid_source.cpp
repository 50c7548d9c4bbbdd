/*
 * Assembles members into one readable source and maps its offsets to theirs. assemble_raid checks
 * the geometry, works out usable member sizes and the total length, and read_at then cuts a
 * request into pieces that stay within one chunk or one JBOD span. A null member is a missing one;
 * its data, like that of a member whose read fails, comes from a mirror, another copy or parity
 * where the level has them. The read paths repeat few checks and count on those of assemble_raid,
 * such as a nonzero stripe size and enough members for the level.
 */
#include "storage/raid/raid_source.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "domain/text.h"
#include "storage/partition/boot_sector.h"

namespace vl::storage {

namespace {

// Powers of 2 and their logarithms in GF(2^8) modulo 0x11D, the field of RAID 6's Q. The powers
// repeat after 255 and are stored for 512 exponents, so the sum of two logarithms, at most 508,
// needs no reduction. log[0] has no meaning, and callers rule zero out.
struct GfTables {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
  GfTables() {
    uint32_t x = 1;
    for (size_t i = 0; i < 512; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      // Stops before the powers repeat, or log[1] would be overwritten with 255.
      if (i < 255) log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      // Brings the value back to 8 bits: 0x80 doubled is 0x100, which becomes 0x1D.
      if (x & 0x100) x ^= 0x11D;
    }
  }
};
const GfTables& gf() {
  // Built on first use; the language makes this initialisation run once even with several threads.
  static const GfTables tables;
  return tables;
}

DomainError invalid(const char* message) { return DomainError(ErrorKind::InvalidData, message); }
DomainError read_error(const char* message) { return DomainError(ErrorKind::SourceReadError, message); }

constexpr const char* kTooManyMissing0 = "raid_too_many_missing: RAID 0 / JBOD cannot work with a missing member";

}  // namespace

uint8_t gf_mul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  // Multiplies by adding logarithms: for 2 and 0x80 that is 1 + 7, and exp[8] is 0x1D.
  return gf().exp[gf().log[a] + gf().log[b]];
}
// Works because a^255 is 1 for nonzero values: the inverse of 2 is exp[254] = 0x8E. Zero has no
// inverse and gives 0.
uint8_t gf_inv(uint8_t a) { return a == 0 ? 0 : gf().exp[255 - gf().log[a]]; }
uint8_t gf_pow2(uint32_t exponent) { return gf().exp[exponent % 255]; }

// Needs d < n - 1. The parity moves by one member per row and returns after n rows. Symmetric
// layouts start the data right after the parity and wrap round; asymmetric ones keep member order
// and step over it.
Raid5Members raid5_members(RaidLayout layout, size_t n, uint64_t row, uint64_t d) {
  const size_t j = static_cast<size_t>(row % n);
  switch (layout) {
    // For n = 4 and row 1, parity is on member 2 and the data chunks 0, 1, 2 lie on members 3, 0,
    // 1.
    case RaidLayout::LeftSymmetric: return {n - 1 - j, static_cast<size_t>((d + n - j) % n)};
    case RaidLayout::RightSymmetric: return {j, static_cast<size_t>((d + j + 1) % n)};
    case RaidLayout::LeftAsymmetric: {
      const size_t p = n - 1 - j;
      // For the same n and row, the data lies on members 0, 1, 3.
      return {p, static_cast<size_t>(d < p ? d : d + 1)};
    }
    case RaidLayout::RightAsymmetric: {
      const size_t p = j;
      return {p, static_cast<size_t>(d < p ? d : d + 1)};
    }
  }
  return {n - 1 - j, static_cast<size_t>((d + n - j) % n)};
}

Raid6Members raid_parity_member(RaidLayout layout, size_t n, uint64_t row, uint64_t d) {
  const size_t j = static_cast<size_t>(row % n);
  const bool left = layout == RaidLayout::LeftSymmetric || layout == RaidLayout::LeftAsymmetric;
  const size_t p = left ? n - 1 - j : j;
  if (layout == RaidLayout::LeftSymmetric || layout == RaidLayout::RightSymmetric) {
    // Q follows P, and the data follows Q, wrapping round: with n = 5 and P on 3, Q is on 4 and
    // the data on 0, 1, 2.
    return {p, (p + 1) % n, static_cast<size_t>((p + 2 + d) % n)};
  }
  // With P on the last member Q wraps to the first, so the data fills the members between them.
  // Otherwise data steps over both: with n = 5 and P on 1, it lies on 0, 3, 4.
  if (p == n - 1) return {p, 0, static_cast<size_t>(d + 1)};
  return {p, p + 1, static_cast<size_t>(d < p ? d : d + 2)};
}

// The order of members is their order in the set. Missing members are refused here as far as the
// level alone can tell; what else cannot be rebuilt shows up when it is read.
Result<std::unique_ptr<RaidSource>> assemble_raid(std::vector<BlockSourcePtr> members, RaidGeometry g,
                                                  std::vector<std::optional<uint64_t>> member_limits) {
  const size_t n = members.size();
  if (n < 1 || n > kMaxRaidMembers) return fail(invalid("raid: member count must be 1..=32"));
  if (g.offsets.size() > n) return fail(invalid("raid: more offsets than members"));
  const size_t missing = static_cast<size_t>(std::count(members.begin(), members.end(), nullptr));
  // RAID 1 and JBOD do not divide by the stripe size while reading, so they accept any value.
  bool stripe_check = true;
  switch (g.level) {
    case RaidLevel::Raid0:
      if (n < 2) return fail(invalid("raid_too_few_members: RAID 0 needs at least 2 members"));
      if (missing > 0) return fail(invalid(kTooManyMissing0));
      break;
    case RaidLevel::Raid1:
      if (missing == n) return fail(invalid("raid_too_many_missing: no RAID 1 member present"));
      stripe_check = false;
      break;
    case RaidLevel::Raid5:
      if (n < 3) return fail(invalid("raid_too_few_members: RAID 5 needs at least 3 members"));
      if (missing >= 2) return fail(invalid("raid_too_many_missing: RAID 5 can rebuild at most one missing member"));
      break;
    case RaidLevel::Raid6:
      if (n < 4) return fail(invalid("raid_too_few_members: RAID 6 needs at least 4 members"));
      if (missing >= 3) return fail(invalid("raid_too_many_missing: RAID 6 can rebuild at most two missing members"));
      break;
    case RaidLevel::Raid10:
      // Also keeps the division by copies further down from dividing by zero.
      if (g.copies < 2 || n < g.copies) {
        return fail(invalid("raid_too_few_members: RAID 10 needs at least as many members as copies (2 or more)"));
      }
      // Which chunks survive depends on where their copies lie, so a set with some members gone is
      // accepted and a lost chunk fails when it is read.
      if (missing == n) return fail(invalid("raid_too_many_missing: no RAID 10 member present"));
      break;
    case RaidLevel::Jbod:
      if (missing > 0) return fail(invalid(kTooManyMissing0));
      stripe_check = false;
      break;
  }
  if (stripe_check && (!is_pow2(g.stripeSize) || g.stripeSize < kMinRaidStripe ||
                       g.stripeSize > kMaxRaidStripe)) {
    return fail(invalid("raid_bad_stripe: stripe size must be a power of two between 4 KiB and 4 MiB"));
  }

  std::unique_ptr<RaidSource> raid(new RaidSource());
  raid->member_sizes_.assign(n, 0);
  std::optional<uint64_t> smallest;
  for (size_t i = 0; i < n; ++i) {
    if (!members[i]) continue;
    // The offset list may be shorter than the member list; the rest start at 0.
    const uint64_t start = i < g.offsets.size() ? g.offsets[i] : 0;
    const uint64_t len = members[i]->len();
    if (start > len) return fail(invalid("raid: member offset beyond member size"));
    uint64_t usable = len - start;
    // Both limits can shrink the usable size but not extend it beyond the member.
    if (g.memberSize) usable = std::min(usable, *g.memberSize);
    if (i < member_limits.size() && member_limits[i]) usable = std::min(usable, *member_limits[i]);
    raid->member_sizes_[i] = usable;
    smallest = smallest ? std::min(*smallest, usable) : usable;
  }
  const uint64_t s = smallest.value_or(0);
  for (size_t i = 0; i < n; ++i) {
    // A missing member is taken to be as large as the smallest present one, which does not change
    // the length.
    if (!members[i]) raid->member_sizes_[i] = s;
  }

  const uint64_t c = g.stripeSize;
  // Counts whole chunks in the smallest member; what is left over stays unused. Four RAID 5
  // members of 1,000,000 bytes with 64 KiB chunks have 15 rows, so the set holds 3 * 15 * 65536 =
  // 2,949,120 bytes.
  const uint64_t k = c == 0 ? 0 : s / c;
  uint64_t len = 0;
  bool overflow = false;
  auto mul3 = [&](uint64_t a, uint64_t b, uint64_t d) {
    uint64_t t = 0;
    // Once set, overflow stays set, and it is tested once after the switch.
    overflow = overflow || __builtin_mul_overflow(a, b, &t) || __builtin_mul_overflow(t, d, &t);
    return t;
  };
  switch (g.level) {
    case RaidLevel::Raid0: len = mul3(n, c, k); break;
    case RaidLevel::Raid5: len = mul3(n - 1, c, k); break;
    case RaidLevel::Raid6: len = mul3(n - 2, c, k); break;
    case RaidLevel::Raid1: len = s; break;
    case RaidLevel::Raid10: {
      uint64_t slots;
      overflow = __builtin_mul_overflow(static_cast<uint64_t>(n), k, &slots);
      // Chunks are laid out over all members before dividing by the copies: 3 members with 5
      // chunks have 15 places, enough for 7 chunks in 2 copies.
      if (!overflow) overflow = __builtin_mul_overflow(slots / g.copies, c, &len);
      break;
    }
    case RaidLevel::Jbod:
      for (uint64_t size : raid->member_sizes_) {
        // Stored before the size is added, so each entry is the offset where its member begins;
        // read_at searches this list.
        raid->span_starts_.push_back(len);
        overflow = overflow || __builtin_add_overflow(len, size, &len);
      }
      break;
  }
  if (overflow) return fail(invalid("raid: size overflow"));

  uint32_t sector = 0;
  for (const auto& m : members) {
    if (m) sector = std::max(sector, m->sector_size());
  }
  raid->sector_size_ = sector == 0 ? 512 : sector;

  uint64_t hash = kFnv1a64Offset;
  for (const auto& m : members) {
    const std::string text = m ? m->description() : std::string("-");
    hash = fnv1a64(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), hash);
    // Marks the border between members, so that moving text from one description to the next
    // changes the hash. Since the hash is carried on, member order counts as well.
    hash ^= 0xFF;
  }
  std::string description =
      fmt::format("raid:{}:{}:{:016x}", raid_level_text(g.level), g.stripeSize, hash);
  for (char& ch : description) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  raid->description_ = std::move(description);
  raid->len_ = len;
  // Moved last, because the length, the sector size and the description above still need both
  // values.
  raid->geometry_ = std::move(g);
  raid->members_ = std::move(members);
  return raid;
}

Status RaidSource::read_member(size_t i, uint64_t member_offset, std::span<uint8_t> buf) const {
  // A missing member is reported as a read error, which lets the rebuild and the copies treat it
  // like an unreadable one.
  if (!members_[i]) return fail(read_error("raid: member missing"));
  const uint64_t start = i < geometry_.offsets.size() ? geometry_.offsets[i] : 0;
  if (start > std::numeric_limits<uint64_t>::max() - member_offset) {
    return fail(read_error("offset overflow"));
  }
  return read_exact_at(*members_[i], start + member_offset, buf);
}

Status RaidSource::read_raid5_piece(size_t data_member, uint64_t member_offset, std::span<uint8_t> piece) const {
  // A member that is present but fails to read falls through to the rebuild, so single bad places
  // are bridged too.
  if (members_[data_member] && read_member(data_member, member_offset, piece)) return {};
  // The failed read may have left bytes in the piece, which would spoil the XOR.
  std::fill(piece.begin(), piece.end(), uint8_t{0});
  std::vector<uint8_t> temp(piece.size());
  for (size_t m = 0; m < members_.size(); ++m) {
    if (m == data_member) continue;
    std::fill(temp.begin(), temp.end(), uint8_t{0});
    if (!read_member(m, member_offset, temp)) {
      return fail(read_error("raid_degraded_unreadable: cannot rebuild from parity"));
    }
    // Parity is the XOR of the data, so the XOR of all other members gives the lost one: 5 and 3
    // have parity 6, and 6 ^ 3 is 5. Any second failure in the row ends the rebuild.
    for (size_t b = 0; b < piece.size(); ++b) piece[b] ^= temp[b];
  }
  return {};
}

Status RaidSource::read_raid6_piece(uint64_t row, uint64_t d, uint64_t member_offset, std::span<uint8_t> piece) const {
  const size_t n = members_.size();
  const Raid6Members pm = raid_parity_member(geometry_.layout, n, row, d);
  const size_t target = pm.data;
  if (members_[target] && read_member(target, member_offset, piece)) return {};
  const DomainError unrecoverable = read_error("raid_degraded_unreadable: cannot rebuild from P/Q parity");

  // Syndrome slots in the order md computes Q: from the member after Q, cyclically.
  std::vector<uint32_t> slot(n, 0);
  uint32_t next_slot = 0;
  // With n = 5, P on 3 and Q on 4, members 0, 1, 2 get slots 0, 1, 2. The slots are the exponents
  // in Q, so a different order would give wrong bytes without an error.
  for (size_t step = 1; step <= n; ++step) {
    const size_t m = (pm.q + step) % n;
    if (m == pm.p || m == pm.q) continue;
    slot[m] = next_slot++;
  }
  std::vector<std::vector<uint8_t>> bufs(n);
  for (size_t m = 0; m < n; ++m) {
    // The target is not read again; its buffer stays empty and so puts it among the lost ones
    // below. Failed reads are marked in the same way.
    if (m == target || !members_[m]) continue;
    std::vector<uint8_t> b(piece.size(), 0);
    if (read_member(m, member_offset, b)) bufs[m] = std::move(b);
  }
  std::vector<size_t> lost;
  std::vector<uint8_t> pp(piece.size(), 0), qp(piece.size(), 0);
  for (size_t m = 0; m < n; ++m) {
    if (m == pm.p || m == pm.q) continue;
    if (bufs[m].empty() && !piece.empty()) {
      lost.push_back(m);
      continue;
    }
    const uint8_t coef = gf_pow2(slot[m]);
    // Sums what the surviving data contributes to P and Q, so that XOR with the stored parity
    // leaves the share of the lost members.
    for (size_t b = 0; b < piece.size(); ++b) {
      pp[b] ^= bufs[m][b];
      qp[b] ^= gf_mul(coef, bufs[m][b]);
    }
  }
  if (piece.empty()) return {};
  const bool have_p = !bufs[pm.p].empty();
  const bool have_q = !bufs[pm.q].empty();
  if (lost.size() == 1) {
    // The one lost member is the target here. P is preferred, as it needs no multiplication; Q
    // serves when P is gone as well.
    if (have_p) {
      for (size_t b = 0; b < piece.size(); ++b) piece[b] = pp[b] ^ bufs[pm.p][b];
      return {};
    }
    if (have_q) {
      const uint8_t inv = gf_inv(gf_pow2(slot[target]));
      for (size_t b = 0; b < piece.size(); ++b) piece[b] = gf_mul(bufs[pm.q][b] ^ qp[b], inv);
      return {};
    }
    return fail(unrecoverable);
  }
  if (lost.size() == 2 && have_p && have_q) {
    const size_t other = lost[0] == target ? lost[1] : lost[0];
    const uint8_t go = gf_pow2(slot[other]);
    // Slots differ and stay far below 255, so the two powers differ and their XOR has an inverse.
    const uint8_t inv = gf_inv(gf_pow2(slot[target]) ^ go);
    for (size_t b = 0; b < piece.size(); ++b) {
      const uint8_t pd = bufs[pm.p][b] ^ pp[b];
      const uint8_t qd = bufs[pm.q][b] ^ qp[b];
      // pd is T ^ O and qd is gt * T ^ go * O, for target T and other member O. Multiplying pd by
      // go and adding qd cancels O and leaves (gt ^ go) * T, which the inverse turns into T.
      piece[b] = gf_mul(static_cast<uint8_t>(gf_mul(go, pd) ^ qd), inv);
    }
    return {};
  }
  return fail(unrecoverable);
}

// The piece must not cross a chunk border, since one member and one row are worked out for all of
// it.
Status RaidSource::read_striped_piece(uint64_t u, std::span<uint8_t> piece) const {
  const uint64_t c = geometry_.stripeSize;
  const size_t n = members_.size();
  const uint64_t q = u / c;
  const uint64_t h = u % c;
  switch (geometry_.level) {
    case RaidLevel::Raid0:
      // With 3 members and 64 KiB chunks, offset 300000 is chunk 4, byte 37856: member 1, row 1,
      // member offset 103392.
      return read_member(static_cast<size_t>(q % n), (q / n) * c + h, piece);
    case RaidLevel::Raid5: {
      const uint64_t d = q % (n - 1), r = q / (n - 1);
      return read_raid5_piece(raid5_members(geometry_.layout, n, r, d).data, r * c + h, piece);
    }
    case RaidLevel::Raid6: {
      const uint64_t d = q % (n - 2), r = q / (n - 2);
      return read_raid6_piece(r, d, r * c + h, piece);
    }
    case RaidLevel::Raid10: {
      std::optional<DomainError> last;
      for (uint32_t l = 0; l < geometry_.copies; ++l) {
        // Copies take neighbouring places, counted across the members row by row. With 3 members
        // and 2 copies, chunk 1 has places 2 and 3: member 2 in row 0 and member 0 in row 1.
        const uint64_t z = q * geometry_.copies + l;
        const size_t m = static_cast<size_t>(z % n);
        if (!members_[m]) continue;
        auto st = read_member(m, (z / n) * c + h, piece);
        if (st) return {};
        last = st.error();
      }
      // A real read error says more than the general message, which is kept for chunks with no
      // present member.
      if (last) return fail(*last);
      return fail(read_error("raid_degraded_unreadable: every copy of this RAID 10 chunk is missing"));
    }
    default:
      return fail(read_error("raid: offset beyond span"));
  }
}

Result<size_t> RaidSource::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  // At or past the end the result is zero bytes and not an error; a request across the end is cut
  // short.
  if (offset >= len_) return size_t{0};
  const size_t total = static_cast<size_t>(std::min<uint64_t>(buf.size(), len_ - offset));
  size_t done = 0;
  switch (geometry_.level) {
    case RaidLevel::Raid1: {
      std::optional<DomainError> last;
      for (size_t m = 0; m < members_.size(); ++m) {
        if (!members_[m]) continue;
        // Each mirror is asked for the whole request, so a success overwrites whatever a failed
        // one left in the buffer.
        auto st = read_member(m, offset, buf.first(total));
        if (st) return total;
        last = st.error();
      }
      return fail(last.value_or(read_error("raid: no readable mirror")));
    }
    case RaidLevel::Jbod:
      while (done < total) {
        const uint64_t u = offset + done;
        // Finds the last span starting at or before u. With sizes 100, 0 and 50 the starts are 0,
        // 100, 100, so offset 100 goes to the third member and the empty one is passed over.
        auto it = std::upper_bound(span_starts_.begin(), span_starts_.end(), u);
        const size_t m = static_cast<size_t>(it - span_starts_.begin()) - 1;
        const uint64_t rel = u - span_starts_[m];
        if (it == span_starts_.begin() || rel >= member_sizes_[m]) return fail(read_error("raid: offset beyond span"));
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(total - done, member_sizes_[m] - rel));
        VL_TRY_STATUS(read_member(m, rel, buf.subspan(done, piece)));
        done += piece;
      }
      return total;
    default:
      while (done < total) {
        const uint64_t u = offset + done;
        const uint64_t h = u % geometry_.stripeSize;
        // The first piece runs to the end of its chunk, later ones start on a border, and the last
        // may be shorter.
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(total - done, geometry_.stripeSize - h));
        VL_TRY_STATUS(read_striped_piece(u, buf.subspan(done, piece)));
        done += piece;
      }
      return total;
  }
}

}  // namespace vl::storage
