// Fuzzes the settings reader: whatever it accepts must write and read back as the same
// normalised record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vl::app::parse_settings_text(text);
  if (!parsed) return 0;
  vl::app::normalize_settings(*parsed);
  auto again = vl::app::parse_settings_text(vl::app::settings_file_text(*parsed));
  if (!again || *again != *parsed) std::abort();
  return 0;
}
