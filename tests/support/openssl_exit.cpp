// Linked into every test binary. The test binaries end without shutting the process executor
// down (a test may leave a task blocked), so one of its threads can finish a task and end
// while the main thread runs the exit handlers. OpenSSL's exit handler frees the per-thread
// state that such a thread's own destructor frees again. Without that handler the state is
// freed once, by the thread, and what OpenSSL keeps for the process goes with the process.
#include <openssl/crypto.h>

namespace {

const bool kNoExitCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace
