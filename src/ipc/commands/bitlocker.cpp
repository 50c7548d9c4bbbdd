// BitLocker volumes and the re-trim: unlocking in place, decryption to an image, and the
// guarded trim of a mounted volume. Secrets arrive in the request only and go no further than
// the core call.

#include "app/bitlocker.h"
#include "app/maintenance.h"
#include "ipc/commands/registry.h"

namespace vl::ipc {

namespace {

struct UnlockReq {
  std::string drive;
  std::string kind;
  std::string secret;
};
constexpr auto kUnlockRequest = request<UnlockReq>("UnlockRequest", field<&UnlockReq::drive>("drive"),
                                                   field<&UnlockReq::kind>("kind"), field<&UnlockReq::secret>("secret"));

[[nodiscard]] Result<std::string> bitlocker_unlock(const app::AppPtr& app, const UnlockReq& req,
                                                   const CancelFlag& cancel) {
  // The unlocked volume's device, which the page then scans in place of the locked one.
  VL_TRY(auto mapped, app::bitlocker_unlock_core(*app, app::UnlockRequest{req.drive, req.kind, req.secret}, cancel));
  return written([&](json::Writer& w) { w.string(mapped); });
}

struct DecryptReq {
  std::string drive;
  std::string recoveryKey;
  std::string destDir;
};
constexpr auto kDecryptRequest =
    request<DecryptReq>("DecryptRequest", field<&DecryptReq::drive>("drive"),
                        field<&DecryptReq::recoveryKey>("recoveryKey"), field<&DecryptReq::destDir>("destDir"));

[[nodiscard]] Reply start_bitlocker_decrypt(const app::AppPtr& app, const DecryptReq& req) {
  auto id = app::start_bitlocker_decrypt_core(app, app::DecryptRequest{req.drive, req.recoveryKey, req.destDir});
  if (!id) return rejected(id.error());
  return text_reply(*id);
}

struct RetrimReq {
  std::string drive;
  std::string confirm;
};
constexpr auto kRetrimRequest =
    request<RetrimReq>("RetrimReq", field<&RetrimReq::drive>("drive"), field<&RetrimReq::confirm>("confirm"));

[[nodiscard]] Result<std::string> ssd_retrim(const app::AppPtr& app, const RetrimReq& req) {
  VL_TRY(auto done, app::run_ssd_retrim(*app, req.drive, req.confirm));
  return written([&](json::Writer& w) { app::write_retrim_result(w, done); });
}

const CommandRegistration kUnlock{async_command("bitlocker_unlock", kUnlockRequest, bitlocker_unlock)};
const CommandRegistration kDecrypt{sync_command("start_bitlocker_decrypt", kDecryptRequest, start_bitlocker_decrypt)};
const CommandRegistration kRetrim{async_command("ssd_retrim", kRetrimRequest, ssd_retrim)};

}  // namespace

}  // namespace vl::ipc
