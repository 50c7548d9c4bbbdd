/*
 * Decides whether a file's bytes bear out the kind it is taken for, and reports the result under
 * the name of the method used. Cheap verdicts come first: cancellation, length, and a signature
 * for kinds known only by their first bytes. What is left goes to the validator of its format,
 * which gets the whole file. A caller that holds just the beginning of a file can ask for the
 * cheap verdict alone and learns from an empty result that the full check is needed.
 */
#include "formats/validate.h"

#include <cstring>

#include "domain/byte_match.h"
#include "domain/bytes.h"
#include "formats/detect.h"
#include "formats/jpeg/jpeg_validate.h"
#include "formats/pdf/validate.h"
#include "formats/png/png.h"
#include "formats/validate/archive.h"
#include "formats/validate/basic.h"
#include "formats/validate/document.h"
#include "formats/validate/image.h"
#include "formats/validate/media.h"
#include "formats/validate/report.h"
#include "formats/validate/stream.h"
#include "formats/zip/validate.h"

namespace vl::formats {

namespace {


struct Signature {
  size_t min_length;
  std::string_view method;
};

// The position is compared with the size first, so the subtraction cannot wrap. In a 6-byte input,
// 6 bytes wanted at position 4 find only 2 and give false.
bool raw_at(Bytes b, size_t at, std::initializer_list<uint8_t> want) {
  if (at > b.size() || b.size() - at < want.size()) return false;
  return std::memcmp(b.data() + at, std::data(want), want.size()) == 0;
}

// Kinds recognised by their first bytes only; nothing when the kind has a real check. b holds
// the file's first bytes (at least kSignatureHeadBytes of them, or the whole file), n is its
// length.
std::optional<ValidationReport> signature_only(Bytes b, uint64_t n, FileKind kind) {
  // min is compared with the length of the file, not of the head. The match argument is evaluated
  // before this call even for a file that is too short, so each comparison has to keep within b by
  // itself.
  auto report = [&](size_t min, bool match, std::string_view method) {
    return signature_report(n, n >= min && match, method);
  };
  switch (kind) {
    // Bytes 4 to 7 hold the RIFF size, which is not compared; the 12 bytes needed are the tag, the
    // size and the form name.
    case FileKind::Webp: return report(12, bytes_equal(b, 0, "RIFF") && bytes_equal(b, 8, "WEBP"), "webp-signature");
    // The brand after "ftyp" is not looked at, so a match shows the box layout but not which brand
    // the file declares.
    case FileKind::Heic: return report(8, bytes_equal(b, 4, "ftyp"), "heic-signature");
    case FileKind::Hwp:
    case FileKind::Doc:
    case FileKind::Xls:
    case FileKind::Ppt:
    case FileKind::Msg:
      // These kinds share one container signature, so a match does not tell a Doc from an Xls.
      return report(8, raw_at(b, 0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}), "ole2-signature");
    case FileKind::Rar: return report(6, raw_at(b, 0, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07}), "rar-signature");
    case FileKind::SevenZip: return report(6, raw_at(b, 0, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}), "7z-signature");
    case FileKind::Mkv: return report(4, raw_at(b, 0, {0x1A, 0x45, 0xDF, 0xA3}), "ebml-signature");
    case FileKind::Flac: return report(4, bytes_equal(b, 0, "fLaC"), "flac-signature");
    case FileKind::Rtf: return report(5, bytes_equal(b, 0, "{\\rtf"), "rtf-signature");
    case FileKind::Exe: return report(2, bytes_equal(b, 0, "MZ"), "pe-signature");
    case FileKind::Dbx: return report(4, raw_at(b, 0, {0xCF, 0xAD, 0x12, 0xFE}), "dbx-signature");
    case FileKind::Dwg: return report(4, bytes_equal(b, 0, "AC10"), "dwg-signature");
    case FileKind::Indd:
      return report(8, raw_at(b, 0, {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5}), "indd-signature");
    case FileKind::Bz2:
      // Four header bytes and a six-byte marker make the minimum of 10. The digit is the block
      // size, '1' to '9'. The marker is that of a first block or, for a stream with no data, that
      // of the stream's end, so an empty archive matches too.
      return report(10,
                    bytes_equal(b, 0, "BZh") && n > 3 && b[3] >= '1' && b[3] <= '9' &&
                        (raw_at(b, 4, {0x31, 0x41, 0x59, 0x26, 0x53, 0x59}) ||
                         raw_at(b, 4, {0x17, 0x72, 0x45, 0x38, 0x50, 0x90})),
                    "bzip2-signature");
    case FileKind::Vhdx: return report(8, bytes_equal(b, 0, "vhdxfile"), "vhdx-signature");
    case FileKind::Vmdk: return report(4, bytes_equal(b, 0, "KDMV"), "vmdk-signature");
    default: return std::nullopt;
  }
}

}  // namespace

