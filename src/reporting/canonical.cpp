/*
 * Turns JSON values into one fixed byte sequence and computes SHA-256 digests over such text and
 * over files. append_canonical walks a value recursively and appends to one shared output string;
 * canonical_json and, through it, compute_report_digest are built on that walk. The file functions
 * funnel into the sha256_open_file overload that takes a buffer, which holds the one read loop.
 * Strings are copied without a UTF-8 check, so a caller that needs valid text runs make_valid_utf8
 * on the value before taking the digest.
 */
#include "reporting/canonical.h"

#include <algorithm>
#include <cerrno>

#include "domain/json/writer.h"
#include "domain/sha256.h"
#include "domain/text.h"
#include "platform/file_system.h"
#include "platform/read_file.h"

namespace vl::reporting {
namespace {

// Compares as unsigned because char may be signed: "z" (0x7a) must come before "é" (0xC3 0xA9),
// yet 0xC3 as a signed char is negative and would sort first.
bool byte_less(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

void append_canonical_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Without the cast, UTF-8 bytes from 0x80 up could be negative, pass the test below 0x20 and
    // be escaped as control characters.
    const auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_canonical(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    // Kept apart from the signed case, since a value above the int64_t maximum would not survive
    // that conversion.
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(value.get<uint64_t>()); break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(value.get<int64_t>()); break;
    case nlohmann::json::value_t::number_float: json::append_double(out, value.get<double>()); break;
    case nlohmann::json::value_t::string: append_canonical_string(out, value.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::binary: out += "null"; break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_canonical(out, element);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // Sorting here makes the output independent of the order in which the JSON container
      // iterates.
      for (const std::string& key : sort_canonical_keys(value)) {
        if (!first) out += ',';
        first = false;
        append_canonical_string(out, key);
        out += ':';
        append_canonical(out, value.at(key));
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::vector<std::string> sort_canonical_keys(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  // Keys of one object are unique, so a plain sort leaves nothing for stability to decide.
  std::sort(keys.begin(), keys.end(), byte_less);
  return keys;
}

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

// A digest cannot cover itself, so the key is removed from a copy first:
// {"a":1,"report_digest":{}} is hashed as {"a":1}. A key of that name deeper in the value stays
// and counts.
std::string compute_report_digest(const nlohmann::json& report) {
  std::string text;
  if (report.is_object() && report.contains(kReportDigestKey)) {
    nlohmann::json copy = report;
    copy.erase(std::string(kReportDigestKey));
    text = canonical_json(copy);
  } else {
    text = canonical_json(report);
  }
  return sha256_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

nlohmann::json report_digest_record(std::string_view digest) {
  nlohmann::json record = nlohmann::json::object();
  record["algorithm"] = std::string(kDigestAlgorithm);
  record["canonicalization"] = std::string(kCanonicalization);
  record["value"] = std::string(digest);
  return record;
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::expected<std::string, std::error_code> sha256_open_file(int fd) {
  std::vector<uint8_t> buffer(kFileDigestBuffer);
  return sha256_open_file(fd, buffer);
}

std::expected<std::string, std::error_code> sha256_open_file(int fd, std::span<uint8_t> buffer) {
  Sha256 hash;
  for (;;) {
    // A read of zero bytes means end of file, which is why an empty buffer is not allowed: it
    // would end the loop at once. Short reads are fine, as only the bytes received are hashed.
    const auto got = platform::read_retrying(fd, buffer.data(), buffer.size());
    if (!got) return std::unexpected(std::error_code(got.error().os_code, std::generic_category()));
    if (*got == 0) break;
    hash.update(std::span(buffer.data(), *got));
  }
  const auto digest = hash.digest();
  return hex_lower(digest);
}

std::expected<std::string, std::error_code> sha256_file(const std::string& path) {
  auto fd = platform::open_read_only(path);
  if (!fd) return std::unexpected(std::error_code(fd.error().os_code, std::generic_category()));
  return sha256_open_file(fd->get());
}

void make_valid_utf8(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (!is_valid_utf8(text)) text = utf8_lossy(text);
  } else if (value.is_array()) {
    for (auto& element : value) make_valid_utf8(element);
  } else if (value.is_object()) {
    bool keys_valid = true;
    for (auto it = value.begin(); it != value.end(); ++it) keys_valid = keys_valid && is_valid_utf8(it.key());
    // Keys of an object cannot be changed in place, so one invalid key means rebuilding the object
    // with its values moved over.
    if (!keys_valid) {
      nlohmann::json fixed = nlohmann::json::object();
      for (auto it = value.begin(); it != value.end(); ++it) fixed[utf8_lossy(it.key())] = std::move(it.value());
      value = std::move(fixed);
    }
    // Runs after the rebuild so that the moved values are visited too.
    for (auto it = value.begin(); it != value.end(); ++it) make_valid_utf8(it.value());
  }
}

}  // namespace vl::reporting
