// Fuzzes the media tests over an input read as a device: the boot-sector size reader, the
// fake-capacity check (few samples) and a surface scan with small blocks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "diagnostics/capacity.h"
#include "diagnostics/surface.h"
#include "support/memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  (void)vl::diagnostics::read_fs_size_from_boot(bytes);
  vl::test::MemorySource src(std::move(bytes));
  vl::CancelFlag cancel;
  vl::diagnostics::CapacityCheckOptions options;
  options.boundary_samples = 4;
  options.spread_samples = 8;
  vl::json::Writer w;
  vl::diagnostics::write_capacity_report(w, vl::diagnostics::check_capacity_heuristic(src, options, cancel));
  vl::diagnostics::SurfaceScanOptions surface;
  surface.block_size = 512;
  vl::NullProgressSink progress;
  (void)vl::diagnostics::run_surface_scan(src, surface, vl::diagnostics::elapsed_clock(), progress, cancel);
  return 0;
}
