// The browser shell's reading of one HTTP request head (the request line and the header
// lines, without the blank line that ends them), and the small text helpers around it. Any
// local process can send these bytes: the parser is bounded by the head it is given.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vl::shell {

// The header that carries the session token, in lower case as heads are read.
inline constexpr std::string_view kTokenHeaderName = "x-vellarn-token";

struct Request {
  std::string method;
  std::string path;   // percent-decoded
  std::string query;  // raw
  std::map<std::string, std::string> headers;  // names in lower case
  bool keep_alive = true;

  std::string header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(std::string_view name) const { return headers.count(std::string(name)) != 0; }
};

// ASCII lower case.
std::string lower(std::string_view text);
// Without the spaces and tabs at either end.
std::string_view trim(std::string_view text);
// %XX sequences decoded (a malformed one stays as it is); '+' as a space when asked.
std::string percent_decode(std::string_view text, bool plus_is_space);
// The decoded value of `key` in a raw query string; empty when absent.
std::string query_value(std::string_view query, std::string_view key);

// Parses `head` into `req`; false when it is malformed: no method, target and version, a
// target not starting with '/', a version other than HTTP/1.x, a header line without a name,
// or a repeated Host, Origin, token or Content-Length header.
bool parse_request_head(std::string_view head, Request& req);

}  // namespace vl::shell
