#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <zlib.h>

#include "storage/e01.h"
#include "storage/formats.h"
#include "storage/image_file.h"
#include "storage/source.h"
#include "storage/source_fixtures.h"
#include "support/memory_source.h"

namespace vl::storage {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kChunk = 32 * 1024;

// A reader over known bytes that fails where told and hands out scripted chunk locations.
class ScriptedReader : public E01Reader {
 public:
  ScriptedReader(std::vector<uint8_t> media, uint64_t chunk) : media_(std::move(media)), chunk_(chunk) {}
  uint64_t chunk_size() const override { return chunk_; }
  uint64_t chunk_count() const override { return (media_.size() + chunk_ - 1) / chunk_; }
  uint64_t media_size() const override { return media_.size(); }
  std::expected<size_t, E01ReaderError> read(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset + buf.size() > fail_from) return std::unexpected(E01ReaderError{E01ReaderError::Class::Other, {}, "bad chunk"});
    const size_t n = std::min<uint64_t>(buf.size(), media_.size() - offset);
    std::copy_n(media_.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
    return n;
  }
  std::expected<E01ChunkLocation, E01ReaderError> chunk_location(uint64_t chunk) const override {
    ++locations_asked;
    if (inner_locations) return inner_locations->chunk_location(chunk);
    if (!location) return std::unexpected(E01ReaderError{E01ReaderError::Class::Other, {}, "no location"});
    return *location;
  }

  uint64_t fail_from = ~0ull;
  std::optional<E01ChunkLocation> location;
  std::unique_ptr<E01Reader> inner_locations;  // real chunk tables, for the fixture set
  mutable int locations_asked = 0;

