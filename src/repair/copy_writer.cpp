#include "repair/copy_writer.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>

#include "platform/output_file.h"

namespace vl::repair {

using formats::Bytes;

namespace {

// The piece of a repaired copy written, and handed to the device, at a time.
constexpr size_t kWritePiece = 8 << 20;
// Pieces of a spliced copy shorter than this are written together, up to this many bytes (or
// this many pieces) in one write.
constexpr uint64_t kGatheredWrite = 1 << 20;
constexpr size_t kGatheredPieces = 1024;

// Hands a copy's written bytes to the device in the background as the writer goes, so that
// the one flush at the end finds little left to do and the writer never stalls on a cache full
// of unwritten pages. Only whole pages behind the writer, a large stretch at a time: a write
// into a page the device is writing waits for the device, and a copy of many short pieces
// would otherwise make a call, and meet that wait, for each of them.
class WritebackBehind {
 public:
  explicit WritebackBehind(int fd) : fd_(fd) {}
  // The copy has been written up to `end`.
  void written_to(uint64_t end) {
    const uint64_t page = platform::MappedFile::page_size();
    const uint64_t whole = end / page * page;
    if (whole < handed_ + kWritePiece) return;
    // Only a hint: a file system without it still gets the flush at the end.
    platform::start_writeback(fd_, handed_, whole - handed_);
    handed_ = whole;
  }

 private:
  const int fd_;
  uint64_t handed_ = 0;
};

// Writes the bytes, which go at file_offset, in large pieces, each handed on to behind once it
// is written; a cancel stops the copy before the next piece. Before each piece, ahead (when
// given) is told which range of the bytes is written next, and after it done.
[[nodiscard]] Status write_pieces(int fd, Bytes bytes, WritebackBehind& behind, const CancelFlag& cancel,
                                  uint64_t file_offset = 0,
                                  const std::function<void(uint64_t at, uint64_t len)>& done = nullptr,
                                  const std::function<void(uint64_t at, uint64_t len)>& ahead = nullptr) {
  for (size_t at = 0; at < bytes.size(); at += kWritePiece) {
    VL_TRY_STATUS(check_cancelled(cancel));
    const size_t n = std::min(kWritePiece, bytes.size() - at);
    if (ahead) ahead(at, n);
    if (auto st = platform::write_all(fd, bytes.subspan(at, n)); !st) return st;
    behind.written_to(file_offset + at + n);
    if (done) done(at, n);
  }
  return {};
}

// Copies a range of the damaged file inside the kernel, without reading it through the
// mapping, in the writer's pieces. Gives how much was copied: less than asked when the file
// systems cannot copy between them or the source could not be read, and the caller writes the
// rest the ordinary way (whose reads report a fault); errors of the destination are errors.
[[nodiscard]] Result<uint64_t> copy_input_range(int input_fd, int fd, uint64_t offset, uint64_t length,
                                                uint64_t file_offset, WritebackBehind& behind,
                                                const CancelFlag& cancel) {
  uint64_t done = 0;
  while (done < length) {
    VL_TRY_STATUS(check_cancelled(cancel));
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kWritePiece, length - done));
    const auto n = platform::copy_file_range_to(fd, input_fd, offset + done, want);
    const int err = n ? 0 : n.error().os_code;
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) return std::unexpected(platform::destination_error(n.error()));
    // The input could not be read, or ended before the range: a fault of the source.
    if (err == EFAULT) return std::unexpected(platform::source_error(n.error()));
    if (n && *n == 0) return fail(ErrorKind::SourceReadError, "the damaged file ended before the range copied from it");
    if (!n) break;
    done += *n;
    behind.written_to(file_offset + done);
  }
  return done;
}

}  // namespace

Status write_copy_bytes(int fd, Bytes bytes, const CancelFlag& cancel) {
  WritebackBehind behind(fd);
  return write_pieces(fd, bytes, behind, cancel);
}

Status write_streamed_salvage(int fd, const SalvageOutput& output, std::vector<std::string>& notes, uint64_t& size,
                              const CancelFlag& cancel) {
  WritebackBehind behind(fd);
  return output.stream(
      [&](std::string_view piece) -> Status {
        VL_TRY_STATUS(write_pieces(fd, formats::as_bytes(piece), behind, cancel, size));
        size += piece.size();
        return {};
      },
      notes);
}

