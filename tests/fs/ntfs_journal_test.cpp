// The change journal on a volume: a $UsnJrnl record written into a free record of the
// fixture volume (ntfs-3g keeps no journal) names deleted files and dates their deletion.
#include <gtest/gtest.h>

#include "fs/ntfs/boot.h"
#include "fs/ntfs/bytes.h"
#include "fs/ntfs/volume.h"
#include "fs_test_support.h"
#include "ntfs_record_builder.h"

namespace vl::test {
namespace {

constexpr uint64_t kDeleteTime = 1'700'000'000;

std::vector<uint8_t> usn_record(const std::u16string& name, uint64_t ref, uint64_t parent, uint32_t reason) {
  // Rounded up to 8 so that joined records stay aligned: "gone.bin" needs 60 + 16 = 76 bytes and
  // gets 80.
  const uint32_t len = static_cast<uint32_t>((0x3C + 2 * name.size() + 7) & ~size_t{7});
  std::vector<uint8_t> r(len, 0);
  put32(r, 0, len);
  put16(r, 4, 2);
  put64(r, 0x08, ref);
  put64(r, 0x10, parent);
  put64(r, 0x18, 100);
  // Unix seconds to 100 ns steps since 1601: (1700000000 + 11644473600) * 10^7 =
  // 133444736000000000.
  put64(r, 0x20, (kDeleteTime + 11'644'473'600ull) * 10'000'000ull);
  put32(r, 0x28, reason);
  put16(r, 0x38, static_cast<uint16_t>(2 * name.size()));
  put16(r, 0x3A, 0x3C);
  for (size_t i = 0; i < name.size(); ++i) put16(r, 0x3C + 2 * i, name[i]);
  return r;
}

class NtfsJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = ntfs_fixture("basic.img");
    ASSERT_FALSE(image_.empty());
    boot_ = *fs::ntfs::parse_ntfs_boot_sector(image_);
    MemorySource plain(image_);
    auto vol = fs::ntfs::open_ntfs_volume_at(plain, 0);
    ASSERT_TRUE(vol);
    // Free records past the last one the fixture uses.
    for (uint64_t n = vol->record_count; n-- > 24;) {
      auto r = fs::ntfs::read_record(*vol, n);
      if (!r || !r->in_use()) free_.push_back(n);
      if (free_.size() == 2) break;
    }
    ASSERT_EQ(free_.size(), 2u);
    ScanOptions options;
    options.include_live = true;
    // A scan of the unchanged image, from which reference_of turns paths into record numbers.
    base_ = scan_volume(plain, 0, options);
    ASSERT_TRUE(base_.summary);
  }

  // The record number is the part of the candidate id after the last colon; the sequence number is
  // read from the record itself and goes into the top 16 bits. For a deleted file this is the
  // number after the deletion, so "gone.bin" tests a match on the current sequence and the
  // nameless record one on the sequence before.
  uint64_t reference_of(const std::string& path) const {
    const RecoveryCandidate* c = base_.by_path(path);
    EXPECT_NE(c, nullptr) << path;
    MemorySource plain(image_);
    auto vol = fs::ntfs::open_ntfs_volume_at(plain, 0);
    const uint64_t n = std::stoull(c->candidate_id.substr(c->candidate_id.rfind(':') + 1));
    return (uint64_t{fs::ntfs::read_record(*vol, n)->sequence_number} << 48) | n;
  }

  // Treats the $MFT as one run from mft_lcn, so record n has to lie in its first extent. The bytes
  // are copied as they stand, which is why callers pass the record through protect_record first.
  void place(std::vector<uint8_t>& bytes, uint64_t n, const std::vector<uint8_t>& record) const {
    std::copy(record.begin(), record.end(),
              bytes.begin() + static_cast<long>(boot_.mft_lcn * boot_.cluster_size + n * boot_.mft_record_size));
  }

  // Stays unchanged after SetUp; tests place records in a copy.
  std::vector<uint8_t> image_;
  fs::ntfs::NtfsBootSector boot_;
  std::vector<uint64_t> free_;
  ScanRun base_;
};

TEST_F(NtfsJournal, DeletedFilesGetNamesAndDeleteTimesFromTheJournal) {
  const uint64_t journal_rec = free_[0], nameless_rec = free_[1];
  // A deleted record that lost its $FILE_NAME; the journal knows its name (under the
  // sequence number it had before the deletion).
  RecordBuilder nameless(1024, 0);
  // With flags 0 the record is not in use, and no 0x30 attribute is added, so its name can come
  // from the journal alone.
  nameless.resident(0x80, {'J', 'F', 'I', 'F'});
  const uint64_t nameless_ref = (uint64_t{4} << 48) | nameless_rec;  // the builder's sequence is 5

  MemorySource plain(image_);
  auto vol = fs::ntfs::open_ntfs_volume_at(plain, 0);
  uint64_t docs_ref = 0;
  // The journal entry needs the folder's full reference, sequence number included, for the
  // recovered file to appear under docs/.
  for (uint64_t n = 24; n < vol->record_count; ++n) {
    auto r = fs::ntfs::read_record(*vol, n);
    if (r && r->is_directory() && !r->file_names.empty() && r->file_names[0].name == "docs") {
      docs_ref = (uint64_t{r->sequence_number} << 48) | n;
    }
  }
  ASSERT_NE(docs_ref, 0u);

  std::vector<uint8_t> journal;
  for (const auto& r : {usn_record(u"gone.bin", reference_of("gone.bin"), 5, 0x200),
                        usn_record(u"recovered.jpg", nameless_ref, docs_ref, 0x200),
                        usn_record(u"not_a.txt", reference_of("olddir/a.txt"), 5, 0x200)}) {
    journal.insert(journal.end(), r.begin(), r.end());
  }
  RecordBuilder usn(1024, 1);
  usn.resident(0x30, file_name_value(u"$UsnJrnl", (uint64_t{11} << 48) | 11));
  // The three records take 80 + 88 + 80 = 248 bytes, few enough to stay resident in a 1,024-byte
  // record.
  usn.resident(0x80, journal, u"$J");

  std::vector<uint8_t> bytes = image_;
  place(bytes, journal_rec, protect_record(usn.done()));
  place(bytes, nameless_rec, protect_record(nameless.done()));
  MemorySource src(std::move(bytes));
  ScanOptions options;
  options.include_live = true;
  const ScanRun run = scan_volume(src, 0, options);
  ASSERT_TRUE(run.summary);
  EXPECT_FALSE(run.has_warning("usn_journal_unreadable"));

  const std::string at = "usn_deleted_at:" + std::to_string(kDeleteTime);
  const RecoveryCandidate* gone = run.by_path("gone.bin");
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(has_reason(*gone, "usn_delete_event"));
  EXPECT_TRUE(has_reason(*gone, at));

  const RecoveryCandidate* named = run.by_path("docs/recovered.jpg");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->original_name, "recovered.jpg");
  // The four data bytes lack the FF D8 that opens a JPEG, so the type rests on the journal's name.
  EXPECT_EQ(named->detected_type, FileKind::Jpeg);
  // This reason stays although the journal supplied a name, so the result still shows that the
  // record had none.
  EXPECT_TRUE(has_reason(*named, "no_file_name"));
  EXPECT_TRUE(has_reason(*named, "name_from_usn_journal"));
  EXPECT_TRUE(has_reason(*named, at));
  EXPECT_EQ(named->inline_data, (std::vector<uint8_t>{'J', 'F', 'I', 'F'}));

  // Another name under the same reference: no journal facts.
  const RecoveryCandidate* a = run.by_path("olddir/a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(has_reason(*a, "usn_delete_event"));
}

TEST_F(NtfsJournal, CompressedJournalIsUnreadable) {
  RecordBuilder usn(1024, 1);
  usn.resident(0x30, file_name_value(u"$UsnJrnl", (uint64_t{11} << 48) | 11));
  // The run list has one length byte and one offset byte: one cluster at cluster 0x10.
  const size_t at = usn.non_resident(0x80, {0x11, 0x01, 0x10}, 4096, u"$J");
  // Sets the compressed flag in the attribute header. It has to be set before protect_record,
  // which works on the finished record.
  put16(usn.b, at + 0x0C, 0x0001);
  std::vector<uint8_t> bytes = image_;
  place(bytes, free_[0], protect_record(usn.done()));
  MemorySource src(std::move(bytes));
  const ScanRun run = scan_volume(src, 0, ScanOptions{});
  // An unreadable journal costs a warning, not the scan.
  ASSERT_TRUE(run.summary);
  EXPECT_TRUE(run.has_warning("usn_journal_unreadable"));
}

}  // namespace
}  // namespace vl::test
