/*
 * Decides whether a recovery candidate passes a result filter, and supplies the lower-casing and
 * path rules that decision rests on. A filter is first prepared: the query is lowered and given a
 * search function, type and category names become tables indexed by file kind, and the path prefix
 * is normalized. The candidate is then reduced to a set of facts, which are tested against the
 * prepared form. Rules on duplicates and damage come last, because they need id sets from outside
 * the candidate. The prepared form points back at the original filter, so that filter must outlive
 * it.
 */
#include "app/results/candidate_filter.h"

#include <unicode/ucasemap.h>

#include <memory>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

#include "app/results/text_keys.h"
#include "carving/text_rules.h"
#include "domain/kind_lookup.h"

namespace vl::app::results {
namespace {

// Indexed by the numeric value of CandidateSort, in both directions, so the order here must follow
// the enum. Reordering one without the other would silently swap sort keys.
constexpr std::array<std::string_view, kCandidateSortCount> kSortNames = {"name", "size",     "type",
                                                                          "confidence", "modified", "path"};

// Length of the valid UTF-8 sequence at the start of s (0 when it is not one) and its code point.
size_t utf8_sequence(std::string_view s, uint32_t* code_point) {
  // Reads the first byte unconditionally, so s must not be empty. On a return of 0, *code_point is
  // left untouched.
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    *code_point = b0;
    return 1;
  }
  size_t n = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    // The lead byte gives the length, its payload bits and the smallest code point that needs that
    // length. For C3 89, 0xC3 & 0x1F is 3, and shifting in the low six bits of 0x89 gives 0xC9.
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates. E0 80 80 decodes to 0,
  // which is below the three-byte minimum 0x800, so it is not accepted as a character.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code_point = cp;
  return n;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

// One case map per thread, for the root locale, lowering UTF-8 in place of UTF-16 round trips.
UCaseMap* case_map() {
  thread_local std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, void (*)(UCaseMap*)>(ucasemap_open("", 0, &status), ucasemap_close);
  }();
  return map.get();
}

// Appends to out, leaving what it already holds. The text must be valid UTF-8;
// append_unicode_lower guarantees this by splitting out bad bytes first. ASCII text skips the
// library call.
void append_lower_utf8(std::string& out, std::string_view valid) {
  if (is_ascii(valid)) {
    for (char c : valid) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return;
  }
  // Lower-casing grows a UTF-8 text by at most three times.
  const size_t at = out.size();
  // Makes room for the worst case, then shrinks to what was written. The two-byte U+023A lowers to
  // the three-byte U+2C65, so out grows by 6 here and ends 3 bytes longer.
  out.resize(at + valid.size() * 3);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = ucasemap_utf8ToLower(case_map(), out.data() + at, static_cast<int32_t>(valid.size() * 3),
                                         valid.data(), static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status) || n < 0) {
    out.resize(at);
    out += valid;  // cannot happen for valid UTF-8; keep the text rather than lose it
    return;
  }
  out.resize(at + static_cast<size_t>(n));
}

std::string path_with_slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The result is a view into the caller's text, which must stay alive. Only '/' is trimmed, so
// backslashes have to be converted beforehand.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Compared with names that are already lowered, so an entry containing a capital would never
// match.
constexpr std::array<std::string_view, 6> kLowValueNames = {"thumbs.db",    ".ds_store",       "desktop.ini",
                                                            "iconcache.db", "ntuser.dat.log1", "ntuser.dat.log2"};
// The slashes at both ends make a fragment match whole path components: "/cache2/" is found in
// "/a/cache2/b/" but not in "/a/mycache2/b/". Entries must be lower case with '/' separators, like
// the text they are searched in.
constexpr std::array<std::string_view, 15> kLowValueFolders = {
    "/appdata/local/temp/",
    "/windows/temp/",
    "/temporary internet files/",
    "/inetcache/",
    "/appdata/local/microsoft/windows/explorer/",
    "/appdata/local/google/chrome/user data/default/cache/",
    "/appdata/local/microsoft/edge/user data/default/cache/",
    "/code cache/",
    "/gpucache/",
    "/cache2/",
    "/system volume information/",
    "/windows/prefetch/",
    "/windows/softwaredistribution/",
    "/windows/winsxs/",
    "/$extend/",
};

}  // namespace

std::string_view candidate_sort_name(CandidateSort sort) { return kSortNames[static_cast<size_t>(sort)]; }

