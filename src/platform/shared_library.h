// Shared libraries loaded at run time (the desktop window's module, the classifier's
// runtime). A library once loaded stays for the life of the process: toolkits, runtimes and
// their threads cannot be unloaded.
#pragma once

#include <expected>
#include <string>

namespace vl::platform {

class SharedLibrary {
 public:
  // Loads the library at path with its symbols bound at once and kept out of the process's
  // global names; the loader's text when it cannot.
  [[nodiscard]] static std::expected<SharedLibrary, std::string> load(const std::string& path);

  // The address of the symbol; the loader's text when it is missing (empty when the loader
  // gave none, as for a symbol whose address is null).
  [[nodiscard]] std::expected<void*, std::string> symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace vl::platform
