// Stream decoding (Flate with or without PNG predictors, bounded in output) and the reading
// of every object stream of a file: which objects each holds, which is the catalog, and what
// is wrong with each stream.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"
#include "formats/pdf/objects.h"

namespace vl::formats::pdf {

inline constexpr uint64_t kMaxObjstmEntries = 1'000'000;
inline constexpr uint64_t kObjstmInflateBudget = 1'073'741'824;
inline constexpr uint64_t kMaxPredictorRow = 1'048'576;
inline constexpr uint64_t kStreamOutputFloor = 1'048'576;
inline constexpr uint64_t kStreamOutputCeiling = 67'108'864;

struct DecodedBytes {
  std::vector<uint8_t> bytes;
  bool complete = false;  // false when the compressed data ended or broke early
};
struct DecodeFailed {
  std::string text;
};
struct DecodeCancelled {
  DomainError error;
};
using DecodedStream = std::variant<DecodedBytes, DecodeFailed, DecodeCancelled>;

struct CompressedObject {
  uint64_t number = 0;
  uint64_t stream_number = 0;
  uint64_t stream_header_offset = 0;
  uint32_t index = 0;
  bool is_catalog = false;
  TreeFacts tree;  // its place in the page tree

  friend bool operator==(const CompressedObject&, const CompressedObject&) = default;
};

struct ObjectStreamInfo {
  uint64_t stream_number = 0;
  uint64_t header_offset = 0;
  uint64_t entries = 0;

  friend bool operator==(const ObjectStreamInfo&, const ObjectStreamInfo&) = default;
};

struct ObjectStreamScan {
  std::vector<CompressedObject> objects;
  std::vector<ObjectStreamInfo> streams;
  std::vector<std::string> issues;
};

// The output limit of one Flate decoding: min(max(200 x compressed, 1 MiB), 64 MiB).
uint64_t stream_output_cap(uint64_t compressed_length);

// Decodes one stream's raw data as its dictionary text says.
DecodedStream decode_stream_filters(Bytes dictionary, Bytes raw, const CancelFlag& cancel);

// Reads every object stream among the spans, in order. Fails only when cancelled.
[[nodiscard]]
Result<ObjectStreamScan> read_object_stream(Bytes data, const std::vector<PdfObjectSpan>& spans,
                                            const CancelFlag& cancel);

}  // namespace vl::formats::pdf
