// What the processor offers beyond the baseline the program is built for, asked once each.
#pragma once

#if defined(__x86_64__)
namespace vl {

inline bool cpu_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
inline bool cpu_has_sse42() {
  static const bool yes = __builtin_cpu_supports("sse4.2");
  return yes;
}
inline bool cpu_has_pclmul() {
  static const bool yes = __builtin_cpu_supports("pclmul");
  return yes;
}

}  // namespace vl
#endif
