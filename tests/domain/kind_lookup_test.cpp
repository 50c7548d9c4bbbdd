/*
 * Checks the file kind lookups against a hand-written table and against lists of single cases. The
 * table test walks the kinds in enum order and asks for the name, JSON text, extension, MIME type
 * and category, then goes back from the name and the extensions to the kind. The later tests feed
 * in inputs the table does not hold: odd file names, tags, leading bytes of files, recovery
 * candidates and filesystem kinds. The tests share no changing state, so they can run in any
 * order, but a new kind needs its table row at the position of its enum value.
 */
#include <gtest/gtest.h>

#include <set>

#include "domain/filesystem_kind.h"
#include "domain/kind_lookup.h"

namespace vl {
namespace {

// One expected row. The extension is the one a kind hands out for new file names, while recognised
// lists those that lead back to it. The two may differ in form: "odf" hands out "odt", and
// "unknown" hands out "bin" but recognises nothing.
struct KindRow {
  const char* name;
  const char* extension;
  const char* mime;
  const char* category;
  std::vector<std::string> recognised;
};

// The kind table as the product documents it, in declaration order.
const KindRow kKindTable[] = {
    {"jpeg", "jpg", "image/jpeg", "image", {"jpg", "jpe", "jpeg", "jfif"}},
    {"png", "png", "image/png", "image", {"png"}},
    {"gif", "gif", "image/gif", "image", {"gif"}},
    {"bmp", "bmp", "image/bmp", "image", {"bmp", "dib"}},
    {"webp", "webp", "image/webp", "image", {"webp"}},
    {"tiff", "tif", "image/tiff", "image", {"tif", "tiff"}},
    {"heic", "heic", "image/heic", "image", {"heic", "heif"}},
    {"pdf", "pdf", "application/pdf", "document", {"pdf"}},
    {"zip", "zip", "application/zip", "archive", {"zip"}},
    {"docx", "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "document", {"docx", "docm"}},
    {"xlsx", "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "document", {"xlsx", "xlsm"}},
    {"pptx", "pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", "document", {"pptx", "pptm"}},
    {"odf", "odt", "application/vnd.oasis.opendocument.text", "document", {"odt", "ods", "odp"}},
    {"hwp", "hwp", "application/x-hwp", "document", {"hwp"}},
    {"hwpx", "hwpx", "application/hwp+zip", "document", {"hwpx"}},
    {"doc", "doc", "application/msword", "document", {"doc", "dot"}},
    {"xls", "xls", "application/vnd.ms-excel", "document", {"xls", "xlt"}},
    {"ppt", "ppt", "application/vnd.ms-powerpoint", "document", {"ppt", "pps"}},
    {"rar", "rar", "application/vnd.rar", "archive", {"rar"}},
    {"sevenzip", "7z", "application/x-7z-compressed", "archive", {"7z"}},
    {"gzip", "gz", "application/gzip", "archive", {"gz", "tgz"}},
    {"mp4", "mp4", "video/mp4", "video", {"mp4", "m4v"}},
    {"mov", "mov", "video/quicktime", "video", {"mov"}},
    {"avi", "avi", "video/x-msvideo", "video", {"avi"}},
    {"mkv", "mkv", "video/x-matroska", "video", {"mkv", "webm"}},
    {"mp3", "mp3", "audio/mpeg", "audio", {"mp3"}},
    {"wav", "wav", "audio/wav", "audio", {"wav"}},
    {"flac", "flac", "audio/flac", "audio", {"flac"}},
    {"sqlite", "sqlite", "application/vnd.sqlite3", "other", {"db", "sqlite", "sqlite3"}},
    {"rtf", "rtf", "application/rtf", "document", {"rtf"}},
    {"txt", "txt", "text/plain", "document", {"md", "txt", "log", "csv"}},
    {"exe", "exe", "application/vnd.microsoft.portable-executable", "other", {"exe", "dll"}},
    {"cr2", "cr2", "image/x-canon-cr2", "image", {"cr2"}},
    {"cr3", "cr3", "image/x-canon-cr3", "image", {"cr3"}},
    {"nef", "nef", "image/x-nikon-nef", "image", {"nef", "nrw"}},
    {"arw", "arw", "image/x-sony-arw", "image", {"arw", "srf", "sr2"}},
    {"dng", "dng", "image/x-adobe-dng", "image", {"dng"}},
    {"orf", "orf", "image/x-olympus-orf", "image", {"orf"}},
    {"rw2", "rw2", "image/x-panasonic-rw2", "image", {"rw2"}},
    {"raf", "raf", "image/x-fuji-raf", "image", {"raf"}},
    {"psd", "psd", "image/vnd.adobe.photoshop", "image", {"psd", "psb"}},
    {"ico", "ico", "image/vnd.microsoft.icon", "image", {"ico"}},
    {"pst", "pst", "application/vnd.ms-outlook", "document", {"pst", "ost"}},
    {"msg", "msg", "application/vnd.ms-outlook", "document", {"msg"}},
    {"eml", "eml", "message/rfc822", "document", {"eml"}},
    {"dbx", "dbx", "application/x-dbx", "document", {"dbx"}},
    {"eps", "eps", "application/postscript", "document", {"eps", "epsf", "epsi"}},
    {"ps", "ps", "application/postscript", "document", {"ps"}},
    {"epub", "epub", "application/epub+zip", "document", {"epub"}},
    {"dwg", "dwg", "image/vnd.dwg", "document", {"dwg"}},
    {"indd", "indd", "application/x-indesign", "document", {"indd"}},
    {"wmv", "wmv", "video/x-ms-wmv", "video", {"wmv", "asf"}},
    {"flv", "flv", "video/x-flv", "video", {"flv"}},
    {"mpg", "mpg", "video/mpeg", "video", {"mpg", "mpe", "m2p", "vob", "mpeg"}},
    {"mts", "mts", "video/mp2t", "video", {"mts", "m2t", "m2ts"}},
    {"3gp", "3gp", "video/3gpp", "video", {"3gp", "3g2", "3gpp"}},
    {"wma", "wma", "audio/x-ms-wma", "audio", {"wma"}},
    {"m4a", "m4a", "audio/mp4", "audio", {"m4a", "m4b"}},
    {"ogg", "ogg", "audio/ogg", "audio", {"ogg", "oga", "ogv", "spx", "opus"}},
    {"aac", "aac", "audio/aac", "audio", {"aac", "adts"}},
    {"aiff", "aiff", "audio/aiff", "audio", {"aif", "aiff", "aifc"}},
    {"mid", "mid", "audio/midi", "audio", {"mid", "kar", "midi"}},
    {"iso", "iso", "application/x-iso9660-image", "archive", {"iso"}},
    {"cab", "cab", "application/vnd.ms-cab-compressed", "archive", {"cab"}},
    {"bz2", "bz2", "application/x-bzip2", "archive", {"bz2", "tbz", "tbz2"}},
    {"xz", "xz", "application/x-xz", "archive", {"xz", "txz"}},
    {"tar", "tar", "application/x-tar", "archive", {"tar"}},
    {"vhd", "vhd", "application/x-vhd", "archive", {"vhd"}},
    {"vhdx", "vhdx", "application/x-vhdx", "archive", {"vhdx"}},
    {"vmdk", "vmdk", "application/x-vmdk", "archive", {"vmdk"}},
    {"unknown", "bin", "application/octet-stream", "other", {}},};

// Row i is compared with the kind at index i, so a kind inserted in the middle without its row
// makes the rows after it fail too. The trace puts the row's name into the failure messages.
TEST(FileKindTableTest, EveryRowInOrderWithItsLookups) {
  // Must stop the test on a mismatch, because the loop below indexes the table up to
  // kFileKindCount and would read past the end of a shorter one.
  ASSERT_EQ(std::size(kKindTable), kFileKindCount);
  std::set<std::string> all_extensions;
  for (size_t i = 0; i < kFileKindCount; ++i) {
    const KindRow& row = kKindTable[i];
    const FileKind kind = all_file_kinds()[i];
    SCOPED_TRACE(row.name);
    // Ties the enum's numeric value to its place in the list: the kind at index 0 must have the
    // value 0, and so on without gaps.
    EXPECT_EQ(static_cast<size_t>(kind), i);
    EXPECT_EQ(file_kind_name(kind), row.name);
    EXPECT_EQ(kind_to_json(kind), row.name);
    EXPECT_EQ(extension_of_kind(kind), row.extension);
    EXPECT_EQ(mime_type_of_kind(kind), row.mime);
    EXPECT_EQ(file_category_name(category_of_kind(kind)), row.category);
    // The way back from the name. The lookup gives an optional, and an empty one never equals a
    // kind, so a name that is not found fails here as well.
    EXPECT_EQ(kind_from_name(row.name), kind);
    for (const std::string& ext : row.recognised) {
      // The set spans all rows, and insert reports false for an extension already in it. An
      // extension claimed by two kinds could lead back to just one of them.
      EXPECT_TRUE(all_extensions.insert(ext).second) << ext << " listed twice";
      EXPECT_EQ(kind_from_extension("file." + ext), kind) << ext;
      std::string upper = ext;
      // toupper is undefined for negative values other than EOF, and char may be signed, hence the
      // cast to unsigned char first.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Upper case and a folder with a full stop must not change the answer: "DIR.X/FILE.JPG" is
      // still the kind of "jpg".
      EXPECT_EQ(kind_from_extension("DIR.X/FILE." + upper), kind) << upper;
    }
  }
}

// What follows the last full stop decides, so "archive.tar.gz" is looked up as "gz". A leading
// full stop counts too, which makes ".pdf" a PDF. A kind's name is no extension by itself
// ("x.gzip", "x.odf"), and "bin", though handed out for unknown files, leads to Unknown like any
// extension not listed.
TEST(FileKindLookupTest, KindFromExtension) {
  const std::pair<const char*, FileKind> cases[] = {
      {"photo.JPG", FileKind::Jpeg},      {"archive.tar.gz", FileKind::Gzip},  {"notes.md", FileKind::Txt},
      {"data.sqlite3", FileKind::Sqlite}, {"clip.webm", FileKind::Mkv},        {"a.b.docm", FileKind::Docx},
      {"README", FileKind::Unknown},      {"name.", FileKind::Unknown},        {"x.odf", FileKind::Unknown},
      {"x.7Z", FileKind::SevenZip},       {"x.jpeg2", FileKind::Unknown},      {"x.bin", FileKind::Unknown},
      {"x.gzip", FileKind::Unknown},      {"x.sevenzip", FileKind::Unknown},   {"x.unknown", FileKind::Unknown},
      {"", FileKind::Unknown},            {".", FileKind::Unknown},            {".pdf", FileKind::Pdf},
      {"C:\\Users\\a.b\\README", FileKind::Unknown},  // the last full stop is in a folder name
      {"x.j\xC3\xA9g", FileKind::Unknown},             // only ASCII letters are folded
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(kind_from_extension(name), kind) << name;
}

// Names ignore case but must otherwise match whole: extensions such as "jpg" and "7z" are no
// names, and a leading space is not trimmed. Tags, by contrast, are matched with their case.
TEST(FileKindLookupTest, KindFromNameAndTags) {
  EXPECT_EQ(kind_from_name("JPEG"), FileKind::Jpeg);
  EXPECT_EQ(kind_from_name("SevenZip"), FileKind::SevenZip);
  EXPECT_EQ(kind_from_name("3GP"), FileKind::ThreeGp);
  EXPECT_EQ(kind_from_name("jpg"), std::nullopt);
  EXPECT_EQ(kind_from_name("7z"), std::nullopt);
  EXPECT_EQ(kind_from_name(""), std::nullopt);
  EXPECT_EQ(kind_from_name(" jpeg"), std::nullopt);

  // The first tag that gives a kind wins, whatever follows it: the same two kinds in the opposite
  // order give Hwp in one row and Epub in the other. "sig:zip" is passed over, and "kind:ole2"
  // without a third part settles nothing.
  const std::pair<std::vector<std::string>, std::optional<FileKind>> tag_cases[] = {
      {{"kind:hwp", "kind:epub"}, FileKind::Hwp},
      {{"sig:zip", "kind:epub", "kind:hwp"}, FileKind::Epub},
      {{"KIND:HWP", "KIND:EPUB"}, std::nullopt},
      {{"kind:ole2:doc"}, FileKind::Doc},
      {{"kind:ole2:xls"}, FileKind::Xls},
      {{"kind:ole2:ppt"}, FileKind::Ppt},
      {{"kind:ole2:msg"}, FileKind::Msg},
      {{"kind:hwpx"}, FileKind::Hwpx},
      {{"kind:ole2"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [tags, kind] : tag_cases) EXPECT_EQ(kind_from_tags(tags), kind);
}

// Turns text into the head of a file, filled with zeros up to pad_to and never cut. Texts holding
// a zero byte need the sv suffix, since a plain literal becomes a view that ends at its first
// zero.
std::vector<uint8_t> bytes(std::string_view text, size_t pad_to = 0) {
  std::vector<uint8_t> v(text.begin(), text.end());
  if (v.size() < pad_to) v.resize(pad_to, 0);
  return v;
}

TEST(FileKindLookupTest, SniffFileKind) {
  using namespace std::string_view_literals;
  // Many signatures stand beside a near miss. The SQLite one includes its closing zero, so 15
  // bytes are too few; a RIFF or ftyp head needs all 12 bytes to show its four-letter form or
  // brand; "BM" passes with 14 bytes in total but not with 12. The literals before "ftyp" are
  // split because \x14 would otherwise swallow the "f" as a hex digit.
  const std::pair<std::vector<uint8_t>, FileKind> cases[] = {
      {bytes("\xFF\xD8\xFF"sv), FileKind::Jpeg},
      {bytes("\xFF\xD8"sv), FileKind::Unknown},
      {bytes("\x89PNG\r\n\x1A\n"sv), FileKind::Png},
      {bytes("GIF87a"sv), FileKind::Gif},
      {bytes("GIF89a"sv), FileKind::Gif},
      {bytes("GIF88a"sv), FileKind::Unknown},
      {bytes("%PDF-"sv), FileKind::Pdf},
      {bytes("%PDF"sv), FileKind::Unknown},
      {bytes("PK\x03\x04"sv), FileKind::Zip},
      {bytes("Rar!\x1A\x07"sv), FileKind::Rar},
      {bytes("7z\xBC\xAF\x27\x1C"sv), FileKind::SevenZip},
      {bytes("\x1F\x8B"sv), FileKind::Gzip},
      {bytes("SQLite format 3\0"sv), FileKind::Sqlite},
      {bytes("SQLite format 3"sv), FileKind::Unknown},
      {bytes("fLaC"sv), FileKind::Flac},
      {bytes("ID3"sv), FileKind::Mp3},
      {bytes("{\\rtf"sv), FileKind::Rtf},
      {bytes("MZ"sv), FileKind::Exe},
      {bytes("RIFF\0\0\0\0AVI "sv), FileKind::Avi},
      {bytes("RIFF\0\0\0\0WAVE"sv), FileKind::Wav},
      {bytes("RIFF\0\0\0\0WEBP"sv), FileKind::Webp},
      {bytes("RIFF\0\0\0\0WAV"sv), FileKind::Unknown},
      {bytes("RIFFftypWAVX"sv), FileKind::Mp4},  // another RIFF form goes on to the later checks
      {bytes("\0\0\0\x14" "ftypqt  "sv), FileKind::Mov},
      {bytes("\0\0\0\x14" "ftypisom"sv), FileKind::Mp4},
      {bytes("\0\0\0\x14" "ftypheic"sv), FileKind::Heic},
      {bytes("\0\0\0\x14" "ftypmif1"sv), FileKind::Heic},
      {bytes("\0\0\0\x14" "ftypqt"sv), FileKind::Unknown},
      {bytes("\x1A\x45\xDF\xA3"sv), FileKind::Mkv},
      {bytes("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv), FileKind::Doc},
      {bytes("BM", 14), FileKind::Bmp},
      {bytes("BM", 12), FileKind::Unknown},
      {bytes("\x1F"sv), FileKind::Unknown},
      {{}, FileKind::Unknown},
      {bytes("plain text here"), FileKind::Unknown},
  };
  for (const auto& [head, kind] : cases) {
    // The size goes into the message because padded heads can look alike in print, such as the two
    // that begin with "BM".
    EXPECT_EQ(sniff_file_kind(head), kind)
        << std::string(head.begin(), head.end()) << " (" << head.size() << " bytes)";
  }
}

// The fields are filled from the weakest source of a name to the strongest, and what was set
// before stays in place. Each step therefore also shows which field overrides which.
TEST(FileKindLookupTest, RecoveredFileName) {
  RecoveryCandidate c;
  c.candidate_id = "scan-17/a";
  c.detected_type = FileKind::Jpeg;
  // The id keeps just its ASCII letters and digits, so "scan-17/a" becomes "scan17a" and its slash
  // cannot turn into a folder. The extension comes from the detected type.
  EXPECT_EQ(recovered_file_name(c), "recovered_scan17a.jpg");
  c.detected_type = FileKind::Unknown;
  EXPECT_EQ(recovered_file_name(c), "recovered_scan17a.bin");
  c.suggested_name = "IMG_0001.JPG";
  EXPECT_EQ(recovered_file_name(c), "IMG_0001.JPG");
  // An original name that is set but empty still wins over the suggested one, so being set
  // decides, not having text.
  c.original_name = "";
  EXPECT_EQ(recovered_file_name(c), "");

  // A fresh candidate is needed, as the names set on c would hide the one built from the id.
  RecoveryCandidate d;
  d.candidate_id = "\xC3\xA9-1";  // a non-ASCII letter, a hyphen, a digit
  d.detected_type = FileKind::Png;
  EXPECT_EQ(recovered_file_name(d), "recovered_1.png");
}

TEST(FilesystemKindTest, DisplayTexts) {
  using Id = FilesystemKind::Id;
  // A plain Id converts to a FilesystemKind by itself, whereas other() carries its own text, which
  // must come back unchanged.
  const std::pair<FilesystemKind, const char*> cases[] = {
      {Id::Ntfs, "NTFS"},       {Id::Fat12, "FAT12"}, {Id::Fat16, "FAT16"},     {Id::Fat32, "FAT32"},
      {Id::ExFat, "exFAT"},     {Id::HfsPlus, "HFS+"}, {Id::ReFs, "ReFS"},      {Id::Ext2, "ext2"},
      {Id::Ext3, "ext3"},       {Id::Ext4, "ext4"},   {Id::Iso9660, "ISO 9660"}, {Id::Udf, "UDF"},
      {Id::Unknown, "Unknown"}, {FilesystemKind::other("Btrfs"), "Btrfs"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(describe_filesystem_kind(kind), text);
}

}  // namespace
}  // namespace vl
