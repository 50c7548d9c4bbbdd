/*
 * Pulls typed values out of JSON text one token at a time, either from one string or from an Input
 * that delivers pieces. Callers peek at the next token, open a container, alternate next_member or
 * next_element with a read of the value, and close with finish. The work rests on the window
 * begin_, p_, end_ and its base offset, which refill replaces when the bytes run out. The first
 * failure is stored with line and column, and later reads then return false, so a chain of calls
 * may be checked once at its end.
 */
#include "domain/json/reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "domain/json/writer.h"

namespace vl::json {

namespace {

// Bytes that a string run copies without a second look.
constexpr std::array<bool, 256> make_plain() {
  // Control bytes, the quote, the backslash and bytes from 0x80 up stay false, so scan_string
  // stops at them and gives each its own treatment: refusal, end, escape or UTF-8 check.
  std::array<bool, 256> t{};
  for (size_t c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = make_plain();

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";

}  // namespace

// ---------------------------------------------------------------------------------------
// Reader: bytes, positions and refusals

Reader::Reader(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), at_end_(true) {}

Reader::Reader(Input& input) : input_(&input) {}

// Swaps the used-up piece for the next one and returns false at the end of the text. A refusal may
// still have to name a byte of the piece being dropped, so its line counts are folded into the
// members first. Views and pointers into the old piece must not be used after this call. With the
// string constructor at_end_ is already true, so the whole text stays in the window.
bool Reader::refill() {
  if (at_end_) return false;
  // Account for the lines of the piece being dropped.
  const uint64_t size = static_cast<uint64_t>(end_ - begin_);
  if (size > 0 && !key_pinned_ && key_offset_ >= base_ && key_offset_ < base_ + size) {
    // The last key may be named by a refusal after its piece is gone: keep its position.
    locate(key_offset_, key_line_, key_column_);
    key_pinned_ = true;
  }
  if (size > 0) {
    uint64_t line = lines_before_ + 1;
    uint64_t start = line_start_;
    uint64_t before_last_start = line_start_;  // start of the line before the last feed
    for (const char* q = begin_; (q = static_cast<const char*>(
                                      std::memchr(q, '\n', static_cast<size_t>(end_ - q)))) != nullptr;
         ++q) {
      ++line;
      before_last_start = start;
      start = base_ + static_cast<uint64_t>(q - begin_) + 1;
    }
    // The last byte belongs to the line it ends, a line feed included.
    if (end_[-1] == '\n') {
      prev_line_ = line - 1;
      prev_line_start_ = before_last_start;
    } else {
      prev_line_ = line;
      prev_line_start_ = start;
    }
    lines_before_ = line - 1;
    line_start_ = start;
  }
  base_ += size;
  std::string_view piece = input_->next();
  if (piece.empty()) {
    at_end_ = true;
    begin_ = p_ = end_ = nullptr;
    return false;
  }
  begin_ = p_ = piece.data();
  end_ = piece.data() + piece.size();
  return true;
}

int Reader::peek_byte() {
  if (p_ == end_ && !refill()) return -1;
  return static_cast<unsigned char>(*p_);
}

int Reader::skip_ws() {
  for (;;) {
    if (p_ == end_ && !refill()) return -1;
    const char c = *p_;
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++p_;
      continue;
    }
    return static_cast<unsigned char>(c);
  }
}

// Counts lines from the start of the current piece up to index, so the cost falls on refusals and
// on the pinning of a key, not on ordinary reading. Lines and columns start at 1, and columns
// count bytes, not characters.
void Reader::locate(uint64_t index, uint64_t& line, uint64_t& column) const {
  if (index >= base_) {
    line = lines_before_ + 1;
    uint64_t start = line_start_;
    const char* stop = begin_ + (index - base_);
    for (const char* q = begin_; q < stop; ++q) {
      if (*q == '\n') {
        ++line;
        start = base_ + static_cast<uint64_t>(q - begin_) + 1;
      }
    }
    column = index - start + 1;
  } else {
    // Only the last byte of the previous piece can be named once a piece is dropped.
    line = prev_line_;
    column = index - prev_line_start_ + 1;
  }
}

bool Reader::fail_at(uint64_t at, std::string_view description) {
  if (!error_.empty()) return false;
  // Bytes of the text seen so far; reading stops at the end only when it reached it.
  const uint64_t total = base_ + static_cast<uint64_t>(end_ - begin_);
  uint64_t line = 1;
  uint64_t column = 0;
  // A key can be refused once its piece has been dropped; the position saved by refill then
  // replaces a call of locate, which could no longer find it.
  if (at == key_offset_ && key_pinned_) {
    line = key_line_;
    column = key_column_;
  } else if (at >= total) {
    // At the end: the position of the last byte of the text.
    if (total > 0) locate(total - 1, line, column);
  } else {
    locate(at, line, column);
  }
  error_.assign(description);
  error_ += " at line ";
  error_ += std::to_string(line);
  error_ += " column ";
  error_ += std::to_string(column);
  return false;
}

// Names the last byte consumed, so it suits values that were read whole and then refused: after
// `300` at the start of the text the position is column 3.
bool Reader::fail_here(std::string_view description) {
  const uint64_t at = offset();
  return fail_at(at == 0 ? 0 : at - 1, description);
}

bool Reader::fail_eof(std::string_view description) { return fail_at(offset(), description); }

bool Reader::fail_at_next(std::string_view description) {
  skip_ws();
  return fail_at(offset(), description);
}

// ---------------------------------------------------------------------------------------
// Tokens

Token Reader::peek() {
  // A stored refusal also yields Invalid, so a caller that meets Invalid must ask ok() to tell an
  // old failure from a bad byte here.
  if (!ok()) return Token::Invalid;
  const int c = skip_ws();
  switch (c) {
    case -1: return Token::End;
    case '{': return Token::Object;
    case '[': return Token::Array;
    case '"': return Token::String;
    case 't': return Token::True;
    case 'f': return Token::False;
    case 'n': return Token::Null;
    default: return (c == '-' || is_digit(c)) ? Token::Number : Token::Invalid;
  }
}

// Consumes the opening brace and starts a level whose first_ flag tells next_member that no comma
// is due yet. The depth check comes before the step, so depth_ is not raised past kMaxDepth and
// the recursion in read_value_at stays bounded.
bool Reader::begin_object() {
  if (!ok()) return false;
  if (skip_ws() != '{') return fail_at(offset(), "expected value");
  if (depth_ >= kMaxDepth) return fail_at(offset(), "recursion limit exceeded");
  ++p_;
  ++depth_;
  first_[depth_] = true;
  return true;
}

bool Reader::begin_array() {
  if (!ok()) return false;
  if (skip_ws() != '[') return fail_at(offset(), "expected value");
  if (depth_ >= kMaxDepth) return fail_at(offset(), "recursion limit exceeded");
  ++p_;
  ++depth_;
  first_[depth_] = true;
  return true;
}

// Steps to the next key and past its colon, or sets done at the closing brace. After a true return
// with done false the caller must read exactly one value, or the next call refuses the text. The
// key may point into the current piece or into key_scratch_, so it has to be copied or compared
// before the value is read.
bool Reader::next_member(std::string_view& key, bool& done) {
  if (!ok()) return false;
  done = false;
  int c = skip_ws();
  const bool first = first_[depth_];
  first_[depth_] = false;
  if (!first) {
    if (c == ',') {
      ++p_;
      c = skip_ws();
      if (c == '}') return fail_at(offset(), "trailing comma");
    } else if (c == '}') {
      close_offset_ = offset();
      ++p_;
      --depth_;
      done = true;
      return true;
    } else if (c == -1) {
      return fail_eof(kEofObject);
    } else {
      return fail_at(offset(), "expected `,` or `}`");
    }
  } else if (c == '}') {
    close_offset_ = offset();
    ++p_;
    --depth_;
    done = true;
    return true;
  }
  if (c == -1) return fail_eof(kEofObject);
  if (c != '"') return fail_at(offset(), "key must be a string");
  // Fast path: a plain key inside the current piece is handed out in place.
  const char* q = p_ + 1;
  while (q < end_ && kPlain[static_cast<unsigned char>(*q)]) ++q;
  if (q < end_ && *q == '"') {
    key = std::string_view(p_ + 1, static_cast<size_t>(q - p_ - 1));
    p_ = q + 1;
    // The piece's buffer may be reused by the next refill: keep a copy if the colon is not
    // in this piece.
    const char* r = p_;
    while (r < end_ && (*r == ' ' || *r == '\n' || *r == '\t' || *r == '\r')) ++r;
    if (r == end_) {
      key_scratch_.assign(key);
      key = key_scratch_;
    }
  } else {
    key_scratch_.clear();
    if (!scan_string(&key_scratch_)) return false;
    key = key_scratch_;
  }
  // Taken right after the closing quote, so refusals of a key name that quote. The offset is new,
  // hence a position pinned for an earlier key is void.
  key_offset_ = offset() - 1;
  key_pinned_ = false;
  c = skip_ws();
  if (c == -1) return fail_eof(kEofObject);
  if (c != ':') return fail_at(offset(), "expected `:`");
  ++p_;
  return true;
}

// Works as next_member does but leaves p_ at the element. The first call takes no comma, so `[,`
// passes here and is refused by the read of the element.
bool Reader::next_element(bool& done) {
  if (!ok()) return false;
  done = false;
  int c = skip_ws();
  const bool first = first_[depth_];
  first_[depth_] = false;
  if (first) {
    if (c == ']') {
      close_offset_ = offset();
      ++p_;
      --depth_;
      done = true;
      return true;
    }
    if (c == -1) return fail_eof(kEofList);
    return true;
  }
  if (c == ',') {
    ++p_;
    c = skip_ws();
    if (c == ']') return fail_at(offset(), "trailing comma");
    if (c == -1) return fail_eof(kEofList);
    return true;
  }
  if (c == ']') {
    close_offset_ = offset();
    ++p_;
    --depth_;
    done = true;
    return true;
  }
  if (c == -1) return fail_eof(kEofList);
  return fail_at(offset(), "expected `,` or `]`");
}

// ---------------------------------------------------------------------------------------
// Strings

bool Reader::read_hex4(uint32_t& cp) {
  // Collects four digits by shifting in four bits each: `20AC` gives 0x2, 0x20, 0x20A, 0x20AC.
  // Digits are fetched byte by byte because an escape may be split between pieces.
  cp = 0;
  for (int k = 0; k < 4; ++k) {
    const int c = peek_byte();
    if (c < 0) return fail_eof("unexpected end of hex escape");
    const int h = hex_value(c);
    if (h < 0) return fail_at(offset(), "invalid escape");
    cp = (cp << 4) | static_cast<uint32_t>(h);
    ++p_;
  }
  return true;
}

bool Reader::scan_escape(std::string* out) {
  // p_ is just past the backslash.
  const int c = peek_byte();
  if (c < 0) return fail_eof(kEofString);
  ++p_;
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      uint32_t cp;
      if (!read_hex4(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("invalid unicode code point");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        int b = peek_byte();
        if (b < 0) return fail_eof(kEofString);
        if (b != '\\') return fail_at(offset(), "lone leading surrogate in hex escape");
        ++p_;
        b = peek_byte();
        if (b < 0) return fail_eof(kEofString);
        if (b != 'u') return fail_at(offset(), "lone leading surrogate in hex escape");
        ++p_;
        uint32_t low;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail_here("invalid unicode code point");
        // The pair D83D, DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which the four-byte
        // branch below writes as F0 9F 98 80.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out != nullptr) {
        char buf[4];
        size_t n;
        if (cp < 0x80) { buf[0] = static_cast<char>(cp); n = 1; }
        else if (cp < 0x800) {
          buf[0] = static_cast<char>(0xC0 | (cp >> 6));
          buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
          n = 2;
        } else if (cp < 0x10000) {
          buf[0] = static_cast<char>(0xE0 | (cp >> 12));
          buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
          n = 3;
        } else {
          buf[0] = static_cast<char>(0xF0 | (cp >> 18));
          buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
          n = 4;
        }
        out->append(buf, n);
      }
      return true;
    }
    default: return fail_here("invalid escape");
  }
  if (out != nullptr) out->push_back(plain);
  return true;
}

// Copies one multi-byte character after checking it: the lead byte sets the length n and the first
// bits of cp, and each continuation byte adds six. E2 82 AC goes 0x2, 0x82, 0x20AC.
bool Reader::scan_utf8(std::string* out) {
  // p_ is at a byte >= 0x80 that starts a sequence; the sequence may cross pieces.
  const auto b0 = static_cast<unsigned char>(*p_);
  size_t n;
  uint32_t cp;
  if ((b0 & 0xE0) == 0xC0) { n = 2; cp = b0 & 0x1Fu; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; cp = b0 & 0x0Fu; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; cp = b0 & 0x07u; }
  else return fail_at(offset(), "invalid unicode code point");
  char bytes[4] = {static_cast<char>(b0), 0, 0, 0};
  ++p_;
  for (size_t k = 1; k < n; ++k) {
    const int b = peek_byte();
    if (b < 0) return fail_eof(kEofString);
    if ((b & 0xC0) != 0x80) return fail_at(offset(), "invalid unicode code point");
    bytes[k] = static_cast<char>(b);
    cp = (cp << 6) | (static_cast<uint32_t>(b) & 0x3Fu);
    ++p_;
  }
  // Overlong forms such as C0 80 (two bytes for 0), surrogates such as ED A0 80, and values beyond
  // 0x10FFFF have the right bit pattern but are not valid UTF-8, so they are refused once cp is
  // known.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return fail_here("invalid unicode code point");
  if (out != nullptr) out->append(bytes, n);
  return true;
}

// Expects p_ at the opening quote and leaves it past the closing one. Text is appended to out
// without clearing it, so callers clear a string they reuse; a null out only checks the string.
bool Reader::scan_string(std::string* out) {
  ++p_;  // opening quote
  for (;;) {
    const char* run = p_;
    while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    // The run is copied before any refill, since refill drops the bytes that run points to; a
    // string split between pieces is joined this way.
    if (out != nullptr && p_ != run) out->append(run, static_cast<size_t>(p_ - run));
    if (p_ == end_) {
      if (!refill()) return fail_eof(kEofString);
      continue;
    }
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (!scan_escape(out)) return false;
    } else if (c < 0x20) {
      return fail_at(offset(), "control character (\\u0000-\\u001F) found while parsing a string");
    } else if (!scan_utf8(out)) {
      return false;
    }
  }
}

