// The metadata engine over arbitrary disk bytes: partition maps, lost-partition and backup
// boot sector searches, every driver, then the copy of each small candidate. The first
// byte picks the scan mode (bits 0-1) and whether existing files are listed (bit 2).
#include <cstring>

#include "engine/native/meta.h"
#include "support/memory_source.h"

namespace {

constexpr size_t kMaxInput = 128u << 10;

// Takes at most 1 MiB, then fails like a full disk.
class CappedWriter final : public vl::engine::ByteWriter {
 public:
  [[nodiscard]] vl::Status write_all(std::span<const uint8_t> data) override {
    if (data.size() > (1u << 20) - written) return vl::fail(vl::ErrorKind::DestinationInvalid, "full");
    written += data.size();
    return {};
  }
  size_t written = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small volumes reach every path (the seeds are the smallest volumes mkfs.fat and sgdisk
  // make, fuzz/make_engine_meta_seeds.sh); larger inputs only slow the run down.
  if (size < 1 || size > kMaxInput) return 0;
  vl::ScanOptions options;
  options.mode = static_cast<vl::ScanMode>((data[0] & 3) % 3);
  options.include_live = (data[0] & 4) != 0;
  options.max_candidates = 2000;
  vl::test::MemoryView src(data + 1, size - 1);
  // The engine keeps no state between runs: made once.
  static const auto engine = vl::engine::native::make_meta_engine();
  vl::NullProgressSink progress;
  std::vector<vl::RecoveryCandidate> found;
  auto summary = engine->run(src, options, progress, vl::CancelFlag(),
                             [&](vl::RecoveryCandidate c) { found.push_back(std::move(c)); });
  if (!summary) __builtin_trap();
  (void)engine->probe(src, options, vl::CancelFlag());
  for (const auto& c : found) {
    if (c.source_target_id.empty()) __builtin_trap();
    CappedWriter out;
    auto copied = engine->recover(src, c, out, vl::CancelFlag());
    if (copied && (copied->bytes_written != out.written || copied->zero_filled_bytes > copied->bytes_written)) {
      __builtin_trap();
    }
  }
  return 0;
}
