// Measures how much of a baseline JPEG's first scan entropy-decodes with the file's own
// Huffman tables: symbols only, no coefficients and no pixels. Progressive, lossless,
// hierarchical and arithmetic-coded files are not walkable.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"

namespace vl::formats {

inline constexpr uint32_t kMaxBlocksPerMcu = 10;

struct FrameComponent {
  uint8_t id = 0;
  uint8_t h = 1;  // horizontal sampling, 1 to 4
  uint8_t v = 1;  // vertical sampling, 1 to 4
  uint8_t quant_table = 0;

  friend bool operator==(const FrameComponent&, const FrameComponent&) = default;
};

struct FrameHeader {
  std::vector<FrameComponent> components;
  uint16_t height = 0;
  uint16_t width = 0;
  uint8_t marker = 0;
  uint8_t precision = 0;

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

struct ScanComponent {
  uint8_t id = 0;
  uint8_t dc_table = 0;
  uint8_t ac_table = 0;

  friend bool operator==(const ScanComponent&, const ScanComponent&) = default;
};

struct ScanHeader {
  std::vector<ScanComponent> components;
  uint8_t spectral_start = 0;
  uint8_t spectral_end = 0;
  uint8_t successive_approximation = 0;  // the Ah/Al byte as stored

  friend bool operator==(const ScanHeader&, const ScanHeader&) = default;
};

// Canonical decoding table of one DHT table, indexed by code length 1 to 16; max_code[17]
// ends the search.
struct HuffmanDecodeTable {
  std::vector<uint8_t> values;  // at most 256, in DHT order
  std::array<int32_t, 17> min_code{};
  std::array<int32_t, 18> max_code{};  // -1 where no code has that length
  std::array<int32_t, 17> first_value{};
};

// Reads entropy-coded bits most significant first, undoing byte stuffing; stops at the
// first marker and never invents bits.
struct EntropyBitReader {
  Bytes bytes;
  uint64_t pos = 0;
  uint64_t buffer = 0;  // valid bits in the low bit_count bits
  uint32_t bit_count = 0;
  bool marker_hit = false;
  uint64_t marker_offset = 0;
};

enum class ScanWalkOutcome : uint8_t { Complete = 0, DataEnded = 1, BadEntropyData = 2, RestartMarkerMissing = 3 };

struct ScanWalk {
  uint64_t mcus_done = 0;
  uint64_t mcus_total = 0;
  uint64_t mcus_per_row = 0;
  uint64_t mcu_rows = 0;
  uint64_t trailing_bytes = 0;  // complete walks: bytes between the decoded data and the next marker
  uint32_t mcu_width = 0;
  uint32_t mcu_height = 0;
  ScanWalkOutcome outcome = ScanWalkOutcome::Complete;

