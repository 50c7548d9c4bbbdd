// Damaged copies of the fixture volume: wiped boot sectors, a damaged $MFT, torn and BAAD
// records, a truncated image, failing reads, and a volume deep inside a large disk.
#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <set>

#include <fmt/format.h>

#include "fs/ntfs/boot.h"
#include "fs/ntfs/driver.h"
#include "fs/ntfs/recover.h"
#include "fs/ntfs/volume.h"
#include "fs_test_support.h"
#include "ntfs_record_builder.h"

namespace vl::test {
namespace {

using fs::ntfs::NtfsBootSector;

class NtfsDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = ntfs_fixture("basic.img");
    ASSERT_GT(image_.size(), 1u << 20) << "fixture basic.img.gz missing";
    boot_ = *fs::ntfs::parse_ntfs_boot_sector(image_);
    options_.include_live = true;
    MemorySource healthy(image_);
    baseline_ = scan_volume(healthy, 0, options_);
    ASSERT_TRUE(baseline_.summary);
  }

  uint64_t record_offset(uint64_t n) const { return boot_.mft_lcn * boot_.cluster_size + n * boot_.mft_record_size; }

  uint64_t record_of(const ScanRun& run, const std::string& path) const {
    const RecoveryCandidate* c = run.by_path(path);
    EXPECT_NE(c, nullptr) << path;
    return c == nullptr ? 0 : std::stoull(c->candidate_id.substr(c->candidate_id.rfind(':') + 1));
  }

  static std::set<std::string> ids(const ScanRun& run) {
    std::set<std::string> out;
    for (const auto& c : run.candidates) out.insert(c.candidate_id);
    return out;
  }

  void wipe(std::vector<uint8_t>& b, uint64_t at, size_t n) { std::fill_n(b.begin() + static_cast<long>(at), n, 0); }

  std::vector<uint8_t> image_;
  NtfsBootSector boot_;
  ScanOptions options_;
  ScanRun baseline_;
};

// A file made only of copies of the boot sector: the volume cannot be opened, and the error
// names where $MFT and its mirror were looked for and what was found there.
TEST_F(NtfsDamage, FileOfBootSectorsOnlyGetsAClearError) {
  std::vector<uint8_t> boots;
  for (int i = 0; i < 2048; ++i) boots.insert(boots.end(), image_.begin(), image_.begin() + 512);
  MemorySource src(boots);
  auto opened = fs::ntfs::open_ntfs_volume_at(src, 0);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ErrorKind::SourceReadError);
  const std::string& m = opened.error().message;
  EXPECT_NE(m.find(fmt::format("$MFT at byte {}", boot_.mft_lcn * boot_.cluster_size)), std::string::npos) << m;
  EXPECT_NE(m.find(fmt::format("mirror at byte {}", boot_.mftmirr_lcn * boot_.cluster_size)), std::string::npos) << m;
  EXPECT_NE(m.find("the source is 1048576 bytes"), std::string::npos) << m;

  // Cut short only after the $MFT, the volume still opens (with its truncation warning).
  const uint64_t keep = std::max(record_offset(64), boot_.mftmirr_lcn * boot_.cluster_size + 4096);
  if (keep < image_.size()) {
    std::vector<uint8_t> cut(image_.begin(), image_.begin() + static_cast<long>(keep));
    MemorySource short_src(cut);
    EXPECT_TRUE(fs::ntfs::open_ntfs_volume_at(short_src, 0).has_value());
  }
}

TEST_F(NtfsDamage, WipedBootSectorIsReplacedByItsBackup) {
  MemorySource src(image_);
  wipe(src.bytes(), 0, 512);
  const ScanRun run = scan_volume(src, 0, options_);
  ASSERT_TRUE(run.summary) << run.summary.error().message;
  ASSERT_FALSE(run.summary->warnings.empty());
  EXPECT_EQ(run.summary->warnings.front(), "boot_sector_backup_used");
  EXPECT_EQ(ids(run), ids(baseline_));

  // The plain probe no longer answers; the probe with the backup search does, for the offset.
  EXPECT_EQ(fs::ntfs::probe_ntfs(src, 0).status(), fs::ProbeStatus::NotThisFilesystem);
  const auto probe = fs::ntfs::probe_ntfs_with_backup(src, fs::VolumeRange{0, std::nullopt});
  ASSERT_TRUE(probe.is_found());
  EXPECT_EQ(probe.volume().partition_offset, 0u);
  EXPECT_EQ(probe.volume().total_bytes, boot_.volume_bytes());
  EXPECT_EQ(probe.volume().volume_label, "Fixture");
}

