#pragma once

// How a page command is declared. Every command lives in one file under src/ipc/commands/
// (a small family may share one): its request record, its body and one registration. The
// dispatcher's command table, its count and the index of request types are built from these
// registrations at start-up; nothing else lists the commands.
//
// Adding a command, say `rename_item` taking {jobId, newName} and answering the core's record:
//
//   // src/ipc/commands/rename.cpp
//   #include "ipc/commands/registry.h"
//
//   namespace vl::ipc {
//   namespace {
//
//   struct RenameReq {
//     std::string jobId;
//     std::optional<std::string> newName;
//   };
//   // One table reads the record and describes it (names, value types, presence rules).
//   constexpr auto kRenameReq = request<RenameReq>("RenameReq", field<&RenameReq::jobId>("jobId"),
//                                                  field<&RenameReq::newName>("newName", Presence::Optional));
//
//   // Runs on the blocking pool; an error becomes the page's {code, detail} record.
//   Result<std::string> rename_item(const app::AppPtr& app, const RenameReq& req) {
//     VL_TRY(auto done, app::rename_item_core(*app, req.jobId, req.newName));
//     return written([&](json::Writer& w) { app::write_rename_result(w, done); });  // the record's one writer
//   }
//
//   const CommandRegistration kRename{async_command("rename_item", kRenameReq, rename_item)};
//
//   }  // namespace
//   }  // namespace vl::ipc
//
// then add the call to ui/js/api.js and the page's texts to the locales. The core tables
// test exports the new entry to tests/ui/core_tables.json (run it with VL_WRITE_CORE_TABLES=1).
//
// A synchronous command (answered on the shell's thread, for quick calls that touch no disk)
// uses sync_command, whose body returns Reply. A command without a request leaves the table
// out. Members a request may omit keep the struct's initial value; Presence::Optional also
// takes null. An enumeration is read as its text: pass the accepted texts as the choices.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/results/candidate_filter.h"
#include "domain/error.h"
#include "domain/json/writer.h"
#include "ipc/async_commands.h"
#include "ipc/command_support.h"
#include "ipc/dispatcher.h"
#include "ipc/request.h"

