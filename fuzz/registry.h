// The fuzz targets linked into vl_fuzz, by name (fuzz/<name>.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vl::fuzz {

using TargetFn = int (*)(const uint8_t* data, size_t size);

struct Target {
  std::string_view name;
  TargetFn run;
};

// Every target, in file-name order (the table is generated at configure time).
std::span<const Target> targets();

}  // namespace vl::fuzz
