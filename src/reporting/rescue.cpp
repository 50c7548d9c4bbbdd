/*
 * Puts together a folder on a stick from which the command-line program can run on another Linux
 * system. create_rescue_usb checks the destination against the app's jobs and finds out whether
 * its volume is removable; make_rescue_usb_core then finds the program, lists its libraries,
 * compares the space and writes the files. They are written into a pending folder that takes its
 * visible name as the last step on disk. Findings that need not stop the run are collected as
 * warnings in the result, while errors end it through Result.
 */
#include "reporting/rescue.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include "app/destination.h"
#include "app/targets.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/process.h"
#include "platform/read_file.h"
#include "platform/this_process.h"
#include "reporting/output.h"
#include "safety/destination.h"
#include "safety/output.h"

namespace vl::reporting {
namespace {

namespace fsys = std::filesystem;

// A regular file, through a link at the path too.
bool is_file(const fsys::path& path) {
  const auto info = platform::path_info(path.string());
  return info && info->is_regular();
}

// A path that cannot be looked up, or is no regular file, counts as 0, so it adds nothing to the
// space estimate instead of stopping it.
uint64_t file_length(const std::string& path) {
  const auto info = platform::path_info(path);
  return info && info->is_regular() ? info->size : 0;
}

// Creates destination new (never replacing a file, never through a link), lets `fill` write
// it, then flushes and closes it; the bytes `fill` wrote.
template <typename Fill>
[[nodiscard]] Result<uint64_t> write_flushed(const std::string& destination, uint32_t mode, Fill&& fill) {
  auto out = platform::create_exclusive(destination, mode);
  if (!out) return fail(platform::destination_error(out.error()));
  VL_TRY(const uint64_t written, fill(out->get()));
  // The close is checked as well as the writes, because the system may accept bytes and report
  // only later that they did not reach the drive. The count is returned only after this has
  // succeeded.
  if (auto closed = platform::flush_and_close(*out); !closed) {
    return fail(platform::destination_error(closed.error()));
  }
  return written;
}

}  // namespace

void write_rescue_usb_result(json::Writer& w, const RescueUsbResult& r) {
  w.begin_object();
  w.member("folder", r.folder);
  w.key("files");
  w.begin_array();
  for (const RescueFileEntry& f : r.files) {
    w.begin_object();
    w.member("name", f.name);
    w.member("bytes", f.bytes);
    w.end_object();
  }
  w.end_array();
  w.member("total_bytes", r.total_bytes);
  w.key("warnings");
  w.begin_array();
  for (const std::string& warning : r.warnings) w.string(warning);
  w.end_array();
  // The member is written as null when no mount point was found, so the object has the same five
  // members either way.
  w.key("drive");
  if (r.drive) w.string(*r.drive);
  else w.null();
  w.end_object();
}

std::vector<std::string> default_rescue_candidates() {
  const auto program = platform::executable_path();
  // Without a known program path the list is empty; find_rescue_cli then finds nothing and the run
  // ends with kCliNotBundled.
  if (!program) return {};
  const fsys::path self(*program);
  if (!self.has_parent_path()) return {};
  return {self.parent_path().string()};
}

std::optional<std::string> find_rescue_cli(const std::vector<std::string>& candidates) {
  // The exact name is tried in all folders before any longer name is considered. With
  // "vellarn-cli-x" in the first folder and "vellarn-cli" in the second, the second folder's file
  // is returned.
  for (const std::string& folder : candidates) {
    const fsys::path p = fsys::path(folder) / kRescueProgramName;
    if (is_file(p)) return p.string();
  }
  for (const std::string& folder : candidates) {
    const auto items = platform::list_folder(folder);
    if (!items) continue;
    std::optional<fsys::path> best;
    for (const platform::FolderItem& item : *items) {
      std::string lower = item.name;
      // Folds only the letters A to Z, so the outcome does not depend on the locale and the bytes
      // of a UTF-8 name stay as they are. "Vellarn-CLI-x" matches the prefix this way.
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      // Only names longer than the prefix pass; one of equal length, such as "Vellarn-CLI", is
      // left out.
      if (lower.size() <= kRescueProgramName.size() || !lower.starts_with(kRescueProgramName)) continue;
      const fsys::path path = fsys::path(folder) / item.name;
      if (!is_file(path)) continue;
      // Keeping the greatest path makes the choice independent of the order in which the folder is
      // listed: of "vellarn-cli-a" and "vellarn-cli-b" the latter stays.
      if (!best || path > *best) best = path;
    }
    if (best) return best->string();
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> find_runtime_libraries(const std::string& program,
                                                                        std::vector<std::string>& warnings,
                                                                        const CancelFlag& cancel) {
  std::vector<std::pair<std::string, std::string>> found;
  auto run = platform::run_tool_process("/usr/bin/ldd", {program}, std::nullopt, kLibraryListTimeLimitSeconds, cancel);
  // When the tool cannot be run, ends without an exit code or reports failure, one warning ending
  // in "*" stands for the whole list. The caller goes on and copies the program without libraries.
  if (!run || !run->exit_code || *run->exit_code != 0) {
    warnings.push_back(std::string(codes::kLibraryMissing) + "*");
    return found;
  }
  // "\tlibz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x...)", "\t/lib64/ld-linux-x86-64.so.2 (0x...)",
  // "\tlibfoo.so.1 => not found", "\tlinux-vdso.so.1 (0x...)".
  std::istringstream lines(run->stdout_text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, arrow, target;
    // Words a line does not have stay empty. The libz line gives the name, "=>" and the path; the
    // loader's line gives its path as first and the address as arrow, which is why the arrow is
    // tested before the leading slash.
    words >> first >> arrow >> target;
    std::string path;
    if (arrow == "=>") {
      if (target == "not" || target.empty() || target.front() != '/') {
        warnings.push_back(std::string(codes::kLibraryMissing) + first);
        continue;
      }
      path = target;
    } else if (!first.empty() && first.front() == '/') {
      path = first;  // the loader
    } else {
      continue;  // the kernel's virtual library
    }
    const std::string name = fsys::path(path).filename().string();
    // The libraries of different folders all land in one folder under their bare names, and each
    // file is created exclusively, so a second entry of the same name would make the copy fail.
    // The first one listed is kept.
    if (std::none_of(found.begin(), found.end(), [&](const auto& f) { return f.first == name; })) {
      found.emplace_back(name, path);
    }
  }
  return found;
}

Result<uint64_t> copy_file_flushed(const std::string& source, const std::string& destination, uint32_t mode) {
  auto in = platform::open_read_only(source);
  if (!in)
    return fail(in.error().retold(ErrorKind::EngineUnavailable,
                                  std::string(codes::kSourceUnreadable) + os_error_text(in.error().os_code)));
  return write_flushed(destination, mode, [&](int out) -> Result<uint64_t> {
    // One fixed buffer serves the whole copy, so memory use does not grow with the file.
    std::vector<char> buffer(kRescueCopyStep);
    uint64_t copied = 0;
    for (;;) {
      const auto got = platform::read_retrying(in->get(), buffer.data(), buffer.size());
      if (!got) {
        if (got.error().os_code == EPIPE) break;
        return fail(platform::destination_error(got.error()));
      }
      if (*got == 0) break;
      VL_TRY_STATUS(platform::write_all(out, std::string_view(buffer.data(), *got)));
      // Counted only after the write succeeded. With full reads, a file of 20,000 bytes goes
      // through as 8,192, 8,192 and 3,616.
      copied += *got;
    }
    return copied;
  });
}

Result<uint64_t> write_new_file(const std::string& destination, std::string_view bytes, uint32_t mode) {
  return write_flushed(destination, mode, [&](int out) -> Result<uint64_t> {
    VL_TRY_STATUS(platform::write_all(out, bytes));
    return bytes.size();
  });
}

Result<RescueUsbResult> make_rescue_usb_core(const platform::StorageHost& host, const std::string& destination,
                                             const std::vector<std::string>& candidates, std::optional<bool> removable,
                                             const CancelFlag& cancel) {
  VL_TRY_STATUS(safety::check_output_folder(host, destination, {.not_a_directory_message = codes::kNotADirectory}));
  const auto program = find_rescue_cli(candidates);
  if (!program) return fail(ErrorKind::EngineUnavailable, std::string(codes::kCliNotBundled));
  RescueUsbResult result;
  const auto libraries = find_runtime_libraries(*program, result.warnings, cancel);

  // The script and the read-me files are not summed, so the margin has to cover them. A program of
  // 5,000,000 bytes with one library of 2,000,000 needs 8,048,576.
  uint64_t need = file_length(*program) + kRescueSpaceMargin;
  for (const auto& [name, path] : libraries) need += file_length(path);
  const safety::VolumeIdentity dest_volume = safety::volume_disk_identity(host, destination);
  // Unknown free space does not stop the run, and free space equal to the need is enough.
  if (dest_volume.free_bytes && *dest_volume.free_bytes < need) {
    return fail(ErrorKind::DestinationInvalid, std::string(codes::kInsufficientSpace) + ": need " +
                                                   std::to_string(need) + " bytes, free " +
                                                   std::to_string(*dest_volume.free_bytes));
  }
  // The system's own volume is the one holding "/".
  const safety::VolumeIdentity system_volume = safety::volume_disk_identity(host, "/");
  // Both names must be known, otherwise two volumes without a name would count as the same one.
  if (dest_volume.volume_name && system_volume.volume_name && *dest_volume.volume_name == *system_volume.volume_name) {
    result.warnings.emplace_back(codes::kDestIsSystemDrive);
  } else if (removable == false) {
    // An unknown answer is not equal to false, so this warning is given only when the volume was
    // found and lacks the removable flag.
    result.warnings.emplace_back(codes::kDestNotRemovable);
  }

  // The folder is built under a hidden name and gets its own only when every file in it is
  // whole: a killed run leaves a hidden folder, which the next run removes.
  if (auto cleaned = safety::clean_partial_leftovers(destination); !cleaned.empty()) result.warnings.push_back(cleaned);
  std::string final_name;
  // Tries "Vellarn", then "Vellarn-2" up to "Vellarn-999", and stops at the first free name. The
  // name is not reserved by this; commit_as settles it at the end.
  for (unsigned n = 1; n <= kMaxRescueFolderNumber && final_name.empty(); ++n) {
    const std::string name = n == 1 ? std::string(kRescueFolderName)
                                    : std::string(kRescueFolderName) + "-" + std::to_string(n);
    if (!platform::path_exists((fsys::path(destination) / name).string())) final_name = name;
  }
  if (final_name.empty()) return fail(ErrorKind::DestinationInvalid, std::string(codes::kTooManyFolders));
  VL_TRY(auto pending, safety::PendingFolder::create(destination, final_name));
  const std::string building = pending.path();
  // Set before the files are written because the read-me texts quote the final path, not the
  // hidden one they are built under.
  result.folder = path_to_text((fsys::path(destination) / final_name).string());

  // A failure removes everything this run made: a rescue folder is whole or absent.
  auto add = [&](const std::string& name, Result<uint64_t> written) -> Status {
    // Only files written in full reach the list and the total. The list follows the order of the
    // calls: program, libraries, script, Korean and then English read-me.
    if (!written) return std::unexpected(written.error());
    result.files.push_back({name, *written});
    result.total_bytes += *written;
    return {};
  };
  const std::string program_name(kRescueProgramName);
  VL_TRY_STATUS(add(program_name, copy_file_flushed(*program, (fsys::path(building) / program_name).string(), 0755)));
  for (const auto& [name, path] : libraries) {
    // The libraries get the execute right too, since the start script runs the copied loader
    // directly.
    VL_TRY_STATUS(add(name, copy_file_flushed(path, (fsys::path(building) / name).string(), 0755)));
  }
  const std::pair<std::string, std::string> texts[] = {
      {std::string(kRescueScriptName), rescue_script_text()},
      {std::string(kRescueReadmeKo), rescue_readme_ko(result.folder)},
      {std::string(kRescueReadmeEn), rescue_readme_en(result.folder)},
  };
  for (const auto& [name, text] : texts) {
    const uint32_t mode = name == kRescueScriptName ? 0755 : 0644;
    VL_TRY_STATUS(add(name, write_new_file((fsys::path(building) / name).string(), text, mode)));
  }
  // An empty result means that the name is taken and leads to the numbered names below; any other
  // failure returns here.
  VL_TRY(auto named, pending.commit_as(final_name));
  if (!named) {
    // Taken while the folder was built: the next free number (the read-me names the first).
    for (unsigned n = 2; n <= kMaxRescueFolderNumber && !named; ++n) {
      VL_TRY(named, pending.commit_as(std::string(kRescueFolderName) + "-" + std::to_string(n)));
    }
    if (!named) return fail(ErrorKind::DestinationInvalid, std::string(codes::kTooManyFolders));
    result.folder = path_to_text(*named);
  }
  const std::string folder = *named;
  // Compared with the bare name, so the warning is given both when a number was chosen at the
  // start and when the name was lost at the end.
  if (fsys::path(folder).filename() != kRescueFolderName) result.warnings.emplace_back(codes::kFolderRenamed);
  // Looked up on the finished folder. A failure here only leaves the drive empty, as the files are
  // already in place.
  if (auto st = host.status(folder)) {
    if (auto mount = host.mount_of(st->dev)) result.drive = path_to_text(mount->mount_point);
  }
  return result;
}

Result<RescueUsbResult> create_rescue_usb(app::App& app, const std::string& destination,
                                          const std::vector<std::string>& candidates, const CancelFlag& cancel) {
  // The trimmed text is what is checked, looked up and passed on; the untrimmed argument must not
  // be used below.
  const std::string dest = trim_white_space(destination);
  VL_TRY_STATUS(app::check_output_folder_all_jobs(
      app, dest, {.on_source_message = codes::kRescueOnSource, .not_a_directory_message = codes::kNotADirectory}));
  // Removable when the target of the destination's volume says so; unknown without one.
  std::optional<bool> removable;
  const safety::VolumeIdentity volume = safety::volume_disk_identity(app.host, dest);
  if (!dest.empty() && volume.device) {
    if (auto targets = app::list_targets_core(app)) {
      for (const diagnostics::Target& t : *targets) {
        if (t.target_type != diagnostics::TargetType::Volume) continue;
        const auto st = app.host.status(t.path);
        // Matches by device number and not by path: rdev is the number of the block device the
        // target's path leads to. A destination on device 8:17 matches the target whose node is
        // 8:17, whatever that node is called.
        if (!st || st->type != platform::FileType::BlockDevice || st->rdev != *volume.device) continue;
        // From here the answer is known, true or false. If the targets cannot be listed or none
        // matches, it stays unknown.
        removable = std::find(t.risk_flags.begin(), t.risk_flags.end(), engine::RiskFlag::RemovableMedia) != t.risk_flags.end();
        break;
      }
    }
  }
  return make_rescue_usb_core(app.host, dest, candidates, removable, cancel);
}

}  // namespace vl::reporting
