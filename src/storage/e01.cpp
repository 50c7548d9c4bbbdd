#include "storage/e01.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <condition_variable>
#include <deque>
#include <thread>

#include <openssl/evp.h>
#include <zlib.h>

#include "domain/bytes.h"
#include "platform/executor.h"
#include "platform/file_system.h"
#include "storage/adler32.h"
#include "storage/decode_ahead.h"
#include "storage/formats.h"
#include "storage/image_file.h"
#include "storage/inflate.h"

namespace vl::storage {
namespace {

constexpr std::array<uint8_t, 8> kEvf1Signature{0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00};
constexpr size_t kSegmentHeaderSize = 13;
constexpr size_t kSectionDescriptorSize = 76;
constexpr size_t kTableHeaderSize = 24;
constexpr uint64_t kMaxMediaDescription = 65'536;
constexpr uint32_t kMaxSegments = 14'971;  // E01 to EZZ and on to ZZZ

uint32_t adler(std::span<const uint8_t> bytes) { return adler32_of(bytes); }

std::unexpected<DomainError> invalid(std::string message) {
  return fail(ErrorKind::InvalidData, "e01: " + std::move(message));
}

struct Section {
  std::string type;
  uint64_t offset = 0;
  uint64_t size = 0;
};

std::string stem_of(const std::filesystem::path& p) { return p.stem().string(); }

}  // namespace

namespace {

// Bytes handed to a digest thread and not yet hashed, at most.
constexpr uint64_t kMaxQueuedDigestBytes = 16ULL << 20;
// A stored chunk read for decoding ahead is its data and at most this much besides.
constexpr uint64_t kMaxChunkOverhead = 4096;
// The decoded bytes of one unit of decoding ahead, about (at least one chunk).
constexpr uint64_t kAheadGroupBytes = 512 << 10;
uint64_t group_chunks_for(uint64_t chunk_size) { return std::max<uint64_t>(1, kAheadGroupBytes / chunk_size); }
uint64_t decode_bytes(uint64_t chunk_size) { return chunk_size * group_chunks_for(chunk_size); }

// One digest of bytes handed over in order, computed by tasks of the source's executor so
// that hashing runs beside reading and decoding: a serial task group, one task per piece
// fed. What no task hashed (the executor was ending) is hashed by the caller.
class DigestThread {
 public:
  DigestThread(const EVP_MD* md, platform::Executor& executor)
      : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free),
        group_(executor, "vl-digest", 1, platform::TaskGroup::Idle::Stay,
               platform::TaskGroup::Order::Serial) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
  }
  DigestThread(const DigestThread&) = delete;
  DigestThread& operator=(const DigestThread&) = delete;

  bool ok() const { return ok_; }

  // Queues the next bytes, held by owner until they are hashed, waiting while too many are
  // queued.
  void feed(std::shared_ptr<const std::vector<uint8_t>> owner, std::span<const uint8_t> bytes) {
    if (!group_.help_until([&] { return queued_.load() < kMaxQueuedDigestBytes; })) hash_left();
    queued_ += bytes.size();
    {
      std::lock_guard lock(mu_);
      queue_.push_back({std::move(owner), bytes});
    }
    group_.run([this]() -> Status {
      hash_next();
      return {};
    });
  }

  // The digest of everything fed, once it is all hashed.
  std::vector<uint8_t> finish() {
    (void)group_.wait();  // its tasks answer no error
    hash_left();
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    out.resize(n);
    return out;
  }

 private:
  // Hashes the piece fed first and not yet hashed; never on two threads at once.
  void hash_next() {
    Queued next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    EVP_DigestUpdate(ctx_.get(), next.bytes.data(), next.bytes.size());
    const size_t n = next.bytes.size();
    next.owner.reset();  // before the feeder sees room, so that owners go back at once
    queued_ -= n;
  }
  // Once no task runs: the pieces whose task was dropped.
  void hash_left() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
      }
      hash_next();
    }
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
  std::mutex mu_;
  struct Queued {
    std::shared_ptr<const std::vector<uint8_t>> owner;
    std::span<const uint8_t> bytes;
  };
  std::deque<Queued> queue_;         // under mu_
  std::atomic<uint64_t> queued_{0};  // fed and not yet hashed (the one being hashed included)
  platform::TaskGroup group_;        // last: destroyed first, after its running task ended
};

// Buffers of decoded chunks, used again once the reader is done with them: fresh ones would
// each be zeroed, and their pages handed back and faulted in again and again.
class ChunkBuffers : public std::enable_shared_from_this<ChunkBuffers> {
 public:
  explicit ChunkBuffers(size_t keep) : keep_(keep) {}

