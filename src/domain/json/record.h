// Reading records field by field: members in any order, unknown keys skipped, a repeated
// key refused, required fields checked at the closing brace in declared order, and the
// array form (field values in declared order) where a record has one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/reader.h"

namespace vl::json {

enum class Presence : uint8_t {
  Required,  // must be given in both forms
  Optional,  // may be left out of the object form; the array form needs a value (maybe null)
  Defaulted, // may be left out of both forms; keeps the record's default
};

template <typename T>
struct Field {
  std::string_view name;
  Presence presence;
  bool (*read)(Reader&, T&);
};

struct RecordShape {
  std::string_view description;        // "struct Extent"
  std::string_view array_description;  // "struct Extent with 3 elements"; empty: no array form
};

namespace detail {
bool missing_field(Reader& r, std::string_view name);
bool duplicate_field(Reader& r, std::string_view name);
bool invalid_length(Reader& r, size_t position, std::string_view array_description);
}  // namespace detail

// Reads one record into `out`, which holds the defaults when called.
template <typename T, size_t N>
bool read_record(Reader& r, T& out, const RecordShape& shape, const std::array<Field<T>, N>& fields) {
  static_assert(N <= 64);
  const Token t = r.peek();
  if (t == Token::Object) {
    if (!r.begin_object()) return false;
    uint64_t seen = 0;
    size_t hint = 0;
    std::string_view key;
    bool done = false;
    while (r.next_member(key, done) && !done) {
      size_t k = N;
      if (hint < N && fields[hint].name == key) {
        k = hint;
      } else {
        for (size_t j = 0; j < N; ++j) {
          if (fields[j].name == key) {
            k = j;
            break;
          }
        }
      }
      if (k == N) {
        if (!r.skip_value()) return false;
        continue;
      }
      if ((seen >> k) & 1u) return detail::duplicate_field(r, fields[k].name);
      seen |= uint64_t{1} << k;
      if (!fields[k].read(r, out)) return false;
      hint = k + 1;
    }
    if (!r.ok()) return false;
    for (size_t k = 0; k < N; ++k) {
      if (fields[k].presence == Presence::Required && !((seen >> k) & 1u))
        return detail::missing_field(r, fields[k].name);
    }
    return true;
  }
  if (t == Token::Array && !shape.array_description.empty()) {
    if (!r.begin_array()) return false;
    bool done = false;
    for (size_t k = 0; k < N; ++k) {
      if (!r.next_element(done)) return false;
      if (done) {
        for (size_t j = k; j < N; ++j) {
          if (fields[j].presence != Presence::Defaulted)
            return detail::invalid_length(r, j, shape.array_description);
        }
        return true;
      }
      if (!fields[k].read(r, out)) return false;
    }
    if (!r.next_element(done)) return false;
    if (!done) return r.fail_at_next("trailing characters");
    return true;
  }
  return r.invalid_type(shape.description);
}

// Reads a JSON array whose elements are read by `element`.
template <typename T, typename ReadElement>
bool read_list(Reader& r, std::vector<T>& out, ReadElement&& element) {
  if (r.peek() != Token::Array) return r.invalid_type("a sequence");
  if (!r.begin_array()) return false;
  out.clear();
  bool done = false;
  while (r.next_element(done) && !done) {
    if (!element(r, out.emplace_back())) return false;
  }
  return r.ok();
}

// Enumerations: a variant name as a string, or an object whose only member is the name with
// a null value (or, where unit_or_empty_object is set, an empty object). Returns the code.
struct EnumShape {
  std::span<const std::string_view> names;
  std::string_view expected;   // what a value of another JSON type is refused for
  bool accept_empty_object_value = false;
};
bool read_enum(Reader& r, const EnumShape& shape, uint8_t& code);

// Optional scalars: null gives absent, otherwise the reader of the type.
bool read_optional_text(Reader& r, std::optional<std::string>& out);
bool read_optional_u64(Reader& r, std::optional<uint64_t>& out);
bool read_optional_i64(Reader& r, std::optional<int64_t>& out);

}  // namespace vl::json
