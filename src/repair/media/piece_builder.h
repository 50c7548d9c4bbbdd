// Builds a repaired copy as pieces (see SplicedOutput): ranges of the input and bytes of the
// copy's own, appended in file order. A range that continues the piece before it in the same
// source joins that piece, so a run of chunks copied as they lie in the input is one piece.
#pragma once

#include <cstdint>

#include "formats/common.h"
#include "repair/spliced_output.h"

namespace vl::repair::media {

class PieceBuilder {
 public:
  explicit PieceBuilder(SplicedOutput& out) : out_(out) {}
  // The length of the copy so far.
  uint64_t size() const { return size_; }
  void input(uint64_t offset, uint64_t length) { add(true, offset, length); }
  // Bytes already held in `own`, placed here.
  void own_range(uint64_t offset, uint64_t length) { add(false, offset, length); }
  // Bytes appended to `own` and placed here.
  void own(formats::Bytes bytes) {
    const uint64_t at = out_.own.size();
    out_.own.insert(out_.own.end(), bytes.begin(), bytes.end());
    add(false, at, bytes.size());
  }

 private:
  void add(bool from_input, uint64_t offset, uint64_t length) {
    if (length == 0) return;
    size_ += length;
    if (!out_.pieces.empty()) {
      SplicedPiece& last = out_.pieces.back();
      if (last.from_input == from_input && last.offset + last.length == offset) {
        last.length += length;
        return;
      }
    }
    out_.pieces.push_back(SplicedPiece{from_input, offset, length});
  }

  SplicedOutput& out_;
  uint64_t size_ = 0;
};

}  // namespace vl::repair::media
