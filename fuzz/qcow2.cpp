// QCOW2 header, L1 table and L2 walk (with compressed clusters) over arbitrary bytes.
#include "container_fuzz_support.h"
#include "storage/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = std::make_unique<vl::test::MemorySource>(std::vector<uint8_t>(data, data + size));
  auto src = vl::storage::open_qcow2(std::move(file), vl::platform::Executor::process());
  if (src) {
    vl::fuzz::exercise(**src, vl::fuzz::seed_of(data, size));
    vl::fuzz::check_consistent_reads(**src, vl::fuzz::seed_of(data, size));
  }
  return 0;
}
