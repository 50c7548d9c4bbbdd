/*
 * Finds the pictures inside Windows thumbnail cache databases and reads a single one back out on
 * request. Listing goes from folders to database files to a forward scan of each file, and gathers
 * results, skipped paths and the truncated mark in one shared ThumbnailListing. A listed picture
 * holds no image bytes, just the database path, an offset and a length. Extraction opens the
 * database again from those values and repeats the probe used for listing, so both must agree on
 * what counts as a picture. The last functions write the listing as JSON.
 */
#include "lostwork/thumbcache.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "domain/bytes.h"
#include "domain/text.h"
#include "platform/file_system.h"

namespace vl::lostwork {
namespace {

// Serves both as the signature at the start of the file and as the marker at the start of each
// entry, which is why the scan begins after the first four bytes.
constexpr std::array<uint8_t, 4> kCmmm{'C', 'M', 'M', 'M'};
constexpr std::array<uint8_t, 3> kJpegSig{0xFF, 0xD8, 0xFF};
constexpr std::array<uint8_t, 8> kPngSig{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<uint8_t, 2> kBmpSig{0x42, 0x4D};

bool starts_with(std::span<const uint8_t> bytes, std::span<const uint8_t> sig) {
  return bytes.size() >= sig.size() && std::equal(sig.begin(), sig.end(), bytes.begin());
}

// Gives the first match at or after `from`, as an index into the window and not relative to
// `from`. A signature cut off by the window's end does not match, so a caller that reads in blocks
// must overlap them.
std::optional<size_t> find_sig(std::span<const uint8_t> window, size_t from, std::span<const uint8_t> sig) {
  if (window.size() < sig.size()) return std::nullopt;
  for (size_t i = from; i + sig.size() <= window.size(); ++i) {
    if (std::equal(sig.begin(), sig.end(), window.begin() + static_cast<std::ptrdiff_t>(i))) return i;
  }
  return std::nullopt;
}

// The cache file, opened read-only without following a link or waiting on a pipe.
[[nodiscard]] Result<platform::UniqueFd> open_cache_file(const std::string& path) {
  return platform::open_read_only(path, {.follow_links = false, .nonblocking = true});
}

// Fills the digits from the right, so the result keeps its leading zeros: 0x1a gives
// "000000000000001a".
std::string hex16(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[v & 0xF];
    v >>= 4;
  }
  return out;
}

// An unknown width or height counts as area 0, which puts such pictures last. The product is taken
// in 64 bits because two 32-bit edges can overflow 32.
uint64_t area_of(const ThumbnailEntry& e) {
  if (!e.width || !e.height) return 0;
  return static_cast<uint64_t>(*e.width) * static_cast<uint64_t>(*e.height);
}

void sort_thumbnails(std::vector<ThumbnailEntry>& thumbs) {
  stable_sort_by(thumbs, [](const ThumbnailEntry& a, const ThumbnailEntry& b) {
    const uint64_t aa = area_of(a), ab = area_of(b);
    if (aa != ab) return aa > ab;
    // Ids compare as text, so for equal areas in one database "#1000" comes before "#200". This
    // keeps the order the same from run to run.
    return a.id < b.id;
  });
}

// Failures are recorded in the listing and not returned, so one unreadable folder or database does
// not stop the others.
void list_one_folder(const std::string& folder, const CancelFlag& cancel, Deadline deadline,
                     ThumbnailListing& listing) {
  auto entries = list_folder(folder);
  if (!entries) {
    listing.skipped.emplace_back(folder, "read_dir_failed");
    return;
  }
  std::vector<std::string> dbs = find_thumbcache_dbs(*entries);
  stable_sort_by(dbs, [](const auto& a, const auto& b) { return path_less(a, b); });
  for (const auto& db : dbs) {
    if (auto s = read_thumbcache_file(db, cancel, deadline, listing); !s) listing.skipped.emplace_back(db, s.error().message);
  }
}

}  // namespace

std::vector<std::string> find_thumbcache_dbs(const std::vector<FolderEntry>& folder) {
  std::vector<std::string> out;
  for (const auto& e : folder) {
    if (out.size() >= kMaxThumbcacheDatabases) break;
    const std::string name = ascii_lower(utf8_lossy(e.name));
    // Index files are left out by the "idx" test: "Thumbcache_256.db" is taken,
    // "thumbcache_idx.db" is not. The name is lower-cased for the comparison alone; the path is
    // handed on as it was.
    if (name.size() >= 11 && name.starts_with("thumbcache_") && name.ends_with(".db") &&
        name.find("idx") == std::string::npos) {
      out.push_back(e.path);
    }
  }
  return out;
}

// Gives the picture's offset within the entry. All three signatures are searched and the smallest
// offset wins, so their order in the list does not matter. Nothing is found when the entry ends at
// or before the window's start.
std::optional<size_t> find_thumbnail_payload(std::span<const uint8_t> entry) {
  const size_t end = std::min(entry.size(), kThumbPayloadWindowEnd);
  if (end <= kThumbPayloadWindowStart) return std::nullopt;
  const auto window = entry.first(end);
  std::optional<size_t> best;
  for (std::span<const uint8_t> sig : {std::span<const uint8_t>(kJpegSig), std::span<const uint8_t>(kPngSig),
                                       std::span<const uint8_t>(kBmpSig)}) {
    auto at = find_sig(window, kThumbPayloadWindowStart, sig);
    if (at && (!best || *at < *best)) best = at;
  }
  return best;
}

// Expects the picture to start at the first byte, while other bytes may follow it. The length it
// gives is at most the size of the input.
std::optional<ThumbnailPayload> probe_thumbnail_payload(std::span<const uint8_t> b) {
  const size_t m = b.size();
  if (m >= 3 && starts_with(b, kJpegSig)) {
    ThumbnailPayload p{FileKind::Jpeg, std::nullopt, std::nullopt, m};
    size_t q = 2;
    // The bound covers the furthest byte read below, q + 8.
    while (q + 9 < m) {
      if (b[q] != 0xFF) break;
      const uint8_t marker = b[q + 1];
      // After a start of scan (DA) comes compressed data, not segments led by a length, so the
      // walk must end here. The size then stays unknown but the picture is still accepted.
      if (marker == 0xD9 || marker == 0xDA) break;
      // Frame headers carry the size, height before width. C4, C8 and CC lie in the same range but
      // are not frame headers, so reading a size from them would give nonsense.
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        p.height = be16(b, q + 5);
        p.width = be16(b, q + 7);
        break;
      }
      // A segment's length counts its own two bytes but not the marker: at q = 2 with length 16
      // the next marker is at 20.
      q += size_t{2} + be16(b, q + 2);
    }
    // Searching from the back finds the last end marker, so one belonging to an embedded preview
    // does not cut the picture short. Without an end marker the whole input counts.
    for (size_t i = m; i >= 2; --i) {
      if (b[i - 2] == 0xFF && b[i - 1] == 0xD9) {
        p.length = i;
        break;
      }
    }
    return p;
  }
  if (m >= 8 && starts_with(b, kPngSig)) {
    if (m < 24) return std::nullopt;
    ThumbnailPayload p{FileKind::Png, be32(b, 16), be32(b, 20), m};
    for (size_t i = m; i >= 4; --i) {
      if (b[i - 4] == 'I' && b[i - 3] == 'E' && b[i - 2] == 'N' && b[i - 1] == 'D') {
        // A four-byte checksum follows the chunk name: "IEND" at offset 100 gives i = 104 and
        // length 108. The minimum keeps the length inside the input when the checksum is cut off.
        p.length = std::min<uint64_t>(i + 4, m);
        break;
      }
    }
    return p;
  }
  if (m > 25 && starts_with(b, kBmpSig)) {
    const uint32_t declared = le32(b, 2);
    const auto width = static_cast<int32_t>(le32(b, 18));
    const auto raw_height = static_cast<int32_t>(le32(b, 22));
    // A negative height marks a bitmap stored top row first. It is widened before the sign
    // changes, since the smallest 32-bit value has no positive counterpart in 32 bits.
    const uint64_t height = raw_height < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(raw_height))
                                           : static_cast<uint64_t>(raw_height);
    if (width < 1 || static_cast<uint32_t>(width) > kMaxBmpEdge || height > kMaxBmpEdge) return std::nullopt;
    // The declared size becomes the picture's length, so it must cover the header fields read
    // above and stay within the input.
    if (declared <= 25 || declared > m) return std::nullopt;
    return ThumbnailPayload{FileKind::Bmp, static_cast<uint32_t>(width), static_cast<uint32_t>(height), declared};
  }
  return std::nullopt;
}

