// Whether bytes hold one well-formed XML document: the check the container validators run
// on package members. A tag-level walk: elements balance and nest, one root element,
// comments, CDATA, processing instructions and a DOCTYPE are passed over.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vl::repair {

inline constexpr size_t kMaxXmlDepth = 10'000;

// Nothing for a well-formed document, else the reason ("no root element", "nesting too
// deep", "unmatched closing tag", ...).
std::optional<std::string> check_xml_wellformed(std::span<const uint8_t> bytes);

}  // namespace vl::repair
