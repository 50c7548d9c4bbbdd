// The text rules of the reports over arbitrary input: the CSV guard, HTML escaping, path
// masking, the hash-list path rules, the cleaning of the page's history texts and the
// canonical form of any JSON value. Each checks the promise its callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "domain/text.h"
#include "reporting/canonical.h"
#include "reporting/csv.h"
#include "reporting/evidence.h"
#include "reporting/history.h"
#include "reporting/html.h"
#include "reporting/recovery_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace vl::reporting;

  const std::string field = csv_field(text);
  if (!field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos) std::abort();

  const std::string escaped = html_escape(text);
  if (escaped.find_first_of("<>\"'") != std::string::npos) std::abort();

  const std::string masked = mask_path(text);
  if (masked != "****" && masked.front() != '/') std::abort();

  if (auto line = hash_list_line(std::string(64, 'a'), text)) {
    if (line->find('\n') != line->size() - 1 || !is_safe_hash_list_path(text)) std::abort();
  }

  const std::string clean = sanitize_history_text(text);
  if (!vl::is_valid_utf8(clean)) std::abort();
  for (char c : clean) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  }

  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    make_valid_utf8(value);
    const std::string canonical = canonical_json(value);
    const nlohmann::json again = nlohmann::json::parse(canonical, nullptr, false);
    if (again.is_discarded() || canonical_json(again) != canonical) std::abort();
    (void)compute_report_digest(value);
    (void)json_for_html(value);
  }
  return 0;
}
