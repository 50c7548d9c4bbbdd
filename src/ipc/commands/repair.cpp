// Inspecting, identifying and repairing one damaged file, alone or from a healthy reference.

#include "ipc/commands/shared_requests.h"
#include "repair/entry.h"
#include "repair/json_forms.h"

namespace vl::ipc {

namespace {

// The model adapter is a named local so that it outlives the services built on it, which are used
// only during the core call. The cancel flag goes to the core, so an inspection can be stopped.
[[nodiscard]] Result<std::string> inspect_file(const app::AppPtr& app, const PathReq& req, const CancelFlag& cancel) {
  repair::ClassifierContentPort model(app->content_model);
  VL_TRY(auto report, repair::inspect_file_core(req.path, cancel, repair::repair_services_with(model)));
  return written([&](json::Writer& w) { repair::write_inspect_report(w, report); });
}

// Builds the same model services as inspect_file but takes no cancel flag: once the body has
// started, a shutdown does not interrupt it through this path.
[[nodiscard]] Result<std::string> identify_file(const app::AppPtr& app, const PathReq& req) {
  repair::ClassifierContentPort model(app->content_model);
  VL_TRY(auto report, repair::identify_file_core(req.path, repair::repair_services_with(model)));
  return written([&](json::Writer& w) { repair::write_identify_report(w, report); });
}

// Both members are required, so there is no default destination: a request without destDir is
// refused by the reader before the body runs.
struct RepairReq {
  std::string path;
  std::string destDir;
};
constexpr auto kRepairReq =
    request<RepairReq>("RepairReq", field<&RepairReq::path>("path"), field<&RepairReq::destDir>("destDir"));

// Works with the app's executor and the cancel flag instead of the model services the two commands
// above use. VL_TRY passes an error on, so an outcome is written only when the core returned one.
[[nodiscard]] Result<std::string> repair_file(const app::AppPtr& app, const RepairReq& req, const CancelFlag& cancel) {
  VL_TRY(auto outcome, repair::repair_file_core(req.path, req.destDir, {app->executor, cancel}));
  return written([&](json::Writer& w) { repair::write_repair_outcome(w, outcome); });
}

// All three members are strings, so the compiler cannot catch a mix-up: path is the damaged file
// and reference the healthy one. The table binds them by name, so their order in the request does
// not matter.
struct RefRepairReq {
  std::string path;
  std::string reference;
  std::string destDir;
};
constexpr auto kRefRepairReq =
    request<RefRepairReq>("RefRepairReq", field<&RefRepairReq::path>("path"),
                          field<&RefRepairReq::reference>("reference"), field<&RefRepairReq::destDir>("destDir"));

[[nodiscard]] Result<std::string> repair_with_reference(const app::AppPtr& app, const RefRepairReq& req,
                                                        const CancelFlag& cancel) {
  // The arguments go by position, damaged file first and reference second. The outcome has the
  // same writer as in repair_file, so the page reads one reply shape for both repairs.
  VL_TRY(auto outcome, repair::reference_repair(req.path, req.reference, req.destDir, {app->executor, cancel}));
  return written([&](json::Writer& w) { repair::write_repair_outcome(w, outcome); });
}

// The starter built by async_command captures the request table by reference, so the tables named
// here must last as long as the process, as namespace-scope constants do.
const CommandRegistration kInspectFile{async_command("inspect_file", kPathRecord, inspect_file)};
const CommandRegistration kIdentifyFile{async_command("identify_file", kPathRecord, identify_file)};
const CommandRegistration kRepairFile{async_command("repair_file", kRepairReq, repair_file)};
const CommandRegistration kRepairWithReference{
    async_command("repair_with_reference", kRefRepairReq, repair_with_reference)};

}  // namespace

}  // namespace vl::ipc
