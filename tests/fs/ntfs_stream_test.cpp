/*
 * Follows NTFS file data from attribute pieces to bytes. Pieces are joined into one run list, runs
 * become byte extents on the source, and a StreamMap over those extents answers reads at stream
 * offsets. Compressed data takes another path: the runs are split into units that are sparse,
 * stored or LZNT1, and a budget shared by the scan limits the output. The last test loads the $MFT
 * through the same run handling. Sources are held in memory, so each expected offset can be worked
 * out by hand.
 */
#include <gtest/gtest.h>

#include "fs/ntfs/compressed.h"
#include "fs/ntfs/lznt1.h"
#include "fs/ntfs/stream.h"
#include "fs/ntfs/volume.h"
#include "support/memory_source.h"

namespace vl::fs::ntfs {
namespace {

// Makes a non-resident piece whose whole size is initialized. The large default size keeps the
// size from mattering in tests that look at runs alone.
AttributeValue piece(uint64_t vcn, std::vector<DataRun> runs, uint64_t size = 1 << 20) {
  AttributeValue v;
  v.content = AttributeContent::NonResident;
  v.starting_vcn = vcn;
  v.runs = std::move(runs);
  v.data_size = v.initialized_size = size;
  return v;
}

TEST(NtfsStream, PiecesJoinIntoOneRunList) {
  // The pieces come in the wrong order and are sorted by starting cluster. The first covers 0 to
  // 99 and the next starts at 150, so a sparse run of 50 goes between them and the later run moves
  // to index 3.
  auto gap = summarize_data_attributes({piece(150, {{500, 10}}), piece(0, {{100, 60}, {300, 40}})});
  ASSERT_EQ(gap.kind, DataStreamKind::NonResident);
  EXPECT_TRUE(gap.discontinuous);
  ASSERT_EQ(gap.runs.size(), 4u);
  EXPECT_EQ(gap.runs[2], (DataRun{std::nullopt, 50}));

  auto joined = summarize_data_attributes({piece(0, {{100, 100}}), piece(100, {{400, 5}})});
  EXPECT_FALSE(joined.discontinuous);
  EXPECT_EQ(joined.runs.size(), 2u);

  // A gap before a piece that no longer fits under the run cap is still kept as a sparse run.
  std::vector<DataRun> many(kMaxDataRuns - 1, DataRun{100, 1});
  // The first piece covers kMaxDataRuns - 1 clusters with as many runs, and the next starts 2
  // clusters later. The sparse run of 2 takes the last free place, which leaves none for {900, 3}.
  auto capped = summarize_data_attributes({piece(0, many), piece(kMaxDataRuns + 1, {{900, 3}})});
  EXPECT_TRUE(capped.discontinuous);
  ASSERT_EQ(capped.runs.size(), kMaxDataRuns);
  EXPECT_EQ(capped.runs.back(), (DataRun{std::nullopt, 2}));

  auto late = summarize_data_attributes({piece(8, {{100, 4}})});
  EXPECT_TRUE(late.discontinuous);
  // A missing start sets the flag but adds no sparse run, so the first run here stands for stream
  // cluster 8, not 0.
  EXPECT_EQ(late.runs, (std::vector<DataRun>{{100, 4}}));

  AttributeValue corrupt;
  // A corrupt piece beside a good one marks the stream as discontinuous; on its own it leaves
  // nothing to read and the kind is Unusable.
  auto with_corrupt = summarize_data_attributes({corrupt, piece(0, {{100, 4}})});
  EXPECT_TRUE(with_corrupt.discontinuous);
  EXPECT_EQ(summarize_data_attributes({corrupt}).kind, DataStreamKind::Unusable);
  EXPECT_EQ(summarize_data_attributes({}).kind, DataStreamKind::NoData);

  AttributeValue resident;
  resident.content = AttributeContent::Resident;
  resident.resident = {7};
  // A resident value decides the kind even when it comes after a non-resident piece.
  EXPECT_EQ(summarize_data_attributes({piece(0, {{1, 1}}), resident}).kind, DataStreamKind::Resident);
}

TEST(NtfsStream, RunsBecomeExtents) {
  // Clusters 100 to 109 and 110 to 114 touch, so they become one extent: it starts at 100 * 4096 =
  // 409600 and is 15 * 4096 = 61440 bytes long.
  auto merged = runs_to_extents(0, 4096, {{100, 10}, {110, 5}}, 15 * 4096, 15 * 4096);
  EXPECT_EQ(merged.extents, (std::vector<Extent>{{409600, 61440, false}}));
  EXPECT_FALSE(merged.incomplete);

  // Data is valid for 5000 of 12288 bytes. The other 7288 become a zero extent, although clusters
  // are allocated for them.
  auto valid = runs_to_extents(0, 4096, {{100, 3}}, 12288, 5000);
  EXPECT_EQ(valid.extents, (std::vector<Extent>{{409600, 5000, false}, {0, 7288, true}}));

  // Sparse neighbours merge as well: 4 clusters of 512 bytes make 2048. A zero extent has source
  // offset 0, while real extents add the volume start, here 1 << 20.
  auto sparse = runs_to_extents(1 << 20, 512, {{std::nullopt, 2}, {std::nullopt, 2}, {4, 1}}, 5 * 512, 5 * 512);
  EXPECT_EQ(sparse.extents, (std::vector<Extent>{{0, 2048, true}, {(1 << 20) + 2048, 512, false}}));

  // One cluster covers 512 of the 4096 bytes asked for, and the shortfall is reported through the
  // flag.
  auto short_runs = runs_to_extents(0, 512, {{4, 1}}, 4096, 4096);
  EXPECT_TRUE(short_runs.incomplete);

  // Here sparse runs are dropped and neighbours stay apart: 100 + 2 * 512 = 1124 with 1024 bytes
  // ends at 2148, where the next extent begins.
  EXPECT_EQ(allocated_run_extents({{std::nullopt, 3}, {2, 2}, {4, 1}}, 512, 100),
            (std::vector<Extent>{{1124, 1024, false}, {2148, 512, false}}));
}

TEST(NtfsStream, ReadsThroughTheMapAndRefusesBeyondIt) {
  std::vector<uint8_t> bytes(8192);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  test::MemorySource src(bytes);
  const StreamMap map = build_stream_map({{4096, 100, false}, {0, 0, false}, {0, 50, true}, {1000, 100, false}});
  // The extent of length 0 gets no entry, and the total is 100 + 50 + 100.
  ASSERT_EQ(map.entries.size(), 3u);
  EXPECT_EQ(map.total, 250u);
  std::vector<uint8_t> out(120);
  // The read crosses three entries: 10 bytes from 4096 + 90, then 50 zeros, then 60 bytes from
  // source offset 1000.
  ASSERT_TRUE(read_stream_range(map, src, 90, out));
  EXPECT_EQ(out[0], bytes[4186]);
  EXPECT_EQ(out[10], 0);
  EXPECT_EQ(out[60], bytes[1000]);

  std::vector<uint8_t> ten(10);
  // Bytes 245 to 254 are asked for and the map ends at 250. The read is refused as a whole instead
  // of being cut short.
  auto beyond = read_stream_range(map, src, map.total - 5, ten);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "ntfs: beyond end of source");
  // Adding 10 to this offset would wrap around to a small number that looks valid, so the overflow
  // has an error of its own.
  auto overflow = read_stream_range(map, src, ~uint64_t{0} - 2, ten);
  EXPECT_EQ(overflow.error().message, "ntfs: stream offset overflow");
  // The map allows this read, but the source ends at 8192, only 2 bytes after the start of the
  // extent.
  const StreamMap past = build_stream_map({{8190, 100, false}});
  EXPECT_EQ(read_stream_range(past, src, 0, ten).error().message, "ntfs: beyond end of source");

