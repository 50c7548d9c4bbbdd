/*
 * Checks what make_carve_context derives from options, a scan filter and a byte range: the
 * signature lookup tables, the step between tried positions, and the chunk and span sizes. Most
 * context tests edit the inputs held by Prepared and then call make(), which builds a new context
 * from them, so an edit shows only after the next make(). The remaining tests cover the helpers
 * that merge ranges and round positions, and the gate that limits how many candidates reach a
 * sink.
 */
#include <gtest/gtest.h>

#include "carving/context.h"
#include "support/memory_source.h"

namespace vl::carving {
namespace {

// ctx is declared last, so it is destroyed before the source, options and progress sink it was
// built from.
struct Prepared {
  vl::test::MemorySource source{std::vector<uint8_t>(10000)};
  CarveOptions options;
  ScanOptions scan;
  NullProgressSink progress;
  std::unique_ptr<CarveContext> ctx;
  void make(uint64_t start = 0, uint64_t end = UINT64_MAX, std::vector<ByteRange> excluded = {}) {
    ctx = make_carve_context(options, source, start, end, scan, "native.carve", excluded, progress, CancelFlag());
  }
  // Tells whether the context would look for the named row: its catalogue index must be in the
  // bucket of its header's first byte, in the table for its header offset. Needs a prior make().
  bool indexed(const std::string& name) const {
    for (size_t i = 0; i < options.catalogue.size(); ++i) {
      if (options.catalogue[i].name != name) continue;
      const auto& row = options.catalogue[i];
      const auto& buckets = row.header_offset == 0 ? ctx->first_byte_index.buckets : [&]() -> const auto& {
        for (const auto& t : ctx->offset_tables) {
          if (t.header_offset == row.header_offset) return t.buckets;
        }
        // Static because the lambda returns a reference, which must outlive the call when the
        // filter left no table for this offset.
        static const std::array<std::vector<uint32_t>, 256> none{};
        return none;
      }();
      const auto& b = buckets[row.header[0]];
      return std::find(b.begin(), b.end(), static_cast<uint32_t>(i)) != b.end();
    }
    // A name missing from the catalogue gives the same false as a row the filter dropped.
    return false;
  }
};

TEST(CarveContextTest, BuiltInIndexAndGeometry) {
  Prepared p;
  p.make();
  // The tables are checked by position, and their offsets (4, 32768, 257) are not in ascending
  // order.
  ASSERT_EQ(p.ctx->offset_tables.size(), 3u);
  EXPECT_EQ(p.ctx->offset_tables[0].header_offset, 4u);
  EXPECT_FALSE(p.ctx->offset_tables[0].aligned_only);
  EXPECT_EQ(p.ctx->offset_tables[1].header_offset, 32768u);
  EXPECT_TRUE(p.ctx->offset_tables[1].aligned_only);
  EXPECT_EQ(p.ctx->offset_tables[2].header_offset, 257u);
  EXPECT_TRUE(p.ctx->offset_tables[2].aligned_only);
  EXPECT_EQ(p.ctx->overlap, 32775u);
  EXPECT_EQ(p.ctx->step, 512u);
  EXPECT_EQ(p.ctx->chunk, 4u << 20);
  // A range of few spans is cut into spans of a chunk; the default span is the most.
  EXPECT_EQ(p.ctx->task_span, 4u << 20);
  // The 0xFF bucket holds jpeg, the mp3 syncs and the adts rows, in catalogue order.
  const auto& ff = p.ctx->first_byte_index.buckets[0xFF];
  ASSERT_EQ(ff.size(), 9u);
  EXPECT_EQ(p.options.catalogue[ff[0]].name, "jpeg");
  EXPECT_TRUE(std::is_sorted(ff.begin(), ff.end()));

  // Deep mode: every byte is a position; odd chunk sizes are raised and rounded.
  p.options = default_carve_options(ScanMode::DeepSignature);
  p.options.chunk_size = 100;
  p.options.task_span = 1;
  p.make(3, 9000);
  EXPECT_EQ(p.ctx->step, 1u);
  EXPECT_EQ(p.ctx->chunk, 4096u);
  EXPECT_EQ(p.ctx->task_span, 65536u);
  EXPECT_EQ(p.ctx->first_position, 3u);
  // Fresh options drop the deep mode's one-byte step. With 4096-byte sectors, a chunk of 5000
  // rounds up to two sectors, 8192, and a start of 100 moves up to 4096, the next sector boundary.
  p.options = CarveOptions{};
  p.options.sector_size = 4096;
  p.options.chunk_size = 5000;
  p.make(100, 20000);
  EXPECT_EQ(p.ctx->chunk, 8192u);
  EXPECT_EQ(p.ctx->first_position, 4096u);
  EXPECT_EQ(p.ctx->range_end, 10000u);
  p.make(20000, 30000);  // a start beyond the source: an empty range
  EXPECT_EQ(p.ctx->range_start, 10000u);
  EXPECT_EQ(p.ctx->progress.bytes_total, 0u);
  p.options.threads = 3;
  p.make();
  EXPECT_EQ(p.ctx->threads, 3u);
}

// A source of a given length whose bytes are never read.
class SizedSource final : public BlockSource {
 public:
  // Only the length is stored, so the 64 GiB case needs no memory.
  explicit SizedSource(uint64_t len) : len_(len) {}
  std::string description() const override { return "sized"; }
  uint64_t len() const override { return len_; }
  Result<size_t> read_at(uint64_t, std::span<uint8_t>) const override { return size_t{0}; }