namespace {

// The verdicts that need nothing but the length (and, for kinds known by their signature, the
// first bytes); nothing when the kind's check reads the whole file.
std::optional<ValidationReport> verdict_from_head(Bytes head, uint64_t n, FileKind kind, const CancelFlag& cancel) {
  // Cancellation is asked about before the length, so a cancelled check of an empty or oversized
  // file reports "cancelled".
  if (cancel.is_cancelled()) return report_with_issue("independent", "cancelled");
  // Recordings are checked through a mapping, box by box, chunk by chunk and frame by frame.
  const bool streamed = kind == FileKind::Mp4 || kind == FileKind::Mov || kind == FileKind::Avi || kind == FileKind::Wav ||
                        kind == FileKind::Mp3;
  // The length limit depends on the kind: the five listed above have their own, and other media,
  // such as M4a or Cr3, fall under the general one. A file of exactly the limit is accepted.
  if (n > (streamed ? kMaxStreamedMediaBytes : kMaxRepairInputBytes)) return report_with_issue("independent", "input_too_large");
  if (n == 0) return invalid_report("independent", "empty");
  // Zip-based kinds leave before the signature step, as their check needs the whole file.
  if (is_zip_family(kind)) return std::nullopt;
  // A signature that does not match is a final verdict as well; only a kind without an entry there
  // goes on.
  if (auto signature = signature_only(head, n, kind)) return signature;
  if (structure_check_reads(kind)) return std::nullopt;
  if (kind == FileKind::Txt) return report_with_issue("text", "structure_validator_not_available");
  if (kind == FileKind::Unknown) return report_with_issue("independent", "unknown_type");
  // Formats whose validator is not part of this build: nothing could be decided.
  return report_with_issue("independent", "structure_validator_not_available");
}

}  // namespace

// This list and the switch in validate_structure must agree. A kind with a case there but missing
// here is answered with "structure_validator_not_available" before the switch is reached; a kind
// listed here without a case falls to its default. Kinds with an entry in signature_only do not
// belong here, since validate_structure would stop at the signature.
bool structure_check_reads(FileKind kind) {
  if (is_zip_family(kind)) return true;
  switch (kind) {
    case FileKind::Jpeg:
    case FileKind::Gif:
    case FileKind::Bmp:
    case FileKind::Gzip:
    case FileKind::Sqlite:
    case FileKind::Mp4:
    case FileKind::Mov:
    case FileKind::Cr3:
    case FileKind::ThreeGp:
    case FileKind::M4a:
    case FileKind::Avi:
    case FileKind::Wav:
    case FileKind::Mp3:
    case FileKind::Tiff:
    case FileKind::Cr2:
    case FileKind::Nef:
    case FileKind::Arw:
    case FileKind::Dng:
    case FileKind::Orf:
    case FileKind::Rw2:
    case FileKind::Raf:
    case FileKind::Psd:
    case FileKind::Ico:
    case FileKind::Png:
    case FileKind::Pdf:
    case FileKind::Eml:
    case FileKind::Pst:
    case FileKind::Eps:
    case FileKind::Ps:
    case FileKind::Mts:
    case FileKind::Mpg:
    case FileKind::Aac:
    case FileKind::Ogg:
    case FileKind::Flv:
    case FileKind::Wmv:
    case FileKind::Wma:
    case FileKind::Aiff:
    case FileKind::Mid:
    case FileKind::Xz:
    case FileKind::Cab:
    case FileKind::Tar:
    case FileKind::Iso:
    case FileKind::Vhd: return true;
    default: return false;
  }
}

