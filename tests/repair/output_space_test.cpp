/*
 * Runs repair_file_core on a small docx with a stub engine and a stub salvage step, then compares
 * the reply with what is really in the output folder. The stub engine's copy comes first in the
 * reply and the salvage outputs follow it, some of them produced through a stream callback that
 * hands over one piece at a time. One test makes a callback return an error by itself; the other
 * makes the destination run out of space. In both, the call as a whole still succeeds and the
 * failure shows up as the last action.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/mount.h>

#include "entry_support.h"
#include "formats/zip/writer.h"
#include "repair/entry.h"
#include "repair_support.h"

namespace vl::repair {

namespace zip = formats::zip;
using formats::Bytes;

namespace {

namespace fs = std::filesystem;
using test::ByteVec;

class UnfinishedEngine final : public test::StubRepairEngine {
 public:
  std::string_view id() const override { return "repair.unfinished"; }
  // A copy the structure check does not accept, so that salvage runs too.
  Result<RepairOutput> repair(Bytes, const CancelFlag&) const override { return RepairOutput{ByteVec(1000, 'x'), {}}; }
};

// A salvage output made as it is written goes to its file piece by piece; its size and the
// notes it adds reach the reply; one that fails part-way leaves nothing under its name.
TEST(RepairOutputSpace, StreamedSalvageOutputsAreWrittenAsProduced) {
  test::ScratchDir dir;
  const std::vector<std::pair<std::string, ByteVec>> parts = {
      {"[Content_Types].xml", test::bytes_of("<Types/>")}, {"word/document.xml", test::bytes_of("<w:document/>")}};
  // The engine below is registered for Docx alone, so the input has to be recognised as that kind
  // for the stub to be used.
  auto docx = zip::build_zip_archive(parts, 0, 0x21);
  ASSERT_TRUE(docx);
  test::write_file(dir / "report.docx", *docx);
  const fs::path out = dir / "out";
  fs::create_directories(out);

  RepairServices services;
  services.engines[FileKind::Docx] = std::make_shared<const UnfinishedEngine>();
  services.salvage_document = [](Bytes, FileKind, const CancelFlag&) -> Result<SalvageResult> {
    SalvageResult r;
    r.engine_id = "salvage.test";
    r.summary.mode = "test";
    // The data member stays empty because the stream callback supplies the content. The suffix is
    // joined to the input's stem, so ".a.csv" becomes report.a.csv.
    SalvageOutput whole{".a.csv", {}, {}, "sheet_csv", FileKind::Txt, nullptr};
    whole.stream = [](const SalvagePieceWriter& write, std::vector<std::string>& notes) -> Status {
      for (int i = 0; i < 3; ++i) VL_TRY_STATUS(write("row" + std::to_string(i) + "\r\n"));
      notes.push_back("streamed.note");
      return {};
    };
    SalvageOutput failing{".b.csv", {}, {}, "sheet_csv", FileKind::Txt, nullptr};
    failing.stream = [](const SalvagePieceWriter& write, std::vector<std::string>&) -> Status {
      // One piece is written before the error, so the output already has content when it fails; an
      // error on the first line would not exercise the clean-up.
      VL_TRY_STATUS(write("half"));
      return std::unexpected(DomainError(ErrorKind::InvalidData, "stopped"));
    };
    r.outputs.push_back(std::move(whole));
    // The failing output goes last, which is why its message is expected at the back of the
    // actions.
    r.outputs.push_back(std::move(failing));
    return r;
  };
  auto r = repair_file_core(dir / "report.docx", out, test::repair_call(), services);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->outputs.size(), 2u);
  EXPECT_EQ(r->outputs[1].kind, "sheet_csv");
  // Three pieces of six bytes each, "row0" plus CR and LF being six, make 18.
  EXPECT_EQ(r->outputs[1].size, 18u);
  EXPECT_EQ(test::read_file(r->outputs[1].path), test::bytes_of("row0\r\nrow1\r\nrow2\r\n"));
  ASSERT_TRUE(r->salvage);
  EXPECT_NE(std::find(r->salvage->notes.begin(), r->salvage->notes.end(), "streamed.note"), r->salvage->notes.end());
  std::vector<std::string> present;
  for (const auto& e : fs::directory_iterator(out)) present.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the exact comparison,
  // which also rules out any leftover temporary file.
  std::sort(present.begin(), present.end());
  EXPECT_EQ(present, (std::vector<std::string>{"report.a.csv", "report.repaired.docx"}));
  EXPECT_EQ(r->actions.back(), "salvage.not_possible:stopped");
}

// A document repair whose destination fills up after some of its files were written: every
// file left in the folder is one the reply lists, and the reply says why the rest is missing.
TEST(RepairOutputSpace, FilesWrittenBeforeAFullDestinationAreListed) {
  test::ScratchDir dir;
  const fs::path small = dir / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root)";
  }
  // Declared after the scratch folder, so it is destroyed first and the mount is detached before
  // that folder goes. It also runs when an ASSERT returns early.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::vector<std::pair<std::string, ByteVec>> parts = {
      {"[Content_Types].xml", test::bytes_of("<Types/>")}, {"word/document.xml", test::bytes_of("<w:document/>")}};
  auto docx = zip::build_zip_archive(parts, 0, 0x21);
  ASSERT_TRUE(docx);
  test::write_file(dir / "report.docx", *docx);

  RepairServices services;
  services.engines[FileKind::Docx] = std::make_shared<const UnfinishedEngine>();
  services.salvage_document = [](Bytes, FileKind, const CancelFlag&) -> Result<SalvageResult> {
    SalvageResult r;
    r.engine_id = "salvage.test";
    r.summary.mode = "test";
    // This small output comes before the big one so that it is complete when space runs out.
    r.outputs.push_back(SalvageOutput{".text.txt", test::bytes_of("text\n"), {}, "text_txt", FileKind::Txt, nullptr});
    // Made as it is written, in pieces: the destination fills up inside it.
    SalvageOutput big{".big.bin", {}, {}, "big", FileKind::Unknown, nullptr};
    big.stream = [](const SalvagePieceWriter& write, std::vector<std::string>&) -> Status {
      const std::string piece(64 << 10, 'b');
      // Sixteen pieces of 64 KiB come to 1 MiB, while 256 KiB holds four at the very most, so a
      // write must fail inside the loop.
      for (int i = 0; i < 16; ++i) VL_TRY_STATUS(write(piece));
      return {};
    };
    r.outputs.push_back(std::move(big));
    return r;
  };
  auto r = repair_file_core(dir / "report.docx", small, test::repair_call(), services);
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> listed, present;
  for (const auto& o : r->outputs) listed.push_back(fs::path(o.path).filename().string());
  for (const auto& e : fs::directory_iterator(small)) present.push_back(e.path().filename().string());
  std::sort(listed.begin(), listed.end());
  std::sort(present.begin(), present.end());
  // Equality checks both directions: no unlisted partial file remains, and no listed file is
  // absent.
  EXPECT_EQ(present, listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"report.repaired.docx", "report.text.txt"}));
  ASSERT_FALSE(r->actions.empty());
  EXPECT_TRUE(r->actions.back().starts_with("salvage.not_possible:")) << r->actions.back();
  // On Linux, error 28 is ENOSPC, so this ties the failure to the full destination and not to some
  // other write error.
  EXPECT_NE(r->actions.back().find("os error 28"), std::string::npos) << r->actions.back();
}

}  // namespace
}  // namespace vl::repair
