// The format validators over files made by real tools, their damaged copies, and the hostile
// headers a recovered file can carry.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "domain/byte_match.h"
#include "domain/bytes.h"
#include "engine/format_validator.h"
#include "formats/detect.h"
#include "formats/validate.h"
#include "formats/validate/archive.h"
#include "formats/validate/basic.h"
#include "formats/validate/document.h"
#include "formats/validate/image.h"
#include "formats/validate/media.h"
#include "formats/validate/report.h"
#include "formats/validate/stream.h"
#include "repair/repair_support.h"
#include "support/fixtures.h"

namespace vl::repair {

using formats::Bytes;
using formats::detect_file_type;
using formats::find_bytes;
using formats::finish_walk_report;
using formats::invalid_report;
using formats::kMailHeaderLimit;
using formats::new_validation_report;
using formats::ogg_crc;
using formats::parse_mpeg_audio_header;
using formats::parse_tar_number;
using formats::report_with_issue;
using formats::structure_check_reads;
using formats::validate_adts;
using formats::validate_aiff;
using formats::validate_asf;
using formats::validate_bmp;
using formats::validate_cab;
using formats::validate_eml;
using formats::validate_flv;
using formats::validate_gif;
using formats::validate_gzip;
using formats::validate_ico;
using formats::validate_iso9660;
using formats::validate_isobmff;
using formats::validate_midi;
using formats::validate_mp3;
using formats::validate_mpeg_ps;
using formats::validate_mpeg_ts;
using formats::validate_ogg;
using formats::validate_postscript;
using formats::validate_psd;
using formats::validate_pst;
using formats::validate_raf;
using formats::validate_riff;
using formats::validate_sqlite;
using formats::validate_structure;
using formats::validate_tar;
using formats::validate_tiff;
using formats::validate_vhd;
using formats::validate_xz;

// GoogleTest's hook for printing a value in a failed comparison. Reports are compared whole in
// many tests below, so this is what shows which issue or status differed. The status appears as
// its number.
void PrintTo(const ValidationReport& r, std::ostream* os) {
  *os << "{" << r.method << ", [";
  for (const auto& i : r.issues) *os << i << "; ";
  *os << "], " << static_cast<int>(r.status) << "}";
}

namespace {

// The issues of a report on one line, for failure messages.
std::string joined(const std::vector<std::string>& issues) {
  // The separator goes in front of each issue but the first, so one issue prints unchanged and a
  // report without issues gives an empty string.
  std::string out;
  for (const auto& issue : issues) {
    if (!out.empty()) out += " | ";
    out += issue;
  }
  return out;
}


using test::ByteVec;
using test::bytes_of;

::vl::test::ToolResult<test::fs::path> samples() {
  return ::vl::test::fixture_folder("make_validate_samples.sh", "validate");
}

// Declares two constants named after the argument, for example dir_opt and dir, so it can be used
// once per scope. GTEST_SKIP returns from the enclosing function, which is why this is a macro and
// not a helper: from a helper, the test itself would carry on without its files.
#define VL_REQUIRE_SAMPLES(dir)                                   \
  const auto dir##_opt = samples();                               \
  if (!dir##_opt) GTEST_SKIP() << "validator fixture tools missing"; \
  const test::fs::path dir = *dir##_opt

// Matching the beginning lets a test name an issue code without the offset or count that follows
// it. The whole list is searched, so the position of the issue does not matter.
bool has(const ValidationReport& r, std::string_view prefix) {
  for (const auto& i : r.issues)
    if (i.starts_with(prefix)) return true;
  return false;
}

// One row of the table that two tests walk: one expects the file as made to be Validated, the
// other damages it in two ways. A file added to the table is covered by both.
struct Sample {
  const char* file;
  FileKind kind;
  const char* method;
  const char* oracle;  // command that exits 0 only on a sound file ({} is the path), or ""
  bool header_checked = true;  // whether a broken first 4 bytes make the file Invalid
  bool detected = true;        // whether its first bytes tell its kind (a fixed VHD's do not)
};

// Rows that stop early take the defaults of the last two members. The mail, ISO and VHD rows opt
// out of the broken-header check: an ISO image's descriptors start 32 KiB in, and a VHD's deciding
// footer is at its end, so their first four bytes do not settle the verdict.
const Sample kSamples[] = {
    {"sample.bmp", FileKind::Bmp, "bmp-header", ""},
    {"sample.gif", FileKind::Gif, "gif-blocks", ""},
    {"anim.gif", FileKind::Gif, "gif-blocks", ""},
    {"sample_24.bmp", FileKind::Bmp, "bmp-header", "convert -regard-warnings {} null:"},
    {"sample_rle.bmp", FileKind::Bmp, "bmp-header", "convert -regard-warnings {} null:"},
    {"sample_565.bmp", FileKind::Bmp, "bmp-header", "convert -regard-warnings {} null:"},
    {"sample_16c.gif", FileKind::Gif, "gif-blocks", "convert -regard-warnings {} null:"},
    {"sample_inter.gif", FileKind::Gif, "gif-blocks", "convert -regard-warnings {} null:"},
    {"sample_noise.gif", FileKind::Gif, "gif-blocks", "convert -regard-warnings {} null:"},
    {"sample_ffmpeg.gif", FileKind::Gif, "gif-blocks", "convert -regard-warnings {} null:"},
    {"sample.gz", FileKind::Gzip, "gzip-inflate+crc32", "gzip -t {}"},
    {"sample.sqlite", FileKind::Sqlite, "sqlite-header", ""},
    {"sample.mp3", FileKind::Mp3, "mp3-frame-chain", ""},
    {"sample.wav", FileKind::Wav, "riff-chunks", ""},
    {"sample.avi", FileKind::Avi, "riff-chunks", ""},
    {"sample.mp4", FileKind::Mp4, "isobmff-boxes+sample-tables", "ffmpeg -v error -xerror -i {} -f null -"},
    {"sample.mov", FileKind::Mov, "isobmff-boxes+sample-tables", ""},
    {"sample.tiff", FileKind::Tiff, "tiff-ifd", ""},
    {"sample_be.tiff", FileKind::Tiff, "tiff-ifd", ""},
    {"sample_pages.tiff", FileKind::Tiff, "tiff-ifd", "convert -regard-warnings {} null:"},
    {"sample_jpeg.tiff", FileKind::Tiff, "tiff-ifd", "convert -regard-warnings {} null:"},
    {"sample.psd", FileKind::Psd, "psd-sections", ""},
    {"sample_rle.psd", FileKind::Psd, "psd-sections", ""},
    {"sample_layers.psd", FileKind::Psd, "psd-sections", ""},
    {"sample.ico", FileKind::Ico, "ico-directory", ""},
    {"sample.eml", FileKind::Eml, "eml-headers", "", false},
    {"sample.ps", FileKind::Ps, "postscript-dsc", ""},
    {"sample.eps", FileKind::Eps, "postscript-dsc", ""},
    {"sample.ts", FileKind::Mts, "mpeg-ts-sync", "ffmpeg -v error -xerror -i {} -f null -"},
    {"sample.mpg", FileKind::Mpg, "mpeg-ps-packs", ""},
    {"sample.aac", FileKind::Aac, "adts-frames", ""},
    {"sample.ogg", FileKind::Ogg, "ogg-pages+crc", ""},
    {"sample.flv", FileKind::Flv, "flv-tags", ""},
    {"sample.wmv", FileKind::Wmv, "asf-objects", ""},
    {"sample.wma", FileKind::Wma, "asf-objects", ""},
    {"sample.aiff", FileKind::Aiff, "aiff-chunks", ""},
    {"sample.xz", FileKind::Xz, "xz-header+footer", "xz -t {}"},
    {"sample.tar", FileKind::Tar, "tar-headers", ""},
    {"sample.cab", FileKind::Cab, "cab-header", ""},
    {"sample.iso", FileKind::Iso, "iso9660-pvd", "", false},
    {"sample.vhd", FileKind::Vhd, "vhd-footer", "", false, false},
    {"sample_dynamic.vhd", FileKind::Vhd, "vhd-footer", "", false},
};

// Every tool-made file is Validated, is detected as its kind, and the real validator behind
// the copy-out interface gives the same verdict.
TEST(ValidateFormats, ToolMadeFilesAreValidated) {
  VL_REQUIRE_SAMPLES(dir);
  const CancelFlag cancel;
  // The validator used by copy-out is reached only through its interface here, so the second
  // status check below covers the way from that interface to the same structure checks.
  const auto independent = engine::make_format_validator();
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.file);
    const ByteVec bytes = test::read_file(dir / s.file);
    const ValidationReport r = validate_structure(bytes, s.kind, cancel);
    // The method name shows that the kind was sent to the intended validator; a status alone could
    // come from another one.
    EXPECT_EQ(r.method, s.method);
    EXPECT_EQ(r.status, IntegrityStatus::Validated) << joined(r.issues);
    EXPECT_EQ(independent->validate(bytes, s.kind, cancel).status, IntegrityStatus::Validated);
    if (s.detected) {
      EXPECT_EQ(file_kind_name(detect_file_type(bytes)), file_kind_name(s.kind));
    }
  }
}

// The streamed check behind copy-out gives, for every kind, the verdict of the whole-file
// check over the bytes it was fed, whether it keeps the file or only its first bytes.
TEST(ValidateFormats, StreamedVerdictsAreThoseOfTheWholeFile) {
  const CancelFlag cancel;
  const auto independent = engine::make_format_validator();
  // The first ten bytes are the whole bzip2 signature and ten filler bytes follow. A limit of 12
  // keeps the signature and a limit of 9 cuts into it, so both outcomes of a signature-only kind
  // are reached. The WebP limit of 11 likewise removes the last letter of the form.
  const ByteVec bz2 = {'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const ByteVec webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 9, 9, 9, 9, 9, 9};
  ByteVec text(5000, 'a');
  struct Case {
    const ByteVec* bytes;
    uint64_t limit;
  };
  const ByteVec empty;
  const Case cases[] = {{&bz2, UINT64_MAX}, {&bz2, 12}, {&bz2, 9}, {&webp, UINT64_MAX}, {&webp, 11},
                        {&text, UINT64_MAX}, {&text, 100}, {&empty, UINT64_MAX}};
  // Each kind is run over every input, mostly bytes that do not belong to it, because the two ways
  // of checking have to agree on refusals as well as on sound files.
  for (FileKind kind : all_file_kinds()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} limit {} of {}", file_kind_name(kind), c.limit, c.bytes->size()));
      auto session = independent->begin(kind, c.bytes->size(), c.limit, cancel);
      ASSERT_NE(session, nullptr);
      const ByteVec& b = *c.bytes;
      // Fed in uneven pieces, past the limit as copy-out never does.
      for (size_t at = 0; at < b.size(); at += 7) {
        // The last piece may be shorter: 20 bytes arrive as 7, 7 and 6. An empty input is never
        // fed at all, so finish must cope with a session that saw no data.
        session->feed(std::span(b).subspan(at, std::min<size_t>(7, b.size() - at)));
      }
      // The comparison is with the part that was kept: for the 20-byte input under a limit of 12,
      // the streamed verdict must be that of the first 12 bytes, whatever was fed after them.
      const size_t kept = static_cast<size_t>(std::min<uint64_t>(c.limit, b.size()));
      EXPECT_EQ(session->finish(kept), independent->validate(std::span(b).first(kept), kind, cancel));
    }
  }
  // A kind known only by its signature or without a check keeps no more than its head.
  EXPECT_FALSE(structure_check_reads(FileKind::Unknown));
  // A bzip2 file is judged by its signature alone, so the check does not need the rest of the
  // file, unlike the two kinds below.
  EXPECT_FALSE(structure_check_reads(FileKind::Bz2));
  EXPECT_TRUE(structure_check_reads(FileKind::Jpeg));
  EXPECT_TRUE(structure_check_reads(FileKind::Docx));
}

// Cut to 60% or with a broken header, no file stays Validated, and the oracle tools agree
// that the damaged file is not sound.
TEST(ValidateFormats, DamagedCopiesAreNotValidated) {
  VL_REQUIRE_SAMPLES(dir);
  const CancelFlag cancel;
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.file);
    const ByteVec whole = test::read_file(dir / s.file);
    // Multiplying before dividing keeps the length exact for small files too; 60% of 1,001 bytes
    // is 600.
    ByteVec cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(whole.size() * 6 / 10));
    const ValidationReport r = validate_structure(cut, s.kind, cancel);
    EXPECT_NE(r.status, IntegrityStatus::Validated) << joined(r.issues);
    // Unknown would mean that the check had nothing to say. A cut of this size has to be noticed,
    // so only a damaged verdict is accepted.
    EXPECT_NE(r.status, IntegrityStatus::Unknown);
    if (*s.oracle) {
      const test::fs::path damaged = dir / (std::string("cut_") + s.file);
      test::write_file(damaged, cut);
      // The command is a value from the table, not a literal, so fmt needs runtime() to take it as
      // a format string.
      const std::string cmd = fmt::format(fmt::runtime(s.oracle), test::quoted(damaged));
      EXPECT_FALSE(test::run_quiet(cmd)) << cmd;
      // The control for the line above: the same command must accept the whole file. Without it, a
      // command that fails on every input would look as if it had found the damage.
      EXPECT_TRUE(test::run_quiet(fmt::format(fmt::runtime(s.oracle), test::quoted(dir / s.file))));
    }
    if (!s.header_checked) continue;
    ByteVec broken = whole;
    // Inverting all bits changes each of the four bytes whatever it held, which writing a fixed
    // value would not guarantee.
    for (size_t i = 0; i < 4; ++i) broken[i] ^= 0xFF;
    EXPECT_EQ(validate_structure(broken, s.kind, cancel).status, IntegrityStatus::Invalid);
  }
}

