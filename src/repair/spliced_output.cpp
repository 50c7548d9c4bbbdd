#include "repair/spliced_output.h"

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

}  // namespace vl::repair
