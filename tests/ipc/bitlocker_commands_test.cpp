// bitlocker_unlock, start_bitlocker_decrypt and ssd_retrim through the dispatcher: requests are
// read before the core, refusals reach the page as their codes, and no reply echoes a secret.
#include <gtest/gtest.h>

#include "ipc/ipc_fixture.h"

namespace vl::ipc {
namespace {

TEST(BitLockerCommandTest, RequestsAndRefusals) {
  Fixture f;
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"bitlocker_unlock", R"({"req":["/dev/sdz1","password"]})", false,
       R"("invalid args `req` for command `bitlocker_unlock`: invalid length 2, expected struct UnlockRequest with 3 elements")"},
      {"ssd_retrim", R"({"req":{"drive":"/mnt"}})", false,
       R"("invalid args `req` for command `ssd_retrim`: missing field `confirm`")"},
      // Malformed secrets are refused before any tool starts, and never echoed.
      {"bitlocker_unlock", R"({"req":{"drive":"/etc/passwd","kind":"recoveryKey","secret":"123456-654321"}})", false,
       R"({"code":"INVALID_DATA","detail":"bitlocker.recovery_key_format"})"},
      {"bitlocker_unlock", R"({"req":{"drive":"E:","kind":"password","secret":"hunter2"}})", false,
       R"({"code":"INVALID_DATA","detail":"bitlocker.bad_drive_letter"})"},
      {"start_bitlocker_decrypt", R"({"req":{"drive":"E:","recoveryKey":"1","destDir":"/tmp"}})", false,
       R"({"code":"INVALID_DATA","detail":"bitlocker.bad_drive_letter"})"},
      // With advanced maintenance off the re-trim is refused before the drive is looked at.
      {"ssd_retrim", R"({"req":{"drive":"not a drive","confirm":"x"}})", false,
       R"({"code":"NOT_SUPPORTED","detail":"advanced maintenance is disabled in settings"})"},
  };
  for (const auto& c : cases) {
    Answer answer = f.call_and_wait(c.name, nlohmann::json::parse(c.args));
    EXPECT_EQ(answer.ok, c.ok) << c.args;
    EXPECT_EQ(answer.json, c.answer) << c.args;
  }
}

}  // namespace
}  // namespace vl::ipc
