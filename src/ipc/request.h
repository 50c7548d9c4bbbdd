#pragma once

// Reading a command's request record from the member `req` of its argument object. A failure is
// the text the page receives as the rejection of the call (a JSON string, not an error record).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/results/candidate_filter.h"

namespace vl::ipc {

// Filter: a nested CandidateFilter record. An Enum value read from its object form
// ({"name": null}) is handed on as its text. OptionalTextList: texts or nulls.
// Record: a nested record of the field's own request type.
enum class FieldType : uint8_t { Text, U64, U32, I64, Flag, TextList, OptionalTextList, U64List, Enum, Filter, Record, RecordList, Any };
enum class Presence : uint8_t { Required, Optional, Defaulted };

struct FieldSpec {
  std::string_view name;
  FieldType type = FieldType::Text;
  Presence presence = Presence::Required;
  std::span<const std::string_view> choices = {};  // the accepted texts of an Enum, case-sensitive
  const struct RequestType* record = nullptr;      // the type of a Record or of each element of a RecordList
};

struct RequestType {
  std::string_view name;  // "PathReq"
  std::span<const FieldSpec> fields;
};

// One value per field in declaration order; null for an optional or defaulted field not sent.
using RequestValues = std::vector<nlohmann::json>;

// args: the argument object, or null when the call carried none.
[[nodiscard]]
std::expected<RequestValues, std::string> read_request(std::string_view command, const nlohmann::json* args,
                                                       const RequestType& type);

// The names of a value type and a presence rule, as the request index shows them.
std::string_view field_type_name(FieldType type);
std::string_view presence_name(Presence presence);

// Reads one record value (object or positional form) as type; the reason without the frame.
[[nodiscard]]
std::expected<RequestValues, std::string> read_fields(const nlohmann::json& value, const RequestType& type);

// How an offending value is described in a failure text.
std::string describe_value(const nlohmann::json& value);

// Reads a CandidateFilter record (object or positional form); the failure is the reason
// without the invalid-args frame.
[[nodiscard]]
std::expected<app::results::CandidateFilter, std::string> read_candidate_filter(const nlohmann::json& value);

// The shared request types (ipc/commands/shared_requests.h holds their records).
extern const RequestType kPathReq;
extern const RequestType kJobReq;
extern const RequestType kIdReq;
extern const RequestType kPathJobReq;
extern const RequestType kCandReq;

}  // namespace vl::ipc
