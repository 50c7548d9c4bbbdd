// In-memory replay of a VHDX log. The image file is never written: the replayed writes
// become an overlay that the reader lays over the file.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "storage/container_bytes.h"
#include "storage/crc32c.h"
#include "storage/vhdx.h"

namespace vl::storage {
namespace {

using bytes::le32;
using bytes::le64;

constexpr uint64_t kMiB = 1'048'576;
constexpr uint64_t kLogSector = 4096;
// Entries are checksummed in pieces of this size.
constexpr uint64_t kChecksumPiece = 64 * 1024;

DomainError needs_replay(const char* reason) {
  return DomainError(ErrorKind::NotSupported,
                     std::string("vhdx_log_needs_replay: ") + reason +
                         "; the image must be replayed by Hyper-V/Windows (Vellarn never writes to a source)");
}

constexpr const char* kWorkLimit = "log replay exceeds its work limit";

// What the replay keeps about the entry at one ring offset. Writes are not kept here:
// they are collected again, from the checked bytes, for the entries actually replayed.
struct VhdxLogEntry {
  enum class State : uint8_t { Unparsed, Invalid, Valid } state = State::Unparsed;
  uint64_t sequence = 0;
  uint64_t tail = 0;
  uint64_t length = 0;
  uint64_t last_file_offset = 0;
  uint64_t writes_end = 0;  // largest file offset + length of its writes
  uint64_t write_count = 0;
};

// The ring is read from the file as entries need it, never whole: a log may be 256 MiB, and
// finding the active sequence needs only the head of each 4 KiB slot and the entries that
// start one.
class LogReader {
 public:
  LogReader(const BlockSource& file, uint64_t offset, uint64_t size, const VhdxGuid& guid, const CancelFlag* cancel)
      : file_(file), offset_(offset), size_(size), guid_(guid), cancel_(cancel), entries_(size / kLogSector),
        work_budget_(kVhdxLogWorkFactor * size) {}

  // Whether a valid entry begins at ring offset s; parses it on first use.
  [[nodiscard]] Result<const VhdxLogEntry*> parse_vhdx_log_entry(uint64_t s) {
    VhdxLogEntry& e = entries_[s / kLogSector];
    if (e.state == VhdxLogEntry::State::Unparsed) {
      VL_TRY(auto parsed, parse(s));
      e = parsed.value_or(VhdxLogEntry{});
      if (!parsed.has_value()) e.state = VhdxLogEntry::State::Invalid;
    }
    return e.state == VhdxLogEntry::State::Valid ? &e : nullptr;
  }

  [[nodiscard]] Status poll() const {
    if (cancel_ != nullptr) return check_cancelled(*cancel_);
    return {};
  }

  // Appends the writes of the (already validated) entry at s, in descriptor order.
  [[nodiscard]] Status collect(uint64_t s, std::vector<ReplayedWrite>& out) {
    std::array<uint8_t, 64> head;
    if (auto st = copy(s, 0, head); !st) return st;
    const uint32_t count = le32(&head[24]);
    const uint64_t desc_sectors = descriptor_sectors(count);
    uint64_t k = 0;
    for (uint32_t i = 0; i < count; ++i) {
      std::array<uint8_t, 32> d;
      if (auto st = copy(s, 64 + 32ULL * i, d); !st) return st;
      ReplayedWrite w;
      w.file_offset = le64(&d[16]);
      if (bytes::equal(d.data(), "zero", 4)) {
        w.length = le64(&d[8]);
      } else {
        w.length = kLogSector;
        w.data.resize(kLogSector);
        if (auto st = copy(s, (desc_sectors + k) * kLogSector, w.data); !st) return st;
        std::memcpy(w.data.data(), &d[8], 8);
        std::memcpy(w.data.data() + 4092, &d[4], 4);
        ++k;
      }
      out.push_back(std::move(w));
    }
    return {};
  }

 private:
  static uint64_t descriptor_sectors(uint64_t count) { return (64 + 32 * count + kLogSector - 1) / kLogSector; }

