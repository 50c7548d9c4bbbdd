#pragma once

// The numbers the content model reads from a buffer. tools/classifier/train.py computes
// the same vector in Python when the model is trained: both sides must stay in step, and
// a change here needs a retrained model.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vl::engine::classifier {

inline constexpr size_t kFeatureEdgeBytes = 4096;    // head and tail windows
inline constexpr size_t kFeatureHeadPositions = 128;  // leading bytes read with their position
inline constexpr size_t kFeatureTailPositions = 64;   // trailing bytes read with their distance from the end

inline constexpr size_t kHeadUnigrams = 0;
inline constexpr size_t kTailUnigrams = 256;
inline constexpr size_t kHeadBigrams = 512;
inline constexpr size_t kTailBigrams = 1536;
inline constexpr size_t kHeadPositional = 2560;
inline constexpr size_t kTailPositional = 4608;
inline constexpr size_t kSummary = 5632;
inline constexpr size_t kFeatureCount = 5640;

// The feature vector of a non-empty buffer (already cut to the classifier's input size).
std::vector<float> content_features(std::span<const uint8_t> bytes);
// The same vector written into out, which holds kFeatureCount zeros (a row of a pass's
// input, filled in place); nothing for an empty buffer or a shorter out.
void content_features_into(std::span<const uint8_t> bytes, std::span<float> out);

}  // namespace vl::engine::classifier
