/*
 * Turns a signature row and a bounded reader into a resolution by looking up the resolver for the
 * row's family byte in a table fixed at compile time. The resolver's answer is passed back as it
 * is, and it may be empty. The other functions build such answers: each starts from one evidence
 * text, so the evidence list is never empty, and further evidence or warnings are appended in
 * order. Nothing here keeps state between calls.
 */
#include "carving/resolve.h"

#include <algorithm>
#include <iterator>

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

// The search covers entries added during this call too, so a text repeated within evidence is also
// added just once.
void append_new_evidence(std::vector<std::string>& reasons, const std::vector<std::string>& evidence) {
  for (const auto& e : evidence) {
    if (std::find(reasons.begin(), reasons.end(), e) == reasons.end()) reasons.push_back(e);
  }
}

Resolution truncated_resolution(uint64_t length, FileKind kind, std::string_view text) {
  Resolution r = new_resolution(length, Confidence::Low, kind, text);
  add_warning(r, codes::kTruncated);
  return r;
}

// The footer search starts after the header, so bytes of the header cannot pass for the footer.
// With a header end of 8 and a two-byte footer found at 100, the length is 102.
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
  // An empty search result also comes from a cancelled read, which says nothing about the file, so
  // no guess is made then. A header reaching past the limit leaves no room for a candidate either.
  if (reader.is_aborted() || header_end > reader.limit()) return std::nullopt;
  Resolution r = new_resolution(reader.limit(), Confidence::Low, kind, codes::kMaxSizeGuess);
  add_evidence(r, text);
  add_warning(r, codes::kLengthUnknown);
  return r;
}

namespace {
// Drops the row, which resolve_jpeg does not take, so that it fits the table's common signature.
std::optional<Resolution> jpeg_family(const SignatureRow&, BoundedReader& reader) { return resolve_jpeg(reader); }

struct FamilyEntry {
  Family family;
  FamilyResolver resolve;
};

// Each entry sits at its family's byte, so a resolver moved or left out fails the build.
template <size_t N>
constexpr bool in_family_order(const FamilyEntry (&table)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (family_byte(table[i].family) != i) return false;
  }
  return true;
}
}  // namespace

FamilyResolver family_resolver(uint8_t family) {
  static constexpr FamilyEntry kTable[] = {
      {Family::Jpeg, jpeg_family},
      {Family::Png, resolve_png},
      {Family::Gif, resolve_gif},
      {Family::Bmp, resolve_bmp},
      {Family::Pdf, resolve_pdf},
      {Family::Zip, resolve_zip},
      {Family::Riff, resolve_riff},
      {Family::IsoBmff, resolve_isobmff},
      {Family::Sqlite, resolve_sqlite},
      {Family::Mp3Id3, resolve_mp3_id3},
      {Family::Mp3Sync, resolve_mp3_sync},
      {Family::Gzip, resolve_gzip},
      {Family::SevenZip, resolve_7z},
      {Family::Rar, resolve_rar},
      {Family::Pe, resolve_pe},
      {Family::Ole2, resolve_ole2},
      {Family::Ebml, resolve_ebml},
      {Family::Rtf, resolve_rtf},
      {Family::Tiff, resolve_tiff},
      {Family::Raf, resolve_raf},
      {Family::Psd, resolve_psd},
      {Family::Ico, resolve_ico},
      {Family::Pst, resolve_pst},
      {Family::Eml, resolve_eml},
      {Family::EpsBinary, resolve_eps_binary},
      {Family::Postscript, resolve_postscript},
      {Family::Dwg, resolve_dwg},
      {Family::Indd, resolve_indd},
      {Family::Asf, resolve_asf},
      {Family::Flv, resolve_flv},
      {Family::MpegPs, resolve_mpeg_ps},
      {Family::MpegTs, resolve_mpeg_ts},
      {Family::M2ts, resolve_m2ts},
      {Family::Ogg, resolve_ogg},
      {Family::Adts, resolve_adts},
      {Family::Aiff, resolve_aiff},
      {Family::Midi, resolve_midi},
      {Family::Iso9660, resolve_iso9660},
      {Family::Cab, resolve_cab},
      {Family::Bzip2, resolve_bzip2},
      {Family::Xz, resolve_xz},
      {Family::Tar, resolve_tar},
      {Family::Vhd, resolve_vhd},
      {Family::Vhdx, resolve_vhdx},
      {Family::Vmdk, resolve_vmdk},
      {Family::SignatureOnly, resolve_signature_only},
  };
  // The order check sees only the entries present, so a family missing at the end of the table
  // would pass it; the size check catches that.
  static_assert(std::size(kTable) == kFamilyCount);
  static_assert(in_family_order(kTable));
  // The byte comes from a row and may lie outside the table; such a row gets the signature-only
  // resolver instead of an out-of-range read.
  return family < kFamilyCount ? kTable[family].resolve : resolve_signature_only;
}
std::optional<Resolution> resolve_candidate(const SignatureRow& row, BoundedReader& reader) {
  return family_resolver(row.family)(row, reader);
}

}  // namespace vl::carving
