#pragma once

// The web front end, embedded in the program Brotli-compressed at build time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::shell {

struct Asset {
  std::string_view path;  // relative to the page root, "index.html", "js/main.js"
  std::string_view content_type;
  const unsigned char* data;  // Brotli stream
  size_t size;
  size_t raw_size;
};

const std::vector<Asset>& embedded_assets();

// The asset at a request path ("/" is "index.html"); null for anything else, including any
// path that tries to leave the page root.
const Asset* find_asset(std::string_view request_path);

// The decompressed content; absent when the stream is damaged.
std::optional<std::string> decompress(const Asset& asset);

// The page's content security policy; connect_origin is the origin the page's calls go to.
std::string content_security_policy(std::string_view connect_origin);

// The script that gives the page its shell API; served at kShellScriptPath and loaded by
// index.html ahead of the page's own scripts.
inline constexpr std::string_view kShellScriptPath = "/__vl_shell.js";
std::string index_with_shell_script(const std::string& index_html);

// What either shell answers to a GET of the page: the shell script, an embedded asset (the
// index with the script tag added) with the page's CSP, or 404 / 500.
struct PageResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
PageResponse page_response(std::string_view request_path, std::string_view connect_origin,
                           const std::string& shell_script);

}  // namespace vl::shell
