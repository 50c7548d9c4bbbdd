#include "lostwork/recyclebin.h"

#include <algorithm>
#include <bit>
#include <climits>

#include "domain/bytes.h"
#include "domain/path_text.h"
#include "domain/seeded_hash.h"
#include "domain/text.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/read_file.h"

namespace vl::lostwork {
namespace {

constexpr uint64_t kFiletimeTicksPerSecond = 10'000'000;
// Both bounds count from the FILETIME epoch, not the Unix one: less kFiletimeUnixOffset they are
// 315,532,800 and 7,258,118,400.
constexpr uint64_t kFiletimeSeconds1980 = 11'960'006'400;
constexpr uint64_t kFiletimeSeconds2200 = 18'902'592'000;
constexpr int64_t kFiletimeUnixOffset = 11'644'473'600;

DomainError invalid(std::string message) { return DomainError(ErrorKind::InvalidData, std::move(message)); }

// "$I..." / "$R..." (letter in either case), longer than the two bytes.
bool has_marker(std::string_view name, char upper) {
  return name.size() > 2 && name[0] == '$' && (name[1] == upper || name[1] == static_cast<char>(upper + 32));
}

// Takes only names that has_marker accepted, which are longer than the two bytes cut off here.
// $IAB12.txt and $Rab12.TXT both give ab12.txt, and so find each other.
std::string pairing_key(std::string_view name) { return ascii_lower(name.substr(2)); }

// Whether the bytes read of an index file decide its record, so that no more of the file can
// change what parse_recycle_info makes of it: a format-2 record once its path is whole (or its
// length is refused), a format-1 record once its path field is whole (a shorter file may be
// the short form, told by its exact length), any other version at once (it is refused).
bool record_decided(std::span<const uint8_t> bytes) {
  if (bytes.size() < 28) return false;
  const uint64_t version = le64(bytes, 0);
  static_assert(24 + kRecycleV1PathBytes > kRecycleV1ShortRecordBytes);
  if (version == 1) return bytes.size() >= 24 + kRecycleV1PathBytes;
  if (version != 2) return true;
  const uint32_t units = le32(bytes, 24);
  return units == 0 || units > kMaxRecyclePathUnits || bytes.size() >= 28 + 2 * static_cast<size_t>(units);
}

// How an index file is read: as read_head reads the head of a file, stopping once the record
// is decided (mostly one read, with no size check and no read to find the end).
constexpr platform::ReadFileOptions kHeadRead{.regular_only = false, .truncate_at_cap = true, .enough = record_decided};

// Index files read together, then taken in order.
constexpr size_t kRecycleReadBlock = 4096;

// One index file read and parsed: its record, or why there is none.
struct ReadRecord {
  std::optional<RecycleInfo> info;
  std::string problem;
};

// One index file read and made into its entry by a reader, or the reason there is none.
struct ReadEntry {
  std::optional<RecycleEntry> entry;
  std::string path;
  std::string problem;
};

ReadRecord read_record(Result<std::vector<uint8_t>> head);

}  // namespace

std::optional<int64_t> recycle_time_from_filetime(uint64_t filetime) {
  if (filetime == 0) return std::nullopt;
  const uint64_t s = filetime / kFiletimeTicksPerSecond;
  // The range is tested before the offset is taken away, so a time before 1970 is turned down here
  // and never becomes a negative result.
  if (s < kFiletimeSeconds1980 || s >= kFiletimeSeconds2200) return std::nullopt;
  return static_cast<int64_t>(s) - kFiletimeUnixOffset;
}

Result<std::string> decode_recycle_path(std::span<const uint8_t> field) {
  std::vector<uint16_t> units;
  units.reserve(field.size() / 2);  // the field is bounded by the index file's cap
  for (size_t i = 0; i + 1 < field.size(); i += 2) {
    uint16_t u = le16(field, i);
    if (u == 0) break;
    units.push_back(u);
  }
  if (units.empty()) return fail(invalid("$I: empty path"));
  return utf16_to_utf8(units);
}

Result<RecycleInfo> parse_recycle_info(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n < 24) return fail(invalid("$I: short header"));
  RecycleInfo info;
  info.format_version = le64(bytes, 0);
  info.original_size = le64(bytes, 8);
  uint64_t filetime = le64(bytes, 16);
  std::span<const uint8_t> field;
  // This exact length must be tested before the general version 1 case, which would read the time
  // and path one byte too late. The parts add up as 8 bytes of version, 7 of size and 8 of time,
  // which makes 23, and 520 of path, which makes 543.
  if (info.format_version == 1 && n == kRecycleV1ShortRecordBytes) {
    info.original_size.reset();
    filetime = le64(bytes, 15);
    field = bytes.subspan(23, kRecycleV1PathBytes);
  } else if (info.format_version == 1) {
    if (n < 26) return fail(invalid("$I v1: short path"));
    field = bytes.subspan(24, std::min<size_t>(n - 24, kRecycleV1PathBytes));
  } else if (info.format_version == 2) {
    if (n < 28) return fail(invalid("$I v2: short header"));
    const uint32_t units = le32(bytes, 24);
    // The count is checked before it is used to work out a length, which keeps need at 65,564 or
    // less. A count of 10 needs 28 + 20 = 48 bytes; bytes beyond that are ignored.
    if (units == 0 || units > kMaxRecyclePathUnits) return fail(invalid("$I v2: bad path length"));
    const size_t need = 28 + 2 * static_cast<size_t>(units);
    if (n < need) return fail(invalid("$I v2: truncated path"));
    field = bytes.subspan(28, 2 * static_cast<size_t>(units));
  } else {
    return fail(invalid("$I: unknown version " + std::to_string(info.format_version)));
  }
  VL_TRY(info.original_path, decode_recycle_path(field));
  // A time of zero or out of range does not reject the record: the item is kept without a deletion
  // time.
  info.deleted_at = recycle_time_from_filetime(filetime);
  return info;
}

