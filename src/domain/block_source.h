// The read-only source interface every reader of a disk, volume, image or RAID set uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "domain/error.h"

namespace vl {

// One piece of a batch read: `into` filled whole (ok), or not read.
struct BatchRead {
  uint64_t offset = 0;
  std::span<uint8_t> into;
  bool ok = false;
};

class BlockSource {
 public:
  virtual ~BlockSource() = default;

  // Names the source; engines use it as the candidate's source id when it has none.
  virtual std::string description() const = 0;
  virtual uint64_t len() const = 0;
  virtual bool is_empty() const { return len() == 0; }
  virtual uint32_t sector_size() const { return 512; }
  // Fills the start of buf; may return fewer bytes than asked; 0 at or past the end.
  // Never changes the source. Safe to call from several threads at once.
  [[nodiscard]] virtual Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const = 0;
  // Reads many small pieces at scattered offsets, each whole as read_exact_at reads it, in no
  // given order. A source over a file or a device asks for them together, so that the device
  // works on them at once instead of one after another.
  virtual void read_batch(std::span<BatchRead> reads) const;
  // A warning about the source's own integrity learnt from what was read so far (an image
  // whose stored digests its media does not match); reads are not failed for it.
  virtual std::optional<std::string> integrity_warning() const { return std::nullopt; }
  // For a source that checks digests stored with it as it is read in order: reads in order
  // what its check has not seen yet, so that integrity_warning answers for the whole source.
  // Returns at once when there is nothing to check or the check is done; progress is given
  // the bytes checked so far and the source's length. A cancel stops it (the check stays
  // unfinished); a read error ends it with that error.
  using IntegrityProgress = std::function<void(uint64_t done, uint64_t total)>;
  [[nodiscard]] virtual Status finish_integrity_check(const CancelFlag& /*cancel*/,
                                                      const IntegrityProgress& /*progress*/) const {
    return {};
  }
};

using BlockSourcePtr = std::shared_ptr<const BlockSource>;

// Fills the whole buffer from offset or fails ("offset overflow", "read past end: E > L",
// "short read"); read errors of the source are returned unchanged.
[[nodiscard]] Status read_exact_at(const BlockSource& source, uint64_t offset, std::span<uint8_t> buf);

}  // namespace vl
