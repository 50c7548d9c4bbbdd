/*
 * Turns one line of the kernel's mount table into a MountEntry. The line is split at blanks, a
 * lone "-" marks where the optional fields stop, and type and source are read relative to it.
 * Escapes are decoded only after the split, so an escaped blank cannot cut a field in two.
 */
#include "platform/linux/mountinfo.h"

#include <charconv>
#include <string>
#include <vector>

namespace vl::platform {
namespace {

std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    // "\040" gives 0<<6 | 4<<3 | 0 = 32, a blank. A backslash without three octal digits after it
    // is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && oct(field[i + 1]) && oct(field[i + 2]) && oct(field[i + 3])) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace

std::optional<MountEntry> parse_mountinfo_line(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    if (end > pos) fields.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  // id, parent, major:minor, root, mount point, options, optional fields..., "-", type, source
  size_t dash = 0;
  // The search starts past the six fixed fields, so dash == 0 can only mean that none was found.
  for (size_t i = 6; i < fields.size(); ++i) {
    if (fields[i] == "-") {
      dash = i;
      break;
    }
  }
  if (dash == 0 || dash + 2 >= fields.size()) return std::nullopt;
  std::string_view devs = fields[2];
  size_t colon = devs.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  MountEntry entry;
  auto r1 = std::from_chars(devs.data(), devs.data() + colon, entry.dev.major);
  auto r2 = std::from_chars(devs.data() + colon + 1, devs.data() + devs.size(), entry.dev.minor);
  // Each number must fill its whole side of the colon: "98:0" passes, "98:0x" does not.
  if (r1.ec != std::errc() || r1.ptr != devs.data() + colon || r2.ec != std::errc() ||
      r2.ptr != devs.data() + devs.size()) {
    return std::nullopt;
  }
  entry.mount_point = unescape(fields[4]);
  entry.source = unescape(fields[dash + 2]);
  entry.fs_type = unescape(fields[dash + 1]);
  return entry;
}

}  // namespace vl::platform