TEST(ValidateFormats, SpecificDamageCodes) {
  VL_REQUIRE_SAMPLES(dir);
  const CancelFlag cancel;
  // gzip: a wrong ISIZE is a mismatch; a second member is trailing data; a cut stream with
  // output is partial.
  ByteVec gz = test::read_file(dir / "sample.gz");
  // A complete first member is enough for Validated. The second copy is only counted, so the
  // reported trailing size is exactly one file's length.
  ByteVec two = gz;
  two.insert(two.end(), gz.begin(), gz.end());
  auto r = validate_gzip(two, cancel);
  EXPECT_EQ(r.status, IntegrityStatus::Validated);
  EXPECT_EQ(r.issues, std::vector<std::string>{fmt::format("trailing_data_or_more_members: {} bytes", gz.size())});
  ByteVec bad_size = gz;
  // The last byte of a gzip member is the top byte of the little-endian ISIZE, so the stream still
  // inflates fully and only the final comparison fails.
  bad_size[bad_size.size() - 1] ^= 1;
  EXPECT_EQ(validate_gzip(bad_size, cancel).issues, std::vector<std::string>{"gzip.crc_or_size_mismatch"});
  // Half the file has lost the trailer and the end of the deflate stream, but some output was
  // already produced, which makes it partial and not invalid.
  ByteVec cut(gz.begin(), gz.begin() + static_cast<ptrdiff_t>(gz.size() / 2));
  r = validate_gzip(cut, cancel);
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
  EXPECT_EQ(r.issues, std::vector<std::string>{"gzip.truncated_or_corrupt: unexpected end"});

  // GIF: cut inside the second frame's data keeps the first; inside the first, nothing.
  ByteVec gif = test::read_file(dir / "anim.gif");
  ByteVec gif_cut(gif.begin(), gif.end() - 40);
  r = validate_gif(gif_cut, cancel);
  EXPECT_NE(r.status, IntegrityStatus::Validated);
  EXPECT_TRUE(has(r, "gif.")) << joined(r.issues);

  // SQLite: cut by a page is truncated against the header's page count.
  ByteVec db = test::read_file(dir / "sample.sqlite");
  ByteVec db_cut(db.begin(), db.end() - 4096);
  // The expected length in the message equals the original file's size, so it comes from the
  // header's page count times the page size and not from the bytes left.
  r = validate_sqlite(db_cut, cancel);
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
  EXPECT_EQ(r.issues.back(), fmt::format("sqlite.truncated: {} < {}", db_cut.size(), db.size()));

  // RIFF: a WAVE with a data chunk renamed lacks it; declared 8 bytes longer than held.
  ByteVec wav = test::read_file(dir / "sample.wav");
  ByteVec no_data = wav;
  // The search starts after the 12 bytes of RIFF header and form. Only the chunk's name is
  // replaced, so its size still leads the walk to the right place and the one thing wrong is that
  // no chunk is called data. The break limits the change to the first match.
  for (size_t at = 12; at + 4 <= no_data.size(); ++at)
    if (std::memcmp(no_data.data() + at, "data", 4) == 0) {
      std::memcpy(no_data.data() + at, "junk", 4);
      break;
    }
  EXPECT_EQ(validate_riff(no_data, "WAVE", {"fmt ", "data"}, cancel).issues.back(), "riff.missing_chunks: data");
  ByteVec longer = wav;
  // The size field leaves out the 8 bytes in front of the form. Raising it by 8 makes the declared
  // end wav.size() + 8, the number in the expected message. The copy back writes the host's byte
  // order, so it suits a little-endian host.
  const uint32_t size = vl::le32(longer, 4) + 8;
  std::memcpy(longer.data() + 4, &size, 4);
  EXPECT_EQ(validate_riff(longer, "WAVE", {"fmt ", "data"}, cancel).issues.back(),
            fmt::format("riff.truncated: {} < {}", wav.size(), wav.size() + 8));

  // MP3: garbage after some frames breaks the chain at that offset.
  ByteVec mp3 = test::read_file(dir / "sample.mp3");
  ByteVec garbage = mp3;
  const size_t at = garbage.size() / 2;
  // The halfway byte need not be the start of a frame, so the test does not predict the offset in
  // the message and only asks for one of the two chain codes.
  std::fill(garbage.begin() + static_cast<ptrdiff_t>(at), garbage.end(), 0);
  r = validate_mp3(garbage, cancel);
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
  EXPECT_TRUE(has(r, "mp3.frame_chain_broken_at ") || has(r, "mp3.last_frame_truncated"));
}

// An AVI of many MJPEG frames (ffmpeg's first frame again and again, some replaced by a
// picture no decoder takes): up to 2,000 frames spread evenly over the file are decoded,
// however many it holds, and a damaged one among few is always found.
TEST(ValidateFormats, AviMjpegFramesAreSampled) {
  VL_REQUIRE_SAMPLES(dir);
  const CancelFlag cancel;
  const ByteVec avi = test::read_file(dir / "sample.avi");
  // Returns the file's length when the tag is not found, so a miss stays a valid number and the
  // assertion below catches it before the chunk is read.
  auto find = [&](std::string_view tag, size_t from) {
    for (size_t at = from; at + 4 <= avi.size(); ++at)
      if (std::memcmp(avi.data() + at, tag.data(), 4) == 0) return at;
    return avi.size();
  };
  const size_t movi = find("movi", 12);
  // Searching from movi on keeps an equal byte sequence in the headers from being taken for the
  // first video chunk.
  const size_t chunk = find("00dc", movi);
  ASSERT_LT(chunk + 8, avi.size());
  // The JPEG itself, without its 8-byte chunk header; the little-endian size at chunk + 4 gives
  // its length.
  const ByteVec frame(avi.begin() + static_cast<ptrdiff_t>(chunk + 8),
                      avi.begin() + static_cast<ptrdiff_t>(chunk + 8 + vl::le32(avi, chunk + 4)));
  ByteVec broken(120, 0x11);
  // The start and end markers of a JPEG around filler, so the chunk looks like a picture at both
  // ends and only decoding shows that there is none.
  broken[0] = 0xFF, broken[1] = 0xD8, broken[118] = 0xFF, broken[119] = 0xD9;
  auto put32 = [](ByteVec& b, size_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Rebuilds the file around a new movi list with the chosen number of frames; bad(i) says which
  // of them get the broken picture. The header list is copied as it was, so whatever it says about
  // the frame count still describes the original file.
  auto build = [&](size_t frames, const std::function<bool(size_t)>& bad) {
    ByteVec list = bytes_of("movi");
    for (size_t i = 0; i < frames; ++i) {
      const ByteVec& f = bad(i) ? broken : frame;
      list.insert(list.end(), {'0', '0', 'd', 'c'});
      put32(list, f.size());
      list.insert(list.end(), f.begin(), f.end());
      // RIFF chunks start at even offsets. The pad byte is not counted in the chunk's size, and
      // without it the walk would read the next header one byte off.
      if (f.size() & 1) list.push_back(0);
    }
    ByteVec out(avi.begin(), avi.begin() + static_cast<ptrdiff_t>(movi - 8));  // RIFF header, hdrl and what precedes movi
    list.insert(list.begin(), {'L', 'I', 'S', 'T'});
    ByteVec size;
    // The LIST tag is already in front at this point, so subtracting its 4 bytes gives the size of
    // what will follow the size field. Measuring after the size is inserted, or before the tag is,
    // would give a wrong number.
    put32(size, list.size() - 4);
    list.insert(list.begin() + 4, size.begin(), size.end());
    out.insert(out.end(), list.begin(), list.end());
    // The copied header still states the old length, so the outer size is rewritten last, once the
    // total is known.
    const uint32_t riff = static_cast<uint32_t>(out.size() - 8);
    std::memcpy(out.data() + 4, &riff, 4);
    return out;
  };
  struct Case {
    size_t frames;
    std::function<bool(size_t)> bad;
    IntegrityStatus status;
    std::vector<std::string> issues;
  };
  // With 10 frames all are decoded and frame 7 is the one found. With 9,000 frames the 2,000
  // samples lie 4.5 frames apart, so the 1,000th step lands on frame 4,500 and exactly half of the
  // samples fall in the damaged half.
  const Case cases[] = {
      {10, [](size_t i) { return i == 7; }, IntegrityStatus::PartiallyValid,
       {"avi.mjpeg_frames_decoded:10/10", "avi.video_frames_damaged:1/10"}},
      // The second half damaged: half of the frames decoded come from it.
      {9'000, [](size_t i) { return i >= 4'500; }, IntegrityStatus::PartiallyValid,
       {"avi.mjpeg_frames_decoded:2000/9000", "avi.video_frames_damaged:1000/9000"}},
  };
  for (const Case& c : cases) {
    const ValidationReport r = validate_riff(build(c.frames, c.bad), "AVI ", {"hdrl", "movi"}, cancel);
    EXPECT_EQ(r.status, c.status) << c.frames << ": " << joined(r.issues);
    // The report may hold other lines as well, so each expected issue is looked for instead of
    // comparing the whole list.
    for (const auto& issue : c.issues)
      EXPECT_NE(std::find(r.issues.begin(), r.issues.end(), issue), r.issues.end()) << issue << " in " << joined(r.issues);
  }
}

// Hand-made headers for the rules that tools never produce.
ByteVec bmp(uint32_t file_size, int32_t width, int32_t height, uint16_t bpp, uint32_t compression, size_t length) {
  // The buffer is at least 54 bytes while the fields are written and is cut to the wanted length
  // only at the end. That lets a test ask for 50 bytes and get a header that stops inside its last
  // fields.
  ByteVec b(std::max<size_t>(length, 54), 0);
  b[0] = 'B';
  b[1] = 'M';
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  put32(2, file_size);
  // Pixels begin right after the 14-byte file header and the 40-byte information header.
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(width));
  // A negative height, which means rows stored from the top down, keeps its bit pattern in the
  // unsigned field.
  put32(22, static_cast<uint32_t>(height));
  b[26] = 1;  // one plane
  b[28] = static_cast<uint8_t>(bpp);
  put32(30, compression);
  b.resize(length);
  return b;
}

TEST(ValidateFormats, BmpHeaders) {
  EXPECT_EQ(validate_bmp(ByteVec(25, 'B')).issues, std::vector<std::string>{"bmp.bad_signature"});
  EXPECT_EQ(validate_bmp(bmp(0, 4, 4, 24, 0, 50)).issues, std::vector<std::string>{"bmp.truncated_header"});
  // 4x4 at 24 bpp: stride 12, 48 bytes of pixels after 54 bytes of headers.
  auto r = validate_bmp(bmp(0, 4, -4, 24, 0, 102));
  EXPECT_EQ(r.status, IntegrityStatus::Validated);
  EXPECT_EQ(r.issues, (std::vector<std::string>{"structure_only", "4x-4 24bpp"}));
  // One byte less than the 102 needed: 54 of headers and 4 rows of 12. A declared file size of 0
  // is not held against the file in these cases.
  r = validate_bmp(bmp(0, 4, 4, 24, 0, 101));
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
  EXPECT_EQ(r.issues.back(), "bmp.truncated: 101 < 102");
  // Run-length data has no length that follows from the dimensions, so 26 bytes after the headers
  // pass where uncompressed rows would need 48.
  EXPECT_EQ(validate_bmp(bmp(80, 4, 4, 24, 1, 80)).status, IntegrityStatus::Validated);  // RLE
  // The declared size decides even when more bytes are there: the rows end at 102, the input holds
  // 102, but the header allows only 80.
  EXPECT_EQ(validate_bmp(bmp(80, 4, 4, 24, 0, 102)).issues.back(), "bmp.pixel_data_exceeds_file_size");
  // Dimensions whose product wraps 32 bits must not look small: the needed size is
  // computed in 64 bits (saturating) and the declared size decides.
  r = validate_bmp(bmp(0, 0x7FFFFFFF, 0x7FFFFFFF, 32, 0, 102));
  // The needed size is 2147483647 squared times 4 bytes, 18446744056529682436, plus 54 bytes of
  // headers. That is still just below 2 to the 64th, so the exact number appears in the message.
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
  EXPECT_EQ(r.issues.back(), "bmp.truncated: 102 < 18446744056529682490");
  // 2 to the 30th squared times 4 is 2 to the 62nd, which would be 0 in 32 bits and make the
  // picture seem to need no bytes at all.
  r = validate_bmp(bmp(102, 0x40000000, 0x40000000, 32, 0, 102));
  EXPECT_EQ(r.issues.back(), "bmp.pixel_data_exceeds_file_size");
  // Run-length data of two bytes (the end of the picture) under a header of 2147483647 x
  // -2147483647 pixels: nothing decodes a picture that size, so nothing vouches for it.
  ByteVec rle = bmp(58, 0x7FFFFFFF, -0x7FFFFFFF, 8, 1, 56);
  // The 56 bytes built above end in two zeros, an end-of-line code. These two add the
  // end-of-bitmap code and bring the file to the 58 bytes its header declares, so the size gives
  // no reason to refuse it.
  rle.insert(rle.end(), {0, 1});
  r = validate_bmp(rle);
  EXPECT_EQ(r.status, IntegrityStatus::Unknown);
  EXPECT_EQ(r.issues, std::vector<std::string>{"bmp.dimensions_exceed_limit"});
}

// Whether a judge complains about a file: ImageMagick, or ffmpeg's decoder (which
// takes some damage ImageMagick passes over, and the other way round).
bool imagemagick_complains(const test::fs::path& file) {
  // The option makes ImageMagick count warnings as failures; otherwise it could repair the
  // picture, warn and still succeed. Any failure of the command reads as a complaint, so a test
  // also needs a sound file that this judge accepts.
  return !test::run_quiet(fmt::format("convert -regard-warnings {} null:", test::quoted(file)));
}
bool ffmpeg_complains(const test::fs::path& file) {
  // ffmpeg can hide damage and still exit with success, so the judgement rests on whether it
  // printed anything. Only errors are logged, and the redirection brings them into the captured
  // output.
  return !::vl::test::command_output(fmt::format("ffmpeg -v error -i {} -f null - 2>&1", test::quoted(file))).empty();
}

