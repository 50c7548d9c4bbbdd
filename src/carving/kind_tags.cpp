/*
 * Maps evidence tags to a file kind by exact comparison; the first known tag in list order
 * decides, and a list without one gives nullopt.
 */
#include "carving/kind_tags.h"

namespace vl::carving::detail {

std::optional<FileKind> kind_from_tags(const std::vector<std::string>& tags) {
  for (const auto& t : tags) {
    if (t == "kind:ole2:doc") return FileKind::Doc;
    if (t == "kind:ole2:xls") return FileKind::Xls;
    if (t == "kind:ole2:ppt") return FileKind::Ppt;
    if (t == "kind:ole2:msg") return FileKind::Msg;
    if (t == "kind:hwpx") return FileKind::Hwpx;
    if (t == "kind:epub") return FileKind::Epub;
    if (t == "kind:hwp") return FileKind::Hwp;
  }
  return std::nullopt;
}

}  // namespace vl::carving::detail
