#include "repair/zip/engine.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "entry_support.h"
#include "formats/zip/entries.h"
#include "formats/zip/records.h"
#include "formats/zip/writer.h"
#include "repair/entry.h"
#include "repair_support.h"

namespace vl::repair::zip {

using formats::zip::ZipEntrySummary;
using formats::zip::ZipWriteEntry;
using formats::zip::deflate_zip_entry;
using formats::zip::find_end_of_central_directory;
using formats::zip::recover_zip_entries;
using formats::zip::write_zip_archive;

namespace {

using test::ByteVec;

bool has_action(const RepairOutput& out, std::string_view prefix) {
  return std::any_of(out.actions.begin(), out.actions.end(), [&](const std::string& a) { return a.starts_with(prefix); });
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out.append(l).push_back('\n');
  return out;
}

// Runs a shell command in a folder; true on exit status 0.
bool run_in(const std::filesystem::path& dir, const std::string& command) {
  return test::run_quiet(fmt::format("cd {} && {}", test::quoted(dir), command));
}

// Debian's interpreter where there is one: it has Debian's python3-docx and python3-openpyxl.
std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// An Info-ZIP archive of two text members, f1.txt and f2.txt, written without extra fields.
ByteVec two_member_zip(const test::ScratchDir& scratch) {
  std::string one, two;
  for (int i = 1; i <= 2000; ++i) one += fmt::format("{}\n", i);
  for (int i = 1; i <= 4000; ++i) two += fmt::format("{}\n", i);
  test::write_file(scratch / "f1.txt", test::bytes_of(one));
  test::write_file(scratch / "f2.txt", test::bytes_of(two));
  if (!run_in(scratch.path(), "zip -q -X two.zip f1.txt f2.txt")) return {};
  return test::read_file(scratch / "two.zip");
}

// The names `unzip -Z1` lists in an archive.
std::vector<std::string> unzip_names(const std::filesystem::path& archive) {
  std::vector<std::string> names;
  std::istringstream lines(::vl::test::command_output("unzip -Z1 " + test::quoted(archive)));
  std::string name;
  while (std::getline(lines, name)) {
    if (!name.empty() && name.back() == '\r') name.pop_back();
    names.push_back(std::move(name));
  }
  return names;
}

size_t ok_entries(const ByteVec& archive) {
  auto listed = recover_zip_entries(archive, CancelFlag());
  if (!listed) return 0;
  return static_cast<size_t>(std::count_if(listed->entries.begin(), listed->entries.end(),
                                           [](const ZipEntrySummary& e) { return e.status.ok(); }));
}

// Damaged copies of real archives: what the rebuild keeps passes `unzip -t`, and every
// entry whose data survived is kept.
TEST(ZipRepair, DamagedCopiesOfRealArchivesPassUnzip) {
  VL_REQUIRE_ZIP_FIXTURES(dir);
  test::ScratchDir scratch;
  struct Damage {
    const char* label;
    std::function<void(ByteVec&)> apply;
    size_t min_kept;  // entries of the 5 in docs/ (4 files and the sub folder entries vary by tool)
  };
  const Damage damages[] = {
      {"central directory removed",
       [](ByteVec& a) { a.resize(find_end_of_central_directory(a)->directory_offset); }, 4},
      {"truncated in the middle", [](ByteVec& a) { a.resize(a.size() * 6 / 10); }, 1},
      {"first local header overwritten", [](ByteVec& a) { std::fill(a.begin(), a.begin() + 40, 0xAA); }, 3},
  };
  for (const char* name : {"info_deflated.zip", "info_stored.zip", "info_streamed.zip", "sevenzip.zip", "py_streamed.zip"}) {
    const ByteVec original = test::read_file(dir / name);
    for (const auto& d : damages) {
      SCOPED_TRACE(fmt::format("{}: {}", name, d.label));
      ByteVec damaged = original;
      d.apply(damaged);
      auto repaired = repair_zip(damaged, CancelFlag());
      ASSERT_TRUE(repaired) << repaired.error().message;
      EXPECT_TRUE(has_action(*repaired, "zip.rebuilt_archive:"));
      const auto out = scratch / "out.zip";
      test::write_file(out, repaired->data);
      EXPECT_TRUE(test::run_quiet(fmt::format("unzip -tq {}", test::quoted(out)))) << joined(repaired->actions);
      EXPECT_GE(ok_entries(repaired->data), std::min<size_t>(d.min_kept, ok_entries(original)));
    }
  }
}

// Pictures of one colour deflate a thousandfold (ImageMagick's BMP and TIFF, zipped by Info-ZIP,
// with sizes in the headers and streamed with data descriptors): a ratio is no sign of a bomb,
// and a sound archive of them is sound, and its repair keeps every member.
TEST(ZipRepair, HighlyCompressibleMembersAreSound) {
  VL_REQUIRE_ZIP_FIXTURES(dir);
  test::ScratchDir scratch;
  for (const char* name : {"pictures.zip", "pictures_streamed.zip"}) {
    SCOPED_TRACE(name);
    const ByteVec archive = test::read_file(dir / name);
    auto listed = recover_zip_entries(archive, CancelFlag());
    ASSERT_TRUE(listed);
    ASSERT_GE(listed->entries.size(), 3u);
    for (const auto& e : listed->entries) EXPECT_TRUE(e.status.ok()) << zip_entry_status_text(e.status);
    auto report = inspect_zip(archive, CancelFlag());
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->issues.empty()) << report->summary;
    EXPECT_EQ(report->status, IntegrityStatus::Validated);
    // Cut short: the members before the cut stay, whatever their ratio.
    const ByteVec cut(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(archive.size() * 9 / 10));
    for (const ByteVec* input : {&archive, &cut}) {
      auto repaired = repair_zip(*input, CancelFlag());
      ASSERT_TRUE(repaired) << repaired.error().message;
      EXPECT_FALSE(has_action(*repaired, "zip.skipped_bomb_guard:")) << joined(repaired->actions);
      const auto out = scratch / "out.zip";
      test::write_file(out, repaired->data);
      EXPECT_TRUE(test::run_quiet(fmt::format("unzip -tq {}", test::quoted(out)))) << joined(repaired->actions);
      EXPECT_GE(ok_entries(repaired->data), ok_entries(*input)) << joined(repaired->actions);
    }
    EXPECT_EQ(ok_entries(repair_zip(archive, CancelFlag())->data), listed->entries.size());
  }
}

TEST(ZipRepair, IntactArchiveIsRewrittenAsItWas) {
  std::vector<ZipWriteEntry> entries;
  for (const char* n : {"b.txt", "[Content_Types].xml", "mimetype"}) {
    entries.push_back(*deflate_zip_entry(test::bytes_of(n), test::text_bytes(2000), 0, 0x21));
  }
  const ByteVec a = *write_zip_archive(entries, {});
  auto out = repair_zip(a, CancelFlag());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->actions, std::vector<std::string>{"zip.rebuilt_archive:3 entries"});
  auto listed = recover_zip_entries(out->data, CancelFlag());
  ASSERT_EQ(listed->entries.size(), 3u);
  EXPECT_EQ(std::string(listed->entries[0].name.begin(), listed->entries[0].name.end()), "mimetype");
  EXPECT_EQ(std::string(listed->entries[1].name.begin(), listed->entries[1].name.end()), "[Content_Types].xml");
}

