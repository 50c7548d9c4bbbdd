// Long reads of the source started before the scan asks for them. A pass that reads a run of
// ranges one after another (the inode tables chunk by chunk, the journal run by run) says
// where its next range lies; a few ranges ahead of the one it parses are read on the scan's
// executor meanwhile. Only the bytes are fetched there: the scan's own thread takes each read
// in its own order and does the bookkeeping of a read itself (bytes counted, consecutive
// errors, the unstable rule), so the counts and everything found are those of reading in turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "domain/block_source.h"

namespace vl::platform {
class Executor;
class TaskGroup;
}  // namespace vl::platform

namespace vl::fs::ext {

struct ExtByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const ExtByteRange&) const = default;
};

class ExtPrefetch {
 public:
  // Ranges read ahead of the one being parsed, unless the pass asks for another number.
  static constexpr size_t kAhead = 2;
  // The ranges the pass reads after the one it takes, one a call, in order; nothing once it
  // knows no more.
  using Next = std::function<std::optional<ExtByteRange>()>;

  // Without an executor nothing is read ahead: every range is read when it is taken. ahead
  // ranges (at least one) are read at once.
  ExtPrefetch(const BlockSource& source, platform::Executor* executor, size_t ahead = kAhead);
  ~ExtPrefetch();  // waits for the reads under way
  ExtPrefetch(const ExtPrefetch&) = delete;
  ExtPrefetch& operator=(const ExtPrefetch&) = delete;

  struct Taken {
    bool ok = false;                        // read_exact_at of the range succeeded
    std::vector<uint8_t>* bytes = nullptr;  // the range's bytes when ok; the caller may swap them out
  };
  // The read of `range`: fetched ahead when it is the range expected next, else read now (as
  // read_exact_at would; nothing is counted here). Then the first ranges `next` gives are
  // started, those already under way passed over. The bytes stay valid until the next call.
  Taken take(const ExtByteRange& range, const Next& next);

 private:
  struct Slot {
    ExtByteRange range;
    std::vector<uint8_t> bytes;
    bool ok = false;
    std::atomic<bool> done{false};
    bool used = false;  // a read was started into it
  };
  void start(Slot& slot, const ExtByteRange& range);
  void start_ahead(const Next& next, size_t held);
  // Until the slot's read has ended; false when it was dropped.
  bool wait(Slot& slot);
  void drop_queued();

  const BlockSource& source_;
  std::unique_ptr<platform::TaskGroup> group_;
  size_t ahead_;
  std::vector<std::unique_ptr<Slot>> slots_;  // ahead_ + 1, used as a ring
  size_t head_ = 0;                           // the slot of the range expected next
  size_t queued_ = 0;                         // slots started from head_ on
  Slot now_;                                  // a range read now, when none was expected
};

}  // namespace vl::fs::ext
