/*
 * Connects the lost-work finders to the application's state: a finder produces a listing, later
 * calls pick entries from a listing, and the chosen entries are copied out and reported as JSON.
 * Thumbnail and unsaved-work listings are stored in the App and searched by id, while the Recycle
 * Bin is listed anew for each restore. A restore has its destination judged first, then clears
 * partial leftovers there, and only then hands the selection to lostwork::restore_each, whose
 * callback builds one result item per reported entry. An entry that fails carries its own error
 * inside the result, while a refused destination fails the whole call.
 */
#include "app/lostwork.h"

#include "app/maintenance.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <unordered_set>

#include "app/destination.h"
#include "app/results/preview.h"
#include "app/targets.h"
#include "domain/json/error_json.h"
#include "domain/seeded_hash.h"
#include "domain/text.h"
#include "formats/validate.h"
#include "lostwork/copy.h"
#include "lostwork/files.h"
#include "lostwork/restore.h"
#include "lostwork/tabstate.h"
#include "platform/read_file.h"
#include "platform/this_process.h"
#include "repair/json_forms.h"
#include "safety/naming.h"
#include "safety/output.h"

namespace vl::app {
namespace {

using lostwork::UnsavedTransform;

// Meant for a verdict whose ok is false. A verdict without a code of its own becomes
// DestinationInvalid, so the caller still gets a definite error kind.
DomainError rejected(const App& app, const std::string& destination, const safety::DestinationVerdict& verdict) {
  return DomainError(verdict.code.value_or(ErrorKind::DestinationInvalid),
                     safety::refusal_message(app.host, kDestinationRejected, destination, verdict));
}

// An empty string counts as blank too, since the search then finds nothing. A folder field sent as
// "" or as spaces is therefore handled like an absent one.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

// An absent value is written as null rather than left out, so the key is there in every item and
// readers need not test for it.
void write_optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v); else w.null();
}

void write_optional_error(json::Writer& w, const std::optional<DomainError>& e) {
  w.key("error");
  if (e) json::write_domain_error(w, *e); else w.null();
}

void write_optional_status(json::Writer& w, const std::optional<IntegrityStatus>& s) {
  w.key("validation");
  if (s) w.string(integrity_status_name(*s)); else w.null();
}

// Reads a restored file back for its structure check: at most `most` bytes, nothing on failure.
std::optional<std::vector<uint8_t>> read_back(const std::string& path, uint64_t most) {
  // The limit is 64 bits wide, so it is cut to SIZE_MAX before the cast. With a 32-bit size_t, a
  // limit of 4'294'967'297 would otherwise wrap round to 1.
  auto bytes = platform::read_file_capped(path, static_cast<size_t>(std::min<uint64_t>(most, SIZE_MAX)),
                                          {.regular_only = false, .truncate_at_cap = true});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool is_image_kind(FileKind kind) { return category_of_kind(kind) == FileCategory::Image; }

// Threads that read a Recycle Bin's index files at once.
constexpr unsigned kMaxRecycleReaders = 16;

}  // namespace

std::vector<std::string> windows_volume_roots(App& app) {
  std::vector<std::string> roots;
  auto targets = list_targets_core(app);
  // A failed target listing gives no roots instead of an error, so callers treat it as a machine
  // without mounted Windows volumes.
  if (!targets) return roots;
  for (const auto& t : *targets) {
    if (t.target_type != diagnostics::TargetType::Volume) continue;
    using Id = FilesystemKind::Id;
    const Id id = t.file_system.id;
    if (id != Id::Ntfs && id != Id::Fat12 && id != Id::Fat16 && id != Id::Fat32 && id != Id::ExFat) continue;
    // A mounted volume's id names its mount point ("vol:/mnt/win"); an unmounted one its device.
    constexpr std::string_view kPrefix = "vol:";
    if (!t.target_id.starts_with(kPrefix)) continue;
    std::string where = t.target_id.substr(kPrefix.size());
    // What follows the prefix counts as a mount point only if it is an absolute path other than
    // the target's own path. "vol:/mnt/win" on a target with path "/dev/sdb1" gives "/mnt/win";
    // "vol:/dev/sdb1" on that same target is skipped.
    if (where == t.path || !where.starts_with('/')) continue;
    roots.push_back(std::move(where));
  }
  return roots;
}

