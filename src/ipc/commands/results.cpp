// The commands over a scan job's results: listing, summary, folder tree, duplicates and damage.
// The texts of sorts come from the core's own name table.

#include <array>

#include "app/results/results_json.h"
#include "app/results_queries.h"
#include "ipc/commands/shared_requests.h"

namespace vl::ipc {

namespace {

namespace results = app::results;

// Const and not constexpr, so it may be filled during static initialisation. Objects in one source
// file are initialised from top to bottom, so this array must stay above kListReq, and that above
// the registrations. The array has kCandidateSortCount elements: should the count grow without a
// new line here, the last text would be empty and the new sort's name would not be accepted.
const std::array<std::string_view, results::kCandidateSortCount> kSortTexts{
    results::candidate_sort_name(results::CandidateSort::Name),
    results::candidate_sort_name(results::CandidateSort::Size),
    results::candidate_sort_name(results::CandidateSort::Type),
    results::candidate_sort_name(results::CandidateSort::Confidence),
    results::candidate_sort_name(results::CandidateSort::Modified),
    results::candidate_sort_name(results::CandidateSort::Path)};

// With only a jobId sent, the initial values decide the page: offset 0, kDefaultPageLimit entries,
// a default-constructed filter and, through list_candidates, sorting by name.
struct ListReq {
  std::string jobId;
  uint64_t offset = 0;
  uint64_t limit = results::kDefaultPageLimit;
  results::CandidateFilter filter;
  std::optional<std::string> sort;
};
// The sort is checked against kSortTexts by the reader, so an unknown text is refused before
// list_candidates runs. It is Defaulted and not Optional: leave it out, do not send null.
const auto kListReq = request<ListReq>("ListReq", field<&ListReq::jobId>("jobId"),
                                       field<&ListReq::offset>("offset", Presence::Defaulted),
                                       field<&ListReq::limit>("limit", Presence::Defaulted),
                                       field<&ListReq::filter>("filter", Presence::Defaulted),
                                       field<&ListReq::sort>("sort", Presence::Defaulted, kSortTexts));

[[nodiscard]] Reply list_candidates(const app::AppPtr& app, const ListReq& req) {
  // Two cases end in an empty optional, no sort sent and a name the core does not know, and both
  // fall back to Name below.
  const auto sort = req.sort ? results::candidate_sort_from_name(*req.sort) : std::nullopt;
  auto page = app::list_candidates_page(*app, req.jobId, req.offset, req.limit, req.filter,
                                        sort.value_or(results::CandidateSort::Name));
  // A synchronous body returns a Reply, so the core's error is turned into one by rejected(). The
  // pool commands return a Result and let VL_TRY pass the error on instead.
  if (!page) return rejected(page.error());
  return written([&](json::Writer& w) { results::write_candidate_page(w, *page); });
}

// Uses the same filter type as ListReq, so the page can send one filter object to both commands.
// Left out, it is default-constructed in both.
struct SummaryReq {
  std::string jobId;
  results::CandidateFilter filter;
};
constexpr auto kSummaryReq = request<SummaryReq>("SummaryReq", field<&SummaryReq::jobId>("jobId"),
                                                 field<&SummaryReq::filter>("filter", Presence::Defaulted));

[[nodiscard]] Reply result_summary(const app::AppPtr& app, const SummaryReq& req) {
  auto summary = app::result_summary_core(*app, req.jobId, req.filter);
  if (!summary) return rejected(summary.error());
  return written([&](json::Writer& w) { results::write_result_summary(w, *summary); });
}

// A request without prefix reaches the core with an empty string, not with an error.
struct FolderReq {
  std::string jobId;
  std::string prefix;
};
constexpr auto kFolderReq = request<FolderReq>("FolderReq", field<&FolderReq::jobId>("jobId"),
                                               field<&FolderReq::prefix>("prefix", Presence::Defaulted));

[[nodiscard]] Reply folder_children(const app::AppPtr& app, const FolderReq& req) {
  auto entries = app::folder_children_core(*app, req.jobId, req.prefix);
  if (!entries) return rejected(entries.error());
  return written([&](json::Writer& w) { results::write_folder_entries(w, *entries); });
}

// The result has two layers: an error is rejected, while a success may still hold no analysis.
[[nodiscard]] Reply duplicate_report(const app::AppPtr& app, const JobReq& req) {
  auto analysis = app::duplicate_report_core(*app, req.jobId);
  if (!analysis) return rejected(analysis.error());
  // This test must come before the double dereference below. The literal is a complete JSON reply,
  // so the page gets null, not an error, when there is no analysis.
  if (!*analysis) return "null";
  return written([&](json::Writer& w) { results::write_duplicate_report(w, **analysis); });
}

// The computing counterpart of duplicate_report: it runs on the pool and can be cancelled. Both
// use the same writer, so the page can treat the two replies alike.
Result<std::string> find_duplicates(const app::AppPtr& app, const JobReq& req, const CancelFlag& cancel) {
  VL_TRY(auto analysis, app::find_duplicates_core(*app, req.jobId, cancel));
  return written([&](json::Writer& w) { results::write_duplicate_report(w, *analysis); });
}

// Runs on the pool but takes no cancel flag, so a shutdown does not stop it through this path.
[[nodiscard]] Result<std::string> damaged_files(const app::AppPtr& app, const PathJobReq& req) {
  VL_TRY(auto summary, app::damaged_files_core(*app, req.jobId, req.path));
  return written([&](json::Writer& w) { results::write_damage_summary(w, summary); });
}

// The four sync commands answer on the shell's thread, so slow work added to their bodies would
// hold that thread up. Such work belongs in an async command, like the last two here.
const CommandRegistration kListCandidates{sync_command("list_candidates", kListReq, list_candidates)};
const CommandRegistration kResultSummary{sync_command("result_summary", kSummaryReq, result_summary)};
const CommandRegistration kFolderChildren{sync_command("folder_children", kFolderReq, folder_children)};
const CommandRegistration kDuplicateReport{sync_command("duplicate_report", kJobRecord, duplicate_report)};
const CommandRegistration kFindDuplicates{async_command("find_duplicates", kJobRecord, find_duplicates)};
const CommandRegistration kDamagedFiles{async_command("damaged_files", kPathJobRecord, damaged_files)};

}  // namespace

}  // namespace vl::ipc
