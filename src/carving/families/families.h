// One resolver per family byte; each family group lives in its own file under families/.
#pragma once

#include <optional>

#include "carving/resolve.h"

namespace vl::carving {

using FamilyResolver = std::optional<Resolution> (*)(const SignatureRow& row, BoundedReader& reader);

// The resolver of a family byte; the signature-only resolver for a byte outside 0..45.
FamilyResolver family_resolver(uint8_t family);

// Family 0: the JPEG marker walk. Also used directly on embedded EXIF thumbnails.
std::optional<Resolution> resolve_jpeg(BoundedReader& reader);

// Family 45 and every custom row: footer or limit, "signature:" + the row name.
std::optional<Resolution> resolve_signature_only(const SignatureRow& row, BoundedReader& reader);
// FLAC: the metadata blocks and the frames walked to the last sample STREAMINFO counts; the
// reader's limit with "length_unknown" when the stream does not say how long it is.
std::optional<Resolution> resolve_flac(const SignatureRow& row, BoundedReader& reader);

// The other families, by family byte.
std::optional<Resolution> resolve_png(const SignatureRow& row, BoundedReader& reader);         // 1
std::optional<Resolution> resolve_gif(const SignatureRow& row, BoundedReader& reader);         // 2
std::optional<Resolution> resolve_bmp(const SignatureRow& row, BoundedReader& reader);         // 3
// Without any end marker this still returns a result, at the reader's limit with Low confidence.
// Low is also used when the final startxref offset cannot be confirmed.
std::optional<Resolution> resolve_pdf(const SignatureRow& row, BoundedReader& reader);         // 4
std::optional<Resolution> resolve_zip(const SignatureRow& row, BoundedReader& reader);         // 5
std::optional<Resolution> resolve_riff(const SignatureRow& row, BoundedReader& reader);        // 6
std::optional<Resolution> resolve_isobmff(const SignatureRow& row, BoundedReader& reader);     // 7
// Returns nothing when the fixed header fields are wrong. The row is needed only for the
// footer-or-limit fallback, taken when the stored page count is zero or stale.
std::optional<Resolution> resolve_sqlite(const SignatureRow& row, BoundedReader& reader);      // 8
std::optional<Resolution> resolve_mp3_id3(const SignatureRow& row, BoundedReader& reader);     // 9
std::optional<Resolution> resolve_mp3_sync(const SignatureRow& row, BoundedReader& reader);    // 10
std::optional<Resolution> resolve_gzip(const SignatureRow& row, BoundedReader& reader);        // 11
std::optional<Resolution> resolve_7z(const SignatureRow& row, BoundedReader& reader);          // 12
std::optional<Resolution> resolve_rar(const SignatureRow& row, BoundedReader& reader);         // 13
// The size never exceeds Medium confidence and carries a warning, because data appended after the
// last section, as installers often do, is not declared in the headers and is not counted.
std::optional<Resolution> resolve_pe(const SignatureRow& row, BoundedReader& reader);          // 14
std::optional<Resolution> resolve_ole2(const SignatureRow& row, BoundedReader& reader);        // 15
std::optional<Resolution> resolve_ebml(const SignatureRow& row, BoundedReader& reader);        // 16
// A zero byte met before the braces balance means no result, since RTF is plain text. The row
// serves the fallback when the data ends with groups still open.
std::optional<Resolution> resolve_rtf(const SignatureRow& row, BoundedReader& reader);         // 17
std::optional<Resolution> resolve_tiff(const SignatureRow& row, BoundedReader& reader);        // 18
std::optional<Resolution> resolve_raf(const SignatureRow& row, BoundedReader& reader);         // 19
std::optional<Resolution> resolve_psd(const SignatureRow& row, BoundedReader& reader);         // 20
std::optional<Resolution> resolve_ico(const SignatureRow& row, BoundedReader& reader);         // 21
std::optional<Resolution> resolve_pst(const SignatureRow& row, BoundedReader& reader);         // 22
std::optional<Resolution> resolve_eml(const SignatureRow& row, BoundedReader& reader);         // 23
std::optional<Resolution> resolve_eps_binary(const SignatureRow& row, BoundedReader& reader);  // 24
std::optional<Resolution> resolve_postscript(const SignatureRow& row, BoundedReader& reader);  // 25
std::optional<Resolution> resolve_dwg(const SignatureRow& row, BoundedReader& reader);         // 26
std::optional<Resolution> resolve_indd(const SignatureRow& row, BoundedReader& reader);        // 27
std::optional<Resolution> resolve_asf(const SignatureRow& row, BoundedReader& reader);         // 28
std::optional<Resolution> resolve_flv(const SignatureRow& row, BoundedReader& reader);         // 29
std::optional<Resolution> resolve_mpeg_ps(const SignatureRow& row, BoundedReader& reader);     // 30
std::optional<Resolution> resolve_mpeg_ts(const SignatureRow& row, BoundedReader& reader);     // 31
std::optional<Resolution> resolve_m2ts(const SignatureRow& row, BoundedReader& reader);        // 32
std::optional<Resolution> resolve_ogg(const SignatureRow& row, BoundedReader& reader);         // 33
std::optional<Resolution> resolve_adts(const SignatureRow& row, BoundedReader& reader);        // 34
std::optional<Resolution> resolve_aiff(const SignatureRow& row, BoundedReader& reader);        // 35
std::optional<Resolution> resolve_midi(const SignatureRow& row, BoundedReader& reader);        // 36
// The primary volume descriptor lies 32,768 bytes in, so the reader must start at the beginning of
// the image and reach past that point. A volume larger than the available data is reported as
// truncated at the limit.
std::optional<Resolution> resolve_iso9660(const SignatureRow& row, BoundedReader& reader);     // 37
// The size is the one the cabinet header declares; the compressed data is not read. High
// confidence needs a plausible first file entry.
std::optional<Resolution> resolve_cab(const SignatureRow& row, BoundedReader& reader);         // 38
// Confidence stays Medium at best: the end is recognised by a 48-bit pattern at any bit position,
// and no block is decompressed to confirm its CRC.
std::optional<Resolution> resolve_bzip2(const SignatureRow& row, BoundedReader& reader);       // 39
// Nothing is decompressed; the checksums compared are those of the stream headers and footers.
// High confidence also needs each stream's index to be where its footer says.
std::optional<Resolution> resolve_xz(const SignatureRow& row, BoundedReader& reader);          // 40
// The first header must carry "ustar", so older archives without it give no result. Two zero
// blocks after the last entry give High confidence; a single one, or a damaged later header, gives
// Low with a warning.
std::optional<Resolution> resolve_tar(const SignatureRow& row, BoundedReader& reader);         // 41
std::optional<Resolution> resolve_vhd(const SignatureRow& row, BoundedReader& reader);         // 42
std::optional<Resolution> resolve_vhdx(const SignatureRow& row, BoundedReader& reader);        // 43
std::optional<Resolution> resolve_vmdk(const SignatureRow& row, BoundedReader& reader);        // 44

}  // namespace vl::carving
