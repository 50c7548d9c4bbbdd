// No metadata source is read yet: every candidate goes without a proposed name.
#include "carving/names/names.h"

namespace vl::carving {

std::optional<NameProposal> propose_carved_name(const BlockSource&, uint64_t, uint64_t, FileKind,
                                                const std::vector<std::string>&) {
  return std::nullopt;
}

}  // namespace vl::carving