// --- Recycle Bin

std::string recycle_volume_root(const std::string& volume_root) {
  // Spellings of one drive come out alike: "e", "E:" and "e:/" all give "E:\". A text such as
  // "/mnt/win" is no drive letter and passes through.
  if (auto letter = parse_drive_letter(volume_root)) return std::string(1, *letter) + ":\\";
  return volume_root;
}

std::string recycle_relative_name(const std::string& original_path) {
  std::string text = original_path;
  // Separators are unified first, so the drive test and the stripping of leading slashes below
  // have only one form to handle.
  std::replace(text.begin(), text.end(), '\\', '/');
  // A colon at index 1 means a single character stands before ":/", as in a drive path.
  // "c:\Users\a.txt" becomes "c:/Users/a.txt" and then "C/Users/a.txt", with the drive as a plain
  // folder name. A bare "C:\" leaves nothing after the split and gives "C/recycled".
  if (size_t split = text.find(":/"); split != std::string::npos && split == 1) {
    char drive = text[0];
    if (drive >= 'a' && drive <= 'z') drive = static_cast<char>(drive - 'a' + 'A');
    std::string rest = text.substr(split + 2);
    return std::string(1, drive) + "/" + (rest.empty() ? std::string("recycled") : rest);
  }
  // Without a drive, leading slashes must go, or the name would read as an absolute path instead
  // of one under the destination. "\\server\share\a.txt" becomes "server/share/a.txt"; an empty
  // text or one of slashes alone becomes "recycled".
  size_t lead = text.find_first_not_of('/');
  std::string rest = lead == std::string::npos ? std::string() : text.substr(lead);
  return rest.empty() ? std::string("recycled") : rest;
}

namespace {

// Runs a Recycle Bin listing's work on several threads: with many thousands of index files,
// their opens and reads are nearly all of the listing's time, and writing the answer of as many
// entries the most of the rest. Reads wait on the disk, so these are blocking tasks, each
// taking the next piece of work until none is left (a thread with nothing to take ends; none
// spins waiting for another's).
ForEachIndex recycle_workers(const App& app) {
  // The returned function holds app by reference, so it must not outlive the App. The body is
  // called from several threads at once and in no fixed order, so it has to keep the work of
  // different indexes apart.
  return [&app](size_t count, const std::function<void(size_t)>& body) {
    // hardware_concurrency may return 0 when the count is unknown. The lower bound of 1 matters
    // then, because with no readers the loop below would start no task and no index would be
    // handled. A machine with 64 threads gets 16 readers.
    const unsigned readers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxRecycleReaders);
    platform::TaskGroup group(app.executor, "vl-recycle", readers);
    std::atomic<size_t> next{0};
    const auto read = [&]() -> Status {
      // fetch_add gives each index to exactly one task. A task that draws a number at or past
      // count stops without calling body.
      for (size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1)) body(k);
      return {};
    };
    // No more tasks start than there are indexes: three indexes on a machine with 16 readers start
    // three tasks, and a count of 0 starts none. The tasks use next, count and body by reference,
    // so the wait that follows must stay before the return.
    for (unsigned i = 0; i < readers && i < count; ++i) group.run(read);
    (void)group.wait();
  };
}

}  // namespace

Result<lostwork::RecycleBinListing> recycle_bin_core(const App& app, const std::string& volume_root) {
  return lostwork::list_recycle_bin(recycle_volume_root(volume_root), recycle_workers(app));
}

Result<std::string> recycle_bin_text(const App& app, const std::string& volume_root) {
  // One set of workers serves both steps, first reading the index files and then writing the text.
  const auto workers = recycle_workers(app);
  VL_TRY(auto listing, lostwork::list_recycle_bin(recycle_volume_root(volume_root), workers));
  return lostwork::recycle_listing_text(listing, workers);
}

