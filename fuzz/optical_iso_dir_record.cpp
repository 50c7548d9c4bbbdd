// Fuzzes the ISO 9660 directory record parser, the Rock Ridge entry parser (continuation
// areas are read from the input) and the directory walk over the input as a directory.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "optical_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::fs::optical;
  const std::span<const uint8_t> bytes(data, size);
  (void)parse_iso_dir_record(bytes);
  vl::fuzz::OpticalFuzzContext fc(data, size);
  OpticalScanContext& ctx = fc.ctx;
  RockRidgeInfo info;
  uint32_t continuations = 0;
  parse_rock_ridge_entries(ctx, 2048, bytes, info, continuations);
  IsoSession session;
  session.root_extent = 0;
  session.root_length = static_cast<uint32_t>(std::min<size_t>(size, 65'536));
  for (IsoTreeKind kind : {IsoTreeKind::RockRidge, IsoTreeKind::Joliet, IsoTreeKind::Primary}) {
    (void)walk_iso_tree(ctx, session, kind, 0, false);
  }
  (void)read_iso_descriptor_set(ctx, 0, false);
  return 0;
}
