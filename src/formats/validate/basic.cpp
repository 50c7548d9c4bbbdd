#include "formats/validate/basic.h"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "domain/byte_match.h"
#include "domain/bytes.h"
#include "formats/validate/report.h"
#include "formats/validate/sqlite.h"
#include "storage/inflate.h"

namespace vl::formats {


namespace {

constexpr std::string_view kBmp = "bmp-header";
constexpr std::string_view kGif = "gif-blocks";
constexpr std::string_view kGzip = "gzip-inflate+crc32";
constexpr std::string_view kSqlite = "sqlite-header";
constexpr uint64_t kGzipOutputLimit = 0x40000000;
constexpr uint32_t kAnyColour = UINT32_MAX;

ValidationReport gif_damage_report(uint64_t images, std::string_view text) {
  if (images == 0) return invalid_report(kGif, text);
  return new_validation_report(IntegrityStatus::PartiallyValid, kGif,
                               {std::string(text), fmt::format("{} image(s) before damage", images)});
}

// Follows the LZW codes of one GIF image, byte by byte as its data sub-blocks give them,
// without building the pixels: each code must name a string in the table, every colour index
// must lie in the image's colour table, and the codes must make the image's width x height
// pixels. It keeps only the length of each table entry, and stops once the image is whole
// (what follows its last pixel, the end code included, is not read).
class GifLzwCheck {
 public:
  GifLzwCheck(uint32_t min_code_size, uint64_t pixels, uint32_t colours)
      : clear_(1u << min_code_size), min_width_(min_code_size + 1), pixels_(pixels), colours_(colours) {
    reset();
  }

  void feed(uint8_t byte) {
    if (done()) return;
    bits_ |= uint32_t{byte} << held_;
    held_ += 8;
    while (held_ >= width_ && !done()) {
      const uint32_t code = bits_ & ((1u << width_) - 1);
      bits_ >>= width_;
      held_ -= width_;
      step(code);
    }
  }

  // The problem code once the image's data has ended, or nothing when it made the image whole.
  std::optional<std::string> fault() const {
    if (fault_) return std::string(fault_);
    if (decoded_ < pixels_) return fmt::format("gif.image_data_short: {} < {}", decoded_, pixels_);
    return std::nullopt;
  }

 private:
  static constexpr uint32_t kTable = 4096;
  static constexpr uint32_t kMaxWidth = 12;

  bool done() const { return fault_ != nullptr || ended_ || decoded_ >= pixels_; }

  void reset() {
    width_ = min_width_;
    next_ = clear_ + 2;
    prev_ = kNone;
  }

  uint32_t length_of(uint32_t code) const { return code < clear_ ? 1 : length_[code]; }

  void step(uint32_t code) {
    if (code == clear_) return reset();
    if (code == clear_ + 1) {
      ended_ = true;
      return;
    }
    uint32_t length = 0;
    if (code < clear_) {
      if (code >= colours_) {
        fault_ = "gif.colour_index_out_of_range";
        return;
      }
      length = 1;
    } else if (prev_ != kNone && code < next_) {
      length = length_of(code);
    } else if (prev_ != kNone && code == next_ && next_ < kTable) {
      length = length_of(prev_) + 1;  // the previous string and its own first index
    } else {
      fault_ = "gif.bad_lzw_code";
      return;
    }
    if (prev_ != kNone && next_ < kTable) {
      length_[next_] = static_cast<uint16_t>(length_of(prev_) + 1);
      ++next_;
      if (next_ == (1u << width_) && width_ < kMaxWidth) ++width_;
    }
    decoded_ += length;
    prev_ = code;
  }