// One damaged geometry byte of a primary that still parses: the backup boot sector, intact,
// describes the volume, and the scan says it used it.
TEST_F(NtfsDamage, PrimaryWithWrongGeometryFallsBackToTheBackup) {
  struct Case {
    const char* field;
    size_t at;
    uint8_t value;
  };
  const uint8_t spc = image_[13];
  const Case cases[] = {
      {"sectors per cluster", 13, static_cast<uint8_t>(spc == 1 ? 2 : spc / 2)},
      {"bytes per sector", 12, 0x08},  // 2048 for 512
      {"clusters per record", 64, 0x01},
  };
  for (const Case& c : cases) {
    MemorySource src(image_);
    src.bytes()[c.at] = c.value;
    ASSERT_TRUE(fs::ntfs::parse_ntfs_boot_sector(src.bytes()).has_value()) << c.field;
    const ScanRun run = scan_volume(src, 0, options_);
    ASSERT_TRUE(run.summary) << c.field << ": " << run.summary.error().message;
    EXPECT_TRUE(run.has_warning("boot_sector_backup_used")) << c.field;
    EXPECT_EQ(ids(run), ids(baseline_)) << c.field;
  }
}

TEST_F(NtfsDamage, BothBootSectorsWipedRebuildsTheGeometry) {
  MemorySource src(image_);
  wipe(src.bytes(), 0, 512);
  wipe(src.bytes(), boot_.volume_bytes(), 512);  // the backup lies just past the volume it describes
  EXPECT_EQ(fs::ntfs::probe_ntfs_with_backup(src, fs::VolumeRange{}).status(), fs::ProbeStatus::NotThisFilesystem);

  const ScanRun run = scan_volume(src, 0, options_);
  ASSERT_TRUE(run.summary) << run.summary.error().message;
  EXPECT_EQ(run.summary->warnings.front(), "boot_sector_reconstructed");
  EXPECT_EQ(ids(run), ids(baseline_));

  // The deep-signature entry for sources without any boot sector finds the same files.
  NullProgressSink progress;
  const ScanRun deep = collect([&](const CandidateSink& sink) {
    return fs::ntfs::open_ntfs_without_boot(src, 0, src.len(), options_, progress, CancelFlag(), sink);
  });
  ASSERT_TRUE(deep.summary);
  EXPECT_EQ(deep.summary->warnings.front(), "boot_sector_reconstructed");
  EXPECT_EQ(ids(deep), ids(baseline_));

  const auto loc = fs::ntfs::locate_mft_by_scan(src, 0, src.len(), CancelFlag(), {});
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->boot.cluster_size, boot_.cluster_size);
  EXPECT_EQ(loc->boot.mft_lcn, boot_.mft_lcn);
  EXPECT_EQ(loc->boot.mftmirr_lcn, boot_.mftmirr_lcn);
  EXPECT_EQ(loc->boot.serial, 0u);
  // $MFTMirr lies before $MFT on this volume, so its copy of record 0 is met first.
  EXPECT_EQ(loc->found_in_mirror, boot_.mftmirr_lcn < boot_.mft_lcn);
}