bool Reader::read_string(std::string& out) {
  if (!ok()) return false;
  out.clear();
  if (skip_ws() != '"') return invalid_type("a string");
  return scan_string(&out);
}

// ---------------------------------------------------------------------------------------
// Numbers and literals

bool Reader::scan_number(Number* out) {
  // Grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  num_scratch_.clear();
  // The digits are checked, summed in magnitude and copied to num_scratch_ in one pass. The copy
  // gives from_chars one unbroken text even when the number was split between pieces.
  bool negative = false;
  bool is_float = false;
  bool overflow = false;
  uint64_t magnitude = 0;
  int64_t int_digits = 0;        // significant digits before the point
  int64_t leading_frac_zeros = 0;  // zeros right after the point before any other digit
  bool frac_nonzero_seen = false;
  int64_t exp_value = 0;
  bool exp_negative = false;
  auto take = [&](int c) {
    num_scratch_.push_back(static_cast<char>(c));
    ++p_;
  };
  int c = peek_byte();
  if (c == '-') {
    negative = true;
    take(c);
    c = peek_byte();
  }
  if (c < 0) return fail_eof(kEofValue);
  if (!is_digit(c)) return fail_at(offset(), "invalid number");
  if (c == '0') {
    take(c);
    c = peek_byte();
    // JSON allows no leading zeros, so `012` stops at the 1. int_digits stays 0 for a lone zero,
    // which the scale estimate below relies on.
    if (is_digit(c)) return fail_at(offset(), "invalid number");
  } else {
    while (is_digit(c)) {
      const auto d = static_cast<uint64_t>(c - '0');
      // Tests before multiplying: with magnitude 1844674407370955161 a digit 5 still reaches the
      // largest uint64_t, while a 6 would pass it. The flag stays set, so the value is later taken
      // from the text as a double.
      if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      else magnitude = magnitude * 10 + d;
      ++int_digits;
      take(c);
      c = peek_byte();
    }
  }
  if (c == '.') {
    is_float = true;
    take(c);
    c = peek_byte();
    if (c < 0) return fail_eof(kEofValue);
    if (!is_digit(c)) return fail_at(offset(), "invalid number");
    while (is_digit(c)) {
      if (c != '0') frac_nonzero_seen = true;
      else if (!frac_nonzero_seen) ++leading_frac_zeros;
      take(c);
      c = peek_byte();
    }
  }
  if (c == 'e' || c == 'E') {
    is_float = true;
    take(c);
    c = peek_byte();
    if (c == '+' || c == '-') {
      exp_negative = c == '-';
      take(c);
      c = peek_byte();
    }
    if (c < 0) return fail_eof(kEofValue);
    if (!is_digit(c)) return fail_at(offset(), "invalid number");
    while (is_digit(c)) {
      // Stops adding digits once the exponent reaches 1,000,000,000, so a very long exponent
      // cannot overflow int64_t; the remaining digits are still consumed.
      if (exp_value < 1'000'000'000) exp_value = exp_value * 10 + (c - '0');
      take(c);
      c = peek_byte();
    }
  }
  // Without a destination only the grammar is checked, so skip_value passes `1e999` while a read
  // of it is refused.
  if (out == nullptr) return true;
  if (!is_float && !overflow) {
    // -0 is the integer 0, which fits every integer field.
    if (!negative || magnitude == 0) {
      out->kind = Number::Kind::Unsigned;
      out->u = magnitude;
      return true;
    }
    if (magnitude <= uint64_t{1} << 63) {
      out->kind = Number::Kind::Negative;
      // 2^63 does not fit int64_t as a positive number, so the minimum is named directly instead
      // of being negated.
      out->i = magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                 : -static_cast<int64_t>(magnitude);
      return true;
    }
  }
  // Reached by a fraction, an exponent or an integer outside the 64-bit ranges; such an integer
  // becomes a rounded double, which the integer reads refuse.
  out->kind = Number::Kind::Float;
  const char* first = num_scratch_.data();
  const char* last = first + num_scratch_.size();
  auto res = std::from_chars(first, last, out->f);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is refused; a value too small for a double reads as zero.
    const int64_t scale = (int_digits > 0 ? int_digits : -leading_frac_zeros) +
                          (exp_negative ? -exp_value : exp_value);
    // from_chars reports too large and too small alike, and the sign of scale tells them apart:
    // `1e400` gives 1 + 400 = 401 and is refused, `0.001e-400` gives -2 - 400 = -402 and reads as
    // zero.
    if (scale > 0) return fail_here("number out of range");
    out->f = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    return fail_here("invalid number");
  }
  return true;
}