TEST(ZipRepair, CrcMismatchIsKeptWithTheMarker) {
  auto e = *deflate_zip_entry(test::bytes_of("a.txt"), test::text_bytes(2000), 0, 0x21);
  e.crc32 ^= 1;
  const ByteVec a = *write_zip_archive(std::vector<ZipWriteEntry>{e}, {});
  auto out = repair_zip(a, CancelFlag());
  ASSERT_TRUE(out);
  EXPECT_TRUE(has_action(*out, "zip.crc_mismatch_kept:a.txt"));
  EXPECT_EQ(ok_entries(out->data), 1u);
  const std::string tail(out->data.end() - 100, out->data.end());
  EXPECT_NE(tail.find("Vellarn:partial-reconstruction xml_tags_closed:0 crc_mismatch_kept:1"), std::string::npos);
}

TEST(ZipRepair, NamesAreCleanedAndDeduplicated) {
  std::vector<ZipWriteEntry> entries;
  for (const char* n : {"..\\..\\x.txt", "x.txt", "./.."}) {
    entries.push_back(*deflate_zip_entry(test::bytes_of(n), test::bytes_of("data"), 0, 0x21));
  }
  auto out = repair_zip(*write_zip_archive(entries, {}), CancelFlag());
  ASSERT_TRUE(out);
  EXPECT_TRUE(has_action(*out, "zip.path_sanitized:..\\..\\x.txt -> x.txt"));
  EXPECT_TRUE(has_action(*out, "zip.dropped_duplicate:x.txt"));
  EXPECT_TRUE(has_action(*out, "zip.path_sanitized:./.. -> recovered_2"));
}

