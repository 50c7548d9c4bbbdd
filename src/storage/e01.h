// E01 (Expert Witness Format) segment sets, read through an E01 reader (libewf). When the
// reader cannot deliver the partial last chunk of an image, an uncompressed last chunk is read
// straight from its segment file, found through the segment's own chunk table.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/block_source.h"
#include "platform/executor.h"

namespace vl::storage {

inline constexpr uint64_t kE01MaxChunkSize = 67'108'864;
// The code that starts the warning of a media that differs from the digests the acquisition stored.
inline constexpr std::string_view kE01IntegrityWarning = "e01: integrity check failed";
inline constexpr size_t kE01ReaderCacheChunks = 100;
// The size of each read of the in-order pass that completes the digests.
inline constexpr size_t kE01CheckReadBytes = 4 << 20;

struct E01ReaderError {
  enum class Class : uint8_t { Io, EncryptedEwf2, Other };
  Class cls = Class::Other;
  IoFailure io;      // for Io
  std::string text;  // the reader's display text, for Other
};

struct E01ChunkLocation {
  uint32_t segment_index = 0;  // 0 for the first segment file
  uint64_t offset = 0;         // file offset within that segment file
  bool compressed = false;
  uint64_t stored_size = 0;
};

// The reader component: everything E01Source relies on. Implementations accept calls from
// several threads at once.
class E01Reader {
 public:
  virtual ~E01Reader() = default;
  virtual uint64_t chunk_size() const = 0;
  virtual uint64_t chunk_count() const = 0;
  virtual uint64_t media_size() const = 0;
  [[nodiscard]] virtual std::expected<size_t, E01ReaderError> read(uint64_t offset, std::span<uint8_t> buf) const = 0;
  [[nodiscard]] virtual std::expected<E01ChunkLocation, E01ReaderError> chunk_location(uint64_t chunk) const = 0;
  // The segment files, in order, whose own chunk tables locate every chunk of the media the
  // way the reader finds them, so that chunks may be decoded outside the reader; empty when
  // the reader alone can read them (a format whose chunks are laid out otherwise).
  virtual std::vector<std::string> chunk_segments() const { return {}; }
  // The digests the acquisition stored for the whole media, when it stored them.
  virtual std::optional<std::array<uint8_t, 16>> stored_md5() const { return std::nullopt; }
  virtual std::optional<std::array<uint8_t, 20>> stored_sha1() const { return std::nullopt; }
};

DomainError map_e01_error(const E01ReaderError& error);

// Opens the libewf reader over the segment set that path belongs to.
[[nodiscard]] std::expected<std::unique_ptr<E01Reader>, E01ReaderError> open_libewf_reader(const std::string& path);

class E01Source final : public BlockSource {
 public:
  ~E01Source() override;
  std::string description() const override { return description_; }
  uint64_t len() const override { return len_; }
  uint32_t sector_size() const override { return 512; }
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
  // Once the whole media was read in order and differs from the digests stored with the
  // acquisition: the warning that says so. The reads themselves never fail for it.
  std::optional<std::string> integrity_warning() const override;
  // Reads the media in order from where the digests stopped to its end.
  [[nodiscard]] Status finish_integrity_check(const CancelFlag& cancel, const IntegrityProgress& progress) const override;

 private:
  friend Result<std::unique_ptr<E01Source>> open_e01_with(
      std::expected<std::unique_ptr<E01Reader>, E01ReaderError> opened, const std::string& path,
      platform::Executor& executor);
  bool read_last_chunk_direct(uint64_t offset, std::span<uint8_t> out) const;

  // A piece of a read whose bytes were copied from chunks decoded ahead, which the digests
  // hash where those chunks are held instead of copying them once more.
  struct Piece;

