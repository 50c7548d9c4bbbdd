// The desktop window's module: found where the program looks for it, it exports its entry point
// and links none of the core, and refuses a launch record of another layout without touching
// the display.
#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/desktop_module.h"

namespace {

TEST(DesktopModule, LoadsAndRefusesAForeignLaunchRecord) {
  const std::string path = vl::shell::desktop_module_path();
  ASSERT_EQ(path, std::filesystem::path(VL_BINARY_DIR "/bin/" VL_DESKTOP_MODULE_RELPATH).lexically_normal().string());
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  void* symbol = dlsym(module, vl::shell::kDesktopEntry);
  ASSERT_NE(symbol, nullptr) << dlerror();
  const auto entry = reinterpret_cast<vl::shell::DesktopEntryFn>(symbol);

  const vl::shell::DesktopCore core;
  const std::vector<std::string> args{"vellarn"};
  const vl::shell::DesktopHooks hooks;
  const vl::shell::DesktopLaunch cases[] = {
      {vl::shell::kDesktopModuleAbi + 1, &core, &args, &hooks},
      {vl::shell::kDesktopModuleAbi, nullptr, &args, &hooks},
      {vl::shell::kDesktopModuleAbi, &core, nullptr, &hooks},
      {vl::shell::kDesktopModuleAbi, &core, &args, nullptr},
  };
  for (const auto& launch : cases) EXPECT_EQ(entry(&launch), vl::shell::kDesktopAbiMismatch);
  EXPECT_EQ(entry(nullptr), vl::shell::kDesktopAbiMismatch);
  // The module is left loaded, as the program leaves it.
}

}  // namespace
