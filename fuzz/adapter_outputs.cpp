// The texts the adapters read from outside programs: PhotoRec's report.xml, its version
// answer and ffprobe's JSON output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/adapters/ffprobe.h"
#include "engine/adapters/photorec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto entries = vl::engine::adapters::parse_photorec_report(text);
  for (const auto& e : entries) (void)vl::engine::adapters::photorec_sector_from_name(e.filename);
  (void)vl::engine::adapters::parse_photorec_version(text);
  (void)vl::engine::adapters::ffprobe_report(0, text, "");
  return 0;
}