namespace {

// Folds a failed read and a failed parse into one form, so that the taking loop has just one test
// to make: without info, problem holds the reason.
ReadRecord read_record(Result<std::vector<uint8_t>> head) {
  ReadRecord r;
  if (!head) {
    r.problem = head.error().message;
    return r;
  }
  auto info = parse_recycle_info(*head);
  if (!info) {
    r.problem = format_domain_error(info.error());
    return r;
  }
  r.info = std::move(*info);
  return r;
}

}  // namespace

std::vector<std::string> find_recycle_roots(const std::vector<FolderEntry>& volume_root) {
  std::vector<std::string> roots;
  for (const auto& e : volume_root) {
    // The entry's type is not looked at. More than one root can match where the file system tells
    // letter cases apart, and each is then listed.
    if (e.name.size() == 12 && is_valid_utf8(e.name) && ascii_iequals(e.name, "$recycle.bin")) roots.push_back(e.path);
  }
  return roots;
}

namespace {

// The data files of one folder by their pairing key: an open-addressed table of indices into
// the folder's items, filled once and then only read (by many readers at once). The names come
// from the volume: the hash is the process's seeded one, so that no volume chooses collisions.
class DataFiles {
 public:
  explicit DataFiles(size_t most) : slots_(std::bit_ceil(2 * most + 2), kNone) {}

  // The slot of key: kNone when no file holds it yet.
  uint32_t& slot(std::string_view key) {
    size_t at = SeededTextHash{}(key) & (slots_.size() - 1);
    while (slots_[at] != kNone && keys_[slots_[at]].key != key) at = (at + 1) & (slots_.size() - 1);
    return slots_[at];
  }
  // Adds the key of item, or gives the index of the file already holding it.
  uint32_t* add(std::string key, uint32_t item) {
    uint32_t& at = slot(key);
    if (at != kNone) return &keys_[at].item;
    at = static_cast<uint32_t>(keys_.size());
    keys_.push_back({std::move(key), item});
    return nullptr;
  }
  std::optional<uint32_t> find(std::string_view key) const {
    size_t at = SeededTextHash{}(key) & (slots_.size() - 1);
    for (; slots_[at] != kNone; at = (at + 1) & (slots_.size() - 1)) {
      if (keys_[slots_[at]].key == key) return keys_[slots_[at]].item;
    }
    return std::nullopt;
  }