TEST(ZipRepair, EncryptedAndNothingLeft) {
  VL_REQUIRE_ZIP_FIXTURES(dir);
  auto out = repair_zip(test::read_file(dir / "info_encrypted.zip"), CancelFlag());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), DomainError(ErrorKind::InvalidData, "zip.nothing_salvageable: no entry passed CRC verification"));
  out = repair_zip(ByteVec(1000, 0), CancelFlag());
  ASSERT_FALSE(out);
  // Cut inside the second member: only the folder entry before it is left, and a copy of a
  // folder holds nothing to open.
  const ByteVec archive = test::read_file(dir / "info_deflated.zip");
  const size_t second = formats::find_bytes(archive, formats::Bytes(formats::zip::kLocalSigBytes), 4).value();
  out = repair_zip(ByteVec(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(second + 40)), CancelFlag());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), DomainError(ErrorKind::InvalidData, "zip.nothing_salvageable: only folder entries are left, no file"));
}

TEST(ZipRepair, InspectionOfDamage) {
  auto report = inspect_zip({}, CancelFlag());
  ASSERT_TRUE(report);
  ASSERT_EQ(report->issues.size(), 1u);
  EXPECT_EQ(report->issues[0], new_inspect_issue_str(IssueSeverity::Critical, "zip.not_zip", "no ZIP local header found", 0));
  EXPECT_FALSE(report->repairable);
  EXPECT_EQ(report->detected_type, FileKind::Zip);

  std::vector<ZipWriteEntry> entries = {*deflate_zip_entry(test::bytes_of("a"), test::text_bytes(100), 0, 0x21),
                                        *deflate_zip_entry(test::bytes_of("b"), test::text_bytes(100), 0, 0x21)};
  ByteVec healthy = *write_zip_archive(entries, {});
  report = inspect_zip(healthy, CancelFlag());
  EXPECT_TRUE(report->issues.empty());
  EXPECT_EQ(report->summary, "no structural problems found");
  EXPECT_FALSE(report->repairable);
  EXPECT_EQ(report->status, IntegrityStatus::Validated);

  healthy.resize(find_end_of_central_directory(healthy)->directory_offset);
  report = inspect_zip(healthy, CancelFlag());
  EXPECT_EQ(report->issues.at(0).code, "zip.eocd_missing");
  EXPECT_TRUE(report->repairable);
  EXPECT_EQ(report->summary, "1 issue(s), worst Error, repairable: true");

  entries[1].method = 99;
  report = inspect_zip(*write_zip_archive(entries, {}), CancelFlag());
  ASSERT_EQ(report->issues.size(), 1u);
  EXPECT_EQ(report->issues[0].message, "b: Unsupported(99)");
  EXPECT_EQ(report->issues[0].severity, IssueSeverity::Info);
  EXPECT_FALSE(report->repairable);
}

// Members the copy lacks are a loss, also when the central directory cannot be read where the
// end record puts it: bytes cut before it leave it at its recorded size before the end record,
// and without it the end record's count is what the archive had. A repair that kept fewer
// members than the input listed is never Recovered.
TEST(ZipRepair, MembersMissingFromTheCopyAreNamedAsLost) {
  if (!test::have_tool("zip") || !test::have_tool("unzip")) GTEST_SKIP() << "needs zip and unzip";
  test::ScratchDir scratch;
  const ByteVec original = two_member_zip(scratch);
  ASSERT_FALSE(original.empty());
  const size_t second = formats::find_bytes(original, formats::Bytes(formats::zip::kLocalSigBytes), 4).value();
  const size_t directory = find_end_of_central_directory(original)->directory_offset;
  struct Damage {
    const char* label;
    std::function<void(ByteVec&)> apply;
    std::optional<std::string> lost;  // the action naming the loss, or none for a whole copy
  };
  const Damage damages[] = {
      {"4 bytes cut inside the first local header",
       [](ByteVec& a) { a.erase(a.begin() + 25, a.begin() + 29); }, "zip.entries_not_recovered:1"},
      {"4 bytes cut inside the second local header",
       [second](ByteVec& a) { a.erase(a.begin() + static_cast<std::ptrdiff_t>(second) + 25,
                                      a.begin() + static_cast<std::ptrdiff_t>(second) + 29); },
       "zip.entries_not_recovered:1"},
      {"directory unreadable and the first local header overwritten",
       [directory](ByteVec& a) {
         a[directory] = 0;
         std::fill(a.begin(), a.begin() + 40, 0xAA);
       },
       "zip.entries_not_recovered:1"},
      {"directory unreadable, every member intact", [directory](ByteVec& a) { a[directory] = 0; }, std::nullopt},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.label);
    ByteVec damaged = original;
    d.apply(damaged);
    const auto input = scratch / "damaged.zip";
    const auto out_dir = scratch / "out";
    std::filesystem::remove_all(out_dir);
    std::filesystem::create_directories(out_dir);
    test::write_file(input, damaged);
    auto r = repair_file_core(input.string(), out_dir.string(), test::repair_call());
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->output_path);
    const size_t kept = unzip_names(*r->output_path).size();
    EXPECT_TRUE(test::run_quiet(fmt::format("unzip -tq {}", test::quoted(*r->output_path))));
    if (d.lost) {
      EXPECT_EQ(kept, 1u);
      EXPECT_NE(std::find(r->actions.begin(), r->actions.end(), *d.lost), r->actions.end()) << joined(r->actions);
      EXPECT_EQ(r->outcome, RecoveryOutcome::PartiallyRecovered);
      EXPECT_NE(std::find(r->after.issues.begin(), r->after.issues.end(), "content_loss:" + *d.lost),
                r->after.issues.end());
    } else {
      EXPECT_EQ(kept, 2u);
      EXPECT_FALSE(has_action(repair_zip(damaged, CancelFlag()).value(), "zip.entries_not_recovered"));
      EXPECT_EQ(r->outcome, RecoveryOutcome::Recovered) << joined(r->actions);
    }
  }
}

