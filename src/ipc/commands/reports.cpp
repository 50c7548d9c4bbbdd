// The reports of one job and the history of the jobs, written to files of the user's choice.

#include "ipc/commands/registry.h"
#include "reporting/evidence.h"
#include "reporting/history.h"
#include "reporting/job_report.h"

namespace vl::ipc {

namespace {

// Read by both report commands, so a changed field here reaches export_report and export_report_v2
// alike. maskPaths is false unless the sender sets it.
struct ExportReq {
  std::string jobId;
  std::string format;
  std::string destPath;
  bool maskPaths = false;
};
// No list of allowed texts is attached to format, as is done for a sort or a scan mode, so the
// reporting core gets the text as it was sent.
constexpr auto kExportReq =
    request<ExportReq>("ExportReq", field<&ExportReq::jobId>("jobId"), field<&ExportReq::format>("format"),
                       field<&ExportReq::destPath>("destPath"), field<&ExportReq::maskPaths>("maskPaths", Presence::Defaulted));

[[nodiscard]] Result<std::string> export_report(const app::AppPtr& app, const ExportReq& req) {
  VL_TRY(auto path, reporting::export_job_report(*app, req.jobId, req.format, req.destPath, req.maskPaths));
  return text_reply(path);
}

// Takes the same arguments as export_report but answers with a written record instead of the bare
// path text, so the two replies are not interchangeable.
[[nodiscard]] Result<std::string> export_report_v2(const app::AppPtr& app, const ExportReq& req) {
  VL_TRY(auto result, reporting::export_report_v2_core(*app, req.jobId, req.format, req.destPath, req.maskPaths));
  return written([&](json::Writer& w) { reporting::write_evidence_report_result(w, result); });
}

// One job of an earlier run as the page remembers it: only id is required, and kind, state and
// targetPath, when sent, must be texts.
using reporting::HistoryEntry;
// The struct lives in reporting, so a member added there is not read from the page until it is
// listed here.
constexpr auto kHistoryEntry = request<HistoryEntry>(
    "HistoryEntry", field<&HistoryEntry::id>("id"), field<&HistoryEntry::kind>("kind", Presence::Defaulted),
    field<&HistoryEntry::state>("state", Presence::Defaulted),
    field<&HistoryEntry::targetPath>("targetPath", Presence::Defaulted),
    field<&HistoryEntry::startedAt>("startedAt", Presence::Optional),
    field<&HistoryEntry::finishedAt>("finishedAt", Presence::Optional),
    field<&HistoryEntry::found>("found", Presence::Optional));

using reporting::HistoryExportRequest;
// Each entry of previous is read by kHistoryEntry, whose address is a template argument here: it
// must stay a namespace-scope constant declared above this one.
constexpr auto kHistoryExportRequest = request<HistoryExportRequest>(
    "HistoryExportRequest", field<&HistoryExportRequest::format>("format"),
    field<&HistoryExportRequest::destPath>("destPath"),
    field<&HistoryExportRequest::maskPaths>("maskPaths", Presence::Defaulted),
    record_list_field<&HistoryExportRequest::previous, &kHistoryEntry>("previous", Presence::Defaulted));

// Hands over the whole request, since reporting declares the type itself; the job exports above
// pass the members one by one.
[[nodiscard]] Result<std::string> export_job_history(const app::AppPtr& app, const HistoryExportRequest& req) {
  VL_TRY(auto path, reporting::export_history(*app, req));
  return text_reply(path);
}

const CommandRegistration kExportReport{async_command("export_report", kExportReq, export_report)};
const CommandRegistration kExportReportV2{async_command("export_report_v2", kExportReq, export_report_v2)};
const CommandRegistration kExportJobHistory{
    async_command("export_job_history", kHistoryExportRequest, export_job_history)};

}  // namespace

}  // namespace vl::ipc
