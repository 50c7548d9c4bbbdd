// The unsaved-work scan: which profiles and previous installations are searched, the fixed
// locations of every profile, the bounded walk, the Recent shortcuts and Windows.old.
#include <algorithm>
#include <cstdlib>

#include <optional>
#include <string>

#include <unicode/uchar.h>

#include "domain/kind_lookup.h"
#include "domain/text.h"
#include "lostwork/lnk.h"
#include "lostwork/unsaved.h"
#include "platform/this_process.h"

namespace vl::lostwork {
namespace {

// Builds a search configuration, either from the environment and mounted volumes or from one
// chosen root, then runs a single scan over it. The searches share one UnsavedScan, which holds
// the start time, the file count, the cancel flag and the growing listing; its bounds are tested
// as the work goes on, so once one is reached the later searches stop at their next test and what
// was found so far is still returned. Profiles come first, then extra locations, then previous
// installations, so the last get whatever time and count remain. Items are sorted at the end,
// after which the listing can be written as JSON.
constexpr std::string_view kNotepadTabState = "Packages/Microsoft.WindowsNotepad_8wekyb3d8bbwe/LocalState/TabState";

std::optional<std::string> env(const char* name) { return platform::environment_variable(name); }

// The shared and template entries of a Users folder, which are not a person's profile. Names are
// compared exactly, letter case included.
bool skipped_profile_name(std::string_view name) {
  return name == "Public" || name == "Default" || name == "All Users" || name == "Default User";
}

// Attributes are read without following links, so a link to a folder answers false. The searches
// rely on this to stay inside the places they were given.
bool plain_folder(const std::string& path) {
  auto a = read_attributes(path);
  return a && a->type == EntryType::Directory;
}

// Unlike plain_folder, accepts a link that leads to a folder. Used for Windows.old alone, which
// may be linked from elsewhere.
bool folder_following_links(const std::string& path) {
  auto a = read_attributes(path, true);
  return a && a->type == EntryType::Directory;
}

// Gives family matchers one spelling to test: "C:\Users\Ann\AppData" becomes
// "c:/users/ann/appdata". The result is for comparing, not for opening, since lower-casing and the
// lossy conversion can change the name.
std::string match_path_of(const std::string& path) {
  std::string m = ascii_lower(utf8_lossy(path));
  std::replace(m.begin(), m.end(), '\\', '/');
  return m;
}

// The bound check: sets truncated and answers false once any bound is reached.
bool within_bounds(UnsavedScan& scan) {
  const auto& c = scan.config;
  // Reaching a limit exactly already counts: with max_files at 200,000, the check after the
  // 200,000th visited file answers false. Cancellation is reported in the same way as a bound,
  // through truncated.
  if (scan.cancel.is_cancelled() || scan.files_visited >= c.max_files ||
      std::chrono::steady_clock::now() - scan.started >= c.max_duration || scan.listing.items.size() >= c.max_items) {
    scan.listing.truncated = true;
    return false;
  }
  return true;
}

void sort_by_name(std::vector<FolderEntry>& entries) {
  stable_sort_by(entries, [](const auto& a, const auto& b) { return a.name < b.name; });
}

// The Users profiles of one Windows volume or system folder, as this-machine mode takes them.
void add_volume_profiles(UnsavedScanConfig& config, const std::string& root, const std::optional<std::string>& own) {
  auto users = list_folder(join_path(root, "Users"), kMaxProfileEntries);
  if (users) {
    for (const auto& e : *users) {
      // The user's own profile was already added with its environment overrides; taking it again
      // here would scan it twice.
      if (own && same_path(e.path, *own)) continue;
      if (skipped_profile_name(e.name)) continue;
      if (!plain_folder(e.path)) continue;
      // Tests that AppData can be listed, not that it holds anything, so one entry is enough to
      // ask for. A folder under Users without a readable AppData is not taken as a profile.
      if (!list_folder(join_path(e.path, "AppData"), 1)) continue;
      config.profiles.push_back(make_user_profile(utf8_lossy(e.name), e.path));
    }
  }
  const std::string old = join_path(root, "Windows.old");
  if (folder_following_links(old)) config.previous_roots.push_back(old);
}

// The folder a profile's volume is mounted at: home is <root>/Users/<name>.
std::optional<std::string> volume_root_of_home(const std::string& home) {
  auto parts = path_components(home);
  // "/mnt/win/Users/Ann" has "Users" as its last but one component, so the loop joins the two
  // before it and gives "/mnt/win". A relative "Users/Ann" leaves nothing to join and yields no
  // root.
  if (parts.size() < 2 || !ascii_iequals(parts[parts.size() - 2], "Users")) return std::nullopt;
  std::string root = home.starts_with('/') ? "/" : "";
  for (size_t i = 0; i + 2 < parts.size(); ++i) root = join_path(root, parts[i]);
  return root.empty() ? std::nullopt : std::optional(root);
}

// The code points of valid UTF-8 text; none when it is not valid.
std::optional<std::u32string> utf8_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    // The lead byte fixes the sequence length. A continuation byte or a byte from 0xF8 up gives 0
    // and rejects the text, as does a sequence cut off by the end; i is below n here, so n - i
    // cannot wrap.
    const size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || n - i < len) return std::nullopt;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six more. For C3
    // A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 233, the letter é.
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (p[i + k] & 0x3Fu);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Windows compares names through their upper-case forms, character by character; a name that
// is not valid UTF-8 matches only itself.
bool windows_names_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto ca = utf8_code_points(a), cb = utf8_code_points(b);
  // Lengths are compared in code points, not bytes, because the two cases of a letter can differ
  // in encoded size: U+023A takes two bytes and its lower-case form U+2C65 takes three.
  if (!ca || !cb || ca->size() != cb->size()) return false;
  for (size_t i = 0; i < ca->size(); ++i) {
    const auto x = static_cast<UChar32>((*ca)[i]), y = static_cast<UChar32>((*cb)[i]);
    // u_toupper maps one code point to one code point, so no expansion takes place: "ß" does not
    // equal "SS".
    if (x != y && u_toupper(x) != u_toupper(y)) return false;
  }
  return true;
}

