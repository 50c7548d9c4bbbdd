// One real file per family, made by the format's own tools (make_family_files.sh): each is
// resolved from random filler to its exact length, cut short, and overwritten in its middle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>

#include "carving/catalog.h"
#include "carving/families/families.h"
#include "carving/families/mpeg_audio.h"
#include "carving/hit.h"
#include "carving/names/names.h"
#include "carving/sources.h"
#include "carving/text_rules.h"
#include "carving_support.h"
#include "domain/bytes.h"
#include "domain/kind_lookup.h"
#include "support/fixtures.h"
#include "support/memory_source.h"

namespace vl::carving {
namespace {

using test::Bytes;
namespace fs = std::filesystem;
using C = Confidence;
using Texts = std::vector<std::string>;

// What the overwritten copy resolves to: the intact result, nothing, or a result whose first
// evidence text is given.
inline constexpr const char* kSame = nullptr;
inline constexpr const char* kRejected = "-";

struct FamilyFixture {
  const char* file;
  const char* row;
  FileKind kind;  // after the evidence tags are applied
  Confidence confidence;
  Texts evidence;
  Texts warnings;
  const char* cut_evidence;  // cut to 60 %: the first evidence text, or "-" for nothing
  const char* cut_warning;
  const char* overwritten;
};

const FamilyFixture kFixtures[] = {
    {"big.jpg", "jpeg", FileKind::Jpeg, C::Medium, {"marker_walk_to_eoi", "no_internal_checksum_in_format"}, {}, "eoi_not_found", "truncated_or_too_large", "structure_broken_before_eoi"},
    {"f.png", "png", FileKind::Png, C::High, {"chunk_walk_to_iend", "all_chunk_crc_ok"}, {}, "iend_not_found", "truncated_or_corrupt", "chunk_walk_to_iend"},
    {"f.gif", "gif89a", FileKind::Gif, C::Medium, {"block_walk_to_trailer"}, {}, "trailer_not_found", "truncated", kSame},
    {"f.bmp", "bmp", FileKind::Bmp, C::High, {"file_size_field", "size_matches_pixel_data"}, {}, "size_field_exceeds_available", "truncated", kSame},
    {"f.psd", "psd", FileKind::Psd, C::Medium, {"section_lengths_and_image_data", "raw_image_data"}, {}, "image_data_beyond_available", "truncated", "zip_compressed_image_data"},
    {"f.ico", "ico", FileKind::Ico, C::Medium, {"directory_max_extent"}, {}, "image_beyond_available", "truncated", kSame},
    {"f.tif", "tiff-le", FileKind::Tiff, C::Medium, {"ifd_walk_max_extent", "no_internal_checksum_in_format", "ifds:1"}, {}, kRejected, "", kSame},
    {"nikon.tif", "tiff-le", FileKind::Nef, C::Medium, {"ifd_walk_max_extent", "no_internal_checksum_in_format", "ifds:1"}, {}, "ifd_data_beyond_available", "truncated", kSame},
    {"f.zip", "zip", FileKind::Zip, C::High, {"eocd_found", "entries:1", "central_directory_consistent"}, {}, kRejected, "", kSame},
    {"zip64.zip", "zip", FileKind::Zip, C::High, {"eocd_found", "entries:1", "central_directory_consistent"}, {}, kRejected, "", kSame},
    {"f.epub", "zip", FileKind::Epub, C::High, {"eocd_found", "entries:3", "central_directory_consistent", "kind:epub"}, {}, "eocd_not_found", "truncated_or_damaged", "eocd_found"},
    {"doc.docx", "zip", FileKind::Docx, C::High, {"eocd_found", "entries:9", "central_directory_consistent", "kind:docx"}, {}, kRejected, "", kSame},
    {"sheet.xlsx", "zip", FileKind::Xlsx, C::High, {"eocd_found", "entries:9", "central_directory_consistent", "kind:xlsx"}, {}, kRejected, "", kSame},
    {"slides.pptx", "zip", FileKind::Pptx, C::High, {"eocd_found", "entries:36", "central_directory_consistent", "kind:pptx"}, {}, kRejected, "", kSame},
    {"doc.odt", "zip", FileKind::Odf, C::High, {"eocd_found", "entries:15", "central_directory_consistent", "kind:odf"}, {}, "eocd_not_found", "truncated_or_damaged", kSame},
    {"doc.doc", "ole2", FileKind::Doc, C::Medium, {"cfb_fat_max_sector", "kind:ole2:doc"}, {"trailing_free_sectors_may_be_cut"}, "sectors_beyond_available", "truncated", kSame},
    {"sheet.xls", "ole2", FileKind::Xls, C::Medium, {"cfb_fat_max_sector", "kind:ole2:xls"}, {"trailing_free_sectors_may_be_cut"}, "sectors_beyond_available", "truncated", kSame},
    {"slides.ppt", "ole2", FileKind::Ppt, C::Medium, {"cfb_fat_max_sector", "kind:ole2:ppt"}, {"trailing_free_sectors_may_be_cut"}, "sectors_beyond_available", "truncated", kSame},
    {"f.wav", "riff", FileKind::Wav, C::High, {"riff_size_field", "subchunks_fill_exactly"}, {}, "riff_size_exceeds_available", "truncated", kSame},
    {"f.avi", "riff", FileKind::Avi, C::High, {"riff_size_field", "subchunks_fill_exactly"}, {}, "riff_size_exceeds_available", "truncated", kSame},
    {"f.webp", "riff", FileKind::Webp, C::High, {"riff_size_field", "subchunks_fill_exactly"}, {}, "riff_size_exceeds_available", "truncated", kSame},
    {"f.mp4", "isobmff", FileKind::Mp4, C::Medium, {"top_level_box_walk", "unknown_box_type"}, {}, "box_exceeds_available", "truncated", kSame},
    {"dated.mov", "isobmff", FileKind::Mov, C::Medium, {"top_level_box_walk", "unknown_box_type"}, {}, "box_exceeds_available", "truncated", kSame},
    {"f.m4a", "isobmff", FileKind::M4a, C::Medium, {"top_level_box_walk", "unknown_box_type"}, {}, "box_exceeds_available", "truncated", kSame},
    // The encoder's Info header counts the frames: the chain ends there, and one cut shorter
    // says so.
    {"tagged.mp3", "mp3-id3", FileKind::Mp3, C::High, {"frame_chain", "frames:41", "frame_count_matches_vbr_header"}, {}, "frame_chain", "truncated", "frame_chain"},
    {"sync.mp3", "mp3-sync-fb", FileKind::Mp3, C::High, {"frame_chain", "frames:41", "frame_count_matches_vbr_header"}, {}, "frame_chain", "truncated", "frame_chain"},
    {"mpeg2.mp3", "mp3-sync-f3", FileKind::Mp3, C::Low, {"frame_chain", "frames:41"}, {}, "frame_chain", "", "frame_chain"},
    {"f.mkv", "ebml", FileKind::Mkv, C::Medium, {"ebml_segment_size", "kind:matroska"}, {}, "segment_exceeds_available", "truncated", kSame},
    {"f.webm", "ebml", FileKind::Mkv, C::Medium, {"ebml_segment_size", "kind:webm"}, {}, "segment_exceeds_available", "truncated", kSame},
    {"titled.pdf", "pdf", FileKind::Pdf, C::Medium, {"last_eof_of_update_chain", "startxref_consistent", "incremental_updates:1"}, {}, "last_eof_of_update_chain", "", kSame},
    // Linearized, then saved again: the declared length ends the first revision only.
    {"lin_updated.pdf", "pdf", FileKind::Pdf, C::Medium, {"last_eof_of_update_chain", "startxref_consistent", "incremental_updates:2"}, {}, "last_eof_of_update_chain", "", kSame},
    {"f.flac", "flac", FileKind::Flac, C::Medium, {"frame_walk_to_total_samples", "frames:10", "frame_crc16_ok"}, {}, "frame_walk_broken", "truncated_or_corrupt", "frame_walk_broken"},
    {"ape.mp3", "mp3-sync-fb", FileKind::Mp3, C::High, {"frame_chain", "frames:41", "frame_count_matches_vbr_header"}, {}, "frame_chain", "truncated", "frame_chain"},
    {"doc.rtf", "rtf", FileKind::Rtf, C::Medium, {"brace_balance"}, {}, "max_size_guess", "length_unknown", kRejected},
    {"f.sqlite", "sqlite", FileKind::Sqlite, C::High, {"page_size_x_page_count", "header_size_valid_for_counter"}, {}, "page_count_exceeds_available", "truncated", kSame},
    {"f.gz", "gzip", FileKind::Gzip, C::High, {"inflate_to_stream_end", "crc32_and_isize_ok", "members:2"}, {}, "deflate_end_not_found", "truncated", kRejected},
    {"f.7z", "7z", FileKind::SevenZip, C::High, {"start_header_crc_ok", "next_header_crc_ok"}, {}, "next_header_beyond_available", "truncated", kSame},
    {"f.eml", "eml-from", FileKind::Eml, C::Medium, {"mime_closing_boundary", "headers:7"}, {}, kRejected, "", kRejected},
    {"f.ps", "postscript", FileKind::Ps, C::Medium, {"dsc_eof_comment"}, {}, "max_size_guess", "length_unknown", kSame},
    {"f.eps", "postscript", FileKind::Eps, C::Medium, {"dsc_eof_comment"}, {}, "max_size_guess", "length_unknown", kSame},
    {"f.wmv", "asf", FileKind::Wmv, C::High, {"asf_object_walk", "file_properties_size_matches"}, {}, "asf_object_beyond_available", "truncated", kSame},
    {"f.wma", "asf", FileKind::Wma, C::High, {"asf_object_walk", "file_properties_size_matches"}, {}, "asf_object_beyond_available", "truncated", kSame},
    {"f.flv", "flv", FileKind::Flv, C::Medium, {"flv_tag_chain", "tags:11"}, {}, "flv_tag_beyond_available", "truncated", "flv_tag_chain"},
    {"f.mpg", "mpeg-ps", FileKind::Mpg, C::Low, {"pack_chain", "packs:4"}, {"end_code_missing"}, "pack_beyond_available", "truncated", "pack_chain"},
    {"f.ts", "mpeg-ts", FileKind::Mts, C::Medium, {"ts_packet_sync", "packets:64"}, {}, "packet_beyond_available", "truncated", "ts_packet_sync"},
    {"f.m2ts", "m2ts", FileKind::Mts, C::Medium, {"m2ts_packet_sync", "packets:96"}, {}, "packet_beyond_available", "truncated", "m2ts_packet_sync"},
    {"f.ogg", "ogg", FileKind::Ogg, C::High, {"page_chain_to_eos", "all_page_crc_ok", "pages:3"}, {}, "page_beyond_available", "truncated", "eos_not_found"},
    {"f.aac", "adts-mpeg4", FileKind::Aac, C::Low, {"adts_frame_chain", "frames:45"}, {}, "adts_frame_chain", "", "adts_frame_chain"},
    {"f.aiff", "aiff", FileKind::Aiff, C::High, {"form_size_field", "chunks_fill_exactly"}, {}, "form_size_exceeds_available", "truncated", kSame},
    {"f.iso", "iso9660", FileKind::Iso, C::High, {"pvd_volume_space_size", "both_endian_fields_agree", "descriptor_set_terminator_found"}, {}, "volume_size_exceeds_available", "truncated", kSame},
    {"f.cab", "cab", FileKind::Cab, C::High, {"cb_cabinet_field", "first_cffile_entry_valid"}, {}, "cabinet_size_exceeds_available", "truncated", kSame},
    {"f.bz2", "bzip2", FileKind::Bz2, C::Medium, {"stream_end_magic", "streams:1"}, {}, "stream_end_not_found", "truncated", kSame},
    {"f.xz", "xz", FileKind::Xz, C::High, {"stream_footer_crc_ok", "streams:1", "index_indicator_found"}, {}, "stream_footer_not_found", "truncated", kSame},
    {"f.tar", "tar", FileKind::Tar, C::High, {"header_chain_to_end_blocks", "all_header_checksums_ok", "entries:2"}, {}, "entry_beyond_available", "truncated", kSame},
    {"f.vhd", "vhd", FileKind::Vhd, C::High, {"bat_max_block", "footer_copy_matches"}, {}, "blocks_beyond_available", "truncated", kSame},
    {"f.vhdx", "vhdx", FileKind::Vhdx, C::Medium, {"region_and_bat_max_extent"}, {}, "blocks_beyond_available", "truncated", kSame},
    {"f.vmdk", "vmdk", FileKind::Vmdk, C::Medium, {"grain_tables_max_grain"}, {}, "grains_beyond_available", "truncated", kSame},
};

Bytes filler(std::mt19937_64& rng, size_t n) { return test::make_filler(rng, n); }

class FamilyFixturesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir = vl::test::fixture_folder("carving/make_family_files.sh", "carving-families");
    if (!dir) {
      missing_ = "the family fixture script failed: " + dir.error().message();
      return;
    }
    for (const auto& entry : fs::directory_iterator(*dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      files_[entry.path().filename().string()] =
          Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << missing_;
  }
  static const Bytes* file(const char* name) {
    auto it = files_.find(name);
    return it == files_.end() || it->second.empty() ? nullptr : &it->second;
  }
  static const SignatureRow& row(const char* name) {
    static const SignatureCatalog cat = build_signature_catalog();
    for (const auto& r : cat) {
      if (r.name == name) return r;
    }
    throw std::runtime_error(name);
  }
  // Resolves bytes placed after 8 KiB of filler (followed by more filler unless cut).
  static std::optional<Resolution> resolve(const SignatureRow& r, const Bytes& bytes, bool then_filler, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes image = filler(rng, 8192);
    image.insert(image.end(), bytes.begin(), bytes.end());
    if (then_filler) {
      const Bytes tail = filler(rng, 8192);
      image.insert(image.end(), tail.begin(), tail.end());
    }
    vl::test::MemorySource src(image);
    BoundedReader reader(src, 8192, std::min<uint64_t>(image.size() - 8192, r.max_size), CancelFlag{});
    return resolve_candidate(r, reader);
  }

  static inline std::string missing_;
  static inline std::map<std::string, Bytes> files_;
};

TEST_F(FamilyFixturesTest, EachFileResolvesToItsLengthCutAndOverwritten) {
  for (const FamilyFixture& f : kFixtures) {
    SCOPED_TRACE(f.file);
    const Bytes* bytes = file(f.file);
    if (bytes == nullptr) {
      ADD_FAILURE() << "fixture not made";
      continue;
    }
    const SignatureRow& r = row(f.row);
    ASSERT_TRUE(std::equal(r.header.begin(), r.header.end(), bytes->begin() + static_cast<std::ptrdiff_t>(r.header_offset)));

    const auto whole = resolve(r, *bytes, true, 1);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->length, bytes->size());
    EXPECT_EQ(whole->confidence, f.confidence);
    EXPECT_EQ(kind_from_tags(whole->evidence).value_or(whole->kind), f.kind);
    EXPECT_EQ(whole->evidence, f.evidence);
    EXPECT_EQ(whole->warnings, f.warnings);

    const uint64_t cut_len = bytes->size() * 6 / 10;
    const auto cut = resolve(r, Bytes(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(cut_len)), false, 2);
    if (std::string(f.cut_evidence) == kRejected) {
      EXPECT_FALSE(cut.has_value());
    } else {
      ASSERT_TRUE(cut.has_value());
      EXPECT_LE(cut->length, cut_len);
      EXPECT_EQ(cut->evidence.front(), f.cut_evidence);
      if (*f.cut_warning != '\0') {
        EXPECT_EQ(cut->confidence, Confidence::Low);
        EXPECT_EQ(cut->warnings, Texts{f.cut_warning});
      }
    }

    // The middle overwritten with foreign bytes (at most 4 KiB).
    Bytes over = *bytes;
    std::mt19937_64 rng(3);
    const size_t at = over.size() / 2;
    const size_t n = std::min<size_t>(4096, over.size() / 4);
    for (size_t i = 0; i < n; ++i) over[at + i] = static_cast<uint8_t>(rng());
    const auto broken = resolve(r, over, true, 4);
    if (f.overwritten == kSame) {
      ASSERT_TRUE(broken.has_value());
      EXPECT_EQ(broken->length, bytes->size());
    } else if (std::string(f.overwritten) == kRejected) {
      EXPECT_FALSE(broken.has_value());
    } else {
      ASSERT_TRUE(broken.has_value());
      EXPECT_EQ(broken->evidence.front(), f.overwritten);
      EXPECT_TRUE(broken->length < bytes->size() || broken->confidence < f.confidence || !broken->warnings.empty());
    }
  }
}

// Every fixture file in one image, each between random filler, with where it was placed.
struct PlacedImage {
  Bytes image;
  std::vector<std::pair<const FamilyFixture*, uint64_t>> placed;
};

PlacedImage place_every_fixture(const std::function<const Bytes*(const char*)>& file) {
  std::mt19937_64 rng(9);
  PlacedImage out;
  uint64_t at = 65536;
  out.image = filler(rng, at);
  for (const FamilyFixture& f : kFixtures) {
    const Bytes* bytes = file(f.file);
    if (bytes == nullptr) continue;
    out.placed.emplace_back(&f, at);
    out.image.insert(out.image.end(), bytes->begin(), bytes->end());
    const uint64_t gap = 4096 + (4096 - bytes->size() % 4096);
    const Bytes pad = filler(rng, gap);
    out.image.insert(out.image.end(), pad.begin(), pad.end());
    at += bytes->size() + gap;
  }
  return out;
}

// An MP3 whose Info header counts its frames ends with them, though frames of the same kind
// follow (another recording's, from the next file on the disk); frames that follow with an
// Info header of their own are recordings joined into one file, and the file goes on.
// A stream cut before its end marker and followed by another file of its kind ends where that
// file begins: the second file's end marker is not the first one's.
TEST_F(FamilyFixturesTest, ACutStreamEndsAtTheNextFileOfItsKind) {
  for (const auto& [name, row_name] : {std::pair{"f.bz2", "bzip2"}, std::pair{"f.xz", "xz"}}) {
    SCOPED_TRACE(name);
    const Bytes* bytes = file(name);
    ASSERT_NE(bytes, nullptr);
    const size_t cut_len = bytes->size() * 6 / 10;
    std::mt19937_64 rng(11);
    Bytes joined(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(cut_len));
    const Bytes gap = filler(rng, 1000);
    joined.insert(joined.end(), gap.begin(), gap.end());
    joined.insert(joined.end(), bytes->begin(), bytes->end());
    const auto first = resolve(row(row_name), joined, true, 12);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->length, cut_len + gap.size());
    EXPECT_EQ(first->confidence, Confidence::Low);
    EXPECT_EQ(first->warnings, Texts{"truncated"});
    // Whole streams one after the other are still one file each, as the fixture test shows.
  }
}

