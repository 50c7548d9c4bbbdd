// vl_fuzz runs one of the fuzz targets linked into it: the one its own file name names
// (fuzz_<target>, a link to vl_fuzz), so that libFuzzer, its child processes and ctest
// all call a target as if it were a program of its own.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "registry.h"

namespace {

vl::fuzz::TargetFn g_target = nullptr;

std::string_view target_name(const char* argv0) {
  std::string_view name(argv0 == nullptr ? "" : argv0);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.starts_with("fuzz_")) name.remove_prefix(5);
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string_view name = target_name(*argc > 0 ? (*argv)[0] : nullptr);
  for (const auto& t : vl::fuzz::targets()) {
    if (t.name == name) {
      g_target = t.run;
      return 0;
    }
  }
  std::fprintf(stderr, "vl_fuzz: no fuzz target named \"%.*s\"; run it through one of the links fuzz_<target>:\n",
               static_cast<int>(name.size()), name.data());
  for (const auto& t : vl::fuzz::targets())
    std::fprintf(stderr, "  fuzz_%.*s\n", static_cast<int>(t.name.size()), t.name.data());
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return g_target(data, size); }
