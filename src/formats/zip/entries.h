// The data half of the tolerant ZIP reader: one entry's data checked within hard limits
// against decompression bombs, the end of data whose sizes the header does not declare, and
// the listing of every entry of a possibly damaged archive. Damage is a per-entry status.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/error.h"
#include "domain/seeded_hash.h"
#include "formats/zip/records.h"

namespace vl::formats::zip {

inline constexpr uint64_t kKeepLimit = 16'777'216;
inline constexpr uint64_t kMaxTotalInflateBytes = 1'073'741'824;
inline constexpr uint64_t kSignatureWindow = 1'048'576;
// Compressed bytes that one pass may inflate. Searches for data ends run from their header
// to the end of the stream, and a directory may name the same data many times; without this
// bound an archive of many headers before one long run of empty DEFLATE blocks (which
// produce nothing, so the output budget never runs out) would take quadratic time. An
// archive read once stays far below it.
inline constexpr uint64_t kMaxPassInputBytes = 4'294'967'296;

enum class ZipEntryState : uint8_t {
  Ok,
  CrcMismatch,
  SizeMismatch,
  Truncated,
  Corrupt,
  Bomb,
  Unsupported,
  Encrypted,
  LocalCorrupt,
};

struct ZipEntryStatus {
  ZipEntryState state = ZipEntryState::Ok;
  std::string detail;   // Corrupt and Bomb
  uint16_t method = 0;  // Unsupported

  static ZipEntryStatus of(ZipEntryState s) { return ZipEntryStatus{s, {}, 0}; }
  static ZipEntryStatus corrupt(std::string text) { return ZipEntryStatus{ZipEntryState::Corrupt, std::move(text), 0}; }
  static ZipEntryStatus bomb(std::string text) { return ZipEntryStatus{ZipEntryState::Bomb, std::move(text), 0}; }
  static ZipEntryStatus unsupported(uint16_t m) { return ZipEntryStatus{ZipEntryState::Unsupported, {}, m}; }
  bool ok() const { return state == ZipEntryState::Ok; }

  friend bool operator==(const ZipEntryStatus&, const ZipEntryStatus&) = default;
};

// "CrcMismatch", "Unsupported(12)", "Corrupt(\"deflate stream ends early\")".
std::string zip_entry_status_text(const ZipEntryStatus& status);

struct EntryFields;

// Lets a pass that reads members without keeping them hand the data of the members a caller
// asks for to the caller as it decodes, decoded once for both: `wants` is asked before a
// member is decoded, `run` is given each run of a wanted member's data in order (and holds it
// no longer than the call), and `decoded` is told, after a wanted member decoded to its
// declared size and checksum, the compressed bytes the stream took and its CRC-32.
struct MemberDecodeHook {
  std::function<bool(Bytes name, const EntryFields& fields)> wants;
  std::function<void(std::span<const uint8_t> run)> run;
  std::function<void(Bytes compressed, uint64_t consumed, uint32_t crc32)> decoded;
};

// Shared by every entry read of one pass over one archive.
struct ZipReadContext {
  uint64_t budget = kMaxTotalInflateBytes;
  uint64_t input_budget = kMaxPassInputBytes;
  // data start -> position of the descriptor after that data; built on first need.
  std::optional<std::unordered_map<uint64_t, uint64_t, SeededHash>> descriptor_index;
  const MemberDecodeHook* hook = nullptr;
};

struct MemberFacts;

struct ZipEntryRead {
  ZipEntryStatus status;
  std::optional<std::vector<uint8_t>> data;
  // In place of the data, when the caller takes them: what an earlier decode of the same
  // bytes found (see member_facts.h).
  const MemberFacts* facts = nullptr;
};

struct ZipEntrySpan {
  ZipEntryStatus status;
  uint64_t data_end = 0;
  uint64_t compressed_size = 0;
  uint32_t crc32 = 0;
  uint64_t uncompressed_size = 0;
};

struct ZipEntrySummary {
  std::vector<uint8_t> name;
  ZipEntryStatus status;
  uint64_t offset = 0;
};

struct ZipEntryList {
  std::vector<ZipEntrySummary> entries;
  std::optional<std::string> central_directory_error;
  bool end_record_found = false;
  bool capped = false;
  bool scanned = false;
  bool no_signature = false;
};

struct ZipDataMeasure {
  bool valid = false;
  bool complete = false;
  uint32_t crc32 = 0;
  uint64_t size = 0;
};

struct EntryFields {
  uint64_t compressed_size = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc32 = 0;
  uint64_t uncompressed_size = 0;
};

// With `facts_suffice`, a kept read of data whose whole decode is already known answers
// those facts instead of decoding again; a read that keeps nothing always does. `name` is
// what the context's hook is asked about.
[[nodiscard]]
Result<ZipEntryRead> read_entry_data(Bytes archive, uint64_t data_start, const EntryFields& fields,
                                     ZipReadContext& ctx, bool keep, const CancelFlag& cancel,
                                     bool facts_suffice = false, Bytes name = {});
[[nodiscard]]
Result<ZipEntrySpan> find_entry_data_end(Bytes archive, const ZipLocalHeader& header, ZipReadContext& ctx,
                                         const CancelFlag& cancel);
[[nodiscard]] Result<ZipEntryList> recover_zip_entries(Bytes archive, const CancelFlag& cancel,
                                                      const MemberDecodeHook* hook = nullptr);
[[nodiscard]]
Result<ZipDataMeasure> measure_entry_data(Bytes archive, uint64_t data_start, uint64_t length, uint16_t method,
                                          ZipReadContext& ctx, const CancelFlag& cancel);

// Whether a local header's CRC-32 and sizes are those of its directory entry. A header
// written before its data (flag bit 3) leaves them to the data descriptor, and sizes kept in a
// ZIP64 field the header does not carry stay unknown; neither counts as a disagreement.
bool local_agrees_with_directory(const ZipLocalHeader& local, const ZipCentralEntry& e);

inline EntryFields fields_of(const ZipCentralEntry& e) {
  return EntryFields{e.compressed_size, e.method, e.flags, e.crc32, e.uncompressed_size};
}
inline EntryFields fields_of(const ZipLocalHeader& h) {
  return EntryFields{h.compressed_size, h.method, h.flags, h.crc32, h.uncompressed_size};
}

}  // namespace vl::formats::zip
