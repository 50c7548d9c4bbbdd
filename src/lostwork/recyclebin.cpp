#include "lostwork/recyclebin.h"

#include <algorithm>
#include <unordered_map>

#include "domain/bytes.h"
#include "domain/text.h"
#include "platform/output_file.h"
#include "platform/read_file.h"

namespace vl::lostwork {
namespace {

constexpr uint64_t kFiletimeTicksPerSecond = 10'000'000;
constexpr uint64_t kFiletimeSeconds1980 = 11'960'006'400;
constexpr uint64_t kFiletimeSeconds2200 = 18'902'592'000;
constexpr int64_t kFiletimeUnixOffset = 11'644'473'600;

DomainError invalid(std::string message) { return DomainError(ErrorKind::InvalidData, std::move(message)); }

// "$I..." / "$R..." (letter in either case), longer than the two bytes.
bool has_marker(std::string_view name, char upper) {
  return name.size() > 2 && name[0] == '$' && (name[1] == upper || name[1] == static_cast<char>(upper + 32));
}

std::string pairing_key(std::string_view name) { return ascii_lower(name.substr(2)); }

// How an index file is read: as read_head reads the head of a file.
constexpr platform::ReadFileOptions kHeadRead{.regular_only = false, .truncate_at_cap = true};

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
  std::string problem;
};

ReadRecord read_record(Result<std::vector<uint8_t>> head);

}  // namespace

std::optional<int64_t> recycle_time_from_filetime(uint64_t filetime) {
  if (filetime == 0) return std::nullopt;
  const uint64_t s = filetime / kFiletimeTicksPerSecond;
  if (s < kFiletimeSeconds1980 || s >= kFiletimeSeconds2200) return std::nullopt;
  return static_cast<int64_t>(s) - kFiletimeUnixOffset;
}

Result<std::string> decode_recycle_path(std::span<const uint8_t> field) {
  std::vector<uint16_t> units;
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
    if (units == 0 || units > kMaxRecyclePathUnits) return fail(invalid("$I v2: bad path length"));
    const size_t need = 28 + 2 * static_cast<size_t>(units);
    if (n < need) return fail(invalid("$I v2: truncated path"));
    field = bytes.subspan(28, 2 * static_cast<size_t>(units));
  } else {
    return fail(invalid("$I: unknown version " + std::to_string(info.format_version)));
  }
  VL_TRY(info.original_path, decode_recycle_path(field));
  info.deleted_at = recycle_time_from_filetime(filetime);
  return info;
}

namespace {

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
    if (e.name.size() == 12 && is_valid_utf8(e.name) && ascii_iequals(e.name, "$recycle.bin")) roots.push_back(e.path);
  }
  return roots;
}

std::vector<RecycleFolderEntry> list_folder_entries(const std::vector<FolderEntry>& folder) {
  std::vector<RecycleFolderEntry> out;
  out.reserve(folder.size());
  for (const auto& e : folder) out.push_back({utf8_lossy(e.name), e.path, e.type == EntryType::Directory});
  return out;
}