TEST_F(FamilyFixturesTest, AnMp3EndsWithTheFramesItsHeaderCounts) {
  const Bytes* mp3 = file("sync.mp3");
  ASSERT_NE(mp3, nullptr);
  const auto first = parse_mpeg_audio_header(be32(*mp3, 0));
  ASSERT_TRUE(first.has_value());
  Bytes followed = *mp3;
  followed.insert(followed.end(), mp3->begin() + first->frame_length, mp3->end());
  const auto alone = resolve(row("mp3-sync-fb"), followed, true, 7);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->length, mp3->size());
  EXPECT_EQ(alone->confidence, Confidence::High);

  Bytes joined = *mp3;
  joined.insert(joined.end(), mp3->begin(), mp3->end());
  const auto both = resolve(row("mp3-sync-fb"), joined, true, 8);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->length, joined.size());
  EXPECT_EQ(both->evidence, (Texts{"frame_chain", "frames:82"}));
}

// A FLAC stream that does not count its samples has no end to walk to: the data's end, said
// to be a guess. One whose first frame is gone is no stream to walk either.
TEST_F(FamilyFixturesTest, AFlacWithoutItsSampleCountHasNoKnownEnd) {
  const Bytes* piped = file("piped.flac");
  const Bytes* counted = file("f.flac");
  ASSERT_TRUE(piped != nullptr && counted != nullptr);
  const auto r = resolve(row("flac"), *piped, true, 5);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->length, piped->size() + 8192);
  EXPECT_EQ(r->confidence, Confidence::Low);
  EXPECT_EQ(r->evidence, (Texts{"max_size_guess", "signature:flac", "total_samples_unknown"}));
  EXPECT_EQ(r->warnings, Texts{"length_unknown"});

  // The first frame's sync overwritten (the metadata blocks hold no such bytes).
  Bytes headless = *counted;
  const uint8_t sync[] = {0xFF, 0xF8};
  const auto first = std::search(headless.begin() + 42, headless.end(), std::begin(sync), std::end(sync));
  ASSERT_NE(first, headless.end());
  *first = 0;
  const auto h = resolve(row("flac"), headless, true, 6);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->evidence.back(), "first_frame_not_found");
  EXPECT_EQ(h->warnings, Texts{"length_unknown"});
}