  static constexpr uint32_t kNone = UINT32_MAX;

 private:
  struct Key {
    std::string key;
    uint32_t item;
  };
  std::vector<uint32_t> slots_;
  std::vector<Key> keys_;
};

// A name's first eight bytes as one number that sorts as they do (a shorter name padded with
// zeros, which no name holds, sorts before the longer ones it begins).
uint64_t leading_bytes(std::string_view name) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < name.size() ? static_cast<uint8_t>(name[i]) : 0u);
  return v;
}

// The name as its entry shows it: the bytes when they are UTF-8, else with U+FFFD for the rest.
std::string shown_name(const std::string& name) { return is_valid_utf8(name) ? name : utf8_lossy(name); }

// Adds the entries of one user's folder in name order, read a block at a time; a folder that
// cannot be listed, or an index file that cannot be read, is added to the skipped places.
void list_user_folder(const FolderEntry& user, const ForEachIndex& for_each, RecycleBinListing& listing) {
  // The names and kinds only: the paths are made for what is listed.
  auto listed = platform::list_folder(user.path);
  if (!listed) {
    listing.skipped.emplace_back(user.path, listed.error().message);
    return;
  }
  const std::vector<platform::FolderItem>& items = *listed;
  if (items.size() >= DataFiles::kNone) {
    listing.skipped.emplace_back(user.path, "too_many_recycle_bin_entries");
    return;
  }
  const std::string owner = utf8_lossy(user.name);
  // Every path here is the folder's joined with a name, so their order is that of the names.
  // A name holds no '/'; where none holds a '\\' either, each is one component and its bytes
  // decide.
  const bool plain = std::none_of(items.begin(), items.end(),
                                  [](const platform::FolderItem& e) { return e.name.find('\\') != std::string::npos; });
  const auto name_order = [plain](std::string_view x, std::string_view y) {
    if (plain) return x.compare(y);
    return path_less(x, y) ? -1 : (path_less(y, x) ? 1 : 0);
  };
  // The data files by their key; of two whose keys differ only in letter case, the one later
  // in name order. The index files with the first bytes of their names, to sort on.
  struct Index {
    uint64_t head;
    uint32_t item;
  };
  std::vector<Index> infos;
  infos.reserve(items.size() / 2 + 1);
  const auto data_count = static_cast<size_t>(
      std::count_if(items.begin(), items.end(), [](const platform::FolderItem& e) { return has_marker(e.name, 'R'); }));
  DataFiles data(data_count);
  for (uint32_t i = 0; i < items.size(); ++i) {
    const platform::FolderItem& e = items[i];
    if (has_marker(e.name, 'R')) {
      if (uint32_t* held = data.add(pairing_key(shown_name(e.name)), i)) {
        if (name_order(items[*held].name, e.name) < 0) *held = i;
      }
    } else if (has_marker(e.name, 'I') && e.kind != platform::PathKind::Folder) {
      infos.push_back({plain ? leading_bytes(e.name) : 0, i});
    }
  }
  std::sort(infos.begin(), infos.end(), [&](const Index& a, const Index& b) {
    if (a.head != b.head) return a.head < b.head;
    const int c = name_order(items[a.item].name, items[b.item].name);
    return c != 0 ? c < 0 : a.item < b.item;
  });
  // The index files are read a block at a time (on many threads when the caller gives them)
  // and taken in name order, so that the limit cuts where a one-by-one read would. Opened by
  // name inside the folder, which spares each open a walk of the whole path; where the folder
  // cannot be opened so, each file is opened by its path.
  platform::UniqueFd folder;
  if (!infos.empty()) {
    if (auto opened = platform::open_folder(user.path)) folder = std::move(*opened);
  }
  // Each reader makes the entry of the index it read, so that what is left in order is only
  // taking them.
  std::vector<ReadEntry> read(std::min(infos.size(), kRecycleReadBlock));
  listing.entries.reserve(std::min(listing.entries.size() + infos.size(), kMaxRecycleEntries));
  for (size_t start = 0; start < infos.size(); start += kRecycleReadBlock) {
    const size_t count = std::min(kRecycleReadBlock, infos.size() - start);
    const auto read_one = [&](size_t k) {
      const std::string& name = items[infos[start + k].item].name;
      ReadEntry& out = read[k];
      out.entry.reset();
      out.path = join_path(user.path, name);
      ReadRecord record = read_record(
          folder.valid() ? platform::read_file_capped_in(folder, name, out.path, kMaxRecycleInfoBytes, kHeadRead)
                         : platform::read_file_capped(out.path, kMaxRecycleInfoBytes, kHeadRead));
      if (!record.info) {
        out.problem = std::move(record.problem);
        return;
      }
      RecycleEntry& entry = out.entry.emplace();
      entry.original_path = std::move(record.info->original_path);
      entry.deleted_at = record.info->deleted_at;
      entry.size = record.info->original_size;
      if (const auto found = data.find(pairing_key(shown_name(name)))) {
        entry.data_path = join_path(user.path, items[*found].name);
        entry.is_directory = items[*found].kind == platform::PathKind::Folder;
      }
      entry.owner_sid = owner;
      entry.format_version = record.info->format_version;
    };
    if (for_each) {
      for_each(count, read_one);
    } else {
      for (size_t k = 0; k < count; ++k) read_one(k);
    }
    for (size_t k = 0; k < count; ++k) {
      if (listing.entries.size() >= kMaxRecycleEntries) {
        listing.skipped.emplace_back(user.path, "too_many_recycle_bin_entries");
        return;
      }
      if (!read[k].entry) {
        listing.skipped.emplace_back(std::move(read[k].path), std::move(read[k].problem));
        continue;
      }
      read[k].entry->info_path = std::move(read[k].path);
      listing.entries.push_back(std::move(*read[k].entry));
    }
  }
}

}  // namespace

