/*
 * Turns a source path into a reader behind the block cache. open_source classifies the path by its
 * text, then by asking the host, and sends a block device to open_block_device and an image file
 * through detect_image_kind to open_image. Both end in a CachedSource; for containers, a wrapper
 * that adds the disk offset to errors sits between the reader and the cache. DeviceSource refuses
 * reads that start off a sector boundary, so a device's cache block is derived from its sector
 * size before the cache is built. Path comparisons run on a folded copy, and the literals they use
 * are lower case with backslashes.
 */
#include "storage/source.h"

#include <filesystem>
#include <system_error>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "domain/text.h"
#include "platform/file_system.h"
#include "storage/cached.h"
#include "storage/formats.h"
#include "storage/image_file.h"
#include "storage/source_end.h"

namespace vl::storage {
namespace {

// The path with '/' turned into '\' and ASCII letters lowered.
std::string folded(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

SourcePathKind classify_device_rest(std::string_view rest, size_t total) {
  if (total >= 17 && rest.starts_with("physicaldrive")) return SourcePathKind::PhysicalDrive;
  if (total < 9) return SourcePathKind::Volume;
  if (rest.starts_with("cdrom")) return SourcePathKind::OpticalDrive;
  return SourcePathKind::Volume;
}

// A source with another description (the QCOW2 reader's own text is replaced by the path's
// fingerprint).
class RenamedSource final : public BlockSource {
 public:
  RenamedSource(std::unique_ptr<BlockSource> inner, std::string description)
      : inner_(std::move(inner)), description_(std::move(description)) {}
  std::string description() const override { return description_; }
  uint64_t len() const override { return inner_->len(); }
  bool is_empty() const override { return inner_->is_empty(); }
  uint32_t sector_size() const override { return inner_->sector_size(); }
  // Integrity state lives in the inner reader, so both integrity calls are passed on; a wrapper
  // that answered for itself would hide a damaged image.
  std::optional<std::string> integrity_warning() const override { return inner_->integrity_warning(); }
  [[nodiscard]] Status finish_integrity_check(const CancelFlag& cancel, const IntegrityProgress& progress) const override {
    return inner_->finish_integrity_check(cancel, progress);
  }
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    return inner_->read_at(offset, buf);
  }

 private:
  std::unique_ptr<BlockSource> inner_;
  std::string description_;
};

// A container's reader reports its failures in terms of the image file ("read past end:
// 9179648 > 9090730" is a file offset); the user needs the place on the disk too.
class DiskOffsetErrors final : public BlockSource {
 public:
  explicit DiskOffsetErrors(std::unique_ptr<BlockSource> inner) : inner_(std::move(inner)) {}
  std::string description() const override { return inner_->description(); }
  uint64_t len() const override { return inner_->len(); }
  bool is_empty() const override { return inner_->is_empty(); }
  uint32_t sector_size() const override { return inner_->sector_size(); }
  std::optional<std::string> integrity_warning() const override { return inner_->integrity_warning(); }
  [[nodiscard]] Status finish_integrity_check(const CancelFlag& cancel, const IntegrityProgress& progress) const override {
    return inner_->finish_integrity_check(cancel, progress);
  }
  // Successful reads pass through untouched. On failure only the message is rewritten, so callers
  // that branch on the error's kind see the same kind as without the wrapper.
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    auto got = inner_->read_at(offset, buf);
    if (got) return got;
    DomainError e = std::move(got.error());
    // These two texts mean that the file ran out, not that a read failed, so they get an
    // explanation of their own. The match depends on the exact wording of the lower layer. The old
    // message is kept inside the new one because its numbers are file offsets, while the offset
    // added here is on the disk.
    if (e.message.starts_with("read past end") || e.message == "short read") {
      e.message = "the image file ends before the data of disk offset " + std::to_string(offset) +
                  " (it is truncated or its tables are damaged; " + e.message + " in the image file)";
    } else {
      e.message += " (at disk offset " + std::to_string(offset) + ")";
    }
    return fail(std::move(e));
  }