std::vector<RecycleFolderEntry> list_folder_entries(std::vector<FolderEntry>&& folder) {
  std::vector<RecycleFolderEntry> out;
  out.reserve(folder.size());
  for (auto& e : folder) {
    std::string name = is_valid_utf8(e.name) ? std::move(e.name) : utf8_lossy(e.name);
    out.push_back({std::move(name), std::move(e.path), e.type == EntryType::Directory});
  }
  return out;
}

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
      if (user.type != EntryType::Directory) continue;
      const std::string owner = utf8_lossy(user.name);
      auto listed = list_folder(user.path);
      if (!listed) {
        listing.skipped.emplace_back(user.path, listed.error().message);
        continue;
      }
      std::vector<RecycleFolderEntry> entries = list_folder_entries(std::move(*listed));
      // Every path here is the folder's joined with a name: their order is that of what follows
      // the folder, which is all a comparison needs to walk.
      const size_t common = user.path.size() + (user.path.ends_with('/') ? 0 : 1);
      // A name holds no '/'; where none holds a '\\' either, each is one component and its
      // bytes decide.
      const bool plain = std::none_of(entries.begin(), entries.end(), [common](const RecycleFolderEntry& e) {
        return e.path.find('\\', common) != std::string::npos;
      });
      const auto name_order = [common, plain](const RecycleFolderEntry& a, const RecycleFolderEntry& b) {
        const std::string_view x = std::string_view(a.path).substr(common), y = std::string_view(b.path).substr(common);
        if (plain) return x.compare(y);
        return path_less(x, y) ? -1 : (path_less(y, x) ? 1 : 0);
      };
      // The data files by their key; of two whose keys differ only in letter case, the one
      // later in name order.
      std::unordered_map<std::string, const RecycleFolderEntry*> data;
      data.reserve(entries.size() / 2 + 1);
      std::vector<RecycleFolderEntry*> infos;
      infos.reserve(entries.size() / 2 + 1);
      for (auto& e : entries) {
        if (has_marker(e.name, 'R')) {
          auto [at, added] = data.try_emplace(pairing_key(e.name), &e);
          if (!added && name_order(*at->second, e) < 0) at->second = &e;
        } else if (has_marker(e.name, 'I') && !e.is_dir) {
          infos.push_back(&e);
        }
      }
      std::sort(infos.begin(), infos.end(), [&](const RecycleFolderEntry* a, const RecycleFolderEntry* b) {
        const int c = name_order(*a, *b);
        return c != 0 ? c < 0 : a < b;
      });
      // The index files are read a block at a time (on many threads when the caller gives
      // them) and taken in name order, so that the limit cuts where a one-by-one read would.
      // Opened by name inside the folder, which spares each open a walk of the whole path;
      // where the folder cannot be opened so, each file is opened by its path.
      platform::UniqueFd folder;
      if (!infos.empty()) {
        if (auto opened = platform::open_folder(user.path)) folder = std::move(*opened);
      }
      // Each reader makes the entry of the index it read, so that what is left in order is
      // only taking them.
      std::vector<ReadEntry> read(std::min(infos.size(), kRecycleReadBlock));
      listing.entries.reserve(std::min(listing.entries.size() + infos.size(), kMaxRecycleEntries));
      bool full = false;
      for (size_t start = 0; start < infos.size() && !full; start += kRecycleReadBlock) {
        const size_t count = std::min(kRecycleReadBlock, infos.size() - start);
        const auto read_one = [&](size_t k) {
          RecycleFolderEntry& e = *infos[start + k];
          ReadRecord record =
              read_record(folder.valid() ? platform::read_file_capped_in(folder, e.path.substr(common), e.path,
                                                                         kMaxRecycleInfoBytes, kHeadRead)
                                         : read_head(e.path, kMaxRecycleInfoBytes));
          ReadEntry& out = read[k];
          out.entry.reset();
          if (!record.info) {
            out.problem = std::move(record.problem);
            return;
          }
          RecycleEntry& entry = out.entry.emplace();
          entry.original_path = std::move(record.info->original_path);
          entry.deleted_at = record.info->deleted_at;
          entry.size = record.info->original_size;
          if (auto found = data.find(pairing_key(e.name)); found != data.end()) {
            entry.data_path = found->second->path;
            entry.is_directory = found->second->is_dir;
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
          RecycleFolderEntry& e = *infos[start + k];
          if (listing.entries.size() >= kMaxRecycleEntries) {
            listing.skipped.emplace_back(user.path, "too_many_recycle_bin_entries");
            full = true;
            break;
          }
          if (!read[k].entry) {
            listing.skipped.emplace_back(e.path, std::move(read[k].problem));
            continue;
          }
          read[k].entry->info_path = std::move(e.path);
          listing.entries.push_back(std::move(*read[k].entry));
        }
      }
    }
  }
  // Newest first, then by original path; equal ones keep the order they were read in.
  std::vector<uint32_t> order(listing.entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  const auto& all = listing.entries;
  std::sort(order.begin(), order.end(), [&all](uint32_t i, uint32_t j) {
    const RecycleEntry& a = all[i];
    const RecycleEntry& b = all[j];
    if (a.deleted_at.has_value() != b.deleted_at.has_value()) return a.deleted_at.has_value();
    if (a.deleted_at && *a.deleted_at != *b.deleted_at) return *a.deleted_at > *b.deleted_at;
    const int c = a.original_path.compare(b.original_path);
    return c != 0 ? c < 0 : i < j;
  });
  std::vector<RecycleEntry> sorted;
  sorted.reserve(order.size());
  for (const uint32_t i : order) sorted.push_back(std::move(listing.entries[i]));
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

void write_recycle_listing(json::Writer& w, const RecycleBinListing& listing) {
  // Room for the whole answer first (a Windows path's backslashes are escaped, doubling
  // them), so that tens of megabytes are not copied again each time the text outgrows its room.
  size_t room = 64;
  for (const RecycleEntry& e : listing.entries) {
    room += 2 * e.original_path.size() + e.data_path.value_or(std::string()).size() + e.info_path.size() +
            e.owner_sid.size() + 160;
  }
  for (const auto& [path, reason] : listing.skipped) room += path.size() + reason.size() + 8;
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

}  // namespace vl::lostwork