bool Reader::read_number(Number& out) {
  if (!ok()) return false;
  const int c = skip_ws();
  if (c != '-' && !is_digit(c)) return invalid_type("a number");
  return scan_number(&out);
}

bool Reader::expect_literal(std::string_view rest) {
  for (char want : rest) {
    const int c = peek_byte();
    if (c < 0) return fail_eof(kEofValue);
    if (c != want) return fail_at(offset(), "expected ident");
    ++p_;
  }
  return true;
}

bool Reader::read_literal() {
  if (!ok()) return false;
  switch (skip_ws()) {
    case 't': ++p_; return expect_literal("rue");
    case 'f': ++p_; return expect_literal("alse");
    case 'n': ++p_; return expect_literal("ull");
    case -1: return fail_eof(kEofValue);
    default: return fail_at(offset(), "expected value");
  }
}

// ---------------------------------------------------------------------------------------
// Skipping and generic values

bool Reader::skip_value() {
  // An explicit stack of open containers instead of recursion, so that a hostile nesting of
  // any depth costs one bit per level and never the call stack.
  if (!ok()) return false;
  // Each entry is true for an open object and false for an open array. In {"a":[1,2]} the stack
  // grows to true, false; the bracket pops one, the brace the other, and the empty stack ends the
  // value. kMaxDepth is not consulted, and repeated keys are not noticed.
  skip_stack_.clear();
  for (;;) {
    // A value is expected here.
    int c = skip_ws();
    switch (c) {
      case -1: return fail_eof(kEofValue);
      case '{':
        ++p_;
        c = skip_ws();
        if (c == '}') {
          ++p_;
          break;
        }
        if (c == -1) return fail_eof(kEofObject);
        if (c != '"') return fail_at(offset(), "key must be a string");
        if (!scan_string(nullptr)) return false;
        c = skip_ws();
        if (c == -1) return fail_eof(kEofObject);
        if (c != ':') return fail_at(offset(), "expected `:`");
        ++p_;
        skip_stack_.push_back(true);
        continue;
      case '[':
        ++p_;
        c = skip_ws();
        if (c == ']') {
          ++p_;
          break;
        }
        if (c == -1) return fail_eof(kEofList);
        skip_stack_.push_back(false);
        continue;
      case '"':
        if (!scan_string(nullptr)) return false;
        break;
      case 't': ++p_; if (!expect_literal("rue")) return false; break;
      case 'f': ++p_; if (!expect_literal("alse")) return false; break;
      case 'n': ++p_; if (!expect_literal("ull")) return false; break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!scan_number(nullptr)) return false;
          break;
        }
        return fail_at(offset(), "expected value");
    }
    // A value is complete: close containers until one wants another value.
    for (;;) {
      if (skip_stack_.empty()) return true;
      const bool in_object = skip_stack_.back();
      c = skip_ws();
      if (c == ',') {
        ++p_;
        c = skip_ws();
        if (c == (in_object ? '}' : ']')) return fail_at(offset(), "trailing comma");
        if (in_object) {
          if (c == -1) return fail_eof(kEofObject);
          if (c != '"') return fail_at(offset(), "key must be a string");
          if (!scan_string(nullptr)) return false;
          c = skip_ws();
          if (c == -1) return fail_eof(kEofObject);
          if (c != ':') return fail_at(offset(), "expected `:`");
          ++p_;
        }
        break;
      }
      if (c == (in_object ? '}' : ']')) {
        ++p_;
        skip_stack_.pop_back();
        continue;
      }
      if (c == -1) return fail_eof(in_object ? kEofObject : kEofList);
      return fail_at(offset(), in_object ? "expected `,` or `}`" : "expected `,` or `]`");
    }
  }
}