TEST_F(NtfsDamage, RebuiltGeometryOfFourKilobyteSectorsAndRecords) {
  const auto& image = ntfs_fixture("big_sectors.img");
  ASSERT_FALSE(image.empty());
  const NtfsBootSector boot = *fs::ntfs::parse_ntfs_boot_sector(image);
  ASSERT_EQ(boot.mft_record_size, 4096u);
  MemorySource healthy(image);
  const ScanRun before = scan_volume(healthy, 0, options_);
  MemorySource src(image);
  wipe(src.bytes(), 0, 4096);
  wipe(src.bytes(), boot.volume_bytes(), 4096);
  const auto loc = fs::ntfs::locate_mft_by_scan(src, 0, src.len(), CancelFlag(), {});
  ASSERT_TRUE(loc.has_value());
  // mkntfs protects records in 512-byte strides whatever the sector size, and the stride is
  // all the rebuild can see.
  EXPECT_EQ(loc->boot.bytes_per_sector, 512u);
  EXPECT_EQ(loc->boot.mft_record_size, 4096u);
  EXPECT_EQ(loc->boot.cluster_size, boot.cluster_size);
  const ScanRun run = scan_volume(src, 0, options_);
  ASSERT_TRUE(run.summary);
  EXPECT_EQ(run.summary->warnings.front(), "boot_sector_reconstructed");
  EXPECT_EQ(ids(run), ids(before));
  EXPECT_EQ(before.candidates.size(), 10u);
}

TEST_F(NtfsDamage, NothingToFindFailsWithTheBootSectorError) {
  MemorySource zeros(std::vector<uint8_t>(4 << 20, 0));
  const ScanRun run = scan_volume(zeros, 0, options_);
  ASSERT_FALSE(run.summary);
  EXPECT_EQ(run.summary.error().kind, ErrorKind::UnsupportedFilesystem);
  EXPECT_EQ(run.summary.error().message, "ntfs: bad signature");

  NullProgressSink progress;
  const auto deep = collect([&](const CandidateSink& sink) {
    return fs::ntfs::open_ntfs_without_boot(zeros, 0, zeros.len(), options_, progress, CancelFlag(), sink);
  });
  ASSERT_FALSE(deep.summary);
  EXPECT_EQ(deep.summary.error().message, "ntfs: no boot sector and no $MFT record found");

  CancelFlag cancel;
  cancel.cancel();
  const ScanRun cancelled = scan_volume(zeros, 0, options_, std::nullopt, cancel);
  ASSERT_TRUE(cancelled.summary);
  EXPECT_TRUE(cancelled.summary->cancelled);
}

TEST_F(NtfsDamage, DamagedFirstMftRecordIsReadFromTheMirror) {
  MemorySource src(image_);
  src.bytes()[record_offset(0) + 510] ^= 0xFF;  // breaks the update sequence of record 0
  const ScanRun run = scan_volume(src, 0, options_);
  ASSERT_TRUE(run.summary);
  EXPECT_TRUE(run.has_warning("mft_mirror_used"));
  // The record pass reads record 0 from its damaged place, so the root index's key "$MFT"
  // is a name no record pass saw: it comes out as a name-only find, and nothing else changes.
  EXPECT_TRUE(run.has_warning("bad_fixup_records:1"));
  std::set<std::string> from_records;
  for (const auto& c : run.candidates) {
    if (c.candidate_id.find(":i30:") == std::string::npos) from_records.insert(c.candidate_id);
    else EXPECT_EQ(c.original_path, "$MFT");
  }
  EXPECT_EQ(from_records, ids(baseline_));
}

TEST_F(NtfsDamage, TornAndBaadRecordsAreCountedAndPassedOver) {
  MemorySource src(image_);
  const uint64_t a = record_of(baseline_, "gone.bin");
  const uint64_t b = record_of(baseline_, "docs/report.txt");
  const uint64_t c = record_of(baseline_, "frag_gone.bin");
  src.bytes()[record_offset(a) + 1022] ^= 0x55;  // torn: last sector's check bytes differ
  src.bytes()[record_offset(b) + 510] ^= 0x55;
  std::memcpy(&src.bytes()[record_offset(c)], "BAAD", 4);
  const ScanRun run = scan_volume(src, 0, options_);
  ASSERT_TRUE(run.summary);
  EXPECT_TRUE(run.has_warning("bad_fixup_records:2"));
  EXPECT_TRUE(run.has_warning("baad_records:1"));
  EXPECT_EQ(run.by_path("gone.bin"), nullptr);
  EXPECT_EQ(run.by_path("frag_gone.bin"), nullptr);
  EXPECT_EQ(run.candidates.size(), baseline_.candidates.size() - 3);
}