// Whether the Windows path's components below `root` name an entry, each found as Windows
// finds it: in whatever letter case it is stored ("C:\WINDOWS\system32" is Windows/System32).
bool windows_path_exists(const std::string& root, const std::string& rest) {
  std::vector<std::string> resolved;
  std::string at = root;
  size_t from = 0;
  // For "\Users\Ann" the parts are "", "Users" and "Ann". After the last one from becomes 11, past
  // the size of 10, which ends the loop; equality is allowed so that a trailing separator yields
  // one more empty part, skipped below.
  while (from <= rest.size()) {
    size_t to = rest.find_first_of("\\/", from);
    if (to == std::string::npos) to = rest.size();
    const std::string part = rest.substr(from, to - from);
    from = to + 1;
    if (part.empty() || part == ".") continue;
    // Steps back by dropping the last resolved name and rebuilding the path from root. With
    // nothing left to drop it stays at root, so ".." cannot climb out of the mounted volume.
    if (part == "..") {
      if (!resolved.empty()) resolved.pop_back();
      at = root;
      for (const auto& r : resolved) at = join_path(at, r);
      continue;
    }
    std::string next = join_path(at, part);
    // The exact spelling is tried first, which saves listing the folder and lets an exact match
    // win where a case-sensitive file system holds several spellings. Otherwise the first listed
    // name that Windows would treat as equal is used.
    if (!read_attributes(next)) {
      auto entries = list_folder(at, kMaxCaseLookupEntries);
      if (!entries) return false;
      const auto match = std::find_if(entries->begin(), entries->end(),
                                      [&](const FolderEntry& e) { return windows_names_equal(e.name, part); });
      if (match == entries->end()) return false;
      next = match->path;
      resolved.push_back(match->name);
    } else {
      resolved.push_back(part);
    }
    at = std::move(next);
  }
  // Also covers a target with no components, such as "C:\", for which the root itself is tested.
  return read_attributes(at).has_value();
}