Result<RecycleRestoreResult> restore_recycle_items_core(const App& app, const RecycleRestoreRequest& request,
                                                        const CancelFlag& cancel) {
  const std::string root = recycle_volume_root(request.volume_root);
  // A volume named by a folder that is not its mount point (a copied or extracted volume): the
  // restore never lands inside it, which is that volume.
  if (safety::is_inside_folder(app.host, app.host.canonical(request.dest_dir).value_or(request.dest_dir), root)) {
    return fail(ErrorKind::DestinationSameVolume, kDestinationRejected);
  }
  const auto verdict = check_destination_core(app, root, request.dest_dir, request.allow_same_disk);
  if (!verdict.ok) return fail(rejected(app, request.dest_dir, verdict));
  // What an interrupted restore left half written here goes first.
  const std::string cleaned = safety::clean_partial_leftovers(request.dest_dir);
  VL_TRY(auto listing, recycle_bin_core(app, request.volume_root));
  RecycleRestoreResult result;
  std::vector<lostwork::RecycleEntry> selected;
  // The chosen records by identity: one look-up per entry, not a pass over the request.
  std::unordered_set<std::string, SeededTextHash> chosen;
  // Both the requested paths and the listed ones go through path_identity, so they are compared in
  // the same form.
  for (const std::string& p : request.info_paths) chosen.insert(lostwork::path_identity(p));
  for (const auto& entry : listing.entries) {
    // An empty request selects the whole bin. The thumbnail and unsaved-work restores differ here:
    // with no ids they select nothing.
    if (request.info_paths.empty() || chosen.contains(lostwork::path_identity(entry.info_path))) {
      selected.push_back(entry);
    }
  }
  // The first callback says what to copy and under which relative name, and the second receives
  // the outcome. A failed entry still becomes an item, with its error set, so the caller can tell
  // which original path it concerns.
  lostwork::restore_each(
      request.dest_dir, selected,
      [](const lostwork::RecycleEntry& entry) {
        return lostwork::recycle_restore_source(entry, recycle_relative_name(entry.original_path));
      },
      [&](const lostwork::RecycleEntry& entry, lostwork::RestoredItem restored) {
        RecycleRestoreItem item;
        item.original_path = entry.original_path;
        item.output_path = std::move(restored.output_path);
        item.bytes = restored.bytes;
        item.files = restored.files;
        item.error = std::move(restored.error);
        result.items.push_back(std::move(item));
      },
      cancel);
  result.warnings = verdict.warnings;
  // Three paths asked for, one of them no longer in the bin, give two items, and 2 < 3 adds the
  // warning. An empty request asked for everything and so has no count to compare with.
  if (!request.info_paths.empty() && result.items.size() < request.info_paths.size()) {
    result.warnings.emplace_back("some_items_not_in_recycle_bin");
  }
  if (!cleaned.empty()) result.warnings.push_back(cleaned);
  return result;
}

void write_recycle_restore_result(json::Writer& w, const RecycleRestoreResult& result) {
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const auto& i : result.items) {
    w.begin_object();
    w.member("original_path", i.original_path);
    write_optional_text(w, "output_path", i.output_path);
    w.member("bytes", i.bytes);
    w.member("files", i.files);
    write_optional_error(w, i.error);
    w.end_object();
  }
  w.end_array();
  w.key("warnings");
  w.begin_array();
  for (const auto& s : result.warnings) w.string(s);
  w.end_array();
  w.end_object();
}

// --- Thumbnail cache

std::string default_thumbcache_dir(const std::string& local_appdata) {
  // Expects the Local application data folder, not the profile folder; for the users of mounted
  // volumes, thumbcache_list_core adds "AppData/Local" before calling this.
  return lostwork::join_path(local_appdata, "Microsoft/Windows/Explorer");
}

