// An independent writer of RAID members, laid out as Linux md lays them out: it goes row by
// row from the data to the members (the reader under test goes the other way), and computes
// Q with a bitwise GF(2^8) multiply rather than tables.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "domain/raid_config.h"
#include "support/memory_source.h"

namespace vl::test {

// Each set bit of b xors in the current a, which doubles at every step. When doubling pushes out
// bit 7, xoring 0x1D folds it back in, so 0x80 times 2 gives 0x1D.
inline uint8_t gf_mul_slow(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
    b >>= 1;
  }
  return r;
}
// The exponent wraps at 255 because the powers of 2 repeat with that period in this field: 255
// gives 1 again, and 8 gives 0x1D.
inline uint8_t gf_pow2_slow(unsigned e) {
  uint8_t r = 1;
  for (unsigned i = 0; i < e % 255; ++i) r = gf_mul_slow(r, 2);
  return r;
}

struct GeneratedRaid {
  std::vector<std::vector<uint8_t>> members;
  std::vector<uint8_t> data;  // what the assembled set must read
};

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  // The + 1 keeps seed 0 from giving a zero state, which the xorshift steps below could never
  // leave.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

// rows: stripes (chunks per member); jbod members get sizes jbod_sizes instead.
// content: the virtual disk to lay out (cut or zero-padded to the set's size); random when empty.
inline GeneratedRaid generate_raid(RaidLevel level, RaidLayout layout, size_t n, size_t chunk, size_t rows,
                                   uint32_t copies = 2, std::vector<size_t> jbod_sizes = {},
                                   const std::vector<uint8_t>& content = {}) {
  GeneratedRaid g;
  // Shadows the function above, hence the qualified call inside. With content given, the seed
  // plays no part: 5,000 bytes laid into 8,192 are followed by 3,192 zeros.
  auto random_bytes = [&](size_t size, uint32_t seed) {
    if (content.empty()) return vl::test::random_bytes(size, seed);
    const auto kept = static_cast<std::ptrdiff_t>(std::min(size, content.size()));
    std::vector<uint8_t> b(content.begin(), content.begin() + kept);
    b.resize(size, 0);
    return b;
  };
  const bool left = layout == RaidLayout::LeftSymmetric || layout == RaidLayout::LeftAsymmetric;
  const bool symmetric = layout == RaidLayout::LeftSymmetric || layout == RaidLayout::RightSymmetric;
  auto put = [&](size_t member, size_t row, const uint8_t* src) {
    std::copy(src, src + chunk, g.members[member].begin() + static_cast<std::ptrdiff_t>(row * chunk));
  };
  switch (level) {
    case RaidLevel::Raid0:
      g.data = random_bytes(n * rows * chunk, 11);
      g.members.assign(n, std::vector<uint8_t>(rows * chunk));
      for (size_t q = 0; q < n * rows; ++q) put(q % n, q / n, &g.data[q * chunk]);
      break;
    case RaidLevel::Raid1:
      g.data = random_bytes(rows * chunk, 12);
      g.members.assign(n, g.data);
      break;
    case RaidLevel::Raid5: {
      g.data = random_bytes((n - 1) * rows * chunk, 13);
      g.members.assign(n, std::vector<uint8_t>(rows * chunk));
      for (size_t r = 0; r < rows; ++r) {
        // Left layouts start parity on the last member and step down: with n = 4, rows 0 to 4 use
        // members 3, 2, 1, 0, 3.
        const size_t pd = left ? n - 1 - r % n : r % n;
        std::vector<uint8_t> parity(chunk, 0);
        for (size_t d = 0; d < n - 1; ++d) {
          // With n = 4 and parity on member 2, symmetric puts the data on members 3, 0, 1, while
          // asymmetric uses 0, 1, 3.
          const size_t disk = symmetric ? (pd + 1 + d) % n : (d >= pd ? d + 1 : d);
          const uint8_t* src = &g.data[(r * (n - 1) + d) * chunk];
          put(disk, r, src);
          for (size_t b = 0; b < chunk; ++b) parity[b] ^= src[b];
        }
        put(pd, r, parity.data());
      }
      break;
    }
    case RaidLevel::Raid6: {
      g.data = random_bytes((n - 2) * rows * chunk, 14);
      g.members.assign(n, std::vector<uint8_t>(rows * chunk));
      for (size_t r = 0; r < rows; ++r) {
        const size_t pd = left ? n - 1 - r % n : r % n;
        size_t qd;
        std::vector<size_t> disk_of(n - 2);
        if (symmetric) {
          qd = (pd + 1) % n;
          for (size_t d = 0; d < n - 2; ++d) disk_of[d] = (pd + 2 + d) % n;
        } else if (pd == n - 1) {
          // P is on the last member, so Q wraps round to member 0 and the data fills the members
          // between them.
          qd = 0;
          for (size_t d = 0; d < n - 2; ++d) disk_of[d] = d + 1;
        } else {
          qd = pd + 1;
          // P and Q sit side by side here, so data past them shifts by two: with n = 5 and P on
          // member 1, data goes to 0, 3, 4.
          for (size_t d = 0; d < n - 2; ++d) disk_of[d] = d >= pd ? d + 2 : d;
        }
        // Data has to be in place first, because the parity loop reads it back from the members.
        for (size_t d = 0; d < n - 2; ++d) put(disk_of[d], r, &g.data[(r * (n - 2) + d) * chunk]);
        // Q runs over the data disks in the order that starts just after the Q disk.
        std::vector<uint8_t> p(chunk, 0), q(chunk, 0);
        // Advances on data disks only, so P and Q use up no power of 2. With n = 5, P on 1 and Q
        // on 2, members 3, 4, 0 get coefficients 1, 2, 4.
        unsigned slot = 0;
        for (size_t k = 1; k <= n; ++k) {
          const size_t disk = (qd + k) % n;
          if (disk == pd || disk == qd) continue;
          const uint8_t coef = gf_pow2_slow(slot++);
          for (size_t b = 0; b < chunk; ++b) {
            const uint8_t v = g.members[disk][r * chunk + b];
            p[b] ^= v;
            q[b] ^= gf_mul_slow(coef, v);
          }
        }
        put(pd, r, p.data());
        put(qd, r, q.data());
      }
      break;
    }
    case RaidLevel::Raid10: {
      // The division rounds down, so places can stay zero: 3 members, 3 rows and 2 copies hold 4
      // chunks and leave the last row of member 2 unused.
      const size_t chunks = n * rows / copies;
      g.data = random_bytes(chunks * chunk, 15);
      g.members.assign(n, std::vector<uint8_t>(rows * chunk));
      for (size_t q = 0; q < chunks; ++q) {
        for (size_t l = 0; l < copies; ++l) {
          // Copies take consecutive places across the members: with n = 3 and 2 copies, chunk 1
          // lands on member 2 row 0 and member 0 row 1.
          const size_t z = q * copies + l;
          put(z % n, z / n, &g.data[q * chunk]);
        }
      }
      break;
    }
    case RaidLevel::Jbod:
      // The sizes come from jbod_sizes alone; n, chunk and rows play no part. The set reads as the
      // members joined in order.
      for (size_t i = 0; i < jbod_sizes.size(); ++i) {
        g.members.push_back(random_bytes(jbod_sizes[i], 16 + static_cast<uint32_t>(i)));
        g.data.insert(g.data.end(), g.members.back().begin(), g.members.back().end());
      }
      break;
  }
  return g;
}

inline std::vector<BlockSourcePtr> member_sources(const GeneratedRaid& g) {
  std::vector<BlockSourcePtr> out;
  for (size_t i = 0; i < g.members.size(); ++i) {
    std::string name = "m";
    name += std::to_string(i);
    out.push_back(std::make_shared<MemorySource>(g.members[i], 512, name));
  }
  return out;
}

}  // namespace vl::test
