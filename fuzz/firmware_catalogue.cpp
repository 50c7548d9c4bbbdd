// Fuzzes the strict readers and row checks of the firmware catalogues with the input as a
// document, and the advice rules over values taken from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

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
  // The advice rules over counters and flags taken from the input's first bytes.
  vl::diagnostics::AdviceRequest request;
  auto byte = [&](size_t i) -> uint8_t { return i < size ? data[i] : 0; };
  request.media = static_cast<vl::diagnostics::MediaKind>(byte(0) % 4);
  if (byte(1) & 1) request.overall = static_cast<vl::diagnostics::HealthStatus>(byte(1) / 2 % 4);
  request.recovery_pending = byte(2) & 1;
  if (byte(2) & 2) request.trim_supported = (byte(2) & 4) != 0;
  if (byte(2) & 8) request.removable = (byte(2) & 16) != 0;
  if (byte(3)) request.reallocated_sectors = byte(3);
  if (byte(4)) request.pending_sectors = byte(4);
  if (byte(5)) request.uncorrectable_errors = byte(5);
  if (byte(6)) request.ssd_percent_used = byte(6);
  if (byte(7) & 1)
    request.surface = vl::diagnostics::SurfaceSummary{(byte(7) & 2) != 0, byte(8), byte(9), byte(10), byte(11)};
  if (byte(12) & 1)
    request.capacity =
        vl::diagnostics::CapacitySummary{byte(13), static_cast<vl::diagnostics::CapacityVerdict>(byte(12) / 2 % 4)};
  (void)vl::diagnostics::build_drive_advice(request);
  return 0;
}
