// The JSON writer of the core: compact or pretty text, built field by field in the order
// the caller gives (records), or from a generic nlohmann::json value with every object's
// keys in byte order. Strings are always written as valid UTF-8: a byte sequence that is
// not UTF-8 (a Linux path can hold one) becomes U+FFFD instead of failing the document.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"

namespace vl::json {

enum class Style : uint8_t {
  Compact,  // no whitespace outside strings
  Pretty,   // line feeds and a two-space indent
};

// Receives finished pieces of text when the writer streams; the first failure is kept.
using Sink = std::function<Status(std::string_view)>;

namespace detail {

// Lets fill write at most `most` bytes at the end of out, in place: fill returns where it
// stopped. Small fields are written with no call per piece; the text grows by doubling.
template <class Fill>
void put(std::string& out, size_t most, Fill&& fill) {
  const size_t at = out.size();
  if (out.capacity() - at < most) out.reserve(std::max(at + most, 2 * out.capacity()));
  out.resize_and_overwrite(at + most, [&](char* p, size_t) { return static_cast<size_t>(fill(p + at) - p); });
}

}  // namespace detail

// Text written into room reserved ahead (Writer::raw_value), with no bound check per piece:
// for a record written very often, whose longest text is known before it is written. Each
// call says at most how many bytes it writes; the same values come out as Writer writes them.
class RawText {
 public:
  explicit RawText(char* at) : at_(at) {}

  // Text of the program's own, copied as it is: its length.
  template <size_t N>
  void piece(const char (&text)[N]) {
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }
  // At most string_room(text.size()).
  void string(std::string_view text);
  static constexpr size_t string_room(size_t bytes) { return 6 * bytes + 2; }  // every byte \u00XX
  // At most kNumberRoom.
  void uint(uint64_t value);
  void sint(int64_t value);
  static constexpr size_t kNumberRoom = 20;
  // At most byte_array_room(bytes.size()).
  void byte_array(std::span<const uint8_t> bytes);
  static constexpr size_t byte_array_room(size_t bytes) { return 4 * bytes + 2; }
  // At most 5 and 4.
  void boolean(bool value) {
    if (value) piece("true");
    else piece("false");
  }
  void null() { piece("null"); }

  char* end() const { return at_; }

 private:
  char* at_;
};

class Writer {
 public:
  explicit Writer(Style style = Style::Compact);
  // Streams: whenever the buffered text passes flush_threshold bytes it goes to sink.
  Writer(Style style, Sink sink, size_t flush_threshold = kDefaultFlushThreshold);

  static constexpr size_t kDefaultFlushThreshold = size_t{1} << 20;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next object member; a value call must follow.
  void key(std::string_view name);

  void string(std::string_view text);
  void uint(uint64_t value);
  void sint(int64_t value);
  void boolean(bool value);
  void null();
  // Shortest round-trip form; a value that is not finite is written as null.
  void number(double value);
  // Bytes as an array of decimal numbers ([0,255,...]), the same text as one uint() per byte
  // between begin_array() and end_array(), written in one pass.
  void byte_array(std::span<const uint8_t> bytes);
  // A generic value; objects come out with their keys in byte order.
  void value(const nlohmann::json& value);

  // Member shorthands: key then value.
  void member(std::string_view name, std::string_view text) { key(name); string(text); }
  void member(std::string_view name, const char* text) { key(name); string(text); }
  void member(std::string_view name, uint64_t v) { key(name); uint(v); }
  void member(std::string_view name, uint32_t v) { key(name); uint(v); }
  void member(std::string_view name, int64_t v) { key(name); sint(v); }
  void member(std::string_view name, bool v) { key(name); boolean(v); }

  // Whether values may be written as RawText (a compact writer).
  bool compact() const { return style_ == Style::Compact; }
  // One value written by fill as RawText into room for at most `most` bytes (compact only).
  template <class Fill>
  void raw_value(size_t most, Fill&& fill) {
    before_value();
    detail::put(out_, most, [&](char* at) {
      RawText text(at);
      fill(text);
      return text.end();
    });
    maybe_flush();
  }

  // Ends a document written at the top level with a line feed, as JSON Lines do: the next
  // top-level value starts the next line of the same text.
  void line_feed() { out_.push_back('\n'); }

  // Room for the text ahead, so that a large text is not copied as it grows.
  void reserve(size_t bytes) { out_.reserve(bytes); }

  // The text so far (only without a sink).
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // Starts a new document in the same buffer (only without a sink): a writer reused for many
  // small documents allocates once.
  void clear() {
    out_.clear();
    has_members_.clear();
    after_key_ = false;
  }
  // Hands the text over in other and goes on in other's buffer, emptied (only without a sink,
  // between documents): two buffers taking turns let one be written out while the other fills.
  void swap_text(std::string& other) {
    out_.swap(other);
    clear();
  }
  // Streaming: hands the rest to the sink; the first failure of the sink, if any.
  [[nodiscard]] Status finish();

 private:
  // Called for every value and key: kept inline, as a record of small fields is mostly these.
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    before_member();
  }
  void before_member() {
    if (has_members_.empty()) return;
    if (has_members_.back()) out_.push_back(',');
    has_members_.back() = 1;
    if (style_ == Style::Pretty) newline_indent();
  }
  void newline_indent();
  void maybe_flush();

  std::string out_;
  std::vector<uint8_t> has_members_;  // one entry per open container
  Style style_;
  bool after_key_ = false;
  Status sink_status_;
  Sink sink_;
  size_t flush_threshold_ = 0;
};

// Appends text as a JSON string (quotes included) with the escapes of the core.
void append_string(std::string& out, std::string_view text);
// Appends the shortest form of a double: plain decimal from 1e-5 to below 1e16 (12.0,
// 0.00001), exponent form otherwise (1.7976931348623157e+308); null when not finite.
void append_double(std::string& out, double value);
std::string format_double(double value);

// A generic value as one text.
std::string to_compact(const nlohmann::json& value);
std::string to_pretty(const nlohmann::json& value);

}  // namespace vl::json