  friend bool operator==(const ScanWalk&, const ScanWalk&) = default;
};

// Why a step of the entropy decode could not finish.
enum class EntropyFault : uint8_t { OutOfData, Invalid };

// One table of a DHT payload at `at`; advances `at` past it. Nothing when malformed or
// over-subscribed.
struct ParsedHuffmanTable {
  uint8_t table_class = 0;  // 0 DC (or lossless), 1 AC
  uint8_t id = 0;
  HuffmanDecodeTable table;
};
std::optional<ParsedHuffmanTable> parse_dht_table(Bytes payload, uint64_t& at);

// An SOF0/SOF1 payload (the bytes after the length field); nothing when malformed.
std::optional<FrameHeader> parse_frame_header(uint8_t marker, Bytes payload);
// An SOS payload; nothing when malformed.
std::optional<ScanHeader> parse_scan_header(Bytes payload);

// The walk over the first scan of bytes (which must begin with the SOI). The inner optional is
// empty when the file is not walkable; the only error is cancellation.
[[nodiscard]] Result<std::optional<ScanWalk>> walk_jpeg_scan(Bytes bytes, const CancelFlag& cancel);

// Which MCUs of a baseline file's first scan (one that holds every component) do not decode:
// with restart markers, each interval whose data is lost, breaks or has data left over; without
// them, every MCU from the start of the MCU row where the data stops decoding (or `unlocated`). Ranges are
// half-open, in MCU order. Nothing when the scan is not walkable; the only error is cancellation.
struct ScanDamage {
  ScanWalk geometry;  // mcus_total, mcus_per_row, mcu_rows, mcu_width, mcu_height
  std::vector<std::pair<uint64_t, uint64_t>> bad;
  std::optional<uint64_t> first_bad_mcu;
  // Without restart markers, every MCU decoded but data is left over: symbols went astray
  // somewhere and found their step again, and where cannot be told.
  bool unlocated = false;
  // Where the data that decodes stops, when a copy can keep the data as it stands up to there
  // and write every later MCU as neutral grey: `bad` is one range running to the end of the
  // scan (or the damage is `unlocated`, and the data is kept to the end of the last MCU), no
  // kept DC value is past what a 16-bit coefficient holds, and the scan's data ends at the EOI.
  struct SoundPrefix {
    uint64_t mcu = 0;             // the first MCU not kept (mcus_total when all are)
    uint64_t end = 0;             // the data is kept up to this byte,
    uint8_t bits = 0;             // and the leading bits of the next data byte,
    uint8_t byte = 0;             // which is this one (stuffing undone)
    std::array<int32_t, 4> dc{};  // each scan component's DC prediction there, in scan order
  };
  std::optional<SoundPrefix> sound_prefix;
  // With restart markers, the intervals that decode whole: the interval's number and its
  // entropy-coded bytes [begin, end), in scan order.
  struct KeptInterval {
    uint64_t interval = 0;
    uint64_t begin = 0;
    uint64_t end = 0;
  };
  std::vector<KeptInterval> kept_intervals;
};
// `eoi_after`: the bytes are a stream cut short that an EOI will follow, and the walk is that
// of the bytes with the EOI appended.
[[nodiscard]] Result<std::optional<ScanDamage>> find_scan_damage(Bytes bytes, const CancelFlag& cancel,
                                                                 bool eoi_after = false);

// The offset of the marker that ends the entropy-coded data of the first scan of bytes (which
// must begin with the SOI), as a walk of that scan finds it, or bytes.size() when the data
// runs to the end; nothing when the scan is not walkable or does not hold every component.
[[nodiscard]] Result<std::optional<uint64_t>> first_scan_end(Bytes bytes, const CancelFlag& cancel);

// A baseline first scan's layout as the file's header gives it: its tables, in scan order the
// tables, block count and quantisation table of each component, the MCU geometry and the
// restart interval.
struct ScanLayout {
  std::array<std::optional<HuffmanDecodeTable>, 4> dc_tables, ac_tables;
  struct Planned {
    uint8_t dc;
    uint8_t ac;
    uint32_t blocks;
    uint8_t quant = 0;  // the component's quantisation table
  };
  // The steps of each quantisation table in zig-zag order, the DC step first; all 0 when the
  // table is not defined.
  std::array<std::array<uint32_t, 64>, 4> quant{};
  std::array<bool, 4> quant_defined{};
  std::vector<Planned> plan;
  ScanWalk geometry;
  uint64_t restart_interval = 0;
  uint64_t scan_data_start = 0;  // the offset of the scan's first entropy-coded byte
  bool covers_frame = false;     // the scan holds every component of the frame
};
// The layout of the first scan of bytes (which must begin with the SOI); nothing when the scan
// is not walkable.
std::optional<ScanLayout> read_scan_layout(Bytes bytes);

// The walker's steps.
[[nodiscard]]
std::expected<uint8_t, EntropyFault> decode_huffman_symbol(const HuffmanDecodeTable& table, EntropyBitReader& reader);
[[nodiscard]] std::expected<uint32_t, EntropyFault> read_bits(EntropyBitReader& reader, uint32_t n);
bool read_restart_marker(EntropyBitReader& reader);

}  // namespace vl::formats
