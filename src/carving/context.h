// The options of one carving run, and the context prepared from them before the first byte
// is read that every task of the run shares: the row index by first header byte and by
// header offset, the chunk geometry, the excluded ranges, the progress state and the gate
// through which candidates reach the caller.
#pragma once

#include <cstdlib>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "carving/catalog.h"
#include "domain/block_source.h"
#include "domain/error.h"
#include "domain/scan.h"
#include "platform/mapped_file.h"

namespace vl::carving {

// Decides whether reassembled bytes form a valid file; called from several threads at once.
using CarvedBytesValidator = std::function<bool(std::span<const uint8_t>)>;

inline constexpr uint64_t kMinChunkSize = 4096;
inline constexpr uint64_t kMinTaskSpan = 65'536;
// A range is cut into at least this many spans for each thread, where the task span allows.
inline constexpr uint64_t kSpansPerThread = 4;
inline constexpr unsigned kMaxCarveThreads = 65'535;
inline constexpr uint64_t kAlignedOnlyStep = 512;
// The holes of a plain image file a run keeps (see CarveContext::holes): at most this many of
// all sizes are looked at, and those of at least the smaller size kept.
inline constexpr size_t kMaxHolesLookedAt = 16'384;
inline constexpr uint64_t kMinKeptHole = 65'536;

struct CarveOptions {
  std::optional<unsigned> threads;  // absent: the cores
  uint64_t sector_size = 512;
  uint64_t chunk_size = 4 * kMiB;
  uint64_t task_span = 32 * kMiB;
  uint64_t reassembly_step = 4096;
  uint64_t gap_window = 2 * kMiB;
  uint64_t attempt_budget_ms = 2000;
  uint64_t reassembly_budget_ms = 120'000;
  uint64_t max_reassembly_window = 32 * kMiB;
  uint32_t max_gap_steps = 16'384;
  uint32_t max_validator_tries = 32;
  bool align_to_sectors = true;
  bool skip_found_files = true;
  bool propose_names = true;
  SignatureCatalog catalogue = build_signature_catalog();
  std::shared_ptr<const CarvedBytesValidator> validator;  // none: no fragment search
};

// The options the carving engine uses for a scan mode: sector alignment is off in the
// deep-signature mode. Both modes skip past a file resolved to a firm end (Medium or High):
// a header inside it is part of that file, not a file of its own.
CarveOptions default_carve_options(ScanMode mode);

// The kinds a family can produce from a row of the given kind (the kind filter of rows).
std::vector<FileKind> family_kinds(uint8_t family, FileKind row_kind);

struct FirstByteIndex {
  std::array<std::vector<uint32_t>, 256> buckets;  // row indices in catalogue order
};

struct OffsetTable {
  uint64_t header_offset = 0;
  std::array<std::vector<uint32_t>, 256> buckets;
  bool aligned_only = true;
};

struct ProgressState {
  ProgressSink* progress = nullptr;
  uint64_t bytes_total = 0;
  uint64_t bytes_done = 0;
  uint64_t items_found = 0;
  uint64_t read_errors = 0;
};

using ByteRange = std::pair<uint64_t, uint64_t>;

// Drops empty pairs, sorts, and merges overlapping and touching pairs.
std::vector<ByteRange> merge_excluded_ranges(std::span<const ByteRange> ranges);

// Saturating round-up of x to a multiple of step (step 0 or 1: x).
uint64_t round_up_to_step(uint64_t x, uint64_t step);

// The scan buffers of one run that no range scan holds at the moment, kept for the next range
// scan on any thread and freed with the run: a fresh buffer for every span costs a page fault
// and a cleared page for each of its pages, and a buffer kept by each thread for its life
// would hold megabytes for every thread that ever scanned long after the run is over.
class ScanBufferPool {
 public:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  using Block = std::unique_ptr<uint8_t, Free>;
  struct Buffer {
    Block data;
    size_t size = 0;
  };

  // A buffer given back earlier (of any size), or an empty one.
  Buffer take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    Buffer b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give_back(Buffer buffer) {
    if (buffer.data == nullptr) return;
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<Buffer> free_;
};

struct CarveContext {
  FirstByteIndex first_byte_index;
  std::vector<OffsetTable> offset_tables;
  std::vector<ByteRange> excluded;
  const CarveOptions* options = nullptr;
  const BlockSource* source = nullptr;
  const ScanOptions* scan_options = nullptr;
  std::string engine_id;
  CancelFlag cancel;
  std::mutex progress_mutex;
  ProgressState progress;
  uint64_t step = 1;
  uint64_t chunk = kMinChunkSize;
  uint64_t overlap = 0;
  std::atomic<uint64_t> reassembly_ms_used{0};

  // The run's plan: the clamped range, first scan position, task span and thread count.
  uint64_t source_len = 0;
  uint64_t range_start = 0;
  uint64_t range_end = 0;
  uint64_t first_position = 0;
  uint64_t task_span = 0;
  uint64_t threads = 1;

  // The source's bytes mapped into memory when it is a plain image file: scans read them in
  // place instead of copying each chunk out of the page cache. Absent for every other source.
  std::unique_ptr<const platform::MappedFile> mapping;
  // The read-only descriptor of the plain image file whose bytes the source reads (owned by
  // the source), or -1. Such a file's chunks are read piece by piece as the scan moves on (its
  // reads are copies out of the page cache, as cheap in pieces as whole); every other source
  // has each chunk read whole before it is scanned.
  int plain_file = -1;
  // The holes of that file inside the run's range (ranges it stores no data for, which read as
  // zeros), of at least kMinKeptHole each, in order, as the file system told them when the run
  // was prepared; none for every other source. Found once for the run: the file system may walk
  // its cached pages to find the end of a range, which asked of every chunk would cost each
  // chunk the rest of the range.
  std::vector<ByteRange> holes;
  ScanBufferPool scan_buffers;
};

// Prepares a run over [start, end) of source. The options, source, scan options and
// progress sink are borrowed and must outlive the context.
std::unique_ptr<CarveContext> make_carve_context(const CarveOptions& options, const BlockSource& source,
                                                 uint64_t start, uint64_t end, const ScanOptions& scan_options,
                                                 std::string engine_id, std::span<const ByteRange> excluded,
                                                 ProgressSink& progress, CancelFlag cancel);

// The only path from the scan to the caller's sink.
class CandidateGate {
 public:
  CandidateGate(const CandidateSink& sink, std::optional<uint64_t> max)
      : sink_(&sink), max_(max.value_or(UINT64_MAX)) {}

  // Passes candidates on in order while fewer than max were delivered; false once the
  // maximum is reached (the rest of the list is dropped).
  bool deliver(std::vector<RecoveryCandidate> candidates);

  uint64_t delivered() const { return delivered_; }
  uint64_t max() const { return max_; }
  bool reached() const { return reached_; }

 private:
  const CandidateSink* sink_;
  uint64_t delivered_ = 0;
  uint64_t max_;
  bool reached_ = false;
};

}  // namespace vl::carving
