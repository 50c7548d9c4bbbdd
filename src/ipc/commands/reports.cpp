// The report of one job, written to a file of the user's choice.

#include "ipc/commands/registry.h"
#include "reporting/job_report.h"

namespace vl::ipc {

namespace {

struct ExportReq {
  std::string jobId;
  std::string format;
  std::string destPath;
  bool maskPaths = false;
};
constexpr auto kExportReq =
    request<ExportReq>("ExportReq", field<&ExportReq::jobId>("jobId"), field<&ExportReq::format>("format"),
                       field<&ExportReq::destPath>("destPath"), field<&ExportReq::maskPaths>("maskPaths", Presence::Defaulted));

Result<std::string> export_report(const app::AppPtr& app, const ExportReq& req) {
  auto path = reporting::export_job_report(*app, req.jobId, req.format, req.destPath, req.maskPaths);
  if (!path) return fail(path.error());
  return text_reply(*path);
}

const CommandRegistration kExportReport{async_command("export_report", kExportReq, export_report)};

}  // namespace

}  // namespace vl::ipc
