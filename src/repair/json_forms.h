// The JSON forms of the repair entry points' replies: the inspection report, the repair
// outcome and the identification report.
#pragma once

#include <string>

#include "domain/json/records_json.h"
#include "domain/json/writer.h"
#include "repair/entry.h"

namespace vl::repair {

using json::write_validation_report;
void write_inspect_report(json::Writer& w, const InspectReport& report);
void write_repair_outcome(json::Writer& w, const RepairOutcome& outcome);
void write_identify_report(json::Writer& w, const IdentifyReport& report);

std::string inspect_report_json(const InspectReport& report);
std::string repair_outcome_json(const RepairOutcome& outcome);

}  // namespace vl::repair
