#include "app/bitlocker.h"

#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "app/destination.h"
#include "app/jobs.h"
#include "app/progress.h"
#include "diagnostics/bitlocker.h"
#include "domain/white_space.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "safety/output.h"

namespace vl::app {

namespace {

namespace fs = std::filesystem;

constexpr size_t kKeptLines = 200;
constexpr size_t kKeptLineChars = 300;
constexpr uint64_t kPercentScale = 10000;  // progress is reported in hundredths of a percent

std::optional<uint64_t> file_size(const std::string& path) {
  const auto info = platform::path_info(path);
  if (!info) return std::nullopt;
  return info->size;
}

// The tool's output as lines: split at carriage returns and line feeds, trimmed, empty ones
// dropped; at most kKeptLines, each cut to kKeptLineChars characters; every trace of the
// secret redacted before anything is kept.
std::vector<std::string> kept_lines(const std::string& output, const diagnostics::UnlockSecret& secret) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= output.size() && lines.size() < kKeptLines) {
    size_t end = output.find_first_of("\r\n", start);
    if (end == std::string::npos) end = output.size();
    const std::string_view piece = trim_unicode_white_space(std::string_view(output).substr(start, end - start));
    if (!piece.empty()) {
      std::string line = diagnostics::redact_secret(std::string(piece), secret);
      size_t i = 0, chars = 0;
      while (i < line.size() && chars < kKeptLineChars) {
        (void)next_code_point(line, i);
        ++chars;
      }
      line.resize(i);
      lines.push_back(std::move(line));
    }
    start = end + 1;
  }
  return lines;
}

struct DecryptInputs {
  diagnostics::BitLockerVolume volume;
  diagnostics::UnlockSecret secret;  // the normalized recovery password
  std::string tool;
  std::string output_path;  // the name the image is to get
  // The hidden partial the tool writes into; named only when the tool succeeded and the image
  // has the volume's size.
  std::optional<safety::PendingOutput> output;
  // Set up and started on the job's thread before the job is registered.
  platform::ToolExtras extras;
  std::optional<platform::ReadOnlyLoop> loop;
  platform::StartedTool started;
};

void wipe_decrypt_secrets(DecryptInputs& in) {
  if (in.extras.secret) diagnostics::wipe_secret(in.extras.secret->text);
  in.extras.secret.reset();
  diagnostics::wipe_secret(in.secret);
}

// Gives the tool a view of the volume that refuses writes (it opens its volume for writing
// where it can) and starts it, the recovery password to be typed on a terminal of its own. On
// failure nothing is left: no tool, no loop device, no partial image.
Status begin_decrypt(DecryptInputs& in) {
  std::string volume_path = in.volume.path;
  std::optional<DomainError> failure;
  if (in.volume.block_device) {
    auto opened = platform::open_read_only_loop(in.volume.path);
    if (opened) {
      in.loop = std::move(*opened);
      volume_path = in.loop->path();
    } else {
      failure = DomainError(ErrorKind::NotSupported, "bitlocker.read_only_view_unavailable: " + opened.error().message);
    }
  } else {
    in.extras.read_only_files.push_back(in.volume.path);
  }
  if (!failure) {
    in.extras.secret = platform::ToolSecret{std::get<diagnostics::RecoveryPassword>(in.secret).text,
                                            platform::SecretChannel::Terminal};
    // -r: the volume is only read; -p: the recovery password, asked for on the terminal.
    auto started = platform::start_tool_process(
        in.tool, {"-r", "-V", volume_path, "-p", "--", in.output->partial_path()}, std::nullopt, in.extras);
    if (started) {
      in.started = std::move(*started);
      return {};
    }
    failure = DomainError(ErrorKind::EngineUnavailable, "bitlocker.decrypt_failed: " + started.error().message);
  }
  wipe_decrypt_secrets(in);
  in.loop.reset();
  in.output->discard();
  return std::unexpected(std::move(*failure));
}

void decrypt_worker(const AppPtr& app, const JobPtr& job, DecryptInputs& in) {
  auto reporter = job_progress_callback(*app, *job);
  auto report = [&] {
    JobProgress p;
    p.phase = JobPhase::Recovering;
    p.engine_id = "dislocker-file";
    p.bytes_total = kPercentScale;
    if (in.volume.size > 0) {
      const uint64_t written = std::min(file_size(in.output->partial_path()).value_or(0), in.volume.size);
      p.bytes_done = static_cast<uint64_t>(static_cast<long double>(written) * kPercentScale / in.volume.size);
    }
    reporter->report(p);
  };

  JobState state = JobState::Failed;
  std::string error;
  const std::string partial = in.output->partial_path();
  auto run = platform::wait_tool_process(in.started, kDecryptTimeLimitSeconds, job->cancel, report);
  std::optional<DomainError> commit_error;
  if (run && run->cancelled) {
    state = JobState::Cancelled;
  } else if (run && run->exit_code == 0 && file_size(partial) == in.volume.size) {
    report();
    if (auto named = in.output->commit()) {
      state = JobState::Done;
      in.output_path = *named;
    } else {
      commit_error = named.error();
    }
  }
  if (commit_error) {
    error = "bitlocker.decrypt_failed: " + commit_error->message;
  } else if (state == JobState::Failed) {
    std::vector<std::string> lines;
    if (!run) {
      lines.push_back(run.error().message);
    } else {
      lines = kept_lines(run->stdout_text + "\n" + run->stderr_text, in.secret);
      if (run->timed_out) lines.emplace_back("timed out");
      if (run->exit_code == 0) lines.push_back(fmt::format("the image is {} bytes, the volume {} bytes",
                                                           file_size(partial).value_or(0), in.volume.size));
    }
    // The last lines, newest first.
    error = "bitlocker.decrypt_failed: ";
    for (size_t k = 0; k < std::min(kDecryptErrorLines, lines.size()); ++k)
      error += (k > 0 ? " / " : "") + lines[lines.size() - 1 - k];
  }
  wipe_decrypt_secrets(in);
  in.loop.reset();
  if (state != JobState::Done) in.output->discard();
  finish_job(*app, *job, state, [&](JobStatus& s) {
    if (state == JobState::Failed) {
      set_job_error(s, DomainError(ErrorKind::SourceReadError, error));
    }
    if (state != JobState::Done) s.output_path.reset();
    if (state == JobState::Done) s.output_path = in.output_path;
  });
}

}  // namespace

