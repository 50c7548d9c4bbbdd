// `vl-bench repair-reference FILE --reference REF --to DIR`: runs the repair-with-reference
// entry point (MP4/MOV movie rebuild, JPEG and WAV headers) and prints its outcome; the
// rebuilt copy is written into DIR, never over FILE.
#include <fmt/format.h>

#include "repair/entry.h"
#include "repair/json_forms.h"
#include "vl-bench/command.h"

namespace {

int run_repair_reference(const vl::bench::Args& given) {
  vl::bench::Args args = given;
  const std::string to = vl::bench::take_option(args, "--to");
  const std::string reference = vl::bench::take_option(args, "--reference");
  if (args.size() != 1 || to.empty() || reference.empty()) {
    return vl::bench::fail("usage: vl-bench repair-reference FILE --reference REF --to DIR");
  }
  vl::bench::Stopwatch watch;
  auto outcome = vl::repair::reference_repair(args[0], reference, to);
  if (!outcome) return vl::bench::fail(vl::format_domain_error(outcome.error()));
  vl::bench::print_line(vl::repair::repair_outcome_json(*outcome));
  vl::bench::print_line(fmt::format("{{\"seconds\":{:.3f}}}", watch.seconds()));
  return 0;
}

vl::bench::Registration reg{"repair-reference", "FILE --reference REF --to DIR", run_repair_reference};

}  // namespace