std::optional<CandidateSort> candidate_sort_from_name(std::string_view text) {
  for (size_t i = 0; i < kSortNames.size(); ++i) {
    if (kSortNames[i] == text) return static_cast<CandidateSort>(i);
  }
  return std::nullopt;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  detail::append_unicode_lower(out, text);
  return out;
}

namespace detail {

void append_unicode_lower(std::string& out, std::string_view text) {
  if (is_ascii(text)) {
    append_lower_utf8(out, text);
    return;
  }
  // Valid runs are lowered as whole texts (the final-sigma rule looks at neighbours); a byte
  // that starts no valid sequence is kept as it is.
  size_t run = 0;
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    const size_t n = utf8_sequence(text.substr(i), &cp);
    if (n > 0) {
      i += n;
      continue;
    }
    // Flushes the valid run before the bad byte, copies that byte unchanged, and starts the next
    // run after it. For "É", FF, "A", the text "É" is lowered, FF is kept and "A" is lowered by
    // the call after the loop.
    append_lower_utf8(out, text.substr(run, i - run));
    out.push_back(text[i]);
    run = ++i;
  }
  append_lower_utf8(out, text.substr(run));
}

}  // namespace detail

bool is_blank_path(const std::optional<std::string>& path) {
  if (!path) return true;
  std::string_view s = *path;
  // Most paths start with a printable ASCII character, which settles it.
  if (!s.empty() && static_cast<uint8_t>(s[0]) > 0x20 && static_cast<uint8_t>(s[0]) < 0x7F) return false;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    const size_t n = utf8_sequence(s.substr(i), &cp);
    // An invalid byte counts as content, so a path holding one is not blank. An empty path never
    // enters the loop and is blank.
    if (n == 0 || !carving::is_unicode_white_space(cp)) return false;
    i += n;
  }
  return true;
}

std::string display_path(const RecoveryCandidate& candidate) {
  if (!is_blank_path(candidate.original_path)) {
    std::string_view p = *candidate.original_path;
    // Leading separators of either kind are dropped and exactly one '/' is put in front, so
    // "\\srv\a" and "srv/a" both begin "/srv/". Case and invalid bytes are preserved.
    std::string out = "/";
    size_t i = 0;
    while (i < p.size() && (p[i] == '/' || p[i] == '\\')) ++i;
    out += path_with_slashes(p.substr(i));
    return out;
  }
  std::string out = "/<carved>/";
  out += extension_of_kind(candidate.detected_type);
  out += '/';
  out += recovered_file_name(candidate);
  return out;
}

// The trailing '/' keeps a prefix on a folder boundary: "/Users/Demo/" does not match
// "/Users/Demo2/a.txt".
std::string normalize_path_prefix(std::string_view prefix) {
  const std::string slashed = path_with_slashes(prefix);
  const std::string_view core = trim_slashes(slashed);
  if (core.empty()) return "/";
  std::string out = "/";
  out += core;
  out += '/';
  return out;
}

bool is_low_value(const RecoveryCandidate& candidate) {
  const std::string name = unicode_lower(recovered_file_name(candidate));
  const std::optional<std::string> path =
      candidate.original_path ? std::optional<std::string>(unicode_lower(*candidate.original_path)) : std::nullopt;
  return detail::is_low_value_lowered(candidate.size_estimate, name, path ? std::optional<std::string_view>(*path) : std::nullopt);
}