// Builds the value in place by recursion, one call per nesting level; begin_object and begin_array
// bound the depth. After a refusal out may hold a half-built value.
bool Reader::read_value_at(nlohmann::json& out, bool keep_duplicates) {
  switch (peek()) {
    case Token::Object: {
      if (!begin_object()) return false;
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      std::string_view key;
      bool done = false;
      while (next_member(key, done) && !done) {
        // With keep_duplicates a repeated key finds its first entry and the recursive call
        // overwrites it, so the last value wins. Without it the key is refused before its value is
        // read.
        auto [it, inserted] = obj.try_emplace(std::string(key));
        if (!inserted && !keep_duplicates)
          return fail_at(key_offset_, "duplicate field `" + std::string(key) + "`");
        if (!read_value_at(it->second, keep_duplicates)) return false;
      }
      return ok();
    }
    case Token::Array: {
      if (!begin_array()) return false;
      out = nlohmann::json::array();
      bool done = false;
      while (next_element(done) && !done) {
        out.push_back(nullptr);
        if (!read_value_at(out.back(), keep_duplicates)) return false;
      }
      return ok();
    }
    case Token::String: {
      std::string s;
      if (!read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case Token::Number: {
      Number n;
      if (!read_number(n)) return false;
      if (n.kind == Number::Kind::Unsigned) out = n.u;
      else if (n.kind == Number::Kind::Negative) out = n.i;
      else out = n.f;
      return true;
    }
    case Token::True:
    case Token::False:
    case Token::Null: {
      const int c = skip_ws();
      if (!read_literal()) return false;
      if (c == 'n') out = nullptr;
      else out = (c == 't');
      return true;
    }
    case Token::End: return fail_eof(kEofValue);
    case Token::Invalid: return ok() ? fail_at(offset(), "expected value") : false;
  }
  return false;
}

bool Reader::read_value(nlohmann::json& out, bool keep_duplicates) {
  return ok() && read_value_at(out, keep_duplicates);
}

bool Reader::finish() {
  if (!ok()) return false;
  if (skip_ws() != -1) return fail_at(offset(), "trailing characters");
  return true;
}

// ---------------------------------------------------------------------------------------
// Typed reads

std::string Reader::describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Negative: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: return "floating point `" + format_double(n.f) + "`";
  }
  return {};
}

