// The lost-work finders: a volume's Recycle Bin and its restore, the unsaved-work finder
// (search, preview, destination check, restore) and the thumbnail cache (list, preview,
// export). Preview, check, restore and export name items of the App's last listing only.

#include "app/lostwork.h"
#include "app/destination.h"
#include "app/results/results_json.h"
#include "ipc/commands/shared_requests.h"

namespace vl::ipc {

namespace {

// --- Recycle Bin

struct VolumeReq {
  // The text goes to the core as the page sent it; this layer does not check or normalise it.
  std::string volumeRoot;
};
constexpr auto kVolumeReq = request<VolumeReq>("VolumeReq", field<&VolumeReq::volumeRoot>("volumeRoot"));

[[nodiscard]] Result<std::string> recycle_bin(const app::AppPtr& app, const VolumeReq& req) {
  return app::recycle_bin_text(*app, req.volumeRoot);
}

// infoPaths may be left out and is then an empty list, which is passed on for the core to judge.
// allowSameDisk stays false unless the page sends it, so restoring to the same disk has to be
// asked for explicitly.
struct RecycleRestoreReq {
  std::string volumeRoot;
  std::vector<std::string> infoPaths;
  std::string destDir;
  bool allowSameDisk = false;
};
constexpr auto kRecycleRestoreReq =
    request<RecycleRestoreReq>("RecycleRestoreRequest", field<&RecycleRestoreReq::volumeRoot>("volumeRoot"),
                               field<&RecycleRestoreReq::infoPaths>("infoPaths", Presence::Defaulted),
                               field<&RecycleRestoreReq::destDir>("destDir"),
                               field<&RecycleRestoreReq::allowSameDisk>("allowSameDisk", Presence::Defaulted));

[[nodiscard]] Result<std::string> restore_recycle_items(const app::AppPtr& app, const RecycleRestoreReq& req,
                                                        const CancelFlag& cancel) {
  VL_TRY(auto done,
         app::restore_recycle_items_core(
             *app, app::RecycleRestoreRequest{req.volumeRoot, req.infoPaths, req.destDir, req.allowSameDisk}, cancel));
  return written([&](json::Writer& w) { app::write_recycle_restore_result(w, done); });
}

// --- Unsaved work

struct FindUnsavedReq {
  // A member that is omitted or sent as null arrives as an empty optional. The difference between
  // "not given" and a value such as 0 seconds is kept, and the core picks what to do without one.
  std::optional<std::string> root;
  std::optional<uint64_t> maxSeconds;
};
constexpr auto kFindUnsavedReq =
    request<FindUnsavedReq>("FindUnsavedRequest", field<&FindUnsavedReq::root>("root", Presence::Optional),
                            field<&FindUnsavedReq::maxSeconds>("maxSeconds", Presence::Optional));

[[nodiscard]] Result<std::string> find_unsaved_files(const app::AppPtr& app, const FindUnsavedReq& req,
                                                     const CancelFlag& cancel) {
  VL_TRY(auto listing, app::find_unsaved_files_core(*app, app::FindUnsavedRequest{req.root, req.maxSeconds}, cancel));
  return written([&](json::Writer& w) { lostwork::write_unsaved_listing(w, listing); });
}

[[nodiscard]] Result<std::string> preview_unsaved(const app::AppPtr& app, const IdReq& req, const CancelFlag& cancel) {
  VL_TRY(auto payload, app::preview_unsaved_core(*app, req.id, cancel));
  return written([&](json::Writer& w) { app::results::write_preview_payload(w, payload); });
}

// Here ids may be omitted, so a destination can be checked with an empty list, while the restore
// request below requires the member.
struct UnsavedDestReq {
  std::vector<std::string> ids;
  std::string destDir;
};
constexpr auto kUnsavedDestReq =
    request<UnsavedDestReq>("UnsavedDestReq", field<&UnsavedDestReq::ids>("ids", Presence::Defaulted),
                            field<&UnsavedDestReq::destDir>("destDir"));

// A refused destination is part of the reply, never an error.
[[nodiscard]] Result<std::string> check_unsaved_destination(const app::AppPtr& app, const UnsavedDestReq& req,
                                                            const CancelFlag& cancel) {
  auto verdict = app::check_unsaved_destination_core(*app, req.ids, req.destDir, cancel);
  return written([&](json::Writer& w) { app::write_destination_check(w, verdict); });
}

// Unlike the Recycle Bin and thumbnail requests, this record has no allowSameDisk member, so the
// page cannot ask for that exception here. repairOffice is off unless it is sent.
struct UnsavedRestoreReq {
  std::vector<std::string> ids;
  std::string destDir;
  bool repairOffice = false;
};
constexpr auto kUnsavedRestoreReq =
    request<UnsavedRestoreReq>("UnsavedRestoreRequest", field<&UnsavedRestoreReq::ids>("ids"),
                               field<&UnsavedRestoreReq::destDir>("destDir"),
                               field<&UnsavedRestoreReq::repairOffice>("repairOffice", Presence::Defaulted));

[[nodiscard]] Result<std::string> restore_unsaved_items(const app::AppPtr& app, const UnsavedRestoreReq& req,
                                                        const CancelFlag& cancel) {
  VL_TRY(auto done, app::restore_unsaved_items_core(
                        *app, app::UnsavedRestoreRequest{req.ids, req.destDir, req.repairOffice}, cancel));
  return written([&](json::Writer& w) { app::write_unsaved_restore_result(w, done); });
}

// --- Thumbnail cache

struct ThumbcacheReq {
  // Empty when the page omits it or sends null; the core receives the empty optional as it is and
  // not an empty path.
  std::optional<std::string> dir;
};
constexpr auto kThumbcacheReq =
    request<ThumbcacheReq>("ThumbcacheRequest", field<&ThumbcacheReq::dir>("dir", Presence::Optional));

[[nodiscard]] Result<std::string> thumbcache_list(const app::AppPtr& app, const ThumbcacheReq& req,
                                                  const CancelFlag& cancel) {
  VL_TRY(auto listing, app::thumbcache_list_core(*app, req.dir, cancel));
  return written([&](json::Writer& w) { lostwork::write_thumbnail_listing(w, listing); });
}

[[nodiscard]] Result<std::string> thumbcache_preview(const app::AppPtr& app, const IdReq& req,
                                                     const CancelFlag& cancel) {
  VL_TRY(auto payload, app::thumbcache_preview_core(*app, req.id, cancel));
  return written([&](json::Writer& w) { app::results::write_preview_payload(w, payload); });
}

// ids and destDir are required; allowSameDisk is false when left out, as in the Recycle Bin
// restore.
struct ThumbExportReq {
  std::vector<std::string> ids;
  std::string destDir;
  bool allowSameDisk = false;
};
constexpr auto kThumbExportReq =
    request<ThumbExportReq>("ThumbExportRequest", field<&ThumbExportReq::ids>("ids"),
                            field<&ThumbExportReq::destDir>("destDir"),
                            field<&ThumbExportReq::allowSameDisk>("allowSameDisk", Presence::Defaulted));

[[nodiscard]] Result<std::string> thumbcache_export(const app::AppPtr& app, const ThumbExportReq& req,
                                                    const CancelFlag& cancel) {
  VL_TRY(auto done,
         app::thumbcache_export_core(*app, app::ThumbExportRequest{req.ids, req.destDir, req.allowSameDisk}, cancel));
  return written([&](json::Writer& w) { app::write_thumb_export_result(w, done); });
}

// These commands are all asynchronous, so their bodies run on the blocking pool and not on the
// shell's thread. Each declaration keeps a reference to its request table, which is why the tables
// are namespace-scope constants and not locals.
const CommandRegistration kRecycleBin{async_command("recycle_bin", kVolumeReq, recycle_bin)};
const CommandRegistration kRecycleRestore{async_command("restore_recycle_items", kRecycleRestoreReq, restore_recycle_items)};
const CommandRegistration kFindUnsaved{async_command("find_unsaved_files", kFindUnsavedReq, find_unsaved_files)};
const CommandRegistration kPreviewUnsaved{async_command("preview_unsaved", kIdRecord, preview_unsaved)};
const CommandRegistration kCheckUnsaved{async_command("check_unsaved_destination", kUnsavedDestReq, check_unsaved_destination)};
const CommandRegistration kRestoreUnsaved{async_command("restore_unsaved_items", kUnsavedRestoreReq, restore_unsaved_items)};
const CommandRegistration kThumbList{async_command("thumbcache_list", kThumbcacheReq, thumbcache_list)};
const CommandRegistration kThumbPreview{async_command("thumbcache_preview", kIdRecord, thumbcache_preview)};
const CommandRegistration kThumbExport{async_command("thumbcache_export", kThumbExportReq, thumbcache_export)};

}  // namespace

}  // namespace vl::ipc