// The whole run over one image: every file is found at its place with its length and kind.
TEST_F(FamilyFixturesTest, ACarvingRunFindsEveryFile) {
  const PlacedImage p = place_every_fixture(file);
  vl::test::MemorySource src(p.image);
  const auto out = test::run_carve(src, test::sequential_options());
  for (const auto& [f, offset] : p.placed) {
    SCOPED_TRACE(f->file);
    const auto c = std::find_if(out.candidates.begin(), out.candidates.end(), [&](const RecoveryCandidate& x) {
      return x.candidate_id == "carve:" + std::to_string(offset);
    });
    ASSERT_NE(c, out.candidates.end());
    EXPECT_EQ(c->size_estimate, file(f->file)->size());
    // (the job's sink maps the kind tags in the reasons, as it does for every carved file)
    EXPECT_EQ(kind_from_tags(c->confidence_reasons).value_or(c->detected_type), f->kind);
  }
}

// The deep mode tries every byte, yet a header inside a file found to its end is part of that
// file: a package's members, a document's pictures, a stream's frames are no files of their
// own. Sequential and parallel runs (spans that cut files) give the same candidates.
TEST_F(FamilyFixturesTest, ADeepRunGivesOneCandidatePerFile) {
  const PlacedImage p = place_every_fixture(file);
  vl::test::MemorySource src(p.image);
  const auto out = test::run_carve(src, test::sequential_options(ScanMode::DeepSignature));
  size_t mp3_files = 0;
  for (const auto& [f, offset] : p.placed) {
    SCOPED_TRACE(f->file);
    if (f->kind == FileKind::Mp3) ++mp3_files;
    const auto c = std::find_if(out.candidates.begin(), out.candidates.end(), [&](const RecoveryCandidate& x) {
      return x.candidate_id == "carve:" + std::to_string(offset);
    });
    ASSERT_NE(c, out.candidates.end());
    EXPECT_EQ(c->size_estimate, file(f->file)->size());
  }
  // What starts inside a placed file: only inside those whose end was not firm.
  Texts inside;
  size_t mp3_found = 0;
  for (const RecoveryCandidate& c : out.candidates) {
    if (c.candidate_id.ends_with(":thumb")) continue;
    if (c.detected_type == FileKind::Mp3) ++mp3_found;
    const uint64_t start = c.source_extents.front().source_offset;
    for (const auto& [f, offset] : p.placed) {
      if (start > offset && start < offset + file(f->file)->size() && f->confidence != Confidence::Low) {
        inside.push_back(c.candidate_id + " in " + f->file);
      }
    }
  }
  EXPECT_EQ(inside, Texts{});
  // Every MP3's frames after its first are frames of that stream, Low as three of them are.
  EXPECT_EQ(mp3_found, mp3_files);

  CarveOptions o = test::sequential_options(ScanMode::DeepSignature);
  o.chunk_size = 4096;
  o.task_span = 65536;
  for (unsigned threads : {2u, 5u}) {
    o.threads = threads;
    const auto parallel = test::run_carve(src, o);
    ASSERT_EQ(parallel.candidates.size(), out.candidates.size()) << threads;
    for (size_t i = 0; i < out.candidates.size(); ++i) {
      EXPECT_EQ(parallel.candidates[i].candidate_id, out.candidates[i].candidate_id);
      EXPECT_EQ(parallel.candidates[i].size_estimate, out.candidates[i].size_estimate);
    }
  }
}

