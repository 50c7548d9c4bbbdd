#include "lostwork/copy.h"

#include <algorithm>
#include <vector>

#include "domain/text.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/read_file.h"
#include "safety/output.h"

namespace vl::lostwork {
namespace {

// A failed read or write of a copy: DestinationInvalid with the text of the I/O error's kind
// ("file too large", "no storage space"). The write is the platform's, so a write that took
// nothing is a full destination as everywhere else.
DomainError copy_error(const DomainError& failure) {
  return failure.retold(ErrorKind::DestinationInvalid, error_from_errno(failure.os_code).message);
}

Status write_copy(int fd, std::span<const uint8_t> bytes) {
  if (auto written = platform::write_all(fd, bytes); !written) return fail(copy_error(written.error()));
  return {};
}

}  // namespace

Result<uint64_t> copy_open_file(int in_fd, int out_fd, uint64_t length, const CancelFlag& cancel) {
  std::vector<uint8_t> buf(kCopyBufferBytes);
  uint64_t copied = 0;
  while (copied < length) {
    VL_TRY_STATUS(check_cancelled(cancel));
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - copied));
    const auto n = platform::read_retrying(in_fd, buf.data(), want);
    if (!n) return fail(copy_error(n.error()));
    if (*n == 0) return fail(ErrorKind::SourceReadError, kSourceEndedEarly);
    VL_TRY_STATUS(write_copy(out_fd, std::span(buf.data(), *n)));
    copied += *n;
  }
  return copied;
}

Result<CopiedFile> copy_item_file(const std::string& destination, const std::string& source,
                                  const std::string& relative_name, const CancelFlag& cancel) {
  VL_TRY(auto staged, stage_item_file(destination, source, relative_name, cancel));
  auto path = staged.output.commit();
  if (!path) return fail(path.error());
  return CopiedFile{std::move(*path), staged.bytes};
}

Result<StagedFile> stage_item_file(const std::string& destination, const std::string& source,
                                   const std::string& relative_name, const CancelFlag& cancel) {
  VL_TRY(const Attributes attrs, read_attributes(source));
  // Folders and links are refused as the format says; so are pipes, sockets and devices, whose
  // open or read could wait for ever.
  if (attrs.type != EntryType::File) return fail(ErrorKind::SourceReadError, kNotARegularFile);
  // The path may name something else by now, so the open refuses a link and does not wait on a
  // pipe, and the type is checked again on the descriptor itself.
  VL_TRY(platform::UniqueFd in, platform::open_read_only(source, {.follow_links = false, .nonblocking = true}));
  VL_TRY(const platform::PathInfo opened, platform::path_info(in.get()));
  if (!opened.is_regular()) return fail(ErrorKind::SourceReadError, kNotARegularFile);
  // Written under a hidden partial name and named only once whole and flushed; a copy that
  // fails part-way goes with its partial name, unflushed.
  VL_TRY(auto out, safety::PendingOutput::create(destination, relative_name));
  VL_TRY(const uint64_t bytes, copy_open_file(in.get(), out.fd(), attrs.size, cancel));
  return StagedFile{std::move(out), bytes};
}

Status copy_item_tree(const std::string& destination, const std::string& source, const std::string& relative_name,
                      uint64_t& files, uint64_t& bytes, uint32_t depth, const CancelFlag& cancel) {
  if (depth >= kMaxCopyDepth) return fail(ErrorKind::LimitExceeded, "directory nesting too deep");
  VL_TRY(std::vector<FolderEntry> entries, list_folder(source));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    // The lossy name serves the output alone; the source is opened through e.path, which keeps the
    // raw bytes.
    const std::string child = relative_name + "/" + utf8_lossy(e.name);
    if (e.type == EntryType::Link) continue;
    if (e.type == EntryType::Directory) {
      if (auto s = copy_item_tree(destination, e.path, child, files, bytes, depth + 1, cancel); !s) return s;
      continue;
    }
    // Pipes, sockets and devices get this far too and fail with kNotARegularFile, which ends the
    // whole walk, whereas links are passed over.
    VL_TRY(auto copied, copy_item_file(destination, e.path, child, cancel));
    files += 1;
    bytes += copied.bytes;
  }
  return {};
}

Result<std::string> write_new_file(const std::string& destination, const std::string& name,
                                   std::span<const uint8_t> bytes) {
  VL_TRY(auto out, stage_new_file(destination, name, bytes));
  return out.commit();
}

Result<safety::PendingOutput> stage_new_file(const std::string& destination, const std::string& name,
                                             std::span<const uint8_t> bytes) {
  VL_TRY(auto out, safety::PendingOutput::create(destination, name));
  VL_TRY_STATUS(write_copy(out.fd(), bytes));
  return out;
}

}  // namespace vl::lostwork
