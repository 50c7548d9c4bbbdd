// Fuzzes the strict readers and row checks of the firmware catalogues, and the advice
// request reader, with the input as a document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/advice.h"
#include "diagnostics/firmware_advisor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tools = vl::diagnostics::parse_tools_file(text);
  auto advisories = vl::diagnostics::parse_advisory_file(text);
  vl::diagnostics::FirmwareDeviceInfo device;
  device.model = std::string(text.substr(0, 64));
  device.current_revision = std::string(text.substr(std::min<size_t>(size, 64), 16));
  (void)vl::diagnostics::advise_firmware(device, advisories, tools);
  (void)vl::diagnostics::parse_model_pattern(text);
  (void)vl::diagnostics::mask_serial(text);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded())
    if (auto request = vl::diagnostics::parse_advice_request(value)) (void)vl::diagnostics::build_drive_advice(*request);
  return 0;
}
