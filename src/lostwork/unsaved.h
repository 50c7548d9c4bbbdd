// The unsaved-work finder: documents that applications keep on the user's behalf (Office
// unsaved and AutoRecover files, Hancom backups, Notepad tab state, Notepad++ and VS Code
// backups, Adobe recovery files, temporary copies, partial downloads), shortcuts of the Recent
// folder whose target is gone, and the personal folders of a previous Windows installation.
// The scan only reads, is bounded in time, files and items, and reports where a bound stopped it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "domain/error.h"
#include "domain/file_kind.h"
#include "domain/json/writer.h"
#include "domain/records.h"
#include "lostwork/files.h"
#include "lostwork/tabstate.h"

namespace vl::lostwork {

inline constexpr std::chrono::seconds kDefaultUnsavedDuration{45};
inline constexpr uint64_t kMaxUnsavedSeconds = 600;
inline constexpr uint32_t kUnsavedMaxDepth = 6;
inline constexpr uint64_t kMaxUnsavedFiles = 200'000;
inline constexpr size_t kMaxUnsavedItems = 20'000;
inline constexpr uint64_t kMaxConditionalSize = 2'147'483'648ULL;
inline constexpr uint64_t kMinConditionalSize = 64;
inline constexpr size_t kMaxUnsavedSkipped = 500;
inline constexpr size_t kMaxHeadBytes = 65'536;
inline constexpr size_t kMaxWalkEntries = 50'000;
inline constexpr size_t kMaxRecentEntries = 5'000;
// The drive of the system a profile was found on: its shortcuts' targets there are looked for
// on the profile's volume.
inline constexpr std::string_view kProfileDrive = "C:";
// The most entries of one folder read to find a shortcut target's name in another letter case.
inline constexpr size_t kMaxCaseLookupEntries = 100'000;
inline constexpr uint64_t kMaxShortcutBytes = 65'536;
inline constexpr size_t kMaxProfileEntries = 256;
inline constexpr size_t kMaxPreviousProfiles = 64;
inline constexpr uint32_t kPreviousFolderDepth = 16;
inline constexpr size_t kTextTestWindow = 4'096;

enum class UnsavedKind : uint8_t { Autosave, Unsaved, Backup, Temp, PartialDownload, RecentMissing, PreviousWindows };

std::string_view unsaved_kind_name(UnsavedKind kind);
std::string_view unsaved_transform_name(UnsavedTransform transform);

struct UnsavedItem {
  std::string id;
  std::string path;
  std::string source_app;
  UnsavedKind kind = UnsavedKind::Autosave;
  FileKind detected_type = FileKind::Unknown;
  FileKind extension_type = FileKind::Unknown;
  uint64_t size = 0;
  std::optional<int64_t> modified;
  Confidence confidence = Confidence::Unknown;
  std::string suggested_name;
  std::string profile;
  std::vector<std::string> notes;
  std::optional<std::string> target_path;
  std::optional<std::string> target_volume;
  bool is_directory = false;
  uint64_t files = 0;
  UnsavedTransform transform = UnsavedTransform::Copy;
  bool previewable = false;

  friend bool operator==(const UnsavedItem&, const UnsavedItem&) = default;
};

struct FamilyVerdict {
  std::string source_app;
  UnsavedKind kind = UnsavedKind::Autosave;
  UnsavedTransform transform = UnsavedTransform::Copy;
  bool needs_content_check = false;

  friend bool operator==(const FamilyVerdict&, const FamilyVerdict&) = default;
};

// (path, file name as stored, match path: the full path lower-cased with '\' as '/')
using FamilyMatcher = std::optional<FamilyVerdict> (*)(const std::string& path, const std::string& name,
                                                       const std::string& match_path);

std::optional<FamilyVerdict> match_office(const std::string&, const std::string& name, const std::string& match);
std::optional<FamilyVerdict> match_word(const std::string&, const std::string& name, const std::string& match);
std::optional<FamilyVerdict> match_excel(const std::string&, const std::string& name, const std::string& match);
std::optional<FamilyVerdict> match_powerpoint(const std::string&, const std::string& name, const std::string& match);
std::optional<FamilyVerdict> match_hancom(const std::string&, const std::string& name, const std::string& match);
std::optional<FamilyVerdict> match_notepad(const std::string&, const std::string& name, const std::string& match);
std::optional<FamilyVerdict> match_notepad_plus_plus(const std::string&, const std::string& name,
                                                     const std::string& match);
std::optional<FamilyVerdict> match_vscode(const std::string&, const std::string& name, const std::string& match);
std::optional<FamilyVerdict> match_adobe(const std::string&, const std::string& name, const std::string& match);
std::optional<FamilyVerdict> match_temp(const std::string&, const std::string& name, const std::string& match);
std::optional<FamilyVerdict> match_browser(const std::string&, const std::string& name, const std::string& match);

struct UserProfile {
  std::string name;
  std::string home;
  std::string local_appdata;
  std::string roaming_appdata;
  std::optional<std::string> temp;

