// The rescue folder: the project's command-line program ("vellarn-cli"), the shared
// libraries it runs with, a start script and instructions in English and Korean, copied into a
// new folder "Vellarn" (numbered when taken) on a stick, for a machine that no longer starts
// its own system and is booted from a live system instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "domain/error.h"
#include "domain/json/writer.h"
#include "platform/storage_host.h"

namespace vl::reporting {

inline constexpr std::string_view kRescueFolderName = "Vellarn";
inline constexpr unsigned kMaxRescueFolderNumber = 999;
inline constexpr std::string_view kRescueProgramName = "vellarn-cli";
inline constexpr std::string_view kRescueScriptName = "Vellarn-Rescue.sh";
inline constexpr std::string_view kRescueReadmeKo = "README-구조.txt";
inline constexpr std::string_view kRescueReadmeEn = "README-Rescue.txt";
inline constexpr uint64_t kRescueSpaceMargin = 1'048'576;
inline constexpr size_t kRescueCopyStep = 8192;
inline constexpr uint64_t kLibraryListTimeLimitSeconds = 30;

namespace codes {
inline constexpr std::string_view kNotADirectory = "destination_not_a_directory";
inline constexpr std::string_view kCliNotBundled = "rescue_cli_not_bundled";
inline constexpr std::string_view kInsufficientSpace = "rescue_insufficient_space";
inline constexpr std::string_view kTooManyFolders = "too many Vellarn folders at the destination";
inline constexpr std::string_view kSourceUnreadable = "rescue_source_unreadable: ";
inline constexpr std::string_view kRescueOnSource = "rescue destination is on a scanned source volume";
inline constexpr std::string_view kLibraryMissing = "rescue_runtime_dll_missing:";
inline constexpr std::string_view kDestIsSystemDrive = "rescue_dest_is_system_drive";
inline constexpr std::string_view kDestNotRemovable = "rescue_dest_not_removable";
inline constexpr std::string_view kFolderRenamed = "rescue_folder_renamed";
}  // namespace codes

struct RescueFileEntry {
  std::string name;
  uint64_t bytes = 0;
};

struct RescueUsbResult {
  std::string folder;
  std::vector<RescueFileEntry> files;
  uint64_t total_bytes = 0;
  std::vector<std::string> warnings;
  std::optional<std::string> drive;  // the mount point of the folder's file system
};

// {folder, files [{name, bytes}], total_bytes, warnings, drive}
void write_rescue_usb_result(json::Writer& w, const RescueUsbResult& result);

// The whole operation of make_rescue_usb: refuses a destination on the source of any job of
// this process, learns from the targets whether the destination is removable, then
// make_rescue_usb_core.
[[nodiscard]] Result<RescueUsbResult> create_rescue_usb(app::App& app, const std::string& destination,
                                                        const std::vector<std::string>& candidates,
                                                        const CancelFlag& cancel);

[[nodiscard]] Result<RescueUsbResult> make_rescue_usb_core(const platform::StorageHost& host,
                                                           const std::string& destination,
                                                           const std::vector<std::string>& candidates,
                                                           std::optional<bool> removable, const CancelFlag& cancel);

// The folders the command-line program is looked for in: the running program's own folder.
std::vector<std::string> default_rescue_candidates();

// The program in the first folder holding "vellarn-cli", else the greatest name starting with
// "vellarn-cli".
std::optional<std::string> find_rescue_cli(const std::vector<std::string>& candidates);

// The shared libraries the program loads (its loader included), as (name, path); a library
// the system cannot resolve adds its warning.
std::vector<std::pair<std::string, std::string>> find_runtime_libraries(const std::string& program,
                                                                        std::vector<std::string>& warnings,
                                                                        const CancelFlag& cancel);

[[nodiscard]]
Result<uint64_t> copy_file_flushed(const std::string& source, const std::string& destination, uint32_t mode);
[[nodiscard]] Result<uint64_t> write_new_file(const std::string& destination, std::string_view bytes, uint32_t mode);

std::string rescue_script_text();
std::string rescue_readme_en(const std::string& folder);
std::string rescue_readme_ko(const std::string& folder);

}  // namespace vl::reporting
