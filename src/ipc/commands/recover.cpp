// The recovery starter. The texts of the output layouts come from the engine's name table.

#include <array>

#include "app/recover_job.h"
#include "ipc/commands/registry.h"

namespace vl::ipc {

namespace {

// The order is free, because start_recover converts the text by name and not by index. The array
// must stay above kRecoverRequest, which keeps a span of it.
const std::array<std::string_view, 3> kLayoutTexts{engine::output_layout_name(engine::OutputLayout::Original),
                                                   engine::output_layout_name(engine::OutputLayout::ByType),
                                                   engine::output_layout_name(engine::OutputLayout::ByDate)};

// candidateIds is required even when allMatching is true, so such a request still has to send a
// list, if an empty one. An omitted or null filter stays an empty optional, distinct from a filter
// without conditions.
struct RecoverReq {
  std::string jobId;
  std::vector<std::string> candidateIds;
  std::string destDir;
  bool allowSameDisk = false;
  bool allMatching = false;
  std::optional<app::results::CandidateFilter> filter;
  std::optional<std::string> layout;
};
const auto kRecoverRequest = request<RecoverReq>(
    "RecoverRequest", field<&RecoverReq::jobId>("jobId"), field<&RecoverReq::candidateIds>("candidateIds"),
    field<&RecoverReq::destDir>("destDir"), field<&RecoverReq::allowSameDisk>("allowSameDisk", Presence::Defaulted),
    field<&RecoverReq::allMatching>("allMatching", Presence::Defaulted),
    field<&RecoverReq::filter>("filter", Presence::Optional),
    field<&RecoverReq::layout>("layout", Presence::Defaulted, kLayoutTexts));

[[nodiscard]] Reply start_recover(const app::AppPtr& app, const RecoverReq& req) {
  app::RecoverRequest request;
  request.jobId = req.jobId;
  request.candidateIds = req.candidateIds;
  request.destDir = req.destDir;
  request.allowSameDisk = req.allowSameDisk;
  request.allMatching = req.allMatching;
  request.filter = req.filter;
  // Without a layout the request keeps the initial value of app::RecoverRequest.
  if (req.layout)
    request.layout = engine::output_layout_from_name(*req.layout).value_or(engine::OutputLayout::Original);
  // The starter takes the AppPtr itself, where most other commands pass *app. The id it returns
  // names the new job and is the reply; req.jobId is a separate, existing id.
  auto id = app::start_recover_job(app, request);
  if (!id) return rejected(id.error());
  return text_reply(*id);
}

const CommandRegistration kStartRecover{sync_command("start_recover", kRecoverRequest, start_recover)};

}  // namespace

}  // namespace vl::ipc