 private:
  std::unique_ptr<BlockSource> inner_;
};

// Takes the last path component and returns what follows its last dot, in lower case:
// "/a.b/Disk.old.VHD" gives "vhd". A dot in a folder name does not count. Nothing is returned for
// "disk", "disk." or ".vhd", whose only dot is its first character.
std::optional<std::string> file_extension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (ext.empty() || !is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Asks for two marks, so that stray text is not taken for a descriptor: the word createType
// anywhere, and a line that begins with "RW " once leading blanks are dropped. "  RW 2048 FLAT"
// counts; "RW2048" does not.
bool vmdk_descriptor_text(std::string_view text) {
  if (text.find("createType") == std::string_view::npos) return false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\v' ||
                             line.front() == '\f' || line.front() == '\r')) {
      line.remove_prefix(1);
    }
    if (line.starts_with("RW ")) return true;
    // On the last line end equals text.size(), so pos becomes one more than the size and the loop
    // stops even when no newline closes the text.
    pos = end + 1;
  }
  return false;
}

// The message starts with a key built from the lowered display name, for example
// "vhdx_signature_missing:". Pass a kind that has a display name; for Raw and Vmdk the name is
// empty and the key would lose its first word.
DomainError signature_missing(ImageKind kind) {
  std::string name(image_kind_display_name(kind));
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return DomainError(ErrorKind::InvalidData, lower + "_signature_missing: file extension says " + name +
                                                 " but the container signature was not found");
}

[[nodiscard]]
Result<std::unique_ptr<BlockSource>> open_block_device(const platform::StorageHost& host, const std::string& path,
                                                       SourcePathKind kind) {
  const bool optical = kind == SourcePathKind::OpticalDrive;
  auto opened = host.open_device(path, optical);
  if (!opened) {
    // Only a refusal for lack of rights gets new wording, and its kind stays TargetAccessDenied.
    // Other errors go back as the host reported them.
    if (opened.error().kind == ErrorKind::TargetAccessDenied) {
      return fail(opened.error().retold(ErrorKind::TargetAccessDenied, "administrator rights are required to read raw devices"));
    }
    return fail(opened.error());
  }
  // An absent length and a length of zero are treated alike: without an end there is nothing to
  // clamp reads to, so opening fails here instead of giving an empty source.
  const uint64_t length = opened->length.value_or(0);
  if (length == 0 || (optical && opened->disc_ready == false)) {
    return fail(ErrorKind::TargetUnstable, optical ? "no readable disc in the optical drive (or the disc is blank)"
                                                   : "device length unavailable");
  }
  uint32_t sector = opened->logical_sector_size.value_or(0);
  // Sector sizes must be powers of two of at least 512, and an absent size arrives here as 0. For
  // 520, 520 & 519 is 512, not zero, so the default is used: 2048 for optical drives and 512 for
  // disks.
  if (sector < 512 || (sector & (sector - 1)) != 0) sector = optical ? 2048 : 512;
  std::string shown = path;
  while (shown.starts_with("\\\\.\\")) shown.erase(0, 4);
  auto device = std::make_unique<DeviceSource>("device:" + shown, std::move(opened->handle), length, sector, optical);
  // The block is a multiple of the sector size, which keeps block-aligned reads acceptable to
  // DeviceSource. With 512-byte sectors a disk gets 1,048,576 bytes; an optical drive with
  // 2048-byte sectors gets 65,536.
  const uint64_t block = cache_block_size(sector, optical ? kOpticalBlockLimit : kDiskBlockLimit);
  return std::make_unique<CachedSource>(std::move(device), block);
}

}  // namespace

std::string_view image_kind_display_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::Vhd: return "VHD";
    case ImageKind::Vhdx: return "VHDX";
    case ImageKind::E01: return "E01";
    case ImageKind::Qcow2: return "QCOW2";
    case ImageKind::Raw:
    case ImageKind::Vmdk: break;
  }
  return {};
}

uint64_t cache_block_size(uint32_t sector_size, uint64_t limit) {
  // Raising the size to 512 also keeps a reported sector size of 0 from becoming a division by
  // zero below.
  const uint64_t s = std::max<uint64_t>(sector_size, 512);
  if (s > limit) return s;
  // Integer division drops the part that does not fill a sector: a size of 3000 with a limit of
  // 65,536 gives 21 * 3000 = 63,000.
  return limit / s * s;
}

