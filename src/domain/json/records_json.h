// JSON forms of the recovery records: RecoveryCandidate, Extent, CandidateSource and
// ScanSummary, with their enumerations.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "domain/error.h"
#include "domain/json/reader.h"
#include "domain/json/writer.h"
#include "domain/records.h"
#include "domain/validation.h"

namespace vl::json {

// One candidate as an object of its 23 members in declared order. original_path,
// original_name, size_estimate, modified and created are null when absent; inline_data,
// staged_path, head_hash and suggested_name are left out when absent.
void write_recovery_candidate(Writer& w, const RecoveryCandidate& candidate);
// The same record written one field at a time, as a pretty writer takes it; a compact
// writer gets it in one piece from write_recovery_candidate, with the same text.
void write_recovery_candidate_by_fields(Writer& w, const RecoveryCandidate& candidate);
// The same object with one more text member at its end (none when extra_key is empty): what a
// listing adds to a record of its own.
void write_recovery_candidate(Writer& w, const RecoveryCandidate& candidate, std::string_view extra_key,
                              std::string_view extra_text);
void write_recovery_candidate_by_fields(Writer& w, const RecoveryCandidate& candidate, std::string_view extra_key,
                                        std::string_view extra_text);
// One summary as an object of its eight members in declared order.
void write_scan_summary(Writer& w, const ScanSummary& summary);
// A check's verdict: {"status", "validator", "details": [issue, ...]}.
void write_validation_report(Writer& w, const ValidationReport& report);

bool read_recovery_candidate(Reader& r, RecoveryCandidate& out);
bool read_candidate_list(Reader& r, std::vector<RecoveryCandidate>& out);
// The array of "source_extents".
bool read_extent(Reader& r, std::vector<Extent>& out);
// The array of "sources".
bool read_candidate_source(Reader& r, std::vector<CandidateSource>& out);
bool read_scan_summary(Reader& r, ScanSummary& out);
bool read_scan_summaries(Reader& r, std::vector<ScanSummary>& out);

bool read_confidence(Reader& r, Confidence& out);
bool read_discovery_method(Reader& r, DiscoveryMethod& out);
bool read_integrity_status(Reader& r, IntegrityStatus& out);
// The variant of a name, or InvalidData "unknown variant `x`, expected one of ...".
[[nodiscard]] Result<Confidence> confidence_from_name(std::string_view name);
[[nodiscard]] Result<IntegrityStatus> integrity_status_from_name(std::string_view name);

}  // namespace vl::json
