#include "carving/resolve.h"

#include "carving/families/families.h"

namespace vl::carving {

Resolution new_resolution(uint64_t length, Confidence confidence, FileKind kind, std::string_view first_evidence) {
  Resolution r;
  r.length = length;
  r.confidence = confidence;
  r.kind = kind;
  r.evidence.emplace_back(first_evidence);
  return r;
}

void add_evidence(Resolution& resolution, std::string_view text) { resolution.evidence.emplace_back(text); }
void add_warning(Resolution& resolution, std::string_view text) { resolution.warnings.emplace_back(text); }

Resolution truncated_resolution(uint64_t length, FileKind kind, std::string_view text) {
  Resolution r = new_resolution(length, Confidence::Low, kind, text);
  add_warning(r, codes::kTruncated);
  return r;
}

std::optional<Resolution> resolve_by_footer_or_limit(const SignatureRow& row, BoundedReader& reader, FileKind kind,
                                                     std::string_view text) {
  const uint64_t header_end = row.header_end();
  if (row.footer) {
    if (auto p = reader.find_bytes(*row.footer, header_end, reader.limit())) {
      Resolution r = new_resolution(*p + row.footer->size(), Confidence::Low, kind, codes::kFooterFound);
      add_evidence(r, text);
      return r;
    }
  }
  if (reader.is_aborted() || header_end > reader.limit()) return std::nullopt;
  Resolution r = new_resolution(reader.limit(), Confidence::Low, kind, codes::kMaxSizeGuess);
  add_evidence(r, text);
  add_warning(r, codes::kLengthUnknown);
  return r;
}

namespace {
std::optional<Resolution> jpeg_family(const SignatureRow&, BoundedReader& reader) { return resolve_jpeg(reader); }
}  // namespace

FamilyResolver family_resolver(uint8_t family) {
  static constexpr FamilyResolver kTable[kFamilyCount] = {
      jpeg_family,
      resolve_png,
      resolve_gif,
      resolve_bmp,
      resolve_pdf,
      resolve_zip,
      resolve_riff,
      resolve_isobmff,
      resolve_sqlite,
      resolve_mp3_id3,
      resolve_mp3_sync,
      resolve_gzip,
      resolve_7z,
      resolve_rar,
      resolve_pe,
      resolve_ole2,
      resolve_ebml,
      resolve_rtf,
      resolve_tiff,
      resolve_raf,
      resolve_psd,
      resolve_ico,
      resolve_pst,
      resolve_eml,
      resolve_eps_binary,
      resolve_postscript,
      resolve_dwg,
      resolve_indd,
      resolve_asf,
      resolve_flv,
      resolve_mpeg_ps,
      resolve_mpeg_ts,
      resolve_m2ts,
      resolve_ogg,
      resolve_adts,
      resolve_aiff,
      resolve_midi,
      resolve_iso9660,
      resolve_cab,
      resolve_bzip2,
      resolve_xz,
      resolve_tar,
      resolve_vhd,
      resolve_vhdx,
      resolve_vmdk,
      resolve_signature_only,
  };
  return family < kFamilyCount ? kTable[family] : resolve_signature_only;
}
std::optional<Resolution> resolve_candidate(const SignatureRow& row, BoundedReader& reader) {
  return family_resolver(row.family)(row, reader);
}

}  // namespace vl::carving