  // Reads out.size() bytes from position p of the entry that starts at ring offset s,
  // across the end of the ring.
  [[nodiscard]] Status copy(uint64_t s, uint64_t p, std::span<uint8_t> out) const {
    uint64_t at = (s + p) % size_;
    size_t done = 0;
    while (done < out.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size() - done, size_ - at));
      if (auto st = read_exact_at(file_, offset_ + at, out.subspan(done, n)); !st) return st;
      done += n;
      at = 0;
    }
    return {};
  }

  // CRC-32C of the entry at s with its checksum field taken as zero, across the wrap, read
  // in pieces of one reused buffer.
  [[nodiscard]] Result<uint32_t> checksum(uint64_t s, uint64_t length) {
    std::array<uint8_t, 4> first;
    if (auto st = copy(s, 0, first); !st) return fail(st.error());
    uint32_t c = crc32c_extend(0, first);
    c = crc32c_extend_zeros(c, 4);
    piece_.resize(static_cast<size_t>(std::min<uint64_t>(length, kChecksumPiece)));
    for (uint64_t p = 8; p < length;) {
      const auto part = std::span(piece_).first(static_cast<size_t>(std::min<uint64_t>(length - p, piece_.size())));
      if (auto st = copy(s, p, part); !st) return fail(st.error());
      c = crc32c_extend(c, part);
      p += part.size();
    }
    return c;
  }

  // Nothing: the entry is invalid. An error: the work limit was reached, or a read failed.
  [[nodiscard]] Result<std::optional<VhdxLogEntry>> parse(uint64_t s) {
    std::array<uint8_t, 64> head;
    if (auto st = copy(s, 0, head); !st) return fail(st.error());
    VhdxLogEntry e;
    e.length = le32(&head[8]);
    e.tail = le32(&head[12]);
    e.sequence = le64(&head[16]);
    const uint32_t count = le32(&head[24]);
    e.last_file_offset = le64(&head[56]);
    const uint64_t desc_sectors = descriptor_sectors(count);
    if (!bytes::equal(head.data(), "loge", 4) || e.length % kLogSector != 0 || e.length < kLogSector ||
        e.length > size_ || e.tail % kLogSector != 0 || e.tail >= size_ ||
        std::memcmp(&head[32], guid_.data(), 16) != 0 || e.length < desc_sectors * kLogSector) {
      return std::optional<VhdxLogEntry>{};
    }
    if (e.length > work_budget_) return fail(needs_replay(kWorkLimit));
    work_budget_ -= e.length;
    auto sum = checksum(s, e.length);
    if (!sum) return fail(sum.error());
    if (*sum != le32(&head[4])) return std::optional<VhdxLogEntry>{};

    uint64_t k = 0;
    for (uint32_t i = 0; i < count; ++i) {
      std::array<uint8_t, 32> d;
      if (auto st = copy(s, 64 + 32ULL * i, d); !st) return fail(st.error());
      const uint64_t offset = le64(&d[16]);
      if (le64(&d[24]) != e.sequence || offset % kLogSector != 0) return std::optional<VhdxLogEntry>{};
      std::optional<uint64_t> end;
      if (bytes::equal(d.data(), "zero", 4)) {
        const uint64_t length = le64(&d[8]);
        if (length % kLogSector != 0) return std::optional<VhdxLogEntry>{};
        end = checked_add(offset, length);
      } else if (bytes::equal(d.data(), "desc", 4)) {
        const uint64_t at = (desc_sectors + k) * kLogSector;
        ++k;
        if (at + kLogSector > e.length) return std::optional<VhdxLogEntry>{};
        end = checked_add(offset, kLogSector);
        std::array<uint8_t, kLogSector> sector;
        if (auto st = copy(s, at, sector); !st) return fail(st.error());
        if (!bytes::equal(sector.data(), "data", 4) || le32(&sector[4]) != static_cast<uint32_t>(e.sequence >> 32) ||
            le32(&sector[4092]) != static_cast<uint32_t>(e.sequence)) {
          return std::optional<VhdxLogEntry>{};
        }
      } else {
        return std::optional<VhdxLogEntry>{};
      }
      if (!end) return std::optional<VhdxLogEntry>{};
      e.writes_end = std::max(e.writes_end, *end);
    }
    e.write_count = count;
    e.state = VhdxLogEntry::State::Valid;
    return std::optional<VhdxLogEntry>{e};
  }