Result<lostwork::ThumbnailListing> thumbcache_list_core(App& app, const std::optional<std::string>& dir,
                                                        const CancelFlag& cancel) {
  std::vector<std::string> folders;
  if (dir && !blank(*dir)) {
    auto a = lostwork::read_attributes(*dir, true);
    if (!a || a->type != lostwork::EntryType::Directory) {
      return fail(ErrorKind::InvalidData, "thumbnail cache folder not found");
    }
    // A volume or a profile folder stands for the cache folders of its users.
    folders = lostwork::thumbcache_folders_below(*dir);
  } else {
    if (const auto local = platform::environment_variable("LOCALAPPDATA")) {
      const std::string folder = default_thumbcache_dir(*local);
      auto a = lostwork::read_attributes(folder, true);
      if (!a || a->type != lostwork::EntryType::Directory) {
        return fail(ErrorKind::InvalidData, "thumbnail cache folder not found");
      }
      folders.push_back(folder);
    }
    // Linux keeps no thumbnail cache of this kind: the users of each mounted Windows volume have.
    for (const auto& root : windows_volume_roots(app)) {
      auto users = lostwork::list_folder(lostwork::join_path(root, "Users"), lostwork::kMaxProfileEntries);
      // A volume without a readable Users folder is passed over, as is a user without a cache
      // folder further down, so one of them cannot spoil the listing of the others.
      if (!users) continue;
      for (const auto& u : *users) {
        if (u.type != lostwork::EntryType::Directory) continue;
        // For the root "/mnt/win" and a user folder "u1" this gives
        // "/mnt/win/Users/u1/AppData/Local/Microsoft/Windows/Explorer".
        const std::string folder = default_thumbcache_dir(lostwork::join_path(u.path, "AppData/Local"));
        auto a = lostwork::read_attributes(folder);
        if (a && a->type == lostwork::EntryType::Directory) folders.push_back(folder);
      }
    }
    if (folders.empty()) return fail(ErrorKind::NotSupported, "thumbnail cache is a Windows feature (or pass a folder)");
  }
  // The time budget is handed over once for the whole list of folders, not once per folder.
  lostwork::ThumbnailListing listing = lostwork::list_thumbcache_folders(folders, cancel, kThumbcacheBudget);
  // The listing is stored before it is returned, so the ids the caller receives can be looked up
  // at once by the preview and the export.
  app.store_thumb_listing(listing);
  return listing;
}

Result<lostwork::ThumbnailEntry> find_listed_thumbnail(App& app, const std::string& id) {
  // The matching entry is copied into the result while the callback still has the listing, so the
  // caller's entry does not depend on that listing afterwards. Having no listing and having an
  // unknown id give the same error.
  return app.with_thumb_listing([&](const lostwork::ThumbnailListing* listing) -> Result<lostwork::ThumbnailEntry> {
    if (listing) {
      for (const auto& t : listing->thumbnails) {
        if (t.id == id) return t;
      }
    }
    return fail(ErrorKind::InvalidData, "thumbnail is not in the last listing");
  });
}

Result<results::PreviewPayload> thumbcache_preview_core(App& app, const std::string& id, const CancelFlag& cancel) {
  VL_TRY(auto entry, find_listed_thumbnail(app, id));
  VL_TRY(auto bytes, lostwork::extract_thumbnail(entry));
  auto png = results::render_preview_png(bytes, entry.file_type, cancel);
  if (!png) return fail(ErrorKind::NotSupported, "thumbnail could not be decoded");
  // The picture is sent as PNG whatever type the cache held. The third field is the truncation
  // flag, false because nothing is cut here.
  return results::PreviewPayload{"image/png", results::encode_base64(png->first), false, png->second};
}

