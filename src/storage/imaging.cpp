/*
 * Copies a source that may have unreadable areas into an image file, in three passes over a map
 * that records the state of each area. run_imaging reads large blocks first, then enters failed
 * areas from their ends, then tries what is left unit by unit; a cancelled run leaves its progress
 * in the map, from which a later call can go on. In every pass the data is written before the map
 * is marked, and ImagingMapSaver flushes the image before it saves the map. A failed read is
 * recorded and passed over, while a failed write ends the run.
 */
#include "storage/imaging.h"

#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "domain/sha256.h"
#include "platform/executor.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/serial_hand_off.h"
#include "platform/unique_fd.h"

namespace vl::storage {

// The image owns its descriptor: the one it held is closed when it takes another or ends.
ImagingFile& ImagingFile::operator=(ImagingFile&& other) noexcept {
  // Without this test a self-assignment would close the descriptor that fd_ still names, since
  // held closes the old one on leaving the block.
  if (this != &other) {
    platform::UniqueFd held(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ImagingFile::~ImagingFile() { platform::UniqueFd held(fd_); }

Result<ImagingFile> ImagingFile::create(const std::string& path) {
  auto fd = platform::create_exclusive(path, 0644, true);
  if (!fd) return fail(destination_error(fd.error()));
  return ImagingFile(fd->release());
}

Result<ImagingFile> ImagingFile::open_existing(const std::string& path) {
  auto fd = platform::open_existing_output(path);
  if (!fd) return fail(destination_error(fd.error()));
  return ImagingFile(fd->release());
}

Result<uint64_t> ImagingFile::size() const {
  const auto info = platform::path_info(fd_);
  if (!info) return fail(destination_error(info.error()));
  return info->size;
}

Status ImagingFile::extend_to(uint64_t len) {
  if (auto set = platform::set_file_length(fd_, len); !set) return fail(destination_error(set.error()));
  return {};
}

Status ImagingFile::write_at(uint64_t offset, std::span<const uint8_t> data) {
  return platform::write_all_at(fd_, offset, data);
}

Result<size_t> ImagingFile::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  const auto got = platform::read_fully_at(fd_, buf, offset);
  if (!got) return fail(destination_error(got.error()));
  return *got;
}

Status ImagingFile::flush() {
  if (auto flushed = platform::flush_fd(fd_); !flushed) return fail(destination_error(flushed.error()));
  return {};
}

Status ImagingMapSaver::save_now(const ImagingMap& map, ImagingFile& image) {
  // Stamped before the work, so a save that fails also counts and checkpoint waits a full interval
  // before it tries again.
  last_save_ = std::chrono::steady_clock::now();
  // The image first: the map must never claim bytes that are not yet on disk.
  if (auto st = image.flush(); !st) return st;
  return save_imaging_map(map, map_path_, writer_);
}

void ImagingMapSaver::checkpoint(const ImagingMap& map, ImagingFile& image) {
  const auto now = std::chrono::steady_clock::now();
  // The clock's zero point stands for no save yet, so the first call saves at once.
  if (last_save_ != std::chrono::steady_clock::time_point{} && now - last_save_ < interval_) return;
  // A failed save does not stop the run; the error is kept in last_error_, and a later success
  // does not clear it here.
  if (auto st = save_now(map, image); !st) last_error_ = st.error();
}

namespace {

// Hashes the blocks of a new image on a task of the executor while the run reads and writes
// the next block, so that the checksum costs no extra time on a healthy source. Two block
// buffers alternate between the run and the hasher; blocks are hashed in the order given. What
// no task hashed (the executor was ending) is hashed by the run itself.
class HashPipeline {
 public:
  HashPipeline(size_t block, platform::Executor& executor)
      : block_(block), hand_off_(executor, "vl-hash", [this](std::vector<uint8_t>& buffer, size_t n) {
          sha_.update(std::span<const uint8_t>(buffer.data(), n));
        }) {}
  // The hasher's callback holds this object's address, so the object must stay where it was built.
  HashPipeline(const HashPipeline&) = delete;
  HashPipeline& operator=(const HashPipeline&) = delete;

  // A buffer the hasher is done with.
  std::span<uint8_t> acquire() {
    std::vector<uint8_t>& buffer = hand_off_.acquire();
    buffer.resize(block_);
    return buffer;
  }
  // Hands the first n bytes of the buffer last acquired to the hasher.
  void submit(size_t n) { hand_off_.submit(n); }
  std::string finish() {
    // The last block may still be with a task, so the hand-off is finished before the digest is
    // taken from sha_.
    hand_off_.finish();
    return sha_.hex_digest();
  }

 private:
  size_t block_;
  Sha256 sha_;
  platform::SerialHandOff<std::vector<uint8_t>, 2> hand_off_;  // last: its task hashes into sha_
};

// A short read counts as a failure, so a block is either copied whole or left to a later pass.
bool read_whole(const BlockSource& source, uint64_t offset, std::span<uint8_t> buf) {
  auto got = source.read_at(offset, buf);
  return got && *got == buf.size();
}

}  // namespace

Result<ImagingOutcome> run_imaging(const BlockSource& source, ImagingFile& image, ImagingMap& map,
                                   const ImagingOptions& options, ProgressSink& sink, const CancelFlag& cancel,
                                   ImagingCheckpoint& checkpoint, platform::Executor& executor) {
  const uint64_t source_len = source.len();
  VL_TRY(auto current, image.size());
  // The full length is set first, so that areas never written still exist in the image and the
  // read-back at the end can cover them. A longer image keeps its length.
  if (current < source_len) {
    VL_TRY_STATUS(image.extend_to(source_len));
  }

  const uint64_t unit = std::max<uint64_t>(source.sector_size(), 512);
  // Rounded down to whole units, and at least one: a block_size of 100000 with 512-byte units
  // gives 195 units, 99840 bytes.
  const uint64_t block = std::max(options.block_size, unit) / unit * unit;
  const uint64_t base_jump = std::max(options.skip_size, unit);
  std::vector<uint8_t> buffer(static_cast<size_t>(block));

  ImagingOutcome outcome;
  const auto report = [&] {
    JobProgress p;
    p.phase = JobPhase::Recovering;
    p.engine_id = kImagingEngineId;
    p.bytes_done = map.total(MapStatus::Finished);
    p.bytes_total = map.source_len();
    p.items_found = 0;
    // Counted in units and not in failed reads: 10240 failed bytes at 512 per unit show as 20,
    // including bytes that were jumped over without a read.
    p.read_errors = (map.total(MapStatus::Failed) + map.total(MapStatus::Bad)) / unit;
    sink.report(p);
    checkpoint.checkpoint(map, image);
  };

  std::unique_ptr<HashPipeline> hash;
  uint64_t hashed = 0;
  // Hashing along the way works only when one run copies everything in order, so it starts only on
  // a map that is a single untried area.
  if (map.extent_count() == 1 && map.extents()[0].status == MapStatus::Untried) {
    hash = std::make_unique<HashPipeline>(static_cast<size_t>(block), executor);
  }

  // First pass: the untried areas in large reads, jumping further after each failure.
  std::vector<MapExtent> todo;
  // The loop below marks the map as it goes, so it walks a copy of the areas.
  for (const auto& e : map.extents()) {
    if (e.status == MapStatus::Untried) todo.push_back(e);
  }
  uint64_t jump = base_jump;
  for (const auto& e : todo) {
    if (outcome.cancelled) break;
    const uint64_t end = e.pos + e.len;
    uint64_t x = e.pos;
    while (x < end) {
      if (cancel.is_cancelled()) {
        outcome.cancelled = true;
        break;
      }
      const uint64_t n = std::min(block, end - x);
      std::span<uint8_t> chunk =
          (hash ? hash->acquire() : std::span<uint8_t>(buffer)).first(static_cast<size_t>(n));
      if (read_whole(source, x, chunk)) {
        VL_TRY_STATUS(image.write_at(x, chunk));
        map.mark(x, n, MapStatus::Finished, 0);
        // The digest needs the bytes without a gap from offset 0. The block goes to the hasher
        // only after write_at, because the buffer is no longer the run's once submitted.
        if (hash && x == hashed) {
          hash->submit(chunk.size());
          hashed = x + n;
        } else {
          hash.reset();
        }
        jump = base_jump;
        x += n;
      } else {
        hash.reset();
        // The failed block is always covered, even when jump is smaller. With a 128 KiB block and
        // a 64 KiB skip_size, failures in a row mark 128, 128, then 256 KiB, as jump doubles up to
        // max_skip_size; a good read sets it back.
        const uint64_t step = std::max(n, std::min(end - x, jump));
        map.mark(x, step, MapStatus::Failed, 1);
        x += step;
        jump = std::min(jump > UINT64_MAX / 2 ? UINT64_MAX : jump * 2, options.max_skip_size);
      }
      report();
    }
  }

  // Backward pass: each failed area again, from its end, on block boundaries of the source.
  if (options.reverse && !outcome.cancelled) {
    std::vector<MapExtent> failed;
    for (const auto& e : map.extents()) {
      if (e.status == MapStatus::Failed) failed.push_back(e);
    }
    for (const auto& e : failed) {
      if (outcome.cancelled) break;
      uint64_t y = e.pos + e.len;
      while (y > e.pos) {
        if (cancel.is_cancelled()) {
          outcome.cancelled = true;
          break;
        }
        const uint64_t m = std::min(y - e.pos, block);
        // The first piece is cut so that later ones end on block boundaries. For an area from 30
        // to 100 with a block of 32, the pieces start at 96, 64, 32 and 30.
        const uint64_t misalign = y % block;
        const uint64_t chunk_len = (misalign != 0 && misalign < m) ? misalign : m;
        y -= chunk_len;
        std::span<uint8_t> chunk(buffer.data(), static_cast<size_t>(chunk_len));
        if (read_whole(source, y, chunk)) {
          VL_TRY_STATUS(image.write_at(y, chunk));
          map.mark(y, chunk_len, MapStatus::Finished, 0);
          outcome.bytes_reverse += chunk_len;
          report();
        } else {
          // Only the piece that failed gets the higher count. The part before it keeps its Failed
          // mark untouched, and the retry pass takes both.
          map.mark(y, chunk_len, MapStatus::Failed, e.retries == UINT32_MAX ? e.retries : e.retries + 1);
          break;
        }
      }
    }
  }

  // Retry pass: what still failed, one unit at a time.
  if (!outcome.cancelled) {
    std::vector<MapExtent> failed;
    // Areas already marked Bad are not collected, so a later run over the same map does not try
    // them again.
    for (const auto& e : map.extents()) {
      if (e.status == MapStatus::Failed) failed.push_back(e);
    }
    std::vector<uint8_t> small(static_cast<size_t>(unit));
    const uint32_t attempts = std::max<uint32_t>(options.retries, 1);
    for (const auto& e : failed) {
      if (outcome.cancelled) break;
      const uint64_t end = e.pos + e.len;
      for (uint64_t x = e.pos; x < end;) {
        if (cancel.is_cancelled()) {
          outcome.cancelled = true;
          break;
        }
        const uint64_t k = std::min(unit, end - x);
        // Looked up for each unit, because the backward pass can leave neighbouring areas with
        // different counts and this loop changes the map.
        const auto holder = map.extent_at(x);
        const uint32_t g = holder ? holder->retries : 0;
        std::span<uint8_t> piece(small.data(), static_cast<size_t>(k));
        bool copied = false;
        for (uint32_t a = 0; a < attempts && !copied; ++a) copied = read_whole(source, x, piece);
        if (copied) {
          VL_TRY_STATUS(image.write_at(x, piece));
          map.mark(x, k, MapStatus::Finished, 0);
        } else {
          // Added in 64 bits and capped, so the count cannot wrap: 1 earlier failure and 3
          // attempts record 4. All the attempts are counted, since none of them succeeded.
          const uint64_t total = static_cast<uint64_t>(g) + attempts;
          map.mark(x, k, MapStatus::Bad, static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX)));
        }
        x += k;
      }
      report();
    }
  }

  outcome.bytes_copied = map.total(MapStatus::Finished);
  outcome.bytes_unreadable = map.total(MapStatus::Failed) + map.total(MapStatus::Bad);

  if (!outcome.cancelled) {
    // The running digest holds only if it reached the end of the source. Otherwise the image is
    // read back, so the checksum covers what the image holds, unreadable areas included.
    if (hash && hashed == source_len) {
      outcome.sha256 = hash->finish();
    } else {
      Sha256 back;
      std::vector<uint8_t> chunk(kImagingReadBackChunk);
      bool complete = true;
      for (uint64_t at = 0; at < source_len;) {
        if (cancel.is_cancelled()) {
          complete = false;
          break;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kImagingReadBackChunk, source_len - at));
        auto got = image.read_at(at, std::span(chunk.data(), n));
        // A failed or short read-back leaves sha256 unset instead of failing the run, as the copy
        // itself is already done.
        if (!got || *got != n) {
          complete = false;
          break;
        }
        back.update(std::span<const uint8_t>(chunk.data(), n));
        at += n;
      }
      if (complete) outcome.sha256 = back.hex_digest();
    }
  }
  return outcome;
}

}  // namespace vl::storage
