// Read-only health queries of one physical disk: its descriptor (from sysfs), and the log
// pages and SMART data the drive keeps, asked through ATA PASS-THROUGH (SG_IO) or the NVMe
// admin command ioctl. Only identify, log-read and SMART-read commands are ever sent.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/error.h"

namespace vl::platform {

// The disk's descriptor as the system knows it.
struct DiskDescriptor {
  std::optional<std::string> vendor;
  std::optional<std::string> product;
  std::optional<std::string> revision;
  std::optional<std::string> serial;  // the caller masks it before keeping it
  // The storage bus-type number: 17 NVMe, 11 SATA, 7 USB, 12 SD, 13 MMC, 1 SCSI, 0 unknown.
  uint32_t bus_type = 0;
  bool removable = false;
};

inline constexpr uint32_t kBusScsi = 1;
inline constexpr uint32_t kBusUsb = 7;
inline constexpr uint32_t kBusSata = 11;
inline constexpr uint32_t kBusSd = 12;
inline constexpr uint32_t kBusMmc = 13;
inline constexpr uint32_t kBusFileBackedVirtual = 15;
inline constexpr uint32_t kBusNvme = 17;

// A failed query (SourceReadError, TargetAccessDenied when the system refused access) and its
// text: the system's message, " (os error ", the code, ")" for system errors; a short
// description for an answer that is not what was asked.
using QueryResult = Result<std::vector<uint8_t>>;

class HealthDevice {
 public:
  virtual ~HealthDevice() = default;
  [[nodiscard]] virtual Result<DiskDescriptor> descriptor() const = 0;
  // Rotational (seek penalty) and discard (TRIM) support; absent when unknown.
  virtual std::optional<bool> incurs_seek_penalty() const = 0;
  virtual std::optional<bool> trim_enabled() const = 0;
  // 512 bytes of NVMe log page log_id (controller-wide namespace).
  [[nodiscard]] virtual QueryResult nvme_log_page(uint8_t log_id) const = 0;
  // 512 bytes of page `page` of ATA log `log_address` (READ LOG EXT).
  [[nodiscard]] virtual QueryResult ata_log_page(uint8_t log_address, uint8_t page) const = 0;
  // 512 bytes of SMART READ DATA, or of SMART READ THRESHOLDS.
  [[nodiscard]] virtual QueryResult smart_page(bool thresholds) const = 0;
};

// The identity strings of an ATA IDENTIFY DEVICE page, in full (sysfs keeps only 16 characters
// of the model and the last 4 of the firmware revision): the serial number (words 10-19, 20
// characters), the firmware revision (words 23-26, 8) and the model (words 27-46, 40), each
// stored with the two bytes of every word swapped, trimmed of spaces; absent when blank.
struct AtaIdentity {
  std::optional<std::string> serial;
  std::optional<std::string> firmware;
  std::optional<std::string> model;
};
// Nothing when the page is shorter than 512 bytes, or when its integrity word carries the
// signature A5h and its checksum does not add up.
std::optional<AtaIdentity> parse_ata_identify(std::span<const uint8_t> page);

// Opens a whole disk ("/dev/sda", "/dev/nvme0n1") read-only for these queries.
[[nodiscard]] Result<std::unique_ptr<HealthDevice>> open_health_device(const std::string& dev_path);

// System errors in the health notes read as os_error_text (domain/error.h) writes them.

}  // namespace vl::platform
