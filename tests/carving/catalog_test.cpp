/*
 * Checks the built signature catalogue against an independently written table, then checks that
 * identification agrees with the catalogue. The table keeps headers and footers as hex text, which
 * is decoded to bytes just before each comparison. Rows are compared by position, so order matters
 * as much as content. The last test feeds the catalogue back in: each row's header is planted in a
 * buffer, and every hit is traced to its row by name, which relies on the names being unique. The
 * tests share no state, as each builds the catalogue or row it needs.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "carving/catalog.h"
#include "carving/identify.h"

namespace vl::carving {
namespace {

// One expected catalogue row in plain literals, so that an expectation does not depend on the enum
// or helper functions under test.
struct Row {
  const char* name;
  // Compared with the text from file_kind_name, not with the row's name: the riff row has kind
  // "wav" and ole2 has "unknown".
  const char* kind;
  const char* extension;
  const char* header_hex;
  // Distance in bytes from the start of the file to the header: 0 for most rows, but 4 for
  // isobmff, 257 for tar and 32768 for iso9660.
  uint64_t offset;
  const char* footer_hex;  // nullptr: none
  uint64_t max_size;
  // Rows may share a number: the tiff, orf and rw2 rows are all 18.
  uint8_t family;
};

// The units are 64-bit because the limits outgrow 32 bits: 4 * G is already 2^32, and 64 * T is
// 2^46.
constexpr uint64_t M = uint64_t{1} << 20;
constexpr uint64_t G = uint64_t{1} << 30;
constexpr uint64_t T = uint64_t{1} << 40;

// The catalogue as published, row by row.
const Row kRows[] = {
    {"jpeg", "jpeg", "jpg", "FFD8FF", 0, "FFD9", 64 * M, 0},
    {"png", "png", "png", "89504E470D0A1A0A", 0, "49454E44AE426082", 256 * M, 1},
    {"gif87a", "gif", "gif", "474946383761", 0, "003B", 64 * M, 2},
    {"gif89a", "gif", "gif", "474946383961", 0, "003B", 64 * M, 2},
    {"bmp", "bmp", "bmp", "424D", 0, nullptr, 256 * M, 3},
    {"pdf", "pdf", "pdf", "255044462D", 0, "2525454F46", G, 4},
    {"zip", "zip", "zip", "504B0304", 0, nullptr, 4 * G, 5},
    {"riff", "wav", "wav", "52494646", 0, nullptr, 4 * G, 6},
    {"isobmff", "mp4", "mp4", "66747970", 4, nullptr, 4 * G, 7},
    {"sqlite", "sqlite", "sqlite", "53514C69746520666F726D6174203300", 0, nullptr, 4 * G, 8},
    {"mp3-id3", "mp3", "mp3", "494433", 0, nullptr, 256 * M, 9},
    {"mp3-sync-fb", "mp3", "mp3", "FFFB", 0, nullptr, 256 * M, 10},
    {"mp3-sync-fa", "mp3", "mp3", "FFFA", 0, nullptr, 256 * M, 10},
    {"mp3-sync-f3", "mp3", "mp3", "FFF3", 0, nullptr, 256 * M, 10},
    {"mp3-sync-f2", "mp3", "mp3", "FFF2", 0, nullptr, 256 * M, 10},
    {"gzip", "gzip", "gz", "1F8B08", 0, nullptr, 4 * G, 11},
    {"7z", "sevenzip", "7z", "377ABCAF271C", 0, nullptr, 4 * G, 12},
    {"rar", "rar", "rar", "526172211A07", 0, nullptr, 4 * G, 13},
    {"pe", "exe", "exe", "4D5A", 0, nullptr, 512 * M, 14},
    {"ole2", "unknown", "bin", "D0CF11E0A1B11AE1", 0, nullptr, G, 15},
    {"ebml", "mkv", "mkv", "1A45DFA3", 0, nullptr, 4 * G, 16},
    {"rtf", "rtf", "rtf", "7B5C727466", 0, nullptr, 256 * M, 17},
    {"flac", "flac", "flac", "664C614300000022", 0, nullptr, 256 * M, 45},
    {"tiff-le", "tiff", "tif", "49492A00", 0, nullptr, G, 18},
    {"tiff-be", "tiff", "tif", "4D4D002A", 0, nullptr, G, 18},
    {"orf-iiro", "orf", "orf", "4949524F", 0, nullptr, G, 18},
    {"orf-iirs", "orf", "orf", "49495253", 0, nullptr, G, 18},
    {"orf-mmor", "orf", "orf", "4D4D4F52", 0, nullptr, G, 18},
    {"rw2", "rw2", "rw2", "49495500", 0, nullptr, G, 18},
    {"raf", "raf", "raf", "46554A4946494C4D4343442D52415720", 0, nullptr, G, 19},
    {"psd", "psd", "psd", "384250530001", 0, nullptr, 4 * G, 20},
    {"psb", "psd", "psd", "384250530002", 0, nullptr, 8 * G, 20},
    {"ico", "ico", "ico", "00000100", 0, nullptr, 64 * M, 21},
    {"pst", "pst", "pst", "2142444E", 0, nullptr, 64 * G, 22},
    {"dbx-messages", "dbx", "dbx", "CFAD12FEC5FD746F", 0, nullptr, 2 * G, 45},
    {"dbx-folders", "dbx", "dbx", "CFAD12FEC6FD746F", 0, nullptr, 64 * M, 45},
    {"eml-received", "eml", "eml", "52656365697665643A", 0, nullptr, 64 * M, 23},
    {"eml-return-path", "eml", "eml", "52657475726E2D506174683A", 0, nullptr, 64 * M, 23},
    {"eml-delivered-to", "eml", "eml", "44656C6976657265642D546F3A", 0, nullptr, 64 * M, 23},
    {"eml-from", "eml", "eml", "46726F6D3A", 0, nullptr, 64 * M, 23},
    {"eml-message-id", "eml", "eml", "4D6573736167652D49443A", 0, nullptr, 64 * M, 23},
    {"eml-mime-version", "eml", "eml", "4D494D452D56657273696F6E3A", 0, nullptr, 64 * M, 23},
    {"eml-date", "eml", "eml", "446174653A", 0, nullptr, 64 * M, 23},
    {"eml-subject", "eml", "eml", "5375626A6563743A", 0, nullptr, 64 * M, 23},
    {"eps-binary", "eps", "eps", "C5D0D3C6", 0, nullptr, G, 24},
    {"postscript", "ps", "ps", "252150532D41646F62652D", 0, nullptr, G, 25},
    {"dwg", "dwg", "dwg", "41433130", 0, nullptr, 256 * M, 26},
    {"indd", "indd", "indd", "0606EDF5D81D46E5BD31EFE7FE74B71D", 0, nullptr, 4 * G, 27},
    {"asf", "wmv", "wmv", "3026B2758E66CF11A6D900AA0062CE6C", 0, nullptr, 4 * G, 28},
    {"flv", "flv", "flv", "464C5601", 0, nullptr, 4 * G, 29},
    {"mpeg-ps", "mpg", "mpg", "000001BA", 0, nullptr, 4 * G, 30},
    {"mpeg-ts", "mts", "mts", "47", 0, nullptr, 4 * G, 31},
    {"m2ts", "mts", "mts", "47", 4, nullptr, 4 * G, 32},
    {"ogg", "ogg", "ogg", "4F67675300", 0, nullptr, 4 * G, 33},
    {"adts-mpeg4", "aac", "aac", "FFF1", 0, nullptr, 256 * M, 34},
    {"adts-mpeg2", "aac", "aac", "FFF9", 0, nullptr, 256 * M, 34},
    {"adts-mpeg4-crc", "aac", "aac", "FFF0", 0, nullptr, 256 * M, 34},
    {"adts-mpeg2-crc", "aac", "aac", "FFF8", 0, nullptr, 256 * M, 34},
    {"aiff", "aiff", "aiff", "464F524D", 0, nullptr, 4 * G, 35},
    {"midi", "mid", "mid", "4D54686400000006", 0, nullptr, 64 * M, 36},
    {"iso9660", "iso", "iso", "01434430303101", 32768, nullptr, 64 * G, 37},
    {"cab", "cab", "cab", "4D53434600000000", 0, nullptr, 4 * G, 38},
    {"bzip2", "bz2", "bz2", "425A68", 0, nullptr, 4 * G, 39},
    {"xz", "xz", "xz", "FD377A585A00", 0, nullptr, 4 * G, 40},
    {"tar", "tar", "tar", "7573746172", 257, nullptr, 64 * G, 41},
    {"vhd", "vhd", "vhd", "636F6E6563746978", 0, nullptr, 2 * T, 42},
    {"vhdx", "vhdx", "vhdx", "7668647866696C65", 0, nullptr, 64 * T, 43},
    {"vmdk", "vmdk", "vmdk", "4B444D56", 0, nullptr, 2 * T, 44},
};

// Decodes two digits per byte, so "FFD9" gives {0xFF, 0xD9}. Testing i + 1 < size avoids an
// unsigned wrap on empty text and ignores an odd last digit. std::stoi throws if a pair does not
// start with a number.
std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(SignatureCatalogTest, IsExactlyThePublishedTable) {
  const SignatureCatalog cat = build_signature_catalog();
  // Pins the expected table too, so dropping the same row from both lists still fails.
  ASSERT_EQ(std::size(kRows), 68u);
  // Must be fatal: the loop runs over cat.size() and uses the same index into kRows.
  ASSERT_EQ(cat.size(), std::size(kRows));
  std::set<std::string> names;
  uint64_t largest_header_end = 0;
  for (size_t i = 0; i < cat.size(); ++i) {
    const SignatureRow& row = cat[i];
    const Row& want = kRows[i];
    // Adds the row's name to any failure below, since the loop index alone would say little.
    SCOPED_TRACE(want.name);
    EXPECT_EQ(row.name, want.name);
    EXPECT_EQ(file_kind_name(row.kind), want.kind);
    EXPECT_EQ(row.extension, want.extension);
    // Ties the stored extension to the kind, so changing one without the other fails.
    EXPECT_EQ(row.extension, extension_of_kind(row.kind));
    EXPECT_EQ(row.header, unhex(want.header_hex));
    EXPECT_EQ(row.header_offset, want.offset);
    if (want.footer_hex == nullptr) {
      EXPECT_FALSE(row.footer.has_value());
    } else {
      // Stops the test before the dereference below when the footer is absent.
      ASSERT_TRUE(row.footer.has_value());
      EXPECT_EQ(*row.footer, unhex(want.footer_hex));
    }
    EXPECT_EQ(row.max_size, want.max_size);
    EXPECT_EQ(row.family, want.family);
    EXPECT_FALSE(row.custom);
    // insert() returns false in .second when the name is already in the set.
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate name";
    largest_header_end = std::max(largest_header_end, row.header_end());
  }
  // Set by iso9660: offset 32768 plus 7 header bytes.
  EXPECT_EQ(largest_header_end, 32775u);
  // These three indices are row positions, so adding a row above them means renumbering them. The
  // ends are offset plus header length: 257 + 5, 4 + 4 and 4 + 1.
  EXPECT_EQ(cat[64].header_end(), 262u);  // tar
  EXPECT_EQ(cat[8].header_end(), 8u);     // isobmff
  EXPECT_EQ(cat[52].header_end(), 5u);    // m2ts
}

TEST(SignatureCatalogTest, MakeRowTakesTheKindsExtension) {
  const uint8_t header[] = {1, 2, 3};
  const uint8_t footer[] = {9};
  // No extension is passed in; "7z" has to come from the kind. The header end is 7 + 3 = 10.
  SignatureRow r = make_signature_row("x", FileKind::SevenZip, header, 7, std::span<const uint8_t>(footer), 100, 12);
  EXPECT_EQ(r.extension, "7z");
  EXPECT_EQ(r.header_end(), 10u);
  EXPECT_EQ(r.footer, std::vector<uint8_t>{9});
  EXPECT_FALSE(r.custom);
  EXPECT_FALSE(make_signature_row("y", FileKind::Unknown, header, 0, std::nullopt, 1, 45).footer.has_value());
}

// For every row, a buffer holding just that row's header at its offset: identification only
// ever names rows whose header stands there, and reports the row's own kind and extension.
TEST(SignatureCatalogTest, IdentificationAgreesWithTheRows) {
  const SignatureCatalog cat = build_signature_catalog();
  for (const SignatureRow& row : cat) {
    SCOPED_TRACE(row.name);
    // The header is followed by 600 filler bytes, so even the shortest header has data after it.
    // For jpeg the buffer is 3 + 600 = 603 bytes.
    std::vector<uint8_t> buf(row.header_end() + 600, 0x20);
    std::copy(row.header.begin(), row.header.end(), buf.begin() + static_cast<std::ptrdiff_t>(row.header_offset));
    const auto hits = identify_by_signature(buf, cat);
    for (const SignatureHit& hit : hits) {
      // A hit need not name the row that was planted: a GIF header starts with 0x47, which is also
      // the whole mpeg-ts header. The row is therefore looked up by the hit's own name.
      auto it = std::find_if(cat.begin(), cat.end(), [&](const SignatureRow& r) { return r.name == hit.signature; });
      ASSERT_NE(it, cat.end());
      EXPECT_TRUE(std::equal(it->header.begin(), it->header.end(),
                             buf.begin() + static_cast<std::ptrdiff_t>(it->header_offset)));
      // The signature has to be the first reason; others may follow it.
      EXPECT_EQ(hit.reasons.front(), "signature:" + hit.signature);
      EXPECT_GE(hit.length, it->header_end());
      // With the bound above, a jpeg hit must be 3 to 603 bytes long: never shorter than its
      // header, nor longer than the data or the row's limit.
      EXPECT_LE(hit.length, std::min<uint64_t>(buf.size(), it->max_size));
      // OLE2 and ZIP are containers for many document types, so their hits are not held to the
      // kind's usual extension.
      if (it->family != kFamilyOle2 && it->family != kFamilyZip) {
        EXPECT_EQ(hit.extension, extension_of_kind(hit.file_type));
      }
    }
  }
}

}  // namespace
}  // namespace vl::carving