TEST_F(NtfsDamage, TruncatedImageWarnsOnceAndKeepsWhatItHolds) {
  const uint64_t keep = record_offset(70);
  std::vector<uint8_t> cut(image_.begin(), image_.begin() + static_cast<long>(keep));
  MemorySource src(std::move(cut));
  const ScanRun run = scan_volume(src, 0, options_);
  ASSERT_TRUE(run.summary);
  EXPECT_EQ(std::count(run.summary->warnings.begin(), run.summary->warnings.end(), "volume_truncated"), 1);
  EXPECT_EQ(run.summary->read_errors, 0u);
  EXPECT_FALSE(run.summary->unstable_device);
  EXPECT_NE(run.by_path("small.txt"), nullptr);
  for (const auto& c : run.candidates) {
    EXPECT_LT(std::stoull(c.candidate_id.substr(c.candidate_id.rfind(':') + 1)), 70u);
  }
}

TEST_F(NtfsDamage, ConsecutiveReadFailuresStopTheScanAsUnstable) {
  FaultySource src(image_);
  src.add_bad_range(record_offset(30), record_offset(100));
  const ScanRun run = scan_volume(src, 0, options_);
  ASSERT_TRUE(run.summary);
  EXPECT_TRUE(run.summary->unstable_device);
  EXPECT_TRUE(run.has_warning("too_many_consecutive_read_errors"));
  EXPECT_EQ(run.summary->read_errors, 33u);
}

// The limit cuts the listing after its first N candidates, whatever N is: within the record
// pass (where the $Extend files qualify as records but make no candidate), within the slack
// pass, and at or beyond the total (no warning then).
TEST_F(NtfsDamage, CandidateLimitKeepsTheFirstCandidatesInOrder) {
  MemorySource src(image_);
  // A reused record leaves its old name in the index slack (see the slack test below).
  const uint64_t target = record_of(baseline_, "many/a_rather_long_file_name_number_62.txt");
  const uint64_t donor = record_of(baseline_, "many/a_rather_long_file_name_number_7.txt");
  std::memcpy(&src.bytes()[record_offset(target)], &src.bytes()[record_offset(donor)], boot_.mft_record_size);
  src.bytes()[record_offset(target) + 0x10] += 1;
  const ScanRun all = scan_volume(src, 0, options_);
  ASSERT_TRUE(all.summary);
  const size_t total = all.candidates.size();
  ASSERT_GT(total, 10u);
  const auto slack = std::find_if(all.candidates.begin(), all.candidates.end(), [](const auto& c) {
    return c.candidate_id.find(":i30:") != std::string::npos;
  });
  ASSERT_NE(slack, all.candidates.end());
  const size_t from_records = static_cast<size_t>(slack - all.candidates.begin());
  for (const size_t limit : {size_t{1}, size_t{2}, size_t{3}, total / 2, from_records, from_records + 1, total - 1,
                             total, total + 1}) {
    SCOPED_TRACE(limit);
    ScanOptions limited = options_;
    limited.max_candidates = limit;
    const ScanRun run = scan_volume(src, 0, limited);
    ASSERT_TRUE(run.summary);
    const size_t kept = std::min(limit, total);
    ASSERT_EQ(run.candidates.size(), kept);
    EXPECT_EQ(run.summary->candidates_found, kept);
    EXPECT_TRUE(std::equal(run.candidates.begin(), run.candidates.end(), all.candidates.begin()));
    EXPECT_EQ(run.has_warning("max_candidates_reached"), limit < total);
  }
}

// A batch of records that cannot be read as a whole is read record by record; the candidates
// of the records read alone are the same as those of a batch read in one piece.
TEST_F(NtfsDamage, RecordsReadAloneGiveTheSameCandidates) {
  const uint64_t lost = record_of(baseline_, "small.txt");
  FaultySource src(image_);
  src.add_bad_range(record_offset(lost), record_offset(lost + 1));
  const ScanRun run = scan_volume(src, 0, options_);
  ASSERT_TRUE(run.summary);
  EXPECT_EQ(run.summary->read_errors, 1u);
  std::vector<RecoveryCandidate> expected;
  for (const auto& c : baseline_.candidates) {
    if (c.original_path != "small.txt") expected.push_back(c);
  }
  EXPECT_EQ(run.candidates, expected);
}

