// The strict JSON reader of the core: a pull reader over a whole text in memory or over a
// text that arrives in pieces (a large session file read from disk), so that records are
// built straight from the text without a document tree in between.
//
// Every refusal is one message: a description, then " at line L column C" (both counted
// from 1; the column counts bytes) where reading stopped. The first refusal sticks: every
// later call returns false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"

namespace vl::json {

// Arrays and objects nest at most this deep, counting the outermost one. Values skipped
// under unknown keys are not counted: they are skipped without recursion.
inline constexpr size_t kMaxDepth = 127;

enum class Token : uint8_t { Object, Array, String, Number, True, False, Null, End, Invalid };

struct Number {
  enum class Kind : uint8_t {
    Unsigned,  // an integer from 0 to 2^64-1 (u)
    Negative,  // a negative integer from -2^63 (i)
    Float,     // a fraction, an exponent, or an integer too large for 64 bits (f)
  };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// A text that arrives in pieces.
class Input {
 public:
  virtual ~Input() = default;
  // The next piece; empty at the end. The view stays valid until the next call.
  virtual std::string_view next() = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text);
  explicit Reader(Input& input);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool ok() const { return error_.empty(); }
  // The refusal message with its position; empty while ok().
  const std::string& error() const { return error_; }
  // The refusal as a DomainError of kind InvalidData.
  DomainError domain_error() const { return DomainError(ErrorKind::InvalidData, error_); }

  // Skips whitespace and names the next value without consuming it (End at the end).
  Token peek();

  // Structure. begin_* consume the opening bracket (peeked before) and count its depth.
  bool begin_object();
  // The next member's key (valid until the next call on the reader), or done at '}'.
  bool next_member(std::string_view& key, bool& done);
  bool begin_array();
  // Whether another element follows, or done at ']'.
  bool next_element(bool& done);

  // Scalars, after peek() named their token.
  bool read_string(std::string& out);
  bool read_number(Number& out);
  bool read_literal();  // true, false or null

  // Consumes one well-formed value of any depth without building it.
  bool skip_value();
  // Consumes one value as a generic value (depth counted). Duplicate keys are refused, or,
  // with keep_duplicates, accepted with the last value kept (a value read only to be looked
  // at or dropped, where a repeated key inside it is still well-formed JSON).
  bool read_value(nlohmann::json& out, bool keep_duplicates = false);
  // After the one value of a text: only whitespace may follow.
  bool finish();

  // Typed reads with the refusals of the core; `expected` names the field's type.
  bool read_u64(uint64_t& out, std::string_view expected = "u64");
  bool read_u32(uint32_t& out, std::string_view expected = "u32");
  bool read_u8(uint8_t& out, std::string_view expected = "u8");
  bool read_i64(int64_t& out, std::string_view expected = "i64");
  bool read_bool(bool& out);
  bool read_text(std::string& out);
  bool read_text_list(std::vector<std::string>& out);
  // Consumes a null if one is next; is_null tells which.
  bool take_null(bool& is_null);

  // Refuses the next value as "invalid type: <what it is>, expected <expected>"; the value
  // is consumed when it is a scalar, so the position is its end.
  bool invalid_type(std::string_view expected);
  // "unknown variant `name`, expected one of `a`, `b`" at the end of the name just read.
  bool unknown_variant(std::string_view name, std::span<const std::string_view> variants);
  static std::string unknown_variant_message(std::string_view name,
                                             std::span<const std::string_view> variants);

  // Refusal at a byte offset of the text.
  bool fail_at(uint64_t offset, std::string_view description);
  // Refusal at the last byte consumed.
  bool fail_here(std::string_view description);
  // Refusal at the next byte that is not whitespace.
  bool fail_at_next(std::string_view description);
  // Offset of the '}' or ']' that ended the last object or array.
  uint64_t close_offset() const { return close_offset_; }
  // Offset of the closing quote of the last member key.
  uint64_t key_offset() const { return key_offset_; }
  uint64_t depth() const { return depth_; }

  // Description of a value for refusals: string "x", integer `5`, map, ...
  static std::string describe(const Number& n);

 private:
  int peek_byte();
  int skip_ws();
  bool refill();
  uint64_t offset() const { return base_ + static_cast<uint64_t>(p_ - begin_); }
  void locate(uint64_t index, uint64_t& line, uint64_t& column) const;
  bool fail_eof(std::string_view description);
  bool scan_string(std::string* out);
  bool scan_escape(std::string* out);
  bool scan_utf8(std::string* out);
  bool scan_number(Number* out);
  bool read_hex4(uint32_t& cp);
  bool expect_literal(std::string_view rest);
  bool read_value_at(nlohmann::json& out, bool keep_duplicates);

  const char* begin_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  uint64_t base_ = 0;  // offset of begin_ in the whole text
  Input* input_ = nullptr;
  bool at_end_ = false;
  // Line bookkeeping for the bytes before begin_: their line count and the offset where
  // the line running into begin_ starts; the same for the last byte of the piece before.
  uint64_t lines_before_ = 0;
  uint64_t line_start_ = 0;
  uint64_t prev_line_ = 1;
  uint64_t prev_line_start_ = 0;
  uint64_t depth_ = 0;
  std::array<bool, kMaxDepth + 1> first_{};  // per open level: no member read yet
  uint64_t close_offset_ = 0;
  uint64_t key_offset_ = ~uint64_t{0};
  bool key_pinned_ = false;
  uint64_t key_line_ = 0;
  uint64_t key_column_ = 0;
  std::string key_scratch_;
  std::string num_scratch_;
  std::vector<bool> skip_stack_;  // open containers of a skipped value: true = object
  std::string error_;
};

// Reads a whole text as one generic value (depth limit, duplicate keys refused).
[[nodiscard]] Result<nlohmann::json> parse_value(std::string_view text);

}  // namespace vl::json