 private:
  std::vector<uint8_t> media_;
  uint64_t chunk_;
};

TEST(E01ReaderTest, EwfacquireSetReadsBackAsEwfexportOutput) {
  auto dir = test::source_fixtures();
  if (!dir) GTEST_SKIP() << "qemu-img or ewf-tools missing: the image fixtures cannot be made";
  const fs::path set = *dir / "e01" / "set.E01";
  ASSERT_TRUE(fs::exists(*dir / "e01" / "set.E03")) << "the fixture should span several segments";
  auto src = open_source(set.string());
  ASSERT_TRUE(src) << src.error().message;
  const auto exported = test::read_file(*dir / "e01" / "export.raw");
  std::ifstream media_size(*dir / "e01" / "media_size");
  uint64_t ewfinfo_size = 0;
  media_size >> ewfinfo_size;
  EXPECT_EQ((*src)->len(), ewfinfo_size);
  EXPECT_EQ((*src)->len(), exported.size());
  EXPECT_NE(exported.size() % kChunk, 0u);
  EXPECT_EQ(vl::sha256_hex(test::read_all(**src)), vl::sha256_hex(exported));
  EXPECT_EQ((*src)->description(), "e01:" + path_fingerprint(set.string()));
}

// Readers of one source run on many threads at once; libewf calls are serialised inside.
TEST(E01ReaderTest, ConcurrentReadsReturnTheMediaBytes) {
  auto dir = test::source_fixtures();
  if (!dir) GTEST_SKIP() << "qemu-img or ewf-tools missing: the image fixtures cannot be made";
  const auto raw = test::read_file(*dir / "raw.img");
  auto e01 = open_e01((*dir / "e01" / "set.E01").string(), platform::Executor::process());  // no block cache in front
  ASSERT_TRUE(e01);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      uint64_t state = uint64_t{0x2545F4914F6CDD1D} * static_cast<uint64_t>(t + 1);
      std::vector<uint8_t> buf;
      for (int i = 0; i < 200; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t offset = (state >> 17) % raw.size();
        buf.resize(1 + (state >> 45) % 100'000);
        auto got = (*e01)->read_at(offset, buf);
        if (!got || !std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got),
                                raw.begin() + static_cast<std::ptrdiff_t>(offset))) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Passes everything on to another reader and adds up the bytes read through it.
class CountingReader final : public E01Reader {
 public:
  explicit CountingReader(std::unique_ptr<E01Reader> inner) : inner_(std::move(inner)) {}
  uint64_t chunk_size() const override { return inner_->chunk_size(); }
  uint64_t chunk_count() const override { return inner_->chunk_count(); }
  uint64_t media_size() const override { return inner_->media_size(); }
  std::expected<size_t, E01ReaderError> read(uint64_t offset, std::span<uint8_t> buf) const override {
    bytes += buf.size();
    return inner_->read(offset, buf);
  }
  std::expected<E01ChunkLocation, E01ReaderError> chunk_location(uint64_t chunk) const override {
    return inner_->chunk_location(chunk);
  }
  std::vector<std::string> chunk_segments() const override { return inner_->chunk_segments(); }
  std::optional<std::array<uint8_t, 16>> stored_md5() const override { return inner_->stored_md5(); }
  std::optional<std::array<uint8_t, 20>> stored_sha1() const override { return inner_->stored_sha1(); }
  mutable std::atomic<uint64_t> bytes{0};

 private:
  std::unique_ptr<E01Reader> inner_;
};

// A reader that goes through the disk front to back has its chunks decoded ahead from the
// segment files, beside the reader: the same bytes, many of them never asked of the reader.
// A damaged chunk met that way fails as it does when it is read on its own.
TEST(E01ReaderTest, SequentialReadsDecodeChunksAhead) {
  auto dir = test::source_fixtures();
  if (!dir) GTEST_SKIP() << "qemu-img or ewf-tools missing: the image fixtures cannot be made";
  const auto raw = test::read_file(*dir / "raw.img");
  const fs::path work = fs::path(VL_BINARY_DIR) / "fixtures" / "e01_ahead";
  fs::remove_all(work);
  fs::create_directories(work);
  for (const char* seg : {"set.E01", "set.E02", "set.E03"}) fs::copy_file(*dir / "e01" / seg, work / seg);
  const std::string set = (work / "set.E01").string();

  struct Read {
    std::vector<uint8_t> bytes;
    std::optional<DomainError> error;
    uint64_t through_reader = 0;  // bytes asked of the reader
  };
  auto read_through = [&](size_t piece) {
    Read out;
    auto inner = open_libewf_reader(set);
    EXPECT_TRUE(inner);
    if (!inner) return out;
    auto counting = std::make_unique<CountingReader>(std::move(*inner));
    const CountingReader& counter = *counting;
    auto src = open_e01_with(std::move(counting), set, platform::Executor::process());
    EXPECT_TRUE(src);
    std::vector<uint8_t> buf(piece);
    for (uint64_t at = 0; at < (*src)->len() && !out.error; at += piece) {
      if (auto r = (*src)->read_at(at, buf); r) {
        out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
      } else {
        out.error = r.error();
      }
    }
    out.through_reader = counter.bytes.load();
    return out;
  };
  // Reads of several chunks, and of pieces of one.
  for (const size_t piece : {size_t{65536}, size_t{5000}}) {
    SCOPED_TRACE(piece);
    const Read read = read_through(piece);
    ASSERT_FALSE(read.error.has_value()) << read.error->message;
    EXPECT_EQ(read.bytes, raw);
    // How many chunks the workers decode before the reader reaches them depends on the load
    // of the machine (one not yet started is taken back); some always are.
    EXPECT_LT(read.through_reader, raw.size());
  }

  // A chunk of the second segment damaged: the read that meets it fails with the
  // reader's own error, as a read of that chunk alone does.
  {
    std::fstream f(work / "set.E02", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(300'000);
    const std::string junk(5000, 'J');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const Read damaged = read_through(65536);
  ASSERT_TRUE(damaged.error.has_value());
  EXPECT_TRUE(std::equal(damaged.bytes.begin(), damaged.bytes.end(), raw.begin()));
  auto alone = open_e01(set, platform::Executor::process());
  ASSERT_TRUE(alone);
  std::vector<uint8_t> buf(65536);
  auto r = (*alone)->read_at(damaged.bytes.size(), buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*damaged.error, r.error());
}

TEST(E01ReaderTest, ChunkTablesLocateTheStoredLastChunk) {
  auto dir = test::source_fixtures();
  if (!dir) GTEST_SKIP() << "qemu-img or ewf-tools missing: the image fixtures cannot be made";
  const fs::path set = *dir / "e01" / "set.E01";
  const auto raw = test::read_file(*dir / "raw.img");
  auto reader = open_libewf_reader(set.string());
  ASSERT_TRUE(reader);
  const uint64_t last = (*reader)->chunk_count() - 1;
  auto loc = (*reader)->chunk_location(last);
  ASSERT_TRUE(loc) << loc.error().text;
  EXPECT_EQ(loc->segment_index, 2u);
  EXPECT_FALSE(loc->compressed);  // random bytes do not compress
  const uint64_t tail = raw.size() - last * kChunk;
  EXPECT_GE(loc->stored_size, tail);
  auto segment = find_e01_segment_file(set.string(), loc->segment_index + 1);
  ASSERT_TRUE(segment);
  EXPECT_EQ(fs::path(*segment).filename(), "set.E03");
  auto file = open_component_file(*segment);
  ASSERT_TRUE(file);
  std::vector<uint8_t> stored(tail);
  ASSERT_TRUE(read_exact_at(**file, loc->offset, stored));
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), raw.begin() + static_cast<std::ptrdiff_t>(last * kChunk)));
  // A compressed chunk (the zero run in the middle) is reported as such.
  auto zero_chunk = (*reader)->chunk_location(2 * 1024 * 1024 / kChunk);
  ASSERT_TRUE(zero_chunk);
  EXPECT_TRUE(zero_chunk->compressed);
}

TEST(E01ReaderTest, PartialLastChunkFallsBackToItsSegmentFile) {
  auto dir = test::source_fixtures();
  if (!dir) GTEST_SKIP() << "qemu-img or ewf-tools missing: the image fixtures cannot be made";
  const fs::path set = *dir / "e01" / "set.E01";
  const auto raw = test::read_file(*dir / "raw.img");
  const uint64_t e = (raw.size() - 1) / kChunk * kChunk;

  auto make = [&](const fs::path& path) {
    auto reader = std::make_unique<ScriptedReader>(raw, kChunk);
    reader->fail_from = e;  // the reader cannot deliver the last chunk
    auto real = open_libewf_reader(set.string());
    EXPECT_TRUE(real);
    reader->inner_locations = std::move(*real);
    return open_e01_with(std::unique_ptr<E01Reader>(std::move(reader)), path.string(), platform::Executor::process());
  };
  auto src = make(set);
  ASSERT_TRUE(src) << src.error().message;
  std::vector<uint8_t> buf(512);
  ASSERT_EQ((*src)->read_at(raw.size() - 512, buf).value(), 512u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), raw.end() - 512));
  std::vector<uint8_t> across(4096);  // 2 KiB before the last chunk and 2 KiB in it
  ASSERT_EQ((*src)->read_at(e - 2048, across).value(), 4096u);
  EXPECT_TRUE(std::equal(across.begin(), across.end(), raw.begin() + static_cast<std::ptrdiff_t>(e - 2048)));

