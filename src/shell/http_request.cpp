/*
 * Reads an HTTP request head into a Request without touching a socket. parse_request_head splits
 * the request line first, then takes the header lines one by one, and settles keep_alive last
 * because a Connection header can override what the version implies. The path is decoded there,
 * while the query stays raw so that query_value can split it before decoding.
 */
#include "shell/http_request.h"

namespace vl::shell {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Two more characters must follow the '%': "%41" becomes "A", while "%4" and "%zz" are copied
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && text[i] == '+' ? ' ' : text[i]);
  }
  return out;
}

std::string query_value(std::string_view query, std::string_view key) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(at, end - at);
    const size_t eq = pair.find('=');
    // Splitting comes before decoding, so an encoded %26 or %3D stays inside its name or value.
    // The first match wins: for key "a", "a=1&a=2" gives "1".
    if (percent_decode(pair.substr(0, eq), true) == key) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    }
    at = end + 1;
  }
  return {};
}

// Pass a fresh Request: headers already in it count as earlier ones in the check for repeats.
// After false, req may be partly filled.
bool parse_request_head(std::string_view head, Request& req) {
  size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  req.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!version.starts_with("HTTP/1.") || target.empty() || target.front() != '/') return false;
  const size_t q = target.find('?');
  req.path = percent_decode(target.substr(0, q), false);
  req.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  req.keep_alive = version == "HTTP/1.1";

  size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    size_t next = head.find("\r\n", at);
    if (next == std::string_view::npos) next = head.size();
    const std::string_view h = head.substr(at, next - at);
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string name = lower(h.substr(0, colon));
    // A repeated header that decides access is refused rather than guessed at.
    if (req.headers.count(name) != 0 &&
        (name == "host" || name == "origin" || name == kTokenHeaderName || name == "content-length")) {
      return false;
    }
    // Any other repeated header keeps its last value.
    req.headers[std::move(name)] = std::string(trim(h.substr(colon + 1)));
    at = next + 2;
  }
  const std::string connection = lower(req.header("connection"));
  if (connection == "close") req.keep_alive = false;
  if (connection == "keep-alive") req.keep_alive = true;
  return true;
}

}  // namespace vl::shell
