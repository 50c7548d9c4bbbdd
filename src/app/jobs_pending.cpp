// Bodies that are filled in step by step; each answers NotSupported until then.
#include "app/job_report_export.h"
#include "app/recover_job.h"
#include "app/scan_job.h"
#include "app/selections.h"
#include "app/sessions.h"

namespace vl::app {
namespace {
DomainError pending() { return DomainError(ErrorKind::NotSupported, "not available yet"); }
}  // namespace

ContentCheckerPtr default_content_checker() { return nullptr; }
Result<ScanOptions> scan_options_for_request(const ScanRequest&) { return std::unexpected(pending()); }
Result<std::string> start_scan_job(const AppPtr&, const ScanRequest&) { return std::unexpected(pending()); }
Result<std::string> start_scan_job(const AppPtr&, const ScanRequest&, ContentCheckerPtr) {
  return std::unexpected(pending());
}
void run_content_check(App&, Job&, ContentChecker&) {}
uint64_t recover_byte_estimate(const std::vector<RecoveryCandidate>&) { return 1; }
Result<std::string> start_recover_job(const AppPtr&, const RecoverRequest&) { return std::unexpected(pending()); }
std::string source_head_fingerprint(const BlockSource&) { return {}; }
Result<std::string> session_json_for_job(const App&, const Job&, const BlockSource&) {
  return std::unexpected(pending());
}
Status autosave_session(const App&, const Job&, const BlockSource&, const std::string&) {
  return std::unexpected(pending());
}
std::string autosave_session_path(const App&, const Job&) { return {}; }
Result<std::string> save_session_file(const AppPtr&, const std::string&, const std::string&) {
  return std::unexpected(pending());
}
Result<std::string> load_session_file(const AppPtr&, const std::string&) { return std::unexpected(pending()); }
std::string ensure_extension(std::string_view text, std::string_view) { return std::string(text); }
Status write_file_atomically(const std::string&, std::string_view) { return std::unexpected(pending()); }
std::string write_selection_file(const SelectionFile&) { return {}; }
Result<SelectionFile> read_selection_file(std::string_view) { return std::unexpected(pending()); }
Result<std::string> export_selection(const AppPtr&, const std::string&, const std::vector<std::string>&,
                                     const std::string&) {
  return std::unexpected(pending());
}
Result<SelectionMatch> import_selection(const AppPtr&, const std::string&, const std::string&) {
  return std::unexpected(pending());
}
JobRecoveryReport build_recovery_report(const App&, const Job&, const Job&,
                                        const std::optional<std::vector<engine::RecoveryResult>>&) {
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
