#pragma once

// The web front end, embedded in the program Brotli-compressed at build time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

}  // namespace vl::shell