// A file cut short, another written after it: the declared size (or the end the walk found)
// of the first runs over the second, which ends past it. The first ends where the second
// begins and is cut short; the second is found whole. A file written among the pixels or
// samples of a whole one, which can hold no file, is found too, and the whole one keeps its
// length but is damaged. Not so where the only bytes past the first file's end are the zeros
// an archive's tail may take for its padding: a tar's member header begins an archive that
// ends there.
TEST_F(FamilyFixturesTest, AFileRunningOverTheNextOneEndsWhereItBegins) {
  const Bytes* next = file("big.jpg");
  const Bytes* small = file("f.png");
  ASSERT_TRUE(next != nullptr && small != nullptr);
  struct Case {
    const char* file;
    bool whole;  // the next file is written inside the whole file, at `at`
    uint64_t at;
  };
  const Case cases[] = {{"f.bmp", false, 0}, {"f.psd", false, 0}, {"f.wav", false, 0},   {"f.aiff", false, 0},
                        {"f.7z", false, 0},  {"f.avi", false, 0}, {"f.bmp", true, 4096}, {"f.wav", true, 40960}};
  constexpr uint64_t kAt = 65536;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.file) + (k.whole ? " whole" : " cut"));
    const Bytes* first = file(k.file);
    ASSERT_NE(first, nullptr);
    std::mt19937_64 rng(41);
    Bytes image = filler(rng, 1 << 20);
    const uint64_t cut = k.whole ? k.at : first->size() * 6 / 10 / 512 * 512;
    test::place(image, kAt,
                k.whole ? *first : Bytes(first->begin(), first->begin() + static_cast<std::ptrdiff_t>(cut)));
    const Bytes& second = k.whole ? *small : *next;
    test::place(image, kAt + cut, second);
    vl::test::MemorySource src(image);
    const auto seq = test::run_carve(src, test::sequential_options());
    auto at = [&](const test::RunOutput& out, uint64_t offset) -> const RecoveryCandidate* {
      for (const auto& c : out.candidates) {
        if (c.candidate_id == "carve:" + std::to_string(offset)) return &c;
      }
      return nullptr;
    };
    const RecoveryCandidate* a = at(seq, kAt);
    const RecoveryCandidate* b = at(seq, kAt + cut);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    const uint64_t first_length = k.whole ? first->size() : cut;
    EXPECT_EQ(a->size_estimate, first_length);
    EXPECT_EQ(a->confidence, Confidence::Low);
    EXPECT_EQ(a->warnings.back(), k.whole ? "truncated_or_damaged" : "truncated");
    EXPECT_EQ(b->size_estimate, second.size());
    // Small chunks and spans: the look inside the first file reads past its chunk, and the
    // spans' scans enter it in the middle.
    CarveOptions o = test::sequential_options();
    o.chunk_size = 4096;
    o.task_span = 16384;
    o.threads = 3;
    const auto par = test::run_carve(src, o);
    EXPECT_EQ(par.candidates, seq.candidates);
    // Every byte tried: the same two files.
    const auto deep = test::run_carve(src, test::sequential_options(ScanMode::DeepSignature));
    ASSERT_TRUE(at(deep, kAt) != nullptr && at(deep, kAt + cut) != nullptr);
    EXPECT_EQ(at(deep, kAt)->size_estimate, first_length);
    EXPECT_EQ(at(deep, kAt + cut)->size_estimate, second.size());
  }

  const Bytes* tar = file("f.tar");
  ASSERT_NE(tar, nullptr);
  std::mt19937_64 rng(42);
  Bytes image = filler(rng, 1 << 20);
  std::fill_n(image.begin() + kAt, tar->size() + 65536, 0);
  test::place(image, kAt, *tar);
  test::place(image, kAt + tar->size() + 32768, *small);
  vl::test::MemorySource src(image);
  const auto out = test::run_carve(src, test::sequential_options());
  ASSERT_GE(out.candidates.size(), 2u);
  EXPECT_EQ(out.candidates[0].candidate_id, "carve:" + std::to_string(kAt));
  EXPECT_EQ(out.candidates[0].size_estimate, tar->size());
  EXPECT_EQ(out.candidates[0].confidence, Confidence::High);
  EXPECT_EQ(out.candidates[1].candidate_id, "carve:" + std::to_string(kAt + tar->size() + 32768));
}

