// Termination requests (SIGINT, SIGTERM) for a program that ends itself in order: the signals
// only note themselves, and one thread waits for that note and starts the orderly end.
//
// A handler rather than a blocked mask: libraries may have started threads of their own
// before main, and those would otherwise take the default action.
#pragma once

namespace vl::platform {

// Installs the handlers of SIGINT and SIGTERM, once per process, and makes writing to a
// closed socket or pipe fail (EPIPE) rather than end the process. False, installing nothing,
// when the note cannot be set up.
[[nodiscard]] bool catch_termination_signals();

// Waits until a termination signal arrives or end_termination_wait() is called (either may
// have come first). Needs catch_termination_signals(); returns at once without it.
void wait_for_termination();

// Ends wait_for_termination() as a signal would; safe from any thread.
void end_termination_wait();

}  // namespace vl::platform
