// The built-in firmware catalogues: the makers' official storage utilities and the publicly
// documented firmware defects. Offline data, read strictly and validated row by row once per
// process; nothing is downloaded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/writer.h"

namespace vl::diagnostics {

struct VendorTool {
  std::string id;
  std::string vendor;
  std::string name;
  std::string official_url;
  bool updates_firmware = false;
  std::vector<std::string> model_patterns;
  std::vector<std::string> registry_display_names;
  std::vector<std::string> exe_names;
  std::vector<std::string> install_hints;
  std::string checked_at;
};

enum class AdvisorySeverity : uint8_t { Medium, High, Critical };
// "medium", "high", "critical"
std::string_view advisory_severity_name(AdvisorySeverity severity);

struct Advisory {
  std::string id;
  std::string vendor;
  std::vector<std::string> model_patterns;
  std::vector<std::string> exclude_patterns;
  std::vector<std::string> affected_revisions;
  std::vector<std::string> unaffected_revisions;
  std::optional<std::string> fixed_revision;
  AdvisorySeverity severity = AdvisorySeverity::Medium;
  std::string summary_en;
  std::string summary_ko;
  std::vector<std::string> sources;
  std::string source_kind;
  std::optional<std::string> vendor_tool;
  std::string checked_at;
};

struct ModelPattern {
  bool anchored = false;
  std::vector<std::string> parts;
};

inline constexpr size_t kMaxNormalizedModel = 256;
inline constexpr size_t kMaxNormalizedRevision = 64;

// ASCII letters (upper-cased) and digits only, at most 256 of them.
std::string normalize_model(std::string_view text);
// Trimmed, ASCII letters upper-cased, at most 64 characters.
std::string normalize_revision(std::string_view text);
// A leading caret anchors; '*' separates parts; each part normalised; empty parts dropped.
ModelPattern parse_model_pattern(std::string_view text);
bool is_plain_https_url(std::string_view text);

using ToolsResult = std::expected<std::vector<VendorTool>, std::string>;
using AdvisoriesResult = std::expected<std::vector<Advisory>, std::string>;

[[nodiscard]] ToolsResult parse_tools_file(std::string_view document);
[[nodiscard]] AdvisoriesResult parse_advisory_file(std::string_view document);

// The built-in catalogues, parsed on first use; every call returns the same kept result.
const ToolsResult& load_tools_catalogue();
const AdvisoriesResult& load_advisory_catalogue();

// The built-in documents.
extern const std::string_view kVendorToolsJson;
extern const std::string_view kFirmwareAdvisoriesJson;

void write_vendor_tool(json::Writer& w, const VendorTool& tool);

}  // namespace vl::diagnostics
