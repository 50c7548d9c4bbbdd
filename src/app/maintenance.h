// Advanced maintenance: re-trimming a volume, which tells the drive which space is free and so
// makes deleted data there unrecoverable for good, offered only behind the advanced-maintenance
// setting, a typed confirmation and a check that no scan of the volume still waits for its
// recovery; and that check itself, which the drive advice uses too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "domain/error.h"
#include "domain/json/writer.h"

namespace vl::app {

// One upper-case letter from "e", "E:", "E:\", "e:/" with white space around; none otherwise.
std::optional<char> parse_drive_letter(std::string_view text);

// True when some scan of the source (compared ignoring ASCII case) found files and no
// recovery names that scan as its parent, whatever the scan's state.
bool recovery_pending_for_source(const App& app, const std::string& source_path);

struct RetrimResult {
  std::string drive;   // the mount point as the user named it
  std::string action;  // "retrim"
  std::string output;
};

// On Linux a volume is named by its mount point; confirm must name the same mount point.
// The trim is the file system's own (FITRIM on the mount point), over the whole volume.
[[nodiscard]] Result<RetrimResult> run_ssd_retrim(const App& app, const std::string& drive, const std::string& confirm);

// {drive, action, output}
void write_retrim_result(json::Writer& w, const RetrimResult& result);

}  // namespace vl::app
