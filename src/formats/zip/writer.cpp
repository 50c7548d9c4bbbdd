/*
 * Lays out a ZIP archive from compressed entries: each local header with its data, then the
 * central directory and the end record. write_zip_archive_to does the layout and hands the pieces
 * to a sink, write_zip_archive collects them in one buffer, and build_zip_archive first deflates
 * its items through deflate_zip_entry and deflate_raw. The writer goes over the entries twice,
 * checking all sizes before the first sink call, so a refused archive leaves the sink untouched
 * and the later casts to 16 and 32 bits lose nothing.
 */
#include "formats/zip/writer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#include "formats/zip/records.h"
#include "platform/memory.h"
#include "storage/inflate.h"

namespace vl::formats::zip {
namespace {

constexpr uint16_t kVersion = 20;

// Low byte first, as ZIP stores its numbers, whatever the machine's own order: 0x1234 becomes 34
// 12.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}

DomainError zip64_error() { return DomainError(ErrorKind::LimitExceeded, "zip.output_requires_zip64"); }
DomainError compressor_error() { return DomainError(ErrorKind::Internal, "zip.compressor_failed"); }

}  // namespace

Result<uint64_t> write_zip_archive_to(std::span<const ZipWriteEntry> entries, std::span<const uint8_t> comment,
                                      const ZipArchiveSink& sink) {
  if (entries.size() > kMaxWriteEntries) return std::unexpected(zip64_error());
  uint64_t total = 0;
  for (const auto& e : entries) {
    // 76 is the fixed part of a local header (30 bytes) plus that of a central one (46), and the
    // name stands in both: a 5-byte name with 100 bytes of data takes 76 + 10 + 100 = 186. As this
    // sum covers the directory too, its offset and size also fit in 32 bits.
    total += 76 + 2 * static_cast<uint64_t>(e.name.size()) + e.compressed().size();
    // Sizes that do not fit the 32-bit fields below the ZIP64 marker have no correct form.
    if (total > kMaxWriteBytes || e.uncompressed_size > kMaxWriteBytes || e.name.size() > 0xFFFF) {
      return std::unexpected(zip64_error());
    }
  }
  // A longer comment is cut to what the 16-bit length field can hold, not refused.
  const size_t comment_len = std::min(comment.size(), kMaxCommentBytes);
  uint64_t at = 0;
  std::vector<uint8_t> header;
  std::vector<uint8_t> central;
  for (const auto& e : entries) {
    const auto offset = static_cast<uint32_t>(at);
    // Other flags an entry brings are dropped. A descriptor bit carried over from a source archive
    // would be false here, since the sizes stand in the header itself.
    const uint16_t flags = e.flags & kFlagUtf8;
    const auto name_len = static_cast<uint16_t>(e.name.size());
    const std::span<const uint8_t> data = e.compressed();
    // Taken from the bytes really written, not from the entry's compressed_size field, so header
    // and data cannot disagree.
    const auto csize = static_cast<uint32_t>(data.size());
    const auto usize = static_cast<uint32_t>(e.uncompressed_size);
    header.clear();
    put32(header, kLocalHeaderSig);
    put16(header, kVersion);
    put16(header, flags);
    put16(header, e.method);
    put16(header, e.time);
    put16(header, e.date);
    put32(header, e.crc32);
    put32(header, csize);
    put32(header, usize);
    put16(header, name_len);
    put16(header, 0);
    header.insert(header.end(), e.name.begin(), e.name.end());
    // The header buffer is cleared and filled again for the next entry, so a sink must use or copy
    // these bytes before it returns.
    sink(header, false);
    sink(data, e.data.empty());
    at += header.size() + data.size();

    put32(central, kCentralHeaderSig);
    put16(central, kVersion);
    put16(central, kVersion);
    put16(central, flags);
    put16(central, e.method);
    put16(central, e.time);
    put16(central, e.date);
    put32(central, e.crc32);
    put32(central, csize);
    put32(central, usize);
    put16(central, name_len);
    // From here the zeros are the lengths of the extra field and comment, the disk number, and the
    // internal and external attributes.
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central.insert(central.end(), e.name.begin(), e.name.end());
  }
  const auto central_offset = static_cast<uint32_t>(at);
  // Must be read before the end record is appended to the same buffer, or the directory's size
  // would include that record.
  const auto central_size = static_cast<uint32_t>(central.size());
  put32(central, kEndRecordSig);
  put16(central, 0);
  put16(central, 0);
  put16(central, static_cast<uint16_t>(entries.size()));
  put16(central, static_cast<uint16_t>(entries.size()));
  put32(central, central_size);
  put32(central, central_offset);
  put16(central, static_cast<uint16_t>(comment_len));
  central.insert(central.end(), comment.begin(), comment.begin() + static_cast<std::ptrdiff_t>(comment_len));
  sink(central, false);
  return at + central.size();
}

Result<std::vector<uint8_t>> write_zip_archive(std::span<const ZipWriteEntry> entries,
                                               std::span<const uint8_t> comment) {
  uint64_t total = kEndRecordSize + std::min(comment.size(), kMaxCommentBytes);
  for (const auto& e : entries) total += 76 + 2 * static_cast<uint64_t>(e.name.size()) + e.compressed().size();
  std::vector<uint8_t> out;
  // An archive over the limit gets no reservation: the call below refuses it before any byte is
  // produced.
  if (total <= kMaxWriteBytes + kEndRecordSize + kMaxCommentBytes) {
    out.reserve(static_cast<size_t>(total));
    platform::advise_huge_pages(out.data(), out.capacity());
  }
  // The borrowed flag is ignored because every piece is copied into the buffer.
  VL_TRY(auto size, write_zip_archive_to(entries, comment, [&](std::span<const uint8_t> bytes, bool) {
    out.insert(out.end(), bytes.begin(), bytes.end());
  }));
  (void)size;
  return out;
}

Result<std::vector<uint8_t>> deflate_raw(std::span<const uint8_t> data) {
  z_stream z{};
  // Negative window bits make zlib write raw DEFLATE without its own header and checksum, which is
  // the form a ZIP entry holds.
  if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(compressor_error());
  }
  std::vector<uint8_t> out;
  std::array<uint8_t, 32'768> buffer{};
  size_t pos = 0;
  int status = Z_OK;
  do {
    // avail_in is a uInt, so input longer than that type can count is fed in several chunks.
    const size_t chunk = std::min<size_t>(data.size() - pos, std::numeric_limits<uInt>::max());
    // zlib never writes through next_in; the cast only satisfies its non-const API.
    z.next_in = const_cast<Bytef*>(data.data() + pos);
    z.avail_in = static_cast<uInt>(chunk);
    // Z_FINISH goes only with the last chunk. Empty input gets it at once and still yields a
    // complete stream, so its entry's data is not empty.
    const int flush = pos + chunk == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      status = deflate(&z, flush);
      // The only status that stops the loop early. Z_BUF_ERROR merely means that a call could make
      // no progress, as can happen after the output filled exactly.
      if (status == Z_STREAM_ERROR) {
        deflateEnd(&z);
        return std::unexpected(compressor_error());
      }
      out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    } while (z.avail_out == 0);
    pos += chunk - z.avail_in;
  } while (status != Z_STREAM_END && z.avail_in == 0 && pos < data.size());
  deflateEnd(&z);
  // Anything short of the stream's end is an error, so a cut stream is never returned as data.
  if (status != Z_STREAM_END) return std::unexpected(compressor_error());
  return out;
}