namespace detail {

// Expects name and path already lowered; is_low_value does that for a plain candidate. An unknown
// size is not treated as empty, and without a path only the size and name rules apply.
bool is_low_value_lowered(std::optional<uint64_t> size, std::string_view name, std::optional<std::string_view> path) {
  if (size && *size == 0) return true;
  if (name.starts_with("~$") || name.starts_with("._") || name.ends_with(".tmp")) return true;
  if (std::find(kLowValueNames.begin(), kLowValueNames.end(), name) != kLowValueNames.end()) return true;
  if (!path) return false;
  // "/" + the path with '/' separators and no slashes at its ends + "/".
  thread_local std::string folder;
  // The buffer is kept per thread so that its capacity is reused between calls. The path
  // "c:\windows\temp\a.log" becomes "/c:/windows/temp/a.log/", which contains "/windows/temp/".
  folder.assign(path->begin(), path->end());
  std::replace(folder.begin(), folder.end(), '\\', '/');
  const size_t last = folder.find_last_not_of('/');
  if (last == std::string::npos) {
    folder.clear();
  } else {
    folder.resize(last + 1);
    // Trims the end first and the front second. The find cannot fail here, because the branch is
    // reached only when some character is not a slash.
    folder.erase(0, folder.find_first_not_of('/'));
  }
  folder.insert(folder.begin(), '/');
  folder.push_back('/');
  return std::any_of(kLowValueFolders.begin(), kLowValueFolders.end(),
                     [&](std::string_view fragment) { return contains(folder, fragment); });
}

// Absent or empty criteria leave their prepared field unset, which facts_match reads as no
// restriction. The result keeps a pointer to filter, so passing a temporary that dies before the
// result is used leaves that pointer dangling.
PreparedFilter prepare_filter(const CandidateFilter& filter) {
  PreparedFilter p;
  p.filter = &filter;
  if (filter.query && !filter.query->empty()) {
    p.query = unicode_lower(*filter.query);
    p.needs_text = true;
    // A needle of a few bytes is best found by the library's scan; a longer one gets a
    // skip table made once per query.
    auto needle = std::make_shared<const std::string>(*p.query);
    if (needle->size() < 4) {
      p.query_in = std::make_shared<std::function<bool(std::string_view)>>(
          [needle](std::string_view text) { return text.find(*needle) != std::string_view::npos; });
    } else {
      // The searcher keeps iterators into the needle rather than a copy, which is why the lambda
      // below captures both: the shared needle has to live as long as the searcher.
      auto searcher = std::make_shared<const std::boyer_moore_horspool_searcher<std::string::const_iterator>>(
          needle->begin(), needle->end());
      p.query_in = std::make_shared<std::function<bool(std::string_view)>>(
          [needle, searcher](std::string_view text) {
            return std::search(text.begin(), text.end(), *searcher) != text.end();
          });
    }
  }
  if (filter.types && !filter.types->empty()) {
    std::array<bool, kFileKindCount> kinds{};
    for (const auto& name : *filter.types) {
      // Unknown names are skipped, but the table is still set. A list made up only of unknown
      // names therefore matches no candidate, rather than lifting the type restriction.
      if (auto kind = kind_from_name(name)) kinds[static_cast<size_t>(*kind)] = true;
    }
    p.kinds = kinds;
  }
  if (filter.category && !filter.category->empty()) {
    std::array<bool, kFileKindCount> kinds{};
    for (FileKind k : all_file_kinds()) {
      kinds[static_cast<size_t>(k)] = file_category_name(category_of_kind(k)) == *filter.category;
    }
    p.category = kinds;
  }
  // A prefix of only '/' means the root and sets no restriction. One of only backslashes passes
  // this test but normalizes to "/", which every display path starts with.
  if (filter.path_prefix && !trim_slashes(*filter.path_prefix).empty()) {
    p.prefix = normalize_path_prefix(*filter.path_prefix);
  }
  p.hide_duplicates = filter.hide_duplicates.value_or(false);
  p.duplicates_only = filter.duplicates_only.value_or(false);
  p.damaged_only = filter.damaged_only.value_or(false);
  p.hide_low_value = filter.hide_low_value.value_or(false);
  return p;
}

// Gives the same answer as testing display_path, without building a string when there is a path.
// has_path must be true only if original_path is set, since it is dereferenced unchecked. The
// comparison is case-sensitive.
bool display_path_starts_with(const RecoveryCandidate& candidate, bool has_path, std::string_view prefix) {
  if (!has_path) return display_path(candidate).starts_with(prefix);
  // "/" + the path without its leading separators, with '\' read as '/'.
  std::string_view p = *candidate.original_path;
  size_t i = 0;
  while (i < p.size() && (p[i] == '/' || p[i] == '\\')) ++i;
  if (prefix.empty()) return true;
  if (prefix[0] != '/') return false;
  // The prefix's first '/' stands for the one display_path would add, so both sides drop their
  // start. With "\Users\a.txt" and "/Users/", the loop compares "Users\" with "Users/" and
  // matches.
  prefix.remove_prefix(1);
  p.remove_prefix(i);
  if (p.size() < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k) {
    const char c = p[k] == '\\' ? '/' : p[k];
    if (c != prefix[k]) return false;
  }
  return true;
}

// Builds the text a query is searched in and returns the byte length of the lowered name, without
// the space. Name "A.TXT" with path "\Docs\A.TXT" gives "a.txt \docs\a.txt" and 5. Separators stay
// as stored.
size_t append_lowered_text(std::string& out, const RecoveryCandidate& candidate) {
  const size_t start = out.size();
  if (candidate.original_name) {
    append_unicode_lower(out, *candidate.original_name);
  } else if (candidate.suggested_name) {
    append_unicode_lower(out, *candidate.suggested_name);
  } else {
    append_unicode_lower(out, recovered_file_name(candidate));
  }
  const size_t name_len = out.size() - start;
  out.push_back(' ');
  if (candidate.original_path) append_unicode_lower(out, *candidate.original_path);
  return name_len;
}

std::string lowered_text(const RecoveryCandidate& candidate, size_t* name_len) {
  std::string text;
  *name_len = append_lowered_text(text, candidate);
  return text;
}

// All rules must hold, and the first that fails ends the test. When a query is set,
// facts.lowered_text must be filled in. A null candidate fails any path prefix, since the facts do
// not carry the path.
bool facts_match(const PreparedFilter& p, const CandidateFacts& facts, const RecoveryCandidate* candidate) {
  const CandidateFilter& f = *p.filter;
  if (p.query_in && !(*p.query_in)(facts.lowered_text)) return false;
  if (p.kinds && !(*p.kinds)[static_cast<size_t>(facts.kind)]) return false;
  if (p.category && !(*p.category)[static_cast<size_t>(facts.kind)]) return false;
  if (f.no_path.value_or(false) && facts.has_path) return false;
  if (p.hide_low_value && facts.low_value) return false;
  if (f.deleted_only.value_or(false) && !facts.deleted) return false;
  if (f.min_confidence && facts.confidence < *f.min_confidence) return false;
  // An unknown size counts as 0: it fails a minimum of 1 but passes any maximum. An unknown
  // modification time, by contrast, fails either date bound.
  const uint64_t size = facts.size.value_or(0);
  if (f.min_size && size < *f.min_size) return false;
  if (f.max_size && size > *f.max_size) return false;
  if (f.modified_after && (!facts.modified || *facts.modified < *f.modified_after)) return false;
  if (f.modified_before && (!facts.modified || *facts.modified > *f.modified_before)) return false;
  if (p.prefix && (!candidate || !display_path_starts_with(*candidate, facts.has_path, *p.prefix))) return false;
  return true;
}

// With both hide_duplicates and duplicates_only set nothing passes, because each rejects what the
// other keeps.
bool sets_match(const PreparedFilter& p, bool is_extra, bool is_damaged) {
  if (is_extra && p.hide_duplicates) return false;
  if (!is_extra && p.duplicates_only) return false;
  if (p.damaged_only && !is_damaged) return false;
  return true;
}

}  // namespace detail

