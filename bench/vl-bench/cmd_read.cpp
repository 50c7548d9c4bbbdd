// `vl-bench read SOURCE`: reads the whole logical source through open_source, as every reader
// of the system does, and prints its length, sector size, SHA-256 (with the source's warning
// about what was read, where it has one) and throughput.

#include <array>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/sha256.h"
#include "storage/source.h"
#include "terminal/command.h"

namespace {

constexpr size_t kReadChunk = 4 * 1024 * 1024;

int run_read(const vl::terminal::Args& args) {
  if (args.size() != 1) return vl::terminal::usage_error("read SOURCE");
  vl::terminal::Stopwatch watch;
  auto source = vl::storage::open_source(args[0]);
  if (!source) return vl::terminal::fail(vl::format_domain_error(source.error()));
  const vl::BlockSource& src = **source;
  vl::Sha256 sha;
  // Hashing runs beside the reads (SHA-256 is slower than a read from the page cache), so the
  // time measured is the read path's wherever it is the slower one.
  std::array<std::vector<uint8_t>, 2> bufs{std::vector<uint8_t>(kReadChunk), std::vector<uint8_t>(kReadChunk)};
  std::array<size_t, 2> filled{0, 0};
  std::binary_semaphore to_hash(0), hashed(1);
  bool done = false;
  std::thread hasher([&] {
    for (size_t i = 0;; i ^= 1) {
      to_hash.acquire();
      if (done) return;
      sha.update(std::span<const uint8_t>(bufs[i].data(), filled[i]));
      hashed.release();
    }
  });
  const uint64_t len = src.len();
  uint64_t offset = 0;
  std::string error;
  for (size_t current = 0; offset < len; current ^= 1) {
    auto got = src.read_at(offset, bufs[current]);
    if (!got || *got == 0) {
      error = !got ? fmt::format("read at {}: {}", offset, vl::format_domain_error(got.error()))
                   : fmt::format("source ended early at {}", offset);
      break;
    }
    hashed.acquire();  // the hasher has finished the other buffer
    filled[current] = *got;
    to_hash.release();
    offset += *got;
  }
  hashed.acquire();
  done = true;
  to_hash.release();
  hasher.join();
  if (!error.empty()) return vl::terminal::fail(error);
  const std::string hex = sha.hex_digest();
  const double seconds = watch.seconds();
  const double mib_per_s = seconds > 0 ? static_cast<double>(len) / 1048576.0 / seconds : 0.0;
  nlohmann::ordered_json line{{"len", len}, {"sector_size", src.sector_size()}, {"sha256", hex}};
  // What the image says of the bytes just read (an E01 whose digests differ from them).
  if (auto integrity = src.integrity_warning()) line["warnings"] = nlohmann::json::array({*integrity});
  line["seconds"] = seconds;
  line["mib_per_s"] = mib_per_s;
  vl::terminal::print_line(line.dump());
  return 0;
}

vl::terminal::Registration reg{"read", "SOURCE", run_read};

}  // namespace