Result<RecycleBinListing> list_recycle_bin(const std::string& volume_root, const ForEachIndex& for_each) {
  auto root_entries = list_folder(volume_root);
  if (!root_entries) return fail(root_entries.error());
  RecycleBinListing listing;
  for (const auto& root : find_recycle_roots(*root_entries)) {
    auto users = list_folder(root);
    if (!users) {
      listing.skipped.emplace_back(root, users.error().message);
      continue;
    }
    for (const auto& user : *users) {
      if (user.type == EntryType::Directory) list_user_folder(user, for_each, listing);
    }
  }
  // Newest first, then by original path; equal ones keep the order they were read in. The
  // time is made one number that sorts that way (none after every time), so that the paths
  // are compared only between entries of the same second.
  struct Order {
    uint64_t when;
    uint32_t entry;
  };
  std::vector<Order> order(listing.entries.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const auto& at = listing.entries[i].deleted_at;
    // A time lies between 1980 and 2200, so the difference neither wraps nor reaches UINT64_MAX.
    order[i] = {at ? static_cast<uint64_t>(INT64_MAX - *at) : UINT64_MAX, static_cast<uint32_t>(i)};
  }
  const auto& all = listing.entries;
  std::sort(order.begin(), order.end(), [&all](const Order& a, const Order& b) {
    if (a.when != b.when) return a.when < b.when;
    const int c = all[a.entry].original_path.compare(all[b.entry].original_path);
    return c != 0 ? c < 0 : a.entry < b.entry;
  });
  std::vector<RecycleEntry> sorted;
  sorted.reserve(order.size());
  for (const Order& o : order) sorted.push_back(std::move(listing.entries[o.entry]));
  listing.entries = std::move(sorted);
  return listing;
}