// Reads that touch [start, end) fail from the first_failing-th on (counted from 1), up to
// and including the last_failing-th; every other read passes.
class FlakySource final : public MemorySource {
 public:
  FlakySource(std::vector<uint8_t> bytes, uint64_t start, uint64_t end, size_t first_failing, size_t last_failing)
      : MemorySource(std::move(bytes)), start_(start), end_(end), first_(first_failing), last_(last_failing) {}
  size_t touching_reads() const { return touching_; }

  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset < end_ && offset + buf.size() > start_) {
      const size_t n = ++touching_;
      if (n >= first_ && n <= last_) return fail(error_from_io(IoFailure::from_errno(5 /*EIO*/)));
    }
    return MemorySource::read_at(offset, buf);
  }

 private:
  uint64_t start_, end_;
  size_t first_, last_;
  mutable std::atomic<size_t> touching_{0};
};

// A record that read well in the record pass and fails when it is read again for its
// candidate (an unstable device): it is read again a few times, and if it never reads, its
// candidate stays in the listing with what the record pass saw and a warning, never lost.
TEST_F(NtfsDamage, RecordThatFailsWhenReadAgainKeepsItsCandidate) {
  const uint64_t record = record_of(baseline_, "small.txt");
  const RecoveryCandidate* before = baseline_.by_path("small.txt");
  ASSERT_NE(before, nullptr);
  const uint64_t start = record_offset(record), end = record_offset(record + 1);

  // Only the second read fails (the batch read at emission): a read of the record alone
  // then gives the very same candidate.
  {
    FlakySource src(image_, start, end, 2, 2);
    const ScanRun run = scan_volume(src, 0, options_);
    ASSERT_TRUE(run.summary);
    EXPECT_EQ(run.candidates, baseline_.candidates);
    EXPECT_EQ(run.summary->read_errors, 0u);
  }
  // Every read after the first fails: the batch, then the record alone three times.
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "candidate limit checked" : "no limit");
    FlakySource src(image_, start, end, 2, SIZE_MAX);
    ScanOptions options = options_;
    // A limit that comes into reach checks every record taken so far: the flaky one stays.
    if (limited) options.max_candidates = baseline_.candidates.size();
    const ScanRun run = scan_volume(src, 0, options);
    ASSERT_TRUE(run.summary);
    EXPECT_EQ(ids(run), ids(baseline_));
    EXPECT_EQ(run.summary->read_errors, 1u);
    if (!limited) {
      EXPECT_EQ(src.touching_reads(), 5u);
    }
    const auto kept = std::find_if(run.candidates.begin(), run.candidates.end(),
                                   [&](const auto& c) { return c.candidate_id == before->candidate_id; });
    ASSERT_NE(kept, run.candidates.end());
    EXPECT_EQ(kept->warnings, std::vector<std::string>{"mft_record_unreadable"});
    EXPECT_EQ(kept->detected_type, before->detected_type);
    EXPECT_EQ(kept->is_deleted, before->is_deleted);
    EXPECT_EQ(kept->confidence, Confidence::Low);
    EXPECT_FALSE(kept->original_name.has_value());
    EXPECT_TRUE(kept->source_extents.empty());
  }
}

