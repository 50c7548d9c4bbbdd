#include "repair/entry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <initializer_list>
#include <mutex>

#include <fmt/format.h>

#include "carving/catalog.h"
#include "domain/kind_lookup.h"
#include "domain/path_text.h"
#include "domain/text.h"
#include "platform/executor.h"
#include "platform/file_system.h"
#include "platform/mapped_file.h"
#include "platform/memory.h"
#include "platform/output_file.h"
#include "platform/read_file.h"
#include "platform/unique_fd.h"
#include "engine/adapters/tools.h"
#include "engine/classifier/content_model.h"
#include "formats/detect.h"
#include "formats/jpeg/jpeg_validate.h"
#include "formats/media/media_common.h"
#include "storage/inflate.h"
#include "repair/jpeg/engine.h"
#include "repair/jpeg/reference.h"
#include "repair/pdf/engine.h"
#include "repair/png/engine.h"
#include "formats/ooxml/check.h"
#include "repair/salvage/salvage.h"
#include "formats/validate.h"
#include "formats/zip/member_facts.h"
#include "formats/xml/wellformed.h"
#include "repair/verdict.h"
#include "repair/work_slots.h"
#include "repair/zip/engine.h"
#include "safety/destination.h"
#include "safety/output.h"
#include "storage/imaging.h"

