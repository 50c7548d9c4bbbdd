// Firmware query: for every physical disk, its identity and firmware state (model, masked
// serial, bus, revision in use, and for NVMe drives the firmware slots with the active and
// next-activated slot), from sysfs and the NVMe Firmware Slot Information log. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"
#include "domain/json/writer.h"
#include "platform/health_device.h"

namespace vl::diagnostics {

inline constexpr size_t kMaxFirmwareSlots = 16;
inline constexpr size_t kMaxFirmwareDevices = 256;
inline constexpr size_t kMaxFirmwareText = 256;

struct FirmwareSlot {
  uint32_t number = 0;
  std::optional<bool> read_only;
  std::optional<std::string> revision;
  friend bool operator==(const FirmwareSlot&, const FirmwareSlot&) = default;
};

struct FirmwareDeviceInfo {
  std::string device_id;
  std::string model;
  std::string serial_masked;
  std::string bus_type = "Unknown";
  std::string current_revision;
  std::optional<bool> supports_update;  // whether the system can update it: no such source here
  std::vector<FirmwareSlot> slots;
  std::optional<uint32_t> active_slot;
  std::optional<bool> pending_activate;
};

// Characters that are neither white space nor control (first 256): none gives "", 1-4 that
// many asterisks, more "****" and the last four.
std::string mask_serial(std::string_view serial);

// The NVMe Firmware Slot Information log page (log 03h): slots with a revision, the active
// slot, and whether another listed slot is to be activated at the next reset.
struct SlotLog {
  std::vector<FirmwareSlot> slots;
  std::optional<uint32_t> active_slot;
  std::optional<bool> pending_activate;
};
[[nodiscard]] Result<SlotLog> parse_firmware_slot_log(std::span<const uint8_t> page);

// One disk read through its health device (descriptor, and the slot log for NVMe drives).
FirmwareDeviceInfo read_firmware_device(const std::string& device_id, const platform::HealthDevice& device);

// Every whole physical disk of the machine, in name order.
[[nodiscard]] Result<std::vector<FirmwareDeviceInfo>> query_firmware_inventory();

void write_firmware_device(json::Writer& w, const FirmwareDeviceInfo& info);

}  // namespace vl::diagnostics
