// Rows without a structure walk of their own: the footer gives the end, else the reader's
// limit. FLAC streams are walked by their frames (flac.cpp).
#include "carving/families/families.h"

namespace vl::carving {

std::optional<Resolution> resolve_signature_only(const SignatureRow& row, BoundedReader& reader) {
  if (!row.custom && row.kind == FileKind::Flac) return resolve_flac(row, reader);
  const std::string text = std::string(codes::kSignaturePrefix) + row.name;
  auto result = resolve_by_footer_or_limit(row, reader, row.kind, text);
  if (!result) return std::nullopt;
  if (row.custom) {
    add_evidence(*result, "kind:custom:" + row.name);
    add_evidence(*result, "extension:" + row.extension);
  }
  return result;
}

}  // namespace vl::carving
