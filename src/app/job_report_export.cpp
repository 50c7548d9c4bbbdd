#include "app/job_report_export.h"

#include <filesystem>

#include "app/sessions.h"
#include "safety/destination.h"
#include "safety/output.h"

namespace vl::app {
namespace fs = std::filesystem;

Result<std::string> write_export_file(bool on_source_volume, const std::string& dest_path, std::string_view format,
                                      std::string_view bytes) {
  if (on_source_volume) {
    return std::unexpected(DomainError(ErrorKind::DestinationSameVolume, std::string(codes::kReportOnSourceVolume)));
  }
  const std::string folder = parent_folder_of(dest_path);
  VL_TRY_STATUS(safety::check_destination_directory(folder));
  std::string name = fs::path(dest_path).filename().string();
  if (name.empty()) name = "report." + std::string(format);
  name = ensure_extension(name, format);
  // Written under a hidden partial name and named only once whole and flushed; what a killed
  // export left in the folder goes first.
  return safety::write_output(folder, name, bytes, true, 0600);
}

}  // namespace vl::app