  // The same set under another stem: its segment file is not found, the reader's error stands.
  const fs::path other = fs::path(VL_BINARY_DIR) / "fixtures" / "e01_other_stem";
  fs::create_directories(other);
  fs::copy_file(set, other / "renamed.E01", fs::copy_options::overwrite_existing);
  auto renamed = make(other / "renamed.E01");
  ASSERT_TRUE(renamed);
  auto r = (*renamed)->read_at(raw.size() - 512, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DomainError(ErrorKind::InvalidData, "e01: bad chunk"));
}

TEST(E01ReaderTest, FallbackRefusals) {
  // Ten chunks of 32 KiB, the last holding 512 bytes.
  std::vector<uint8_t> media(9 * kChunk + 512, 3);
  struct Case {
    const char* name;
    uint64_t offset;
    std::optional<E01ChunkLocation> location;
    bool expect_location_asked;
  };
  const std::vector<Case> cases = {
      {"compressed last chunk", 9 * kChunk, E01ChunkLocation{0, 100, true, 600}, true},
      {"stored size too small", 9 * kChunk, E01ChunkLocation{0, 100, false, 100}, true},
      {"segment index too large", 9 * kChunk, E01ChunkLocation{70'000, 100, false, 600}, true},
      {"no location", 9 * kChunk, std::nullopt, true},
      {"read before the last chunk", 0, E01ChunkLocation{0, 100, false, 600}, false},
  };
  for (const auto& c : cases) {
    auto reader = std::make_unique<ScriptedReader>(media, kChunk);
    reader->fail_from = c.offset;
    reader->location = c.location;
    auto* scripted = reader.get();
    auto src = open_e01_with(std::unique_ptr<E01Reader>(std::move(reader)), "/nonexistent/x.E01", platform::Executor::process());
    ASSERT_TRUE(src);
    std::vector<uint8_t> buf(512);
    auto r = (*src)->read_at(c.offset, buf);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), DomainError(ErrorKind::InvalidData, "e01: bad chunk")) << c.name;
    EXPECT_EQ(scripted->locations_asked > 0, c.expect_location_asked) << c.name;
  }
}