// Forms are tried from the most specific prefix to the plain drive letter, and the first match
// decides. Each length limit is the length of the literal compared, or the shortest path that the
// branch can make sense of. A Linux path such as /dev/sdb matches none of them and comes out as
// FileOrFolder, which leaves the decision to the host.
SourcePathKind classify_source_path_text(const std::string& path) {
  if (path.empty()) return SourcePathKind::FileOrFolder;
  const std::string c = folded(path);
  const size_t L = c.size();
  if (L >= 15 && (c.starts_with("\\\\?\\globalroot\\") || c.starts_with("\\\\.\\globalroot\\"))) {
    return SourcePathKind::Volume;
  }
  if (L >= 11 && c.starts_with("\\\\?\\volume{")) return SourcePathKind::Volume;
  if (L >= 4 && c.starts_with("\\\\.\\")) return classify_device_rest(std::string_view(c).substr(4), L);
  if (L >= 4 && c.starts_with("\\\\?\\")) {
    if (L < 8) return SourcePathKind::Volume;
    std::string_view rest = std::string_view(c).substr(4);
    if (rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' && rest[2] == '\\') {
      std::string_view tail = rest.substr(3);
      while (!tail.empty() && tail.front() == '\\') tail.remove_prefix(1);
      while (!tail.empty() && tail.back() == '\\') tail.remove_suffix(1);
      if (!tail.empty()) return SourcePathKind::FileOrFolder;
    }
    if (rest.starts_with("unc\\")) return SourcePathKind::FileOrFolder;
    return classify_device_rest(rest, L);
  }
  // "C:" and "C:\" name the volume, and "C:/" does too since folding has turned its slash. "C:\x"
  // is longer and falls through to FileOrFolder.
  if ((L == 2 || (L == 3 && c[2] == '\\')) && is_ascii_letter(c[0]) && c[1] == ':') return SourcePathKind::Volume;
  return SourcePathKind::FileOrFolder;
}

SourcePathKind classify_source_path(const platform::StorageHost& host, const std::string& path) {
  SourcePathKind kind = classify_source_path_text(path);
  // A kind found in the text is final; the host is asked only about text that looks like an
  // ordinary path.
  if (kind != SourcePathKind::FileOrFolder || path.empty()) return kind;
  auto st = host.status(path);
  // A path that cannot be examined is also FileOrFolder here. open_source checks for a missing
  // path before it calls this, so it can report that case separately.
  if (!st || st->type != platform::FileType::BlockDevice) return SourcePathKind::FileOrFolder;
  auto info = host.block_device(st->rdev);
  if (!info) {
    // Without sysfs the device is treated as a whole disk: the strictest destination rules.
    return SourcePathKind::PhysicalDrive;
  }
  switch (info->role) {
    case platform::BlockRole::Partition:
    case platform::BlockRole::Mapper: return SourcePathKind::Volume;
    case platform::BlockRole::Optical: return SourcePathKind::OpticalDrive;
    case platform::BlockRole::WholeDisk: break;
  }
  return SourcePathKind::PhysicalDrive;
}

SourcePathKind classify_source_path(const std::string& path) {
  return classify_source_path(platform::system_storage(), path);
}

bool is_shadow_copy_path(const std::string& path) {
  const std::string c = folded(path);
  // The prefix test alone would accept any GLOBALROOT device, so the shadow copy's device name
  // must appear as well. The search runs on folded text, which makes case and slash direction
  // irrelevant.
  return c.size() >= 15 && (c.starts_with("\\\\?\\globalroot\\") || c.starts_with("\\\\.\\globalroot\\")) &&
         c.find("\\device\\harddiskvolumeshadowcopy") != std::string::npos;
}

std::optional<char> optical_drive_letter(const std::string& path) {
  const std::string c = folded(path);
  if (c.size() < 9 || !c.starts_with("\\\\.\\cdrom")) return std::nullopt;
  return std::nullopt;
}

