// Health evaluation: turns a disk's readings into a fixed list of indicators (status, display
// value, explanation and action keys), an overall verdict with its reason and next step, and
// recommendations. Missing data is never taken for good health: an indicator without data is
// Unknown, and the verdict is Ok only when at least two independent indicators say so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/health.h"
#include "domain/error.h"
#include "domain/json/writer.h"

namespace vl::diagnostics {

enum class HealthStatus : uint8_t { Ok = 0, Caution = 1, Danger = 2, Unknown = 3 };
// "Ok", "Caution", "Danger", "Unknown"
std::string_view health_status_name(HealthStatus status);
std::optional<HealthStatus> parse_health_status(std::string_view name);

enum class BusClass : uint8_t { Nvme, Ata, Other };
BusClass bus_class_of(const std::optional<std::string>& bus_type);

struct IndicatorEntry {
  std::string key;
  std::optional<std::string> value;
  std::optional<uint64_t> raw;
  bool supported = true;
  bool applicable = true;
  HealthStatus status = HealthStatus::Unknown;
  std::string reason_key;
  std::string action_key;
  bool informational = false;
  bool optional = false;
};

IndicatorEntry make_indicator(std::string key, std::optional<std::string> value, std::optional<uint64_t> raw,
                              HealthStatus status, std::string reason_key, std::string action_key);
IndicatorEntry counter_indicator(std::string_view key, std::optional<uint64_t> count, std::optional<uint64_t> previous,
                                 uint64_t caution, uint64_t danger, bool rising_is_danger, std::string_view action);
std::vector<IndicatorEntry> evaluate_health_indicators(const DiskReadings& readings, const std::optional<DiskReadings>& previous,
                                                       BusClass bus, std::optional<bool> advanced);

struct DeviceHealthReport {
  PhysicalDiskInfo device;  // only the identity part is written
  HealthStatus overall = HealthStatus::Unknown;
  std::vector<IndicatorEntry> indicators;
  std::vector<std::string> recommendations;
  uint64_t checked_at = 0;
};

struct DetailedHealthReport {
  DeviceHealthReport report;
  std::string overall_reason_key;
  std::string overall_action_key;
  std::vector<SmartAttribute> attributes;
  std::vector<std::string> sources;
};

DetailedHealthReport build_detailed_health(const PhysicalDiskInfo& disk, const DiskReadings& readings,
                                           const std::optional<DiskReadings>& previous, uint64_t checked_at,
                                           std::optional<bool> advanced);
DeviceHealthReport build_device_health(const PhysicalDiskInfo& disk, const DiskReadings& readings, uint64_t checked_at);

// The whole disks of this machine with what their devices report (advanced: the ATA SMART
// attributes too), in name order.
std::vector<PhysicalDiskInfo> collect_physical_disks(bool advanced);

// The back ends of disk_health and disk_health_detailed.
[[nodiscard]] Result<std::vector<DeviceHealthReport>> collect_disk_health();
[[nodiscard]] Result<std::vector<DetailedHealthReport>> collect_disk_health_detailed(bool advanced);

void write_device_health_report(json::Writer& w, const DeviceHealthReport& report);
void write_detailed_health_report(json::Writer& w, const DetailedHealthReport& report);

}  // namespace vl::diagnostics
