#include "app/job_report_export.h"

#include <filesystem>

#include "app/destination.h"
#include "app/sessions.h"
#include "safety/output.h"

namespace vl::app {
namespace fs = std::filesystem;

Result<std::string> write_export_file(const App& app, const std::string& source, const std::string& dest_path,
                                      std::string_view format, std::string_view bytes) {
  const std::string folder = parent_folder_of(dest_path);
  VL_TRY_STATUS(check_output_folder(app, folder, source, {.on_source_message = codes::kReportOnSourceVolume}));
  std::string name = fs::path(dest_path).filename().string();
  if (name.empty()) name = "report." + std::string(format);
  name = ensure_extension(name, format);
  // Written under a hidden partial name and named only once whole and flushed.
  VL_TRY(auto out, safety::PendingOutput::create(folder, name, 0600));
  VL_TRY_STATUS(out.write(bytes));
  return out.commit();
}

}  // namespace vl::app
