/*
 * Builds the table of file signatures that the carving scan looks for. A small builder turns
 * literals into rows that own their bytes, and each call returns a fresh table. The scan compares
 * a row's header at the candidate's start plus the header offset, lets the family choose the
 * resolver and any cheap check before it, and uses the maximum size as one of the limits on the
 * file's length.
 */
#include "carving/catalog.h"

#include <initializer_list>

namespace vl::carving {

// For the tar row this is 257 + 5 = 262. The scan drops a resolved file shorter than this, since
// such a file would not even contain the header it was found by.
uint64_t SignatureRow::header_end() const {
  const uint64_t len = header.size();
  return header_offset > UINT64_MAX - len ? UINT64_MAX : header_offset + len;
}

// The row takes copies, so the spans need to stay valid only during the call.
SignatureRow make_signature_row(std::string_view name, FileKind kind, std::span<const uint8_t> header,
                                uint64_t header_offset, std::optional<std::span<const uint8_t>> footer,
                                uint64_t max_size, uint8_t family) {
  SignatureRow row;
  row.name = std::string(name);
  row.kind = kind;
  row.extension = std::string(extension_of_kind(kind));
  row.header.assign(header.begin(), header.end());
  row.header_offset = header_offset;
  // No footer stays distinct from an empty one: the field is set only when the caller passes a
  // span.
  if (footer) row.footer = std::vector<uint8_t>(footer->begin(), footer->end());
  row.max_size = max_size;
  row.family = family;
  row.custom = false;
  return row;
}

namespace {

using Bytes = std::initializer_list<uint8_t>;

// Takes the characters without the literal's closing zero, so "FORM" gives four bytes. A literal
// with a zero inside would be cut there, which is why headers holding zeros, such as SQLite's, are
// byte lists.
std::vector<uint8_t> text(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Collects rows in call order. The longer add takes an optional footer; the shorter one lets a
// braced byte list stand for the header and sets no footer.
struct Builder {
  SignatureCatalog rows;

  void add(std::string_view name, FileKind kind, std::vector<uint8_t> header, uint64_t offset,
           std::optional<std::vector<uint8_t>> footer, uint64_t max_size, Family family) {
    std::optional<std::span<const uint8_t>> f;
    // The span looks into the footer parameter, which lives until make_signature_row has copied
    // it.
    if (footer) f = std::span<const uint8_t>(*footer);
    rows.push_back(make_signature_row(name, kind, header, offset, f, max_size, family_byte(family)));
  }
  void add(std::string_view name, FileKind kind, Bytes header, uint64_t offset, uint64_t max_size, Family family) {
    add(name, kind, std::vector<uint8_t>(header), offset, std::nullopt, max_size, family);
  }
};

}  // namespace

SignatureCatalog build_signature_catalog() {
  using K = FileKind;
  using F = Family;
  Builder b;
  // Only spares the vector from growing; keep the constant in step with the rows added below.
  b.rows.reserve(kBuiltInRowCount);
  b.add("jpeg", K::Jpeg, {0xFF, 0xD8, 0xFF}, 0, std::vector<uint8_t>{0xFF, 0xD9}, 64 * kMiB, F::Jpeg);
  b.add("png", K::Png, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, 0,
        std::vector<uint8_t>{0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}, 256 * kMiB, F::Png);
  b.add("gif87a", K::Gif, text("GIF87a"), 0, std::vector<uint8_t>{0x00, 0x3B}, 64 * kMiB, F::Gif);
  b.add("gif89a", K::Gif, text("GIF89a"), 0, std::vector<uint8_t>{0x00, 0x3B}, 64 * kMiB, F::Gif);
  b.add("bmp", K::Bmp, {0x42, 0x4D}, 0, 256 * kMiB, F::Bmp);
  b.add("pdf", K::Pdf, text("%PDF-"), 0, text("%%EOF"), kGiB, F::Pdf);
  b.add("zip", K::Zip, {0x50, 0x4B, 0x03, 0x04}, 0, 4 * kGiB, F::Zip);
  // RIFF is a container for several formats, so this kind is only the row's own. The scan's filter
  // by file kind looks at the kind the resolver returns.
  b.add("riff", K::Wav, {0x52, 0x49, 0x46, 0x46}, 0, 4 * kGiB, F::Riff);
  // The "ftyp" tag follows a four-byte box size, so the file starts four bytes before the match.
  b.add("isobmff", K::Mp4, {0x66, 0x74, 0x79, 0x70}, 4, 4 * kGiB, F::IsoBmff);
  b.add("sqlite", K::Sqlite,
        {0x53, 0x51, 0x4C, 0x69, 0x74, 0x65, 0x20, 0x66, 0x6F, 0x72, 0x6D, 0x61, 0x74, 0x20, 0x33, 0x00}, 0,
        4 * kGiB, F::Sqlite);
  b.add("mp3-id3", K::Mp3, {0x49, 0x44, 0x33}, 0, 256 * kMiB, F::Mp3Id3);
  // Two bytes match often by chance and at every frame of a stream. For this family the scan also
  // drops a match that a preceding frame leads up to, so a stream's later frames do not become
  // files of their own.
  b.add("mp3-sync-fb", K::Mp3, {0xFF, 0xFB}, 0, 256 * kMiB, F::Mp3Sync);
  b.add("mp3-sync-fa", K::Mp3, {0xFF, 0xFA}, 0, 256 * kMiB, F::Mp3Sync);
  b.add("mp3-sync-f3", K::Mp3, {0xFF, 0xF3}, 0, 256 * kMiB, F::Mp3Sync);
  b.add("mp3-sync-f2", K::Mp3, {0xFF, 0xF2}, 0, 256 * kMiB, F::Mp3Sync);
  b.add("gzip", K::Gzip, {0x1F, 0x8B, 0x08}, 0, 4 * kGiB, F::Gzip);
  b.add("7z", K::SevenZip, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}, 0, 4 * kGiB, F::SevenZip);
  b.add("rar", K::Rar, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07}, 0, 4 * kGiB, F::Rar);
  b.add("pe", K::Exe, {0x4D, 0x5A}, 0, 512 * kMiB, F::Pe);
  // Several document formats share this container header, so the header alone does not settle the
  // kind.
  b.add("ole2", K::Unknown, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, 0, kGiB, F::Ole2);
  b.add("ebml", K::Mkv, {0x1A, 0x45, 0xDF, 0xA3}, 0, 4 * kGiB, F::Ebml);
  b.add("rtf", K::Rtf, {0x7B, 0x5C, 0x72, 0x74, 0x66}, 0, 256 * kMiB, F::Rtf);
  b.add("flac", K::Flac, {0x66, 0x4C, 0x61, 0x43, 0x00, 0x00, 0x00, 0x22}, 0, 256 * kMiB, F::SignatureOnly);
  b.add("tiff-le", K::Tiff, {0x49, 0x49, 0x2A, 0x00}, 0, kGiB, F::Tiff);
  b.add("tiff-be", K::Tiff, {0x4D, 0x4D, 0x00, 0x2A}, 0, kGiB, F::Tiff);
  // The next four rows have marks other than TIFF's own but go to the same resolver family.
  b.add("orf-iiro", K::Orf, {0x49, 0x49, 0x52, 0x4F}, 0, kGiB, F::Tiff);
  b.add("orf-iirs", K::Orf, {0x49, 0x49, 0x52, 0x53}, 0, kGiB, F::Tiff);
  b.add("orf-mmor", K::Orf, {0x4D, 0x4D, 0x4F, 0x52}, 0, kGiB, F::Tiff);
  b.add("rw2", K::Rw2, {0x49, 0x49, 0x55, 0x00}, 0, kGiB, F::Tiff);
  b.add("raf", K::Raf, text("FUJIFILMCCD-RAW "), 0, std::nullopt, kGiB, F::Raf);
  b.add("psd", K::Psd, {0x38, 0x42, 0x50, 0x53, 0x00, 0x01}, 0, 4 * kGiB, F::Psd);
  // Differs from the row above in the last header byte, the version, and allows files twice as
  // large.
  b.add("psb", K::Psd, {0x38, 0x42, 0x50, 0x53, 0x00, 0x02}, 0, 8 * kGiB, F::Psd);
  b.add("ico", K::Ico, {0x00, 0x00, 0x01, 0x00}, 0, 64 * kMiB, F::Ico);
  b.add("pst", K::Pst, text("!BDN"), 0, std::nullopt, 64 * kGiB, F::Pst);
  b.add("dbx-messages", K::Dbx, {0xCF, 0xAD, 0x12, 0xFE, 0xC5, 0xFD, 0x74, 0x6F}, 0, 2 * kGiB, F::SignatureOnly);
  b.add("dbx-folders", K::Dbx, {0xCF, 0xAD, 0x12, 0xFE, 0xC6, 0xFD, 0x74, 0x6F}, 0, 64 * kMiB, F::SignatureOnly);
  // The mail rows match field names byte for byte, so a lower-case "received:" is not found by
  // this one.
  b.add("eml-received", K::Eml, text("Received:"), 0, std::nullopt, 64 * kMiB, F::Eml);
  b.add("eml-return-path", K::Eml, text("Return-Path:"), 0, std::nullopt, 64 * kMiB, F::Eml);
  b.add("eml-delivered-to", K::Eml, text("Delivered-To:"), 0, std::nullopt, 64 * kMiB, F::Eml);
  b.add("eml-from", K::Eml, text("From:"), 0, std::nullopt, 64 * kMiB, F::Eml);
  b.add("eml-message-id", K::Eml, text("Message-ID:"), 0, std::nullopt, 64 * kMiB, F::Eml);
  b.add("eml-mime-version", K::Eml, text("MIME-Version:"), 0, std::nullopt, 64 * kMiB, F::Eml);
  b.add("eml-date", K::Eml, text("Date:"), 0, std::nullopt, 64 * kMiB, F::Eml);
  b.add("eml-subject", K::Eml, text("Subject:"), 0, std::nullopt, 64 * kMiB, F::Eml);
  b.add("eps-binary", K::Eps, {0xC5, 0xD0, 0xD3, 0xC6}, 0, kGiB, F::EpsBinary);
  b.add("postscript", K::Ps, text("%!PS-Adobe-"), 0, std::nullopt, kGiB, F::Postscript);
  b.add("dwg", K::Dwg, text("AC10"), 0, std::nullopt, 256 * kMiB, F::Dwg);
  b.add("indd", K::Indd,
        {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5, 0xBD, 0x31, 0xEF, 0xE7, 0xFE, 0x74, 0xB7, 0x1D}, 0,
        4 * kGiB, F::Indd);
  b.add("asf", K::Wmv,
        {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}, 0,
        4 * kGiB, F::Asf);
  b.add("flv", K::Flv, {0x46, 0x4C, 0x56, 0x01}, 0, 4 * kGiB, F::Flv);
  b.add("mpeg-ps", K::Mpg, {0x00, 0x00, 0x01, 0xBA}, 0, 4 * kGiB, F::MpegPs);
  // One byte matches very often, so the scan first wants the same byte at 188 and 376, one and two
  // packets on. Places past the buffered bytes count as a match.
  b.add("mpeg-ts", K::Mts, {0x47}, 0, 4 * kGiB, F::MpegTs);
  // Each 188-byte packet has four bytes in front, making 192: the sync bytes are at 4, 196 and 388
  // from the file's start.
  b.add("m2ts", K::Mts, {0x47}, 4, 4 * kGiB, F::M2ts);
  b.add("ogg", K::Ogg, {0x4F, 0x67, 0x67, 0x53, 0x00}, 0, 4 * kGiB, F::Ogg);
  // For the ADTS rows the scan reads the frame length, wants at least 7, and looks for another
  // sync where that frame ends.
  b.add("adts-mpeg4", K::Aac, {0xFF, 0xF1}, 0, 256 * kMiB, F::Adts);
  b.add("adts-mpeg2", K::Aac, {0xFF, 0xF9}, 0, 256 * kMiB, F::Adts);
  b.add("adts-mpeg4-crc", K::Aac, {0xFF, 0xF0}, 0, 256 * kMiB, F::Adts);
  b.add("adts-mpeg2-crc", K::Aac, {0xFF, 0xF8}, 0, 256 * kMiB, F::Adts);
  b.add("aiff", K::Aiff, text("FORM"), 0, std::nullopt, 4 * kGiB, F::Aiff);
  b.add("midi", K::Mid, {0x4D, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00, 0x06}, 0, 64 * kMiB, F::Midi);
  // The volume descriptors begin at sector 16, and 16 * 2048 = 32768; the image itself starts that
  // far before the match.
  b.add("iso9660", K::Iso, {0x01, 0x43, 0x44, 0x30, 0x30, 0x31, 0x01}, 32768, 64 * kGiB, F::Iso9660);
  b.add("cab", K::Cab, {0x4D, 0x53, 0x43, 0x46, 0x00, 0x00, 0x00, 0x00}, 0, 4 * kGiB, F::Cab);
  b.add("bzip2", K::Bz2, text("BZh"), 0, std::nullopt, 4 * kGiB, F::Bzip2);
  b.add("xz", K::Xz, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}, 0, 4 * kGiB, F::Xz);
  // The mark lies inside the first 512-byte header block, so the archive starts 257 bytes before
  // it.
  b.add("tar", K::Tar, text("ustar"), 257, std::nullopt, 64 * kGiB, F::Tar);
  b.add("vhd", K::Vhd, text("conectix"), 0, std::nullopt, 2 * kTiB, F::Vhd);
  b.add("vhdx", K::Vhdx, text("vhdxfile"), 0, std::nullopt, 64 * kTiB, F::Vhdx);
  b.add("vmdk", K::Vmdk, text("KDMV"), 0, std::nullopt, 2 * kTiB, F::Vmdk);
  // A member of a local is not moved on return by itself; without the move all the rows would be
  // copied.
  return std::move(b.rows);
}

}  // namespace vl::carving
