// The EXIF reader and the name rules on hand-built structures: byte orders, bounds of the
// directories, the camera text, PDF strings and ID3 frames.
#include <gtest/gtest.h>

#include <string>

#include "carving/names/exif.h"
#include "carving/names/names.h"
#include "carving/sources.h"

namespace vl::carving {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds small TIFF, PDF and ID3 inputs in memory and checks what the metadata parser and the name
// proposer make of them. Tag lists go through tiff, which lays out directories at fixed offsets;
// parse_tiff_metadata reads the bytes and exif_base_name turns its result into a file name. PDF
// and ID3 strings go through name_of instead. The EXIF directory is linked only if the caller puts
// a 34665 entry holding 1024 into the first list, while tiff links the second directory itself.
struct Tag {
  uint16_t tag;
  uint16_t type;
  std::string text;    // ASCII value (type 2)
  uint32_t value = 0;  // LONG value (type 4)
};

// A TIFF with a first directory and, when given, an EXIF directory and a second directory.
Bytes tiff(bool le, const std::vector<Tag>& first, const std::vector<Tag>& exif = {}, const std::vector<Tag>& second = {}) {
  Bytes b(4096, 0);
  // Writes the low n bytes of v in the chosen byte order and grows the buffer if needed: 42 in two
  // bytes becomes 2A 00 or 00 2A.
  auto put = [&](size_t at, uint64_t v, size_t n) {
    if (b.size() < at + n) b.resize(at + n);
    for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(le ? v >> (8 * i) : v >> (8 * (n - 1 - i)));
  };
  b[0] = b[1] = le ? 'I' : 'M';
  put(2, 42, 2);
  put(4, 8, 4);
  std::vector<std::pair<size_t, const std::vector<Tag>*>> dirs;
  auto write_dir = [&](const std::vector<Tag>& tags, size_t at) {
    put(at, tags.size(), 2);
    for (size_t i = 0; i < tags.size(); ++i) {
      const Tag& t = tags[i];
      const size_t e = at + 2 + i * 12;
      put(e, t.tag, 2);
      put(e + 2, t.type, 2);
      if (t.type == 2) {
        const uint32_t count = static_cast<uint32_t>(t.text.size() + 1);
        put(e + 4, count, 4);
        // Text of up to three characters sits in the entry's own value field, in reading order
        // whatever the byte order; its closing zero is already there in the zeroed buffer.
        if (count <= 4) {
          for (size_t k = 0; k < t.text.size(); ++k) b[e + 8 + k] = static_cast<uint8_t>(t.text[k]);
        } else {
          // Longer text goes past the current end, clear of the directories: the first lands at
          // 4096 + 64 = 4160.
          const size_t v = b.size() + 64;
          put(e + 8, v, 4);
          b.resize(v);
          b.insert(b.end(), t.text.begin(), t.text.end());
          b.push_back(0);
        }
      } else {
        put(e + 4, 1, 4);
        put(e + 8, t.value, 4);
      }
    }
    put(at + 2 + tags.size() * 12, 0, 4);
  };
  write_dir(first, 8);
  if (!exif.empty()) write_dir(exif, 1024);
  if (!second.empty()) {
    write_dir(second, 2048);
    // Replaces the zero link that write_dir left behind the first directory's entries, so this
    // must come after it; with one entry the link is at 22.
    put(8 + 2 + first.size() * 12, 2048, 4);
  }
  return b;
}

TEST(ExifReaderTest, ByteOrdersDatesAndBounds) {
  const std::vector<Tag> first = {{271, 2, "Canon"}, {272, 2, "Canon EOS 5D"}, {306, 2, "2020:01:02 03:04:05"}, {34665, 4, "", 1024}};
  const std::vector<Tag> exif = {{36867, 2, "  "}, {36868, 2, "2021:03:04 12:34:56"}};
  const auto ii = parse_tiff_metadata(tiff(true, first, exif), 0);
  const auto mm = parse_tiff_metadata(tiff(false, first, exif), 0);
  ASSERT_TRUE(ii.has_value());
  EXPECT_EQ(ii, mm);
  EXPECT_EQ(ii->make, "Canon");
  EXPECT_EQ(ii->date_taken, "2021:03:04 12:34:56");  // DateTimeOriginal is empty after trimming
  // The model already begins with the make, so Canon appears once; Apple, below, is put before
  // iPhone 12.
  EXPECT_EQ(exif_base_name(*ii, "jpg"), "IMG_20210304_123456_Canon-EOS-5D.jpg");

  // The EXIF pointer beyond the bytes: make without date_taken.
  auto far = tiff(true, {{271, 2, "Apple"}, {272, 2, "iPhone 12"}, {34665, 4, "", 90000}});
  auto s = parse_tiff_metadata(far, 0);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->date_taken.has_value());
  EXPECT_EQ(exif_base_name(*s, "jpg"), "IMG_Apple-iPhone-12.jpg");