  // Bits count from the lowest bit of each byte, so 0x10 in byte 1 is bit 12. The two empty ranges
  // stop right beside it on either side.
  const std::vector<uint8_t> bitmap = {0x00, 0x10, 0x00};
  EXPECT_TRUE(bitmap_range_any_set(bitmap, 12, 1));
  EXPECT_FALSE(bitmap_range_any_set(bitmap, 0, 12));
  EXPECT_FALSE(bitmap_range_any_set(bitmap, 13, 11));
}

// Gives output and errors as one string, so that a table line can state either.
std::string lznt1_text(const std::vector<uint8_t>& in, size_t out_len) {
  auto r = lznt1_decompress(in, out_len);
  if (!r) return "error: " + r.error().text();
  return std::string(r->begin(), r->end());
}

TEST(NtfsLznt1, HandMadeVectors) {
  // Literals, then a copy of 8 bytes from 8 back.
  const std::vector<uint8_t> copy = {0x0B, 0xB0, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x01, 0x05, 0x70};
  // The low 12 bits of a chunk header hold the data size minus 1: 0x00B means 12 bytes. With 8
  // bytes produced, the token 0x7005 has 4 displacement bits: 7 + 1 = 8 back, and 5 + 3 = 8 bytes
  // to copy.
  EXPECT_EQ(lznt1_text(copy, 16), "abcdefghabcdefgh");
  // A copy that overlaps its own output.
  EXPECT_EQ(lznt1_text({0x03, 0xB0, 0x02, 'a', 0x07, 0x00}, 11), "aaaaaaaaaaa");
  // Output longer than the stream: zeros; shorter: the chunk does not fit.
  EXPECT_EQ(lznt1_text({0x03, 0xB0, 0x02, 'a', 0x07, 0x00}, 13), std::string("aaaaaaaaaaa\0\0", 13));
  // The chunk yields 'a' and 10 copies, 11 bytes in all, and output past the limit is an error,
  // not a cut.
  EXPECT_EQ(lznt1_text({0x03, 0xB0, 0x02, 'a', 0x07, 0x00}, 5), "error: limit exceeded: lznt1 output");
  // A 0 header ends the stream.
  EXPECT_EQ(lznt1_text({0x00, 0x00, 0x03, 0xB0}, 3), std::string(3, '\0'));
  // The header is not 0, so it does not end the stream, and its signature bits 12 to 14 lack the 3
  // that 0xB0 carries.
  EXPECT_EQ(lznt1_text({0x01, 0x00, 'x', 'y'}, 4), "error: invalid field: lznt1 chunk signature");
  // The lowest flag bit makes the first token a copy, when there is no output to copy from.
  EXPECT_EQ(lznt1_text({0x02, 0xB0, 0x01, 0x00, 0x00}, 4), "error: invalid field: lznt1 copy token at chunk start");
  // Flag 0x10 makes the fifth token a copy. 0x4000 points 4 + 1 = 5 back, but 4 bytes exist.
  EXPECT_EQ(lznt1_text({0x06, 0xB0, 0x10, 'a', 'b', 'c', 'd', 0x00, 0x40}, 8),
            "error: invalid field: lznt1 displacement");
  // The header announces 7 data bytes and 5 follow.
  EXPECT_EQ(lznt1_text({0x06, 0xB0, 0x10, 'a', 'b', 'c', 'd'}, 8), "error: buffer too short");
  EXPECT_EQ(lznt1_text({0x03, 0xB0, 0x02, 'a', 0x07}, 8), "error: buffer too short");

  // Displacement bits: 4 after 16 bytes produced, 5 after 17.
  const std::string lit16 = "0123456789abcdef";
  // Puts a compressed-chunk header in front of the data. The data must hold 1 to 4096 bytes, since
  // its size minus 1 goes into 12 bits.
  auto chunk = [](std::vector<uint8_t> data) {
    const size_t n = data.size() - 1;
    std::vector<uint8_t> out = {static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(0xB0 | (n >> 8))};
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  // A flag byte covers eight tokens, so 16 literals need two of them.
  std::vector<uint8_t> c16 = {0x00};
  c16.insert(c16.end(), lit16.begin(), lit16.begin() + 8);
  c16.push_back(0x00);
  c16.insert(c16.end(), lit16.begin() + 8, lit16.end());
  c16.insert(c16.end(), {0x01, 0x00, 0xF0});  // displacement 16, count 3 with 4 bits
  EXPECT_EQ(lznt1_text(chunk(c16), 19), lit16 + "012");
  std::vector<uint8_t> c17(c16.begin(), c16.end() - 3);
  // The copy is now the second token, hence flag 0x02. With 5 bits, 0x8000 means 16 + 1 = 17 back;
  // read with 4 bits it would mean 9 and copy other letters.
  c17.insert(c17.end(), {0x02, 'g', 0x00, 0x80});  // literal g, then displacement 17, count 3 with 5 bits
  EXPECT_EQ(lznt1_text(chunk(c17), 20), lit16 + "g012");

  // A stored chunk of 4096 bytes, padded with zeros to 8192.
  std::vector<uint8_t> stored = {0xFF, 0x3F};
  stored.resize(2 + 4096, 'z');
  auto r = lznt1_decompress(stored, 8192);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 8192u);
  EXPECT_EQ((*r)[4095], 'z');
  EXPECT_EQ((*r)[4096], 0);
}

// A volume of 512-byte clusters over memory, for the compression-unit logic.
struct SmallVolume {
  test::MemorySource source;
  NtfsVolume volume;
  explicit SmallVolume(std::vector<uint8_t> bytes, uint32_t cluster = 512) : source(std::move(bytes)) {
    // The volume points at this object's own source, so a copied SmallVolume would go on reading
    // through the original's.
    volume.source = &source;
    volume.boot.cluster_size = cluster;
    volume.boot.bytes_per_sector = 512;
  }
};

TEST(NtfsCompressed, UnitsAreSparseStoredOrCompressed) {
  std::vector<uint8_t> disk(64 * 512, 0);
  // Clusters 0..3: one LZNT1 unit that expands "ab" to 8192 bytes (compressed unit).
  const std::vector<uint8_t> stream = [] {
    std::vector<uint8_t> s;
    for (int k = 0; k < 2; ++k) {
      // Flag 0x04 makes the third token a copy. 0x1FFB goes 1 + 1 = 2 back and copies 0xFFB + 3 =
      // 4094 bytes, which fills the 4096 of one chunk.
      const std::vector<uint8_t> one = {0x04, 0xB0, 0x04, 'a', 'b', 0xFB, 0x1F};  // ab, then 4094 from 2 back
      s.insert(s.end(), one.begin(), one.end());
    }
    return s;
  }();
  std::copy(stream.begin(), stream.end(), disk.begin());
  // Clusters 16..31: a stored unit.
  for (size_t i = 16 * 512; i < 32 * 512; ++i) disk[i] = static_cast<uint8_t>(i);
  SmallVolume v(disk);
  // Unit exponent 4 means 16 clusters, or 8192 bytes. 4 real and 12 sparse clusters mark a
  // compressed unit, 16 real ones a stored unit and 16 sparse ones a unit of zeros.
  const std::vector<DataRun> runs = {{0, 4}, {std::nullopt, 12}, {16, 16}, {std::nullopt, 16}};
  auto out = decompress_compressed_stream(v.volume, runs, 3 * 8192, 3 * 8192, 4);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)[0], 'a');
  EXPECT_EQ((*out)[4095], 'b');  // abab... over 4096 bytes
  EXPECT_EQ((*out)[4096], 'a');
  EXPECT_EQ((*out)[8192], disk[16 * 512]);
  EXPECT_EQ((*out)[16383], disk[32 * 512 - 1]);
  EXPECT_EQ((*out)[16384], 0);

  // Zeros from the valid size on, whatever the unit held.
  auto valid = decompress_compressed_stream(v.volume, runs, 3 * 8192, 9000, 4);
  ASSERT_TRUE(valid);
  // Offset 8999 is byte 807 of the second unit, the last valid one.
  EXPECT_EQ((*valid)[8999], disk[16 * 512 + 807]);
  EXPECT_EQ((*valid)[9000], 0);

  EXPECT_EQ(decompress_compressed_stream(v.volume, runs, 3 * 8192, 3 * 8192, 0).error().message,
            "ntfs: invalid compression unit");
  EXPECT_EQ(decompress_compressed_stream(v.volume, runs, 3 * 8192, 3 * 8192, 9).error().message,
            "ntfs: invalid compression unit");
  // The runs cover 48 clusters, which is three units, and five are asked for.
  EXPECT_EQ(decompress_compressed_stream(v.volume, runs, 5 * 8192, 5 * 8192, 4).error().message,
            "ntfs: compressed runs shorter than size");
  // 65536-byte clusters times 2^7 would make a unit of 8 MiB.
  SmallVolume big(disk, 65536);
  EXPECT_EQ(decompress_compressed_stream(big.volume, runs, 8192, 8192, 7).error().message,
            "ntfs: compression unit too large");
}