Result<std::string> bitlocker_unlock_core(App& app, UnlockRequest request, const CancelFlag& cancel) {
  VL_TRY(auto volume, diagnostics::check_bitlocker_volume(request.drive));
  auto secret = diagnostics::check_unlock_secret(request.kind, request.secret);
  diagnostics::wipe_secret(request.secret);
  if (!secret) return std::unexpected(secret.error());
  // A volume this process has already mapped is answered with that mapping (jobs may be
  // reading it); any other mapping of the same name is stale and opened anew.
  const std::string mapped = "/dev/mapper/" + diagnostics::bitlocker_mapping_name(volume);
  const bool ours = app.unlocked_volume_of(mapped) == volume.path;
  auto unlocked = diagnostics::unlock_bitlocker(volume, *secret, cancel, ours);
  diagnostics::wipe_secret(*secret);
  if (!unlocked) return std::unexpected(unlocked.error());
  app.remember_unlocked_mapping(unlocked->mapped_path, volume.path);
  return unlocked->mapped_path;
}

void close_unlocked_volumes(const App& app) {
  for (const std::string& mapped : app.take_unlocked_mappings()) (void)diagnostics::close_bitlocker_mapping(mapped);
}

std::string decrypted_image_path(const std::string& folder, const std::string& volume_name) {
  const std::string base = "BitLocker-" + volume_name + "-decrypted";
  std::string candidate = (fs::path(folder) / (base + ".img")).string();
  for (int n = 2; n <= kDecryptNameAttempts && platform::path_exists(candidate); ++n)
    candidate = (fs::path(folder) / fmt::format("{} ({}).img", base, n)).string();
  return candidate;
}

Result<std::string> start_bitlocker_decrypt_core(const AppPtr& app, DecryptRequest request) {
  VL_TRY(auto volume, diagnostics::check_bitlocker_volume(request.drive));
  auto password = diagnostics::check_recovery_password(request.recoveryKey);
  diagnostics::wipe_secret(request.recoveryKey);
  if (!password) return std::unexpected(password.error());
  auto inputs = std::make_shared<DecryptInputs>();
  inputs->volume = std::move(volume);
  inputs->secret = diagnostics::RecoveryPassword{std::move(*password)};
  auto fail = [&](DomainError e) -> Result<std::string> {
    diagnostics::wipe_secret(inputs->secret);
    return std::unexpected(std::move(e));
  };

  const auto verdict = check_destination_core(*app, inputs->volume.path, request.destDir, false);
  if (!verdict.ok)
    return fail(DomainError(verdict.code.value_or(ErrorKind::DestinationInvalid), "bitlocker.destination_rejected"));
  // What a killed decryption left in the folder goes first.
  const std::string cleaned = safety::clean_partial_leftovers(request.destDir);
  inputs->output_path = decrypted_image_path(request.destDir, inputs->volume.base_name);
  if (platform::path_exists(inputs->output_path))
    return fail(DomainError(ErrorKind::DestinationInvalid, "bitlocker.output_exists"));
  if (verdict.free_bytes && *verdict.free_bytes < inputs->volume.size)
    return fail(DomainError(ErrorKind::LimitExceeded,
                            fmt::format("bitlocker.not_enough_space: need {} bytes, {} free", inputs->volume.size,
                                        *verdict.free_bytes)));
  auto tool = diagnostics::find_bitlocker_tool("dislocker-file", "VELLARN_DISLOCKER_PATH");
  if (!tool) return fail(DomainError(ErrorKind::NotSupported, "bitlocker.repair_bde_missing"));
  inputs->tool = *tool;
  auto output = safety::PendingOutput::create(request.destDir, fs::path(inputs->output_path).filename().string());
  if (!output) return fail(output.error());
  output->hand_to_tool();
  inputs->output = std::move(*output);

  // The job exists only once the tool runs: a failure to start it is this call's error.
  auto id = start_job_once_begun(
      app, JobKind::Decrypt, inputs->volume.path, std::nullopt,
      [inputs](const JobPtr&) { return begin_decrypt(*inputs); },
      [inputs](const AppPtr& a, const JobPtr& j) { decrypt_worker(a, j, *inputs); },
      [&](Job& job) {
        job.status.output_path = inputs->output_path;
        job.status.warnings.insert(job.status.warnings.end(), verdict.warnings.begin(), verdict.warnings.end());
        if (!cleaned.empty()) job.status.warnings.push_back(cleaned);
      });
  if (!id) {
    // Begun or not, the job's thread has let go of the inputs by now.
    wipe_decrypt_secrets(*inputs);
    if (inputs->output) inputs->output->discard();
  }
  return id;
}

void release_unlocked_volume(App& app, const std::string& mapped_path) {
  const auto volume = app.release_unlocked_mapping(mapped_path);
  if (!volume) return;
  // One that cannot be closed now (another program holds it) is tried again at exit.
  if (!diagnostics::close_bitlocker_mapping(mapped_path)) app.remember_unlocked_mapping(mapped_path, *volume);
}

}  // namespace vl::app
