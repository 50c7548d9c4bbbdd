/*
 * Opens a VMDK as one read-only BlockSource. open_vmdk checks the first four bytes and hands the
 * file either to the single sparse extent route or, as text, to the descriptor parser. Both routes
 * build a VmdkSource, a list of extents laid end to end over the virtual disk, whose read_at cuts
 * a request at extent borders and serves each piece from a flat file, a sparse extent or zeros.
 * Files named by a descriptor first pass check_vmdk_extent_path, then are read through an
 * ExtentFiles cache that all extents of that disk share.
 */
#include "storage/vmdk.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <variant>
#include <vector>

#include "domain/path_text.h"
#include "domain/text.h"
#include "storage/container_bytes.h"
#include "storage/image_file.h"
#include "storage/vmdk_sparse.h"

namespace vl::storage {
namespace {

constexpr uint64_t kSector = 512;
// The largest sector count whose byte value fits in 64 bits: (2^55 - 1) * 512 is 2^64 - 512, while
// 2^55 * 512 would wrap to 0. Sizes and offsets are compared with it before they are multiplied by
// kSector.
constexpr uint64_t kMaxExtentSectors = (1ULL << 55) - 1;

// --- text helpers over valid UTF-8 -------------------------------------------------

// Decodes the code point at s[i] (s is valid UTF-8) and its length in bytes.
std::pair<uint32_t, size_t> decode(std::string_view s, size_t i) {
  const auto b = static_cast<uint8_t>(s[i]);
  auto cont = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F); };
  if (b < 0x80) return {b, 1};
  // The lead byte's top bits give the length and its low bits the high part of the value: C2 A0
  // becomes (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  if ((b >> 5) == 0x6 && i + 1 < s.size()) return {((b & 0x1Fu) << 6) | cont(1), 2};
  if ((b >> 4) == 0xE && i + 2 < s.size()) return {((b & 0x0Fu) << 12) | (cont(1) << 6) | cont(2), 3};
  if ((b >> 3) == 0x1E && i + 3 < s.size()) {
    return {((b & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
  }
  // A stray continuation byte, or a sequence cut off by the end of s, counts as one replacement
  // character of length 1, so loops that add the length still advance and stay in bounds.
  return {0xFFFD, 1};
}

// The Unicode White_Space set rather than just the ASCII blanks, so a no-break or ideographic
// space also separates fields.
bool is_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Position of the first white-space character at or after `from`, or s.size().
size_t find_space(std::string_view s, size_t from = 0) {
  for (size_t i = from; i < s.size();) {
    auto [c, n] = decode(s, i);
    if (is_space(c)) return i;
    i += n;
  }
  return s.size();
}

// Scans forward only, because a code point can be decoded only from its lead byte. `end` moves
// just past each non-space character and so stops after the last one: for " a b " start is 1, end
// goes 2 then 4, and "a b" is returned. Input that is all white space gives an empty view.
std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [c, n] = decode(s, start);
    if (!is_space(c)) break;
    start += n;
  }
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    auto [c, n] = decode(s, i);
    i += n;
    if (!is_space(c)) end = i;
  }
  return s.substr(start, end - start);
}

// Bytes of 0x80 and above pass through unchanged, so multi-byte UTF-8 characters stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  return out;
}
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  return out;
}

// Decimal digits with one optional leading '+'. Empty text, a lone '+', any other character or a
// value above 2^64 - 1 gives nullopt instead of a wrapped number.
std::optional<uint64_t> parse_sectors(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto m = checked_mul(v, 10);
    if (!m) return std::nullopt;
    auto a = checked_add(*m, static_cast<uint64_t>(c - '0'));
    if (!a) return std::nullopt;
    v = *a;
  }
  return v;
}

// --- extent lines -------------------------------------------------------------------

