// The one entry point that judges a folder about to receive output while a source is read.
#pragma once

#include <string>
#include <vector>

#include "app/app.h"
#include "domain/json/writer.h"
#include "safety/destination.h"

namespace vl::app {

// A virtual RAID set is judged against each of its members (an undefined id has none and is
// refused); any other source, shadow-copy paths included, against the source text itself.
// Linux keeps no shadow copies, so there is never an origin volume to compare with instead.
// Never fails: refusals are verdicts.
// {ok, code, same_volume, same_physical_disk, free_bytes, warnings}
void write_destination_check(json::Writer& w, const safety::DestinationVerdict& verdict);

safety::DestinationVerdict check_destination_core(const App& app, const std::string& source,
                                                  const std::string& destination, bool allow_same_disk);
safety::DestinationVerdict check_destination_core(const App& app, const std::string& source,
                                                  const std::string& destination,
                                                  const safety::DestinationCheckOptions& options);

// The restore of live files (unsaved documents): the destination must not lie inside what is
// read, and the same volume is a warning. items are the paths copied, folders the folders read.
safety::DestinationVerdict check_destination_core(const App& app, const std::string& destination,
                                                  const std::vector<std::string>& items,
                                                  const std::vector<std::string>& folders,
                                                  const safety::DestinationCheckOptions& options = {});

// The one check before a file of the program's own (a report, a session, a selection, the
// job history, the support bundle, the rescue folder) is written into folder while source is
// read: safety::check_output_folder with the source's safety paths as rules.sources.
[[nodiscard]] Result<std::string> check_output_folder(const App& app, const std::string& folder,
                                                      const std::string& source, safety::OutputFolderRules rules);
// The same against the sources of every job of this process.
[[nodiscard]] Result<std::string> check_output_folder_all_jobs(const App& app, const std::string& folder,
                                                               safety::OutputFolderRules rules);

}  // namespace vl::app
