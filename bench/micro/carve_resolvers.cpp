// Resolver cost per hit on worst-case inputs: gzip bombs (one member and many members), a PNG
// of a million empty chunks and a TIFF whose IFD chain runs deep with full directories.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "carving/catalog.h"
#include "carving/families/families.h"
#include "carving/sources.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace vl::carving;

const SignatureRow& row(const char* name) {
  static const SignatureCatalog cat = build_signature_catalog();
  for (const auto& r : cat) {
    if (r.name == name) return r;
  }
  std::abort();
}

void put_le(Bytes& b, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_be(Bytes& b, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// A gzip member inflating to mib MiB of zeros: one flushed block repeated, then the end.
Bytes zero_member(uint64_t mib) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes zeros(1 << 20, 0), piece(1 << 20);
  auto run = [&](int flush, const uint8_t* in, size_t n) {
    Bytes got;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = piece.data();
      z.avail_out = static_cast<uInt>(piece.size());
      deflate(&z, flush);
      got.insert(got.end(), piece.begin(), piece.end() - z.avail_out);
    } while (z.avail_out == 0);
    return got;
  };
  Bytes m{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  const Bytes first = run(Z_FULL_FLUSH, zeros.data(), zeros.size());
  const Bytes again = run(Z_FULL_FLUSH, zeros.data(), zeros.size());
  m.insert(m.end(), first.begin(), first.end());
  for (uint64_t i = 1; i < mib; ++i) m.insert(m.end(), again.begin(), again.end());
  const Bytes tail = run(Z_FINISH, nullptr, 0);
  m.insert(m.end(), tail.begin(), tail.end());
  deflateEnd(&z);
  const uLong one = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
  uLong crc = one;
  for (uint64_t i = 1; i < mib; ++i) crc = crc32_combine(crc, one, 1 << 20);
  const size_t at = m.size();
  m.resize(at + 8);
  put_le(m, at, crc, 4);
  put_le(m, at + 4, (mib << 20) & 0xFFFF'FFFFu, 4);
  return m;
}

void run_hit(benchmark::State& state, const char* row_name, const Bytes& bytes) {
  const SliceSource source(bytes);
  const SignatureRow& r = row(row_name);
  for (auto _ : state) {
    BoundedReader reader(source, 0, bytes.size(), vl::CancelFlag());
    auto res = resolve_candidate(r, reader);
    benchmark::DoNotOptimize(res);
  }
  state.counters["input_bytes"] = static_cast<double>(bytes.size());
}

// One member of 1.5 GiB of zeros: stops at the inflate limit of a hit.
void BM_GzipBombOneMember(benchmark::State& state) {
  static const Bytes bomb = zero_member(1536);
  run_hit(state, "gzip", bomb);
}
BENCHMARK(BM_GzipBombOneMember)->Unit(benchmark::kMillisecond)->Iterations(3);

// 1,024 members of 2 MiB each (2 GiB in all): the same limit covers them together.
void BM_GzipBombManyMembers(benchmark::State& state) {
  static const Bytes bomb = [] {
    const Bytes member = zero_member(2);
    Bytes all;
    all.reserve(member.size() * 1024);
    for (int i = 0; i < 1024; ++i) all.insert(all.end(), member.begin(), member.end());
    return all;
  }();
  run_hit(state, "gzip", bomb);
}
BENCHMARK(BM_GzipBombManyMembers)->Unit(benchmark::kMillisecond)->Iterations(3);

// IHDR and a million empty chunks without IEND: the walk stops at its chunk bound.
void BM_PngMillionChunks(benchmark::State& state) {
  static const Bytes png = [] {
    Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr(25, 0);
    put_be(ihdr, 0, 13, 4);
    std::memcpy(ihdr.data() + 4, "IHDR", 4);
    put_be(ihdr, 21, crc32(0, ihdr.data() + 4, 17), 4);
    b.insert(b.end(), ihdr.begin(), ihdr.end());
    Bytes chunk(12, 0);
    std::memcpy(chunk.data() + 4, "teXt", 4);
    put_be(chunk, 8, crc32(0, chunk.data() + 4, 4), 4);
    for (int i = 0; i < 1'000'001; ++i) b.insert(b.end(), chunk.begin(), chunk.end());
    return b;
  }();
  run_hit(state, "png", png);
}
BENCHMARK(BM_PngMillionChunks)->Unit(benchmark::kMillisecond);

// A chain of 1,000 IFDs of 1,000 entries each, every one pointing out of line: the walk
// reads at most 64 of them.
void BM_TiffDeepIfdChain(benchmark::State& state) {
  static const Bytes tiff = [] {
    constexpr uint64_t kIfds = 1000, kEntries = 1000;
    const uint64_t ifd_size = kEntries * 12 + 6;
    Bytes b(8 + kIfds * ifd_size + 4096, 0);
    b[0] = 'I';
    b[1] = 'I';
    put_le(b, 2, 42, 2);
    put_le(b, 4, 8, 4);
    for (uint64_t k = 0; k < kIfds; ++k) {
      const uint64_t at = 8 + k * ifd_size;
      put_le(b, at, kEntries, 2);
      for (uint64_t e = 0; e < kEntries; ++e) {
        const uint64_t p = at + 2 + e * 12;
        put_le(b, p, e == 0 ? 273 : e == 1 ? 279 : 1000 + e, 2);
        put_le(b, p + 2, 4, 2);
        put_le(b, p + 4, 1, 4);
        put_le(b, p + 8, e == 0 ? 16 : 64, 4);
      }
      put_le(b, at + 2 + kEntries * 12, k + 1 < kIfds ? at + ifd_size : 0, 4);
    }
    return b;
  }();
  run_hit(state, "tiff-le", tiff);
}
BENCHMARK(BM_TiffDeepIfdChain)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
