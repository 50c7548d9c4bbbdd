// Saving a selection of candidates to a file and matching one against a job.

#include "app/selections.h"
#include "ipc/commands/shared_requests.h"

namespace vl::ipc {

namespace {

// The three members are required, so even an empty candidate list has to be sent.
struct SaveSelReq {
  std::string jobId;
  std::vector<std::string> candidateIds;
  std::string destPath;
};
constexpr auto kSaveSelReq =
    request<SaveSelReq>("SaveSelReq", field<&SaveSelReq::jobId>("jobId"),
                        field<&SaveSelReq::candidateIds>("candidateIds"), field<&SaveSelReq::destPath>("destPath"));

[[nodiscard]] Result<std::string> save_selection(const app::AppPtr& app, const SaveSelReq& req) {
  VL_TRY(auto path, app::export_selection(app, req.jobId, req.candidateIds, req.destPath));
  // The reply is the path the core returned, not destPath as it was sent.
  return text_reply(path);
}

// The job goes before the path in the core call. Both are strings, so the compiler would accept
// them swapped.
[[nodiscard]] Result<std::string> load_selection(const app::AppPtr& app, const PathJobReq& req) {
  VL_TRY(auto match, app::import_selection(app, req.jobId, req.path));
  return written([&](json::Writer& w) { app::write_selection_match(w, match); });
}

const CommandRegistration kSaveSelection{async_command("save_selection", kSaveSelReq, save_selection)};
const CommandRegistration kLoadSelection{async_command("load_selection", kPathJobRecord, load_selection)};

}  // namespace

}  // namespace vl::ipc
