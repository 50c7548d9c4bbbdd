// The support bundle: a ZIP archive with "support-info.json" (versions, flags, counts, states,
// error codes and warning keys, never names, paths, labels, serials, user or host names) and
// a short "README.txt".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "diagnostics/target.h"
#include "domain/error.h"
#include "domain/json/writer.h"

namespace vl::reporting {

inline constexpr std::string_view kSupportBundleName = "Vellarn-support.zip";
inline constexpr std::string_view kSupportInfoEntry = "support-info.json";
inline constexpr std::string_view kSupportReadmeEntry = "README.txt";
inline constexpr std::string_view kSupportFormat = "vellarn-support-bundle/1";
inline constexpr size_t kSupportMaxJobs = 50;
inline constexpr size_t kSupportMaxWarningBytes = 120;
inline constexpr size_t kSupportMaxSettingBytes = 32;
inline constexpr size_t kOsVersionMaxChars = 200;
inline constexpr std::string_view kMaskedWarning = "<masked>";

namespace codes {
inline constexpr std::string_view kSupportOnSource = "support bundle destination is on a scanned source volume";
}  // namespace codes

struct SupportBundleResult {
  std::string path;
  uint64_t bytes = 0;
  std::vector<std::string> entries;
  uint64_t targets = 0;
  uint64_t jobs = 0;
};

// {path, bytes, entries, targets, jobs}
void write_support_bundle_result(json::Writer& w, const SupportBundleResult& result);

[[nodiscard]]
Result<SupportBundleResult> build_support_bundle(app::App& app, const std::string& dest_path, bool elevated);

nlohmann::json support_info_json(const app::App& app, bool elevated,
                                 const Result<std::vector<diagnostics::Target>>& targets);
nlohmann::json job_support_summary(const app::JobStatus& status);
nlohmann::json target_support_summary(const diagnostics::Target& target);

// Words holding a slash, a backslash, a commercial at, or the name of this machine or of
// its user, by their masked form; the spacing stays.
std::string mask_detail_words(std::string_view text);
// A warning key kept as it is (1 to 120 bytes of letters, digits and , - . : = _), else
// "<masked>".
std::string filter_warning(std::string_view warning);
// The system's name, release, version and machine, without the host name; "linux" when
// none can be read.
std::string os_version_text();
// "E:" of "E:\..." or "\\?\E:\..."; nothing for a text without a drive letter.
std::optional<std::string> drive_of_path(std::string_view text);
// The README's text: CRLF line ends, the last line included.
std::string support_readme_text();

// The DOS time and date of a UTC instant; before 1980: 1980-01-01 00:00.
struct DosTime {
  uint16_t time = 0;
  uint16_t date = 33;
};
DosTime dos_time_of(int64_t unix_seconds);

}  // namespace vl::reporting
