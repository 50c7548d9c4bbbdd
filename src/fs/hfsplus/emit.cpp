/*
 * Turns the collected catalog records into recovery candidates and passes them to the sink. The
 * main loop goes over live files first and stale-only files after them, filters out system
 * entries, resolves hard links to their inode files, builds a path and then assembles the
 * candidate. Each candidate starts with a confidence set by where its record came from, and later
 * checks on extents, the allocation bitmap and the source length add reasons or lower it. The scan
 * state carries the catalog, the bitmap page cache, the test budget and the stop flag through all
 * of this, so collection has to be finished first.
 */
#include <algorithm>

#include "domain/bytes.h"
#include "domain/kind_lookup.h"
#include "domain/live_extents.h"
#include "domain/text.h"
#include "fs/hfsplus/hfsplus.h"

namespace vl::fs::hfsplus {

namespace {

// One page holds the bits of 524,288 blocks, so neighbouring files mostly share a read.
constexpr uint64_t kBitmapPageBytes = 65'536;
// At 64 KiB a page, the cache stays within 8 MiB.
constexpr size_t kMaxBitmapPages = 128;
constexpr uint64_t kCancelTestEvery = 1'048'576;
constexpr size_t kMaxPathComponents = 128;
constexpr uint8_t kOwnerCompressed = 0x20;
// The explicit length is needed because the name begins with four NUL characters, where a plain
// literal conversion would stop at once. Four NULs and 17 visible characters make 21.
constexpr std::u16string_view kFileLinksFolder{u"\0\0\0\0HFS+ Private Data", 21};
// The trailing carriage return is part of the stored name and has to match.
constexpr std::u16string_view kDirLinksFolder = u".HFS+ Private Directory Data\r";

enum class BitmapResult : uint8_t { Unknown, AllFree, SomeAllocated };

// One bitmap byte through the page cache; none when it cannot be had.
std::optional<uint8_t> bitmap_byte(HfsScanState& st, uint64_t index) {
  // The caller must have checked that the allocation map exists, since it is dereferenced here
  // without a test.
  const HfsForkMap& map = *st.allocation;
  if (index >= map.covered || st.reader.unstable) return std::nullopt;
  const uint64_t page = index / kBitmapPageBytes;
  auto it = st.bitmap_pages.find(page);
  if (it == st.bitmap_pages.end()) {
    // The whole cache is dropped when full, which needs no usage tracking and keeps the code
    // simple at the price of some repeated reads.
    if (st.bitmap_pages.size() >= kMaxBitmapPages) st.bitmap_pages.clear();
    const uint64_t start = page * kBitmapPageBytes;
    // The last page is cut to the mapped length: with 70,000 bytes covered, page 1 holds 4,464
    // bytes.
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min(kBitmapPageBytes, map.covered - start)));
    std::optional<std::vector<uint8_t>> cached;
    if (read_hfs_fork(map, st.reader, start, bytes)) cached = std::move(bytes);
    // A failed read is stored as an empty optional, so a bad page is not read again for each block
    // that falls in it.
    it = st.bitmap_pages.emplace(page, std::move(cached)).first;
  }
  if (!it->second) return std::nullopt;
  const uint64_t at = index % kBitmapPageBytes;
  if (at >= it->second->size()) return std::nullopt;
  return (*it->second)[static_cast<size_t>(at)];
}

