// Builds a repaired copy as pieces (see SplicedOutput): ranges of the input and bytes of the
// copy's own, appended in file order. A range that continues the piece before it in the same
// source joins that piece, so a run of chunks copied as they lie in the input is one piece.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "formats/common.h"
#include "repair/spliced_output.h"

namespace vl::repair {

// The most memory a copy's own bytes and its piece table may take. Past it the builder takes
// nothing more and says so (full()): input made of tiny chunks that cannot be joined would
// otherwise ask for several times its own size.
inline constexpr uint64_t kMaxPieceTableBytes = uint64_t{1} << 30;

class PieceBuilder {
 public:
  explicit PieceBuilder(SplicedOutput& out) : out_(out) {}
  // Whether something was left out because the tables reached kMaxPieceTableBytes.
  bool full() const { return full_; }
  // The length of the copy so far.
  uint64_t size() const { return size_; }
  void input(uint64_t offset, uint64_t length) { add(true, offset, length); }
  // Bytes already held in `own`, placed here.
  void own_range(uint64_t offset, uint64_t length) { add(false, offset, length); }
  // Bytes appended to `own` and placed here.
  void own(formats::Bytes bytes) {
    if (over(bytes.size())) return;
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
    if (over(sizeof(SplicedPiece))) return;
    out_.pieces.push_back(SplicedPiece{from_input, offset, length});
  }

  bool over(uint64_t more) {
    if (out_.pieces.size() * sizeof(SplicedPiece) + out_.own.size() + more > kMaxPieceTableBytes) full_ = true;
    return full_;
  }

  SplicedOutput& out_;
  uint64_t size_ = 0;
  bool full_ = false;
};

// LimitExceeded "{engine}.too_large: the repaired copy would need more than 1073741824 bytes of tables".
inline DomainError piece_tables_too_large(std::string_view engine) {
  return DomainError(ErrorKind::LimitExceeded, std::string(engine) + ".too_large: the repaired copy would need more than " +
                                                   std::to_string(kMaxPieceTableBytes) + " bytes of tables");
}

}  // namespace vl::repair