Result<ThumbExportResult> thumbcache_export_core(App& app, const ThumbExportRequest& request,
                                                 const CancelFlag& cancel) {
  std::vector<lostwork::ThumbnailEntry> found;
  for (const auto& id : request.ids) {
    // Ids that are not in the listing are dropped here and show up only in the count: five ids
    // with two unknown leave three entries and one warning.
    if (auto e = find_listed_thumbnail(app, id)) found.push_back(std::move(*e));
  }
  ThumbExportResult result;
  if (found.size() < request.ids.size()) result.warnings.emplace_back("some_items_not_in_listing");
  // This also covers a request without ids, and it has to come before the calls to front() below,
  // which need at least one entry.
  if (found.empty()) return fail(ErrorKind::InvalidData, "no thumbnails selected");

  // db is a view into the first entry's path, so found must not change until source has been
  // built.
  std::string_view db = found.front().db_path;
  std::string source;
  // Windows' extended-length prefix stands before the drive letter and would hide it from the test
  // below. "\\?\c:\Users\x.db" is cut to "c:\Users\x.db", which gives the source "C:\".
  if (db.starts_with("\\\\?\\")) db.remove_prefix(4);
  // The size is tested first so that db[0] and db[1] exist when they are read.
  if (db.size() >= 2 && db[1] == ':' && ((db[0] >= 'a' && db[0] <= 'z') || (db[0] >= 'A' && db[0] <= 'Z'))) {
    // Lower-case letters lie 32 above their upper-case forms in ASCII: 'c' is 99 and becomes 67,
    // 'C'. Upper-case letters sort below 'a' and stay as they are.
    source = std::string(1, static_cast<char>(db[0] >= 'a' ? db[0] - 32 : db[0])) + ":\\";
  } else {
    source = utf8_lossy(found.front().db_path);
  }
  const auto verdict = check_destination_core(app, source, request.dest_dir, request.allow_same_disk);
  if (!verdict.ok) return fail(rejected(app, request.dest_dir, verdict));
  // Appended rather than assigned, because the warning about unlisted ids may already be in the
  // list.
  result.warnings.insert(result.warnings.end(), verdict.warnings.begin(), verdict.warnings.end());
  if (auto cleaned = safety::clean_partial_leftovers(request.dest_dir); !cleaned.empty()) result.warnings.push_back(cleaned);

  lostwork::restore_each(request.dest_dir, found, lostwork::thumbnail_restore_source,
                         [&](const lostwork::ThumbnailEntry& entry, lostwork::RestoredItem restored) {
                           ThumbExportItem item;
                           item.id = entry.id;
                           item.file_type = entry.file_type;
                           item.error = std::move(restored.error);
                           // Without an output path, bytes stays 0 and validation stays empty, so
                           // the item reports no figures for a file that does not exist.
                           if (restored.output_path) {
                             item.output_path = std::move(restored.output_path);
                             item.bytes = restored.bytes;
                             // The structure check works on the content returned with the item, so
                             // the file need not be read back as the unsaved-work restore does.
                             item.validation =
                                 formats::validate_structure(restored.produced, entry.file_type, cancel).status;
                           }
                           result.items.push_back(std::move(item));
                         },
                         cancel);
  // Added to every export that gets this far, whether or not single items failed.
  result.warnings.emplace_back("thumbnails_are_low_resolution_copies");
  return result;
}

void write_thumb_export_result(json::Writer& w, const ThumbExportResult& result) {
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const auto& i : result.items) {
    w.begin_object();
    w.member("id", i.id);
    write_optional_text(w, "output_path", i.output_path);
    w.member("bytes", i.bytes);
    w.member("file_type", file_kind_name(i.file_type));
    write_optional_status(w, i.validation);
    write_optional_error(w, i.error);
    w.end_object();
  }
  w.end_array();
  w.key("warnings");
  w.begin_array();
  for (const auto& s : result.warnings) w.string(s);
  w.end_array();
  w.end_object();
}

// --- Unsaved work

Result<lostwork::UnsavedListing> find_unsaved_files_core(App& app, const FindUnsavedRequest& request,
                                                         const CancelFlag& cancel) {
  lostwork::UnsavedScanConfig config;
  // A given root replaces the usual places altogether; the environment and the mounted volumes are
  // consulted only without one.
  if (request.root && !blank(*request.root)) {
    auto a = lostwork::read_attributes(*request.root, true);
    if (!a || a->type != lostwork::EntryType::Directory) return fail(ErrorKind::InvalidData, "root is not a folder");
    config = lostwork::config_from_root(*request.root);
  } else {
    config = lostwork::config_from_environment(windows_volume_roots(app));
  }
  if (request.max_seconds) {
    // A request for 0 seconds becomes 1, and one above the maximum is lowered to it. Without a
    // request, the configuration keeps its own duration.
    const uint64_t s = std::clamp<uint64_t>(*request.max_seconds, 1, lostwork::kMaxUnsavedSeconds);
    config.max_duration = std::chrono::seconds(s);
  }
  // Having nowhere to search is reported as an error, so that the caller can tell it from a search
  // that found nothing.
  if (!lostwork::config_has_places(config)) {
    return fail(ErrorKind::NotSupported, "no user profile found (Windows only, or pass a root folder)");
  }
  lostwork::UnsavedListing listing = lostwork::scan_unsaved_work(config, lostwork::unsaved_content_kind, cancel);
  // The configuration is stored together with the listing because later destination checks need to
  // know which roots this search covered.
  app.store_unsaved_listing(std::pair{config, listing});
  return listing;
}