namespace vl::ipc {

// ---- Request records ------------------------------------------------------------------------

template <typename Req>
using StoreField = void (*)(Req& req, const nlohmann::json& value);

template <typename Req>
struct BoundField {
  FieldSpec spec;
  StoreField<Req> store;
};

namespace detail {

template <typename T>
struct FieldTypeOf;
template <>
struct FieldTypeOf<std::string> {
  static constexpr FieldType value = FieldType::Text;
};
template <>
struct FieldTypeOf<bool> {
  static constexpr FieldType value = FieldType::Flag;
};
template <>
struct FieldTypeOf<uint64_t> {
  static constexpr FieldType value = FieldType::U64;
};
template <>
struct FieldTypeOf<uint32_t> {
  static constexpr FieldType value = FieldType::U32;
};
template <>
struct FieldTypeOf<int64_t> {
  static constexpr FieldType value = FieldType::I64;
};
template <>
struct FieldTypeOf<std::vector<std::string>> {
  static constexpr FieldType value = FieldType::TextList;
};
template <>
struct FieldTypeOf<std::vector<std::optional<std::string>>> {
  static constexpr FieldType value = FieldType::OptionalTextList;
};
template <>
struct FieldTypeOf<std::vector<uint64_t>> {
  static constexpr FieldType value = FieldType::U64List;
};
template <>
struct FieldTypeOf<app::results::CandidateFilter> {
  static constexpr FieldType value = FieldType::Filter;
};
template <>
struct FieldTypeOf<nlohmann::json> {
  static constexpr FieldType value = FieldType::Any;
};
template <typename T>
struct FieldTypeOf<std::optional<T>> : FieldTypeOf<T> {};

// Values reach these only after the reader has checked them against the field's type.
template <typename T>
void assign(T& out, const nlohmann::json& value) {
  out = value.get<T>();
}
inline void assign(nlohmann::json& out, const nlohmann::json& value) { out = value; }
inline void assign(app::results::CandidateFilter& out, const nlohmann::json& value) {
  out = read_candidate_filter(value).value_or(app::results::CandidateFilter{});
}
inline void assign(std::vector<std::optional<std::string>>& out, const nlohmann::json& value) {
  out.clear();
  for (const auto& element : value)
    out.push_back(element.is_string() ? std::optional(element.get<std::string>()) : std::nullopt);
}
template <typename T>
void assign(std::optional<T>& out, const nlohmann::json& value) {
  T inner{};
  assign(inner, value);
  out = std::move(inner);
}

template <typename C, typename T>
C class_of(T C::*);
template <typename C, typename T>
T member_of(T C::*);

template <auto Member>
void store_member(decltype(class_of(Member))& req, const nlohmann::json& value) {
  assign(req.*Member, value);
}

}  // namespace detail

template <typename Req, size_t N>
struct RequestTable;
template <typename Req, size_t N>
Req bind_request(const RequestTable<Req, N>& table, const RequestValues& values);

namespace detail {

template <auto Member, auto* Table>
void store_nested(decltype(class_of(Member))& req, const nlohmann::json& value) {
  // The reader has checked the nested record already.
  if (auto values = read_fields(value, Table->type())) req.*Member = bind_request(*Table, *values);
}

template <auto Member, auto* Table>
void store_nested_list(decltype(class_of(Member))& req, const nlohmann::json& value) {
  // The reader has checked every element already.
  auto& out = req.*Member;
  out.clear();
  out.reserve(value.size());
  for (const auto& element : value)
    if (auto values = read_fields(element, Table->type())) out.push_back(bind_request(*Table, *values));
}

}  // namespace detail

// One member of a request record, bound to the struct member that holds it; the value type
// follows from the member's type (an enumeration's text when choices are given).
template <auto Member>
constexpr BoundField<decltype(detail::class_of(Member))> field(std::string_view name,
                                                               Presence presence = Presence::Required,
                                                               std::span<const std::string_view> choices = {}) {
  using T = decltype(detail::member_of(Member));
  const FieldType type = choices.empty() ? detail::FieldTypeOf<T>::value : FieldType::Enum;
  return {FieldSpec{name, type, presence, choices}, &detail::store_member<Member>};
}

template <auto* Table>
inline constexpr RequestType kRecordType = Table->type();

// A member holding a nested record read by its own table, under the same failure text.
template <auto Member, auto* Table>
constexpr BoundField<decltype(detail::class_of(Member))> record_field(std::string_view name,
                                                                      Presence presence = Presence::Required) {
  return {FieldSpec{name, FieldType::Record, presence, {}, &kRecordType<Table>}, &detail::store_nested<Member, Table>};
}

// A member holding a list of records, each read by the table; one element that cannot be read
// refuses the whole request.
template <auto Member, auto* Table>
constexpr BoundField<decltype(detail::class_of(Member))> record_list_field(std::string_view name,
                                                                           Presence presence = Presence::Required) {
  return {FieldSpec{name, FieldType::RecordList, presence, {}, &kRecordType<Table>},
          &detail::store_nested_list<Member, Table>};
}

template <typename Req, size_t N>
struct RequestTable {
  std::string_view name;
  std::array<FieldSpec, N> fields;
  std::array<StoreField<Req>, N> stores;

