/*
 * Reads and writes the preferences as one JSON record. Parsing is driven by a field table while
 * writing lists the members by hand, so a new setting has to be added to both. Reading starts from
 * the defaults and lets a parsed record replace them as a whole; both directions normalise before
 * the result is used. Writing also reads the present file first, to decide whether it may be
 * replaced or has to be moved aside.
 */
#include "app/settings.h"

#include <array>
#include <cerrno>
#include <filesystem>

#include "app/data_dir.h"
#include "domain/json/reader.h"
#include "domain/json/record.h"
#include "domain/json/writer.h"
#include "platform/file_system.h"
#include "platform/read_file.h"
#include "safety/output.h"
#include "storage/imaging.h"

namespace vl::app {

namespace {

constexpr std::array<std::string_view, 12> kLanguages = {"ko", "en", "ja", "es", "fr", "de",
                                                         "ru", "vi", "id", "zh-CN", "zh-TW", "pt-BR"};
constexpr std::array<std::string_view, 3> kThemes = {"dark", "light", "system"};

using json::Field;
using json::Presence;
using json::Reader;

// Keys marked Defaulted may be absent: a file holding only the four required keys still parses,
// and both advanced switches keep their false from the struct.
const std::array<Field<Settings>, 6> kSettingsFields = {{
    {"language", Presence::Required, [](Reader& r, Settings& s) { return r.read_text(s.language); }},
    {"theme", Presence::Required, [](Reader& r, Settings& s) { return r.read_text(s.theme); }},
    {"verboseLogs", Presence::Required, [](Reader& r, Settings& s) { return r.read_bool(s.verboseLogs); }},
    {"telemetry", Presence::Required, [](Reader& r, Settings& s) { return r.read_bool(s.telemetry); }},
    {"advancedMaintenance", Presence::Defaulted,
     [](Reader& r, Settings& s) { return r.read_bool(s.advancedMaintenance); }},
    {"advancedSmart", Presence::Defaulted, [](Reader& r, Settings& s) { return r.read_bool(s.advancedSmart); }},
}};
// The count in this text is written by hand and has to follow the size of kSettingsFields.
constexpr json::RecordShape kSettingsShape{"struct Settings", "struct Settings with 6 elements"};

std::string settings_path(const std::string& data_dir) {
  return (std::filesystem::path(data_dir) / kSettingsFileName).string();
}

enum class FileRead : uint8_t { Missing, Unreadable, Ok };

// Reads at most kMaxSettingsFileBytes + 1 bytes, so an oversized file is seen as such without
// being read whole.
FileRead read_small_file(const std::string& path, std::string& out) {
  auto bytes = platform::read_file_capped(path, kMaxSettingsFileBytes, {.follow_links = true});
  if (!bytes) {
    const auto& e = bytes.error();
    // Only a failed open with ENOENT means there is no file. Every other failure is Unreadable,
    // which makes write_settings_file move the file aside before writing.
    return e.operation() == "open" && e.os_code == ENOENT ? FileRead::Missing : FileRead::Unreadable;
  }
  out.assign(bytes->begin(), bytes->end());
  return FileRead::Ok;
}

}  // namespace

Settings default_settings() { return Settings{}; }

bool is_supported_language(std::string_view language) {
  for (auto l : kLanguages)
    if (l == language) return true;
  return false;
}

void normalize_settings(Settings& settings) {
  // An unknown language becomes "en", not the struct's "ko": a missing file gives "ko", a file
  // naming an unsupported language gives "en".
  if (!is_supported_language(settings.language)) settings.language = "en";
  bool theme_ok = false;
  for (auto t : kThemes) theme_ok = theme_ok || t == settings.theme;
  if (!theme_ok) settings.theme = "system";
  settings.telemetry = false;
}

std::string settings_file_text(const Settings& settings) {
  json::Writer w(json::Style::Pretty);
  write_settings(w, settings);
  return w.take();
}

void write_settings(json::Writer& w, const Settings& settings) {
  w.begin_object();
  w.member("language", std::string_view(settings.language));
  w.member("theme", std::string_view(settings.theme));
  w.member("verboseLogs", settings.verboseLogs);
  w.member("telemetry", settings.telemetry);
  w.member("advancedMaintenance", settings.advancedMaintenance);
  w.member("advancedSmart", settings.advancedSmart);
  w.end_object();
}

Result<Settings> parse_settings_text(std::string_view text) {
  Reader r(text);
  Settings s;
  // read_record stops at the end of the record; finish() is what refuses text after it.
  if (!json::read_record(r, s, kSettingsShape, kSettingsFields) || !r.finish()) return fail(r.domain_error());
  return s;
}

Settings read_settings_file(const std::string& data_dir) {
  Settings result = default_settings();
  std::string text;
  if (read_small_file(settings_path(data_dir), text) == FileRead::Ok) {
    if (auto parsed = parse_settings_text(text)) result = std::move(*parsed);
  }
  normalize_settings(result);
  return result;
}

Status write_settings_file(const Settings& settings, const std::string& data_dir) {
  // The caller's settings stay as passed, so memory may hold a language that the file stores as
  // "en".
  Settings copy = settings;
  normalize_settings(copy);
  if (auto made = create_private_dirs(data_dir); !made) return made;
  const std::string path = settings_path(data_dir);
  // A file the reader refused still holds the user's earlier choices: keep it aside rather
  // than overwrite it. Only one copy is kept; a newer unreadable file replaces an older one.
  std::string existing;
  const FileRead state = read_small_file(path, existing);
  // A missing file needs no care, and one that parses is simply replaced; the rest is moved aside
  // first.
  if (state == FileRead::Unreadable || (state == FileRead::Ok && !parse_settings_text(existing))) {
    const std::string aside = path + std::string(kSettingsSetAsideSuffix);
    // ENOENT means the file vanished after it was read, so nothing is left to keep. Another error
    // returns before the replacement, leaving the old file in place.
    if (auto moved = platform::rename_replacing(path, aside); !moved && moved.error().os_code != ENOENT)
      return fail(storage::destination_error(moved.error()));
  }
  return safety::replace_durably(path, settings_file_text(copy), 0600);
}

}  // namespace vl::app