// Damage to a real ZIP: a first entry without a usable name rejects the hit; a central
// directory whose first entry points elsewhere than the start lowers the confidence; a
// comment running past the data truncates the archive.
TEST_F(FamilyFixturesTest, ZipDamage) {
  const Bytes* zip = file("f.zip");
  ASSERT_NE(zip, nullptr);
  const SignatureRow& r = row("zip");
  Bytes b = *zip;
  b[26] = 0;  // name length 0
  b[27] = 0;
  EXPECT_FALSE(resolve(r, b, true, 5).has_value());
  b = *zip;
  b[30] = 0;  // a NUL in the name
  EXPECT_FALSE(resolve(r, b, true, 5).has_value());

  const size_t eocd = zip->size() - 22;
  const uint32_t dir = le32(*zip, eocd + 16);
  b = *zip;
  b[dir + 42] = 4;  // the first entry's local header offset
  auto res = resolve(r, b, true, 5);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->length, zip->size());
  EXPECT_EQ(res->confidence, Confidence::Medium);
  EXPECT_EQ(res->evidence, (Texts{"eocd_found", "entries:1"}));

  b = *zip;
  b[eocd + 20] = 0xFF;  // a comment of 255 bytes that the data does not hold
  res = resolve(r, b, false, 5);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->length, zip->size());
  EXPECT_EQ(res->evidence, Texts{"eocd_comment_beyond_available"});
  EXPECT_EQ(res->warnings, Texts{"truncated"});
}