  friend bool operator==(const UserProfile&, const UserProfile&) = default;
};

// A store of a listed application kept where this system keeps it (VS Code's backups of the
// Linux user), walked like the Windows location of the same family.
struct ExtraLocation {
  std::string folder;
  uint32_t depth = 0;
  FamilyMatcher family = nullptr;
  std::string profile;
};

struct UnsavedScanConfig {
  std::vector<UserProfile> profiles;
  std::vector<std::string> previous_roots;
  std::vector<ExtraLocation> extra_locations;
  std::chrono::milliseconds max_duration{kDefaultUnsavedDuration};
  uint32_t max_depth = kUnsavedMaxDepth;
  uint64_t max_files = kMaxUnsavedFiles;
  size_t max_items = kMaxUnsavedItems;
  uint64_t max_conditional_size = kMaxConditionalSize;
};

struct UnsavedListing {
  std::vector<UnsavedItem> items;
  std::vector<std::pair<std::string, std::string>> skipped;
  bool truncated = false;
  std::vector<std::string> profiles_scanned;
  uint64_t locations_checked = 0;
  uint64_t elapsed_ms = 0;
};

using ContentKindFn = std::function<FileKind(std::span<const uint8_t> head, const std::string& name)>;

struct UnsavedScan {
  UnsavedListing listing;
  std::chrono::steady_clock::time_point started;
  UnsavedScanConfig config;
  ContentKindFn content_kind;
  CancelFlag cancel;
  std::set<std::string> seen_paths;
  uint64_t files_visited = 0;
};

UserProfile make_user_profile(const std::string& name, const std::string& home);

// This machine: $USERPROFILE (with LOCALAPPDATA, APPDATA, TEMP), the Users profiles and the
// Windows.old folder of $SystemDrive (a folder here) and of each mounted Windows volume in
// volume_roots, and the Linux user's own VS Code backups.
UnsavedScanConfig config_from_environment(const std::vector<std::string>& volume_roots);
UnsavedScanConfig config_from_root(const std::string& root);
// Whether the configuration names anything to search.
bool config_has_places(const UnsavedScanConfig& config);

UnsavedListing scan_unsaved_work(const UnsavedScanConfig& config, ContentKindFn content_kind, const CancelFlag& cancel);

void walk_location(UnsavedScan& scan, const std::string& folder, uint32_t depth, const std::string& profile,
                   FamilyMatcher family);
void tally_folder(UnsavedScan& scan, const std::string& folder, uint32_t depth, uint64_t& files, uint64_t& bytes,
                  std::optional<int64_t>& latest);
void push_skipped(UnsavedScan& scan, const std::string& path, const std::string& reason);
std::optional<std::string> drive_of_target(const std::string& target);

void classify_autosave_file(UnsavedScan& scan, const std::string& path, const std::string& name,
                            const Attributes& attrs, const FamilyVerdict& verdict, const std::string& profile);
std::optional<std::vector<uint8_t>> read_file_capped(UnsavedScan& scan, const std::string& path);
FileKind unsaved_content_kind(std::span<const uint8_t> head, const std::string& name);
bool looks_like_text(std::span<const uint8_t> bytes);

// For each profile its local and roaming application data and its temporary folder, then the
// previous installations and the extra locations.
std::vector<std::string> scanned_unsaved_roots(const UnsavedScanConfig& config);

void write_unsaved_item(json::Writer& w, const UnsavedItem& item);
void write_unsaved_listing(json::Writer& w, const UnsavedListing& listing);

}  // namespace vl::lostwork
