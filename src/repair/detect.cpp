/*
 * Finds which kind of file some bytes hold, in steps that build on each other. detect_file_type
 * judges by the bytes alone; detect_type_with_extension adds the path's extension where they say
 * nothing or only ZIP; classify_container first reads the names inside ZIP and compound files and
 * falls back to the other two. Both ways of listing ZIP members share the rules of
 * kind_from_member_names. Damaged input leads to a less exact answer, not an error.
 */
#include "repair/detect.h"

#include <algorithm>

#include "domain/bytes.h"
#include "domain/kind_lookup.h"
#include "repair/cfb/compound_file.h"
#include "repair/common.h"
#include "repair/validate/media.h"
#include "repair/zip/records.h"

namespace vl::repair {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Walks the local headers by signature instead of using the central directory, so an archive cut
// off before its end still yields names. The names are views into bytes.
FileKind zip_member_analysis(Bytes bytes) {
  std::vector<std::string_view> names;
  size_t pos = 0;
  while (names.size() < kMaxDetectMemberNames) {
    const auto hit = find_bytes(bytes, Bytes(zip::kLocalSigBytes), pos);
    if (!hit) break;
    pos = *hit + 4;
    const size_t p = *hit;
    if (p + 30 > bytes.size()) continue;
    const size_t name_len = le16(bytes, p + 26);
    if (p + 30 + name_len > bytes.size()) continue;
    const std::string_view name = as_text(bytes.subspan(p + 30, name_len));
    if (name == "mimetype") {
      // The content starts after the 30 fixed bytes, the name and the extra field: at p + 38 for
      // this 8-byte name with no extra field. It is compared as it lies in the file, so a
      // compressed mimetype matches nothing here and the names decide.
      const size_t content = p + 30 + name_len + le16(bytes, p + 28);
      if (content <= bytes.size()) {
        const std::string_view rest = as_text(bytes.subspan(content));
        // The prefix has 34 characters, so 35 asks for at least one more, such as the dot of
        // ".text".
        if (rest.size() >= 35 && rest.starts_with("application/vnd.oasis.opendocument")) return FileKind::Odf;
        if (rest.starts_with("application/hwp+zip")) return FileKind::Hwpx;
        if (rest.starts_with("application/epub+zip")) return FileKind::Epub;
      }
    }
    names.push_back(name);
  }
  return kind_from_member_names(names).value_or(FileKind::Zip);
}

// Plain text in the first 4 KiB: no control characters but tab, line feeds, form feed and
// carriage return; a character cut off by the window's end is allowed.
bool looks_like_text(Bytes bytes) {
  if (bytes.size() < kMinTextBytes) return false;
  const Bytes window = bytes.first(std::min(bytes.size(), kTextWindow));
  size_t i = 0;
  while (i < window.size()) {
    const uint8_t b = window[i];
    uint32_t cp = 0;
    size_t n = 0;
    // n stays 0 for a byte that cannot start a character: a continuation byte, C0 or C1 (which
    // could only spell ASCII the long way), or F5 and above.
    if (b < 0x80) { cp = b; n = 1; }
    else if ((b & 0xE0) == 0xC0 && b >= 0xC2) { cp = b & 0x1F; n = 2; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; n = 3; }
    else if ((b & 0xF8) == 0xF0 && b <= 0xF4) { cp = b & 0x07; n = 4; }
    bool valid = n != 0 && i + n <= window.size();
    for (size_t k = 1; valid && k < n; ++k) {
      if ((window[i + k] & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (window[i + k] & 0x3F);
    }
    // Refuses what decodes but is not valid UTF-8: E0 80 80 gives 0, below the 0x800 a three-byte
    // form needs; D800 to DFFF are surrogates; F4 90 80 80 gives 0x110000, past the last code
    // point.
    if (valid && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      valid = false;
    }
    // In a 4096-byte window, a three-byte character starting at 4094 would end at 4097 and fails
    // above, but 4094 + 4 reaches the window's end, so the text passes. The same failure at 100
    // answers false.
    if (!valid) return i + 4 >= window.size();
    const bool allowed = cp == 9 || cp == 10 || cp == 12 || cp == 13 || (cp >= 32 && !(cp >= 127 && cp <= 159));
    if (!allowed) return false;
    i += n;
  }
  return true;
}

}  // namespace

// A kind built on ZIP must be listed here: classify_container reads member names only for these,
// and detect_type_with_extension lets only these refine a plain ZIP.
bool is_zip_family(FileKind k) {
  switch (k) {
    case FileKind::Zip:
    case FileKind::Docx:
    case FileKind::Xlsx:
    case FileKind::Pptx:
    case FileKind::Odf:
    case FileKind::Hwpx:
    case FileKind::Epub: return true;
    default: return false;
  }
}

std::optional<FileKind> kind_from_member_names(std::span<const std::string_view> names) {
  auto any = [&](auto pred) { return std::any_of(names.begin(), names.end(), pred); };
  auto has = [&](std::string_view n) { return any([&](std::string_view x) { return x == n; }); };
  auto prefix = [&](std::string_view p) { return any([&](std::string_view x) { return x.starts_with(p); }); };
  if (has("[Content_Types].xml") && (prefix("word/") || prefix("xl/") || prefix("ppt/"))) {
    if (prefix("word/")) return FileKind::Docx;
    if (prefix("xl/")) return FileKind::Xlsx;
    return FileKind::Pptx;
  }
  // A mimetype member alone is enough for Odf, so the marks of Hwpx and Epub have to be tested
  // before it.
  if (has("mimetype")) {
    if (has("Contents/content.hpf") ||
        any([](std::string_view x) { return x.starts_with("Contents/section") && x.ends_with(".xml"); })) {
      return FileKind::Hwpx;
    }
    if (has("META-INF/container.xml")) return FileKind::Epub;
    return FileKind::Odf;
  }
  return std::nullopt;
}

FileKind detect_file_type(std::span<const uint8_t> bytes) {
  // An archive without members starts with the end record; the walk then finds no names and
  // answers Zip.
  if (bytes.size() >= 4 && (le32(bytes, 0) == zip::kLocalHeaderSig || le32(bytes, 0) == zip::kEndRecordSig)) {
    return zip_member_analysis(bytes);
  }
  const FileKind k = sniff_file_kind(bytes);
  // An MP3 without an ID3 tag starts with a bare frame header.
  if (k == FileKind::Unknown && parse_mpeg_audio_header(bytes, 0)) return FileKind::Mp3;
  // Compound-file documents are told apart only by their streams (classify_container).
  return k == FileKind::Doc ? FileKind::Unknown : k;
}

FileKind detect_type_with_extension(std::span<const uint8_t> bytes, std::optional<std::string_view> path) {
  const FileKind k = detect_file_type(bytes);
  const FileKind e = path ? kind_from_extension(*path) : FileKind::Unknown;
  // Only a ZIP-based extension may refine a bare ZIP: report.docx becomes Docx, while report.pdf
  // stays Zip.
  if (k == FileKind::Zip) {
    return is_zip_family(e) && e != FileKind::Zip ? e : FileKind::Zip;
  }
  if (k != FileKind::Unknown) return k;
  if (e != FileKind::Unknown) return e;
  return looks_like_text(bytes) ? FileKind::Txt : FileKind::Unknown;
}

FileKind classify_container(std::span<const uint8_t> bytes, std::optional<std::string_view> path) {
  const FileKind k = detect_file_type(bytes);
  if (is_zip_family(k)) {
    std::vector<std::vector<uint8_t>> owned;
    bool from_directory = false;
    if (auto end = zip::find_end_of_central_directory(bytes)) {
      // Lowered before the directory is read, since the count comes from the file and may be any
      // number.
      end->entry_count = std::min<uint64_t>(end->entry_count, kMaxClassifyMemberNames);
      auto dir = zip::read_central_directory(bytes, *end, CancelFlag());
      if (dir && std::holds_alternative<zip::ZipCentralDirectory>(*dir)) {
        from_directory = true;
        for (auto& e : std::get<zip::ZipCentralDirectory>(*dir).entries) owned.push_back(std::move(e.name));
      }
    }
    if (!from_directory) {
      size_t pos = 0;
      while (owned.size() < kMaxClassifyMemberNames) {
        const auto hit = find_bytes(bytes, Bytes(zip::kLocalSigBytes), pos);
        if (!hit) break;
        pos = *hit + 4;
        if (auto h = zip::read_local_header(bytes, *hit)) {
          const Bytes name = zip::local_name(bytes, *h);
          owned.emplace_back(name.begin(), name.end());
        }
      }
    }
    if (!owned.empty()) {
      std::vector<std::string_view> names;
      names.reserve(owned.size());
      // These views point into owned, which must not change until the names are judged.
      for (const auto& n : owned) names.push_back(as_text(n));
      if (auto kind = kind_from_member_names(names)) return *kind;
    }
    return detect_type_with_extension(bytes, path);
  }
  static constexpr uint8_t kCfbSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (bytes.size() >= 8 && std::equal(std::begin(kCfbSig), std::end(kCfbSig), bytes.begin())) {
    const auto cf = cfb::open_compound_file(bytes);
    if (!cf) return detect_type_with_extension(bytes, path);
    auto any_named = [&](auto pred) { return std::any_of(cf->entries.begin(), cf->entries.end(), pred); };
    auto named = [&](std::string_view n) {
      return any_named([&](const cfb::CfbDirEntry& e) { return ascii_iequal(e.name, n); });
    };
    // The message marks come first: a directory holding both these and a WordDocument entry
    // answers Msg.
    if (named("__properties_version1.0")) return FileKind::Msg;
    if (any_named([](const cfb::CfbDirEntry& e) { return e.name.size() >= 12 && e.name.starts_with("__substg1.0_"); })) {
      return FileKind::Msg;
    }
    if (named("WordDocument")) return FileKind::Doc;
    if (named("Workbook") || named("Book")) return FileKind::Xls;
    if (named("PowerPoint Document")) return FileKind::Ppt;
    if (cfb::has_hwp_header_stream(cf->entries)) return FileKind::Hwp;
    return detect_type_with_extension(bytes, path);
  }
  return detect_type_with_extension(bytes, path);
}

}  // namespace vl::repair