BitmapResult test_allocation(HfsScanState& st, std::span<const HfsExtentDescriptor> extents, uint64_t logical_size) {
  const uint64_t bs = st.geometry.block_size;
  // Rounds up to whole blocks without risking overflow: 10,000 bytes at 4,096 per block need 3
  // blocks. Blocks beyond that are not tested, even if the extents list them.
  uint64_t needed = logical_size / bs + (logical_size % bs != 0);
  bool allocated = false;
  for (const auto& e : extents) {
    if (needed == 0) break;
    // Widened to 64 bits so that a large start plus count cannot wrap round and pass the check.
    if (uint64_t{e.start_block} + e.block_count > st.geometry.total_blocks) return BitmapResult::Unknown;
    const uint64_t count = std::min<uint64_t>(needed, e.block_count);
    uint64_t tests = 0;
    uint64_t b = e.start_block;
    const uint64_t end = e.start_block + count;
    while (b < end) {
      if (st.bitmap_budget == 0) return BitmapResult::Unknown;
      // The budget belongs to the whole scan and pays for one bitmap byte lookup at a time, so
      // huge extents in damaged records cannot keep the scan busy without end.
      --st.bitmap_budget;
      if (++tests % kCancelTestEvery == 0 && st.cancel.is_cancelled()) return BitmapResult::Unknown;
      auto byte = bitmap_byte(st, b / 8);
      if (!byte) return BitmapResult::Unknown;
      // An aligned run of eight blocks is settled by one byte. For blocks 16 to 29, one test
      // covers 16 to 23 and six single tests cover the rest.
      if (b % 8 == 0 && end - b >= 8) {
        // The loop goes on after an allocated block, so an unreadable byte further along still
        // turns the result into Unknown.
        if (*byte != 0) allocated = true;
        b += 8;
      } else {
        // Bits run from the high end: block 10 is in byte 1 under mask 0x20.
        if (*byte & (0x80u >> (b % 8))) allocated = true;
        ++b;
      }
    }
    needed -= count;
  }
  return allocated ? BitmapResult::SomeAllocated : BitmapResult::AllFree;
}

// Can lower a confidence but not raise it, which lets an earlier Low stand. This relies on the
// enum being ordered from weak to strong.
void cap_confidence(Confidence& c, Confidence cap) { c = std::min(c, cap); }

std::optional<int64_t> unix_time(uint32_t hfs_date) {
  // Zero means the date was not set, so it must not turn into a day in 1904. Dates before 1970
  // come out negative.
  if (hfs_date == 0) return std::nullopt;
  return static_cast<int64_t>(hfs_date) - static_cast<int64_t>(kHfsEpochOffset);
}

// Both codes must match, as either alone could appear on an ordinary file.
bool is_hard_link(const HfsFileRecord& r) { return r.fd_type == kTypeHardLink && r.fd_creator == kCreatorHfsPlus; }

// Notes where an existing file's data starts: the first block of its data fork.
void note_live_extent(const HfsScanState& st, const HfsForkData& fork) {
  if (!st.options.live_extents || fork.logical_size == 0) return;
  const HfsExtentDescriptor& first = fork.extents[0];
  // An empty first extent or one that runs outside the volume says nothing reliable about where
  // the data starts.
  if (first.block_count == 0 || uint64_t{first.start_block} + first.block_count > st.geometry.total_blocks) return;
  uint64_t at = 0;
  // With a volume at 1,048,576 and 4,096-byte blocks, start block 100 gives offset 1,458,176. The
  // sum is dropped if it does not fit.
  if (!add_ok(st.geometry.volume_offset, uint64_t{st.geometry.block_size} * first.start_block, at)) return;
  st.options.live_extents->add(at);
}

// Rebuilds the name under which the shared inode file is stored: a link whose special field is 42
// points to "iNode42".
std::u16string inode_name(const HfsFileRecord& r) {
  std::u16string name = u"iNode";
  for (char c : std::to_string(r.special)) name.push_back(static_cast<char16_t>(c));
  return name;
}

}  // namespace

// Climbs from the file through parent ids until the root folder, collecting names from the leaf
// upwards and reversing them at the end. The root's own name is left out. A climb that fails keeps
// what it found, as in "<orphan>/docs/a.txt", and sets not_rooted.
HfsPathInfo build_hfs_path(const HfsScanState& st, const HfsFileEntry& entry) {
  HfsPathInfo info;
  std::vector<std::string> components{hfs_name_to_component(entry.name)};
  std::unordered_set<uint32_t> met;
  uint32_t id = entry.parent_id;
  bool rooted = false;
  while (true) {
    if (id == kRootFolderId) {
      rooted = true;
      break;
    }
    // The bound and the visited set end crafted parent loops.
    if (components.size() > kMaxPathComponents || !met.insert(id).second) {
      components.emplace_back("<orphan>");
      break;
    }
    const std::u16string* name = nullptr;
    uint32_t parent = 0;
    // Live folders are asked first, then thread records, and stale folders last, so a deleted
    // folder's name is used only when nothing better knows the id. Only that last case marks the
    // parent as deleted.
    if (auto f = st.catalog.live_folders.find(id); f != st.catalog.live_folders.end()) {
      name = &f->second.name;
      parent = f->second.parent_id;
    } else if (auto t = st.catalog.threads.find(id); t != st.catalog.threads.end()) {
      name = &t->second.name;
      parent = t->second.parent_id;
    } else if (auto s = st.catalog.stale_folders.find(id); s != st.catalog.stale_folders.end()) {
      name = &s->second.name;
      parent = s->second.parent_id;
      info.parent_deleted = true;
    } else {
      components.emplace_back("<orphan>");
      break;
    }
    components.push_back(hfs_name_to_component(*name));
    id = parent;
  }
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    if (!info.path.empty()) info.path.push_back('/');
    info.path += *it;
  }
  info.not_rooted = !rooted;
  return info;
}

