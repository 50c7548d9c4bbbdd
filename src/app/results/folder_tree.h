// One level of the folder tree built from the candidates' display paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/results/candidate_set.h"
#include "app/results/query.h"

namespace vl::app::results {

struct FolderEntry {
  std::string path;    // "/Users/Demo", "/<carved>/jpg": no trailing '/'
  uint64_t count = 0;  // candidates anywhere below this folder
  uint64_t bytes = 0;  // their sizes (absent = 0), saturating

  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

// The child folders of prefix (normalised as the list's pathPrefix is), in byte order.
std::vector<FolderEntry> folder_children(CandidateIndex& index, const CandidateSetView& view,
                                         std::string_view prefix);

// The same answer by one walk over the candidates, without an index.
std::vector<FolderEntry> folder_children_plain(std::span<const RecoveryCandidate> candidates,
                                               std::string_view prefix);

}  // namespace vl::app::results
