/*
 * Gives each member of a ZIP archive held in memory a verdict, by checking its data against the
 * sizes and CRC declared for it. recover_zip_entries goes by the central directory when that can
 * be read, and otherwise walks the local headers, where find_entry_data_end must work out where
 * each member stops before the next can be looked for. All data reads draw on the budgets in one
 * ZipReadContext, so what earlier members use is gone for later ones. Damage is reported as a
 * status on the member, while the error side of Result ends the whole pass.
 */
#include "formats/zip/entries.h"

#include <algorithm>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "formats/common.h"
#include "formats/walk_window.h"
#include "formats/zip/member_facts.h"
#include "storage/inflate.h"

namespace vl::formats::zip {
namespace {

// The descriptor index holds at most this many positions: a hostile archive made of nothing
// but descriptor signatures must not turn into gigabytes of index.
constexpr size_t kMaxDescriptorIndex = 1'048'576;

// Quotes and backslashes get a backslash before them, so a detail printed between quotes cannot
// end its own string early: a"b comes out as a\"b.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Stored bytes checked count against the pass budget as well: an archive whose directory
// names the same stored data many times must not make one pass read it without end. An
// archive that lists each byte once stays far below the budget.
bool charge_stored(ZipReadContext& ctx, uint64_t bytes) {
  // Compared before subtracting, since the unsigned budget would otherwise wrap to a huge value. A
  // refused charge takes nothing, so a smaller member later on may still fit.
  if (bytes > ctx.budget) return false;
  ctx.budget -= bytes;
  return true;
}

// Maps the place where a member's data would start to the descriptor that closes it. A signature
// at 1000 whose compressed size field says 200 is entered under 800. If this stops on
// cancellation, the half-filled index is left in ctx and the caller has to drop it.
void build_descriptor_index(Bytes archive, ZipReadContext& ctx, const CancelFlag& cancel, Status& status) {
  auto& index = ctx.descriptor_index.emplace();
  uint64_t hits = 0;
  size_t pos = 0;
  while (auto hit = find_bytes(archive, Bytes(kDescriptorSigBytes), pos)) {
    const uint64_t p = *hit;
    if (++hits % kZipCancelPeriod == 0) {
      if (auto st = check_cancelled(cancel); !st) {
        status = st;
        return;
      }
    }
    // Signature, CRC and compressed size take 12 bytes, and all must lie inside the archive before
    // the size at offset 8 is read.
    if (p + 12 <= archive.size()) {
      const uint64_t c = le32(archive, p + 8);
      // A size larger than the position would make p - c wrap, so such a hit is passed over. Hits
      // come in rising order and try_emplace keeps the first, so of several descriptors pointing
      // at one start the nearest wins.
      if (c <= p && index.size() < kMaxDescriptorIndex) index.try_emplace(p - c, p);
    }
    pos = p + 4;
  }
}

}  // namespace

bool local_agrees_with_directory(const ZipLocalHeader& local, const ZipCentralEntry& e) {
  // A reader that trusts the local header decodes the data by its method, whatever the
  // directory says: the two must name the same one.
  if (local.method != e.method) return false;
  // With the descriptor flag set, the real CRC and sizes follow the data, so the local fields are
  // not held against the directory.
  if (local.flags & kFlagDescriptor) return true;
  if (local.crc32 != e.crc32) return false;
  // 0xFFFFFFFF is the ZIP64 mark for a size kept elsewhere, not a size, so it counts as agreement.
  if (local.compressed_size != 0xFFFFFFFF && local.compressed_size != e.compressed_size) return false;
  return local.uncompressed_size == 0xFFFFFFFF || local.uncompressed_size == e.uncompressed_size;
}

// Only Corrupt, Bomb and Unsupported carry more than their name: the first two a quoted detail,
// the last the method number, as in Unsupported(9).
std::string zip_entry_status_text(const ZipEntryStatus& s) {
  switch (s.state) {
    case ZipEntryState::Ok: return "Ok";
    case ZipEntryState::CrcMismatch: return "CrcMismatch";
    case ZipEntryState::SizeMismatch: return "SizeMismatch";
    case ZipEntryState::Truncated: return "Truncated";
    case ZipEntryState::Corrupt: return "Corrupt(\"" + escaped(s.detail) + "\")";
    case ZipEntryState::Bomb: return "Bomb(\"" + escaped(s.detail) + "\")";
    case ZipEntryState::Unsupported: return fmt::format("Unsupported({})", s.method);
    case ZipEntryState::Encrypted: return "Encrypted";
    case ZipEntryState::LocalCorrupt: return "LocalCorrupt";
  }
  return "Ok";
}

// Runs the cheap refusals first (encryption, range, method, budget) and decodes only what passes
// them. With facts_suffice, a remembered verdict may answer even a call that asked to keep the
// data; then out.facts is set and out.data stays empty, so a caller has to be ready for either.
Result<ZipEntryRead> read_entry_data(Bytes archive, uint64_t data_start, const EntryFields& f, ZipReadContext& ctx,
                                     bool keep, const CancelFlag& cancel, bool facts_suffice, Bytes name) {
  ZipEntryRead out;
  if (f.flags & kFlagEncrypted) {
    out.status = ZipEntryStatus::of(ZipEntryState::Encrypted);
    return out;
  }
  uint64_t data_end = 0;
  if (!add_ok(data_start, f.compressed_size, data_end) || data_end > archive.size()) {
    out.status = ZipEntryStatus::of(ZipEntryState::Truncated);
    return out;
  }
  // A member over the limit is still checked in full but its bytes are not returned, so an Ok
  // status alone does not mean that out.data is filled.
  keep = keep && f.uncompressed_size <= kKeepLimit;
  const Bytes data = archive.subspan(data_start, f.compressed_size);
  // Once read, the member's bytes are not needed again soon.
  struct LetGo {
    Bytes bytes;
    // Being a destructor, this runs on every return below, the early exits on an error included.
    ~LetGo() { let_go_read(bytes); }
  } let_go{data};
  if (f.method == kMethodStored) {
    // Stored data is the content itself, so two different lengths contradict each other. This is
    // settled before anything is charged or read.
    if (f.compressed_size != f.uncompressed_size) {
      out.status = ZipEntryStatus::of(ZipEntryState::SizeMismatch);
      return out;
    }
    if (!charge_stored(ctx, f.compressed_size)) {
      out.status = ZipEntryStatus::bomb("total inflate budget exhausted");
      return out;
    }
    out.status = ZipEntryStatus::of(storage::crc32_of(data) == f.crc32 ? ZipEntryState::Ok : ZipEntryState::CrcMismatch);
    // Stored bytes are handed over even when the CRC differs; the deflate path below keeps data
    // only for an Ok member.
    if (keep) out.data.emplace(data.begin(), data.end());
    return out;
  }
  if (f.method != kMethodDeflated) {
    out.status = ZipEntryStatus::unsupported(f.method);
    return out;
  }
  // No ratio of declared sizes is held against a member: pictures and sheets of one colour
  // deflate a thousandfold and are sound. What bounds the work is the pass's budget of bytes
  // inflated (the declared size is charged before the stream is decoded, and the decode stops
  // at it) and of compressed bytes read.
  if (f.uncompressed_size > ctx.budget || f.compressed_size > ctx.input_budget) {
    out.status = ZipEntryStatus::bomb("total inflate budget exhausted");
    return out;
  }
  if (!keep || facts_suffice) {
    // The same bytes decoded whole to exactly the declared size: this decode would end the
    // same way, so its verdict is taken from there.
    if (const MemberFacts* facts = find_member_facts(data); facts && facts->size == f.uncompressed_size) {
      // The memo's comparison, if it made one, has handed the bytes back.
      let_go.bytes = {};
      // A remembered verdict is charged like the decode it replaces, so the point where the budget
      // runs out does not depend on what happened to be remembered.
      ctx.budget -= std::min(f.uncompressed_size, ctx.budget);
      ctx.input_budget -= std::min(facts->consumed, ctx.input_budget);
      out.status = ZipEntryStatus::of(facts->crc32 == f.crc32 ? ZipEntryState::Ok : ZipEntryState::CrcMismatch);
      out.facts = facts;
      return out;
    }
  }
  // A read that keeps nothing hands the data to the hook that asks for it as it decodes.
  const bool for_hook = !keep && ctx.hook && ctx.hook->wants(name, f);
  VL_TRY(auto inflated,
         for_hook ? storage::inflate_tolerant_into(data, false, f.uncompressed_size, ctx.hook->run, cancel, &let_go_passed())
                  : storage::inflate_tolerant(data, false, f.uncompressed_size, keep, cancel, f.uncompressed_size,
                                              &let_go_passed()));
  storage::InflateOutcome& r = inflated;
  // The hook has been given bytes while the verdict was still open. Only a finished stream
  // matching both the declared size and the CRC is confirmed to it as decoded.
  if (for_hook && !r.limit_hit && r.finished && r.produced == f.uncompressed_size && r.crc32 == f.crc32) {
    ctx.hook->decoded(data, r.consumed, r.crc32);
  }
  // The charge never exceeds the declared size or what is left, so the budget stops at zero. A
  // stream that fails is charged for what it did produce.
  ctx.budget -= std::min({f.uncompressed_size, r.produced, ctx.budget});
  ctx.input_budget -= std::min(r.consumed, ctx.input_budget);
  // The limit is the declared size: with 100 declared, a stream holding 150 bytes stops here,
  // while one that ends after 80 is caught by the comparison below.
  if (r.limit_hit) {
    out.status = ZipEntryStatus::of(ZipEntryState::SizeMismatch);
  } else if (r.finished) {
    if (r.produced != f.uncompressed_size) {
      out.status = ZipEntryStatus::of(ZipEntryState::SizeMismatch);
    } else if (r.crc32 != f.crc32) {
      out.status = ZipEntryStatus::of(ZipEntryState::CrcMismatch);
    } else {
      out.status = ZipEntryStatus::of(ZipEntryState::Ok);
      if (keep) out.data = std::move(r.data);
    }
  } else {
    out.status = ZipEntryStatus::corrupt(r.error.value_or("deflate stream ends early"));
  }
  return out;
}

// Finds a member's end in one of three ways: from the size in the header, from the descriptor
// index for stored data, or by decoding a deflate stream until it ends by itself. Where the end
// stays unknown because of encryption, budget or method, data_end is set to the start of the data.
Result<ZipEntrySpan> find_entry_data_end(Bytes archive, const ZipLocalHeader& h, ZipReadContext& ctx,
                                         const CancelFlag& cancel) {
  ZipEntrySpan span;
  const uint64_t len = archive.size();
  if (!(h.flags & kFlagDescriptor) && h.compressed_size != 0xFFFFFFFF) {
    VL_TRY(auto read, read_entry_data(archive, h.data_start, fields_of(h), ctx, false, cancel, false,
                                      ctx.hook ? local_name(archive, h) : Bytes()));
    span.status = std::move(read.status);
    span.data_end = std::min(len, sat_add(h.data_start, h.compressed_size));
    span.compressed_size = h.compressed_size;
    span.crc32 = h.crc32;
    span.uncompressed_size = h.uncompressed_size;
    return span;
  }
  if (h.flags & kFlagEncrypted) {
    span.status = ZipEntryStatus::of(ZipEntryState::Encrypted);
    span.data_end = h.data_start;
    span.compressed_size = h.compressed_size;
    span.crc32 = h.crc32;
    span.uncompressed_size = h.uncompressed_size;
    return span;
  }
  if (h.method == kMethodStored) {
    // Stored data has no end mark of its own, so the archive is searched for descriptors. That
    // happens once per context, when the first such member turns up.
    if (!ctx.descriptor_index) {
      Status st;
      build_descriptor_index(archive, ctx, cancel, st);
      if (!st) {
        // A partial index must not stay behind: a later call would take it for complete and report
        // members as Truncated.
        ctx.descriptor_index.reset();
        return std::unexpected(st.error());
      }
    }
    const auto found = ctx.descriptor_index->find(h.data_start);
    if (found == ctx.descriptor_index->end()) {
      span.status = ZipEntryStatus::of(ZipEntryState::Truncated);
      span.data_end = len;
      return span;
    }
    const uint64_t r = found->second;
    // The index key was the descriptor's position minus its compressed size, so this difference is
    // that same size and cannot be negative.
    if (!charge_stored(ctx, r - h.data_start)) {
      span.status = ZipEntryStatus::bomb("total inflate budget exhausted");
      span.data_end = h.data_start;
      return span;
    }
    const uint32_t crc = r + 8 <= len ? le32(archive, r + 4) : 0;
    const Bytes data = archive.subspan(h.data_start, r - h.data_start);
    span.status = ZipEntryStatus::of(storage::crc32_of(data) == crc ? ZipEntryState::Ok : ZipEntryState::CrcMismatch);
    // The descriptor is taken as signature, CRC and two sizes of four bytes each, 16 in all.
    span.data_end = r + 16;
    span.compressed_size = r - h.data_start;
    span.uncompressed_size = r - h.data_start;
    span.crc32 = crc;
    return span;
  }
  if (h.method == kMethodDeflated) {
    // Keeps the subtraction len - h.data_start below from wrapping.
    if (h.data_start > len) {
      span.status = ZipEntryStatus::of(ZipEntryState::Truncated);
      span.data_end = len;
      return span;
    }
    const uint64_t limit = ctx.budget;
    const uint64_t scan_len = std::min(len - h.data_start, ctx.input_budget);
    VL_TRY(auto inflated, storage::inflate_tolerant(archive.subspan(h.data_start, scan_len), false, limit, false, cancel,
                                                    0, &let_go_passed()));
    const storage::InflateOutcome& r = inflated;
    ctx.budget -= std::min(r.produced, ctx.budget);
    ctx.input_budget -= std::min(r.consumed, ctx.input_budget);
    // Tells input cut short by the budget from an archive that really ends. With 5000 bytes left
    // in the archive but 1000 in the budget, a stream still unfinished after 1000 says nothing
    // about damage, so it becomes Bomb and not Corrupt.
    const bool input_cut = scan_len < len - h.data_start && !r.finished && !r.error;
    if (r.limit_hit || input_cut) {
      span.status = ZipEntryStatus::bomb("inflate limit reached while locating data end");
      span.data_end = h.data_start;
      return span;
    }
    if (!r.finished) {
      span.status = ZipEntryStatus::corrupt(r.error.value_or("deflate stream ends early"));
      span.data_end = len;
      return span;
    }
    // A deflate stream marks its last block, so the bytes consumed give the end of the data, and a
    // descriptor is expected right there.
    const uint64_t data_end = h.data_start + r.consumed;
    if (auto d = read_data_descriptor(archive, data_end, r.consumed)) {
      // The CRC is compared only once both sizes match the decode; otherwise the descriptor's own
      // figures are passed on with SizeMismatch.
      if (d->compressed_size == r.consumed && d->uncompressed_size == r.produced) {
        span.status = ZipEntryStatus::of(d->crc32 == r.crc32 ? ZipEntryState::Ok : ZipEntryState::CrcMismatch);
        span.data_end = d->end;
        span.compressed_size = r.consumed;
        span.crc32 = d->crc32;
        span.uncompressed_size = r.produced;
      } else {
        span.status = ZipEntryStatus::of(ZipEntryState::SizeMismatch);
        span.data_end = d->end;
        span.compressed_size = d->compressed_size;
        span.crc32 = d->crc32;
        span.uncompressed_size = d->uncompressed_size;
      }
      return span;
    }
    // The stream decoded to its end, but without a descriptor there is no CRC to hold it against.
    // The measured sizes are still reported.
    span.status = ZipEntryStatus::of(ZipEntryState::Truncated);
    span.data_end = data_end;
    span.compressed_size = r.consumed;
    span.uncompressed_size = r.produced;
    return span;
  }
  span.status = ZipEntryStatus::unsupported(h.method);
  span.data_end = h.data_start;
  return span;
}

// Lists the members either from the directory or from a scan, never a mix of both: the directory
// branch returns its list whole, and an unreadable directory leaves its reason in the list before
// the scan starts.
Result<ZipEntryList> recover_zip_entries(Bytes archive, const CancelFlag& cancel, const MemberDecodeHook* hook) {
  ZipReadContext ctx;
  ctx.hook = hook;
  ZipEntryList list;
  // An archive without members consists of just the end record, so that signature counts as a ZIP
  // start too.
  const bool starts_zip = archive.size() >= 4 && (le32(archive, 0) == kLocalHeaderSig || le32(archive, 0) == kEndRecordSig);
  if (!starts_zip) {
    const Bytes window = archive.first(static_cast<size_t>(std::min<uint64_t>(archive.size(), kSignatureWindow)));
    if (!find_bytes(window, Bytes(kLocalSigBytes), 0)) {
      list.no_signature = true;
      return list;
    }
  }
  if (auto end = find_end_of_central_directory(archive)) {
    list.end_record_found = true;
    VL_TRY(auto dir, read_central_directory(archive, *end, cancel));
    if (auto* failure = std::get_if<DirectorySoftFailure>(&dir)) {
      list.central_directory_error = failure->reason;
    } else {
      auto& cd = std::get<ZipCentralDirectory>(dir);
      list.capped = cd.capped;
      list.entries.reserve(cd.entries.size());
      for (size_t i = 0; i < cd.entries.size(); ++i) {
        if ((i + 1) % kZipCancelPeriod == 0) {
          VL_TRY_STATUS(check_cancelled(cancel));
        }
        ZipCentralEntry& e = cd.entries[i];
        // The verdict that stands when the local header cannot be read or carries another name, as
        // when an offset points at some other member; no data is read in that case.
        ZipEntryStatus status = ZipEntryStatus::of(ZipEntryState::LocalCorrupt);
        const auto local = read_local_header(archive, e.local_header_offset);
        if (local && std::ranges::equal(local_name(archive, *local), e.name)) {
          // The data start comes from the local header, whose name and extra field may differ in
          // length from the directory's, while sizes, CRC and method come from the directory.
          VL_TRY(auto read, read_entry_data(archive, local->data_start, fields_of(e), ctx, false, cancel, false, e.name));
          status = std::move(read.status);
          // Data that checks out against the directory under a local header that says
          // otherwise: a reader that trusts the local header fails on it.
          if (status.ok() && !local_agrees_with_directory(*local, e)) status = ZipEntryStatus::of(ZipEntryState::LocalCorrupt);
        }
        // The name is moved out only here, after the comparison and the read that still use it.
        list.entries.push_back(ZipEntrySummary{std::move(e.name), std::move(status), e.local_header_offset});
      }
      return list;
    }
  }

  list.scanned = true;
  uint64_t pos = find_bytes(archive, Bytes(kLocalSigBytes), 0).value_or(archive.size());
  uint64_t headers = 0;
  WalkWindow window(archive);
  for (;;) {
    window.at(pos);
    const auto header = read_local_header(archive, pos);
    if (!header) break;
    if (++headers % kZipCancelPeriod == 0) {
      VL_TRY_STATUS(check_cancelled(cancel));
    }
    // Tested after a further header was found, so capped means that at least one member was left
    // out, not merely that the list is full.
    if (list.entries.size() >= kMaxZipEntries) {
      list.capped = true;
      break;
    }
    VL_TRY(auto span, find_entry_data_end(archive, *header, ctx, cancel));
    const Bytes name = local_name(archive, *header);
    list.entries.push_back(ZipEntrySummary{std::vector<uint8_t>(name.begin(), name.end()), span.status, pos});
    // Each round must end beyond the header it began with, or the walk could repeat the same
    // member forever.
    if (span.data_end <= header->header_offset) break;
    // These verdicts let the walk go straight on at data_end. After the others that position is
    // not relied on, and the next signature is searched for from just past this one: a Corrupt
    // member at 500 resumes the search at 504.
    switch (span.status.state) {
      case ZipEntryState::Ok:
      case ZipEntryState::CrcMismatch:
      case ZipEntryState::SizeMismatch:
      case ZipEntryState::Unsupported:
        pos = span.data_end;
        break;
      default:
        pos = find_bytes_walked(archive, Bytes(kLocalSigBytes), static_cast<size_t>(header->header_offset + 4), window)
                  .value_or(archive.size());
    }
  }
  return list;
}

// Measures data for which no size or CRC is given to compare with. The result stays not valid when
// the range, the method or the budget rules out a reading; valid without complete means the
// figures cover only what could be decoded.
Result<ZipDataMeasure> measure_entry_data(Bytes archive, uint64_t data_start, uint64_t length, uint16_t method,
                                          ZipReadContext& ctx, const CancelFlag& cancel) {
  ZipDataMeasure m;
  // Written as a subtraction after the first test, because data_start + length could overflow.
  if (data_start > archive.size() || archive.size() - data_start < length) return m;
  const Bytes data = archive.subspan(data_start, length);
  if (method == kMethodStored) {
    if (!charge_stored(ctx, length)) return m;
    m.valid = m.complete = true;
    m.crc32 = storage::crc32_of(data);
    m.size = length;
    return m;
  }
  if (method != kMethodDeflated) return m;
  if (length > ctx.input_budget) return m;
  const uint64_t limit = ctx.budget;
  VL_TRY(auto inflated, storage::inflate_tolerant(data, false, limit, false, cancel, 0, &let_go_passed()));
  ctx.budget -= std::min({limit, inflated.produced, ctx.budget});
  ctx.input_budget -= std::min(inflated.consumed, ctx.input_budget);
  m.valid = true;
  // The stream has to use up the whole range: if it ends after 90 of 100 bytes, the measure is
  // valid but not complete.
  m.complete = inflated.finished && !inflated.limit_hit && inflated.consumed == length;
  m.crc32 = inflated.crc32;
  m.size = inflated.produced;
  return m;
}

}  // namespace vl::formats::zip
