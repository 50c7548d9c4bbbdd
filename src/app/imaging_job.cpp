#include "app/imaging_job.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "app/destination.h"
#include "app/jobs.h"
#include "app/progress.h"
#include "app/results/damage.h"
#include "app/sources.h"
#include "platform/file_system.h"
#include "safety/naming.h"
#include "safety/output.h"
#include "storage/imaging.h"
#include "storage/imaging_map.h"

namespace vl::app {

namespace {

namespace fs = std::filesystem;

// Lower case and without the dot, because imaging_image_name compares them with an extension it
// has cut off and lowered.
constexpr std::array<std::string_view, 6> kRawImageExtensions{"img", "raw", "bin", "001", "ima", "dd"};
constexpr uint64_t kReadBlock = 1'048'576;
constexpr uint64_t kInitialSkip = 65'536;
constexpr uint64_t kLargestSkip = 67'108'864;

namespace warn {
constexpr std::string_view kCancelledResumePossible = "imaging_cancelled_resume_possible";
constexpr std::string_view kUnreadableZeroFilled = "imaging_unreadable_areas_zero_filled";
constexpr std::string_view kMapNotSaved = "imaging_map_not_saved";
}  // namespace warn

// Block size is the largest multiple of the sector that fits into kReadBlock, or one sector where
// that is larger. With 4096-byte sectors it is 1048576; with 520-byte sectors 1048576 / 520 gives
// 2016, so 2016 * 520 = 1048320. The floor of 512 also keeps a reported sector size of 0 from
// dividing by zero.
storage::ImagingOptions options_for(const BlockSource& source) {
  const uint64_t sector = std::max<uint64_t>(source.sector_size(), 512);
  storage::ImagingOptions o;
  o.block_size = std::max(sector, kReadBlock / sector * sector);
  o.skip_size = std::max(sector, kInitialSkip);
  o.max_skip_size = kLargestSkip;
  o.retries = 1;
  o.reverse = true;
  return o;
}

// The map beside the image is one of the program's own files: replaced whole through the
// output home.
storage::MapFileWriter map_writer() {
  return [](const std::string& path, std::string_view text) { return safety::replace_durably(path, text); };
}

// Holds the run while the job is paused (after saving what is done so far) and saves the
// map at most every two seconds otherwise.
class JobCheckpoint final : public storage::ImagingCheckpoint {
 public:
  JobCheckpoint(const Job& job, std::string map_path) : job_(job), saver_(std::move(map_path), map_writer()) {}

  void checkpoint(const storage::ImagingMap& map, storage::ImagingFile& image) override {
    // The flag is read here without the pause lock and checked again under it by
    // wait_while_paused, so a resume between the two only costs one extra save. A cancelled job
    // skips the wait even if it is still marked as paused. The save comes before the wait because
    // a pause has no time limit, and progress since the last timed save would otherwise exist only
    // in memory.
    if (job_.paused.load() && !job_.cancel.is_cancelled()) {
      (void)saver_.save_now(map, image);
      wait_while_paused(job_);
    }
    saver_.checkpoint(map, image);
  }
  [[nodiscard]] Status save_now(const storage::ImagingMap& map, storage::ImagingFile& image) { return saver_.save_now(map, image); }

