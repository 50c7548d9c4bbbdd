/*
 * Reads the vendor tool and firmware advisory catalogues from JSON, checks them strictly, and
 * supplies the text normalizers and pattern parser that matching relies on. parse_file does the
 * shared work for both: read_strict walks the outer object, read_rows and the read_row overloads
 * fill the rows, and then check_tool or check_advisory examines each one. The first error rejects
 * the whole catalogue with a message, so a successful result holds only rows that passed. The load
 * functions parse the built-in documents once and keep the outcome, good or bad. Revisions must be
 * stored in normalized form, because matching compares them directly.
 */
#include "diagnostics/firmware_catalogue.h"

#include <algorithm>
#include <array>
#include <set>

#include "domain/json/reader.h"
#include "domain/text.h"

namespace vl::diagnostics {

std::string_view advisory_severity_name(AdvisorySeverity severity) {
  switch (severity) {
    case AdvisorySeverity::Medium: return "medium";
    case AdvisorySeverity::High: return "high";
    case AdvisorySeverity::Critical: break;
  }
  return "critical";
}

namespace {

// Compares ranges by hand because std::isalnum depends on the locale and is undefined for negative
// char values, which UTF-8 bytes can be.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Unicode White_Space, as UTF-8: the byte length of the white-space character at s, or 0.
size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<uint8_t>(s[0]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  // U+0085 and U+00A0, the two white-space characters that take two bytes in UTF-8.
  if (s.size() >= 2 && b == 0xC2 && (static_cast<uint8_t>(s[1]) == 0x85 || static_cast<uint8_t>(s[1]) == 0xA0)) return 2;
  if (s.size() >= 3) {
    // Joins the payload bits of a three-byte sequence: E3 80 80 gives 0x3000, the ideographic
    // space. The lead byte is tested afterwards, so other bytes may be combined here but are not
    // accepted.
    const uint32_t cp = ((b & 0x0Fu) << 12) | ((static_cast<uint8_t>(s[1]) & 0x3Fu) << 6) | (static_cast<uint8_t>(s[2]) & 0x3Fu);
    if ((b & 0xF0) == 0xE0 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000))
      return 3;
  }
  return 0;
}

std::string_view trim_white(std::string_view s) {
  while (size_t n = white_space_at(s)) s.remove_prefix(n);
  // UTF-8 cannot be classified from its last byte alone, so suffixes of one, two and three bytes
  // are tried. The length must equal n exactly: for " X" the two-byte suffix starts with a space
  // of length 1, which is not 2, so the X stays. The loop repeats until nothing is cut.
  for (;;) {
    bool cut = false;
    for (size_t n : {size_t{1}, size_t{2}, size_t{3}})
      if (s.size() >= n && white_space_at(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    if (!cut) return s;
  }
}

// Looks at every byte position, not just the ends, and treats DEL and the two-byte C1 controls
// like the ASCII controls.
bool has_white_or_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<uint8_t>(s[i + 1]) >= 0x80 && static_cast<uint8_t>(s[i + 1]) <= 0x9F)
      return true;  // C1 controls
    if (white_space_at(s.substr(i)) != 0) return true;
  }
  return false;
}

}  // namespace

// Drops everything but ASCII letters and digits, so "ab-12 c" becomes "AB12C" and spacing or
// punctuation cannot prevent a match. Patterns pass through the same function, which keeps both
// sides comparable. The length limit applies to the kept characters, not to the input.
std::string normalize_model(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!ascii_alnum(c)) continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    if (out.size() == kMaxNormalizedModel) break;
  }
  return out;
}

// Gentler than normalize_model: it trims the ends and upper-cases ASCII but keeps punctuation and
// inner spaces, since these can distinguish revisions. " ab.1 " becomes "AB.1".
std::string normalize_revision(std::string_view text) {
  const std::string_view t = trim_white(text);
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const auto b = static_cast<uint8_t>(t[i]);
    // UTF-8 continuation bytes are not counted as characters. The limit is tested only when a new
    // character begins, so the cut falls between characters and does not split one.
    if ((b & 0xC0) != 0x80) {
      if (chars == kMaxNormalizedRevision) break;
      ++chars;
    }
    out.push_back(t[i] >= 'a' && t[i] <= 'z' ? static_cast<char>(t[i] - 32) : t[i]);
  }
  return out;
}

