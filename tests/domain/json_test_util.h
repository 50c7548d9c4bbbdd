// Helpers shared by the JSON tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "domain/json/reader.h"

namespace vl::json::testing {

inline std::string golden(const std::string& name) {
  std::ifstream in(std::string(VL_SOURCE_DIR) + "/tests/domain/golden/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hands a text over in pieces of `piece` bytes, to run the reader across piece borders.
// Every piece is copied into one buffer that the next piece overwrites, as a file reader's
// buffer is, so that a view kept across a refill shows up as wrong data.
class PieceInput final : public Input {
 public:
  PieceInput(std::string_view text, size_t piece) : text_(text), piece_(piece) {}
  std::string_view next() override {
    const std::string_view out = text_.substr(0, piece_);
    text_.remove_prefix(out.size());
    buffer_.assign(out);
    buffer_.resize(piece_, '\x7f');  // same storage every time
    return std::string_view(buffer_.data(), out.size());
  }

 private:
  std::string_view text_;
  size_t piece_;
  std::string buffer_;
};

}  // namespace vl::json::testing
