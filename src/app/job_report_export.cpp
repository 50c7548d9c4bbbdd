#include "app/job_report_export.h"

#include <filesystem>

#include "app/destination.h"
#include "app/sessions.h"
#include "safety/output.h"

namespace vl::app {
namespace fs = std::filesystem;

namespace {

// The folder and the file name of an export, once the folder is judged.
struct ExportPlace {
  std::string folder;
  std::string name;
};

[[nodiscard]] Result<ExportPlace> export_place(const App& app, const std::string& source, const std::string& dest_path,
                                               std::string_view format) {
  ExportPlace place{parent_folder_of(dest_path), fs::path(dest_path).filename().string()};
  VL_TRY_STATUS(check_output_folder(app, place.folder, source, {.on_source_message = codes::kReportOnSourceVolume}));
  if (place.name.empty()) place.name = "report." + std::string(format);
  place.name = ensure_extension(place.name, format);
  return place;
}

}  // namespace

Result<std::string> write_export_file(const App& app, const std::string& source, const std::string& dest_path,
                                      std::string_view format, std::string_view bytes) {
  VL_TRY(auto place, export_place(app, source, dest_path, format));
  // Written under a hidden partial name and named only once whole and flushed; what a killed
  // export left in the folder goes first.
  return safety::write_output(place.folder, place.name, bytes, true, 0600);
}

Result<std::string> write_export_file(const App& app, const std::string& source, const std::string& dest_path,
                                      std::string_view format,
                                      const std::function<Status(const safety::PieceWriter&)>& produce) {
  VL_TRY(auto place, export_place(app, source, dest_path, format));
  (void)safety::clean_partial_leftovers(place.folder, safety::LeftoverScope::Folder);
  VL_TRY(auto out, safety::PendingOutput::create(place.folder, place.name, 0600));
  VL_TRY_STATUS(produce([&out](std::string_view piece) { return out.write(piece); }));
  return out.commit(true);
}

}  // namespace vl::app
