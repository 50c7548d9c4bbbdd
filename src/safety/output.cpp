#include "safety/output.h"

#include <atomic>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/this_process.h"

namespace vl::safety {
namespace {

DomainError os_error(const DomainError& failure) { return platform::destination_error(failure); }

std::atomic<uint64_t> g_replace_counter{0};

}  // namespace

std::string clean_partial_leftovers(const std::string& destination, LeftoverScope scope) {
  const uint64_t removed = remove_partial_leftovers(destination, scope);
  if (removed == 0) return {};
  return std::string(kRemovedPartialOutputs) + ":" + std::to_string(removed);
}

Result<PendingOutput> PendingOutput::create(const std::string& destination, const std::string& wanted,
                                            uint32_t mode) {
  VL_TRY(auto partial, create_partial_output(destination, wanted, mode));
  return PendingOutput(std::move(partial));
}

PendingOutput::~PendingOutput() { discard(); }

void PendingOutput::hand_to_tool() {
  partial_.file.reset();
  platform::remove_at(partial_.folder.get(), partial_.temp_name);
  by_tool_ = true;
}

Status PendingOutput::write(std::span<const uint8_t> bytes) { return platform::write_all(fd(), bytes); }

Status PendingOutput::write(std::string_view text) { return platform::write_all(fd(), text); }

Status PendingOutput::flush() {
  if (flushed_) return {};
  if (auto flushed = platform::flush_fd(fd()); !flushed) return fail(os_error(flushed.error()));
  flushed_ = true;
  return {};
}

Status PendingOutput::close_content(bool durable) {
  if (by_tool_) {
    // What the tool wrote reaches the device before it is named.
    auto written = platform::open_read_only_at(partial_.folder.get(), partial_.temp_name, {.follow_links = false});
    if (!written) {
      discard();
      return fail(os_error(written.error()));
    }
    partial_.file = std::move(*written);
    by_tool_ = false;
  }
  if (partial_.file.valid()) {
    if (auto closed = platform::flush_and_close(partial_.file, durable && !flushed_); !closed) {
      discard();
      return fail(os_error(closed.error()));
    }
  }
  return {};
}

Result<std::string> PendingOutput::commit(bool durable) {
  if (done_ || partial_.temp_name.empty()) return fail(ErrorKind::Internal, "output already committed");
  VL_TRY_STATUS(close_content(durable));
  auto named = commit_partial_output(partial_, durable);
  if (!named) {
    discard();
    return std::unexpected(named.error());
  }
  done_ = true;
  return named;
}

std::string PendingOutput::next_free_name() const {
  for (unsigned n = 0; n <= kMaxCollisionNumber; ++n) {
    std::string candidate = numbered_name(partial_.name, n);
    if (!platform::path_info((std::filesystem::path(partial_.folder_path) / candidate).string(), false)) return candidate;
  }
  return partial_.name;  // every number taken: commit_as finds it taken
}

Result<std::optional<std::string>> PendingOutput::commit_as(const std::string& final_name) {
  if (done_ || partial_.temp_name.empty()) return fail(ErrorKind::Internal, "output already committed");
  VL_TRY_STATUS(close_content(true));
  if (auto moved = platform::rename_no_replace(partial_.folder.get(), partial_.temp_name, final_name); !moved) {
    if (moved.error().os_code == EEXIST) return std::optional<std::string>();
    discard();
    return fail(os_error(moved.error()));
  }
  done_ = true;
  if (auto flushed = platform::flush_fd(partial_.folder.get()); !flushed) {
    platform::remove_at(partial_.folder.get(), final_name);
    return fail(os_error(flushed.error()));
  }
  partial_.path = (std::filesystem::path(partial_.folder_path) / final_name).string();
  return std::optional<std::string>(partial_.path);
}

void PendingOutput::discard() {
  if (done_ || partial_.temp_name.empty()) return;
  discard_partial_output(partial_);
  partial_.temp_name.clear();
}

OutputBatch::OutputBatch(const std::string& destination) {
  auto dir = platform::open_folder(destination);
  if (!dir) return;
  const auto fs = platform::file_system_info(dir->get());
  const auto info = platform::path_info(dir->get());
  if (!fs || fs->type == platform::kFuseFileSystemType || !info) return;
  dir_ = std::move(*dir);
  device_ = info->device;
}

std::vector<Result<std::string>> OutputBatch::commit(std::vector<PendingOutput>& outputs) {
  std::vector<PendingOutput*> all;
  all.reserve(outputs.size());
  for (PendingOutput& output : outputs) all.push_back(&output);
  flush_contents(all);
  return name(all);
}

void OutputBatch::flush_contents(std::span<PendingOutput* const> outputs) {
  // One output gains nothing from flushing the whole file system.
  if (!device_ || outputs.size() < 2 || !platform::flush_file_system(dir_.get())) return;
  for (PendingOutput* output : outputs) {
    const auto info = platform::path_info(output->fd());
    if (!info || info->device != *device_) continue;
    output->flushed_ = true;
    output->batch_flushed_ = true;
  }
}

std::vector<Result<std::string>> OutputBatch::name(std::span<PendingOutput* const> outputs) {
  std::vector<Result<std::string>> out;
  out.reserve(outputs.size());
  std::vector<bool> named_unflushed;
  bool any_unflushed = false;
  for (PendingOutput* output : outputs) {
    const bool covered = output->batch_flushed_;
    out.push_back(output->commit(!covered));
    named_unflushed.push_back(covered && out.back().has_value());
    any_unflushed = any_unflushed || named_unflushed.back();
  }
  if (!any_unflushed || platform::flush_file_system(dir_.get())) return out;
  // Where that second flush fails, each folder is flushed in turn; an output whose name cannot
  // be made durable is removed and fails.
  for (size_t i = 0; i < out.size(); ++i) {
    if (!named_unflushed[i]) continue;
    const std::string folder = std::filesystem::path(*out[i]).parent_path().string();
    if (auto flushed = platform::flush_folder(folder); !flushed) {
      (void)platform::remove_file(*out[i]);
      out[i] = fail(os_error(flushed.error()));
    }
  }
  return out;
}

Result<std::string> write_output(const std::string& destination, const std::string& wanted,
                                 std::span<const uint8_t> bytes, bool durable, uint32_t mode) {
  (void)remove_partial_leftovers(destination, LeftoverScope::Folder);
  VL_TRY(auto out, PendingOutput::create(destination, wanted, mode));
  VL_TRY_STATUS(out.write(bytes));
  return out.commit(durable);
}

Result<std::string> write_output(const std::string& destination, const std::string& wanted, std::string_view text,
                                 bool durable, uint32_t mode) {
  return write_output(destination, wanted, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                      durable, mode);
}

Result<PendingFolder> PendingFolder::create(const std::string& destination, const std::string& name) {
  auto parent = platform::open_folder(destination);
  if (!parent) return fail(os_error(parent.error()));
  PendingFolder out;
  out.parent_ = std::move(*parent);
  out.destination_ = destination;
  out.name_ = safe_relative_path(name);
  if (out.name_.find('/') != std::string::npos) out.name_ = std::filesystem::path(out.name_).filename().string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = new_partial_name({});
    if (auto made = platform::make_folder_at(out.parent_.get(), temp); !made) {
      if (made.error().os_code == EEXIST) continue;
      return fail(os_error(made.error()));
    }
    out.temp_name_ = std::move(temp);
    out.path_ = (std::filesystem::path(destination) / out.temp_name_).string();
    return out;
  }
  return fail(ErrorKind::DestinationInvalid, "too many name collisions");
}