// Signatures at the start are tried before the VHD footer at the end, so a file that carries both
// is taken for the container its head names. The extension is consulted last. If it promises a
// container whose signature is absent, the result is an error, because scanning such a file as raw
// data would give misleading results.
Result<ImageKind> detect_image_kind(const std::string& path) {
  VL_TRY(auto opened, open_component_file(path));
  const BlockSource& file = *opened;
  const uint64_t n = file.len();
  std::array<uint8_t, 8> head{};
  // A file shorter than 8 bytes, or one whose head cannot be read, skips the signature tests and
  // is judged by its extension.
  if (read_exact_at(file, 0, head)) {
    static constexpr std::array<uint8_t, 8> kEvf2{0x45, 0x56, 0x46, 0x32, 0x0D, 0x0A, 0x81, 0x00};
    static constexpr std::array<uint8_t, 8> kEvf1{0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00};
    // Compares as many bytes as s has, so s must not be longer than the 8 bytes in head.
    auto starts = [&](std::string_view s) { return std::memcmp(head.data(), s.data(), s.size()) == 0; };
    if (head == kEvf2 || head == kEvf1) return ImageKind::E01;
    if (starts("vhdxfile")) return ImageKind::Vhdx;
    if (head[0] == 0x51 && head[1] == 0x46 && head[2] == 0x49 && head[3] == 0xFB) return ImageKind::Qcow2;
    if (starts("KDMV")) return ImageKind::Vmdk;
    // A descriptor is known by its first line, whatever its size (the reader refuses one
    // too large to be a descriptor with its own error).
    std::array<uint8_t, 21> text{};
    if (read_exact_at(file, 0, text) && std::memcmp(text.data(), "# Disk DescriptorFile", text.size()) == 0) {
      return ImageKind::Vmdk;
    }
    if (starts("conectix")) return ImageKind::Vhd;
    std::array<uint8_t, 8> tail{};
    // A fixed VHD has its footer only in the last 512 bytes, so the head shows nothing. The length
    // test comes first because n - 512 would wrap around for a smaller file.
    if (n >= 512 && read_exact_at(file, n - 512, tail) && std::memcmp(tail.data(), "conectix", 8) == 0) {
      return ImageKind::Vhd;
    }
    // Some footers are one byte short. open_vhd tries the same 511-byte position, and the two must
    // agree or a file accepted here could not be opened.
    if (n >= 511 && read_exact_at(file, n - 511, tail) && std::memcmp(tail.data(), "conectix", 8) == 0) {
      return ImageKind::Vhd;
    }
  }
  auto ext = file_extension(path);
  if (!ext) return ImageKind::Raw;
  if (*ext == "vhd") return fail(signature_missing(ImageKind::Vhd));
  if (*ext == "vhdx") return fail(signature_missing(ImageKind::Vhdx));
  if (*ext == "qcow2" || *ext == "qcow") return fail(signature_missing(ImageKind::Qcow2));
  const std::string& e = *ext;
  // Matches numbered segments such as "e01" and "ex01"; the digits are not checked further, so
  // "e37" matches too.
  if ((e.size() == 3 && e[0] == 'e' && is_digit(e[1]) && is_digit(e[2])) ||
      (e.size() == 4 && e[0] == 'e' && e[1] == 'x' && is_digit(e[2]) && is_digit(e[3]))) {
    return fail(signature_missing(ImageKind::E01));
  }
  if (e == "vmdk") {
    // The header and the first extent lines lie at the start of any descriptor.
    std::vector<uint8_t> all(static_cast<size_t>(std::min<uint64_t>(n, kDetectSmallFileLimit)));
    if (read_exact_at(file, 0, all)) {
      std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(all.data()), all.size()));
      // Unlike the other extensions, .vmdk without a descriptor is no error: the file may be a
      // flat extent that holds plain disk data, and it is then read as Raw.
      if (vmdk_descriptor_text(text)) return ImageKind::Vmdk;
    }
  }
  return ImageKind::Raw;
}

// Raw, VHD, VHDX and QCOW2 readers receive a file opened here. The E01 and VMDK readers receive
// the path instead, since such images can be spread over several files that are found from it.
Result<std::unique_ptr<BlockSource>> open_image(const std::string& path, ImageKind kind, platform::Executor& executor) {
  std::unique_ptr<BlockSource> reader;
  uint64_t block = kImageBlockSize;
  switch (kind) {
    case ImageKind::Raw:
    case ImageKind::Vhd:
    case ImageKind::Vhdx:
    case ImageKind::Qcow2: {
      VL_TRY(auto file, open_component_file(path));
      Result<std::unique_ptr<BlockSource>> opened;
      if (kind == ImageKind::Raw) {
        opened = std::unique_ptr<BlockSource>(std::move(file));
      } else if (kind == ImageKind::Vhd) {
        opened = open_vhd(std::move(file));
      } else if (kind == ImageKind::Vhdx) {
        opened = open_vhdx(std::move(file));
      } else {
        opened = open_qcow2(std::move(file), executor);
        if (opened) opened = std::make_unique<RenamedSource>(std::move(*opened), "qcow2:" + path_fingerprint(path));
      }
      if (!opened) return fail(std::move(opened.error()));
      reader = std::move(*opened);
      // The sector size is known only after the reader has opened the image, so the block is
      // worked out here. Sectors of 512 and 4096 bytes both give 262,144.
      if (kind == ImageKind::Vhdx) block = cache_block_size(reader->sector_size(), kVhdxBlockLimit);
      break;
    }
    case ImageKind::E01:
    case ImageKind::Vmdk: {
      VL_TRY(auto opened, kind == ImageKind::E01 ? open_e01(path, executor) : open_vmdk(path, executor));
      reader = std::move(opened);
      break;
    }
  }
  // In a raw image the disk offset is the file offset, so its errors need no translation.
  if (kind != ImageKind::Raw) reader = std::make_unique<DiskOffsetErrors>(std::move(reader));
  return std::make_unique<CachedSource>(std::move(reader), block, kind == ImageKind::Raw);
}

