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
  // Written under a hidden partial name and named only once whole and flushed; what a killed
  // export left in the folder goes first.
  return safety::write_output(folder, name, bytes, true, 0600);
}

}  // namespace vl::app
