// The drive diagnostics of the disk area: health reports of every disk, the surface scan
// starter, the fake-capacity check, the firmware advisories and the drive advice. All of them
// only read; none writes to a disk.

#include <array>

#include "app/settings_commands.h"
#include "app/surface_job.h"
#include "diagnostics/firmware_advisor.h"
#include "diagnostics/health_eval.h"
#include "domain/json/report_json.h"
#include "ipc/commands/registry.h"
#include "ipc/commands/shared_requests.h"

namespace vl::ipc {

namespace {

// The request tables give these lists to the reader, and the parse functions of diagnostics turn
// the accepted text into a value. A media text added only here would be accepted and then silently
// become Unknown.
constexpr std::array<std::string_view, 4> kMediaTexts{"hdd", "ssd", "flash", "unknown"};
constexpr std::array<std::string_view, 4> kHealthTexts{"Ok", "Caution", "Danger", "Unknown"};
constexpr std::array<std::string_view, 4> kVerdictTexts{"no_evidence_of_fake", "suspicious", "likely_fake",
                                                        "inconclusive"};

// ---- Health -----------------------------------------------------------------------------------

[[nodiscard]] Result<std::string> disk_health(const app::AppPtr&) {
  // An error from the collection ends the command here, so the page gets either the whole list or
  // a failure; an empty collection gives an empty array.
  VL_TRY(auto reports, diagnostics::collect_disk_health());
  return written([&](json::Writer& w) {
    w.begin_array();
    for (const auto& r : reports) diagnostics::write_device_health_report(w, r);
    w.end_array();
  });
}

// The advanced SMART setting is read on every call, so a change applies without a restart.
[[nodiscard]] Result<std::string> disk_health_detailed(const app::AppPtr& app) {
  // One reading of the setting covers the whole collection, so a change made meanwhile cannot mix
  // two modes in one reply.
  const bool advanced = app::current_settings(*app).advancedSmart;
  VL_TRY(auto reports, diagnostics::collect_disk_health_detailed(advanced));
  return written([&](json::Writer& w) {
    w.begin_array();
    for (const auto& r : reports) diagnostics::write_detailed_health_report(w, r);
    w.end_array();
  });
}

// ---- Surface scan -----------------------------------------------------------------------------

struct SurfaceReq {
  std::string path;
  // Left out, this keeps the block size that app::SurfaceRequest starts with, whereas a missing
  // stride or maxSeconds is passed on as missing.
  std::optional<uint32_t> blockSize;
  std::optional<uint64_t> stride;
  std::optional<uint64_t> maxSeconds;
  std::optional<std::string> media;
};
// Each field ties a wire name to a struct member, so the body reads members by name and no index
// has to follow the order of this table.
constexpr auto kSurfaceRequest = request<SurfaceReq>(
    "SurfaceRequest", field<&SurfaceReq::path>("path"), field<&SurfaceReq::blockSize>("blockSize", Presence::Optional),
    field<&SurfaceReq::stride>("stride", Presence::Optional),
    field<&SurfaceReq::maxSeconds>("maxSeconds", Presence::Optional),
    field<&SurfaceReq::media>("media", Presence::Defaulted, kMediaTexts));

[[nodiscard]] Reply start_surface_scan(const app::AppPtr& app, const SurfaceReq& req) {
  app::SurfaceRequest request;
  request.path = req.path;
  if (req.blockSize) request.blockSize = *req.blockSize;
  request.stride = req.stride;
  request.maxSeconds = req.maxSeconds;
  // The reader has checked the text against the four kinds.
  request.media = diagnostics::parse_media_kind(req.media.value_or("unknown")).value_or(diagnostics::MediaKind::Unknown);
  auto id = app::start_surface_scan_job(app, request);
  if (!id) return rejected(id.error());
  return text_reply(*id);
}

// ---- Capacity ---------------------------------------------------------------------------------

[[nodiscard]] Result<std::string> check_capacity(const app::AppPtr& app, const PathReq& req, const CancelFlag& cancel) {
  VL_TRY(auto report, app::check_source_capacity(*app, req.path, cancel));
  return written([&](json::Writer& w) { diagnostics::write_capacity_report(w, report); });
}

// ---- Firmware ---------------------------------------------------------------------------------

[[nodiscard]] Result<std::string> firmware_reports(const app::AppPtr&) {
  VL_TRY(auto reports, diagnostics::query_storage_firmware());
  return written([&](json::Writer& w) { diagnostics::write_firmware_reports(w, reports); });
}

// ---- Advice -----------------------------------------------------------------------------------

// The advice request's members are snake_case, and so are those of its two nested records.
struct SurfaceSummaryReq {
  // No member is marked optional in kSurfaceSummary, so a surface record that is sent must hold
  // all five; leaving out the whole record is allowed.
  uint64_t unreadable_blocks = 0;
  bool abort_recommended = false;
  uint64_t slow_regions = 0;
  uint64_t ssd_slow_read_regions = 0;
  uint64_t very_slow_blocks = 0;
};
constexpr auto kSurfaceSummary = request<SurfaceSummaryReq>(
    "SurfaceSummary", field<&SurfaceSummaryReq::unreadable_blocks>("unreadable_blocks"),
    field<&SurfaceSummaryReq::abort_recommended>("abort_recommended"),
    field<&SurfaceSummaryReq::slow_regions>("slow_regions"),
    field<&SurfaceSummaryReq::ssd_slow_read_regions>("ssd_slow_read_regions"),
    field<&SurfaceSummaryReq::very_slow_blocks>("very_slow_blocks"));

struct CapacitySummaryReq {
  std::string verdict;
  std::optional<uint64_t> suspected_real_bytes;
};
// Presence is spelled out for verdict because the list of allowed texts is the argument after it.
// A missing suspected_real_bytes stays missing down to the advice.
constexpr auto kCapacitySummary = request<CapacitySummaryReq>(
    "CapacitySummary", field<&CapacitySummaryReq::verdict>("verdict", Presence::Required, kVerdictTexts),
    field<&CapacitySummaryReq::suspected_real_bytes>("suspected_real_bytes", Presence::Optional));

// Only media and recovery_pending must be sent. As the counters are optional, one that was not
// sent stays distinct from one sent as 0.
struct AdviceReq {
  std::optional<std::string> path;
  std::string media;
  std::optional<std::string> overall;
  bool recovery_pending = false;
  std::optional<bool> trim_supported;
  std::optional<bool> removable;
  std::optional<uint64_t> reallocated_sectors;
  std::optional<uint64_t> pending_sectors;
  std::optional<uint64_t> uncorrectable_errors;
  // Wider than the uint8_t it ends in, so a value such as 300 arrives intact and
  // maintenance_advice can name it when refusing it.
  std::optional<uint64_t> ssd_percent_used;
  std::optional<SurfaceSummaryReq> surface;
  std::optional<CapacitySummaryReq> capacity;
};
// The nested records are read through their own tables, which must be declared above this one
// because their addresses are template arguments here.
constexpr auto kAdviceRequest = request<AdviceReq>(
    "AdviceRequest", field<&AdviceReq::path>("path", Presence::Optional),
    field<&AdviceReq::media>("media", Presence::Required, kMediaTexts),
    field<&AdviceReq::overall>("overall", Presence::Optional, kHealthTexts),
    field<&AdviceReq::recovery_pending>("recovery_pending"),
    field<&AdviceReq::trim_supported>("trim_supported", Presence::Optional),
    field<&AdviceReq::removable>("removable", Presence::Optional),
    field<&AdviceReq::reallocated_sectors>("reallocated_sectors", Presence::Optional),
    field<&AdviceReq::pending_sectors>("pending_sectors", Presence::Optional),
    field<&AdviceReq::uncorrectable_errors>("uncorrectable_errors", Presence::Optional),
    field<&AdviceReq::ssd_percent_used>("ssd_percent_used", Presence::Optional),
    record_field<&AdviceReq::surface, &kSurfaceSummary>("surface", Presence::Optional),
    record_field<&AdviceReq::capacity, &kCapacitySummary>("capacity", Presence::Optional));

// The largest value the uint8_t in advice_request holds. It is not a limit of 100: 101 to 255 pass
// and 256 is refused.
constexpr uint64_t kMaxPercentUsed = 255;

// The command's name is part of the text, so renaming the command means changing it here as well
// as in advice_command.
std::string invalid_advice_args(std::string_view reason) {
  return "invalid args `req` for command `maintenance_advice`: " + std::string(reason);
}

// The request as read, in the diagnostics' own terms: every text was checked against its
// list while reading, so each one names a value.
diagnostics::AdviceRequest advice_request(const AdviceReq& req) {
  // Missing optionals stay missing in the result. The caller must have checked ssd_percent_used
  // against kMaxPercentUsed first, since the cast below would turn 256 into 0.
  diagnostics::AdviceRequest q;
  q.media = diagnostics::parse_media_kind(req.media).value_or(diagnostics::MediaKind::Unknown);
  if (req.overall) q.overall = diagnostics::parse_health_status(*req.overall);
  q.recovery_pending = req.recovery_pending;
  q.trim_supported = req.trim_supported;
  q.removable = req.removable;
  q.reallocated_sectors = req.reallocated_sectors;
  q.pending_sectors = req.pending_sectors;
  q.uncorrectable_errors = req.uncorrectable_errors;
  if (req.ssd_percent_used) q.ssd_percent_used = static_cast<uint8_t>(*req.ssd_percent_used);
  // Designated initializers have to follow the member order of the target struct, which differs
  // from that of SurfaceSummaryReq: abort_recommended comes before unreadable_blocks here.
  if (req.surface)
    q.surface = diagnostics::SurfaceSummary{.abort_recommended = req.surface->abort_recommended,
                                            .unreadable_blocks = req.surface->unreadable_blocks,
                                            .slow_regions = req.surface->slow_regions,
                                            .ssd_slow_read_regions = req.surface->ssd_slow_read_regions,
                                            .very_slow_blocks = req.surface->very_slow_blocks};
  if (req.capacity)
    q.capacity = diagnostics::CapacitySummary{.suspected_real_bytes = req.capacity->suspected_real_bytes,
                                              .verdict = diagnostics::parse_capacity_verdict(req.capacity->verdict)
                                                             .value_or(diagnostics::CapacityVerdict::Inconclusive)};
  return q;
}

// Unlike the other requests, this one is read only in its object form.
[[nodiscard]] Reply maintenance_advice(const app::AppPtr& app, const Invocation& call) {
  // A req sent as an array is refused before read_record sees it. Missing arguments and every
  // other shape go on to read_record, which words those failures itself.
  if (call.args && call.args->is_object())
    if (auto it = call.args->find("req"); it != call.args->end() && it->is_array())
      return std::unexpected(nlohmann::json(invalid_advice_args("invalid type: sequence, expected struct AdviceRequest")));
  VL_TRY(auto req, read_record(call, kAdviceRequest));
  // This has to come before advice_request narrows the value. A sent 300 is refused with a text
  // that names 300, while a missing value skips the test.
  if (req.ssd_percent_used && *req.ssd_percent_used > kMaxPercentUsed)
    return std::unexpected(nlohmann::json(
        invalid_advice_args("invalid value: integer `" + std::to_string(*req.ssd_percent_used) + "`, expected u8")));
  const auto advice = app::maintenance_advice_core(*app, advice_request(req), req.path);
  return written([&](json::Writer& w) { w.value(json::write_recommendations(advice)); });
}

// Builds the declaration by hand because the body takes the raw call, which it needs for the array
// test. The fields still come from kAdviceRequest, so the declaration and the read use one table.
CommandDecl advice_command() {
  CommandDecl decl{"maintenance_advice", CommandKind::Sync, kAdviceRequest.name, kAdviceRequest.fields,
                   AppUse::Needed, {}, {}};
  decl.sync = maintenance_advice;
  return decl;
}

// The commands that query drives are declared with async_command; starting a surface scan and
// asking for advice are declared as synchronous. A new command in this group needs such a constant
// as well as its body.
const CommandRegistration kDiskHealth{async_command("disk_health", disk_health)};
const CommandRegistration kDiskHealthDetailed{async_command("disk_health_detailed", disk_health_detailed)};
const CommandRegistration kStartSurfaceScan{sync_command("start_surface_scan", kSurfaceRequest, start_surface_scan)};
const CommandRegistration kCheckCapacity{async_command("check_capacity", kPathRecord, check_capacity)};
const CommandRegistration kFirmwareReports{async_command("firmware_reports", firmware_reports)};
const CommandRegistration kMaintenanceAdvice{advice_command()};

}  // namespace

}  // namespace vl::ipc
