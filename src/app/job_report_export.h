#pragma once

// Placing an exported document (a report, a selection file) beside the user's other files.

#include <functional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "domain/error.h"
#include "safety/output.h"

namespace vl::app {

namespace codes {
inline constexpr std::string_view kReportOnSourceVolume = "report destination is on the source volume";
}  // namespace codes

// Checks the folder of dest_path (check_output_folder: a folder on source is refused with
// kReportOnSourceVolume), names the file after dest_path (or "report.<format>") with the
// format's extension, creates it exclusively (numbered when the name is taken) and fills it
// through a flushed temporary: a failed write leaves no file.
[[nodiscard]]
Result<std::string> write_export_file(const App& app, const std::string& source, const std::string& dest_path,
                                      std::string_view format, std::string_view bytes);
// The same for a document written in pieces as it is made: produce hands each piece to the
// writer it is given, and a failure of either fails the export and leaves no file.
[[nodiscard]] Result<std::string> write_export_file(const App& app, const std::string& source,
                                                    const std::string& dest_path, std::string_view format,
                                                    const std::function<Status(const safety::PieceWriter&)>& produce);

}  // namespace vl::app
