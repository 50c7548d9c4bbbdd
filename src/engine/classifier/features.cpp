#include "engine/classifier/features.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vl::engine::classifier {
namespace {

constexpr uint32_t kMix = 2654435761u;  // Knuth's multiplicative hash

// The product wraps at 32 bits and its top 10 bits pick the bucket: the pair 0, 1 gives 2654435761
// >> 22 = 632. Changing the multiplier or a shift moves features to other slots.
uint32_t bigram_bucket(uint8_t a, uint8_t b) {
  return ((static_cast<uint32_t>(a) << 8 | b) * kMix) >> 22;  // 1024 buckets
}

uint32_t head_position_bucket(size_t position, uint8_t b) {
  return ((static_cast<uint32_t>(position) * 256u + b) * kMix) >> 21;  // 2048 buckets
}

uint32_t tail_position_bucket(size_t distance, uint8_t b) {
  return ((static_cast<uint32_t>(distance + 1024) * 256u + b) * kMix) >> 22;  // 1024 buckets
}

// Container structures that sit past the leading bytes (tar's "ustar", a dynamic disk
// header's cookie) are read with their position too.
constexpr std::array<size_t, 16> kExtraPositions = {257, 258, 259, 260, 261, 262, 263, 264,
                                                    512, 513, 514, 515, 516, 517, 518, 519};

// Each feature is the square root of its bucket's share of the window. A bucket nothing fell
// into keeps the zero it was given, which is what its root would be: only the buckets that
// were counted are worked out, and a small file's are mostly empty.
void histogram(std::span<const uint8_t> window, float* out) {
  std::array<uint32_t, 256> counts{};
  for (uint8_t b : window) ++counts[b];
  const float total = static_cast<float>(window.size());
  for (size_t i = 0; i < 256; ++i) {
    if (counts[i] != 0) out[i] = std::sqrt(static_cast<float>(counts[i]) / total);
  }
}

void bigrams(std::span<const uint8_t> window, float* out) {
  if (window.size() < 2) return;
  std::array<uint32_t, 1024> counts{};
  for (size_t i = 0; i + 1 < window.size(); ++i) ++counts[bigram_bucket(window[i], window[i + 1])];
  const float total = static_cast<float>(window.size() - 1);
  for (size_t i = 0; i < 1024; ++i) {
    if (counts[i] != 0) out[i] = std::sqrt(static_cast<float>(counts[i]) / total);
  }
}

}  // namespace

void content_features_into(std::span<const uint8_t> bytes, std::span<float> out) {
  float* f = out.data();
  const size_t n = bytes.size();
  if (n == 0 || out.size() < kFeatureCount) return;
  const auto head = bytes.first(std::min(n, kFeatureEdgeBytes));
  const auto tail = bytes.last(std::min(n, kFeatureEdgeBytes));
  histogram(head, &f[kHeadUnigrams]);
  histogram(tail, &f[kTailUnigrams]);
  bigrams(head, &f[kHeadBigrams]);
  bigrams(tail, &f[kTailBigrams]);
  for (size_t p = 0; p < std::min(n, kFeatureHeadPositions); ++p) f[kHeadPositional + head_position_bucket(p, bytes[p])] += 1;
  for (size_t p : kExtraPositions) {
    if (p < n) f[kHeadPositional + head_position_bucket(p, bytes[p])] += 1;
  }
  for (size_t d = 1; d <= std::min(n, kFeatureTailPositions); ++d) {
    f[kTailPositional + tail_position_bucket(d, bytes[n - d])] += 1;
  }

  size_t printable = 0, zeros = 0, high = 0, newlines = 0;
  for (uint8_t b : head) {
    printable += (b >= 0x20 && b < 0x7f) || b == '\t' || b == '\n' || b == '\r';
    zeros += b == 0;
    high += b >= 0x80;
    newlines += b == '\n';
  }
  const size_t tail_zeros = static_cast<size_t>(std::count(tail.begin(), tail.end(), uint8_t{0}));
  std::array<uint32_t, 256> counts{};
  for (uint8_t b : head) ++counts[b];
  double entropy = 0;
  for (uint32_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / static_cast<double>(head.size());
    entropy -= p * std::log2(p);
  }
  const float h = static_cast<float>(head.size());
  f[kSummary + 0] = static_cast<float>(std::log2(static_cast<double>(n)) / 16.0);
  f[kSummary + 1] = static_cast<float>(printable) / h;
  f[kSummary + 2] = static_cast<float>(zeros) / h;
  f[kSummary + 3] = static_cast<float>(tail_zeros) / static_cast<float>(tail.size());
  f[kSummary + 4] = static_cast<float>(high) / h;
  f[kSummary + 5] = std::min(1.0f, static_cast<float>(newlines) * 40.0f / h);
  f[kSummary + 6] = static_cast<float>(entropy / 8.0);
  f[kSummary + 7] = n < 65536 ? 1.0f : 0.0f;
}

std::vector<float> content_features(std::span<const uint8_t> bytes) {
  std::vector<float> f(kFeatureCount, 0.0f);
  content_features_into(bytes, f);
  return f;
}

}  // namespace vl::engine::classifier