  std::unique_ptr<std::vector<uint8_t>> get(size_t n) {
    std::unique_ptr<std::vector<uint8_t>> buffer;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!buffer) buffer = std::make_unique<std::vector<uint8_t>>();
    buffer->resize(n);
    return buffer;
  }

  // The buffer, handed back to these buffers once its last holder lets go of it.
  std::shared_ptr<const std::vector<uint8_t>> share(std::unique_ptr<std::vector<uint8_t>> buffer) {
    return std::shared_ptr<const std::vector<uint8_t>>(buffer.release(),
                                                       [self = shared_from_this()](const std::vector<uint8_t>* b) {
                                                         self->put(const_cast<std::vector<uint8_t>*>(b));
                                                       });
  }

 private:
  void put(std::vector<uint8_t>* b) {
    std::unique_ptr<std::vector<uint8_t>> owned(b);
    std::lock_guard lock(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(owned));
  }

  size_t keep_;
  std::mutex mu_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> free_;
};

// One chunk as the segment file stores it, decoded into out (chunk_size bytes): a zlib
// stream, or the data followed by its Adler-32. Anything else fails, and the reader then reads
// the chunk itself.
[[nodiscard]] Status decode_stored_chunk(const BlockSource& file, const E01ChunkLocation& loc, std::span<uint8_t> out) {
  const uint64_t chunk_size = out.size();
  const uint64_t file_len = file.len();
  if (loc.offset >= file_len) return fail(ErrorKind::InvalidData, "e01: chunk outside its segment");
  if (loc.compressed) {
    const uint64_t n = std::min({loc.stored_size, chunk_size + kMaxChunkOverhead, file_len - loc.offset});
    // Each decoding thread keeps its buffer for the stored bytes.
    thread_local std::vector<uint8_t> stored;
    if (stored.size() < n) stored.resize(static_cast<size_t>(n));
    const auto in = std::span(stored).first(static_cast<size_t>(n));
    VL_TRY_STATUS(read_exact_at(file, loc.offset, in));
    // Each decoding thread keeps its inflate state: setting one up anew for every chunk costs
    // allocating and clearing its window each time.
    thread_local InflateStream stream(true);
    if (!stream.reset()) return fail(ErrorKind::InvalidData, "e01: compressed chunk cannot be inflated");
    // The whole chunk and the end of its stream, as one call to uncompress would ask.
    const InflateStep step = stream.step(in, out, true);
    if (step.status != InflateStatus::StreamEnd || step.written != chunk_size) {
      return fail(ErrorKind::InvalidData, "e01: compressed chunk does not inflate to a whole chunk");
    }
  } else {
    if (loc.stored_size < chunk_size + 4 || file_len - loc.offset < chunk_size + 4) {
      return fail(ErrorKind::InvalidData, "e01: stored chunk too short");
    }
    std::array<uint8_t, 4> sum{};
    VL_TRY_STATUS(read_exact_at(file, loc.offset, out));
    VL_TRY_STATUS(read_exact_at(file, loc.offset + chunk_size, sum));
    if (adler(out) != le32(sum.data())) return fail(ErrorKind::InvalidData, "e01: chunk checksum mismatch");
  }
  return {};
}

// Where one chunk of a group decoded ahead is stored.
struct StoredChunk {
  std::shared_ptr<const BlockSource> file;
  E01ChunkLocation loc;
};

// A group of consecutive chunks decoded one after the other into one buffer: a unit of
// decoding ahead is some hundreds of KiB, so that handing units between threads costs little
// beside decoding them. The group fails when any of its chunks does.
[[nodiscard]] Result<std::shared_ptr<const std::vector<uint8_t>>> decode_chunk_group(const std::vector<StoredChunk>& chunks,
                                                                      uint64_t chunk_size, ChunkBuffers& buffers) {
  auto out = buffers.get(static_cast<size_t>(chunk_size * chunks.size()));
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto slice = std::span(*out).subspan(static_cast<size_t>(i * chunk_size), static_cast<size_t>(chunk_size));
    VL_TRY_STATUS(decode_stored_chunk(*chunks[i].file, chunks[i].loc, slice));
  }
  return buffers.share(std::move(out));
}

}  // namespace

// The digests of the media read so far in order from its start.
struct E01Source::Digests {
  explicit Digests(platform::Executor& executor)
      : md5_thread(EVP_md5(), executor), sha1_thread(EVP_sha1(), executor) {}
  std::mutex mu;
  uint64_t upto = 0;
  bool checked = false;
  bool mismatch = false;
  std::optional<std::array<uint8_t, 16>> md5;
  std::optional<std::array<uint8_t, 20>> sha1;
  DigestThread md5_thread;
  DigestThread sha1_thread;
  // Copies handed to the digest threads, used again once both are done with them (fresh
  // large buffers would each be mapped and faulted in anew).
  std::vector<std::shared_ptr<std::vector<uint8_t>>> copies;

