/*
 * Keeps, per thread, what whole decodes of large members found, so that the same compressed bytes
 * need not be decoded twice. Opening a MemberFactsScope makes its memo the active one and closing
 * it brings back the one before, so nested scopes must close in reverse order. The find and
 * remember functions work on the active memo and do nothing without one. A separate check judges
 * whether decoded text is valid UTF-8 or marked as UTF-16.
 */
#include "formats/zip/member_facts.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "domain/seeded_hash.h"
#include "formats/walk_window.h"

namespace vl::formats::zip {

struct MemberFactsScope::Memo {
  struct Entry {
    size_t offset = 0;  // of the compressed bytes in the source
    size_t length = 0;
    MemberFacts facts;
  };
  std::span<const uint8_t> source;
  std::unordered_map<uint64_t, std::vector<Entry>, SeededHash> entries;
  size_t count = 0;

  // Mixes the length and up to 32 bytes from each end, so the cost does not grow with the member.
  // Different members can share a key, which is why find compares the bytes.
  static uint64_t key_of(std::span<const uint8_t> input) {
    uint64_t k = input.size() * 0x9e3779b97f4a7c15ULL;
    const size_t edge = std::min<size_t>(input.size(), 32);
    for (size_t i = 0; i < edge; ++i) {
      k = (k ^ input[i]) * 0x100000001b3ULL;
      k = (k ^ input[input.size() - 1 - i]) * 0x100000001b3ULL;
    }
    return k;
  }

  // Both sides are read only to be compared: each stretch of them is handed back once
  // compared, so that neither is held whole.
  static bool same_letting_go(const uint8_t* a, const uint8_t* b, size_t n) {
    constexpr size_t kStretch = 4'194'304;
    for (size_t at = 0; at < n; at += kStretch) {
      const size_t length = std::min(kStretch, n - at);
      const bool same = std::memcmp(a + at, b + at, length) == 0;
      let_go_read(std::span(a + at, length));
      let_go_read(std::span(b + at, length));
      if (!same) return false;
    }
    return true;
  }

  Entry* find(std::span<const uint8_t> input) {
    const auto it = entries.find(key_of(input));
    if (it == entries.end()) return nullptr;
    for (Entry& e : it->second) {
      if (e.length != input.size()) continue;
      const uint8_t* held = source.data() + e.offset;
      // The same address and length mean the same bytes, so nothing has to be read.
      if (held == input.data()) return &e;
      if (same_letting_go(held, input.data(), input.size())) return &e;
    }
    return nullptr;
  }

  bool inside(std::span<const uint8_t> input) const {
    const auto at = reinterpret_cast<uintptr_t>(input.data());
    const auto begin = reinterpret_cast<uintptr_t>(source.data());
    // Working with offsets avoids overflow: for a source of 100 bytes at 1000, an input of 20
    // bytes at 1090 has only 10 left and is outside.
    return at >= begin && at - begin <= source.size() && source.size() - (at - begin) >= input.size();
  }
};

namespace {
thread_local MemberFactsScope::Memo* active_facts = nullptr;
}  // namespace

MemberFactsScope::MemberFactsScope(std::span<const uint8_t> source)
    : memo_(std::make_unique<Memo>()), previous_(active_facts) {
  memo_->source = source;
  active_facts = memo_.get();
}

// The body runs before memo_ is destroyed, so active_facts is not left pointing to a freed memo.
MemberFactsScope::~MemberFactsScope() { active_facts = previous_; }

bool member_facts_kept() { return active_facts != nullptr; }

const MemberFacts* find_member_facts(std::span<const uint8_t> compressed) {
  if (!active_facts || compressed.size() < kMemberFactsMinBytes) return nullptr;
  const auto* e = active_facts->find(compressed);
  return e ? &e->facts : nullptr;
}

MemberFacts* remember_member_facts(std::span<const uint8_t> compressed, MemberFacts facts) {
  if (!active_facts || compressed.size() < kMemberFactsMinBytes) return nullptr;
  // Known bytes are answered before their place is checked, so a copy outside the source still
  // gets its facts. A new entry must lie inside, since it is stored as an offset.
  if (auto* known = active_facts->find(compressed)) return &known->facts;
  if (active_facts->count >= kMemberFactsMaxEntries || !active_facts->inside(compressed)) return nullptr;
  const auto offset = static_cast<size_t>(compressed.data() - active_facts->source.data());
  auto& bucket = active_facts->entries[MemberFactsScope::Memo::key_of(compressed)];
  bucket.push_back(MemberFactsScope::Memo::Entry{offset, compressed.size(), std::move(facts)});
  ++active_facts->count;
  // The pointer holds until the scope closes or another entry joins this bucket, which may move
  // its elements.
  return &bucket.back().facts;
}

void remember_relationship_refs(std::span<const uint8_t> compressed, const std::set<std::string>& refs) {
  if (!active_facts || compressed.size() < kMemberFactsMinBytes) return;
  if (auto* known = active_facts->find(compressed); known && !known->facts.relationship_refs) {
    known->facts.relationship_refs = refs;
  }
}

namespace {

// Whether bytes are UTF-8 throughout (no overlong forms, surrogates or code points past
// U+10FFFF); runs of ASCII are stepped over eight bytes at a time.
bool valid_utf8(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size()) {
    while (b.size() - i >= 8) {
      uint64_t word = 0;
      std::memcpy(&word, b.data() + i, 8);
      // The mask picks the top bit of each byte, so a word is skipped only when all eight are
      // ASCII.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= b.size()) break;
    const uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
    else return false;
    if (b.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // E2 82 AC gives 0x20AC from three bytes and passes; C0 80 gives 0 from two and is refused as
    // overlong.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

bool member_text_ok(std::span<const uint8_t> text) {
  // A part that declares itself UTF-16 by its byte-order mark is not held to UTF-8.
  const bool utf16 = text.size() >= 2 && ((text[0] == 0xFF && text[1] == 0xFE) || (text[0] == 0xFE && text[1] == 0xFF));
  return utf16 || valid_utf8(text);
}

}  // namespace vl::formats::zip
