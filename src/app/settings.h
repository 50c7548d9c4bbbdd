// The user's preferences and their file, settings.json in the data directory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "domain/error.h"
#include "domain/json/writer.h"

namespace vl::app {

struct Settings {
  std::string language = "ko";
  std::string theme = "system";
  bool verboseLogs = false;
  bool telemetry = false;  // never becomes true anywhere
  bool advancedMaintenance = false;
  bool advancedSmart = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::string_view kSettingsFileName = "settings.json";
// A settings file is a few hundred bytes; anything past this is not read into memory.
inline constexpr size_t kMaxSettingsFileBytes = 65536;
// Where an unreadable settings file is kept when a write would otherwise replace it.
inline constexpr std::string_view kSettingsSetAsideSuffix = ".unreadable";

Settings default_settings();

// A language outside the twelve becomes "en", a theme outside the three "system", and
// telemetry false; the other switches stay.
void normalize_settings(Settings& settings);
bool is_supported_language(std::string_view language);

// The file's text: one member a line, two blanks of indent, no final line break.
std::string settings_file_text(const Settings& settings);
// The record's one JSON form, for the file and the page alike: language, theme, verboseLogs,
// telemetry, advancedMaintenance, advancedSmart.
void write_settings(json::Writer& w, const Settings& settings);

// Parses a settings text; InvalidData on anything but a well-formed record (an object with
// the required keys of the right types, or the array form), a BOM or trailing text included.
[[nodiscard]] Result<Settings> parse_settings_text(std::string_view text);

// Never fails: the normalised content of <data_dir>/settings.json, or the normalised defaults
// when the file is missing, unreadable, larger than kMaxSettingsFileBytes or not a valid
// record. The file is never changed by reading.
Settings read_settings_file(const std::string& data_dir);

// Writes a normalised copy to <data_dir>/settings.json, creating the folder (0700) and its
// missing parents first. The file is replaced as a whole (temporary file, flush, rename,
// flush of the folder), so a crash never leaves a torn file. An existing file that does not
// read as settings is kept beside it (settings.json.unreadable) instead of being lost.
// DestinationInvalid with the operating system's text when the folder or file cannot be
// written.
[[nodiscard]] Status write_settings_file(const Settings& settings, const std::string& data_dir);

}  // namespace vl::app