namespace vl::repair {

using formats::Bytes;
using formats::as_bytes;
using formats::classify_container;
using formats::kMaxRepairInputBytes;
using formats::kMaxStreamedMediaBytes;
using formats::salvage_only_report;
using formats::validate_structure;

namespace {

constexpr size_t kMaxAppendedOoxmlIssues = 20;
constexpr size_t kReadChunk = 1 << 20;
// The piece of a repaired copy written, and handed to the device, at a time.
constexpr size_t kWritePiece = 8 << 20;
// Pieces of a spliced copy shorter than this are written together, up to this many bytes (or
// this many pieces) in one write.
constexpr uint64_t kGatheredWrite = 1 << 20;
constexpr size_t kGatheredPieces = 1024;

DomainError no_engine_error() { return DomainError(ErrorKind::NotSupported, "no repair engine for this file type"); }

std::string last_component(const std::string& path) { return utf8_lossy(last_path_component(path)); }

bool is_salvage_kind(FileKind k) {
  return k == FileKind::Docx || k == FileKind::Xlsx || k == FileKind::Doc || k == FileKind::Xls;
}

// Output name parts: the name's own extension when it has one after a non-leading '.',
// else the kind's canonical extension.
std::pair<std::string, std::string> stem_and_extension(const std::string& name, FileKind kind) {
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) return {name.substr(0, dot), name.substr(dot + 1)};
  return {name, std::string(extension_of_kind(kind))};
}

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

using OutputWriter = std::function<Status(int fd)>;
using OutputJudge = std::function<Status(Bytes file)>;

// The file under the temporary name, opened again for reading (never through a link); it must
// still be the file written.
[[nodiscard]] Result<std::pair<platform::UniqueFd, platform::PathInfo>> reopen_written_file(const safety::PendingOutput& output) {
  const safety::PartialOutput& partial = output.partial();
  const auto written = platform::path_info(partial.file.get());
  if (!written) return std::unexpected(storage::destination_error(written.error()));
  auto fd = platform::open_read_only_at(partial.folder.get(), partial.temp_name, {.follow_links = false});
  if (!fd) return std::unexpected(storage::destination_error(fd.error()));
  const auto reopened = platform::path_info(fd->get());
  if (!reopened) return std::unexpected(storage::destination_error(reopened.error()));
  if (!written->same_file(*reopened) || written->size == 0) {
    return fail(ErrorKind::DestinationInvalid, "the repaired copy changed while it was written");
  }
  return std::pair{std::move(*fd), *written};
}

// Walks over a mapping read under this scope give back the pages they have left behind (see
// WalkWindow): the bytes stay in the page cache, but the process keeps only what is near the
// walks mapped in, whatever the file's size.
formats::media::WalkedScope walked_scope(const platform::MappedFile& map) {
  return formats::media::WalkedScope(map.bytes(), [&map](uint64_t offset, uint64_t length) { map.release(offset, length); });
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

// The decoders' check of a written media copy (services.media_decode for its kind).
struct CopyDecode {
  const RepairServices& services;
  FileKind kind;
  const CancelFlag& cancel;
  // Decoders the caller made ready before the copy was written (services.prepare_media_decode),
  // which then check it in place of media_decode; none: media_decode checks it.
  PreparedMediaDecode* prepared = nullptr;
  // Whether the copy is kept after what the decoders made of it; none: it is.
  std::function<Status(const ValidationReport&)> accept = {};
};

// A copy given its name, with the decoders' report on it when they had one.
struct WrittenCopy {
  std::string path;
  std::optional<ValidationReport> decoded;
};

// How often a wait for the decode passes the user's cancel on to it.
constexpr auto kDecodeCancelPoll = std::chrono::milliseconds(10);

// The decode check of a copy under its hidden name, run on a worker while the caller flushes
// the copy and checks its structure. The copy keeps that name until finish() has returned, so
// every decoder run (a check in ranges starts several, at different moments) opens the same
// file. The worker and the caller each claim the decode before they run it; a decode no worker
// has started once the caller is done runs on the caller's thread, with the user's cancel. On
// a worker it runs with a flag of its own, set when the user cancels (passed on while the
// caller waits) or when the copy is given up; destruction gives the copy up and waits.
class DecodeBeside {
 public:
  DecodeBeside(const CopyDecode& decode, std::string path, PreparedMediaDecode* prepared)
      : decode_(decode),
        path_(std::move(path)),
        prepared_(prepared),
        group_(decode.services.executor ? *decode.services.executor : platform::Executor::process(), "vl-copy-decode", 1) {
    group_.run([this] {
      if (!claimed_.exchange(true)) {
        auto answer = run(stop_);
        const std::lock_guard lock(mu_);
        answer_ = std::move(answer);
        ended_.notify_all();
      }
      return Status{};
    });
  }
  ~DecodeBeside() { stop_.cancel(); }
  DecodeBeside(const DecodeBeside&) = delete;
  DecodeBeside& operator=(const DecodeBeside&) = delete;

  // The decode's report, once it has ended; with give_up, the decode is stopped and its report
  // (nothing when it had not started) is of no use.
  [[nodiscard]] Result<std::optional<ValidationReport>> finish(bool give_up) {
    if (give_up) stop_.cancel();
    if (!claimed_.exchange(true)) {
      if (give_up) return std::nullopt;
      return run(decode_.cancel);
    }
    std::unique_lock lock(mu_);
    while (!answer_) {
      if (decode_.cancel.is_cancelled()) stop_.cancel();
      ended_.wait_for(lock, kDecodeCancelPoll);
    }
    return std::move(*answer_);
  }

 private:
  Result<std::optional<ValidationReport>> run(const CancelFlag& cancel) const {
    try {
      if (prepared_) return prepared_->decode(path_, cancel);
      return decode_.services.media_decode(path_, decode_.kind, cancel);
    } catch (const std::exception& e) {
      return fail(ErrorKind::Internal, fmt::format("the decode check of the repaired copy failed: {}", e.what()));
    } catch (...) {
      return fail(ErrorKind::Internal, "the decode check of the repaired copy failed");
    }
  }

  const CopyDecode decode_;
  const std::string path_;
  PreparedMediaDecode* const prepared_;  // the caller's, when made ready before the write
  CancelFlag stop_;
  std::atomic<bool> claimed_{false};
  std::mutex mu_;
  std::condition_variable ended_;
  std::optional<Result<std::optional<ValidationReport>>> answer_;
  // Last: destroyed first, it waits for a decode still running on a worker.
  platform::TaskGroup group_;
};

// Makes the written copy durable and lets judge (when given) look at it. The judge reads the
// copy from the page cache, the same bytes before and after the flush, so the two run side by
// side; the flush's failure comes first, since the copy is lost with it.
[[nodiscard]] Status flush_and_judge(safety::PendingOutput& output, const OutputJudge& judge) {
  const auto flush = [&]() -> Status { return output.flush(); };
  if (!judge) return flush();
  Status judged;
  Status flushed;
  {
    platform::TaskGroup beside(platform::Executor::process(), "vl-copy-flush", 1);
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

// Writes a repaired copy under a hidden temporary name, makes it durable, lets judge look at
// it (when given) and the decoders check it (when asked; beside the flush and the judge), and
// only once all of them have ended well gives it its name (never replacing a file); on any
// failure, or a cancel, the temporary file is removed (unflushed when the cancel came while it
// was written), so that no half-written or half-checked copy is ever left looking like a
// repaired file. write stops at the cancel between its writes.
[[nodiscard]] Result<WrittenCopy> write_output_file(const std::string& destination, const std::string& name,
                                                    const OutputWriter& write, const OutputJudge& judge,
                                                    const CopyDecode* decode, const CancelFlag& cancel,
                                                    std::initializer_list<std::optional<std::string>> inputs,
                                                    const char* refusal) {
  // Whatever fails (or throws) before the name is given, the copy goes with its hidden name.
  VL_TRY(auto output, safety::PendingOutput::create(destination, name));
  const std::string temp_name = output.partial().temp_name;
  const auto temp = canonical_path(output.partial_path());
  for (const auto& input : inputs) {
    if (input && temp == input) return fail(ErrorKind::DestinationInvalid, refusal);
  }
  // Decoders made ready by the caller outlive the copy's hidden file, but have read all they
  // were given of it by the time the decode below has ended.
  PreparedMediaDecode* const prepared = decode ? decode->prepared : nullptr;
  Status st = write(output.fd());
  // A copy given up is not made durable first.
  if (st) st = check_cancelled(cancel);
  // Declared after the output: a decode still running ends before the copy is removed.
  std::optional<DecodeBeside> beside;
  if (st && decode && decode->services.media_decode) beside.emplace(*decode, output.partial_path(), prepared);
  if (st) st = flush_and_judge(output, judge);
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

[[nodiscard]] Result<WrittenCopy> write_output_file(const std::string& destination, const std::string& name, Bytes bytes,
                                                    const CopyDecode* decode, const CancelFlag& cancel,
                                                    std::initializer_list<std::optional<std::string>> inputs,
                                                    const char* refusal) {
  const OutputWriter write = [&](int fd) {
    WritebackBehind behind(fd);
    return write_pieces(fd, bytes, behind, cancel);
  };
  return write_output_file(destination, name, write, nullptr, decode, cancel, inputs, refusal);
}

}  // namespace

RepairServices repair_services_with(ContentModelPort& model) {
  RepairServices services = default_repair_services();
  services.content_model = &model;
  return services;
}

std::optional<ContentPrediction> ClassifierContentPort::identify(Bytes bytes) {
  return engine::classifier::identify_content(model_, bytes);
}

ContentVerdict ClassifierContentPort::verdict(FileKind expected, const ContentPrediction& prediction) {
  auto v = engine::classifier::content_mismatch_verdict(expected, prediction);
  return ContentVerdict{std::move(v.ai_type), v.adopt_kind.value_or(FileKind::Unknown), std::move(v.mismatch)};
}

const RepairEngine* engine_for_kind(const RepairServices& services, FileKind kind) {
  if (!kind_has_engine_slot(kind)) return nullptr;
  const auto it = services.engines.find(kind);
  return it == services.engines.end() ? nullptr : it->second.get();
}

Result<std::vector<uint8_t>> read_repair_input(const std::string& path) {
  const auto named = platform::path_info(path);
  if (!named) return std::unexpected(named.error());
  if (!named->is_regular()) return fail(ErrorKind::InvalidData, "not a file");
  if (named->size > kMaxRepairInputBytes) {
    return fail(ErrorKind::LimitExceeded, fmt::format("file larger than {} bytes", kMaxRepairInputBytes));
  }
  // Non-blocking, and checked again once open: the path may have been swapped for a FIFO.
  auto fd = platform::open_read_only(path, {.nonblocking = true});
  if (!fd) return std::unexpected(fd.error());
  const auto info = platform::path_info(fd->get());
  if (!info) return std::unexpected(error_from_errno(info.error().os_code, "stat", path));
  if (!info->is_regular()) return fail(ErrorKind::InvalidData, "not a file");
  std::vector<uint8_t> bytes;
  // Room for the whole file plus the read that finds its end, so the buffer never moves.
  bytes.reserve(static_cast<size_t>(std::min<uint64_t>(info->size + kReadChunk, kMaxRepairInputBytes)));
  platform::advise_huge_pages(bytes.data(), bytes.capacity());
  while (bytes.size() < kMaxRepairInputBytes) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, kMaxRepairInputBytes - bytes.size()));
    const size_t at = bytes.size();
    bytes.resize(at + want);
    const auto n = platform::read_retrying(fd->get(), bytes.data() + at, want);
    if (!n) return std::unexpected(error_from_errno(n.error().os_code, "read", path));
    bytes.resize(at + *n);
    if (*n == 0) break;
  }
  return bytes;
}

namespace {

// A repair input seen through a read-only mapping (its pages stay the page cache's), or read
// whole when it cannot be mapped (an empty file, a file system without mappings).
struct RepairInput {
  std::unique_ptr<platform::MappedFile> map;
  platform::UniqueFd fd;  // kept with the mapping, for copies made inside the kernel
  std::vector<uint8_t> owned;
  Bytes bytes() const { return map ? map->bytes() : Bytes(owned); }
};

// The limit is the caller's: kMaxRepairInputBytes for inputs held whole, larger for the
// engines that write their copy in pieces.
[[nodiscard]] Result<RepairInput> map_repair_input(const std::string& path, uint64_t limit = kMaxRepairInputBytes) {
  const auto named = platform::path_info(path);
  if (!named) return std::unexpected(named.error());
  if (!named->is_regular()) return fail(ErrorKind::InvalidData, "not a file");
  auto fd = platform::open_read_only(path, {.nonblocking = true});
  if (!fd) return std::unexpected(fd.error());
  const auto info = platform::path_info(fd->get());
  if (!info) return std::unexpected(error_from_errno(info.error().os_code, "stat", path));
  if (!info->is_regular()) return fail(ErrorKind::InvalidData, "not a file");
  if (info->size > limit) return fail(ErrorKind::LimitExceeded, fmt::format("file larger than {} bytes", limit));
  RepairInput input;
  if (info->size > 0) {
    if (auto map = platform::MappedFile::map_read_only(fd->get(), info->size)) {
      input.map = std::move(*map);
      input.fd = std::move(*fd);
      return input;
    }
  }
  VL_TRY(auto read, read_repair_input(path));
  input.owned = std::move(read);
  return input;
}

// What one call of an entry point works on: its input's bytes and the call's cancel flag.
struct EntryInput {
  Bytes bytes;
  const platform::MappedFile* map = nullptr;  // none: the input was read whole
  int fd = -1;                                // the mapped file, for copies inside the kernel
  CancelFlag cancel;

