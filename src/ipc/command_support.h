#pragma once

// Small pieces shared by the command bodies of this layer.

#include <expected>
#include <string>
#include <utility>

#include "domain/error.h"
#include "domain/json/writer.h"
#include "ipc/dispatcher.h"
#include "ipc/request.h"

namespace vl::ipc {

using Reply = std::expected<std::string, Rejection>;

[[nodiscard]] inline Reply rejected(DomainError error) { return std::unexpected(map_error_code(std::move(error))); }

// The request of a synchronous call, or the reader's text as the rejection.
[[nodiscard]]
inline std::expected<RequestValues, Rejection> read_call(const Invocation& call, const RequestType& type) {
  auto req = read_request(call.name, call.args ? &*call.args : nullptr, type);
  if (!req) return std::unexpected(nlohmann::json(req.error()));
  return std::move(*req);
}

template <typename Fn>
std::string written(Fn&& fn) {
  json::Writer w;
  fn(w);
  return w.take();
}

// The text of a reply that is one JSON string, written by the house writer: bytes that are not
// UTF-8 (a name from a damaged volume) become U+FFFD instead of failing the reply.
inline std::string text_reply(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// The canonical form of a folder the file manager may be asked to show, or the refusal
// (InvalidData): "invalid path", "network paths are not opened", "path must be absolute",
// "not a directory", "path cannot be passed to the file manager safely".
[[nodiscard]] Result<std::string> checked_folder_for_file_manager(const std::string& path);

}  // namespace vl::ipc