// A shortcut names a Windows path ("C:\Users\Ann\report.docx"). On Linux the drive a profile
// lay on is the volume mounted where the profile was found, and it was that system's system
// drive, C:: a C: target is looked for below that mount point. A target on another drive
// names a volume this machine cannot tell, so it cannot be read here; any other target is
// looked for as written.
bool target_still_exists(const UserProfile& profile, const std::string& target) {
  if (auto drive = drive_of_target(target)) {
    // drive_of_target returns an upper-case letter, so "c:\x" passes this test as well. Answering
    // false for another drive makes search_recent list the shortcut, with that drive in
    // target_volume.
    if (*drive != kProfileDrive) return false;
    auto root = volume_root_of_home(profile.home);
    if (!root) return false;
    // Drops the two characters of "C:" and resolves the rest below the mount point.
    return windows_path_exists(*root, target.substr(2));
  }
  return read_attributes(target).has_value();
}

// Lists shortcuts whose target cannot be found. The facts about the lost file come from the
// shortcut itself, since there is no file left to examine.
void search_recent(UnsavedScan& scan, const UserProfile& profile) {
  const std::string folder = join_path(profile.roaming_appdata, "Microsoft/Windows/Recent");
  if (!plain_folder(folder)) return;
  scan.listing.locations_checked += 1;
  auto entries = list_folder(folder, kMaxRecentEntries);
  if (!entries) {
    push_skipped(scan, folder, "read_dir_failed");
    return;
  }
  std::set<std::string> seen_targets;
  for (const auto& e : *entries) {
    if (!within_bounds(scan)) return;
    if (!ascii_lower(e.name).ends_with(".lnk")) continue;
    auto attrs = read_attributes(e.path);
    // Reading is limited to ordinary small files: links, folders and anything over 64 KiB are
    // passed over and do not count as visited.
    if (!attrs || attrs->type == EntryType::Link || attrs->type == EntryType::Directory ||
        attrs->size > kMaxShortcutBytes) {
      continue;
    }
    scan.files_visited += 1;
    auto bytes = read_file_capped(scan, e.path);
    if (!bytes) continue;
    auto link = parse_shell_link(*bytes);
    if (!link || !link->target_path || link->is_network) continue;
    // Several shortcuts may name one target; the first one met stands for it. Inserting before the
    // existence test also means that a target is looked up once per profile, with ASCII letter
    // case ignored.
    if (!seen_targets.insert(ascii_lower(*link->target_path)).second) continue;
    const std::string target_name = last_path_component(*link->target_path);
    // A recorded size of zero together with a name without a dot, such as "Projects", suggests a
    // folder rather than a document. An empty "notes.txt" still goes on to the existence test.
    if (link->file_size == 0 && target_name.find('.') == std::string::npos) continue;
    if (target_still_exists(profile, *link->target_path)) continue;
    UnsavedItem item;
    // The id and path are those of the shortcut; the lost file is named by target_path.
    item.id = utf8_lossy(e.path);
    item.path = e.path;
    item.source_app = "recent";
    item.kind = UnsavedKind::RecentMissing;
    // With no content to inspect, the target's extension decides both types, so they cannot
    // disagree.
    item.detected_type = kind_from_extension(target_name);
    item.extension_type = item.detected_type;
    // Size and time are the values stored in the shortcut for its target, not those of the .lnk
    // file.
    item.size = link->file_size;
    item.modified = link->write_time;
    item.confidence = Confidence::Medium;
    item.suggested_name = target_name;
    item.profile = profile.name;
    item.notes = {"target_missing_try_deleted_file_scan"};
    item.target_path = link->target_path;
    item.target_volume = drive_of_target(*link->target_path);
    // Nothing at path can be copied to get the document back; the note points to the deleted-file
    // scan instead.
    item.transform = UnsavedTransform::None;
    scan.listing.items.push_back(std::move(item));
  }
}