 private:
  const Job& job_;
  storage::ImagingMapSaver saver_;
};

// What start_imaging_job prepares and the worker uses until the job ends. The map is passed to the
// copy by reference and read again afterwards for the report, so it must stay the same object
// throughout.
struct ImagingInputs {
  BlockSourcePtr source;
  storage::ImagingFile image;
  storage::ImagingMap map;
  std::string image_path;
  std::string map_path;
  bool resumed = false;
};

// Writes a first map before any copying, so that a run broken off early can already find one. That
// result is ignored, since the save after the run decides whether the map warning is given.
void imaging_worker(const AppPtr& app, const JobPtr& job, ImagingInputs& in) {
  JobCheckpoint checkpoint(*job, in.map_path);
  (void)storage::save_imaging_map(in.map, in.map_path, map_writer());
  auto reporter = job_progress_callback(*app, *job);
  auto run = storage::run_imaging(*in.source, in.image, in.map, options_for(*in.source), *reporter, job->cancel,
                                  checkpoint, app->executor);
  // Saved whatever the run returned, so a failed or cancelled run also leaves its latest state,
  // and before finish_job, so that the outcome can still become a warning.
  const bool map_saved = checkpoint.save_now(in.map, in.image).has_value();
  ImagingReport report;
  report.imagePath = in.image_path;
  report.mapPath = in.map_path;
  // These figures come from the map and not from the run, so they are filled for failed runs too.
  // After a resume they include earlier runs: 400 bytes finished before and 300 now give 700
  // copied.
  report.bytesTotal = in.map.source_len();
  report.bytesCopied = storage::imaging_map_bytes_with_status(in.map, storage::MapStatus::Finished);
  report.bytesUnreadable = storage::imaging_map_bytes_with_status(in.map, storage::MapStatus::Failed) +
                           storage::imaging_map_bytes_with_status(in.map, storage::MapStatus::Bad);
  report.resumed = in.resumed;
  JobState state = JobState::Done;
  std::optional<DomainError> error;
  if (!run) {
    state = JobState::Failed;
    error = run.error();
  } else {
    report.bytesReverse = run->bytes_reverse;
    report.sha256 = run->sha256;
    // A cancel that arrives after the copy has returned still ends the job as cancelled, even if
    // every block was done.
    if (run->cancelled || job->cancel.is_cancelled()) state = JobState::Cancelled;
  }
  finish_job(*app, *job, state, [&](JobStatus& s) {
    if (error) set_job_error(s, *error);
    if (state == JobState::Cancelled) s.warnings.emplace_back(warn::kCancelledResumePossible);
    if (report.bytesUnreadable > 0) s.warnings.emplace_back(warn::kUnreadableZeroFilled);
    if (!map_saved) s.warnings.emplace_back(warn::kMapNotSaved);
    if (auto integrity = in.source->integrity_warning()) s.warnings.push_back(std::move(*integrity));
    s.imaging = report;
  });
}

bool same_file(const std::string& a, const std::string& b) {
  const auto ca = platform::resolve_path(a);
  const auto cb = platform::resolve_path(b);
  return ca && cb && *ca == *cb;
}

DomainError refusal(ErrorKind kind, std::string_view text) { return DomainError(kind, std::string(text)); }

}  // namespace

// "Disk.IMG" is kept as typed, since only the copy of its extension is lowered, while "disk.tar"
// becomes "disk.tar.img". A dot in first place starts no extension, so ".img" becomes ".img.img".
std::string imaging_image_name(const std::string& last_component) {
  const size_t dot = last_component.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    std::string ext = last_component.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view raw : kRawImageExtensions)
      if (ext == raw) return last_component;
  }
  return fmt::format("{}.img", last_component);
}