void write_skipped_pairs(json::Writer& w, const std::vector<SkippedPlace>& skipped) {
  w.begin_array();
  for (const auto& [path, reason] : skipped) {
    w.begin_array();
    w.string(path);
    w.string(reason);
    w.end_array();
  }
  w.end_array();
}

void write_recycle_entry(json::Writer& w, const RecycleEntry& e) {
  w.begin_object();
  w.member("original_path", e.original_path);
  w.key("deleted_at");
  // A value that is not known is written as null under its key, which keeps an unknown size apart
  // from a size of 0.
  if (e.deleted_at) w.sint(*e.deleted_at); else w.null();
  w.key("size");
  if (e.size) w.uint(*e.size); else w.null();
  w.key("data_path");
  if (e.data_path) w.string(*e.data_path); else w.null();
  w.member("is_directory", e.is_directory);
  w.member("info_path", e.info_path);
  w.member("owner_sid", e.owner_sid);
  w.member("format_version", e.format_version);
  w.end_object();
}

namespace {

// The room an entry's text is given ahead (a Windows path's backslashes are escaped, doubling
// them), so that a text of tens of megabytes gets its room once instead of being copied again
// each time it outgrows it.
size_t entry_room(const RecycleEntry& e) {
  return 2 * e.original_path.size() + (e.data_path ? e.data_path->size() : 0) + e.info_path.size() +
         e.owner_sid.size() + 160;
}

size_t skipped_room(const std::vector<SkippedPlace>& skipped) {
  size_t room = 2;
  for (const auto& [path, reason] : skipped) room += path.size() + reason.size() + 8;
  return room;
}

// The fewest entries a part of the text is written with: fewer are not worth a thread.
constexpr size_t kEntriesPerTextPart = 2048;
constexpr size_t kMaxTextParts = 16;

}  // namespace

void write_recycle_listing(json::Writer& w, const RecycleBinListing& listing) {
  size_t room = 64 + skipped_room(listing.skipped);
  for (const RecycleEntry& e : listing.entries) room += entry_room(e);
  w.reserve(room);
  w.begin_object();
  w.key("entries");
  w.begin_array();
  for (const auto& e : listing.entries) write_recycle_entry(w, e);
  w.end_array();
  w.key("skipped");
  write_skipped_pairs(w, listing.skipped);
  w.end_object();
}

std::string recycle_listing_text(const RecycleBinListing& listing, const ForEachIndex& for_each) {
  const std::vector<RecycleEntry>& entries = listing.entries;
  const size_t parts = for_each ? std::clamp<size_t>(entries.size() / kEntriesPerTextPart, 1, kMaxTextParts) : 1;
  if (parts == 1) {
    json::Writer w;
    write_recycle_listing(w, listing);
    return w.take();
  }
  // Each part is written as an array of its entries; the parts' texts without their brackets,
  // joined by commas, are the whole array's.
  std::vector<std::string> texts(parts);
  const auto bounds = [&](size_t k) { return std::pair{entries.size() * k / parts, entries.size() * (k + 1) / parts}; };
  for_each(parts, [&](size_t k) {
    const auto [begin, end] = bounds(k);
    size_t room = 2;
    for (size_t i = begin; i < end; ++i) room += entry_room(entries[i]);
    json::Writer w;
    w.reserve(room);
    w.begin_array();
    for (size_t i = begin; i < end; ++i) write_recycle_entry(w, entries[i]);
    w.end_array();
    texts[k] = w.take();
  });
  json::Writer tail;
  tail.reserve(skipped_room(listing.skipped) + 16);
  write_skipped_pairs(tail, listing.skipped);
  size_t size = 32 + tail.text().size();
  for (const std::string& t : texts) size += t.size();
  std::string out;
  out.reserve(size);
  out += "{\"entries\":[";
  for (size_t k = 0; k < parts; ++k) {
    if (k > 0) out += ',';
    out.append(texts[k], 1, texts[k].size() - 2);
    std::string().swap(texts[k]);
  }
  out += "],\"skipped\":";
  out += tail.text();
  out += '}';
  return out;
}

}  // namespace vl::lostwork
