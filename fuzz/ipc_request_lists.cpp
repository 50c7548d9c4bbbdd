// Argument objects for the commands whose requests hold lists of records (the job history's
// earlier entries): the reader either refuses with a text or accepts, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/commands/registry.h"
#include "ipc/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vl::ipc::RequestType type = [] {
    for (const vl::ipc::CommandDecl& decl : vl::ipc::declared_commands())
      if (decl.name == "export_job_history") return vl::ipc::RequestType{decl.request, decl.fields};
    std::abort();
  }();
  auto args = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (args.is_discarded()) return 0;
  auto read = vl::ipc::read_request("export_job_history", &args, type);
  if (read && read->size() != type.fields.size()) std::abort();
  if (!read && read.error().empty()) std::abort();
  return 0;
}