// A leading '^' anchors the pattern and '*' separates its parts: "^ab*12-3" gives an anchored
// pattern with "AB" and "123". An input without letters or digits yields no parts, which
// patterns_ok refuses and the matcher treats as no match.
ModelPattern parse_model_pattern(std::string_view text) {
  ModelPattern p;
  std::string_view t = trim_white(text);
  if (!t.empty() && t.front() == '^') {
    p.anchored = true;
    t.remove_prefix(1);
  }
  size_t start = 0;
  // start may equal the size, which happens after a trailing '*'. That last round sees an empty
  // piece, drops it and ends the loop.
  while (start <= t.size()) {
    const size_t star = t.find('*', start);
    const std::string_view piece = t.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start);
    std::string part = normalize_model(piece);
    if (!part.empty()) p.parts.push_back(std::move(part));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  return p;
}

// The prefix takes 8 characters, so the minimum of 12 leaves at least four for the rest. White
// space, controls, quotes, angle brackets, backslashes and backticks are refused wherever they
// occur.
bool is_plain_https_url(std::string_view text) {
  if (text.size() < 12 || text.size() > 511 || !text.starts_with("https://")) return false;
  if (has_white_or_control(text)) return false;
  return text.find_first_of("\"'<>\\`") == std::string_view::npos;
}

