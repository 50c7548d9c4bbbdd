#include "formats/detect.h"

#include <algorithm>

#include "domain/byte_match.h"
#include "domain/bytes.h"
#include "domain/kind_lookup.h"
#include "formats/cfb/compound_file.h"
#include "formats/common.h"
#include "formats/validate/media.h"
#include "formats/walk_window.h"
#include "formats/zip/records.h"

namespace vl::formats {
namespace {


bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool has_raw(Bytes b, size_t at, std::initializer_list<uint8_t> want) {
  // The offset is compared with the size first, so the subtraction cannot wrap and a short input
  // is simply no match.
  return at <= b.size() && b.size() - at >= want.size() && std::equal(want.begin(), want.end(), b.begin() + static_cast<ptrdiff_t>(at));
}
bool has_text(Bytes b, size_t at, std::string_view want) {
  return at <= b.size() && b.size() - at >= want.size() && as_text(b.subspan(at, want.size())) == want;
}
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

constexpr std::initializer_list<uint8_t> kAsfHeaderId = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                         0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// Judges by the four-byte brand alone. A brand that is not listed counts as Mp4, so every input
// gets a kind.
FileKind iso_brand_kind(Bytes brand_bytes) {
  const std::string_view brand = as_text(brand_bytes);
  for (std::string_view m4a : {"F4A ", "M4A ", "M4B ", "M4P "})
    if (brand == m4a) return FileKind::M4a;
  if (brand == "crx ") return FileKind::Cr3;
  if (brand == "qt  ") return FileKind::Mov;
  for (std::string_view heic : {"hevc", "heic", "heim", "heis", "heix", "mif1", "msf1"})
    if (brand == heic) return FileKind::Heic;
  if (brand.starts_with("3gp") || brand.starts_with("3g2") || brand.starts_with("3ge")) return FileKind::ThreeGp;
  return FileKind::Mp4;
}

// The TIFF family by its magic and, for plain TIFF, by the first directory's DNGVersion
// and Make entries; nothing when the magic is not one of the family's.
std::optional<FileKind> tiff_family(Bytes b) {
  if (b.size() < 4) return std::nullopt;
  const bool little = b[0] == 'I' && b[1] == 'I';
  if (!little && !(b[0] == 'M' && b[1] == 'M')) return std::nullopt;
  // All later reads go through these two, which follow the byte order given by the first two
  // bytes.
  auto u16 = [&](size_t at) { return little ? le16(b, at) : be16(b, at); };
  auto u32 = [&](size_t at) { return little ? le32(b, at) : be32(b, at); };
  const uint16_t magic = u16(2);
  if (magic == 85) return FileKind::Rw2;
  if (magic == 0x4F52 || magic == 0x5352) return FileKind::Orf;
  if (magic != 42) return std::nullopt;
  // Must come before the directory is read, or such a file would be judged by its Make entry and
  // end as plain Tiff.
  if (b.size() >= 10 && has_text(b, 8, "CR")) return FileKind::Cr2;
  // From here on the magic is accepted, so a short or damaged directory gives Tiff and not an
  // empty result.
  if (b.size() < 8) return FileKind::Tiff;
  const uint64_t ifd = u32(4);
  // The sum is made in 64 bits, so an offset near the 32-bit limit cannot wrap past the check.
  if (ifd + 2 > b.size()) return FileKind::Tiff;
  const uint16_t count = u16(static_cast<size_t>(ifd));
  if (count < 1 || count > 1'000) return FileKind::Tiff;
  bool dng = false;
  std::string maker;
  for (uint64_t i = 0; i < count; ++i) {
    // A directory is a two-byte count followed by entries of 12 bytes: tag, type, value count,
    // then the value or its offset. With the directory at 8, the third entry (i = 2) starts at 8 +
    // 2 + 24 = 34.
    const uint64_t e = ifd + 2 + 12 * i;
    if (e + 8 > b.size()) return FileKind::Tiff;
    const uint16_t tag = u16(static_cast<size_t>(e));
    if (tag == 50706) dng = true;
    if (tag == 271 && u16(static_cast<size_t>(e) + 2) == 2) {
      const uint64_t value_count = u32(static_cast<size_t>(e) + 4);
      uint64_t at = e + 8;
      // A text of up to four bytes is stored in the entry itself, a longer one at the offset kept
      // there. "NIKON CORPORATION" with its closing zero has 18 bytes, so it is read through the
      // offset.
      if (value_count >= 5) {
        if (e + 12 > b.size()) return FileKind::Tiff;
        at = u32(static_cast<size_t>(e) + 8);
      }
      // The maker is only compared by prefix, so 32 bytes are enough however large the stated
      // count is.
      const uint64_t take = std::min<uint64_t>(value_count, 32);
      if (at <= b.size() && b.size() - at >= take) maker.assign(as_text(b.subspan(static_cast<size_t>(at), take)));
    }
  }
  // Decided after the whole directory has been seen and before the maker, so a DNG file from a
  // Nikon or Sony camera is still Dng.
  if (dng) return FileKind::Dng;
  for (char& c : maker) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (maker.starts_with("NIKON")) return FileKind::Nef;
  if (maker.starts_with("SONY")) return FileKind::Arw;
  return FileKind::Tiff;
}

// Looks for the two stream type identifiers in the first 64 KiB. Only audio without video gives
// Wma; both, or neither, give Wmv.
FileKind asf_kind(Bytes b) {
  static constexpr uint8_t kVideo[16] = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                                         0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
  static constexpr uint8_t kAudio[16] = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                                         0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
  const Bytes head = b.first(std::min<size_t>(b.size(), 65'536));
  const bool video = find_bytes(head, Bytes(kVideo), 0).has_value();
  const bool audio = find_bytes(head, Bytes(kAudio), 0).has_value();
  return audio && !video ? FileKind::Wma : FileKind::Wmv;
}

// One frame header is too short a pattern to rely on, so a second must stand exactly where the
// first one's length says. This also means that a file holding a single frame is not recognised.
bool two_adts_frames(Bytes b) {
  const size_t n = b.size();
  // The mask ignores the version and checksum bits, so 0xF1 and 0xF9 both pass, while 0xFB, an MP3
  // header byte, fails on its layer bits. The last test rejects sampling rate indexes above 12.
  if (n < 7 || b[0] != 0xFF || (b[1] & 0xF6) != 0xF0 || (b[2] & 0x3C) > 0x30) return false;
  // The 13-bit length is spread over three bytes: 0x80, 0x2E, 0x7F give 0 + 368 + 3 = 371, so the
  // next header is expected at 371.
  const size_t len = (size_t{b[3] & 3u} << 11) | (size_t{b[4]} << 3) | (size_t{b[5]} >> 5);
  return len >= 7 && len + 1 < n && b[len] == 0xFF && (b[len + 1] & 0xF6) == 0xF0;
}

// Reads up to byte 21, so the caller must have checked for 22 bytes. The four-byte signature is
// weak, so the first image must also begin as a PNG or with a header size of 40.
bool ico_first_entry_ok(Bytes b) {
  const uint16_t count = le16(b, 4);
  const uint16_t planes = le16(b, 10);
  const uint64_t offset = le32(b, 18);
  if (offset + 4 > b.size() || count < 1 || count > 256 || planes > 1) return false;
  if (has_raw(b, static_cast<size_t>(offset), {0x89, 'P', 'N', 'G'})) return true;
  return le32(b, static_cast<size_t>(offset)) == 40;
}

// Compares exactly, so the caller passes text already put in lower case.
bool line_starts_with(std::string_view head, std::string_view name) {
  if (head.starts_with(name)) return true;
  for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    if (head.substr(at + 1).starts_with(name)) return true;
  }
  return false;
}

// An e-mail message by its header lines in the first 8 KiB, which hold no zero byte.
bool looks_like_mail(Bytes b) {
  const Bytes window = b.first(std::min(b.size(), kMailHeadWindow));
  if (std::find(window.begin(), window.end(), uint8_t{0}) != window.end()) return false;
  std::string head(as_text(window));
  for (char& c : head) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  static constexpr std::string_view kOpeners[] = {"received:", "return-path:", "delivered-to:", "from:",
                                                  "message-id:", "mime-version:", "date:", "subject:"};
  // The text must open with a known header, so a note that merely quotes a message further down is
  // not taken for one.
  if (std::none_of(std::begin(kOpeners), std::end(kOpeners), [&](std::string_view o) { return head.starts_with(o); })) {
    return false;
  }
  if (!line_starts_with(head, "from:")) return false;
  // Besides "from:", two of these five are needed: a text with only From, To and Subject lines
  // scores 1 and is not a message.
  int telling = 0;
  for (std::string_view name : {"date:", "message-id:", "received:", "mime-version:", "subject:"})
    if (line_starts_with(head, name)) ++telling;
  return telling >= 2;
}

// Walks the local headers without using the central directory, so a cut-off archive can still be
// named. A telling "mimetype" member settles the kind at once; otherwise the collected names
// decide, and Zip is what remains.
FileKind zip_member_analysis(Bytes bytes) {
  std::vector<std::string_view> names;
  size_t pos = 0;
  WalkWindow window(bytes);
  while (names.size() < kMaxDetectMemberNames) {
    const auto hit = find_bytes_walked(bytes, Bytes(zip::kLocalSigBytes), pos, window);
    if (!hit) break;
    // Goes on just behind the signature and not behind the member, so that no stored size has to
    // be relied on.
    pos = *hit + 4;
    const size_t p = *hit;
    if (p + 30 > bytes.size()) continue;
    const size_t name_len = le16(bytes, p + 26);
    if (p + 30 + name_len > bytes.size()) continue;
    const std::string_view name = as_text(bytes.subspan(p + 30, name_len));
    if (name == "mimetype") {
      // The content follows the 30-byte header, the name and the extra field: with the 8 letters
      // of "mimetype" and no extra field it starts at p + 38. It is compared as it stands, so a
      // compressed member does not match and only its name counts.
      const size_t content = p + 30 + name_len + le16(bytes, p + 28);
      if (content <= bytes.size()) {
        const std::string_view rest = as_text(bytes.subspan(content));
        // The prefix has 34 letters, so a size of 35 asks for at least one byte after it.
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
    if (b < 0x80) { cp = b; n = 1; }
    else if ((b & 0xE0) == 0xC0 && b >= 0xC2) { cp = b & 0x1F; n = 2; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; n = 3; }
    else if ((b & 0xF8) == 0xF0 && b <= 0xF4) { cp = b & 0x07; n = 4; }
    bool valid = n != 0 && i + n <= window.size();
    for (size_t k = 1; valid && k < n; ++k) {
      if ((window[i + k] & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (window[i + k] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the end of Unicode, which the bit
    // patterns alone let through.
    if (valid && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      valid = false;
    }
    // A bad sequence is forgiven only in the last four bytes, where the window may have cut it: in
    // a window of 100 bytes, from position 96 on.
    if (!valid) return i + 4 >= window.size();
    const bool allowed = cp == 9 || cp == 10 || cp == 12 || cp == 13 || (cp >= 32 && !(cp >= 127 && cp <= 159));
    if (!allowed) return false;
    i += n;
  }
  return true;
}

}  // namespace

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

// An Office package needs its content types member as well as one of the three folders, so an
// ordinary archive with a "word/" folder is not a Docx. No result means that the names do not
// tell.
std::optional<FileKind> kind_from_member_names(std::span<const std::string_view> names) {
  auto any = [&](auto pred) { return std::any_of(names.begin(), names.end(), pred); };
  auto has = [&](std::string_view n) { return any([&](std::string_view x) { return x == n; }); };
  auto prefix = [&](std::string_view p) { return any([&](std::string_view x) { return x.starts_with(p); }); };
  if (has("[Content_Types].xml") && (prefix("word/") || prefix("xl/") || prefix("ppt/"))) {
    if (prefix("word/")) return FileKind::Docx;
    if (prefix("xl/")) return FileKind::Xlsx;
    return FileKind::Pptx;
  }
  if (has("mimetype")) {
    // Tested before EPUB, so a package that has the names of both is Hwpx. A "mimetype" member
    // with neither set of names leaves Odf.
    if (has("Contents/content.hpf") ||
        any([](std::string_view x) { return x.starts_with("Contents/section") && x.ends_with(".xml"); })) {
      return FileKind::Hwpx;
    }
    if (has("META-INF/container.xml")) return FileKind::Epub;
    return FileKind::Odf;
  }
  return std::nullopt;
}

// Signatures at fixed places come first, and weaker signs such as mail headers or a lone audio
// frame header come late. A new test must be placed so that no earlier one catches its files.
FileKind detect_file_type(std::span<const uint8_t> bytes) {
  const Bytes b = bytes;
  const size_t n = b.size();
  if (has_raw(b, 0, {0xFF, 0xD8, 0xFF})) return FileKind::Jpeg;
  if (has_raw(b, 0, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return FileKind::Png;
  if (has_text(b, 0, "GIF87a") || has_text(b, 0, "GIF89a")) return FileKind::Gif;
  if (has_text(b, 0, "%PDF-")) return FileKind::Pdf;
  // An archive without members consists of the end record alone, so that signature is accepted as
  // well.
  if (n >= 4 && (le32(b, 0) == zip::kLocalHeaderSig || le32(b, 0) == zip::kEndRecordSig)) return zip_member_analysis(b);
  if (has_raw(b, 0, {'R', 'a', 'r', '!', 0x1A, 0x07})) return FileKind::Rar;
  if (has_raw(b, 0, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C})) return FileKind::SevenZip;
  if (has_raw(b, 0, {0x1F, 0x8B, 0x08})) return FileKind::Gzip;
  if (n >= 12 && has_text(b, 0, "RIFF")) {
    if (has_text(b, 8, "AVI ")) return FileKind::Avi;
    if (has_text(b, 8, "WAVE")) return FileKind::Wav;
    if (has_text(b, 8, "WEBP")) return FileKind::Webp;
    return FileKind::Unknown;
  }
  if (n >= 12 && has_text(b, 4, "ftyp")) return iso_brand_kind(b.subspan(8, 4));
  if (has_raw(b, 0, {0x1A, 0x45, 0xDF, 0xA3})) return FileKind::Mkv;
  if (has_text(b, 0, "fLaC")) return FileKind::Flac;
  // The length is given because the signature ends in a zero byte, at which a plain literal would
  // be cut to 15.
  if (has_text(b, 0, std::string_view("SQLite format 3\0", 16))) return FileKind::Sqlite;
  if (has_text(b, 0, "{\\rtf")) return FileKind::Rtf;
  if (auto tiff = tiff_family(b)) return *tiff;
  if (has_text(b, 0, "FUJIFILMCCD-RAW ")) return FileKind::Raf;
  if (has_raw(b, 0, {'8', 'B', 'P', 'S', 0x00, 0x01}) || has_raw(b, 0, {'8', 'B', 'P', 'S', 0x00, 0x02})) {
    return FileKind::Psd;
  }
  if (n >= 10 && has_text(b, 0, "!BDN") && b[8] == 'S' && (b[9] == 'M' || b[9] == 'O')) return FileKind::Pst;
  if (n >= 5 && has_raw(b, 0, {0xCF, 0xAD, 0x12, 0xFE}) && (b[4] == 0xC5 || b[4] == 0xC6)) return FileKind::Dbx;
  if (has_raw(b, 0, {0xC5, 0xD0, 0xD3, 0xC6})) return FileKind::Eps;
  if (has_text(b, 0, "%!PS-Adobe-")) {
    const std::string_view text = as_text(b);
    const std::string_view first_line = text.substr(0, text.find_first_of("\r\n"));
    return first_line.find("EPSF") != std::string_view::npos ? FileKind::Eps : FileKind::Ps;
  }
  if (n >= 6 && has_text(b, 0, "AC10") && is_digit(b[4]) && is_digit(b[5])) return FileKind::Dwg;
  if (has_raw(b, 0, {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5})) return FileKind::Indd;
  if (has_raw(b, 0, kAsfHeaderId)) return asf_kind(b);
  if (has_raw(b, 0, {'F', 'L', 'V', 0x01})) return FileKind::Flv;
  if (has_raw(b, 0, {0x00, 0x00, 0x01, 0xBA})) return FileKind::Mpg;
  // Transport stream packets are 188 bytes long, or 192 with a four-byte prefix, so three sync
  // bytes in a row are looked for at 0, 188, 376 or at 4, 196, 388.
  if ((n >= 377 && b[0] == 0x47 && b[188] == 0x47 && b[376] == 0x47) ||
      (n >= 389 && b[4] == 0x47 && b[196] == 0x47 && b[388] == 0x47)) {
    return FileKind::Mts;
  }
  if (has_raw(b, 0, {'O', 'g', 'g', 'S', 0x00})) return FileKind::Ogg;
  if (two_adts_frames(b)) return FileKind::Aac;
  if (n >= 12 && has_text(b, 0, "FORM") && (has_text(b, 8, "AIFF") || has_text(b, 8, "AIFC"))) return FileKind::Aiff;
  if (has_raw(b, 0, {'M', 'T', 'h', 'd', 0, 0, 0, 6})) return FileKind::Mid;
  // The first volume descriptor follows 16 sectors of 2,048 bytes, hence 32,768. Input shorter
  // than 32,774 bytes is never Iso.
  if (n >= 32'774 && b[32'768] == 0x01 && has_text(b, 32'769, "CD001")) return FileKind::Iso;
  if (has_raw(b, 0, {'M', 'S', 'C', 'F', 0, 0, 0, 0})) return FileKind::Cab;
  // The letters and the level digit could open an ordinary text, so one of two six-byte marks must
  // follow.
  if (n >= 10 && has_text(b, 0, "BZh") && b[3] >= '1' && b[3] <= '9' &&
      (has_raw(b, 4, {0x31, 0x41, 0x59, 0x26, 0x53, 0x59}) || has_raw(b, 4, {0x17, 0x72, 0x45, 0x38, 0x50, 0x90}))) {
    return FileKind::Bz2;
  }
  if (has_raw(b, 0, {0xFD, '7', 'z', 'X', 'Z', 0x00})) return FileKind::Xz;
  if (n >= 262 && has_text(b, 257, "ustar")) return FileKind::Tar;
  if (has_text(b, 0, "conectix")) return FileKind::Vhd;
  if (has_text(b, 0, "vhdxfile")) return FileKind::Vhdx;
  if (has_text(b, 0, "KDMV")) return FileKind::Vmdk;
  // 22 bytes are the 6-byte header and one 16-byte entry, which ico_first_entry_ok reads without
  // checking.
  if (n >= 22 && has_raw(b, 0, {0, 0, 1, 0}) && ico_first_entry_ok(b)) return FileKind::Ico;
  if (looks_like_mail(b)) return FileKind::Eml;
  if (has_text(b, 0, "ID3")) return FileKind::Mp3;
  if (parse_mpeg_audio_header(b, 0)) return FileKind::Mp3;
  if (n >= 18 && has_text(b, 0, "BM")) {
    // Two letters prove little, so the size of the header that follows must be one of the known
    // ones.
    switch (le32(b, 14)) {
      case 12: case 40: case 52: case 56: case 64: case 108: case 124: return FileKind::Bmp;
      default: break;
    }
  }
  if (n >= 64 && has_text(b, 0, "MZ")) {
    // The offset of the PE header is stored at 60. A program without a PE header there stays
    // Unknown.
    const uint64_t pe = le32(b, 60);
    return pe + 4 <= n && has_raw(b, static_cast<size_t>(pe), {'P', 'E', 0, 0}) ? FileKind::Exe : FileKind::Unknown;
  }
  return FileKind::Unknown;
}

FileKind detect_type_with_extension(std::span<const uint8_t> bytes, std::optional<std::string_view> path) {
  const FileKind k = detect_file_type(bytes);
  const FileKind e = path ? kind_from_extension(*path) : FileKind::Unknown;
  if (k == FileKind::Zip) {
    // The extension may only refine a plain archive within the ZIP family: a path ending in .docx
    // gives Docx, one ending in .jpg still gives Zip.
    return is_zip_family(e) && e != FileKind::Zip ? e : FileKind::Zip;
  }
  if (k != FileKind::Unknown) return k;
  if (e != FileKind::Unknown) return e;
  // Comes last because files of many text-based formats would pass it too.
  return looks_like_text(bytes) ? FileKind::Txt : FileKind::Unknown;
}

FileKind classify_container(std::span<const uint8_t> bytes, std::optional<std::string_view> path) {
  const FileKind k = detect_file_type(bytes);
  if (is_zip_family(k)) {
    std::vector<std::vector<uint8_t>> owned;
    bool from_directory = false;
    if (auto end = zip::find_end_of_central_directory(bytes)) {
      // Capped before the directory is read, so a huge or damaged count cannot make it collect
      // names without limit.
      end->entry_count = std::min<uint64_t>(end->entry_count, kMaxClassifyMemberNames);
      auto dir = zip::read_central_directory(bytes, *end, CancelFlag());
      if (dir && std::holds_alternative<zip::ZipCentralDirectory>(*dir)) {
        from_directory = true;
        for (auto& e : std::get<zip::ZipCentralDirectory>(*dir).entries) owned.push_back(std::move(e.name));
      }
    }
    // Taken when the end record or the directory cannot be read, as in an archive cut off at its
    // end. A directory that was read but holds no entries does not lead here.
    if (!from_directory) {
      size_t pos = 0;
      WalkWindow window(bytes);
      while (owned.size() < kMaxClassifyMemberNames) {
        const auto hit = find_bytes_walked(bytes, Bytes(zip::kLocalSigBytes), pos, window);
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
      // The views point into owned, which must not change while names is in use.
      for (const auto& n : owned) names.push_back(as_text(n));
      if (auto kind = kind_from_member_names(names)) return *kind;
    }
    return detect_type_with_extension(bytes, path);
  }
  static constexpr uint8_t kCfbSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (bytes.size() >= 8 && std::equal(std::begin(kCfbSig), std::end(kCfbSig), bytes.begin())) {
    const auto cf = cfb::open_compound_file(bytes);
    // detect_file_type has no test for this signature, so for a damaged compound file the
    // extension is what can still name the kind.
    if (!cf) return detect_type_with_extension(bytes, path);
    auto any_named = [&](auto pred) { return std::any_of(cf->entries.begin(), cf->entries.end(), pred); };
    auto named = [&](std::string_view n) {
      return any_named([&](const cfb::CfbDirEntry& e) { return ascii_iequal(e.name, n); });
    };
    // The directory is a flat list, so entries of embedded documents show up too. Messages are
    // tested first, so one that carries a Word document is still Msg, and a Word document with a
    // workbook inside is Doc.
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

}  // namespace vl::formats
