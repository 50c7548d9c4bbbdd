/*
 * Treats a list of pieces, each a range of the input or of the output's own bytes, as one file.
 * That file can be measured, assembled in memory or read at any offset. Check the pieces with
 * spliced_pieces_valid before building a SplicedReader, which does not test them itself.
 */
#include "repair/spliced_output.h"

#include <algorithm>
#include <cstring>

namespace vl::repair {

using formats::Bytes;

uint64_t spliced_size(const SplicedOutput& out) {
  uint64_t total = 0;
  for (const auto& p : out.pieces) total += p.length;
  return total;
}

bool spliced_pieces_valid(const SplicedOutput& out, uint64_t input_size) {
  for (const auto& p : out.pieces) {
    const uint64_t limit = p.from_input ? input_size : out.own.size();
    // Subtracting avoids the wrap that offset + length could have: with limit 100 and offset 10,
    // any length over 90 is refused. An empty piece may start right at the limit.
    if (p.offset > limit || p.length > limit - p.offset) return false;
  }
  return true;
}

std::vector<uint8_t> assemble_spliced(const SplicedOutput& out, Bytes input) {
  std::vector<uint8_t> file;
  if (!spliced_pieces_valid(out, input.size())) return file;
  file.reserve(static_cast<size_t>(spliced_size(out)));
  for (const auto& p : out.pieces) {
    const Bytes from = p.from_input ? input : Bytes(out.own);
    const auto part = from.subspan(static_cast<size_t>(p.offset), static_cast<size_t>(p.length));
    file.insert(file.end(), part.begin(), part.end());
  }
  return file;
}

SplicedReader::SplicedReader(const SplicedOutput& out, Bytes input) : out_(out), input_(input) {
  starts_.reserve(out.pieces.size() + 1);
  uint64_t at = 0;
  for (const auto& p : out.pieces) {
    // Lengths 10, 0 and 5 give starts 0, 10, 10 and the end 15.
    starts_.push_back(at);
    at += p.length;
  }
  starts_.push_back(at);
}

size_t SplicedReader::read(uint64_t offset, uint8_t* into, size_t length) const {
  size_t done = 0;
  if (offset >= size()) return 0;
  // The piece holding offset: the last one starting at or before it.
  auto it = std::upper_bound(starts_.begin(), starts_.end() - 1, offset);
  // The first start is 0, so upper_bound never returns the beginning and the subtraction cannot
  // wrap.
  for (size_t i = static_cast<size_t>(it - starts_.begin()) - 1; i < out_.pieces.size() && done < length; ++i) {
    const SplicedPiece& p = out_.pieces[i];
    const uint64_t within = offset + done - starts_[i];
    // Skips empty pieces. With the lengths above, 4 bytes at offset 8 come as 2 from the first
    // piece and 2 from the third.
    if (within >= p.length) continue;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(p.length - within, length - done));
    const Bytes from = p.from_input ? input_ : Bytes(out_.own);
    std::memcpy(into + done, from.data() + p.offset + within, n);
    done += n;
  }
  return done;
}

void SplicedReader::input_ranges(uint64_t offset, uint64_t length, const std::function<void(Bytes)>& each) const {
  if (offset >= size() || length == 0) return;
  const uint64_t end = std::min(size(), offset + length);
  auto it = std::upper_bound(starts_.begin(), starts_.end() - 1, offset);
  for (size_t i = static_cast<size_t>(it - starts_.begin()) - 1; i < out_.pieces.size() && starts_[i] < end; ++i) {
    const SplicedPiece& p = out_.pieces[i];
    if (!p.from_input) continue;
    // For an input piece at offset 100, length 10, starting at 20 in the file, the request [25,
    // 40) gives input bytes 105 to 109.
    const uint64_t from = std::max(offset, starts_[i]);
    const uint64_t to = std::min(end, starts_[i] + p.length);
    if (to > from)
      each(input_.subspan(static_cast<size_t>(p.offset + from - starts_[i]), static_cast<size_t>(to - from)));
  }
}

}  // namespace vl::repair
