/*
 * Checks how BitLocker input is normalised and refused, how secrets are masked in text, and how an
 * unlock answers for a real encrypted image. The input and masking tests are plain string work and
 * touch no device. The unlock tests run on a fixture that unpacks an image into its own temporary
 * directory and points the platform's system view there. They first turn a path into a volume and
 * then try secrets on it. Failures are compared by message code, so those codes are part of the
 * contract.
 */
#include "diagnostics/bitlocker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/inventory.h"
#include "support/bitlocker_fixtures.h"
#include "support/environment.h"

namespace vl::diagnostics {
namespace {

// Eight blocks of six digits, each a multiple of 11, written in the grouped form that the check
// returns. The fourth block starts with a zero, so a version that went through integers without
// padding would no longer match.
const char* kGoodRecovery = "235818-357951-253979-013365-241120-245575-342914-591910";

TEST(BitLockerInput, DriveLetters) {
  for (const char* text : {"E", "e", "E:", "e:\\", "E:\\\\\\", "\\\\.\\e:", "  E:  ", "\t\\\\.\\E:\\ "}) {
    auto letter = check_drive_letter(text);
    ASSERT_TRUE(letter) << text;
    EXPECT_EQ(*letter, 'E') << text;
  }
  // The last entry is an accented capital E, two bytes in UTF-8, so a check that looked for a
  // letter byte by byte has to refuse it as well. A slash is not accepted in place of a backslash.
  for (const char* text : {"", ":", "\\\\.\\", "E::", "E\\:", "E:/", "EF", "1:", "\xC3\x89:"}) {
    auto letter = check_drive_letter(text);
    ASSERT_FALSE(letter) << text;
    EXPECT_EQ(letter.error().message, "bitlocker.bad_drive_letter") << text;
    EXPECT_EQ(letter.error().kind, ErrorKind::InvalidData);
  }
}

TEST(BitLockerInput, RecoveryPasswords) {
  const std::string normalized = kGoodRecovery;
  // The separators may be absent, doubled or mixed, and may include a no-break space (C2 A0). That
  // literal is cut in two because a hex escape takes in all hex digits that follow, and the digits
  // of the last block would become part of it.
  for (std::string typed : {normalized, std::string("235818357951253979013365241120245575342914591910"),
                            std::string(" 235818 357951\t253979\n013365-241120--245575 342914\xC2\xA0" "591910 ")}) {
    auto r = check_recovery_password(typed);
    ASSERT_TRUE(r) << typed;
    EXPECT_EQ(*r, normalized);
  }
  struct Case {
    std::string text;
    std::string code;
  };
  const std::string zeros6 = "000000";
  // The number after the colon is the block's position counted from 1. The entry starting with EF
  // BC 92 has a full-width digit two, which is a digit to a reader but not an ASCII one, so the
  // format is refused before the blocks are judged.
  const Case cases[] = {
      {normalized.substr(0, normalized.size() - 1), "bitlocker.recovery_key_format"},  // 47 digits
      {normalized + "0", "bitlocker.recovery_key_format"},                             // 49 digits
      {"23581a-357951-253979-013365-241120-245575-342914-591910", "bitlocker.recovery_key_format"},
      {"\xEF\xBC\x92" "35818-357951-253979-013365-241120-245575-342914-591910", "bitlocker.recovery_key_format"},
      // 720895 is not divisible by 11; 720896 is too large; blocks 3 and 5 bad: block 3 named.
      {"720895-000000-000000-000000-000000-000000-000000-000000", "bitlocker.recovery_key_block_invalid:1"},
      {"000000-000000-000000-000000-000000-000000-000000-720896", "bitlocker.recovery_key_block_invalid:8"},
      {"000000-000000-000001-000000-000002-000000-000000-000000", "bitlocker.recovery_key_block_invalid:3"},
  };
  for (const auto& c : cases) {
    auto r = check_recovery_password(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.code) << c.text;
  }
  // 0 and 65535 * 11 are the ends of the accepted range.
  EXPECT_TRUE(check_recovery_password("000000-720885-000000-000000-000000-000000-000000-000000"));
}

TEST(BitLockerInput, UnlockSecrets) {
  auto rp = check_unlock_secret("recoveryKey", "235818357951253979013365241120245575342914591910");
  ASSERT_TRUE(rp);
  EXPECT_EQ(std::get<RecoveryPassword>(*rp).text, kGoodRecovery);
  // A password is taken as typed, outer spaces included, unlike a recovery password, which is
  // brought to its grouped form.
  auto pw = check_unlock_secret("password", "  spaces kept ");
  ASSERT_TRUE(pw);
  EXPECT_EQ(std::get<Password>(*pw).text, "  spaces kept ");

  std::string e_acute;
  // Each round adds one character of two bytes. The result has 256 characters in 512 bytes, which
  // shows that the length limit counts characters.
  for (int i = 0; i < 256; ++i) e_acute += "\xC3\xA9";
  EXPECT_TRUE(check_unlock_secret("password", std::string(256, 'a')));
  EXPECT_TRUE(check_unlock_secret("password", e_acute));  // 256 characters, 512 bytes
  struct Case {
    std::string kind, secret, code;
  };
  // The explicit length 3 keeps the zero byte inside the string; without it the text would end
  // after "a" and be accepted. The kind is matched with its case, and an unknown kind is reported
  // even when the secret is empty too.
  const Case cases[] = {
      {"password", std::string(257, 'a'), "bitlocker.password_format"},
      {"password", "", "bitlocker.password_format"},
      {"password", std::string("a\0b", 3), "bitlocker.password_format"},
      {"Password", "x", "bitlocker.unknown_protector"},
      {"pw", "", "bitlocker.unknown_protector"},
      {"recoveryKey", "12", "bitlocker.recovery_key_format"},
  };
  for (const auto& c : cases) {
    auto r = check_unlock_secret(c.kind, c.secret);
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error().message, c.code) << c.kind;
  }
}

TEST(BitLockerInput, RedactionMasksEveryTraceOfTheSecret) {
  const UnlockSecret rp = RecoveryPassword{kGoodRecovery};
  struct Case {
    std::string line, expected;
  };
  // A complete key becomes one marker, with or without hyphens, while a single block becomes six
  // asterisks. In the run 92358187 the block 235818 sits between 9 and 7, which stay. Four digits
  // of a block are too few to be masked.
  const Case cases[] = {
      {std::string("key ") + kGoodRecovery + " rejected", "key [redacted] rejected"},
      {"key 235818357951253979013365241120245575342914591910.", "key [redacted]."},
      {"block 235818 alone", "block ****** alone"},
      // Inside a longer run of digits a block is still masked.
      {"run 92358187", "run 9******7"},
      {"partial 2358", "partial 2358"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secret(c.line, rp), c.expected) << c.line;
  EXPECT_EQ(redact_secret("pw is hunter2!", Password{"hunter2"}), "pw is [redacted]!");
}

class BitLockerUnlock : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in the buffer it is given, so the pattern has to be a
    // writable string and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "vl-bitlk-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    // A system view of our own, without device-mapper: an unlock here never maps a volume on
    // this machine, whatever its kernel offers.
    std::filesystem::create_directories(std::filesystem::path(dir_) / "system/dev");
    view_.emplace(platform::kSystemViewVariable, dir_ + "/system");
    image_ = vl::test::extract_bitlocker_image(dir_, "bitlk-aes-xts-128");
    // A fatal failure here keeps the test body from running, so the bodies can rely on the image
    // and the tool being present. TearDown still runs.
    ASSERT_FALSE(image_.path.empty()) << "the BitLocker fixture archive is missing: " << vl::test::bitlocker_archive();
    ASSERT_TRUE(find_bitlocker_tool("cryptsetup", "VELLARN_CRYPTSETUP_PATH")) << "cryptsetup is not installed";
  }
  void TearDown() override {
    // The guard goes before the directory that its value names is deleted.
    view_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::optional<vl::test::EnvGuard> view_;
  vl::test::BitLockerImage image_;
};

TEST_F(BitLockerUnlock, TestsTheSecretAgainstTheVolume) {
  auto volume = check_bitlocker_volume(image_.path);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->base_name, "bitlk-aes-xts-128");
  // Decides which outcome a correct secret must have below, so the test holds with and without
  // device-mapper.
  const bool mapper = platform::device_mapper_available();
  CancelFlag never;
  for (const UnlockSecret& right : {UnlockSecret(Password{image_.password}),
                                    UnlockSecret(RecoveryPassword{image_.recovery_password})}) {
    auto r = unlock_bitlocker(*volume, right, never);
    if (mapper) {
      // Mapped once; a second unlock of the same volume maps it again, or answers the
      // mapping that already stands; and it closes.
      ASSERT_TRUE(r) << r.error().message;
      auto again = unlock_bitlocker(*volume, right, never);
      ASSERT_TRUE(again) << again.error().message;
      // The last argument asks for the standing mapping, hence the comparison with the path of the
      // first unlock.
      auto reused = unlock_bitlocker(*volume, right, never, true);
      ASSERT_TRUE(reused) << reused.error().message;
      EXPECT_EQ(reused->mapped_path, r->mapped_path);
      EXPECT_TRUE(close_bitlocker_mapping(r->mapped_path));
    } else {
      // The secret is right, but without device-mapper the volume cannot be mapped here.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "bitlocker.no_device_mapper");
      EXPECT_EQ(r.error().kind, ErrorKind::NotSupported);
    }
  }
  // Both secrets are well formed: the blocks of the recovery password are multiples of 11, so the
  // volume itself has to refuse them. The same code is expected without device-mapper, which means
  // the secret is tested before the lack of a mapper is reported.
  for (const UnlockSecret& wrong :
       {UnlockSecret(Password{"not-the-password"}),
        UnlockSecret(RecoveryPassword{"000011-000022-000033-000044-000055-000066-000077-000088"})}) {
    auto r = unlock_bitlocker(*volume, wrong, never);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "bitlocker.wrong_key");
  }
}

TEST_F(BitLockerUnlock, RefusesWhatIsNoBitLockerVolume) {
  const std::string plain = dir_ + "/plain.img";
  // A file of 1 MiB of zeros passes the path check, which therefore does not look at the content.
  // The unlock is the step that finds no BitLocker volume.
  ASSERT_TRUE(vl::test::run_quiet("truncate -s 1M '" + plain + "'"));
  auto volume = check_bitlocker_volume(plain);
  ASSERT_TRUE(volume);
  CancelFlag never;
  auto r = unlock_bitlocker(*volume, Password{"x"}, never);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bitlocker.not_bitlocker");
  // A drive letter, a relative path, a missing path and a directory all get the same code as a
  // malformed letter.
  for (const char* text : {"E:", "relative/path.img", "/no/such/volume", "/"}) {
    auto v = check_bitlocker_volume(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message, "bitlocker.bad_drive_letter");
  }
}

}  // namespace
}  // namespace vl::diagnostics
