// The lost-work finders' entry points for the commands: the Recycle Bin of a volume and its
// restore, the thumbnail cache (listing, preview, export) and the unsaved-work finder (search,
// preview, destination check, restore). Items are named by the App's last listing of their
// kind, never by a path sent by the page; restores write only into a destination the safety
// policy accepted, and never change what they read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/results/preview.h"
#include "domain/json/writer.h"
#include "lostwork/recyclebin.h"
#include "lostwork/thumbcache.h"
#include "lostwork/unsaved.h"
#include "repair/entry.h"
#include "safety/destination.h"

namespace vl::app {

inline constexpr std::chrono::seconds kThumbcacheBudget{60};
inline constexpr uint64_t kUnsavedPreviewLimit = 4'194'304;
inline constexpr uint64_t kMaxValidatedRestoreBytes = 536'870'912;
inline constexpr const char* kDestinationRejected = "destination rejected by safety policy";

// Windows volumes that the target list shows mounted (NTFS, FAT, exFAT): their mount points.
std::vector<std::string> windows_volume_roots(App& app);

// --- Recycle Bin

struct RecycleRestoreRequest {
  std::string volume_root;
  std::vector<std::string> info_paths;  // empty: every item
  std::string dest_dir;
  bool allow_same_disk = false;
};

struct RecycleRestoreItem {
  std::string original_path;
  std::optional<std::string> output_path;
  uint64_t bytes = 0;
  uint64_t files = 0;
  std::optional<DomainError> error;
};

struct RecycleRestoreResult {
  std::vector<RecycleRestoreItem> items;
  std::vector<std::string> warnings;
};

// A drive letter becomes "L:\"; any other text (a mount point) is the root unchanged.
std::string recycle_volume_root(const std::string& volume_root);
// The folder path under the destination: "C:\Users\a.txt" -> "C/Users/a.txt".
std::string recycle_relative_name(const std::string& original_path);

[[nodiscard]] Result<lostwork::RecycleBinListing> recycle_bin_core(const App& app, const std::string& volume_root);
// The listing as the answer's text (write_recycle_listing's), written on several threads.
[[nodiscard]] Result<std::string> recycle_bin_text(const App& app, const std::string& volume_root);
[[nodiscard]] Result<RecycleRestoreResult> restore_recycle_items_core(const App& app,
                                                                      const RecycleRestoreRequest& request,
                                                                      const CancelFlag& cancel);
void write_recycle_restore_result(json::Writer& w, const RecycleRestoreResult& result);

// --- Thumbnail cache

struct ThumbExportRequest {
  std::vector<std::string> ids;
  std::string dest_dir;
  bool allow_same_disk = false;
};

struct ThumbExportItem {
  std::string id;
  std::optional<std::string> output_path;
  uint64_t bytes = 0;
  FileKind file_type = FileKind::Unknown;
  std::optional<IntegrityStatus> validation;
  std::optional<DomainError> error;
};

struct ThumbExportResult {
  std::vector<ThumbExportItem> items;
  std::vector<std::string> warnings;
};

std::string default_thumbcache_dir(const std::string& local_appdata);
// dir absent or blank: the cache folder of LOCALAPPDATA when set, and of every user of every
// mounted Windows volume.
[[nodiscard]] Result<lostwork::ThumbnailListing> thumbcache_list_core(App& app, const std::optional<std::string>& dir,
                                                                      const CancelFlag& cancel);
[[nodiscard]] Result<lostwork::ThumbnailEntry> find_listed_thumbnail(App& app, const std::string& id);
[[nodiscard]] Result<results::PreviewPayload> thumbcache_preview_core(App& app, const std::string& id,
                                                                      const CancelFlag& cancel);
[[nodiscard]] Result<ThumbExportResult> thumbcache_export_core(App& app, const ThumbExportRequest& request,
                                                               const CancelFlag& cancel);
void write_thumb_export_result(json::Writer& w, const ThumbExportResult& result);

// --- Unsaved work

struct FindUnsavedRequest {
  std::optional<std::string> root;
  std::optional<uint64_t> max_seconds;
};

struct UnsavedRestoreRequest {
  std::vector<std::string> ids;
  std::string dest_dir;
  bool repair_office = false;
};

struct UnsavedRestoreItem {
  std::string id;
  std::string name;
  std::optional<std::string> output_path;
  uint64_t bytes = 0;
  uint64_t files = 0;
  std::optional<DomainError> error;
  std::optional<IntegrityStatus> validation;
  std::optional<repair::RepairOutcome> repair;
};

struct UnsavedRestoreResult {
  std::vector<UnsavedRestoreItem> items;
  std::vector<std::string> warnings;
};

using UnsavedSnapshot = std::pair<lostwork::UnsavedScanConfig, lostwork::UnsavedListing>;

[[nodiscard]] Result<lostwork::UnsavedListing> find_unsaved_files_core(App& app, const FindUnsavedRequest& request,
                                                                       const CancelFlag& cancel);
[[nodiscard]] Result<UnsavedSnapshot> last_unsaved_listing(App& app, const CancelFlag& cancel);
[[nodiscard]] Result<results::PreviewPayload> preview_unsaved_core(App& app, const std::string& id,
                                                                   const CancelFlag& cancel);
safety::DestinationVerdict check_unsaved_destination_core(App& app, const std::vector<std::string>& ids,
                                                          const std::string& destination, const CancelFlag& cancel);
[[nodiscard]] Result<UnsavedRestoreResult> restore_unsaved_items_core(App& app, const UnsavedRestoreRequest& request,
                                                                      const CancelFlag& cancel);
void write_unsaved_restore_result(json::Writer& w, const UnsavedRestoreResult& result);

}  // namespace vl::app
