/*
 * Works out a FileKind from an extension, a kind name, evidence tags or leading bytes, and builds
 * a file name for a recovered candidate. The two text look-ups share one pattern: lower-case the
 * ASCII letters, then search a hash map built from the kind table on first use. A new table entry
 * is therefore picked up here, provided its texts are lower case and fit kMaxKeyLength. Tags and
 * signatures are spelled out in this code instead, and the first match in their order wins.
 */
#include "domain/kind_lookup.h"

#include <algorithm>
#include <unordered_map>

namespace vl {

namespace {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The longest name or recognised extension in the kind table; longer texts match nothing.
constexpr size_t kMaxKeyLength = 8;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// Built once, on the first call. The keys are views, so the texts in the kind table must outlive
// the map.
const std::unordered_map<std::string_view, FileKind>& extension_map() {
  static const auto map = [] {
    std::unordered_map<std::string_view, FileKind> m;
    for (FileKind k : all_file_kinds()) {
      // emplace keeps an existing entry, so an extension listed by two kinds belongs to the one
      // all_file_kinds() yields first.
      for (std::string_view ext : file_kind_info(k).recognised_extensions) m.emplace(ext, k);
    }
    return m;
  }();
  return map;
}

const std::unordered_map<std::string_view, FileKind>& name_map() {
  static const auto map = [] {
    std::unordered_map<std::string_view, FileKind> m;
    for (FileKind k : all_file_kinds()) m.emplace(file_kind_name(k), k);
    return m;
  }();
  return map;
}

bool has_at(std::span<const uint8_t> data, size_t offset, std::string_view magic) {
  // Subtracting only after the first test keeps the size arithmetic from wrapping. With 10 bytes,
  // offset 8 and a 4-byte magic, 10 - 8 = 2 is less than 4, so the answer is false.
  if (data.size() < offset || data.size() - offset < magic.size()) return false;
  // The cast matters where char is signed: '\xFF' would be -1 there and never equal the byte 255.
  return std::equal(magic.begin(), magic.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

}  // namespace

FileKind kind_from_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A trailing dot leaves no extension, so "name." is Unknown.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return FileKind::Unknown;
  const std::string_view ext = name.substr(dot + 1);
  // This bound also keeps the copy below inside lower.
  if (ext.size() > kMaxKeyLength) return FileKind::Unknown;
  // Asked once for every file a scan lists: the lower-case copy stays on the stack.
  char lower[kMaxKeyLength];
  std::transform(ext.begin(), ext.end(), lower, ascii_lower);
  const auto& map = extension_map();
  const auto it = map.find(std::string_view(lower, ext.size()));
  return it == map.end() ? FileKind::Unknown : it->second;
}

std::optional<FileKind> kind_from_name(std::string_view text) {
  if (text.size() > kMaxKeyLength) return std::nullopt;
  // The temporary string lives until the end of this statement, long enough for the view that find
  // takes.
  const auto it = name_map().find(lower_ascii(text));
  if (it == name_map().end()) return std::nullopt;
  return it->second;
}

std::optional<FileKind> kind_from_tags(std::span<const std::string> tags) {
  static constexpr std::pair<std::string_view, FileKind> kTags[] = {
      {"kind:ole2:doc", FileKind::Doc}, {"kind:ole2:xls", FileKind::Xls}, {"kind:ole2:ppt", FileKind::Ppt},
      {"kind:ole2:msg", FileKind::Msg}, {"kind:hwpx", FileKind::Hwpx},    {"kind:epub", FileKind::Epub},
      {"kind:hwp", FileKind::Hwp},
  };
  // Tags form the outer loop, so their order decides, not the order of kTags.
  for (const std::string& tag : tags) {
    for (const auto& [text, kind] : kTags) {
      if (tag == text) return kind;
    }
  }
  return std::nullopt;
}

std::string kind_to_json(FileKind kind) { return std::string(file_kind_name(kind)); }

FileKind sniff_file_kind(std::span<const uint8_t> d) {
  using namespace std::string_view_literals;
  if (d.size() < 2) return FileKind::Unknown;
  // The sv suffix gives each magic its full length, which keeps the closing NUL of the SQLite
  // signature as a sixteenth byte to match.
  if (has_at(d, 0, "\xFF\xD8\xFF"sv)) return FileKind::Jpeg;
  if (has_at(d, 0, "\x89PNG\r\n\x1A\n"sv)) return FileKind::Png;
  if (has_at(d, 0, "GIF87a"sv) || has_at(d, 0, "GIF89a"sv)) return FileKind::Gif;
  if (has_at(d, 0, "%PDF-"sv)) return FileKind::Pdf;
  if (has_at(d, 0, "PK\x03\x04"sv)) return FileKind::Zip;
  if (has_at(d, 0, "Rar!\x1A\x07"sv)) return FileKind::Rar;
  if (has_at(d, 0, "7z\xBC\xAF\x27\x1C"sv)) return FileKind::SevenZip;
  if (has_at(d, 0, "\x1F\x8B"sv)) return FileKind::Gzip;
  if (has_at(d, 0, "SQLite format 3\0"sv)) return FileKind::Sqlite;
  if (has_at(d, 0, "fLaC"sv)) return FileKind::Flac;
  if (has_at(d, 0, "ID3"sv)) return FileKind::Mp3;
  if (has_at(d, 0, "{\\rtf"sv)) return FileKind::Rtf;
  if (has_at(d, 0, "MZ"sv)) return FileKind::Exe;
  // The form type at bytes 8 to 11 tells the RIFF kinds apart.
  if (d.size() >= 12 && has_at(d, 0, "RIFF"sv)) {
    if (has_at(d, 8, "AVI "sv)) return FileKind::Avi;
    if (has_at(d, 8, "WAVE"sv)) return FileKind::Wav;
    if (has_at(d, 8, "WEBP"sv)) return FileKind::Webp;
  }
  // An MP4-family file starts with a box size, so "ftyp" sits at offset 4 and the brand at 8.
  // Brands not tested here count as Mp4.
  if (d.size() >= 12 && has_at(d, 4, "ftyp"sv)) {
    if (has_at(d, 8, "qt "sv)) return FileKind::Mov;
    if (has_at(d, 8, "heic"sv) || has_at(d, 8, "mif1"sv)) return FileKind::Heic;
    return FileKind::Mp4;
  }
  if (has_at(d, 0, "\x1A\x45\xDF\xA3"sv)) return FileKind::Mkv;
  // This is the header of the OLE2 container, which several kinds share. Doc stands for them all
  // here; kind_from_tags is what separates Xls, Ppt and Msg.
  if (has_at(d, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return FileKind::Doc;
  // Two letters are weak evidence, so a whole 14-byte BMP file header must be present as well.
  if (d.size() >= 14 && has_at(d, 0, "BM"sv)) return FileKind::Bmp;
  return FileKind::Unknown;
}

std::string recovered_file_name(const RecoveryCandidate& candidate) {
  if (candidate.original_name) return *candidate.original_name;
  if (candidate.suggested_name) return *candidate.suggested_name;
  std::string name = "recovered_";
  // An id such as "ab:12-c" gives "recovered_ab12c." before the extension is added.
  for (char c : candidate.candidate_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name.push_back(c);
  }
  name.push_back('.');
  name += extension_of_kind(candidate.detected_type);
  return name;
}

}  // namespace vl
