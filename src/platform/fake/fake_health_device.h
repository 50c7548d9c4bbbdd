// A HealthDevice that tests script: a descriptor, the rotational and discard flags, and the
// answer to every log page and SMART query (bytes or an error text). Queries asked for are
// recorded, so a test can check that only read commands were sent.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/health_device.h"

namespace vl::platform::fake {

class FakeHealthDevice final : public HealthDevice {
 public:
  Result<DiskDescriptor> descriptor_answer = DiskDescriptor{};
  std::optional<bool> seek_penalty;
  std::optional<bool> trim;
  std::map<uint8_t, QueryResult> nvme_logs;                         // by log id
  std::map<std::pair<uint8_t, uint8_t>, QueryResult> ata_logs;      // by (log address, page)
  std::optional<QueryResult> smart_data, smart_thresholds;
  mutable std::vector<std::string> asked;

  [[nodiscard]] Result<DiskDescriptor> descriptor() const override { return descriptor_answer; }
  std::optional<bool> incurs_seek_penalty() const override { return seek_penalty; }
  std::optional<bool> trim_enabled() const override { return trim; }
  [[nodiscard]] QueryResult nvme_log_page(uint8_t log_id) const override {
    asked.push_back("nvme log " + std::to_string(log_id));
    auto it = nvme_logs.find(log_id);
    return it != nvme_logs.end() ? it->second : fail(DomainError(ErrorKind::SourceReadError, os_error_text(25)));
  }
  [[nodiscard]] QueryResult ata_log_page(uint8_t log_address, uint8_t page) const override {
    asked.push_back("ata log " + std::to_string(log_address) + "/" + std::to_string(page));
    auto it = ata_logs.find({log_address, page});
    return it != ata_logs.end() ? it->second : fail(DomainError(ErrorKind::SourceReadError, os_error_text(25)));
  }
  [[nodiscard]] QueryResult smart_page(bool thresholds) const override {
    asked.push_back(thresholds ? "smart thresholds" : "smart data");
    const auto& a = thresholds ? smart_thresholds : smart_data;
    return a ? *a : fail(DomainError(ErrorKind::SourceReadError, os_error_text(25)));
  }
};

}  // namespace vl::platform::fake
