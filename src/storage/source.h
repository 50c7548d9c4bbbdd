// Opening every kind of source read-only as one cached BlockSource, and the small path helpers
// that reason about a source path without opening it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/block_source.h"
#include "platform/executor.h"
#include "platform/storage_host.h"

namespace vl::storage {

enum class SourcePathKind : uint8_t { FileOrFolder, Volume, PhysicalDrive, OpticalDrive };
enum class ImageKind : uint8_t { Raw, Vhd, Vhdx, E01, Vmdk, Qcow2 };

// "VHD", "VHDX", "E01", "QCOW2"; empty for Raw and Vmdk, which no message names.
std::string_view image_kind_display_name(ImageKind kind);

// The start of the message of a source path that names nothing, so that a mistyped path is
// not taken for a failing disk.
inline constexpr std::string_view kSourceNotFound = "source_not_found";

inline constexpr uint64_t kDiskBlockLimit = 1'048'576;
inline constexpr uint64_t kOpticalBlockLimit = 65'536;
inline constexpr uint64_t kImageBlockSize = 262'144;
inline constexpr uint64_t kVhdxBlockLimit = 262'144;
inline constexpr size_t kDetectSmallFileLimit = 65'536;

// The largest multiple of max(sector, 512) not above limit (the sector itself when larger).
uint64_t cache_block_size(uint32_t sector_size, uint64_t limit);

// What the path text alone names: the Windows device forms ("C:", "\\.\PhysicalDrive0",
// "\\.\CdRom0", "\\?\Volume{...}", shadow copies under "\\?\GLOBALROOT\"). Any other text
// is FileOrFolder. Pure; never touches the disk.
SourcePathKind classify_source_path_text(const std::string& path);

// The text classification, and for a path that the text calls FileOrFolder, what the system
// says it is: a Linux block device is a PhysicalDrive when it is a whole disk (sd, nvme,
// mmcblk, loop, md), a Volume when it is a partition or a mapper device, and an
// OpticalDrive when it is a CD/DVD drive. Only stat and sysfs are asked; nothing is opened.
SourcePathKind classify_source_path(const platform::StorageHost& host, const std::string& path);
SourcePathKind classify_source_path(const std::string& path);

bool is_shadow_copy_path(const std::string& path);

// The drive letter Windows gave an optical drive named "\\.\CdRomN". Linux has no drive
// letters: always absent here (a drive is named by its mount point instead).
std::optional<char> optical_drive_letter(const std::string& path);

// The container of an image file: signature first, extension second. Reads at most 64 KiB.
[[nodiscard]] Result<ImageKind> detect_image_kind(const std::string& path);

// The reader of kind over path, behind the block cache. Readers of compressed containers
// decode ahead, and the E01 reader checks its digests, on tasks of `executor`.
[[nodiscard]]
Result<std::unique_ptr<BlockSource>> open_image(const std::string& path, ImageKind kind, platform::Executor& executor);

// Any source path, read-only, behind the block cache: a block device directly, an image file
// through the reader of its container (see open_image for `executor`).
[[nodiscard]]
Result<std::unique_ptr<BlockSource>> open_source(const platform::StorageHost& host, const std::string& path,
                                                 platform::Executor& executor);
// The same on this machine's storage and the process's executor, for tools and tests.
[[nodiscard]] Result<std::unique_ptr<BlockSource>> open_source(const std::string& path);

// A read-only device: whole-sector reads at sector-aligned offsets, straight into the
// caller's buffer.
class DeviceSource final : public BlockSource {
 public:
  DeviceSource(std::string description, std::unique_ptr<platform::DeviceHandle> handle, uint64_t len,
               uint32_t sector_size, bool optical)
      : description_(std::move(description)),
        handle_(std::move(handle)),
        len_(len),
        sector_size_(sector_size),
        optical_(optical) {}

  std::string description() const override { return description_; }
  uint64_t len() const override { return len_; }
  uint32_t sector_size() const override { return sector_size_; }
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
  void read_batch(std::span<BatchRead> reads) const override;
  bool optical() const { return optical_; }

 private:
  std::string description_;
  std::unique_ptr<platform::DeviceHandle> handle_;
  uint64_t len_;
  uint32_t sector_size_;
  bool optical_;
};

// How many of `samples` evenly spaced sector reads fail.
uint32_t count_unreadable_samples(const BlockSource& source, uint32_t samples);

}  // namespace vl::storage
