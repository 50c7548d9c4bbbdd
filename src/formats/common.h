// The small helpers that the validators, the container readers and the parsers share: the
// byte view, the input limits, and the structure check's report.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"
#include "domain/file_kind.h"
#include "domain/records.h"
#include "domain/validation.h"

namespace vl::formats {

// The largest input that is read, validated or repaired (512 MiB).
inline constexpr uint64_t kMaxRepairInputBytes = 536'870'912;
// The largest recording that the media engines which stream (they keep tables and a window,
// never the file) read, check and repair (64 GiB).
inline constexpr uint64_t kMaxStreamedMediaBytes = uint64_t{64} << 30;
// The largest width x height that any image decode or scan walk here accepts.
inline constexpr uint64_t kMaxDecodedPixels = 100'000'000;

using Bytes = std::span<const uint8_t>;

// LimitExceeded "input larger than {kMaxRepairInputBytes} bytes" for a larger input: the one
// size check of the readers, validators and repair engines.
[[nodiscard]] Status check_input_size(Bytes bytes);

// What a structure check found: the checks made ("zip-cd+inflate+crc32"), the findings in
// order, and the verdict (the engine's record, shared by every checker).
using ValidationReport = vl::ValidationReport;

ValidationReport new_validation_report(IntegrityStatus status, std::string_view method,
                                       std::vector<std::string> issues);
ValidationReport push_validation_issue(ValidationReport report, std::string issue);
// {method, [issue], Unknown}: early exits such as "cancelled".
ValidationReport report_with_issue(std::string_view method, std::string_view issue);
// {method, [issue], Invalid}.
ValidationReport invalid_report(std::string_view method, std::string_view issue);
// {"salvage", ["structure_validator_not_available"], Unknown}.
ValidationReport salvage_only_report();

// The first offset at or after start where needle occurs in full.
std::optional<size_t> find_bytes(Bytes haystack, Bytes needle, size_t start);
inline std::optional<size_t> find_bytes(Bytes haystack, std::string_view needle, size_t start) {
  return find_bytes(haystack, Bytes(reinterpret_cast<const uint8_t*>(needle.data()), needle.size()), start);
}

inline Bytes as_bytes(std::string_view text) {
  return Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
inline std::string_view as_text(Bytes bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace vl::formats
