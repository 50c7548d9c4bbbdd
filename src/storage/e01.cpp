#include "storage/e01.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <map>
#include <limits>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

#include "storage/formats.h"
#include "storage/image_file.h"

namespace vl::storage {
namespace {

constexpr std::array<uint8_t, 8> kEvf1Signature{0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00};
constexpr size_t kSegmentHeaderSize = 13;
constexpr size_t kSectionDescriptorSize = 76;
constexpr size_t kTableHeaderSize = 24;
constexpr uint64_t kMaxMediaDescription = 65'536;
constexpr uint32_t kMaxSegments = 14'971;  // E01 to EZZ and on to ZZZ

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | (uint64_t{le32(p + 4)} << 32); }

uint32_t adler(std::span<const uint8_t> bytes) {
  return static_cast<uint32_t>(::adler32(::adler32(0, nullptr, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

std::unexpected<DomainError> invalid(std::string message) {
  return fail(ErrorKind::InvalidData, "e01: " + std::move(message));
}

struct Section {
  std::string type;
  uint64_t offset = 0;
  uint64_t size = 0;
};

std::string stem_of(const std::filesystem::path& p) { return p.stem().string(); }

}  // namespace

// The digests of the media read so far in order from its start.
struct E01Source::Digests {
  std::mutex mu;
  uint64_t upto = 0;
  bool checked = false;
  bool mismatch = false;
  std::optional<std::array<uint8_t, 16>> md5;
  std::optional<std::array<uint8_t, 20>> sha1;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5_ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha1_ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

DomainError map_e01_error(const E01ReaderError& error) {
  switch (error.cls) {
    case E01ReaderError::Class::Io: return error_from_io(error.io);
    case E01ReaderError::Class::EncryptedEwf2:
      return DomainError(ErrorKind::NotSupported, "e01: encrypted EWF2 images are not supported");
    case E01ReaderError::Class::Other: break;
  }
  return DomainError(ErrorKind::InvalidData, "e01: " + error.text);
}

Result<std::unique_ptr<E01Source>> open_e01_with(std::expected<std::unique_ptr<E01Reader>, E01ReaderError> opened,
                                                 const std::string& path) {
  if (!opened) return fail(map_e01_error(opened.error()));
  const uint64_t chunk = (*opened)->chunk_size();
  if (chunk == 0 || chunk > kE01MaxChunkSize) {
    return invalid("implausible chunk size " + std::to_string(chunk));
  }
  auto source = std::unique_ptr<E01Source>(new E01Source());
  source->len_ = (*opened)->media_size();
  source->reader_ = std::move(*opened);
  source->description_ = "e01:" + path_fingerprint(path);
  auto md5 = source->reader_->stored_md5();
  auto sha1 = source->reader_->stored_sha1();
  if (md5 || sha1) {
    auto d = std::make_shared<E01Source::Digests>();
    d->md5 = md5;
    d->sha1 = sha1;
    if (d->md5_ctx && d->sha1_ctx && EVP_DigestInit_ex(d->md5_ctx.get(), EVP_md5(), nullptr) == 1 &&
        EVP_DigestInit_ex(d->sha1_ctx.get(), EVP_sha1(), nullptr) == 1) {
      source->digests_ = std::move(d);
    }
  }
  source->path_ = path;
  return source;
}

Result<std::unique_ptr<BlockSource>> open_e01(const std::string& path) {
  auto source = open_e01_with(open_libewf_reader(path), path);
  if (!source) return fail(std::move(source.error()));
  return std::unique_ptr<BlockSource>(std::move(*source));
}

namespace {

std::string hex_of(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace

bool E01Source::media_matches_digests(uint64_t offset, std::span<const uint8_t> bytes) const {
  Digests& d = *digests_;
  std::lock_guard lock(d.mu);
  // Once the media is known to differ, every read that completes it says so again (a cache
  // in front retries a failed read in smaller pieces).
  if (d.checked) return !d.mismatch || offset + bytes.size() < len_;
  if (offset != d.upto || bytes.empty()) return true;
  if (d.md5) EVP_DigestUpdate(d.md5_ctx.get(), bytes.data(), bytes.size());
  if (d.sha1) EVP_DigestUpdate(d.sha1_ctx.get(), bytes.data(), bytes.size());
  d.upto += bytes.size();
  if (d.upto < len_) return true;
  d.checked = true;
  // False (and the mismatch noted) when the digest of ctx differs from the stored one.
  auto agrees = [&](EVP_MD_CTX* ctx, std::span<const uint8_t> stored, const char* name) {
    std::array<uint8_t, EVP_MAX_MD_SIZE> out{};
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    if (std::equal(stored.begin(), stored.end(), out.begin())) return true;
    mismatch_ = std::string(name) + " " + hex_of(std::span(out).first(n)) + ", the acquisition stored " + hex_of(stored);
    d.mismatch = true;
    return false;
  };
  if (d.md5 && !agrees(d.md5_ctx.get(), *d.md5, "MD5")) return false;
  if (d.sha1 && !agrees(d.sha1_ctx.get(), *d.sha1, "SHA-1")) return false;
  return true;
}

Result<size_t> E01Source::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  auto got = read_media(offset, buf);
  if (got && digests_ && !media_matches_digests(offset, buf.first(*got))) {
    return fail(ErrorKind::InvalidData, "e01: integrity check failed: the whole disk reads as " + mismatch_ +
                                            "; the segment set is damaged or mixes acquisitions");
  }
  return got;
}

Result<size_t> E01Source::read_media(uint64_t offset, std::span<uint8_t> buf) const {
  if (offset >= len_) return size_t{0};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len_ - offset, buf.size()));
  auto got = reader_->read(offset, buf.first(n));
  if (got) return *got;
  const E01ReaderError first_error = got.error();

  const uint64_t chunk = reader_->chunk_size();
  const uint64_t count = reader_->chunk_count();
  const uint64_t e = count == 0 ? 0 : (count - 1) * chunk;
  const bool reaches_last = offset + n > e;
  const bool last_partial = len_ >= e && len_ - e < chunk;
  if (!reaches_last || !last_partial) return fail(map_e01_error(first_error));

  size_t g = 0;
  if (offset < e) {
    g = static_cast<size_t>(e - offset);
    auto before = reader_->read(offset, buf.first(g));
    if (!before) return fail(map_e01_error(before.error()));
    if (*before < g) return *before;
  }
  if (count == 0 || !read_last_chunk_direct(offset + g, buf.subspan(g, n - g))) {
    return fail(map_e01_error(first_error));
  }
  return n;
}

// Reads out.size() bytes at media offset `at` (inside the last chunk) from the segment file.
bool E01Source::read_last_chunk_direct(uint64_t at, std::span<uint8_t> out) const {
  const uint64_t count = reader_->chunk_count();
  const uint64_t e = (count - 1) * reader_->chunk_size();
  auto loc = reader_->chunk_location(count - 1);
  if (!loc || loc->compressed) return false;
  const uint64_t from = at - e;
  const uint64_t to = from + out.size();
  if (to > std::min(loc->stored_size, len_ - e)) return false;
  if (loc->segment_index >= 65'535) return false;
  auto file_path = find_e01_segment_file(path_, loc->segment_index + 1);
  if (!file_path) return false;
  auto file = open_component_file(*file_path);
  if (!file) return false;
  if (loc->offset > std::numeric_limits<uint64_t>::max() - from) return false;
  return read_exact_at(**file, loc->offset + from, out).has_value();
}

namespace {

// Calls visit(path, segment number, is a regular file) for each file of path's folder with
// path's stem and a version 1 segment header; false when the folder cannot be listed.
template <typename Visit>
bool for_each_segment_file(const std::string& path, Visit visit) {
  namespace fs = std::filesystem;
  const fs::path given(path);
  const std::string stem = stem_of(given);
  fs::path folder = given.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    if (stem_of(entry.path().filename()) != stem) continue;
    std::error_code type_ec;
    const bool regular = entry.is_regular_file(type_ec);
    auto file = open_component_file(entry.path().string());
    if (!file) continue;
    std::array<uint8_t, kSegmentHeaderSize> header{};
    if (!read_exact_at(**file, 0, header)) continue;
    if (!std::equal(kEvf1Signature.begin(), kEvf1Signature.end(), header.begin())) continue;
    if (!visit(entry.path().string(), uint32_t{header[9]} | (uint32_t{header[10]} << 8), regular)) break;
  }
  return true;
}

}  // namespace

std::optional<std::string> find_e01_segment_file(const std::string& path, uint32_t segment_number) {
  std::optional<std::string> found;
  for_each_segment_file(path, [&](const std::string& file, uint32_t number, bool) {
    if (number == segment_number) found = file;
    return !found;
  });
  return found;
}

std::string e01_segment_name(const std::string& first, uint32_t n) {
  namespace fs = std::filesystem;
  fs::path p(first);
  const std::string ext = p.extension().string();
  const bool lower = ext.size() >= 2 && std::islower(static_cast<unsigned char>(ext[1]));
  const char base = lower ? 'e' : 'E';
  std::string tail;
  if (n < 100) {
    tail = {base, static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
  } else {
    // After 99 come letters: EAA .. EZZ, then FAA and so on.
    const uint32_t k = n - 100;
    const uint32_t first_letter = static_cast<uint32_t>(base);
    const uint32_t a = lower ? 'a' : 'A';
    tail = {static_cast<char>(first_letter + k / 676), static_cast<char>(a + (k / 26) % 26),
            static_cast<char>(a + k % 26)};
  }
  p.replace_extension("." + tail);
  return p.string();
}

Result<E01SegmentSet> find_e01_segment_set(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string stem = stem_of(fs::path(path));
  std::map<uint32_t, std::string> by_number;
  std::optional<DomainError> duplicate;
  const bool listed = for_each_segment_file(path, [&](const std::string& file, uint32_t number, bool regular) {
    // Folders, FIFOs and devices are never segments.
    if (!regular || number == 0 || number > kMaxSegments) return true;
    auto [slot, fresh] = by_number.emplace(number, file);
    if (fresh) return true;
    const std::string a = std::min(slot->second, file);
    const std::string b = std::max(slot->second, file);
    duplicate = invalid("segment files " + fs::path(a).filename().string() + " and " + fs::path(b).filename().string() +
                        " both claim to be segment " + std::to_string(number) +
                        "; remove the copy that does not belong")
                    .error();
    return false;
  });
  if (!listed) return invalid("segment folder cannot be listed");
  if (duplicate) return fail(std::move(*duplicate));
  E01SegmentSet set;
  auto first = by_number.find(1);
  if (first == by_number.end()) return invalid("the first segment file of the set (" + stem + ".E01) is missing");
  std::vector<uint8_t> description;
  uint32_t expected = 1;
  for (const auto& [number, file_path] : by_number) {
    if (number != expected) break;
    auto file = open_component_file(file_path);
    if (!file) return fail(std::move(file.error()));
    auto scan = scan_e01_segment(**file, 0, UINT64_MAX);
    const std::string name = fs::path(file_path).filename().string();
    if (!scan) {
      // A damaged segment is left to the reader, which knows best what it can still use;
      // the segments after it are passed on unchecked.
      set.damaged = name + ": " + scan.error().message.substr(scan.error().message.starts_with("e01: ") ? 5 : 0);
      for (auto rest = by_number.find(number); rest != by_number.end() && rest->first == expected; ++rest, ++expected) {
        set.paths.push_back(rest->second);
      }
      return set;
    }
    if (number == 1) {
      description = scan->media_description;
    } else if (!description.empty() && !scan->media_description.empty() && scan->media_description != description) {
      return invalid("segment " + name + " belongs to another acquisition than " +
                     fs::path(first->second).filename().string() + "; put the set's own segment in its place");
    }
    set.paths.push_back(file_path);
    set.chunks_present += scan->chunks;
    ++expected;
    if (!scan->continues) return set;
  }
  set.missing = fs::path(e01_segment_name(first->second, expected)).filename().string();
  return set;
}

Result<E01SegmentScan> scan_e01_segment(const BlockSource& segment, uint64_t first_chunk, uint64_t wanted) {
  const uint64_t file_len = segment.len();
  std::array<uint8_t, kSegmentHeaderSize> header{};
  if (auto r = read_exact_at(segment, 0, header); !r) return invalid("segment header unreadable");
  if (!std::equal(kEvf1Signature.begin(), kEvf1Signature.end(), header.begin())) {
    return invalid("segment signature missing");
  }
  E01SegmentScan scan;
  scan.segment_number = static_cast<uint16_t>(header[9] | (header[10] << 8));

  // The section chain: each descriptor names the next; "done" and "next" end it.
  std::vector<Section> sections;
  uint64_t at = kSegmentHeaderSize;
  for (;;) {
    if (sections.size() >= kE01MaxSections) return invalid("too many sections");
    std::array<uint8_t, kSectionDescriptorSize> d{};
    if (at > file_len || file_len - at < d.size()) return invalid("section descriptor past end of segment");
    if (auto r = read_exact_at(segment, at, d); !r) return fail(std::move(r.error()));
    if (le32(d.data() + 72) != adler(std::span(d).first(72))) return invalid("section descriptor checksum mismatch");
    Section s;
    s.type.assign(reinterpret_cast<const char*>(d.data()), strnlen(reinterpret_cast<const char*>(d.data()), 16));
    s.offset = at;
    s.size = le64(d.data() + 24);
    const uint64_t next = le64(d.data() + 16);
    sections.push_back(s);
    if ((s.type == "volume" || s.type == "disk" || s.type == "data") && scan.media_description.empty() &&
        s.size > kSectionDescriptorSize && s.size - kSectionDescriptorSize <= kMaxMediaDescription &&
        at + s.size <= file_len) {
      scan.media_description.resize(s.size - kSectionDescriptorSize);
      if (auto r = read_exact_at(segment, at + kSectionDescriptorSize, scan.media_description); !r) {
        return fail(std::move(r.error()));
      }
    }
    if (s.type == "done" || s.type == "next" || next == at) {
      scan.continues = s.type == "next";
      break;
    }
    if (next < at + kSectionDescriptorSize) return invalid("section chain goes backwards");
    at = next;
  }

  const bool has_table = std::any_of(sections.begin(), sections.end(), [](const Section& s) { return s.type == "table"; });
  const char* table_type = has_table ? "table" : "table2";
  uint64_t index = first_chunk;
  for (const auto& t : sections) {
    if (t.type != table_type) continue;
    const uint64_t data = t.offset + kSectionDescriptorSize;
    std::array<uint8_t, kTableHeaderSize> th{};
    if (data > file_len || file_len - data < th.size()) return invalid("table header past end of segment");
    if (auto r = read_exact_at(segment, data, th); !r) return fail(std::move(r.error()));
    if (le32(th.data() + 20) != adler(std::span(th).first(20))) return invalid("table header checksum mismatch");
    const uint32_t count = le32(th.data());
    const uint64_t base = le64(th.data() + 8);
    if (count > kE01MaxTableEntries) return invalid("table has too many entries");
    const uint64_t entries_at = data + kTableHeaderSize;
    if (entries_at > file_len || file_len - entries_at < uint64_t{4} * count) {
      return invalid("table entries past end of segment");
    }
    if (wanted >= index && wanted - index < count) {
      const uint64_t e = wanted - index;
      std::array<uint8_t, 8> raw{};
      const size_t take = e + 1 < count ? 8 : 4;
      if (auto r = read_exact_at(segment, entries_at + 4 * e, std::span(raw).first(take)); !r) {
        return fail(std::move(r.error()));
      }
      const uint32_t entry = le32(raw.data());
      E01ChunkLocation loc;
      loc.compressed = (entry & 0x80000000u) != 0;
      if (base > std::numeric_limits<uint64_t>::max() - 0x7FFFFFFFu) return invalid("table base offset out of range");
      loc.offset = base + (entry & 0x7FFFFFFFu);
      uint64_t end = 0;
      if (take == 8) {
        end = base + (le32(raw.data() + 4) & 0x7FFFFFFFu);
      } else {
        // The last chunk of a table runs to the end of the section that holds it.
        for (const auto& s : sections) {
          if (loc.offset >= s.offset + kSectionDescriptorSize && s.size <= file_len && loc.offset - s.offset < s.size) {
            end = s.offset + s.size;
            break;
          }
        }
      }
      if (end <= loc.offset || end > file_len) return invalid("chunk outside its segment");
      loc.stored_size = end - loc.offset;
      scan.found = loc;
    }
    index += count;
  }
  scan.chunks = index - first_chunk;
  return scan;
}

}  // namespace vl::storage
