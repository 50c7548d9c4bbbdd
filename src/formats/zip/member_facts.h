// What the one full decode of a large member found, kept while a MemberFactsScope lives: a
// repair decodes each XML part once to mend it, and the checks of the copy it wrote (whose
// members carry the same compressed bytes) take the verdicts from here instead of inflating
// and parsing the part again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace vl::formats::zip {

// Members whose compressed data is shorter than this are decoded again rather than looked up.
inline constexpr size_t kMemberFactsMinBytes = 65'536;
// The most members one scope remembers.
inline constexpr size_t kMemberFactsMaxEntries = 65'536;

struct MemberFacts {
  uint64_t size = 0;      // the bytes the whole stream decodes to
  uint64_t consumed = 0;  // compressed bytes the stream took
  uint32_t crc32 = 0;     // of those bytes
  bool text_ok = false;   // valid UTF-8, or text marked as UTF-16
  std::optional<std::string> xml_error;  // the well-formedness verdict; nothing when sound
  // The relationship ids the part's markup names, once someone collected them.
  std::optional<std::set<std::string>> relationship_refs;
  // Whether `t="s"` or `t='s'` stands in the text (a cell naming a shared string), once known.
  std::optional<bool> names_shared_strings;
};

// While one lives, on its thread, facts about DEFLATE data inside `source` may be remembered,
// and are found again for the same bytes anywhere (that span, or a copy of it). The caller
// keeps `source` alive and unchanged while the scope lives.
class MemberFactsScope {
 public:
  explicit MemberFactsScope(std::span<const uint8_t> source);
  ~MemberFactsScope();
  MemberFactsScope(const MemberFactsScope&) = delete;
  MemberFactsScope& operator=(const MemberFactsScope&) = delete;

  struct Memo;

 private:
  std::unique_ptr<Memo> memo_;
  Memo* previous_ = nullptr;
};

// Whether a scope is open on this thread (facts remembered now are kept).
bool member_facts_kept();
// The facts kept for these compressed bytes, or nothing (no scope, too short, never seen).
const MemberFacts* find_member_facts(std::span<const uint8_t> compressed);
// Keeps the facts of a stream that decoded whole; the compressed bytes must lie inside the
// scope's source. Answers the facts held (the earlier ones when already known), or nothing.
MemberFacts* remember_member_facts(std::span<const uint8_t> compressed, MemberFacts facts);
// Adds the relationship ids to facts already kept for these bytes.
void remember_relationship_refs(std::span<const uint8_t> compressed, const std::set<std::string>& refs);

// The text verdict the checks give a decoded XML member: valid UTF-8 (or marked UTF-16).
bool member_text_ok(std::span<const uint8_t> text);

}  // namespace vl::formats::zip
