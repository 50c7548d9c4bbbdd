// ZIP: the end-of-central-directory record, a central directory that must end where it
// begins, the package kind from the entry names, and a local-header walk when no end record fits.
#include <algorithm>
#include <string>
#include <vector>

#include "carving/families/families.h"
#include "carving/families/walk_helpers.h"
#include "carving/families/walkers.h"

namespace vl::carving {

namespace {

// Caps both the local-header walk and the central directory walk, so a damaged or huge archive
// cannot keep either loop running without end.
inline constexpr uint64_t kZipMaxEntries = 100'000;
inline constexpr uint16_t kZipMaxFirstName = 1024;
constexpr uint8_t kEocdSig[4] = {'P', 'K', 5, 6};

bool starts_with(const std::string& s, std::string_view p) { return s.starts_with(p); }

}  // namespace

// names and offsets run in parallel: the index of "mimetype" in one picks its local header in the
// other. The order of the tests decides when several would match, and a default ZipPackage (plain
// Zip, no tag) is the answer when none does.
ZipPackage classify_zip_package(BoundedReader& reader, const std::vector<std::string>& names,
                                const std::vector<uint64_t>& offsets) {
  const bool content_types = std::find(names.begin(), names.end(), "[Content_Types].xml") != names.end();
  auto any_prefix = [&](std::string_view p) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return starts_with(n, p); });
  };
  if (content_types) {
    if (any_prefix("word/")) return {FileKind::Docx, "kind:docx"};
    if (any_prefix("xl/")) return {FileKind::Xlsx, "kind:xlsx"};
    if (any_prefix("ppt/")) return {FileKind::Pptx, "kind:pptx"};
  }
  const auto mt = std::find(names.begin(), names.end(), "mimetype");
  if (mt != names.end()) {
    const auto index = static_cast<size_t>(mt - names.begin());
    if (index < offsets.size()) {
      const uint64_t off = offsets[index];
      auto name_len = reader.read_u16_le(off + 26);
      auto extra_len = reader.read_u16_le(off + 28);
      if (name_len && extra_len) {
        // The entry's data follows the 30 fixed header bytes, the name and the extra field: with a
        // header at 0, an 8-byte name and no extra field, it begins at 38. The lengths come from
        // the local header because its extra field may differ from the central directory's.
        const uint64_t data = off + 30 + *name_len + *extra_len;
        auto content = reader.read_bytes(data, 48);
        if (!content) content = reader.read_bytes(data, 19);
        if (content) {
          const std::string text(content->begin(), content->end());
          if (text.starts_with("application/hwp+zip")) return {FileKind::Zip, "kind:hwpx"};
          if (text.starts_with("application/epub+zip")) return {FileKind::Epub, "kind:epub"};
          if (text.starts_with("application/vnd.oasis.opendocument")) return {FileKind::Odf, "kind:odf"};
        }
      }
    }
  }
  if (any_prefix("Contents/") && std::find(names.begin(), names.end(), "version.xml") != names.end()) {
    return {FileKind::Zip, "kind:hwpx"};
  }
  return {};
}