  std::shared_ptr<const std::vector<uint8_t>> copy_of(std::span<const uint8_t> bytes) {
    std::shared_ptr<std::vector<uint8_t>> buffer;
    for (auto& c : copies) {
      if (c.use_count() == 1) {
        buffer = c;
        break;
      }
    }
    if (!buffer) {
      buffer = std::make_shared<std::vector<uint8_t>>();
      copies.push_back(buffer);
    }
    buffer->assign(bytes.begin(), bytes.end());
    return buffer;
  }
};

struct E01Source::Piece {
  uint64_t at = 0;  // where in the read
  std::shared_ptr<const std::vector<uint8_t>> owner;
  std::span<const uint8_t> bytes;
};

// The chunks of a sequential reader decoded ahead by worker threads, and where the segment
// files keep them: each segment's first chunk, and the chunk table of the segment in use.
struct E01Source::Ahead {
  Ahead(uint64_t chunk_size, std::vector<std::string> segment_paths, platform::Executor& executor)
      : group_chunks(group_chunks_for(chunk_size)),
        decode(decode_bytes(chunk_size), executor),
        // Those decoded ahead, those queued for the digests and a few in hand.
        buffers(std::make_shared<ChunkBuffers>(
            static_cast<size_t>(decode.window_units() + kMaxQueuedDigestBytes / decode_bytes(chunk_size)) + 8)),
        segments(std::move(segment_paths)) {}
  uint64_t group_chunks;  // chunks in one unit of decoding ahead
  DecodeAhead decode;
  std::shared_ptr<ChunkBuffers> buffers;
  std::vector<std::string> segments;

  std::mutex mu;  // guards what follows
  bool mapped = false;
  bool unusable = false;               // the segments could not be walked: no decoding ahead
  std::vector<uint64_t> first_chunk;   // per segment; one more entry: the chunks of all
  size_t loaded = SIZE_MAX;            // the segment whose table is held
  size_t failed = SIZE_MAX;            // the segment whose table could not be read
  std::vector<E01ChunkLocation> table;
  std::shared_ptr<const BlockSource> file;  // that segment's file
  // The chunk handed out last: a reader that reads less than a chunk at a time takes the
  // rest of it from here.
  uint64_t last_key = UINT64_MAX;
  DecodeAhead::Bytes last_bytes;
};

E01Source::~E01Source() = default;

DomainError map_e01_error(const E01ReaderError& error) {
  switch (error.cls) {
    case E01ReaderError::Class::Io: return error_from_io(error.io);
    case E01ReaderError::Class::EncryptedEwf2:
      return DomainError(ErrorKind::NotSupported, "e01: encrypted EWF2 images are not supported");
    case E01ReaderError::Class::Other: break;
  }
  return DomainError(ErrorKind::InvalidData, "e01: " + error.text);
}

Result<std::unique_ptr<E01Source>> open_e01_with(std::expected<std::unique_ptr<E01Reader>, E01ReaderError> opened,
                                                 const std::string& path, platform::Executor& executor) {
  if (!opened) return fail(map_e01_error(opened.error()));
  const uint64_t chunk = (*opened)->chunk_size();
  if (chunk == 0 || chunk > kE01MaxChunkSize) {
    return invalid("implausible chunk size " + std::to_string(chunk));
  }
  auto source = std::unique_ptr<E01Source>(new E01Source());
  source->len_ = (*opened)->media_size();
  source->reader_ = std::move(*opened);
  source->description_ = "e01:" + path_fingerprint(path);
  auto md5 = source->reader_->stored_md5();
  auto sha1 = source->reader_->stored_sha1();
  if (md5 || sha1) {
    auto d = std::make_shared<E01Source::Digests>(executor);
    d->md5 = md5;
    d->sha1 = sha1;
    if (d->md5_thread.ok() && d->sha1_thread.ok()) source->digests_ = std::move(d);
  }
  if (auto segments = source->reader_->chunk_segments(); !segments.empty() && source->reader_->chunk_count() >= 2) {
    source->ahead_ = std::make_unique<E01Source::Ahead>(chunk, std::move(segments), executor);
  }
  source->path_ = path;
  return source;
}

Result<std::unique_ptr<BlockSource>> open_e01(const std::string& path, platform::Executor& executor) {
  VL_TRY(auto source, open_e01_with(open_libewf_reader(path), path, executor));
  return std::unique_ptr<BlockSource>(std::move(source));
}

