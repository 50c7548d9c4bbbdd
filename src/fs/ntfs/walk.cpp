#include "fs/ntfs/walk.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "domain/bytes.h"
#include "domain/candidate_helpers.h"
#include "domain/kind_lookup.h"
#include "domain/live_extents.h"
#include "fs/driver.h"
#include "fs/ntfs/bytes.h"
#include "fs/ntfs/codes.h"
#include "fs/ntfs/compressed.h"
#include "fs/ntfs/index.h"
#include "storage/cached.h"

namespace vl::fs::ntfs {

namespace {

constexpr size_t kCancelPollRecords = 32;
// How many more times a record that read well in the record pass is read when a read of it
// fails again at its emission (an unstable device).
constexpr int kRecordRereads = 2;

// An entry of the candidate order with this bit set is an index into the built candidates;
// without it, the number of a FILE record whose candidate is built again when it is emitted.
constexpr uint64_t kBuiltEntry = uint64_t{1} << 63;

struct WalkState {
  WalkState(const BlockSource& src, uint64_t offset, const ScanOptions& opts, const CancelFlag& flag,
            const NtfsVolume& vol, ScanSummary& sum)
      : source(src), poff(offset), options(opts), cancel(flag), volume(vol), summary(sum),
        max_candidates(opts.max_candidates) {}

  const BlockSource& source;
  uint64_t poff;
  const ScanOptions& options;
  const CancelFlag& cancel;
  const NtfsVolume& volume;
  ScanSummary& summary;
  std::optional<uint64_t> max_candidates;

  ClusterBitmap bitmap;
  DirectoryMap directories;
  std::vector<uint64_t> directory_list;
  FlatU64Set known_names;
  bool names_limit_reached = false;
  FlatU64Set slack_emitted;
  // The candidates in the order they are emitted. A record read with its whole batch is kept
  // as its number only and read again when its turn comes, so that what the walk holds does
  // not grow with the files' names, reasons and resident data; candidates made from records
  // read alone (their batch failed, and the device is not read there again) and those of the
  // slack pass are kept whole in built.
  std::vector<uint64_t> order;
  std::deque<PendingCandidate> built;  // grows without moving what it holds
  // For each entry of order, what the record pass saw of the file: its kind (low 7 bits) and
  // whether its record was in use (kSeenInUse). A candidate whose record cannot be read again
  // is still emitted from this, so that an unstable device does not make a file vanish.
  std::vector<uint8_t> first_seen;
  // Whether every record number in order is known to yield a candidate. Until the maximum
  // comes into reach, a qualifying record counts as one; then the records are checked.
  bool order_exact = false;
  std::optional<uint64_t> usn_record;
  std::optional<UsnMap> usn_map;

  uint64_t records_processed = 0;
  uint32_t consecutive_failures = 0;
  uint64_t bad_fixups = 0;
  uint64_t baad_records = 0;
  uint64_t corrupt_records = 0;
  uint64_t refused_reads = 0;

  void add_built(PendingCandidate pc) {
    order.push_back(kBuiltEntry | built.size());
    first_seen.push_back(0);
    built.push_back(std::move(pc));
  }
  void add_record(uint64_t number, uint8_t seen) {
    order.push_back(number);
    first_seen.push_back(seen);
  }
  bool candidates_full();
};

// Reads FILE records in increasing order a batch at a time (the batch that starts at the
// record asked for), or alone where the batch cannot be read.
class RecordReader {
 public:
  explicit RecordReader(const WalkState& st)
      : st_(st), rs_(st.volume.boot.mft_record_size), batch_(std::max<uint64_t>(1, kMftBatchBytes / rs_)) {}

