// Shared libraries loaded at run time (the desktop window's module, the classifier's
// runtime). A library once loaded stays for the life of the process: toolkits, runtimes and
// their threads cannot be unloaded.
#pragma once

#include <string>

#include "domain/error.h"

namespace vl::platform {

class SharedLibrary {
 public:
  // Loads the library at path with its symbols bound at once and kept out of the process's
  // global names. When it cannot: EngineUnavailable with the loader's text as the message and
  // ("load", path) as the context.
  [[nodiscard]] static Result<SharedLibrary> load(const std::string& path);

  // The address of the symbol. When it is missing: EngineUnavailable with the loader's text
  // (empty when the loader gave none, as for a symbol whose address is null) and
  // ("symbol", name) as the context.
  [[nodiscard]] Result<void*> symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace vl::platform