namespace {

std::string hex_of(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace

bool E01Source::media_matches_digests(uint64_t offset, std::span<const uint8_t> bytes,
                                      const std::vector<Piece>& pieces) const {
  Digests& d = *digests_;
  std::lock_guard lock(d.mu);
  // Once the media is known to differ, every read that completes it says so again (a cache
  // in front retries a failed read in smaller pieces).
  if (d.checked) return !d.mismatch || offset + bytes.size() < len_;
  if (offset != d.upto || bytes.empty()) return true;
  // Each digest is computed on its own thread: over the decoded chunks the bytes came from
  // where there are some, else over a copy of the bytes.
  auto feed = [&](std::shared_ptr<const std::vector<uint8_t>> owner, std::span<const uint8_t> part) {
    if (part.empty()) return;
    if (d.md5) d.md5_thread.feed(owner, part);
    if (d.sha1) d.sha1_thread.feed(std::move(owner), part);
  };
  auto feed_copy = [&](std::span<const uint8_t> part) {
    if (part.empty()) return;
    auto copy = d.copy_of(part);
    feed(copy, *copy);
  };
  size_t at = 0;
  for (const Piece& p : pieces) {
    if (p.at < at || p.at >= bytes.size()) break;
    feed_copy(bytes.subspan(at, static_cast<size_t>(p.at) - at));
    const size_t take = std::min(p.bytes.size(), bytes.size() - static_cast<size_t>(p.at));
    feed(p.owner, p.bytes.first(take));
    at = static_cast<size_t>(p.at) + take;
  }
  feed_copy(bytes.subspan(at));
  d.upto += bytes.size();
  if (d.upto < len_) return true;
  d.checked = true;
  // False (and the mismatch noted) when the digest of a thread differs from the stored one.
  auto agrees = [&](DigestThread& thread, std::span<const uint8_t> stored, const char* name) {
    const std::vector<uint8_t> out = thread.finish();
    if (std::equal(stored.begin(), stored.end(), out.begin(), out.end())) return true;
    mismatch_ = std::string(name) + " " + hex_of(out) + ", the acquisition stored " + hex_of(stored);
    d.mismatch = true;
    return false;
  };
  if (d.md5 && !agrees(d.md5_thread, *d.md5, "MD5")) return false;
  if (d.sha1 && !agrees(d.sha1_thread, *d.sha1, "SHA-1")) return false;
  return true;
}

Result<size_t> E01Source::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  std::vector<Piece> pieces;
  auto got = read_media(offset, buf, digests_ ? &pieces : nullptr);
  // A media that differs from the stored digests is still read whole: the mismatch is a
  // warning about the image (integrity_warning), and the bytes read stay usable.
  if (got && digests_) (void)media_matches_digests(offset, buf.first(*got), pieces);
  return got;
}

Status E01Source::finish_integrity_check(const CancelFlag& cancel, const IntegrityProgress& progress) const {
  if (!digests_) return {};
  std::vector<uint8_t> buf;
  while (!cancel.is_cancelled()) {
    uint64_t from = 0;
    {
      std::lock_guard lock(digests_->mu);
      if (digests_->checked) return {};
      from = digests_->upto;
    }
    // Each read starts where the digests stand, so that reads of others in between (which
    // may carry them on) are never fed twice nor skipped.
    if (buf.empty()) buf.resize(kE01CheckReadBytes);
    auto got = read_at(from, std::span<uint8_t>(buf).first(static_cast<size_t>(std::min<uint64_t>(buf.size(), len_ - from))));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return fail(ErrorKind::SourceReadError, "e01: short read at " + std::to_string(from));
    if (progress) progress(from + *got, len_);
  }
  return {};
}

std::optional<std::string> E01Source::integrity_warning() const {
  if (!digests_) return std::nullopt;
  std::lock_guard lock(digests_->mu);
  if (!digests_->mismatch) return std::nullopt;
  return std::string(kE01IntegrityWarning) + ": the whole disk reads as " + mismatch_ +
         "; the segment set is damaged or mixes acquisitions";
}

Result<size_t> E01Source::read_media(uint64_t offset, std::span<uint8_t> buf, std::vector<Piece>* pieces) const {
  if (offset >= len_) return size_t{0};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len_ - offset, buf.size()));
  auto got = ahead_ ? read_chunks(offset, buf.first(n), pieces) : reader_->read(offset, buf.first(n));
  if (got) return *got;
  if (pieces) pieces->clear();
  const E01ReaderError first_error = got.error();

  const uint64_t chunk = reader_->chunk_size();
  const uint64_t count = reader_->chunk_count();
  const uint64_t e = count == 0 ? 0 : (count - 1) * chunk;
  const bool reaches_last = offset + n > e;
  const bool last_partial = len_ >= e && len_ - e < chunk;
  if (!reaches_last || !last_partial) return fail(map_e01_error(first_error));

  size_t g = 0;
  if (offset < e) {
    g = static_cast<size_t>(e - offset);
    auto before = reader_->read(offset, buf.first(g));
    if (!before) return fail(map_e01_error(before.error()));
    if (*before < g) return *before;
  }
  if (count == 0 || !read_last_chunk_direct(offset + g, buf.subspan(g, n - g))) {
    return fail(map_e01_error(first_error));
  }
  return n;
}