// Reports whole personal folders, one item per folder rather than per file. A root without a
// readable Users folder adds nothing, not even a skipped entry.
void search_previous_root(UnsavedScan& scan, const std::string& root) {
  auto users = list_folder(join_path(root, "Users"));
  if (!users) return;
  scan.listing.locations_checked += 1;
  sort_by_name(*users);
  // Cutting after the sort keeps the first 64 names in order. Names skipped below still take up
  // places among them.
  if (users->size() > kMaxPreviousProfiles) users->resize(kMaxPreviousProfiles);
  for (const auto& e : *users) {
    if (skipped_profile_name(e.name)) continue;
    for (std::string_view sub : {"Desktop", "Documents", "Pictures", "Downloads", "Videos", "Music"}) {
      if (!within_bounds(scan)) return;
      const std::string folder = join_path(e.path, sub);
      if (!plain_folder(folder)) continue;
      uint64_t files = 0, bytes = 0;
      std::optional<int64_t> latest;
      tally_folder(scan, folder, kPreviousFolderDepth, files, bytes, latest);
      // An empty folder, or one that could not be listed, is not offered. If a bound stopped the
      // tally partway, the item is still added with the counts reached so far, and truncated is
      // already set.
      if (files == 0) continue;
      const std::string user = utf8_lossy(e.name);
      UnsavedItem item;
      item.id = utf8_lossy(folder);
      item.path = folder;
      item.source_app = "windows_old";
      item.kind = UnsavedKind::PreviousWindows;
      item.size = bytes;
      item.files = files;
      item.modified = latest;
      item.confidence = Confidence::High;
      // Gives, for example, "Ann Documents (Windows.old)", so that the same folder of several
      // users stays distinguishable.
      item.suggested_name = user + " " + std::string(sub) + " (Windows.old)";
      item.profile = user;
      item.notes = {"folder:" + std::string(sub)};
      item.is_directory = true;
      item.transform = UnsavedTransform::Tree;
      scan.listing.items.push_back(std::move(item));
    }
  }
}

// Items with a known time come first, newest to oldest, then those without one; ties are settled
// by id. Times 100, none and 200 end up as 200, 100, none.
void sort_items(std::vector<UnsavedItem>& items) {
  stable_sort_by(items, [](const UnsavedItem& a, const UnsavedItem& b) {
    if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
    if (a.modified && *a.modified != *b.modified) return *a.modified > *b.modified;
    return a.id < b.id;
  });
}

}  // namespace

// temp is left unset, which scan_unsaved_work reads as the Temp folder below local_appdata.
UserProfile make_user_profile(const std::string& name, const std::string& home) {
  return UserProfile{name, home, join_path(home, "AppData/Local"), join_path(home, "AppData/Roaming"), std::nullopt};
}