  static constexpr uint32_t kNone = UINT32_MAX;
  const uint32_t clear_;
  const uint32_t min_width_;
  const uint64_t pixels_;
  const uint32_t colours_;
  std::array<uint16_t, kTable> length_{};
  uint32_t width_ = 0, next_ = 0, prev_ = kNone;
  uint32_t bits_ = 0, held_ = 0;
  uint64_t decoded_ = 0;
  bool ended_ = false;
  const char* fault_ = nullptr;
};

// Walks the run-length codes of an RLE8 or RLE4 pixel array held in b[begin, end): every run,
// literal span and move must stay inside the image, and the codes must end with the
// end-of-bitmap code before the data does. Nothing is decoded. width is that of a row with its
// padding: writers encode the padding pixels of each row too (ImageMagick does).
struct RleWalk {
  std::optional<std::string> fault;
  bool pixels = false;  // whether a run or literal span came before the fault
};

RleWalk walk_bmp_rle(Bytes b, uint64_t begin, uint64_t end, uint64_t width, uint64_t height, uint32_t bpp) {
  uint64_t x = 0, y = 0, pos = begin;
  RleWalk walk;
  const auto inside = [&] { return (y < height && x <= width) || (y == height && x == 0); };
  const auto outside = [&](uint64_t at) {
    walk.fault = fmt::format("bmp.rle_outside_image: {}", at);
    return walk;
  };
  while (end - pos >= 2) {
    const uint64_t at = pos;
    const uint8_t count = b[pos], value = b[pos + 1];
    pos += 2;
    if (count != 0) {  // a run of one colour (RLE4: two alternating colours)
      if (y >= height || x + count > width) return outside(at);
      x += count;
      walk.pixels = true;
    } else if (value == 0) {  // end of line
      x = 0;
      ++y;
      if (!inside()) return outside(at);
    } else if (value == 1) {  // end of bitmap
      return walk;
    } else if (value == 2) {  // move right and down
      if (end - pos < 2) break;
      x += b[pos];
      y += b[pos + 1];
      pos += 2;
      if (!inside()) return outside(at);
    } else {  // a literal span of value pixels, padded to a 16-bit boundary
      const uint64_t bytes = bpp == 8 ? value : (uint64_t{value} + 1) / 2;
      if (end - pos < bytes + (bytes & 1)) break;
      if (y >= height || x + value > width) return outside(at);
      x += value;
      pos += bytes + (bytes & 1);
      walk.pixels = true;
    }
  }
  walk.fault = "bmp.rle_unterminated";
  return walk;
}

}  // namespace

ValidationReport validate_bmp(Bytes b) {
  if (b.size() < 26 || !bytes_equal(b, 0, "BM")) return invalid_report(kBmp, "bmp.bad_signature");
  const uint32_t file_size = le32(b, 2);
  const uint32_t pixel_offset = le32(b, 10);
  const uint32_t dib = le32(b, 14);
  int64_t width = 0, height = 0;
  uint32_t bpp = 0, compression = 0;
  if (dib == 12) {
    width = le16(b, 18);
    height = le16(b, 20);
    bpp = le16(b, 24);
  } else if (dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124) {
    if (b.size() < 54) return invalid_report(kBmp, "bmp.truncated_header");
    width = static_cast<int32_t>(le32(b, 18));
    height = static_cast<int32_t>(le32(b, 22));
    bpp = le16(b, 28);
    compression = le32(b, 30);
  } else {
    return invalid_report(kBmp, fmt::format("bmp.bad_dib_size {}", dib));
  }
  const bool depth_ok = bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
  if (width <= 0 || height == 0 || !depth_ok) return invalid_report(kBmp, "bmp.bad_dimensions_or_depth");
  if (pixel_offset < uint64_t{dib} + 14 || (file_size != 0 && pixel_offset >= file_size))
    return invalid_report(kBmp, "bmp.bad_pixel_offset");
  std::vector<std::string> issues{"structure_only", fmt::format("{}x{} {}bpp", width, height, bpp)};
  // Width and height come from the file: the stride and the pixel-data size are computed in
  // 64 bits and saturate, so a hostile header cannot wrap them into a small "needed" size.
  const uint64_t stride = (sat_add(sat_mul(static_cast<uint64_t>(width), bpp), 31) / 8) & ~uint64_t{3};
  const uint64_t needed = sat_add(sat_mul(stride, static_cast<uint64_t>(std::llabs(height))), pixel_offset);
  const uint64_t expected = file_size != 0 ? file_size : needed;
  if (b.size() < expected) {
    issues.push_back(fmt::format("bmp.truncated: {} < {}", b.size(), expected));
    return new_validation_report(
        b.size() > pixel_offset ? IntegrityStatus::PartiallyValid : IntegrityStatus::Invalid, kBmp, std::move(issues));
  }
  const bool uncompressed = compression == 0 || (compression == 3 && dib >= 40);
  if (uncompressed && needed > expected) {
    issues.push_back("bmp.pixel_data_exceeds_file_size");
    return new_validation_report(IntegrityStatus::PartiallyValid, kBmp, std::move(issues));
  }
  // A picture larger than any decoder here takes is not known to be sound, whatever its bytes:
  // run-length data can describe billions of pixels in two bytes.
  if (sat_mul(static_cast<uint64_t>(width), static_cast<uint64_t>(std::llabs(height))) > kMaxDecodedPixels)
    return report_with_issue(kBmp, "bmp.dimensions_exceed_limit");
  IntegrityStatus status = IntegrityStatus::Validated;
  // Fields with one meaning only: the plane count is 1, and bit-field masks give each of red,
  // green and blue some bits. A reader stops at a header that says otherwise.
  if (le16(b, dib == 12 ? 22 : 26) != 1) {
    issues.emplace_back("bmp.bad_planes");
    status = IntegrityStatus::PartiallyValid;
  }
  if (compression == 3 && dib >= 40 && (bpp == 16 || bpp == 32) && b.size() >= 66 &&
      (le32(b, 54) == 0 || le32(b, 58) == 0 || le32(b, 62) == 0)) {
    issues.emplace_back("bmp.empty_colour_mask");
    status = IntegrityStatus::PartiallyValid;
  }
  // Bytes beyond the end the header gives (its file size, or without one the end of the
  // uncompressed rows) mean the rows may no longer sit where the header puts them.
  if ((file_size != 0 || uncompressed) && b.size() > expected) {
    issues.push_back(fmt::format("bmp.file_size_mismatch: {} > {}", b.size(), expected));
    status = IntegrityStatus::PartiallyValid;
  }
  if ((compression == 1 && bpp == 8) || (compression == 2 && bpp == 4)) {
    const uint64_t end = file_size != 0 ? file_size : b.size();
    const RleWalk walk = walk_bmp_rle(b, pixel_offset, end, stride * 8 / bpp, static_cast<uint64_t>(std::llabs(height)), bpp);
    if (walk.fault) {
      issues.push_back(*walk.fault);
      status = walk.pixels ? IntegrityStatus::PartiallyValid : IntegrityStatus::Invalid;
    }
  }
  return new_validation_report(status, kBmp, std::move(issues));
}

ValidationReport validate_gif(Bytes b, const CancelFlag& cancel) {
  if (b.size() < 6 || !(bytes_equal(b, 0, "GIF87a") || bytes_equal(b, 0, "GIF89a")))
    return invalid_report(kGif, "gif.bad_signature");
  if (b.size() < 11) return invalid_report(kGif, "gif.truncated_header");
  const size_t n = b.size();
  uint64_t pos = 13;
  // Without a colour table any index is taken (a decoder supplies its own colours).
  uint32_t global_colours = kAnyColour;
  if (b[10] & 0x80) {
    global_colours = 2u << (b[10] & 7);
    pos += 3u << ((b[10] & 7) + 1);
  }
  uint64_t images = 0;
  uint8_t steps = 0;
  auto poll = [&](unsigned by) {
    for (unsigned i = 0; i < by; ++i)
      if (++steps == 0 && cancel.is_cancelled()) return true;
    return false;
  };
  // Follows a chain of data sub-blocks, handing their bytes to lzw when it is given; false
  // when the chain runs off the end.
  auto sub_blocks = [&](GifLzwCheck* lzw) -> std::optional<bool> {
    for (;;) {
      if (pos >= n) return false;
      const uint8_t size = b[pos];
      if (poll(1)) return std::nullopt;
      if (size == 0) {
        pos += 1;
        return true;
      }
      if (lzw) {
        for (uint64_t at = pos + 1; at <= pos + size && at < n; ++at) lzw->feed(b[at]);
      }
      pos += uint64_t{size} + 1;
    }
  };
  for (;;) {
    if (steps == 255 && cancel.is_cancelled()) return cancelled_report(kGif);
    if (pos >= n) return gif_damage_report(images, "gif.missing_trailer");
    const uint8_t block = b[pos];
    std::optional<GifLzwCheck> lzw;
    if (block == 0x21) {
      if (poll(2)) return cancelled_report(kGif);
      pos += 2;
    } else if (block == 0x2C) {
      if (poll(2)) return cancelled_report(kGif);
      if (pos + 9 >= n) return gif_damage_report(images, "gif.truncated");
      const uint64_t pixels = uint64_t{le16(b, pos + 5)} * le16(b, pos + 7);
      const uint8_t packed = b[pos + 9];
      uint32_t colours = global_colours;
      pos += 10;
      if (packed & 0x80) {
        colours = 2u << (packed & 7);
        pos += 3u << ((packed & 7) + 1);
      }
      if (pos >= n || b[pos] < 1 || b[pos] > 12) return gif_damage_report(images, "gif.bad_lzw_min_code_size");
      lzw.emplace(b[pos], pixels, colours);
      images += 1;
      pos += 1;
    } else if (block == 0x3B) {
      if (images == 0) return invalid_report(kGif, "gif.no_images");
      std::vector<std::string> issues{"structure_only", fmt::format("{} image(s)", images)};
      if (n > pos + 1) issues.push_back(fmt::format("trailing_data: {} bytes", n - pos - 1));
      return new_validation_report(IntegrityStatus::Validated, kGif, std::move(issues));
    } else {
      return gif_damage_report(images, "gif.bad_block");
    }
    auto chained = sub_blocks(lzw ? &*lzw : nullptr);
    if (!chained) return cancelled_report(kGif);
    if (!*chained) {
      // An image whose codes made all its pixels before the chain ran off the end is whole: only
      // its end code, the chain's terminator or what followed is missing.
      const bool whole = lzw && !lzw->fault();
      return gif_damage_report(whole ? images : (images > 0 ? images - 1 : 0), "gif.truncated_subblocks");
    }
    if (lzw) {
      if (auto fault = lzw->fault()) return gif_damage_report(images - 1, *fault);
    }
  }
}

ValidationReport validate_gzip(Bytes b, const CancelFlag& cancel) {
  const auto bad = [] { return invalid_report(kGzip, "gzip.bad_header"); };
  if (b.size() < 18 || b[0] != 0x1F || b[1] != 0x8B || b[2] != 8 || b[3] > 31) return bad();
  const uint8_t flags = b[3];
  uint64_t header = 10;
  if (flags & 4) header = 12 + uint64_t{le16(b, 10)};
  for (uint8_t bit : {uint8_t{8}, uint8_t{16}}) {
    if (!(flags & bit)) continue;
    while (header < b.size() && b[header] != 0) ++header;
    if (header >= b.size()) return bad();
    ++header;
  }
  if (flags & 2) header += 2;
  if (header > b.size()) return bad();
  auto inflated = storage::inflate_tolerant(b.subspan(header), false, kGzipOutputLimit, false, cancel);
  if (!inflated) return cancelled_report(kGzip);
  const storage::InflateOutcome& out = *inflated;
  if (out.limit_hit) return report_with_issue(kGzip, "gzip.inflate_limit");
  if (!out.finished) {
    const std::string why = out.error.value_or("unexpected end");
    return new_validation_report(out.produced == 0 ? IntegrityStatus::Invalid : IntegrityStatus::PartiallyValid, kGzip,
                                 {fmt::format("gzip.truncated_or_corrupt: {}", why)});
  }
  const uint64_t end = header + out.consumed;
  if (end > b.size() || b.size() - end < 8)
    return new_validation_report(IntegrityStatus::PartiallyValid, kGzip, {"gzip.missing_trailer"});
  if (le32(b, end) == out.crc32 && le32(b, end + 4) == static_cast<uint32_t>(out.produced)) {
    std::vector<std::string> issues;
    if (b.size() > end + 8)
      issues.push_back(fmt::format("trailing_data_or_more_members: {} bytes", b.size() - end - 8));
    return new_validation_report(IntegrityStatus::Validated, kGzip, std::move(issues));
  }
  return invalid_report(kGzip, "gzip.crc_or_size_mismatch");
}

namespace {

// The header's verdict on a database: its fields, and its length against the page count.
ValidationReport sqlite_header_report(Bytes b) {
  if (b.size() < 100 || !bytes_equal(b, 0, std::string_view("SQLite format 3\0", 16)))
    return invalid_report(kSqlite, "sqlite.bad_header");
  uint64_t page = be16(b, 16);
  if (page == 1) page = 65536;
  else if (page < 512 || (page & (page - 1)) != 0) return invalid_report(kSqlite, "sqlite.bad_page_size");
  if (b[18] < 1 || b[18] > 2 || b[19] < 1 || b[19] > 2 || b[21] != 64 || b[22] != 32 || b[23] != 32)
    return invalid_report(kSqlite, "sqlite.bad_header_fields");
  std::vector<std::string> issues{"structure_only", fmt::format("page_size {}", page)};
  if (b.size() > 100 && b[100] != 5 && b[100] != 13) {
    issues.push_back("sqlite.page1_btree_header_invalid");
    return new_validation_report(IntegrityStatus::PartiallyValid, kSqlite, std::move(issues));
  }
  const uint32_t pages = be32(b, 28);
  if (pages != 0 && be32(b, 24) == be32(b, 92)) {
    const uint64_t expected = sat_mul(pages, page);
    if (b.size() < expected) {
      issues.push_back(fmt::format("sqlite.truncated: {} < {}", b.size(), expected));
      return new_validation_report(IntegrityStatus::PartiallyValid, kSqlite, std::move(issues));
    }
    if (b.size() > expected) issues.push_back(fmt::format("trailing_data: {} bytes", b.size() - expected));
    return new_validation_report(IntegrityStatus::Validated, kSqlite, std::move(issues));
  }
  if (b.size() % page == 0) {
    issues.push_back("sqlite.header_page_count_unavailable");
    return new_validation_report(IntegrityStatus::Validated, kSqlite, std::move(issues));
  }
  issues.push_back("sqlite.size_not_page_multiple");
  return new_validation_report(IntegrityStatus::PartiallyValid, kSqlite, std::move(issues));
}

}  // namespace

ValidationReport validate_sqlite(Bytes b, const CancelFlag& cancel) {
  ValidationReport report = sqlite_header_report(b);
  if (report.status != IntegrityStatus::Validated) return report;
  // A header that holds says nothing of the pages: a zeroed or overwritten page of a table or
  // an index leaves it as it was. SQLite's own check of every b-tree settles them.
  const SqliteCheck pages = check_sqlite_pages(b, cancel);
  std::erase(report.issues, std::string("structure_only"));
  switch (pages.verdict) {
    case SqliteCheck::Verdict::Sound: report.issues.emplace_back("sqlite.integrity_check_ok"); return report;
    case SqliteCheck::Verdict::Damaged:
      report.status = IntegrityStatus::PartiallyValid;
      for (std::string problem : pages.problems) {
        // SQLite's words go after the code's own colon: their own colons become dashes.
        for (size_t at = problem.find(": "); at != std::string::npos; at = problem.find(": ", at))
          problem.replace(at, 2, " - ");
        report.issues.push_back("sqlite.integrity_check: " + problem);
      }
      return report;
    case SqliteCheck::Verdict::Cancelled: return cancelled_report(kSqlite);
    case SqliteCheck::Verdict::Unchecked: break;
  }
  report.status = IntegrityStatus::Unknown;
  report.issues.insert(report.issues.begin(), "structure_only");
  report.issues.push_back("sqlite.pages_not_checked: " + pages.why_unchecked);
  return report;
}

}  // namespace vl::formats
