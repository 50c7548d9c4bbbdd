// Windows shortcut files (.lnk, the Shell Link binary format) read from memory: where the link
// pointed, the target's recorded time and size, whether it is on a network share. Never
// touches the file system and never follows the link.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vl::lostwork {

inline constexpr size_t kMaxLinkBytes = 65'536;
inline constexpr size_t kMaxLinkAnsiBytes = 4'096;
inline constexpr size_t kMaxLinkUtf16Units = 32'768;
inline constexpr uint32_t kDriveRemote = 4;

struct ShellLinkInfo {
  std::optional<int64_t> write_time;
  std::optional<std::string> target_path;
  std::optional<std::string> relative_path;
  std::optional<std::string> working_dir;
  std::optional<std::string> volume_label;
  std::optional<uint32_t> drive_type;
  uint32_t file_size = 0;
  bool is_network = false;

  friend bool operator==(const ShellLinkInfo&, const ShellLinkInfo&) = default;
};

std::optional<ShellLinkInfo> parse_shell_link(std::span<const uint8_t> bytes);

std::optional<std::string> read_link_ansi_string(std::span<const uint8_t> data, size_t offset);
std::optional<std::string> read_link_utf16_string(std::span<const uint8_t> data, size_t offset);
std::optional<std::string> read_link_string_data(std::span<const uint8_t> data, size_t& position, bool unicode);
std::string join_link_path(const std::string& base, const std::string& suffix);

}  // namespace vl::lostwork
