// Reading device health: what a physical disk reports about itself (NVMe SMART / health log,
// ATA device statistics, and with the advanced setting the ATA SMART attributes and
// thresholds), parsed from the drive's own page layouts into one set of readings per disk.
// Nothing here fails as a whole: each failed step leaves a note and the reading goes on.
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

struct SmartAttribute {
  uint8_t id = 0;
  std::string name_key;
  uint16_t flags = 0;
  bool prefail = false;
  uint8_t current = 0;
  uint8_t worst = 0;
  uint64_t raw = 0;
  std::optional<uint8_t> threshold;
  bool failing_now = false;
  bool failed_in_past = false;
  friend bool operator==(const SmartAttribute&, const SmartAttribute&) = default;
};

struct DiskReadings {
  std::optional<uint64_t> temperature_c, temperature_max_c, power_on_hours, wear_percent, read_errors_uncorrected,
      read_errors_total, write_errors_uncorrected, reallocated_sectors, pending_sectors, media_errors, unsafe_shutdowns,
      available_spare, critical_warning, available_spare_threshold, power_cycles, reported_uncorrectable,
      command_timeouts, reallocation_events, offline_uncorrectable, crc_errors, error_log_entries, data_read_bytes,
      data_written_bytes;
  std::vector<SmartAttribute> attributes;
  std::vector<std::string> sources;
  std::optional<std::string> health_status;
  std::optional<bool> predict_failure;
  friend bool operator==(const DiskReadings&, const DiskReadings&) = default;
};

struct StorageDescriptorInfo {
  std::optional<std::string> vendor, product, revision, serial;
  uint32_t bus_type = 0;
  bool removable = false;
};

struct DeviceData {
  DiskReadings readings;
  std::vector<std::string> notes;
  std::optional<StorageDescriptorInfo> descriptor;
  std::optional<bool> incurs_seek_penalty;
  std::optional<bool> trim_enabled;
};

// One partition of a disk as the health report's device summary lists it.
struct DiskPartition {
  uint32_t index = 0;
  std::string scheme;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string type_id;
  std::optional<std::string> name;
  bool bootable = false;
};

// A physical disk of the machine: its identity and its health readings.
struct PhysicalDiskInfo {
  std::optional<uint64_t> size;
  std::string device_id;  // the kernel name: "sda", "nvme0n1"
  std::vector<DiskPartition> partitions;
  std::optional<std::string> model;
  std::optional<std::string> serial_masked;
  std::optional<std::string> bus_type;
  std::optional<std::string> media_type;
  std::optional<bool> removable;
  std::optional<bool> trim_supported;
  DiskReadings readings;
  std::vector<std::string> notes;
};

inline constexpr size_t kHealthPage = 512;
inline constexpr size_t kSmartEntries = 30;

// "ata.attr.reallocated_sectors", ... "ata.attr.vendor_specific"
std::string_view smart_attribute_name_key(uint8_t id);

struct RawSmartAttribute {
  uint8_t id;
  uint16_t flags;
  uint8_t current, worst;
  uint64_t raw;
};
struct SmartData {
  uint16_t revision = 0;
  std::vector<RawSmartAttribute> attributes;
  bool checksum_ok = false;
};
[[nodiscard]] Result<SmartData> parse_smart_attributes(std::span<const uint8_t> page);
// (id, threshold) pairs, first entry of an id wins.
[[nodiscard]] Result<std::vector<std::pair<uint8_t, uint8_t>>> parse_smart_thresholds(std::span<const uint8_t> page);
std::vector<SmartAttribute> name_smart_attributes(const std::vector<RawSmartAttribute>& attributes,
                                                  const std::optional<std::vector<std::pair<uint8_t, uint8_t>>>& thresholds);
DiskReadings smart_attributes_to_readings(const std::vector<SmartAttribute>& attributes);
[[nodiscard]] Result<DiskReadings> nvme_health_to_readings(std::span<const uint8_t> page);
[[nodiscard]] Result<std::vector<uint8_t>> parse_devstats_page_list(std::span<const uint8_t> page);
[[nodiscard]] Status apply_devstats_page(std::span<const uint8_t> page, DiskReadings& into);
void merge_readings(DiskReadings& target, const DiskReadings& source);

// Reads what the device tells of its health; advanced adds the ATA SMART attributes.
DeviceData read_device_health(const platform::HealthDevice& device, bool advanced);
// Opens the whole disk at dev_path read-only and reads it; a failed open is the only note.
DeviceData read_ata_smart(const std::string& dev_path, bool advanced);

// "****" and the last four characters (or "****" alone for fewer than five).
std::string mask_overview_serial(std::string_view serial);
// Fills what the disk record leaves open from the device data (model, masked serial, bus and
// media type, removable, TRIM) and merges the readings over it.
void merge_device_data(PhysicalDiskInfo& disk, const DeviceData& data);
// "NVMe", "SATA", "USB", ... by the storage bus-type number; none for 0.
std::optional<std::string> bus_type_name(uint32_t number);

void write_smart_attribute(json::Writer& w, const SmartAttribute& a);

}  // namespace vl::diagnostics
