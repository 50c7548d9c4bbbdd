/*
 * Checks what the user typed for a BitLocker volume and unlocks that volume by running cryptsetup.
 * The check functions turn raw text into a drive letter, a normalized secret or a described
 * volume, and the unlock takes the last two. It first tests the secret without mapping anything,
 * then reuses or opens a read-only mapping whose name is derived from the volume. Tool output is
 * redacted before it is searched for known failures or quoted in an error. Copies of the secret
 * made along the way are wiped by the same helper that callers use for their own.
 */
#include "diagnostics/bitlocker.h"

#include <string.h>

#include <filesystem>

#include <fmt/format.h>

#include "domain/white_space.h"
#include "platform/block_device.h"
#include "platform/executable_search.h"
#include "platform/file_system.h"
#include "platform/inventory.h"
#include "platform/process.h"
#include "safety/naming.h"

namespace vl::diagnostics {

namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr size_t kRecoveryDigits = 48;
constexpr size_t kRecoveryBlockDigits = 6;

DomainError invalid(std::string code) { return DomainError(ErrorKind::InvalidData, std::move(code)); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty pattern matches at every position, so without this return the loop would not end. An
  // empty password reaches this case.
  if (what.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

// Strips from the outside in: "\\.\e:\" loses its prefix, then the trailing backslash, then the
// colon, and the remaining "e" is returned as 'E'.
Result<char> check_drive_letter(std::string_view text) {
  std::string_view s = trim_unicode_white_space(text);
  if (s.size() >= kDevicePrefix.size() && s.substr(0, kDevicePrefix.size()) == kDevicePrefix)
    s.remove_prefix(kDevicePrefix.size());
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  // The size test leaves a lone ":" in place, which the letter check then refuses.
  if (s.size() > 1 && s.back() == ':') s.remove_suffix(1);
  if (s.size() != 1 || !is_ascii_letter(s[0])) return std::unexpected(invalid("bitlocker.bad_drive_letter"));
  return s[0] >= 'a' ? static_cast<char>(s[0] - 'a' + 'A') : s[0];
}

// Collects everything but separators, then checks the digits block by block, so the grouping the
// user typed does not matter. Other characters are kept on purpose, so that they fail the digit
// test rather than vanish.
Result<std::string> check_recovery_password(std::string_view text) {
  std::string digits;
  for (size_t i = 0; i < text.size();) {
    // next_code_point moves i past the character, so at and i enclose its bytes, which may be
    // several.
    const size_t at = i;
    const uint32_t cp = next_code_point(text, i);
    if (cp == '-' || is_unicode_white_space(cp)) continue;
    digits.append(text.substr(at, i - at));
  }
  // The length test comes first and also guarantees that the block loop below can index all 48
  // digits.
  const bool all_digits =
      digits.size() == kRecoveryDigits && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits) {
    wipe_secret(digits);
    return std::unexpected(invalid("bitlocker.recovery_key_format"));
  }
  std::string normalized;
  // Room for 48 digits and 7 dashes up front, so that growing the string does not move it and
  // leave part of the key in freed memory.
  normalized.reserve(kRecoveryDigits + 7);
  for (size_t block = 0; block < 8; ++block) {
    uint32_t value = 0;
    for (size_t k = 0; k < kRecoveryBlockDigits; ++k)
      value = value * 10 + static_cast<uint32_t>(digits[block * kRecoveryBlockDigits + k] - '0');
    // Both tests are needed: 720885 is 65535 * 11 and passes, 720896 is divisible by 11 but too
    // large, and 720884 is in range but not divisible.
    if (value > kRecoveryBlockMax || value % 11 != 0) {
      wipe_secret(digits);
      wipe_secret(normalized);
      // The block number in the code counts from 1.
      return std::unexpected(invalid(fmt::format("bitlocker.recovery_key_block_invalid:{}", block + 1)));
    }
    if (block > 0) normalized.push_back('-');
    normalized.append(digits, block * kRecoveryBlockDigits, kRecoveryBlockDigits);
  }
  wipe_secret(digits);
  return normalized;
}

Result<UnlockSecret> check_unlock_secret(std::string_view kind, std::string_view secret) {
  if (kind == "recoveryKey") {
    VL_TRY(std::string normalized, check_recovery_password(secret));
    return UnlockSecret(RecoveryPassword{std::move(normalized)});
  }
  if (kind != "password") return std::unexpected(invalid("bitlocker.unknown_protector"));
  // Counted in code points of the text as the page sent it (valid UTF-8 from the JSON reader).
  size_t chars = 0;
  // Counts characters, not bytes: "é" takes two bytes in UTF-8 but adds one to the count.
  for (size_t i = 0; i < secret.size(); ++chars) (void)next_code_point(secret, i);
  if (chars < 1 || chars > kPasswordMaxChars || secret.find('\0') != std::string_view::npos)
    return std::unexpected(invalid("bitlocker.password_format"));
  // The password is not trimmed, because white space in it is significant.
  return UnlockSecret(Password{std::string(secret)});
}

// Accepts an absolute path to a block device or a regular file and fills in the size by the
// matching route: the device is asked for its length, a file's size comes from its path
// information.
Result<BitLockerVolume> check_bitlocker_volume(std::string_view text) {
  const std::string path(trim_unicode_white_space(text));
  if (path.empty() || path.front() != '/') return std::unexpected(invalid("bitlocker.bad_drive_letter"));
  const auto info = platform::path_info(path);
  if (!info || !(info->is_block_device() || info->is_regular()))
    return std::unexpected(invalid("bitlocker.bad_drive_letter"));
  BitLockerVolume volume;
  volume.path = path;
  volume.block_device = info->is_block_device();
  // A device by its name ("sdb1"), an image by its name without the extension.
  const std::filesystem::path p(path);
  volume.base_name = safety::sanitize_file_name((volume.block_device ? p.filename() : p.stem()).string());
  if (volume.block_device) {
    const auto bytes = platform::block_device_length(path);
    if (!bytes) {
      // A device that cannot be opened keeps its original error, so the caller can tell that apart
      // from a text that names no usable volume.
      if (bytes.error().operation() == "open") return std::unexpected(bytes.error());
      return std::unexpected(invalid("bitlocker.bad_drive_letter"));
    }
    volume.size = *bytes;
  } else {
    volume.size = info->size;
  }
  return volume;
}

// Works from the longest form to the shortest. Masking the blocks first would break up the full
// password, and the two whole-key searches would find nothing.
std::string redact_secret(std::string line, const UnlockSecret& secret) {
  if (const auto* rp = std::get_if<RecoveryPassword>(&secret)) {
    replace_all(line, rp->text, "[redacted]");
    std::string digits;
    for (char c : rp->text)
      if (c != '-') digits.push_back(c);
    replace_all(line, digits, "[redacted]");
    // A block is masked wherever it stands, also inside a longer run of digits: a run that
    // merely holds it still shows the block to whoever reads the line.
    for (size_t block = 0; block + kRecoveryBlockDigits <= digits.size(); block += kRecoveryBlockDigits)
      replace_all(line, std::string_view(digits).substr(block, kRecoveryBlockDigits), "******");
    wipe_secret(digits);
  } else {
    replace_all(line, std::get<Password>(secret).text, "[redacted]");
  }
  return line;
}

void wipe_secret(std::string& text) {
  // A plain memset before clear() could be optimized away as a dead store; explicit_bzero is not.
  // It must come before clear(), which sets the size to zero.
  explicit_bzero(text.data(), text.size());
  text.clear();
}

void wipe_secret(UnlockSecret& secret) {
  std::visit([](auto& s) { wipe_secret(s.text); }, secret);
}

std::optional<std::string> find_bitlocker_tool(std::string_view name, std::string_view env_override) {
  return platform::find_executable(std::string(env_override), {std::string(name)},
                                   {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
}

// Works byte by byte, so "my disk" gives "vl-bitlk-my_disk" and a two-byte character gives two
// underscores. The same volume gets the same name each time, which is how the unlock finds an
// earlier mapping.
std::string bitlocker_mapping_name(const BitLockerVolume& volume) {
  std::string name = "vl-bitlk-";
  for (char c : volume.base_name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.';
    name.push_back(allowed ? c : '_');
  }
  return name;
}

Status close_bitlocker_mapping(const std::string& mapped_path) {
  const auto tool = find_bitlocker_tool("cryptsetup", "VELLARN_CRYPTSETUP_PATH");
  if (!tool) return fail(ErrorKind::NotSupported, "bitlocker.module_unavailable");
  // Nothing sets this flag, so closing is bounded by the time limit alone.
  const CancelFlag never;
  auto run = platform::run_tool_process(*tool, {"close", mapped_path}, std::nullopt, kUnlockTimeLimitSeconds, never);
  if (!run) return fail(ErrorKind::EngineUnavailable, "cryptsetup: " + run.error().message);
  // A run that ended without an exit code counts as a failure too.
  if (!run->exit_code || *run->exit_code != 0)
    return fail(ErrorKind::Internal, "bitlocker.close_failed: " + std::string(trim_unicode_white_space(run->stderr_text)));
  return {};
}

// Goes through the test, the device-mapper check, reuse and mapping in that order. Each outcome is
// stored in result instead of being returned at once, so that the wipe at the end is reached.
Result<UnlockOutcome> unlock_bitlocker(const BitLockerVolume& volume, const UnlockSecret& secret,
                                       const CancelFlag& cancel, bool reuse_existing) {
  const auto tool = find_bitlocker_tool("cryptsetup", "VELLARN_CRYPTSETUP_PATH");
  if (!tool) return std::unexpected(DomainError(ErrorKind::NotSupported, "bitlocker.module_unavailable"));
  platform::ToolExtras extras;
  // This is a second copy of the secret, apart from the caller's, and both cryptsetup runs read
  // it; it can be wiped only after the last of them.
  extras.secret = platform::ToolSecret{std::visit([](const auto& s) { return s.text; }, secret),
                                       platform::SecretChannel::StandardInput};
  auto run_cryptsetup = [&](std::vector<std::string> args) {
    return platform::run_tool_process(*tool, args, std::nullopt, kUnlockTimeLimitSeconds, cancel, {}, extras);
  };
  // Only the test step can say that the secret is wrong: once it has passed, a failure to
  // map the volume is the system's, whatever the exit code.
  auto map_failure = [&](const Result<platform::ToolRun>& run, bool testing) -> DomainError {
    // A failed start, a timeout and a cancellation are sorted out first, before the exit code and
    // the output are looked at.
    if (!run) return DomainError(ErrorKind::EngineUnavailable, "cryptsetup: " + run.error().message);
    if (run->timed_out) return DomainError(ErrorKind::TargetUnstable, "bitlocker.unlock_timeout");
    if (run->cancelled) return DomainError(ErrorKind::CancelledByUser, "operation cancelled");
    // Everything below uses the redacted text, including the line quoted in the last error.
    const std::string said = redact_secret(run->stderr_text + run->stdout_text, secret);
    // cryptsetup's exit codes: 2 no key matched the secret, 4 the device could not be used.
    if (testing && *run->exit_code == 2) return DomainError(ErrorKind::InvalidData, "bitlocker.wrong_key");
    if (said.find("device-mapper") != std::string::npos || said.find("device mapper") != std::string::npos)
      return DomainError(ErrorKind::NotSupported, "bitlocker.no_device_mapper");
    if (said.find("not a valid BITLK device") != std::string::npos)
      return DomainError(ErrorKind::InvalidData, "bitlocker.not_bitlocker");
    // The first letter is left out so that "Permission denied" and "permission denied" both match.
    if (said.find("ermission denied") != std::string::npos || said.find("superuser") != std::string::npos)
      return DomainError(ErrorKind::TargetAccessDenied, "bitlocker.needs_admin");
    // A recovery password that passed our checks but that the volume's protectors refuse is
    // answered as a parameter error (exit code 1); every other parameter was ours.
    if (testing && *run->exit_code == 1 && std::holds_alternative<RecoveryPassword>(secret))
      return DomainError(ErrorKind::InvalidData, "bitlocker.wrong_key");
    // Without a line break, find gives npos and substr keeps the whole text.
    std::string first_line = said.substr(0, said.find('\n'));
    return DomainError(ErrorKind::Internal, "bitlocker.unlock_failed:" + std::string(trim_unicode_white_space(first_line)));
  };

  auto tested = run_cryptsetup({"open", "--type", "bitlk", "--test-passphrase", "--readonly", "--key-file=-", volume.path});
  Result<UnlockOutcome> result;
  const std::string name = bitlocker_mapping_name(volume);
  const std::string mapped = "/dev/mapper/" + name;
  // An absent exit code also compares unequal to 0, so a run that was stopped early cannot pass as
  // a successful test.
  if (!tested || tested->exit_code != 0) {
    result = std::unexpected(map_failure(tested, true));
  } else if (!platform::device_mapper_available()) {
    // Reached only after the test has passed, so this error also tells the caller that the secret
    // is right.
    result = std::unexpected(DomainError(ErrorKind::NotSupported, "bitlocker.no_device_mapper"));
  } else if (reuse_existing && platform::path_info(mapped)) {
    result = UnlockOutcome{mapped};
  } else {
    // A mapping of that name left by an earlier run is closed first (it fails while in use).
    if (platform::path_info(mapped)) (void)close_bitlocker_mapping(mapped);
    auto opened = run_cryptsetup({"open", "--type", "bitlk", "--readonly", "--key-file=-", volume.path, name});
    if (!opened || opened->exit_code != 0)
      result = std::unexpected(map_failure(opened, false));
    else
      result = UnlockOutcome{mapped};
  }
  wipe_secret(extras.secret->text);
  return result;
}

}  // namespace vl::diagnostics
