// The backward search for NTFS backup boot sectors of the volumes no driver recognised,
// shared by every range of one source: each byte of the source is searched at most once,
// however many partition entries cover it, and the whole search has one budget.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "domain/block_source.h"
#include "domain/error.h"
#include "fs/ntfs/boot.h"

namespace vl::fs::ntfs {

// The whole source's budget for backward searches of backup boot sectors, however many
// ranges ask for one.
inline constexpr uint64_t kBackupSearchBudget = uint64_t{4} << 30;
// Sectors that carry the NTFS boot signature are remembered, at most this many.
inline constexpr size_t kMaxRememberedBootSectors = 4096;
// A volume's backup lies within this distance before its end.
inline constexpr uint64_t kBackupSpan = uint64_t{4} << 30;
inline constexpr uint64_t kBackupWindow = uint64_t{1} << 20;

struct FoundBackup {
  uint64_t position = 0;  // of the backup boot sector; the volume ends after it
  NtfsBootSector boot;
};

// The boot sector when the sector at position is the backup of a volume starting at offset,
// which then ends right after it; otherwise nothing.
std::optional<NtfsBootSector> backup_boot_sector_at(std::span<const uint8_t> sector, uint64_t offset,
                                                    uint64_t position);

class BackupBootSearch {
 public:
  using Progress = std::function<void(uint64_t done, uint64_t total)>;

  BackupBootSearch(const BlockSource& source, uint64_t budget, CancelFlag cancel, Progress progress);

  // The backup boot sector of a volume starting at offset: first at the end the range's
  // length gives, then near the end of the source.
  std::optional<FoundBackup> find(uint64_t offset, std::optional<uint64_t> length);

  uint64_t bytes_searched() const { return spent_; }

 private:
  std::optional<FoundBackup> find_before(uint64_t offset, uint64_t end);
  void search_window(uint64_t low, uint64_t top);
  std::optional<FoundBackup> accept_at(uint64_t offset, uint64_t position, std::span<const uint8_t> sector) const;

  const BlockSource& source_;
  uint64_t budget_;
  CancelFlag cancel_;
  Progress progress_;
  uint64_t spent_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> searched_;  // disjoint [low, top), unsorted
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> boot_sectors_;  // position, bytes
  std::vector<uint8_t> window_;  // the read buffer, kept from one window to the next
};

}  // namespace vl::fs::ntfs