// Names from metadata set with exiftool, ffmpeg -metadata, id3v2 and the package's own
// core properties.
TEST_F(FamilyFixturesTest, NamesFromMetadata) {
  struct Named {
    const char* file;
    FileKind kind;
    const char* name;
    const char* evidence;
  };
  const Named kNamed[] = {
      {"exif.jpg", FileKind::Jpeg, "IMG_20210704_153045_Canon-EOS-80D.jpg", "name_from_exif"},
      {"nikon.tif", FileKind::Nef, "IMG_Nikon-Corporation-D750.nef", "name_from_exif"},
      {"titled.pdf", FileKind::Pdf, "Quarterly Report.pdf", "name_from_pdf_title"},
      {"titled.docx", FileKind::Docx, "Board Minutes & Notes.docx", "name_from_docprops"},
      {"dated.mov", FileKind::Mov, "VID_20200203_040506.mov", "name_from_mvhd"},
      {"tagged.mp3", FileKind::Mp3, "New Order - Blue Monday.mp3", "name_from_id3"},
  };
  std::mt19937_64 rng(12);
  for (const Named& n : kNamed) {
    SCOPED_TRACE(n.file);
    const Bytes* bytes = file(n.file);
    ASSERT_NE(bytes, nullptr);
    Bytes image = filler(rng, 4096);
    image.insert(image.end(), bytes->begin(), bytes->end());
    const Bytes tail = filler(rng, 4096);
    image.insert(image.end(), tail.begin(), tail.end());
    vl::test::MemorySource src(image);
    const auto p = propose_carved_name(src, 4096, bytes->size(), n.kind, {});
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->name, n.name);
    EXPECT_EQ(p->evidence, n.evidence);
    // Cut before its metadata, or started elsewhere, a file gets no name.
    EXPECT_FALSE(propose_carved_name(src, 4096, 0, n.kind, {}).has_value());
    EXPECT_FALSE(propose_carved_name(src, image.size(), bytes->size(), n.kind, {}).has_value());
  }
}

