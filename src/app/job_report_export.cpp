#include "app/job_report_export.h"

#include <filesystem>

#include "app/sessions.h"
#include "safety/destination.h"
#include "safety/naming.h"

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
  // The exclusive create picks a free name; the bytes then replace the empty file through a
  // flushed temporary, so a failed write never leaves a half file under that name.
  VL_TRY(auto created, safety::safe_output_path(folder, name));
  created.file = {};
  if (auto written = write_file_atomically(created.path, bytes); !written) {
    std::error_code ec;
    fs::remove(created.path, ec);
    return std::unexpected(written.error());
  }
  return created.path;
}

}  // namespace vl::app
