/*
 * Decodes DEFLATE data through zlib and hands back what came out even when the stream is damaged
 * or cut short. The public decoders wrap their input as a list of pieces and run one shared loop,
 * which steps a fresh stream into a per-thread scratch buffer and then counts, checksums, keeps or
 * passes on the output. Damage is reported inside the outcome, while cancellation comes back as an
 * error. A per-thread pointer names the active memo, which lets large decodes that keep no output
 * be answered from an earlier result; scopes set and restore that pointer, so they must end in
 * reverse order of creation.
 */
#include "storage/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "domain/seeded_hash.h"
#include "platform/memory.h"

namespace vl::storage {
namespace {

// zlib counts in uInt; pieces larger than that are fed in slices.
constexpr size_t kMaxZlibInput = std::numeric_limits<uInt>::max();

// Grows the buffer by doubling, from at least 64 KiB, but does not reserve past the limit unless
// the bytes themselves need it. With 65,536 bytes held and full, 20,000 more and a limit of
// 100,000, doubling asks for 131,072 and the limit cuts that to 100,000.
void append_kept(std::vector<uint8_t>& data, const uint8_t* bytes, size_t count, uint64_t limit) {
  const size_t needed = data.size() + count;
  if (needed > data.capacity()) {
    const uint64_t grown = std::max<uint64_t>({2 * static_cast<uint64_t>(data.capacity()), needed, 65'536});
    data.reserve(static_cast<size_t>(std::max<uint64_t>(needed, std::min<uint64_t>(limit, grown))));
  }
  data.insert(data.end(), bytes, bytes + count);
}

}  // namespace

struct InflateStream::State {
  z_stream z{};
  bool ok = false;
};

InflateStream::InflateStream(bool zlib) : state_(std::make_unique<State>()) {
  // In zlib's convention 15 window bits expect the zlib header and trailer, and a negative count
  // means raw DEFLATE with neither. 15 is the largest window, so streams made with a smaller one
  // decode too.
  state_->ok = inflateInit2(&state_->z, zlib ? 15 : -15) == Z_OK;
}

InflateStream::~InflateStream() {
  // Only a stream whose setup succeeded has zlib memory to release.
  if (state_->ok) inflateEnd(&state_->z);
}

bool InflateStream::ready() const { return state_->ok; }

bool InflateStream::reset() { return state_->ok && inflateReset(&state_->z) == Z_OK; }

InflateStep InflateStream::step(std::span<const uint8_t> input, std::span<uint8_t> output, bool finish) {
  InflateStep out;
  if (!state_->ok) return out;
  z_stream& z = state_->z;
  // A longer span is cut here without an error: the caller sees it from the used and written
  // counts and steps again with the rest.
  const size_t in_n = std::min(input.size(), kMaxZlibInput);
  const size_t out_n = std::min(output.size(), kMaxZlibInput);
  // zlib never writes through next_in; the cast only satisfies its non-const API.
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(in_n);
  z.next_out = output.data();
  z.avail_out = static_cast<uInt>(out_n);
  const int rc = ::inflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
  out.used = in_n - z.avail_in;
  out.written = out_n - z.avail_out;
  switch (rc) {
    case Z_OK: out.status = InflateStatus::Progress; break;
    case Z_STREAM_END: out.status = InflateStatus::StreamEnd; break;
    // Not fatal in zlib: the stream can go on once it gets more input or room. With Z_FINISH it
    // may also come with bytes moved, so the counts tell whether anything happened.
    case Z_BUF_ERROR: out.status = InflateStatus::Stalled; break;
    case Z_NEED_DICT: out.status = InflateStatus::NeedsDictionary; break;
    default: out.status = InflateStatus::Failed; break;
  }
  return out;
}

// Outcomes are grouped by a cheap key and confirmed by comparing bytes. An entry points into the
// source by offset, so the source must outlive the memo unchanged.
struct InflateMemoScope::Memo {
  struct Entry {
    size_t offset = 0;  // of the input in the source
    size_t length = 0;
    uint64_t limit = 0;
    bool zlib = false;
    InflateOutcome outcome;  // without data
  };
  std::span<const uint8_t> source;
  std::unordered_map<uint64_t, std::vector<Entry>, SeededHash> entries;
  size_t count = 0;
  std::unordered_map<const void*, std::shared_ptr<void>> slots;  // its nodes stay where they are

  // Mixes the length, the settings and up to 16 bytes from each end, so the cost does not grow
  // with the input. Inputs that differ only in the middle share a key, which is why a match still
  // has to pass same().
  static uint64_t key_of(std::span<const uint8_t> input, bool zlib, uint64_t limit) {
    uint64_t k = input.size() * 0x9e3779b97f4a7c15ULL ^ limit ^ (zlib ? 0x5bd1e995ULL : 0);
    const size_t edge = std::min<size_t>(input.size(), 16);
    for (size_t i = 0; i < edge; ++i) {
      k = (k ^ input[i]) * 0x100000001b3ULL;
      k = (k ^ input[input.size() - 1 - i]) * 0x100000001b3ULL;
    }
    return k;
  }

  bool same(const Entry& e, std::span<const uint8_t> input, bool zlib, uint64_t limit) const {
    if (e.length != input.size() || e.limit != limit || e.zlib != zlib) return false;
    const uint8_t* held = source.data() + e.offset;
    // The same address and length need no comparison; a copy elsewhere is compared in full.
    return held == input.data() || std::memcmp(held, input.data(), input.size()) == 0;
  }

  const InflateOutcome* find(std::span<const uint8_t> input, bool zlib, uint64_t limit) const {
    const auto it = entries.find(key_of(input, zlib, limit));
    if (it == entries.end()) return nullptr;
    for (const Entry& e : it->second) {
      if (same(e, input, zlib, limit)) return &e.outcome;
    }
    return nullptr;
  }

  // Only bytes of the source are remembered: the memo holds where they lie, not the bytes.
  bool holds(std::span<const uint8_t> input) const {
    const auto at = reinterpret_cast<uintptr_t>(input.data());
    const auto begin = reinterpret_cast<uintptr_t>(source.data());
    // Subtracting instead of adding keeps the test from overflowing. In a source of 100 bytes, an
    // input at offset 90 is held if it has 10 bytes but not 11.
    return at >= begin && at - begin <= source.size() && source.size() - (at - begin) >= input.size();
  }

  void remember(std::span<const uint8_t> input, bool zlib, uint64_t limit, const InflateOutcome& outcome) {
    if (count >= kInflateMemoMaxEntries || !holds(input)) return;
    auto& bucket = entries[key_of(input, zlib, limit)];
    // Caps the full comparisons one lookup can cost; a further input with this key is simply
    // decoded each time.
    if (bucket.size() >= kInflateMemoMaxSameKey) return;
    bucket.push_back(Entry{static_cast<size_t>(reinterpret_cast<uintptr_t>(input.data()) -
                                               reinterpret_cast<uintptr_t>(source.data())),
                           input.size(), limit, zlib, outcome});
    ++count;
  }
};

namespace {
thread_local InflateMemoScope::Memo* active_memo = nullptr;
}  // namespace

InflateMemoScope::InflateMemoScope(std::span<const uint8_t> source)
    : memo_(std::make_unique<Memo>()), previous_(active_memo) {
  memo_->source = source;
  // The initializer list has already saved the outer scope's memo, so replacing the pointer here
  // loses nothing.
  active_memo = memo_.get();
}

InflateMemoScope::~InflateMemoScope() { active_memo = previous_; }

std::shared_ptr<void>* InflateMemoScope::slot(std::span<const uint8_t> source, const void* tag) {
  // The source is matched by address and size, not by content, so a copy of it gets no slot. The
  // first request for a tag creates an empty pointer for the caller to fill.
  Memo* memo = active_memo;
  if (!memo || memo->source.data() != source.data() || memo->source.size() != source.size()) return nullptr;
  return &memo->slots[tag];
}

namespace {

[[nodiscard]] Result<InflateOutcome> decode(std::span<const std::span<const uint8_t>> pieces, bool zlib, uint64_t limit, bool keep,
                              uint64_t expected_size, const CancelFlag& cancel, const InflateSink* sink = nullptr,
                              const InflatePassed* passed = nullptr) {
  InflateOutcome out;
  if (keep && expected_size > 0) {
    // The limit bounds the reservation, however large the expected size claims to be.
    out.data.reserve(static_cast<size_t>(std::min(expected_size, limit)));
    platform::advise_huge_pages(out.data.data(), out.data.capacity());
  }
  InflateStream stream(zlib);
  if (!stream.ready()) {
    out.error = "deflate decompression error";
    return out;
  }
  // One scratch per thread, reused: the decoder never calls itself.
  thread_local std::vector<uint8_t> scratch(kInflateScratchBytes);
  uint32_t crc = 0;
  uint64_t calls = 0;  // window calls made

  for (size_t piece = 0; piece < pieces.size(); ++piece) {
    const std::span<const uint8_t> input = pieces[piece];
    size_t pos = 0;
    size_t handed = 0;  // of this piece, to `passed`
    for (;;) {
      const uint64_t next = calls + 1;
      if (next % kInflateCancelPeriod == 0 && cancel.is_cancelled()) return std::unexpected(cancelled_error());
      // The window calls this one may stand for: up to the one before the next look.
      const uint64_t windows = kInflateCancelPeriod - next % kInflateCancelPeriod;
      // Stops the call just short of the next cancel check. With 59 calls counted, next is 60 and
      // 4 windows remain, so at most 131,072 bytes are decoded; that brings the count to 63, and
      // the flag is read before call 64.
      const size_t span = static_cast<size_t>(std::min<uint64_t>(scratch.size(), windows * kInflateCallWindow));
      const InflateStep step = stream.step(input.subspan(pos), std::span(scratch).first(span));
      const size_t used = step.used;
      const size_t written = step.written;
      // Rounds up, so 40,000 bytes count as 2 calls. A step without output still counts as 1,
      // which keeps the cancel check coming.
      calls += std::max<uint64_t>(1, (written + kInflateCallWindow - 1) / kInflateCallWindow);
      out.consumed += used;
      pos = std::min(input.size(), pos + used);
      if (passed && pos - handed >= kInflatePassedBytes) {
        (*passed)(input.subspan(handed, pos - handed));
        handed = pos;
      }

      if (written > 0) {
        const uint64_t room = out.produced >= limit ? 0 : limit - out.produced;
        const size_t counted = static_cast<size_t>(std::min<uint64_t>(written, room));
        // A zlib stream carries its own Adler-32, which the decompressor checks; only a raw
        // stream's caller (ZIP, gzip) has a CRC-32 to compare.
        if (!zlib) crc = crc32_of(std::span(scratch).first(counted), crc);
        if (keep && counted > 0) append_kept(out.data, scratch.data(), counted, limit);
        if (sink && counted > 0) (*sink)(std::span<const uint8_t>(scratch).first(counted));
        out.produced += counted;
        // Output that exactly fills the limit is no hit; it takes one more byte. With a limit of
        // 100, 90 produced and 20 written, 10 are counted and produced becomes 101.
        if (written > room) {
          out.limit_hit = true;
          out.produced = limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
          out.crc32 = crc;
          return out;
        }
      }

      // Tested after the output is counted, since the last step may carry bytes. Input behind the
      // end stays unread, and consumed shows where the stream stopped.
      if (step.status == InflateStatus::StreamEnd) {
        out.finished = true;
        out.crc32 = crc;
        return out;
      }
      if (step.status == InflateStatus::NeedsDictionary) {
        out.error = "deflate decompression error: requires a dictionary";
        break;
      }
      if (step.status == InflateStatus::Progress || step.status == InflateStatus::Stalled) {
        // Repeats even when the piece is used up, because the decompressor can still hold output
        // that did not fit the scratch.
        if (used > 0 || written > 0) continue;
        break;  // this piece gives nothing more: on to the next one
      }
      out.error = "deflate decompression error";
      break;
    }
    if (out.error) break;
  }
  // Reached after an error or when the pieces run out. A cut stream has finished false and no
  // error.
  out.crc32 = crc;
  return out;
}

// A reservation the stream fell far short of is given back.
void trim_kept(InflateOutcome& out) {
  // Some slack is tolerated to avoid a reallocation: 1,000,000 bytes kept may have up to 512,144
  // unused.
  if (out.data.capacity() - out.data.size() > out.data.size() / 4 + kInflateScratchBytes) out.data.shrink_to_fit();
}

}  // namespace

Result<InflateOutcome> inflate_tolerant(std::span<const std::span<const uint8_t>> pieces, bool zlib, uint64_t limit,
                                        bool keep, const CancelFlag& cancel) {
  return decode(pieces, zlib, limit, keep, 0, cancel);
}

Result<InflateOutcome> inflate_tolerant(std::span<const uint8_t> input, bool zlib, uint64_t limit, bool keep,
                                        const CancelFlag& cancel, uint64_t expected_size, const InflatePassed* passed) {
  const std::span<const uint8_t> one[1] = {input};
  // Entries carry no output, so a decode that must keep its data cannot use the memo.
  InflateMemoScope::Memo* memo = !keep && input.size() >= kInflateMemoMinBytes ? active_memo : nullptr;
  if (memo) {
    if (const InflateOutcome* known = memo->find(input, zlib, limit)) return *known;
  }
  auto out = decode(std::span<const std::span<const uint8_t>>(one), zlib, limit, keep, expected_size, cancel, nullptr, passed);
  if (out && expected_size > 0) trim_kept(*out);
  // A cancelled decode is not remembered, but an outcome that reports damage is.
  if (memo && out) memo->remember(input, zlib, limit, *out);
  return out;
}

Result<InflateOutcome> inflate_tolerant_into(std::span<const uint8_t> input, bool zlib, uint64_t limit,
                                             const InflateSink& sink, const CancelFlag& cancel, const InflatePassed* passed) {
  const std::span<const uint8_t> one[1] = {input};
  // Decodes even if the memo knows the outcome, because the sink needs the bytes themselves.
  auto out = decode(std::span<const std::span<const uint8_t>>(one), zlib, limit, false, 0, cancel, &sink, passed);
  // Looked up first so that a stream is remembered once; bytes the memo cannot hold (a copy's)
  // are not compared with the source's for nothing.
  InflateMemoScope::Memo* memo = input.size() >= kInflateMemoMinBytes ? active_memo : nullptr;
  if (memo && out && memo->holds(input) && !memo->find(input, zlib, limit)) memo->remember(input, zlib, limit, *out);
  return out;
}

}  // namespace vl::storage