std::expected<size_t, E01ReaderError> E01Source::read_chunks(uint64_t offset, std::span<uint8_t> buf,
                                                             std::vector<Piece>* pieces) const {
  Ahead& a = *ahead_;
  if (pieces) pieces->clear();
  const uint64_t n = buf.size();
  if (a.decode.note_read(offset, n)) schedule_ahead(offset);
  const uint64_t chunk = reader_->chunk_size();
  // Runs of chunks that were not decoded ahead go to the reader, a run at a time.
  uint64_t run_from = 0, run_len = 0;
  auto flush = [&]() -> std::expected<size_t, E01ReaderError> {
    if (run_len == 0) return size_t{0};
    auto got = reader_->read(offset + run_from, buf.subspan(static_cast<size_t>(run_from), static_cast<size_t>(run_len)));
    run_len = 0;
    return got;
  };
  const uint64_t group = chunk * a.group_chunks;
  uint64_t done = 0;
  while (done < n) {
    const uint64_t pos = offset + done;
    const uint64_t key = pos / group;
    const uint64_t within = pos % group;
    DecodeAhead::Bytes bytes;
    {
      std::lock_guard lock(a.mu);
      if (a.last_key == key) bytes = a.last_bytes;
    }
    if (!bytes) {
      bytes = a.decode.take(key, key);
      if (bytes) {
        std::lock_guard lock(a.mu);
        a.last_key = key;
        a.last_bytes = bytes;
      }
    }
    uint64_t piece = 0;
    if (bytes && within < bytes->size()) {
      piece = std::min(n - done, bytes->size() - within);
      const uint64_t before = run_from;
      const uint64_t asked = run_len;
      auto got = flush();
      if (!got) return got;
      if (*got < asked) return static_cast<size_t>(before + *got);
      std::copy_n(bytes->data() + within, piece, buf.data() + done);
      if (pieces) {
        pieces->push_back(
            {done, bytes, std::span<const uint8_t>(*bytes).subspan(static_cast<size_t>(within), static_cast<size_t>(piece))});
      }
    } else {
      // Not decoded ahead: to the reader, a chunk at a time up to the run's end.
      piece = std::min(n - done, chunk - pos % chunk);
      if (run_len == 0) run_from = done;
      run_len += piece;
    }
    done += piece;
  }
  const uint64_t before = run_from;
  const uint64_t asked = run_len;
  auto got = flush();
  if (!got) return got;
  if (asked != 0 && *got < asked) return static_cast<size_t>(before + *got);
  return static_cast<size_t>(n);
}

