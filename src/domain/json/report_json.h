// JSON forms of job reports, report entries and engine records. The builders produce
// generic values; written through the core's writer their keys come out in byte order.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/engine_info.h"
#include "domain/job_reports.h"
#include "domain/json/reader.h"
#include "domain/json/writer.h"
#include "domain/recovery_report.h"

namespace vl::json {

// Job reports: each returns a value that the caller places under a key of its document.
nlohmann::json write_surface_report(const std::optional<SurfaceReport>& report);
nlohmann::json write_imaging_report(const std::optional<ImagingReport>& report);
nlohmann::json write_recommendations(const std::vector<AdviceItem>& items);
nlohmann::json write_history_row(const std::vector<HistoryRow>& rows);
nlohmann::json write_count_map(const std::map<std::string, uint64_t>& counts);
nlohmann::json json_str_list(const std::vector<std::string>& texts);
nlohmann::json json_str_value(std::string_view text);
// The "items" array of a selection file.
bool read_selection_items(Reader& r, std::vector<SelectionItem>& out);

// Report members: each stores its value under its member name (replacing any).
void write_candidates_by_method(nlohmann::json& document, const std::vector<MethodCount>& counts);
void write_latency_histogram(nlohmann::json& document, const LatencyBuckets& buckets);
// Under "slow_regions" or "ssd_slow_read_regions", as the caller names it.
void write_slow_regions(nlohmann::json& document, std::string_view member,
                        const std::vector<SlowRegion>& regions);
void write_unreadable_areas(nlohmann::json& document, const std::vector<UnreadableArea>& areas);
void write_heatmap(nlohmann::json& document, const std::vector<uint8_t>& cells);
void write_abort_reason(nlohmann::json& document, const std::optional<SurfaceAbort>& reason);

// Single values of the above.
std::string_view engine_track_letter(EngineTrack track);
// The discovery texts of a candidate: "engine_id:Method" per finding, in order.
std::vector<std::string> discovery_texts(const RecoveryCandidate& candidate);

// The wire forms of the page's job records, members in the order of their record (the job
// status and its events; the exported documents above keep byte order).
void write_surface_report(Writer& w, const SurfaceReport& report);
void write_imaging_report(Writer& w, const ImagingReport& report);

// Declared-order forms for the recovery report written member by member.
void write_report_entry(Writer& w, const ReportEntry& entry);
void write_engine_descriptor(Writer& w, const EngineDescriptor& engine);

}  // namespace vl::json
