// Real loop devices and mounts for tests: file systems made in image files, attached, mounted,
// bound elsewhere and mounted read-only. Everything made is undone in reverse order when the
// object goes, a failed assertion included: mounts lazily unmounted, loop devices detached by
// the device each attach returned (never by a pattern). Needs the right to mount (root).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "domain/sha256.h"
#include "support/fixtures.h"

namespace vl::test {

class LoopMounts {
 public:
  LoopMounts() = default;
  LoopMounts(const LoopMounts&) = delete;
  LoopMounts& operator=(const LoopMounts&) = delete;
  ~LoopMounts() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (void)run_quiet(*it);
  }

  // Why the machine cannot do this, or empty when it can (root, mke2fs, losetup, mount).
  static std::string unavailable() {
    if (::geteuid() != 0) return "loop devices and mounts need root";
    if (!have_tool("mke2fs losetup mount umount")) return "mke2fs, losetup or mount missing";
    return {};
  }

  // A new ext4 file system of mib MiB in the file image.
  bool make_ext4(const std::filesystem::path& image, int mib) {
    std::filesystem::create_directories(image.parent_path());
    { std::ofstream create(image); }
    std::filesystem::resize_file(image, static_cast<uintmax_t>(mib) << 20);
    return run_quiet("mke2fs -q -F -t ext4 -E lazy_itable_init=0,lazy_journal_init=0 " + shell_quoted(image.string()));
  }

  // A loop device over file; its path, or nullopt.
  std::optional<std::string> attach(const std::filesystem::path& file) {
    std::string device = command_output("losetup --find --show " + shell_quoted(file.string()) + " 2>/dev/null");
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    if (device.empty()) return std::nullopt;
    undo_.push_back("losetup -d " + shell_quoted(device));
    return device;
  }

  // Mounts what (a device) at the folder at, made when missing; options for mount -o.
  bool mount(const std::string& what, const std::filesystem::path& at, const std::string& options = {}) {
    std::filesystem::create_directories(at);
    const std::string o = options.empty() ? std::string() : " -o " + shell_quoted(options);
    if (!run_quiet("mount" + o + " " + shell_quoted(what) + " " + shell_quoted(at.string()))) return false;
    undo_.push_back("umount -l " + shell_quoted(at.string()));
    return true;
  }

  // The file system in image served at the folder at by program (ntfs-3g, fuse2fs), which
  // reads and writes the file itself: no loop device.
  bool serve(const std::string& program, const std::filesystem::path& image, const std::filesystem::path& at) {
    std::filesystem::create_directories(at);
    if (!run_quiet(program + " " + shell_quoted(image.string()) + " " + shell_quoted(at.string()))) return false;
    undo_.push_back("umount -l " + shell_quoted(at.string()));
    return true;
  }

  // The folder from seen again at at; read-only when asked (a bind mount remounted ro).
  bool bind(const std::filesystem::path& from, const std::filesystem::path& at, bool read_only = false) {
    if (!mount(from.string(), at, "bind")) return false;
    return !read_only || run_quiet("mount -o remount,bind,ro " + shell_quoted(at.string()));
  }

 private:
  std::vector<std::string> undo_;
};

// The SHA-256 of a file's bytes, everything written to it flushed first: once per layer of
// file systems stored in files mounted from it, so three times.
inline std::string flushed_file_sha256(const std::filesystem::path& file) {
  for (int layer = 0; layer < 3; ++layer) ::sync();
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return sha256_hex(bytes);
}

}  // namespace vl::test