// A local header whose CRC-32 or sizes are not its directory entry's is damage that readers
// trusting the local header fail on (`unzip -t` on the CRC, `7z t` on the sizes): the check
// says so and offers the repair, whose copy agrees with itself again. Packages go through the
// same check.
TEST(ZipRepair, LocalHeaderDisagreeingWithTheDirectoryIsDamage) {
  if (!test::have_tool("zip") || !test::have_tool("unzip") || !test::have_tool("7z")) GTEST_SKIP() << "needs zip, unzip, 7z";
  test::ScratchDir scratch;
  struct Case {
    std::string label;
    ByteVec original;
    size_t flip;  // offset of the byte flipped in the first local header
    std::string first;  // the first member's name
  };
  std::vector<Case> cases;
  const ByteVec two = two_member_zip(scratch);
  ASSERT_FALSE(two.empty());
  cases.push_back({"zip CRC-32", two, 16, "f1.txt"});
  cases.push_back({"zip compressed size", two, 18, "f1.txt"});
  cases.push_back({"zip uncompressed size", two, 22, "f1.txt"});
  if (run_in(scratch.path(), python() + " -c \"import docx, openpyxl; d = docx.Document(); d.add_paragraph('Hello docx'); "
                                         "d.save('p.docx'); wb = openpyxl.Workbook(); wb.active['A1'] = 7; wb.save('p.xlsx')\"")) {
    cases.push_back({"python-docx CRC-32", test::read_file(scratch / "p.docx"), 17, "[Content_Types].xml"});
    cases.push_back({"openpyxl CRC-32", test::read_file(scratch / "p.xlsx"), 16, ""});
  } else {
    ADD_FAILURE() << "python3-docx and python3-openpyxl are needed for the package cases";
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto sound = inspect_zip(c.original, CancelFlag());
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->status, IntegrityStatus::Validated);
    EXPECT_TRUE(sound->issues.empty());
    const auto first = formats::zip::read_local_header(c.original, 0).value();
    if (c.first.empty()) {
      c.first = std::string(formats::as_text(formats::zip::local_name(c.original, first)));
    }
    ByteVec damaged = c.original;
    damaged[c.flip] ^= 0xFF;
    const auto input = scratch / "damaged.zip";
    test::write_file(input, damaged);
    EXPECT_FALSE(test::run_quiet(fmt::format("(unzip -tq {} && 7z t {})", test::quoted(input), test::quoted(input))));

    auto report = inspect_zip(damaged, CancelFlag());
    ASSERT_TRUE(report);
    EXPECT_NE(report->status, IntegrityStatus::Validated);
    ASSERT_EQ(report->issues.size(), 1u);
    EXPECT_EQ(report->issues[0].code, "zip.local_header_corrupt");
    EXPECT_EQ(report->issues[0].message, c.first + ": LocalCorrupt");
    EXPECT_TRUE(report->repairable);

    auto out = repair_zip(damaged, CancelFlag());
    ASSERT_TRUE(out);
    EXPECT_TRUE(has_action(*out, "zip.local_sizes_replaced_from_cd:" + c.first)) << joined(out->actions);
    EXPECT_EQ(inspect_zip(out->data, CancelFlag())->status, IntegrityStatus::Validated);
    test::write_file(scratch / "repaired.zip", out->data);
    EXPECT_TRUE(test::run_quiet(fmt::format("(unzip -tq {} && 7z t {})", test::quoted(scratch / "repaired.zip"),
                                            test::quoted(scratch / "repaired.zip"))));
  }
}

}  // namespace
}  // namespace vl::repair::zip