[[nodiscard]] Result<VmdkExtentLine> parse_extent_line(std::string_view line) {
  // The caller passes a trimmed line that starts with an access word. In `RW 2048 FLAT "a.vmdk"
  // 0`, access_end is 2, size_start 3 and size_end 7, so the size is 2048; type, quoted name and
  // offset are then cut from the front of `rest` in turn.
  const size_t access_end = find_space(line);
  size_t size_start = line.size();
  // Steps over one separator by its decoded length, as a white-space character may take two or
  // three bytes.
  if (access_end < line.size()) size_start = access_end + decode(line, access_end).second;
  const size_t size_end = find_space(line, size_start);
  const auto size = parse_sectors(trim(line.substr(size_start, size_end - size_start)));
  if (!size) return fail(ErrorKind::InvalidData, "vmdk: bad extent size");

  VmdkExtentLine out;
  out.size = *size;
  std::string_view rest = trim(line.substr(size_end));
  const size_t type_end = find_space(rest);
  out.type = ascii_upper(rest.substr(0, type_end));
  rest = trim(rest.substr(type_end));
  // Quotes mark the name, which may contain spaces. Without a quote file_name stays unset and the
  // next token is taken as the offset.
  if (!rest.empty() && rest.front() == '"') {
    const size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return fail(ErrorKind::InvalidData, "vmdk: unterminated extent file name");
    out.file_name = std::string(rest.substr(1, close - 1));
    rest = trim(rest.substr(close + 1));
  }
  // A missing offset leaves the default 0, and anything after this token is ignored.
  const std::string_view token = rest.substr(0, find_space(rest));
  if (!token.empty()) {
    const auto offset = parse_sectors(token);
    if (!offset) return fail(ErrorKind::InvalidData, "vmdk: bad extent offset");
    out.offset = *offset;
  }
  return out;
}

// The word only marks a line as an extent, in upper case. It is not kept in VmdkExtentLine, so all
// three are handled alike later.
bool is_extent_access(std::string_view token) {
  return token == "RW" || token == "RDONLY" || token == "NOACCESS";
}

// --- extent files -------------------------------------------------------------------

// A split disk lists an extent file per 2 GiB: a large one has thousands, more than a
// process may hold open. The files are opened when read and kept in a small cache, the
// least recently read closed first; a file being read stays open until its read ends.
class ExtentFiles {
 public:
  // The lock is held during the open as well, so two threads that miss on the same path do not
  // both open it. The search is linear, over at most kVmdkMaxOpenExtentFiles entries.
  [[nodiscard]] Result<std::shared_ptr<ImageFileSource>> get(const std::string& path) const {
    std::lock_guard lock(mu_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->first == path) {
        // splice relinks the node at the front without copying it or reopening the file; this
        // keeps the list in order of last use.
        open_.splice(open_.begin(), open_, it);
        return open_.front().second;
      }
    }
    VL_TRY(auto file, open_component_file(path));
    // Evicts only after the new file has opened, so a failed open costs no cached one. Dropping
    // the entry releases just the cache's reference.
    if (open_.size() >= kVmdkMaxOpenExtentFiles) open_.pop_back();
    open_.emplace_front(path, std::shared_ptr<ImageFileSource>(std::move(file)));
    return open_.front().second;
  }

 private:
  // Mutable, as the extents hold the cache as a pointer to const and get() still has to reorder
  // it.
  mutable std::mutex mu_;
  mutable std::list<std::pair<std::string, std::shared_ptr<ImageFileSource>>> open_;  // most recent first
};

