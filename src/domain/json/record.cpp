/*
 * Supplies the non-template half of record reading: positioned refusals for read_record, and
 * readers for enumeration names and nullable scalars. The refusals use offsets the reader kept
 * from the last key or closing bracket, so they must be raised before another key or container is
 * read. A false return means that the reader already holds a refusal, and callers just pass it on.
 */
#include "domain/json/record.h"

namespace vl::json {

namespace detail {

bool missing_field(Reader& r, std::string_view name) {
  return r.fail_at(r.close_offset(), "missing field `" + std::string(name) + "`");
}

bool duplicate_field(Reader& r, std::string_view name) {
  return r.fail_at(r.key_offset(), "duplicate field `" + std::string(name) + "`");
}

// position is the index of the first field that cannot be left out, which may exceed the number of
// elements given: a RecoveryCandidate array of 7 values passes over the defaulted fields 7 and 8
// and reports length 9.
bool invalid_length(Reader& r, size_t position, std::string_view array_description) {
  return r.fail_at(r.close_offset(), "invalid length " + std::to_string(position) + ", expected " +
                                         std::string(array_description));
}

}  // namespace detail

namespace {
bool lookup(const EnumShape& shape, std::string_view name, uint8_t& code) {
  for (size_t k = 0; k < shape.names.size(); ++k) {
    if (shape.names[k] == name) {
      code = static_cast<uint8_t>(k);
      return true;
    }
  }
  return false;
}
}  // namespace

bool read_enum(Reader& r, const EnumShape& shape, uint8_t& code) {
  const Token t = r.peek();
  if (t == Token::String) {
    std::string name;
    if (!r.read_string(name)) return false;
    if (!lookup(shape, name, code)) return r.unknown_variant(name, shape.names);
    return true;
  }
  if (t != Token::Object) return r.invalid_type(shape.expected);
  if (!r.begin_object()) return false;
  std::string_view key;
  bool done = false;
  if (!r.next_member(key, done)) return false;
  if (done) return r.fail_here("invalid value: map, expected map with a single key");
  // Copied because the next call on the reader may invalidate the view in key.
  const std::string name(key);
  if (!lookup(shape, name, code))
    return r.fail_at(r.key_offset(), Reader::unknown_variant_message(name, shape.names));
  bool unit = false;
  const Token v = r.peek();
  if (v == Token::Null) {
    unit = r.read_literal();
  } else if (v == Token::Object && shape.accept_empty_object_value) {
    if (!r.begin_object()) return false;
    if (!r.next_member(key, done)) return false;
    unit = done;
    if (!done) return r.fail_at(r.key_offset(), "invalid type: map, expected unit");
  }
  // A failed read_literal also leaves unit false, with its refusal already set; ok() then stops a
  // second one.
  if (!unit) return r.ok() && r.invalid_type("unit");
  if (!r.next_member(key, done)) return false;
  if (!done) return r.fail_at(r.key_offset(), "invalid value: map, expected map with a single key");
  return true;
}

bool read_optional_text(Reader& r, std::optional<std::string>& out) {
  bool is_null = false;
  if (!r.take_null(is_null)) return false;
  if (is_null) {
    out.reset();
    return true;
  }
  // emplace() makes the value present before it is read, so a refusal can leave an unfinished text
  // in out.
  return r.read_text(out.emplace());
}

bool read_optional_u64(Reader& r, std::optional<uint64_t>& out) {
  bool is_null = false;
  if (!r.take_null(is_null)) return false;
  if (is_null) {
    out.reset();
    return true;
  }
  return r.read_u64(out.emplace());
}

bool read_optional_i64(Reader& r, std::optional<int64_t>& out) {
  bool is_null = false;
  if (!r.take_null(is_null)) return false;
  if (is_null) {
    out.reset();
    return true;
  }
  return r.read_i64(out.emplace());
}

}  // namespace vl::json
