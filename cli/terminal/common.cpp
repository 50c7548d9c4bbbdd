// Helpers shared by the subcommands: opening a source, candidate and summary lines.
#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "domain/json/records_json.h"
#include "domain/json/writer.h"
#include "repair/input.h"
#include "storage/source.h"
#include "terminal/command.h"

namespace vl::terminal {

Result<std::unique_ptr<BlockSource>> open_source_as_app(const std::string& path) {
  return storage::open_source(path);
}

namespace {

// Candidates' lines are written into one block, not copied line by line into the stream's
// buffer, and a full block is written out on a thread of its own while the next one fills:
// a listing prints a record of several hundred bytes for every file of the volume. Two
// blocks are held (the one written and the one filled), whatever the volume's size: a
// quarter of a MiB each writes as fast as larger ones.
constexpr size_t kCandidateBlock = size_t{1} << 18;

// Writes the texts in their order to standard output, gathered into as few writes as the
// output takes; false when the output is closed or full (the lines are then lost, as the
// stream's would be).
bool write_all_out(std::span<const std::string_view> texts) {
  constexpr size_t kMostParts = 64;
  std::array<iovec, kMostParts> vec{};
  size_t first = 0;    // the first text not yet wholly written
  size_t skipped = 0;  // bytes of it written already
  while (first < texts.size()) {
    size_t count = 0;
    for (size_t k = first; k < texts.size() && count < kMostParts; ++k, ++count) {
      const std::string_view text = k == first ? texts[k].substr(skipped) : texts[k];
      vec[count] = iovec{const_cast<char*>(text.data()), text.size()};
    }
    const ssize_t n = ::writev(STDOUT_FILENO, vec.data(), static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    auto left = static_cast<size_t>(n);
    if (left == 0 && texts[first].size() > skipped) return false;
    while (first < texts.size() && left >= texts[first].size() - skipped) {
      left -= texts[first].size() - skipped;
      skipped = 0;
      ++first;
    }
    skipped += left;
  }
  return true;
}

// Writes all of text to standard output; false as above.
bool write_all_out(std::string_view text) { return text.empty() || write_all_out(std::span(&text, 1)); }

class BlockOutput {
 public:
  // Both buffers that take turns hold a whole block from the start.
  explicit BlockOutput(size_t capacity) : block_(reserved(capacity)), thread_([this] { write_blocks(); }) {}
  BlockOutput(const BlockOutput&) = delete;
  BlockOutput& operator=(const BlockOutput&) = delete;
  ~BlockOutput() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Takes the block's text to write and gives back the buffer of the one written before.
  void submit(json::Writer& block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    block.swap_text(block_);
    busy_ = true;
    lock.unlock();
    changed_.notify_all();
  }

  // Returns once every block submitted is out.
  void drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
  }

 private:
  void write_blocks() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return busy_ || stop_; });
      if (!busy_) return;
      lock.unlock();
      (void)write_all_out(block_);
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  static std::string reserved(size_t capacity) {
    std::string text;
    text.reserve(capacity);
    return text;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string block_;  // the block being written while busy_
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the members it uses exist
};

// A block is written out once it passes kCandidateBlock: room for that and one more record.
constexpr size_t kCandidateBlockRoom = kCandidateBlock + (size_t{1} << 16);

struct CandidateLines {
  CandidateLines() : output(kCandidateBlockRoom) { lines.reserve(kCandidateBlockRoom); }
  json::Writer lines;
  BlockOutput output;
};

bool candidate_lines_made = false;

CandidateLines& candidate_lines() {
  static CandidateLines lines;
  candidate_lines_made = true;
  return lines;
}

// A short listing's lines, formatted and written in pieces of this size on the calling
// thread: the blocks and the writing thread of a long one would hold more than it prints.
constexpr size_t kShortListingPiece = size_t{1} << 16;
// Room past a piece for the line that takes it over: the buffer is made once at that size,
// where growing it line by line would double it past the piece.
constexpr size_t kShortListingRoom = size_t{1} << 13;

// The lines of entries [from, to) of the list, appended to out; `one` is read into in turn.
void format_entries(const CandidateList& list, size_t from, size_t to, json::Writer& out, RecoveryCandidate& one) {
  for (size_t i = from; i < to; ++i) {
    list.read(i, one);
    json::write_recovery_candidate(out, one);
    out.line_feed();
  }
}

}  // namespace

void print_candidate(const RecoveryCandidate& candidate) {
  CandidateLines& c = candidate_lines();
  json::write_recovery_candidate(c.lines, candidate);
  c.lines.line_feed();
  if (c.lines.text().size() >= kCandidateBlock) {
    std::fflush(stdout);  // lines printed before go first
    c.output.submit(c.lines);
  }
}

