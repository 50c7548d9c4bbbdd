// `vl-bench repair FILE --to DIR`: runs the repair entry point and prints its outcome; the
// repaired copy is written into DIR, never over FILE.
#include <fmt/format.h>

#include "repair/entry.h"
#include "repair/json_forms.h"
#include "vl-bench/command.h"

namespace {

int run_repair(const vl::bench::Args& given) {
  vl::bench::Args args = given;
  const std::string to = vl::bench::take_option(args, "--to");
  if (args.size() != 1 || to.empty()) return vl::bench::fail("usage: vl-bench repair FILE --to DIR");
  vl::bench::Stopwatch watch;
  auto outcome = vl::repair::repair_file_core(args[0], to);
  if (!outcome) return vl::bench::fail(vl::format_domain_error(outcome.error()));
  vl::bench::print_line(vl::repair::repair_outcome_json(*outcome));
  vl::bench::print_line(fmt::format("{{\"seconds\":{:.3f}}}", watch.seconds()));
  return 0;
}

vl::bench::Registration reg{"repair", "FILE --to DIR", run_repair};

}  // namespace