// The length is that of the whole file, while head may be just its beginning. For kinds whose
// check reads the file, the result is empty even if the file is empty, too large or the work is
// cancelled; validate_structure reports those cases.
std::optional<ValidationReport> validate_structure_head(Bytes head, uint64_t length, FileKind kind,
                                                        const CancelFlag& cancel) {
  if (structure_check_reads(kind)) return std::nullopt;
  return verdict_from_head(head, length, kind, cancel);
}

// Here the bytes are the whole file, so they serve as their own head. The early verdict must come
// first: it keeps empty and oversized input away from the validators, several of which take no
// cancel flag.
ValidationReport validate_structure(Bytes bytes, FileKind kind, const CancelFlag& cancel,
                                    platform::Executor* executor) {
  if (auto verdict = verdict_from_head(bytes, bytes.size(), kind, cancel)) return *std::move(verdict);
  if (is_zip_family(kind)) return zip::validate_zip(bytes, kind, cancel);
  switch (kind) {
    case FileKind::Jpeg: return validate_jpeg(bytes, cancel);
    case FileKind::Gif: return validate_gif(bytes, cancel);
    case FileKind::Bmp: return validate_bmp(bytes);
    case FileKind::Gzip: return validate_gzip(bytes, cancel);
    case FileKind::Sqlite: return validate_sqlite(bytes, cancel);
    case FileKind::Mp4:
    case FileKind::Mov:
    case FileKind::Cr3:
    case FileKind::ThreeGp:
    case FileKind::M4a: return validate_isobmff(bytes, cancel);
    // The form name and the chunk names are four-character codes, so the trailing space in "AVI "
    // and "fmt " is part of the name.
    case FileKind::Avi: return validate_riff(bytes, "AVI ", {"hdrl", "movi"}, cancel);
    case FileKind::Wav: return validate_riff(bytes, "WAVE", {"fmt ", "data"}, cancel);
    case FileKind::Mp3: return validate_mp3(bytes, cancel);
    case FileKind::Tiff:
    case FileKind::Cr2:
    case FileKind::Nef:
    case FileKind::Arw:
    case FileKind::Dng:
    case FileKind::Orf:
    // The kind goes along because camera raw files share this check with plain TIFF; Raf and Cr3
    // are handled by other validators.
    case FileKind::Rw2: return validate_tiff(bytes, kind, cancel);
    case FileKind::Raf: return validate_raf(bytes);
    case FileKind::Psd: return validate_psd(bytes, cancel);
    case FileKind::Ico: return validate_ico(bytes);
    case FileKind::Png: return validate_png(bytes, cancel);
    // The only validator that is given the executor.
    case FileKind::Pdf: return pdf::validate_pdf(bytes, cancel, executor);
    case FileKind::Eml: return validate_eml(bytes);
    case FileKind::Pst: return validate_pst(bytes);
    case FileKind::Eps:
    case FileKind::Ps: return validate_postscript(bytes);
    case FileKind::Mts: return validate_mpeg_ts(bytes, cancel);
    case FileKind::Mpg: return validate_mpeg_ps(bytes, cancel);
    case FileKind::Aac: return validate_adts(bytes, cancel);
    case FileKind::Ogg: return validate_ogg(bytes, cancel);
    case FileKind::Flv: return validate_flv(bytes, cancel);
    case FileKind::Wmv:
    case FileKind::Wma: return validate_asf(bytes, cancel);
    case FileKind::Aiff: return validate_aiff(bytes, cancel);
    case FileKind::Mid: return validate_midi(bytes);
    case FileKind::Xz: return validate_xz(bytes, cancel);
    case FileKind::Cab: return validate_cab(bytes);
    case FileKind::Tar: return validate_tar(bytes, cancel);
    case FileKind::Iso: return validate_iso9660(bytes);
    case FileKind::Vhd: return validate_vhd(bytes);
    default: return report_with_issue("independent", "structure_validator_not_available");  // not reached
  }
}

}  // namespace vl::formats
