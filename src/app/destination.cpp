#include "app/destination.h"

#include "app/sources.h"

namespace vl::app {

safety::DestinationVerdict check_destination_core(const App& app, const std::string& source,
                                                  const std::string& destination, bool allow_same_disk) {
  if (is_virtual_source_id(source)) {
    std::vector<std::string> members = source_safety_paths(app, source);
    for (const auto& member : members) {
      if (is_virtual_source_id(member)) {
        members.clear();  // the id itself: not defined, so no members to judge by
        break;
      }
    }
    return safety::check_destination_against_virtual_source(app.host, members, destination, allow_same_disk);
  }
  return safety::check_destination_against_shadow_copy(app.host, source, destination, allow_same_disk, std::nullopt);
}

}  // namespace vl::app
