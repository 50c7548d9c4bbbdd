// The CSV form of the recovery report and the one CSV field encoder of the reports.
#pragma once

#include <string>
#include <string_view>

#include "reporting/recovery_report.h"

namespace vl::reporting {

// A field that a spreadsheet would read as a formula (first character =, +, -, @, TAB or
// CR) gets an apostrophe in front; a field holding a quotation mark, comma, LF or CR is quoted
// with its quotation marks doubled.
std::string csv_field(std::string_view text);

// The byte-order mark, the header and one CRLF-ended line of 13 fields per row.
std::string write_csv_report(const RecoveryReport& report);
// The same in pieces: the byte-order mark and the header, then each row's line.
std::string_view csv_report_head();
void append_csv_row(std::string& out, const ReportEntry& entry);

}  // namespace vl::reporting
