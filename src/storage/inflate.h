// The one home of DEFLATE decoding: a stream that every decoder of the tree steps through
// (image formats, file-system compression, carving, repair), and the tolerant decoder that
// hands back everything a damaged, cut or over-long stream decodes to, within the caller's
// output limit, failing only when cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/error.h"
#include "storage/crc32.h"

namespace vl::storage {

// One step of a decoder: what the decompressor said, and how much input it took and output it
// gave.
enum class InflateStatus {
  Progress,         // more may follow
  StreamEnd,        // the end of the stream was reached (and, for zlib, a good Adler-32)
  Stalled,          // nothing could be done with the input and room given
  NeedsDictionary,  // a zlib stream that asks for a preset dictionary
  Failed,           // damaged data, or the decompressor broke down
};
struct InflateStep {
  InflateStatus status = InflateStatus::Failed;
  size_t used = 0;
  size_t written = 0;
};

// A DEFLATE stream (raw, or inside the zlib wrapper when `zlib`) decoded step by step.
class InflateStream {
 public:
  explicit InflateStream(bool zlib);
  ~InflateStream();
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  // false: the decompressor could not be set up (out of memory); every step then fails.
  bool ready() const;
  // Starts a new stream of the same kind, keeping the decompressor's memory: cheaper than a new
  // InflateStream for many short streams. false when the stream is not ready.
  bool reset();
  // Decodes from input into output. With `finish`, the caller has handed over all the input
  // there is and wants as much output as fits at once.
  InflateStep step(std::span<const uint8_t> input, std::span<uint8_t> output, bool finish = false);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct InflateOutcome {
  std::vector<uint8_t> data;        // kept output (empty unless kept); never longer than the limit
  std::optional<std::string> error; // the decompressor reported a failure
  uint64_t consumed = 0;            // compressed bytes consumed over all pieces
  uint64_t produced = 0;            // min(output, limit), or limit + 1 when more would follow
  uint32_t crc32 = 0;               // CRC-32 of the counted output of a raw stream; 0 for zlib
  bool finished = false;            // end of stream reached (and, for zlib, a good Adler-32)
  bool limit_hit = false;           // more than limit bytes would follow; decoding stopped
};

// zlib copies the last 32 KiB of every call's output into its window: a scratch much larger
// than the window keeps that copy small next to the output itself.
inline constexpr size_t kInflateScratchBytes = 262'144;
// The cancel flag is read before every 64th decompression call of a 32 KiB output window (the
// unit the calls are counted in): a stream that needs fewer calls always runs to its end. One
// call into the larger scratch stands for as many window calls as its output fills, and is cut
// short so that it never passes a call at which the flag is due.
inline constexpr uint64_t kInflateCancelPeriod = 64;
inline constexpr size_t kInflateCallWindow = 32'768;

// Decodes the pieces, read in order as one stream: raw DEFLATE, or a zlib stream when `zlib`.
[[nodiscard]]
Result<InflateOutcome> inflate_tolerant(std::span<const std::span<const uint8_t>> pieces, bool zlib, uint64_t limit,
                                        bool keep, const CancelFlag& cancel);
// What a decode of a long stream held in one piece has gone past, handed to `passed` in
// order at least kInflatePassedBytes at a time as the decode goes (the input a call ends in
// is not: the caller holds all of it), for a holder that need not keep what is read.
using InflatePassed = std::function<void(std::span<const uint8_t> input)>;
inline constexpr size_t kInflatePassedBytes = 4'194'304;

// A stream held in one piece. `expected_size`, when known, is room reserved at once for the
// kept output (never more than the limit); a stream that decodes to far less gives the rest back.
[[nodiscard]]
Result<InflateOutcome> inflate_tolerant(std::span<const uint8_t> input, bool zlib, uint64_t limit, bool keep,
                                        const CancelFlag& cancel, uint64_t expected_size = 0,
                                        const InflatePassed* passed = nullptr);

// The same decode, keeping nothing, with each run of the counted output handed to `sink` as
// it is made (in order, each run at most kInflateScratchBytes, valid only during the call):
// for a reader that needs every byte of a long stream but not all of them at once. The
// outcome is remembered by an active memo like any decode that keeps nothing.
using InflateSink = std::function<void(std::span<const uint8_t> run)>;
[[nodiscard]]
Result<InflateOutcome> inflate_tolerant_into(std::span<const uint8_t> input, bool zlib, uint64_t limit,
                                             const InflateSink& sink, const CancelFlag& cancel,
                                             const InflatePassed* passed = nullptr);

// Inputs smaller than this are decoded again rather than looked up in a memo.
inline constexpr size_t kInflateMemoMinBytes = 65'536;
// The most outcomes one memo holds, and the most inputs of one length and look it compares.
inline constexpr size_t kInflateMemoMaxEntries = 262'144;
inline constexpr size_t kInflateMemoMaxSameKey = 4;

// While one lives, on its thread, the outcome of each decode of a span of `source` that keeps
// no output is remembered, and a later decode of the same bytes (that span, or a copy of its
// bytes anywhere) with the same settings returns it without decoding again: a repair whose
// steps each check the same entries, in the input and then in the copy it wrote, decodes
// each once. The caller keeps `source` alive and unchanged while the scope lives.
class InflateMemoScope {
 public:
  explicit InflateMemoScope(std::span<const uint8_t> source);
  ~InflateMemoScope();
  InflateMemoScope(const InflateMemoScope&) = delete;
  InflateMemoScope& operator=(const InflateMemoScope&) = delete;

  struct Memo;

  // A slot for something the code reading the active scope's source works out once and uses
  // again in a later step of the same scope (a PDF file's object scan or an MP3 file's frame
  // walk, made for its inspection and read again by its repair); `tag` tells the kinds of kept
  // things apart. Null when no
  // scope is active on this thread or `source` is not exactly its source. A slot stays where
  // it is while its scope lives; what it holds is released with the scope.
  static std::shared_ptr<void>* slot(std::span<const uint8_t> source, const void* tag);

 private:
  std::unique_ptr<Memo> memo_;
  Memo* previous_ = nullptr;
};

}  // namespace vl::storage