// What the walk holds for a candidate until the whole $MFT is read is its record number, not
// its name, reasons or data: a record changed after the record pass is emitted as it is then.
TEST_F(NtfsDamage, CandidatesKeepOnlyTheirRecordThroughTheWalk) {
  const RecoveryCandidate* small = baseline_.by_path("small.txt");
  ASSERT_NE(small, nullptr);
  ASSERT_TRUE(small->inline_data);
  const std::vector<uint8_t> old_data = *small->inline_data;
  const uint64_t record = record_of(baseline_, "small.txt");
  MemorySource src(image_);
  auto& bytes = src.bytes();
  const auto at = std::search(bytes.begin() + static_cast<long>(record_offset(record)),
                              bytes.begin() + static_cast<long>(record_offset(record + 1)), old_data.begin(),
                              old_data.end());
  ASSERT_NE(at, bytes.begin() + static_cast<long>(record_offset(record + 1)));
  struct ChangeAfterRecordPass final : ProgressSink {
    std::vector<uint8_t>::iterator at;
    bool changed = false;
    void report(const JobProgress& p) override {
      if (!changed && p.phase == JobPhase::Metadata && p.bytes_done == p.bytes_total) {
        *at = 'S';
        changed = true;
      }
    }
  } changer;
  changer.at = at;
  const ScanRun run = collect([&](const CandidateSink& sink) {
    return fs::ntfs::scan_ntfs(src, fs::VolumeRange{}, options_, changer, CancelFlag(), sink);
  });
  ASSERT_TRUE(changer.changed);
  ASSERT_EQ(run.candidates.size(), baseline_.candidates.size());
  const RecoveryCandidate* now = run.by_path("small.txt");
  ASSERT_NE(now, nullptr);
  ASSERT_TRUE(now->inline_data);
  std::vector<uint8_t> want = old_data;
  want[0] = 'S';
  EXPECT_EQ(*now->inline_data, want);
}

TEST_F(NtfsDamage, NamesLeftInIndexSlackOfReusedRecordsBecomeCandidates) {
  MemorySource src(image_);
  const std::string lost = "many/a_rather_long_file_name_number_62.txt";
  const uint64_t target = record_of(baseline_, lost);
  const uint64_t donor = record_of(baseline_, "many/a_rather_long_file_name_number_7.txt");
  // Reuse: the deleted file's record now holds another (live) file with a new sequence number.
  std::memcpy(&src.bytes()[record_offset(target)], &src.bytes()[record_offset(donor)], boot_.mft_record_size);
  src.bytes()[record_offset(target) + 0x10] += 1;
  const ScanRun run = scan_volume(src, 0, options_);
  ASSERT_TRUE(run.summary);
  const RecoveryCandidate* c = run.by_path(lost);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->candidate_id.find(":i30:"), std::string::npos);
  EXPECT_EQ(c->confidence, Confidence::Low);
  EXPECT_EQ(c->integrity_status, IntegrityStatus::Unknown);
  ASSERT_GE(c->confidence_reasons.size(), 3u);
  EXPECT_EQ(c->confidence_reasons[0], "index_slack_name_only");
  EXPECT_EQ(c->confidence_reasons[1], "found_in_i30_slack");
  EXPECT_EQ(c->confidence_reasons[2], "mft_record_reused");
  EXPECT_EQ(c->size_estimate, 9u);
  EXPECT_TRUE(c->source_extents.empty());
  // Names of files whose records still exist never come from the slack.
  for (const auto& x : run.candidates) {
    if (x.candidate_id.find(":i30:") != std::string::npos) {
      EXPECT_EQ(x.original_path, lost);
    }
  }
}

