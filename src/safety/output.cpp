/*
 * Writes files and folders under hidden temporary names and gives them their final name only on
 * commit, so a reader of the destination does not meet half-written output under a real name. A
 * single output goes from create through write to commit or commit_as, and its destructor discards
 * whatever was not committed. A batch splits the commit into three steps, flush_contents,
 * name_unflushed and settle, so that one flush of the file system can stand in for many flushes of
 * files and folders. The content is flushed before the rename, and the new name after it.
 * replace_durably follows the same pattern but overwrites the file already there.
 */
#include "safety/output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/this_process.h"

namespace vl::safety {
namespace {

DomainError os_error(const DomainError& failure) { return platform::destination_error(failure); }

// Counts separately from the counter behind new_partial_name; the "r" in the names built from this
// one keeps the two series apart, "-r0.tmp" against "-0.tmp".
std::atomic<uint64_t> g_replace_counter{0};

}  // namespace

// Returns a warning code and the count joined by a colon, so three removals end in ":3"; an empty
// string means there was nothing to report.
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

// Closes and removes the empty temporary file but keeps its name, so that an outside tool can
// create the file itself. From here on partial_.file is not open; close_content uses by_tool_ to
// know that it must open what the tool produced.
void PendingOutput::hand_to_tool() {
  partial_.file.reset();
  platform::remove_at(partial_.folder.get(), partial_.temp_name);
  by_tool_ = true;
}

Status PendingOutput::write(std::span<const uint8_t> bytes) { return platform::write_all(fd(), bytes); }

Status PendingOutput::write(std::string_view text) { return platform::write_all(fd(), text); }

// Flushes the content at most once: flushed_ also makes close_content skip its own flush.
Status PendingOutput::flush() {
  if (flushed_) return {};
  if (auto flushed = platform::flush_fd(fd()); !flushed) return fail(os_error(flushed.error()));
  flushed_ = true;
  return {};
}

// Ends the writing phase before any rename. On failure the output is discarded here, so callers
// only pass the error on.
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
  // commit_as may run again after finding its name taken, so the file may already be closed at
  // this point.
  if (partial_.file.valid()) {
    if (auto closed = platform::flush_and_close(partial_.file, durable && !flushed_); !closed) {
      discard();
      return fail(os_error(closed.error()));
    }
  }
  return {};
}

