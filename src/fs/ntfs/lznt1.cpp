/*
 * Expands an LZNT1 stream chunk by chunk into one output buffer. Each chunk is either stored bytes
 * or groups of a flag byte and up to eight items, literals or back references, and references
 * reach only into the current chunk. Every write is checked against out_len first.
 */
#include "fs/ntfs/lznt1.h"

#include <bit>

#include "fs/ntfs/bytes.h"

namespace vl::fs::ntfs {

NtfsResult<std::vector<uint8_t>> lznt1_decompress(std::span<const uint8_t> src, size_t out_len) {
  std::vector<uint8_t> out;
  out.reserve(out_len);
  size_t pos = 0;
  while (src.size() >= 2 && pos <= src.size() - 2 && out.size() < out_len) {
    const uint16_t header = le16(&src[pos]);
    if (header == 0) break;
    if ((header & 0x7000) != 0x3000) return ntfs_fail(NtfsFormatError::invalid_field("lznt1 chunk signature"));
    // The low 12 bits hold the size less one: header 0xB003 is a compressed chunk of 4 bytes, and
    // pos then moves on by 6.
    const size_t size = (header & 0x0FFFu) + 1;
    if (size > src.size() - pos - 2) return ntfs_fail(NtfsFormatError::too_short());
    const uint8_t* chunk = src.data() + pos + 2;
    if ((header & 0x8000) == 0) {
      if (out.size() + size > out_len) return ntfs_fail(NtfsFormatError::limit("lznt1 output"));
      out.insert(out.end(), chunk, chunk + size);
    } else {
      const size_t chunk_start = out.size();
      size_t i = 0;
      while (i < size) {
        const uint8_t flags = chunk[i++];
        for (int bit = 0; bit < 8 && i < size; ++bit) {
          const size_t produced = out.size() - chunk_start;
          if ((flags & (1u << bit)) == 0) {
            if (out.size() >= out_len || produced >= kLznt1ChunkSize) {
              return ntfs_fail(NtfsFormatError::limit("lznt1 output"));
            }
            out.push_back(chunk[i++]);
            continue;
          }
          if (size - i < 2) return ntfs_fail(NtfsFormatError::too_short());
          // With nothing produced there is nothing to copy, and produced - 1 below would wrap.
          if (produced == 0) return ntfs_fail(NtfsFormatError::invalid_field("lznt1 copy token at chunk start"));
          const uint16_t token = le16(&chunk[i]);
          i += 2;
          // The split of the token moves as the chunk grows: up to 16 bytes produced, 4 bits give
          // the displacement; at 17, 5 bits do. With b = 4, token 0x1002 copies 5 bytes from 2
          // back.
          unsigned b = static_cast<unsigned>(std::bit_width(produced - 1));
          if (b < 4) b = 4;
          const size_t displacement = (token >> (16 - b)) + 1u;
          const size_t count = (token & (0xFFFFu >> b)) + 3u;
          if (displacement > produced) return ntfs_fail(NtfsFormatError::invalid_field("lznt1 displacement"));
          if (produced + count > kLznt1ChunkSize) return ntfs_fail(NtfsFormatError::invalid_field("lznt1 length"));
          if (out.size() + count > out_len) return ntfs_fail(NtfsFormatError::limit("lznt1 output"));
          const size_t from = out.size() - displacement;
          // Copies byte by byte because source and target may overlap: displacement 1 repeats the
          // last byte count times.
          for (size_t k = 0; k < count; ++k) out.push_back(out[from + k]);
        }
      }
    }
    pos += 2 + size;
  }
  out.resize(out_len, 0);
  return out;
}

}  // namespace vl::fs::ntfs
