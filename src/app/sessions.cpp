#include "app/sessions.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <filesystem>
#include <future>
#include <mutex>
#include <shared_mutex>

#include "app/destination.h"
#include "app/jobs.h"
#include "app/sources.h"
#include "domain/json/session_json.h"
#include "domain/text.h"
#include "platform/file_input.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "safety/destination.h"
#include "safety/naming.h"
#include "safety/output.h"

namespace vl::app {
namespace fs = std::filesystem;
namespace {

// The hash of the bytes [offset, offset + want) as one read of the rest of the range at a time
// gives them, carried on from hash: up to where the source ends, and none of a read that fails
// (a source answers a read that meets a bad block with an error, not with the bytes before it).
// That is the fingerprint sessions were saved with; this reads it into a buffer of the range's
// size, for a range that holds a bad block.
uint64_t hash_read_whole(const BlockSource& source, uint64_t offset, size_t want, uint64_t hash) {
  std::vector<uint8_t> buf(want);
  size_t got = 0;
  while (got < want) {
    auto n = source.read_at(offset + got, std::span<uint8_t>(buf).subspan(got));
    if (!n || *n == 0) break;
    got += std::min<size_t>(*n, want - got);
  }
  return fnv1a64(std::span<const uint8_t>(buf.data(), got), hash);
}

// The same, read a piece at a time: the head is a MiB, and every scan takes its fingerprint.
// Read whole, the pieces give the bytes the one read gives; a piece that fails leaves the
// range to hash_read_whole, which decides what a failing read keeps.
uint64_t hash_read(const BlockSource& source, uint64_t offset, size_t want, uint64_t hash) {
  constexpr size_t kPiece = 65'536;
  std::vector<uint8_t> buf(std::min(want, kPiece));
  uint64_t running = hash;
  size_t got = 0;
  while (got < want) {
    const auto piece = std::span<uint8_t>(buf).first(std::min(buf.size(), want - got));
    auto n = source.read_at(offset + got, piece);
    if (!n) return hash_read_whole(source, offset, want, hash);
    if (*n == 0) break;
    const size_t read = std::min<size_t>(*n, piece.size());
    running = fnv1a64(piece.first(read), running);
    got += read;
  }
  return running;
}

// The real path of an existing path, or none.
std::optional<std::string> real_path(const std::string& path) {
  auto resolved = platform::resolve_path(path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

// A staged file kept by an adapter must lie inside the staging folder of the data directory
// once every link is resolved; anything else could point a recovery at any file of the machine.
size_t drop_foreign_staged_paths(const App& app, CandidateStore& candidates) {
  std::optional<std::string> root;
  if (app.data_dir) root = real_path((fs::path(*app.data_dir) / kStagingFolder).string());
  size_t dropped = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    RecoveryCandidate c = candidates[i];
    if (!c.staged_path) continue;
    const auto real = real_path(*c.staged_path);
    if (root && real && real->size() > root->size() + 1 && real->compare(0, root->size(), *root) == 0 &&
        (*real)[root->size()] == '/') {
      continue;
    }
    c.staged_path.reset();
    c.warnings.emplace_back(codes::kStagedPathDropped);
    candidates.set(i, c);
    ++dropped;
  }
  return dropped;
}

}  // namespace

std::string source_head_fingerprint(const BlockSource& source) {
  const uint64_t len = source.len();
  uint64_t hash = kFnv1a64Offset;
  hash = hash_read(source, 0, static_cast<size_t>(std::min<uint64_t>(len, kFingerprintHeadBytes)), hash);
  const uint64_t tail_at = len > kFingerprintTailBytes ? len - kFingerprintTailBytes : 0;
  hash = hash_read(source, tail_at, static_cast<size_t>(std::min<uint64_t>(len, kFingerprintTailBytes)), hash);
  return fmt::format("{:016x}:{}", hash, len);
}

std::string ensure_extension(std::string_view text, std::string_view extension) {
  const size_t slash = text.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  const size_t dot = last.find_last_of('.');
  if (last != ".." && dot != std::string_view::npos && dot != 0) {
    const std::string_view ext = last.substr(dot + 1);
    if (ext.size() == extension.size() &&
        std::equal(ext.begin(), ext.end(), extension.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return std::string(text);
    }
  }
  return fmt::format("{}.{}", text, extension);
}

namespace {

// A job's session: the candidates stay in their compact form (a copy of the job's store) and
// are written from it, so saving a large scan does not unpack the whole set at once.
struct JobSession {
  Session session;  // its candidates list stays empty
  CandidateStore candidates;
};

JobSession session_for_job(const App& app, const Job& job, const BlockSource& source, bool copy_candidates = true) {
  const JobStatus status = job_status_snapshot(job);
  JobSession out;
  Session& session = out.session;
  session.source_path = job.source_path;
  session.source_len = source.len();
  session.source_head_sha = source_head_fingerprint(source);
  session.saved_at = unix_now_secs();
  session.summaries = status.summaries;
  if (copy_candidates) {
    std::shared_lock lock(job.results_mutex);
    out.candidates = job.results.set.candidates;
  }
  if (auto raid = resolve_virtual_source(app, job.source_path)) session.virtual_source = std::move(*raid);
  return out;
}

// The text goes to the file in pieces as it is written: a session of a million candidates
// takes hundreds of megabytes as text and is never held whole in memory.
[[nodiscard]] Status write_session_durably(const std::string& final_path, const Session& session, const CandidateStore& candidates) {
  return safety::replace_durably(
      final_path,
      [&](const safety::PieceWriter& write) { return json::write_session(session, CandidateList(candidates), write); },
      0600);
}

// The session file read in pieces, refusing to go past the size limit: a file that grows
// after its size was checked ends the text and is reported as grown.
class BoundedSessionInput final : public json::Input {
 public:
  explicit BoundedSessionInput(std::unique_ptr<platform::FileInput> file) : file_(std::move(file)) {}
  std::string_view next() override {
    if (grew_) return {};
    std::string_view piece = file_->next();
    if (piece.size() > kSessionMaxFileBytes - seen_) {
      grew_ = true;
      return {};
    }
    seen_ += piece.size();
    return piece;
  }
  bool grew() const { return grew_; }
  const Status& status() const { return file_->status(); }

 private:
  std::unique_ptr<platform::FileInput> file_;
  uint64_t seen_ = 0;
  bool grew_ = false;
};

// Candidates go straight into `set` as they are read, merged in file order; past the
// candidate limit they are only counted, so a refused file never holds more than the limit.
[[nodiscard]] Result<Session> read_session_bounded(const std::string& path, engine::MergedCandidates& set, size_t& count) {
  VL_TRY(auto file, platform::FileInput::open(path));
  BoundedSessionInput input(std::move(file));
  count = 0;
  auto session = json::read_session(input, [&](RecoveryCandidate&& c) {
    if (++count <= kSessionMaxCandidates) (void)engine::merge_engine_candidates(set, c);
  });
  if (input.grew()) return std::unexpected(DomainError(ErrorKind::LimitExceeded, std::string(codes::kSessionGrew)));
  if (!input.status()) return std::unexpected(input.status().error());
  return session;
}

}  // namespace

Result<std::string> session_json_for_job(const App& app, const Job& job, const BlockSource& source) {
  JobSession session = session_for_job(app, job, source);
  session.session.candidates = session.candidates.to_vector();
  return json::write_session(session.session);
}

std::string autosave_session_path(const App& app, const Job& job) {
  if (!app.data_dir) return {};
  return (fs::path(*app.data_dir) / kSessionsFolder / (job.id + ".json")).string();
}

Status autosave_session(const App& app, const Job& job, const BlockSource& source, const std::string& final_path) {
  const JobSession session = session_for_job(app, job, source, false);
  if (auto made = platform::make_folders(parent_folder_of(final_path)); !made) {
    return fail(platform::destination_error(made.error()));
  }
  // Saved when the scan's engines are done: the set is written from the job's own store under
  // the read lock (the queries share it), not from a copy as large as the store.
  std::shared_lock lock(job.results_mutex);
  return write_session_durably(final_path, session.session, job.results.set.candidates);
}

Result<std::string> save_session_file(const AppPtr& app, const std::string& job_id, const std::string& path) {
  VL_TRY(auto job, find_job(*app, job_id));
  if (job->kind != JobKind::Scan) {
    return std::unexpected(DomainError(ErrorKind::InvalidData, std::string(codes::kOnlyScanSessions)));
  }
  const std::string folder = parent_folder_of(path);
  VL_TRY_STATUS(check_output_folder(*app, folder, job->source_path, {.on_source_message = codes::kSessionOnSourceVolume}));
  std::string name = fs::path(path).filename().string();
  if (name.empty()) name = "session.json";
  name = ensure_extension(name, "json");
  VL_TRY(auto source, resolve_source(*app, job->source_path));
  const JobSession session = session_for_job(*app, *job, *source);
  source.reset();
  // Written under a hidden partial name and named only once whole and flushed, never
  // replacing a file; what a killed save left in the folder goes first.
  (void)safety::clean_partial_leftovers(folder, safety::LeftoverScope::Folder);
  VL_TRY(auto out, safety::PendingOutput::create(folder, name, 0600));
  VL_TRY_STATUS(json::write_session(session.session, CandidateList(session.candidates),
                                    [&out](std::string_view piece) { return out.write(piece); }));
  return out.commit();
}

Result<std::string> load_session_file(const AppPtr& app, const std::string& path) {
  const auto info = platform::path_info(path);
  if (!info) return std::unexpected(info.error());
  if (!info->is_regular())
    return std::unexpected(DomainError(ErrorKind::InvalidData, std::string(codes::kSessionNotAFile)));
  if (info->size > kSessionMaxFileBytes) {
    return std::unexpected(DomainError(ErrorKind::LimitExceeded,
                                       fmt::format("session file larger than {} bytes", kSessionMaxFileBytes)));
  }
  // The candidates are merged into a set of their own while the file is read, and the set
  // becomes the job's only once every check has passed.
  engine::MergedCandidates merged;
  size_t candidate_count = 0;
  VL_TRY(auto session, read_session_bounded(path, merged, candidate_count));
  if (session.version != kSessionVersion) {
    return std::unexpected(
        DomainError(ErrorKind::NotSupported, fmt::format("session version {} is not supported", session.version)));
  }
  if (candidate_count > kSessionMaxCandidates) {
    return std::unexpected(DomainError(ErrorKind::LimitExceeded, std::string(codes::kSessionTooManyCandidates)));
  }
  if (session.virtual_source && is_virtual_source_id(session.source_path) &&
      !resolve_virtual_source(*app, session.source_path)) {
    VL_TRY_STATUS(validate_raid_members(session.virtual_source->members));
    store_virtual_source(*app, session.source_path, *session.virtual_source);
  }
  VL_TRY(auto source, resolve_source(*app, session.source_path));
  const std::string fingerprint = source_head_fingerprint(*source);
  source.reset();
  if (fingerprint != session.source_head_sha) {
    return std::unexpected(DomainError(ErrorKind::TargetUnstable, std::string(codes::kSourceChangedSinceSession)));
  }
  const size_t dropped = drop_foreign_staged_paths(*app, merged.candidates);

  JobPtr job = new_job(next_job_id(*app, job_kind_name(JobKind::Scan)), JobKind::Scan, session.source_path,
                       std::nullopt);
  {
    std::promise<std::string> known;
    known.set_value(fingerprint);
    job->source_fingerprint = known.get_future().share();
  }
  {
    std::unique_lock lock(job->results_mutex);
    job->results.set = std::move(merged);
    ++job->results.version;
  }
  const uint64_t count = job_candidate_count(*job);
  {
    std::lock_guard lock(job->status_mutex);
    job->status.state = JobState::Done;
    job->status.paused = false;
    job->status.summaries = std::move(session.summaries);
    job->status.candidates_found = count;
    job->status.finished_at = unix_now_secs();
    job->status.warnings.emplace_back(codes::kRestoredFromSession);
    if (dropped > 0) job->status.warnings.emplace_back(codes::kStagedPathDropped);
  }
  job->finished.store(true);
  register_job(*app, job);
  return job->id;
}

}  // namespace vl::app
