#pragma once

// The embedded content model and the labels of its outputs, in output order. Generated at
// build time from tools/classifier/model/ (see tools/classifier/embed_model.py).

#include <cstdint>
#include <span>
#include <string_view>

namespace vl::engine::classifier {

std::span<const uint8_t> embedded_model_bytes();
std::span<const std::string_view> embedded_model_labels();

}  // namespace vl::engine::classifier
