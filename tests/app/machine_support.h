// A scripted machine for the application-core tests: disk sda (sda1 holds a home folder and,
// where a test puts it there, the data directory), disk sdb with sdb1 on /mnt/usb, and disk
// sdc with sdc1 on /mnt/other.
#pragma once

#include <string>
#include <vector>

#include "platform/fake/fake_storage.h"

namespace vl::app::test {

inline platform::fake::FakeStorageHost scripted_machine(const std::vector<std::string>& folders_on_sda1 = {}) {
  using platform::BlockRole;
  using platform::DeviceNumber;
  platform::fake::FakeStorageHost h;
  h.add_block_device("/dev/sda", {8, 0}, {"sda", BlockRole::WholeDisk, {}, {}, {}});
  h.add_block_device("/dev/sda1", {8, 1}, {"sda1", BlockRole::Partition, DeviceNumber{8, 0}, {}, {}});
  h.add_block_device("/dev/sdb", {8, 16}, {"sdb", BlockRole::WholeDisk, {}, {}, {}});
  h.add_block_device("/dev/sdb1", {8, 17}, {"sdb1", BlockRole::Partition, DeviceNumber{8, 16}, {}, {}});
  h.add_block_device("/dev/sdc", {8, 32}, {"sdc", BlockRole::WholeDisk, {}, {}, {}});
  h.add_block_device("/dev/sdc1", {8, 33}, {"sdc1", BlockRole::Partition, DeviceNumber{8, 32}, {}, {}});
  h.add_mount({8, 1}, "/", "/dev/sda1");
  h.add_mount({8, 17}, "/mnt/usb", "/dev/sdb1");
  h.add_mount({8, 33}, "/mnt/other", "/dev/sdc1");
  h.add_folder("/home/u/out", {8, 1});
  h.add_folder("/mnt/usb", {8, 17});
  h.add_folder("/mnt/usb/out", {8, 17});
  h.add_folder("/mnt/other/out", {8, 33});
  h.add_folder("/mnt/other/full", {8, 33});
  h.add_folder("/usr/share", {8, 1});
  h.add_file("/home/u/disk.img", {8, 1});
  for (const auto& folder : folders_on_sda1) h.add_folder(folder, {8, 1});
  for (auto p : {"/home/u/out", "/mnt/usb/out", "/mnt/other/out"}) h.set_free_bytes(p, 1'000'000);
  h.set_free_bytes("/mnt/other/full", 0);
  return h;
}

}  // namespace vl::app::test
