#include "repair/output.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/file_system.h"
#include "platform/mapped_file.h"
#include "platform/output_file.h"
#include "platform/unique_fd.h"
#include "repair/copy_writer.h"
#include "repair/input.h"
#include "safety/output.h"

namespace vl::repair {

using formats::Bytes;

namespace {

// The file under the temporary name, opened again for reading (never through a link); it must
// still be the file written.
[[nodiscard]] Result<std::pair<platform::UniqueFd, platform::PathInfo>> reopen_written_file(
    const safety::PendingOutput& output) {
  const safety::PartialOutput& partial = output.partial();
  const auto written = platform::path_info(partial.file.get());
  if (!written) return std::unexpected(platform::destination_error(written.error()));
  auto fd = platform::open_read_only_at(partial.folder.get(), partial.temp_name, {.follow_links = false});
  if (!fd) return std::unexpected(platform::destination_error(fd.error()));
  const auto reopened = platform::path_info(fd->get());
  if (!reopened) return std::unexpected(platform::destination_error(reopened.error()));
  if (!written->same_file(*reopened) || written->size == 0) {
    return fail(ErrorKind::DestinationInvalid, "the repaired copy changed while it was written");
  }
  return std::pair{std::move(*fd), *written};
}

// Shows the judge the file just written, read back through a mapping of the same file.
[[nodiscard]] Status judge_written_file(const safety::PendingOutput& output, const OutputJudge& judge) {
  VL_TRY(auto reopened, reopen_written_file(output));
  VL_TRY(auto map, platform::MappedFile::map_read_only(reopened.first.get(), reopened.second.size));
  Status st;
  {
    const platform::MappedReadGuard guard(*map);
    const auto walked = walked_scope(*map);
    st = judge(map->bytes());
  }
  if (st && map->damaged()) return fail(ErrorKind::OutputValidationFailed, "the repaired copy could not be read back");
  return st;
}

// Makes the written copy durable and lets judge (when given) look at it. The judge reads the
// copy from the page cache, the same bytes before and after the flush, so the two run side by
// side; the flush's failure comes first, since the copy is lost with it.
[[nodiscard]] Status flush_and_judge(platform::Executor& executor, safety::PendingOutput& output,
                                     const OutputJudge& judge) {
  const auto flush = [&]() -> Status { return output.flush(); };
  if (!judge) return flush();
  Status judged;
  Status flushed;
  {
    platform::TaskGroup beside(executor, "vl-copy-flush", 1);
    beside.run([&] {
      flushed = flush();
      return Status{};
    });
    judged = judge_written_file(output, judge);
    (void)beside.wait();
  }
  if (!flushed) return flushed;
  return judged;
}

bool report_mentions(const ValidationReport& report, std::string_view text) {
  return std::any_of(report.issues.begin(), report.issues.end(),
                     [&](const std::string& issue) { return issue.find(text) != std::string::npos; });
}

}  // namespace

NameParts split_file_name(const std::string& name) {
  if (const size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) {
    return {name.substr(0, dot), name.substr(dot + 1)};
  }
  return {name.empty() ? std::string("file") : name, std::nullopt};
}

Result<WrittenCopy> write_output_file(platform::Executor& executor, const std::string& destination,
                                      const std::string& name, const OutputWriter& write, const OutputJudge& judge,
                                      const CopyDecode* decode, const CancelFlag& cancel,
                                      std::initializer_list<std::optional<std::string>> inputs, const char* refusal) {
  // Whatever fails (or throws) before the name is given, the copy goes with its hidden name.
  VL_TRY(auto output, safety::PendingOutput::create(destination, name));
  const std::string temp_name = output.partial().temp_name;
  const auto temp = canonical_path(output.partial_path());
  for (const auto& input : inputs) {
    if (input && temp == input) return fail(ErrorKind::DestinationInvalid, refusal);
  }
  Status st = write(output.fd());
  // A copy given up is not made durable first.
  if (st) st = check_cancelled(cancel);
  // Declared after the output: a decode still running ends before the copy is removed.
  // Decoders made ready by the caller outlive the copy's hidden file, but have read all they
  // were given of it by the time the decode has ended.
  std::optional<DecodeBeside> beside;
  if (st && decode && decode->services.media_decode) beside.emplace(*decode, output.partial_path(), executor);
  if (st) st = flush_and_judge(executor, output, judge);
  std::optional<ValidationReport> decoded;
  if (beside) {
    auto answer = beside->finish(!st);
    beside.reset();
    if (st && !answer) st = std::unexpected(answer.error());
    if (st) decoded = std::move(*answer);
    if (st && decoded && decode->accept) st = decode->accept(*decoded);
    // The name still holds the file the decoders read.
    if (st && decoded) {
      if (auto reopened = reopen_written_file(output); !reopened) st = std::unexpected(reopened.error());
    }
  }
  // A check cut short by a cancel proves nothing: the copy is not named on it.
  if (st) st = check_cancelled(cancel);
  if (!st) return std::unexpected(st.error());
  VL_TRY(auto named, output.commit());
  WrittenCopy out{std::move(named), std::move(decoded)};
  // A decoder that named the file it read named the hidden one: the report the named copy
  // gets is the decoders' on that name (the same file).
  if (out.decoded && report_mentions(*out.decoded, temp_name)) {
    out.decoded = decode->services.media_decode(out.path, decode->kind, decode->cancel);
  }
  return out;
}

Result<WrittenCopy> write_output_file(platform::Executor& executor, const std::string& destination,
                                      const std::string& name, Bytes bytes, const CopyDecode* decode,
                                      const CancelFlag& cancel,
                                      std::initializer_list<std::optional<std::string>> inputs, const char* refusal) {
  const OutputWriter write = [&](int fd) { return write_copy_bytes(fd, bytes, cancel); };
  return write_output_file(executor, destination, name, write, nullptr, decode, cancel, inputs, refusal);
}

Result<std::string> write_repair_output(platform::Executor& executor, const std::string& destination,
                                        const std::optional<std::string>& canonical_input, const std::string& name,
                                        Bytes bytes, const CancelFlag& cancel) {
  VL_TRY(auto written, write_output_file(executor, destination, name, bytes, nullptr, cancel, {canonical_input},
                                         kOverwritesOriginal));
  return std::move(written.path);
}

Result<std::string> write_streamed_output(platform::Executor& executor, const std::string& destination,
                                          const std::optional<std::string>& canonical_input, const std::string& name,
                                          const SalvageOutput& output, std::vector<std::string>& notes, uint64_t& size,
                                          const CancelFlag& cancel) {
  size = 0;
  VL_TRY(auto written, write_output_file(
                           executor, destination, name,
                           [&](int fd) { return write_streamed_salvage(fd, output, notes, size, cancel); }, nullptr,
                           nullptr, cancel, {canonical_input}, kOverwritesOriginal));
  return std::move(written.path);
}

}  // namespace vl::repair