void E01Source::schedule_ahead(uint64_t offset) const {
  Ahead& a = *ahead_;
  const uint64_t chunk = reader_->chunk_size();
  // The last chunk, which may be partial, is always left to the reader.
  const uint64_t last = reader_->chunk_count() - 1;
  const uint64_t k = a.group_chunks;
  const uint64_t first = offset / (chunk * k);
  // Groups hold the chunks before the last one: the group that reaches it stops short of it.
  const uint64_t end = std::min((last + k - 1) / k, first + a.decode.window_units());
  std::lock_guard lock(a.mu);
  if (a.unusable) return;
  if (!a.mapped) {
    a.mapped = true;
    uint64_t at = 0;
    for (const auto& path : a.segments) {
      a.first_chunk.push_back(at);
      auto file = open_component_file(path);
      auto scan = file ? scan_e01_segment(**file, at, UINT64_MAX) : Result<E01SegmentScan>(fail(file.error()));
      if (!scan) {
        a.unusable = true;
        return;
      }
      at += scan->chunks;
    }
    a.first_chunk.push_back(at);
  }
  uint64_t key = a.decode.begin_schedule(first);
  std::vector<StoredChunk> chunks;
  while (key < end) {
    chunks.clear();
    const uint64_t group_end = std::min(last, (key + 1) * k);
    for (uint64_t c = key * k; c < group_end; ++c) {
      const auto it = std::upper_bound(a.first_chunk.begin(), a.first_chunk.end(), c);
      if (it == a.first_chunk.begin() || it == a.first_chunk.end()) break;
      const size_t segment = static_cast<size_t>(std::distance(a.first_chunk.begin(), it) - 1);
      if (a.loaded != segment) {
        if (a.failed == segment) break;
        a.loaded = SIZE_MAX;
        a.table.clear();
        a.file.reset();
        auto file = open_component_file(a.segments[segment]);
        auto table = file ? e01_segment_chunk_locations(**file, kE01MaxAheadSegmentChunks)
                          : Result<std::vector<E01ChunkLocation>>(fail(file.error()));
        if (!table || table->size() != a.first_chunk[segment + 1] - a.first_chunk[segment]) {
          a.failed = segment;
          break;
        }
        a.table = std::move(*table);
        a.file = std::shared_ptr<const BlockSource>(std::move(*file));
        a.loaded = segment;
      }
      chunks.push_back({a.file, a.table[static_cast<size_t>(c - a.first_chunk[segment])]});
    }
    // A group some of whose chunks cannot be located is left to the reader, and so is the rest.
    if (chunks.size() != group_end - key * k) break;
    auto decode = [chunks, chunk, buffers = a.buffers] { return decode_chunk_group(chunks, chunk, *buffers); };
    if (!a.decode.submit(key, key, std::move(decode))) break;
    ++key;
  }
  a.decode.end_schedule(key);
}