  // The record's bytes as read (not fixed up), or an empty span when it cannot be read. The
  // records of a batch that fails are read alone, each up to 1 + kRecordRereads times.
  std::span<uint8_t> get(uint64_t number) {
    if (number >= st_.volume.record_count) return {};
    if (number < first_ || number >= first_ + count_) {
      first_ = number;
      count_ = std::min(batch_, st_.volume.record_count - number);
      buffer_.resize(static_cast<size_t>(count_ * rs_));
      const bool in_failed_batch = number >= failed_from_ && number < failed_end_;
      if (in_failed_batch || !read_stream_range(st_.volume.mft_map, st_.source, first_ * rs_, buffer_)) {
        if (!in_failed_batch) {
          failed_from_ = first_;
          failed_end_ = first_ + count_;
        }
        count_ = 1;
        buffer_.resize(static_cast<size_t>(rs_));
        bool read = false;
        for (int attempt = 0; attempt <= kRecordRereads && !read; ++attempt) {
          read = read_stream_range(st_.volume.mft_map, st_.source, first_ * rs_, buffer_).has_value();
        }
        if (!read) {
          count_ = 0;
          return {};
        }
      }
    }
    return std::span(buffer_).subspan(static_cast<size_t>((number - first_) * rs_), static_cast<size_t>(rs_));
  }