  // 513 entries in the first directory make the whole parse fail.
  Bytes many = tiff(true, {{271, 2, "A"}});
  // Growing to 6170 bytes gives all 513 entries room, so the failure comes from the count and not
  // from running out of bytes.
  many.resize(8 + 2 + 513 * 12 + 4, 0);
  many[8] = 0x01;
  many[9] = 0x02;
  EXPECT_FALSE(parse_tiff_metadata(many, 0).has_value());
}

TEST(ExifReaderTest, ThumbnailOfTheSecondDirectory) {
  const std::vector<Tag> first = {{271, 2, "X"}};
  Bytes b = tiff(true, first, {}, {{513, 4, "", 3000}, {514, 4, "", 500}});
  b[3000] = 0xFF;
  b[3001] = 0xD8;
  b[3002] = 0xFF;
  auto s = parse_tiff_metadata(b, 100);
  ASSERT_TRUE(s.has_value());
  // The second argument, 100, is added to the reported offset only; the JPEG start is still looked
  // for at 3000.
  EXPECT_EQ(s->thumbnail, (std::pair<uint64_t, uint64_t>{3100, 500}));
  b[3002] = 0x00;  // not a JPEG start
  EXPECT_FALSE(parse_tiff_metadata(b, 100)->thumbnail.has_value());
  b = tiff(true, first, {}, {{513, 4, "", 3000}, {514, 4, "", 5000}});  // runs past the bytes
  b[3000] = 0xFF;
  b[3001] = 0xD8;
  b[3002] = 0xFF;
  EXPECT_FALSE(parse_tiff_metadata(b, 0)->thumbnail.has_value());
}

std::optional<NameProposal> name_of(const std::string& bytes, FileKind kind) {
  const SliceSource src(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return propose_carved_name(src, 0, bytes.size(), kind, {});
}

TEST(NamesTest, PdfTitlesAndId3Frames) {
  const std::string pdf = "%PDF-1.4\n1 0 obj << /Producer (x) /Title (Q3 Report: Sales/Costs \\(draft\\)) >> endobj\n";
  auto p = name_of(pdf, FileKind::Pdf);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->name, "Q3 Report_ Sales_Costs (draft).pdf");
  EXPECT_EQ(p->evidence, "name_from_pdf_title");
  // A hex string in UTF-16 and no information key nearby.
  EXPECT_EQ(name_of("%PDF-1.4 << /Author (a) /Title <FEFF00480069> >>", FileKind::Pdf)->name, "Hi.pdf");
  EXPECT_FALSE(name_of("%PDF-1.4 << /Title (Lonely) >>", FileKind::Pdf).has_value());

  auto id3 = [](const std::vector<std::pair<std::string, std::string>>& frames) {
    std::string body;
    for (const auto& [id, text] : frames) {
      const std::string value = std::string(1, '\0') + text;
      body += id;
      body += std::string{0, 0, 0, static_cast<char>(value.size())};
      body += std::string(2, '\0');
      body += value;
    }
    std::string tag = "ID3";
    // An ID3 tag size holds seven bits per byte, so this single size byte is right only while the
    // frames stay under 128 bytes; the two below take 17 + 15 = 32.
    tag += std::string{3, 0, 0, 0, 0, 0, static_cast<char>(body.size())};
    return tag + body;
  };
  p = name_of(id3({{"TPE1", "Artist"}, {"TIT2", "Song"}}), FileKind::Mp3);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->name, "Artist - Song.mp3");
  EXPECT_FALSE(name_of(id3({{"TPE1", "Artist"}}), FileKind::Mp3).has_value());
}

}  // namespace
}  // namespace vl::carving
