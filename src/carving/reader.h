// The read-only, limited, cancellable view through which every resolver reads one candidate
// file: a cached window over the source, positions relative to the file start, read errors
// counted instead of raised, and nothing read at or past the limit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "domain/block_source.h"
#include "domain/error.h"
#include "platform/mapped_file.h"

namespace vl::carving {

// The largest single read_bytes request; larger bodies are streamed through window_at.
inline constexpr uint64_t kMaxReaderRead = 0x4000000;
inline constexpr uint64_t kFirstWindowSize = 4096;
inline constexpr uint64_t kWindowSize = 262'144;

class BoundedReader {
 public:
  // source must outlive the reader.
  BoundedReader(const BlockSource& source, uint64_t base, uint64_t limit, CancelFlag cancel);
  // mapping: the source's bytes mapped at their offsets, read in place of the source (the
  // caller guards the reads and checks the mapping afterwards); null reads the source.
  BoundedReader(const BlockSource& source, const platform::MappedFile* mapping, uint64_t base, uint64_t limit,
                CancelFlag cancel);

  // Cached bytes from pos to the end of the window (at least one), refilling when needed.
  std::optional<std::span<const uint8_t>> window_at(uint64_t pos);
  std::optional<std::vector<uint8_t>> read_bytes(uint64_t pos, uint64_t len);
  std::optional<uint8_t> read_u8(uint64_t pos);
  std::optional<uint16_t> read_u16_le(uint64_t pos);
  std::optional<uint16_t> read_u16_be(uint64_t pos);
  std::optional<uint32_t> read_u32_le(uint64_t pos);
  std::optional<uint32_t> read_u32_be(uint64_t pos);
  std::optional<uint64_t> read_u64_le(uint64_t pos);
  std::optional<uint64_t> read_u64_be(uint64_t pos);
  bool tag_at(uint64_t pos, std::span<const uint8_t, 4> tag);
  // First p >= from with p + pattern length <= min(to, limit) where the pattern stands.
  std::optional<uint64_t> find_bytes(std::span<const uint8_t> pattern, uint64_t from, uint64_t to);

  // Table walkers over fixed-size entries at [pos, pos + len); true when the whole table was
  // visited. The accumulators keep what was gathered before a failure.
  bool sum_byte_counts(uint64_t pos, uint64_t len, uint64_t entry_size, uint64_t row_bytes, bool& over_long,
                       uint64_t& total);
  bool max_vhd_bat_entry(uint64_t pos, uint64_t len, bool& found, uint32_t& max);
  bool max_vhdx_bat_end(uint64_t pos, uint64_t len, uint64_t& counter, uint64_t chunk_ratio, uint64_t block_size,
                        uint64_t& max_end);
  bool collect_grain_entries(uint64_t pos, uint64_t len, std::vector<uint32_t>& list);

  bool is_aborted() const { return aborted_; }
  uint64_t read_error_count() const { return read_errors_; }
  uint64_t limit() const { return limit_; }
  uint64_t base() const { return base_; }
  const BlockSource& source() const { return *source_; }
  // The mapping read in place of the source, or null.
  const platform::MappedFile* mapping() const { return mapping_; }
  // The end of the furthest window read from the mapping (source offsets); 0 when none was.
  uint64_t mapped_end() const { return mapped_end_; }
  const CancelFlag& cancel_flag() const { return cancel_; }

 private:
  template <typename Fn>
  bool walk_entries(uint64_t pos, uint64_t len, uint64_t entry_size, Fn&& on_entry);
  template <size_t N>
  std::optional<std::array<uint8_t, N>> read_fixed(uint64_t pos);

  const BlockSource* source_;
  const platform::MappedFile* mapping_ = nullptr;
  uint64_t mapped_end_ = 0;
  uint64_t base_;
  uint64_t limit_;
  CancelFlag cancel_;
  std::vector<uint8_t> window_;
  std::span<const uint8_t> view_;  // the window's bytes: window_ or the mapping
  uint64_t window_start_ = 0;
  bool window_valid_ = false;
  uint32_t refills_ = 0;
  uint64_t read_errors_ = 0;
  bool aborted_ = false;
};

}  // namespace vl::carving