// Builds one candidate, with name and path from the entry but dates, size and extents from the
// link's inode when there is one. Returns nothing for a file without content. The order of checks
// matters: the origin sets the starting confidence, and the later checks may only reduce it.
std::optional<RecoveryCandidate> emit_hfsplus_file(HfsScanState& st, uint32_t file_id, const HfsFileEntry& entry,
                                                   std::optional<HfsLinkTarget> link, bool link_unresolved,
                                                   bool stale, const HfsPathInfo& path, FileKind kind) {
  const HfsFileRecord& data = link ? link->entry->record : entry.record;
  // The name and the data can differ in state: a live link may lead to an inode file that survives
  // only as a stale record. The data's state decides which extents and checks apply.
  const bool from_stale = link ? link->from_stale : stale;
  // A compressed file has an empty data fork, so the flag is what tells it from a file that is
  // truly empty.
  const bool compressed = data.data_fork.logical_size == 0 && (data.owner_flags & kOwnerCompressed) != 0;
  if (data.data_fork.logical_size == 0 && !compressed && !link_unresolved) return std::nullopt;

  // The "del" part keeps a deleted record apart from a live one with the same number, as in
  // "hfsplus:0:del:25" and "hfsplus:0:25".
  const std::string id = stale ? "hfsplus:" + std::to_string(st.partition_offset) + ":del:" + std::to_string(file_id)
                               : "hfsplus:" + std::to_string(st.partition_offset) + ":" + std::to_string(file_id);
  RecoveryCandidate c = new_candidate(id, std::string(kEngineTag), kind, DiscoveryMethod::FilesystemMetadata);
  c.source_target_id = st.reader.source.description();
  c.partition_offset = st.partition_offset;
  c.original_name = hfs_name_to_utf8(entry.name);
  c.original_path = path.path;
  c.is_deleted = stale;
  c.modified = unix_time(data.content_mod_date);
  c.created = unix_time(data.create_date);
  c.preview_available = false;
  c.integrity_status = IntegrityStatus::NotChecked;

  if (path.not_rooted) {
    c.warnings.emplace_back("parent_unknown");
  } else if (path.parent_deleted) {
    c.confidence_reasons.emplace_back("parent_directory_deleted");
  }
  if (st.header().kind == HfsVolumeKind::X) c.confidence_reasons.emplace_back("hfsx_volume");
  // Without its inode there are no extents to report, so the candidate goes out early with only
  // name, path and dates.
  if (link_unresolved) {
    c.warnings.emplace_back("hfs.hardlink_unresolved");
    c.confidence = Confidence::Unknown;
    c.integrity_status = IntegrityStatus::Unknown;
    return c;
  }
  if (link) c.confidence_reasons.emplace_back("hard_link_resolved");
  if (stale) {
    switch (entry.origin) {
      case HfsRecordOrigin::StaleLeaf:
        c.confidence_reasons.emplace_back("stale_catalog_leaf_node");
        c.confidence = Confidence::High;
        break;
      case HfsRecordOrigin::Journal:
        c.confidence_reasons.emplace_back("journal_catalog_record");
        c.confidence = Confidence::Medium;
        break;
      default:
        c.confidence_reasons.emplace_back("catalog_slack_record");
        c.confidence = Confidence::Medium;
        break;
    }
  } else {
    c.confidence_reasons.emplace_back("catalog_btree_live");
    c.confidence = link && link->from_stale ? Confidence::Medium : Confidence::High;
  }

  const HfsForkData& fork = compressed ? data.resource_fork : data.data_fork;
  // Looked up by the data record's own id, because a link's overflow extents are filed under the
  // inode, not the link. Stale overflow records are offered only for stale data, so they cannot
  // mix into a live file.
  const auto got = collect_fork_extents(st.live_extents, from_stale ? &st.stale_extents : nullptr, data.file_id,
                                        compressed ? kResourceFork : kDataFork, fork);
  if (got.used_stale) c.confidence_reasons.emplace_back("extents_from_stale_overflow_record");
  if (!got.complete) {
    c.warnings.emplace_back("extents_incomplete");
    c.confidence = Confidence::Low;
  }
  const HfsForkMap map = map_hfs_fork(st.geometry, got.extents, fork.logical_size);
  if (!map.complete) {
    c.warnings.emplace_back("extent_out_of_volume");
    c.confidence = Confidence::Low;
  }
  // Only stale data is tested, since allocated blocks are what one expects of a live file but mean
  // possible overwriting for a deleted one.
  if (from_stale) {
    const BitmapResult r =
        st.allocation ? test_allocation(st, got.extents, fork.logical_size) : BitmapResult::Unknown;
    if (r == BitmapResult::Unknown) {
      c.warnings.emplace_back("allocation_unknown");
      // Capped rather than set, because the confidence may already be Low from the extent checks
      // above.
      cap_confidence(c.confidence, Confidence::Medium);
    } else if (r == BitmapResult::SomeAllocated) {
      c.warnings.emplace_back("blocks_reallocated");
      c.confidence = Confidence::Low;
    } else {
      c.confidence_reasons.emplace_back("blocks_free_in_allocation_bitmap");
    }
  }
  std::vector<Extent> extents;
  for (const auto& run : map.runs) {
    // Runs that touch on the source become one extent: 4,096 bytes at 8,192 followed by 8,192
    // bytes at 12,288 give 12,288 bytes at 8,192.
    if (!extents.empty() && extents.back().source_offset + extents.back().length == run.source_offset) {
      extents.back().length += run.length;
    } else {
      extents.push_back({run.source_offset, run.length, false});
    }
  }
  if (!extents.empty() && extents.back().source_offset + extents.back().length > st.reader.source.len()) {
    c.warnings.emplace_back("extends_past_source");
    c.confidence = Confidence::Low;
  }
  // Compressed files carry their decoded bytes inline and get no source extents, as the raw blocks
  // would not be the file's content.
  if (compressed) {
    auto decoded = decode_compressed_file(st, data, map, from_stale);
    if (auto* bytes = std::get_if<std::vector<uint8_t>>(&decoded)) {
      c.confidence_reasons.emplace_back("decmpfs_decompressed");
      // Size and emptiness are read before the bytes are moved out below.
      c.size_estimate = bytes->size();
      c.preview_available = !bytes->empty();
      c.inline_data = std::move(*bytes);
    } else {
      auto& failure = std::get<HfsDecodeFailure>(decoded);
      c.warnings.emplace_back("hfs.compressed_unsupported");
      c.warnings.push_back(std::move(failure.code));
      c.size_estimate = failure.uncompressed_size;
      c.confidence = Confidence::Low;
      c.integrity_status = IntegrityStatus::Unknown;
    }
    return c;
  }
  c.size_estimate = data.data_fork.logical_size;
  c.preview_available = !extents.empty();
  c.source_extents = std::move(extents);
  return c;
}

