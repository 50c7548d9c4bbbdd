// The canonical JSON form "vlt-json-c14n-v1", the report digest taken over it, and the file
// digest of the evidence report.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vl::reporting {

inline constexpr std::string_view kCanonicalization = "vlt-json-c14n-v1";
inline constexpr std::string_view kDigestAlgorithm = "sha256";
inline constexpr std::string_view kReportDigestKey = "report_digest";
inline constexpr size_t kFileDigestBuffer = 1 << 20;

// No whitespace; object members in ascending unsigned byte order of their keys; integers
// in plain decimal; floats in their shortest form (null when not finite); strings with only
// ", \, and the characters below U+0020 escaped.
std::string canonical_json(const nlohmann::json& value);

// Keys of an object in ascending unsigned byte order (a prefix first).
std::vector<std::string> sort_canonical_keys(const nlohmann::json& object);

// SHA-256 of the canonical form of the value without its top-level "report_digest".
std::string compute_report_digest(const nlohmann::json& report);

// {"algorithm": "sha256", "canonicalization": "vlt-json-c14n-v1", "value": digest}
nlohmann::json report_digest_record(std::string_view digest);

std::string hex_lower(std::span<const uint8_t> bytes);

// The digest of a file's whole content, read in 1 MiB pieces.
[[nodiscard]] std::expected<std::string, std::error_code> sha256_file(const std::string& path);
// The same for an open file, from its position to its end.
[[nodiscard]] std::expected<std::string, std::error_code> sha256_open_file(int fd);
// The same through the caller's buffer (any size above zero), for callers that hash many files.
[[nodiscard]] std::expected<std::string, std::error_code> sha256_open_file(int fd, std::span<uint8_t> buffer);

// Replaces, in place, every key and string that is not valid UTF-8 by its lossy form, so that
// the text the writer produces and the canonical form hold the same characters.
void make_valid_utf8(nlohmann::json& value);

}  // namespace vl::reporting
