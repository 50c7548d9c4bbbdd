// `vl-bench validate FILE...`: for each file the kind detected from its content and name and
// the structure validator's report, one JSON line per file, then the closing line.
#include "domain/json/writer.h"
#include "formats/detect.h"
#include "formats/validate.h"
#include "platform/executor.h"
#include "repair/json_forms.h"
#include "terminal/command.h"

namespace {

int run_validate(const vl::terminal::Args& args) {
  const vl::CancelFlag cancel;
  vl::platform::Executor& executor = vl::platform::Executor::process();
  return vl::terminal::for_each_file(args, "validate FILE...",
                                  [&](vl::json::Writer& w, const std::string& path, const std::vector<uint8_t>& bytes) {
                                    const vl::FileKind kind = vl::formats::classify_container(bytes, path);
                                    w.key("kind");
                                    w.string(vl::file_kind_name(kind));
                                    w.key("report");
                                    vl::repair::write_validation_report(
                                        w, vl::formats::validate_structure(bytes, kind, cancel, &executor));
                                  });
}

vl::terminal::Registration reg{"validate", "FILE...", run_validate};

}  // namespace
