#include "lostwork/copy.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "domain/text.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/read_file.h"
#include "safety/naming.h"

namespace vl::lostwork {
namespace {

DomainError output_error(int err) { return DomainError(ErrorKind::DestinationInvalid, io_error_text(err)); }

Status write_all(int fd, std::span<const uint8_t> bytes) {
  const int err = platform::write_fully(fd, bytes);
  if (err != 0) return fail(output_error(err == platform::kWriteAcceptedNothing ? EIO : err));
  return {};
}

// Flushes, closes and names a complete output; when anything before or here failed, the file
// stays under its partial name and that path goes to kept_partial.
template <typename T>
[[nodiscard]] Result<T> finish_output(safety::PartialOutput& out, Result<T> written, std::string* kept_partial) {
  if (written) {
    if (const int err = platform::flush_and_close(out.file); err != 0) written = fail(output_error(err));
  }
  if (written) {
    // The content is on the device already; the new name is not flushed file by file, which
    // would cost a folder flush per file of a large folder restore.
    if (auto named = safety::commit_partial_output(out, false); !named) written = fail(named.error());
  }
  if (!written) {
    out.file.reset();
    if (kept_partial) *kept_partial = out.path;
  }
  return written;
}

}  // namespace

Result<uint64_t> copy_open_file(int in_fd, int out_fd, uint64_t length) {
  std::vector<uint8_t> buf(kCopyBufferBytes);
  uint64_t copied = 0;
  while (copied < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - copied));
    const long n = platform::read_retrying(in_fd, buf.data(), want);
    if (n < 0) return fail(output_error(errno));
    if (n == 0) return fail(ErrorKind::SourceReadError, kSourceEndedEarly);
    VL_TRY_STATUS(write_all(out_fd, std::span(buf.data(), static_cast<size_t>(n))));
    copied += static_cast<uint64_t>(n);
  }
  return copied;
}

Result<CopiedFile> copy_item_file(const std::string& destination, const std::string& source,
                                  const std::string& relative_name, std::string* kept_partial) {
  auto attrs = read_attributes(source);
  if (!attrs) return fail(error_from_errno(attrs.error()));
  // Folders and links are refused as the format says; so are pipes, sockets and devices, whose
  // open or read could wait for ever.
  if (attrs->type != EntryType::File) return fail(ErrorKind::SourceReadError, kNotARegularFile);
  auto in = platform::open_read_only(source, {.follow_links = false, .nonblocking = true});
  if (!in) return fail(error_from_errno(in.error()));
  auto opened = platform::path_info(in->get());
  if (!opened) return fail(error_from_errno(opened.error()));
  if (!opened->is_regular()) return fail(ErrorKind::SourceReadError, kNotARegularFile);
  VL_TRY(auto out, safety::create_partial_output(destination, relative_name));
  Result<uint64_t> copied = copy_open_file(in->get(), out.file.get(), attrs->size);
  VL_TRY(uint64_t bytes, finish_output(out, std::move(copied), kept_partial));
  return CopiedFile{out.path, bytes};
}

std::vector<FolderEntry> collect_dir_entries(const std::string& folder, int& error) {
  error = 0;
  auto listed = list_folder(folder);
  if (!listed) {
    error = listed.error();
    return {};
  }
  return std::move(*listed);
}

Status copy_item_tree(const std::string& destination, const std::string& source, const std::string& relative_name,
                      uint64_t& files, uint64_t& bytes, uint32_t depth) {
  if (depth >= kMaxCopyDepth) return fail(ErrorKind::LimitExceeded, "directory nesting too deep");
  int err = 0;
  std::vector<FolderEntry> entries = collect_dir_entries(source, err);
  if (err != 0) return fail(error_from_errno(err));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    const std::string child = relative_name + "/" + utf8_lossy(e.name);
    if (e.type == EntryType::Link) continue;
    if (e.type == EntryType::Directory) {
      if (auto s = copy_item_tree(destination, e.path, child, files, bytes, depth + 1); !s) return s;
      continue;
    }
    VL_TRY(auto copied, copy_item_file(destination, e.path, child));
    files += 1;
    bytes += copied.bytes;
  }
  return {};
}

Result<std::string> write_new_file(const std::string& destination, const std::string& name,
                                   std::span<const uint8_t> bytes, std::string* kept_partial) {
  VL_TRY(auto out, safety::create_partial_output(destination, name));
  Result<bool> written = true;
  if (auto w = write_all(out.file.get(), bytes); !w) written = fail(w.error());
  VL_TRY(auto ok, finish_output(out, std::move(written), kept_partial));
  (void)ok;
  return out.path;
}

}  // namespace vl::lostwork
