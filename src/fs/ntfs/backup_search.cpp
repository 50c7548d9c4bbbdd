/*
 * Searches backwards from the end of a range for the backup boot sector of an NTFS volume whose
 * start is known. find tries the end given by the range's length, then that of the source;
 * find_before probes close to the end and then has search_window read the span before it. Windows
 * already read and boot sectors already seen are kept in the object, so later calls skip those
 * bytes and test the remembered sectors against their own offset.
 */
#include "fs/ntfs/backup_search.h"

#include <algorithm>

#include "domain/bytes.h"

namespace vl::fs::ntfs {

namespace {

constexpr uint64_t kSector = kBootSectorSize;

}  // namespace

BackupBootSearch::BackupBootSearch(const BlockSource& source, uint64_t budget, CancelFlag cancel, Progress progress)
    : source_(source), budget_(budget), cancel_(std::move(cancel)), progress_(std::move(progress)) {}

// The backup lies right after the volume's total_sectors: with offset 1,048,576 and 2047 sectors
// of 512 bytes it must be at 2,096,640. The first test also keeps position - offset from wrapping.
std::optional<NtfsBootSector> backup_boot_sector_at(std::span<const uint8_t> sector, uint64_t offset,
                                                    uint64_t position) {
  if (position <= offset) return std::nullopt;
  auto boot = parse_ntfs_boot_sector(sector);
  if (!boot) return std::nullopt;
  uint64_t bytes = 0;
  if (!mul_ok(boot->total_sectors, boot->bytes_per_sector, bytes)) return std::nullopt;
  if (bytes != position - offset) return std::nullopt;
  return *boot;
}

std::optional<FoundBackup> BackupBootSearch::accept_at(uint64_t offset, uint64_t position,
                                                       std::span<const uint8_t> sector) const {
  auto boot = backup_boot_sector_at(sector, offset, position);
  if (!boot) return std::nullopt;
  return FoundBackup{position, *boot};
}

void BackupBootSearch::search_window(uint64_t low, uint64_t top) {
  // Only the parts of [low, top) no earlier range searched, from the top down.
  std::vector<std::pair<uint64_t, uint64_t>> todo{{low, top}};
  for (const auto& [s_low, s_top] : searched_) {
    std::vector<std::pair<uint64_t, uint64_t>> next;
    for (const auto& [a, b] : todo) {
      if (s_top <= a || s_low >= b) {
        next.emplace_back(a, b);
        continue;
      }
      // Taking [40, 60) out of [0, 100) leaves [0, 40) and [60, 100).
      if (a < s_low) next.emplace_back(a, s_low);
      if (s_top < b) next.emplace_back(s_top, b);
    }
    todo = std::move(next);
  }
  // Highest first, so that a short budget is spent nearest the end.
  std::sort(todo.begin(), todo.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  for (const auto& [a_raw, b_raw] : todo) {
    // Windows start on absolute sector boundaries; volumes start on them too.
    const uint64_t a = sat_add(a_raw, kSector - 1) / kSector * kSector;
    const uint64_t b = b_raw / kSector * kSector;
    uint64_t t = b;
    while (t > a) {
      if (cancel_.is_cancelled() || spent_ >= budget_) break;
      const uint64_t ws = std::max(a, t >= kBackupWindow ? t - kBackupWindow : 0);
      window_.resize(static_cast<size_t>(t - ws));
      const std::span<uint8_t> window(window_);
      // Charged before the read, so unreadable windows use up the budget too. The last window may
      // go past it, as the test above looks at what was spent before.
      spent_ += t - ws;
      if (read_exact_at(source_, ws, window)) {
        for (size_t i = 0; i + kSector <= window.size(); i += kSector) {
          if (boot_sectors_.size() >= kMaxRememberedBootSectors) break;
          auto sector = std::span<const uint8_t>(window).subspan(i, kSector);
          if (has_ntfs_boot_signature(sector)) {
            boot_sectors_.emplace_back(ws + i, std::vector<uint8_t>(sector.begin(), sector.end()));
          }
        }
      }
      // Recorded even when the read failed, so a bad window is not tried again.
      searched_.emplace_back(ws, t);
      t = ws;
      if (progress_) progress_(spent_, budget_);
    }
  }
}

std::optional<FoundBackup> BackupBootSearch::find_before(uint64_t offset, uint64_t end) {
  end = std::min(end, source_.len());
  if (sat_add(offset, kSector) >= end) return std::nullopt;
  std::vector<uint8_t> sector(kSector);
  // The backup may start one boot sector or 4096 bytes before the end; these two probes are not
  // charged to the budget.
  for (uint64_t back : {kSector, uint64_t{4096}}) {
    if (end < back || end - back <= offset) continue;
    if (read_exact_at(source_, end - back, sector)) {
      if (auto f = accept_at(offset, end - back, sector)) return f;
    }
  }
  // Sector positions are counted from the volume's start, as the backup lies on them.
  const uint64_t low = std::max(offset + kSector, end >= kBackupSpan ? end - kBackupSpan : 0);
  const uint64_t top = offset + ((end - offset) / kSector) * kSector;
  if (low < top) search_window(low, top);
  std::optional<FoundBackup> best;
  for (const auto& [pos, bytes] : boot_sectors_) {
    // Sectors remembered from other calls may lie outside this range or off this volume's sector
    // grid.
    if (pos < low || pos + kSector > top || (pos - offset) % kSector != 0) continue;
    // The remembered sectors are not in order of position, so the match nearest the end is kept by
    // comparison.
    if (best && best->position > pos) continue;
    if (auto f = accept_at(offset, pos, bytes)) best = f;
  }
  return best;
}

// A length that reaches or passes the end of the source is ignored, since the second search covers
// that end anyway.
std::optional<FoundBackup> BackupBootSearch::find(uint64_t offset, std::optional<uint64_t> length) {
  const uint64_t len = source_.len();
  const uint64_t available = offset < len ? len - offset : 0;
  if (length && *length > 0 && *length < available) {
    if (auto f = find_before(offset, offset + *length)) return f;
    if (cancel_.is_cancelled()) return std::nullopt;
  }
  return find_before(offset, offset + available);
}

}  // namespace vl::fs::ntfs