void emit_hfsplus_files(HfsScanState& st) {
  // A scan stopped during collection still hands over what it collected; the summary
  // carries the cancelled or unstable flag.
  const bool collection_stopped = st.stopped;
  if (!collection_stopped) hfs_checkpoint(st);
  const bool interrupted = st.stopped;
  // Cleared so that the loop below can run after an interrupted collection; the last line of the
  // function puts the flag back.
  st.stopped = false;

  const auto file_links = find_private_folder(st, kFileLinksFolder);
  const auto dir_links = find_private_folder(st, kDirLinksFolder);
  // Maps an inode file's name to its id and whether it is live. Stale names go in first and live
  // ones overwrite them, so a link prefers a live inode.
  std::unordered_map<std::u16string, std::pair<uint32_t, bool>> inode_names;
  if (file_links) {
    for (const auto& [id, e] : st.catalog.stale_files)
      if (e.parent_id == *file_links && !st.catalog.live_files.contains(id)) inode_names.try_emplace(e.name, id, false);
    for (const auto& [id, e] : st.catalog.live_files)
      if (e.parent_id == *file_links) inode_names[e.name] = {id, true};
  }

  std::vector<std::pair<uint32_t, bool>> work;
  // Live files come first, so with live output turned off their extents are all noted before the
  // first stale file is emitted, unless the loop stops early.
  for (const auto& [id, e] : st.catalog.live_files) work.emplace_back(id, false);
  for (uint32_t id : stale_only_files(st)) work.emplace_back(id, true);

  auto entry_of = [&](uint32_t id, bool stale) -> const HfsFileEntry& {
    return stale ? st.catalog.stale_files.at(id) : st.catalog.live_files.at(id);
  };
  // Gathered over the whole list before anything is emitted, because an inode file may come up
  // earlier than the link that refers to it.
  std::unordered_set<uint32_t> link_targets;
  for (auto [id, stale] : work) {
    const HfsFileEntry& e = entry_of(id, stale);
    if (!is_hard_link(e.record)) continue;
    if (auto it = inode_names.find(inode_name(e.record)); it != inode_names.end()) link_targets.insert(it->second.first);
  }

  uint64_t dir_links_seen = 0;
  bool ran_through = true;
  uint64_t k = 0;
  for (auto [id, stale] : work) {
    ++k;
    if (st.stopped) {
      ran_through = false;
      break;
    }
    // No checkpoint after an interrupted collection, as the same condition could end the loop
    // before the collected files are handed over.
    if (!interrupted && k % 1024 == 0 && !hfs_checkpoint(st)) {
      ran_through = false;
      break;
    }
    // Done before the include_live filter, so live data is recorded even when live files are not
    // wanted as candidates.
    if (!stale && id > 15) note_live_extent(st, entry_of(id, false).record.data_fork);
    if (!stale && !st.options.include_live) continue;
    const HfsFileEntry& e = entry_of(id, stale);
    // Ids below 16 are reserved for the file system's own files.
    if (id <= 15) continue;
    if (e.parent_id == kRootFolderId) {
      // Compared as stored (only unpaired surrogates replaced), not normalized.
      const std::string name = utf16_to_utf8(std::span(reinterpret_cast<const uint16_t*>(e.name.data()), e.name.size()));
      if (e.name == kDirLinksFolder || name == ".journal_info_block" || name == ".journal") continue;
    }
    if (dir_links && e.parent_id == *dir_links) continue;
    // An inode file with a known link is reported under the link's name instead. One that no link
    // refers to is still emitted under its own name, so its data is not lost.
    if (file_links && e.parent_id == *file_links && link_targets.contains(id)) continue;
    if (e.record.fd_type == kTypeDirLink && e.record.fd_creator == kCreatorMacs) {
      ++dir_links_seen;
      continue;
    }
    std::optional<HfsLinkTarget> target;
    bool unresolved = false;
    if (is_hard_link(e.record)) {
      auto it = inode_names.find(inode_name(e.record));
      if (it == inode_names.end()) {
        unresolved = true;
      } else {
        const auto [tid, live] = it->second;
        target = HfsLinkTarget{live ? &st.catalog.live_files.at(tid) : &st.catalog.stale_files.at(tid), !live};
      }
    }
    const FileKind kind = kind_from_extension(hfs_name_to_utf8(e.name));
    // Filtered before the limit is tested, so files of other kinds neither use up the limit nor
    // trigger its warning.
    if (!st.options.file_kinds.empty() && !st.options.selects(kind)) continue;
    if (st.options.max_candidates && st.candidates_emitted >= *st.options.max_candidates) {
      push_hfs_warning(st, "max_candidates_reached");
      st.stopped = true;
      ran_through = false;
      break;
    }
    const HfsPathInfo path = build_hfs_path(st, e);
    if (auto c = emit_hfsplus_file(st, id, e, target, unresolved, stale, path, kind)) {
      st.sink(std::move(*c));
      // Counts only what reached the sink; empty files that yield no candidate do not use up the
      // limit.
      ++st.candidates_emitted;
    }
  }
  if (ran_through && dir_links_seen > 0) push_hfs_warning(st, "hfs.directory_hardlink_skipped");
  // Restores the stop that was cleared above, so the caller still sees the scan as interrupted.
  st.stopped = st.stopped || interrupted;
}

}  // namespace vl::fs::hfsplus
