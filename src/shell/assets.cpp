/*
 * Answers requests for the web page from Brotli-compressed assets held in memory. page_response
 * drives the rest: the shell script's path is answered from the caller's string, while other paths
 * go through lookup, decompression and, for the index, insertion of the script tag. Nothing is
 * cached, so each asset request decompresses its data again.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

namespace vl::shell {

// The match is exact and case-sensitive, so a query string must be removed beforehand:
// "/js/main.js" looks up "js/main.js".
const Asset* find_asset(std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return nullptr;
  std::string_view rel = request_path.substr(1);
  if (rel.empty()) rel = "index.html";
  // Only exact names from the embedded table are served, so ".." or encoded tricks find nothing.
  for (const auto& asset : embedded_assets()) {
    if (asset.path == rel) return &asset;
  }
  return nullptr;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.raw_size, '\0');
  size_t decoded = out.size();
  // `decoded` holds the buffer's capacity going in and the bytes written coming out. A stream
  // longer than raw_size fails for lack of room; a shorter one is caught by the size comparison.
  if (BrotliDecoderDecompress(asset.size, asset.data, &decoded, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.raw_size) {
    return std::nullopt;
  }
  return out;
}

std::string content_security_policy(std::string_view connect_origin) {
  std::string csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "font-src 'self'; connect-src 'self' ipc:";
  // connect-src must stay the last directive above, still without its semicolon, because the
  // origin is appended to its source list.
  if (!connect_origin.empty()) {
    csp += ' ';
    csp += connect_origin;
  }
  csp += "; object-src 'none'; frame-src 'self' data: blob:; base-uri 'none'; form-action 'none'";
  return csp;
}

std::string index_with_shell_script(const std::string& index_html) {
  const std::string tag = "<script src=\"" + std::string(kShellScriptPath) + "\"></script>";
  // Before the first script of the page, so the API exists when the page's modules run.
  auto at = index_html.find("<script");
  if (at == std::string::npos) at = index_html.find("</head>");
  if (at == std::string::npos) return tag + index_html;
  return index_html.substr(0, at) + tag + "\n  " + index_html.substr(at);
}

PageResponse page_response(std::string_view request_path, std::string_view connect_origin,
                           const std::string& shell_script) {
  PageResponse res;
  if (request_path == kShellScriptPath) {
    res.content_type = "text/javascript; charset=utf-8";
    res.body = shell_script;
    return res;
  }
  const Asset* asset = find_asset(request_path);
  if (asset == nullptr) {
    res.status = 404;
    res.content_type = "text/plain";
    res.body = "not found";
    return res;
  }
  auto body = decompress(*asset);
  if (!body) {
    res.status = 500;
    res.content_type = "text/plain";
    res.body = "damaged asset";
    return res;
  }
  // Testing the asset's path, not the request's, covers both "/" and "/index.html".
  if (asset->path == "index.html") *body = index_with_shell_script(*body);
  res.content_type = asset->content_type;
  res.body = std::move(*body);
  res.headers = {{"Content-Security-Policy", content_security_policy(connect_origin)},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Cache-Control", "no-store"}};
  return res;
}

}  // namespace vl::shell
