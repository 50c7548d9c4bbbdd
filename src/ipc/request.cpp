#include "ipc/request.h"

#include <array>

#include <fmt/format.h>

#include "domain/json/writer.h"

namespace vl::ipc {

namespace {

constexpr std::array kPathFields{FieldSpec{"path"}};
constexpr std::array kJobFields{FieldSpec{"jobId"}};
constexpr std::array kIdFields{FieldSpec{"id"}};
constexpr std::array kPathJobFields{FieldSpec{"jobId"}, FieldSpec{"path"}};
constexpr std::array kPauseFields{FieldSpec{"jobId"}, FieldSpec{"paused", FieldType::Flag}};

std::string_view expected_text(FieldType type) {
  switch (type) {
    case FieldType::Text: return "a string";
    case FieldType::U64: return "u64";
    case FieldType::Flag: return "a boolean";
    case FieldType::TextList: return "a sequence";
    case FieldType::Enum: return "string or map";
    case FieldType::Any: return "any value";
  }
  return "a value";
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

// Checks one member value against its type; the reason on failure.
std::optional<std::string> check_value(const FieldSpec& field, const nlohmann::json& value) {
  switch (field.type) {
    case FieldType::Any: return std::nullopt;
    case FieldType::Text:
      if (value.is_string()) return std::nullopt;
      break;
    case FieldType::Flag:
      if (value.is_boolean()) return std::nullopt;
      break;
    case FieldType::U64:
      if (value.is_number_unsigned()) return std::nullopt;
      if (value.is_number_integer())
        return fmt::format("invalid value: integer `{}`, expected u64", value.get<int64_t>());
      break;
    case FieldType::Enum:
      if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        for (std::string_view choice : field.choices)
          if (choice == text) return std::nullopt;
        std::string accepted;
        for (size_t i = 0; i < field.choices.size(); ++i) {
          if (i > 0) accepted += field.choices.size() == 2 ? " or " : ", ";
          accepted += fmt::format("`{}`", field.choices[i]);
        }
        return fmt::format("unknown variant `{}`, expected {}{}", text, field.choices.size() > 2 ? "one of " : "",
                           accepted);
      }
      break;
    case FieldType::TextList:
      if (value.is_array()) {
        for (const auto& element : value)
          if (!element.is_string()) return invalid_type(element, "a string");
        return std::nullopt;
      }
      break;
  }
  return invalid_type(value, expected_text(field.type));
}

std::string struct_description(const RequestType& type) {
  return fmt::format("struct {} with {} element{}", type.name, type.fields.size(), type.fields.size() == 1 ? "" : "s");
}

std::expected<RequestValues, std::string> read_object(const nlohmann::json& req, const RequestType& type) {
  RequestValues values(type.fields.size());
  std::vector<bool> seen(type.fields.size(), false);
  for (const auto& [name, value] : req.items()) {
    for (size_t i = 0; i < type.fields.size(); ++i) {
      const FieldSpec& field = type.fields[i];
      if (field.name != name) continue;
      seen[i] = true;
      if (value.is_null() && field.presence == Presence::Optional) break;
      if (auto reason = check_value(field, value)) return std::unexpected(*reason);
      values[i] = value;
      break;
    }
  }
  for (size_t i = 0; i < type.fields.size(); ++i)
    if (!seen[i] && type.fields[i].presence == Presence::Required)
      return std::unexpected(fmt::format("missing field `{}`", type.fields[i].name));
  return values;
}

std::expected<RequestValues, std::string> read_array(const nlohmann::json& req, const RequestType& type) {
  RequestValues values(type.fields.size());
  for (size_t i = 0; i < type.fields.size(); ++i) {
    const FieldSpec& field = type.fields[i];
    if (i >= req.size()) {
      bool rest_optional = true;
      for (size_t j = i; j < type.fields.size(); ++j)
        rest_optional = rest_optional && type.fields[j].presence != Presence::Required;
      if (rest_optional) break;
      return std::unexpected(fmt::format("invalid length {}, expected {}", i, struct_description(type)));
    }
    const nlohmann::json& value = req[i];
    if (value.is_null() && field.presence == Presence::Optional) continue;
    if (auto reason = check_value(field, value)) return std::unexpected(*reason);
    values[i] = value;
  }
  if (req.size() > type.fields.size())
    return std::unexpected(fmt::format("invalid length {}, expected {}", req.size(), struct_description(type)));
  return values;
}

}  // namespace

const RequestType kPathReq{"PathReq", kPathFields};
const RequestType kJobReq{"JobReq", kJobFields};
const RequestType kIdReq{"IdReq", kIdFields};
const RequestType kPathJobReq{"PathJobReq", kPathJobFields};
const RequestType kPauseReq{"PauseReq", kPauseFields};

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
  auto fail = [&](const std::string& reason) {
    return std::unexpected(fmt::format("invalid args `req` for command `{}`: {}", command, reason));
  };
  if (args == nullptr || !args->is_object() || !args->contains("req"))
    return fail(fmt::format("command {} missing required key req", command));
  const nlohmann::json& req = (*args)["req"];
  std::expected<RequestValues, std::string> read;
  if (req.is_object())
    read = read_object(req, type);
  else if (req.is_array())
    read = read_array(req, type);
  else
    return fail(invalid_type(req, fmt::format("struct {}", type.name)));
  if (!read) return fail(read.error());
  return read;
}

}  // namespace vl::ipc
