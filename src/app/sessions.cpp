#include "app/sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <shared_mutex>

#include "app/jobs.h"
#include "app/sources.h"
#include "domain/json/session_json.h"
#include "domain/text.h"
#include "safety/destination.h"
#include "safety/naming.h"
#include "storage/durable_file.h"

namespace vl::app {
namespace fs = std::filesystem;
namespace {

uint64_t hash_read(const BlockSource& source, uint64_t offset, size_t want, uint64_t hash) {
  std::vector<uint8_t> buf(want);
  size_t got = 0;
  while (got < want) {
    auto n = source.read_at(offset + got, std::span<uint8_t>(buf).subspan(got));
    if (!n || *n == 0) break;
    got += *n;
  }
  return fnv1a64(std::span<const uint8_t>(buf.data(), got), hash);
}

std::string folder_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The real path of an existing path, or none.
std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// A staged file kept by an adapter must lie inside the staging folder of the data directory
// once every link is resolved; anything else could point a recovery at any file of the machine.
size_t drop_foreign_staged_paths(const App& app, std::vector<RecoveryCandidate>& candidates) {
  std::optional<std::string> root;
  if (app.data_dir) root = real_path((fs::path(*app.data_dir) / kStagingFolder).string());
  size_t dropped = 0;
  for (RecoveryCandidate& c : candidates) {
    if (!c.staged_path) continue;
    const auto real = real_path(*c.staged_path);
    if (root && real && real->size() > root->size() + 1 && real->compare(0, root->size(), *root) == 0 &&
        (*real)[root->size()] == '/') {
      continue;
    }
    c.staged_path.reset();
    c.warnings.emplace_back(codes::kStagedPathDropped);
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

Status write_file_atomically(const std::string& final_path, std::string_view bytes) {
  return storage::replace_file_durably(final_path, bytes, 0600);
}

Result<std::string> session_json_for_job(const App& app, const Job& job, const BlockSource& source) {
  const JobStatus status = job_status_snapshot(job);
  Session session;
  session.source_path = job.source_path;
  session.source_len = source.len();
  session.source_head_sha = source_head_fingerprint(source);
  session.saved_at = unix_now_secs();
  session.summaries = status.summaries;
  session.candidates = job_candidates_snapshot(job);
  if (auto raid = resolve_virtual_source(app, job.source_path)) session.virtual_source = std::move(*raid);
  return json::write_session(session);
}

std::string autosave_session_path(const App& app, const Job& job) {
  if (!app.data_dir) return {};
  return (fs::path(*app.data_dir) / kSessionsFolder / (job.id + ".json")).string();
}

Status autosave_session(const App& app, const Job& job, const BlockSource& source, const std::string& final_path) {
  auto text = session_json_for_job(app, job, source);
  if (!text) return std::unexpected(text.error());
  std::error_code ec;
  fs::create_directories(folder_of(final_path), ec);
  if (ec) return std::unexpected(DomainError(ErrorKind::DestinationInvalid, ec.message()));
  return write_file_atomically(final_path, *text);
}

Result<std::string> save_session_file(const AppPtr& app, const std::string& job_id, const std::string& path) {
  auto job = find_job(*app, job_id);
  if (!job) return std::unexpected(job.error());
  if ((*job)->kind != JobKind::Scan) {
    return std::unexpected(DomainError(ErrorKind::InvalidData, std::string(codes::kOnlyScanSessions)));
  }
  const std::string folder = folder_of(path);
  if (path_on_source_volume(*app, (*job)->source_path, folder)) {
    return std::unexpected(DomainError(ErrorKind::DestinationSameVolume, std::string(codes::kSessionOnSourceVolume)));
  }
  std::string name = fs::path(path).filename().string();
  if (name.empty()) name = "session.json";
  name = ensure_extension(name, "json");
  auto source = resolve_source(*app, (*job)->source_path);
  if (!source) return std::unexpected(source.error());
  auto text = session_json_for_job(*app, **job, **source);
  if (!text) return std::unexpected(text.error());
  auto checked = safety::check_destination_directory(app->host, folder);
  if (!checked) return std::unexpected(checked.error());
  // The exclusive create reserves a collision-free name; the text then replaces the empty
  // file through a flushed temporary, so no half file is ever left under that name.
  auto created = safety::safe_output_path(folder, name);
  if (!created) return std::unexpected(created.error());
  created->file = {};
  if (auto written = write_file_atomically(created->path, *text); !written) {
    ::unlink(created->path.c_str());
    return std::unexpected(written.error());
  }
  return created->path;
}

Result<std::string> load_session_file(const AppPtr& app, const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(error_from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(DomainError(ErrorKind::InvalidData, std::string(codes::kSessionNotAFile)));
  if (static_cast<uint64_t>(st.st_size) > kSessionMaxFileBytes) {
    return std::unexpected(DomainError(ErrorKind::LimitExceeded,
                                       fmt::format("session file larger than {} bytes", kSessionMaxFileBytes)));
  }
  std::string bytes;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(error_from_errno(errno));
    bytes.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(error_from_errno(err));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (got == bytes.size() && got <= kSessionMaxFileBytes) bytes.resize(std::min<size_t>(got * 2, kSessionMaxFileBytes + 1));
    }
    ::close(fd);
    bytes.resize(got);
  }
  if (bytes.size() > kSessionMaxFileBytes) {
    return std::unexpected(DomainError(ErrorKind::LimitExceeded, std::string(codes::kSessionGrew)));
  }
  auto session = json::read_session(bytes);
  bytes = {};
  if (!session) return std::unexpected(session.error());
  if (session->version != kSessionVersion) {
    return std::unexpected(
        DomainError(ErrorKind::NotSupported, fmt::format("session version {} is not supported", session->version)));
  }
  if (session->candidates.size() > kSessionMaxCandidates) {
    return std::unexpected(DomainError(ErrorKind::LimitExceeded, std::string(codes::kSessionTooManyCandidates)));
  }
  if (session->virtual_source && is_virtual_source_id(session->source_path) &&
      !resolve_virtual_source(*app, session->source_path)) {
    if (auto valid = validate_raid_members(session->virtual_source->members); !valid) return std::unexpected(valid.error());
    store_virtual_source(*app, session->source_path, *session->virtual_source);
  }
  auto source = resolve_source(*app, session->source_path);
  if (!source) return std::unexpected(source.error());
  const std::string fingerprint = source_head_fingerprint(**source);
  source->reset();
  if (fingerprint != session->source_head_sha) {
    return std::unexpected(DomainError(ErrorKind::TargetUnstable, std::string(codes::kSourceChangedSinceSession)));
  }
  const size_t dropped = drop_foreign_staged_paths(*app, session->candidates);

  JobPtr job = new_job(next_job_id(*app, job_kind_name(JobKind::Scan)), JobKind::Scan, session->source_path,
                       std::nullopt);
  job->source_fingerprint = fingerprint;
  {
    std::unique_lock lock(job->results_mutex);
    for (RecoveryCandidate& c : session->candidates) (void)engine::merge_engine_candidates(job->results.set, std::move(c));
    ++job->results.version;
  }
  const uint64_t count = job_candidate_count(*job);
  {
    std::lock_guard lock(job->status_mutex);
    job->status.state = JobState::Done;
    job->status.paused = false;
    job->status.summaries = std::move(session->summaries);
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
