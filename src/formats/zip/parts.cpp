#include "formats/zip/parts.h"

#include <algorithm>
#include <span>
#include <unordered_map>

#include "domain/bytes.h"
#include "domain/text.h"
#include "formats/common.h"
#include "formats/walk_window.h"
#include "formats/zip/entries.h"
#include "formats/zip/member_facts.h"
#include "storage/inflate.h"

namespace vl::formats::zip {

uint64_t ZipPart::size() const { return facts ? facts->size : data.size(); }

namespace {

// A raw DEFLATE stream decoded to its end, or until more than `count_limit` bytes would come
// out, keeping only the first `keep_limit` of them: the rest passes through a small window
// and is only counted, so a member too long to keep is still checked whole.
struct MemberInflate {
  std::vector<uint8_t> data;
  uint64_t produced = 0;  // output counted, never more than count_limit
  uint64_t consumed = 0;
  uint32_t crc32 = 0;     // of the output counted
  bool finished = false;  // the stream's end was reached within count_limit
};

void keep_output(std::vector<uint8_t>& data, std::span<const uint8_t> bytes, uint64_t keep_limit) {
  const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes.size(), keep_limit - data.size()));
  if (take == 0) return;
  const size_t needed = data.size() + take;
  if (needed > data.capacity()) {
    const uint64_t grown = std::max<uint64_t>({2 * static_cast<uint64_t>(data.capacity()), needed, 65'536});
    data.reserve(static_cast<size_t>(std::max<uint64_t>(needed, std::min<uint64_t>(keep_limit, grown))));
  }
  data.insert(data.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
}

// The least run of zero bytes taken for a wiped sector inside compressed data: a DEFLATE
// encoder writes that many zero bits in a row only for hundreds of KiB of one repeated byte.
constexpr uint64_t kWipedRunBytes = 512;

// Where the first run of at least `least` zero bytes begins in `bytes`.
std::optional<uint64_t> first_zero_run(Bytes bytes, uint64_t least) {
  uint64_t run = 0;
  for (uint64_t i = 0; i < bytes.size(); ++i) {
    run = bytes[i] == 0 ? run + 1 : 0;
    if (run == least) return i + 1 - least;
  }
  return std::nullopt;
}

Result<MemberInflate> inflate_member(Bytes input, uint64_t keep_limit, uint64_t count_limit, uint64_t expected_size,
                                     const CancelFlag& cancel, const OversizedReader& oversized, std::string_view name) {
  MemberInflate out;
  if (expected_size > 0) out.data.reserve(static_cast<size_t>(std::min(expected_size, keep_limit)));
  storage::InflateStream stream(false);
  if (!stream.ready()) return out;
  thread_local std::vector<uint8_t> window(storage::kInflateScratchBytes);
  uint64_t calls = 0;  // counted as the shared decoder counts them, in 32 KiB windows
  size_t pos = 0;
  bool asked = false;  // whether the caller was asked for a reader of the whole output
  PartBytesReader reader;
  for (;;) {
    const uint64_t next = calls + 1;
    if (next % storage::kInflateCancelPeriod == 0 && cancel.is_cancelled()) return std::unexpected(cancelled_error());
    const uint64_t windows = storage::kInflateCancelPeriod - next % storage::kInflateCancelPeriod;
    const size_t span = static_cast<size_t>(std::min<uint64_t>(window.size(), windows * storage::kInflateCallWindow));
    const storage::InflateStep step = stream.step(input.subspan(pos), std::span(window).first(span));
    calls += std::max<uint64_t>(1, (step.written + storage::kInflateCallWindow - 1) / storage::kInflateCallWindow);
    out.consumed += step.used;
    pos = std::min(input.size(), pos + step.used);
    if (step.written > 0) {
      const uint64_t room = count_limit - out.produced;
      const size_t counted = static_cast<size_t>(std::min<uint64_t>(step.written, room));
      const auto bytes = std::span<const uint8_t>(window).first(counted);
      out.crc32 = storage::crc32_of(bytes, out.crc32);
      if (!asked && out.data.size() + counted > keep_limit) {
        asked = true;
        if (oversized) reader = oversized(name);
        if (reader) reader(out.data);
      }
      keep_output(out.data, bytes, keep_limit);
      if (reader) reader(bytes);
      out.produced += counted;
      if (step.written > room) break;
    }
    if (step.status == storage::InflateStatus::StreamEnd) {
      out.finished = true;
      break;
    }
    if (step.status != storage::InflateStatus::Progress && step.status != storage::InflateStatus::Stalled) break;
    if (step.used == 0 && step.written == 0) break;
  }
  // A reservation the stream fell far short of is given back.
  if (out.data.capacity() - out.data.size() > out.data.size() / 4 + storage::kInflateScratchBytes) out.data.shrink_to_fit();
  return out;
}

}  // namespace

Result<std::optional<PartData>> read_part_data(Bytes archive, uint64_t data_start, uint64_t data_end, uint16_t method,
                                               std::optional<uint32_t> crc, std::optional<uint64_t> expected_size,
                                               PartReadBudget& budget, const CancelFlag& cancel,
                                               const OversizedReader& oversized, std::string_view name) {
  const uint64_t end = std::min<uint64_t>(data_end, archive.size());
  if (data_start > end) return std::optional<PartData>();
  if (budget.kept_total >= kMaxPartsKeptBytes) return std::optional<PartData>();
  const uint64_t cap = std::min(kMaxPartsKeptBytes - budget.kept_total, kMaxPartBytes);
  const Bytes range = archive.subspan(data_start, end - data_start);
  PartData out;
  if (method == kMethodStored) {
    uint64_t take = range.size();
    if (expected_size && *expected_size < take) take = *expected_size;
    const uint64_t whole = take;
    take = std::min(take, cap);
    out.data.assign(range.begin(), range.begin() + static_cast<std::ptrdiff_t>(take));
    out.crc32 = storage::crc32_of(out.data);
    out.complete = expected_size && crc && *expected_size == take && out.crc32 == *crc;
    if (expected_size && crc && *expected_size == whole && whole > take) {
      out.crc32 = storage::crc32_of(range.subspan(take, whole - take), out.crc32);
      out.oversized = out.crc32 == *crc;
      if (const PartBytesReader reader = oversized ? oversized(name) : nullptr) reader(range.first(whole));
    }
    budget.kept_total += take;
    out.consumed = take;
    return std::optional<PartData>(std::move(out));
  }
  if (method != kMethodDeflated) return std::optional<PartData>();
  // What may be decoded, and of that what may be kept.
  const uint64_t count_limit = budget.inflate_allowance;
  const uint64_t keep_limit = std::min(cap, count_limit);
  if (keep_limit == 0) return std::optional<PartData>();
  VL_TRY(auto inflated, inflate_member(range, keep_limit, count_limit, expected_size.value_or(0), cancel, oversized, name));
  const bool whole = inflated.finished && (!crc || inflated.crc32 == *crc) &&
                     (!expected_size || inflated.produced == *expected_size);
  if (!whole && inflated.data.size() == inflated.produced && inflated.produced < count_limit) {
    // A damaged member whose decode ran into a wiped sector: zero bits decode as the same code
    // again and again (in a Huffman block, often one back-reference), so what the decoder made
    // of them is a fragment of the text repeated, not the member's data. What it keeps is
    // what the bytes before the wipe decode to. (A sound member may hold such a run too, for
    // a long stretch of one byte, but it decodes whole and never comes here.)
    const auto wiped = first_zero_run(range, kWipedRunBytes);
    if (wiped && *wiped < inflated.consumed) {
      VL_TRY(inflated, inflate_member(range.first(static_cast<size_t>(*wiped)), keep_limit, count_limit,
                                      expected_size.value_or(0), cancel, nullptr, name));
      inflated.finished = false;
    }
  }
  budget.inflate_allowance -= std::min(inflated.produced, budget.inflate_allowance);
  budget.kept_total += inflated.data.size();
  out.complete = whole && inflated.data.size() == inflated.produced;
  out.oversized = whole && !out.complete;
  if (inflated.data.empty()) return std::optional<PartData>();
  out.data = std::move(inflated.data);
  out.consumed = inflated.consumed;
  out.crc32 = inflated.crc32;
  return std::optional<PartData>(std::move(out));
}

namespace {

// A complete copy first, then one found whole but not kept, then one that is neither.
int rank_of(const ZipPart& part) { return part.complete ? 2 : part.oversized ? 1 : 0; }

bool keeps_existing(int old_rank, uint64_t old_size, int rank, uint64_t size) {
  return old_rank != rank ? old_rank > rank : old_size >= size;
}

// The facts of an earlier whole decode of a deflated member's bytes, when read_part_data would
// have decoded them whole under the same limits (and so to the same verdict).
const MemberFacts* facts_for(Bytes archive, uint64_t data_start, uint64_t data_end, const PartReadBudget& budget) {
  const uint64_t end = std::min<uint64_t>(data_end, archive.size());
  if (data_start > end || budget.kept_total >= kMaxPartsKeptBytes) return nullptr;
  const Bytes range = archive.subspan(data_start, end - data_start);
  const MemberFacts* facts = find_member_facts(range);
  if (!facts) return nullptr;
  const uint64_t cap = std::min(kMaxPartsKeptBytes - budget.kept_total, kMaxPartBytes);
  const uint64_t limit = std::min(cap, budget.inflate_allowance);
  return facts->size > 0 && facts->size <= limit ? facts : nullptr;
}

// One part per name, found by an index by name, for the many members of one call; the lengths are kept
// apart, since a digest may have emptied a kept part.
struct PartList {
  std::vector<ZipPart> parts;
  std::vector<uint64_t> sizes;
  std::unordered_map<std::string, size_t> index;
  const PartDigest* digest = nullptr;
  void add(ZipPart part) {
    const uint64_t size = part.size();
    auto [it, fresh] = index.try_emplace(part.name, parts.size());
    if (fresh) {
      if (*digest) (*digest)(part);
      parts.push_back(std::move(part));
      sizes.push_back(size);
    } else if (!keeps_existing(rank_of(parts[it->second]), sizes[it->second], rank_of(part), size)) {
      if (*digest) (*digest)(part);
      parts[it->second] = std::move(part);
      sizes[it->second] = size;
    }
  }
};

}  // namespace

Result<std::vector<ZipPart>> read_zip_parts(Bytes archive, const PartFilter& accept, const CancelFlag& cancel,
                                            const PartDigest& digest, const PartFactsFilter& facts_suffice,
                                            const OversizedReader& oversized) {
  std::vector<ZipCentralEntry> central;
  if (auto end = find_end_of_central_directory(archive)) {
    auto dir = read_central_directory(archive, *end, cancel);
    if (dir) {
      if (auto* cd = std::get_if<ZipCentralDirectory>(&*dir)) central = std::move(cd->entries);
    }
  }
  std::unordered_map<uint64_t, size_t> by_offset;
  for (size_t i = 0; i < central.size(); ++i) by_offset[central[i].local_header_offset] = i;
  std::vector<bool> visited(central.size(), false);

  PartReadBudget budget;
  PartList parts;
  parts.digest = &digest;
  auto wanted = [&](const std::string& name) { return !name.ends_with('/') && (!accept || accept(name)); };
  // A member known from an earlier decode, as the caller takes it: complete when it decoded to
  // the size and checksum the archive gives.
  auto known = [&](const std::string& name, uint16_t method, uint64_t start, uint64_t end, uint32_t crc,
                   uint64_t usize) -> std::optional<ZipPart> {
    if (!facts_suffice || method != kMethodDeflated) return std::nullopt;
    const MemberFacts* facts = facts_for(archive, start, end, budget);
    if (!facts || !facts_suffice(name, *facts)) return std::nullopt;
    // Charged as the decode it stands for would have been.
    budget.inflate_allowance -= std::min(facts->size, budget.inflate_allowance);
    budget.kept_total += facts->size;
    ZipPart part{name, {}, facts->crc32 == crc && facts->size == usize, facts};
    return part;
  };
  uint64_t steps = 0;
  auto poll = [&]() -> Status {
    if (++steps % kZipCancelPeriod == 0) return check_cancelled(cancel);
    return {};
  };

  uint64_t examined = 0;
  size_t pos = 0;
  WalkWindow window(archive);
  for (;;) {
    const auto hit = find_bytes_walked(archive, Bytes(kLocalSigBytes), pos, window);
    if (!hit) break;
    VL_TRY_STATUS(poll());
    if (examined >= kMaxLocalHeadersExamined) break;
    ++examined;
    pos = *hit + 4;
    const auto header = read_local_header(archive, *hit);
    if (!header) continue;
    const Bytes raw_name = local_name(archive, *header);
    std::string name = utf8_lossy(as_text(raw_name));
    const ZipCentralEntry* match = nullptr;
    if (auto it = by_offset.find(*hit); it != by_offset.end()) {
      const ZipCentralEntry& ce = central[it->second];
      if (std::equal(ce.name.begin(), ce.name.end(), raw_name.begin(), raw_name.end())) {
        visited[it->second] = true;
        match = &ce;
      }
    }
    if (!wanted(name) || (header->flags & kFlagEncrypted)) continue;
    const uint16_t method = match ? match->method : header->method;
    const bool sizes_known =
        match || (header->compressed_size != 0xFFFF'FFFFull && !(header->flags & kFlagDescriptor));
    uint64_t data_end = 0;
    std::optional<uint32_t> crc;
    std::optional<uint64_t> usize;
    if (sizes_known) {
      data_end = sat_add(header->data_start, match ? match->compressed_size : header->compressed_size);
      crc = match ? match->crc32 : header->crc32;
      usize = match ? match->uncompressed_size : header->uncompressed_size;
    } else {
      data_end = find_bytes(archive, Bytes(kLocalSigBytes), header->data_start).value_or(archive.size());
    }
    if (sizes_known) {
      if (auto part = known(name, method, header->data_start, data_end, *crc, *usize)) {
        if (part->complete) pos = std::max<size_t>(pos, std::min<uint64_t>(data_end, archive.size()));
        parts.add(std::move(*part));
        continue;
      }
    }
    VL_TRY(auto read,
           read_part_data(archive, header->data_start, data_end, method, crc, usize, budget, cancel, oversized, name));
    if (!read) continue;
    PartData& pd = *read;
    if (!sizes_known && (pd.complete || pd.oversized)) {
      bool matches = false;
      if (method != kMethodStored) {
        uint64_t at = sat_add(header->data_start, pd.consumed);
        if (at <= archive.size() && archive.size() - at >= 4 &&
            std::equal(kDescriptorSigBytes, kDescriptorSigBytes + 4, archive.begin() + static_cast<std::ptrdiff_t>(at)))
          at += 4;
        matches = at <= archive.size() && archive.size() - at >= 4 && le32(archive, at) == pd.crc32;
      }
      pd.complete = pd.complete && matches;
      pd.oversized = pd.oversized && matches;
    }
    if (sizes_known && (pd.complete || pd.oversized)) pos = std::max<size_t>(pos, std::min<uint64_t>(data_end, archive.size()));
    parts.add(ZipPart{std::move(name), std::move(pd.data), pd.complete, nullptr, pd.oversized});
  }

  for (size_t i = 0; i < central.size(); ++i) {
    VL_TRY_STATUS(poll());
    if (visited[i]) continue;
    const ZipCentralEntry& ce = central[i];
    std::string name = utf8_lossy(as_text(ce.name));
    if (!wanted(name) || (ce.flags & kFlagEncrypted)) continue;
    const uint64_t start =
        sat_add(sat_add(sat_add(ce.local_header_offset, kLocalHeaderSize), ce.name.size()), ce.extra_length);
    if (auto part = known(name, ce.method, start, sat_add(start, ce.compressed_size), ce.crc32, ce.uncompressed_size)) {
      parts.add(std::move(*part));
      continue;
    }
    VL_TRY(auto read, read_part_data(archive, start, sat_add(start, ce.compressed_size), ce.method, ce.crc32,
                                     ce.uncompressed_size, budget, cancel, oversized, name));
    if (!read) continue;
    parts.add(ZipPart{std::move(name), std::move(read->data), read->complete, nullptr, read->oversized});
  }
  return std::move(parts.parts);
}

}  // namespace vl::formats::zip
