// `vellarn-cli verify-report REPORT`, the check the evidence report's integrity note names:
// checks an evidence report (JSON or HTML): its digest over its own data, its line in the
// hash list beside it, and every file that list names. One line per listed file, then the
// verdict; the exit code is 0 only when every check held, 2 when one failed, 1 when the
// report could not be read.
#include <nlohmann/json.hpp>

#include "reporting/verify_report.h"
#include "terminal/command.h"

namespace {

constexpr const char* kUsage = "REPORT";

int run_verify_report(const vl::terminal::Args& args) {
  if (args.size() != 1) return vl::terminal::usage_error(std::string("verify-report ") + kUsage);
  vl::terminal::Stopwatch watch;
  auto checked = vl::reporting::verify_evidence_report(args[0]);
  if (!checked) return vl::terminal::fail(checked.error().message);
  uint64_t ok = 0;
  for (const auto& f : checked->files) {
    ok += f.status == vl::reporting::ListedFileStatus::Ok ? 1 : 0;
    vl::terminal::print_line(
        nlohmann::json{{"file", f.path}, {"status", vl::reporting::listed_file_status_text(f.status)}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  const bool all_ok = checked->all_ok();
  nlohmann::json verdict{{"report", checked->report_path},
                         {"manifest", checked->manifest_path},
                         {"digest_ok", checked->digest_ok},
                         {"report_listed_ok", checked->report_line_ok},
                         {"files_listed", checked->files.size()},
                         {"files_ok", ok},
                         {"lines_refused", checked->lines_refused},
                         {"verified", all_ok},
                         {"seconds", watch.seconds()}};
  vl::terminal::print_line(verdict.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return all_ok ? 0 : 2;
}

vl::terminal::Registration reg{"verify-report", kUsage, run_verify_report};

}  // namespace
