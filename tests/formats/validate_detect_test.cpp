// Detection of a file's kind by its content: the order of the magic-number rows and the
// rows that look inside the file (ZIP members, the TIFF directory, ASF streams, mail headers).
#include <gtest/gtest.h>

#include <cstring>

#include "formats/detect.h"
#include "formats/zip/writer.h"
#include "repair/repair_support.h"
#include "storage/inflate.h"

namespace vl::formats {
namespace {

using test::ByteVec;

// The length only ever pads: a head longer than it is kept whole, and the default of 0 adds
// nothing. Short signature rows therefore stay at their exact size, which the rows about inputs
// that are too short depend on.
ByteVec raw(std::initializer_list<uint8_t> head, size_t length = 0) {
  ByteVec b(head);
  if (b.size() < length) b.resize(length, 0);
  return b;
}

ByteVec text(std::string_view head, size_t length = 0) {
  ByteVec b = test::bytes_of(head);
  if (b.size() < length) b.resize(length, 0);
  return b;
}
// A literal with its zero bytes kept.
template <size_t N>
ByteVec text(const char (&head)[N], size_t length = 0) {
  // N counts the terminator the compiler adds, so N - 1 drops that byte and keeps the zeros
  // written inside the literal. A conversion straight to string_view would stop at the first zero
  // and turn "RIFF\0\0\0\0AVI " into "RIFF".
  return text(std::string_view(head, N - 1), length);
}

// Writing past the end grows the buffer with zeros first, and writing inside it never shortens it,
// so a signature can be laid over a prepared buffer or appended at any offset.
void put(ByteVec& b, size_t at, std::string_view s) {
  if (b.size() < at + s.size()) b.resize(at + s.size(), 0);
  std::memcpy(b.data() + at, s.data(), s.size());
}

// A little- or big-endian TIFF whose IFD0 holds the given entries (tag, type, count, value).
struct Entry {
  uint16_t tag, type;
  // The value is written as a plain 32-bit number. It is an offset when the data does not fit in
  // four bytes, as with the maker strings placed after the directory, and the data itself when it
  // does.
  uint32_t count, value;
};
// Lays out an 8-byte header, the entry count at 8, the 12-byte entries from 10, a 4-byte
// next-directory field, and then the maker text. A caller that points an entry at that text has to
// compute the same offset from its own number of entries.
ByteVec tiff(bool little, const std::vector<Entry>& entries, std::string_view make = {}) {
  ByteVec b(8, 0);
  auto p16 = [&](size_t at, uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2, 0);
    b[at + (little ? 0 : 1)] = static_cast<uint8_t>(v);
    b[at + (little ? 1 : 0)] = static_cast<uint8_t>(v >> 8);
  };
  auto p32 = [&](size_t at, uint32_t v) {
    // The two halves swap places with the byte order, and p16 swaps the bytes within each half.
    // The value 8 becomes 08 00 00 00 in a little-endian file and 00 00 00 08 in a big-endian one.
    p16(at + (little ? 0 : 2), static_cast<uint16_t>(v));
    p16(at + (little ? 2 : 0), static_cast<uint16_t>(v >> 16));
  };
  b[0] = b[1] = little ? 'I' : 'M';
  p16(2, 42);
  p32(4, 8);
  p16(8, static_cast<uint16_t>(entries.size()));
  // First byte after the directory: with two entries this is 10 + 24 + 4 = 38, the offset the
  // tests pass as the maker's value.
  const size_t data = 10 + 12 * entries.size() + 4;
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t e = 10 + 12 * i;
    p16(e, entries[i].tag);
    p16(e + 2, entries[i].type);
    p32(e + 4, entries[i].count);
    p32(e + 8, entries[i].value);
  }
  p32(10 + 12 * entries.size(), 0);
  if (!make.empty()) put(b, data, make);
  // The zero padding also ends the maker text, which put() writes without a terminator although
  // the entry's count includes one.
  b.resize(std::max(b.size(), size_t{64}), 0);
  return b;
}

// Every member gets the same four bytes of content, so whatever kind is found for such an archive
// comes from the member names and their order, not from what the members hold.
ByteVec zip_of(std::vector<std::string> names) {
  std::vector<std::pair<std::string, ByteVec>> items;
  for (auto& n : names) items.emplace_back(n, test::bytes_of("<x/>"));
  return *zip::build_zip_archive(items, 0, 0x21);
}