void print_candidates(const CandidateList& list) {
  // Slices of the list are formatted on a few threads at once, a window of them ahead of the
  // one being written, and go out in the list's order while the next ones are formatted.
  // Writing is what a long listing waits for: four formatters keep ahead of it, and more only
  // take the cores and the lock the writer needs (a listing of 200,000 files took half as
  // long again with eight). The window's slots hold what the listing holds beyond the
  // results: 256 lines of about a KiB each, 8 slots.
  constexpr size_t kSlice = 256;
  // A listing of up to this many lines is formatted on this thread, in a few milliseconds:
  // the formatters' threads and slots would hold more memory than the listing itself.
  constexpr size_t kFormattedAlone = 16 * kSlice;
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  if (list.size() <= kFormattedAlone) {
    flush_candidate_lines();  // lines printed before go first
    std::fflush(stdout);
    json::Writer out;
    out.reserve(kShortListingPiece + kShortListingRoom);
    RecoveryCandidate one;
    for (size_t i = 0; i < list.size(); ++i) {
      format_entries(list, i, i + 1, out, one);
      if (out.text().size() >= kShortListingPiece || i + 1 == list.size()) {
        if (!write_all_out(out.text())) return;
        out.clear();
      }
    }
    return;
  }
  if (workers == 1) {
    RecoveryCandidate one;
    for (size_t i = 0; i < list.size(); ++i) {
      list.read(i, one);
      print_candidate(one);
    }
    return;
  }
  flush_candidate_lines();  // lines printed before go first
  const size_t slices = (list.size() + kSlice - 1) / kSlice;
  const size_t window = 2 * workers;  // slice i is formatted into slot i % window
  struct Slot {
    json::Writer text;
    bool ready = false;
  };
  // Each slot's room is made once, at a slice of lines of a KiB: grown line by line instead, a
  // slot doubles past its slice and leaves the smaller buffers behind in its formatters' heaps.
  constexpr size_t kSliceRoom = kSlice * 1024;
  std::vector<Slot> slots(window);
  for (Slot& slot : slots) slot.text.reserve(kSliceRoom);
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;     // the next slice a worker takes
  size_t written = 0;  // slices written out, in order
  bool failed = false;  // the output refused a write: the rest is not formatted
  auto format_slices = [&] {
    RecoveryCandidate one;  // each entry is read into it in turn, reusing its room
    std::unique_lock lock(mutex);
    for (;;) {
      // A slot is taken again only once the slice formatted into it before is out.
      changed.wait(lock, [&] { return failed || next == slices || next < written + window; });
      if (failed || next == slices) return;
      const size_t slice = next++;
      lock.unlock();
      json::Writer& out = slots[slice % window].text;
      out.clear();
      format_entries(list, slice * kSlice, std::min(list.size(), (slice + 1) * kSlice), out, one);
      lock.lock();
      slots[slice % window].ready = true;
      changed.notify_all();
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (size_t w = 0; w < workers; ++w) threads.emplace_back(format_slices);
    // Every slice formatted by the time the one due is ready goes out with it in one write:
    // the file system takes a few large writes faster than many of a slice each (64 MB went
    // to an ext4 file in 21 ms in writes of 160 KiB, 17-18 ms in writes of 1 MiB and more).
    std::vector<std::string_view> parts;
    parts.reserve(window);
    while (written < slices) {
      parts.clear();
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return slots[written % window].ready; });
        for (size_t slice = written; slice < slices && slots[slice % window].ready && parts.size() < window; ++slice) {
          parts.emplace_back(slots[slice % window].text.text());
        }
      }
      const bool ok = write_all_out(parts);
      std::lock_guard lock(mutex);
      for (size_t k = 0; k < parts.size(); ++k) slots[(written + k) % window].ready = false;
      written += parts.size();
      if (!ok) failed = true;
      changed.notify_all();
      if (failed) break;
    }
  }
}

void flush_candidate_lines() {
  if (!candidate_lines_made) return;  // none printed: nothing to make to say so
  CandidateLines& c = candidate_lines();
  if (!c.lines.text().empty()) {
    std::fflush(stdout);
    c.output.submit(c.lines);
  }
  c.output.drain();
}

void print_summary_line(const ScanSummary& summary, double seconds) {
  json::Writer w;
  w.begin_object();
  w.key("summary");
  json::write_scan_summary(w, summary);
  w.key("seconds");
  w.number(seconds);
  w.end_object();
  print_line(w.text());
}

int for_each_file(const Args& args, std::string_view usage,
                  const std::function<void(json::Writer&, const std::string& path, const std::vector<uint8_t>&)>& fields) {
  if (args.empty()) return usage_error(usage);
  Stopwatch watch;
  for (const std::string& path : args) {
    json::Writer w;
    w.begin_object();
    w.key("file");
    w.string(path);
    auto bytes = repair::read_repair_input(path);
    if (!bytes) {
      w.key("error");
      w.string(format_domain_error(bytes.error()));
    } else {
      fields(w, path, *bytes);
    }
    w.end_object();
    print_line(w.take());
  }
  print_line(fmt::format("{{\"seconds\":{:.3f}}}", watch.seconds()));
  return 0;
}

std::optional<ScanMode> parse_scan_mode(std::string_view text) {
  if (text == "recommended") return ScanMode::Recommended;
  if (text == "metadata_first") return ScanMode::MetadataFirst;
  if (text == "deep_signature") return ScanMode::DeepSignature;
  return std::nullopt;
}

}  // namespace vl::terminal