// Damage that leaves the header whole: bytes inserted into the rows or added after them, and
// RLE codes that leave the image or never reach its end.
TEST(ValidateFormats, BmpPixelDataThatNoLongerFitsItsHeader) {
  VL_REQUIRE_SAMPLES(dir);
  if (!test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const ByteVec rgb = test::read_file(dir / "sample_24.bmp");
  const ByteVec rle = test::read_file(dir / "sample_rle.bmp");
  const size_t rle_pixels = vl::le32(rle, 10);
  ASSERT_EQ(vl::le32(rle, 30), 1u);  // RLE8
  ASSERT_EQ(vl::le32(rle, 2), rle.size());
  ASSERT_TRUE(rle[rle.size() - 2] == 0 && rle[rle.size() - 1] == 1);  // ends with end-of-bitmap
  // Takes a copy and corrects its declared size. Used where bytes are removed on purpose, so that
  // the missing end code is the only fault and no size mismatch is reported in its place.
  auto with_size = [](ByteVec b) {
    const auto size = static_cast<uint32_t>(b.size());
    std::memcpy(b.data() + 2, &size, 4);
    return b;
  };
  ByteVec inserted = rgb;
  // One byte in the middle of the rows with the header left alone: every later pixel shifts, yet
  // only the extra length of 1 is visible in the structure.
  inserted.insert(inserted.begin() + static_cast<ptrdiff_t>(rgb.size() / 2), 0x5A);
  ByteVec appended = rgb;
  appended.insert(appended.end(), 100, 0);
  ByteVec overrun = rle;
  overrun[rle_pixels] = 0xFF;  // the first run, 255 pixels long in a row of 100
  // Drops exactly the two bytes of the end-of-bitmap code that the assertion above confirmed.
  ByteVec unterminated = with_size(ByteVec(rle.begin(), rle.end() - 2));
  ByteVec no_planes = rgb;
  no_planes[26] = 0;
  ByteVec no_green = test::read_file(dir / "sample_565.bmp");
  ASSERT_EQ(vl::le32(no_green, 30), 3u);  // bit fields
  ASSERT_EQ(vl::le32(no_green, 58), 0x07E0u);
  // With bit fields the colour masks follow the information header at 54, 58 and 62. Clearing the
  // second leaves green without any bits.
  std::fill_n(no_green.begin() + 58, 4, 0);
  ByteVec zeroed = rle;  // eight end-of-line codes in the middle push the last rows out
  // Codes come in pairs of bytes, so the distance from the first code is rounded down to an even
  // number. The division happens before the masking; an odd start would zero the second half of
  // one pair and the first half of another.
  const size_t middle = rle_pixels + ((rle.size() - rle_pixels) / 2 & ~size_t{1});
  std::fill_n(zeroed.begin() + static_cast<ptrdiff_t>(middle), 16, 0);
  struct Case {
    const char* name;
    const ByteVec* bytes;
    IntegrityStatus status;
    std::string issue;  // the last issue, or its beginning
    // True when an outside tool agrees about the damage. A null pointer marks the cases where no
    // tool is asked and the expected report stands alone.
    bool (*judge)(const test::fs::path&);
  };
  const Case cases[] = {
      {"inserted", &inserted, IntegrityStatus::PartiallyValid,
       fmt::format("bmp.file_size_mismatch: {} > {}", rgb.size() + 1, rgb.size()), imagemagick_complains},
      {"appended", &appended, IntegrityStatus::PartiallyValid,
       fmt::format("bmp.file_size_mismatch: {} > {}", rgb.size() + 100, rgb.size()), imagemagick_complains},
      {"overrun", &overrun, IntegrityStatus::Invalid, fmt::format("bmp.rle_outside_image: {}", rle_pixels), nullptr},
      {"unterminated", &unterminated, IntegrityStatus::PartiallyValid, "bmp.rle_unterminated", ffmpeg_complains},
      {"zeroed", &zeroed, IntegrityStatus::PartiallyValid, "bmp.rle_outside_image: ", ffmpeg_complains},
      // Header fields with one meaning: the plane count, a colour's mask.
      {"no_planes", &no_planes, IntegrityStatus::PartiallyValid, "bmp.bad_planes", imagemagick_complains},
      {"no_green", &no_green, IntegrityStatus::PartiallyValid, "bmp.empty_colour_mask", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ValidationReport r = validate_bmp(*c.bytes);
    EXPECT_EQ(r.status, c.status) << joined(r.issues);
    // The last issue is compared by its beginning, since the offset in the zeroed case depends on
    // how the sample was encoded.
    EXPECT_TRUE(!r.issues.empty() && r.issues.back().starts_with(c.issue)) << joined(r.issues);
    if (c.judge) {
      const test::fs::path damaged = dir / fmt::format("damaged_{}.bmp", c.name);
      test::write_file(damaged, *c.bytes);
      EXPECT_TRUE(c.judge(damaged));
    }
  }
  // The undamaged run-length file passes the same judge, so its complaints above are about the
  // damage and not about the format.
  EXPECT_FALSE(ffmpeg_complains(dir / "sample_rle.bmp"));
}

// The data sub-blocks of the nth image of a GIF: [first data byte, end of the chain).
std::pair<size_t, size_t> gif_image_data(const ByteVec& b, int nth) {
  // The fixed part is 6 bytes of signature and 7 of screen description. Bit 0x80 of byte 10
  // announces a global colour table of 3 << (n + 1) bytes, where n is the low three bits: n = 3
  // gives 48 bytes, 16 colours.
  size_t pos = 13 + ((b[10] & 0x80) ? 3u << ((b[10] & 7) + 1) : 0);
  auto skip_chain = [&] {
    while (pos < b.size() && b[pos] != 0) pos += size_t{b[pos]} + 1;
    // Gives the position of the zero that closes the chain and leaves pos one past it, at the next
    // block. On a chain without a terminator the result is at or beyond the end of the buffer.
    return pos++;
  };
  for (;;) {
    // Reaching the trailer or the end of the data before the wanted image gives the pair {0, 0}.
    if (pos >= b.size() || b[pos] == 0x3B) return {0, 0};
    if (b[pos] == 0x21) {
      // An extension has its introducer and a label byte, then a chain of sub-blocks like that of
      // an image.
      pos += 2;
      skip_chain();
      continue;
    }
    const uint8_t packed = b[pos + 9];
    pos += 10 + ((packed & 0x80) ? 3u << ((packed & 7) + 1) : 0) + 1;  // descriptor, table, code size
    // This is the length byte of the first sub-block. The LZW codes begin one byte later, which is
    // why the callers write from first + 1 and find the sub-block's end at first + 1 + gif[first].
    const size_t first = pos;
    const size_t end = skip_chain();
    // Counts from zero: nth = 1 passes the first image, lowering the number, and returns the
    // second.
    if (nth-- == 0) return {first, end};
  }
}

// Damage inside the LZW data, where the blocks still chain: codes no table holds, data that
// ends before the image does, indices past the colour table.
TEST(ValidateFormats, GifImageDataThatDoesNotDecode) {
  VL_REQUIRE_SAMPLES(dir);
  if (!test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const ByteVec gif = test::read_file(dir / "sample_16c.gif");
  const ByteVec anim = test::read_file(dir / "anim.gif");
  const auto [first, end] = gif_image_data(gif, 0);
  ASSERT_GT(end, first + 300);
  // All ones from the first data byte on: a first code that names no string yet.
  auto ones = [](ByteVec b, size_t at) {
    // Skipping the length byte keeps the chain of sub-blocks whole, so only the decoder can tell
    // that something is wrong.
    std::fill_n(b.begin() + static_cast<ptrdiff_t>(at + 1), 8, 0xFF);
    return b;
  };
  ByteVec short_data(gif.begin(), gif.begin() + static_cast<ptrdiff_t>(first + 1 + gif[first]));
  // The first sub-block is kept whole, then the zero that ends the chain and the trailer byte
  // follow. The container is complete while most of the pixels are missing.
  short_data.insert(short_data.end(), {0x00, 0x3B});  // the chain closed after its first sub-block
  ByteVec fewer_colours = gif;  // the global table of 16 halved: indices 8 to 15 point past it
  ASSERT_EQ(gif[10] & 0x87, 0x83);
  // The low bits go from 3 to 2, which declares 8 colours in place of 16. The next line removes
  // the upper 24 bytes of the 48-byte table to match, so every later block is still found where
  // the header says.
  fewer_colours[10] = static_cast<uint8_t>((gif[10] & ~7) | 2);
  fewer_colours.erase(fewer_colours.begin() + 13 + 24, fewer_colours.begin() + 13 + 48);
  struct Case {
    const char* name;
    ByteVec bytes;
    IntegrityStatus status;
    std::vector<std::string> issues;  // or, when one entry ends in a space, its beginning
    // Each judge returns true when the tool's opinion fits the case. For the file that lost only
    // its last two bytes that means no complaint, hence the negated function there.
    bool (*judge)(const test::fs::path&);
  };
  const Case cases[] = {
      {"bad_code", ones(gif, first), IntegrityStatus::Invalid, {"gif.bad_lzw_code"}, imagemagick_complains},
      {"short", short_data, IntegrityStatus::Invalid, {"gif.image_data_short: "}, imagemagick_complains},
      {"colours", fewer_colours, IntegrityStatus::Invalid, {"gif.colour_index_out_of_range"}, imagemagick_complains},
      {"second_frame",
       ones(anim, gif_image_data(anim, 1).first),
       IntegrityStatus::PartiallyValid,
       {"gif.bad_lzw_code", "1 image(s) before damage"},
       imagemagick_complains},
      // The chain's terminator and the trailer cut off: every pixel is there.
      {"no_terminator",
       ByteVec(gif.begin(), gif.end() - 2),
       IntegrityStatus::PartiallyValid,
       {"gif.truncated_subblocks", "1 image(s) before damage"},
       [](const test::fs::path& p) { return !imagemagick_complains(p); }},
      // Cut inside the codes: the image is short of pixels.
      {"cut_codes",
       ByteVec(gif.begin(), gif.begin() + static_cast<ptrdiff_t>((first + end) / 2)),
       IntegrityStatus::Invalid,
       {"gif.truncated_subblocks"},
       imagemagick_complains},
  };
  const CancelFlag cancel;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ValidationReport r = validate_gif(c.bytes, cancel);
    EXPECT_EQ(r.status, c.status) << joined(r.issues);
    // A single issue that ends in a space stands for a message with numbers after it and is
    // compared by its beginning. All other lists have to match exactly, including the count of
    // images before the damage.
    if (c.issues.size() == 1 && c.issues[0].ends_with(' ')) {
      EXPECT_TRUE(r.issues.size() == 1 && r.issues[0].starts_with(c.issues[0])) << joined(r.issues);
    } else {
      EXPECT_EQ(r.issues, c.issues);
    }
    const test::fs::path damaged = dir / fmt::format("damaged_{}.gif", c.name);
    test::write_file(damaged, c.bytes);
    EXPECT_TRUE(c.judge(damaged));
  }
  // Both undamaged sources decode without a message from ffmpeg, which shows that the damage above
  // was put into sound files.
  EXPECT_FALSE(ffmpeg_complains(dir / "sample_16c.gif"));
  EXPECT_FALSE(ffmpeg_complains(dir / "anim.gif"));
}

// Starts from the smallest header that passes and changes single fields. The fields set are the
// page size at 16, the two format versions at 18 and 19, and the three payload fractions, which
// the format fixes at 64, 32 and 32.
TEST(ValidateFormats, SqliteHeaderRules) {
  ByteVec db(100, 0);
  // Sixteen bytes take in the literal's terminating zero, which belongs to the signature.
  std::memcpy(db.data(), "SQLite format 3", 16);
  db[16] = 0;
  db[17] = 1;  // page size field 1: 65536
  db[18] = db[19] = 1;
  db[21] = 64;
  db[22] = db[23] = 32;
  const CancelFlag cancel;
  auto r = validate_sqlite(db, cancel);  // exactly 100 bytes: no page-1 check, 100 is no page multiple
  EXPECT_EQ(r.issues, (std::vector<std::string>{"structure_only", "page_size 65536", "sqlite.size_not_page_multiple"}));
  // The page size is a big-endian 16-bit number that must be a power of two, with 1 standing for
  // 65536. The field now reads 3.
  db[17] = 3;
  EXPECT_EQ(validate_sqlite(db, cancel).issues, std::vector<std::string>{"sqlite.bad_page_size"});
}

// A header that holds says nothing of the pages: SQLite's own check of every table and index
// settles them, as the sqlite3 tool's integrity check does. A database in WAL mode is checked
// as well; a cancelled check proves nothing.
TEST(ValidateFormats, SqlitePagesAreCheckedBySqliteItself) {
  if (!test::run_quiet("command -v sqlite3")) GTEST_SKIP() << "sqlite3 missing";
  test::ScratchDir scratch;
  // Builds a database with the sqlite3 tool. The mode text goes in front of the first statement,
  // because the journal mode is wanted before the table exists. Five thousand rows and an index
  // spread the content over many pages, so damage in the middle of the file hits data that is in
  // use.
  const auto made = [&](const std::string& name, const std::string& mode) {
    const test::fs::path file = scratch / name;
    EXPECT_TRUE(test::run_quiet("sqlite3 " + test::quoted(file) + " \"" + mode +
                                "create table t(a integer primary key, b text); with recursive c(x) as (select 1 "
                                "union all select x + 1 from c where x < 5000) insert into t select x, printf('row %d "
                                "of the table, with text to fill its pages', x) from c; create index ib on t(b);\""));
    return test::read_file(file);
  };
  const auto sqlite_accepts = [&](const ByteVec& bytes) {
    test::write_file(scratch / "judged.db", bytes);
    // Only the exact answer "ok" counts as sound; a list of problems, an error message or no
    // output at all does not match.
    return ::vl::test::command_output("sqlite3 " + test::quoted(scratch / "judged.db") + " 'pragma integrity_check'") ==
           "ok\n";
  };
  const CancelFlag cancel;
  const ByteVec db = made("rollback.db", "");
  const ByteVec wal = made("wal.db", "pragma journal_mode=wal; ");
  ASSERT_EQ(wal[18], 2);
  ByteVec zeroed = db;
  // Dividing and multiplying by 4096 rounds the middle of the file down to a page boundary, so one
  // whole page is cleared and its neighbours stay as they were.
  const size_t page = zeroed.size() / 2 / 4096 * 4096;
  std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(page),
            zeroed.begin() + static_cast<std::ptrdiff_t>(page + 4096), 0);
  ByteVec flipped = db;
  flipped[db.size() / 3 + 100] ^= 0xFF;
  flipped[db.size() / 3 + 1500] ^= 0x55;
  const std::pair<const char*, const ByteVec*> cases[] = {
      {"rollback", &db}, {"wal", &wal}, {"zeroed page", &zeroed}, {"flipped bytes", &flipped}};
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // The expected verdict is not written into the cases but taken from the tool for each file, so
    // the two must agree either way.
    const bool sound = sqlite_accepts(*bytes);
    const ValidationReport r = validate_sqlite(*bytes, cancel);
    EXPECT_EQ(r.status, sound ? IntegrityStatus::Validated : IntegrityStatus::PartiallyValid) << joined(r.issues);
    EXPECT_EQ(has(r, "sqlite.integrity_check: "), !sound) << joined(r.issues);
    EXPECT_EQ(has(r, "sqlite.integrity_check_ok"), sound) << joined(r.issues);
  }
  // Without these two checks the loop would pass as well if the damage had missed everything the
  // tool looks at.
  EXPECT_FALSE(sqlite_accepts(zeroed));
  EXPECT_FALSE(sqlite_accepts(flipped));
  // The input is read only: a WAL database's header is changed on a copy.
  EXPECT_EQ(wal[18], 2);
  CancelFlag stopped;
  stopped.cancel();
  // A sound database, so the only reason for not being Validated is the cancelled check.
  EXPECT_EQ(validate_sqlite(db, stopped).status, IntegrityStatus::Unknown);
}