  constexpr RequestType type() const { return RequestType{name, fields}; }
};

template <typename Req, typename... Fields>
constexpr RequestTable<Req, sizeof...(Fields)> request(std::string_view name, Fields... fields) {
  return {name, {fields.spec...}, {fields.store...}};
}

// Reads the record from values the reader accepted; members not sent keep their initial value.
template <typename Req, size_t N>
Req bind_request(const RequestTable<Req, N>& table, const RequestValues& values) {
  Req req{};
  for (size_t i = 0; i < N; ++i)
    if (!values[i].is_null()) table.stores[i](req, values[i]);
  return req;
}

// Reads the call's `req` member as the record, or the reader's text as the rejection.
template <typename Req, size_t N>
[[nodiscard]] std::expected<Req, Rejection> read_record(const Invocation& call, const RequestTable<Req, N>& table) {
  VL_TRY(auto values, read_call(call, table.type()));
  return bind_request(table, values);
}

// ---- Declarations ---------------------------------------------------------------------------

enum class AppUse : uint8_t { Needed, NotNeeded };

struct CommandDecl {
  std::string_view name;
  CommandKind kind = CommandKind::Sync;
  std::string_view request;           // request type name; empty when the command reads none
  std::span<const FieldSpec> fields;  // the request's members, for the index
  AppUse app = AppUse::Needed;
  SyncBody sync;        // set for a built synchronous command
  AsyncStarter async;   // set for a built asynchronous command
  bool built() const { return sync || async; }
};

// Adds one declaration to the process's list; a namespace-scope constant in the command's file.
struct CommandRegistration {
  explicit CommandRegistration(CommandDecl decl);
};

// A synchronous body answers on the caller's thread.
template <typename Req>
using SyncCall = Reply (*)(const app::AppPtr& app, const Req& req);
using SyncCallNoRequest = Reply (*)(const app::AppPtr& app);
// An asynchronous body runs on the blocking pool; one that runs long loops takes the task's
// cancel flag, which the shell's shutdown sets, and passes it down.
template <typename Req>
using PoolCallOf = Result<std::string> (*)(const app::AppPtr& app, const Req& req);
template <typename Req>
using CancellablePoolCallOf = Result<std::string> (*)(const app::AppPtr& app, const Req& req, const CancelFlag& cancel);
using PoolCallNoRequest = Result<std::string> (*)(const app::AppPtr& app);

template <typename Req, size_t N>
CommandDecl sync_command(std::string_view name, const RequestTable<Req, N>& table, SyncCall<Req> body,
                         AppUse app = AppUse::Needed) {
  CommandDecl decl{name, CommandKind::Sync, table.name, table.fields, app, {}, {}};
  decl.sync = [&table, body](const app::AppPtr& a, const Invocation& call) -> Reply {
    VL_TRY(auto req, read_record(call, table));
    return body(a, req);
  };
  return decl;
}

CommandDecl sync_command(std::string_view name, SyncCallNoRequest body, AppUse app = AppUse::Needed);

template <typename Req, size_t N>
CommandDecl async_command(std::string_view name, const RequestTable<Req, N>& table, PoolCallOf<Req> body) {
  CommandDecl decl{name, CommandKind::Async, table.name, table.fields, AppUse::Needed, {}, {}};
  decl.async =
      pool_command(table.type(), [&table, body](const app::AppPtr& a, const RequestValues& values, const CancelFlag&) {
        return body(a, bind_request(table, values));
      });
  return decl;
}

template <typename Req, size_t N>
CommandDecl async_command(std::string_view name, const RequestTable<Req, N>& table, CancellablePoolCallOf<Req> body) {
  CommandDecl decl{name, CommandKind::Async, table.name, table.fields, AppUse::Needed, {}, {}};
  decl.async = pool_command(
      table.type(), [&table, body](const app::AppPtr& a, const RequestValues& values, const CancelFlag& cancel) {
        return body(a, bind_request(table, values), cancel);
      });
  return decl;
}

CommandDecl async_command(std::string_view name, PoolCallNoRequest body);

// ---- The tables built from the declarations -------------------------------------------------

// Every declared command, sorted by name; built once, on first use.
std::span<const CommandDecl> declared_commands();
// Names declared more than once by built bodies (a mistake the tests catch).
std::vector<std::string_view> duplicate_declarations();

}  // namespace vl::ipc