Status write_spliced(int fd, const SplicedOutput& out, Bytes damaged, const platform::MappedFile* damaged_map,
                     int damaged_fd, const CancelFlag& cancel) {
  // The pages a piece of the input lies on, its partial first and last pages too: a copy of
  // many short pieces would otherwise keep two pages of each mapped. A page shared with the
  // next piece is mapped again when that one is written.
  const auto let_go = [damaged_map](uint64_t offset, uint64_t length) {
    const uint64_t page = platform::MappedFile::page_size();
    const uint64_t from = offset / page * page;
    const uint64_t to = (offset + length + page - 1) / page * page;
    damaged_map->release(from, to - from);
  };
  WritebackBehind behind(fd);
  uint64_t at = 0;
  // Short pieces are gathered and written together: a copy of thousands of them written one by
  // one fills the page cache a few pages at a time, which costs the write twice over and every
  // read of the copy after it.
  std::vector<Bytes> gathered;
  std::vector<const SplicedPiece*> gathered_pieces;
  uint64_t gathered_bytes = 0;
  const auto write_gathered = [&]() -> Status {
    if (gathered.empty()) return {};
    VL_TRY_STATUS(check_cancelled(cancel));
    VL_TRY_STATUS(platform::write_all_gathered(fd, gathered));
    behind.written_to(at);
    for (const SplicedPiece* p : gathered_pieces) {
      if (p->from_input && damaged_map) let_go(p->offset, p->length);
    }
    gathered.clear();
    gathered_pieces.clear();
    gathered_bytes = 0;
    return {};
  };
  for (const auto& piece : out.pieces) {
    const bool copied_in_kernel = piece.from_input && damaged_fd >= 0 && !out.input_pages_read;
    if (!copied_in_kernel && piece.length < kGatheredWrite) {
      const Bytes from = piece.from_input ? damaged : Bytes(out.own);
      if (piece.from_input && damaged_map) damaged_map->prefault(piece.offset, piece.length);
      gathered.push_back(from.subspan(static_cast<size_t>(piece.offset), static_cast<size_t>(piece.length)));
      gathered_pieces.push_back(&piece);
      gathered_bytes += piece.length;
      at += piece.length;
      if (gathered_bytes >= kGatheredWrite || gathered.size() >= kGatheredPieces) VL_TRY_STATUS(write_gathered());
      continue;
    }
    VL_TRY_STATUS(write_gathered());
    uint64_t copied = 0;
    if (copied_in_kernel) {
      VL_TRY(auto n, copy_input_range(damaged_fd, fd, piece.offset, piece.length, at, behind, cancel));
      copied = n;
      // Pages the rebuild read through the mapping are not needed again for this copy.
      if (damaged_map && copied > 0) let_go(piece.offset, copied);
    }
    const Bytes from = piece.from_input ? damaged : Bytes(out.own);
    const Bytes bytes =
        from.subspan(static_cast<size_t>(piece.offset + copied), static_cast<size_t>(piece.length - copied));
    // The input's pages are mapped in a piece at a time before it is written from them (the
    // walks before let go of them): a write that met them one by one would wait on each.
    auto st = write_pieces(
        fd, bytes, behind, cancel, at + copied,
        [&](uint64_t done_at, uint64_t len) {
          if (piece.from_input && damaged_map) let_go(piece.offset + copied + done_at, len);
        },
        [&](uint64_t next_at, uint64_t len) {
          if (piece.from_input && damaged_map) damaged_map->prefault(piece.offset + copied + next_at, len);
        });
    if (!st) return st;
    at += piece.length;
  }
  VL_TRY_STATUS(write_gathered());
  // What the walks before the write left mapped of the input is not read again while the copy
  // is judged and decoded.
  if (damaged_map) damaged_map->release(0, damaged_map->len());
  return {};
}

Result<std::optional<uint64_t>> rewrite_spliced(int fd, SplicedOutput& out, Bytes damaged, const CancelFlag& cancel) {
  WritebackBehind behind(fd);
  uint64_t at = 0;
  const SplicedSink sink = [&](Bytes bytes) -> Status {
    VL_TRY_STATUS(write_pieces(fd, bytes, behind, cancel, at));
    at += bytes.size();
    return {};
  };
  VL_TRY(auto size, out.rewrite(out, damaged, sink, cancel));
  if (!size && at > 0) return fail(ErrorKind::Internal, "the repaired copy was left half written");
  if (size && *size != at) return fail(ErrorKind::Internal, "the repaired copy's length is not what was written");
  return size;
}

}  // namespace vl::repair