UnsavedScanConfig config_from_environment(const std::vector<std::string>& volume_roots) {
  UnsavedScanConfig config;
  const auto own = env("USERPROFILE");
  if (own) {
    std::string name = last_path_component(*own);
    // Falls back to the last of the path's components, and after that to "user", so the profile
    // does not end up with an empty name.
    if (name.empty()) {
      auto parts = path_components(*own);
      name = parts.empty() ? std::string() : std::string(parts.back());
    }
    UserProfile p = make_user_profile(name.empty() ? "user" : utf8_lossy(name), *own);
    // Windows lets these folders be moved out of the profile, so the environment's values replace
    // the derived ones when set.
    if (auto v = env("LOCALAPPDATA")) p.local_appdata = *v;
    if (auto v = env("APPDATA")) p.roaming_appdata = *v;
    if (auto v = env("TEMP")) p.temp = *v;
    config.profiles.push_back(std::move(p));
  }
  // Linux has no system drive letter: SystemDrive, when set, names the Windows system folder.
  std::vector<std::string> roots;
  if (auto drive = env("SystemDrive"); drive && is_valid_utf8(*drive) && !drive->empty()) roots.push_back(*drive);
  for (const auto& r : volume_roots) {
    // Each candidate is compared with the roots kept so far, so a volume that is also SystemDrive,
    // or is passed twice, adds its profiles once.
    if (std::none_of(roots.begin(), roots.end(), [&](const auto& x) { return same_path(x, r); })) roots.push_back(r);
  }
  for (const auto& root : roots) add_volume_profiles(config, root, own);

  // The Linux user's own VS Code keeps its backups where the Windows one keeps them under
  // APPDATA: ~/.config/Code/Backups.
  std::optional<std::string> config_home = env("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset. Without a usable HOME either, no extra location is
  // added.
  if (!config_home || config_home->empty()) {
    if (auto home = env("HOME"); home && !home->empty()) config_home = join_path(*home, ".config");
  }
  if (config_home) {
    std::string user = env("USER").value_or("");
    if (user.empty()) user = env("HOME") ? last_path_component(*env("HOME")) : std::string();
    if (user.empty()) user = "user";
    // Depth 4 and match_vscode are the same as for Code/Backups in the scan's own table. The
    // folder is not tested here; config_has_places and the scan do that.
    config.extra_locations.push_back(ExtraLocation{join_path(*config_home, "Code/Backups"), 4, match_vscode,
                                                   utf8_lossy(user)});
  }
  return config;
}

// Takes nothing from the environment. Unlike add_volume_profiles it does not ask for an AppData
// folder, so a profile that has just a Downloads folder is searched too.
UnsavedScanConfig config_from_root(const std::string& root) {
  UnsavedScanConfig config;
  if (auto users = list_folder(join_path(root, "Users"))) {
    sort_by_name(*users);
    if (users->size() > kMaxProfileEntries) users->resize(kMaxProfileEntries);
    for (const auto& e : *users) {
      if (skipped_profile_name(e.name) || !plain_folder(e.path)) continue;
      config.profiles.push_back(make_user_profile(utf8_lossy(e.name), e.path));
    }
  }
  const std::string old = join_path(root, "Windows.old");
  if (folder_following_links(old)) config.previous_roots.push_back(old);
  return config;
}

bool config_has_places(const UnsavedScanConfig& config) {
  if (!config.profiles.empty() || !config.previous_roots.empty()) return true;
  // An extra location may be configured without existing, so it counts here when its folder is
  // really there.
  return std::any_of(config.extra_locations.begin(), config.extra_locations.end(),
                     [](const ExtraLocation& l) { return plain_folder(l.folder); });
}

// Past kMaxUnsavedSkipped, further entries are dropped and truncated is left as it was.
void push_skipped(UnsavedScan& scan, const std::string& path, const std::string& reason) {
  if (scan.listing.skipped.size() < kMaxUnsavedSkipped) scan.listing.skipped.emplace_back(path, reason);
}

// "c:\x" gives "C:". A path beginning with two backslashes, a relative path and "1:" give none.
std::optional<std::string> drive_of_target(const std::string& target) {
  if (target.size() < 2 || target[1] != ':') return std::nullopt;
  const char c = target[0];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  return std::string(1, static_cast<char>(c >= 'a' ? c - 32 : c)) + ":";
}

// depth is the number of folder levels allowed below folder: 0 reads its own files, 1 those of its
// direct subfolders as well. Recursion passes the profile and family on unchanged.
void walk_location(UnsavedScan& scan, const std::string& folder, uint32_t depth, const std::string& profile,
                   FamilyMatcher family) {
  if (!within_bounds(scan)) return;
  // Most machines lack some of these applications, so a missing folder is passed over without a
  // skipped entry.
  if (!plain_folder(folder)) return;
  // Recursive calls come through here too, so the count covers subfolders entered and not just the
  // configured locations.
  scan.listing.locations_checked += 1;
  auto entries = list_folder(folder, kMaxWalkEntries);
  if (!entries) {
    push_skipped(scan, folder, entries.error().message);
    return;
  }
  // A fixed order makes it predictable which entries were reached when a file or item bound ends
  // the walk.
  sort_by_name(*entries);
  for (const auto& e : *entries) {
    if (!within_bounds(scan)) return;
    auto attrs = read_attributes(e.path);
    // Following links could lead out of the location or round in a loop.
    if (!attrs || attrs->type == EntryType::Link) continue;
    if (attrs->type == EntryType::Directory) {
      if (depth > 0) walk_location(scan, e.path, depth - 1, profile, family);
      continue;
    }
    // Counted before the name tests, so files that no family claims also use up max_files; this is
    // what bounds the walk of a large Temp folder.
    scan.files_visited += 1;
    const std::string name = utf8_lossy(e.name);
    // Office's owner files, which mark a document as open and hold none of its content.
    if (name.starts_with("~$")) continue;
    if (auto v = family(e.path, name, match_path_of(e.path))) classify_autosave_file(scan, e.path, name, *attrs, *v, profile);
  }
}

// Adds to the caller's totals across the whole recursion, so files and bytes must start at zero
// and latest empty. An unreadable subfolder adds nothing and is not reported.
void tally_folder(UnsavedScan& scan, const std::string& folder, uint32_t depth, uint64_t& files, uint64_t& bytes,
                  std::optional<int64_t>& latest) {
  auto entries = list_folder(folder, scan.config.max_files);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!within_bounds(scan)) return;
    auto attrs = read_attributes(e.path);
    if (!attrs || attrs->type == EntryType::Link) continue;
    if (attrs->type == EntryType::Directory) {
      if (depth > 0) tally_folder(scan, e.path, depth - 1, files, bytes, latest);
      continue;
    }
    scan.files_visited += 1;
    files += 1;
    bytes += attrs->size;
    // A negative time is ignored; if no file has a usable one, latest stays empty and the item
    // sorts among those without a time.
    if (attrs->modified >= 0 && (!latest || attrs->modified > *latest)) latest = attrs->modified;
  }
}