TEST(E01ReaderTest, OpenChecksAndErrorMapping) {
  EXPECT_EQ(map_e01_error(E01ReaderError{E01ReaderError::Class::Io, IoFailure::from_errno(ENOENT), {}}),
            error_from_errno(ENOENT));
  EXPECT_EQ(map_e01_error(E01ReaderError{E01ReaderError::Class::EncryptedEwf2, {}, {}}),
            DomainError(ErrorKind::NotSupported, "e01: encrypted EWF2 images are not supported"));
  EXPECT_EQ(map_e01_error(E01ReaderError{E01ReaderError::Class::Other, {}, "broken"}),
            DomainError(ErrorKind::InvalidData, "e01: broken"));

  for (uint64_t chunk : {uint64_t{0}, uint64_t{134'217'728}}) {
    auto src = open_e01_with(std::unique_ptr<E01Reader>(std::make_unique<ScriptedReader>(std::vector<uint8_t>(10), chunk)),
                             "x.E01", platform::Executor::process());
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error(), DomainError(ErrorKind::InvalidData, "e01: implausible chunk size " + std::to_string(chunk)));
  }

  auto ok = open_e01_with(std::unique_ptr<E01Reader>(std::make_unique<ScriptedReader>(std::vector<uint8_t>(1000, 5), 512)),
                          "x.E01", platform::Executor::process());
  ASSERT_TRUE(ok);
  std::vector<uint8_t> buf(100);
  EXPECT_EQ((*ok)->read_at(1000, buf).value(), 0u);
  EXPECT_EQ((*ok)->read_at(950, buf).value(), 50u);

  // This libewf reads version 1 sets only; a version 2 set is named as such.
  const fs::path v2 = fs::path(VL_BINARY_DIR) / "fixtures" / "version2.Ex01";
  fs::create_directories(v2.parent_path());
  {
    std::ofstream out(v2, std::ios::binary);
    const uint8_t head[] = {0x45, 0x56, 0x46, 0x32, 0x0D, 0x0A, 0x81, 0x00, 2, 1, 1, 0, 1, 0, 0, 0};
    out.write(reinterpret_cast<const char*>(head), sizeof head);
    out << std::string(4096, 'x');
  }
  auto version2 = open_source(v2.string());
  ASSERT_FALSE(version2);
  EXPECT_EQ(version2.error(), DomainError(ErrorKind::InvalidData, "e01: EWF2 (Ex01) images cannot be read by this reader"));

  auto missing = open_source("/nonexistent/folder/image.E01");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), DomainError(ErrorKind::SourceReadError,
                                         "source_not_found: no file or device at /nonexistent/folder/image.E01"));
}

