// The JSON replies of the results commands, keys in the order the page expects.
#pragma once

#include "app/results/damage.h"
#include "app/results/duplicates.h"
#include "app/results/folder_tree.h"
#include "app/results/preview.h"
#include "app/results/query.h"
#include "app/results/summary.h"
#include "domain/json/writer.h"

namespace vl::app::results {

void write_candidate_page(json::Writer& w, const CandidatePage& page);  // {total, items}
void write_folder_entries(json::Writer& w, const std::vector<FolderEntry>& entries);
void write_preview_payload(json::Writer& w, const PreviewPayload& payload);
void write_hex_view(json::Writer& w, const HexView& view);
void write_result_summary(json::Writer& w, const ResultSummary& summary);
// The report of both duplicate commands: the analysis without its id set.
void write_duplicate_report(json::Writer& w, const DuplicateAnalysis& analysis);
void write_damage_summary(json::Writer& w, const DamageSummary& summary);

}  // namespace vl::app::results
