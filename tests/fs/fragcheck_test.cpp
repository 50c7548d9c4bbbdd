/*
 * These tests pin down how a list of cluster runs is judged to hold one intact file, from reading
 * bytes through the runs to choosing between two candidate plans. Small builders write JPEG, PNG,
 * PDF, ZIP and text images byte by byte, and the sample helpers wrap them as if a whole file, its
 * head, or its head and tail had been read. check_fragment_plan turns such a sample into a verdict
 * and a count of foreign headers, and build_plan_notes turns two of those results into a choice
 * with reasons and warnings. The last tests run the same path on files made by external tools,
 * including a simulated volume where another file took the second cluster. Those tests skip files
 * whose tool is missing.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fs/common/fragcheck.h"
#include "support/fixtures.h"
#include "support/memory_source.h"

namespace vl::fs {
namespace {

using V = PlanVerdict;
// Many offsets below are chosen against this size: byte 100 lies in the first cluster and byte
// 5000 in the second. Changing it alters what those cases mean.
constexpr uint64_t kCluster = 4096;

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
void append(std::vector<uint8_t>& v, std::string_view s) { v.insert(v.end(), s.begin(), s.end()); }
void append(std::vector<uint8_t>& v, const std::vector<uint8_t>& w) { v.insert(v.end(), w.begin(), w.end()); }
// Overwrites in place and never grows the vector, so at plus the length of s must stay within v.
void put_at(std::vector<uint8_t>& v, size_t at, std::string_view s) {
  std::copy(s.begin(), s.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
}
// Low byte first, the order ZIP uses: 0x1234 is written as 34 12. put32 builds on this by writing
// the low half first.
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, static_cast<uint16_t>(x));
  put16(v, static_cast<uint16_t>(x >> 16));
}
// High byte first, as PNG lengths and CRCs require: 13 becomes 00 00 00 0D.
void put32be(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// Models a fully read file: the head holds everything, total_size equals its length and the tail
// stays empty. Tests that want a shorter or longer stated size change total_size afterwards.
PlanSample whole(std::vector<uint8_t> file, uint64_t cluster = kCluster) {
  PlanSample s;
  // The size has to be taken before the next line moves the vector away.
  s.total_size = file.size();
  s.head = std::move(file);
  s.cluster_size = cluster;
  return s;
}
// Only the first head_len bytes of the file were read.
PlanSample head_only(const std::vector<uint8_t>& file, size_t head_len) {
  // total_size still states the full length, which is how a check can tell that the sample was cut
  // off. head_len must not exceed the file's size.
  PlanSample s;
  s.head.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(head_len));
  s.total_size = file.size();
  s.cluster_size = kCluster;
  return s;
}
// The first head_len and the last tail_len bytes were read.
PlanSample head_and_tail(const std::vector<uint8_t>& file, size_t head_len, size_t tail_len) {
  PlanSample s = head_only(file, head_len);
  s.tail.assign(file.end() - static_cast<std::ptrdiff_t>(tail_len), file.end());
  return s;
}
// A cluster of another file inside the planned bytes, at a cluster boundary.
std::vector<uint8_t> spliced(const std::vector<uint8_t>& file, const std::vector<uint8_t>& foreign,
                             size_t at = kCluster) {
  // The foreign bytes are inserted, not written over, so everything from at onward moves back by
  // their length. With a 4096-byte piece the later data stays cluster-aligned, but offsets stored
  // in the file, such as a PDF's startxref or a ZIP's directory offset, now point 4096 bytes too
  // early.
  std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at));
  append(out, foreign);
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
  return out;
}

// ---- small hand-made files ----

// SOI, APP0, a scan whose data holds stuffed FF 00 and a restart marker, EOI.
std::vector<uint8_t> tiny_jpeg() {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes; a plain literal would end at the first one. The segment
  // length 00 10 sits at indexes 4 and 5, and the Jpeg test patches index 5.
  auto v = bytes("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"sv);
  append(v, "\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00"sv);
  // FF FF D4 puts a fill byte before a restart marker, so a scanner must step over repeated FF
  // bytes as well as stuffed FF 00. The file is 45 bytes long, and the D4 here is at index 41,
  // four from the end.
  append(v, "\x12\x34\xFF\x00\x56\xFF\xD3\x78\x9A\xFF\xFF\xD4\x11"sv);
  append(v, "\xFF\xD9"sv);
  return v;
}

// A chunk is length, type, data and CRC. The length counts the data alone, while the CRC covers
// type and data, which is why the two are joined in one buffer first.
void png_chunk(std::vector<uint8_t>& v, std::string_view type, const std::vector<uint8_t>& data) {
  put32be(v, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> td = bytes(type);
  append(td, data);
  append(v, td);
  put32be(v, static_cast<uint32_t>(crc32(0, td.data(), static_cast<uInt>(td.size()))));
}
// The signature takes 8 bytes and the IHDR chunk 4 + 4 + 13 + 4 = 25, so the optional tEXt chunk
// starts at offset 33. IEND takes the last 12 bytes. The Png test computes its patch positions
// from these numbers.
std::vector<uint8_t> tiny_png(size_t filler = 0) {
  auto v = bytes("\x89PNG\r\n\x1A\n");
  png_chunk(v, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0});
  if (filler) png_chunk(v, "tEXt", std::vector<uint8_t>(filler, 'a'));
  png_chunk(v, "IEND", {});
  return v;
}

// A PDF whose startxref names the given offset (the real xref offset when absent).
std::vector<uint8_t> tiny_pdf(std::optional<uint64_t> startxref = std::nullopt, size_t body_pad = 0) {
  // The header line is 9 bytes long, so object 1 starts at offset 9. That is the value in the
  // second xref entry and the one passed to name an object instead of the table.
  std::string s = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
  // The padding is a run of percent signs, which PDF treats as a comment, so it moves the xref
  // table back without adding content. With no padding the table starts at offset 46.
  s += std::string(body_pad, '%') + "\n";
  const size_t xref = s.size();
  s += "xref\n0 2\n0000000000 65535 f \n0000000009 00000 n \ntrailer\n<< /Size 2 /Root 1 0 R >>\n";
  s += "startxref\n" + std::to_string(startxref.value_or(xref)) + "\n%%EOF\n";
  return bytes(s);
}

// Separate names for the local header and the central directory let a test make the two disagree.
struct ZipEntry {
  std::string name;
  std::string data;
  std::string local_name;  // as written in the local header; the name when empty
};
// A stored ZIP; cd_shift moves the stated central-directory offset, zip64 writes the markers.
std::vector<uint8_t> tiny_zip(const std::vector<ZipEntry>& entries, int64_t cd_shift = 0, bool zip64 = false) {
  std::vector<uint8_t> v, cd;
  for (const auto& e : entries) {
    // The offset must be taken before the header is appended, because the directory record has to
    // point at the header's first byte.
    const uint32_t local = static_cast<uint32_t>(v.size());
    const std::string& lname = e.local_name.empty() ? e.name : e.local_name;
    append(v, "PK\x03\x04");
    put16(v, 10), put16(v, 0), put16(v, 0), put16(v, 0), put16(v, 0);
    put32(v, 0), put32(v, static_cast<uint32_t>(e.data.size())), put32(v, static_cast<uint32_t>(e.data.size()));
    put16(v, static_cast<uint16_t>(lname.size())), put16(v, 0);
    append(v, lname);
    append(v, e.data);
    append(cd, "PK\x01\x02");
    put16(cd, 20), put16(cd, 10), put16(cd, 0), put16(cd, 0), put16(cd, 0), put16(cd, 0);
    put32(cd, 0), put32(cd, static_cast<uint32_t>(e.data.size())), put32(cd, static_cast<uint32_t>(e.data.size()));
    put16(cd, static_cast<uint16_t>(e.name.size())), put16(cd, 0), put16(cd, 0), put16(cd, 0), put16(cd, 0);
    put32(cd, 0), put32(cd, local);
    append(cd, e.name);
  }
  const uint32_t cd_offset = static_cast<uint32_t>(v.size());
  append(v, cd);
  append(v, "PK\x05\x06");
  put16(v, 0), put16(v, 0);
  // 0xFFFF here and 0xFFFFFFFF in the offset mean that the true values are held in a ZIP64 record.
  // No such record is written, so the offset cannot be followed from this end record.
  put16(v, zip64 ? 0xFFFF : static_cast<uint16_t>(entries.size()));
  put16(v, zip64 ? 0xFFFF : static_cast<uint16_t>(entries.size()));
  put32(v, static_cast<uint32_t>(cd.size()));
  put32(v, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(cd_offset + cd_shift));
  put16(v, 0);
  return v;
}

// A zero_at at or beyond size leaves the text free of zeros instead of writing out of bounds.
std::vector<uint8_t> text_with_zero_at(size_t size, size_t zero_at) {
  std::vector<uint8_t> v(size, 'x');
  if (zero_at < size) v[zero_at] = 0;
  return v;
}
// Widens ASCII by pairing each character with a zero byte, before it for big-endian and after it
// for little-endian. The zeros therefore all fall on even positions or all on odd ones, counted
// after the two-byte BOM, which keeps the parity.
std::vector<uint8_t> utf16(std::string_view ascii, bool big_endian, bool bom) {
  std::vector<uint8_t> v;
  if (bom) append(v, big_endian ? std::string_view("\xFE\xFF") : std::string_view("\xFF\xFE"));
  for (char c : ascii) {
    if (big_endian) v.push_back(0);
    v.push_back(static_cast<uint8_t>(c));
    if (!big_endian) v.push_back(0);
  }
  return v;
}
std::string long_text(size_t n) {
  std::string s;
  while (s.size() < n) s += "The quick brown fox jumps over the lazy dog. ";
  s.resize(n);
  return s;
}

struct CheckCase {
  const char* what;
  FileKind kind;
  PlanSample sample;
  std::string_view check;
  PlanVerdict verdict;
};

// Uses EXPECT, so one wrong case does not hide the ones after it, and the label in what identifies
// the failing row. Verdicts are compared by name so that a failure prints words.
void run_cases(const std::vector<CheckCase>& cases) {
  for (const auto& c : cases) {
    const PlanCheck got = check_fragment_plan(c.kind, c.sample);
    EXPECT_EQ(got.check, c.check) << c.what;
    EXPECT_EQ(plan_verdict_name(got.verdict), plan_verdict_name(c.verdict)) << c.what;
  }
}

TEST(FragmentCheckTest, Jpeg) {
  const auto jpg = tiny_jpeg();
  auto padded = jpg;
  // The EOI now ends at byte 45 with 8192 bytes behind it. That is more than one 4096-byte cluster
  // but less than one of 16384, so the same bytes give Inconclusive with the first size and
  // Validated with the second.
  padded.resize(jpg.size() + 8192, 0x55);
  auto no_eoi = jpg;
  no_eoi.resize(jpg.size() - 2);
  auto bad_length = jpg;
  bad_length[5] = 1;  // APP0 segment length 1
  auto bad_marker = jpg;
  bad_marker[jpg.size() - 4] = 0x02;  // FF 02 inside the scan data
  // Same bytes as the contradicted case without an EOI, but the file is stated to be longer than
  // the head. The missing EOI may then lie in the unread part, so it proves nothing.
  PlanSample partial = whole(no_eoi);
  partial.total_size += 10000;  // the head is shorter than the file
  run_cases({
      {"ends at its EOI", FileKind::Jpeg, whole(jpg), "jpeg", V::Validated},
      {"EOI followed by two more clusters", FileKind::Jpeg, whole(padded), "jpeg", V::Inconclusive},
      {"EOI within one cluster of the end", FileKind::Jpeg, whole(padded, 16384), "jpeg", V::Validated},
      {"no EOI, whole file held", FileKind::Jpeg, whole(no_eoi), "jpeg", V::Contradicted},
      {"no EOI, file held in part", FileKind::Jpeg, partial, "jpeg", V::Inconclusive},
      {"segment length 1", FileKind::Jpeg, whole(bad_length), "jpeg", V::Contradicted},
      {"FF 02 in the scan", FileKind::Jpeg, whole(bad_marker), "jpeg", V::Contradicted},
      {"no SOI", FileKind::Jpeg, whole(bytes("\xFF\xD9")), "jpeg", V::Inconclusive},
      {"empty", FileKind::Jpeg, whole({}), "jpeg", V::Inconclusive},
  });
}

TEST(FragmentCheckTest, Png) {
  const auto png = tiny_png(100);
  auto bad_crc = png;
  bad_crc[33 + 8 + 50] ^= 1;  // inside the tEXt data
  auto digit_type = png;
  // Turns tEXt into t3Xt. PNG chunk types consist of ASCII letters, so a digit cannot occur in
  // one.
  digit_type[33 + 4 + 1] = '3';
  // Cutting 14 bytes removes the 12-byte IEND and the last two bytes of the tEXt CRC. The chunk's
  // data is complete but its CRC cannot be compared.
  PlanSample cut = head_only(png, png.size() - 14);  // the last full chunk's CRC is cut off
  run_cases({
      {"complete with IEND", FileKind::Png, whole(png), "png", V::Validated},
      {"wrong CRC", FileKind::Png, whole(bad_crc), "png", V::Contradicted},
      {"digit in a chunk type", FileKind::Png, whole(digit_type), "png", V::Contradicted},
      {"CRC cut off, head shorter than the file", FileKind::Png, cut, "png", V::Inconclusive},
      {"no IEND, whole file held", FileKind::Png, whole(std::vector<uint8_t>(png.begin(), png.end() - 12)), "png",
       V::Contradicted},
      // The sample's signature decides which check runs.
      {"jpeg candidate holding a PNG", FileKind::Jpeg, whole(png), "png", V::Validated},
  });
}

TEST(FragmentCheckTest, GifPdfAndOtherKinds) {
  auto gif = bytes("GIF89a");
  // Everything between the signature and the last byte is filler that forms no valid GIF blocks,
  // so the Validated cases depend on the trailer byte and not on parsing.
  gif.resize(5000, 0x21);
  gif.back() = 0x3B;
  auto gif_open = gif;
  gif_open.back() = 0x00;

  const auto pdf = tiny_pdf();
  // The xref table starts at 9046 in a file of 9150 bytes. A 200-byte tail begins at 8950 and so
  // holds both the table and the startxref that names it, which is enough to validate without the
  // middle.
  const auto pdf_far = tiny_pdf(std::nullopt, 9000);  // xref beyond a 4 KiB head
  // Drops the six bytes of the final %%EOF line and leaves startxref in place.
  std::vector<uint8_t> pdf_no_eof(pdf.begin(), pdf.end() - 6);
  auto pdf_object = tiny_pdf(9);  // names "1 0 obj"
  // The offset 20 used in one row falls on /Type inside object 1, which is neither an xref table
  // nor the start of an object. The offset 100000 lies far beyond the file.
  run_cases({
      {"gif ending in 3B", FileKind::Gif, whole(gif), "gif", V::Validated},
      {"gif ending otherwise", FileKind::Gif, whole(gif_open), "gif", V::Inconclusive},
      {"gif tail ends in 3B", FileKind::Gif, head_and_tail(gif, 100, 10), "gif", V::Validated},
      {"gif head only", FileKind::Gif, head_only(gif, 100), "gif", V::Inconclusive},
      {"pdf startxref names xref", FileKind::Pdf, whole(pdf), "pdf", V::Validated},
      {"pdf startxref names an object", FileKind::Pdf, whole(pdf_object), "pdf", V::Validated},
      {"pdf startxref past itself", FileKind::Pdf, whole(tiny_pdf(100000)), "pdf", V::Contradicted},
      {"pdf startxref names other bytes", FileKind::Pdf, whole(tiny_pdf(20)), "pdf", V::Contradicted},
      {"pdf startxref in the unread part", FileKind::Pdf, head_and_tail(pdf_far, 4096, 200), "pdf", V::Validated},
      {"pdf without %%EOF", FileKind::Pdf, whole(pdf_no_eof), "pdf", V::Inconclusive},
      {"pdf head only", FileKind::Pdf, head_only(pdf_far, 4096), "pdf", V::Inconclusive},
      {"no check for mp4", FileKind::Mp4, whole(bytes("\0\0\0\x18" "ftypisom")), "none", V::Inconclusive},
  });
}

TEST(FragmentCheckTest, Zip) {
  // The local headers land at 0, 3035 and 6070 and the directory at 9117, in a file of 9304 bytes.
  // Reading 1000 bytes of head and 400 of tail gets the whole directory but just the first local
  // header, so that case can be neither validated nor contradicted.
  const std::vector<ZipEntry> entries = {{"a.txt", std::string(3000, 'a'), ""},
                                         {"b.txt", std::string(3000, 'b'), ""},
                                         {"word/document.xml", std::string(3000, 'c'), ""}};
  const auto zip = tiny_zip(entries);
  auto renamed = entries;
  // Both names are five bytes long, so no offset or size changes and the mismatch shows up only
  // when the names themselves are compared.
  renamed[1].local_name = "B.txt";
  // The end record has no comment and is exactly 22 bytes, so this leaves the directory as the
  // last thing in the file.
  std::vector<uint8_t> no_record(zip.begin(), zip.end() - 22);
  run_cases({
      {"consistent", FileKind::Zip, whole(zip), "zip", V::Validated},
      {"no entries", FileKind::Zip, whole(tiny_zip({{"e", "", ""}})), "zip", V::Validated},
      {"directory offset and size off", FileKind::Zip, whole(tiny_zip(entries, 7)), "zip", V::Contradicted},
      {"ZIP64 markers", FileKind::Zip, whole(tiny_zip(entries, 0, true)), "zip", V::Inconclusive},
      {"local name differs", FileKind::Zip, whole(tiny_zip(renamed)), "zip", V::Contradicted},
      {"no end record, whole file held", FileKind::Zip, whole(no_record), "zip", V::Contradicted},
      // Local headers in the unread middle cannot be verified.
      {"middle not read", FileKind::Zip, head_and_tail(zip, 1000, 400), "zip", V::Inconclusive},
      // Without the end of the file the end record may lie in what was not read.
      {"head only", FileKind::Zip, head_only(zip, 4096), "zip", V::Inconclusive},
      {"docx stays a docx", FileKind::Docx, whole(zip), "zip", V::Validated},
      {"doc holding a ZIP", FileKind::Doc, whole(zip), "zip", V::Validated},
      {"docx without a ZIP start", FileKind::Docx, whole(bytes("not a zip")), "zip", V::Inconclusive},
  });
}

TEST(FragmentCheckTest, TextAndUtf16) {
  const std::string text = long_text(9000);
  // Byte 5000 is in the second unit with 4096-byte clusters but in the first with 8192-byte ones.
  // The cluster size alone turns the verdict from Contradicted to Inconclusive.
  std::vector<uint8_t> big_unit = text_with_zero_at(9000, 5000);
  run_cases({
      {"zero in the first unit", FileKind::Txt, whole(text_with_zero_at(9000, 100)), "text", V::Inconclusive},
      {"zero after the first unit", FileKind::Txt, whole(text_with_zero_at(9000, 5000)), "text", V::Contradicted},
      {"zero inside an 8 KiB cluster", FileKind::Rtf, whole(big_unit, 8192), "text", V::Inconclusive},
      {"no zero", FileKind::Txt, whole(bytes(text)), "text", V::Inconclusive},
      {"empty", FileKind::Txt, whole({}), "text", V::Inconclusive},
      // UTF-16 text has zero bytes throughout: it is not evidence of a foreign cluster.
      {"UTF-16LE with BOM", FileKind::Txt, whole(utf16(text, false, true)), "text", V::Inconclusive},
      {"UTF-16BE with BOM", FileKind::Txt, whole(utf16(text, true, true)), "text", V::Inconclusive},
      {"UTF-16LE without BOM", FileKind::Txt, whole(utf16(text, false, false)), "text", V::Inconclusive},
      {"UTF-16BE without BOM", FileKind::Txt, whole(utf16(text, true, false)), "text", V::Inconclusive},
  });
  // Scattered zeros in the first unit are no UTF-16 pattern.
  auto scattered = text_with_zero_at(9000, 5000);
  // One zero is on an even position and one on an odd position, so neither byte order fits. The
  // text stays single-byte, and the zero at 5000 still counts as evidence against the plan.
  scattered[10] = scattered[21] = 0;
  EXPECT_EQ(check_fragment_plan(FileKind::Txt, whole(scattered)).verdict, V::Contradicted);
}

TEST(FragmentCheckTest, ForeignHeadersAtClusterStarts) {
  // A docx whose second cluster begins with a ZIP local header (its own), third with a JPEG.
  std::vector<uint8_t> file = tiny_zip({{"a", std::string(2 * kCluster, 'a'), ""}});
  // The entry's data starts at 31, after the 30-byte header and the one-byte name, and runs to
  // 8223. Both patched cluster starts, 4096 and 8192, therefore lie inside stored data and leave
  // the ZIP structure untouched.
  put_at(file, kCluster, "PK\x03\x04");
  put_at(file, 2 * kCluster, "\xFF\xD8\xFF\xE1");
  EXPECT_EQ(check_fragment_plan(FileKind::Docx, whole(file)).foreign_headers, 1u);
  EXPECT_EQ(check_fragment_plan(FileKind::Doc, whole(file)).foreign_headers, 1u);
  // As text, the ZIP local header counts too.
  auto text = bytes(long_text(3 * kCluster));
  put_at(text, kCluster, "PK\x03\x04");
  put_at(text, 2 * kCluster, "\xFF\xD8\xFF\xE1");
  EXPECT_EQ(check_fragment_plan(FileKind::Txt, whole(text)).foreign_headers, 2u);
  // Cluster size 0 counts nothing; a header past total_size is not looked at.
  EXPECT_EQ(check_fragment_plan(FileKind::Txt, whole(text, 0)).foreign_headers, 0u);
  PlanSample shorter = whole(text);
  // The head still holds the JPEG header at 8192, but the file is now stated to end exactly there.
  // The count drops from 2 to 1 because total_size sets the limit, not the number of bytes held.
  shorter.total_size = 2 * kCluster;
  EXPECT_EQ(check_fragment_plan(FileKind::Txt, shorter).foreign_headers, 1u);
}

TEST(FragmentCheckTest, KnownHeaders) {
  using namespace std::string_view_literals;
  // Zero-pads to 64 bytes so that short signatures are not refused for lack of data. Rows that
  // test a too-short input call bytes directly.
  auto pad = [](std::string_view s) {
    std::vector<uint8_t> v(std::max<size_t>(64, s.size()), 0);
    put_at(v, 0, s);
    return v;
  };
  // The first two 32-byte entries of a FAT subdirectory, "." and "..", with the attribute byte at
  // offset 11 of each. The second uses 0x30, directory plus archive, so the directory bit must be
  // tested by itself and not by equality with 0x10. Both entries are needed: 63 bytes are refused.
  std::vector<uint8_t> fat_dir(64, ' ');
  fat_dir[0] = '.', fat_dir[11] = 0x10, fat_dir[32] = '.', fat_dir[33] = '.', fat_dir[43] = 0x30;
  for (size_t i = 12; i < 32; ++i) fat_dir[i] = 0;
  auto fat_file = fat_dir;
  fat_file[43] = 0x20;  // dot-dot without the directory attribute
  const std::pair<std::vector<uint8_t>, bool> cases[] = {
      {pad("\xFF\xD8\xFF\xE0"sv), true},
      {pad("\xFF\xD8\xFF\x10"sv), false},
      {pad("\x89PNG\r\n\x1A\n"sv), true},
      {pad("%PDF-"sv), true},
      {pad("GIF87a"sv), true},
      {pad("Rar!\x1A\x07"sv), true},
      {pad("7z\xBC\xAF\x27\x1C"sv), true},
      {pad("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv), true},
      {pad("SQLite format 3\0"sv), true},
      {pad("\x1A\x45\xDF\xA3"sv), true},
      {pad("fLaC"sv), true},
      {pad("{\\rtf"sv), true},
      {pad("PK\x03\x04"sv), true},
      {pad("\0\0\0\x20" "ftypisom"sv), true},
      {pad("RIFF\0\0\0\0WAVE"sv), true},
      {pad("RIFF\0\0\0\0XXXX"sv), false},
      {bytes("\0\0\0\x20" "ftypiso"sv), false},  // 11 bytes: too short
      {bytes("%PDF"sv), false},
      {fat_dir, true},
      {std::vector<uint8_t>(fat_dir.begin(), fat_dir.begin() + 63), false},
      {fat_file, false},
      {pad("hello"), false},
  };
  for (const auto& [head, known] : cases) {
    EXPECT_EQ(has_known_header(head, false), known) << std::string(head.begin(), head.begin() + 8);
  }
  // With the second argument true a ZIP local header no longer counts, while other signatures
  // still do. This is the distinction that lets ZIP-based files contain their own local headers at
  // cluster starts.
  EXPECT_FALSE(has_known_header(pad("PK\x03\x04"sv), true));
  EXPECT_TRUE(has_known_header(pad("%PDF-"sv), true));
}

TEST(FragmentCheckTest, SmallPredicates) {
  // The accepted form is a number at the very first byte, one space, another number, one space and
  // obj. Extra or leading spaces and a newline as separator are refused, while text straight after
  // obj is allowed.
  const std::pair<const char*, bool> objects[] = {
      {"12 0 obj", true}, {"1 0 obj<<", true}, {"12  0 obj", false}, {"12 0 ob", false},
      {"a 0 obj", false}, {" 1 0 obj", false}, {"1 0\nobj", false},  {"", false},
  };
  for (const auto& [text, ok] : objects) EXPECT_EQ(looks_like_pdf_object(bytes(text)), ok) << text;

  EXPECT_EQ(sniff_plan_kind(bytes("\xFF\xD8\xFF")), FileKind::Jpeg);
  EXPECT_EQ(sniff_plan_kind(bytes("PK\x03\x04")), FileKind::Zip);
  EXPECT_EQ(sniff_plan_kind(bytes("%PDF-")), FileKind::Pdf);
  EXPECT_EQ(sniff_plan_kind(bytes("GIF87a")), FileKind::Gif);
  // Seven bytes of the eight-byte signature are not enough, so a truncated signature gives no kind
  // at all.
  EXPECT_EQ(sniff_plan_kind(bytes("\x89PNG\r\n\x1A")), std::nullopt);
  EXPECT_EQ(sniff_plan_kind(bytes("PK")), std::nullopt);

  PlanSample s;
  // Head and tail are filled with different values, so the first byte returned shows which of them
  // served the request. The head covers 0 to 99, the tail 950 to 999, and the gap between them was
  // not read.
  s.head.assign(100, 1);
  s.tail.assign(50, 2);
  s.total_size = 1000;
  struct Range {
    uint64_t offset, length;
    int source;  // 0 nothing, 1 head, 2 tail
  };
  // A range must lie wholly within one part: 90+20 runs out of the head and 949+2 starts one byte
  // before the tail. UINT64_MAX+2 would wrap around to 1 in a plain end computation and pass for a
  // valid range. Empty ranges succeed inside or at the end of a held part, as at 1000, but fail in
  // the gap at 500.
  const Range ranges[] = {{0, 100, 1}, {90, 20, 0}, {950, 50, 2}, {949, 2, 0},
                          {990, 20, 0}, {UINT64_MAX, 2, 0}, {1000, 0, 2}, {50, 0, 1}, {500, 0, 0}};
  for (const auto& r : ranges) {
    auto got = plan_bytes_at(s, r.offset, r.length);
    EXPECT_EQ(got.has_value(), r.source != 0) << r.offset << "+" << r.length;
    // An empty result has no first byte to look at.
    if (got && r.length) {
      EXPECT_EQ((*got)[0], r.source);
    }
  }
}

TEST(PlanNotesTest, ChoiceAndTags) {
  auto chk = [](V v, uint32_t f) { return PlanCheck{"jpeg", f, v}; };
  struct Case {
    const char* prefix;
    std::optional<PlanCheck> contiguous, skip;
    PlanNotes notes;
  };
  // The rows fix the order of preference. A skip plan that validates with no foreign header wins
  // even when the contiguous plan does too. Contiguous is taken when its verdict is better
  // (Validated against Inconclusive) or when it has fewer foreign headers at equal verdicts (1
  // against 3). Equal results, or a missing check on either side, fall back to the skip plan with
  // an unverified or failed warning. A foreign header on a validated plan withholds the validated
  // tag.
  const Case cases[] = {
      {"fat", chk(V::Validated, 0), chk(V::Validated, 0),
       {{"fat.fragmented_skip_allocated", "fat.skip_plan_validated"}, {}, true, true}},
      {"fat", chk(V::Contradicted, 0), chk(V::Validated, 0),
       {{"fat.fragmented_skip_allocated", "fat.skip_plan_validated", "fat.contiguous_plan_rejected"}, {}, true, true}},
      {"fat", chk(V::Inconclusive, 2), chk(V::Validated, 0),
       {{"fat.fragmented_skip_allocated", "fat.skip_plan_validated", "fat.contiguous_plan_rejected"}, {}, true, true}},
      {"exfat", chk(V::Validated, 0), chk(V::Inconclusive, 0),
       {{"contiguous_assumed", "exfat.contiguous_plan_validated"}, {"clusters_reallocated"}, false, false}},
      {"exfat", chk(V::Validated, 1), chk(V::Validated, 3),
       {{"contiguous_assumed"}, {"clusters_reallocated"}, false, false}},
      {"fat", chk(V::Validated, 3), chk(V::Validated, 1),
       {{"fat.fragmented_skip_allocated"}, {"fat.fragmented_unverified", "fat.skip_plan_foreign_header"}, true, false}},
      {"fat", chk(V::Contradicted, 2), chk(V::Contradicted, 1),
       {{"fat.fragmented_skip_allocated"}, {"fat.skip_plan_failed_content_check", "fat.skip_plan_foreign_header"}, true, false}},
      {"fat", chk(V::Contradicted, 0), chk(V::Contradicted, 0),
       {{"fat.fragmented_skip_allocated"}, {"fat.skip_plan_failed_content_check"}, true, false}},
      {"fat", chk(V::Contradicted, 0), chk(V::Inconclusive, 0),
       {{"fat.fragmented_skip_allocated"}, {"fat.fragmented_unverified"}, true, false}},
      {"fat", chk(V::Inconclusive, 4), chk(V::Inconclusive, 1),
       {{"fat.fragmented_skip_allocated"}, {"fat.fragmented_unverified", "fat.skip_plan_foreign_header"}, true, false}},
      {"fat", chk(V::Validated, 0), std::nullopt,
       {{"fat.fragmented_skip_allocated"}, {"fat.fragmented_unverified"}, true, false}},
      {"fat", std::nullopt, chk(V::Validated, 0),
       {{"fat.fragmented_skip_allocated"}, {"fat.fragmented_unverified"}, true, false}},
  };
  for (const auto& c : cases) {
    const PlanNotes got = build_plan_notes(c.prefix, c.contiguous, c.skip);
    EXPECT_EQ(got.reasons, c.notes.reasons);
    EXPECT_EQ(got.warnings, c.notes.warnings);
    EXPECT_EQ(got.use_skip_plan, c.notes.use_skip_plan);
    EXPECT_EQ(got.skip_plan_validated, c.notes.skip_plan_validated);
  }
}

TEST(RunListReadTest, ReadsAcrossRunsAndCountsFailures) {
  std::vector<uint8_t> disk(16384);
  // Multiplying by 7 gives 256 different values in a row before repeating, so a read that is off
  // by a few bytes cannot match by chance.
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<uint8_t>(i * 7);
  test::FaultySource src(disk);
  CountingReader reader(src, 32);
  // Together the runs form a logical file of 1024 bytes: 0 to 511 map to disk offset 1000 onward
  // and 512 to 1023 to 9000 onward.
  const std::vector<ClusterRun> runs = {{1000, 512}, {9000, 512}};

  // Takes the last 12 bytes of the first run, from disk offset 1500, and the first 12 of the
  // second, from 9000. One read for each run touched is expected.
  auto got = read_run_list_range(runs, reader, 500, 24);
  ASSERT_TRUE(got);
  std::vector<uint8_t> expect(disk.begin() + 1500, disk.begin() + 1512);
  expect.insert(expect.end(), disk.begin() + 9000, disk.begin() + 9012);
  EXPECT_EQ(*got, expect);
  EXPECT_EQ(src.reads(), 2u);
  EXPECT_EQ(reader.bytes_read, 24u);

  EXPECT_EQ(read_run_list_range(runs, reader, 1020, 8), std::nullopt);  // past the last run
  // The count is unchanged, so the request for 1020 to 1028 was refused against the 1024 mapped
  // bytes before any reading.
  EXPECT_EQ(src.reads(), 2u);
  // A zero-length request succeeds with an empty vector, which callers can tell apart from the
  // nullopt of a failed read.
  EXPECT_EQ(read_run_list_range(runs, reader, 5, 0), std::vector<uint8_t>{});

  src.add_bad_range(9000, 9001);
  // The reader was given a limit of 32. Exactly 32 failures in a row are tolerated and the 33rd
  // sets unstable, so the limit must be exceeded, not just reached.
  for (int i = 1; i <= 33; ++i) {
    EXPECT_EQ(read_run_list_range(runs, reader, 512, 4), std::nullopt);
    EXPECT_EQ(reader.unstable, i == 33) << i;
  }
  EXPECT_EQ(reader.read_errors, 33u);
  EXPECT_EQ(reader.consecutive_errors, 33u);
  ASSERT_TRUE(read_run_list_range(runs, reader, 0, 4));
  EXPECT_EQ(reader.consecutive_errors, 0u);
  EXPECT_TRUE(reader.unstable);  // never cleared here
}

TEST(RunListReadTest, SampleOfALargeFileIsHeadAndTail) {
  const uint64_t size = kPlanWholeFileLimit + 3 * kCluster;
  std::vector<uint8_t> disk(size + kCluster);
  // The cluster number is added to the position because i alone repeats every 256 bytes. Without
  // it the same place in two neighbouring clusters would hold the same value, and a read one
  // cluster off would pass.
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<uint8_t>(i / 4096 + i);
  test::MemorySource src(disk);
  CountingReader reader(src);
  // The file starts one cluster into the disk and its two runs are adjacent there, so file byte n
  // is always at disk offset kCluster + n. Subtracting for the second length keeps the total right
  // if size is odd.
  const std::vector<ClusterRun> runs = {{kCluster, size / 2}, {kCluster + size / 2, size - size / 2}};
  auto s = read_plan_sample(runs, reader, size, kCluster);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total_size, size);
  EXPECT_EQ(s->head.size(), kPlanHeadBytes);
  ASSERT_EQ(s->tail.size(), kPlanTailBytes);
  EXPECT_EQ(s->tail.back(), disk[kCluster + size - 1]);
  EXPECT_EQ(s->head.front(), disk[kCluster]);

  auto small = read_plan_sample(runs, reader, 5000, kCluster);  // limited to the file's size
  ASSERT_TRUE(small);
  EXPECT_EQ(small->head.size(), 5000u);
  EXPECT_TRUE(small->tail.empty());
}

// ---- real files made by real tools ----

class RealSampleTest : public testing::Test {
 protected:
  // SetUpTestSuite asks for the samples under the same folder name but does not pass on the path
  // it gets back, so the two names have to change together.
  static std::filesystem::path dir() { return vl::test::build_tree() / "fixtures" / "fragcheck"; }
  // Runs once for all tests of this class. A failing script is recorded as a failure without
  // stopping the tests, which then find whatever samples exist.
  static void SetUpTestSuite() {
    const auto made = vl::test::fixture_folder("make_fragcheck_samples.sh", "fragcheck");
    if (!made) ADD_FAILURE() << made.error().message();
  }
  // The sample's bytes, or empty when its tool is missing.
  static std::vector<uint8_t> load(const std::string& name) {
    std::ifstream in(dir() / name, std::ios::binary);
    if (!in) return {};
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

struct RealCase {
  const char* file;
  const char* tool;
  FileKind kind;
  std::string_view check;
  PlanVerdict whole;    // the file as the tool wrote it
  PlanVerdict spliced;  // another file's first cluster inside it
};
// Rows whose spliced verdict is no worse than the whole one, GIF and both UTF-16 texts, show where
// the content check cannot see the damage. For those the foreign header count is what reveals it.
const RealCase kRealCases[] = {
    {"sample.jpg", "ImageMagick convert", FileKind::Jpeg, "jpeg", V::Validated, V::Contradicted},
    {"sample.png", "ImageMagick convert", FileKind::Png, "png", V::Validated, V::Contradicted},
    // The GIF check looks only at the trailer: a foreign cluster shows as a foreign header.
    {"sample.gif", "ImageMagick convert", FileKind::Gif, "gif", V::Validated, V::Validated},
    {"sample.pdf", "qpdf", FileKind::Pdf, "pdf", V::Validated, V::Contradicted},
    {"sample.zip", "zip", FileKind::Zip, "zip", V::Validated, V::Contradicted},
    {"sample.txt", "seq", FileKind::Txt, "text", V::Inconclusive, V::Contradicted},
    {"sample-utf16-bom.txt", "iconv", FileKind::Txt, "text", V::Inconclusive, V::Inconclusive},
    {"sample-utf16le.txt", "iconv", FileKind::Txt, "text", V::Inconclusive, V::Inconclusive},
};

TEST_F(RealSampleTest, WholeSplicedAndTruncated) {
  auto foreign = load("sample.jpg");
  // A shorter file would be padded with zeros by the resize below and would no longer stand for a
  // cluster of real content.
  if (foreign.size() < kCluster) GTEST_SKIP() << "sample.jpg missing: ImageMagick convert is not installed";
  foreign.resize(kCluster);  // the first cluster of another file, beginning with a JPEG header
  size_t ran = 0;
  for (const auto& c : kRealCases) {
    SCOPED_TRACE(c.file);
    const auto file = load(c.file);
    if (file.empty()) {
      std::cout << "skipping " << c.file << ": " << c.tool << " is not installed\n";
      continue;
    }
    // The truncated check further down reads two clusters and must leave part of the file unread.
    ASSERT_GT(file.size(), 3 * kCluster) << "samples span several clusters";
    ++ran;
    const PlanCheck w = check_fragment_plan(c.kind, whole(file));
    EXPECT_EQ(w.check, c.check);
    EXPECT_EQ(plan_verdict_name(w.verdict), plan_verdict_name(c.whole));
    // The file's own signature at offset 0 is not counted as foreign.
    EXPECT_EQ(w.foreign_headers, 0u);

    // For sample.jpg the inserted piece is its own first cluster, and it still counts: a second
    // JPEG header at a later cluster start is foreign even within a JPEG.
    const PlanCheck s = check_fragment_plan(c.kind, whole(spliced(file, foreign)));
    EXPECT_EQ(plan_verdict_name(s.verdict), plan_verdict_name(c.spliced));
    EXPECT_EQ(s.foreign_headers, 1u);

    // Only the first clusters could be read: a cut-off head never contradicts.
    const PlanCheck t = check_fragment_plan(c.kind, head_only(file, 2 * kCluster));
    EXPECT_EQ(plan_verdict_name(t.verdict), plan_verdict_name(V::Inconclusive));
  }
  if (ran == 0) GTEST_SKIP() << "no sample could be made";
}

// A deleted file whose second cluster now belongs to another file: the contiguous plan
// reads that cluster, the skip plan jumps over it.
TEST_F(RealSampleTest, SkipPlanChosenOverForeignCluster) {
  const auto other = load("sample.png");
  if (other.empty()) GTEST_SKIP() << "sample.png missing: ImageMagick convert is not installed";
  for (const char* name : {"sample.jpg", "sample.png", "sample.pdf", "sample.zip"}) {
    SCOPED_TRACE(name);
    const auto file = load(name);
    if (file.empty()) continue;
    const uint64_t first = 10;  // the file's first cluster on the volume
    // Rounds up to whole clusters: a file of 10000 bytes needs (10000 + 4095) / 4096 = 3.
    const uint64_t clusters = (file.size() + kCluster - 1) / kCluster;
    std::vector<uint8_t> volume((first + clusters + 2) * kCluster, 0);
    std::copy_n(file.begin(), kCluster, volume.begin() + first * kCluster);
    // The file's first cluster is at 10, the other file's at 11, and the rest of the file follows
    // from 12 on. The unused end of the last cluster stays zero.
    std::copy(file.begin() + kCluster, file.end(), volume.begin() + (first + 2) * kCluster);
    std::copy_n(other.begin(), kCluster, volume.begin() + (first + 1) * kCluster);
    test::MemorySource src(volume);
    CountingReader reader(src, 8);

    // Covers as many clusters as the file needs, so by including the foreign cluster it also
    // misses the file's last one.
    const std::vector<ClusterRun> contiguous = {{first * kCluster, clusters * kCluster}};
    const std::vector<ClusterRun> skip = {{first * kCluster, kCluster},
                                          {(first + 2) * kCluster, (clusters - 1) * kCluster}};
    const FileKind kind = sniff_plan_kind(file).value_or(FileKind::Unknown);
    auto cs = read_plan_sample(contiguous, reader, file.size(), kCluster);
    auto ss = read_plan_sample(skip, reader, file.size(), kCluster);
    ASSERT_TRUE(cs && ss);
    // Holds because the sample is limited to the file's size, which leaves out the zeros after its
    // end, and because these samples are small enough to be read whole into the head.
    EXPECT_EQ(ss->head, file);
    const PlanCheck c = check_fragment_plan(kind, *cs);
    const PlanCheck s = check_fragment_plan(kind, *ss);
    // Relies on the enum's order: Contradicted and Inconclusive must both compare below Validated.
    EXPECT_LT(c.verdict, V::Validated);
    EXPECT_EQ(c.foreign_headers, 1u);
    const PlanNotes notes = build_plan_notes("fat", c, s);
    EXPECT_TRUE(notes.use_skip_plan);
    EXPECT_TRUE(notes.skip_plan_validated);
    EXPECT_EQ(notes.reasons, (std::vector<std::string>{"fat.fragmented_skip_allocated", "fat.skip_plan_validated",
                                                       "fat.contiguous_plan_rejected"}));
    EXPECT_TRUE(notes.warnings.empty());
    EXPECT_EQ(reader.read_errors, 0u);
  }
}

}  // namespace
}  // namespace vl::fs
