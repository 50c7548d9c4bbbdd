/*
 * Checks the helpers that inspection and repair build on: the one-line issue summary, the probe,
 * the byte search, the report's JSON and the type detection. Inputs are built in memory, zip
 * archives by the zip writer, so the tests share no state and can run in any order. The probe and
 * detection cases pin the same rule from two sides: content decides first, and a file name counts
 * only where the content leaves the kind open.
 */
#include "formats/common.h"
#include "repair/engine.h"

#include <gtest/gtest.h>

#include "formats/detect.h"
#include "formats/zip/records.h"
#include "formats/zip/writer.h"
#include "repair/json_forms.h"
#include "repair_support.h"

namespace vl::repair {

namespace zip = formats::zip;
using formats::classify_container;
using formats::detect_type_with_extension;
using formats::find_bytes;

namespace {

using test::ByteVec;

TEST(RepairCommon, SummaryOfIssues) {
  EXPECT_EQ(summarize_issues({}, true), "no structural problems found");
  // The critical issue stands between two lesser ones, so the worst is found by severity and not
  // by taking the first or last.
  const std::vector<InspectIssue> issues = {
      new_inspect_issue_str(IssueSeverity::Info, "a", "a", std::nullopt),
      new_inspect_issue_str(IssueSeverity::Critical, "b", "b", 3),
      new_inspect_issue_str(IssueSeverity::Info, "c", "c", std::nullopt)};
  EXPECT_EQ(summarize_issues(issues, false), "3 issue(s), worst Critical, repairable: false");
}

TEST(RepairCommon, ProbeDecidesByContentThenExtension) {
  const FileKind mp4_kinds[] = {FileKind::Mp4, FileKind::Mov};
  const FileKind jpeg_kinds[] = {FileKind::Jpeg};
  // The length is given because the literal holds zero bytes, and the literal is split so that the
  // f of ftyp is not read as part of the \x14 escape. That byte is the box size, 20, the whole
  // input.
  const ByteVec mov = test::bytes_of(std::string("\0\0\0\x14" "ftypqt  \0\0\0\0qt  ", 20));
  const ByteVec png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  const ByteVec unknown = test::noise_bytes(64);
  EXPECT_EQ(probe_engine(mov, std::nullopt, mp4_kinds, "mp4/mov"), (EngineProbe{"mp4/mov: signature match", 0, FileKind::Mov}));
  EXPECT_EQ(probe_engine(unknown, "clip.MP4", mp4_kinds, "mp4/mov"),
            (EngineProbe{"mp4/mov: extension match, signature missing or damaged", 0, FileKind::Mp4}));
  EXPECT_EQ(probe_engine(unknown, std::nullopt, mp4_kinds, "mp4/mov"), (EngineProbe{"not a mp4/mov file", 2, FileKind::Unknown}));
  // A recognised signature of another kind beats the matching extension, and the refusal still
  // carries the kind that was found.
  EXPECT_EQ(probe_engine(png, "photo.jpg", jpeg_kinds, "jpeg"), (EngineProbe{"not a jpeg file", 2, FileKind::Png}));
}

TEST(RepairCommon, FindBytesEdges) {
  const ByteVec hay = test::bytes_of("abcabcd");
  EXPECT_EQ(find_bytes(hay, "abcd", 0), 3u);
  EXPECT_EQ(find_bytes(hay, "cd", 0), 5u) << "a needle ending at the last byte";
  // The search starts past the match at 0, and the result counts from the start of the data: 3,
  // not 2.
  EXPECT_EQ(find_bytes(hay, "abc", 1), 3u);
  EXPECT_FALSE(find_bytes(hay, "", 0));
  EXPECT_FALSE(find_bytes(hay, "a", hay.size()));
  EXPECT_FALSE(find_bytes(hay, "abcabcdx", 0));
  EXPECT_FALSE(find_bytes(hay, "x", 0));
}

TEST(RepairCommon, InspectReportJson) {
  const InspectReport r{.engine_id = std::string("validate-only"),
                        .issues = {new_inspect_issue_str(IssueSeverity::Warning, "w", "m", std::nullopt),
                                   new_inspect_issue_str(IssueSeverity::Error, "e", "n", 12)},
                        .summary = std::string(1, 's'),
                        .file_size = 5,
                        .repairable = false,
                        .status = IntegrityStatus::Unknown,
                        .detected_type = FileKind::Gif};
  // The whole text is compared, so key order matters too; a missing offset is written as null, not
  // left out.
  EXPECT_EQ(inspect_report_json(r),
            R"({"engine_id":"validate-only","detected_type":"gif","file_size":5,"status":"Unknown","issues":[)"
            R"({"severity":"Warning","code":"w","message":"m","offset":null},)"
            R"({"severity":"Error","code":"e","message":"n","offset":12}],"repairable":false,"summary":"s"})");
}

TEST(RepairDetect, ContainersByMembersAndNames) {
  auto zip_of = [](std::vector<std::string> names) {
    std::vector<std::pair<std::string, ByteVec>> items;
    // Each member holds the same bytes, mimetype included, so only the names can tell the kinds
    // apart.
    for (auto& n : names) items.emplace_back(n, test::bytes_of("<x/>"));
    return *zip::build_zip_archive(items, 0, 0x21);
  };
  const ByteVec docx = zip_of({"[Content_Types].xml", "word/document.xml"});
  EXPECT_EQ(classify_container(docx, std::nullopt), FileKind::Docx);
  ByteVec no_end = docx;
  // Cutting at the directory's offset drops the central directory and the end record, leaving just
  // the local headers and their data.
  no_end.resize(zip::find_end_of_central_directory(no_end)->directory_offset);
  EXPECT_EQ(classify_container(no_end, std::nullopt), FileKind::Docx) << "from the local headers";
  EXPECT_EQ(classify_container(zip_of({"mimetype", "[Content_Types].xml", "word/x.xml"}), std::nullopt), FileKind::Docx);
  EXPECT_EQ(classify_container(zip_of({"mimetype", "META-INF/container.xml"}), std::nullopt), FileKind::Epub);
  EXPECT_EQ(classify_container(zip_of({"mimetype", "Contents/section0.xml"}), std::nullopt), FileKind::Hwpx);
  const ByteVec plain = zip_of({"a.txt"});
  EXPECT_EQ(classify_container(plain, "x.docx"), FileKind::Docx);
  // An extension can refine a plain zip to a zip-based kind such as docx, but cannot turn it into
  // a jpeg.
  EXPECT_EQ(classify_container(plain, "x.jpg"), FileKind::Zip);
  EXPECT_EQ(classify_container(plain, std::nullopt), FileKind::Zip);

  EXPECT_EQ(detect_type_with_extension(test::noise_bytes(50), "a.jpg"), FileKind::Jpeg);
  // Fifteen bytes are too few to be called text; the next case, with sixteen, is enough.
  EXPECT_EQ(detect_type_with_extension(test::bytes_of("fifteen bytes!!"), std::nullopt), FileKind::Unknown);
  EXPECT_EQ(detect_type_with_extension(test::bytes_of("sixteen bytes!!!"), std::nullopt), FileKind::Txt);
  EXPECT_EQ(detect_type_with_extension(test::bytes_of("sixteen bytes\x7F!!"), std::nullopt), FileKind::Unknown);
  // C2 85 is valid UTF-8 for the control character U+0085, which rules out text just as 7F does
  // above.
  EXPECT_EQ(detect_type_with_extension(test::bytes_of("sixteen \xC2\x85 bytes!!"), std::nullopt), FileKind::Unknown);
  // The three-byte character takes offsets 4094 to 4096, so a window of 4096 bytes ends inside it;
  // the cut character must not make the text unknown.
  std::string cut(4094, 'a');
  cut.append("\xE2\x82\xAC and more text after the window");
  EXPECT_EQ(detect_type_with_extension(test::bytes_of(cut), std::nullopt), FileKind::Txt);
}

}  // namespace
}  // namespace vl::repair
