// The search the XML readers share: the next of a few bytes, in bulk.
#pragma once

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vl::formats::xml {

// The offset of the first byte at or after `from` that is one of `cs`, or the text's length:
// sixteen bytes at a time where the processor allows, the last few one at a time. Inlined,
// so that the short runs between markup cost no call.
template <class... C>
[[gnu::always_inline]] inline size_t find_any(std::string_view s, size_t from, C... cs) {
  const char* const data = s.data();
  const size_t n = s.size();
  size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    __m128i hits = _mm_setzero_si128();
    ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8(cs)))), ...);
    if (const int mask = _mm_movemask_epi8(hits)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    const char c = data[i];
    if (((c == cs) || ...)) return i;
  }
  return n;
}

}  // namespace vl::formats::xml
