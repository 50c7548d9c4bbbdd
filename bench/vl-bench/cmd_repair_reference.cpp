// `vl-bench repair-reference FILE --reference REF --to DIR [--no-decode]`: runs the
// repair-with-reference entry point (MP4/MOV movie rebuild, JPEG and WAV headers) and prints its
// outcome; the rebuilt copy is written into DIR, never over FILE. `--no-decode` leaves out the
// decoders' check of the copy (its structure check stays), so that the rebuild and the write can
// be timed apart from the decode; a video copy is then at best unproven.
#include <fmt/format.h>

#include "platform/executor.h"
#include "repair/entry.h"
#include "repair/json_forms.h"
#include "terminal/command.h"

namespace {

int run_repair_reference(const vl::terminal::Args& given) {
  vl::terminal::Args args = given;
  const std::string to = vl::terminal::take_option(args, "--to");
  const std::string reference = vl::terminal::take_option(args, "--reference");
  const bool no_decode = std::erase(args, std::string("--no-decode")) > 0;
  if (args.size() != 1 || to.empty() || reference.empty()) {
    return vl::terminal::usage_error("repair-reference FILE --reference REF --to DIR [--no-decode]");
  }
  vl::repair::RepairServices services = vl::repair::default_repair_services();
  if (no_decode) {
    services.media_decode = nullptr;
    services.prepare_media_decode = nullptr;
  }
  vl::terminal::Stopwatch watch;
  auto outcome = vl::repair::reference_repair(args[0], reference, to,
                                              {vl::platform::Executor::process(), vl::CancelFlag()}, services);
  if (!outcome) return vl::terminal::fail(vl::format_domain_error(outcome.error()));
  vl::terminal::print_line(vl::repair::repair_outcome_json(*outcome));
  vl::terminal::print_line(fmt::format("{{\"seconds\":{:.3f}}}", watch.seconds()));
  return 0;
}

vl::terminal::Registration reg{"repair-reference", "FILE --reference REF --to DIR [--no-decode]", run_repair_reference};

}  // namespace