// Takes the wanted name or the first free number after it. With durable unset neither the content
// nor the folder is flushed here, which a batch relies on when its own flushes cover both.
Result<std::string> PendingOutput::commit(bool durable) {
  // An empty temp_name marks a discarded output, which is refused just like a committed one.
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

// Only looks and reserves nothing: another writer can take the name before commit_as runs, so the
// caller must still handle an empty result from it.
std::string PendingOutput::next_free_name() const {
  for (unsigned n = 0; n <= kMaxCollisionNumber; ++n) {
    std::string candidate = numbered_name(partial_.name, n);
    if (!platform::path_info((std::filesystem::path(partial_.folder_path) / candidate).string(), false)) return candidate;
  }
  return partial_.name;  // every number taken: commit_as finds it taken
}

// Commits under exactly this name, without numbering, and always durably. An empty optional means
// the name is taken; the temporary file is then kept, so the caller can try another name or let
// the destructor discard it.
Result<std::optional<std::string>> PendingOutput::commit_as(const std::string& final_name) {
  if (done_ || partial_.temp_name.empty()) return fail(ErrorKind::Internal, "output already committed");
  VL_TRY_STATUS(close_content(true));
  if (auto moved = platform::rename_no_replace(partial_.folder.get(), partial_.temp_name, final_name); !moved) {
    if (moved.error().os_code == EEXIST) return std::optional<std::string>();
    discard();
    return fail(os_error(moved.error()));
  }
  // Set right after the rename, because the temporary name no longer exists. A failed folder flush
  // must therefore remove the file by its final name, as discard would now do nothing.
  done_ = true;
  if (auto flushed = platform::flush_fd(partial_.folder.get()); !flushed) {
    platform::remove_at(partial_.folder.get(), final_name);
    return fail(os_error(flushed.error()));
  }
  partial_.path = (std::filesystem::path(partial_.folder_path) / final_name).string();
  return std::optional<std::string>(partial_.path);
}

// Clearing temp_name makes a second call harmless, so the error paths can discard and the
// destructor can still run afterwards.
void PendingOutput::discard() {
  if (done_ || partial_.temp_name.empty()) return;
  discard_partial_output(partial_);
  partial_.temp_name.clear();
}

// Leaves device_ empty when the folder cannot be opened or examined, or lies on a FUSE file
// system. The batch still works then, but each output is flushed on its own.
OutputBatch::OutputBatch(const std::string& destination) {
  auto dir = platform::open_folder(destination);
  if (!dir) return;
  const auto fs = platform::file_system_info(dir->get());
  const auto info = platform::path_info(dir->get());
  if (!fs || fs->type == platform::kFuseFileSystemType || !info) return;
  dir_ = std::move(*dir);
  device_ = info->device;
}

// Three outputs on the batch's device cost two flushes of the file system, one for the contents
// and one for the names, instead of three file and three folder flushes. Results keep the order of
// outputs.
std::vector<Result<std::string>> OutputBatch::commit(std::vector<PendingOutput>& outputs) {
  std::vector<PendingOutput*> all;
  all.reserve(outputs.size());
  for (PendingOutput& output : outputs) all.push_back(&output);
  flush_contents(all);
  return name(all);
}

// A failed flush is not reported here: the outputs stay unmarked, and name_unflushed then commits
// each of them durably, which reports its own error.
void OutputBatch::flush_contents(std::span<PendingOutput* const> outputs) {
  (void)flush_file_system_for(outputs, nullptr);
}

// Lets the flush for these contents also settle the names of an earlier group, whose settle then
// returns without flushing again.
void OutputBatch::flush_contents(std::span<PendingOutput* const> outputs, Names& earlier) {
  (void)flush_file_system_for(outputs, &earlier);
}

bool OutputBatch::flush_file_system_for(std::span<PendingOutput* const> outputs, Names* earlier) {
  // Waiting names count as one more output towards the minimum of two: a single output with names
  // waiting is 1 + 1 and gets the flush, while a single output alone does not. They must be on the
  // same device, as the flush reaches no other.
  const bool names_wait =
      earlier && !earlier->flushed && earlier->device && earlier->device == device_ &&
      std::find(earlier->unflushed.begin(), earlier->unflushed.end(), true) != earlier->unflushed.end();
  // One output gains nothing from flushing the whole file system.
  if (!device_ || outputs.size() + (names_wait ? 1 : 0) < 2 || !platform::flush_file_system(dir_.get())) return false;
  // The kernel reports through this folder's descriptor any write error of the file system
  // since it was opened, before the outputs were written and the earlier ones named.
  if (names_wait) earlier->flushed = true;
  // A folder below the destination can be a mount of another file system. Outputs there were not
  // covered and stay unmarked.
  for (PendingOutput* output : outputs) {
    const auto info = platform::path_info(output->fd());
    if (!info || info->device != *device_) continue;
    output->flushed_ = true;
    output->batch_flushed_ = true;
  }
  return true;
}

OutputBatch::Names OutputBatch::name_unflushed(std::span<PendingOutput* const> outputs) {
  return name_unflushed(outputs, nullptr);
}

// Renames the outputs and leaves the covered names to be made durable later, by settle or by the
// next flush_contents given these Names. Until then a returned path may not survive a power loss.
OutputBatch::Names OutputBatch::name_unflushed(std::span<PendingOutput* const> outputs, const ForEach& for_each) {
  const size_t count = outputs.size();
  std::vector<Result<std::string>> paths(count);
  // Bytes rather than packed bits, so that groups run on different threads by for_each write to
  // separate memory locations.
  std::vector<uint8_t> unflushed(count, 0);
  const auto name_one = [&](size_t i) {
    PendingOutput* output = outputs[i];
    // One that the batch's flush did not cover is flushed and named durably on its own.
    const bool covered = output->batch_flushed_;
    // An output flushed only through its own flush() is not covered: its content is not flushed
    // again, but its folder is.
    paths[i] = output->commit(!covered);
    unflushed[i] = covered && paths[i].has_value() ? 1 : 0;
  };
  if (!for_each || count < 2) {
    for (size_t i = 0; i < count; ++i) name_one(i);
  } else {
    // The outputs by the folder they are named in, told by its identity rather than its path
    // (on a destination that ignores case two paths may be one folder); each folder's in
    // their order. The outputs whose folder cannot be told make one group, in their order.
    std::vector<std::vector<size_t>> groups;
    // Outputs of one folder stay in one group because they may compete for a name: two that want
    // "a.txt" become "a.txt" and "a (1).txt" in their given order, however the groups are
    // scheduled.
    std::map<std::pair<uint64_t, uint64_t>, size_t> group_of;
    std::optional<size_t> untold;
    for (size_t i = 0; i < count; ++i) {
      const auto folder = platform::path_info(outputs[i]->partial_.folder.get());
      if (!folder) {
        if (!untold) {
          untold = groups.size();
          groups.emplace_back();
        }
        groups[*untold].push_back(i);
        continue;
      }
      // groups.size() is read before the new group is added, so it is the index that group is
      // about to get.
      const auto [at, added] = group_of.try_emplace({folder->device, folder->inode}, groups.size());
      if (added) groups.emplace_back();
      groups[at->second].push_back(i);
    }
    for_each(groups.size(), [&](size_t g) {
      for (const size_t i : groups[g]) name_one(i);
    });
  }
  Names names;
  names.device = device_;
  names.paths = std::move(paths);
  names.unflushed.assign(unflushed.begin(), unflushed.end());
  return names;
}

// Makes the remaining names durable and returns the paths. Nothing is flushed when no name waits
// or when a later flush_contents has already covered them.
std::vector<Result<std::string>> OutputBatch::settle(Names names) {
  const bool any_unflushed = std::find(names.unflushed.begin(), names.unflushed.end(), true) != names.unflushed.end();
  if (!any_unflushed || names.flushed) return std::move(names.paths);
  if (names.device && names.device == device_ && platform::flush_file_system(dir_.get())) return std::move(names.paths);
  // Where that flush fails, each folder is flushed in turn; an output whose name cannot be
  // made durable is removed and fails.
  std::vector<Result<std::string>>& out = names.paths;
  for (size_t i = 0; i < out.size(); ++i) {
    // The mark is set only for an output whose commit succeeded, so out[i] holds a path below.
    if (!names.unflushed[i]) continue;
    const std::string folder = std::filesystem::path(*out[i]).parent_path().string();
    if (auto flushed = platform::flush_folder(folder); !flushed) {
      (void)platform::remove_file(*out[i]);
      out[i] = fail(os_error(flushed.error()));
    }
  }
  return std::move(out);
}

std::vector<Result<std::string>> OutputBatch::name(std::span<PendingOutput* const> outputs) {
  return settle(name_unflushed(outputs));
}

// Leftovers are cleared from the destination folder itself, not from its subfolders. If a write
// fails, the destructor of out removes the temporary file.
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

// The temporary folder is created beside its final place and filled through path_; the descriptor
// of the parent serves for creating, renaming and flushing the entry.
Result<PendingFolder> PendingFolder::create(const std::string& destination, const std::string& name) {
  auto parent = platform::open_folder(destination);
  if (!parent) return fail(os_error(parent.error()));
  PendingFolder out;
  out.parent_ = std::move(*parent);
  out.destination_ = destination;
  out.name_ = safe_relative_path(name);
  // Only the last component is kept, so "a/b" becomes "b" and the folder lands directly in
  // destination.
  if (out.name_.find('/') != std::string::npos) out.name_ = std::filesystem::path(out.name_).filename().string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = new_partial_name({});
    if (auto made = platform::make_folder_at(out.parent_.get(), temp); !made) {
      if (made.error().os_code == EEXIST) continue;
      return fail(os_error(made.error()));
    }
    // Set only once the folder exists, so the destructor of a failed attempt has nothing to
    // remove.
    out.temp_name_ = std::move(temp);
    out.path_ = (std::filesystem::path(destination) / out.temp_name_).string();
    return out;
  }
  return fail(ErrorKind::DestinationInvalid, "too many name collisions");
}

PendingFolder::~PendingFolder() { discard(); }

// An empty optional means the name is taken, and the temporary folder is kept for another try. An
// error before or at the rename discards it.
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

// Tries the plain name, then " (1)" up to " (9999)"; an error other than a taken name ends the
// loop at once.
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

// The new content is produced in a temporary file in the same folder, since a rename cannot cross
// file systems. Until that rename, path keeps its old content, also when produce fails.
Status replace_durably(const std::string& path, const std::function<Status(const PieceWriter&)>& produce,
                       uint32_t mode) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A bare file name such as "report.json" has no parent path, and its folder is the current one.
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
  // Flushing the folder makes the rename itself durable. An error from here on comes after the
  // replacement: path already names the new content.
  if (auto flushed = platform::flush_folder(folder.string()); !flushed) {
    return fail(platform::destination_error(flushed.error()));
  }
  return {};
}

Status replace_durably(const std::string& path, std::string_view text, uint32_t mode) {
  return replace_durably(path, [text](const PieceWriter& write) { return write(text); }, mode);
}

}  // namespace vl::safety
