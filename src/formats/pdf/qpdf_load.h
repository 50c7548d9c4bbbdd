// The call into qpdf, kept apart: qpdf's headers build only as C++17 under clang, so this
// header holds nothing newer and its source is compiled in that mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vl::formats::pdf {

// Loads the document from memory without rebuilding broken cross-references. True with the
// counts when it loads; false with the parser's text when it does not. Never throws.
bool qpdf_load_counts(const uint8_t* data, size_t size, uint64_t& objects, uint64_t& pages, std::string& error);

}  // namespace vl::formats::pdf