 private:
  uint64_t len_;
};

// The expected spans equal the length divided by four times the threads, rounded up to whole 4 MiB
// chunks and capped at 32 MiB. 128 MiB over 6 threads gives 5.3, so 8; 2 GiB gives 85.3, so 32; 8
// MiB gives 0.3, so one chunk.
TEST(CarveContextTest, SpansGiveEveryThreadSeveralWithinTheTaskSpan) {
  struct Case {
    uint64_t len;
    uint64_t threads;
    uint64_t span;
  };
  // Default options: 4 MiB chunks, spans of at most 32 MiB, at least four spans a thread.
  for (const Case& c :
       {Case{uint64_t{128} << 20, 6, uint64_t{8} << 20}, Case{uint64_t{512} << 20, 6, uint64_t{24} << 20},
        Case{uint64_t{2} << 30, 6, uint64_t{32} << 20}, Case{uint64_t{64} << 30, 6, uint64_t{32} << 20},
        Case{uint64_t{128} << 20, 1, uint64_t{32} << 20}, Case{uint64_t{8} << 20, 6, uint64_t{4} << 20}}) {
    SizedSource source(c.len);
    CarveOptions options;
    options.threads = c.threads;
    ScanOptions scan;
    NullProgressSink progress;
    const auto ctx =
        make_carve_context(options, source, 0, UINT64_MAX, scan, "native.carve", {}, progress, CancelFlag());
    EXPECT_EQ(ctx->task_span, c.span) << c.len << " bytes, " << c.threads << " threads";
  }
}

TEST(CarveContextTest, KindFilterIndexesFamiliesThatCanProduceASelectedKind) {
  Prepared p;
  p.scan.file_kinds = {FileKind::Jpeg, FileKind::Png};
  p.make();
  EXPECT_TRUE(p.indexed("jpeg"));
  EXPECT_TRUE(p.indexed("png"));
  EXPECT_FALSE(p.indexed("zip"));
  EXPECT_FALSE(p.indexed("riff"));
  EXPECT_FALSE(p.indexed("ole2"));
  // With no row at a nonzero header offset selected, no offset table is made at all.
  EXPECT_TRUE(p.ctx->offset_tables.empty());
  // A container family stays indexed when just one of its possible kinds is selected: a DOCX is
  // found through the zip header.
  p.scan.file_kinds = {FileKind::Docx};
  p.make();
  EXPECT_TRUE(p.indexed("zip"));
  EXPECT_FALSE(p.indexed("jpeg"));
  p.scan.file_kinds = {FileKind::Heic, FileKind::Doc};
  p.make();
  EXPECT_TRUE(p.indexed("isobmff"));
  EXPECT_TRUE(p.indexed("ole2"));
  EXPECT_FALSE(p.indexed("m2ts"));
  // The overlap counts every row, also the ones the filter drops.
  EXPECT_EQ(p.ctx->overlap, 32775u);
}

TEST(CarveContextTest, ExcludedRangesMerge) {
  // Unsorted on purpose: {10, 20}, {15, 30} and {30, 40} overlap or touch and become {10, 40},
  // while the empty {50, 50} and the reversed {60, 55} vanish.
  const ByteRange in[] = {{30, 40}, {10, 20}, {50, 50}, {15, 30}, {60, 55}, {70, 80}};
  EXPECT_EQ(merge_excluded_ranges(in), (std::vector<ByteRange>{{10, 40}, {70, 80}}));
  // The next multiple of 512 would be 2^64, which wraps to 0, so the result saturates instead.
  EXPECT_EQ(round_up_to_step(UINT64_MAX - 3, 512), UINT64_MAX);
  EXPECT_EQ(round_up_to_step(513, 512), 1024u);
}

TEST(CandidateGateTest, StopsAtTheMaximum) {
  std::vector<std::string> got;
  CandidateSink sink = [&](RecoveryCandidate c) { got.push_back(c.candidate_id); };
  auto list = [](std::initializer_list<const char*> ids) {
    std::vector<RecoveryCandidate> v;
    for (const char* id : ids) v.push_back(new_candidate(id, "e", FileKind::Jpeg, DiscoveryMethod::SignatureCarving));
    return v;
  };
  // deliver() returns true while there is room for more. After a and b, c fills the gate, d is
  // dropped from the same list, and the later e never reaches the sink.
  CandidateGate gate(sink, 3);
  EXPECT_TRUE(gate.deliver(list({"a", "b"})));
  EXPECT_FALSE(gate.deliver(list({"c", "d"})));
  EXPECT_TRUE(gate.reached());
  EXPECT_EQ(gate.delivered(), 3u);
  EXPECT_FALSE(gate.deliver(list({"e"})));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));

  // This gate shares the sink, so x and y are also appended to got, after its contents were
  // compared.
  CandidateGate exact(sink, 2);
  EXPECT_FALSE(exact.deliver(list({"x", "y"})));  // full after the list
  EXPECT_TRUE(exact.reached());
  CandidateGate unlimited(sink, std::nullopt);
  EXPECT_EQ(unlimited.max(), UINT64_MAX);
}

}  // namespace
}  // namespace vl::carving
