#include "platform/health_device.h"

#include <fcntl.h>
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/unique_fd.h"

namespace vl::platform {

namespace {

// A failed system call, its kind as the I/O error maps it and the text the health notes show.
std::unexpected<DomainError> query_failure(int code) { return fail(error_from_errno(code).kind, os_error_text(code)); }

constexpr size_t kPage = 512;
constexpr unsigned kTimeoutMs = 10000;

std::optional<std::string> sys_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string s;
  std::getline(in, s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  s.erase(0, b);
  if (s.empty()) return std::nullopt;
  return s;
}

class LinuxHealthDevice final : public HealthDevice {
 public:
  LinuxHealthDevice(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  [[nodiscard]] bool is_loop() const { return name_.starts_with("loop"); }

  [[nodiscard]] Result<DiskDescriptor> descriptor() const override {
    namespace fs = std::filesystem;
    const fs::path block = fs::path("/sys/class/block") / name_;
    std::error_code ec;
    if (!fs::exists(block, ec)) return query_failure(ENOENT);
    DiskDescriptor d;
    const fs::path dev = block / "device";
    const std::string real = fs::canonical(block, ec).string();
    d.removable = sys_text(block / "removable") == "1";
    if (name_.starts_with("nvme")) {
      d.bus_type = kBusNvme;
      d.product = sys_text(dev / "model");
      d.serial = sys_text(dev / "serial");
      d.revision = sys_text(dev / "firmware_rev");
    } else if (is_loop()) {
      // A loop device is a file served as a disk: no drive of its own stands behind it.
      d.bus_type = kBusFileBackedVirtual;
    } else if (name_.starts_with("mmcblk")) {
      d.bus_type = sys_text(dev / "type") == "MMC" ? kBusMmc : kBusSd;
      d.product = sys_text(dev / "name");
      d.serial = sys_text(dev / "serial");
      d.revision = sys_text(dev / "fwrev");
    } else {
      if (real.find("/usb") != std::string::npos)
        d.bus_type = kBusUsb;
      else if (real.find("/ata") != std::string::npos)
        d.bus_type = kBusSata;
      else if (fs::exists(dev / "scsi_device", ec))
        d.bus_type = kBusScsi;
      d.vendor = sys_text(dev / "vendor");
      d.product = sys_text(dev / "model");
      d.revision = sys_text(dev / "rev");
      d.serial = sys_text(dev / "serial");
      // An ATA drive (directly or behind a bridge that passes ATA commands through) tells its
      // full model, serial number and firmware revision itself; sysfs cuts the first two.
      if (auto page = identify_device()) {
        if (auto id = parse_ata_identify(*page)) {
          if (id->model) d.product = id->model;
          if (id->serial) d.serial = id->serial;
          if (id->firmware) d.revision = id->firmware;
          if (id->model && d.vendor == "ATA") d.vendor.reset();  // the SCSI layer's placeholder, no maker's name
        }
      }
    }
    return d;
  }

  std::optional<bool> incurs_seek_penalty() const override {
    // The kernel marks a loop device rotational unless its file's device is known not to be:
    // that says nothing of the medium, which is a file.
    if (is_loop()) return std::nullopt;
    auto t = sys_text(std::filesystem::path("/sys/class/block") / name_ / "queue" / "rotational");
    if (!t) return std::nullopt;
    return *t == "1";
  }

  std::optional<bool> trim_enabled() const override {
    auto t = sys_text(std::filesystem::path("/sys/class/block") / name_ / "queue" / "discard_max_bytes");
    if (!t) return std::nullopt;
    return *t != "0";
  }

  [[nodiscard]] QueryResult nvme_log_page(uint8_t log_id) const override {
    std::vector<uint8_t> data(kPage);
    nvme_admin_cmd cmd{};
    cmd.opcode = 0x02;  // Get Log Page
    cmd.nsid = 0xFFFFFFFF;
    cmd.addr = reinterpret_cast<uintptr_t>(data.data());
    cmd.data_len = kPage;
    cmd.cdw10 = log_id | ((kPage / 4 - 1) << 16);
    cmd.timeout_ms = kTimeoutMs;
    const int rc = ::ioctl(fd_.get(), NVME_IOCTL_ADMIN_CMD, &cmd);
    if (rc < 0) return query_failure(errno);
    if (rc > 0) return fail(ErrorKind::SourceReadError, "nvme status 0x" + hex(static_cast<unsigned>(rc)));
    return data;
  }

  [[nodiscard]] QueryResult ata_log_page(uint8_t log_address, uint8_t page) const override {
    // ATA PASS-THROUGH (16), PIO data-in, 48-bit: READ LOG EXT, one page.
    uint8_t cdb[16] = {0x85, 0x09, 0x0E, 0, 0, 0, 1, 0, log_address, 0, page, 0, 0, 0, 0x2F, 0};
    return pass_through(cdb);
  }

  // ATA PASS-THROUGH (16), PIO data-in, 28-bit: IDENTIFY DEVICE.
  [[nodiscard]] QueryResult identify_device() const {
    uint8_t cdb[16] = {0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
    return pass_through(cdb);
  }

  [[nodiscard]] QueryResult smart_page(bool thresholds) const override {
    // ATA PASS-THROUGH (16), PIO data-in, 28-bit: SMART READ DATA or READ THRESHOLDS.
    uint8_t cdb[16] = {0x85, 0x08, 0x0E, 0, static_cast<uint8_t>(thresholds ? 0xD1 : 0xD0), 0, 1, 0, 1, 0, 0x4F, 0,
                       0xC2, 0, 0xB0, 0};
    return pass_through(cdb);
  }

 private:
  static std::string hex(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
  }

  [[nodiscard]] QueryResult pass_through(uint8_t (&cdb)[16]) const {
    std::vector<uint8_t> data(kPage);
    uint8_t sense[32] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = sizeof cdb;
    io.mx_sb_len = sizeof sense;
    io.dxfer_len = kPage;
    io.dxferp = data.data();
    io.cmdp = cdb;
    io.sbp = sense;
    io.timeout = kTimeoutMs;
    if (::ioctl(fd_.get(), SG_IO, &io) < 0) return query_failure(errno);
    if (io.host_status != 0 || (io.driver_status & 0x0F) != 0)
      return fail(ErrorKind::SourceReadError,
                  "pass-through failed (host 0x" + hex(io.host_status) + ", driver 0x" + hex(io.driver_status) + ")");
    if (io.status != 0) {
      // A sense block: with ATA status information (descriptor 09h) the ERR bit tells failure.
      const uint8_t key = (sense[0] & 0x7F) >= 0x72 ? (sense[1] & 0x0F) : (sense[2] & 0x0F);
      const bool ata_info = (sense[0] & 0x7F) >= 0x72 && sense[8] == 0x09;
      const bool ata_error = ata_info && (sense[21] & 0x01) != 0;
      if (!(key == 0x01 || (key == 0 && ata_info)) || ata_error)
        return fail(ErrorKind::SourceReadError, "ATA command aborted (sense key 0x" + hex(key) + ")");
    }
    if (io.resid > 0 && static_cast<size_t>(io.resid) >= kPage) return fail(ErrorKind::SourceReadError, "no data returned");
    return data;
  }

  UniqueFd fd_;
  std::string name_;
};

}  // namespace

Result<std::unique_ptr<HealthDevice>> open_health_device(const std::string& dev_path) {
  UniqueFd fd(::open(dev_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return query_failure(errno);
  std::string name = std::filesystem::path(dev_path).filename().string();
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(dev_path, ec);
  if (!ec) name = resolved.filename().string();
  return std::make_unique<LinuxHealthDevice>(std::move(fd), std::move(name));
}

}  // namespace vl::platform