TEST_F(NtfsDamage, ClusterBitmapDecidesHowFarDeletedDataIsTrusted) {
  MemorySource src(image_);
  auto vol = fs::ntfs::open_ntfs_volume_at(src, 0);
  ASSERT_TRUE(vol);
  auto bitmap_record = fs::ntfs::read_record(*vol, 6);
  ASSERT_TRUE(bitmap_record);
  const auto ds = fs::ntfs::summarize_data_attributes(bitmap_record->data_attributes);
  const auto ex = fs::ntfs::runs_to_extents(0, boot_.cluster_size, ds.runs, ds.data_size, ds.valid_size);
  ASSERT_EQ(ex.extents.size(), 1u);
  const RecoveryCandidate* gone = baseline_.by_path("gone.bin");
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(has_reason(*gone, "clusters_free_in_bitmap"));
  const uint64_t cluster = gone->source_extents.back().source_offset / boot_.cluster_size + 1;
  src.bytes()[ex.extents[0].source_offset + cluster / 8] |= static_cast<uint8_t>(1u << (cluster % 8));
  const ScanRun run = scan_volume(src, 0, options_);
  const RecoveryCandidate* reused = run.by_path("gone.bin");
  ASSERT_NE(reused, nullptr);
  EXPECT_TRUE(has_reason(*reused, "clusters_reallocated"));
  EXPECT_FALSE(has_reason(*reused, "clusters_free_in_bitmap"));
  EXPECT_EQ(reused->confidence, Confidence::Low);
  // Live files are never checked against the bitmap.
  EXPECT_TRUE(has_reason(*run.by_path("docs/report.txt"), "file_in_use"));
  EXPECT_FALSE(has_reason(*run.by_path("docs/report.txt"), "clusters_free_in_bitmap"));

  // Without a readable $Bitmap deleted files are unchecked and rated Medium.
  MemorySource no_bitmap(image_);
  no_bitmap.bytes()[record_offset(6) + 510] ^= 0xFF;
  const ScanRun unchecked = scan_volume(no_bitmap, 0, options_);
  EXPECT_TRUE(unchecked.has_warning("bitmap_unavailable"));
  const RecoveryCandidate* medium = unchecked.by_path("gone.bin");
  ASSERT_NE(medium, nullptr);
  EXPECT_TRUE(has_reason(*medium, "bitmap_unchecked"));
  EXPECT_EQ(medium->confidence, Confidence::Medium);
}

// A volume placed inside a larger, mostly empty disk; counts the bytes read.
class PlacedSource final : public BlockSource {
 public:
  PlacedSource(const std::vector<uint8_t>& volume, uint64_t at, uint64_t len) : volume_(volume), at_(at), len_(len) {}
  std::string description() const override { return "placed"; }
  uint64_t len() const override { return len_; }
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset >= len_) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), len_ - offset));
    read_ += n;
    for (size_t i = 0; i < n;) {
      const uint64_t pos = offset + i;
      if (pos >= at_ && pos < at_ + volume_.size()) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n - i, at_ + volume_.size() - pos));
        std::memcpy(buf.data() + i, volume_.data() + (pos - at_), k);
        i += k;
      } else {
        const uint64_t stop = pos < at_ ? at_ : len_;
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n - i, stop - pos));
        std::memset(buf.data() + i, 0, k);
        i += k;
      }
    }
    return n;
  }
  uint64_t bytes_read() const { return read_; }

 private:
  const std::vector<uint8_t>& volume_;
  uint64_t at_, len_;
  mutable std::atomic<uint64_t> read_{0};
};

TEST_F(NtfsDamage, BackupIsSearchedAtThePartitionsEndFirst) {
  std::vector<uint8_t> volume = image_;
  wipe(volume, 0, 512);
  const uint64_t at = 1 << 20;
  const uint64_t part_len = volume.size();
  // The partition ends more than 4 GiB before the disk does.
  PlacedSource disk(volume, at, at + part_len + (uint64_t{4} << 30) + (1 << 20));

  const auto found = fs::ntfs::find_volume_backup_boot(disk, fs::VolumeRange{at, part_len}, nullptr);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->position, at + boot_.volume_bytes());
  EXPECT_LT(disk.bytes_read(), 4096u);  // found by the first single-sector try

  const auto probe = fs::ntfs::probe_ntfs_with_backup(disk, fs::VolumeRange{at, part_len});
  ASSERT_TRUE(probe.is_found());
  EXPECT_EQ(probe.volume().partition_offset, at);

  const ScanRun run = scan_volume(disk, at, options_, part_len);
  ASSERT_TRUE(run.summary);
  EXPECT_EQ(run.summary->warnings.front(), "boot_sector_backup_used");
  EXPECT_EQ(run.candidates.size(), baseline_.candidates.size());

  // Without the partition's length only the end of the disk can be searched.
  const uint64_t before = disk.bytes_read();
  EXPECT_FALSE(fs::ntfs::find_volume_backup_boot(disk, fs::VolumeRange{at, std::nullopt}, nullptr).has_value());
  EXPECT_GE(disk.bytes_read() - before, uint64_t{4} << 30);
}