// The order of the checks decides which error the user sees: Windows device text first, then a
// missing or forbidden path, then devices, then things that are neither file nor device. Image
// detection comes last because it opens and reads the file.
Result<std::unique_ptr<BlockSource>> open_source(const platform::StorageHost& host, const std::string& path,
                                                 platform::Executor& executor) {
  const SourcePathKind text_kind = classify_source_path_text(path);
  if (text_kind != SourcePathKind::FileOrFolder) {
    return fail(ErrorKind::NotSupported,
                "Windows device paths cannot be opened on Linux; choose a device such as /dev/sdb or a mount point");
  }
  if (!host.status(path)) {
    // Nothing by that name, or a folder on the way that may not be looked into.
    const auto seen = platform::path_info(path, false);
    if (!seen && seen.error().os_code == EACCES) return fail(ErrorKind::TargetAccessDenied, "permission denied");
    return fail(ErrorKind::SourceReadError, std::string(kSourceNotFound) + ": no file or device at " + path);
  }
  const SourcePathKind kind = classify_source_path(host, path);
  // A block device is not searched for container signatures; its bytes are taken as the disk
  // itself.
  if (kind != SourcePathKind::FileOrFolder) return open_block_device(host, path, kind);
  // A pipe or character device would block the open or never end; only files are images.
  if (auto st = host.status(path); st && st->type == platform::FileType::Other) {
    return fail(ErrorKind::NotSupported, "source is neither an image file nor a block device");
  }
  VL_TRY(auto image_kind, detect_image_kind(path));
  return open_image(path, image_kind, executor);
}

Result<std::unique_ptr<BlockSource>> open_source(const std::string& path) {
  return open_source(platform::system_storage(), path, platform::Executor::process());
}

// Reads whole sectors and may return less than asked. With 512-byte sectors a 1000-byte buffer
// gets 512 bytes, and a buffer under one sector gets 0. The end is tested before the alignment, so
// an unaligned offset past the end gives 0 and no error.
Result<size_t> DeviceSource::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (offset >= len_) return size_t{0};
  if (offset % sector_size_ != 0) return fail(ErrorKind::SourceReadError, "unaligned raw device read");
  const uint64_t n = std::min<uint64_t>(len_ - offset, buf.size()) / sector_size_ * sector_size_;
  size_t done = 0;
  // The handle may deliver fewer bytes than requested, so reading goes on until n is reached. An
  // error on a later piece fails the whole call, even though earlier pieces are already in buf.
  while (done < n) {
    auto got = handle_->read_at(offset + done, buf.subspan(done, static_cast<size_t>(n - done)));
    if (!got) return fail(got.error());
    // The error for an immediate end must keep both its kind and the exact text kShortRead:
    // shrunk_end compares the two to tell a source that has ended from one that fails.
    if (*got == 0) {
      // A device that ends before its length when opened (a shrunk loop device or image, a
      // medium pulled out): what was read goes back, a read that finds nothing is an error.
      if (done == 0) return fail(ErrorKind::SourceReadError, std::string(kShortRead));
      break;
    }
    done += *got;
  }
  return done;
}

void DeviceSource::read_batch(std::span<BatchRead> reads) const {
  read_batch_scattered(*this, reads, sector_size_, [&](std::span<platform::ScatteredRead> pieces) {
    handle_->read_scattered(pieces);
  });
}

uint32_t count_unreadable_samples(const BlockSource& source, uint32_t samples) {
  const uint64_t length = source.len();
  if (samples == 0 || length == 0) return 0;
  const uint64_t size = std::max<uint64_t>(source.sector_size(), 512);
  std::vector<uint8_t> buf(size, 0);
  const uint64_t step = length / samples;
  uint32_t failed = 0;
  for (uint32_t i = 0; i < samples; ++i) {
    // Rounds each position down to a sector start, as devices require. For 1,048,576 bytes and 3
    // samples the step is 349,525 and the reads fall at 0, 349,184 and 698,880. When the step is
    // smaller than a sector, neighbouring samples can hit the same one.
    const uint64_t offset = (i * step) / size * size;
    // Only an error counts as unreadable; a read that returns fewer bytes does not.
    if (!source.read_at(offset, buf)) ++failed;
  }
  return failed;
}

}  // namespace vl::storage
