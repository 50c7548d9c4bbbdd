#pragma once

// Scan sessions: a scan saved to one JSON file and loaded back as a finished scan job.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/job.h"
#include "domain/block_source.h"
#include "domain/error.h"
#include "domain/path_text.h"

namespace vl::app {

// A session file is read in pieces, never whole, so its limit bounds the time of a load rather
// than its memory. The largest scan writes a million candidates of up to about 2 KiB of text
// each, plus the inline data of compressed files (512 MiB per scan at up to 4 characters a
// byte): 4 GiB holds that.
inline constexpr uint64_t kSessionMaxFileBytes = 0x100000000;
inline constexpr size_t kSessionMaxCandidates = 5'000'000;
inline constexpr size_t kFingerprintHeadBytes = 1'048'576;
inline constexpr size_t kFingerprintTailBytes = 65'536;
inline constexpr std::string_view kSessionsFolder = "sessions";
inline constexpr std::string_view kStagingFolder = "staging";

namespace codes {
inline constexpr std::string_view kOnlyScanSessions = "only scan jobs can be saved as sessions";
inline constexpr std::string_view kSessionOnSourceVolume = "session file must not be written to the source volume";
inline constexpr std::string_view kSessionNotAFile = "session is not a file";
inline constexpr std::string_view kSessionGrew = "session file grew while reading";
inline constexpr std::string_view kSessionTooManyCandidates = "session has too many candidates";
inline constexpr std::string_view kSourceChangedSinceSession = "source changed since the session was saved";
inline constexpr std::string_view kRestoredFromSession = "restored_from_session";
inline constexpr std::string_view kStagedPathDropped = "session_staged_path_outside_staging_dropped";
}  // namespace codes

// "hhhhhhhhhhhhhhhh:len": FNV-1a over the first MiB and the last 64 KiB.
std::string source_head_fingerprint(const BlockSource& source);

[[nodiscard]] Result<std::string> session_json_for_job(const App& app, const Job& job, const BlockSource& source);
[[nodiscard]]
Status autosave_session(const App& app, const Job& job, const BlockSource& source, const std::string& final_path);
std::string autosave_session_path(const App& app, const Job& job);

[[nodiscard]]
Result<std::string> save_session_file(const AppPtr& app, const std::string& job_id, const std::string& path);
[[nodiscard]] Result<std::string> load_session_file(const AppPtr& app, const std::string& path);

// The folder a file path lies in: its parent, or "." when it has none.
using vl::parent_folder_of;

// text unchanged when its last component has the extension (ASCII case ignored), else text + "." + ext.
std::string ensure_extension(std::string_view text, std::string_view extension);

}  // namespace vl::app
