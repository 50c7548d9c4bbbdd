/*
 * Checks a JSON record against a table of field specs and gives back one value per field, in table
 * order. The three public readers all go through read_record, which chooses the object or the
 * positional reader; both pass each member to read_value, which calls read_record again for nested
 * records. Reading stops at the first failure. Its text travels up unchanged, and only
 * read_request puts the command's name in front of it.
 */
#include "ipc/request.h"

#include <array>

#include <fmt/format.h>

#include "domain/json/writer.h"

namespace vl::ipc {

namespace {

// The position of a text is its Confidence value, since read_candidate_filter casts the index:
// "High" becomes Confidence 3. The order here must follow the enum.
constexpr std::array<std::string_view, 4> kConfidenceTexts{"Unknown", "Low", "Medium", "High"};
// read_candidate_filter picks the values by number, from v[0] for query to v[14] for damagedOnly,
// so inserting or moving a field means changing those numbers too. The order is also the one in
// which a page sends the positional array form.
constexpr std::array kFilterFields{FieldSpec{"query", FieldType::Text, Presence::Optional},
                                   FieldSpec{"types", FieldType::TextList, Presence::Optional},
                                   FieldSpec{"category", FieldType::Text, Presence::Optional},
                                   FieldSpec{"deletedOnly", FieldType::Flag, Presence::Optional},
                                   FieldSpec{"minConfidence", FieldType::Enum, Presence::Optional, kConfidenceTexts},
                                   FieldSpec{"minSize", FieldType::U64, Presence::Optional},
                                   FieldSpec{"maxSize", FieldType::U64, Presence::Optional},
                                   FieldSpec{"modifiedAfter", FieldType::I64, Presence::Optional},
                                   FieldSpec{"modifiedBefore", FieldType::I64, Presence::Optional},
                                   FieldSpec{"pathPrefix", FieldType::Text, Presence::Optional},
                                   FieldSpec{"noPath", FieldType::Flag, Presence::Optional},
                                   FieldSpec{"hideDuplicates", FieldType::Flag, Presence::Optional},
                                   FieldSpec{"duplicatesOnly", FieldType::Flag, Presence::Optional},
                                   FieldSpec{"hideLowValue", FieldType::Flag, Presence::Optional},
                                   FieldSpec{"damagedOnly", FieldType::Flag, Presence::Optional}};
const RequestType kCandidateFilter{"CandidateFilter", kFilterFields};

// The wording that follows "expected" in a failure text. Record is only the general wording; where
// the nested type is known, read_value names that type instead.
std::string_view expected_text(FieldType type) {
  switch (type) {
    case FieldType::Text: return "a string";
    case FieldType::U64: return "u64";
    case FieldType::U32: return "u32";
    case FieldType::I64: return "i64";
    case FieldType::Flag: return "a boolean";
    case FieldType::TextList:
    case FieldType::OptionalTextList:
    case FieldType::U64List: return "a sequence";
    case FieldType::Enum: return "string or map";
    case FieldType::Filter: return "struct CandidateFilter";
    case FieldType::Record: return "a struct";
    case FieldType::RecordList: return "a sequence";
    case FieldType::Any: return "any value";
  }
  return "a value";
}

// For a field of type U64 that was sent true, this gives "invalid type: boolean `true`, expected
// u64".
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

using ReadValue = std::expected<nlohmann::json, std::string>;

// Accepts "High" as well as {"High": null} and returns the plain string for both, so commands see
// a single form. {"High": 1} fails with "invalid type: integer `1`, expected unit variant".
// Matching is exact, so "high" is an unknown variant.
ReadValue read_enum(const FieldSpec& field, const nlohmann::json& value) {
  const std::string* text = nullptr;
  if (value.is_string()) {
    text = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // The form of a variant without data: an object whose one member names it.
    if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    const auto it = value.begin();
    if (!it->is_null()) return std::unexpected(invalid_type(*it, "unit variant"));
    text = &it.key();
  } else {
    return std::unexpected(invalid_type(value, expected_text(field.type)));
  }
  for (std::string_view choice : field.choices)
    if (choice == *text) return nlohmann::json(*text);
  // The list is worded by the number of choices: two read "expected `a` or `b`", three or more
  // read "expected one of `a`, `b`, `c`", and a single one stands alone.
  std::string accepted;
  for (size_t i = 0; i < field.choices.size(); ++i) {
    if (i > 0) accepted += field.choices.size() == 2 ? " or " : ", ";
    accepted += fmt::format("`{}`", field.choices[i]);
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected {}{}", *text, field.choices.size() > 2 ? "one of " : "", accepted));
}

// Declared ahead because read_value and read_record call each other for nested records.
std::expected<RequestValues, std::string> read_record(const nlohmann::json& req, const RequestType& type);

// Checks one member value against its type; the value as the command reads it, or the reason.
ReadValue read_value(const FieldSpec& field, const nlohmann::json& value) {
  switch (field.type) {
    case FieldType::Any: return value;
    case FieldType::Text:
      if (value.is_string()) return value;
      break;
    case FieldType::Flag:
      if (value.is_boolean()) return value;
      break;
    case FieldType::U64:
      if (value.is_number_unsigned()) return value;
      // is_number_integer is true for unsigned values as well, but those have already returned
      // above, so reading an int64_t here cannot wrap.
      if (value.is_number_integer()) {
        // A value built in the program may hold a non-negative number in signed form.
        const int64_t n = value.get<int64_t>();
        if (n >= 0) return nlohmann::json(static_cast<uint64_t>(n));
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", n));
      }
      break;
    case FieldType::U32:
      if (value.is_number_unsigned() && value.get<uint64_t>() <= UINT32_MAX) return value;
      // As for u64, a value built in the program may hold a small number in signed form.
      if (value.is_number_integer() && value.get<int64_t>() >= 0 && value.get<int64_t>() <= UINT32_MAX)
        return nlohmann::json(value.get<uint64_t>());
      // Integers out of range end here: 4294967296 and -1 are both an "invalid value". A fraction
      // or another kind of value goes on to the "invalid type" text at the end.
      if (value.is_number_integer()) return std::unexpected(fmt::format("invalid value: {}, expected u32", describe_value(value)));
      break;
    case FieldType::I64:
      // The unsigned form has to be tested first, because is_number_integer accepts it too and
      // would let a number above INT64_MAX through. Numbers that fit are stored again as signed,
      // so 5 arrives in the signed form.
      if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        if (n <= static_cast<uint64_t>(INT64_MAX)) return nlohmann::json(static_cast<int64_t>(n));
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", n));
      }
      if (value.is_number_integer()) return value;
      break;
    case FieldType::Enum: return read_enum(field, value);
    case FieldType::Filter:
      if (value.is_object() || value.is_array()) {
        // This pass only checks the filter, so that a bad one refuses the call before the command
        // runs. The decoded values are dropped and the raw record is handed on; the command
        // decodes it again with read_candidate_filter. Record and RecordList below also hand on
        // the raw value.
        VL_TRY_STATUS(read_record(value, kCandidateFilter));
        return value;
      }
      break;
    case FieldType::Record: {
      if (field.record == nullptr) break;
      if (!value.is_object() && !value.is_array()) return std::unexpected(invalid_type(value, fmt::format("struct {}", field.record->name)));
      VL_TRY_STATUS(read_record(value, *field.record));
      return value;
    }
    case FieldType::RecordList:
      if (field.record == nullptr || !value.is_array()) break;
      // Every element is read whole before the command runs: one bad element refuses the call.
      for (const auto& element : value) {
        if (!element.is_object() && !element.is_array())
          return std::unexpected(invalid_type(element, fmt::format("struct {}", field.record->name)));
        VL_TRY_STATUS(read_record(element, *field.record));
      }
      return value;
    case FieldType::TextList:
      if (value.is_array()) {
        for (const auto& element : value)
          if (!element.is_string()) return std::unexpected(invalid_type(element, "a string"));
        return value;
      }
      break;
    case FieldType::OptionalTextList:
      if (value.is_array()) {
        for (const auto& element : value)
          if (!element.is_string() && !element.is_null()) return std::unexpected(invalid_type(element, "a string"));
        return value;
      }
      break;
    case FieldType::U64List:
      if (value.is_array()) {
        for (const auto& element : value) {
          // Elements pass in either stored form and are not converted, unlike a single U64. The
          // unsigned test comes first because a number above INT64_MAX read as int64_t would look
          // negative.
          if (element.is_number_unsigned() || (element.is_number_integer() && element.get<int64_t>() >= 0)) continue;
          if (element.is_number_integer())
            return std::unexpected(fmt::format("invalid value: {}, expected u64", describe_value(element)));
          return std::unexpected(invalid_type(element, "u64"));
        }
        return value;
      }
      break;
  }
  // Each break above leads here: the value is of the wrong kind for the field, as opposed to a
  // number out of range, which has returned its own text.
  return std::unexpected(invalid_type(value, expected_text(field.type)));
}

std::string struct_description(const RequestType& type) {
  return fmt::format("struct {} with {} element{}", type.name, type.fields.size(), type.fields.size() == 1 ? "" : "s");
}

// Places each named member at the index of its field. Names that the type does not know are
// ignored, and a field that was not sent stays null unless it is Required.
[[nodiscard]] std::expected<RequestValues, std::string> read_object(const nlohmann::json& req, const RequestType& type) {
  RequestValues values(type.fields.size());
  std::vector<bool> seen(type.fields.size(), false);
  for (const auto& [name, value] : req.items()) {
    for (size_t i = 0; i < type.fields.size(); ++i) {
      const FieldSpec& field = type.fields[i];
      if (field.name != name) continue;
      // Marked before the null test, so a Required field sent as null is reported for its type and
      // not as missing.
      seen[i] = true;
      // For an Optional field an explicit null means the same as leaving it out. A Defaulted field
      // may be left out but not sent as null: a U64 one then fails with "invalid type: null,
      // expected u64".
      if (value.is_null() && field.presence == Presence::Optional) break;
      VL_TRY(auto read, read_value(field, value));
      values[i] = std::move(read);
      break;
    }
  }
  // This runs after all members have been read, so a bad value is reported ahead of a missing
  // field.
  for (size_t i = 0; i < type.fields.size(); ++i)
    if (!seen[i] && type.fields[i].presence == Presence::Required)
      return std::unexpected(fmt::format("missing field `{}`", type.fields[i].name));
  return values;
}

[[nodiscard]] std::expected<RequestValues, std::string> read_array(const nlohmann::json& req, const RequestType& type) {
  // Surplus elements are refused, while surplus names in the object form are ignored.
  if (req.size() > type.fields.size())
    return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", req.size()));
  RequestValues values(type.fields.size());
  for (size_t i = 0; i < type.fields.size(); ++i) {
    const FieldSpec& field = type.fields[i];
    if (i >= req.size()) {
      // The array may end early only if no field from here on is Required. RecoverRequest has
      // seven fields, the first three Required: three elements are enough, while a single one
      // fails at i = 1 with "invalid length 1, expected struct RecoverRequest with 7 elements".
      bool rest_optional = true;
      for (size_t j = i; j < type.fields.size(); ++j)
        rest_optional = rest_optional && type.fields[j].presence != Presence::Required;
      if (rest_optional) break;
      return std::unexpected(fmt::format("invalid length {}, expected {}", i, struct_description(type)));
    }
    const nlohmann::json& value = req[i];
    // The slot stays null, so a page can skip an Optional field in the middle of the array and
    // still send later ones.
    if (value.is_null() && field.presence == Presence::Optional) continue;
    VL_TRY(auto read, read_value(field, value));
    values[i] = std::move(read);
  }
  return values;
}

std::expected<RequestValues, std::string> read_record(const nlohmann::json& req, const RequestType& type) {
  if (req.is_object()) return read_object(req, type);
  if (req.is_array()) return read_array(req, type);
  return std::unexpected(invalid_type(req, fmt::format("struct {}", type.name)));
}

}  // namespace

std::expected<app::results::CandidateFilter, std::string> read_candidate_filter(const nlohmann::json& value) {
  VL_TRY(auto read, read_record(value, kCandidateFilter));
  const RequestValues& v = read;
  // Fields that were not sent arrive as null, which each of these helpers turns into nullopt.
  // Other wrong kinds cannot reach them, because read_record has already refused them, and numbers
  // have been brought to the range of their type.
  auto text = [](const nlohmann::json& j) { return j.is_string() ? std::optional(j.get<std::string>()) : std::nullopt; };
  auto flag = [](const nlohmann::json& j) { return j.is_boolean() ? std::optional(j.get<bool>()) : std::nullopt; };
  auto u64 = [](const nlohmann::json& j) { return j.is_number() ? std::optional(j.get<uint64_t>()) : std::nullopt; };
  auto i64 = [](const nlohmann::json& j) { return j.is_number() ? std::optional(j.get<int64_t>()) : std::nullopt; };
  app::results::CandidateFilter f;
  f.query = text(v[0]);
  if (v[1].is_array()) f.types = v[1].get<std::vector<std::string>>();
  f.category = text(v[2]);
  f.deleted_only = flag(v[3]);
  // The enum reader has let only a listed text through, so exactly one index matches; "Medium"
  // gives i = 2.
  if (v[4].is_string()) {
    for (size_t i = 0; i < kConfidenceTexts.size(); ++i)
      if (kConfidenceTexts[i] == v[4].get_ref<const std::string&>()) f.min_confidence = static_cast<Confidence>(i);
  }
  f.min_size = u64(v[5]);
  f.max_size = u64(v[6]);
  f.modified_after = i64(v[7]);
  f.modified_before = i64(v[8]);
  f.path_prefix = text(v[9]);
  f.no_path = flag(v[10]);
  f.hide_duplicates = flag(v[11]);
  f.duplicates_only = flag(v[12]);
  f.hide_low_value = flag(v[13]);
  f.damaged_only = flag(v[14]);
  return f;
}

std::expected<RequestValues, std::string> read_fields(const nlohmann::json& value, const RequestType& type) {
  return read_record(value, type);
}

// Any and Record share the name "record", so the request index does not tell them apart.
std::string_view field_type_name(FieldType type) {
  switch (type) {
    case FieldType::Text: return "text";
    case FieldType::U64: return "u64";
    case FieldType::U32: return "u32";
    case FieldType::I64: return "i64";
    case FieldType::Flag: return "flag";
    case FieldType::TextList: return "texts";
    case FieldType::OptionalTextList: return "texts or nulls";
    case FieldType::U64List: return "u64 list";
    case FieldType::Enum: return "enum";
    case FieldType::Filter: return "CandidateFilter";
    case FieldType::Record: return "record";
    case FieldType::RecordList: return "records";
    case FieldType::Any: return "record";
  }
  return "value";
}

std::string_view presence_name(Presence presence) {
  switch (presence) {
    case Presence::Required: return "required";
    case Presence::Optional: return "optional";
    case Presence::Defaulted: return "defaulted";
  }
  return "required";
}

// Signed and unsigned numbers are both called integers, so the text does not depend on how the
// number was stored. Objects have no case of their own and fall to "map".
std::string describe_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", json::format_double(value.get<double>()));
    case nlohmann::json::value_t::string: {
      std::string out = "string ";
      json::append_string(out, value.get_ref<const std::string&>());
      return out;
    }
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::expected<RequestValues, std::string> read_request(std::string_view command, const nlohmann::json* args,
                                                       const RequestType& type) {
  // Puts the command in front of a reason, as in "invalid args `req` for command `x`: missing
  // field `jobId`".
  auto fail = [&](const std::string& reason) {
    return std::unexpected(fmt::format("invalid args `req` for command `{}`: {}", command, reason));
  };
  // These tests must come before the lookup below, because operator[] on a const JSON object
  // requires the key to exist. A `req` that is present but null passes them and is refused by
  // read_record as an invalid type.
  if (args == nullptr || !args->is_object() || !args->contains("req"))
    return fail(fmt::format("command {} missing required key req", command));
  auto read = read_record((*args)["req"], type);
  if (!read) return fail(read.error());
  return read;
}

}  // namespace vl::ipc