  // A page of the mapping could not be read and was seen as zeros: nothing made from the
  // bytes may be written (the call is made again on the file read the ordinary way).
  [[nodiscard]] Status sound() const {
    if (map && map->damaged()) return fail(ErrorKind::SourceReadError, "the damaged file could not be read");
    return {};
  }
};

// The one place an entry point opens its input: mapped read-only and read under a guard, or
// read whole where it cannot be mapped. A call that fails on a fault of the source while its
// input was mapped is made again on the file read the ordinary way, whose read reports the
// fault (or gives the bytes, when the file had only changed). The body checks sound() before
// it writes anything made from the bytes and before it answers what it found in them, so
// that an answer it gives is never one made from a page that could not be read.
// Inputs larger than kMaxRepairInputBytes (up to kMaxStreamedMediaBytes) are taken only when
// `streams` says the input's engine writes its copy in pieces; such an input is never read
// whole, so a fault of its mapping is the answer.
template <typename T, typename Streams, typename Body>
[[nodiscard]] Result<T> with_repair_input(const std::string& path, const CancelFlag& cancel, Streams&& streams,
                                          Body&& body) {
  VL_TRY(auto input, map_repair_input(path, kMaxStreamedMediaBytes));
  if (input.map) {
    const bool large = input.map->len() > kMaxRepairInputBytes;
    std::optional<Result<T>> outcome;
    {
      const platform::MappedReadGuard guard(*input.map);
      const auto walked = walked_scope(*input.map);
      if (!large || streams(input.bytes())) outcome = body(EntryInput{input.bytes(), input.map.get(), input.fd.get(), cancel});
    }
    if (!outcome) return fail(ErrorKind::LimitExceeded, fmt::format("file larger than {} bytes", kMaxRepairInputBytes));
    // A failure may come of the zeros that stood in for a page that could not be read.
    const bool source_fault = !*outcome && (outcome->error().kind == ErrorKind::SourceReadError || input.map->damaged());
    if (!source_fault) return *std::move(outcome);
    if (large) {
      if (outcome->error().kind == ErrorKind::SourceReadError) return *std::move(outcome);
      return fail(ErrorKind::SourceReadError, "the file could not be read");
    }
    input.map.reset();
    input.fd = platform::UniqueFd();
    VL_TRY(auto read, read_repair_input(path));
    input.owned = std::move(read);
  }
  return body(EntryInput{input.bytes(), nullptr, -1, cancel});
}

}  // namespace

std::optional<std::string> canonical_path(const std::string& path) {
  auto resolved = platform::resolve_path(path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

Result<std::string> write_repair_output(const std::string& destination, const std::optional<std::string>& canonical_input,
                                        const std::string& name, Bytes bytes, const CancelFlag& cancel) {
  VL_TRY(auto written, write_output_file(destination, name, bytes, nullptr, cancel, {canonical_input},
                                         "refusing to overwrite the original"));
  return std::move(written.path);
}

namespace {

// A salvage output made as it is written: each piece goes to the file as it is produced.
[[nodiscard]] Result<std::string> write_streamed_output(const std::string& destination,
                                                        const std::optional<std::string>& canonical_input,
                                                        const std::string& name, const SalvageOutput& output,
                                                        std::vector<std::string>& notes, uint64_t& size,
                                                        const CancelFlag& cancel) {
  size = 0;
  VL_TRY(auto written, write_output_file(
      destination, name,
      [&](int fd) {
        WritebackBehind behind(fd);
        return output.stream(
            [&](std::string_view piece) -> Status {
              VL_TRY_STATUS(write_pieces(fd, as_bytes(piece), behind, cancel, size));
              size += piece.size();
              return {};
            },
            notes);
      },
      nullptr, nullptr, cancel, {canonical_input}, "refusing to overwrite the original"));
  return std::move(written.path);
}

// The decoders' verdict on a written media file joins its structure check: their findings are
// added to its issues, a decode with errors lowers a Validated check, and one that did not
// decode everything (cut off by its time, keyframes only) leaves it unproven. A video that
// was not decoded at all is unproven too: its structure check says it read only that.
void join_decode_report(const std::optional<ValidationReport>& decoded, ValidationReport& report, FileKind kind) {
  if (!decoded) {
    if (needs_every_frame_decoded(kind) && report.status == IntegrityStatus::Validated)
      report.status = IntegrityStatus::Unknown;
    return;
  }
  report.issues.insert(report.issues.end(), decoded->issues.begin(), decoded->issues.end());
  const bool usable = report.status == IntegrityStatus::Validated || report.status == IntegrityStatus::PartiallyValid;
  // Nothing the decoders can play is nothing usable; errors leave part of it.
  if (decoded->status == IntegrityStatus::Invalid && usable) report.status = IntegrityStatus::Invalid;
  if (decoded->status == IntegrityStatus::PartiallyValid && report.status == IntegrityStatus::Validated)
    report.status = IntegrityStatus::PartiallyValid;
  if ((decoded->status == IntegrityStatus::Unknown || decoded->status == IntegrityStatus::NotChecked) &&
      report.status == IntegrityStatus::Validated)
    report.status = IntegrityStatus::Unknown;
}

}  // namespace

namespace {

// Copies a range of the damaged file inside the kernel, without reading it through the
// mapping, in the writer's pieces. Gives how much was copied: less than asked when the file
// systems cannot copy between them or the source could not be read, and the caller writes the
// rest the ordinary way (whose reads report a fault); errors of the destination are errors.
[[nodiscard]] Result<uint64_t> copy_input_range(int input_fd, int fd, uint64_t offset, uint64_t length, uint64_t file_offset,
                                                WritebackBehind& behind, const CancelFlag& cancel) {
  uint64_t done = 0;
  while (done < length) {
    VL_TRY_STATUS(check_cancelled(cancel));
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kWritePiece, length - done));
    const auto n = platform::copy_file_range_to(fd, input_fd, offset + done, want);
    const int err = n ? 0 : n.error().os_code;
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) return std::unexpected(storage::destination_error(n.error()));
    // The input could not be read, or ended before the range: a fault of the source.
    if (err == EFAULT) return std::unexpected(platform::source_error(n.error()));
    if (n && *n == 0) return fail(ErrorKind::SourceReadError, "the damaged file ended before the range copied from it");
    if (!n) break;
    done += *n;
    behind.written_to(file_offset + done);
  }
  return done;
}

// Writes a spliced rebuild: its own bytes and ranges of the damaged input, copied from the
// input's descriptor when there is one and the engine did not read them already, else written
// from its bytes and let go of once written (see MappedFile::release), so that the process
// never holds the input whole.
[[nodiscard]] Status write_spliced(int fd, const SplicedOutput& out, Bytes damaged, const platform::MappedFile* damaged_map,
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
    const Bytes bytes = from.subspan(static_cast<size_t>(piece.offset + copied), static_cast<size_t>(piece.length - copied));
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

// Writes the copy by the engine's own writer, which reads the file the pieces make: its
// length, or nothing (with nothing written) when the pieces are to be written as they are.
[[nodiscard]] Result<std::optional<uint64_t>> rewrite_spliced(int fd, SplicedOutput& out, Bytes damaged,
                                                              const CancelFlag& cancel) {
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

// A document's repaired copy that lacks the document's main part (the body of a text, the
// workbook, the presentation, an OpenDocument's content) is no document, whatever else it
// holds: the repair failed, and the copy is not kept.
std::optional<DomainError> missing_main_part(const ValidationReport& report) {
  for (const std::string& issue : report.issues) {
    if (issue.starts_with("ooxml.main_part_missing")) {
      return DomainError(ErrorKind::InvalidData, issue + " (the document's main part could not be recovered)");
    }
  }
  return std::nullopt;
}

DomainError too_large_error() {
  return DomainError(ErrorKind::LimitExceeded, fmt::format("file larger than {} bytes", kMaxRepairInputBytes));
}

// Whether the engine for the file's kind writes its copy in pieces (and so takes large files).
bool streams_output(const RepairServices& services, Bytes bytes, const std::string& path) {
  const RepairEngine* engine = engine_for_kind(services, classify_container(bytes, path.empty() ? "file" : last_component(path)));
  return engine && engine->takes_large_inputs();
}

[[nodiscard]] Result<RepairOutcome> repair_input(const EntryInput& in, const std::string& path,
                                                 const std::string& destination, const RepairServices& services) {
  const Bytes bytes = in.bytes;
  const platform::MappedFile* input_map = in.map;
  const int input_fd = in.fd;
  // The inspection, the repair and the checks of the repaired copy decode the same data:
  // each piece is decoded once.
  const storage::InflateMemoScope memo(bytes);
  const formats::xml::WellformedMemoScope xml_memo;
  const formats::zip::MemberFactsScope member_facts(bytes);
  const formats::JpegCheckMemoScope jpeg_memo(bytes);
  const std::string name = path.empty() ? "file" : last_component(path);
  const FileKind kind = classify_container(bytes, name);
  const RepairEngine* engine = engine_for_kind(services, kind);
  if (!engine && kind != FileKind::Doc && kind != FileKind::Xls) return std::unexpected(no_engine_error());

  VL_TRY(auto dest, safety::check_destination_directory(destination));
  const std::string cleaned = safety::clean_partial_leftovers(dest);
  const auto [stem, ext] = stem_and_extension(name.empty() ? std::string("file") : name, kind);
  const std::optional<std::string> canonical_input = canonical_path(path);
  const CancelFlag& cancel = in.cancel;

  RepairOutcome out;
  // The decoders of a copy written in pieces start while the input is inspected and repaired,
  // made ready for a copy of the input's size: their start is then off the check's path and
  // out of the write's way.
  std::unique_ptr<PreparedMediaDecode> prepared;
  if (engine && engine->writes_pieces() && services.media_decode && services.prepare_media_decode) {
    prepared = services.prepare_media_decode(kind, bytes.size());
  }
  if (engine) {
    VL_TRY(auto report, engine->inspect(bytes, cancel));
    out.before = report.status;
  } else {
    out.before = validate_structure(bytes, kind, cancel).status;
  }

  std::optional<DomainError> repair_error;
  std::optional<ValidationReport> after;
  bool ooxml_issues = false;
  // The package check of a repaired document, its findings added to the copy's report.
  auto check_package = [&](Bytes copy, ValidationReport& report) {
    if (!services.check_ooxml_structure) return;
    const auto issues = services.check_ooxml_structure(copy, kind, cancel);
    if (issues.empty()) return;
    ooxml_issues = true;
    const size_t n = std::min(issues.size(), kMaxAppendedOoxmlIssues);
    report.issues.insert(report.issues.end(), issues.begin(), issues.begin() + static_cast<std::ptrdiff_t>(n));
    if (report.status == IntegrityStatus::Validated) report.status = IntegrityStatus::PartiallyValid;
  };
  if (engine && engine->writes_pieces()) {
    // The copy is written straight from the input and checked as it lies on disk.
    out.engine_id = std::string(engine->id());
    auto pieces = engine->repair_pieces(bytes, cancel);
    if (pieces && !spliced_pieces_valid(*pieces, bytes.size())) pieces = fail(ErrorKind::Internal, "repaired file pieces out of range");
    if (!pieces) {
      repair_error = pieces.error();
    } else {
      ValidationReport report;
      std::vector<std::string> judged;
      std::optional<DomainError> no_document;
      const CopyDecode decode{services, kind, cancel, prepared.get()};
      uint64_t written_size = spliced_size(*pieces);
      auto written = write_output_file(
          dest, fmt::format("{}.repaired.{}", stem, ext),
          [&](int fd) -> Status {
            if (pieces->rewrite) {
              VL_TRY(auto size, rewrite_spliced(fd, *pieces, bytes, cancel));
              if (size) {
                written_size = *size;
                return {};
              }
            }
            return write_spliced(fd, *pieces, bytes, input_map, input_fd, cancel);
          },
          [&](Bytes file) -> Status {
            if (pieces->check) {
              VL_TRY(auto texts, pieces->check(file, cancel));
              judged = std::move(texts);
            }
            report = validate_structure(file, kind, cancel);
            check_package(file, report);
            if (input_map && input_map->damaged())
              return fail(ErrorKind::SourceReadError, "the file could not be read");
            no_document = missing_main_part(report);
            if (no_document) return std::unexpected(*no_document);
            return {};
          },
          &decode, cancel, {canonical_input}, "refusing to overwrite the original");
      if (input_map) input_map->release(0, input_map->len());
      if (!written && no_document) {
        // The copy went with its hidden name; salvage may still read the document's contents.
        repair_error = std::move(*no_document);
        ooxml_issues = false;
      } else {
        if (!written) return std::unexpected(written.error());
        join_decode_report(written->decoded, report, kind);
        out.outputs.push_back(RepairOutputFile{written->path, "repaired", kind, written_size, report, {}});
        out.actions.insert(out.actions.end(), pieces->actions.begin(), pieces->actions.end());
        out.actions.insert(out.actions.end(), judged.begin(), judged.end());
        after = std::move(report);
      }
    }
  } else if (engine) {
    out.engine_id = std::string(engine->id());
    auto repaired = engine->repair(bytes, cancel);
    if (!repaired) {
      repair_error = repaired.error();
    } else {
      ValidationReport report = validate_structure(repaired->data, kind, cancel);
      check_package(repaired->data, report);
      VL_TRY_STATUS(in.sound());
      if (auto no_document = missing_main_part(report)) {
        repair_error = std::move(*no_document);
        ooxml_issues = false;
      } else {
        const CopyDecode decode{services, kind, cancel};
        VL_TRY(auto written, write_output_file(dest, fmt::format("{}.repaired.{}", stem, ext), repaired->data, &decode,
                                               cancel, {canonical_input}, "refusing to overwrite the original"));
        join_decode_report(written.decoded, report, kind);
        out.outputs.push_back(RepairOutputFile{written.path, "repaired", kind, repaired->data.size(), report, {}});
        out.actions.insert(out.actions.end(), repaired->actions.begin(), repaired->actions.end());
        after = std::move(report);
      }
    }
  }

  const bool wants_salvage =
      is_salvage_kind(kind) && (!after || after->status != IntegrityStatus::Validated || ooxml_issues);
  if (wants_salvage) {
    Result<SalvageResult> salvaged = services.salvage_document
                                         ? services.salvage_document(bytes, kind, cancel)
                                         : Result<SalvageResult>(std::unexpected(no_engine_error()));
    if (auto sound = in.sound(); salvaged && !sound) {
      // Salvaged from a page that could not be read: nothing of it is written.
      if (out.outputs.empty()) return std::unexpected(sound.error());
      out.actions.push_back("salvage.not_possible:" + sound.error().message);
    } else if (salvaged) {
      out.actions.push_back("salvage.mode:" + salvaged->summary.mode);
      for (const SalvageOutput& s : salvaged->outputs) {
        uint64_t size = s.bytes.size();
        auto written = s.stream ? write_streamed_output(dest, canonical_input, stem + s.suffix, s, salvaged->summary.notes,
                                                        size, cancel)
                                : write_repair_output(dest, canonical_input, stem + s.suffix, s.bytes, cancel);
        if (!written && !out.outputs.empty()) {
          // The files already written stay and are listed; the reply says why the rest is missing.
          out.actions.push_back("salvage.not_possible:" + written.error().message);
          break;
        }
        if (!written) return std::unexpected(written.error());
        std::optional<ValidationReport> validation;
        if (s.file_type == FileKind::Docx || s.file_type == FileKind::Xlsx) {
          validation = validate_structure(s.bytes, s.file_type, cancel);
        }
        out.outputs.push_back(RepairOutputFile{*written, s.kind, s.file_type, size, validation, s.details});
      }
      if (!after) out.engine_id = salvaged->engine_id;
      out.salvage = salvaged->summary;
    } else if (after) {
      out.actions.push_back("salvage.not_possible:" + salvaged.error().message);
    } else {
      return std::unexpected(repair_error ? *repair_error : salvaged.error());
    }
  }

  if (out.outputs.empty()) return std::unexpected(repair_error ? *repair_error : no_engine_error());
  if (!cleaned.empty()) out.actions.push_back(cleaned);
  out.output_path = out.outputs.front().path;
  out.output_size = out.outputs.front().size;
  if (after) {
    out.after = *after;
    // Recovered only when the check found all of it sound and the repair lost nothing.
    out.outcome = judge_repaired(out.after, out.actions);
    if (!out.outputs.empty() && out.outputs.front().kind == "repaired") out.outputs.front().validation = out.after;
  } else {
    const RepairOutputFile* validated = nullptr;
    for (const auto& o : out.outputs) {
      if (o.validation) {
        validated = &o;
        break;
      }
    }
    out.after = validated ? *validated->validation : salvage_only_report();
    out.after.issues.emplace_back("salvage_content_only");
    out.outcome = RecoveryOutcome::PartiallyRecovered;
  }
  return out;
}

[[nodiscard]] Result<InspectReport> inspect_input(const EntryInput& in, const std::string& path,
                                                  const RepairServices& services) {
  const Bytes bytes = in.bytes;
  const std::optional<std::string> name =
      path.empty() ? std::nullopt : std::optional<std::string>(last_component(path));
  const FileKind kind = classify_container(bytes, name);
  const CancelFlag& cancel = in.cancel;

  InspectReport report;
  if (const RepairEngine* engine = engine_for_kind(services, kind)) {
    VL_TRY(auto inspected, engine->inspect(bytes, cancel));
    report = std::move(inspected);
    // A media file is sound only when its frames decode, whatever its structure says.
    if (report.status == IntegrityStatus::Validated) {
      ValidationReport decode{"", {}, IntegrityStatus::Validated};
      std::optional<ValidationReport> decoded;
      if (!path.empty() && services.media_decode) decoded = services.media_decode(path, kind, cancel);
      // A video no decoder looked at was checked by its structure alone, and says so.
      if (!decoded && needs_every_frame_decoded(kind)) decode.issues.emplace_back("structure_only");
      join_decode_report(decoded, decode, kind);
      for (const auto& issue : decode.issues) {
        const bool finding = issue.starts_with("media.decode_errors") || issue.starts_with("media.nothing_decoded");
        const bool unproven = issue.starts_with("media.decode_check_incomplete");
        report.issues.push_back(new_inspect_issue_str(finding    ? IssueSeverity::Error
                                                      : unproven ? IssueSeverity::Warning
                                                                 : IssueSeverity::Info,
                                                      issue, issue, std::nullopt));
      }
      report.status = decode.status;
    }
  } else {
    const ValidationReport v = validate_structure(bytes, kind, cancel);
    report.engine_id = "validate-only";
    for (const auto& issue : v.issues) report.issues.push_back(new_inspect_issue_str(IssueSeverity::Info, issue, issue, std::nullopt));
    report.summary = "repair_not_supported_for_type";
    report.file_size = bytes.size();
    report.repairable = false;
    report.status = v.status;
    report.detected_type = kind;
  }

  if (!report.repairable && report.status != IntegrityStatus::Validated && is_salvage_kind(kind) &&
      services.salvage_document) {
    if (auto salvaged = services.salvage_document(bytes, kind, cancel)) {
      report.repairable = true;
      report.summary = "salvage_available";
      const auto& s = salvaged->summary;
      const std::string detail =
          s.cells > 0 ? fmt::format("cells:{}", s.cells) : fmt::format("paragraphs:{}", s.paragraphs);
      report.issues.push_back(new_inspect_issue(IssueSeverity::Info, "salvage.available:" + detail,
                                                fmt::format("content can be salvaged ({}); formatting is not kept", detail),
                                                std::nullopt));
    }
  }

  if (services.content_model) {
    if (auto prediction = services.content_model->identify(bytes)) {
      const FileKind by_name = name ? kind_from_extension(*name) : FileKind::Unknown;
      const FileKind expected = by_name != FileKind::Unknown ? by_name : kind;
      const ContentVerdict verdict = services.content_model->verdict(expected, *prediction);
      // A structural match outranks the model: a file whose own structure names the kind it
      // claims gets the guess as a note, never as a warning.
      const bool warn = verdict.mismatch && !engine::classifier::structure_confirms_kind(expected, bytes);
      report.issues.push_back(new_inspect_issue(
          warn ? IssueSeverity::Warning : IssueSeverity::Info, warn ? *verdict.mismatch : verdict.ai_type,
          fmt::format("on-device AI ({}) {}", prediction->model, verdict.ai_type), std::nullopt));
    }
  }
  VL_TRY_STATUS(in.sound());
  return report;
}

}  // namespace

Result<RepairOutcome> repair_file_core(const std::string& path, const std::string& destination,
                                       const RepairServices& services) {
  const CancelFlag cancel = current_task_cancel();
  VL_TRY(const auto slot, acquire_repair_slot(cancel));
  return with_repair_input<RepairOutcome>(
      path, cancel, [&](Bytes bytes) { return streams_output(services, bytes, path); },
      [&](const EntryInput& in) { return repair_input(in, path, destination, services); });
}

Result<InspectReport> inspect_file_core(const std::string& path, const RepairServices& services) {
  const CancelFlag cancel = current_task_cancel();
  VL_TRY(const auto slot, acquire_repair_slot(cancel));
  return with_repair_input<InspectReport>(
      path, cancel, [&](Bytes bytes) { return streams_output(services, bytes, path); },
      [&](const EntryInput& in) { return inspect_input(in, path, services); });
}

// Identification looks at the input through its mapping, so only what detection touches is
// read: the head and tail the content model takes, and what each matching signature's check
// walks. It writes nothing, so an input of any size the mapping takes is identified.
Result<IdentifyReport> identify_file_core(const std::string& path, const RepairServices& services) {
  return with_repair_input<IdentifyReport>(
      path, CancelFlag{}, [](Bytes) { return true; }, [&](const EntryInput& in) -> Result<IdentifyReport> {
        const Bytes input = in.bytes;
        IdentifyReport report;
        report.file_size = input.size();
        report.extension_kind = path.empty() ? FileKind::Unknown : kind_from_extension(last_component(path));
        if (services.content_model) report.prediction = services.content_model->identify(input);
        report.matches = carving::identify_by_signature(input, carving::build_signature_catalog());
        VL_TRY_STATUS(in.sound());
        std::optional<FileKind> identified;
        if (!report.matches.empty()) {
          identified = report.matches.front().file_type;
        } else if (report.prediction) {
          identified = report.prediction->kind;
        }
        if (identified && report.extension_kind != FileKind::Unknown && *identified != FileKind::Unknown &&
            *identified != report.extension_kind &&
            category_of_kind(*identified) != category_of_kind(report.extension_kind)) {
          report.warnings.emplace_back("extension_mismatch");
        }
        if (report.matches.empty() && !report.prediction) report.warnings.emplace_back("type_not_identified");
        return report;
      });
}

bool has_degradation_note(const std::vector<std::string>& notes) {
  for (const auto& n : notes) {
    if (n.starts_with("mp4.audio_dropped") || n.starts_with("mp4.composition_order_unknown") ||
        n.starts_with("mp4.leading_frames_dropped")) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> matching_extension(const std::optional<std::string>& extension, FileKind rebuild_kind) {
  if (!extension) return std::nullopt;
  const FileKind k = kind_from_extension("x." + *extension);
  if (rebuild_kind == FileKind::Mp4 && (k == FileKind::Mp4 || k == FileKind::Mov)) return extension;
  if ((rebuild_kind == FileKind::Jpeg || rebuild_kind == FileKind::Wav) && k == rebuild_kind) return extension;
  return std::nullopt;
}

namespace {

// The reference of a rebuild, seen through a mapping under a guard as the damaged file is, or
// read whole where it cannot be mapped. A call that fails while a page of the mapping could
// not be read is made again on the reference read the ordinary way; a call that succeeded
// checked sound() before it wrote anything.
struct ReferenceInput {
  Bytes bytes;
  const platform::MappedFile* map = nullptr;  // none: the reference was read whole
};

template <typename Body>
[[nodiscard]] Result<RepairOutcome> with_reference_input(const std::string& path, Body&& body) {
  // Refused for its size before it is opened, as a reference read whole is.
  if (const auto named = platform::path_info(path); named && named->is_regular() && named->size > kMaxRepairInputBytes) {
    return std::unexpected(too_large_error());
  }
  VL_TRY(auto input, map_repair_input(path));
  if (input.map) {
    std::optional<Result<RepairOutcome>> outcome;
    {
      const platform::MappedReadGuard guard(*input.map);
      const auto walked = walked_scope(*input.map);
      outcome = body(ReferenceInput{input.bytes(), input.map.get()});
    }
    if (*outcome || !input.map->damaged()) return *std::move(outcome);
    input.map.reset();
    input.fd = platform::UniqueFd();
    VL_TRY(auto read, read_repair_input(path));
    input.owned = std::move(read);
  }
  return body(ReferenceInput{input.bytes(), nullptr});
}

bool has_action(const std::vector<std::string>& actions, std::string_view action) {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

// The video frames the decoders' report says they decoded ("media.frames_decoded:video <n> ..."),
// or nothing when it does not say.
std::optional<uint64_t> decoded_video_frames(const ValidationReport& decoded) {
  static constexpr std::string_view kPrefix = "media.frames_decoded:video ";
  for (const std::string& issue : decoded.issues) {
    if (!issue.starts_with(kPrefix)) continue;
    uint64_t n = 0;
    const char* first = issue.data() + kPrefix.size();
    const auto [ptr, ec] = std::from_chars(first, issue.data() + issue.size(), n);
    if (ec == std::errc{} && ptr != first) return n;
  }
  return std::nullopt;
}

[[nodiscard]] Result<RepairOutcome> reference_repair_from(const EntryInput& in, const ReferenceInput& ref,
                                                          const std::string& damaged_path,
                                                          const std::string& reference_path,
                                                          const std::string& destination, const RepairServices& services) {
  const Bytes damaged = in.bytes;
  const platform::MappedFile* damaged_map = in.map;
  const int damaged_fd = in.fd;
  const Bytes reference = ref.bytes;
  // Neither input had a page that could not be read (and was seen as zeros).
  const auto sound = [&]() -> Status {
    VL_TRY_STATUS(in.sound());
    if (ref.map && ref.map->damaged()) return fail(ErrorKind::SourceReadError, "the reference file could not be read");
    return {};
  };
  const std::string damaged_name = last_component(damaged_path);
  const FileKind damaged_kind = classify_container(damaged, damaged_name);
  const FileKind reference_kind = classify_container(reference, last_component(reference_path));

  FileKind rebuild = FileKind::Unknown;
  const ReferenceRoutine* routine = nullptr;
  std::string engine_id;
  switch (reference_kind) {
    case FileKind::Mp4:
    case FileKind::Mov:
      rebuild = FileKind::Mp4, routine = &services.mp4_reference, engine_id = "mp4-reference-rebuild";
      break;
    case FileKind::Jpeg: rebuild = FileKind::Jpeg, routine = &services.jpeg_reference, engine_id = "jpeg-reference-header"; break;
    case FileKind::Wav: rebuild = FileKind::Wav, routine = &services.wav_reference, engine_id = "wav-reference-header"; break;
    default:
      return fail(ErrorKind::NotSupported,
                  fmt::format("reference_type_unsupported: reference repair supports JPEG, MP4/MOV and WAV (reference is {})",
                              extension_of_kind(reference_kind)));
  }
  switch (damaged_kind) {
    case FileKind::Jpeg:
    case FileKind::Wav:
    case FileKind::Mp4:
    case FileKind::Mov: {
      const bool match = (damaged_kind == FileKind::Mp4 || damaged_kind == FileKind::Mov) ? rebuild == FileKind::Mp4
                                                                                          : damaged_kind == rebuild;
      if (!match) {
        return fail(ErrorKind::InvalidData,
                    fmt::format("reference_type_mismatch: the damaged file is {} but the reference is {}",
                                extension_of_kind(damaged_kind), extension_of_kind(reference_kind)));
      }
      break;
    }
    case FileKind::Txt:
    case FileKind::Unknown: break;
    default:
      return fail(ErrorKind::NotSupported,
                  fmt::format("reference_type_unsupported: reference repair supports JPEG, MP4/MOV and WAV (damaged file is {})",
                              extension_of_kind(damaged_kind)));
  }
  const bool own_kind = damaged_kind == FileKind::Jpeg || damaged_kind == FileKind::Mp4 ||
                        damaged_kind == FileKind::Mov || damaged_kind == FileKind::Wav;
  const FileKind check_kind = own_kind ? damaged_kind : reference_kind;
  const CancelFlag& cancel = in.cancel;
  RepairOutcome out;
  out.before = validate_structure(damaged, check_kind, cancel).status;
  const SplicedReferenceRoutine* spliced_routine = rebuild == FileKind::Mp4   ? &services.mp4_reference_spliced
                                                   : rebuild == FileKind::Wav ? &services.wav_reference_spliced
                                                                              : nullptr;
  const bool spliced = spliced_routine && *spliced_routine;
  if (!spliced && !*routine) return std::unexpected(no_engine_error());
  // Only a rebuild written in pieces takes a file larger than what is held whole.
  if (!spliced && damaged.size() > kMaxRepairInputBytes) return std::unexpected(too_large_error());
  Result<RepairOutput> rebuilt = RepairOutput{};
  Result<SplicedOutput> pieces = SplicedOutput{};
  if (spliced) {
    pieces = (*spliced_routine)(damaged, reference, cancel);
    if (!pieces) return std::unexpected(pieces.error());
    if (!spliced_pieces_valid(*pieces, damaged.size())) return fail(ErrorKind::Internal, "rebuilt file pieces out of range");
    // What the rebuild read of the damaged file is not needed again until it is written.
    if (damaged_map) damaged_map->release(0, damaged_map->len());
  } else {
    rebuilt = (*routine)(damaged, reference, cancel);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    // Made from a page of zeros standing in for one that could not be read: not written (the
    // caller reads the file again the ordinary way).
    VL_TRY_STATUS(sound());
  }

  VL_TRY(auto dest, safety::check_destination_directory(destination));
  const std::string cleaned = safety::clean_partial_leftovers(dest);
  // The file stem: the name without its last extension; a leading '.' starts no extension.
  std::string stem = damaged_name;
  std::optional<std::string> extension;
  if (const size_t dot = damaged_name.find_last_of('.'); dot != std::string::npos && dot > 0) {
    stem = damaged_name.substr(0, dot);
    extension = damaged_name.substr(dot + 1);
  }
  if (stem.empty()) stem = "file";
  const std::string ext = matching_extension(extension, rebuild).value_or(std::string(extension_of_kind(check_kind)));
  const std::string output_name = fmt::format("{}.repaired.{}", stem, ext);
  ValidationReport after;
  CopyDecode decode{services, check_kind, cancel};
  // Frames cut out of the damaged file with the reference's codec settings of which the
  // decoders can play none were coded with other settings: no copy is made of them.
  if (rebuild == FileKind::Mp4 && spliced && has_action(pieces->actions, "mp4.rebuilt_from_reference")) {
    decode.accept = [](const ValidationReport& decoded) -> Status {
      if (decoded_video_frames(decoded) == uint64_t{0}) {
        return fail(ErrorKind::InvalidData,
                    "mp4.reference_incompatible: none of the rebuilt video frames decodes with the reference's codec "
                    "settings (different camera or encoder settings?)");
      }
      return {};
    };
  }
  std::optional<ValidationReport> decoded;
  if (spliced) {
    out.actions = pieces->actions;
    out.output_size = spliced_size(*pieces);
    auto written = write_output_file(
        dest, output_name, [&](int fd) { return write_spliced(fd, *pieces, damaged, damaged_map, damaged_fd, cancel); },
        [&](Bytes file) -> Status {
          if (pieces->check) {
            VL_TRY(auto judged, pieces->check(file, cancel));
            out.actions.insert(out.actions.end(), judged.begin(), judged.end());
          }
          after = validate_structure(file, check_kind, cancel);
          // A page of either input that could not be read was seen as zeros: the copy cannot
          // be trusted (the caller reads the file again the ordinary way).
          return sound();
        },
        &decode, cancel, {canonical_path(damaged_path), canonical_path(reference_path)}, "refusing to overwrite an input");
    if (!written) return std::unexpected(written.error());
    out.output_path = written->path;
    decoded = std::move(written->decoded);
  } else {
    VL_TRY(auto written, write_output_file(dest, output_name, rebuilt->data, &decode, cancel,
                                           {canonical_path(damaged_path), canonical_path(reference_path)},
                                           "refusing to overwrite an input"));
    after = validate_structure(rebuilt->data, check_kind, cancel);
    out.output_path = written.path;
    decoded = std::move(written.decoded);
    out.output_size = rebuilt->data.size();
    out.actions = rebuilt->actions;
  }
  if (!cleaned.empty()) out.actions.push_back(cleaned);
  join_decode_report(decoded, after, check_kind);
  out.engine_id = engine_id;
  // The degradation notes of a rebuild (audio left out, frames dropped) are losses too.
  out.outcome = judge_repaired(after, out.actions);
  out.outputs.push_back(RepairOutputFile{*out.output_path, "repaired", check_kind, out.output_size, after, {}});
  out.after = std::move(after);
  return out;
}

}  // namespace

Result<RepairOutcome> reference_repair(const std::string& damaged_path, const std::string& reference_path,
                                       const std::string& destination, const RepairServices& services) {
  const CancelFlag cancel = current_task_cancel();
  VL_TRY(const auto slot, acquire_repair_slot(cancel));
  // The reference rebuilds write their copy in pieces: the damaged file may be as large as a
  // streamed one.
  return with_repair_input<RepairOutcome>(
      damaged_path, cancel, [](Bytes) { return true; },
      [&](const EntryInput& in) {
        return with_reference_input(reference_path, [&](const ReferenceInput& ref) {
          return reference_repair_from(in, ref, damaged_path, reference_path, destination, services);
        });
      });
}

}  // namespace vl::repair