std::optional<Resolution> walk_zip_local_headers(BoundedReader& reader) {
  if (reader.is_aborted()) return std::nullopt;
  uint64_t pos = 0;
  uint64_t entries = 0;
  while (entries < kZipMaxEntries && walk::reader_has(reader, pos, "PK\x03\x04")) {
    auto flags = reader.read_u16_le(pos + 6);
    auto csize = reader.read_u32_le(pos + 18);
    auto nlen = reader.read_u16_le(pos + 26);
    auto xlen = reader.read_u16_le(pos + 28);
    if (!flags || !csize || !nlen || !xlen) return std::nullopt;
    // With flag bit 3 the sizes may stand only after the data, and an all-ones size means the real
    // one is in a ZIP64 extra field. Either way the next header cannot be found from here, so the
    // walk keeps the entries counted so far.
    if ((*flags & 0x08) || *csize == 0xFFFF'FFFFu) break;
    const uint64_t end = pos + 30 + *nlen + *xlen + *csize;
    // An entry that runs past the limit is not counted, so the reported length ends with the last
    // whole entry. For example, a first entry with a 5-byte name, no extra field and 100 data
    // bytes ends at 135.
    if (end > reader.limit()) break;
    pos = end;
    ++entries;
  }
  if (entries == 0) return std::nullopt;
  Resolution r = new_resolution(pos, Confidence::Low, FileKind::Zip, "eocd_not_found");
  add_evidence(r, walk::counter("local_entries:", entries));
  add_warning(r, codes::kTruncatedOrDamaged);
  return r;
}

std::optional<Resolution> resolve_zip(const SignatureRow&, BoundedReader& reader) {
  auto first_name_len = reader.read_u16_le(26);
  if (!first_name_len || *first_name_len < 1 || *first_name_len > kZipMaxFirstName) return std::nullopt;
  auto first_name = reader.read_bytes(30, *first_name_len);
  if (!first_name || std::find(first_name->begin(), first_name->end(), 0) != first_name->end()) return std::nullopt;

  uint64_t from = 30 + uint64_t{*first_name_len};
  // Tries each end-record signature in turn. A rejected one resumes the search 4 bytes further on,
  // and when no more are found the local headers decide.
  for (;;) {
    auto e = reader.find_bytes(kEocdSig, from, reader.limit());
    if (!e) return walk_zip_local_headers(reader);
    from = *e + 4;
    auto rec = reader.read_bytes(*e, 22);
    if (!rec) continue;
    const uint16_t n16 = walk::le16(*rec, 10);
    const uint32_t s32 = walk::le32(*rec, 12);
    const uint32_t o32 = walk::le32(*rec, 16);
    const uint16_t comment = walk::le16(*rec, 20);
    uint64_t n = n16, s = s32, o = o32;
    bool accepted = false;
    if (n16 == 0xFFFF || s32 == 0xFFFF'FFFFu || o32 == 0xFFFF'FFFFu) {
      // An all-ones field defers to ZIP64. The 20-byte locator sits directly before the end record
      // and holds the ZIP64 record's position at its byte 8, hence *e - 12. The directory must
      // then end at that record, not at *e.
      if (*e >= 20 && walk::reader_has(reader, *e - 20, "PK\x06\x07")) {
        auto z = reader.read_u64_le(*e - 12);
        if (z && *z < *e && walk::reader_has(reader, *z, "PK\x06\x06")) {
          auto zn = reader.read_u64_le(*z + 32);
          auto zs = reader.read_u64_le(*z + 40);
          auto zo = reader.read_u64_le(*z + 48);
          if (zn && zs && zo) {
            n = *zn;
            s = *zs;
            o = *zo;
            accepted = walk::checked_add(o, s) == *z;
          }
        }
      }
    } else {
      // The directory must end exactly where the record starts: offset 1000 and size 200 need the
      // record at 1200. A stored inner ZIP's record fails this, as its offsets count from its own
      // start. Widening first keeps the sum from wrapping at 32 bits.
      accepted = uint64_t{o32} + s32 == *e;
    }
    if (!accepted) {
      const uint64_t ss = s32, oo = o32;
      // A directory said to reach past its own record, yet of believable size, ends the search.
      // With the record at 1000, offset 2000 and size 500 give 2500 > 1000 and 500 < 64000, so the
      // local headers are walked instead.
      if (ss != 0xFFFF'FFFFu && oo != 0xFFFF'FFFFu && oo + ss > *e && ss < 64 * std::max<uint64_t>(*e, 1)) {
        return walk_zip_local_headers(reader);
      }
      continue;
    }
    const uint64_t end = *e + 22 + comment;
    if (end > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Zip, "eocd_comment_beyond_available");

    const uint64_t want = std::min(n, kZipMaxEntries);
    std::vector<std::string> names;
    std::vector<uint64_t> offsets;
    uint64_t pos = o;
    uint64_t walked = 0;
    while (walked < want && pos < *e) {
      if (!walk::reader_has(reader, pos, "PK\x01\x02")) break;
      auto nlen = reader.read_u16_le(pos + 28);
      auto xlen = reader.read_u16_le(pos + 30);
      auto clen = reader.read_u16_le(pos + 32);
      auto local = reader.read_u32_le(pos + 42);
      if (!nlen || !xlen || !clen || !local) break;
      // An unreadable name still takes a slot, which keeps names and offsets at the same index.
      if (auto name = reader.read_bytes(pos + 46, *nlen)) names.emplace_back(name->begin(), name->end());
      else names.emplace_back();
      offsets.push_back(*local);
      pos += 46 + uint64_t{*nlen} + *xlen + *clen;
      ++walked;
    }
    // The walk must read every wanted entry and stop at the end record or the ZIP64 record before
    // it. Above the entry cap it stops early, so where it stopped is not checked. A mismatch
    // lowers the confidence to Medium but does not reject the file.
    bool consistent = walked == want &&
                      (n > kZipMaxEntries || pos == *e || (pos < *e && walk::reader_has(reader, pos, "PK\x06\x06")));
    if (consistent && !offsets.empty()) {
      // The carved file starts at 0, so the first listed entry must have its local header there,
      // and each header must lie before the directory.
      consistent = offsets.front() == 0 &&
                   std::all_of(offsets.begin(), offsets.end(), [&](uint64_t off) { return off < o; });
    }
    const ZipPackage package = classify_zip_package(reader, names, offsets);
    Resolution r = new_resolution(end, consistent ? Confidence::High : Confidence::Medium, package.kind, "eocd_found");
    add_evidence(r, walk::counter("entries:", n));
    if (consistent) add_evidence(r, "central_directory_consistent");
    if (package.tag) add_evidence(r, *package.tag);
    return r;
  }
}

}  // namespace vl::carving