  const BlockSource& file_;
  uint64_t offset_;
  uint64_t size_;
  const VhdxGuid& guid_;
  const CancelFlag* cancel_;
  std::vector<VhdxLogEntry> entries_;
  uint64_t work_budget_;
  std::vector<uint8_t> piece_;  // the checksum's read buffer
};

}  // namespace

Result<VhdxLogReplay> replay_vhdx_log(const BlockSource& file, const VhdxGuid& log_guid, uint16_t log_version,
                                      uint32_t log_length, uint64_t log_offset, const CancelFlag* cancel) {
  if (log_version != 0) return fail(needs_replay("unknown log version"));
  if (log_length == 0 || log_length % kMiB != 0 || log_offset % kMiB != 0 || log_offset < kMiB) {
    return fail(needs_replay("invalid log location"));
  }
  if (log_length > kVhdxMaxLogBytes) return fail(needs_replay("log too large for in-memory replay"));
  const uint64_t file_len = file.len();
  const auto log_end = checked_add(log_offset, log_length);
  if (!log_end || *log_end > file_len) return fail(needs_replay("log region outside the file"));

  LogReader reader(file, log_offset, log_length, log_guid, cancel);

  // Find the active sequence: the complete chain with the highest last sequence number.
  std::optional<uint64_t> active_start;
  uint64_t active_last_seq = 0;
  uint64_t steps = 0;
  for (uint64_t s = 0; s < log_length; s += kLogSector) {
    VL_TRY_STATUS(reader.poll());
    VL_TRY(auto first, reader.parse_vhdx_log_entry(s));
    if (first == nullptr) continue;
    const VhdxLogEntry* last = first;
    uint64_t total = last->length;
    uint64_t next = (s + last->length) % log_length;
    while (total < log_length && last->sequence != ~0ULL) {
      if (++steps > kVhdxMaxLogChainSteps) return fail(needs_replay(kWorkLimit));
      if ((steps & 0xFFF) == 0) {
        VL_TRY_STATUS(reader.poll());
      }
      VL_TRY(auto following, reader.parse_vhdx_log_entry(next));
      if (following == nullptr || following->sequence != last->sequence + 1) break;
      last = following;
      total += last->length;
      next = (next + last->length) % log_length;
    }
    if (last->tail == s && (!active_start || last->sequence > active_last_seq)) {
      active_start = s;
      active_last_seq = last->sequence;
    }
  }

  VhdxLogReplay replay;
  replay.container_length = file_len;
  if (!active_start) return replay;

  // Walk the active sequence again, oldest entry first, and collect its writes.
  uint64_t s = *active_start;
  auto first = reader.parse_vhdx_log_entry(s);
  const VhdxLogEntry* e = first.value();
  uint64_t write_count = 0;
  while (true) {
    write_count += e->write_count;
    if (write_count > kVhdxMaxReplayedWrites) return fail(needs_replay(kWorkLimit));
    if (auto st = reader.collect(s, replay.writes); !st) return fail(st.error());
    replay.container_length = std::max({replay.container_length, e->last_file_offset, e->writes_end});
    if (e->sequence == active_last_seq) break;
    s = (s + e->length) % log_length;
    e = reader.parse_vhdx_log_entry(s).value();
  }
  const uint64_t limit = checked_add(file_len, kVhdxMaxLogGrowth).value_or(~0ULL);
  if (replay.container_length > limit) return fail(needs_replay("log grows the file beyond replay limits"));
  return replay;
}

}  // namespace vl::storage