PendingFolder::~PendingFolder() { discard(); }

Result<std::optional<std::string>> PendingFolder::commit_as(const std::string& final_name) {
  if (done_ || temp_name_.empty()) return fail(ErrorKind::Internal, "folder already committed");
  if (auto flushed = platform::flush_folder(path_); !flushed) {
    discard();
    return fail(os_error(flushed.error()));
  }
  if (auto moved = platform::rename_no_replace(parent_.get(), temp_name_, final_name); !moved) {
    const int err = moved.error().os_code;
    if (err == EEXIST || err == ENOTEMPTY) return std::optional<std::string>();
    discard();
    return fail(os_error(moved.error()));
  }
  done_ = true;
  path_ = (std::filesystem::path(destination_) / final_name).string();
  if (auto flushed = platform::flush_fd(parent_.get()); !flushed) return fail(os_error(flushed.error()));
  return std::optional<std::string>(path_);
}

Result<std::string> PendingFolder::commit() {
  for (unsigned n = 0; n <= kMaxCollisionNumber; ++n) {
    VL_TRY(auto named, commit_as(numbered_name(name_, n)));
    if (named) return std::move(*named);
  }
  discard();
  return fail(ErrorKind::DestinationInvalid, "too many name collisions");
}

void PendingFolder::discard() {
  if (done_ || temp_name_.empty()) return;
  (void)platform::remove_tree(path_);
  temp_name_.clear();
}

Status replace_durably(const std::string& path, const std::function<Status(const PieceWriter&)>& produce,
                       uint32_t mode) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = std::filesystem::path(".");
  (void)remove_partial_leftovers(folder.string(), LeftoverScope::Folder);
  // A hidden name of this process beside the file, which a later run recognises as a leftover.
  const std::string temp = (folder / fmt::format("{}{}-r{}.tmp", kPartialOutputPrefix, platform::current_process_id(),
                                                 g_replace_counter.fetch_add(1)))
                               .string();
  VL_TRY(auto file, platform::OutputFile::create(temp, mode));
  VL_TRY_STATUS(produce([&file](std::string_view piece) { return file.write(piece); }));
  VL_TRY_STATUS(file.finish());
  if (auto moved = platform::rename_replacing(temp, path); !moved) {
    (void)platform::remove_file(temp);
    return fail(platform::destination_error(moved.error()));
  }
  if (auto flushed = platform::flush_folder(folder.string()); !flushed) {
    return fail(platform::destination_error(flushed.error()));
  }
  return {};
}

Status replace_durably(const std::string& path, std::string_view text, uint32_t mode) {
  return replace_durably(path, [text](const PieceWriter& write) { return write(text); }, mode);
}

}  // namespace vl::safety