UnsavedListing scan_unsaved_work(const UnsavedScanConfig& config, ContentKindFn content_kind, const CancelFlag& cancel) {
  UnsavedScan scan;
  scan.started = std::chrono::steady_clock::now();
  scan.config = config;
  scan.content_kind = std::move(content_kind);
  scan.cancel = cancel;
  // max_depth can lower these two depths but not raise them: 6 gives 3 and 6, 2 gives 2 and 2. The
  // literal depths in the table below do not depend on it.
  const uint32_t deep = std::min<uint32_t>(config.max_depth, 3);
  const uint32_t deepest = std::min<uint32_t>(config.max_depth, 6);
  for (const auto& p : config.profiles) {
    // Added before any bound is tested, so after an early stop this list can name profiles whose
    // folders were not reached.
    scan.listing.profiles_scanned.push_back(p.name);
    const std::string temp = p.temp.value_or(join_path(p.local_appdata, "Temp"));
    const std::vector<std::tuple<std::string, uint32_t, FamilyMatcher>> locations{
        {join_path(p.local_appdata, "Microsoft/Office/UnsavedFiles"), 1, match_office},
        {join_path(p.roaming_appdata, "Microsoft/Word"), deep, match_word},
        {join_path(p.roaming_appdata, "Microsoft/Excel"), deep, match_excel},
        {join_path(p.local_appdata, "Microsoft/Excel"), deep, match_excel},
        {join_path(p.roaming_appdata, "Microsoft/PowerPoint"), deep, match_powerpoint},
        {join_path(p.roaming_appdata, "HNC"), deepest, match_hancom},
        {join_path(p.local_appdata, kNotepadTabState), 0, match_notepad},
        {join_path(p.roaming_appdata, "Notepad++/backup"), 1, match_notepad_plus_plus},
        {join_path(p.roaming_appdata, "Code/Backups"), 4, match_vscode},
        {join_path(p.roaming_appdata, "Adobe"), deepest, match_adobe},
        {temp, 2, match_temp},
        {join_path(p.home, "Downloads"), 0, match_browser},
    };
    for (const auto& [folder, depth, family] : locations) walk_location(scan, folder, depth, p.name, family);
    search_recent(scan, p);
  }
  for (const auto& extra : config.extra_locations) {
    auto& names = scan.listing.profiles_scanned;
    if (!plain_folder(extra.folder)) continue;
    // The Linux user may share a name with a Windows profile; the name is then listed once.
    if (std::find(names.begin(), names.end(), extra.profile) == names.end()) names.push_back(extra.profile);
    walk_location(scan, extra.folder, extra.depth, extra.profile, extra.family);
  }
  for (const auto& root : config.previous_roots) search_previous_root(scan, root);
  sort_items(scan.listing.items);
  scan.listing.elapsed_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - scan.started).count());
  // The listing is a member of scan, not a local variable, so without std::move it would be copied
  // on return.
  return std::move(scan.listing);
}

