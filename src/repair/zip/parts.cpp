#include "repair/zip/parts.h"

#include <algorithm>
#include <map>

#include "domain/bytes.h"
#include "domain/text.h"
#include "repair/common.h"
#include "repair/inflate.h"
#include "repair/zip/entries.h"

namespace vl::repair::zip {
namespace {

struct Reader {
  Bytes archive;
  const CancelFlag& cancel;
  uint64_t budget = kPartsInflateBudget;
  std::vector<ZipPart> parts;
  std::map<std::string, size_t, std::less<>> index;

  // The member's bytes from data_start over at most `length` stored bytes (clamped to the
  // file). Nothing when its data cannot be reached or it inflates to nothing.
  Result<std::optional<ZipPart>> read(std::string name, uint64_t data_start, uint64_t length, uint16_t method,
                                      uint32_t crc, uint64_t usize, bool sizes_known) {
    if (data_start > archive.size()) return std::optional<ZipPart>();
    const uint64_t end = std::min<uint64_t>(archive.size(), sat_add(data_start, length));
    const Bytes range = archive.subspan(data_start, end - data_start);
    const bool whole = sizes_known && end - data_start == length;
    ZipPart part;
    part.name = std::move(name);
    if (method == kMethodStored) {
      const uint64_t take = std::min<uint64_t>({range.size(), kMaxPartBytes, budget});
      budget -= take;
      part.data.assign(range.begin(), range.begin() + static_cast<std::ptrdiff_t>(take));
      part.intact = whole && take == range.size() && take == usize && crc32_of(part.data) == crc;
      return std::optional<ZipPart>(std::move(part));
    }
    if (method != kMethodDeflated || budget == 0) return std::optional<ZipPart>();
    const uint64_t limit = std::min({kMaxPartBytes, budget, std::max(kRatioFloor, sat_mul(kMaxInflateRatio, range.size()))});
    auto out = inflate_tolerant(range, false, limit, true, cancel);
    if (!out) return std::unexpected(out.error());
    budget -= std::min(budget, out->data.size());
    if (out->data.empty()) return std::optional<ZipPart>();
    part.intact = whole && out->finished && !out->limit_hit && out->consumed == length &&
                  out->data.size() == usize && out->crc32 == crc;
    part.data = std::move(out->data);
    return std::optional<ZipPart>(std::move(part));
  }

  // One part per name: a later member replaces an earlier one when it is intact and the
  // earlier is not or is shorter, or when neither is intact and the later is longer.
  void add(ZipPart part) {
    auto it = index.find(part.name);
    if (it == index.end()) {
      index.emplace(part.name, parts.size());
      parts.push_back(std::move(part));
      return;
    }
    ZipPart& old = parts[it->second];
    const bool replace = (part.intact && (!old.intact || old.data.size() < part.data.size())) ||
                         (!part.intact && !old.intact && part.data.size() > old.data.size());
    if (replace) old = std::move(part);
  }
};

}  // namespace

Result<std::vector<ZipPart>> read_zip_parts(Bytes archive, const PartFilter& accept, const CancelFlag& cancel) {
  Reader r{archive, cancel, kPartsInflateBudget, {}, {}};
  uint64_t seen = 0;
  auto poll = [&]() -> Status {
    if (++seen % kZipCancelPeriod == 0) return check_cancelled(cancel);
    return {};
  };
  auto wanted = [&](const std::string& name) { return !name.ends_with('/') && (!accept || accept(name)); };

  std::vector<ZipCentralEntry> central;
  if (auto end = find_end_of_central_directory(archive)) {
    auto dir = read_central_directory(archive, *end, cancel);
    if (!dir) return std::unexpected(dir.error());
    if (auto* cd = std::get_if<ZipCentralDirectory>(&*dir)) central = std::move(cd->entries);
  }
  if (!central.empty()) {
    for (const ZipCentralEntry& ce : central) {
      if (auto st = poll(); !st) return std::unexpected(st.error());
      std::string name = utf8_lossy(as_text(ce.name));
      if (!wanted(name) || (ce.flags & kFlagEncrypted)) continue;
      uint64_t start = sat_add(ce.local_header_offset, kLocalHeaderSize + ce.name.size() + ce.extra_length);
      if (auto local = read_local_header(archive, ce.local_header_offset)) start = local->data_start;
      auto part = r.read(std::move(name), start, ce.compressed_size, ce.method, ce.crc32, ce.uncompressed_size, true);
      if (!part) return std::unexpected(part.error());
      if (*part) r.add(std::move(**part));
    }
    return std::move(r.parts);
  }

  ZipReadContext ctx;
  size_t pos = 0;
  while (auto hit = find_bytes(archive, Bytes(kLocalSigBytes), pos)) {
    if (auto st = poll(); !st) return std::unexpected(st.error());
    pos = *hit + 4;
    const auto header = read_local_header(archive, *hit);
    if (!header) continue;
    std::string name = utf8_lossy(as_text(local_name(archive, *header)));
    if (!wanted(name) || (header->flags & kFlagEncrypted)) continue;
    auto span = find_entry_data_end(archive, *header, ctx, cancel);
    if (!span) return std::unexpected(span.error());
    uint64_t length = span->compressed_size;
    bool known = true;
    if (!span->status.ok()) {
      const bool declared = !(header->flags & kFlagDescriptor) && header->compressed_size != 0xFFFF'FFFFull &&
                            header->compressed_size != 0;
      if (declared) {
        length = header->compressed_size;
      } else {
        // Unknown length: everything up to the next local header.
        const auto next = find_bytes(archive, Bytes(kLocalSigBytes), header->data_start);
        length = next.value_or(archive.size()) - header->data_start;
        known = false;
      }
    }
    auto part = r.read(std::move(name), header->data_start, length, header->method, span->crc32,
                       span->uncompressed_size, known && span->status.ok());
    if (!part) return std::unexpected(part.error());
    if (*part) r.add(std::move(**part));
    if (span->status.ok()) pos = std::max<uint64_t>(pos, span->data_end);
  }
  return std::move(r.parts);
}

}  // namespace vl::repair::zip