namespace {

using json::Reader;
using json::Token;

template <typename T>
struct Member {
  // Each entry ties a JSON key to a plain function pointer that stores its value. The lambdas in
  // the tables must therefore capture nothing.
  std::string_view name;
  bool required;
  bool (*read)(Reader&, T&);
};

// One object read strictly: every member declared, none twice, the required ones present.
template <typename T, size_t N>
bool read_strict(Reader& r, T& out, std::string_view type, const std::array<Member<T>, N>& members) {
  if (r.peek() != Token::Object) return r.invalid_type(type);
  if (!r.begin_object()) return false;
  // One bit per declared member, so a table may have at most 64 entries; the largest here has 14.
  // The bits serve both the duplicate test and the final search for missing members.
  uint64_t seen = 0;
  std::string_view key;
  bool done = false;
  while (r.next_member(key, done) && !done) {
    size_t k = N;
    for (size_t j = 0; j < N; ++j)
      if (members[j].name == key) k = j;
    // k still holds N when no name matched, because real indexes end at N - 1. The message lists
    // all accepted names.
    if (k == N) {
      std::string msg = "unknown field `" + std::string(key) + "`, expected one of ";
      for (size_t j = 0; j < N; ++j) msg += (j ? ", `" : "`") + std::string(members[j].name) + "`";
      return r.fail_at(r.key_offset(), msg);
    }
    if ((seen >> k) & 1u) return r.fail_at(r.key_offset(), "duplicate field `" + std::string(members[k].name) + "`");
    seen |= uint64_t{1} << k;
    if (!members[k].read(r, out)) return false;
  }
  // The loop also ends when reading the next member fails. Without this test, such a failure would
  // go on to the missing-field check and could be reported as the wrong error.
  if (!r.ok()) return false;
  for (size_t k = 0; k < N; ++k)
    if (members[k].required && !((seen >> k) & 1u))
      return r.fail_at(r.close_offset(), "missing field `" + std::string(members[k].name) + "`");
  return true;
}

// A null leaves the optional unset and counts as success, so null and an absent key give the same
// result.
bool read_opt_text(Reader& r, std::optional<std::string>& out) {
  bool is_null = false;
  if (!r.take_null(is_null)) return false;
  if (is_null) return true;
  std::string s;
  if (!r.read_text(s)) return false;
  out = std::move(s);
  return true;
}

bool read_severity(Reader& r, AdvisorySeverity& out) {
  if (r.peek() != Token::String) return r.invalid_type("enum AdvisorySeverity");
  std::string s;
  if (!r.read_string(s)) return false;
  // The position in this list is cast to the enum, so the names must keep the order of the enum's
  // values.
  static constexpr std::array<std::string_view, 3> kNames = {"medium", "high", "critical"};
  for (size_t i = 0; i < kNames.size(); ++i)
    if (s == kNames[i]) {
      out = static_cast<AdvisorySeverity>(i);
      return true;
    }
  return r.unknown_variant(s, kNames);
}

bool read_row(Reader& reader, VendorTool& tool) {
  // Members marked false may be left out and keep the value the row was created with. The
  // three-argument lambdas' order in the table does not matter to the input: keys are accepted in
  // any order.
  static constexpr std::array<Member<VendorTool>, 10> kMembers = {{
      {"id", true, [](Reader& r, VendorTool& t) { return r.read_text(t.id); }},
      {"vendor", true, [](Reader& r, VendorTool& t) { return r.read_text(t.vendor); }},
      {"name", true, [](Reader& r, VendorTool& t) { return r.read_text(t.name); }},
      {"official_url", true, [](Reader& r, VendorTool& t) { return r.read_text(t.official_url); }},
      {"updates_firmware", true, [](Reader& r, VendorTool& t) { return r.read_bool(t.updates_firmware); }},
      {"model_patterns", true, [](Reader& r, VendorTool& t) { return r.read_text_list(t.model_patterns); }},
      {"registry_display_names", true, [](Reader& r, VendorTool& t) { return r.read_text_list(t.registry_display_names); }},
      {"exe_names", false, [](Reader& r, VendorTool& t) { return r.read_text_list(t.exe_names); }},
      {"install_hints", false, [](Reader& r, VendorTool& t) { return r.read_text_list(t.install_hints); }},
      {"checked_at", true, [](Reader& r, VendorTool& t) { return r.read_text(t.checked_at); }},
  }};
  return read_strict(reader, tool, "struct VendorTool", kMembers);
}

bool read_row(Reader& reader, Advisory& advisory) {
  static constexpr std::array<Member<Advisory>, 14> kMembers = {{
      {"id", true, [](Reader& r, Advisory& a) { return r.read_text(a.id); }},
      {"vendor", true, [](Reader& r, Advisory& a) { return r.read_text(a.vendor); }},
      {"model_patterns", true, [](Reader& r, Advisory& a) { return r.read_text_list(a.model_patterns); }},
      {"exclude_patterns", false, [](Reader& r, Advisory& a) { return r.read_text_list(a.exclude_patterns); }},
      {"affected_revisions", true, [](Reader& r, Advisory& a) { return r.read_text_list(a.affected_revisions); }},
      {"unaffected_revisions", false, [](Reader& r, Advisory& a) { return r.read_text_list(a.unaffected_revisions); }},
      {"fixed_revision", false, [](Reader& r, Advisory& a) { return read_opt_text(r, a.fixed_revision); }},
      {"severity", true, [](Reader& r, Advisory& a) { return read_severity(r, a.severity); }},
      {"summary_en", true, [](Reader& r, Advisory& a) { return r.read_text(a.summary_en); }},
      {"summary_ko", true, [](Reader& r, Advisory& a) { return r.read_text(a.summary_ko); }},
      {"sources", true, [](Reader& r, Advisory& a) { return r.read_text_list(a.sources); }},
      {"source_kind", true, [](Reader& r, Advisory& a) { return r.read_text(a.source_kind); }},
      {"vendor_tool", false, [](Reader& r, Advisory& a) { return read_opt_text(r, a.vendor_tool); }},
      {"checked_at", true, [](Reader& r, Advisory& a) { return r.read_text(a.checked_at); }},
  }};
  return read_strict(reader, advisory, "struct Advisory", kMembers);
}

// The row type selects the read_row overload. A failing row stops the loop at once, and the final
// ok() tells a finished array from a failed step to the next element.
template <typename T>
bool read_rows(Reader& r, std::vector<T>& out) {
  if (r.peek() != Token::Array) return r.invalid_type("a sequence");
  if (!r.begin_array()) return false;
  bool done = false;
  while (r.next_element(done) && !done) {
    T row;
    if (!read_row(r, row)) return false;
    out.push_back(std::move(row));
  }
  return r.ok();
}

template <typename Row>
struct File {
  uint32_t schema_version = 0;
  std::string notes;
  std::vector<Row> rows;
};

// The flag chooses the one separator allowed beside digits and lower-case letters: '-' for
// advisories, '_' for tools. "ab-1" is thus a good advisory id but a bad tool id.
bool id_ok(std::string_view id, bool hyphen) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (hyphen ? c == '-' : c == '_');
    if (!ok) return false;
  }
  return true;
}

