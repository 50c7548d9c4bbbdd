// Runs the resolvers of some catalogue rows over a fuzz input: once as given and once with
// each row's header written in place, each time at the whole length and at half of it. A
// result must carry evidence and a confidence (a length past the limit is clamped by the
// caller, as the scan does).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "carving/catalog.h"
#include "carving/families/families.h"
#include "carving/sources.h"

namespace vl::carving::fuzz {

inline const SignatureCatalog& catalog() {
  static const SignatureCatalog cat = build_signature_catalog();
  return cat;
}

inline void check(const SignatureRow& row, std::span<const uint8_t> bytes) {
  const SliceSource source(bytes);
  for (uint64_t limit : {static_cast<uint64_t>(bytes.size()), static_cast<uint64_t>(bytes.size() / 2)}) {
    BoundedReader reader(source, 0, limit, CancelFlag());
    auto r = resolve_candidate(row, reader);
    if (r && (r->evidence.empty() || r->confidence == Confidence::Unknown)) __builtin_trap();
  }
}

inline int run_rows(std::initializer_list<std::string_view> rows, const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  std::vector<uint8_t> patched;
  for (const SignatureRow& row : catalog()) {
    if (std::find(rows.begin(), rows.end(), row.name) == rows.end()) continue;
    check(row, input);
    if (row.header_offset + row.header.size() <= size) {
      patched.assign(data, data + size);
      std::copy(row.header.begin(), row.header.end(), patched.begin() + static_cast<std::ptrdiff_t>(row.header_offset));
      check(row, patched);
    }
  }
  return 0;
}

}  // namespace vl::carving::fuzz