TEST(NtfsCompressed, BudgetPerScan) {
  SmallVolume v(std::vector<uint8_t>(4096, 0), 4096);
  // The runs are sparse throughout, so large sizes cost no source data. The cluster count is
  // rounded up to cover the size.
  auto pending = [](uint64_t size) {
    PendingCandidate pc;
    pc.candidate.confidence = Confidence::High;
    pc.compressed_runs = std::vector<DataRun>{{std::nullopt, (size + 4095) / 4096}};
    pc.data_size = pc.valid_size = size;
    pc.compression_unit = 4;
    return pc;
  };
  // The budget counts up: it is the output already spent in this scan. 480 MiB plus 60 is refused,
  // and as a refusal spends nothing, the later 30 MiB still fit and bring it to 510.
  uint64_t budget = 480ull << 20;
  auto too_much = pending(60ull << 20);
  decompress_pending(too_much, v.volume, budget);
  // The earlier reason stays and the budget reason is added, so the result still says that the
  // data is compressed.
  EXPECT_EQ(too_much.candidate.confidence_reasons,
            (std::vector<std::string>{"ntfs_compressed_unsupported", "decompression_budget_exhausted"}));
  EXPECT_EQ(too_much.candidate.confidence, Confidence::Unknown);
  EXPECT_FALSE(too_much.candidate.inline_data);
  auto fits = pending(30ull << 20);
  decompress_pending(fits, v.volume, budget);
  EXPECT_EQ(fits.candidate.confidence_reasons, (std::vector<std::string>{"lznt1_decompressed"}));
  EXPECT_EQ(budget, 510ull << 20);
  auto broken = pending(4096);
  // Exponent 0 makes the decompression itself fail, which gives a different reason from running
  // out of budget.
  broken.compression_unit = 0;
  decompress_pending(broken, v.volume, budget);
  EXPECT_EQ(broken.candidate.confidence_reasons, (std::vector<std::string>{"lznt1_decompress_failed"}));
  EXPECT_EQ(broken.candidate.integrity_status, IntegrityStatus::Unknown);
}

}  // namespace
}  // namespace vl::fs::ntfs

