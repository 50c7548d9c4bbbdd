// The browser shell's request head parser, which any local process reaches before any token
// is checked: a head either parses or is refused, and what the shell then reads from a parsed
// one (the Host, the query token, header look-ups) never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The shell hands the parser at most this much (its header cap).
  if (size > 16 * 1024) return 0;
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  vl::shell::Request req;
  if (!vl::shell::parse_request_head(head, req)) return 0;
  if (req.path.size() > head.size() || req.query.size() > head.size()) std::abort();
  for (const auto& [name, value] : req.headers) {
    if (name != vl::shell::lower(name) || value.size() > head.size()) std::abort();
  }
  (void)vl::shell::lower(req.header("host"));
  (void)vl::shell::query_value(req.query, "token");
  (void)vl::shell::percent_decode(req.query, true);
  return 0;
}