 private:
  const WalkState& st_;
  uint64_t rs_;
  uint64_t batch_;
  uint64_t first_ = 0;
  uint64_t count_ = 0;
  uint64_t failed_from_ = 0;
  uint64_t failed_end_ = 0;  // the last batch that could not be read: [failed_from_, failed_end_)
  std::vector<uint8_t> buffer_;
};

constexpr uint8_t kSeenInUse = 0x80;

uint8_t seen_in_record_pass(const ParsedFileRecord& rec) {
  const FileNameAttr* fn = choose_file_name(rec.file_names);
  const FileKind kind = fn != nullptr ? kind_from_extension(fn->name) : FileKind::Unknown;
  static_assert(kFileKindCount <= kSeenInUse);
  return static_cast<uint8_t>(static_cast<uint8_t>(kind) | (rec.in_use() ? kSeenInUse : 0));
}

FileKind seen_kind(uint8_t seen) { return static_cast<FileKind>(seen & ~kSeenInUse); }

// A record the record pass took as a candidate, read again at its emission.
struct Reread {
  std::optional<PendingCandidate> candidate;
  // The record could not be read again, or no longer reads as the record pass saw it (a
  // FILE record, fixed up, parsed, qualifying): what the device gave is not the record.
  bool unreadable = false;
  bool read_failed = false;
};

Reread reread_candidate(const WalkState& st, std::span<uint8_t> bytes, uint64_t number) {
  if (bytes.empty()) return Reread{std::nullopt, true, true};
  if (std::memcmp(bytes.data(), "FILE", 4) != 0 || !apply_fixup(bytes)) return Reread{std::nullopt, true, false};
  auto parsed = parse_file_record(bytes, st.volume.boot.total_clusters());
  if (!parsed || !qualifies_for_candidate(*parsed, number, st.options)) return Reread{std::nullopt, true, false};
  return Reread{make_record_candidate(std::move(*parsed), number, st.volume, st.options, st.bitmap), false, false};
}

// The candidate of a record that read well in the record pass and cannot be read again: the
// file stays in the listing with what the record pass saw of it, and says why it has no more.
PendingCandidate unread_candidate(const WalkState& st, uint64_t number, uint8_t seen) {
  const bool in_use = (seen & kSeenInUse) != 0;
  PendingCandidate pc;
  RecoveryCandidate& c = pc.candidate;
  c = new_ntfs_candidate("ntfs:" + std::to_string(st.poff) + ":" + std::to_string(number),
                         seen_kind(seen));
  c.source_target_id = st.source.description();
  c.is_deleted = !in_use;
  c.partition_offset = st.poff;
  c.confidence = Confidence::Low;
  if (in_use) c.confidence_reasons.emplace_back(codes::kFileInUse);
  add_candidate_warning(c, codes::kMftRecordUnreadable);
  return pc;
}

bool WalkState::candidates_full() {
  if (!max_candidates || order.size() < *max_candidates) return false;
  if (!order_exact) {
    // Only now does it matter which of the qualifying records make no candidate.
    // A record that cannot be read again stays: it is emitted from what the pass saw.
    RecordReader reader(*this);
    size_t kept = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      const uint64_t entry = order[i];
      if ((entry & kBuiltEntry) == 0) {
        const Reread again = reread_candidate(*this, reader.get(entry), entry);
        if (!again.candidate && !(again.unreadable && options.selects(seen_kind(first_seen[i])))) continue;
      }
      order[kept] = entry;
      first_seen[kept] = first_seen[i];
      ++kept;
    }
    order.resize(kept);
    first_seen.resize(kept);
    order_exact = true;
  }
  return order.size() >= *max_candidates;
}

void add_warning(ScanSummary& s, std::string_view w) { push_warning_unique(s.warnings, w); }

// Notes where an existing file's data starts: the first allocated cluster of its unnamed
// $DATA stream (resident data and streams held in extension records have none here).
void note_live_extent(const WalkState& st, const ParsedFileRecord& rec) {
  for (const AttributeValue& data : rec.data_attributes) {
    if (data.content != AttributeContent::NonResident || data.starting_vcn != 0) continue;
    for (const DataRun& run : data.runs) {
      if (!run.lcn) continue;
      uint64_t at = 0;
      if (mul_ok(*run.lcn, uint64_t{st.volume.boot.cluster_size}, at) && add_ok(at, st.poff, at)) {
        st.options.live_extents->add(at);
      }
      return;
    }
    return;
  }
}

enum class PassEnd { Complete, Cancelled, Early };

// One record of the batch, already read: count, fix up, parse and collect. read_alone: the
// record was read by itself because its batch could not be.
// Returns false when the record pass must end (maximum candidates).
bool handle_record(WalkState& st, std::span<uint8_t> bytes, uint64_t number, bool read_alone) {
  if (std::memcmp(bytes.data(), "BAAD", 4) == 0) {
    ++st.baad_records;
    return true;
  }
  if (std::memcmp(bytes.data(), "FILE", 4) != 0) return true;
  if (!apply_fixup(bytes)) {
    ++st.bad_fixups;
    return true;
  }
  // Records that cannot become candidates only give names and directories.
  const uint16_t flags = le16(&bytes[0x16]);
  const bool may_be_candidate = ref_record(le64(&bytes[0x20])) == 0 && (flags & kRecordDirectory) == 0 &&
                                number >= kFirstUserRecord && ((flags & kRecordInUse) == 0 || st.options.include_live);
  // A candidate is built here only when it is kept whole or must be known to exist; else its
  // record is parsed again when the candidate is emitted (the parse fails or succeeds alike
  // for both details: only the attributes taken differ).
  const bool build_now = may_be_candidate && (read_alone || st.order_exact);
  const bool live_file = st.options.live_extents != nullptr && (flags & kRecordInUse) != 0 &&
                         (flags & kRecordDirectory) == 0 && ref_record(le64(&bytes[0x20])) == 0 &&
                         number >= kFirstUserRecord;
  const RecordDetail detail = build_now   ? RecordDetail::Full
                              : live_file ? RecordDetail::NamesAndData
                                          : RecordDetail::NamesOnly;
  auto parsed = parse_file_record(bytes, st.volume.boot.total_clusters(), detail);
  if (!parsed) {
    ++st.corrupt_records;
    return true;
  }
  ParsedFileRecord& rec = *parsed;
  for (const auto& fn : rec.file_names) {
    if (st.names_limit_reached) break;
    if (st.known_names.size() >= kMaxKnownNames) {
      st.names_limit_reached = true;
      break;
    }
    st.known_names.insert(name_key(fn.parent_reference, fn.name));
  }
  if (!rec.is_base()) return true;
  if (live_file) note_live_extent(st, rec);
  if (rec.is_directory()) {
    if (const FileNameAttr* fn = choose_file_name(rec.file_names)) {
      st.directories[number] = DirectoryEntry{fn->name, fn->parent_reference, rec.sequence_number, rec.in_use()};
    }
    if (st.directory_list.size() < kMaxDirectoryList) st.directory_list.push_back(number);
    return true;
  }
  if (rec.in_use() && !st.usn_record) {
    for (const auto& fn : rec.file_names) {
      if (fn.name == "$UsnJrnl" && ref_record(fn.parent_reference) == kExtendRecord) {
        st.usn_record = number;
        break;
      }
    }
  }
  if (!qualifies_for_candidate(rec, number, st.options)) return true;
  if (st.candidates_full()) {
    add_warning(st.summary, codes::kMaxCandidatesReached);
    return false;
  }
  if (!read_alone && !st.order_exact) {
    st.add_record(number, seen_in_record_pass(rec));
    return true;
  }
  if (!build_now) {
    // The maximum came into reach with this very record: it needs its attributes after all.
    auto full = parse_file_record(bytes, st.volume.boot.total_clusters());
    if (!full) return true;
    rec = std::move(*full);
  }
  const uint8_t seen = read_alone ? 0 : seen_in_record_pass(rec);
  if (auto pc = make_record_candidate(std::move(rec), number, st.volume, st.options, st.bitmap)) {
    if (read_alone) st.add_built(std::move(*pc));
    else st.add_record(number, seen);
  }
  return true;
}

void report(ProgressSink& progress, const WalkState& st, uint64_t bytes_done, uint64_t items) {
  JobProgress p;
  p.phase = JobPhase::Metadata;
  p.engine_id = kNtfsEngineId;
  p.bytes_done = bytes_done;
  p.bytes_total = sat_mul(st.volume.record_count, st.volume.boot.mft_record_size);
  p.items_found = items;
  p.read_errors = st.summary.read_errors;
  progress.report(p);
}

// How many records from first lie wholly in one piece of the $MFT stream that is sparse (they
// read as zeros and are passed over) or that lies past the end of the source (every read of
// them is refused). The record pass counts such records in one step, so that an $MFT whose
// runs claim billions of records there costs no time. beyond tells which of the two it is.
uint64_t skippable_records(const WalkState& st, uint64_t first, bool& beyond) {
  const uint64_t rs = st.volume.boot.mft_record_size;
  const uint64_t pos = first * rs;  // first < record_count, which counts bytes the map covers
  const StreamMapEntry* e = st.volume.mft_map.find(pos);
  if (e == nullptr) return 0;
  const uint64_t within = pos - e->stream_offset;
  const uint64_t whole = std::min((e->length - within) / rs, st.volume.record_count - first);
  if (e->sparse) {
    beyond = false;
    return whole;
  }
  uint64_t src = 0, src_end = 0;
  if (add_ok(e->source_offset, within, src) && add_ok(src, rs, src_end) &&
      src_end <= st.source.len()) {
    return 0;
  }
  beyond = true;
  return whole;
}

PassEnd record_pass(WalkState& st, ProgressSink& progress) {
  const uint64_t rs = st.volume.boot.mft_record_size;
  const uint64_t batch_records = std::max<uint64_t>(1, kMftBatchBytes / rs);
  std::vector<uint8_t> buffer;
  std::vector<bool> read_ok;
  for (uint64_t first = 0; first < st.volume.record_count;) {
    if (st.cancel.is_cancelled()) return PassEnd::Cancelled;
    bool beyond = false;
    if (const uint64_t n = skippable_records(st, first, beyond); n >= batch_records) {
      // What reading them batch by batch would leave: zeros reset the failure count,
      // refused reads leave it as it is.
      if (beyond) st.refused_reads += n;
      else st.consecutive_failures = 0;
      st.records_processed += n;
      first += n;
      report(progress, st, sat_mul(st.records_processed, rs), st.order.size());
      continue;
    }
    const uint64_t count = std::min(batch_records, st.volume.record_count - first);
    buffer.resize(static_cast<size_t>(count * rs));
    read_ok.assign(static_cast<size_t>(count), true);
    const bool batch_read = read_stream_range(st.volume.mft_map, st.source, first * rs, buffer).has_value();
    if (batch_read) {
      st.consecutive_failures = 0;
    } else {
      for (uint64_t i = 0; i < count; ++i) {
        auto one = std::span(buffer).subspan(static_cast<size_t>(i * rs), static_cast<size_t>(rs));
        auto r = read_stream_range(st.volume.mft_map, st.source, (first + i) * rs, one);
        if (r) {
          st.consecutive_failures = 0;
          continue;
        }
        read_ok[static_cast<size_t>(i)] = false;
        if (r.error().kind == ErrorKind::InvalidData) {
          ++st.refused_reads;
          continue;
        }
        ++st.summary.read_errors;
        if (count_consecutive_failure(st.consecutive_failures, st.options.max_consecutive_read_errors)) {
          st.summary.unstable_device = true;
          add_warning(st.summary, codes::kTooManyConsecutiveReadErrors);
          st.records_processed += i + 1;
          return PassEnd::Early;
        }
      }
    }
    for (uint64_t i = 0; i < count; ++i) {
      if (i % kCancelPollRecords == 0 && st.cancel.is_cancelled()) {
        st.records_processed += i;
        return PassEnd::Cancelled;
      }
      if (!read_ok[static_cast<size_t>(i)]) continue;
      auto one = std::span(buffer).subspan(static_cast<size_t>(i * rs), static_cast<size_t>(rs));
      if (!handle_record(st, one, first + i, !batch_read)) {
        st.records_processed += i + 1;
        return PassEnd::Early;
      }
    }
    st.records_processed += count;
    report(progress, st, sat_mul(st.records_processed, rs), st.order.size());
    first += count;
  }
  return PassEnd::Complete;
}

std::string usn_delete_reason(int64_t t) { return std::string(codes::kUsnDeletedAtPrefix) + std::to_string(t); }

// Returns false when the pass stopped for the cancel flag.
bool slack_pass(WalkState& st) {
  const NtfsVolume& vol = st.volume;
  const uint64_t S = vol.boot.index_record_size;
  uint64_t index_bytes = 0;
  std::vector<uint8_t> block(static_cast<size_t>(S));
  for (uint64_t dir : st.directory_list) {
    if (st.cancel.is_cancelled()) return false;
    auto rec = read_record(vol, dir);
    if (!rec) continue;
    MergedAttributes merged = resolve_attribute_list(vol, dir, *rec);
    DataStream ds = summarize_data_attributes(named_attribute_values(merged.named_attributes, kAttrIndexAllocation, "$I30"));
    if (ds.kind != DataStreamKind::NonResident) continue;
    ExtentList ex = runs_to_extents(st.poff, vol.boot.cluster_size, ds.runs, ds.data_size, ds.valid_size);
    StreamMap map = build_stream_map(ex.extents);
    const uint64_t readable = std::min({ds.data_size, map.total, kMaxIndexBytesPerDirectory});
    for (uint64_t off = 0; off + S <= readable; off += S) {
      if (st.cancel.is_cancelled()) return false;
      if (index_bytes > kMaxIndexBytesPerScan) {
        add_warning(st.summary, codes::kIndexScanLimitReached);
        return true;
      }
      std::optional<uint64_t> position;
      if (const StreamMapEntry* e = map.find(off); e != nullptr && !e->sparse) {
        position = e->source_offset + (off - e->stream_offset);
      }
      index_bytes += S;
      if (!read_stream_range(map, st.source, off, block)) continue;
      auto entries = read_i30_index(block, dir, vol.record_count);
      if (!entries) continue;
      for (const I30Entry& entry : *entries) {
        if (entry.is_directory) continue;
        const uint64_t key = name_key(dir, entry.name);
        if (st.known_names.contains(key) || st.slack_emitted.contains(key)) continue;
        std::string_view second = codes::kFileReferenceOverwritten;
        if (entry.has_reference) {
          auto target = read_record(vol, ref_record(entry.file_reference));
          if (!target) continue;
          if (target->in_use() && target->sequence_number == ref_sequence(entry.file_reference)) continue;
          second = codes::kMftRecordReused;
        }
        const FileKind kind = kind_from_extension(entry.name);
        if (!st.options.selects(kind)) continue;
        if (st.candidates_full()) {
          add_warning(st.summary, codes::kMaxCandidatesReached);
          return true;
        }
        st.slack_emitted.insert(key);
        const uint64_t key_pos = position ? sat_add(*position, entry.offset) : 0;
        RecoveryCandidate c = new_ntfs_candidate(
            "ntfs:" + std::to_string(st.poff) + ":i30:" + std::to_string(dir) + ":" + std::to_string(key_pos), kind);
        c.source_target_id = st.source.description();
        c.original_name = entry.name;
        c.is_deleted = true;
        c.partition_offset = st.poff;
        c.created = entry.created;
        c.modified = entry.modified;
        if (entry.data_size != 0) c.size_estimate = entry.data_size;
        c.confidence = Confidence::Low;
        c.integrity_status = IntegrityStatus::Unknown;
        add_candidate_reason(c, codes::kIndexSlackNameOnly);
        c.confidence_reasons.emplace_back(codes::kFoundInI30Slack);
        c.confidence_reasons.emplace_back(second);
        if (!entry.in_slack) c.confidence_reasons.emplace_back(codes::kStaleIndexBlock);
        if (st.usn_map && entry.has_reference) {
          auto it = st.usn_map->find(entry.file_reference);
          if (it != st.usn_map->end() && it->second.delete_time) {
            c.confidence_reasons.emplace_back(codes::kUsnDeleteEvent);
            c.confidence_reasons.push_back(usn_delete_reason(*it->second.delete_time));
          }
        }
        PendingCandidate pc;
        pc.candidate = std::move(c);
        pc.has_parent = true;
        pc.parent_reference = entry.parent_reference;
        pc.from_mft = false;
        pc.name = entry.name;
        st.add_built(std::move(pc));
      }
    }
  }
  return true;
}

}  // namespace