// Refuses patterns that could not match anything because no letter or digit is left in them. An
// empty list passes, so callers that need at least one pattern test for that themselves;
// exclude_patterns may be empty.
bool patterns_ok(const std::vector<std::string>& patterns) {
  return std::all_of(patterns.begin(), patterns.end(),
                     [](const std::string& p) { return !parse_model_pattern(p).parts.empty(); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::optional<std::string> check_tool(const VendorTool& t) {
  if (!is_plain_https_url(t.official_url)) return "official_url must be a plain https URL";
  if (t.model_patterns.empty() || !patterns_ok(t.model_patterns)) return "invalid model pattern";
  if (t.registry_display_names.empty() ||
      std::any_of(t.registry_display_names.begin(), t.registry_display_names.end(),
                  [](const std::string& n) { return normalize_model(n).empty(); }))
    return "invalid registry display name";
  // The suffix is compared in lower case, so "A.EXE" is accepted. A slash or backslash is refused
  // because the entry must be a file name and not a path.
  for (const auto& e : t.exe_names)
    if (e.empty() || !lower(e).ends_with(".exe") || e.find_first_of("/\\") != std::string::npos)
      return "exe_names must be bare .exe names";
  for (const auto& h : t.install_hints) {
    // A leading separator or any colon would make the hint absolute or bind it to a drive.
    bool bad = h.empty() || h.front() == '/' || h.front() == '\\' || h.find(':') != std::string::npos;
    size_t start = 0;
    while (!bad && start <= h.size()) {
      const size_t sep = h.find_first_of("/\\", start);
      // Compares whole path components, so "a/../b" is refused while "a..b" is accepted. Because
      // start may equal the size, the part after the last separator is examined too, which catches
      // "a/..".
      if (h.substr(start, sep == std::string::npos ? std::string::npos : sep - start) == "..") bad = true;
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
    if (bad) return "install_hints must be relative without '..'";
  }
  return std::nullopt;
}

// Requires text that normalizing leaves unchanged. A lower-case, untrimmed or overlong entry could
// not equal the normalized revision in apply_advisory and would silently miss.
bool revision_ok(const std::string& r) { return !r.empty() && normalize_revision(r) == r; }

bool date_ok(std::string_view d) {
  // Checks the shape only: dashes at positions 4 and 7, digits in the other eight places. The size
  // test comes first so that the indexing stays in range.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i = 0; i < 10; ++i)
    if (i != 4 && i != 7 && (d[i] < '0' || d[i] > '9')) return false;
  return true;
}

std::optional<std::string> check_advisory(const Advisory& a) {
  if (a.model_patterns.empty() || !patterns_ok(a.model_patterns)) return "empty/invalid model pattern";
  if (!patterns_ok(a.exclude_patterns)) return "invalid exclude pattern";
  for (const auto* list : {&a.affected_revisions, &a.unaffected_revisions})
    for (const auto& r : *list)
      if (!revision_ok(r)) return "revision must be non-empty, trimmed, upper-case";
  if (a.fixed_revision && !revision_ok(*a.fixed_revision)) return "revision must be non-empty, trimmed, upper-case";
  // apply_advisory looks at the affected list first, so an overlap would hide the contradiction
  // and report the revision as affected. Refusing the catalogue brings the mistake to light.
  for (const auto& r : a.affected_revisions)
    if (std::find(a.unaffected_revisions.begin(), a.unaffected_revisions.end(), r) != a.unaffected_revisions.end() ||
        a.fixed_revision == r)
      return "revision listed as both affected and good";
  if (a.sources.empty() || std::any_of(a.sources.begin(), a.sources.end(), [](const std::string& s) {
        return s.size() < 8 || !s.starts_with("https://");
      }))
    return "sources must be non-empty https URLs";
  // Trimmed before the test, so a summary made only of white space counts as missing.
  if (trim_white(a.summary_en).empty() || trim_white(a.summary_ko).empty()) return "missing summary";
  if (!date_ok(a.checked_at)) return "checked_at must be YYYY-MM-DD";
  return std::nullopt;
}

template <typename Row>
[[nodiscard]]
std::expected<std::vector<Row>, std::string> parse_file(std::string_view document, std::string_view type,
                                                        std::string_view rows_name, bool hyphen_ids, std::optional<std::string> (*check)(const Row&)) {
  Reader reader(document);
  File<Row> file;
  // Cannot be a static constexpr table like those of the rows, because the name of the third
  // member arrives as a parameter.
  const std::array<Member<File<Row>>, 3> members = {{
      {"schema_version", true, [](Reader& r, File<Row>& f) { return r.read_u32(f.schema_version); }},
      {"notes", true, [](Reader& r, File<Row>& f) { return r.read_text(f.notes); }},
      {rows_name, true, [](Reader& r, File<Row>& f) { return read_rows(r, f.rows); }},
  }};
  if (!read_strict(reader, file, type, members) || !reader.finish()) return std::unexpected(reader.error());
  if (file.schema_version != 1) return std::unexpected("unsupported schema_version " + std::to_string(file.schema_version));
  std::set<std::string> ids;
  for (const auto& row : file.rows) {
    const std::string prefix = row.id + ": ";
    if (!id_ok(row.id, hyphen_ids)) return std::unexpected(prefix + "bad id");
    // Ids must be unique because advisories refer to tools by id, and match_advisories uses the id
    // to settle ties. The prefix puts the row's id before each message.
    if (!ids.insert(row.id).second) return std::unexpected(prefix + "duplicate id");
    if (auto msg = check(row)) return std::unexpected(prefix + *msg);
  }
  // The explicit move is needed: a member of a local object is not moved on return by itself, and
  // the rows would be copied.
  return std::move(file.rows);
}

}  // namespace

ToolsResult parse_tools_file(std::string_view document) {
  // The template argument cannot be deduced from the call's text alone with certainty of intent,
  // so it is named here; the false flag asks for ids with underscores.
  return parse_file<VendorTool>(document, "struct ToolsFile", "tools", false, check_tool);
}

AdvisoriesResult parse_advisory_file(std::string_view document) {
  return parse_file<Advisory>(document, "struct AdvisoryFile", "advisories", true, check_advisory);
}

const ToolsResult& load_tools_catalogue() {
  // A function-local static is initialized once, even with several threads calling. An error is
  // kept as well, so a later call returns the same failure without parsing again, and the
  // reference stays valid while the program runs.
  static const ToolsResult kept = parse_tools_file(kVendorToolsJson);
  return kept;
}

const AdvisoriesResult& load_advisory_catalogue() {
  static const AdvisoriesResult kept = parse_advisory_file(kFirmwareAdvisoriesJson);
  return kept;
}

// Uses the same keys that read_row accepts for a tool. Empty lists are written as empty arrays, so
// exe_names and install_hints appear even when the catalogue left them out.
void write_vendor_tool(json::Writer& w, const VendorTool& t) {
  auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    w.key(key);
    w.begin_array();
    for (const auto& s : v) w.string(s);
    w.end_array();
  };
  w.begin_object();
  w.member("id", t.id);
  w.member("vendor", t.vendor);
  w.member("name", t.name);
  w.member("official_url", t.official_url);
  w.member("updates_firmware", t.updates_firmware);
  list("model_patterns", t.model_patterns);
  list("registry_display_names", t.registry_display_names);
  list("exe_names", t.exe_names);
  list("install_hints", t.install_hints);
  w.member("checked_at", t.checked_at);
  w.end_object();
}

}  // namespace vl::diagnostics
