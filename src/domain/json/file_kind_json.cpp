/*
 * Maps JSON names to FileKind values through two tables built on first use: one sorted for a
 * binary search by name, one in table order for the list in refusals and for the index that
 * read_enum fills in.
 */
#include "domain/json/file_kind_json.h"

#include <algorithm>
#include <array>
#include <utility>

#include "domain/json/record.h"

namespace vl::json {

namespace {

const std::array<std::string_view, kFileKindCount>& names_in_table_order() {
  static const auto names = [] {
    std::array<std::string_view, kFileKindCount> a{};
    for (size_t k = 0; k < kFileKindCount; ++k) a[k] = file_kind_name(all_file_kinds()[k]);
    return a;
  }();
  return names;
}

// (name, kind) sorted by name for the lookup.
const std::array<std::pair<std::string_view, FileKind>, kFileKindCount>& sorted_names() {
  static const auto sorted = [] {
    std::array<std::pair<std::string_view, FileKind>, kFileKindCount> a{};
    for (size_t k = 0; k < kFileKindCount; ++k)
      a[k] = {file_kind_name(all_file_kinds()[k]), all_file_kinds()[k]};
    std::sort(a.begin(), a.end());
    return a;
  }();
  return sorted;
}

constexpr std::string_view kVariantIdentifier = "variant identifier";

}  // namespace

std::optional<FileKind> file_kind_from_json_name(std::string_view name) {
  const auto& s = sorted_names();
  auto it = std::lower_bound(s.begin(), s.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  // lower_bound gives the first entry not less than name, so a name that is absent lands on its
  // successor or on the end, and both must be ruled out.
  if (it == s.end() || it->first != name) return std::nullopt;
  return it->second;
}

std::string unknown_file_kind_error(std::string_view name) {
  return Reader::unknown_variant_message(name, names_in_table_order());
}

bool deserialize_file_kind(Reader& r, FileKind& out) {
  if (r.peek() != Token::String) return r.invalid_type(kVariantIdentifier);
  std::string name;
  if (!r.read_string(name)) return false;
  const auto kind = file_kind_from_json_name(name);
  // For an unknown name out stays unchanged.
  if (!kind) return r.fail_here(unknown_file_kind_error(name));
  out = *kind;
  return true;
}

bool read_file_kind_field(Reader& r, FileKind& out) {
  uint8_t code = 0;
  const EnumShape shape{names_in_table_order(), kVariantIdentifier, false};
  if (r.peek() == Token::String) return deserialize_file_kind(r, out);
  if (!read_enum(r, shape, code)) return false;
  // code is an index into names_in_table_order, so it must be looked up in all_file_kinds and
  // never in the sorted table.
  out = all_file_kinds()[code];
  return true;
}

}  // namespace vl::json