// With nothing stored yet, this runs a default search, so a first preview, check or restore can
// take as long as a full scan. The pair is returned by value, and the caller works on that one
// snapshot from start to end.
Result<UnsavedSnapshot> last_unsaved_listing(App& app, const CancelFlag& cancel) {
  if (auto last = app.unsaved_listing()) return std::move(*last);
  VL_TRY(auto scanned, find_unsaved_files_core(app, FindUnsavedRequest{}, cancel));
  (void)scanned;
  // Read from the App again because the search returns only the listing, while callers also need
  // the configuration stored beside it.
  if (auto last = app.unsaved_listing()) return std::move(*last);
  return fail(ErrorKind::InvalidData, "no listing");
}

Result<results::PreviewPayload> preview_unsaved_core(App& app, const std::string& id, const CancelFlag& cancel) {
  VL_TRY(auto snapshot, last_unsaved_listing(app, cancel));
  const auto& items = snapshot.second.items;
  auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == id; });
  if (it == items.end()) return fail(ErrorKind::InvalidData, "item is not in the last listing");
  // A folder is refused even if it is marked previewable, since what follows handles the content
  // of a single file.
  if (!it->previewable || it->is_directory) return fail(ErrorKind::NotSupported, "preview not available for this type");
  VL_TRY(auto content, lostwork::read_unsaved_item_content(it->path, it->transform));
  // The flag must be taken before the resize, after which the size could no longer exceed the
  // limit. Content of 5'000'000 bytes is cut to 4'194'304 and flagged; content of exactly
  // 4'194'304 bytes is left whole.
  const bool truncated = content.size() > kUnsavedPreviewLimit;
  if (truncated) content.resize(kUnsavedPreviewLimit);
  // The decoder gets the content after the cut, so a large image may fail to decode here although
  // the item itself is intact.
  if (is_image_kind(it->detected_type)) {
    auto png = results::render_preview_png(content, it->detected_type, cancel);
    if (!png) return fail(ErrorKind::NotSupported, "image could not be decoded for preview");
    return results::PreviewPayload{"image/png", results::encode_base64(png->first), truncated, png->second};
  }
  if (it->detected_type == FileKind::Pdf) {
    // Drawn as a picture of its first page, as the results' previews are; a partial PDF whose
    // first page cannot be drawn says so.
    auto page = results::render_pdf_first_page(content);
    if (!page) return fail(ErrorKind::NotSupported, std::string(results::kPdfNotRendered));
    return results::PreviewPayload{"image/png", results::encode_base64(*page), truncated,
                                   std::string(results::kNotePdfFirstPage)};
  }
  // Any other type is shown as plain text. Base64 lets bytes that are not valid text travel inside
  // the JSON answer.
  return results::PreviewPayload{"text/plain", results::encode_base64(content), truncated,
                                 truncated ? "preview_truncated" : "preview_not_full_proof"};
}

safety::DestinationVerdict check_unsaved_destination_core(App& app, const std::vector<std::string>& ids,
                                                          const std::string& destination, const CancelFlag& cancel) {
  std::vector<std::string> paths, folders;
  if (auto snapshot = last_unsaved_listing(app, cancel)) {
    for (const auto& item : snapshot->second.items) {
      // No ids means every listed item, so a destination can be judged before anything has been
      // chosen.
      if (ids.empty() || std::find(ids.begin(), ids.end(), item.id) != ids.end()) paths.push_back(item.path);
    }
    // The scanned roots go into the check beside the item paths, just as in
    // restore_unsaved_items_core, so both judge a destination by the same kind of evidence.
    folders = lostwork::scanned_unsaved_roots(snapshot->first);
  }
  return check_destination_core(app, destination, paths, folders);
}