// The bitrate and sample-rate tables against frames that lame (layer III of MPEG-1, 2 and
// 2.5) and ffmpeg (layer II) wrote: every header gives the rate and bitrate asked for, and
// the frame lengths tile the stream exactly.
TEST_F(FamilyFixturesTest, MpegAudioFramesOfRealEncoders) {
  size_t checked = 0;
  for (const auto& [name, bytes] : files_) {
    if (!name.starts_with("mpa_")) continue;
    SCOPED_TRACE(name);
    unsigned layer = 0, rate = 0, kbps = 0;
    ASSERT_EQ(std::sscanf(name.c_str(), "mpa_%u_%u_%u.mp3", &layer, &rate, &kbps), 3);
    uint64_t pos = 0, frames = 0;
    while (pos + 4 <= bytes.size()) {
      const uint32_t word = (uint32_t{bytes[pos]} << 24) | (uint32_t{bytes[pos + 1]} << 16) |
                            (uint32_t{bytes[pos + 2]} << 8) | bytes[pos + 3];
      const auto h = parse_mpeg_audio_header(word);
      ASSERT_TRUE(h.has_value()) << "at " << pos;
      EXPECT_EQ(4u - h->layer_bits, layer);
      EXPECT_EQ(h->sample_rate, rate);
      EXPECT_EQ(h->bitrate_kbps, kbps);
      pos += h->frame_length;
      ++frames;
    }
    EXPECT_EQ(pos, bytes.size());
    EXPECT_GT(frames, 3u);
    ++checked;
  }
  EXPECT_EQ(checked, 16u);
  // Layer I, which neither tool writes: 448 kbit/s at 32 kHz, padded, and MPEG-2 at 256 kbit/s, 24 kHz.
  auto layer1 = parse_mpeg_audio_header(0xFFFE'EA00u);
  ASSERT_TRUE(layer1.has_value());
  EXPECT_EQ(layer1->bitrate_kbps, 448u);
  EXPECT_EQ(layer1->frame_length, (12u * 448'000 / 32'000 + 1) * 4);
  auto layer1_v2 = parse_mpeg_audio_header(0xFFF6'E400u);
  ASSERT_TRUE(layer1_v2.has_value());
  EXPECT_EQ(layer1_v2->bitrate_kbps, 256u);
  EXPECT_EQ(layer1_v2->sample_rate, 24'000u);
  EXPECT_EQ(layer1_v2->frame_length, 12u * 256'000 / 24'000 * 4);
  // Free format, bitrate index 15, sample-rate index 3, reserved version and layer.
  for (uint32_t bad : {0xFFFB'0000u, 0xFFFB'F000u, 0xFFFB'9C00u, 0xFFEB'9000u, 0xFFF9'9000u}) {
    EXPECT_FALSE(parse_mpeg_audio_header(bad).has_value()) << std::hex << bad;
  }
}

namespace {

bool tool_accepts(const std::string& command, std::span<const uint8_t> bytes, const fs::path& path) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return vl::test::run_quiet(command + " " + vl::test::shell_quoted(path.string()));
}

}  // namespace

// A photo split at a 4 KiB boundary with foreign data between its pieces is rebuilt to the
// original bytes, which jpeginfo and djpeg accept.
TEST_F(FamilyFixturesTest, SplitJpegIsReassembled) {
  if (!vl::test::have_tool("jpeginfo djpeg")) GTEST_SKIP() << "jpeginfo or djpeg is not installed";
  const Bytes* photo = file("big.jpg");
  ASSERT_NE(photo, nullptr);
  ASSERT_GT(photo->size(), 40'000u);
  const fs::path scratch = fs::path(VL_BINARY_DIR) / "fixtures" / "reassembly-trial.jpg";
  ASSERT_TRUE(tool_accepts("jpeginfo -c", *photo, scratch));

  std::mt19937_64 rng(13);
  const uint64_t at = 1 << 20;
  const uint64_t split = photo->size() / 2 / 4096 * 4096;
  const uint64_t gap = 8192;
  Bytes foreign = filler(rng, gap);  // no 0xFF in it but the first
  foreign[0] = 0xFF;
  foreign[1] = 0x01;
  Bytes image = filler(rng, at);
  image.insert(image.end(), photo->begin(), photo->begin() + static_cast<std::ptrdiff_t>(split));
  image.insert(image.end(), foreign.begin(), foreign.end());
  image.insert(image.end(), photo->begin() + static_cast<std::ptrdiff_t>(split), photo->end());
  const Bytes tail = filler(rng, 1 << 20);
  image.insert(image.end(), tail.begin(), tail.end());
  vl::test::MemorySource src(image);

  CarveOptions o = test::sequential_options();
  o.validator = std::make_shared<const CarvedBytesValidator>([&](std::span<const uint8_t> bytes) {
    return tool_accepts("jpeginfo -c", bytes, scratch) && tool_accepts("djpeg -outfile /dev/null", bytes, scratch);
  });
  const auto out = test::run_carve(src, o);
  const auto c = std::find_if(out.candidates.begin(), out.candidates.end(),
                              [&](const RecoveryCandidate& x) { return x.candidate_id == "carve:" + std::to_string(at); });
  ASSERT_NE(c, out.candidates.end());
  EXPECT_EQ(c->size_estimate, photo->size());
  EXPECT_EQ(c->confidence, Confidence::Medium);
  EXPECT_EQ(c->warnings, Texts{"reassembled_fragmented"});
  EXPECT_EQ(c->confidence_reasons,
            (Texts{"signature:jpeg", "marker_walk_to_eoi", "bifragment_gap:" + std::to_string(gap),
                   "bifragment_split:" + std::to_string(split), "validated_by_callback"}));
  ASSERT_EQ(c->source_extents.size(), 2u);
  const ExtentMappedSource mapped = ExtentMappedSource::from_extents(c->source_extents, src);
  const Bytes rebuilt = read_span(mapped, 0, photo->size());
  EXPECT_EQ(rebuilt, *photo);
  EXPECT_TRUE(tool_accepts("jpeginfo -c", rebuilt, scratch));
  EXPECT_TRUE(tool_accepts("djpeg -outfile /dev/null", rebuilt, scratch));
  EXPECT_EQ(c->head_hash, sha256_hex(std::span(*photo).first(4096)));
}

// A photo of Low confidence (cut short) reports the thumbnail exiftool embedded in it.
TEST_F(FamilyFixturesTest, EmbeddedThumbnailOfACutPhoto) {
  const Bytes* photo = file("exif.jpg");
  ASSERT_NE(photo, nullptr);
  const auto exif = exif_from_jpeg(*photo);
  ASSERT_TRUE(exif.has_value() && exif->thumbnail.has_value());
  const auto [thumb_at, thumb_len] = *exif->thumbnail;
  std::mt19937_64 rng(14);
  Bytes image = filler(rng, 65536);
  const uint64_t cut = photo->size() - 1000;
  image.insert(image.end(), photo->begin(), photo->begin() + static_cast<std::ptrdiff_t>(cut));
  vl::test::MemorySource src(image);
  const auto out = test::run_carve(src, test::sequential_options());
  ASSERT_EQ(out.candidates.size(), 2u);
  EXPECT_EQ(out.candidates[0].confidence, Confidence::Low);
  const RecoveryCandidate& t = out.candidates[1];
  EXPECT_EQ(t.candidate_id, "carve:65536:thumb");
  EXPECT_EQ(t.size_estimate, thumb_len);
  EXPECT_EQ(t.source_extents, (std::vector<Extent>{Extent{65536 + thumb_at, thumb_len, false}}));
  EXPECT_EQ(t.confidence, Confidence::Medium);
  EXPECT_EQ(Texts(t.confidence_reasons.begin(), t.confidence_reasons.begin() + 4),
            (Texts{"signature:jpeg", "embedded_thumbnail", "exif_ifd1", "marker_walk_to_eoi"}));
  EXPECT_EQ(t.warnings, Texts{"thumbnail_only_low_resolution"});
  EXPECT_FALSE(t.suggested_name.has_value());
  // The whole photo is Medium: no thumbnail outside the deep mode.
  image.resize(65536);
  image.insert(image.end(), photo->begin(), photo->end());
  image.resize(image.size() + 4096, 0x20);
  vl::test::MemorySource whole(image);
  EXPECT_EQ(test::run_carve(whole, test::sequential_options()).candidates.size(), 1u);
  // Every byte tried: the thumbnail inside the photo is part of it, not a file of its own; the
  // deep mode reports it as the photo's thumbnail.
  EXPECT_EQ(test::run_carve(whole, test::sequential_options(ScanMode::DeepSignature)).candidates.size(), 1u);
  ScanOptions deep;
  deep.mode = ScanMode::DeepSignature;
  const auto with_thumb = test::run_carve(whole, test::sequential_options(ScanMode::DeepSignature), deep);
  ASSERT_EQ(with_thumb.candidates.size(), 2u);
  EXPECT_EQ(with_thumb.candidates[1].candidate_id, "carve:65536:thumb");
}

}  // namespace
}  // namespace vl::carving
