// BitLocker volumes: unlocking one in place, and decrypting a damaged one into an image file
// that is then scanned like any disk image. The volume is named by its device or image path;
// it is only ever read. Secrets stay in memory for the call and reach the tools only on their
// standard input or terminal.
#pragma once

#include <string>

#include "app/app.h"
#include "domain/error.h"

namespace vl::app {

struct UnlockRequest {
  std::string drive;  // the locked volume's device or image path
  std::string kind;   // "recoveryKey" or "password"
  std::string secret;
};

struct DecryptRequest {
  std::string drive;  // the locked volume's device or image path
  std::string recoveryKey;
  std::string destDir;
};

inline constexpr int kDecryptNameAttempts = 9999;
// A decryption has no time limit of its own; this bound only keeps the wait finite.
inline constexpr uint64_t kDecryptTimeLimitSeconds = 30ull * 24 * 3600;
inline constexpr size_t kDecryptErrorLines = 3;

// Checks the volume and the secret first (nothing is started for a malformed request), then
// tests the secret against the volume and maps it where the system can. Gives the mapped
// device's path, or the error of bitlocker.h's unlock_bitlocker.
[[nodiscard]] Result<std::string> bitlocker_unlock_core(App& app, UnlockRequest request, const CancelFlag& cancel);

// Closes every mapping bitlocker_unlock_core opened; the shell calls it once its jobs have
// ended.
void close_unlocked_volumes(const App& app);

// Ends a job's hold on an unlocked volume (App::hold_unlocked_mapping) and closes the mapping
// when no other job reads it.
void release_unlocked_volume(App& app, const std::string& mapped_path);

// "BitLocker-<name>-decrypted.img" in folder, or "BitLocker-<name>-decrypted (n).img" for the
// first n from 2 on whose name is free; the last candidate tried when all are taken.
std::string decrypted_image_path(const std::string& folder, const std::string& volume_name);

// Validates the request (volume, recovery password, destination), chooses the output file,
// starts dislocker-file (on the job's thread, over a read-only view of the volume, the
// recovery password typed on a terminal of its own), and only then registers the decrypt job,
// whose worker waits for the tool; returns the job id. A view or a tool that cannot be had is
// this call's error, with no job and no file left. The job is done only when the tool
// succeeded and the image has the volume's size; a cancelled or failed job leaves no image.
[[nodiscard]] Result<std::string> start_bitlocker_decrypt_core(const AppPtr& app, DecryptRequest request);

}  // namespace vl::app