namespace {

bool fields_match(const detail::PreparedFilter& p, const RecoveryCandidate& c) {
  std::string text;
  detail::CandidateFacts facts;
  if (p.needs_text) {
    size_t name_len = 0;
    text = detail::lowered_text(c, &name_len);
    // The fact is a view of the local text, which is declared at function scope so that it
    // survives until facts_match returns.
    facts.lowered_text = text;
  }
  facts.kind = c.detected_type;
  facts.confidence = c.confidence;
  facts.deleted = c.is_deleted;
  facts.has_path = !is_blank_path(c.original_path);
  // The low-value test lowers the name and path again, so it runs only when the filter asks for
  // it.
  facts.low_value = p.hide_low_value && is_low_value(c);
  facts.size = c.size_estimate;
  facts.modified = c.modified;
  return detail::facts_match(p, facts, &c);
}

// A null set, meaning no analysis has run yet, contains nothing. duplicates_only and damaged_only
// then match no candidate, while hide_duplicates hides none.
bool in_set(const std::shared_ptr<const CandidateIdSet>& set, const std::string& id) {
  return set && !set->empty() && set->contains(id);
}

}  // namespace

bool candidate_matches_fields(const RecoveryCandidate& candidate, const CandidateFilter& filter) {
  return fields_match(detail::prepare_filter(filter), candidate);
}

bool candidate_matches_filter(const RecoveryCandidate& candidate, const CandidateFilter& filter,
                              const FilterSets& sets) {
  const auto p = detail::prepare_filter(filter);
  if (!fields_match(p, candidate)) return false;
  const bool extra = (p.hide_duplicates || p.duplicates_only) && in_set(sets.duplicate_extras, candidate.candidate_id);
  const bool damaged = p.damaged_only && in_set(sets.damaged, candidate.candidate_id);
  return detail::sets_match(p, extra, damaged);
}

}  // namespace vl::app::results
