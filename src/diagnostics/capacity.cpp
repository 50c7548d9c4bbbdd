/*
 * Judges from sampled sectors whether a device holds as much as it reports, and writes the result
 * as JSON. check_capacity_heuristic runs three probes in order (wrap-around, declared size, evenly
 * spread samples) and then picks a verdict from the strongest finding. The wrap-around and spread
 * probes share one SampleCache, so an offset they have in common is read once and the counters
 * copied into the report count real reads. Each probe leaves its finding in a local value, and the
 * verdict step reads those values, not the evidence texts. Cancellation stops the sampling, yet a
 * report still comes back with its cancelled flag set.
 */
#include "diagnostics/capacity.h"

#include <algorithm>
#include <array>
#include <set>

#include "domain/bytes.h"
#include "domain/text.h"

namespace vl::diagnostics {

std::string_view capacity_verdict_name(CapacityVerdict verdict) {
  switch (verdict) {
    case CapacityVerdict::NoEvidenceOfFake: return "no_evidence_of_fake";
    case CapacityVerdict::Suspicious: return "suspicious";
    case CapacityVerdict::LikelyFake: return "likely_fake";
    case CapacityVerdict::Inconclusive: break;
  }
  // Inconclusive leaves the switch and lands here, as would a value outside the enum, so the
  // function returns a name for any input.
  return "inconclusive";
}

std::string_view capacity_verdict_variant(CapacityVerdict verdict) {
  switch (verdict) {
    case CapacityVerdict::NoEvidenceOfFake: return "NoEvidenceOfFake";
    case CapacityVerdict::Suspicious: return "Suspicious";
    case CapacityVerdict::LikelyFake: return "LikelyFake";
    case CapacityVerdict::Inconclusive: break;
  }
  return "Inconclusive";
}

// Inverts capacity_verdict_name by trying each verdict in turn, so the two cannot drift apart in
// spelling. A new verdict has to be added to this list as well, or its name will not parse. The
// match is exact and case-sensitive.
std::optional<CapacityVerdict> parse_capacity_verdict(std::string_view name) {
  for (auto v : {CapacityVerdict::NoEvidenceOfFake, CapacityVerdict::Suspicious, CapacityVerdict::LikelyFake,
                 CapacityVerdict::Inconclusive})
    if (capacity_verdict_name(v) == name) return v;
  return std::nullopt;
}

// The cache also keeps failed reads: a bad offset is not retried and adds one to read_errors
// however often it is asked for. fingerprint stays 0 for every kind but Content, so callers must
// check kind before comparing fingerprints.
SectorSample classify_sector_sample(const BlockSource& source, SampleCache& cache, uint64_t offset) {
  if (auto it = cache.by_offset.find(offset); it != cache.by_offset.end()) return it->second;
  std::array<uint8_t, kCapacitySample> buf{};
  ++cache.samples_read;
  SectorSample s;
  if (!read_exact_at(source, offset, buf)) {
    ++cache.read_errors;
    s.kind = SectorSample::Kind::ReadError;
  } else if (std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; })) {
    s.kind = SectorSample::Kind::AllZero;
  } else if (std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xFF; })) {
    s.kind = SectorSample::Kind::AllOnes;
  } else {
    s.kind = SectorSample::Kind::Content;
    s.fingerprint = fnv1a64(buf);
  }
  cache.by_offset.emplace(offset, s);
  return s;
}

