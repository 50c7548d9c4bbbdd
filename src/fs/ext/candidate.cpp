// One candidate per inode: where its bytes lie, why it is believed, what speaks against it,
// and the path and kind it is listed under.
#include <algorithm>
#include <bit>
#include <charconv>
#include <iterator>
#include <utility>

#include "domain/bytes.h"
#include "domain/candidate_helpers.h"
#include "domain/kind_lookup.h"
#include "fs/common/size_evidence.h"
#include "fs/ext/codes.h"
#include "fs/ext/scan.h"

namespace vl::fs::ext {

namespace {

// Ends in a slash, so a name can follow directly, while a path built from the root needs a
// separator added.
constexpr std::string_view kOrphanPrefix = "/<orphan>/";
constexpr uint64_t kBitmapCancelEvery = 65'536;
constexpr size_t kSniffBytes = 64;
// Scratch maps and extent lists with more room than this are dropped before the next file, so that
// one badly fragmented file does not hold its memory for the rest of the scan.
constexpr size_t kKeptMapRuns = 4096;

// The lowest level a finding may lead to. Unknown is kept, because it marks content that cannot be
// judged, such as encrypted data, and Low would claim a rating.
Confidence floor_of(Confidence c) { return c == Confidence::Unknown ? Confidence::Unknown : Confidence::Low; }

// Unchecked covers every case without a full answer: cancellation, a block outside the groups or a
// bitmap that could not be read.
enum class BitmapVerdict : uint8_t { AllFree, SomeAllocated, Unchecked };

// Returns the group's block bitmap through a cache that remembers failures too, so an unreadable
// bitmap is not read again while it is cached. group must be a valid index. The reference may be
// lost at the next call, which can clear the cache.
const std::optional<std::vector<uint8_t>>& group_bitmap(ExtScanState& st, uint64_t group) {
  auto it = st.bitmap_cache.find(group);
  if (it != st.bitmap_cache.end()) return it->second;
  std::optional<std::vector<uint8_t>> bitmap;
  const ExtGroupDesc& g = st.volume.groups[group];
  if (g.valid) {
    // The group's bitmap was not initialised on disk, so its block is not read and a zeroed one,
    // every block free, takes its place. The flag counts only on volumes with the checksum
    // features.
    if ((g.flags & kGroupBlockUninit) && (st.sb().feature_ro_compat & kRoCompatChecksums)) {
      bitmap.emplace(st.block_size(), 0);
    } else {
      bitmap = read_block(st, g.block_bitmap);
    }
  }
  // Dropping everything at once bounds the memory without tracking which group was used last.
  if (st.bitmap_cache.size() >= kMaxBitmapCacheGroups) st.bitmap_cache.clear();
  return st.bitmap_cache.emplace(group, std::move(bitmap)).first->second;
}

// Whether any bit of [first, first + count) is set; the range lies inside the bitmap.
bool any_bit_set(const std::vector<uint8_t>& bitmap, uint64_t first, uint64_t count) {
  // Goes bit by bit to a byte boundary, then by whole bytes, then by bits again. For first 5 and
  // count 14 it tests bits 5 to 7, byte 1 as a whole, and bits 16 to 18.
  uint64_t bit = first;
  const uint64_t end = first + count;
  while (bit < end) {
    if (bit % 8 == 0 && end - bit >= 8) {
      if (bitmap[bit / 8] != 0) return true;
      bit += 8;
      continue;
    }
    if (bitmap[bit / 8] & (1u << (bit % 8))) return true;
    ++bit;
  }
  return false;
}

// Splits each run into pieces that stay within one group and one cancellation interval, and tests
// each piece against that group's bitmap.
BitmapVerdict check_bitmaps(ExtScanState& st, const std::vector<ExtBlockRun>& runs) {
  const ExtSuperblock& sb = st.sb();
  bool allocated = false;
  uint64_t checked = 0;
  for (const ExtBlockRun& run : runs) {
    // Unwritten blocks are read as zeros, so it does not matter to the file who uses them now.
    if (run.unwritten) continue;
    // Runs that together claim more blocks than the volume holds overlap: a damaged or
    // crafted map, whose check would only repeat itself.
    if (run.block_count > sb.blocks_count - std::min(checked, sb.blocks_count)) return BitmapVerdict::Unchecked;
    uint64_t block = run.physical_block;
    uint64_t left = run.block_count;
    while (left > 0) {
      // The flag is asked before every kBitmapCancelEvery-th block.
      if (checked % kBitmapCancelEvery == 0 && st.cancel.is_cancelled()) return BitmapVerdict::Unchecked;
      // Such a block belongs to no group, and the subtraction below would wrap.
      if (block < sb.first_data_block) return BitmapVerdict::Unchecked;
      // With first data block 1 and 8192 blocks per group, block 8200 has index 8199, which is bit
      // 7 of group 1.
      const uint64_t group = (block - sb.first_data_block) / sb.blocks_per_group;
      const uint64_t bit = (block - sb.first_data_block) % sb.blocks_per_group;
      if (group >= st.volume.groups.size()) return BitmapVerdict::Unchecked;
      const auto& bitmap = group_bitmap(st, group);
      if (!bitmap) return BitmapVerdict::Unchecked;
      // Ends the piece on a multiple of the interval, so that the modulo test above is met again:
      // after 100 checked blocks the next piece has at most 65,436.
      const uint64_t to_next_check = kBitmapCancelEvery - checked % kBitmapCancelEvery;
      const uint64_t n = std::min({left, uint64_t{sb.blocks_per_group} - bit, to_next_check});
      // any_bit_set does no bounds check of its own, so a range beyond the bitmap must be turned
      // away here.
      if (bit + n > uint64_t{bitmap->size()} * 8) return BitmapVerdict::Unchecked;
      // The walk goes on after a hit, because a later block that cannot be checked still makes the
      // verdict Unchecked.
      if (any_bit_set(*bitmap, bit, n)) allocated = true;
      block += n;
      left -= n;
      checked += n;
    }
  }
  return allocated ? BitmapVerdict::SomeAllocated : BitmapVerdict::AllFree;
}

}  // namespace

// Every member is set here, one by one: a member added to RecoveryCandidate must be added
// here too, which this size check is a reminder of.
static_assert(sizeof(RecoveryCandidate) == 520, "start_ext_candidate must reset every member of RecoveryCandidate");

// Puts a used candidate back to its starting state while its strings and vectors keep their
// storage for the next inode. What an earlier file left in a member not reset here would show up
// in the next one.
void start_ext_candidate(ExtScanState& st, RecoveryCandidate& c) {
  c.candidate_id.clear();
  c.source_target_id.clear();
  // Resetting the optional would free its string, so the buffer moves to st.spare first if it is
  // the larger one. reused_text hands it out again.
  if (c.original_path) {
    if (c.original_path->capacity() > st.spare.path.capacity()) st.spare.path = std::move(*c.original_path);
    c.original_path.reset();
  }
  if (c.original_name) {
    if (c.original_name->capacity() > st.spare.name.capacity()) st.spare.name = std::move(*c.original_name);
    c.original_name.reset();
  }
  c.detected_type = FileKind::Unknown;
  c.size_estimate.reset();
  c.source_extents.clear();
  c.inline_data.reset();
  c.staged_path.reset();
  c.discovery_method = DiscoveryMethod::FilesystemMetadata;
  c.engine_id.assign(kEngineTag);
  c.confidence = Confidence::Unknown;
  c.confidence_reasons.clear();
  c.integrity_status = IntegrityStatus::NotChecked;
  c.preview_available = false;
  c.warnings.clear();
  c.is_deleted = true;
  c.modified.reset();
  c.created.reset();
  c.partition_offset = 0;
  // One source entry has to exist, as build_ext_candidate and ExtPendingList::release write to
  // sources[0] without a check.
  c.sources.resize(1);
  CandidateSource& source = c.sources.front();
  source.engine_id.assign(kEngineTag);
  source.method = DiscoveryMethod::FilesystemMetadata;
  source.native_ref.clear();
  c.head_hash.reset();
  c.suggested_name.reset();
}

namespace {

// The text of path or name, in storage a handed-out candidate left behind where there is some.
std::string& reused_text(std::optional<std::string>& field, std::string& spare) {
  // The move takes the spare's storage away, and start_ext_candidate returns it when the candidate
  // is reused.
  std::string& text = field.emplace(std::move(spare));
  text.clear();
  return text;
}

}  // namespace

// Fills c with everything but path, name and kind, which name_ext_candidate adds. False means that
// there is nothing to offer; c is then partly filled and must not be emitted, though it can be
// passed in again because the reset comes first.
bool build_ext_candidate(ExtScanState& st, uint32_t n, const ExtInode& inode, const ExtInodeOrigin& origin,
                         RecoveryCandidate& c) {
  const ExtSuperblock& sb = st.sb();
  start_ext_candidate(st, c);
  // "ext:" offset ":" inode, made once for every inode listed: one string, no temporaries.
  char offset_text[20];
  // The largest 32-bit inode number, 4294967295, has ten digits, so to_chars has enough room.
  char inode_text[10];
  const char* offset_end = std::to_chars(std::begin(offset_text), std::end(offset_text), st.volume.partition_offset).ptr;
  const char* inode_end = std::to_chars(std::begin(inode_text), std::end(inode_text), n).ptr;
  const std::string_view offset_digits(offset_text, static_cast<size_t>(offset_end - offset_text));
  const std::string_view inode_digits(inode_text, static_cast<size_t>(inode_end - inode_text));
  std::string& id = c.candidate_id;
  id.append("ext:").append(offset_digits).append(1, ':').append(inode_digits);
  // One inode can have several copies in the journal, and the sequence number keeps their ids
  // apart: inode 12 at offset 0 with sequence 345 becomes ext:0:12:j345.
  if (origin.kind == ExtOriginKind::JournalCopy) {
    char sequence_text[10];
    char* sequence_end = std::to_chars(std::begin(sequence_text), std::end(sequence_text), origin.sequence).ptr;
    id.append(":j").append(std::string_view(sequence_text, static_cast<size_t>(sequence_end - sequence_text)));
  }
  c.sources[0].native_ref.assign(id);
  c.source_target_id.assign(st.source_description);
  // Room for the usual reasons (origin, map, bitmap verdict, name evidence) in one go.
  c.confidence_reasons.reserve(4);
  c.is_deleted = origin.kind != ExtOriginKind::Live;
  c.partition_offset = st.volume.partition_offset;
  c.size_estimate = inode.size;
  if (inode.mtime != 0) c.modified = inode.mtime;
  // Without a creation time in the inode, the time of its last change stands in.
  const int64_t created = inode.has_crtime ? inode.crtime : inode.ctime;
  if (created != 0) c.created = created;

  Confidence level = Confidence::High;
  // Sets the level that the later findings can only lower. A journal copy starts below High, at
  // Medium if its transaction was committed and at Low if not.
  switch (origin.kind) {
    case ExtOriginKind::Live: add_candidate_reason(c, codes::kFileInUse); break;
    case ExtOriginKind::Deleted: add_candidate_reason(c, codes::kExtInodeMapIntactAfterDelete); break;
    case ExtOriginKind::JournalCopy:
      add_candidate_reason(c, codes::kExtJournalCopy);
      add_candidate_reason(c, std::string(codes::kExtJournalSeqPrefix) + std::to_string(origin.sequence));
      if (origin.committed) {
        add_candidate_reason(c, codes::kExtJournalTransactionCommitted);
        level = Confidence::Medium;
      } else {
        add_candidate_warning(c, codes::kExtJournalTransactionUncommitted);
        level = Confidence::Low;
      }
      break;
  }
  if (inode.flags & kFlagEncrypted) {
    add_candidate_warning(c, codes::kExtEncryptedUnsupported);
    c.integrity_status = IntegrityStatus::Unknown;
    level = Confidence::Unknown;
  }
  // The compression flags count only where neither the inode nor the volume uses extents and the
  // data is not inline.
  if ((inode.flags & kFlagCompressMask) && !(inode.flags & (kFlagExtents | kFlagInlineData)) &&
      !(sb.feature_incompat & kIncompatExtents)) {
    add_candidate_warning(c, codes::kExt2CompressionUnsupported);
    c.integrity_status = IntegrityStatus::Unknown;
    level = Confidence::Unknown;
  }
  // Taken after both unsupported cases, so that Unknown survives the lowering further down.
  const Confidence floor = floor_of(level);

  // Inline data lies in the inode itself, so there are no blocks to map or to look up in a bitmap,
  // and the function can return from here.
  if (inode.flags & kFlagInlineData) {
    auto data = inline_data_bytes(inode);
    if (data.empty()) return false;
    if (data.size() < inode.size) {
      add_candidate_warning(c, codes::kInlineDataTruncated);
      level = floor;
    }
    add_candidate_reason(c, codes::kExtInlineData);
    // The size becomes what was really found: an inode claiming 150 bytes with 100 present is
    // listed with 100 and a warning.
    c.size_estimate = data.size();
    c.inline_data = std::move(data);
    c.preview_available = true;
    c.confidence = level;
    return true;
  }

  const ExtJournalView* view = origin.kind == ExtOriginKind::JournalCopy ? origin.journal : nullptr;
  ExtBlockMap& map = st.file_map;
  // File size in blocks, rounded up: 10000 bytes with 4096-byte blocks give 3.
  const uint64_t limit = ceil_div(inode.size, sb.block_size);
  // Taking the note also clears it, so a map prepared in advance serves one candidate at most. It
  // is used only if inode and limit match, and not for a journal copy, whose map is read through
  // the journal view.
  const ExtScanState::MapMade made = std::exchange(st.file_map_made, {});
  if (!(made.valid && !view && made.inode == n && made.limit == limit)) {
    if (map.runs.capacity() > kKeptMapRuns) map = {};  // a huge map is not kept for the next file
    map_ext_inode(st, inode, limit, view, map);
  }
  add_candidate_reason(c, (inode.flags & kFlagExtents) ? codes::kExtExtentTree : codes::kExtBlockMap);
  for (const auto& w : map.warnings) add_candidate_warning(c, w);
  const bool any_written =
      std::any_of(map.runs.begin(), map.runs.end(), [](const ExtBlockRun& r) { return !r.unwritten && r.block_count; });
  // Without a written block a deleted file would consist of zeros alone. A live one is still
  // listed.
  if (c.is_deleted && !any_written) return false;

  ExtExtents& extents = st.file_extents;
  if (extents.extents.capacity() > kKeptMapRuns) extents = {};
  if (!block_runs_to_extents(st.volume.partition_offset, sb.block_size, map.runs, inode.size, extents)) return false;
  if (extents.has_holes) add_candidate_reason(c, codes::kSparseHoles);
  if (extents.has_unwritten) add_candidate_reason(c, codes::kExtUnwrittenExtentsZeroFilled);
  if (!map.complete) level = floor;

  for (const Extent& e : extents.extents) {
    // Holes have no place on the source, so the bounds test goes to the first extent that does,
    // and the loop ends there.
    if (e.sparse) continue;
    uint64_t end = 0;
    if (!add_ok(e.source_offset, e.length, end) || end > st.source_len) {
      add_candidate_warning(c, codes::kExtentBeyondSource);
      level = floor_of(level);
    }
    break;
  }

  if (c.is_deleted) {
    // With bigalloc a bitmap bit stands for a cluster of blocks, so looking up single blocks would
    // read the wrong bits.
    if (sb.feature_ro_compat & kRoCompatBigalloc) {
      add_candidate_warning(c, codes::kBitmapUnchecked);
      level = std::min(level, Confidence::Medium);
    } else {
      switch (check_bitmaps(st, map.runs)) {
        case BitmapVerdict::Unchecked:
          add_candidate_warning(c, codes::kBitmapUnchecked);
          level = std::min(level, Confidence::Medium);
          break;
        case BitmapVerdict::SomeAllocated:
          add_candidate_warning(c, codes::kBlocksReallocated);
          level = floor_of(level);
          break;
        case BitmapVerdict::AllFree: add_candidate_reason(c, codes::kBlocksFreeInBitmap); break;
      }
    }
  }
  // Copied and not moved, so that the scratch list keeps its storage for the next file.
  c.source_extents.assign(extents.extents.begin(), extents.extents.end());
  // A hole after the last block that makes the file larger than the whole volume is a
  // damaged i_size rather than a sparse file: only the mapped data is believed.
  if (drop_zero_fill_beyond_volume(c, sat_mul(sb.blocks_count, sb.block_size))) level = floor_of(level);
  // Determined after the zero fill may have been dropped, from the extents that are really handed
  // out.
  c.preview_available =
      std::any_of(c.source_extents.begin(), c.source_extents.end(), [](const Extent& e) { return !e.sparse; });
  c.confidence = level;
  return true;
}

// Many candidates carry the same reasons and warnings, so each distinct pair is stored once and
// referred to by index. Only the latest kRecentCodeSets are compared, which bounds the cost; an
// older equal set is simply stored again. When a new set is made, the lists are moved out of c.
uint32_t ExtPendingList::code_set_of(RecoveryCandidate& c) {
  const size_t from = code_sets_.size() - std::min(code_sets_.size(), kRecentCodeSets);
  for (size_t i = code_sets_.size(); i > from; --i) {
    const CodeSet& set = code_sets_[i - 1];
    if (set.reasons == c.confidence_reasons && set.warnings == c.warnings) return static_cast<uint32_t>(i - 1);
  }
  code_sets_.push_back(CodeSet{std::move(c.confidence_reasons), std::move(c.warnings)});
  return static_cast<uint32_t>(code_sets_.size() - 1);
}

// Keeps a compact copy of the candidate until the names are known. Path, name and kind are not
// stored: the inode number is kept so that they can be worked out later. Each block is reserved in
// full, so filling it does not reallocate.
void ExtPendingList::push(RecoveryCandidate&& c, uint32_t inode) {
  if (blocks_.empty() || blocks_.back().size() == kBlock) {
    blocks_.emplace_back();
    blocks_.back().reserve(kBlock);
  }
  ExtPendingCandidate& p = blocks_.back().emplace_back();
  ++size_;
  // Copied, not taken: the candidate's storage serves the next one built.
  p.candidate_id = c.candidate_id;
  p.source_extents = c.source_extents;
  // Unlike the fields around it, inline data is moved, and it sits behind a pointer so that
  // entries without any stay small.
  if (c.inline_data) p.inline_data = std::make_unique<std::vector<uint8_t>>(std::move(*c.inline_data));
  p.size_estimate = c.size_estimate;
  p.modified = c.modified;
  p.created = c.created;
  p.inode = inode;
  // May empty the reason and warning lists of c, so nothing after it may read them.
  p.code_set = code_set_of(c);
  p.confidence = c.confidence;
  p.integrity_status = c.integrity_status;
  p.preview_available = c.preview_available;
  p.is_deleted = c.is_deleted;
}

RecoveryCandidate ExtPendingList::release(ExtPendingCandidate&& p, std::string_view source_description,
                                          uint64_t partition_offset) const {
  // Supplies a fresh candidate for the overload below, which needs a source entry to write to.
  RecoveryCandidate c = new_candidate(std::string(), std::string(kEngineTag), FileKind::Unknown,
                                      DiscoveryMethod::FilesystemMetadata);
  release(std::move(p), source_description, partition_offset, c);
  return c;
}

// Expects c to be freshly made or reset: inline data is written only when p has some, so an old
// value would remain, and path, name and kind are not touched.
void ExtPendingList::release(ExtPendingCandidate&& p, std::string_view source_description, uint64_t partition_offset,
                             RecoveryCandidate& c) const {
  c.candidate_id.assign(p.candidate_id);
  c.sources[0].native_ref.assign(p.candidate_id);
  c.source_target_id.assign(source_description);
  c.size_estimate = p.size_estimate;
  c.source_extents = std::move(p.source_extents);
  if (p.inline_data) c.inline_data = std::move(*p.inline_data);
  c.confidence = p.confidence;
  // The index has a meaning only in the list that stored p. The set is copied because other
  // candidates may share it.
  const CodeSet& set = code_sets_[p.code_set];
  c.confidence_reasons.reserve(set.reasons.size() + 1);  // and the name's evidence, should naming add it
  c.confidence_reasons = set.reasons;
  c.integrity_status = p.integrity_status;
  c.preview_available = p.preview_available;
  c.warnings = set.warnings;
  c.is_deleted = p.is_deleted;
  c.modified = p.modified;
  c.created = p.created;
  c.partition_offset = partition_offset;
}

// Determines the kind from the first bytes of the content, inline data first. At most 64 bytes are
// read, and no more than the first extent holds, so a 20-byte extent gives 20. A file starting
// with a hole or an unreadable block is Unknown.
FileKind sniff_candidate_kind(ExtScanState& st, const RecoveryCandidate& c) {
  if (c.inline_data) return sniff_file_kind(*c.inline_data);
  if (c.source_extents.empty() || c.source_extents.front().sparse) return FileKind::Unknown;
  const Extent& first = c.source_extents.front();
  std::vector<uint8_t> head(std::min<uint64_t>(kSniffBytes, first.length));
  if (!ext_read(st.reader, first.source_offset, head)) return FileKind::Unknown;
  return sniff_file_kind(head);
}

namespace {

// kind_from_extension, which reads nothing of the name but what follows its last dot, with the
// last extension's answer kept.
FileKind ext_kind_from_extension(ExtScanState& st, std::string_view name) {
  const size_t dot = name.rfind('.');
  // A name without a dot goes past the memo, so the kept extension stays for the next file.
  if (dot == std::string_view::npos) return kind_from_extension(name);
  const std::string_view extension = name.substr(dot + 1);
  ExtScanState::KindMemo& memo = st.kind_memo;
  // Pays off when neighbouring files share an extension. The comparison is exact, so JPG after jpg
  // is looked up again.
  if (!memo.valid || memo.extension != extension) {
    memo.extension.assign(extension);
    memo.kind = kind_from_extension(name);
    memo.valid = true;
  }
  return memo.kind;
}

}  // namespace

// Gives the candidate its path and returns its kind. Without a name entry, both come from the
// inode number and the content.
FileKind name_ext_candidate(ExtScanState& st, RecoveryCandidate& c, uint32_t n, const ExtNameEntry* entry) {
  if (!entry) {
    const FileKind kind = sniff_candidate_kind(st, c);
    std::string name = "ext_inode_" + std::to_string(n) + "." + std::string(extension_of_kind(kind));
    reused_text(c.original_path, st.spare.path).append(kOrphanPrefix).append(name);
    // Stored as a suggestion, because the original name is not known; inode 1234 is called
    // ext_inode_1234 plus the extension of its kind.
    c.suggested_name = std::move(name);
    add_candidate_warning(c, c.is_deleted ? codes::kNameUnknown : codes::kParentUnknown);
    return kind;
  }
  ExtPathMemo& memo = st.path_memo;
  // Files of one folder tend to follow each other, so the folder's path is kept. Both table sizes
  // belong to the key, because a name added since then may supply a parent that was missing.
  if (!memo.valid || memo.parent != entry->parent || memo.live_names != st.live_names.size() ||
      memo.deleted_dir_names != st.deleted_dir_names.size()) {
    memo = ExtPathMemo{entry->parent, st.live_names.size(), st.deleted_dir_names.size(), true, false, {}};
    std::vector<std::string> components;
    std::unordered_set<uint32_t, SeededHash> visited;
    for (uint32_t d = entry->parent;;) {
      if (d == kRootInode) {
        memo.reached_root = true;
        break;
      }
      // Damaged parent links can form a loop or a very long chain; either one ends the climb
      // without reaching the root.
      if (components.size() > kMaxPathComponents || !visited.insert(d).second) break;
      auto found = st.live_names.find(d);
      // A live directory's name is preferred to a deleted one with the same inode number.
      if (!found) found = st.deleted_dir_names.find(d);
      if (!found) break;
      components.push_back(replace_unsafe_name_chars(found->name));
      d = found->parent;
    }
    // The folders found are dropped if the climb did not reach the root, and the file then goes
    // under the orphan prefix.
    if (memo.reached_root) {
      // The climb collected the names from the innermost folder outwards, so c, b, a becomes
      // /a/b/c. For a file directly in the root the path stays empty, and the slash added below is
      // enough.
      for (auto it = components.rbegin(); it != components.rend(); ++it) memo.path.append(1, '/').append(*it);
    }
  }
  const bool reached_root = memo.reached_root;
  // Built in place, the name's safe form written straight after its folder's path: no
  // allocation where the room kept from the files before holds it.
  std::string& path = reused_text(c.original_path, st.spare.path);
  const std::string_view head = reached_root ? std::string_view(memo.path) : kOrphanPrefix;
  path.reserve(head.size() + 1 + entry->name.size());
  path.append(head);
  if (reached_root) path.push_back('/');
  append_safe_name(path, entry->name);
  // The path carries the altered form of the name, while original_name keeps it as it was found.
  reused_text(c.original_name, st.spare.name).append(entry->name);
  if (c.is_deleted && !entry->evidence.empty()) c.confidence_reasons.emplace_back(entry->evidence);
  if (!reached_root) add_candidate_warning(c, codes::kParentUnknown);
  const FileKind kind = ext_kind_from_extension(st, entry->name);
  // The content is read only when the extension says nothing, which spares a disk access for most
  // known types.
  return kind != FileKind::Unknown ? kind : sniff_candidate_kind(st, c);
}

// False means that the candidate limit was reached. A candidate dropped by the kind filter returns
// true, so that the caller goes on with the next one.
bool emit_ext_candidate(ExtScanState& st, RecoveryCandidate&& c, uint32_t n, const ExtNameEntry* entry,
                        bool at_final_emission) {
  // Has to come before the filter, which needs the kind.
  c.detected_type = name_ext_candidate(st, c, n, entry);
  if (!st.options.selects(c.detected_type)) return true;
  if (const auto& max = st.options.max_candidates) {
    // During the scan, pending candidates count as well, since they are still to be emitted: with
    // a limit of 12, 5 emitted and 7 pending leave no room. At the final emission adding the
    // pending ones would count them twice.
    const uint64_t held = at_final_emission ? st.emitted : sat_add(st.pending.size(), st.emitted);
    if (held >= *max) {
      push_ext_warning(st, codes::kMaxCandidatesReached);
      if (!at_final_emission) st.stop = true;
      return false;
    }
  }
  st.sink(std::move(c));
  ++st.emitted;
  return true;
}

}  // namespace vl::fs::ext
