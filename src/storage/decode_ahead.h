// Decoding ahead of a sequential reader: the compressed clusters (grains) a reader that walks a
// container front to back will ask for next are inflated by a few workers (a task group on the
// executor's blocking tasks) while it copies out the ones before them.
//
// Only a read that continues a run of reads, each starting where the one before ended, counts
// as sequential, and only once the run has covered a few units (a probe that reads a header
// and the sector after it starts no decoding); a reader that jumps around gets no decoding
// ahead and reads exactly as it would without it. The units
// decoded ahead are bounded (decoded plus in flight), and a unit whose decoding failed is not
// kept: the reader decodes it again itself and meets the error where it always did.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "domain/error.h"
#include "platform/executor.h"

namespace vl::storage {

// Bytes of decoded units kept or in flight ahead of the reader.
inline constexpr uint64_t kDecodeAheadWindowBytes = 32ULL << 20;
// Bytes a run of back-to-back reads covers before units are decoded ahead of it.
inline constexpr uint64_t kDecodeAheadMinRun = 1ULL << 20;

class DecodeAhead {
 public:
  using Bytes = std::shared_ptr<const std::vector<uint8_t>>;
  using Decode = std::function<Result<Bytes>()>;

  // `unit_bytes` is the decoded size of one unit; the window holds as many units as fit in
  // kDecodeAheadWindowBytes (at least two). The workers are tasks of `executor`.
  DecodeAhead(uint64_t unit_bytes, platform::Executor& executor);
  ~DecodeAhead() = default;  // the workers go first (see workers_)
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // Notes a read of [offset, offset + n) and tells whether it continues a run of reads that
  // has covered at least kDecodeAheadMinRun bytes and two units before it.
  bool note_read(uint64_t offset, uint64_t n);

  uint64_t window_units() const { return window_units_; }

  // Before submitting the units from `first_key` on: drops the decoded units outside
  // [first_key, first_key + window_units()) that the reader has left behind or jumped over,
  // and tells the key up to which units were already submitted (`first_key` when none were).
  uint64_t begin_schedule(uint64_t first_key);
  // Queues `decode` for the unit `key` (whose location is `tag`), unless it is queued already.
  // False when the window is full; the caller then stops submitting.
  bool submit(uint64_t key, uint64_t tag, Decode decode);
  // Records how far units were submitted, for the next begin_schedule.
  void end_schedule(uint64_t next_key);

  // The decoded unit `key` at location `tag`, waiting while a worker is decoding it; null when
  // it was not decoded ahead, no worker has started on it yet (the reader is then quicker
  // decoding it itself) or its decoding failed. A unit is handed out once.
  Bytes take(uint64_t key, uint64_t tag);

 private:
  struct Unit {
    uint64_t tag = 0;
    bool started = false;
    bool done = false;
    Bytes bytes;
  };
  // Decodes the unit `key` unless the reader took it back or a worker has it already.
  void decode(uint64_t key, const Decode& decode);

  uint64_t window_units_;
  uint64_t min_run_;
  unsigned max_workers_;

  std::mutex mu_;
  std::condition_variable done_cv_;
  std::unordered_map<uint64_t, Unit> units_;
  bool have_last_ = false;
  uint64_t last_end_ = 0;
  uint64_t run_start_ = 0;
  uint64_t scheduled_until_ = 0;
  // Last: destroyed first, waiting for the unit a worker decodes while what it uses is there.
  // Units it never started are decoded by the reader itself.
  platform::TaskGroup workers_;
};

}  // namespace vl::storage