Result<ZipWriteEntry> deflate_zip_entry(std::span<const uint8_t> name, std::span<const uint8_t> data, uint16_t time,
                                        uint16_t date) {
  VL_TRY(auto compressed, deflate_raw(data));
  ZipWriteEntry e;
  e.name.assign(name.begin(), name.end());
  // Read before the move on the next line takes the vector's contents away.
  e.compressed_size = compressed.size();
  e.data = std::move(compressed);
  e.uncompressed_size = data.size();
  // ZIP's CRC-32 covers the uncompressed bytes, hence data and not the compressed result.
  e.crc32 = storage::crc32_of(data);
  e.method = kMethodDeflated;
  e.flags = 0;
  e.time = time;
  e.date = date;
  return e;
}

Result<std::vector<uint8_t>> build_zip_archive(std::span<const std::pair<std::string, std::vector<uint8_t>>> items,
                                               uint16_t time, uint16_t date) {
  std::vector<ZipWriteEntry> entries;
  entries.reserve(items.size());
  for (const auto& [name, data] : items) {
    std::string fixed = name;
    std::replace(fixed.begin(), fixed.end(), '\\', '/');
    VL_TRY(auto entry, deflate_zip_entry(std::span(reinterpret_cast<const uint8_t*>(fixed.data()), fixed.size()), data,
                                         time, date));
    // Names are flagged as UTF-8 without a check, so callers must pass them in that encoding.
    entry.flags = kFlagUtf8;
    entries.push_back(std::move(entry));
  }
  return write_zip_archive(entries, {});
}

}  // namespace vl::formats::zip
