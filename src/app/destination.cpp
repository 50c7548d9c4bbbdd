/*
 * Turns a source name into the paths that a destination must be kept apart from, then leaves the
 * judgement to the safety layer. Recovery destinations get a verdict, which can be written out as
 * JSON, while folders for the program's own files get a path or an error. Virtual set ids are
 * resolved through source_safety_paths, because the safety layer is given paths and not the App's
 * table of sets.
 */
#include "app/destination.h"

#include <algorithm>

#include "app/jobs.h"
#include "app/sources.h"

namespace vl::app {

safety::DestinationVerdict check_destination_core(const App& app, const std::string& source,
                                                  const std::string& destination, bool allow_same_disk) {
  return check_destination_core(app, source, destination, {.allow_same_disk = allow_same_disk});
}

safety::DestinationVerdict check_destination_core(const App& app, const std::string& destination,
                                                  const std::vector<std::string>& items,
                                                  const std::vector<std::string>& folders,
                                                  const safety::DestinationCheckOptions& options) {
  // Of the options only probe_writable is passed on; allow_same_disk has no effect in this
  // overload.
  return safety::check_recovery_destination(app.host, destination, items, folders, options.probe_writable);
}

safety::DestinationVerdict check_destination_core(const App& app, const std::string& source,
                                                  const std::string& destination,
                                                  const safety::DestinationCheckOptions& options) {
  if (is_virtual_source_id(source)) {
    std::vector<std::string> members = source_safety_paths(app, source);
    for (const auto& member : members) {
      // An id among the members means the set could not be resolved. The whole list is emptied, so
      // the check refuses the destination instead of comparing it with text that is no path.
      if (is_virtual_source_id(member)) {
        members.clear();  // the id itself: not defined, so no members to judge by
        break;
      }
    }
    return safety::check_destination_against_virtual_source(app.host, members, destination, options);
  }
  return safety::check_destination_against_shadow_copy(app.host, source, destination, options, std::nullopt);
}

Result<std::string> check_output_folder(const App& app, const std::string& folder, const std::string& source,
                                        safety::OutputFolderRules rules) {
  // Overwrites whatever sources the caller put in its rules; the other rules pass through
  // unchanged.
  rules.sources = source_safety_paths(app, source);
  return safety::check_output_folder(app.host, folder, rules);
}

Result<std::string> check_output_folder_all_jobs(const App& app, const std::string& folder,
                                                 safety::OutputFolderRules rules) {
  // Starts from an empty list, then gathers paths from the whole job table, which keeps ended jobs
  // too. If three jobs yield the paths A, A and B, the list becomes A, B.
  rules.sources.clear();
  for (const JobStatus& job : list_jobs_sorted(app)) {
    for (auto& path : source_safety_paths(app, job.source_path)) {
      // Many jobs read the same source: each is judged once.
      if (std::find(rules.sources.begin(), rules.sources.end(), path) == rules.sources.end())
        rules.sources.push_back(std::move(path));
    }
  }
  return safety::check_output_folder(app.host, folder, rules);
}

// Values that are not known are written as null, not left out, so a reader finds the same six keys
// each time and can tell an unknown flag from false.
void write_destination_check(json::Writer& w, const safety::DestinationVerdict& v) {
  w.begin_object();
  w.member("ok", v.ok);
  w.key("code");
  if (v.code)
    w.string(error_kind_code(*v.code));
  else
    w.null();
  auto optional_flag = [&](std::string_view key, const std::optional<bool>& flag) {
    w.key(key);
    if (flag)
      w.boolean(*flag);
    else
      w.null();
  };
  optional_flag("same_volume", v.same_volume);
  optional_flag("same_physical_disk", v.same_physical_disk);
  w.key("free_bytes");
  if (v.free_bytes)
    w.uint(*v.free_bytes);
  else
    w.null();
  w.key("warnings");
  w.begin_array();
  for (const auto& warning : v.warnings) w.string(warning);
  w.end_array();
  w.end_object();
}

}  // namespace vl::app
