/*
 * Turns the raw bytes of a ZIP archive into its records: end record, central directory, local
 * headers and data descriptors. find_end_of_central_directory scans backwards for the end record,
 * and its result goes to read_central_directory, which walks the entries from there.
 * read_local_header needs only an offset, so it also works where no directory was found. Both
 * header readers turn to read_zip64_extra when a 32-bit field is saturated. Nothing is kept
 * between calls, and offsets read from the archive are bounds-checked before they are followed.
 * The last two functions judge and rebuild entry names.
 */
#include "formats/zip/records.h"

#include <algorithm>
#include <limits>

#include "domain/bytes.h"
#include "domain/text.h"

namespace vl::formats::zip {
namespace {

// n bytes at pos lie inside the data (no overflow).
bool fits(Bytes data, uint64_t pos, uint64_t n) {
  uint64_t end = 0;
  return add_ok(pos, n, end) && end <= data.size();
}

bool sig_at(Bytes data, uint64_t pos, uint32_t sig) { return fits(data, pos, 4) && le32(data, pos) == sig; }

// Backslashes become slashes here so that both name functions split "a\..\b" into the same
// components as "a/../b".
std::string normalised_name(Bytes name) {
  std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

namespace {

// An archive stored inside another one (a workbook embedded in a document) keeps its own end
// record, whose directory offsets count from where that inner archive starts. In a file that
// is an archive from its first byte, an end record whose directory does not lie where it says
// is the file's own only when its first entry's local header stands at the offset the entry
// gives, unshifted (bytes were put in after it); an inner archive's first entry names a header
// of the outer one there, with another name or checksum.
bool is_inner_archive_end(Bytes archive, const ZipEndRecord& rec, uint64_t directory_should_end) {
  // An inner archive starting at 5000 with its directory at 300, 100 bytes long, states an end of
  // 400 while the end record stands at 5400. A stated end at or past the real one shows no such
  // gap, so the record is not taken for an inner one.
  uint64_t directory_end = 0;
  if (add_ok(rec.directory_offset, rec.directory_size, directory_end) && directory_end >= directory_should_end) return false;
  // Keeps the subtraction below from wrapping when the stated size is larger than everything
  // before the end record.
  if (rec.directory_size > directory_should_end) return false;
  const uint64_t entry = directory_should_end - rec.directory_size;
  // Without a directory header at the computed place there is no entry to compare, so the record
  // is left as a candidate.
  if (!sig_at(archive, entry, kCentralHeaderSig) || !fits(archive, entry, kCentralHeaderSize)) return false;
  const uint64_t name_len = le16(archive, entry + 28);
  const uint64_t local = le32(archive, entry + 42);
  if (local == 0xFFFFFFFF) return false;  // in a ZIP64 field: not judged here
  if (!fits(archive, entry + kCentralHeaderSize, name_len)) return false;
  if (!sig_at(archive, local, kLocalHeaderSig) || !fits(archive, local, 30 + name_len)) return true;
  // Flag bit 3 means the checksum follows the data and the local field may hold zero, so the
  // checksums are compared only when the bit is clear.
  const bool descriptor = (le16(archive, local + 6) & 8) != 0;
  if (le16(archive, local + 26) != name_len) return true;
  if (!descriptor && le32(archive, local + 14) != le32(archive, entry + 16)) return true;
  return !std::equal(archive.begin() + static_cast<std::ptrdiff_t>(local + 30),
                     archive.begin() + static_cast<std::ptrdiff_t>(local + 30 + name_len),
                     archive.begin() + static_cast<std::ptrdiff_t>(entry + kCentralHeaderSize));
}

}  // namespace

std::optional<ZipEndRecord> find_end_of_central_directory(Bytes archive) {
  const size_t len = archive.size();
  if (len < kEndRecordSize) return std::nullopt;
  const size_t lowest = len - std::min(len, kMaxEndSearch);
  std::optional<ZipEndRecord> remembered;
  const bool starts_with_local_header = le32(archive, 0) == kLocalHeaderSig;
  // Walks from the last place an end record fits down to `lowest`. The break stands before the
  // decrement because `lowest` can be 0 and the unsigned counter would wrap.
  for (size_t cand = len - kEndRecordSize;; --cand) {
    if (le32(archive, cand) == kEndRecordSig) {
      const uint64_t comment = le16(archive, cand + 20);
      // The signature bytes may also occur by chance, so a candidate whose comment would run past
      // the end of the data is dropped.
      if (cand + kEndRecordSize + comment <= len) {
        ZipEndRecord rec;
        rec.record_offset = cand;
        const uint16_t count16 = le16(archive, cand + 10);
        const uint32_t size32 = le32(archive, cand + 12);
        const uint32_t offset32 = le32(archive, cand + 16);
        rec.entry_count = count16;
        rec.directory_size = size32;
        rec.directory_offset = offset32;
        uint64_t directory_should_end = cand;  // the directory ends where the end records begin
        const bool saturated = count16 == 0xFFFF || size32 == 0xFFFFFFFF || offset32 == 0xFFFFFFFF;
        // The ZIP64 locator is 20 bytes long and sits directly before the end record; the offset
        // of the ZIP64 end record is at its byte 8.
        if (saturated && cand >= 20 && le32(archive, cand - 20) == kZip64LocatorSig) {
          const uint64_t z64 = le64(archive, cand - 20 + 8);
          if (sig_at(archive, z64, kZip64EndSig)) {
            directory_should_end = z64;
            if (fits(archive, z64 + 32, 8)) rec.entry_count = le64(archive, z64 + 32);
            if (fits(archive, z64 + 40, 8)) rec.directory_size = le64(archive, z64 + 40);
            if (fits(archive, z64 + 48, 8)) rec.directory_offset = le64(archive, z64 + 48);
          }
        }
        if (starts_with_local_header && is_inner_archive_end(archive, rec, directory_should_end)) {
          // Not the file's own: look further back.
        } else if (cand + kEndRecordSize + comment == len) {
          return rec;
        } else if (!remembered) {
          // The comment stops short of the end of the data, as when bytes were appended. The
          // candidate nearest the end is held back and returned only if no record further back
          // ends exactly at the end.
          remembered = rec;
        }
      }
    }
    if (cand == lowest) break;
  }
  return remembered;
}

Result<DirectoryRead> read_central_directory(Bytes archive, const ZipEndRecord& end, const CancelFlag& cancel) {
  uint64_t dir_end = 0;
  uint64_t shift = 0;
  if (add_ok(end.directory_offset, end.directory_size, dir_end) && dir_end <= end.record_offset) {
    shift = end.record_offset - dir_end;
  }
  // Saturating, so an absurd offset becomes a huge position that the next check refuses instead of
  // wrapping to a small one.
  uint64_t pos = sat_add(end.directory_offset, shift);
  if (pos > end.record_offset) return DirectorySoftFailure{"central directory offset out of range"};

  ZipCentralDirectory dir;
  dir.capped = end.entry_count > kMaxZipEntries;
  // The count comes from the archive and may be any 64-bit value, so both the loop and the
  // reservation are capped; `capped` tells the caller that entries were left out.
  const uint64_t wanted = std::min(end.entry_count, kMaxZipEntries);
  dir.entries.reserve(static_cast<size_t>(std::min<uint64_t>(wanted, kDirectoryPrealloc)));
  for (uint64_t i = 0; i < wanted; ++i) {
    if ((i + 1) % kZipCancelPeriod == 0) {
      VL_TRY_STATUS(check_cancelled(cancel));
    }
    // A soft failure carries only its message: the entries read so far are dropped with `dir`.
    if (!sig_at(archive, pos, kCentralHeaderSig)) {
      return DirectorySoftFailure{"central directory entry signature missing at " + std::to_string(pos)};
    }
    if (!fits(archive, pos, kCentralHeaderSize)) return DirectorySoftFailure{"central directory truncated"};
    const uint64_t name_len = le16(archive, pos + 28);
    const uint64_t extra_len = le16(archive, pos + 30);
    const uint64_t comment_len = le16(archive, pos + 32);
    if (!fits(archive, pos + kCentralHeaderSize, name_len)) return DirectorySoftFailure{"central directory truncated"};

    ZipCentralEntry e;
    e.flags = le16(archive, pos + 8);
    e.method = le16(archive, pos + 10);
    e.time = le16(archive, pos + 12);
    e.date = le16(archive, pos + 14);
    e.crc32 = le32(archive, pos + 16);
    e.compressed_size = le32(archive, pos + 20);
    e.uncompressed_size = le32(archive, pos + 24);
    e.local_header_offset = le32(archive, pos + 42);
    e.extra_length = extra_len;
    const uint64_t name_at = pos + kCentralHeaderSize;
    e.name.assign(archive.begin() + static_cast<std::ptrdiff_t>(name_at),
                  archive.begin() + static_cast<std::ptrdiff_t>(name_at + name_len));
    const uint64_t extra_at = name_at + name_len;
    // An extra field running past the data is not parsed, but the entry is kept with its 32-bit
    // values. `pos` then lies outside the data, so a further entry fails at the signature check.
    if (fits(archive, extra_at, extra_len)) {
      const bool want_u = e.uncompressed_size == 0xFFFFFFFF;
      const bool want_c = e.compressed_size == 0xFFFFFFFF;
      const bool want_o = e.local_header_offset == 0xFFFFFFFF;
      if (want_u || want_c || want_o) {
        const Zip64Values z = read_zip64_extra(archive.subspan(extra_at, extra_len), want_u, want_c, want_o);
        if (z.uncompressed) e.uncompressed_size = *z.uncompressed;
        if (z.compressed) e.compressed_size = *z.compressed;
        if (z.offset) e.local_header_offset = *z.offset;
      }
    }
    // Applied after the ZIP64 value is in place, so the shift is added to the real offset and not
    // to the 0xFFFFFFFF marker.
    e.local_header_offset = sat_add(e.local_header_offset, shift);
    dir.entries.push_back(std::move(e));
    pos = extra_at + extra_len + comment_len;
  }
  return dir;
}

std::optional<ZipLocalHeader> read_local_header(Bytes archive, uint64_t offset) {
  if (!fits(archive, offset, kLocalHeaderSize) || le32(archive, offset) != kLocalHeaderSig) return std::nullopt;
  const uint64_t name_len = le16(archive, offset + 26);
  const uint64_t extra_len = le16(archive, offset + 28);
  // Callers may pass the place of a chance signature match, so a header with an empty name, or
  // with name and extra field not wholly inside the data, is refused. Past this check the name and
  // extra ranges can be sliced freely; the member's data is not checked here.
  if (name_len == 0 || !fits(archive, offset + kLocalHeaderSize, name_len + extra_len)) return std::nullopt;
  ZipLocalHeader h;
  h.header_offset = offset;
  h.flags = le16(archive, offset + 6);
  h.method = le16(archive, offset + 8);
  h.time = le16(archive, offset + 10);
  h.date = le16(archive, offset + 12);
  h.crc32 = le32(archive, offset + 14);
  h.compressed_size = le32(archive, offset + 18);
  h.uncompressed_size = le32(archive, offset + 22);
  h.name_start = offset + kLocalHeaderSize;
  h.name_end = h.name_start + name_len;
  h.data_start = h.name_end + extra_len;
  const bool want_u = h.uncompressed_size == 0xFFFFFFFF;
  const bool want_c = h.compressed_size == 0xFFFFFFFF;
  if (want_u || want_c) {
    // A local header has no offset field, so none is asked for.
    const Zip64Values z = read_zip64_extra(archive.subspan(h.name_end, extra_len), want_u, want_c, false);
    if (z.uncompressed) h.uncompressed_size = *z.uncompressed;
    if (z.compressed) h.compressed_size = *z.compressed;
  }
  return h;
}

// The wanted flags must name exactly the fields that were saturated, since a ZIP64 block holds
// values only for those, without tags. Blocks with another id are skipped by their length, and the
// first ZIP64 block ends the search.
Zip64Values read_zip64_extra(Bytes extra, bool want_uncompressed, bool want_compressed, bool want_offset) {
  Zip64Values out;
  size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    const uint16_t id = le16(extra, pos);
    const size_t size = le16(extra, pos + 2);
    if (id == 0x0001) {
      size_t cursor = pos + 4;
      // Takes the next 8-byte value for a wanted field. With only compressed size and offset
      // wanted, they are read at bytes 4 and 12 of the block. The cursor moves on even when the
      // value is cut off, so a later field never takes an earlier one's place.
      auto take = [&](bool wanted, std::optional<uint64_t>& slot) {
        if (!wanted) return;
        if (cursor + 8 <= extra.size()) slot = le64(extra, cursor);
        cursor += 8;
      };
      take(want_uncompressed, out.uncompressed);
      take(want_compressed, out.compressed);
      take(want_offset, out.offset);
      return out;
    }
    pos += 4 + size;
  }
  return out;
}

std::optional<ZipDataDescriptor> read_data_descriptor(Bytes archive, uint64_t offset, uint64_t expected_compressed) {
  uint64_t body = offset;
  // The descriptor's signature is optional, so the fields start either at `offset` or 4 bytes
  // after it.
  if (sig_at(archive, offset, kDescriptorSig)) body = offset + 4;
  if (!fits(archive, body, 12)) return std::nullopt;
  ZipDataDescriptor d;
  d.crc32 = le32(archive, body);
  const uint32_t c32 = le32(archive, body + 4);
  if (c32 == expected_compressed) {
    d.compressed_size = c32;
    d.uncompressed_size = le32(archive, body + 8);
    d.end = body + 12;
    return d;
  }
  // The 64-bit layout is tried once the 32-bit one has failed to match. For an expected size of
  // 5,000,000,000 the low half reads 705,032,704, which does not match, while all 8 bytes do.
  if (le64(archive, body + 4) == expected_compressed) {
    if (!fits(archive, body, 20)) return std::nullopt;
    d.compressed_size = expected_compressed;
    d.uncompressed_size = le64(archive, body + 12);
    d.end = body + 20;
    return d;
  }
  // Neither layout matches the expected size: the 32-bit reading is returned anyway, so the caller
  // must compare `compressed_size` itself.
  d.compressed_size = c32;
  d.uncompressed_size = le32(archive, body + 8);
  d.end = body + 12;
  return d;
}

bool is_unsafe_entry_name(Bytes name) {
  const std::string text = normalised_name(name);
  if (!text.empty() && text[0] == '/') return true;
  // A colon as second character is taken for a drive prefix such as "C:".
  if (text.size() >= 2 && text[1] == ':') return true;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    const std::string_view comp = std::string_view(text).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Only a whole component counts, so "a..b" passes while "a/../b" does not.
    if (comp == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

// Builds a relative name from the usable components: "C:\a\..\b\" becomes "a/b/". A ".." is
// dropped, not resolved, so "a" stays.
std::string recovered_entry_name(Bytes name, uint64_t index) {
  std::string text = normalised_name(name);
  if (text.size() >= 2 && text[1] == ':') text.erase(0, 2);
  std::string joined;
  size_t start = 0;
  // `<=` lets the empty component after a trailing slash be visited; the step past the end then
  // stops the loop.
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    const std::string_view comp = std::string_view(text).substr(start, slash - start);
    if (!comp.empty() && comp != ".." && comp != ".") {
      if (!joined.empty()) joined += '/';
      joined += comp;
    }
    start = slash + 1;
  }
  // Names such as "../" or "" leave nothing, so the caller's index supplies the name, and distinct
  // indexes keep such entries apart.
  if (joined.empty()) return "recovered_" + std::to_string(index);
  // Joining lost the trailing slash that marks a folder entry, so it is put back.
  if (!text.empty() && text.back() == '/') joined += '/';
  return joined;
}

}  // namespace vl::formats::zip
