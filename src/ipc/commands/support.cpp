// Help for the user outside a recovery: the support bundle to send to the maker, and the
// rescue folder for a machine that no longer starts its own system.

#include "ipc/commands/registry.h"
#include "platform/this_process.h"
#include "reporting/rescue.h"
#include "reporting/support_bundle.h"

namespace vl::ipc {

namespace {

struct SupportBundleRequest {
  std::string destPath;
};
constexpr auto kSupportBundleRequest =
    request<SupportBundleRequest>("SupportBundleRequest", field<&SupportBundleRequest::destPath>("destPath"));

[[nodiscard]] Result<std::string> export_support_bundle(const app::AppPtr& app, const SupportBundleRequest& req) {
  const bool elevated = platform::process_is_elevated();
  VL_TRY(auto bundle, reporting::build_support_bundle(*app, req.destPath, elevated));
  return written([&](json::Writer& w) { reporting::write_support_bundle_result(w, bundle); });
}

struct RescueUsbRequest {
  std::string destDir;
};
constexpr auto kRescueUsbRequest =
    request<RescueUsbRequest>("RescueUsbRequest", field<&RescueUsbRequest::destDir>("destDir"));

[[nodiscard]] Result<std::string> make_rescue_usb(const app::AppPtr& app, const RescueUsbRequest& req,
                                                  const CancelFlag& cancel) {
  VL_TRY(auto made, reporting::create_rescue_usb(*app, req.destDir, reporting::default_rescue_candidates(), cancel));
  return written([&](json::Writer& w) { reporting::write_rescue_usb_result(w, made); });
}

const CommandRegistration kSupportBundle{
    async_command("export_support_bundle", kSupportBundleRequest, export_support_bundle)};
const CommandRegistration kRescueUsb{async_command("make_rescue_usb", kRescueUsbRequest, make_rescue_usb)};

}  // namespace

}  // namespace vl::ipc