// The checks that need no output file come first. Once a new image exists, each later refusal has
// to remove it again.
Result<std::string> start_imaging_job(const AppPtr& app, const ImagingRequest& request) {
  VL_TRY(auto source, resolve_source(*app, request.path));
  const fs::path dest(request.destPath);
  const std::string last = dest.filename().string();
  if (last.empty() || last == "." || last == "..")
    return std::unexpected(refusal(ErrorKind::DestinationInvalid, "image file name missing"));
  const std::string folder = dest.has_parent_path() && !dest.parent_path().empty() ? dest.parent_path().string() : ".";
  // The extension is added before the name is sanitized, so the sanitizer sees the whole name that
  // will be used.
  const std::string name = safety::sanitize_file_name(imaging_image_name(last));
  const auto verdict = check_destination_core(*app, request.path, folder, false);
  VL_TRY_STATUS(safety::require_allowed(app->host, folder, verdict));
  std::string image_path = (fs::path(folder) / name).string();
  for (const std::string& real : source_safety_paths(*app, request.path)) {
    if (same_file(image_path, real))
      return std::unexpected(refusal(ErrorKind::DestinationInvalid,
                                     "imaging_output_is_source: refusing to write over the source"));
  }

  const uint64_t source_len = source->len();
  std::optional<storage::ImagingFile> image;
  storage::ImagingMap map;
  std::string map_path;
  // A new image that is refused later is removed again; a resumed one stays.
  std::optional<std::string> created;
  if (request.resume) {
    map_path = storage::imaging_map_path(image_path);
    auto text = results::read_map_text(map_path);
    if (!text)
      return std::unexpected(
          refusal(ErrorKind::InvalidData, "imaging_resume_map_missing: no .map file next to the image"));
    VL_TRY(auto read, storage::read_imaging_map(*text));
    map = std::move(read);
    // The map's ranges are offsets into a source of the recorded length, so with another length
    // they would not describe this source.
    if (map.source_len() != source_len)
      return std::unexpected(refusal(ErrorKind::TargetUnstable,
                                     "imaging_resume_size_mismatch: the source size differs from the map"));
    const auto info = platform::path_info(image_path, false);
    // A folder or a link under the image's name is refused just as a missing image is.
    if (!info || info->is_folder() || info->is_link())
      return std::unexpected(refusal(ErrorKind::InvalidData, "imaging_resume_image_missing"));
    VL_TRY(auto opened, storage::ImagingFile::open_existing(image_path));
    image = std::move(opened);
  } else {
    // The one output opened under its final name rather than through the output home: an
    // image is resumable, so a run that ends early leaves it with its map under the name a
    // resume is given, and the map records which of its bytes are real.
    VL_TRY(auto made, safety::safe_output_path(folder, name));
    // The name is taken from the answer, and the map's path is derived from it, so that image and
    // map stay a pair. The handle is released before ImagingFile opens the same path.
    image_path = made.path;
    made.file.reset();
    created = image_path;
    map_path = storage::imaging_map_path(image_path);
    // A map already under this name describes some earlier image, and the worker's first save
    // would replace it. Only the image created just above is removed.
    if (platform::path_exists(map_path)) {
      (void)platform::remove_file(image_path);
      return std::unexpected(refusal(ErrorKind::DestinationInvalid,
                                     "imaging_map_exists: a .map file already exists for this name; resume instead"));
    }
    auto opened = storage::ImagingFile::open_existing(image_path);
    if (!opened) {
      (void)platform::remove_file(image_path);
      return std::unexpected(opened.error());
    }
    image = std::move(*opened);
    map = storage::new_imaging_map(source_len);
  }

  const uint64_t finished = storage::imaging_map_bytes_with_status(map, storage::MapStatus::Finished);
  // A resume needs room only for what is not finished: 1000 bytes with 400 finished need 600. The
  // comparison keeps the unsigned subtraction from wrapping. Where the free space is unknown, the
  // job goes ahead.
  const uint64_t needed = finished >= source_len ? 0 : source_len - finished;
  if (verdict.free_bytes && *verdict.free_bytes < needed) {
    // The image is closed before its file is removed.
    image.reset();
    if (created) (void)platform::remove_file(*created);
    return std::unexpected(DomainError(ErrorKind::LimitExceeded, fmt::format("imaging_not_enough_space: need {} bytes, {} free",
                                                                              needed, *verdict.free_bytes)));
  }

  auto inputs = std::make_shared<ImagingInputs>(ImagingInputs{std::move(source), std::move(*image), std::move(map),
                                                              image_path, map_path, request.resume});
  // The worker's closure shares ownership of the inputs, which therefore outlive this function.
  // The other callback holds verdict by reference, so it may only run before start_job returns.
  auto id = start_job(
      app, JobKind::Image, request.path, std::nullopt,
      [inputs](const AppPtr& a, const JobPtr& j) { imaging_worker(a, j, *inputs); },
      [&verdict](Job& job) {
        job.status.warnings.insert(job.status.warnings.end(), verdict.warnings.begin(), verdict.warnings.end());
      });
  // There is no map to remove here, because only the worker writes one.
  if (!id && created) (void)platform::remove_file(*created);
  return id;
}

}  // namespace vl::app
