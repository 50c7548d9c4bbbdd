// `vl-bench validate FILE...`: for each file the kind detected from its content and name and
// the structure validator's report, one JSON line per file, then the closing line.
#include <fmt/format.h>

#include "domain/json/writer.h"
#include "repair/detect.h"
#include "repair/entry.h"
#include "repair/json_forms.h"
#include "repair/validate.h"
#include "vl-bench/command.h"

namespace {

int run_validate(const vl::bench::Args& args) {
  if (args.empty()) return vl::bench::fail("usage: vl-bench validate FILE...");
  vl::bench::Stopwatch watch;
  const vl::CancelFlag cancel;
  for (const std::string& path : args) {
    vl::json::Writer w;
    w.begin_object();
    w.key("file");
    w.string(path);
    auto bytes = vl::repair::read_repair_input(path);
    if (!bytes) {
      w.key("error");
      w.string(vl::format_domain_error(bytes.error()));
    } else {
      const vl::FileKind kind = vl::repair::classify_container(*bytes, path);
      w.key("kind");
      w.string(vl::file_kind_name(kind));
      w.key("report");
      vl::repair::write_validation_report(w, vl::repair::validate_structure(*bytes, kind, cancel));
    }
    w.end_object();
    vl::bench::print_line(w.take());
  }
  vl::bench::print_line(fmt::format("{{\"seconds\":{:.3f}}}", watch.seconds()));
  return 0;
}

vl::bench::Registration reg{"validate", "FILE...", run_validate};

}  // namespace
