// Bodies that are filled in step by step; each answers NotSupported until then.
#include "app/job_report_export.h"
#include "app/recover_job.h"
#include "app/scan_job.h"
#include "app/selections.h"
#include "app/sessions.h"

namespace vl::app {
namespace {
// The one error shared by the bodies below that return a Result, so callers see the same kind and
// text from each.
DomainError pending() { return DomainError(ErrorKind::NotSupported, "not available yet"); }
}  // namespace

// The return type has no room for an error, so the caller gets an empty string.
std::string write_selection_file(const SelectionFile&) { return {}; }
// Fails before the text is looked at: well-formed and malformed input give the same error.
Result<SelectionFile> read_selection_file(std::string_view) { return std::unexpected(pending()); }
Result<std::string> export_selection(const AppPtr&, const std::string&, const std::vector<std::string>&,
                                     const std::string&) {
  // No job is looked up and no file is created before this error.
  return std::unexpected(pending());
}
Result<SelectionMatch> import_selection(const AppPtr&, const std::string&, const std::string&) {
  return std::unexpected(pending());
}
JobRecoveryReport build_recovery_report(const App&, const Job&, const Job&,
                                        const std::optional<std::vector<engine::RecoveryResult>>&) {
  // The report comes back with its default values; neither job is read, so no lock is needed.
  return {};
}
JobRecoveryReport masked_report(JobRecoveryReport report) { return report; }
std::string recovery_report_json(const JobRecoveryReport&) { return {}; }
std::string recovery_report_csv(const JobRecoveryReport&) { return {}; }
std::string recovery_report_html(const JobRecoveryReport&, std::string_view) { return {}; }
Result<std::string> write_export_file(bool, const std::string&, std::string_view, std::string_view) {
  return std::unexpected(pending());
}
Result<std::string> export_job_report(const AppPtr&, const std::string&, const std::string&, const std::string&,
                                      bool) {
  return std::unexpected(pending());
}
}  // namespace vl::app