// Returns false in every case, normally with the found value named in the refusal. Scalars are
// consumed so that they can be quoted, which puts the position on their last byte; for a map or
// sequence it is the opening bracket. A scalar that is itself malformed gives its own refusal
// instead.
bool Reader::invalid_type(std::string_view expected) {
  if (!ok()) return false;
  std::string what;
  switch (peek()) {
    case Token::Object: return fail_at(offset(), "invalid type: map, expected " + std::string(expected));
    case Token::Array:
      return fail_at(offset(), "invalid type: sequence, expected " + std::string(expected));
    case Token::String: {
      std::string s;
      if (!scan_string(&s)) return false;
      what = "string ";
      append_string(what, s);
      break;
    }
    case Token::Number: {
      Number n;
      if (!scan_number(&n)) return false;
      what = describe(n);
      break;
    }
    case Token::True:
    case Token::False:
    case Token::Null: {
      const int c = skip_ws();
      if (!read_literal()) return false;
      what = c == 'n' ? "null" : (c == 't' ? "boolean `true`" : "boolean `false`");
      break;
    }
    case Token::End: return fail_eof(kEofValue);
    case Token::Invalid: return ok() ? fail_at(offset(), "expected value") : false;
  }
  return fail_here("invalid type: " + what + ", expected " + std::string(expected));
}