TEST(ValidateDetect, MagicRowsInOrder) {
  const ByteVec asf_id = raw({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C});
  const ByteVec video = raw({0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B});
  const ByteVec audio = raw({0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B});
  // The stream identifiers start at offset 100, after zeros, without any object headers around
  // them. The rows built from this show that an audio identifier alone gives Wma, while video, or
  // no stream at all, gives Wmv.
  auto asf = [&](std::vector<ByteVec> streams) {
    ByteVec b = asf_id;
    b.resize(100, 0);
    for (auto& s : streams) b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  // 377 is 2 * 188 + 1, the shortest buffer that holds a third sync byte, at 376. The "ts short"
  // row drops just that last byte and must no longer be recognised.
  ByteVec ts(377, 0);
  ts[0] = ts[188] = ts[376] = 0x47;
  // The same idea for 192-byte packets, whose sync byte follows a 4-byte prefix: 4, 196 and 388,
  // with 389 bytes as the least that holds all three.
  ByteVec m2ts(389, 0);
  m2ts[4] = m2ts[196] = m2ts[388] = 0x47;
  // Exactly long enough for the five letters at 32769 to 32773, the bytes after the volume
  // descriptor's type byte.
  ByteVec iso(32'774, 0);
  iso[32'768] = 1;
  put(iso, 32'769, "CD001");
  ByteVec tar(300, 0);
  put(tar, 257, "ustar");
  ByteVec pe(128, 0);
  put(pe, 0, "MZ");
  // The 32-bit field at 60 of an MZ header gives the offset of the PE signature, here 64. The copy
  // below sets it to 200, past the 128 bytes present, so the signature cannot be looked up.
  pe[60] = 64;
  put(pe, 64, std::string_view("PE\0\0", 4));
  ByteVec mz_only = pe;
  mz_only[60] = 200;
  // One directory entry at 6 whose last field, at 18, places the image at 22. The byte there is
  // 40, the size of a bitmap header. The variants put a PNG signature or the value 41 in its
  // place, and only 41 makes the icon unrecognisable.
  ByteVec ico_bmp = raw({0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 22, 0, 0, 0, 40, 0, 0, 0});
  ByteVec ico_png = ico_bmp;
  put(ico_png, 22, "\x89PNG");
  ByteVec ico_bad = ico_bmp;
  ico_bad[22] = 41;
  ByteVec bmp = text("BM", 60);
  bmp[14] = 40;
  ByteVec bmp_odd = bmp;
  bmp_odd[14] = 41;

  struct Case {
    const char* name;
    ByteVec bytes;
    FileKind kind;
  };
  // The rows also fix how a failed check ends: RIFF with an unlisted form stops the search, so the
  // ID3 text after it is not reached, while a RIFF too short to hold a form goes on to later rows.
  // Literals such as "\x20" "ftyp" are split because the f would otherwise be read as another hex
  // digit.
  const Case cases[] = {
      {"empty", {}, FileKind::Unknown},
      {"two bytes", raw({0xFF, 0xD8}), FileKind::Unknown},
      {"jpeg", raw({0xFF, 0xD8, 0xFF, 0xE0}), FileKind::Jpeg},
      {"png", raw({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), FileKind::Png},
      {"gif", text("GIF89a"), FileKind::Gif},
      {"pdf", text("%PDF-1.7"), FileKind::Pdf},
      {"empty zip", raw({'P', 'K', 5, 6}, 22), FileKind::Zip},
      {"rar", text("Rar!\x1A\x07\x01"), FileKind::Rar},
      {"7z", raw({'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}), FileKind::SevenZip},
      {"gzip", raw({0x1F, 0x8B, 0x08, 0}), FileKind::Gzip},
      {"gzip other method", raw({0x1F, 0x8B, 0x07, 0}), FileKind::Unknown},
      {"avi", text("RIFF\0\0\0\0AVI ", 12), FileKind::Avi},
      {"riff other form is final", text("RIFF\0\0\0\0ABCDID3", 16), FileKind::Unknown},
      {"short riff passes on", text("RIFF"), FileKind::Unknown},
      {"webp", text("RIFF\0\0\0\0WEBPVP8 ", 16), FileKind::Webp},
      {"m4a", text("\0\0\0\x20" "ftypM4A ", 12), FileKind::M4a},
      {"cr3", text("\0\0\0\x20" "ftypcrx ", 12), FileKind::Cr3},
      {"mov", text("\0\0\0\x14" "ftypqt  ", 12), FileKind::Mov},
      {"heic", text("\0\0\0\x18" "ftypmif1", 12), FileKind::Heic},
      {"3gp5", text("\0\0\0\x18" "ftyp3gp5", 12), FileKind::ThreeGp},
      {"avif is mp4", text("\0\0\0\x18" "ftypavif", 12), FileKind::Mp4},
      {"isom is mp4", text("\0\0\0\x18" "ftypisom", 12), FileKind::Mp4},
      {"mkv", raw({0x1A, 0x45, 0xDF, 0xA3}), FileKind::Mkv},
      {"flac", text("fLaC"), FileKind::Flac},
      {"sqlite", text(std::string_view("SQLite format 3\0", 16)), FileKind::Sqlite},
      {"rtf", text("{\\rtf1"), FileKind::Rtf},
      {"rw2", raw({'I', 'I', 85, 0, 8, 0, 0, 0}), FileKind::Rw2},
      {"orf", raw({'I', 'I', 'R', 'O', 8, 0, 0, 0}), FileKind::Orf},
      {"cr2", text("II*\0\x10\0\0\0CR", 16), FileKind::Cr2},
      {"tiff with other magic passes on", raw({'I', 'I', 43, 0}), FileKind::Unknown},
      {"raf", text("FUJIFILMCCD-RAW 0201"), FileKind::Raf},
      {"psd", raw({'8', 'B', 'P', 'S', 0, 1}), FileKind::Psd},
      {"psd bad version", raw({'8', 'B', 'P', 'S', 0, 3}), FileKind::Unknown},
      {"pst", text("!BDN\0\0\0\0SM"), FileKind::Pst},
      {"dbx", raw({0xCF, 0xAD, 0x12, 0xFE, 0xC5}), FileKind::Dbx},
      {"eps binary", raw({0xC5, 0xD0, 0xD3, 0xC6}), FileKind::Eps},
      {"eps", text("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox"), FileKind::Eps},
      {"ps", text("%!PS-Adobe-3.0\nEPSF on the second line"), FileKind::Ps},
      {"dwg", text("AC1032"), FileKind::Dwg},
      {"dwg without digits", text("AC10xx"), FileKind::Unknown},
      {"indd", raw({0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5}), FileKind::Indd},
      {"asf video and audio", asf({video, audio}), FileKind::Wmv},
      {"asf audio only", asf({audio}), FileKind::Wma},
      {"asf no streams", asf({}), FileKind::Wmv},
      {"flv", raw({'F', 'L', 'V', 1, 5}), FileKind::Flv},
      {"mpg", raw({0, 0, 1, 0xBA}), FileKind::Mpg},
      {"ts", ts, FileKind::Mts},
      {"ts short", ByteVec(ts.begin(), ts.end() - 1), FileKind::Unknown},
      {"m2ts", m2ts, FileKind::Mts},
      {"ogg", text(std::string_view("OggS\0\2", 6)), FileKind::Ogg},
      {"aac", test::adts_frames(2), FileKind::Aac},
      {"aac one frame", test::adts_frames(1), FileKind::Unknown},
      {"aiff", text("FORM\0\0\0\0AIFC"), FileKind::Aiff},
      {"other form", text("FORM\0\0\0\0ILBM"), FileKind::Unknown},
      {"midi", text(std::string_view("MThd\0\0\0\6", 8)), FileKind::Mid},
      {"iso", iso, FileKind::Iso},
      {"cab", text(std::string_view("MSCF\0\0\0\0", 8)), FileKind::Cab},
      {"bz2", raw({'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}), FileKind::Bz2},
      {"bz2 end", raw({'B', 'Z', 'h', '1', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90}), FileKind::Bz2},
      {"bz2 too short", text("BZh9"), FileKind::Unknown},
      {"xz", raw({0xFD, '7', 'z', 'X', 'Z', 0}), FileKind::Xz},
      {"tar", tar, FileKind::Tar},
      {"vhd", text("conectix"), FileKind::Vhd},
      {"vhdx", text("vhdxfile"), FileKind::Vhdx},
      {"vmdk", text("KDMV"), FileKind::Vmdk},
      {"ico bitmap", ico_bmp, FileKind::Ico},
      {"ico png", ico_png, FileKind::Ico},
      {"ico bad image", ico_bad, FileKind::Unknown},
      {"eml", text("From: a@b\r\nDate: Mon, 1 Jan 2024\r\nSubject: hi\r\n\r\nbody"), FileKind::Eml},
      {"eml one telling header", text("Subject: hi\nFrom: a@b\n\nbody"), FileKind::Unknown},
      {"eml without from", text("Date: x\nSubject: y\nMessage-ID: z\n\n"), FileKind::Unknown},
      {"mp3 id3", text("ID3\3\0"), FileKind::Mp3},
      {"mp3 frame", raw({0xFF, 0xFB, 0x90, 0x64}), FileKind::Mp3},
      {"bmp", bmp, FileKind::Bmp},
      {"bmp odd header", bmp_odd, FileKind::Unknown},
      {"exe", pe, FileKind::Exe},
      {"mz without pe", mz_only, FileKind::Unknown},
      {"compound file", raw({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, 512), FileKind::Unknown},
  };
  for (const Case& c : cases) {
    // Comparing names instead of enum values makes a failure show readable kinds next to the row's
    // name.
    EXPECT_EQ(file_kind_name(detect_file_type(c.bytes)), file_kind_name(c.kind)) << c.name;
  }
}

TEST(ValidateDetect, TiffDirectory) {
  constexpr uint16_t kMake = 271, kDng = 50706;
  const size_t data = 10 + 12 * 2 + 4;
  EXPECT_EQ(detect_file_type(tiff(true, {{256, 3, 1, 64}})), FileKind::Tiff);
  EXPECT_EQ(detect_file_type(tiff(false, {{256, 3, 1, 64}, {kMake, 2, 6, data}}, "Nikon")), FileKind::Nef)
      << "the maker is compared upper-cased";
  EXPECT_EQ(detect_file_type(tiff(true, {{256, 3, 1, 64}, {kMake, 2, 5, data}}, "SONY")), FileKind::Arw);
  // A count of 4 fits in the value field, so the text is stored there: 0x00594E53 in little-endian
  // order is S, N, Y and a zero.
  EXPECT_EQ(detect_file_type(tiff(true, {{kMake, 2, 4, 0x00594E53}})), FileKind::Tiff) << "SNY held in the entry";
  // The DNG version entry outranks a maker that on its own would give another raw kind.
  EXPECT_EQ(detect_file_type(tiff(true, {{kDng, 1, 4, 0x01040000}, {kMake, 2, 6, data}}, "NIKON")), FileKind::Dng);
  // IFD0 cut off inside its entries: tiff, even after a DNGVersion entry.
  ByteVec cut = tiff(true, {{kDng, 1, 4, 0}, {256, 3, 1, 64}});
  // 26 bytes hold the count and the first entry whole, but only 4 of the second entry's 12 bytes.
  cut.resize(10 + 12 + 4);
  EXPECT_EQ(detect_file_type(cut), FileKind::Tiff);
  ByteVec far = tiff(true, {{256, 3, 1, 64}});
  // Moves the directory offset from 8 to 240, past the 64 bytes of the file. The header alone is
  // still enough for Tiff.
  far[4] = 0xF0;
  EXPECT_EQ(detect_file_type(far), FileKind::Tiff);
}

TEST(ValidateDetect, ZipMembers) {
  // The spreadsheet member comes before the word-processing one and the result is still Docx, so
  // the order of these two does not decide. The content-types member without a known folder, two
  // lines down, leaves a plain Zip.
  EXPECT_EQ(detect_file_type(zip_of({"[Content_Types].xml", "xl/workbook.xml", "word/document.xml"})), FileKind::Docx);
  EXPECT_EQ(detect_file_type(zip_of({"[Content_Types].xml", "ppt/presentation.xml"})), FileKind::Pptx);
  EXPECT_EQ(detect_file_type(zip_of({"[Content_Types].xml", "docProps/app.xml"})), FileKind::Zip);
  EXPECT_EQ(detect_file_type(zip_of({"mimetype", "other.xml"})), FileKind::Odf);
  auto stored = [](std::string_view name, std::string_view content) {
    zip::ZipWriteEntry e;
    e.name = test::bytes_of(name);
    e.data = test::bytes_of(content);
    // A stored member has equal sizes and the checksum of its plain bytes, because the entry goes
    // to the writer ready-made.
    e.compressed_size = e.uncompressed_size = content.size();
    e.crc32 = storage::crc32_of(e.data);
    e.method = 0;
    return e;
  };
  const zip::ZipWriteEntry odt[] = {stored("mimetype", "application/vnd.oasis.opendocument.text"),
                                    stored("[Content_Types].xml", ""), stored("word/a", "")};
  EXPECT_EQ(detect_file_type(*zip::write_zip_archive(odt, {})), FileKind::Odf) << "the first member decides";
  // These fill all 64 headers that detection looks at, which puts the two telling members at
  // places 65 and 66.
  std::vector<std::string> many(64, "a.txt");
  many.push_back("[Content_Types].xml");
  many.push_back("word/document.xml");
  const ByteVec late = zip_of(many);
  EXPECT_EQ(detect_file_type(late), FileKind::Zip) << "only 64 local headers are read";
  EXPECT_EQ(classify_container(late, std::nullopt), FileKind::Docx) << "the central directory is read whole";
  // Four bytes ahead of a sound document archive mean the input no longer begins with a ZIP
  // signature, and the container check then gives Unknown although the members are all there.
  ByteVec prefixed = test::bytes_of("junk");
  const ByteVec docx = zip_of({"[Content_Types].xml", "word/document.xml"});
  prefixed.insert(prefixed.end(), docx.begin(), docx.end());
  EXPECT_EQ(classify_container(prefixed, std::nullopt), FileKind::Unknown);
  // The compound-file signature is shared by several kinds, so the name's extension settles it
  // here; detection by content alone gives Unknown for the same eight bytes.
  EXPECT_EQ(classify_container(raw({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, 100), "a.doc"), FileKind::Doc);
}

}  // namespace
}  // namespace vl::formats
