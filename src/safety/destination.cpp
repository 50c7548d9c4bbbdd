#include "safety/destination.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/identity.h"
#include "safety/codes.h"
#include "storage/source.h"

namespace vl::safety {
namespace {

using storage::SourcePathKind;

// Linux top-level folders that never receive output (everything below them too). /run/media
// is where udisks mounts removable drives on many systems, so it stays usable.
constexpr std::array<std::string_view, 10> kLinuxSystemFolders{"/bin",  "/boot", "/dev", "/etc", "/proc",
                                                               "/run",  "/sbin", "/sys", "/usr", "/var"};
constexpr std::string_view kRemovableMediaRoot = "/run/media/";

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Lower case for the protected-folder tests. Every word compared is ASCII without a 'k', and
// the only non-ASCII letters whose full lower case is plain ASCII are the Kelvin sign (to 'k'),
// so ASCII lowering answers exactly as full Unicode lowering would.
std::string lowered_for_matching(std::string text) { return ascii_lower(std::move(text)); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void add_warning(DestinationVerdict& v, std::string_view code) {
  if (std::find(v.warnings.begin(), v.warnings.end(), code) == v.warnings.end()) v.warnings.emplace_back(code);
}

DestinationVerdict refused(std::string_view code) {
  DestinationVerdict v;
  v.code = ErrorKind::DestinationInvalid;
  v.warnings.emplace_back(code);
  return v;
}

std::string xdg_config_home() {
  const char* value = std::getenv("XDG_CONFIG_HOME");
  return value == nullptr ? std::string() : std::string(value);
}

std::string canonical_or_given(const platform::StorageHost& host, const std::string& path) {
  return host.canonical(path).value_or(path);
}

bool is_directory(const platform::StorageHost& host, const std::string& path) {
  auto st = host.status(path);
  return st && st->type == platform::FileType::Directory;
}

VolumeIdentity from_platform(const platform::VolumeInfo& info) {
  VolumeIdentity id;
  id.free_bytes = info.free_bytes;
  id.volume_name = info.volume_key;
  if (!id.volume_name && info.mount_point) id.volume_name = ascii_lower(*info.mount_point);
  id.disk_numbers = info.disks;
  id.device = info.device;
  id.below = info.below;
  id.files = info.files;
  return id;
}

// The Linux block device a source path names, if it names one.
std::optional<platform::DeviceNumber> linux_block_device(const platform::StorageHost& host, const std::string& path) {
  if (storage::classify_source_path_text(path) != SourcePathKind::FileOrFolder) return std::nullopt;
  auto st = host.status(path);
  if (!st || st->type != platform::FileType::BlockDevice) return std::nullopt;
  return st->rdev;
}

// The identity of the image file a source path names: the file itself, whatever name it is
// given (a hard link, a symbolic link, a path through a bind mount).
std::optional<platform::FileIdentity> image_identity(const platform::StorageHost& host, const std::string& source) {
  auto st = host.status(source);
  if (!st || st->type != platform::FileType::Regular) return std::nullopt;
  return st->identity();
}

// Whether the destination's file system stores its data in the image file: a program serving
// it from that file (by its device and inode), or a loop device over that file anywhere in the
// destination's device stack: the device itself, the members of a mapper or md device above a
// loop, the parent disk of a loop partition, the loop whose file lies on a file system that is
// itself mounted from the image.
bool destination_stored_in_image(const platform::StorageHost& host, const VolumeIdentity& dest,
                                 const platform::FileIdentity& image) {
  // A file system a program serves from the image itself (ntfs-3g, fuse2fs).
  if (std::find(dest.files.begin(), dest.files.end(), image) != dest.files.end()) return true;
  std::vector<platform::DeviceNumber> stack;
  if (dest.device) stack.push_back(*dest.device);
  stack.insert(stack.end(), dest.below.begin(), dest.below.end());
  for (const auto& dev : stack) {
    auto loop = platform::loop_backing(host, dev);
    if (loop && loop->file == image) return true;
  }
  return false;
}

// The loop device (or partition of one) that the source path names. Such a source's data,
// deleted files included, lie in the loop's file: writing elsewhere on the file's volume cannot
// reach them, so the loop device is judged as its file is.
std::optional<platform::LoopBacking> source_loop_device(const platform::StorageHost& host, const std::string& source) {
  auto rdev = linux_block_device(host, source);
  if (!rdev) return std::nullopt;
  return platform::loop_backing(host, *rdev);
}

// Whether files can be made there, asked last: only of a folder every other step allowed.
DestinationVerdict probed(const platform::StorageHost& host, const std::string& destination, DestinationVerdict v,
                          bool probe_writable) {
  if (probe_writable && v.ok && !host.can_create_files_in(destination)) return refused(codes::kNotWritable);
  return v;
}

DestinationVerdict decide_against_source(const platform::StorageHost& host, const std::string& source,
                                         const std::string& destination, bool allow_same_disk);

// Whether the folder `destination` (canonical) is the folder or lies below it, by identity:
// some folder on the destination's way up is the same folder (reached through a bind mount,
// say, whose paths have nothing in common with the folder's).
bool inside_by_identity(const platform::StorageHost& host, const std::string& destination, const std::string& folder) {
  const auto dir = host.status(folder);
  if (!dir || dir->type != platform::FileType::Directory) return false;
  for (std::filesystem::path at(destination); !at.empty(); at = at.parent_path()) {
    if (auto st = host.status(at.string()); st && st->identity() == dir->identity()) return true;
    if (at == at.parent_path()) break;
  }
  return false;
}

}  // namespace

std::optional<std::string> protected_folder_reason(const std::string& canonical_text,
                                                   const std::string& xdg_config_home_dir) {
  std::string t = canonical_text;
  std::replace(t.begin(), t.end(), '\\', '/');
  std::string low = lowered_for_matching(t);
  if (low.starts_with("//?/unc/")) {
    low.erase(0, 8);
  } else if (low.starts_with("//?/") || low.starts_with("//./")) {
    low.erase(0, 4);
  }
  while (!low.empty() && low.back() == '/') low.pop_back();
  low.push_back('/');

  // The same text with its letter case kept, for Linux paths, which are case-sensitive.
  std::string exact = t;
  while (!exact.empty() && exact.back() == '/') exact.pop_back();
  exact.push_back('/');
  std::string xdg = xdg_config_home_dir;
  while (!xdg.empty() && xdg.back() == '/') xdg.pop_back();

  if (low.find("/start menu/programs/startup/") != std::string::npos ||
      low.find("/.config/autostart/") != std::string::npos ||
      (exact.starts_with('/') && exact.starts_with("/etc/xdg/autostart/")) ||
      (!xdg.empty() && xdg.starts_with('/') && exact.starts_with(xdg + "/autostart/"))) {
    return std::string(codes::kAutostartFolder);
  }
  if (low.size() >= 3 && is_ascii_letter(low[0]) && low[1] == ':' && low[2] == '/') {
    std::string_view rest = std::string_view(low).substr(3);
    if (rest.starts_with("windows/") || rest.starts_with("program files/") ||
        rest.starts_with("program files (x86)/")) {
      return std::string(codes::kSystemFolder);
    }
  }
  if (exact.starts_with('/')) {
    if (exact == "/") return std::string(codes::kSystemFolder);
    const size_t second = exact.find('/', 1);
    const std::string_view top = std::string_view(exact).substr(0, second);
    const bool listed = std::find(kLinuxSystemFolders.begin(), kLinuxSystemFolders.end(), top) != kLinuxSystemFolders.end();
    if ((listed || top.starts_with("/lib")) && !exact.starts_with(kRemovableMediaRoot)) {
      return std::string(codes::kSystemFolder);
    }
  }
  return std::nullopt;
}

std::optional<std::string> is_system_or_autostart_folder(const platform::StorageHost& host, const std::string& path) {
  return protected_folder_reason(canonical_or_given(host, path), xdg_config_home());
}

std::optional<std::string> is_system_or_autostart_folder(const std::string& path) {
  return is_system_or_autostart_folder(platform::system_storage(), path);
}

VolumeIdentity volume_disk_identity(const platform::StorageHost& host, const std::string& path) {
  return from_platform(platform::volume_of_file_path(host, path));
}

VolumeIdentity volume_device_identity(const platform::StorageHost& host, const std::string& path) {
  // The Windows volume forms ("E:", "\\.\E:", "\\?\Volume{...}") name nothing on Linux.
  if (auto rdev = linux_block_device(host, path)) return from_platform(platform::volume_of_block_device(host, *rdev));
  return {};
}

VolumeIdentity volume_of_path(const platform::StorageHost& host, const std::string& source_path) {
  switch (storage::classify_source_path(host, source_path)) {
    case SourcePathKind::Volume:
    case SourcePathKind::OpticalDrive: return volume_device_identity(host, source_path);
    case SourcePathKind::PhysicalDrive: {
      VolumeIdentity id;
      if (auto rdev = linux_block_device(host, source_path)) id.disk_numbers = platform::disks_of_block_device(host, *rdev);
      return id;
    }
    case SourcePathKind::FileOrFolder: break;
  }
  // A file or folder that is there lies on its own volume (a mount point's parent is another
  // one); a path that is not, on its folder's.
  if (host.status(source_path)) return volume_disk_identity(host, source_path);
  const std::filesystem::path parent = std::filesystem::path(source_path).parent_path();
  return volume_disk_identity(host, parent.empty() ? std::string(".") : parent.string());
}

std::optional<bool> compare_volume_names(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return std::nullopt;
  return ascii_lower(*a) == ascii_lower(*b);
}

std::optional<bool> compare_volumes(const VolumeIdentity& a, const VolumeIdentity& b) {
  auto lies_under = [](const VolumeIdentity& upper, const VolumeIdentity& lower) {
    return lower.device && std::find(upper.below.begin(), upper.below.end(), *lower.device) != upper.below.end();
  };
  if (lies_under(a, b) || lies_under(b, a)) return true;
  return compare_volume_names(a.volume_name, b.volume_name);
}

std::optional<bool> compare_disk_numbers(const std::optional<std::vector<platform::DeviceNumber>>& a,
                                         const std::optional<std::vector<platform::DeviceNumber>>& b) {
  if (!a || !b || a->empty() || b->empty()) return std::nullopt;
  for (const auto& d : *a) {
    if (std::find(b->begin(), b->end(), d) != b->end()) return true;
  }
  return false;
}

bool is_inside_folder(const std::string& destination, const std::string& folder) {
  const std::filesystem::path dest(destination), dir(folder);
  auto d = dest.begin();
  for (auto f = dir.begin(); f != dir.end(); ++f) {
    if (f->empty()) continue;  // a trailing separator
    while (d != dest.end() && d->empty()) ++d;
    if (d == dest.end() || *d != *f) return false;
    ++d;
  }
  return true;
}

bool is_inside_folder(const platform::StorageHost& host, const std::string& destination, const std::string& folder) {
  return is_inside_folder(destination, canonical_or_given(host, folder)) || inside_by_identity(host, destination, folder);
}

namespace {

// An image file (or folder) source whose volume is src: a folder beside it is allowed, one of
// a file system mounted from the image itself is not.
DestinationVerdict decide_for_image(const platform::StorageHost& host, const VolumeIdentity& src,
                                    const VolumeIdentity& dest, const std::optional<platform::FileIdentity>& image,
                                    DestinationVerdict v) {
  // A file system mounted from the image itself keeps its free space inside the image, where
  // the deleted data lies: writing there changes the source.
  if (image && destination_stored_in_image(host, dest, *image)) {
    v.same_volume = true;
    v.same_physical_disk = true;
    v.code = ErrorKind::DestinationSameVolume;
    return v;
  }
  v.same_volume = compare_volumes(src, dest);
  v.same_physical_disk = compare_disk_numbers(src.disk_numbers, dest.disk_numbers);
  v.ok = true;
  if (v.same_volume == true) add_warning(v, codes::kImageSameVolumeOk);
  return v;
}

DestinationVerdict decide_against_source(const platform::StorageHost& host, const std::string& source,
                                         const std::string& destination, bool allow_same_disk) {
  if (!is_directory(host, destination)) return refused(codes::kNotADirectory);
  if (auto reason = is_system_or_autostart_folder(host, destination)) return refused(*reason);

  const VolumeIdentity dest = volume_disk_identity(host, destination);
  DestinationVerdict v;
  v.free_bytes = dest.free_bytes;
  if (auto loop = source_loop_device(host, source)) {
    if (loop->file && !loop->device) {
      return decide_for_image(host, from_platform(platform::volume_of_file_system(host, loop->file->dev)), dest,
                              loop->file, std::move(v));
    }
    // A loop device set up over another device is judged as that device (and one whose file
    // cannot be known, by its path).
    if (loop->path && *loop->path != source) return decide_against_source(host, *loop->path, destination, allow_same_disk);
  }
  const VolumeIdentity src = volume_of_path(host, source);
  switch (storage::classify_source_path(host, source)) {
    case SourcePathKind::Volume: {
      v.same_volume = compare_volumes(src, dest);
      v.same_physical_disk = compare_disk_numbers(src.disk_numbers, dest.disk_numbers);
      if (v.same_volume == true) {
        v.code = ErrorKind::DestinationSameVolume;
        break;
      }
      if (!v.same_volume) add_warning(v, codes::kVolumeIdentityUnknown);
      if (v.same_physical_disk == true) {
        v.code = ErrorKind::DestinationSamePhysicalDisk;
        v.ok = allow_same_disk;
        if (allow_same_disk) add_warning(v, codes::kSameDiskUserOverride);
        break;
      }
      if (!v.same_physical_disk) add_warning(v, codes::kDiskIdentityUnknown);
      if (v.same_volume == false) {
        v.ok = true;
      } else {
        v.code = ErrorKind::DestinationInvalid;
      }
      break;
    }
    case SourcePathKind::PhysicalDrive: {
      const auto same = compare_disk_numbers(src.disk_numbers, dest.disk_numbers);
      v.same_volume = same;
      v.same_physical_disk = same;
      if (same == false) {
        v.ok = true;
      } else if (same == true) {
        v.code = ErrorKind::DestinationSameVolume;
      } else {
        v.code = ErrorKind::DestinationInvalid;
        add_warning(v, codes::kDiskIdentityUnknown);
      }
      break;
    }
    case SourcePathKind::OpticalDrive: {
      v.same_volume = compare_volumes(src, dest);
      v.same_physical_disk = false;
      if (v.same_volume == true) {
        v.code = ErrorKind::DestinationSameVolume;
      } else {
        v.ok = true;
        if (!v.same_volume && src.volume_name) add_warning(v, codes::kVolumeIdentityUnknown);
      }
      break;
    }
    case SourcePathKind::FileOrFolder: {
      // Writing into a folder source changes what is read from it.
      if (is_directory(host, source) && is_inside_folder(host, canonical_or_given(host, destination), source)) {
        return refused(codes::kDestinationInsideScannedFolder);
      }
      return decide_for_image(host, src, dest, image_identity(host, source), std::move(v));
    }
  }
  return v;
}

}  // namespace

DestinationVerdict check_destination_against_source(const platform::StorageHost& host, const std::string& source,
                                                    const std::string& destination,
                                                    const DestinationCheckOptions& options) {
  return probed(host, destination, decide_against_source(host, source, destination, options.allow_same_disk),
                options.probe_writable);
}

DestinationVerdict check_destination_against_source(const platform::StorageHost& host, const std::string& source,
                                                    const std::string& destination, bool allow_same_disk) {
  return check_destination_against_source(host, source, destination, {.allow_same_disk = allow_same_disk});
}

DestinationVerdict check_destination_against_source(const std::string& source, const std::string& destination,
                                                    bool allow_same_disk) {
  return check_destination_against_source(platform::system_storage(), source, destination, allow_same_disk);
}

DestinationVerdict check_destination_against_virtual_source(const platform::StorageHost& host,
                                                            const std::vector<std::string>& members,
                                                            const std::string& destination, bool allow_same_disk) {
  return check_destination_against_virtual_source(host, members, destination, {.allow_same_disk = allow_same_disk});
}

DestinationVerdict check_destination_against_virtual_source(const platform::StorageHost& host,
                                                            const std::vector<std::string>& members,
                                                            const std::string& destination,
                                                            const DestinationCheckOptions& options) {
  const bool allow_same_disk = options.allow_same_disk;
  if (members.empty()) return refused(codes::kVirtualSourceHasNoMembers);
  DestinationVerdict out;
  out.ok = true;
  bool any_volume_yes = false, any_volume_unknown = false, any_disk_yes = false, any_disk_unknown = false;
  for (const auto& member : members) {
    DestinationVerdict v = decide_against_source(host, member, destination, allow_same_disk);
    if (!v.ok && out.ok) {
      out.ok = false;
      out.code = v.code.value_or(ErrorKind::DestinationInvalid);
    }
    any_volume_yes |= v.same_volume == true;
    any_volume_unknown |= !v.same_volume.has_value();
    any_disk_yes |= v.same_physical_disk == true;
    any_disk_unknown |= !v.same_physical_disk.has_value();
    if (!out.free_bytes) out.free_bytes = v.free_bytes;
    for (const auto& w : v.warnings) add_warning(out, w);
  }
  if (any_volume_yes) {
    out.same_volume = true;
  } else if (!any_volume_unknown) {
    out.same_volume = false;
  }
  if (any_disk_yes) {
    out.same_physical_disk = true;
  } else if (!any_disk_unknown) {
    out.same_physical_disk = false;
  }
  out.warnings.emplace_back(codes::kCheckedAgainstAllVirtualMembers);
  return probed(host, destination, std::move(out), options.probe_writable);
}

DestinationVerdict check_destination_against_shadow_copy(const platform::StorageHost& host, const std::string& source,
                                                         const std::string& destination, bool allow_same_disk,
                                                         const std::optional<std::string>& origin_volume) {
  return check_destination_against_shadow_copy(host, source, destination, {.allow_same_disk = allow_same_disk},
                                               origin_volume);
}

DestinationVerdict check_destination_against_shadow_copy(const platform::StorageHost& host, const std::string& source,
                                                         const std::string& destination,
                                                         const DestinationCheckOptions& options,
                                                         const std::optional<std::string>& origin_volume) {
  if (!origin_volume || !storage::is_shadow_copy_path(source)) {
    return check_destination_against_source(host, source, destination, options);
  }
  DestinationVerdict v = decide_against_source(host, *origin_volume, destination, options.allow_same_disk);
  add_warning(v, codes::kShadowCopyCheckedAgainstOrigin);
  if (v.same_volume == true) add_warning(v, codes::kWritingToOriginMayDeleteSnapshot);
  return probed(host, destination, std::move(v), options.probe_writable);
}

DestinationVerdict check_recovery_destination(const platform::StorageHost& host, const std::string& destination,
                                              const std::vector<std::string>& items,
                                              const std::vector<std::string>& folders, bool probe_writable) {
  if (!is_directory(host, destination)) return refused(codes::kNotADirectory);
  if (auto reason = is_system_or_autostart_folder(host, destination)) return refused(*reason);

  std::vector<std::string> roots;
  for (const auto& item : items) {
    if (is_directory(host, item)) {
      roots.push_back(item);
      continue;
    }
    std::string parent = std::filesystem::path(item).parent_path().string();
    roots.push_back(parent.empty() ? item : parent);
  }
  const std::string dest = canonical_or_given(host, destination);
  for (const auto& folder : folders) {
    if (is_inside_folder(host, dest, folder)) return refused(codes::kDestinationInsideScannedFolder);
  }
  for (const auto& root : roots) {
    if (is_inside_folder(host, dest, root)) return refused(codes::kDestinationInsideScannedFolder);
  }

  DestinationVerdict v;
  v.ok = true;
  const VolumeIdentity dest_id = volume_disk_identity(host, destination);
  v.free_bytes = dest_id.free_bytes;
  bool any_no = false;
  for (const auto& root : roots) {
    auto same = compare_volumes(dest_id, volume_disk_identity(host, root));
    if (same == true) {
      v.same_volume = true;
      add_warning(v, codes::kLiveCopySameVolume);
      break;
    }
    any_no |= same == false;
  }
  if (!v.same_volume && any_no) v.same_volume = false;
  return probed(host, destination, std::move(v), probe_writable);
}

std::string not_a_directory_detail(const platform::StorageHost& host, const std::string& path) {
  if (path.empty()) return "no folder given";
  return path + (host.status(path) ? " is not a folder" : " does not exist");
}

std::string refusal_message(const platform::StorageHost& host, std::string_view base, const std::string& destination,
                            const DestinationVerdict& verdict) {
  std::string message(base);
  if (std::find(verdict.warnings.begin(), verdict.warnings.end(), codes::kNotADirectory) != verdict.warnings.end()) {
    message += ": " + std::string(codes::kNotADirectory) + ": " + not_a_directory_detail(host, destination);
  }
  return message;
}

namespace {

// A refusal for what the folder is (not there, protected), not for where it lies.
bool refused_for_the_folder_itself(const DestinationVerdict& v) {
  return !v.warnings.empty() && (v.warnings.front() == codes::kNotADirectory ||
                                 v.warnings.front() == codes::kSystemFolder ||
                                 v.warnings.front() == codes::kAutostartFolder);
}

bool existing_folder_on_sources(const platform::StorageHost& host, const std::string& folder,
                                const std::vector<std::string>& sources) {
  for (const auto& source : sources) {
    const DestinationVerdict v = decide_against_source(host, source, folder, false);
    if (!v.ok && !refused_for_the_folder_itself(v)) return true;
  }
  return false;
}

}  // namespace

bool folder_on_sources(const platform::StorageHost& host, const std::string& folder,
                       const std::vector<std::string>& sources) {
  if (sources.empty() || folder.empty()) return false;
  // Where a folder still to be made would be made: the nearest existing folder above it.
  std::filesystem::path at(folder);
  while (!is_directory(host, at.string())) {
    std::filesystem::path parent = at.parent_path();
    if (parent.empty()) parent = ".";
    if (parent == at) return false;
    at = std::move(parent);
  }
  return existing_folder_on_sources(host, at.string(), sources);
}

Result<std::string> check_output_folder(const platform::StorageHost& host, const std::string& folder,
                                        const OutputFolderRules& rules) {
  if (!is_directory(host, folder)) {
    return fail(ErrorKind::DestinationInvalid,
                std::string(rules.not_a_directory_message) + ": " + not_a_directory_detail(host, folder));
  }
  if (auto reason = is_system_or_autostart_folder(host, folder)) return fail(ErrorKind::DestinationInvalid, *reason);
  if (existing_folder_on_sources(host, folder, rules.sources)) {
    return fail(ErrorKind::DestinationSameVolume, std::string(rules.on_source_message));
  }
  if (!host.can_create_files_in(folder)) return fail(ErrorKind::DestinationInvalid, std::string(codes::kNotWritable));
  return folder;
}

Result<std::string> check_destination_directory(const platform::StorageHost& host, const std::string& folder) {
  return check_output_folder(host, folder, {});
}

Result<std::string> check_destination_directory(const std::string& folder) {
  return check_destination_directory(platform::system_storage(), folder);
}

namespace {
constexpr std::string_view kRejectedByPolicy = "destination rejected by safety policy";
}  // namespace

Status require_allowed(const DestinationVerdict& verdict) {
  if (verdict.ok) return {};
  return fail(verdict.code.value_or(ErrorKind::DestinationInvalid), std::string(kRejectedByPolicy));
}

Status require_allowed(const platform::StorageHost& host, const std::string& destination,
                       const DestinationVerdict& verdict) {
  if (verdict.ok) return {};
  return fail(verdict.code.value_or(ErrorKind::DestinationInvalid),
              refusal_message(host, kRejectedByPolicy, destination, verdict));
}

}  // namespace vl::safety
