/*
 * Decodes one shell link from a byte span into a ShellLinkInfo. parse_shell_link checks the fixed
 * header, then walks the optional sections announced by its flags, in file order, with one running
 * position that moves past each of them. A string that cannot be read usually costs just its own
 * field, while a bad header or link info block makes the whole link yield nothing. The network
 * flag is settled last, since it also draws on the drive type and target path found before.
 */
#include "lostwork/lnk.h"

#include <algorithm>
#include <array>
#include <vector>

#include "domain/bytes.h"
#include "domain/text.h"

namespace vl::lostwork {
namespace {

constexpr uint32_t kHeaderSize = 0x4C;
constexpr std::array<uint8_t, 16> kLinkClsid{0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint32_t kHasIdList = 1u << 0;
constexpr uint32_t kHasLinkInfo = 1u << 1;
constexpr uint32_t kHasName = 1u << 2;
constexpr uint32_t kHasRelativePath = 1u << 3;
constexpr uint32_t kHasWorkingDir = 1u << 4;
constexpr uint32_t kIsUnicode = 1u << 7;
constexpr uint32_t kVolumeIdAndLocalBasePath = 1u << 0;
constexpr uint32_t kCommonNetworkRelativeLink = 1u << 1;
constexpr int64_t kMinLinkTime = 315'532'800;
constexpr int64_t kEndLinkTime = 7'258'118'400;

// Dividing first drops the fraction of a second and leaves a number that fits the signed type.
// 119,600,064,000,000,000 ticks become 11,960,006,400 seconds and then 315,532,800, the lowest
// time accepted; the upper bound is excluded.
std::optional<int64_t> link_time(uint64_t filetime) {
  if (filetime == 0) return std::nullopt;
  const int64_t t = static_cast<int64_t>(filetime / 10'000'000) - 11'644'473'600;
  if (t < kMinLinkTime || t >= kEndLinkTime) return std::nullopt;
  return t;
}

std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// offset + extra <= limit, without overflow.
bool inside(uint64_t offset, uint64_t extra, uint64_t limit) { return offset + extra <= limit; }

}  // namespace

// The NUL is looked for in the whole rest of the data, so an unterminated string gives no value,
// while a terminated one beyond kMaxLinkAnsiBytes is cut. Each byte from 0x80 up becomes one
// U+FFFD.
std::optional<std::string> read_link_ansi_string(std::span<const uint8_t> data, size_t offset) {
  if (offset > data.size()) return std::nullopt;
  const auto rest = data.subspan(offset);
  const auto nul = std::find(rest.begin(), rest.end(), uint8_t{0});
  if (nul == rest.end()) return std::nullopt;
  const size_t len = std::min(static_cast<size_t>(nul - rest.begin()), kMaxLinkAnsiBytes);
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    if (rest[i] < 0x80) out.push_back(static_cast<char>(rest[i]));
    else append_utf8(out, 0xFFFD);
  }
  return out;
}

// Unlike the ANSI reader this needs no terminator: the text ends at a NUL unit, at the cap or at
// the end of the data, where an odd last byte is ignored. An offset equal to the size therefore
// gives an empty string.
std::optional<std::string> read_link_utf16_string(std::span<const uint8_t> data, size_t offset) {
  if (offset > data.size()) return std::nullopt;
  std::vector<uint16_t> units;
  for (size_t at = offset; at + 1 < data.size() && units.size() < kMaxLinkUtf16Units; at += 2) {
    const uint16_t u = le16(data, at);
    if (u == 0) break;
    units.push_back(u);
  }
  return utf16_to_utf8(units);
}

// The 16-bit prefix counts characters, not bytes: a Unicode field of 3 at position 100 takes 2 + 6
// bytes and moves position to 108. On failure position stays where it was. Non-Unicode bytes are
// widened to the code point of the same number, so 0xE9 becomes U+00E9.
std::optional<std::string> read_link_string_data(std::span<const uint8_t> data, size_t& position, bool unicode) {
  if (!inside(position, 2, data.size())) return std::nullopt;
  const size_t count = le16(data, position);
  const size_t bytes = unicode ? 2 * count : count;
  if (!inside(position + 2, bytes, data.size())) return std::nullopt;
  const auto field = data.subspan(position + 2, bytes);
  std::string out;
  if (unicode) {
    out = utf16le_bytes_to_utf8(field);
  } else {
    for (uint8_t b : field) append_utf8(out, b);
  }
  position += 2 + bytes;
  return out;
}

std::string join_link_path(const std::string& base, const std::string& suffix) {
  if (suffix.empty()) return base;
  if (!base.empty() && base.back() == '\\') return base + suffix;
  return base + "\\" + suffix;
}

std::optional<ShellLinkInfo> parse_shell_link(std::span<const uint8_t> bytes) {
  const auto data = bytes.first(std::min(bytes.size(), kMaxLinkBytes));
  // The length test comes first because the fixed reads reach up to byte 56, the end of the file
  // size field.
  if (bytes.size() < 56 || le32(bytes, 0) != kHeaderSize ||
      !std::equal(kLinkClsid.begin(), kLinkClsid.end(), bytes.begin() + 4)) {
    return std::nullopt;
  }
  ShellLinkInfo info;
  const uint32_t flags = le32(bytes, 20);
  info.write_time = link_time(le64(bytes, 44));
  info.file_size = le32(bytes, 52);

  uint64_t position = 76;
  if (flags & kHasIdList) {
    if (bytes.size() < 78) return std::nullopt;
    position = 78 + static_cast<uint64_t>(le16(bytes, 76));
  }
  if (flags & kHasLinkInfo) {
    const uint64_t n = data.size();
    if (!inside(position, 12, n)) return std::nullopt;
    const uint32_t size = le32(data, static_cast<size_t>(position));
    if (size < 16 || !inside(position, size, n)) return std::nullopt;
    if (size < 28) return std::nullopt;
    // Offsets in the block count from its start and are read through this subspan, so a wrong one
    // cannot reach into the sections behind it.
    const auto li = data.subspan(static_cast<size_t>(position), size);
    const uint32_t header_size = le32(li, 4);
    const uint32_t li_flags = le32(li, 8);
    const uint32_t volume_id = le32(li, 12);
    const uint32_t local_base = le32(li, 16);
    const uint32_t cnrl = le32(li, 20);
    const uint32_t suffix_off = le32(li, 24);
    // The Unicode offsets exist only when the block's own header is long enough for them; the size
    // tests keep an overstated header from causing a read past the block.
    const bool unicode_offsets = header_size >= 0x24 && size >= 32;
    const uint32_t local_base_u = unicode_offsets ? le32(li, 28) : 0;
    const uint32_t suffix_u = unicode_offsets && size >= 36 ? le32(li, 32) : 0;

    std::optional<std::string> suffix_read;
    if (unicode_offsets && size >= 36 && suffix_u != 0 && suffix_u <= size) {
      suffix_read = read_link_utf16_string(li, suffix_u);
    } else {
      suffix_read = read_link_ansi_string(li, suffix_off);
    }
    const std::string suffix = suffix_read.value_or("");

    if (li_flags & kVolumeIdAndLocalBasePath) {
      if (volume_id != 0 && inside(volume_id, 8, size)) {
        info.drive_type = le32(li, volume_id + 4);
        if (inside(volume_id, 16, size)) {
          const uint32_t label_off = le32(li, volume_id + 12);
          std::optional<std::string> label;
          // A label offset of 0x14 means that the label is UTF-16 and its real offset stands at
          // byte 16. Both count from the volume ID: with that at 28, a label offset of 16 puts the
          // text at 44.
          if (label_off == 0x14) {
            if (inside(volume_id, 20, size)) {
              const uint64_t at = uint64_t{volume_id} + le32(li, volume_id + 16);
              if (at <= size) label = read_link_utf16_string(li, static_cast<size_t>(at));
            }
          } else {
            const uint64_t at = uint64_t{volume_id} + label_off;
            if (at <= size) label = read_link_ansi_string(li, static_cast<size_t>(at));
          }
          info.volume_label = non_empty(label);
        }
      }
      std::optional<std::string> base;
      if (unicode_offsets && local_base_u != 0 && local_base_u <= size) base = read_link_utf16_string(li, local_base_u);
      else base = read_link_ansi_string(li, local_base);
      if (base && !base->empty()) info.target_path = join_link_path(*base, suffix);
    } else if ((li_flags & kCommonNetworkRelativeLink) && cnrl != 0) {
      info.is_network = true;
      std::optional<std::string> name;
      if (inside(cnrl, 12, size)) {
        const uint32_t net_name = le32(li, cnrl + 8);
        if (net_name > 0x14 && inside(cnrl, 24, size)) {
          const uint64_t at = uint64_t{cnrl} + le32(li, cnrl + 20);
          if (at <= size) name = read_link_utf16_string(li, static_cast<size_t>(at));
        } else {
          const uint64_t at = uint64_t{cnrl} + net_name;
          if (at <= size) name = read_link_ansi_string(li, static_cast<size_t>(at));
        }
      }
      if (name && !name->empty()) info.target_path = join_link_path(*name, suffix);
    }
    position += size;
  }
  const bool unicode = flags & kIsUnicode;
  if (position <= data.size()) {
    size_t pos = static_cast<size_t>(position);
    // These strings follow each other without offsets, so the name is read only to move pos past
    // it.
    if (flags & kHasName) (void)read_link_string_data(data, pos, unicode);
    if (flags & kHasRelativePath) info.relative_path = non_empty(read_link_string_data(data, pos, unicode));
    if (flags & kHasWorkingDir) info.working_dir = non_empty(read_link_string_data(data, pos, unicode));
  }
  if (info.drive_type == kDriveRemote) info.is_network = true;
  if (info.target_path && (info.target_path->starts_with("\\\\") || info.target_path->starts_with("//"))) {
    info.is_network = true;
  }
  return info;
}

}  // namespace vl::lostwork
