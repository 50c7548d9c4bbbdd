// `vellarn-cli repair FILE --to DIR`: runs the repair entry point and prints its outcome; the
// repaired copy is written into DIR, never over FILE.
#include <fmt/format.h>

#include "platform/executor.h"
#include "repair/entry.h"
#include "repair/json_forms.h"
#include "terminal/command.h"

namespace {

int run_repair(const vl::terminal::Args& given) {
  vl::terminal::Args args = given;
  const std::string to = vl::terminal::take_option(args, "--to");
  if (args.size() != 1 || to.empty()) return vl::terminal::usage_error("repair FILE --to DIR");
  vl::terminal::Stopwatch watch;
  auto outcome = vl::repair::repair_file_core(args[0], to, {vl::platform::Executor::process(), vl::CancelFlag()});
  if (!outcome) return vl::terminal::fail(vl::format_domain_error(outcome.error()));
  vl::terminal::print_line(vl::repair::repair_outcome_json(*outcome));
  vl::terminal::print_line(fmt::format("{{\"seconds\":{:.3f}}}", watch.seconds()));
  return 0;
}

vl::terminal::Registration reg{"repair", "FILE --to DIR", run_repair};

}  // namespace