// Tries the formats from most to least specific: the NTFS and exFAT names, then a FAT-like jump
// byte, then the MBR partition table. The order matters because all of them end in the same 55 AA
// signature. An NTFS or exFAT sector with bad fields gives nullopt at once and is not reread as a
// partition table.
std::optional<uint64_t> read_fs_size_from_boot(std::span<const uint8_t> s) {
  if (s.size() < 512 || s[510] != 0x55 || s[511] != 0xAA) return std::nullopt;
  const std::string_view oem(reinterpret_cast<const char*>(s.data() + 3), 8);
  const uint16_t bps = le16(s, 11);
  const bool bps_ok = is_pow2(bps) && bps >= 512 && bps <= 4096;
  if (oem == "NTFS    ") {
    const uint64_t total = le64(s, 40);
    // An all-ones count is refused because total + 1 would wrap to 0. With 2047 sectors of 512
    // bytes the result is 2048 * 512 = 1048576.
    if (!bps_ok || total == UINT64_MAX) return std::nullopt;
    return checked_mul(total + 1, bps);
  }
  if (oem == "EXFAT   ") {
    const uint8_t shift = s[108];
    // exFAT stores the sector size as a power of two, and 9 to 12 means 512 to 4096 bytes. The
    // next check refuses counts whose top bits the shift would push out.
    if (shift < 9 || shift > 12) return std::nullopt;
    const uint64_t sectors = le64(s, 72);
    if (sectors > (UINT64_MAX >> shift)) return std::nullopt;
    return sectors << shift;
  }
  if ((s[0] == 0xEB || s[0] == 0xE9) && bps_ok && s[13] != 0) {
    uint64_t total = le16(s, 19);
    // FAT keeps small sector counts in the 16-bit field and sets it to 0 when the 32-bit one is
    // used. If both are 0, the sector is tried as an MBR below.
    if (total == 0) total = le32(s, 32);
    if (total != 0) return uint64_t{bps} * total;
  }
  uint64_t largest = 0;
  for (size_t i = 0; i < 4; ++i) {
    const size_t e = 446 + 16 * i;
    const uint8_t type = s[e + 4];
    // Skips empty entries, the protective entry of a GPT disk (0xEE), and entries whose status
    // byte is neither 0x00 nor 0x80, which suggests that these bytes are not a partition table.
    if (type == 0 || type == 0xEE || (s[e] & 0x7F) != 0) continue;
    // Takes where the partition ends, not how long it is: start 2048 with 4096 sectors gives 6144
    // * 512 = 3145728. Widening before the addition keeps two large 32-bit values from wrapping.
    largest = std::max(largest, (uint64_t{le32(s, e + 8)} + le32(s, e + 12)) * 512);
  }
  if (largest == 0) return std::nullopt;
  return largest;
}

namespace {

constexpr std::array<uint64_t, 11> kLowOffsets = {0,    512,   1024,   2048,   4096,  8192,
                                                  32256, 65536, 131072, 262144, 524288};

// A state of 0 would stay 0 for ever, which is why the seed is combined with 1 before use.
struct XorShift {
  uint64_t state;
  uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
};

using Kind = SectorSample::Kind;

}  // namespace

