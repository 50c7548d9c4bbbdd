// The candidate step on hand-built records: which records become candidates, and the
// reasons and confidence each shape of data gets.
#include <gtest/gtest.h>

#include "fs/ntfs/candidates.h"
#include "fs_test_support.h"
#include "ntfs_record_builder.h"

namespace vl::fs::ntfs {
namespace {

using test::file_name_value;
using test::put16;
using test::put64;
using test::RecordBuilder;

// Holds a 64-cluster (256 KiB) zeroed source under a boot sector that claims 2^20 sectors, or 512
// MiB, so a run can lie inside the volume yet past the source. The bitmap's 64 bytes cover
// clusters 0 to 511. `volume.source` points at the sibling member, so a copy of this struct would
// still read from the original's source.
struct Volume {
  test::MemorySource source{std::vector<uint8_t>(64 * 4096, 0)};
  NtfsVolume volume;
  ClusterBitmap bitmap;  // all clusters free
  Volume() {
    volume.source = &source;
    volume.boot.cluster_size = 4096;
    volume.boot.bytes_per_sector = 512;
    volume.boot.total_sectors = 1 << 20;
    bitmap.kind = BitmapKind::InMemory;
    bitmap.bytes.assign(64, 0);
    bitmap.length = 64;
  }
  // Parses the built record and passes it on as record number 100, which is where the id
  // "ntfs:0:100" comes from. The tests change `bitmap` between calls to alter the outcome.
  std::optional<PendingCandidate> step(std::vector<uint8_t> record, const ScanOptions& options = {}) {
    auto parsed = parse_file_record(record, 1 << 17);
    EXPECT_TRUE(parsed);
    return make_record_candidate(std::move(*parsed), 100, volume, options, bitmap);
  }
};

// Only the first two of the attribute's times are filled in; the rest of the 72 bytes stay zero.
std::vector<uint8_t> standard_info_value(uint64_t created, uint64_t modified) {
  std::vector<uint8_t> v(72, 0);
  put64(v, 0, created);
  put64(v, 8, modified);
  return v;
}

// NTFS counts 100 ns ticks from 1601: 12,591,158,400 s less the 11,644,473,600 s up to 1970 gives
// Unix time 946684800.
constexpr uint64_t kT2000 = 125'911'584'000'000'000ull;  // 2000-01-01

TEST(NtfsCandidate, NamesTimesAndWhatIsLeftOut) {
  Volume v;
  {  // Win32 name over DOS, times from $STANDARD_INFORMATION
    RecordBuilder rb(1024, 0);
    rb.resident(0x10, standard_info_value(kT2000, kT2000 + 10'000'000));
    // The DOS name (namespace 2) is put before the Win32 one (namespace 1), so taking simply the
    // first name would fail the test.
    rb.resident(0x30, file_name_value(u"REPORT~1.DOC", 5, 2));
    rb.resident(0x30, file_name_value(u"report 2023.docx", 5, 1));
    rb.resident(0x80, {1, 2, 3});
    auto pc = v.step(rb.done());
    ASSERT_TRUE(pc);
    EXPECT_EQ(pc->candidate.original_name, "report 2023.docx");
    // The content is just the bytes 1, 2, 3, so the type has to come from the name's extension.
    EXPECT_EQ(pc->candidate.detected_type, FileKind::Docx);
    EXPECT_EQ(pc->candidate.created, 946684800);
    EXPECT_EQ(pc->candidate.modified, 946684801);
    EXPECT_EQ(pc->candidate.candidate_id, "ntfs:0:100");
    // Resident data occupies no clusters, so no run or bitmap reason is expected.
    EXPECT_EQ(pc->candidate.confidence_reasons, (std::vector<std::string>{"mft_record_intact", "resident_data"}));
    EXPECT_EQ(pc->candidate.confidence, Confidence::High);
  }
  {  // an empty file, and a journal-like name below $Extend, give nothing
    RecordBuilder empty(1024, 0);
    empty.resident(0x30, file_name_value(u"empty.txt", 5));
    empty.resident(0x80, {});
    EXPECT_FALSE(v.step(empty.done()));
    RecordBuilder extend(1024, 0);
    // Parent 11 is the $Extend directory, where the other records here have the root, 5. The data
    // is not empty, so emptiness cannot be what rejects it.
    extend.resident(0x30, file_name_value(u"$Quota", 11));
    extend.resident(0x80, {1});
    EXPECT_FALSE(v.step(extend.done()));
    // Unlike the empty file above, this record has no $DATA attribute at all.
    RecordBuilder no_data(1024, 0);
    no_data.resident(0x30, file_name_value(u"x.txt", 5));
    EXPECT_FALSE(v.step(no_data.done()));
  }
  {  // the kind filter
    ScanOptions jpeg_only;
    jpeg_only.file_kinds = {FileKind::Jpeg};
    RecordBuilder rb(1024, 0);
    rb.resident(0x30, file_name_value(u"notes.txt", 5));
    rb.resident(0x80, {1});
    EXPECT_FALSE(v.step(rb.done(), jpeg_only));
  }
}

TEST(NtfsCandidate, DataShapes) {
  Volume v;
  // `flags` is the attribute's own flags field: 0x0001 compressed, 0x4000 encrypted, 0x8000
  // sparse.
  struct Case {
    const char* what;
    std::vector<uint8_t> runs;
    uint64_t size;
    uint16_t flags;
    std::vector<std::string> reasons_after_intact;
    Confidence confidence;
    IntegrityStatus integrity;
  };
  // In a run, the header's low digit counts length bytes and its high digit offset bytes: 0x11,
  // 0x02, 0x10 is 2 clusters at cluster 16. Header 0x01 has no offset and so is sparse. In the
  // second row, 4 sparse clusters precede one at cluster 100, past the 64-cluster source but still
  // free in the bitmap. With both flags set, encryption alone is reported. The last two rows sit
  // on either side of the compressed size limit.
  const std::vector<Case> cases = {
      {"plain", {0x11, 0x02, 0x10}, 8192, 0, {"data_runs_decoded", "clusters_free_in_bitmap"}, Confidence::High,
       IntegrityStatus::NotChecked},
      {"sparse, data past the source", {0x01, 0x04, 0x11, 0x01, 0x64}, 5 * 4096, 0x8000,
       {"data_runs_decoded", "sparse_runs", "extent_beyond_source", "clusters_free_in_bitmap"}, Confidence::Low,
       IntegrityStatus::NotChecked},
      {"runs shorter than the size", {0x11, 0x01, 0x10}, 3 * 4096, 0,
       {"data_runs_decoded", "runs_shorter_than_size", "clusters_free_in_bitmap"}, Confidence::Low,
       IntegrityStatus::NotChecked},
      {"encrypted and compressed", {0x11, 0x01, 0x10}, 4096, 0x4001, {"ntfs_encrypted_unsupported"},
       Confidence::Unknown, IntegrityStatus::Unknown},
      {"compressed, 64 MiB + 1", {0x11, 0x01, 0x10}, 0x4000001, 0x0001,
       {"ntfs_compressed_unsupported", "compressed_file_too_large"}, Confidence::Unknown, IntegrityStatus::Unknown},
      {"compressed, 64 MiB", {0x11, 0x01, 0x10}, 0x4000000, 0x0001,
       {"data_runs_decoded", "ntfs_compressed", "clusters_free_in_bitmap"}, Confidence::High,
       IntegrityStatus::NotChecked},
  };
  for (const auto& c : cases) {
    RecordBuilder rb(1024, 0);
    rb.resident(0x30, file_name_value(u"f.bin", 5));
    const size_t at = rb.non_resident(0x80, c.runs, c.size);
    // The flags are patched into the attribute header at its offset 0x0C, which has to happen
    // before `done()` hands the record over.
    put16(rb.b, at + 0x0C, c.flags);
    auto pc = v.step(rb.done());
    ASSERT_TRUE(pc) << c.what;
    std::vector<std::string> expect{"mft_record_intact"};
    expect.insert(expect.end(), c.reasons_after_intact.begin(), c.reasons_after_intact.end());
    EXPECT_EQ(pc->candidate.confidence_reasons, expect) << c.what;
    EXPECT_EQ(pc->candidate.confidence, c.confidence) << c.what;
    EXPECT_EQ(pc->candidate.integrity_status, c.integrity) << c.what;
    // The estimate is the size the attribute claims, even when the runs cover less or the data is
    // unsupported.
    EXPECT_EQ(pc->candidate.size_estimate, c.size) << c.what;
  }

  // A cluster in use again lowers a deleted file to Low; a live file is never checked.
  v.bitmap.bytes[2] = 0x01;  // cluster 16
  RecordBuilder reused(1024, 0);
  reused.resident(0x30, file_name_value(u"f.bin", 5));
  // Only the second of the two clusters is in use, so one reallocated cluster is enough to lower
  // the whole file.
  reused.non_resident(0x80, {0x11, 0x02, 0x0F}, 8192);  // clusters 15 and 16
  auto pc = v.step(reused.done());
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->candidate.confidence_reasons,
            (std::vector<std::string>{"mft_record_intact", "data_runs_decoded", "clusters_reallocated"}));
  EXPECT_EQ(pc->candidate.confidence, Confidence::Low);
  ScanOptions live;
  live.include_live = true;
  RecordBuilder in_use(1024, 1);
  in_use.resident(0x30, file_name_value(u"f.bin", 5));
  // These are the same runs with the bit still set, so the absence of any bitmap reason shows that
  // the check was skipped.
  in_use.non_resident(0x80, {0x11, 0x02, 0x0F}, 8192);
  auto live_pc = v.step(in_use.done(), live);
  ASSERT_TRUE(live_pc);
  EXPECT_EQ(live_pc->candidate.confidence_reasons,
            (std::vector<std::string>{"mft_record_intact", "file_in_use", "data_runs_decoded"}));
  EXPECT_FALSE(live_pc->candidate.is_deleted);
}

TEST(NtfsCandidate, OnDemandBitmapPassesOverItsSparsePieces) {
  // A bitmap too large to hold: its first TiB is sparse (free clusters), then one stored
  // 4096-byte piece whose first bit, that of cluster 2^43, is set.
  test::MemorySource source(std::vector<uint8_t>(8192, 0));
  source.bytes()[4096] = 0x01;
  const uint64_t sparse_bytes = uint64_t{1} << 40;
  ClusterBitmap bitmap;
  bitmap.kind = BitmapKind::OnDemand;
  // Each piece gives source offset, length and whether it is sparse. The sparse length far exceeds
  // the 8192-byte source, so those bytes could not really be read from it.
  bitmap.map = build_stream_map({{0, sparse_bytes, true}, {4096, 4096, false}});
  bitmap.length = bitmap.map.total;
  // One bitmap byte covers eight clusters, so 2^40 bytes stand for clusters 0 to 2^43 - 1.
  const uint64_t first_set_cluster = sparse_bytes * 8;

  // Each call starts from a fresh candidate at High, so the reasons and any lowering come from the
  // bitmap check alone.
  const auto check = [&](std::vector<Extent> extents) {
    RecoveryCandidate c;
    c.confidence = Confidence::High;
    check_cluster_bitmap(extents, 4096, 0, bitmap, source, c);
    return c;
  };
  // Every cluster before the stored piece is looked up without reading the sparse bytes.
  const RecoveryCandidate free = check({{0, first_set_cluster * 4096, false}});
  EXPECT_EQ(free.confidence_reasons, (std::vector<std::string>{"clusters_free_in_bitmap"}));
  EXPECT_EQ(free.confidence, Confidence::High);
  // The second extent adds exactly cluster 2^43, so the lookup has to cross from the sparse piece
  // into the stored one to find the set bit.
  const RecoveryCandidate reused = check({{0, first_set_cluster * 4096, false}, {first_set_cluster * 4096, 4096, false}});
  EXPECT_EQ(reused.confidence_reasons, (std::vector<std::string>{"clusters_reallocated"}));
  EXPECT_EQ(reused.confidence, Confidence::Low);
}

}  // namespace
}  // namespace vl::fs::ntfs
