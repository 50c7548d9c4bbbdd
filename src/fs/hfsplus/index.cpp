/*
 * Judges catalog records recovered from outside the live tree and keeps the believable ones in the
 * stale maps of the scan state. scan_catalog_slack steps through raw bytes looking for record
 * shapes and passes what parses to admit_stale_record, whose answer decides how far the scan moves
 * on. The two lookups at the end read the live and stale maps together, so they give settled
 * answers once the collecting passes are over.
 */
#include "fs/hfsplus/hfsplus.h"

namespace vl::fs::hfsplus {

namespace {

constexpr uint32_t kAttrIdsReused = 0x1000;
constexpr size_t kFolderRecordBytes = 88;
constexpr size_t kFileRecordBytes = 248;

// Without the reuse bit, next_catalog_id is an upper bound: with 5000 there, id 4999 passes and
// 5000 fails. A value below 17 is taken as no bound.
bool id_plausible(const HfsScanState& st, uint32_t id) {
  if (id <= 15) return false;
  const HfsVolumeHeader& h = st.header();
  return (h.attributes & kAttrIdsReused) != 0 || h.next_catalog_id < 17 || id < h.next_catalog_id;
}

bool parent_plausible(const HfsScanState& st, uint32_t id) { return id == kRootFolderId || id_plausible(st, id); }

}  // namespace

// True means the record was believable, not that it was stored: one that loses to an entry already
// held is still counted and reported as admitted, so the scan can step over it.
bool admit_stale_record(HfsScanState& st, HfsCatalogKey key, HfsCatalogRecord record, HfsRecordOrigin origin) {
  if (st.stale_records >= kMaxStaleRecords) {
    push_hfs_warning(st, "max_stale_records_reached");
    return false;
  }
  if (auto* folder = std::get_if<HfsFolderRecord>(&record)) {
    if (!id_plausible(st, folder->folder_id) || !parent_plausible(st, key.parent_id) ||
        !catalog_name_plausible(key.name))
      return false;
    ++st.stale_records;
    auto it = st.catalog.stale_folders.find(folder->folder_id);
    if (it != st.catalog.stale_folders.end() && it->second.content_mod_date >= folder->content_mod_date) return true;
    st.catalog.stale_folders[folder->folder_id] =
        HfsFolderEntry{std::move(key.name), key.parent_id, folder->content_mod_date};
    return true;
  }
  if (auto* file = std::get_if<HfsFileRecord>(&record)) {
    const HfsVolumeHeader& h = st.header();
    if (!id_plausible(st, file->file_id) || !parent_plausible(st, key.parent_id) || file->file_id == key.parent_id ||
        !catalog_name_plausible(key.name) || !fork_fits_volume(h.block_size, h.total_blocks, file->data_fork) ||
        !fork_fits_volume(h.block_size, h.total_blocks, file->resource_fork))
      return false;
    ++st.stale_records;
    auto it = st.catalog.stale_files.find(file->file_id);
    if (it != st.catalog.stale_files.end()) {
      const HfsFileEntry& old = it->second;
      // On equal dates the origin with the greater enumerator wins, so the declaration order of
      // HfsRecordOrigin decides which copy stays.
      const bool newer = file->content_mod_date > old.record.content_mod_date ||
                         (file->content_mod_date == old.record.content_mod_date && origin > old.origin);
      if (!newer) return true;
    }
    // The id is copied first because the right side of the assignment runs before the subscript
    // and moves *file away.
    const uint32_t id = file->file_id;
    st.catalog.stale_files[id] = HfsFileEntry{std::move(key.name), key.parent_id, std::move(*file), origin};
    return true;
  }
  auto& thread = std::get<HfsThreadRecord>(record);
  // A folder thread has an empty name in its key, and the key's parent_id is then the folder's own
  // id.
  if (!thread.is_folder || !key.name.empty()) return false;
  if (!id_plausible(st, key.parent_id) || !parent_plausible(st, thread.parent_id) ||
      !catalog_name_plausible(thread.name))
    return false;
  ++st.stale_records;
  // Date 0 lets a dated folder record replace this entry later, and try_emplace keeps it from
  // displacing one already there.
  st.catalog.stale_folders.try_emplace(key.parent_id, HfsFolderEntry{std::move(thread.name), thread.parent_id, 0});
  return true;
}

void scan_catalog_slack(HfsScanState& st, std::span<const uint8_t> bytes, HfsRecordOrigin origin) {
  size_t i = 0;
  while (i + 8 <= bytes.size()) {
    const size_t n = be16(bytes, i + 6);
    // The key length must be the name's 2 * n bytes plus 6 for parent id and name length: 5
    // characters need 16.
    if (n < 1 || n > 255 || be16(bytes, i) != 2 * n + 6) {
      i += 2;
      continue;
    }
    auto key = parse_catalog_key(bytes.subspan(i));
    if (!key) {
      i += 2;
      continue;
    }
    const size_t data_at = std::min(i + key->data_offset, bytes.size());
    auto record = parse_catalog_record(bytes.subspan(data_at));
    if (!record) {
      i += 2;
      continue;
    }
    const size_t data_offset = key->data_offset;
    const bool folder = std::holds_alternative<HfsFolderRecord>(*record);
    const bool file = std::holds_alternative<HfsFileRecord>(*record);
    const bool admitted = admit_stale_record(st, std::move(*key), std::move(*record), origin);
    if (admitted && folder) {
      i += data_offset + kFolderRecordBytes;
    } else if (admitted && file) {
      i += data_offset + kFileRecordBytes;
    } else {
      // A thread or a refused match moves on by 2 bytes, since a real record may start inside it.
      i += 2;
    }
  }
}

std::optional<uint32_t> find_private_folder(const HfsScanState& st, std::u16string_view name) {
  for (const auto* folders : {&st.catalog.live_folders, &st.catalog.stale_folders}) {
    // Lowest id first, so that the choice does not depend on hash order.
    std::optional<uint32_t> best;
    for (const auto& [id, f] : *folders)
      if (f.parent_id == kRootFolderId && f.name == name && (!best || id < *best)) best = id;
    if (best) return best;
  }
  return std::nullopt;
}

// An id that is now live as a folder is left out too, not just one that is live as a file.
std::vector<uint32_t> stale_only_files(const HfsScanState& st) {
  std::vector<uint32_t> out;
  for (const auto& [id, entry] : st.catalog.stale_files)
    if (!st.catalog.live_files.contains(id) && !st.catalog.live_folders.contains(id)) out.push_back(id);
  return out;
}

}  // namespace vl::fs::hfsplus