// Damaged copies of the fixture set: every one is refused or fails its reads; none crashes,
// and no missing chunk reads as zeros.
TEST(E01ReaderTest, DamagedSetsAreRefusedOrFailTheirReads) {
  auto dir = test::source_fixtures();
  if (!dir) GTEST_SKIP() << "qemu-img or ewf-tools missing: the image fixtures cannot be made";
  const fs::path from = *dir / "e01";
  const auto raw = test::read_file(*dir / "raw.img");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  auto truncate = [](const fs::path& p, uintmax_t n) { fs::resize_file(p, n); };
  const std::vector<Case> cases = {
      {"first segment cut after its header", [&](const fs::path& d) { truncate(d / "set.E01", 13); }},
      {"first segment cut inside its chunks", [&](const fs::path& d) { truncate(d / "set.E01", 5000); }},
      {"middle segment missing", [&](const fs::path& d) { fs::remove(d / "set.E02"); }},
      {"last segment cut short", [&](const fs::path& d) { truncate(d / "set.E03", 100'000); }},
      // A blocking open of a FIFO waits for a writer that never comes.
      {"last segment replaced by a FIFO",
       [&](const fs::path& d) {
         fs::remove(d / "set.E03");
         ASSERT_EQ(::mkfifo((d / "set.E03").c_str(), 0600), 0);
       }},
      {"chunk bytes overwritten",
       [&](const fs::path& d) {
         std::fstream f(d / "set.E02", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(300'000);
         const std::string junk(5000, 'J');
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       }},
  };
  for (const auto& c : cases) {
    const fs::path work = fs::path(VL_BINARY_DIR) / "fixtures" / "e01_damaged";
    fs::remove_all(work);
    fs::create_directories(work);
    for (const char* seg : {"set.E01", "set.E02", "set.E03"}) fs::copy_file(from / seg, work / seg);
    c.damage(work);
    auto src = open_source((work / "set.E01").string());
    if (!src) {
      EXPECT_EQ(src.error().kind, ErrorKind::InvalidData) << c.name << ": " << src.error().message;
      continue;
    }
    // Readable parts must be right; damaged parts must fail, never read as other bytes.
    bool some_failed = false;
    std::vector<uint8_t> buf(kChunk);
    for (uint64_t at = 0; at < (*src)->len(); at += kChunk) {
      auto r = (*src)->read_at(at, buf);
      if (!r) {
        some_failed = true;
        continue;
      }
      ASSERT_TRUE(at + *r <= raw.size()) << c.name;
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r),
                             raw.begin() + static_cast<std::ptrdiff_t>(at)))
          << c.name << " at " << at;
    }
    EXPECT_TRUE(some_failed) << c.name;
  }
}

// Acquires `bytes` with ewfacquire as dir/name.E01, .E02, ... (1 MiB segments).
bool acquire(const fs::path& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  const fs::path raw = dir / (name + ".raw");
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  const std::string cmd = "ewfacquire -u -q -t '" + (dir / name).string() + "' -c deflate:fast -S 1MiB -b 64 '" +
                          raw.string() + "' >/dev/null 2>&1";
  return vl::test::run_quiet(cmd);
}

// Segments are found whatever the case of their extension; one that comes from another
// acquisition is refused when its media description differs, and otherwise caught by the
// stored digest once the whole disk has been read; two files claiming one segment are refused.
TEST(E01ReaderTest, MixedAndMissingSegments) {
  auto dir = test::source_fixtures();
  if (!dir) GTEST_SKIP() << "qemu-img or ewf-tools missing: the image fixtures cannot be made";
  const fs::path work = fs::path(VL_BINARY_DIR) / "fixtures" / "e01_mixed";
  fs::remove_all(work);
  fs::create_directories(work);
  const auto raw = test::read_file(*dir / "raw.img");
  std::vector<uint8_t> other = raw;
  for (size_t i = 0; i < other.size(); i += 4096) other[i] ^= 0x5A;
  std::vector<uint8_t> larger = raw;
  larger.resize(raw.size() + 65536, 7);
  ASSERT_TRUE(acquire(work, "other", other));
  ASSERT_TRUE(acquire(work, "larger", larger));

  auto make_set = [&](const std::string& set, std::vector<std::pair<fs::path, std::string>> files) {
    const fs::path d = work / set;
    fs::create_directories(d);
    for (const auto& [from, to] : files) fs::copy_file(from, d / to);
    return (d / "set.E01").string();
  };
  const fs::path e01 = *dir / "e01";

  // Lower-case later segments read like the original set.
  auto src = open_source(make_set("case", {{e01 / "set.E01", "set.E01"}, {e01 / "set.E02", "set.e02"},
                                           {e01 / "set.E03", "set.e03"}}));
  ASSERT_TRUE(src.has_value()) << src.error().message;
  EXPECT_EQ(test::read_all(**src), raw);

  // A segment of an acquisition of another disk size.
  src = open_source(make_set("larger", {{e01 / "set.E01", "set.E01"}, {work / "larger.E02", "set.E02"},
                                        {e01 / "set.E03", "set.E03"}}));
  ASSERT_FALSE(src.has_value());
  EXPECT_EQ(src.error(), DomainError(ErrorKind::InvalidData,
                                     "e01: segment set.E02 belongs to another acquisition than set.E01; put the "
                                     "set's own segment in its place"));

  // Same geometry, other bytes: the whole-disk read gives every byte, the last block and any
  // read after it included, and the source then warns of the digest mismatch.
  {
    const std::string mixed = make_set("other", {{e01 / "set.E01", "set.E01"}, {work / "other.E02", "set.E02"},
                                                 {e01 / "set.E03", "set.E03"}});
    auto e01_source = open_e01_with(open_libewf_reader(mixed), mixed, platform::Executor::process());
    ASSERT_TRUE(e01_source.has_value()) << e01_source.error().message;
    const E01Source& source = **e01_source;
    std::vector<uint8_t> whole;
    std::vector<uint8_t> buf(65536);
    for (uint64_t at = 0; at < source.len(); at += buf.size()) {
      auto r = source.read_at(at, buf);
      ASSERT_TRUE(r.has_value()) << "at " << at << ": " << r.error().message;
      whole.insert(whole.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    EXPECT_EQ(whole.size(), source.len());
    std::vector<uint8_t> tail(512);
    auto again = source.read_at(source.len() - tail.size(), tail);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), whole.end() - 512));
    const auto warning = source.integrity_warning();
    ASSERT_TRUE(warning.has_value());
    EXPECT_TRUE(warning->starts_with("e01: integrity check failed: the whole disk reads as MD5 ")) << *warning;
    // Through the opener's cache the whole disk reads the same, and the warning comes through.
    auto opened = open_source(mixed);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(test::read_all(**opened), whole);
    EXPECT_EQ((*opened)->integrity_warning(), warning);
  }

  // Two files claiming segment 2.
  src = open_source(make_set("twice", {{e01 / "set.E01", "set.E01"}, {e01 / "set.E02", "set.E02"},
                                       {e01 / "set.E02", "set.e02"}, {e01 / "set.E03", "set.E03"}}));
  ASSERT_FALSE(src.has_value());
  EXPECT_EQ(src.error().message,
            "e01: segment files set.E02 and set.e02 both claim to be segment 2; remove the copy that does not belong");

  // A last segment cut short: libewf cannot open the set; the segment is named.
  {
    const std::string first = make_set("cut", {{e01 / "set.E01", "set.E01"}, {e01 / "set.E02", "set.E02"},
                                               {e01 / "set.E03", "set.E03"}});
    fs::resize_file(work / "cut" / "set.E03", 100);
    src = open_source(first);
    ASSERT_FALSE(src.has_value());
    EXPECT_TRUE(src.error().message.starts_with("e01: segment set.E03: ")) << src.error().message;
  }

  // A missing middle segment: the disk before it reads, the rest names it.
  src = open_source(make_set("gap", {{e01 / "set.E01", "set.E01"}, {e01 / "set.E03", "set.E03"}}));
  ASSERT_TRUE(src.has_value()) << src.error().message;
  std::vector<uint8_t> buf(65536);
  ASSERT_TRUE((*src)->read_at(0, buf).has_value());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), raw.begin()));
  auto r = (*src)->read_at((*src)->len() - buf.size(), buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("e01: segment set.E02 is missing: the disk from byte ")) << r.error().message;
}

}  // namespace
}  // namespace vl::storage