// Reads out.size() bytes at media offset `at` (inside the last chunk) from the segment file.
bool E01Source::read_last_chunk_direct(uint64_t at, std::span<uint8_t> out) const {
  const uint64_t count = reader_->chunk_count();
  const uint64_t e = (count - 1) * reader_->chunk_size();
  auto loc = reader_->chunk_location(count - 1);
  if (!loc || loc->compressed) return false;
  const uint64_t from = at - e;
  const uint64_t to = from + out.size();
  if (to > std::min(loc->stored_size, len_ - e)) return false;
  if (loc->segment_index >= 65'535) return false;
  auto file_path = find_e01_segment_file(path_, loc->segment_index + 1);
  if (!file_path) return false;
  auto file = open_component_file(*file_path);
  if (!file) return false;
  if (loc->offset > std::numeric_limits<uint64_t>::max() - from) return false;
  return read_exact_at(**file, loc->offset + from, out).has_value();
}

namespace {

// Calls visit(path, segment number, is a regular file) for each file of path's folder with
// path's stem and a version 1 segment header; false when the folder cannot be listed.
template <typename Visit>
bool for_each_segment_file(const std::string& path, Visit visit) {
  namespace fs = std::filesystem;
  const fs::path given(path);
  const std::string stem = stem_of(given);
  fs::path folder = given.parent_path();
  if (folder.empty()) folder = ".";
  const auto items = platform::list_folder(folder.string());
  if (!items) return false;
  for (const platform::FolderItem& item : *items) {
    const fs::path entry = folder / item.name;
    if (stem_of(entry.filename()) != stem) continue;
    // A regular file, through a link too.
    const auto info = platform::path_info(entry.string());
    const bool regular = info && info->is_regular();
    auto file = open_component_file(entry.string());
    if (!file) continue;
    std::array<uint8_t, kSegmentHeaderSize> header{};
    if (!read_exact_at(**file, 0, header)) continue;
    if (!std::equal(kEvf1Signature.begin(), kEvf1Signature.end(), header.begin())) continue;
    if (!visit(entry.string(), uint32_t{header[9]} | (uint32_t{header[10]} << 8), regular)) break;
  }
  return true;
}

}  // namespace

std::optional<std::string> find_e01_segment_file(const std::string& path, uint32_t segment_number) {
  std::optional<std::string> found;
  for_each_segment_file(path, [&](const std::string& file, uint32_t number, bool) {
    if (number == segment_number) found = file;
    return !found;
  });
  return found;
}

std::string e01_segment_name(const std::string& first, uint32_t n) {
  namespace fs = std::filesystem;
  fs::path p(first);
  const std::string ext = p.extension().string();
  const bool lower = ext.size() >= 2 && std::islower(static_cast<unsigned char>(ext[1]));
  const char base = lower ? 'e' : 'E';
  std::string tail;
  if (n < 100) {
    tail = {base, static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
  } else {
    // After 99 come letters: EAA .. EZZ, then FAA and so on.
    const uint32_t k = n - 100;
    const uint32_t first_letter = static_cast<uint32_t>(base);
    const uint32_t a = lower ? 'a' : 'A';
    tail = {static_cast<char>(first_letter + k / 676), static_cast<char>(a + (k / 26) % 26),
            static_cast<char>(a + k % 26)};
  }
  p.replace_extension("." + tail);
  return p.string();
}

Result<E01SegmentSet> find_e01_segment_set(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string stem = stem_of(fs::path(path));
  std::map<uint32_t, std::string> by_number;
  std::optional<DomainError> duplicate;
  const bool listed = for_each_segment_file(path, [&](const std::string& file, uint32_t number, bool regular) {
    // Folders, FIFOs and devices are never segments.
    if (!regular || number == 0 || number > kMaxSegments) return true;
    auto [slot, fresh] = by_number.emplace(number, file);
    if (fresh) return true;
    const std::string a = std::min(slot->second, file);
    const std::string b = std::max(slot->second, file);
    duplicate = invalid("segment files " + fs::path(a).filename().string() + " and " + fs::path(b).filename().string() +
                        " both claim to be segment " + std::to_string(number) +
                        "; remove the copy that does not belong")
                    .error();
    return false;
  });
  if (!listed) return invalid("segment folder cannot be listed");
  if (duplicate) return fail(std::move(*duplicate));
  E01SegmentSet set;
  auto first = by_number.find(1);
  if (first == by_number.end()) return invalid("the first segment file of the set (" + stem + ".E01) is missing");
  std::vector<uint8_t> description;
  uint32_t expected = 1;
  for (const auto& [number, file_path] : by_number) {
    if (number != expected) break;
    VL_TRY(auto file, open_component_file(file_path));
    auto scan = scan_e01_segment(*file, 0, UINT64_MAX);
    const std::string name = fs::path(file_path).filename().string();
    if (!scan) {
      // A damaged segment is left to the reader, which knows best what it can still use;
      // the segments after it are passed on unchecked.
      set.damaged = name + ": " + scan.error().message.substr(scan.error().message.starts_with("e01: ") ? 5 : 0);
      for (auto rest = by_number.find(number); rest != by_number.end() && rest->first == expected; ++rest, ++expected) {
        set.paths.push_back(rest->second);
      }
      return set;
    }
    if (number == 1) {
      description = scan->media_description;
    } else if (!description.empty() && !scan->media_description.empty() && scan->media_description != description) {
      return invalid("segment " + name + " belongs to another acquisition than " +
                     fs::path(first->second).filename().string() + "; put the set's own segment in its place");
    }
    set.paths.push_back(file_path);
    set.chunks_present += scan->chunks;
    ++expected;
    if (!scan->continues) return set;
  }
  set.missing = fs::path(e01_segment_name(first->second, expected)).filename().string();
  return set;
}

namespace {

// The end of the section that holds file offset `at`: where the last chunk of a table ends.
uint64_t end_of_section_holding(const std::vector<Section>& sections, uint64_t at, uint64_t file_len) {
  for (const auto& s : sections) {
    if (at >= s.offset + kSectionDescriptorSize && s.size <= file_len && at - s.offset < s.size) return s.offset + s.size;
  }
  return 0;
}

// scan_e01_segment, and with `all` every chunk's location (at most max_all of them).
[[nodiscard]]
Result<E01SegmentScan> scan_segment(const BlockSource& segment, uint64_t first_chunk, uint64_t wanted,
                                    std::vector<E01ChunkLocation>* all, size_t max_all) {
  const uint64_t file_len = segment.len();
  std::array<uint8_t, kSegmentHeaderSize> header{};
  if (auto r = read_exact_at(segment, 0, header); !r) return invalid("segment header unreadable");
  if (!std::equal(kEvf1Signature.begin(), kEvf1Signature.end(), header.begin())) {
    return invalid("segment signature missing");
  }
  E01SegmentScan scan;
  scan.segment_number = static_cast<uint16_t>(header[9] | (header[10] << 8));

  // The section chain: each descriptor names the next; "done" and "next" end it.
  std::vector<Section> sections;
  uint64_t at = kSegmentHeaderSize;
  for (;;) {
    if (sections.size() >= kE01MaxSections) return invalid("too many sections");
    std::array<uint8_t, kSectionDescriptorSize> d{};
    if (at > file_len || file_len - at < d.size()) return invalid("section descriptor past end of segment");
    VL_TRY_STATUS(read_exact_at(segment, at, d));
    if (le32(d.data() + 72) != adler(std::span(d).first(72))) return invalid("section descriptor checksum mismatch");
    Section s;
    s.type.assign(reinterpret_cast<const char*>(d.data()), strnlen(reinterpret_cast<const char*>(d.data()), 16));
    s.offset = at;
    s.size = le64(d.data() + 24);
    const uint64_t next = le64(d.data() + 16);
    sections.push_back(s);
    if ((s.type == "volume" || s.type == "disk" || s.type == "data") && scan.media_description.empty() &&
        s.size > kSectionDescriptorSize && s.size - kSectionDescriptorSize <= kMaxMediaDescription &&
        at + s.size <= file_len) {
      scan.media_description.resize(s.size - kSectionDescriptorSize);
      VL_TRY_STATUS(read_exact_at(segment, at + kSectionDescriptorSize, scan.media_description));
    }
    if (s.type == "done" || s.type == "next" || next == at) {
      scan.continues = s.type == "next";
      break;
    }
    if (next < at + kSectionDescriptorSize) return invalid("section chain goes backwards");
    at = next;
  }

  const bool has_table = std::any_of(sections.begin(), sections.end(), [](const Section& s) { return s.type == "table"; });
  const char* table_type = has_table ? "table" : "table2";
  uint64_t index = first_chunk;
  for (const auto& t : sections) {
    if (t.type != table_type) continue;
    const uint64_t data = t.offset + kSectionDescriptorSize;
    std::array<uint8_t, kTableHeaderSize> th{};
    if (data > file_len || file_len - data < th.size()) return invalid("table header past end of segment");
    VL_TRY_STATUS(read_exact_at(segment, data, th));
    if (le32(th.data() + 20) != adler(std::span(th).first(20))) return invalid("table header checksum mismatch");
    const uint32_t count = le32(th.data());
    const uint64_t base = le64(th.data() + 8);
    if (count > kE01MaxTableEntries) return invalid("table has too many entries");
    const uint64_t entries_at = data + kTableHeaderSize;
    if (entries_at > file_len || file_len - entries_at < uint64_t{4} * count) {
      return invalid("table entries past end of segment");
    }
    if (all != nullptr && count > 0) {
      if (count > max_all - all->size()) return invalid("segment has too many chunks to decode ahead");
      std::vector<uint8_t> raw(uint64_t{4} * count);
      VL_TRY_STATUS(read_exact_at(segment, entries_at, raw));
      if (base > std::numeric_limits<uint64_t>::max() - 0x7FFFFFFFu) return invalid("table base offset out of range");
      for (uint32_t e = 0; e < count; ++e) {
        const uint32_t entry = le32(raw.data() + 4 * e);
        E01ChunkLocation loc;
        loc.compressed = (entry & 0x80000000u) != 0;
        loc.offset = base + (entry & 0x7FFFFFFFu);
        const uint64_t end = e + 1 < count ? base + (le32(raw.data() + 4 * (e + 1)) & 0x7FFFFFFFu)
                                           : end_of_section_holding(sections, loc.offset, file_len);
        if (end <= loc.offset || end > file_len) return invalid("chunk outside its segment");
        loc.stored_size = end - loc.offset;
        all->push_back(loc);
      }
    }
    if (wanted >= index && wanted - index < count) {
      const uint64_t e = wanted - index;
      std::array<uint8_t, 8> raw{};
      const size_t take = e + 1 < count ? 8 : 4;
      VL_TRY_STATUS(read_exact_at(segment, entries_at + 4 * e, std::span(raw).first(take)));
      const uint32_t entry = le32(raw.data());
      E01ChunkLocation loc;
      loc.compressed = (entry & 0x80000000u) != 0;
      if (base > std::numeric_limits<uint64_t>::max() - 0x7FFFFFFFu) return invalid("table base offset out of range");
      loc.offset = base + (entry & 0x7FFFFFFFu);
      uint64_t end = 0;
      if (take == 8) {
        end = base + (le32(raw.data() + 4) & 0x7FFFFFFFu);
      } else {
        // The last chunk of a table runs to the end of the section that holds it.
        end = end_of_section_holding(sections, loc.offset, file_len);
      }
      if (end <= loc.offset || end > file_len) return invalid("chunk outside its segment");
      loc.stored_size = end - loc.offset;
      scan.found = loc;
    }
    index += count;
  }
  scan.chunks = index - first_chunk;
  return scan;
}

}  // namespace

Result<E01SegmentScan> scan_e01_segment(const BlockSource& segment, uint64_t first_chunk, uint64_t wanted) {
  return scan_segment(segment, first_chunk, wanted, nullptr, 0);
}

Result<std::vector<E01ChunkLocation>> e01_segment_chunk_locations(const BlockSource& segment, size_t max_chunks) {
  std::vector<E01ChunkLocation> all;
  VL_TRY_STATUS(scan_segment(segment, 0, UINT64_MAX, &all, max_chunks));
  return all;
}

}  // namespace vl::storage
