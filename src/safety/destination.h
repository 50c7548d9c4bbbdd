// Destination safety: whether a folder may receive output read from a source. Nothing is ever
// written to the medium being recovered, nor into the system's own or log-on start-up folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.h"
#include "platform/storage_host.h"

namespace vl::safety {

struct DestinationVerdict {
  bool ok = false;
  std::optional<ErrorKind> code;
  std::optional<bool> same_volume;
  std::optional<bool> same_physical_disk;
  std::optional<uint64_t> free_bytes;
  std::vector<std::string> warnings;  // reason codes, each once

  friend bool operator==(const DestinationVerdict&, const DestinationVerdict&) = default;
};

// How a destination is judged. Identities are always compared first; only a folder they allow
// is then asked whether this process may create files there (StorageHost::can_create_files_in,
// which writes nothing), and only when probe_writable is set. A question such as "would this
// file land on the source" sets it off: whether the folder is writable is not its business.
struct DestinationCheckOptions {
  bool allow_same_disk = false;
  bool probe_writable = true;
};

// On Linux a volume is named by the block device behind its file system ("8:2"), and its disks
// are the whole disks under that device (partition to disk, mapper and md members, loop
// backing files).
struct VolumeIdentity {
  std::optional<uint64_t> free_bytes;
  std::optional<std::string> volume_name;
  std::optional<std::vector<platform::DeviceNumber>> disk_numbers;
  // The volume's block device and every device its data lands on below it (see
  // platform::VolumeInfo): a file system on an encrypted mapper over /dev/sda2 is on sda2.
  std::optional<platform::DeviceNumber> device;
  std::vector<platform::DeviceNumber> below;
  std::vector<platform::FileIdentity> files;  // image files a program serves it from
};

// The same volume when the names match, or when one volume's device lies under the other.
std::optional<bool> compare_volumes(const VolumeIdentity& a, const VolumeIdentity& b);

// The reason a canonical path text is protected: the Windows folders and start-up folders of
// any drive, and on Linux "/", /bin, /boot, /dev, /etc, /lib*, /proc, /run, /sbin, /sys, /usr,
// /var and the autostart folders. xdg_config_home is $XDG_CONFIG_HOME when set.
std::optional<std::string> protected_folder_reason(const std::string& canonical_text,
                                                   const std::string& xdg_config_home = {});

std::optional<std::string> is_system_or_autostart_folder(const platform::StorageHost& host, const std::string& path);
std::optional<std::string> is_system_or_autostart_folder(const std::string& path);

VolumeIdentity volume_disk_identity(const platform::StorageHost& host, const std::string& path);
VolumeIdentity volume_device_identity(const platform::StorageHost& host, const std::string& path);
VolumeIdentity volume_of_path(const platform::StorageHost& host, const std::string& source_path);

std::optional<bool> compare_volume_names(const std::optional<std::string>& a, const std::optional<std::string>& b);
std::optional<bool> compare_disk_numbers(const std::optional<std::vector<platform::DeviceNumber>>& a,
                                         const std::optional<std::vector<platform::DeviceNumber>>& b);

// Both arguments are taken as already canonical; equal paths count as inside.
bool is_inside_folder(const std::string& destination, const std::string& folder);
bool is_inside_folder(const platform::StorageHost& host, const std::string& destination, const std::string& folder);

DestinationVerdict check_destination_against_source(const platform::StorageHost& host, const std::string& source,
                                                    const std::string& destination, bool allow_same_disk);
DestinationVerdict check_destination_against_source(const platform::StorageHost& host, const std::string& source,
                                                    const std::string& destination,
                                                    const DestinationCheckOptions& options);
DestinationVerdict check_destination_against_source(const std::string& source, const std::string& destination,
                                                    bool allow_same_disk);

DestinationVerdict check_destination_against_virtual_source(const platform::StorageHost& host,
                                                            const std::vector<std::string>& members,
                                                            const std::string& destination, bool allow_same_disk);
DestinationVerdict check_destination_against_virtual_source(const platform::StorageHost& host,
                                                            const std::vector<std::string>& members,
                                                            const std::string& destination,
                                                            const DestinationCheckOptions& options);

DestinationVerdict check_destination_against_shadow_copy(const platform::StorageHost& host, const std::string& source,
                                                         const std::string& destination, bool allow_same_disk,
                                                         const std::optional<std::string>& origin_volume);
DestinationVerdict check_destination_against_shadow_copy(const platform::StorageHost& host, const std::string& source,
                                                         const std::string& destination,
                                                         const DestinationCheckOptions& options,
                                                         const std::optional<std::string>& origin_volume);

DestinationVerdict check_recovery_destination(const platform::StorageHost& host, const std::string& destination,
                                              const std::vector<std::string>& items,
                                              const std::vector<std::string>& folders, bool probe_writable = true);

// A folder that is not an existing directory fails with "not a directory", followed by ": "
// and what is there instead ("/x does not exist", "/x is not a folder").
[[nodiscard]]
Result<std::string> check_destination_directory(const platform::StorageHost& host, const std::string& folder);
[[nodiscard]] Result<std::string> check_destination_directory(const std::string& folder);

// What keeps a folder from receiving one of the program's own files (a report, the job
// history, a session, a selection, the support bundle, the rescue folder), and the texts of
// each writer's refusals.
struct OutputFolderRules {
  // The paths of the sources being read (a virtual RAID set's members): a folder on any of
  // them, as folder_on_sources judges it, is refused as DestinationSameVolume.
  std::vector<std::string> sources = {};
  std::string_view on_source_message = {};
  // The message of a folder that is not an existing directory; the detail follows after ": ".
  std::string_view not_a_directory_message = "not a directory";
};

// The one check before such a file is written into folder. In order: an existing directory,
// not a protected folder (its reason code as the message), on none of the sources, and one
// where this process may create files ("destination_not_writable"); a read-only mount of a
// source is therefore named the source. Nothing is written. Returns the folder unchanged.
[[nodiscard]] Result<std::string> check_output_folder(const platform::StorageHost& host, const std::string& folder,
                                                      const OutputFolderRules& rules);

// Whether a file written into folder would land on one of the sources: the source check (no
// same-disk override, nothing written) refuses the folder for a reason other than what the
// folder itself is. Image files count as the file systems mounted from them; a folder not made
// yet is judged by the nearest folder above it that exists, where it would be made.
bool folder_on_sources(const platform::StorageHost& host, const std::string& folder,
                       const std::vector<std::string>& sources);

// What is at a path that is not an existing directory: "<path> does not exist" or "<path> is
// not a folder".
std::string not_a_directory_detail(const platform::StorageHost& host, const std::string& path);

// The message of a refused destination: base, followed for a folder that is not an existing
// directory by ": destination_not_a_directory: " and that detail.
std::string refusal_message(const platform::StorageHost& host, std::string_view base, const std::string& destination,
                            const DestinationVerdict& verdict);

[[nodiscard]] Status require_allowed(const DestinationVerdict& verdict);
// The same, its message telling what is wrong with a destination that is not a folder (see
// refusal_message).
[[nodiscard]] Status require_allowed(const platform::StorageHost& host, const std::string& destination,
                                     const DestinationVerdict& verdict);

}  // namespace vl::safety