bool Reader::unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  return fail_here(unknown_variant_message(name, variants));
}

std::string Reader::unknown_variant_message(std::string_view name,
                                            std::span<const std::string_view> variants) {
  std::string msg = "unknown variant `";
  msg += name;
  msg += "`, expected one of ";
  for (size_t k = 0; k < variants.size(); ++k) {
    if (k > 0) msg += ", ";
    msg += '`';
    msg += variants[k];
    msg += '`';
  }
  return msg;
}

// A negative integer is an invalid value, while a fraction or exponent makes an invalid type, so
// `1.0` is refused even though it is whole. `-0` passes as 0.
bool Reader::read_u64(uint64_t& out, std::string_view expected) {
  if (peek() != Token::Number) return invalid_type(expected);
  Number n;
  if (!scan_number(&n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned: out = n.u; return true;
    case Number::Kind::Negative:
      return fail_here("invalid value: " + describe(n) + ", expected " + std::string(expected));
    case Number::Kind::Float:
      return fail_here("invalid type: " + describe(n) + ", expected " + std::string(expected));
  }
  return false;
}

bool Reader::read_u32(uint32_t& out, std::string_view expected) {
  uint64_t v = 0;
  if (!read_u64(v, expected)) return false;
  // Checked in 64 bits before narrowing, so 4294967296 is refused and not cut to 0; out is
  // untouched then.
  if (v > std::numeric_limits<uint32_t>::max())
    return fail_here("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected));
  out = static_cast<uint32_t>(v);
  return true;
}

bool Reader::read_u8(uint8_t& out, std::string_view expected) {
  uint64_t v = 0;
  if (!read_u64(v, expected)) return false;
  if (v > 255)
    return fail_here("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected));
  out = static_cast<uint8_t>(v);
  return true;
}

bool Reader::read_i64(int64_t& out, std::string_view expected) {
  if (peek() != Token::Number) return invalid_type(expected);
  Number n;
  if (!scan_number(&n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return fail_here("invalid value: " + describe(n) + ", expected " + std::string(expected));
      out = static_cast<int64_t>(n.u);
      return true;
    case Number::Kind::Negative: out = n.i; return true;
    case Number::Kind::Float:
      return fail_here("invalid type: " + describe(n) + ", expected " + std::string(expected));
  }
  return false;
}

bool Reader::read_bool(bool& out) {
  const Token t = peek();
  if (t != Token::True && t != Token::False) return invalid_type("a boolean");
  // peek judged the first letter alone, so read_literal has to confirm the word; out counts only
  // when that returns true.
  out = t == Token::True;
  return read_literal();
}

bool Reader::read_text(std::string& out) {
  if (peek() != Token::String) return invalid_type("a string");
  out.clear();
  return scan_string(&out);
}

// Replaces the contents of out. An element that is not a string, null included, refuses the whole
// list, and out may then be partly filled.
bool Reader::read_text_list(std::vector<std::string>& out) {
  if (peek() != Token::Array) return invalid_type("a sequence");
  if (!begin_array()) return false;
  out.clear();
  bool done = false;
  while (next_element(done) && !done) {
    if (!read_text(out.emplace_back())) return false;
  }
  return ok();
}

// Lets an optional value be handled in two steps: a null is consumed and reported through is_null,
// while anything else stays unread for the next call. False means a refusal, not the absence of
// null.
bool Reader::take_null(bool& is_null) {
  is_null = peek() == Token::Null;
  if (!ok()) return false;
  return !is_null || read_literal();
}

// Returns a value only when it fills the whole text; white space around it is allowed, and
// anything else after it is refused by finish.
Result<nlohmann::json> parse_value(std::string_view text) {
  Reader r(text);
  nlohmann::json v;
  if (!r.read_value(v) || !r.finish()) return fail(r.domain_error());
  return v;
}

}  // namespace vl::json