Status read_thumbcache_file(const std::string& path, const CancelFlag& cancel, Deadline deadline,
                            ThumbnailListing& listing) {
  VL_TRY(const Attributes attrs, read_attributes(path));
  if (attrs.type != EntryType::File) return fail(ErrorKind::InvalidData, "not a regular file");
  const uint64_t file_len = attrs.size;
  VL_TRY(platform::UniqueFd fd, open_cache_file(path));
  std::array<uint8_t, 4> sig{};
  auto got = platform::read_fully_at(fd.get(), std::span(sig), 0);
  if (!got) return fail(got.error());
  if (*got < sig.size()) return fail(error_from_io(IoFailure::of(IoCategory::UnexpectedEof)));
  if (sig != kCmmm) return fail(ErrorKind::InvalidData, "thumbcache_bad_signature");
  // Added before the scan, so a read error later on leaves the database and the pictures found so
  // far in the listing, next to the skipped entry its caller adds.
  listing.databases.emplace_back(path, file_len);
  const std::string db_name = utf8_lossy(windows_file_name(path));
  const std::string id_prefix = utf8_lossy(path) + "#";

  // One pass over the file: the block read last is searched on from where the scan stands, and
  // a header or an entry that lies inside it is taken from it; only a position past its end (or
  // too near it to hold a header) makes a new read. Markers the header check rejects thus cost
  // no reading, and neither do small entries.
  std::vector<uint8_t> block(kThumbScanBlock);
  uint64_t block_at = 0;
  size_t block_len = 0;
  std::vector<uint8_t> entry_buf;
  uint64_t p = 4, count = 0;
  while (p + 24 < file_len) {
    // The count takes in entries without a usable picture too. The deadline is shared by all
    // databases, so once it has passed, later ones stop at this check as well.
    if (cancel.is_cancelled() || count >= kMaxThumbcacheEntriesPerDb || std::chrono::steady_clock::now() >= deadline) {
      listing.truncated = true;
      break;
    }
    if (p < block_at || p + 8 > block_at + block_len) {
      auto n = platform::read_fully_at(fd.get(), std::span(block), p);
      if (!n) return fail(n.error());
      block_at = p;
      block_len = *n;
      if (block_len < 8) break;
    }
    const std::span<const uint8_t> held(block.data(), block_len);
    auto at = find_sig(held, static_cast<size_t>(p - block_at), kCmmm);
    if (!at) {
      // The last three bytes may be the start of a marker, so the next block begins with them: a
      // block at 1000 of 100 bytes continues at 1097. At least 8 bytes were held, so the position
      // still moves forward.
      p = block_at + block_len - 3;
      continue;
    }
    const uint64_t e = block_at + *at;
    std::array<uint8_t, 16> header{};
    if (*at + header.size() <= block_len) {
      std::copy_n(held.begin() + static_cast<std::ptrdiff_t>(*at), header.size(), header.begin());
    } else {
      auto h = platform::read_fully_at(fd.get(), std::span(header), e);
      if (!h || *h < header.size()) break;
    }
    const uint64_t size = le32(header.data() + 4);
    const uint64_t hash = le64(header.data() + 8);
    // A marker with an impossible size is taken for chance bytes, and the search resumes right
    // behind it. The sum cannot wrap for a real file position, as the size has 32 bits.
    if (size < kMinThumbEntrySize || size > kMaxThumbEntrySize || e + size > file_len) {
      p = e + 4;
      continue;
    }
    // Points into either the block or entry_buf, so it must not be used after the next read into
    // them.
    std::span<const uint8_t> entry;
    if (*at + size <= block_len) {
      entry = held.subspan(*at, static_cast<size_t>(size));
    } else {
      entry_buf.resize(static_cast<size_t>(size));
      auto r = platform::read_fully_at(fd.get(), std::span(entry_buf), e);
      if (!r) return fail(r.error());
      if (*r < entry_buf.size()) return fail(error_from_io(IoFailure::of(IoCategory::UnexpectedEof)));
      entry = entry_buf;
    }
    if (auto k = find_thumbnail_payload(entry)) {
      auto payload = probe_thumbnail_payload(entry.subspan(*k));
      if (payload && payload->length >= kMinListedThumbBytes) {
        ThumbnailEntry t;
        t.id = id_prefix + std::to_string(e);
        t.db_path = path;
        t.db_name = db_name;
        t.offset = e;
        // Counted from the start of the file, so extraction needs no entry header: an entry at
        // 1000 with its picture 90 bytes in gives 1090.
        t.data_offset = e + *k;
        t.data_len = payload->length;
        t.file_type = payload->file_type;
        t.width = payload->width;
        t.height = payload->height;
        t.cache_hash = hex16(hash);
        listing.thumbnails.push_back(std::move(t));
      }
    }
    ++count;
    // Skips the entry whole, so that marker bytes inside its picture are not taken for another
    // entry.
    p = e + size;
  }
  return {};
}

