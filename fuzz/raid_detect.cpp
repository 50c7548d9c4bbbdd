// RAID layout detection and its evidence over the contents of two to four members cut from
// the input: the md superblock reading, the start-signature search, the candidate search with
// its scores, all bounded by a small number of tries.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/raid/raid_detect.h"
#include "storage/raid/raid_evidence.h"
#include "support/memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t n = 2 + data[0] % 3;
  const size_t each = (size - 1) / n;
  if (each == 0) return 0;
  std::vector<vl::BlockSourcePtr> members;
  for (size_t i = 0; i < n; ++i) {
    members.push_back(std::make_shared<vl::test::MemorySource>(data + 1 + i * each, each));
  }
  vl::storage::RaidDetectOptions options;
  options.max_tries = 64;  // the time budget stays the default: results must not hang on the clock
  options.max_permuted_members = 4;
  const vl::CancelFlag cancel;
  const auto detection = vl::storage::detect_raid_layout(members, options, cancel);
  for (const auto& suggestion : detection.suggestions) {
    if (auto raid = vl::storage::assemble_raid_candidate(members, suggestion.members, suggestion.config)) {
      (void)vl::storage::score_raid_candidate(*raid);
    }
  }
  for (const auto& member : members) {
    (void)vl::storage::detect_start_signature(*member);
    (void)vl::storage::score_raid_candidate(*member);
  }
  return 0;
}