CapacityReport check_capacity_heuristic(const BlockSource& source, const CapacityCheckOptions& options,
                                        const CancelFlag& cancel) {
  CapacityReport r;
  const uint64_t L = source.len();
  r.reported_bytes = L;
  SampleCache cache;
  XorShift rng{options.seed | 1};
  const uint64_t boundary_samples = std::min(options.boundary_samples, kCapacityMaxBoundarySamples);

  // 1. Wrap-around: the same content one power-of-two boundary apart.
  bool matched_anything = false;
  std::optional<uint64_t> period;
  uint64_t period_matched = 0, period_distinct = 0;
  // Boundaries double from 1 MiB, so the smallest one that qualifies becomes the period. The 2^63
  // limit ends the loop before B *= 2 could wrap to 0.
  for (uint64_t B = kCapacityFirstBoundary; B < L && B < (uint64_t{1} << 63) && !r.cancelled; B *= 2) {
    std::vector<uint64_t> offsets;
    for (uint64_t v : kLowOffsets)
      if (v < B) offsets.push_back(v);
    // Keeps both v and v + B inside the device for the random offsets. With L = 1.5 MiB and B = 1
    // MiB the span is 512 KiB, and the highest offset drawn is 523264, whose partner still fits.
    // The test below also avoids a modulo by zero.
    const uint64_t span = std::min(L - B, B);
    if (span > kCapacitySample)
      for (uint64_t k = 0; k < boundary_samples; ++k)
        offsets.push_back(rng.next() % (span - kCapacitySample) / kCapacitySample * kCapacitySample);

    uint64_t matched = 0, mismatched = 0;
    std::set<uint64_t> distinct;
    for (uint64_t v : offsets) {
      if (cancel.is_cancelled()) {
        r.cancelled = true;
        break;
      }
      if (v + B + kCapacitySample > L) continue;
      const SectorSample low = classify_sector_sample(source, cache, v);
      // Blank sectors equal each other anywhere on a device, so a low sample without content
      // proves nothing and is skipped. A blank or unreadable high sample does count as a mismatch,
      // because the low one had content.
      if (low.kind != Kind::Content) continue;
      const SectorSample high = classify_sector_sample(source, cache, v + B);
      if (high.kind == Kind::Content && high.fingerprint == low.fingerprint) {
        ++matched;
        distinct.insert(low.fingerprint);
      } else {
        ++mismatched;
      }
      // Set for differing pairs as well as equal ones: it records that at least one comparison
      // took place, which is what separates NoEvidenceOfFake from Inconclusive below.
      matched_anything = true;
    }
    if (r.cancelled) break;
    // One mismatch rules the boundary out. Two distinct contents are required because a device
    // filled with one repeated pattern would match itself at any distance.
    if (matched >= 4 && mismatched == 0 && distinct.size() >= 2) {
      period = B;
      period_matched = matched;
      period_distinct = distinct.size();
      r.evidence.push_back("address_wraparound_period:" + std::to_string(B));
      r.evidence.push_back("wraparound_samples_matched:" + std::to_string(matched));
      r.evidence.push_back("wraparound_distinct_contents:" + std::to_string(distinct.size()));
      break;
    }
  }

  // 2. The size the file system or partition table claims.
  std::optional<uint64_t> fs = options.declared_fs_bytes;
  if (!fs) {
    std::array<uint8_t, 512> boot{};
    // Read directly and not through the cache, so this read appears in neither samples_read nor
    // read_errors.
    if (read_exact_at(source, 0, boot)) fs = read_fs_size_from_boot(boot);
  }
  r.declared_fs_bytes = fs;
  bool fs_much_smaller = false;
  if (fs) {
    // A claim larger than the device is recorded as evidence only; it does not influence the
    // verdict.
    if (*fs > L) {
      r.evidence.push_back("filesystem_larger_than_device:" + std::to_string(*fs) + ">" + std::to_string(L));
    } else if (*fs < L / 10 * 9) {
      r.evidence.push_back("filesystem_much_smaller_than_device:" + std::to_string(*fs) + "<" + std::to_string(L));
      fs_much_smaller = true;
    }
  }

  // 3. Evenly spread samples, and a tail that stops reading.
  std::optional<uint64_t> tail;
  if (!r.cancelled && L > 2048) {
    const uint64_t n = std::clamp(options.spread_samples, kCapacityMinSpreadSamples, kCapacityMaxSpreadSamples);
    // n is at least 8, so the divisor is not 0, and the last offset is at most L - 512. For L =
    // 1048576 and n = 128 the step is 8252, and the last offset, 1048004, rounds down to 1047552.
    const uint64_t step = (L - kCapacitySample) / (n - 1);
    std::vector<uint64_t> offs;
    for (uint64_t i = 0; i < n; ++i) {
      if (cancel.is_cancelled()) {
        r.cancelled = true;
        break;
      }
      const uint64_t off = i * step / kCapacitySample * kCapacitySample;
      classify_sector_sample(source, cache, off);
      offs.push_back(off);
    }
    std::sort(offs.begin(), offs.end());
    // Rounding to whole samples can yield equal offsets on a small device. offs and spread must
    // stay parallel, since an index found in one is used in the other.
    offs.erase(std::unique(offs.begin(), offs.end()), offs.end());
    std::vector<SectorSample> spread;
    for (uint64_t o : offs) spread.push_back(cache.by_offset.at(o));

    if (!spread.empty() && spread.back().kind != Kind::Content) {
      std::optional<size_t> m;
      for (size_t i = spread.size(); i-- > 0;)
        if (spread[i].kind == Kind::Content) {
          m = i;
          break;
        }
      if (m) {
        uint64_t k = 0;
        std::optional<uint64_t> first_error;
        for (size_t i = *m + 1; i < spread.size(); ++i)
          if (spread[i].kind == Kind::ReadError) {
            ++k;
            if (!first_error) first_error = offs[i];
          }
        const bool clean_before = std::none_of(spread.begin(), spread.begin() + static_cast<ptrdiff_t>(*m) + 1,
                                               [](const SectorSample& s) { return s.kind == Kind::ReadError; });
        // A blank tail alone is normal on an unfilled disk, so two read errors after the last
        // content are needed and none before it. For content, zero, error, error the suspected
        // size is the offset of the third sample.
        if (k >= 2 && clean_before) {
          r.evidence.push_back("unreadable_or_blank_beyond:" + std::to_string(*first_error));
          r.evidence.push_back("read_errors_beyond_boundary:" + std::to_string(k));
          tail = first_error;
        }
      }
    }
  }

  // 4. The verdict.
  if (period) {
    r.suspected_real_bytes = period;
    // The eleven fixed offsets alone can give at most 11 matches, so a strong result needs random
    // samples that match too.
    const bool strong = period_matched >= 12 && period_distinct >= 4;
    r.verdict = strong ? CapacityVerdict::LikelyFake : CapacityVerdict::Suspicious;
    r.confidence = strong ? Confidence::High : Confidence::Medium;
  } else if (tail) {
    r.verdict = CapacityVerdict::Suspicious;
    r.confidence = Confidence::Low;
    r.suspected_real_bytes = tail;
  } else if (fs_much_smaller) {
    r.verdict = CapacityVerdict::Suspicious;
    r.confidence = Confidence::Low;
    r.suspected_real_bytes = fs;
  } else if (matched_anything) {
    r.verdict = CapacityVerdict::NoEvidenceOfFake;
    r.confidence = Confidence::Low;
  } else {
    r.evidence.emplace_back("no_distinct_low_region_content");
    r.verdict = CapacityVerdict::Inconclusive;
    r.confidence = Confidence::Unknown;
  }

  r.recommendations.emplace_back("capacity.backup_and_recover_first");
  if (r.verdict == CapacityVerdict::Suspicious || r.verdict == CapacityVerdict::LikelyFake) {
    r.recommendations.emplace_back("capacity.do_not_store_beyond_suspected_size");
    r.recommendations.emplace_back("capacity.confirm_with_destructive_test_after_backup");
  } else if (r.verdict == CapacityVerdict::Inconclusive) {
    r.recommendations.emplace_back("capacity.confirm_with_destructive_test_after_backup");
  }
  r.samples_read = cache.samples_read;
  r.read_errors = cache.read_errors;
  return r;
}

// Missing optional values are written as null, so a reader finds the same keys in each report.
void write_capacity_report(json::Writer& w, const CapacityReport& r) {
  auto opt = [&](std::string_view key, const std::optional<uint64_t>& v) {
    w.key(key);
    if (v)
      w.uint(*v);
    else
      w.null();
  };
  auto texts = [&](std::string_view key, const std::vector<std::string>& list) {
    w.key(key);
    w.begin_array();
    for (const auto& t : list) w.string(t);
    w.end_array();
  };
  w.begin_object();
  w.member("reported_bytes", r.reported_bytes);
  opt("suspected_real_bytes", r.suspected_real_bytes);
  w.member("confidence", confidence_name(r.confidence));
  w.member("verdict", capacity_verdict_name(r.verdict));
  texts("evidence", r.evidence);
  opt("declared_fs_bytes", r.declared_fs_bytes);
  w.member("samples_read", r.samples_read);
  w.member("read_errors", r.read_errors);
  w.member("disclaimer", r.disclaimer);
  texts("recommendations", r.recommendations);
  w.member("cancelled", r.cancelled);
  w.end_object();
}

}  // namespace vl::diagnostics
