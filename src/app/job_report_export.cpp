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
  // Written under a hidden partial name and named only once whole and flushed.
  VL_TRY(auto out, safety::PendingOutput::create(folder, name, 0600));
  VL_TRY_STATUS(out.write(bytes));
  return out.commit();
}

}  // namespace vl::app
