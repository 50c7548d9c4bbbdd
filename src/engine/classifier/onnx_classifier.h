#pragma once

// The ONNX Runtime classifier with its library looked for at the given paths only (the
// default classifier uses the build's own search order).

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/classifier/content_model.h"

namespace vl::engine::classifier {

// The label of content the classifier declines to name (fill bytes, a few binary bytes).
inline constexpr std::string_view kUnknownLabel = "unknown";

std::shared_ptr<Classifier> onnx_classifier(std::vector<std::string> library_candidates);

// The classifier's own rules for an input (already cut to the classifier's size): the
// decision when one applies, nullopt when the model decides.
std::optional<ContentType> classifier_rule(std::span<const uint8_t> input);

}  // namespace vl::engine::classifier