// One extent file, opened through the cache on every read. Its length and description are
// those it had when the disk was opened.
class ExtentFile final : public BlockSource {
 public:
  [[nodiscard]]
  static Result<std::unique_ptr<ExtentFile>> open(std::shared_ptr<const ExtentFiles> files, std::string path) {
    // Opening once here makes a missing file fail when the disk is opened, not at the first read,
    // and supplies the length and description that are kept.
    VL_TRY(auto file, files->get(path));
    return std::unique_ptr<ExtentFile>(
        new ExtentFile(std::move(files), std::move(path), file->len(), file->description()));
  }
  std::string description() const override { return description_; }
  uint64_t len() const override { return len_; }
  uint32_t sector_size() const override { return 512; }
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    // This local reference keeps the file alive through the read even if another thread evicts it
    // meanwhile.
    VL_TRY(auto file, files_->get(path_));
    return (file)->read_at(offset, buf);
  }

 private:
  ExtentFile(std::shared_ptr<const ExtentFiles> files, std::string path, uint64_t len, std::string description)
      : files_(std::move(files)), path_(std::move(path)), len_(len), description_(std::move(description)) {}
  // Shared by every extent of the disk, so the open-file limit counts for the disk as a whole and
  // the cache lives as long as its last user.
  std::shared_ptr<const ExtentFiles> files_;
  std::string path_;
  uint64_t len_;
  std::string description_;
};

// --- the opened disk ----------------------------------------------------------------

struct FlatExtent {
  std::unique_ptr<BlockSource> file;
  // In bytes, already converted from the descriptor's sectors.
  uint64_t data_offset = 0;
};
struct ZeroExtent {};
using ExtentKind = std::variant<FlatExtent, std::unique_ptr<VmdkSparseExtent>, ZeroExtent>;

// `start` and `length` are byte positions on the virtual disk, not in the extent's file.
struct VmdkExtent {
  ExtentKind kind;
  uint64_t start = 0;
  uint64_t length = 0;
};

// The extents must be sorted and without gaps, each starting where the one before ends, and
// `total` must be their summed length. read_at relies on this for its binary search and for moving
// on to the next extent.
class VmdkSource final : public BlockSource {
 public:
  VmdkSource(std::vector<VmdkExtent> extents, uint64_t total)
      : extents_(std::move(extents)), total_(total) {}

  void set_description(std::string d) { description_ = std::move(d); }
  std::string description() const override { return description_; }
  uint64_t len() const override { return total_; }
  uint32_t sector_size() const override { return 512; }

  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset >= total_) return size_t{0};
    // Reads are short only at the end of the disk, and return 0 at or past it.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total_ - offset));
    // The first extent whose end lies beyond the offset.
    auto it = std::upper_bound(extents_.begin(), extents_.end(), offset,
                               [](uint64_t off, const VmdkExtent& e) { return off < e.start + e.length; });
    size_t done = 0;
    while (done < n && it != extents_.end()) {
      // `v` is the position inside the current extent. With extents of 1024 and 4096 bytes, 512
      // bytes read at 768 become v = 768 with a piece of 256, then v = 0 in the second extent with
      // the other 256.
      const uint64_t v = offset + done - it->start;
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, it->length - v));
      auto out = buf.subspan(done, piece);
      Status st;
      if (const auto* flat = std::get_if<FlatExtent>(&it->kind)) {
        // data_offset may lie close to 2^64, where a plain sum could wrap round to the start of
        // the file.
        const auto at = checked_add(flat->data_offset, v);
        if (!at) return fail(ErrorKind::InvalidData, "vmdk: offset overflow");
        st = read_exact_at(*flat->file, *at, out);
      } else if (const auto* sparse = std::get_if<std::unique_ptr<VmdkSparseExtent>>(&it->kind)) {
        st = read_vmdk_grains(**sparse, v, out);
      } else {
        std::memset(out.data(), 0, out.size());
      }
      if (!st) return fail(st.error());
      done += piece;
      ++it;
    }
    return n;
  }

 private:
  std::string description_;
  std::vector<VmdkExtent> extents_;
  uint64_t total_;
};

}  // namespace

