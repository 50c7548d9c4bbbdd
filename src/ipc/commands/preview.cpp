// Previews and byte views of a job's candidates, and the byte view of a source.

#include "app/results/preview.h"
#include "app/results/results_json.h"
#include "app/results_queries.h"
#include "app/sources.h"
#include "ipc/async_commands.h"
#include "ipc/commands/shared_requests.h"

namespace vl::ipc {

namespace {

// An error from the core leaves through VL_TRY, so the writer runs only on a complete payload.
// CandReq is shared with hex_candidate; its offset and length are not used here.
Result<std::string> preview_candidate(const app::AppPtr& app, const CandReq& req, const CancelFlag& cancel) {
  VL_TRY(auto payload, app::preview_candidate_core(*app, req.jobId, req.candidateId, cancel));
  return written([&](json::Writer& w) { app::results::write_preview_payload(w, payload); });
}

[[nodiscard]] Result<std::string> hex_candidate(const app::AppPtr& app, const CandReq& req, const CancelFlag& cancel) {
  // A request without length asks for kDefaultHexLength bytes. An explicit 0 counts as a value and
  // is passed on as 0, since value_or replaces only an empty optional.
  VL_TRY(auto view, app::read_candidate_bytes_core(*app, req.jobId, req.candidateId, req.offset,
                                                   req.length.value_or(kDefaultHexLength), cancel));
  return written([&](json::Writer& w) { app::results::write_hex_view(w, view); });
}

// Left at the default presence, path and offset are Required, so the initial 0 of offset is no
// fallback for a sender that omits it. Only length may be missing or null.
struct HexSourceReq {
  std::string path;
  uint64_t offset = 0;
  std::optional<uint64_t> length;
};
constexpr auto kHexSourceReq =
    request<HexSourceReq>("HexSourceReq", field<&HexSourceReq::path>("path"), field<&HexSourceReq::offset>("offset"),
                          field<&HexSourceReq::length>("length", Presence::Optional));

// Takes no cancel flag, which selects the PoolCallOf overload of async_command. The source is
// resolved first, so an unknown path fails before a read is tried, and the local keeps it alive
// until the reply is written.
[[nodiscard]] Result<std::string> hex_source(const app::AppPtr& app, const HexSourceReq& req) {
  VL_TRY(auto source, app::resolve_source(*app, req.path));
  VL_TRY(auto view, app::results::read_source_bytes(*source, req.offset, req.length.value_or(kDefaultHexLength)));
  return written([&](json::Writer& w) { app::results::write_hex_view(w, view); });
}

const CommandRegistration kPreviewCandidate{async_command("preview_candidate", kCandRecord, preview_candidate)};
const CommandRegistration kHexCandidate{async_command("hex_candidate", kCandRecord, hex_candidate)};
const CommandRegistration kHexSource{async_command("hex_source", kHexSourceReq, hex_source)};

}  // namespace

}  // namespace vl::ipc