Result<UnsavedRestoreResult> restore_unsaved_items_core(App& app, const UnsavedRestoreRequest& request,
                                                        const CancelFlag& cancel) {
  VL_TRY(auto snapshot, last_unsaved_listing(app, cancel));
  std::vector<lostwork::UnsavedItem> selected;
  for (const auto& item : snapshot.second.items) {
    // The selection follows the order of the listing, and an id repeated in the request does not
    // copy its item twice.
    if (std::find(request.ids.begin(), request.ids.end(), item.id) != request.ids.end()) selected.push_back(item);
  }
  UnsavedRestoreResult result;
  if (selected.size() < request.ids.size()) result.warnings.emplace_back("some_items_not_in_listing");
  std::vector<std::string> paths;
  for (const auto& item : selected) paths.push_back(item.path);
  // Judged against the selected items' own paths and the roots of the snapshot they came from, not
  // those of a later search.
  const auto verdict = check_destination_core(app, request.dest_dir, paths, lostwork::scanned_unsaved_roots(snapshot.first));
  if (!verdict.ok) return fail(rejected(app, request.dest_dir, verdict));
  result.warnings.insert(result.warnings.end(), verdict.warnings.begin(), verdict.warnings.end());
  if (auto cleaned = safety::clean_partial_leftovers(request.dest_dir); !cleaned.empty()) result.warnings.push_back(cleaned);

  bool any_ok = false, any_partial = false;
  lostwork::restore_each(request.dest_dir, selected, lostwork::unsaved_restore_source,
                         [&](const lostwork::UnsavedItem& item, lostwork::RestoredItem restored) {
    UnsavedRestoreItem out;
    out.id = item.id;
    out.name = item.suggested_name;
    out.output_path = std::move(restored.output_path);
    out.bytes = restored.bytes;
    out.files = restored.files;
    out.error = std::move(restored.error);
    // What the copy may lack is said with the item's name (a tab's edits that could not be
    // applied).
    if (!out.error) {
      // The note comes first, then a colon and the item's name. Notes of an item that failed are
      // left out, as its error already tells what happened.
      for (const auto& note : restored.notes) result.warnings.push_back(note + ":" + item.suggested_name);
    }
    // Only a single file of a recognised type other than plain text has a structure to check. For
    // everything else validation stays empty, which the JSON shows as null.
    if (out.output_path && !out.error && !item.is_directory && item.detected_type != FileKind::Unknown &&
        item.detected_type != FileKind::Txt) {
      // A copy that cannot be read back is no failed restore: the item keeps its output path
      // without an error and merely lacks a validation.
      if (auto back = read_back(*out.output_path, kMaxValidatedRestoreBytes)) {
        out.validation = formats::validate_structure(*back, item.detected_type, cancel).status;
        const FileKind k = item.detected_type;
        const bool office = k == FileKind::Docx || k == FileKind::Xlsx || k == FileKind::Pptx || k == FileKind::Doc ||
                            k == FileKind::Xls;
        // Repair needs all three: the request asked for it, the type is an Office one, and the
        // check just made did not end in Validated. It works on the restored copy, not on the item
        // that was found.
        if (request.repair_office && office && out.validation != IntegrityStatus::Validated) {
          auto repaired = repair::repair_file_core(*out.output_path, request.dest_dir, {app.executor, cancel});
          if (repaired) {
            out.repair = std::move(*repaired);
          } else {
            // A failed repair becomes a warning made of "repair_failed", the item's name and the
            // error code. The item itself gets no error, because its unrepaired copy is still in
            // place.
            result.warnings.push_back("repair_failed:" + item.suggested_name + ":" +
                                      std::string(error_kind_code(repaired.error().kind)));
          }
        }
      }
    }
    // This has to come before out is moved into the result below, after which its error could no
    // longer be relied on.
    if (!out.error) any_ok = true;
    if (item.kind == lostwork::UnsavedKind::PartialDownload) any_partial = true;
    result.items.push_back(std::move(out));
  }, cancel);
  if (any_ok && any_partial) result.warnings.emplace_back("partial_downloads_are_incomplete");
  return result;
}

void write_unsaved_restore_result(json::Writer& w, const UnsavedRestoreResult& result) {
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const auto& i : result.items) {
    w.begin_object();
    w.member("id", i.id);
    w.member("name", i.name);
    write_optional_text(w, "output_path", i.output_path);
    w.member("bytes", i.bytes);
    w.member("files", i.files);
    write_optional_error(w, i.error);
    write_optional_status(w, i.validation);
    w.key("repair");
    // Null stands for a repair that was not run as well as for one that failed; the failure is
    // found among the warnings.
    if (i.repair) repair::write_repair_outcome(w, *i.repair); else w.null();
    w.end_object();
  }
  w.end_array();
  w.key("warnings");
  w.begin_array();
  for (const auto& s : result.warnings) w.string(s);
  w.end_array();
  w.end_object();
}

}  // namespace vl::app