Result<std::string> check_vmdk_extent_path(std::string_view name) {
  const auto rejected = [] {
    return fail(ErrorKind::InvalidData,
                "vmdk_extent_path_rejected: extent files must be plain names in the descriptor's folder");
  };
  // The limit of 255 counts UTF-8 bytes, not characters.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return rejected();
  for (size_t i = 0; i < name.size();) {
    auto [c, n] = decode(name, i);
    if (c == '/' || c == '\\' || c == ':' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return rejected();
    i += n;
  }
  // Windows resolves a device name even with an extension or trailing blanks, so only the part
  // before the first dot is compared: "nul .vmdk" is reduced to "NUL" and refused.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '\t')) stem.remove_suffix(1);
  const std::string upper = ascii_upper(stem);
  static constexpr std::array<std::string_view, 7> kDevices = {"CON",    "PRN",     "AUX",   "NUL",
                                                               "CONIN$", "CONOUT$", "CLOCK$"};
  if (std::find(kDevices.begin(), kDevices.end(), upper) != kDevices.end()) return rejected();
  for (std::string_view prefix : {"COM", "LPT"}) {
    if (upper.size() < 4 || upper.compare(0, 3, prefix) != 0) continue;
    // One digit must follow the prefix: "com1.vmdk" is refused, "com10.vmdk" passes. Windows also
    // takes the superscripts 1, 2 and 3 as port digits; they are two bytes each in UTF-8, hence
    // the comparison of the whole tail.
    const std::string_view tail = std::string_view(upper).substr(3);
    if (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') return rejected();
    if (tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3") return rejected();
  }
  return std::string(name);
}

Result<std::unique_ptr<BlockSource>> open_vmdk_sparse_disk(std::unique_ptr<BlockSource> file,
                                                           platform::Executor& executor) {
  VL_TRY(auto extent, read_vmdk_sparse_header(std::move(file), executor));
  // Read before the extent is moved into the list below.
  const uint64_t capacity = extent->capacity();
  std::vector<VmdkExtent> extents;
  extents.push_back(VmdkExtent{std::move(extent), 0, capacity});
  return std::make_unique<VmdkSource>(std::move(extents), capacity);
}

// Works in two passes: all lines are parsed and the createType judged first, and only then are
// extent files opened, so a descriptor refused in the first pass opens none.
Result<std::unique_ptr<BlockSource>> parse_vmdk_descriptor(std::string_view text, const std::string& folder,
                                                           platform::Executor& executor) {
  if (vmdk_descriptor_has_parent(text)) return fail(ErrorKind::NotSupported, kVmdkDifferencingUnsupported);

  std::optional<std::string> create_type;
  std::vector<VmdkExtentLine> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      // The key matches in any letter case, and a later createType line replaces an earlier one.
      if (ascii_lower(trim(line.substr(0, eq))) == "createtype") {
        std::string_view value = trim(line.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        create_type = std::string(value);
      }
      continue;
    }
    if (!is_extent_access(line.substr(0, find_space(line)))) continue;
    VL_TRY(auto parsed, parse_extent_line(line));
    // Tested before the append, so exactly kVmdkMaxExtents lines are accepted and the next one
    // fails.
    if (lines.size() >= kVmdkMaxExtents) return fail(ErrorKind::LimitExceeded, "vmdk: too many extents");
    lines.push_back(std::move(parsed));
  }
  if (lines.empty()) return fail(ErrorKind::InvalidData, "vmdk: descriptor lists no extents");
  // A descriptor without createType is accepted; its extent types are then checked one by one
  // below.
  if (create_type) {
    static constexpr std::array<std::string_view, 6> kRefused = {
        "vmfsrdm", "vmfsraw", "sesparse", "vmfssparse", "fulldevice", "partitioneddevice"};
    if (std::find(kRefused.begin(), kRefused.end(), ascii_lower(*create_type)) != kRefused.end()) {
      return fail(ErrorKind::NotSupported, fmt::format("vmdk: createType '{}' is not supported", *create_type));
    }
  }

  std::vector<VmdkExtent> extents;
  uint64_t total = 0;
  auto files = std::make_shared<const ExtentFiles>();
  for (const VmdkExtentLine& line : lines) {
    if (line.size > kMaxExtentSectors) return fail(ErrorKind::InvalidData, "vmdk: extent size overflow");
    // Called only by the branches that need a file, so a ZERO line needs no name and an
    // unsupported type opens nothing.
    auto open_file = [&]() -> Result<std::unique_ptr<ExtentFile>> {
      VL_TRY(auto name, check_vmdk_extent_path(line.file_name.value_or("")));
      return ExtentFile::open(files, folder + "/" + name);
    };
    ExtentKind kind;
    // parse_extent_line has put the type in upper case, so these comparisons hold for any spelling
    // in the descriptor.
    if (line.type == "ZERO") {
      kind = ZeroExtent{};
    } else if (line.type == "FLAT" || line.type == "VMFS") {
      VL_TRY(auto file, open_file());
      if (line.offset > kMaxExtentSectors) return fail(ErrorKind::InvalidData, "vmdk: extent offset overflow");
      kind = FlatExtent{std::move(file), line.offset * kSector};
    } else if (line.type == "SPARSE") {
      VL_TRY(auto file, open_file());
      VL_TRY(auto sparse, read_vmdk_sparse_header(std::move(file), executor));
      kind = std::move(sparse);
    } else {
      return fail(ErrorKind::NotSupported, fmt::format("vmdk: extent type '{}' is not supported", line.type));
    }
    const uint64_t length = line.size * kSector;
    // Each extent starts at the running total, which gives VmdkSource its gapless order. Lines of
    // 2048 and 4096 sectors start at 0 and 1,048,576, and the disk ends at 3,145,728 bytes.
    const auto next = checked_add(total, length);
    if (!next || *next > bytes::kMaxVirtualDiskBytes) {
      return fail(ErrorKind::InvalidData, "vmdk: total size implausible");
    }
    extents.push_back(VmdkExtent{std::move(kind), total, length});
    total = *next;
  }
  return std::make_unique<VmdkSource>(std::move(extents), total);
}

Result<std::unique_ptr<BlockSource>> open_vmdk(const std::string& path, platform::Executor& executor) {
  VL_TRY(auto file, open_component_file(path));
  std::array<uint8_t, 4> magic;
  VL_TRY_STATUS(read_exact_at(*file, 0, magic));
  Result<std::unique_ptr<BlockSource>> opened;
  if (bytes::equal(magic.data(), "KDMV", 4)) {
    opened = open_vmdk_sparse_disk(std::move(file), executor);
  } else {
    // Checked before the buffer is allocated, since the whole file is read into memory.
    if (file->len() > kVmdkMaxDescriptorBytes) {
      return fail(ErrorKind::InvalidData,
                  fmt::format("vmdk: not a sparse extent, and at {} bytes too large for a descriptor file (at most {})",
                              file->len(), kVmdkMaxDescriptorBytes));
    }
    std::string raw(static_cast<size_t>(file->len()), '\0');
    VL_TRY_STATUS(read_exact_at(*file, 0, std::span(reinterpret_cast<uint8_t*>(raw.data()), raw.size())));
    file.reset();  // the descriptor is not needed once read
    // decode() and the helpers built on it expect valid UTF-8, so the raw bytes are converted
    // before any parsing.
    const std::string text = utf8_lossy(raw);
    // Either mark is enough, but both are matched in this exact letter case, unlike the createType
    // key in the parser.
    if (text.find("createType") == std::string::npos && !text.starts_with("# Disk DescriptorFile")) {
      return fail(ErrorKind::InvalidData, "vmdk_signature_missing: neither a sparse extent nor a descriptor file");
    }
    opened = parse_vmdk_descriptor(text, parent_folder_of(path), executor);
  }
  if (!opened) return fail(opened.error());
  // The cast is unchecked and holds because both routes above return a VmdkSource; a route that
  // returned another BlockSource type would make it undefined behaviour.
  static_cast<VmdkSource&>(**opened).set_description("vmdk:" + path_fingerprint(path));
  return opened;
}

}  // namespace vl::storage
