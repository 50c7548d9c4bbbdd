#include "platform/shared_library.h"

#include <dlfcn.h>

namespace vl::platform {

namespace {

std::string loader_text() {
  const char* why = ::dlerror();
  return why != nullptr ? std::string(why) : std::string();
}

}  // namespace

std::expected<SharedLibrary, std::string> SharedLibrary::load(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(loader_text());
  return SharedLibrary(handle);
}

std::expected<void*, std::string> SharedLibrary::symbol(const char* name) const {
  (void)::dlerror();  // an earlier failure's text must not be taken for this one's
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) return std::unexpected(loader_text());
  return address;
}

}  // namespace vl::platform
