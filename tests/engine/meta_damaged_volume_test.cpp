// The metadata engine's use of the damaged-volume recovery a driver offers: no caller names
// the driver; whatever a driver offers is tried where no probe recognised a volume.
#include <gtest/gtest.h>

#include "engine/native/meta.h"
#include "support/memory_source.h"

namespace vl::engine {
namespace {

// Recognises nothing by its probe; offers a damaged-volume search that recovers a volume at
// every offset the test lists, and a rebuild without a boot record that finds one file.
class RecoveringDriver final : public fs::FileSystemDriver {
 public:
  // An offset listed in damaged_at only matches a range that starts exactly there; rebuilds
  // decides whether the second offer, the scan without a boot record, yields anything.
  RecoveringDriver(std::vector<uint64_t> damaged_at, bool rebuilds)
      : damaged_at_(std::move(damaged_at)), rebuilds_(rebuilds) {}

  std::string_view name() const override { return "recovering"; }
  // Rejecting every offset leaves the engine with no recognised volume, which is the condition
  // under which the two recovery offers below come into play.
  fs::ProbeOutcome probe(const BlockSource&, uint64_t) const override {
    return fs::ProbeOutcome::not_this_filesystem();
  }
  // Writes the range it was handed into the candidate id, so a test can read back which offset and
  // length the engine passed on. A range without a length shows as 0, which keeps it apart from
  // the 4096 of a recovered volume.
  Result<ScanSummary> scan(const BlockSource&, const fs::VolumeRange& volume, const ScanOptions&, ProgressSink&,
                           const CancelFlag&, const CandidateSink& sink) const override {
    RecoveryCandidate c;
    c.candidate_id = "recovering:" + std::to_string(volume.offset) + ":" +
                     std::to_string(volume.length.value_or(0));
    sink(std::move(c));
    ScanSummary s;
    s.candidates_found = 1;
    s.warnings.emplace_back("found_through_backup");
    return s;
  }

  // The search object holds a reference to damaged_at_ rather than a copy, so the driver must
  // outlive any search it hands out.
  std::unique_ptr<fs::DamagedVolumeSearch> search_damaged_volumes(const BlockSource&, const CancelFlag&,
                                                                  fs::SearchProgress) const override {
    struct Search final : fs::DamagedVolumeSearch {
      explicit Search(const std::vector<uint64_t>& at) : at_(at) {}
      std::optional<fs::RecoveredVolume> find(const fs::VolumeRange& range) override {
        if (std::find(at_.begin(), at_.end(), range.offset) == at_.end()) return std::nullopt;
        fs::RecoveredVolume v;
        v.volume.kind = FilesystemKind::Fat32;
        v.volume.partition_offset = range.offset;
        // Much shorter than the 1 MiB source used below, so an id ending in 4096 shows that the
        // scan got the recovered length and not the size of the medium.
        v.length = 4096;
        return v;
      }
      const std::vector<uint64_t>& at_;
    };
    return std::make_unique<Search>(damaged_at_);
  }

  // Returning nullopt means there is no rebuild, and the sink stays untouched. Otherwise the id
  // records the span the engine asked for, and the returned kind is what the test expects in the
  // prefix of the engine's warning.
  std::optional<fs::RebuiltVolumeScan> scan_without_boot_record(const BlockSource&, uint64_t offset, uint64_t length,
                                                                const ScanOptions&, ProgressSink&, const CancelFlag&,
                                                                const CandidateSink& sink) const override {
    if (!rebuilds_) return std::nullopt;
    RecoveryCandidate c;
    c.candidate_id = "rebuilt:" + std::to_string(offset) + ":" + std::to_string(length);
    sink(std::move(c));
    ScanSummary s;
    s.candidates_found = 1;
    s.warnings.emplace_back("boot_sector_reconstructed");
    return fs::RebuiltVolumeScan{FilesystemKind::ExFat, std::move(s)};
  }

 private:
  std::vector<uint64_t> damaged_at_;
  bool rebuilds_;
};

struct Run {
  std::vector<std::string> ids;
  ScanSummary summary;
};

Run run_with(std::vector<uint64_t> damaged_at, bool rebuilds, ScanMode mode) {
  std::vector<fs::FileSystemDriverPtr> drivers;
  drivers.push_back(std::make_unique<RecoveringDriver>(std::move(damaged_at), rebuilds));
  test::MemorySource blank(std::vector<uint8_t>(1 << 20));
  ScanOptions options;
  options.mode = mode;
  NullProgressSink progress;
  Run run;
  const CandidateSink sink = [&](RecoveryCandidate c) { run.ids.push_back(c.candidate_id); };
  auto summary = native::make_meta_engine(std::move(drivers))->run(blank, options, progress, {}, sink);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns Run. The test on the next line keeps a failed result from being
  // dereferenced.
  EXPECT_TRUE(summary.has_value());
  if (summary) run.summary = std::move(*summary);
  return run;
}

TEST(MetaEngineDamagedVolumes, AnyDriversOfferIsTriedWithoutNamingIt) {
  struct Case {
    const char* what;
    std::vector<uint64_t> damaged_at;
    bool rebuilds;
    ScanMode mode;
    std::vector<std::string> ids;
    std::vector<std::string> warnings;
  };
  // The first case has both offers available in the deep mode and expects only the recovered
  // volume's id, so a successful recovery rules out the rebuild. With no damaged offset, the
  // rebuild gets the whole medium: 0 to 1 << 20, hence rebuilt:0:1048576.
  const Case cases[] = {
      {"a recovered volume is scanned with the extent the recovery shows", {0}, true, ScanMode::DeepSignature,
       {"recovering:0:4096"}, {"FAT32@0:found_through_backup"}},
      {"no volume: the deep mode rebuilds without a boot record", {}, true, ScanMode::DeepSignature,
       {"rebuilt:0:1048576"}, {"exFAT(reconstructed):boot_sector_reconstructed"}},
      {"no rebuild outside the deep mode", {}, true, ScanMode::Recommended, {}, {"no_filesystem_found_carving_only"}},
      {"a driver without a rebuild leaves it to the carver", {}, false, ScanMode::DeepSignature, {},
       {"no_filesystem_found_carving_only"}},
  };
  for (const auto& c : cases) {
    const auto run = run_with(c.damaged_at, c.rebuilds, c.mode);
    EXPECT_EQ(run.ids, c.ids) << c.what;
    EXPECT_EQ(run.summary.warnings, c.warnings) << c.what;
    // Each offer reports one candidate for the one it sinks, so the engine's total must equal the
    // number of ids, and 0 where nothing was found.
    EXPECT_EQ(run.summary.candidates_found, c.ids.size()) << c.what;
  }
}

}  // namespace
}  // namespace vl::engine
