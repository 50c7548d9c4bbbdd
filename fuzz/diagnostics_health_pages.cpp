// Fuzzes the drive health pages a device returns: the input is cut into 512-byte pages fed as
// the SMART data and thresholds, the device-statistics log and the NVMe health and firmware
// slot logs of a scripted device, then read, evaluated and reported.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "diagnostics/firmware_query.h"
#include "diagnostics/health_eval.h"
#include "platform/fake/fake_health_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Page = std::vector<uint8_t>;
  auto page = [&](size_t i) {
    const size_t at = std::min(size, i * 512);
    return Page(data + at, data + std::min(size, at + 512));
  };
  for (bool nvme : {false, true}) {
    vl::platform::fake::FakeHealthDevice dev;
    dev.descriptor_answer =
        vl::platform::DiskDescriptor{"ATA", "MODEL", "REV", "SERIAL0001", nvme ? vl::platform::kBusNvme : vl::platform::kBusSata, false};
    dev.smart_data = page(0);
    dev.smart_thresholds = page(1);
    dev.nvme_logs[2] = page(2);
    dev.nvme_logs[3] = page(3);
    dev.ata_logs[{4, 0}] = page(4);
    for (uint8_t p = 1; p <= 7; ++p) dev.ata_logs[{4, p}] = page(4u + p);
    const auto device_data = vl::diagnostics::read_device_health(dev, true);
    vl::diagnostics::PhysicalDiskInfo disk;
    vl::diagnostics::merge_device_data(disk, device_data);
    const auto report = vl::diagnostics::build_detailed_health(disk, disk.readings, disk.readings, 1, true);
    vl::json::Writer w;
    vl::diagnostics::write_detailed_health_report(w, report);
    (void)vl::diagnostics::read_firmware_device("x", dev);
  }
  return 0;
}
