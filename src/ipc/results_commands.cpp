// The commands over a scan job's results and the recovery starter. The readers turn the
// page's requests into the core's records; the texts of sorts and layouts come from the
// core's own name tables.

#include <array>

#include "app/recover_job.h"
#include "app/results/results_json.h"
#include "app/results_queries.h"
#include "ipc/async_commands.h"
#include "ipc/command_support.h"

namespace vl::ipc {

namespace {

namespace results = app::results;

// The array has the core's count of sorts as its size. If a sort is added there but not here, the
// array still compiles with a blank last entry, which the Enum check would then accept as a
// choice, so both lists must grow together.
const std::array<std::string_view, results::kCandidateSortCount> kSortTexts{
    results::candidate_sort_name(results::CandidateSort::Name),
    results::candidate_sort_name(results::CandidateSort::Size),
    results::candidate_sort_name(results::CandidateSort::Type),
    results::candidate_sort_name(results::CandidateSort::Confidence),
    results::candidate_sort_name(results::CandidateSort::Modified),
    results::candidate_sort_name(results::CandidateSort::Path)};

const std::array<std::string_view, 3> kLayoutTexts{engine::output_layout_name(engine::OutputLayout::Original),
                                                   engine::output_layout_name(engine::OutputLayout::ByType),
                                                   engine::output_layout_name(engine::OutputLayout::ByDate)};

// The command bodies read the values by position, here v[0] for jobId to v[4] for sort, so the
// order of a field table and the indexes in its body must change together. A spec with only a name
// is a Required text.
const std::array kListFields{FieldSpec{"jobId"}, FieldSpec{"offset", FieldType::U64, Presence::Defaulted},
                             FieldSpec{"limit", FieldType::U64, Presence::Defaulted},
                             FieldSpec{"filter", FieldType::Filter, Presence::Defaulted},
                             FieldSpec{"sort", FieldType::Enum, Presence::Defaulted, kSortTexts}};
const RequestType kListReq{"ListReq", kListFields};

const std::array kSummaryFields{FieldSpec{"jobId"}, FieldSpec{"filter", FieldType::Filter, Presence::Defaulted}};
const RequestType kSummaryReq{"SummaryReq", kSummaryFields};

const std::array kFolderFields{FieldSpec{"jobId"}, FieldSpec{"prefix", FieldType::Text, Presence::Defaulted}};
const RequestType kFolderReq{"FolderReq", kFolderFields};

// Only filter is Optional and may be sent as null. The Defaulted fields may be left out, but an
// explicit null for one of them refuses the call.
const std::array kRecoverFields{FieldSpec{"jobId"},
                                FieldSpec{"candidateIds", FieldType::TextList},
                                FieldSpec{"destDir"},
                                FieldSpec{"allowSameDisk", FieldType::Flag, Presence::Defaulted},
                                FieldSpec{"allMatching", FieldType::Flag, Presence::Defaulted},
                                FieldSpec{"filter", FieldType::Filter, Presence::Optional},
                                FieldSpec{"layout", FieldType::Enum, Presence::Defaulted, kLayoutTexts}};
const RequestType kRecoverRequest{"RecoverRequest", kRecoverFields};

// A filter member the reader has already checked; not sent is the empty filter.
results::CandidateFilter filter_of(const nlohmann::json& value) {
  if (value.is_null()) return {};
  // The fallback hides a failure, so this may be used only on a value that was read as
  // FieldType::Filter. An unchecked bad filter would become the empty one without any error.
  return read_candidate_filter(value).value_or(results::CandidateFilter{});
}

// A flag that was not sent is null and counts as false.
bool flag_of(const nlohmann::json& value) { return value.is_boolean() && value.get<bool>(); }

// Only jobId has to be sent. Without the others the page starts at offset 0, has the core's
// default limit, is not filtered and is sorted by name.
Reply list_candidates(const app::AppPtr& app, const Invocation& call) {
  auto req = read_call(call, kListReq);
  if (!req) return std::unexpected(req.error());
  const auto& v = *req;
  const uint64_t offset = v[1].is_null() ? 0 : v[1].get<uint64_t>();
  const uint64_t limit = v[2].is_null() ? results::kDefaultPageLimit : v[2].get<uint64_t>();
  const auto sort = v[4].is_string() ? results::candidate_sort_from_name(v[4].get<std::string>()) : std::nullopt;
  auto page = app::list_candidates_page(*app, v[0].get<std::string>(), offset, limit, filter_of(v[3]),
                                        sort.value_or(results::CandidateSort::Name));
  if (!page) return rejected(page.error());
  return written([&](json::Writer& w) { results::write_candidate_page(w, *page); });
}

// Two kinds of failure leave here: one from reading the request is passed on as it is, while a
// core failure first goes through rejected(). The other synchronous bodies do the same.
Reply result_summary(const app::AppPtr& app, const Invocation& call) {
  auto req = read_call(call, kSummaryReq);
  if (!req) return std::unexpected(req.error());
  auto summary = app::result_summary_core(*app, (*req)[0].get<std::string>(), filter_of((*req)[1]));
  if (!summary) return rejected(summary.error());
  return written([&](json::Writer& w) { results::write_result_summary(w, *summary); });
}

Reply folder_children(const app::AppPtr& app, const Invocation& call) {
  auto req = read_call(call, kFolderReq);
  if (!req) return std::unexpected(req.error());
  // A prefix that was not sent becomes the empty string, so the core gets the same call as for an
  // empty prefix.
  const std::string prefix = (*req)[1].is_string() ? (*req)[1].get<std::string>() : std::string();
  auto entries = app::folder_children_core(*app, (*req)[0].get<std::string>(), prefix);
  if (!entries) return rejected(entries.error());
  return written([&](json::Writer& w) { results::write_folder_entries(w, *entries); });
}

Reply duplicate_report(const app::AppPtr& app, const Invocation& call) {
  auto req = read_call(call, kJobReq);
  if (!req) return std::unexpected(req.error());
  auto analysis = app::duplicate_report_core(*app, (*req)[0].get<std::string>());
  if (!analysis) return rejected(analysis.error());
  // The core's answer has two levels: a failed call has been rejected above, while a successful
  // call without an analysis is answered with JSON null. The page must therefore expect null as a
  // normal reply.
  if (!*analysis) return "null";
  return written([&](json::Writer& w) { results::write_duplicate_report(w, **analysis); });
}

Reply start_recover(const app::AppPtr& app, const Invocation& call) {
  auto req = read_call(call, kRecoverRequest);
  if (!req) return std::unexpected(req.error());
  const auto& v = *req;
  app::RecoverRequest request;
  request.jobId = v[0].get<std::string>();
  request.candidateIds = v[1].get<std::vector<std::string>>();
  request.destDir = v[2].get<std::string>();
  request.allowSameDisk = flag_of(v[3]);
  request.allMatching = flag_of(v[4]);
  // A filter that was not sent leaves request.filter as RecoverRequest sets it up, which keeps "no
  // filter" apart from a filter record without members.
  if (!v[5].is_null()) request.filter = filter_of(v[5]);
  // Without a layout the request keeps its own default. The fallback to Original applies only to a
  // text that the core does not know, and the Enum check has already limited the texts to
  // kLayoutTexts.
  if (v[6].is_string())
    request.layout = engine::output_layout_from_name(v[6].get<std::string>()).value_or(engine::OutputLayout::Original);
  // This call takes the app handle itself, where the other bodies pass the object behind it. The
  // reply is just the id that comes back, as JSON text.
  auto id = app::start_recover_job(app, request);
  if (!id) return rejected(id.error());
  return json::to_compact(nlohmann::json(*id));
}

// The bodies that read a job's candidate data run on the blocking pool (pool_command).
Result<std::string> preview_candidate(const app::AppPtr& app, const RequestValues& req) {
  // The pool bodies receive values already read against the type given at registration. The first
  // two are taken as texts without a null test, so kCandReq has to keep them Required.
  auto payload = app::preview_candidate_core(*app, req[0].get<std::string>(), req[1].get<std::string>());
  if (!payload) return std::unexpected(payload.error());
  return written([&](json::Writer& w) { results::write_preview_payload(w, *payload); });
}

Result<std::string> hex_candidate(const app::AppPtr& app, const RequestValues& req) {
  // Shares kCandReq with preview_candidate, which uses only the first two values. The record must
  // keep positions 2 and 3 for this body, and null there means offset 0 and kDefaultHexLength.
  const uint64_t offset = req[2].is_null() ? 0 : req[2].get<uint64_t>();
  const uint64_t length = req[3].is_null() ? kDefaultHexLength : req[3].get<uint64_t>();
  auto view = app::read_candidate_bytes_core(*app, req[0].get<std::string>(), req[1].get<std::string>(), offset,
                                             length);
  if (!view) return std::unexpected(view.error());
  return written([&](json::Writer& w) { results::write_hex_view(w, *view); });
}

Result<std::string> find_duplicates(const app::AppPtr& app, const RequestValues& req) {
  // A search of its own: nothing outside the call can stop it.
  const CancelFlag cancel;
  auto analysis = app::find_duplicates_core(*app, req[0].get<std::string>(), cancel);
  if (!analysis) return std::unexpected(analysis.error());
  // There is no null reply as in duplicate_report: this relies on a successful search holding an
  // analysis.
  return written([&](json::Writer& w) { results::write_duplicate_report(w, **analysis); });
}

Result<std::string> damaged_files(const app::AppPtr& app, const RequestValues& req) {
  auto summary = app::damaged_files_core(*app, req[0].get<std::string>(), req[1].get<std::string>());
  if (!summary) return std::unexpected(summary.error());
  return written([&](json::Writer& w) { results::write_damage_summary(w, *summary); });
}

}  // namespace

// The results of these calls are not looked at. A name that is not in the command table, or is
// there with the other kind, registers nothing, and the command then answers as not available, so
// names and kinds here must match the declarations.
void register_results_commands(Dispatcher& dispatcher) {
  dispatcher.register_sync("list_candidates", list_candidates);
  dispatcher.register_sync("result_summary", result_summary);
  dispatcher.register_sync("folder_children", folder_children);
  dispatcher.register_sync("duplicate_report", duplicate_report);
  dispatcher.register_sync("start_recover", start_recover);
  // The request type given here decides which indexes the body may read, so the two must be
  // changed together.
  dispatcher.register_async("preview_candidate", pool_command(&kCandReq, preview_candidate));
  dispatcher.register_async("hex_candidate", pool_command(&kCandReq, hex_candidate));
  dispatcher.register_async("find_duplicates", pool_command(&kJobReq, find_duplicates));
  dispatcher.register_async("damaged_files", pool_command(&kPathJobReq, damaged_files));
}

}  // namespace vl::ipc