  // Feeds the bytes of a read that continues the media in order from its start to the digests;
  // false when the media is complete and differs from what the acquisition stored. pieces:
  // those of the read's bytes held elsewhere too, in order.
  bool media_matches_digests(uint64_t offset, std::span<const uint8_t> bytes, const std::vector<Piece>& pieces) const;
  [[nodiscard]] Result<size_t> read_media(uint64_t offset, std::span<uint8_t> buf, std::vector<Piece>* pieces) const;

  // Decoding ahead of a sequential reader: a chunk is taken from the decoded ones when it was
  // decoded ahead, else read through the reader. Those taken are noted in pieces, when given.
  [[nodiscard]] std::expected<size_t, E01ReaderError> read_chunks(uint64_t offset, std::span<uint8_t> buf,
                                                    std::vector<Piece>* pieces) const;
  void schedule_ahead(uint64_t offset) const;

  std::unique_ptr<E01Reader> reader_;
  struct Ahead;
  std::unique_ptr<Ahead> ahead_;  // none: every chunk goes through the reader
  struct Digests;
  std::shared_ptr<Digests> digests_;  // none: nothing stored to check against
  mutable std::string mismatch_;      // set once, under the digests' mutex
  std::string description_;
  std::string path_;
  uint64_t len_ = 0;
};

// The checks of opening over an already opened (or failed) reader; open_e01 passes libewf's.
// Decoding ahead and the digests run on tasks of `executor`.
[[nodiscard]]
Result<std::unique_ptr<E01Source>> open_e01_with(std::expected<std::unique_ptr<E01Reader>, E01ReaderError> opened,
                                                 const std::string& path, platform::Executor& executor);

// The segment file of path's set with the given 1-based segment number: a file in path's
// folder with path's stem, a version 1 signature and that number in its header.
std::optional<std::string> find_e01_segment_file(const std::string& path, uint32_t segment_number);

// The locations of all chunks of one version 1 segment file, in media order (segment_index
// left 0); fails when the segment holds more than max_chunks of them.
inline constexpr size_t kE01MaxAheadSegmentChunks = 1 << 20;
[[nodiscard]]
Result<std::vector<E01ChunkLocation>> e01_segment_chunk_locations(const BlockSource& segment, size_t max_chunks);

// Walks one version 1 segment file's sections and its chunk table ("table", or "table2" when
// a segment has no "table"). The segment's chunks are numbered from first_chunk; when wanted
// is among them its location is returned in `found` (segment_index left 0).
struct E01SegmentScan {
  uint16_t segment_number = 0;
  uint64_t chunks = 0;
  std::optional<E01ChunkLocation> found;
  // The media description every segment of one acquisition repeats (the first segment's
  // "volume" or "disk" section, the "data" section of the others): segments whose copies
  // differ come from different acquisitions.
  std::vector<uint8_t> media_description;
  bool continues = false;  // the section chain ends with "next": another segment follows
};

// The segment files of the set that path belongs to, in segment order: the files of path's
// folder with path's stem and a version 1 signature, whatever the case of their extension.
// Fails when two files claim one segment number or a segment comes from another acquisition.
// A set with a gap holds the segments before it, and names the first missing one.
struct E01SegmentSet {
  std::vector<std::string> paths;
  std::string missing;            // the name of the first missing segment; empty when complete
  uint64_t chunks_present = 0;    // chunks held by the segments in paths
  std::string damaged;            // "NAME: what is wrong" of the first segment that did not parse
};
[[nodiscard]] Result<E01SegmentSet> find_e01_segment_set(const std::string& path);

// The usual name of segment n of a set whose first segment is named first ("x.E01" gives
// "x.E02", ..., "x.E99", "x.EAA", ...).
std::string e01_segment_name(const std::string& first, uint32_t n);
inline constexpr size_t kE01MaxSections = 65'536;
inline constexpr uint32_t kE01MaxTableEntries = 16'777'216;
[[nodiscard]]
Result<E01SegmentScan> scan_e01_segment(const BlockSource& segment, uint64_t first_chunk, uint64_t wanted);

}  // namespace vl::storage
