// The OPC readers over arbitrary part bytes: content types, relationships, referenced ids,
// element ids, and target resolution with names taken from the input.
#include <cstdint>
#include <string_view>

#include "formats/ooxml/opc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  using namespace vl::formats::ooxml;
  const auto types = read_content_types(bytes);
  (void)write_content_types(types.overrides);
  for (const auto& r : read_relationships(bytes)) {
    (void)resolve_part_target("word/document.xml", r.target);
    (void)resolve_part_target("", r.target);
    (void)rels_part_name(r.target);
    (void)source_part_of_rels(r.target);
  }
  (void)collect_relationship_refs(bytes);
  (void)collect_element_rel_ids(bytes, "sldId");
  return 0;
}