namespace vl::fs::ntfs {
namespace {

TEST(NtfsMftStream, RecordCountFollowsTheCoveredBytes) {
  SmallVolume v(std::vector<uint8_t>(64 * 4096, 0), 4096);
  v.volume.boot.mft_record_size = 1024;
  AttributeValue mft = piece(0, {{10, 2}}, 5 * 4096);  // runs cover 8 KiB of a 20 KiB $MFT
  ASSERT_TRUE(load_mft_stream(v.volume, {mft}));
  // Two clusters of 4096 bytes hold 8 records of 1024, although the stated size would allow 20.
  // Numbers 0 to 7 are valid, so reading 8 fails on range.
  EXPECT_EQ(v.volume.record_count, 8u);
  EXPECT_EQ(read_mft_record(v.volume, 8).error().message, "ntfs: record number out of range");
  // Record 3 lies inside the runs, but the source is all zeros there and has no FILE signature.
  EXPECT_EQ(read_mft_record(v.volume, 3).error().message, "ntfs: not a FILE record");

  // One byte less than a record gives a count of 0, which is refused.
  AttributeValue tiny = piece(0, {{10, 1}}, 1023);
  EXPECT_EQ(load_mft_stream(v.volume, {tiny}).error().message, "ntfs: empty $MFT");
  AttributeValue resident;
  resident.content = AttributeContent::Resident;
  EXPECT_EQ(load_mft_stream(v.volume, {resident}).error().message, "ntfs: $MFT has no usable non-resident $DATA");
  EXPECT_EQ(v.volume.record_count, 8u);  // a failed load leaves the volume as it was
}

}  // namespace
}  // namespace vl::fs::ntfs