TEST(ValidateFormats, MpegAudioHeaderLengths) {
  // Splits the number into its four bytes, most significant first, so the constants below read in
  // the order the bytes have in a file.
  auto len = [](uint32_t h) {
    const ByteVec b{uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
    return parse_mpeg_audio_header(b, 0);
  };
  // The length is 144 * 128000 / 44100 = 417.9, rounded down. The padding bit adds one byte. The
  // MPEG-2 row uses 72 in place of 144: 72 * 64000 / 22050 = 208.9, so 208.
  EXPECT_EQ(len(0xFFFB9000), 417u);  // MPEG-1 Layer III, 128 kbit/s, 44100 Hz
  EXPECT_EQ(len(0xFFFB9200), 418u);  // with padding
  EXPECT_EQ(len(0xFFF38000), 208u);  // MPEG-2 Layer III, 64 kbit/s, 22050 Hz
  // One refused field in each: bit rate index 0, bit rate index 15, sample rate index 3, the
  // reserved version and the reserved layer.
  for (uint32_t bad : {0xFFFB0000u, 0xFFFBF000u, 0xFFFB9C00u, 0xFFEB9000u, 0xFFF99000u}) EXPECT_FALSE(len(bad)) << bad;
  EXPECT_FALSE(parse_mpeg_audio_header(ByteVec{0xFF, 0xFB, 0x90}, 0));
}

TEST(ValidateFormats, Mp3NeedsAChainOfThree) {
  const CancelFlag cancel;
  // The length matches what the header bytes FF FB 90 00 give, 417, so copies put one after
  // another form a chain without gaps.
  ByteVec frame(417, 0);
  frame[0] = 0xFF, frame[1] = 0xFB, frame[2] = 0x90;
  ByteVec two = frame;
  two.insert(two.end(), frame.begin(), frame.end());
  EXPECT_EQ(validate_mp3(two, cancel).issues.back(), "mp3.no_frame_chain");
  ByteVec three = two;
  three.insert(three.end(), frame.begin(), frame.end());
  EXPECT_EQ(validate_mp3(three, cancel).status, IntegrityStatus::Validated);
  // The third frame's header is still there but its last 10 bytes are not. The chain is long
  // enough to count as MP3, and only its end is reported.
  three.resize(three.size() - 10);
  EXPECT_EQ(validate_mp3(three, cancel).issues.back(), "mp3.last_frame_truncated");
}

// ISO-BMFF boxes built by hand for the sample-table rules.
ByteVec box(std::string_view type, const ByteVec& payload) {
  // A box's size counts its own 8 header bytes, so an empty payload gives 8. Sizes are big-endian,
  // as in every table built with be().
  const uint32_t size = static_cast<uint32_t>(payload.size() + 8);
  ByteVec b{uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
  for (char c : type.substr(0, 4)) b.push_back(static_cast<uint8_t>(c));
  for (uint8_t c : payload) b.push_back(c);
  return b;
}
// Writes 32-bit big-endian numbers one after another. The tables below start with a 0 for version
// and flags, then their own fields.
ByteVec be(std::initializer_list<uint32_t> values) {
  ByteVec out;
  for (uint32_t v : values) out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  return out;
}
ByteVec cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A movie with one track. The mdat box stands before moov, so the chunk offsets written into the
// tables do not change with the size of the tables themselves.
ByteVec movie(const ByteVec& stbl_children, size_t mdat_bytes = 100) {
  const ByteVec trak = box("trak", box("mdia", box("minf", box("stbl", stbl_children))));
  return cat({box("ftyp", bytes_of("isom\0\0\0\0")), box("mdat", ByteVec(mdat_bytes, 0)),
              box("moov", cat({box("mvhd", ByteVec(100, 0)), trak}))});
}

TEST(ValidateFormats, IsoBmffSampleTables) {
  const CancelFlag cancel;
  // stsz: 10 samples of table sizes; stsc: 4 samples per chunk over 2 chunks.
  const ByteVec stco = box("stco", be({0, 2, 24, 28}));
  // After version and flags comes a common sample size of 0, which means that each sample has its
  // own entry, then the count of 10 and ten sizes of 1.
  const ByteVec stsz = box("stsz", be({0, 0, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  // One run that starts at chunk 1 with 4 samples in each chunk. Two chunks therefore account for
  // 8 samples, against 10 in the size table.
  const ByteVec stsc = box("stsc", be({0, 1, 1, 4, 1}));
  auto r = validate_isobmff(movie(cat({stco, stsz, stsc})), cancel);
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
  EXPECT_TRUE(has(r, "mp4.trak1.sample_count_mismatch: chunks map 8 samples, stsz has 10"));
  EXPECT_TRUE(has(r, "mp4.chunks_inside_mdat:2/2"));
  // Fixed size larger than every mdat: reported once.
  r = validate_isobmff(movie(cat({stco, box("stsz", be({0, 500, 2})), stsc})), cancel);
  // Both samples are 500 bytes, more than the 100-byte mdat can hold, but the issue must not be
  // repeated for each sample.
  EXPECT_EQ(std::count(r.issues.begin(), r.issues.end(), "mp4.trak1.sample_size_exceeds_mdat"), 1);
  // Every chunk past the end of the file.
  r = validate_isobmff(movie(cat({box("stco", be({0, 2, 0x7FFFFFF0, 0x7FFFFFF8})), stsz})), cancel);
  // With no chunk inside any mdat nothing of the media can be read, so the file is Invalid and not
  // partly valid.
  EXPECT_EQ(r.status, IntegrityStatus::Invalid);
  EXPECT_TRUE(has(r, "mp4.chunks_beyond_eof:2/2"));
  EXPECT_EQ(r.issues.back(), "mp4.no_chunk_inside_mdat");
  // stz2 in place of stsz.
  EXPECT_TRUE(has(validate_isobmff(movie(cat({stco, box("stz2", be({0, 0}))})), cancel), "mp4.trak1.stz2_not_checked"));
  // A sound single-track file.
  r = validate_isobmff(movie(cat({stco, box("stsz", be({0, 0, 8, 1, 1, 1, 1, 1, 1, 1, 1})), stsc})), cancel);
  // The same tables with 8 sizes agree with each other, so the mismatch above came from the count
  // alone.
  EXPECT_EQ(r.status, IntegrityStatus::Validated) << joined(r.issues);
}

TEST(ValidateFormats, IsoBmffTopLevel) {
  const CancelFlag cancel;
  // The moov box is there, but the file has to open with a box type that is known to come first.
  EXPECT_EQ(validate_isobmff(cat({box("junk", {}), box("moov", {})}), cancel).issues.back(), "mp4.no_valid_first_box");
  EXPECT_EQ(validate_isobmff(cat({box("ftyp", {}), box("mdat", {})}), cancel).issues.back(), "mp4.moov_missing");
  // A cut mdat hides the moov behind it.
  ByteVec cut_mdat = cat({box("ftyp", {}), box("mdat", ByteVec(50, 0)), box("moov", box("mvhd", {}))});
  // Byte 11 is the low byte of the mdat size, after an 8-byte ftyp. The box claims 255 bytes in
  // place of 58, which reaches past the end of the 82-byte file, so no box after it can be found.
  cut_mdat[11] = 0xFF;
  EXPECT_EQ(validate_isobmff(cut_mdat, cancel).issues.back(), "mp4.moov_missing");
  // A box type holding a control character shows that the walk has left the real boxes, even
  // though the sizes still add up.
  ByteVec control = cat({box("ftyp", {}), box("moov", box("mvhd", {})), box("md\1t", {})});
  EXPECT_TRUE(has(validate_isobmff(control, cancel), "mp4.box_sizes_inconsistent"));
}

// Hostile tables: counts far beyond the bytes present are refused before any walk, and
// a table of many chunks over many mdat boxes is walked once.
TEST(ValidateFormats, IsoBmffHostileCounts) {
  const CancelFlag cancel;
  auto r = validate_isobmff(movie(box("stco", be({0, 0xFFFFFFFF}))), cancel);
  // The count promises over four billion offsets and the box holds none. Comparing the count with
  // the box's own length refuses the table before an entry is read.
  EXPECT_TRUE(has(r, "mp4.trak1.chunk_offset_table_truncated"));
  r = validate_isobmff(movie(cat({box("stco", be({0, 1, 16})), box("stsz", be({0, 0, 0xFFFFFFFF}))})), cancel);
  EXPECT_TRUE(has(r, "mp4.trak1.sample_size_table_truncated"));
  // 20,000 small mdat boxes and 20,000 chunks, one in each.
  ByteVec file = box("ftyp", {});
  std::vector<uint32_t> offsets;
  for (int i = 0; i < 20000; ++i) {
    // The file's length before the append plus 8 is where the next mdat's four bytes of payload
    // will start; the first offset is 16.
    offsets.push_back(static_cast<uint32_t>(file.size() + 8));
    file = cat({file, box("mdat", ByteVec(4, 0))});
  }
  ByteVec table = be({0, 20000});
  for (uint32_t o : offsets) table = cat({table, be({o})});
  file = cat({file, box("moov", cat({box("mvhd", {}), box("trak", box("mdia", box("minf", box("stbl", box("stco", table)))))}))});
  r = validate_isobmff(file, cancel);
  // Every chunk has its own box, so matching each chunk against all boxes would take 400 million
  // steps. The expected count also proves that no chunk is lost in the faster walk.
  EXPECT_TRUE(has(r, "mp4.chunks_inside_mdat:20000/20000"));
}

// Fixes the order of the common rules ahead of the format checks: cancellation first, then empty
// input, then the signature, then the kind's own validator.
TEST(ValidateDispatch, EntryRules) {
  CancelFlag cancelled;
  cancelled.cancel();
  // The input is empty as well, and the report still says cancelled, so a cancelled run never
  // gives a verdict on the bytes.
  EXPECT_EQ(validate_structure({}, FileKind::Exe, cancelled), report_with_issue("independent", "cancelled"));
  const CancelFlag cancel;
  EXPECT_EQ(validate_structure({}, FileKind::Unknown, cancel), invalid_report("independent", "empty"));
  EXPECT_EQ(validate_structure(bytes_of("M"), FileKind::Exe, cancel),
            new_validation_report(IntegrityStatus::Invalid, "pe-signature", {"signature_mismatch", "1 bytes"}));
  EXPECT_EQ(validate_structure(bytes_of("BZh"), FileKind::Bz2, cancel).status, IntegrityStatus::Invalid);
  const ByteVec bz{'B', 'Z', 'h', '9', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
  // The signature is complete, yet nothing checks the compressed data, so the result is Unknown
  // and not Validated. The two inputs around this one are too short for their signatures and are
  // Invalid.
  EXPECT_EQ(validate_structure(bz, FileKind::Bz2, cancel),
            new_validation_report(IntegrityStatus::Unknown, "bzip2-signature",
                                  {"structure_validator_not_available", "10 bytes"}));
  EXPECT_EQ(validate_structure(bytes_of("RIFF\0\0\0\0WEB"), FileKind::Webp, cancel).status, IntegrityStatus::Invalid);
  EXPECT_EQ(validate_structure(bytes_of("x"), FileKind::Txt, cancel),
            report_with_issue("text", "structure_validator_not_available"));
  EXPECT_EQ(validate_structure(bytes_of("x"), FileKind::Unknown, cancel), report_with_issue("independent", "unknown_type"));
  // The method name shows that this raw kind is checked by the same box walk as MP4.
  EXPECT_EQ(validate_structure(bytes_of("x"), FileKind::Cr3, cancel).method, "isobmff-boxes+sample-tables");
  // Every kind reaches a check of its own.
  for (FileKind kind : all_file_kinds()) {
    const bool own = kind != FileKind::Unknown;
    // "independent" is the method name of the common rules, so a kind that still reports it has no
    // check assigned. This catches a newly added kind that nobody connected.
    EXPECT_EQ(validate_structure(bytes_of("x"), kind, cancel).method != "independent", own) << file_kind_name(kind);
  }
}

// The second argument is the input's length and the third is where the walk says the file should
// end. A shorter input is cut, a longer one has trailing data and stays Validated: 1316 - 1000
// gives the 316 bytes of the message.
TEST(ValidateDispatch, FinishWalkReport) {
  auto r = finish_walk_report("m", 1000, 1316, false, {"a"});
  EXPECT_EQ(r, new_validation_report(IntegrityStatus::PartiallyValid, "m", {"structure_only", "a", "truncated: 1000 < 1316"}));
  r = finish_walk_report("m", 1316, 1000, false, {});
  EXPECT_EQ(r, new_validation_report(IntegrityStatus::Validated, "m", {"structure_only", "trailing_data: 316 bytes"}));
  // The lengths agree here, so the flag alone lowers the result to partly valid.
  EXPECT_EQ(finish_walk_report("m", 5, 5, true, {}),
            new_validation_report(IntegrityStatus::PartiallyValid, "m", {"structure_only"}));
}

// A little- or big-endian writer for hand-made headers.
struct Writer {
  ByteVec b;
  bool little = true;
  // Fields can be written in any order: the buffer grows to the highest offset touched, gaps are
  // zero, and it never shrinks. Tests also call this directly to give a file its full length.
  void grow(size_t end) {
    if (b.size() < end) b.resize(end, 0);
  }
  void u8(size_t at, uint8_t v) {
    grow(at + 1);
    b[at] = v;
  }
  void u16(size_t at, uint16_t v) {
    grow(at + 2);
    // Byte i holds bits 8 * i and up. A little-endian writer puts it at offset i, a big-endian one
    // counts from the far end of the field; the wider writers below do the same.
    for (size_t i = 0; i < 2; ++i) b[at + (little ? i : 1 - i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  void u32(size_t at, uint32_t v) {
    grow(at + 4);
    for (size_t i = 0; i < 4; ++i) b[at + (little ? i : 3 - i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  void u64(size_t at, uint64_t v) {
    grow(at + 8);
    for (size_t i = 0; i < 8; ++i) b[at + (little ? i : 7 - i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  void text(size_t at, std::string_view s) {
    grow(at + s.size());
    std::memcpy(b.data() + at, s.data(), s.size());
  }
};

// A TIFF header and one directory at 8 with the given (tag, type, count, value) entries.
struct TiffEntry {
  uint16_t tag, type;
  uint32_t count, value;
};
// The file ends right after the next-directory field, at 10 + 12 * n + 4, which is 50 for three
// entries. Strips and further directories do not exist until the caller grows the buffer, and
// forgetting that makes a test file cut.
Writer tiff_file(bool little, const std::vector<TiffEntry>& entries, uint32_t next = 0, uint16_t magic = 42) {
  Writer w{ByteVec(8), little};
  w.text(0, little ? "II" : "MM");
  w.u16(2, magic);
  w.u32(4, 8);
  w.u16(8, static_cast<uint16_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    w.u16(10 + 12 * i, entries[i].tag);
    w.u16(12 + 12 * i, entries[i].type);
    w.u32(14 + 12 * i, entries[i].count);
    w.u32(18 + 12 * i, entries[i].value);
  }
  // The field after the last entry names the next directory, and 0 ends the chain.
  w.u32(10 + 12 * entries.size(), next);
  return w;
}

TEST(ValidateImages, TiffWalk) {
  const CancelFlag cancel;
  // One strip of 16 bytes at 100.
  const std::vector<TiffEntry> strip{{256, 3, 1, 4}, {273, 4, 1, 100}, {279, 4, 1, 16}};
  Writer good = tiff_file(true, strip);
  // 116 is the strip's offset of 100 plus its 16 bytes, the exact end of the file, so neither cut
  // nor trailing data is reported.
  good.grow(116);
  EXPECT_EQ(validate_tiff(good.b, FileKind::Tiff, cancel),
            new_validation_report(IntegrityStatus::Validated, "tiff-ifd", {"structure_only", "1 IFD(s)"}));
  Writer big = tiff_file(false, strip);
  big.grow(116);
  EXPECT_EQ(validate_tiff(big.b, FileKind::Tiff, cancel).status, IntegrityStatus::Validated) << "big-endian alike";

  Writer far = good;
  far.u32(4, 5000);
  EXPECT_EQ(validate_tiff(far.b, FileKind::Tiff, cancel).issues, std::vector<std::string>{"tiff.ifd0_out_of_range"});
  Writer empty = good;
  empty.u16(8, 0);
  EXPECT_EQ(validate_tiff(empty.b, FileKind::Tiff, cancel).issues, std::vector<std::string>{"tiff.bad_ifd0"});
  // A plain TIFF lacks the extra mark a CR2 carries after its header. The same mismatch is
  // reported the other way round when a file with the magic number 85 is checked as a plain TIFF.
  EXPECT_EQ(validate_tiff(good.b, FileKind::Cr2, cancel).issues, std::vector<std::string>{"tiff.subtype_signature_mismatch"});
  Writer rw2 = tiff_file(true, strip, 0, 85);
  rw2.grow(116);
  EXPECT_EQ(validate_tiff(rw2.b, FileKind::Tiff, cancel).issues, std::vector<std::string>{"tiff.subtype_signature_mismatch"});
  EXPECT_EQ(validate_tiff(rw2.b, FileKind::Rw2, cancel).status, IntegrityStatus::Validated);
  EXPECT_EQ(validate_tiff(ByteVec{'I', 'I', 42, 0, 8, 0}, FileKind::Tiff, cancel).issues,
            std::vector<std::string>{"tiff.truncated_header"});
  EXPECT_EQ(validate_tiff(bytes_of("IX*\0"), FileKind::Tiff, cancel).issues, std::vector<std::string>{"tiff.bad_signature"});

  // IFD0 names itself as its next IFD: visited once.
  Writer loop = tiff_file(true, strip, 8);
  loop.grow(116);
  EXPECT_EQ(validate_tiff(loop.b, FileKind::Tiff, cancel).status, IntegrityStatus::Validated);
  // The next IFD claims 1,001 entries: damaged after a sound IFD0.
  Writer bad_next = tiff_file(true, strip, 116);
  // The second directory can be reached and its entry count is present, but the count is refused.
  // The page is still included in "2 IFD(s)", and the status carries the damage.
  bad_next.u16(116, 1'001);
  bad_next.grow(200);
  auto r = validate_tiff(bad_next.b, FileKind::Tiff, cancel);
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
  EXPECT_EQ(r.issues, (std::vector<std::string>{"structure_only", "2 IFD(s)"}));

  Writer no_data = tiff_file(true, {{256, 3, 1, 4}});
  EXPECT_EQ(validate_tiff(no_data.b, FileKind::Tiff, cancel).issues, std::vector<std::string>{"tiff.no_image_data"});
  // The walk itself succeeds, as the first check in this test shows; asking for DNG adds the need
  // for the version entry, tag 50706.
  EXPECT_EQ(validate_tiff(good.b, FileKind::Dng, cancel).issues, std::vector<std::string>{"dng.version_tag_missing"});
  Writer dng = tiff_file(true, {{256, 3, 1, 4}, {273, 4, 1, 100}, {279, 4, 1, 16}, {50706, 1, 4, 0x0104}});
  dng.grow(116);
  EXPECT_EQ(validate_tiff(dng.b, FileKind::Dng, cancel).status, IntegrityStatus::Validated);

  // A strip ending 100 bytes past the input.
  Writer cut = tiff_file(true, {{256, 3, 1, 4}, {273, 4, 1, 100}, {279, 4, 1, 200}});
  // The strip needs 100 + 200 = 300 bytes and the file ends at 200, the two numbers in the
  // message.
  cut.grow(200);
  EXPECT_EQ(validate_tiff(cut.b, FileKind::Tiff, cancel).issues.back(), "truncated: 200 < 300");

  // A next directory named past the end: the page it held was cut off.
  Writer cut_page = tiff_file(true, strip, 5'000);
  cut_page.grow(116);
  // Only the 2-byte entry count of the missing directory can be asked for, since its length is
  // unknown without it. That makes the needed size 5000 + 2.
  r = validate_tiff(cut_page.b, FileKind::Tiff, cancel);
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
  EXPECT_EQ(r.issues, (std::vector<std::string>{"structure_only", "1 IFD(s)", "truncated: 116 < 5002"}));

  // An Exif pointer to a 64-deep chain of directories that name each other stays bounded.
  Writer chain = tiff_file(true, {{273, 4, 1, 8}, {34665, 4, 1, 8}}, 8);
  // The Exif pointer and the next field both name offset 8, the directory they stand in. It is
  // entered once, so the walk ends and the count stays at 1.
  EXPECT_EQ(validate_tiff(chain.b, FileKind::Tiff, cancel).issues.back(), "1 IFD(s)");
}

TEST(ValidateImages, ToolMadeTiffAndPsdDamage) {
  VL_REQUIRE_SAMPLES(dir);
  const CancelFlag cancel;
  const ByteVec tiff = test::read_file(dir / "sample.tiff");
  EXPECT_EQ(validate_tiff(tiff, FileKind::Dng, cancel).issues, std::vector<std::string>{"dng.version_tag_missing"});
  // ImageMagick writes the directory after the pixels: a cut file loses it.
  const ByteVec tiff_cut(tiff.begin(), tiff.end() - 100);
  EXPECT_EQ(validate_tiff(tiff_cut, FileKind::Tiff, cancel).issues, std::vector<std::string>{"tiff.bad_ifd0"});
  // Cut before a later page's directory: the first page is whole, but the file names a page it
  // no longer holds.
  const ByteVec pages = test::read_file(dir / "sample_pages.tiff");
  const uint32_t ifd0 = vl::le32(pages, 4);
  // The next-directory field lies after the 2-byte count and 12 bytes for each entry of the first
  // directory.
  const uint32_t second = vl::le32(pages, ifd0 + 2 + 12 * vl::le16(pages, ifd0));
  ASSERT_GT(second, ifd0);
  // The cut falls exactly where the second directory would start, so everything the first page
  // needs is kept and the missing two bytes of the count are all the report can name.
  const ByteVec pages_cut(pages.begin(), pages.begin() + second);
  const ValidationReport cut_report = validate_tiff(pages_cut, FileKind::Tiff, cancel);
  EXPECT_EQ(cut_report.status, IntegrityStatus::PartiallyValid);
  EXPECT_EQ(cut_report.issues.back(), fmt::format("truncated: {} < {}", second, second + 2));
  // Page 1's LZW codes overwritten: the directories are whole, the strip no longer decodes.
  ByteVec bad_codes = pages;
  // The strip data starts right after the 8-byte header, because the directory is written behind
  // the pixels. Forty bytes further in lie codes of page 1, and the directories stay untouched.
  std::fill_n(bad_codes.begin() + 8 + 40, 16, 0xFF);
  const ValidationReport codes_report = validate_tiff(bad_codes, FileKind::Tiff, cancel);
  EXPECT_EQ(codes_report.status, IntegrityStatus::PartiallyValid) << joined(codes_report.issues);
  EXPECT_EQ(codes_report.issues.back(), "tiff.strip_data_damaged: 1/3");
  const test::fs::path bad_codes_file = dir / "damaged_codes.tiff";
  test::write_file(bad_codes_file, bad_codes);
  EXPECT_TRUE(imagemagick_complains(bad_codes_file));
  // JPEG strips whose entropy-coded data was overwritten: libjpeg's complaints count.
  ByteVec bad_jpeg = test::read_file(dir / "sample_jpeg.tiff");
  ASSERT_GT(vl::le32(bad_jpeg, 4), 2'000u);      // the directory after the strips
  std::fill_n(bad_jpeg.begin() + 1'200, 64, 0);  // libjpeg warns of a premature end
  const ValidationReport jpeg_report = validate_tiff(bad_jpeg, FileKind::Tiff, cancel);
  EXPECT_EQ(jpeg_report.status, IntegrityStatus::PartiallyValid) << joined(jpeg_report.issues);
  EXPECT_TRUE(jpeg_report.issues.back().starts_with("tiff.strip_data_damaged: ")) << joined(jpeg_report.issues);
  const test::fs::path bad_jpeg_file = dir / "damaged_jpeg.tiff";
  test::write_file(bad_jpeg_file, bad_jpeg);
  EXPECT_TRUE(imagemagick_complains(bad_jpeg_file));
  const ByteVec psd = test::read_file(dir / "sample.psd");
  const ByteVec psd_cut(psd.begin(), psd.end() - 10);
  auto r = validate_psd(psd_cut, cancel);
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
  EXPECT_EQ(r.issues.back(), fmt::format("truncated: {} < {}", psd_cut.size(), psd.size()));
  EXPECT_EQ(r.issues[1], "64x48 3ch 16bit");
  // The image resources no longer a chain of blocks: a block's signature lost, or its size.
  const size_t resources = 26 + 4 + vl::be32(psd, 26) + 4;
  // The sum above passes the 26-byte header, the colour data with its length field, and the length
  // field of the resources. The signature found here proves that the offset is right before
  // anything is damaged.
  ASSERT_TRUE(vl::bytes_equal(psd, resources, "8BIM"));
  ByteVec no_signature = psd;
  std::fill_n(no_signature.begin() + static_cast<ptrdiff_t>(resources), 4, 0);
  ByteVec longer_block = psd;
  // A block's name is a length byte and its text, padded to an even total: length 0 takes 2 bytes
  // and length 3 takes 4. The block's size field follows, and the next line changes its lowest
  // byte by 16.
  const size_t name = (psd[resources + 6] + 2u) & ~1u;
  longer_block[resources + 6 + name + 3] ^= 0x10;
  for (const ByteVec& damaged : {no_signature, longer_block}) {
    r = validate_psd(damaged, cancel);
    EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid) << joined(r.issues);
    EXPECT_EQ(r.issues, (std::vector<std::string>{"structure_only", "64x48 3ch 16bit", "psd.image_resources_damaged"}));
  }
  // Run-length rows whose codes no longer unpack to one row each: the last quarter zeroed (each
  // pair of zeros a one-byte literal), or one code byte changed.
  const ByteVec rle_psd = test::read_file(dir / "sample_rle.psd");
  // The file is sound before its tail is cleared, so the damage reported below comes from the
  // clearing.
  ASSERT_EQ(validate_psd(rle_psd, cancel).status, IntegrityStatus::Validated);
  ByteVec zero_tail = rle_psd;
  std::fill(zero_tail.begin() + static_cast<ptrdiff_t>(rle_psd.size() * 3 / 4), zero_tail.end(), 0);
  r = validate_psd(zero_tail, cancel);
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid) << joined(r.issues);
  EXPECT_TRUE(r.issues.back().starts_with("psd.rle_rows_damaged: ")) << joined(r.issues);
  EXPECT_TRUE(r.issues.back().ends_with("/183")) << "3 channels of 61 rows";
  // One bit of a layer's zlib channel data flipped: the stream no longer inflates to the layer's
  // rows. The layer record: bounds, channel count, 6 bytes a channel, blend fields, extra data.
  ByteVec layered = test::read_file(dir / "sample_layers.psd");
  const size_t resources_at = 26 + 4 + vl::be32(layered, 26);
  // Passes the resources and their length field, then the length of the layer and mask section,
  // the length of the layer information and the 2-byte layer count. The count just before the
  // record is checked next.
  const size_t record = resources_at + 4 + vl::be32(layered, resources_at) + 4 + 4 + 2;
  ASSERT_EQ(vl::be16(layered, record - 2), 1u);  // one layer
  // A layer record has 16 bytes of bounds, a 2-byte channel count and 6 bytes for each channel;
  // the blend signature follows and confirms the sum.
  const size_t blend = record + 18 + 6 * size_t{vl::be16(layered, record + 16)};
  ASSERT_TRUE(vl::bytes_equal(layered, blend, "8BIM"));
  // The blend fields take 12 bytes and the length of the extra data 4 more. With a single layer
  // its channel data starts straight after that extra data, beginning with the 2-byte compression
  // code.
  const size_t channel_data = blend + 16 + vl::be32(layered, blend + 12);
  ASSERT_EQ(vl::be16(layered, channel_data), 2u);  // zlib without prediction
  EXPECT_EQ(validate_psd(layered, cancel).status, IntegrityStatus::Validated);
  layered[channel_data + 100] ^= 0x10;
  EXPECT_EQ(validate_psd(layered, cancel).issues,
            (std::vector<std::string>{"structure_only", "97x61 3ch 8bit", "psd.layer_data_damaged"}));
  const test::fs::path no_signature_file = dir / "damaged_resources.psd";
  test::write_file(no_signature_file, no_signature);
  EXPECT_TRUE(imagemagick_complains(no_signature_file));
  // The control for the complaint above: the same tool takes the undamaged document without a
  // warning.
  EXPECT_FALSE(imagemagick_complains(dir / "sample.psd"));
  const ByteVec ico = test::read_file(dir / "sample.ico");
  EXPECT_EQ(validate_ico(ico).issues[1], "2 image(s)");
  // A directory entry that no longer describes its image: a width of 256 for a 16-pixel image,
  // which ImageMagick then reads past the end, or a size too small for the image's header.
  ASSERT_EQ(ico[6 + 16], 16);
  ByteVec wider = ico;
  // The first byte of the second directory entry is the width, and 0 stands for 256.
  wider[6 + 16] = 0;
  ByteVec no_size = ico;
  // Clears the 4-byte size of the first entry, which lies 8 bytes into it. The two cases thus name
  // entries 1 and 0 in their messages.
  std::fill_n(no_size.begin() + 6 + 8, 4, 0);
  for (const auto& [damaged, entry] : {std::pair{wider, 1}, std::pair{no_size, 0}}) {
    r = validate_ico(damaged);
    EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid) << joined(r.issues);
    EXPECT_EQ(r.issues, (std::vector<std::string>{"structure_only", "2 image(s)",
                                                  fmt::format("ico.directory_entry_mismatch: {}", entry)}));
  }
  const test::fs::path wider_file = dir / "damaged_wider.ico";
  test::write_file(wider_file, wider);
  EXPECT_TRUE(imagemagick_complains(wider_file));
  EXPECT_FALSE(imagemagick_complains(dir / "sample.ico"));
}

TEST(ValidateImages, RafPsdIcoHeaders) {
  const CancelFlag cancel;
  Writer raf{{}, false};
  raf.text(0, "FUJIFILMCCD-RAW ");
  // 108 bytes are the shortest header that is accepted, without any preview named. The last check
  // in this group shows that 107 bytes are refused.
  raf.grow(108);
  EXPECT_EQ(validate_raf(raf.b), new_validation_report(IntegrityStatus::Validated, "raf-header", {"structure_only"}));
  raf.u32(84, 108);
  raf.u32(88, 10);
  raf.grow(118);
  // Offset 84 places the preview at 108 and offset 88 gives its length. The ten zero bytes there
  // do not start like a JPEG.
  EXPECT_EQ(validate_raf(raf.b).issues, std::vector<std::string>{"raf.preview_not_jpeg"});
  raf.u8(108, 0xFF);
  raf.u8(109, 0xD8);
  // The first two bytes now are a JPEG start, so the check goes on to the length: 108 + 100 = 208,
  // with 118 present.
  raf.u32(88, 100);
  EXPECT_EQ(validate_raf(raf.b).issues.back(), "truncated: 118 < 208");
  EXPECT_EQ(validate_raf(ByteVec(107, 0)).issues, std::vector<std::string>{"raf.bad_signature"});

  // An 8x2 one-channel document: PSD rows of 16-bit lengths, PSB of 32-bit ones after a
  // 64-bit layer section length.
  auto psd = [](uint16_t version, uint16_t compression) {
    Writer w{{}, false};
    w.text(0, "8BPS");
    w.u16(4, version);
    w.u16(12, 1);
    w.u32(14, 2);
    w.u32(18, 8);
    w.u16(22, 8);
    // The header's 26 bytes, then three empty sections, each only a length field. The layer length
    // is 4 bytes in a PSD and 8 in a PSB, so the compression code stands at 38 or at 42.
    size_t at = 26 + 4 + 4 + (version == 2 ? 8 : 4);
    w.u16(at, compression);
    at += 2;
    if (compression == 1) {
      for (int row = 0; row < 2; ++row) {
        // Each row is packed into 2 bytes. The table of these lengths comes before all of the row
        // data, with entries twice as wide in a PSB.
        if (version == 2) w.u32(at, 2), at += 4;
        else w.u16(at, 2), at += 2;
      }
      // In PackBits, F9 is -7 and repeats the next byte 8 times, exactly the row's width at 8 bits
      // a pixel.
      w.u16(at, 0xF9AA);  // each row: 0xAA eight times
      w.u16(at + 2, 0xF9AA);
    } else {
      // Uncompressed data is 2 rows of 8 bytes.
      w.grow(at + 16);
    }
    return w.b;
  };
  EXPECT_EQ(validate_psd(psd(1, 0), cancel),
            new_validation_report(IntegrityStatus::Validated, "psd-sections", {"structure_only", "8x2 1ch 8bit"}));
  EXPECT_EQ(validate_psd(psd(1, 1), cancel).status, IntegrityStatus::Validated);
  EXPECT_EQ(validate_psd(psd(2, 1), cancel).status, IntegrityStatus::Validated) << "PSB";
  ByteVec long_row = psd(1, 1);
  // F8 repeats the byte 9 times in place of 8. The packed length still is 2, so the row table
  // gives nothing away and only unpacking finds the one bad row of two.
  long_row[long_row.size() - 2] = 0xF8;  // the second row unpacks to nine bytes
  EXPECT_EQ(validate_psd(long_row, cancel),
            new_validation_report(IntegrityStatus::PartiallyValid, "psd-sections",
                                  {"structure_only", "8x2 1ch 8bit", "psd.rle_rows_damaged: 1/2"}));
  ByteVec short_rows = psd(2, 1);
  short_rows.pop_back();
  EXPECT_EQ(validate_psd(short_rows, cancel).status, IntegrityStatus::PartiallyValid);
  // Compression 2 is recognised but its data is not decoded here, so the report gives no verdict
  // instead of passing the file.
  EXPECT_EQ(validate_psd(psd(1, 2), cancel),
            report_with_issue("psd-sections", "psd.zip_compressed_image_data_not_checked"));
  ByteVec bad_depth = psd(1, 0);
  bad_depth[23] = 7;
  EXPECT_EQ(validate_psd(bad_depth, cancel).issues, std::vector<std::string>{"psd.bad_header_fields"});
  ByteVec bad_version = psd(1, 0);
  bad_version[5] = 3;
  EXPECT_EQ(validate_psd(bad_version, cancel).issues, std::vector<std::string>{"psd.bad_version"});
  ByteVec huge_section = psd(1, 0);
  huge_section[30] = 0xFF;  // image resources of 4 GiB
  EXPECT_EQ(validate_psd(ByteVec(huge_section.begin(), huge_section.begin() + 29), cancel).issues.back(),
            "psd.truncated_sections");

  // Builds an icon in which every directory entry points to the same 40-byte image right after the
  // directory. The count can be raised to the limit without adding image data.
  auto ico = [](uint16_t count) {
    Writer w;
    w.u16(2, 1);
    w.u16(4, count);
    const size_t data = 6 + 16 * size_t{count};
    for (size_t i = 0; i < count; ++i) {
      // One 16-bit write sets width and height to 16 each, since they are neighbouring bytes.
      w.u16(6 + 16 * i, 0x1010);  // 16 x 16
      w.u32(6 + 16 * i + 8, 40);
      w.u32(6 + 16 * i + 12, static_cast<uint32_t>(data));
    }
    w.u32(data, 40);
    w.u32(data + 4, 16);
    w.u32(data + 8, 32);  // the colour and the mask rows
    w.grow(data + 40);
    return w.b;
  };
  // 256 is the highest count accepted; 257 and 0 are refused as bad counts before the images
  // matter.
  EXPECT_EQ(validate_ico(ico(256)).issues, (std::vector<std::string>{"structure_only", "256 image(s)"}));
  EXPECT_EQ(validate_ico(ico(257)).issues, std::vector<std::string>{"ico.bad_count"});
  EXPECT_EQ(validate_ico(ico(0)).issues, std::vector<std::string>{"ico.bad_count"});
  ByteVec cursor = ico(1);
  cursor[2] = 2;
  EXPECT_EQ(validate_ico(cursor).issues, std::vector<std::string>{"ico.bad_signature"});
  ByteVec bad_image = ico(1);
  bad_image[22] = 41;
  EXPECT_EQ(validate_ico(bad_image).issues, std::vector<std::string>{"ico.bad_image_header"});
  const ByteVec two = ico(2);
  // Two entries need 6 + 32 = 38 bytes of directory, and 30 end inside the second.
  EXPECT_EQ(validate_ico(ByteVec(two.begin(), two.begin() + 30)).issues,
            std::vector<std::string>{"ico.truncated_directory"});
}

ValidationReport eml_report(std::string_view text) { return validate_eml(bytes_of(text)); }

TEST(ValidateDocuments, MailHeaders) {
  const std::vector<std::string> two{"structure_only", "2 header(s)"};
  EXPECT_EQ(eml_report("From: a\nSubject: b\n\nbody").issues, two) << "Unix line ends";
  EXPECT_EQ(eml_report("From: a\r\nSubject: b\r\n\r\nbody").issues, two);
  EXPECT_EQ(eml_report("From: a\nSubject: b\n  folded\n\tmore\n\nbody").issues, two) << "folded lines do not count";
  EXPECT_EQ(eml_report("From: a\n\nbody").issues, std::vector<std::string>{"eml.required_headers_missing"});
  // Three well-formed headers are not enough without From. The case above it shows that From alone
  // is not enough either.
  EXPECT_EQ(eml_report("To: a\nSubject: b\nDate: c\n\n").issues, std::vector<std::string>{"eml.required_headers_missing"});
  EXPECT_EQ(eml_report("From: a\nBad Name: b\n\n").issues, std::vector<std::string>{"eml.bad_header_line"});
  EXPECT_EQ(eml_report("From: a\nno colon\n\n").issues, std::vector<std::string>{"eml.bad_header_line"});
  // The length is spelled out because the text holds a zero byte after "From: a", which would end
  // it early. All 16 bytes have to reach the check.
  EXPECT_EQ(validate_eml(bytes_of(std::string_view("From: a\0\nTo: b\n\n", 16))).issues,
            std::vector<std::string>{"eml.binary_in_headers"});
  EXPECT_EQ(eml_report("From: a\nTo: b\n").issues, (std::vector<std::string>{"structure_only", "eml.body_separator_missing"}));
  // The parameter name is accepted in capitals, and the empty quoted value counts as no boundary
  // at all.
  EXPECT_EQ(eml_report("From: a\nContent-Type: multipart/mixed; BOUNDARY=\"\"\n\nbody").status, IntegrityStatus::Validated)
      << "an empty boundary is not looked for";

  // The closing delimiter is found anywhere after the headers, with the boundary's case kept.
  std::string multipart = "From: a\nContent-Type: multipart/mixed; Boundary=AbC;x=1\n\n--AbC\n";
  // The filler pushes the closing line beyond the first 256 KiB, so a search limited to the
  // beginning of the message would miss it. The boundary is written without quotes and ends at the
  // semicolon, which makes it AbC.
  multipart.append(300'000, 'x');
  EXPECT_EQ(eml_report(multipart + "\n--abc--\n").issues,
            (std::vector<std::string>{"structure_only", "eml.closing_boundary_missing"}));
  EXPECT_EQ(eml_report(multipart + "\n--AbC--\n").status, IntegrityStatus::Validated);

  // 256 KiB of header lines without a blank line.
  std::string long_head = "From: a\n";
  while (long_head.size() < kMailHeaderLimit) long_head += "X-Filler: some text\n";
  // Cut to exactly the limit, so the blank line appended next is the first thing outside the part
  // that is searched for headers. The separator is there, but too late to count.
  long_head.resize(kMailHeaderLimit);
  long_head += "\n\nbody";
  auto r = eml_report(long_head);
  EXPECT_EQ(r.issues.back(), "eml.body_separator_missing") << joined(r.issues);
}

TEST(ValidateDocuments, ToolMadeMailAndPostScript) {
  VL_REQUIRE_SAMPLES(dir);
  const ByteVec eml = test::read_file(dir / "sample.eml");
  // The count covers the headers of the message itself as the sample script wrote them, so a
  // change to that script may need this number changed.
  EXPECT_EQ(validate_eml(eml).issues, (std::vector<std::string>{"structure_only", "7 header(s)"}));
  // The last 12 bytes take part of the closing delimiter with them, while the headers and the
  // start of the body remain.
  const ByteVec cut(eml.begin(), eml.end() - 12);
  EXPECT_EQ(validate_eml(cut).issues, (std::vector<std::string>{"structure_only", "eml.closing_boundary_missing"}));
  const ByteVec ps = test::read_file(dir / "sample.ps");
  EXPECT_EQ(validate_postscript(ps).issues, (std::vector<std::string>{"structure_only", "eof_comment_found"}));
}

// The partial CRC of a PST header, bit by bit: reflected, from 0, not inverted.
uint32_t pst_crc(Bytes b) {
  uint32_t crc = 0;
  for (uint8_t byte : b) {
    crc ^= byte;
    // Each round handles one bit from the low end, which is what reflected means here. Since the
    // value starts at 0, leading zero bytes leave it at 0.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return crc;
}

TEST(ValidateDocuments, PstAndPostScriptHeaders) {
  Writer pst;
  pst.text(0, "!BDN");
  pst.text(8, "SM");
  pst.u16(10, 23);
  pst.u64(184, 4096);
  pst.grow(1024);
  // The checksum covers the 471 bytes from 8 to 478, so it has to be computed after the version
  // and the other fields in that range are set. Its own field at 4 lies outside and does not
  // affect it.
  pst.u32(4, pst_crc(Bytes(pst.b).subspan(8, 471)));
  EXPECT_EQ(validate_pst(pst.b),
            new_validation_report(IntegrityStatus::PartiallyValid, "pst-header",
                                  {"structure_only", "unicode", "header_crc_ok", "truncated: 1024 < 4096"}));
  Writer ansi = pst;
  // Version 14 is the older layout with a 32-bit file size at 168. The 4096 still standing at 184
  // is not used for it, so the 1,024 bytes are complete. Both fields lie in the checked range,
  // hence the new checksum.
  ansi.u16(10, 14);
  ansi.u32(168, 1024);
  ansi.u32(4, pst_crc(Bytes(ansi.b).subspan(8, 471)));
  EXPECT_EQ(validate_pst(ansi.b).issues, (std::vector<std::string>{"structure_only", "ansi", "header_crc_ok"}));
  // Byte 300 lies inside the checked range and in no field used above, so nothing but the checksum
  // can show the change.
  pst.b[300] ^= 1;
  EXPECT_EQ(validate_pst(pst.b).issues, std::vector<std::string>{"pst.header_crc_mismatch"});
  EXPECT_EQ(validate_pst(ByteVec(pst.b.begin(), pst.b.begin() + 511)).issues, std::vector<std::string>{"pst.bad_signature"});

  // An EPS binary header with an empty PostScript section ends at its offset.
  Writer eps;
  // Stored little-endian, this gives the bytes C5 D0 D3 C6. The section's offset follows at 4 and
  // its length at 8, which stays 0 here, so the 24 bytes of text at 30 are beyond the end the
  // header gives.
  eps.u32(0, 0xC6D3D0C5);
  eps.u32(4, 30);
  eps.text(30, "%!PS-Adobe-3.0 EPSF-3.0\n");
  EXPECT_EQ(validate_postscript(eps.b).issues,
            (std::vector<std::string>{"structure_only", "binary_header", "trailing_data: 24 bytes"}));
  // One byte further the section would begin with "!PS", so the offset no longer leads to a
  // PostScript start.
  eps.u32(4, 31);
  EXPECT_EQ(validate_postscript(eps.b).issues, std::vector<std::string>{"eps.ps_section_missing"});
  EXPECT_EQ(validate_postscript(ByteVec(eps.b.begin(), eps.b.begin() + 11)).issues,
            std::vector<std::string>{"eps.truncated_header"});
  // "%%EOF" must lie within the last 1,024 bytes.
  std::string ps = "%!PS-Adobe-3.0\n%%EOF";
  // The 5 bytes of the comment and 1,019 spaces fill the last 1,024 bytes exactly. One more space
  // below moves the first percent sign out of that range.
  ps.append(1'019, ' ');
  EXPECT_EQ(validate_postscript(bytes_of(ps)).issues, (std::vector<std::string>{"structure_only", "eof_comment_found"}));
  ps.push_back(' ');
  EXPECT_EQ(validate_postscript(bytes_of(ps)).issues, (std::vector<std::string>{"structure_only", "ps.eof_comment_missing"}));
  EXPECT_EQ(validate_postscript(bytes_of("%!P")).issues, std::vector<std::string>{"ps.bad_signature"});
}

TEST(ValidateStreams, TransportAndProgramStreams) {
  const CancelFlag cancel;
  ByteVec ts(10 * 188, 0xAA);
  for (size_t k = 0; k < 10; ++k) ts[k * 188] = 0x47;
  EXPECT_EQ(validate_mpeg_ts(ts, cancel),
            new_validation_report(IntegrityStatus::Validated, "mpeg-ts-sync", {"structure_only", "10 packet(s) of 188 bytes"}));
  ByteVec longer = ts;
  // A hundred more bytes begin an eleventh packet, so the complete length would be 11 * 188 =
  // 2068. The ten whole packets are still counted.
  longer.resize(ts.size() + 100, 0x47);
  EXPECT_EQ(validate_mpeg_ts(longer, cancel).issues,
            (std::vector<std::string>{"structure_only", "10 packet(s) of 188 bytes", "ts.partial_last_packet",
                                      "truncated: 1980 < 2068"}));
  ByteVec lost = ts;
  lost[2 * 188] = 0;
  auto r = validate_mpeg_ts(lost, cancel);
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
  EXPECT_EQ(r.issues, (std::vector<std::string>{"structure_only", "ts.lost_sync_at_packet 2"}));
  ByteVec m2ts(5 * 192, 0);
  // The sync byte comes after a 4-byte prefix, so the stride of 192 is found from positions 4, 196
  // and so on.
  for (size_t k = 0; k < 5; ++k) m2ts[k * 192 + 4] = 0x47;
  EXPECT_EQ(validate_mpeg_ts(m2ts, cancel).issues[1], "5 packet(s) of 192 bytes");
  EXPECT_EQ(validate_mpeg_ts(ByteVec(400, 0), cancel).issues, std::vector<std::string>{"ts.no_packet_sync"});

  // An MPEG-2 pack, then a packet of length 0: the rest is trailing data.
  ByteVec ps{0, 0, 1, 0xBA, 0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0, 0, 1, 0xE0, 0, 0, 9, 9, 9};
  // The pack header is 14 bytes and the packet's header 6, with a length of 0. The walk cannot
  // know where such a packet ends and stops at 20, leaving 3 of the 23 bytes.
  EXPECT_EQ(validate_mpeg_ps(ps, cancel).issues, (std::vector<std::string>{"structure_only", "trailing_data: 3 bytes"}));
  // An MPEG-1 pack header of 12 bytes, marked by the 2 in the high half of 0x21, followed by the
  // end code. Nothing is left over, so only the pack is counted.
  ByteVec ended{0, 0, 1, 0xBA, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xB9};
  EXPECT_EQ(validate_mpeg_ps(ended, cancel).issues, (std::vector<std::string>{"structure_only", "1 pack(s)"}));
  ByteVec bad_code = ended;
  bad_code[15] = 0x10;
  EXPECT_EQ(validate_mpeg_ps(bad_code, cancel).issues, (std::vector<std::string>{"structure_only", "mpeg_ps.bad_start_code"}));
  ByteVec cut_packet{0, 0, 1, 0xBA, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xC0, 0, 100, 1};
  // The pack takes 12 bytes, the packet's header 6 and its declared body 100, which makes 118.
  EXPECT_EQ(validate_mpeg_ps(cut_packet, cancel).issues.back(), "truncated: 19 < 118");
}

TEST(ValidateStreams, AdtsFlvAsfAiffMidi) {
  const CancelFlag cancel;
  ByteVec aac = test::adts_frames(3);
  ByteVec tag(128, ' ');
  // A 128-byte ID3v1 tag after the last frame is accepted as part of the file and not reported as
  // lost sync or trailing data.
  std::memcpy(tag.data(), "TAG", 3);
  aac.insert(aac.end(), tag.begin(), tag.end());
  EXPECT_EQ(validate_adts(aac, cancel).issues, (std::vector<std::string>{"structure_only", "3 frame(s)"}));
  const ByteVec one = test::adts_frames(1);
  // Five bytes show the sync word but not a whole ADTS header, which is 7 bytes long.
  EXPECT_EQ(validate_adts(ByteVec(one.begin(), one.begin() + 5), cancel).issues,
            (std::vector<std::string>{"structure_only", "truncated: 5 < 7"}));
  ByteVec lost = test::adts_frames(3);
  lost[40] = 0;
  EXPECT_EQ(validate_adts(lost, cancel).issues, (std::vector<std::string>{"structure_only", "adts.lost_sync_at 40"}));
  EXPECT_EQ(validate_adts(ByteVec(20, 0), cancel).issues, std::vector<std::string>{"adts.bad_sync"});
  EXPECT_EQ(validate_adts(test::adts_frames(2, 6), cancel).issues,
            (std::vector<std::string>{"structure_only", "adts.bad_frame_length"}));

  Writer flv{{}, false};
  flv.text(0, "FLV\x01\x05");
  // The big-endian field at 5 says where the header ends. At 1,000 it points past the input, so no
  // tag is ever reached.
  flv.u32(5, 1'000);
  EXPECT_EQ(validate_flv(flv.b, cancel).issues, std::vector<std::string>{"flv.no_tags"});
  flv.u32(5, 9);
  // The header ends at 9 and 4 bytes of previous tag size follow, so the first tag starts at 13.
  // Its type is 18, and the low byte of its 24-bit data size, at 16, is set to 2.
  flv.u8(13, 18);
  flv.u8(16, 2);
  // After the tag's 11-byte header and 2 bytes of data comes the tag's total size, 13. Writing 14
  // there breaks the link between neighbouring tags, and the report gives the tag's own offset.
  flv.u32(13 + 11 + 2, 13);
  EXPECT_EQ(validate_flv(flv.b, cancel).issues, (std::vector<std::string>{"structure_only", "1 tag(s)"}));
  flv.u32(13 + 11 + 2, 14);
  EXPECT_EQ(validate_flv(flv.b, cancel).issues, (std::vector<std::string>{"structure_only", "flv.bad_tag_size_at 13"}));

  static constexpr uint8_t kHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                          0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  Writer asf;
  // The comma makes the buffer grow before data() is taken; a pointer from before the growth could
  // refer to freed storage.
  std::memcpy((asf.grow(30), asf.b.data()), kHeader, 16);
  asf.u64(16, 30);
  EXPECT_EQ(validate_asf(asf.b, cancel), invalid_report("asf-objects", "asf.data_object_missing"));
  asf.u64(16, 40);
  EXPECT_EQ(validate_asf(asf.b, cancel).status, IntegrityStatus::PartiallyValid) << "the header runs past the input";
  asf.u64(16, 30);
  // Puts a second object right behind the first. The data object's identifier differs from the
  // header object's only in its first byte, which the next line sets to 0x36.
  std::memcpy((asf.grow(60), asf.b.data() + 30), kHeader, 16);
  asf.b[30] = 0x36;
  asf.u64(46, 30);
  EXPECT_EQ(validate_asf(asf.b, cancel).issues, (std::vector<std::string>{"structure_only", "2 top-level object(s)"}));
  // An object's identifier and 64-bit size alone take 24 bytes, so a size of 3 is refused and the
  // walk does not move into the middle of the object.
  asf.u64(46, 3);
  EXPECT_EQ(validate_asf(asf.b, cancel).issues, (std::vector<std::string>{"structure_only", "asf.bad_object_size_at 30"}));

  // AIFF: COMM and SSND; a chunk that overruns the form by 2 bytes is damage, by 1 a pad byte.
  auto aiff = [](uint32_t ssnd_size, uint32_t form_size) {
    // COMM takes 12 to 37 with its 18 bytes of payload, and SSND starts at 38 with its payload
    // from 46. With a form size of 48 the file ends at 56, which leaves room for exactly 10 bytes
    // of sound.
    Writer w{{}, false};
    w.text(0, "FORM");
    w.u32(4, form_size);
    w.text(8, "AIFFCOMM");
    w.u32(16, 18);
    w.text(38, "SSND");
    w.u32(42, ssnd_size);
    w.grow(form_size + 8);
    return w.b;
  };
  EXPECT_EQ(validate_aiff(aiff(10, 48), cancel).issues, std::vector<std::string>{"structure_only"});
  EXPECT_EQ(validate_aiff(aiff(12, 48), cancel).status, IntegrityStatus::PartiallyValid);
  // The sound ends at 46 + 9 = 55, the end of the form, and the pad byte an odd chunk needs would
  // be at 55, just outside it.
  EXPECT_EQ(validate_aiff(aiff(9, 47), cancel).status, IntegrityStatus::Validated) << "a form size without the pad byte";
  ByteVec no_comm = aiff(10, 48);
  no_comm[12] = 'X';
  EXPECT_EQ(validate_aiff(no_comm, cancel).issues, std::vector<std::string>{"aiff.comm_missing"});
  ByteVec no_ssnd = aiff(10, 48);
  // A missing sound chunk is only noted, while a missing COMM above makes the file fail: a file
  // without samples may leave the sound out.
  no_ssnd[38] = 'X';
  EXPECT_EQ(validate_aiff(no_ssnd, cancel), new_validation_report(IntegrityStatus::Validated, "aiff-chunks",
                                                                  {"structure_only", "aiff.ssnd_missing"}));

  // MIDI: two tracks declared, one present.
  Writer mid{{}, false};
  mid.text(0, "MThd");
  mid.u32(4, 6);
  mid.u16(10, 2);
  mid.text(14, "MTrk");
  mid.u32(18, 4);
  // A delta time of 0 and the end-of-track event FF 2F 00, the least a track can hold.
  mid.text(22, std::string_view("\x00\xFF\x2F\x00", 4));
  // The one track ends at 26. The missing second track needs at least its 8-byte chunk header,
  // which gives 34.
  EXPECT_EQ(validate_midi(mid.b).issues, (std::vector<std::string>{"structure_only", "midi.tracks_missing", "truncated: 26 < 34"}));
  mid.u16(10, 1);
  EXPECT_EQ(validate_midi(mid.b).issues, (std::vector<std::string>{"structure_only", "1 track(s)"}));
  // Changes 2F to 2E, so the track keeps its length but no longer ends with the end-of-track
  // event.
  mid.u8(24, 0x2E);
  EXPECT_EQ(validate_midi(mid.b).issues, (std::vector<std::string>{"structure_only", "1 track(s)", "midi.end_of_track_missing"}));
  mid.u16(10, 0);
  EXPECT_EQ(validate_midi(mid.b).issues, std::vector<std::string>{"midi.no_tracks"});
}

// Sets the page at offset's checksum to what its bytes give.
void reseal_ogg_page(ByteVec& b, size_t at) {
  // A page has 27 fixed bytes, the last of which counts the segments, then one length byte for
  // each segment, then the body. Adding up those lengths gives the body's size.
  size_t body = 0;
  for (size_t i = 0; i < b[at + 26]; ++i) body += b[at + 27 + i];
  const size_t length = 27 + b[at + 26] + body;
  // The checksum is defined over the page with its own field set to zero, so the old value has to
  // go before the computation.
  std::fill(b.begin() + static_cast<ptrdiff_t>(at + 22), b.begin() + static_cast<ptrdiff_t>(at + 26), 0);
  const uint32_t crc = ogg_crc(Bytes(b).subspan(at, length));
  std::memcpy(b.data() + at + 22, &crc, 4);
}

TEST(ValidateStreams, OggPages) {
  VL_REQUIRE_SAMPLES(dir);
  const CancelFlag cancel;
  const ByteVec ogg = test::read_file(dir / "sample.ogg");
  std::vector<size_t> pages;
  // Collects the offset of each "OggS". When nothing more is found, SIZE_MAX stands in for the
  // missing result and ends the loop; stepping 4 bytes past a match keeps the search from finding
  // the same one again.
  for (size_t at = 0; (at = *find_bytes(ogg, "OggS", at).or_else([] { return std::optional<size_t>(SIZE_MAX); })) != SIZE_MAX;
       at += 4)
    pages.push_back(at);
  ASSERT_GE(pages.size(), 3u);
  ByteVec first = ogg;
  // Damage in the first page leaves no good page in front of it, so the file is Invalid. The same
  // change in the third page leaves two good pages and is only partial.
  first[pages[0] + 30] ^= 1;
  EXPECT_EQ(validate_ogg(first, cancel),
            new_validation_report(IntegrityStatus::Invalid, "ogg-pages+crc", {fmt::format("ogg.crc_mismatch_at {}", pages[0])}));
  ByteVec later = ogg;
  later[pages[2] + 30] ^= 1;
  EXPECT_EQ(validate_ogg(later, cancel),
            new_validation_report(IntegrityStatus::PartiallyValid, "ogg-pages+crc",
                                  {fmt::format("ogg.crc_mismatch_at {}", pages[2])}));
  ByteVec no_eos = ogg;
  // Clears the end-of-stream bit in the last page's flags. The page has to be resealed after this,
  // or the checksum would be reported and the missing end mark never reached.
  no_eos[pages.back() + 5] &= static_cast<uint8_t>(~0x04u);
  reseal_ogg_page(no_eos, pages.back());
  EXPECT_EQ(validate_ogg(no_eos, cancel).issues,
            (std::vector<std::string>{"structure_only", fmt::format("{} page(s)", pages.size()), "ogg.truncated_or_no_eos"}));
  ByteVec junk = ogg;
  junk.insert(junk.end(), {'j', 'u', 'n', 'k', 0});
  // The sound pages are still counted after the bad one is named; the five bytes of junk start
  // where the stream ended.
  EXPECT_EQ(validate_ogg(junk, cancel).issues,
            (std::vector<std::string>{fmt::format("ogg.bad_page_at {}", ogg.size()), fmt::format("{} page(s) ok", pages.size())}));
}

TEST(ValidateArchives, TarNumbersAndWalk) {
  struct NumberCase {
    ByteVec field;
    std::optional<uint64_t> value;
  };
  // Octal text may have blanks or a plus sign around it: 1750 is 512 + 448 + 40 = 1000, and a
  // blank or zero field is 0. A first byte of 0x80 switches to a big-endian binary number, so 0x10
  // in the next-to-last byte gives 0x1000. Values beyond 64 bits are refused, as are the 23
  // sevens, which need 69 bits.
  const NumberCase numbers[] = {
      {bytes_of("00000001750 "), 1000},
      {bytes_of("            "), 0},
      {ByteVec(12, 0), 0},
      {bytes_of(" +17\0"), 15},
      {bytes_of("+"), std::nullopt},
      {bytes_of("0009"), std::nullopt},
      {ByteVec{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}, 0x1000},
      {ByteVec{0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {bytes_of("77777777777777777777777"), std::nullopt},
      {ByteVec{'1', 0xFF}, std::nullopt},
  };
  for (const auto& c : numbers) EXPECT_EQ(parse_tar_number(c.field), c.value) << joined({std::string(c.field.begin(), c.field.end())});

  // Placed after the number cases so that they run even when the sample files cannot be made.
  VL_REQUIRE_SAMPLES(dir);
  const CancelFlag cancel;
  const ByteVec tar = test::read_file(dir / "sample.tar");
  auto r = validate_tar(tar, cancel);
  EXPECT_EQ(r.status, IntegrityStatus::Validated);
  EXPECT_TRUE(has(r, "trailing_data: ")) << "GNU tar pads to whole records";
  // Two entries of empty files, then a third header with a wrong checksum at 1024.
  auto header = [](std::string_view name, char type, std::string_view size) {
    ByteVec h(512, 0);
    std::memcpy(h.data(), name.data(), name.size());
    std::memcpy(h.data() + 124, size.data(), size.size());
    h[156] = static_cast<uint8_t>(type);
    // The literal is split because "\0" followed by digits would be read as one octal escape. The
    // eight bytes are the signature with its zero and the version 00.
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    // The checksum counts its own eight bytes as spaces: 8 * 32 = 256. The loop therefore leaves
    // out bytes 148 to 155 and the field is filled in last.
    uint32_t sum = 256;
    for (size_t i = 0; i < 512; ++i) {
      if (i < 148 || i >= 156) sum += h[i];
    }
    const std::string text = fmt::format("{:06o}", sum);
    std::memcpy(h.data() + 148, text.data(), 6);
    return h;
  };
  auto archive = [](std::initializer_list<ByteVec> parts) {
    ByteVec out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const ByteVec zero(512, 0);
  const ByteVec a = header("a", '0', "00000000000"), b = header("b", '0', "00000000000");
  ByteVec c = header("c", '0', "00000000000");
  EXPECT_EQ(validate_tar(archive({a, b, c, zero, zero}), cancel).issues,
            (std::vector<std::string>{"structure_only", "3 entries"}));
  EXPECT_EQ(validate_tar(archive({a, zero, zero}), cancel).issues, (std::vector<std::string>{"structure_only", "1 entry"}));
  // Renames the entry without renewing its checksum. As the third header this damages the archive
  // at 2 * 512 = 1024; as the first header it makes the whole input fail.
  c[0] = 'd';
  r = validate_tar(archive({a, b, c, zero, zero}), cancel);
  EXPECT_EQ(r.status, IntegrityStatus::PartiallyValid);
  EXPECT_EQ(r.issues, (std::vector<std::string>{"structure_only", "tar.bad_checksum_at 1024"}));
  EXPECT_EQ(validate_tar(archive({c, zero, zero}), cancel).issues, std::vector<std::string>{"tar.header_checksum_mismatch"});
  // The archive ends with two zero blocks and one is missing, so 1536 is needed. With neither
  // block present, the next check also reports the missing end mark.
  EXPECT_EQ(validate_tar(archive({a, zero}), cancel).issues.back(), "truncated: 1024 < 1536");
  EXPECT_EQ(validate_tar(archive({a}), cancel).issues, (std::vector<std::string>{"structure_only", "tar.end_marker_missing", "truncated: 512 < 1024"}));
  // A directory's size field is not followed; a base-256 size is.
  const ByteVec dir_entry = header("d/", '5', "00000001000");
  // The directory's size field says octal 1000, 512 bytes, but no data follows. Skipping that many
  // bytes would step over an end block.
  EXPECT_EQ(validate_tar(archive({dir_entry, zero, zero}), cancel).status, IntegrityStatus::Validated);
  // The binary size is 2 * 256 = 512, which matches the one data block that follows. The view's
  // length of 12 is given because the field is full of zeros.
  const ByteVec big = header("big", '0', std::string_view("\x80\0\0\0\0\0\0\0\0\0\x02\0", 12));
  EXPECT_EQ(validate_tar(archive({big, ByteVec(512, 'x'), zero, zero}), cancel).status, IntegrityStatus::Validated);
  // This size is 16 less than 2 to the 64th, so rounding it up to whole blocks would wrap around
  // to 0. It is refused before it can be used as a distance.
  const ByteVec huge = header("huge", '0', std::string_view("\x80\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xF0", 12));
  EXPECT_EQ(validate_tar(archive({a, huge}), cancel).issues, std::vector<std::string>{"tar.bad_size"});
  ByteVec old_style = archive({a, zero, zero});
  // Clearing the signature spoils the checksum too. The report names only the signature, so that
  // is looked at first.
  std::memset(old_style.data() + 257, 0, 8);
  EXPECT_EQ(validate_tar(old_style, cancel).issues, std::vector<std::string>{"tar.bad_signature"});
}

TEST(ValidateArchives, XzCabIsoVhd) {
  VL_REQUIRE_SAMPLES(dir);
  const CancelFlag cancel;
  const ByteVec xz = test::read_file(dir / "sample.xz");
  ByteVec padded = xz;
  // Zero bytes after an xz stream are padding and must come in multiples of four: 8 are accepted.
  // With 6 the footer is not found where it is expected.
  padded.resize(xz.size() + 8, 0);
  const std::vector<std::string> sound{"header_and_footer_crc_ok", "xz.blocks_checked"};
  EXPECT_EQ(validate_xz(padded, cancel), new_validation_report(IntegrityStatus::Validated, "xz-header+footer", sound));
  padded.resize(xz.size() + 6);
  EXPECT_EQ(validate_xz(padded, cancel).issues, (std::vector<std::string>{"structure_only", "xz.footer_missing"}));
  ByteVec flags = xz;
  // Byte 7 belongs to the stream flags, which the checksum at 8 protects.
  flags[7] ^= 1;
  EXPECT_EQ(validate_xz(flags, cancel).issues, std::vector<std::string>{"xz.header_crc_mismatch"});
  ByteVec footer = xz;
  // The footer is 12 bytes long, and this is the top byte of its backward size, which the footer's
  // checksum covers.
  footer[footer.size() - 5] ^= 1;
  EXPECT_EQ(validate_xz(footer, cancel).issues, std::vector<std::string>{"xz.footer_crc_mismatch"});
  // A byte changed inside the first block's compressed data leaves every header, size and CRC
  // of the structure as it was: the block's own check, once decompressed, fails (as xz -t says).
  ByteVec inside = xz;
  // The stream header is 12 bytes, and the first byte of the block header gives that header's
  // length as (value + 1) * 4. The sum is the first byte of compressed data.
  const size_t block_data = 12 + (size_t{xz[12]} + 1) * 4;
  inside[block_data + 40] ^= 0x20;
  test::ScratchDir scratch;
  test::write_file(scratch / "inside.xz", inside);
  // The xz tool has to refuse the file as well, which shows that the changed bit really spoils the
  // data.
  EXPECT_FALSE(test::run_quiet("xz -t " + test::quoted(scratch / "inside.xz")));
  const ValidationReport changed = validate_xz(inside, cancel);
  EXPECT_EQ(changed.status, IntegrityStatus::PartiallyValid);
  EXPECT_EQ(changed.issues, std::vector<std::string>{"xz.block_data_damaged"});
  CancelFlag stopped;
  stopped.cancel();
  EXPECT_EQ(validate_xz(xz, stopped).status, IntegrityStatus::Unknown);

  // The index and blocks are read back from the footer, stream by stream: bytes cut out or put
  // in between the header and the footer throw the blocks out of step with the index.
  const ByteVec blocks = test::read_file(dir / "sample_blocks.xz");
  ByteVec streams = xz;
  // The first stream, 8 bytes of padding and a second stream of several blocks make one sound
  // file, so the check has to step back over the padding to the stream in front of it.
  streams.resize(xz.size() + 8, 0);
  streams.insert(streams.end(), blocks.begin(), blocks.end());
  EXPECT_EQ(validate_xz(blocks, cancel).status, IntegrityStatus::Validated);
  EXPECT_EQ(validate_xz(streams, cancel).issues, sound);
  const size_t middle = blocks.size() / 2;
  ByteVec inserted = blocks;
  inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(middle), 7, 0x5A);
  ByteVec cut = blocks;
  cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(middle), cut.begin() + static_cast<std::ptrdiff_t>(middle) + 7);
  ByteVec first_of_two = streams;
  // Takes 4 bytes out of the first stream only. The last footer and the whole second stream are
  // still good, so the damage shows only when the check goes on to the earlier stream.
  first_of_two.erase(first_of_two.begin() + 40, first_of_two.begin() + 44);
  ByteVec index = blocks;
  // The footer's 12 bytes are preceded by the 4-byte checksum of the index, at 16 to 13 from the
  // end.
  index[index.size() - 14] ^= 0x10;  // the index's CRC, just before the footer
  const std::vector<std::pair<const ByteVec*, std::string>> damaged{{&inserted, "xz.blocks_damaged"},
                                                                    {&cut, "xz.blocks_damaged"},
                                                                    {&first_of_two, "xz.blocks_damaged"},
                                                                    {&index, "xz.index_damaged"}};
  for (const auto& [bytes, issue] : damaged) {
    EXPECT_EQ(validate_xz(*bytes, cancel),
              new_validation_report(IntegrityStatus::PartiallyValid, "xz-header+footer", {"structure_only", issue}))
        << issue;
  }

  const ByteVec cab = test::read_file(dir / "sample.cab");
  EXPECT_EQ(validate_cab(cab).issues, (std::vector<std::string>{"1 folder(s), 2 file(s)", "cab.data_blocks_checked"}));
  // A byte of a block's data changed leaves every size as it was; the block's checksum shows it
  // (as gcab's extraction does). Blocks written without a checksum leave the data unproven.
  const size_t first_block = le32(cab, 36);
  ByteVec cab_data = cab;
  // The block starts with 8 bytes for its checksum and two sizes, so this changes the 21st byte of
  // its data.
  cab_data[first_block + 8 + 20] ^= 0x01;
  test::write_file(scratch / "data.cab", cab_data);
  EXPECT_FALSE(test::run_quiet("cd " + test::quoted(scratch.path()) + " && gcab -x data.cab"));
  EXPECT_EQ(
      validate_cab(cab_data),
      new_validation_report(IntegrityStatus::PartiallyValid, "cab-header",
                            {"1 folder(s), 2 file(s)", fmt::format("cab.data_checksum_mismatch_at {}", first_block)}));
  ByteVec unsummed = cab;
  // Goes from block to block by the compressed size at offset 4 and clears each block's checksum,
  // where zero means that none was stored. The sizes are read from the untouched original.
  for (size_t block = 0, at = first_block; block < le16(cab, 40); ++block) {
    std::memset(unsummed.data() + at, 0, 4);
    at += 8 + size_t{le16(cab, at + 4)};
  }
  EXPECT_EQ(validate_cab(unsummed), new_validation_report(IntegrityStatus::Unknown, "cab-header",
                                                          {"structure_only", "1 folder(s), 2 file(s)",
                                                           "cab.data_blocks_without_checksum: 3 of 3"}));
  const ByteVec cab_cut(cab.begin(), cab.end() - 1);
  EXPECT_EQ(validate_cab(cab_cut).issues.back(), fmt::format("truncated: {} < {}", cab_cut.size(), cab.size()));
  ByteVec cab_version = cab;
  cab_version[24] = 4;
  EXPECT_EQ(validate_cab(cab_version).issues, std::vector<std::string>{"cab.bad_version"});
  ByteVec cab_files = cab;
  // Sets the offset of the file table to 0, which would place it inside the cabinet's own header.
  std::memset(cab_files.data() + 16, 0, 4);
  EXPECT_EQ(validate_cab(cab_files).issues, std::vector<std::string>{"cab.bad_file_table_offset"});

  const ByteVec iso = test::read_file(dir / "sample.iso");
  auto r = validate_iso9660(iso);
  EXPECT_EQ(r.issues[1], fmt::format("{} blocks of 2048", iso.size() / 2048));
  // Sixteen sectors of system area and the primary descriptor, 17 * 2048 bytes. The terminator
  // that closes the list of descriptors would be in the next sector.
  const ByteVec after_pvd(iso.begin(), iso.begin() + 17 * 2048);
  EXPECT_EQ(validate_iso9660(after_pvd),
            new_validation_report(IntegrityStatus::PartiallyValid, "iso9660-pvd", {"iso.descriptor_terminator_missing"}));
  ByteVec endian = iso;
  // The volume's size is stored twice from offset 80, first little-endian and then big-endian.
  // This changes the second copy only, so the two disagree.
  endian[32'768 + 84] ^= 1;
  EXPECT_EQ(validate_iso9660(endian).issues, std::vector<std::string>{"iso.both_endian_mismatch"});
  // These bytes hold the descriptor's type and "CD001", which is enough for detection but not for
  // the check, which needs the descriptor whole.
  EXPECT_EQ(validate_iso9660(ByteVec(iso.begin(), iso.begin() + 32'774)).issues, std::vector<std::string>{"iso.pvd_missing"});

  const ByteVec fixed = test::read_file(dir / "sample.vhd");
  // The last 512 bytes alone are Validated, so the check proves the footer and does not compare
  // the disk's size with the input's length.
  const ByteVec footer_only(fixed.end() - 512, fixed.end());
  EXPECT_EQ(validate_vhd(footer_only), new_validation_report(IntegrityStatus::Validated, "vhd-footer",
                                                             {"structure_only", "footer_checksum_ok"}));
  const ByteVec dynamic = test::read_file(dir / "sample_dynamic.vhd");
  EXPECT_EQ(validate_vhd(dynamic).status, IntegrityStatus::Validated);
  ByteVec copy_damaged = dynamic;
  // A dynamic disk carries a copy of its footer at the start. Damage there is noted as an issue
  // about the copy, while the footer at the end still passes its checksum.
  copy_damaged[20] ^= 1;
  EXPECT_EQ(validate_vhd(copy_damaged).issues,
            (std::vector<std::string>{"structure_only", "footer_checksum_ok", "vhd.header_copy_damaged"}));
  ByteVec footer_damaged = dynamic;
  // 492 from the end is byte 20 of the footer, the same byte as in the copy above. The good copy
  // at the start then keeps the file partly valid.
  footer_damaged[footer_damaged.size() - 492] ^= 1;
  EXPECT_EQ(validate_vhd(footer_damaged), new_validation_report(IntegrityStatus::PartiallyValid, "vhd-footer",
                                                                {"structure_only", "vhd.footer_missing_or_truncated"}));
  // The start of a fixed disk is plain disk data without a copy of the footer, so once the end is
  // lost nothing identifies the file.
  EXPECT_EQ(validate_vhd(ByteVec(fixed.begin(), fixed.begin() + 1024)).issues, std::vector<std::string>{"vhd.bad_footer"});
  EXPECT_EQ(validate_vhd(ByteVec(511, 0)).issues, std::vector<std::string>{"vhd.too_small"});
}

}  // namespace
}  // namespace vl::repair
