// Firmware advisor: matches each disk's model and firmware revision against the built-in
// advisories, says whether the revision is affected, known good or not listed, and names the
// maker's official utility. An offline lookup: the absence of an advisory never means the
// firmware is up to date, and every report says so.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/firmware_catalogue.h"
#include "diagnostics/firmware_query.h"
#include "domain/error.h"
#include "domain/json/writer.h"

namespace vl::diagnostics {

enum class AdvisoryStatus : uint8_t { Affected, KnownGood, RevisionUnlisted };
// "affected", "known_good", "revision_unlisted"
std::string_view advisory_status_name(AdvisoryStatus status);

struct AdvisoryMatch {
  std::string advisory_id;
  AdvisoryStatus status = AdvisoryStatus::RevisionUnlisted;
  AdvisorySeverity severity = AdvisorySeverity::Medium;
  std::string vendor;
  std::string current_revision;
  std::optional<std::string> fixed_revision;
  std::string summary_en;
  std::string summary_ko;
  std::vector<std::string> sources;
  std::optional<std::string> vendor_tool;
  std::string checked_at;
};

inline constexpr std::string_view kFirmwareDisclaimerKey = "firmware.advisory.absence_is_not_up_to_date";

struct FirmwareReport {
  FirmwareDeviceInfo info;
  std::vector<AdvisoryMatch> advisories;
  std::optional<VendorTool> vendor_tool;
  std::string disclaimer_key = std::string(kFirmwareDisclaimerKey);
  std::optional<std::string> advisory_db_error;
};

bool match_pattern_parts(std::string_view model, const std::vector<std::string>& parts, bool anchored);
bool match_model_pattern(std::string_view pattern, std::string_view normalized_model);
bool matches_patterns(const std::vector<std::string>& includes, const std::vector<std::string>& excludes,
                      std::string_view model);
std::optional<AdvisoryMatch> apply_advisory(const Advisory& advisory, std::string_view model, std::string_view revision);
std::vector<AdvisoryMatch> match_advisories(const std::vector<Advisory>& advisories, std::string_view model,
                                            std::string_view revision);

// With the catalogues given (tests), or the built-in ones.
FirmwareReport advise_firmware(const FirmwareDeviceInfo& device, const AdvisoriesResult& advisories,
                               const ToolsResult& tools);
FirmwareReport advise_firmware(const FirmwareDeviceInfo& device);

// The back end of firmware_reports: one report per disk of the machine.
[[nodiscard]] Result<std::vector<FirmwareReport>> query_storage_firmware();

void write_firmware_reports(json::Writer& w, const std::vector<FirmwareReport>& reports);

}  // namespace vl::diagnostics