std::pair<uint64_t, uint64_t> journal_read_range(uint64_t L) {
  const uint64_t start = L <= kMaxJournalBytes ? 0 : ((L - kMaxJournalBytes) & ~uint64_t{4095});
  return {start, std::min(L - start, kMaxJournalBytes)};
}

std::optional<UsnMap> read_journal_map(const NtfsVolume& volume, uint64_t usn_record) {
  auto rec = read_record(volume, usn_record);
  if (!rec) return std::nullopt;
  MergedAttributes merged = resolve_attribute_list(volume, usn_record, *rec);
  DataStream ds = summarize_data_attributes(named_attribute_values(merged.named_attributes, kAttrData, "$J"));
  std::vector<uint8_t> bytes;
  if (ds.kind == DataStreamKind::Resident) {
    bytes = std::move(ds.bytes);
  } else if (ds.kind == DataStreamKind::NonResident && (ds.flags & (kAttrFlagCompressed | kAttrFlagEncrypted)) == 0) {
    ExtentList ex = runs_to_extents(volume.partition_offset, volume.boot.cluster_size, ds.runs, ds.data_size,
                                    ds.valid_size);
    StreamMap map = build_stream_map(ex.extents);
    const auto [start, length] = journal_read_range(std::min(map.total, ds.data_size));
    bytes.resize(static_cast<size_t>(length));
    if (length > 0 && !read_stream_range(map, *volume.source, start, bytes)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return build_usn_map(read_usn_journal(bytes, kMaxUsnRecords));
}

void apply_usn_facts(PendingCandidate& pc, const UsnMap& map) {
  if (!pc.from_mft || !pc.candidate.is_deleted) return;
  const uint64_t rn = ref_record(pc.record_number);
  const uint64_t prev = (static_cast<uint64_t>(static_cast<uint16_t>(pc.sequence_number - 1)) << 48) | rn;
  auto it = map.find(prev);
  if (it == map.end()) it = map.find((static_cast<uint64_t>(pc.sequence_number) << 48) | rn);
  if (it == map.end()) return;
  const UsnEntry& e = it->second;
  RecoveryCandidate& c = pc.candidate;
  if (!pc.name) {
    if (!e.name.empty()) {
      pc.name = e.name;
      c.original_name = e.name;
      pc.parent_reference = e.parent_reference;
      pc.has_parent = true;
      if (c.detected_type == FileKind::Unknown) c.detected_type = kind_from_extension(e.name);
      c.confidence_reasons.emplace_back(codes::kNameFromUsnJournal);
    }
  } else if (*pc.name != e.name) {
    return;
  }
  if (e.delete_time) {
    c.confidence_reasons.emplace_back(codes::kUsnDeleteEvent);
    c.confidence_reasons.push_back(usn_delete_reason(*e.delete_time));
  }
}

ScanSummary walk_mft(const BlockSource& given, uint64_t partition_offset, const ScanOptions& options,
                     ProgressSink& progress, const CancelFlag& cancel, const NtfsVolume& opened, ScanSummary summary,
                     std::chrono::steady_clock::time_point start, const CandidateSink& sink) {
  // The walk reads around the source's block cache: the $MFT goes by in batches, read once in
  // the record pass and once more at their emission, and the rest are scattered records and
  // index blocks, each read once. Through the cache, each of those reads took a whole block,
  // and the cache filled to its bound (16 MiB) on any volume with a few thousand files.
  const storage::UncachedView source(given);
  NtfsVolume volume = opened;
  volume.source = &source;
  WalkState st(source, partition_offset, options, cancel, volume, summary);
  for (const auto& w : volume.warnings) add_warning(summary, w);
  st.bitmap = load_cluster_bitmap(volume);
  if (st.bitmap.kind == BitmapKind::Unavailable) add_warning(summary, codes::kBitmapUnavailable);

  // Room for the names of the records the source can hold, not of what the $MFT claims.
  const uint64_t readable_records = source.len() / volume.boot.mft_record_size;
  st.known_names.reserve(static_cast<size_t>(std::min({volume.record_count, readable_records, uint64_t{kMaxKnownNames}})));
  const PassEnd end = record_pass(st, progress);
  if (end == PassEnd::Cancelled) summary.cancelled = true;

  if (!summary.cancelled && st.usn_record) {
    st.usn_map = read_journal_map(volume, *st.usn_record);
    if (!st.usn_map) add_warning(summary, codes::kUsnJournalUnreadable);
  }
  if (!summary.cancelled && end == PassEnd::Complete) {
    if (st.names_limit_reached) {
      add_warning(summary, codes::kI30SlackSkippedNameLimit);
    } else if (!slack_pass(st)) {
      summary.cancelled = true;
    }
  }

  uint64_t budget = 0;
  RecordReader reader(st);
  for (size_t i = 0; i < st.order.size(); ++i) {
    const uint64_t entry = st.order[i];
    if (cancel.is_cancelled()) {
      summary.cancelled = true;
      break;
    }
    std::optional<PendingCandidate> again;
    if ((entry & kBuiltEntry) == 0) {
      Reread r = reread_candidate(st, reader.get(entry), entry);
      if (r.read_failed) ++summary.read_errors;
      if (r.candidate) again = std::move(r.candidate);
      else if (r.unreadable && options.selects(seen_kind(st.first_seen[i]))) again = unread_candidate(st, entry, st.first_seen[i]);
      else continue;
    }
    PendingCandidate& pc = again ? *again : st.built[static_cast<size_t>(entry & ~kBuiltEntry)];
    if (st.usn_map) apply_usn_facts(pc, *st.usn_map);
    if (pc.name && pc.has_parent) {
      NtfsPath path = build_ntfs_path(st.directories, *pc.name, pc.parent_reference);
      pc.candidate.original_path = std::move(path.path);
      if (!path.reached_root) add_candidate_reason(pc.candidate, codes::kParentUnknown);
    }
    decompress_pending(pc, volume, budget);
    ++summary.candidates_found;
    sink(std::move(pc.candidate));
    if (!again) pc = PendingCandidate{};
  }
  st.order.clear();
  st.first_seen.clear();
  st.built.clear();

  if (st.bad_fixups > 0) add_warning(summary, std::string(codes::kBadFixupRecordsPrefix) + std::to_string(st.bad_fixups));
  if (st.baad_records > 0) add_warning(summary, std::string(codes::kBaadRecordsPrefix) + std::to_string(st.baad_records));
  if (st.corrupt_records > 0) add_warning(summary, std::string(codes::kCorruptRecordsPrefix) + std::to_string(st.corrupt_records));
  if (st.refused_reads > 0) add_warning(summary, codes::kVolumeTruncated);
  summary.bytes_scanned = sat_mul(st.records_processed, volume.boot.mft_record_size);
  summary.elapsed_ms = elapsed_ms_since(start);
  report(progress, st, summary.bytes_scanned, summary.candidates_found);
  return summary;
}

}  // namespace vl::fs::ntfs
