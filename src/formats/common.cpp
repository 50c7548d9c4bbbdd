#include "formats/common.h"

#include <cstring>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "domain/cpu.h"

namespace vl::formats {

namespace {

#if defined(__x86_64__)
// Thirty-two start positions at a time, each kept only when the needle's first and last bytes
// are both where they would be: in text, compressed or random data the needle's first byte
// alone turns up every few hundred bytes, the pair almost never. Goes on from pos while a
// whole block of positions fits; pos is where it stopped when nothing was found.
__attribute__((target("avx2"))) std::optional<size_t> find_by_ends(Bytes haystack, Bytes needle, size_t& pos) {
  const uint8_t* h = haystack.data();
  const size_t k = needle.size() - 1;
  const size_t last = haystack.size() - needle.size();
  const __m256i firsts = _mm256_set1_epi8(static_cast<char>(needle[0]));
  const __m256i lasts = _mm256_set1_epi8(static_cast<char>(needle[k]));
  for (; last >= 31 && pos <= last - 31; pos += 32) {
    // The second load ends at pos + 31 + k <= last + k, the haystack's last byte.
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + pos));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + pos + k));
    auto mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, firsts), _mm256_cmpeq_epi8(b, lasts))));
    while (mask != 0) {
      const size_t at = pos + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(h + at + 1, needle.data() + 1, k - 1) == 0) return at;
      mask &= mask - 1;
    }
  }
  return std::nullopt;
}
#endif

}  // namespace

Status check_input_size(Bytes bytes) {
  if (bytes.size() > kMaxRepairInputBytes) {
    return fail(ErrorKind::LimitExceeded, fmt::format("input larger than {} bytes", kMaxRepairInputBytes));
  }
  return {};
}

ValidationReport new_validation_report(IntegrityStatus status, std::string_view method,
                                       std::vector<std::string> issues) {
  return ValidationReport{std::string(method), std::move(issues), status};
}

ValidationReport push_validation_issue(ValidationReport report, std::string issue) {
  report.issues.push_back(std::move(issue));
  return report;
}

ValidationReport report_with_issue(std::string_view method, std::string_view issue) {
  return push_validation_issue(new_validation_report(IntegrityStatus::Unknown, method, {}), std::string(issue));
}

ValidationReport invalid_report(std::string_view method, std::string_view issue) {
  return new_validation_report(IntegrityStatus::Invalid, method, {std::string(issue)});
}

ValidationReport salvage_only_report() { return report_with_issue("salvage", "structure_validator_not_available"); }

std::optional<size_t> find_bytes(Bytes haystack, Bytes needle, size_t start) {
  if (needle.empty() || needle.size() > haystack.size() || start >= haystack.size()) return std::nullopt;
  const size_t last = haystack.size() - needle.size();
  size_t pos = start;
#if defined(__x86_64__)
  // The first byte is looked for alone while it is rare (memchr skips far faster), and the
  // first and last together once it turns up near where the search was.
  bool by_ends = needle.size() >= 2 && cpu_has_avx2();
#endif
  while (pos <= last) {
    const void* hit = std::memchr(haystack.data() + pos, needle[0], last - pos + 1);
    if (hit == nullptr) return std::nullopt;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - haystack.data());
    if (std::memcmp(haystack.data() + at, needle.data(), needle.size()) == 0) return at;
    const bool near = at - pos < 64;
    pos = at + 1;
#if defined(__x86_64__)
    if (near && by_ends) {
      by_ends = false;
      if (const auto found = find_by_ends(haystack, needle, pos)) return found;
    }
#else
    (void)near;
#endif
  }
  return std::nullopt;
}

}  // namespace vl::formats