std::vector<std::string> scanned_unsaved_roots(const UnsavedScanConfig& config) {
  std::vector<std::string> out;
  for (const auto& p : config.profiles) {
    out.push_back(p.local_appdata);
    out.push_back(p.roaming_appdata);
    // An unset temp needs no entry, because its default lies below local_appdata, which is already
    // in the list.
    if (p.temp) out.push_back(*p.temp);
  }
  for (const auto& r : config.previous_roots) out.push_back(r);
  for (const auto& l : config.extra_locations) out.push_back(l.folder);
  return out;
}

void write_unsaved_item(json::Writer& w, const UnsavedItem& i) {
  auto optional_text = [&](std::string_view key, const std::optional<std::string>& v) {
    // The key is written even without a value, so readers of the JSON find the same members in
    // every item, with null for what is absent.
    w.key(key);
    if (v) w.string(*v); else w.null();
  };
  w.begin_object();
  w.member("id", i.id);
  w.member("path", i.path);
  w.member("source_app", i.source_app);
  w.member("kind", unsaved_kind_name(i.kind));
  w.member("detected_type", file_kind_name(i.detected_type));
  w.member("extension_type", file_kind_name(i.extension_type));
  w.member("size", i.size);
  w.key("modified");
  if (i.modified) w.sint(*i.modified); else w.null();
  w.member("confidence", confidence_name(i.confidence));
  w.member("suggested_name", i.suggested_name);
  w.member("profile", i.profile);
  w.key("notes");
  w.begin_array();
  for (const auto& n : i.notes) w.string(n);
  w.end_array();
  optional_text("target_path", i.target_path);
  optional_text("target_volume", i.target_volume);
  w.member("is_directory", i.is_directory);
  w.member("files", i.files);
  w.member("transform", unsaved_transform_name(i.transform));
  w.member("previewable", i.previewable);
  w.end_object();
}

void write_unsaved_listing(json::Writer& w, const UnsavedListing& l) {
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const auto& i : l.items) write_unsaved_item(w, i);
  w.end_array();
  w.key("skipped");
  w.begin_array();
  // Each skipped place becomes a two-element array, path then reason, rather than an object.
  for (const auto& [path, reason] : l.skipped) {
    w.begin_array();
    w.string(path);
    w.string(reason);
    w.end_array();
  }
  w.end_array();
  w.member("truncated", l.truncated);
  w.key("profiles_scanned");
  w.begin_array();
  for (const auto& p : l.profiles_scanned) w.string(p);
  w.end_array();
  w.member("locations_checked", l.locations_checked);
  w.member("elapsed_ms", l.elapsed_ms);
  w.end_object();
}

}  // namespace vl::lostwork