ThumbnailListing list_thumbcache(const std::string& folder, const CancelFlag& cancel,
                                 std::chrono::steady_clock::duration budget) {
  return list_thumbcache_folders({folder}, cancel, budget);
}

ThumbnailListing list_thumbcache_folders(const std::vector<std::string>& folders, const CancelFlag& cancel,
                                         std::chrono::steady_clock::duration budget) {
  // Set once for all folders, so the budget bounds the whole listing and not each folder.
  const Deadline deadline = std::chrono::steady_clock::now() + budget;
  ThumbnailListing listing;
  for (const auto& folder : folders) list_one_folder(folder, cancel, deadline, listing);
  sort_thumbnails(listing.thumbnails);
  return listing;
}

std::vector<std::string> thumbcache_folders_below(const std::string& folder) {
  constexpr std::string_view kExplorer = "AppData/Local/Microsoft/Windows/Explorer";
  auto plain_folder = [](const std::string& path) {
    auto a = read_attributes(path);
    return a && a->type == EntryType::Directory;
  };
  // The folder itself is listed without a check, so it may be a cache folder already; the places
  // below it are added just when they exist as directories.
  std::vector<std::string> out{folder};
  if (const std::string own = join_path(folder, kExplorer); plain_folder(own)) out.push_back(own);
  if (auto users = list_folder(join_path(folder, "Users"))) {
    // Sorted before the cut, so that the profiles kept do not depend on the order the file system
    // gives them in.
    stable_sort_by(*users, [](const auto& a, const auto& b) { return a.name < b.name; });
    if (users->size() > kMaxThumbcacheProfiles) users->resize(kMaxThumbcacheProfiles);
    for (const auto& u : *users) {
      if (u.type != EntryType::Directory) continue;
      if (const std::string cache = join_path(u.path, kExplorer); plain_folder(cache)) out.push_back(cache);
    }
  }
  return out;
}

