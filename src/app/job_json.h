// JSON forms of a job's progress and status, as events and replies carry them. Texts that
// are not UTF-8 (Linux paths) are written lossily, never failing the document.
#pragma once

#include <cstdint>
#include <string>

#include "app/job.h"
#include "domain/json/writer.h"
#include "domain/scan.h"

namespace vl::app {

// The progress event sends its members in byte order of their names; a job status in the
// order of the record.
enum class MemberOrder : uint8_t { Record, ByName };

// {"phase": "validating", "engine_id", "bytes_done", "bytes_total", "items_found", "read_errors"}
void write_job_progress(json::Writer& w, const JobProgress& progress, MemberOrder order = MemberOrder::Record);

// The keys in this order: job_id, kind, state, progress, candidates_found, summaries,
// engine_failures, results (always null: a recover job's results are paged, see
// write_result_page), result_counts (only for a job with results), error, started_at, finished_at, source_path, parent_job,
// warnings, surface (only when present), advice (only when not empty), paused, output_path
// and imaging (each only when present).
void write_job_status(json::Writer& w, const JobStatus& status);
std::string job_status_json(const JobStatus& status);

// {"total", "written", "bytes_written", "outcomes": {"Recovered": n, ..., "Skipped": n}}
void write_result_counts(json::Writer& w, const ResultCounts& counts);
// {"total": results matched, "items": [RecoveryResult...]}
void write_result_page(json::Writer& w, const ResultPage& page);

}  // namespace vl::app
