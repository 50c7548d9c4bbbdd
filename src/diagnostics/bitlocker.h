// BitLocker: the checks that turn what the user typed into values the unlock and the
// decryption may hand on, the secret's redaction from captured tool output, and the unlock
// itself (the secret tested against the volume by cryptsetup, which reads it on its standard
// input). Refusals are InvalidData errors whose message is a "bitlocker." code the page
// turns into its own text; no message ever holds any part of a secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/error.h"

namespace vl::diagnostics {

inline constexpr size_t kPasswordMaxChars = 256;
inline constexpr uint32_t kRecoveryBlockMax = 720895;  // below 65536 * 11
inline constexpr uint64_t kUnlockTimeLimitSeconds = 90;

// The validated secret of an unlock: the normalized recovery password, or the password
// exactly as typed. Held in memory for one operation only.
struct RecoveryPassword {
  std::string text;
};
struct Password {
  std::string text;
};
using UnlockSecret = std::variant<RecoveryPassword, Password>;

// One upper-case letter from "E", "e:", "E:\", "\\.\E:" and the like, with white space
// around; "bitlocker.bad_drive_letter" otherwise.
[[nodiscard]] Result<char> check_drive_letter(std::string_view text);

// kind "recoveryKey" or "password" (exactly); "bitlocker.unknown_protector",
// "bitlocker.password_format" or the recovery password's codes otherwise.
[[nodiscard]] Result<UnlockSecret> check_unlock_secret(std::string_view kind, std::string_view secret);

// 48 digits in 8 blocks of 6, separators (white space, "-") anywhere; each block divisible by
// 11 and at most 720895. Gives the blocks joined with "-" (55 characters), or
// "bitlocker.recovery_key_format" / "bitlocker.recovery_key_block_invalid:<n>".
[[nodiscard]] Result<std::string> check_recovery_password(std::string_view text);

// The locked volume as Linux names it: a block device (a partition or a whole disk) or a
// disk-image file, given by an absolute path. A Windows drive form names nothing here.
struct BitLockerVolume {
  std::string path;
  std::string base_name;  // a device's name, an image's name without its extension; safe for a file name
  uint64_t size = 0;
  bool block_device = false;
};
// "bitlocker.bad_drive_letter" (InvalidData) for a text that names no such volume.
[[nodiscard]] Result<BitLockerVolume> check_bitlocker_volume(std::string_view text);

// Every trace of the secret in a captured line: the whole secret, and for a recovery password
// also its 48 digits without separators ("[redacted]") and each of its 6-digit blocks wherever
// it stands, inside a longer run of digits too ("******").
std::string redact_secret(std::string line, const UnlockSecret& secret);

// Overwrites a secret's bytes before its memory is given back.
void wipe_secret(std::string& text);
void wipe_secret(UnlockSecret& secret);

// Tests the secret against the volume with cryptsetup (read-only; the secret on its standard
// input) and, where this system has device-mapper, opens the volume read-only as a mapping
// that then lists as an ordinary source. Errors: "bitlocker.wrong_key" (InvalidData),
// "bitlocker.not_bitlocker" (InvalidData), "bitlocker.needs_admin" (TargetAccessDenied),
// "bitlocker.unlock_timeout" (TargetUnstable), "bitlocker.module_unavailable" (NotSupported,
// no cryptsetup), "bitlocker.no_device_mapper" (NotSupported: the secret is right but this
// system cannot map the unlocked volume; decrypt it to an image instead),
// "bitlocker.unlock_failed:<detail>" (Internal).
struct UnlockOutcome {
  std::string mapped_path;  // /dev/mapper/<name>
};
// With reuse_existing, a mapping of the volume's name that already exists (this process's own,
// the caller knows) is answered once the secret has passed the test; otherwise such a mapping
// is closed before the volume is mapped again.
[[nodiscard]]
Result<UnlockOutcome> unlock_bitlocker(const BitLockerVolume& volume, const UnlockSecret& secret,
                                       const CancelFlag& cancel, bool reuse_existing = false);

// Closes a mapping that unlock_bitlocker opened ("cryptsetup close"); fails while it is in use.
[[nodiscard]] Status close_bitlocker_mapping(const std::string& mapped_path);


// The mapping name of an unlocked volume: "vl-bitlk-" and the volume's base name, reduced to
// the characters device-mapper names allow.
std::string bitlocker_mapping_name(const BitLockerVolume& volume);

// Where the tools are: VELLARN_CRYPTSETUP_PATH / VELLARN_DISLOCKER_PATH, else the first
// executable of that name on PATH and the system folders.
std::optional<std::string> find_bitlocker_tool(std::string_view name, std::string_view env_override);

}  // namespace vl::diagnostics
