/*
 * Opens a shared object and looks up its symbols through the dynamic loader, turning a null answer
 * into an EngineUnavailable error with the loader's text, the operation and the name asked for.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace vl::platform {

namespace {

DomainError loader_error(std::string operation, std::string what) {
  // dlerror() clears its text once it has returned it, so the one answer is kept.
  const char* why = ::dlerror();
  return DomainError(ErrorKind::EngineUnavailable, why != nullptr ? std::string(why) : std::string())
      .with_context(std::move(operation), std::move(what));
}

}  // namespace

Result<SharedLibrary> SharedLibrary::load(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(loader_error("load", path));
  return SharedLibrary(handle);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  (void)::dlerror();  // an earlier failure's text must not be taken for this one's
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) return fail(loader_error("symbol", name));
  return address;
}

}  // namespace vl::platform