TEST_F(NtfsDamage, BackupSearchFallsBackToTheEndOfTheSource) {
  std::vector<uint8_t> volume = image_;
  wipe(volume, 0, 512);
  const uint64_t at = 1 << 20;
  PlacedSource disk(volume, at, at + volume.size());
  // A partition entry that understates the volume: its own end holds no backup.
  const auto found = fs::ntfs::find_volume_backup_boot(disk, fs::VolumeRange{at, volume.size() / 2}, nullptr);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->position, at + boot_.volume_bytes());
}

// Hand-built volumes of 1 MiB: 4096-byte clusters, 1024-byte records, $MFT at cluster 16.
constexpr uint64_t kTinyMftLcn = 16;

std::vector<uint8_t> tiny_mft_record0(const std::vector<std::vector<uint8_t>>& data_runs, uint64_t data_size) {
  RecordBuilder rb(1024, 1);
  put32(rb.b, 0x2C, 0);  // record number 0
  rb.resident(0x30, file_name_value(u"$MFT", 5));
  for (const auto& runs : data_runs) rb.non_resident(0x80, runs, data_size);
  return protect_record(rb.done());
}

TEST(NtfsTinyVolume, RebuildTakesTheFirstDataPieceThatStartsWithAnAllocatedRun) {
  MemorySource src(std::vector<uint8_t>(1 << 20, 0));
  // Two unnamed $DATA pieces at VCN 0; the first begins with a sparse run and gives no LCN.
  const auto rec0 = tiny_mft_record0({{0x01, 0x04, 0x00}, {0x11, 0x04, 0x10, 0x00}}, 4 * 4096);
  std::copy(rec0.begin(), rec0.end(), src.bytes().begin() + kTinyMftLcn * 4096);
  const auto loc = fs::ntfs::locate_mft_by_scan(src, 0, src.len(), CancelFlag(), {});
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->boot.mft_lcn, kTinyMftLcn);
  EXPECT_EQ(loc->boot.cluster_size, 4096u);
  EXPECT_EQ(loc->found_at, kTinyMftLcn * 4096);
}

TEST(NtfsTinyVolume, MftClaimingRecordsInSparseOrMissingClustersIsWalkedAtOnce) {
  // The boot sector claims 2^53 bytes; $MFT's runs: its 4 real clusters, then 2^40 sparse
  // clusters, then 2^40 clusters from cluster 100 that run far past the end of the source.
  std::vector<uint8_t> image(1 << 20, 0);
  std::memcpy(&image[3], "NTFS    ", 8);
  image[0x0B] = 0x00;
  image[0x0C] = 0x02;  // 512 bytes per sector
  image[0x0D] = 8;
  put64(image, 0x28, uint64_t{1} << 44);
  put64(image, 0x30, kTinyMftLcn);
  put64(image, 0x38, 32);
  image[0x40] = 0xF6;  // 1024-byte records
  image[0x44] = 0x01;
  image[0x1FE] = 0x55;
  image[0x1FF] = 0xAA;
  const std::vector<uint8_t> runs = {0x11, 0x04, 0x10,                                      // 4 clusters at 16
                                     0x06, 0, 0, 0, 0, 0, 0x01,                             // 2^40 sparse
                                     0x16, 0, 0, 0, 0, 0, 0x01, 0x54, 0x00};                // 2^40 at 100
  const uint64_t clusters = 4 + (uint64_t{2} << 40);
  const auto rec0 = tiny_mft_record0({runs}, clusters * 4096);
  std::copy(rec0.begin(), rec0.end(), image.begin() + kTinyMftLcn * 4096);
  MemorySource src(std::move(image));

  ScanOptions options;
  const ScanRun run = scan_volume(src, 0, options);
  ASSERT_TRUE(run.summary) << run.summary.error().message;
  EXPECT_TRUE(run.candidates.empty());
  EXPECT_EQ(run.summary->bytes_scanned, clusters * 4096);
  EXPECT_EQ(std::count(run.summary->warnings.begin(), run.summary->warnings.end(), "volume_truncated"), 1);
  EXPECT_EQ(run.summary->read_errors, 0u);
  EXPECT_FALSE(run.summary->unstable_device);
  EXPECT_FALSE(run.summary->cancelled);
}

}  // namespace
}  // namespace vl::test