Result<std::vector<uint8_t>> extract_thumbnail(const ThumbnailEntry& entry) {
  // Checked before the buffer is allocated, because the length comes from the caller's entry.
  if (entry.data_len == 0 || entry.data_len > kMaxThumbEntrySize) {
    return fail(ErrorKind::InvalidData, "thumbnail length out of range");
  }
  VL_TRY(const Attributes attrs, read_attributes(entry.db_path));
  // The saturating sum keeps a huge offset from wrapping round to a small end that would pass.
  if (attrs.type != EntryType::File || attrs.size < sat_add(entry.data_offset, entry.data_len)) {
    return fail(ErrorKind::InvalidData, "thumbnail outside cache file");
  }
  VL_TRY(platform::UniqueFd fd, open_cache_file(entry.db_path));
  std::vector<uint8_t> bytes(static_cast<size_t>(entry.data_len));
  auto got = platform::read_fully_at(fd.get(), std::span(bytes), entry.data_offset);
  if (!got) return fail(got.error());
  if (*got < bytes.size()) return fail(error_from_io(IoFailure::of(IoCategory::UnexpectedEof)));
  // The cache may have been rewritten since it was listed. If the bytes no longer start a picture
  // of the listed type, the extraction fails instead of giving other data.
  auto payload = probe_thumbnail_payload(bytes);
  if (!payload || payload->file_type != entry.file_type) {
    return fail(ErrorKind::InvalidData, "thumbnail_changed_since_listing");
  }
  return bytes;
}

void write_thumbnail_entry(json::Writer& w, const ThumbnailEntry& t) {
  w.begin_object();
  w.member("id", t.id);
  w.member("db_path", t.db_path);
  w.member("db_name", t.db_name);
  w.member("offset", t.offset);
  w.member("data_offset", t.data_offset);
  w.member("data_len", t.data_len);
  w.member("file_type", file_kind_name(t.file_type));
  // An unknown size is written as null, so both keys are present in each entry.
  w.key("width");
  if (t.width) w.uint(*t.width); else w.null();
  w.key("height");
  if (t.height) w.uint(*t.height); else w.null();
  w.member("cache_hash", t.cache_hash);
  w.end_object();
}

void write_thumbnail_listing(json::Writer& w, const ThumbnailListing& listing) {
  w.begin_object();
  w.key("thumbnails");
  w.begin_array();
  for (const auto& t : listing.thumbnails) write_thumbnail_entry(w, t);
  w.end_array();
  w.key("databases");
  w.begin_array();
  // Each database is a two-element array, path then size; the skipped ones below pair the path
  // with the reason.
  for (const auto& [path, size] : listing.databases) {
    w.begin_array();
    w.string(path);
    w.uint(size);
    w.end_array();
  }
  w.end_array();
  w.key("skipped");
  w.begin_array();
  for (const auto& [path, reason] : listing.skipped) {
    w.begin_array();
    w.string(path);
    w.string(reason);
    w.end_array();
  }
  w.end_array();
  w.member("truncated", listing.truncated);
  w.end_object();
}

}  // namespace vl::lostwork
