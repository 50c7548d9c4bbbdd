/*
 * Walks one directory block record by record and collects the names in use, then searches the
 * unused space behind each name for records that were deleted but not overwritten. Both kinds go
 * into one list, told apart by from_slack. The outer loop follows the stored record lengths once
 * they pass its checks; the inner one moves in four-byte steps, because nothing marks where an old
 * record begins.
 */
#include "fs/ext/dir.h"

#include <algorithm>

#include "domain/bytes.h"

namespace vl::fs::ext {

namespace {

constexpr size_t kEntryHeader = 8;
constexpr uint8_t kChecksumTailType = 0xDE;
constexpr size_t kChecksumTailLen = 12;

size_t round4(size_t n) { return (n + 3) & ~size_t{3}; }

bool name_ok(std::span<const uint8_t> name) {
  return std::none_of(name.begin(), name.end(), [](uint8_t c) { return c == 0 || c == '/'; });
}

}  // namespace

std::vector<ExtDirEntry> parse_dir_block(std::span<const uint8_t> b, bool ft, uint32_t inodes_count,
                                         bool htree_root, bool htree_node) {
  std::vector<ExtDirEntry> out;
  append_dir_block(out, b, ft, inodes_count, htree_root, htree_node);
  return out;
}

void append_dir_block(std::vector<ExtDirEntry>& out, std::span<const uint8_t> b, bool ft, uint32_t inodes_count,
                      bool htree_root, bool htree_node) {
  const size_t len = b.size();
  if (len < kEntryHeader) return;
  auto rec_len_at = [&](size_t at) -> size_t {
    const size_t stored = le16(b, at + 4);
    // A length of 64 KiB does not fit the 16-bit field, so in a block of that size 0 or 65535
    // stands for the whole block.
    if (len == 65'536 && (stored == 0 || stored == 65'535)) return 65'536;
    return stored;
  };
  auto name_len_at = [&](size_t at) -> size_t { return ft ? b[at + 6] : le16(b, at + 6); };
  if (htree_node && le32(b, 0) == 0 && name_len_at(0) == 0 && rec_len_at(0) == len) return;

  for (size_t e = 0; e + kEntryHeader <= len;) {
    const size_t rec_len = rec_len_at(e);
    const size_t nl = name_len_at(e);
    // The minimum of 8 keeps the loop moving and the other tests keep the reads below inside the
    // block. A bad record ends the walk, but what was found before it stays in out.
    if (rec_len < kEntryHeader || rec_len % 4 != 0 || e + rec_len > len || nl + kEntryHeader > rec_len) break;
    const uint32_t ino = le32(b, e);
    const uint8_t type = ft ? b[e + 7] : 0;
    if (ft && ino == 0 && rec_len == kChecksumTailLen && nl == 0 && type == kChecksumTailType &&
        e + kChecksumTailLen == len)
      break;
    const auto name = b.subspan(e + kEntryHeader, nl);
    const bool dotdot = nl == 2 && name[0] == '.' && name[1] == '.';
    if (ino >= 1 && ino <= inodes_count && nl != 0 && name_ok(name)) {
      out.push_back({std::string(reinterpret_cast<const char*>(name.data()), name.size()), e, ino, false, type});
    }
    if (!(htree_root && dotdot)) {
      const size_t end = e + rec_len;
      // A 5-byte name ends at 13, rounded up to 16, so a 40-byte record is searched from e + 16.
      for (size_t i = e + round4(kEntryHeader + nl); i + kEntryHeader <= end;) {
        const uint32_t c_ino = le32(b, i);
        const size_t c_rec = le16(b, i + 4);
        const size_t c_nl = name_len_at(i);
        const uint8_t c_type = ft ? b[i + 7] : 0;
        bool ok = c_nl != 0 && c_ino >= 1 && c_ino <= inodes_count && i + kEntryHeader + c_nl <= end &&
                  c_rec % 4 == 0 && c_rec >= c_nl + kEntryHeader && (!ft || (c_type >= 1 && c_type <= 7));
        if (ok) {
          const auto c_name = b.subspan(i + kEntryHeader, c_nl);
          const bool dot_name = (c_nl == 1 && c_name[0] == '.') || (c_nl == 2 && c_name[0] == '.' && c_name[1] == '.');
          ok = name_ok(c_name) && !dot_name;
          if (ok) {
            out.push_back({std::string(reinterpret_cast<const char*>(c_name.data()), c_name.size()), i, c_ino, true, c_type});
            // Steps over this name alone and not its stored length, since that length may span
            // further deleted records.
            i += round4(kEntryHeader + c_nl);
            continue;
          }
        }
        i += 4;
      }
    }
    e += rec_len;
  }
}

}  // namespace vl::fs::ext
