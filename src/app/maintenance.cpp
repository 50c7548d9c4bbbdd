/*
 * Trims the free space of a mounted volume once a chain of checks has passed: the setting, the
 * typed mount point and its confirmation, the mount table, then the scan jobs. The file-local
 * helpers tidy the typed text, tie a scan's source to the volume and look for a recovery of that
 * scan. The job list is read once per call, so scans and recoveries are judged from the same list.
 * A trim cannot be undone, so it comes last and its errors are sorted into kinds for the caller.
 */
#include "app/maintenance.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "app/jobs.h"
#include "app/settings_commands.h"
#include "domain/text.h"
#include "domain/white_space.h"
#include "platform/block_device.h"
#include "platform/identity.h"
#include "platform/storage_host.h"

namespace vl::app {

namespace {

// A mount point as typed: white space around and trailing separators dropped ("/" stays).
std::string normalize_mount_point(std::string_view text) {
  // " /mnt/data// " becomes "/mnt/data" and "//" becomes "/"; blank text stays empty, which
  // run_ssd_retrim refuses.
  std::string_view s = trim_unicode_white_space(text);
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Compares text alone, so it still matches a scan whose source can no longer be looked up.
bool names_source(const JobStatus& job, const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (ascii_iequals(job.source_path, n)) return true;
  return false;
}

bool contains(const std::vector<platform::DeviceNumber>& list, platform::DeviceNumber d) {
  return std::find(list.begin(), list.end(), d) != list.end();
}

// Whether what a scan read holds the volume's data, whatever name the scan gave it: the
// volume's device under another path, a device the volume lies on (its whole disk, the member
// of a mapper or md device under it), an image file stored on the volume, or the file behind
// the volume's loop device.
bool scan_source_holds_volume(const platform::StorageHost& host, const std::string& source,
                              const platform::MountEntry& mount) {
  const auto st = host.status(source);
  if (!st) return false;
  // For a device node, rdev is the device it stands for; dev would be the file system that holds
  // the node.
  if (st->type == platform::FileType::BlockDevice) {
    if (st->rdev == mount.dev) return true;
    const platform::VolumeInfo volume = platform::volume_of_block_device(host, mount.dev);
    if (contains(volume.below, st->rdev)) return true;
    // With /dev/sda scanned and /dev/sda1 mounted, the numbers differ, but the scanned disk is
    // among the volume's disks.
    const auto disks = platform::disks_of_block_device(host, mount.dev);
    return disks && contains(*disks, st->rdev);
  }
  if (st->type != platform::FileType::Regular) return false;
  // For a regular file, dev is the device of the file system it is stored on.
  if (st->dev == mount.dev) return true;
  const auto device = host.block_device(mount.dev);
  if (!device || !device->backing_file) return false;
  // Both paths are resolved first, so a symbolic link or another spelling cannot hide that they
  // are one file.
  const auto image = host.canonical(source);
  const auto backing_path = host.canonical(*device->backing_file);
  return image && backing_path && *image == *backing_path;
}

// The recovery's own state is not looked at: one that names the scan as its parent is enough.
bool has_recovery(const std::vector<JobStatus>& jobs, const std::string& scan_id) {
  for (const auto& j : jobs)
    if (j.kind == JobKind::Recover && j.parent_job == scan_id) return true;
  return false;
}

}  // namespace

std::optional<char> parse_drive_letter(std::string_view text) {
  // Separators go before colons: "e:/" becomes "e:" and then "e". The other way round the colon
  // would survive and the length test would fail.
  std::string_view s = trim_unicode_white_space(text);
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.remove_suffix(1);
  while (!s.empty() && s.back() == ':') s.remove_suffix(1);
  if (s.size() != 1) return std::nullopt;
  const char c = s[0];
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return c;
  return std::nullopt;
}

bool recovery_pending_for_source(const App& app, const std::string& source_path) {
  const auto jobs = list_jobs_sorted(app);
  for (const auto& j : jobs) {
    if (j.kind == JobKind::Scan && ascii_iequals(j.source_path, source_path) && j.candidates_found > 0 &&
        !has_recovery(jobs, j.job_id))
      return true;
  }
  return false;
}

Result<RetrimResult> run_ssd_retrim(const App& app, const std::string& drive, const std::string& confirm) {
  if (!current_settings(app).advancedMaintenance)
    return std::unexpected(DomainError(ErrorKind::NotSupported, "advanced maintenance is disabled in settings"));
  const std::string mount_point = normalize_mount_point(drive);
  // The empty test must come first, since front() on an empty string is undefined.
  if (mount_point.empty() || mount_point.front() != '/')
    return std::unexpected(DomainError(ErrorKind::InvalidData, "drive letter required"));
  // Both texts are normalized alike, so "/mnt/data/" confirms "/mnt/data"; letter case must match.
  if (normalize_mount_point(confirm) != mount_point)
    return std::unexpected(DomainError(ErrorKind::InvalidData, "confirmation does not match the drive letter"));

  // The volume must be mounted exactly there. A scan blocks the trim when it read the
  // volume's data under any name (see scan_source_holds_volume).
  const auto& host = platform::system_storage();
  // A plain folder such as /mnt/data/photos leads to the mount at /mnt/data. The comparison of
  // mount points then refuses it, so a volume the user did not name is not trimmed.
  const auto status = host.status(mount_point);
  const auto mount = status ? host.mount_of(status->dev) : std::nullopt;
  if (!mount || mount->mount_point != mount_point)
    return std::unexpected(DomainError(ErrorKind::InvalidData, "drive letter required"));
  const std::vector<std::string> names{mount->source, mount_point};

  const auto jobs = list_jobs_sorted(app);
  for (const auto& j : jobs) {
    if (j.kind != JobKind::Scan) continue;
    // The name test needs no system calls, so the device lookups run only when it fails.
    if (!names_source(j, names) && !scan_source_holds_volume(host, j.source_path, *mount)) continue;
    // A running scan blocks even with no candidates yet, as it may still find some; any other
    // blocks only while its finds have no recovery.
    const bool blocks = j.state == JobState::Running || (j.candidates_found > 0 && !has_recovery(jobs, j.job_id));
    if (blocks)
      return std::unexpected(DomainError(
          ErrorKind::TargetUnstable,
          fmt::format("scan {} on this drive has results that were not recovered; TRIM would erase deleted data permanently",
                      j.job_id)));
  }

  const auto trimmed = platform::trim_free_space(mount_point);
  if (!trimmed) {
    const int err = trimmed.error().os_code;
    // Tested before the error codes: a refused open would otherwise be reported as a trim that
    // needs admin rights.
    if (trimmed.error().operation() == "open") return std::unexpected(trimmed.error());
    // A trim that did not happen is never reported as done.
    if (err == EOPNOTSUPP || err == ENOTTY)
      return std::unexpected(DomainError(ErrorKind::NotSupported, "retrim_not_supported: the volume cannot be trimmed"));
    if (err == EPERM || err == EACCES)
      return std::unexpected(DomainError(ErrorKind::TargetAccessDenied, "retrim_needs_admin"));
    return std::unexpected(trimmed.error());
  }
  return RetrimResult{mount_point, "retrim", fmt::format("{}: {} bytes trimmed", mount_point, *trimmed)};
}

void write_retrim_result(json::Writer& w, const RetrimResult& result) {
  w.begin_object();
  w.member("drive", result.drive);
  w.member("action", result.action);
  w.member("output", result.output);
  w.end_object();
}

}  // namespace vl::app
