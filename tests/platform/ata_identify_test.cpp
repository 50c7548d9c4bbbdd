// The identity strings of an ATA IDENTIFY DEVICE page, which hold what sysfs cuts short.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/health_device.h"

namespace vl::platform {
namespace {

// Puts text into the page's words from first_word on, padded with spaces and stored with the
// two bytes of each word swapped, as drives do.
void put(std::array<uint8_t, 512>& page, size_t first_word, size_t words, const std::string& text) {
  std::string padded = text;
  padded.resize(words * 2, ' ');
  for (size_t i = 0; i < words; ++i) {
    page[2 * (first_word + i)] = static_cast<uint8_t>(padded[2 * i + 1]);
    page[2 * (first_word + i) + 1] = static_cast<uint8_t>(padded[2 * i]);
  }
}

void seal(std::array<uint8_t, 512>& page) {
  page[510] = 0xA5;
  uint8_t sum = 0;
  for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + page[i]);
  page[511] = static_cast<uint8_t>(-sum);
}

TEST(AtaIdentify, FullModelSerialAndFirmwareRevision) {
  std::array<uint8_t, 512> page{};
  put(page, 10, 10, "  S3Z9NB0K123456A");
  put(page, 23, 4, "M3CR046");  // sysfs would show "046"
  put(page, 27, 20, "Samsung SSD 860 EVO 500GB");
  seal(page);
  auto id = parse_ata_identify(page);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->firmware, "M3CR046");
  EXPECT_EQ(id->model, "Samsung SSD 860 EVO 500GB");
  EXPECT_EQ(id->serial, "S3Z9NB0K123456A");

  // A checksum that does not add up, a short page and blank fields.
  page[100] ^= 1;
  EXPECT_FALSE(parse_ata_identify(page));
  EXPECT_FALSE(parse_ata_identify(std::span<const uint8_t>(page.data(), 256)));
  std::array<uint8_t, 512> blank{};
  put(blank, 27, 20, "");
  auto none = parse_ata_identify(blank);  // no integrity signature: taken as it is
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->model);
  EXPECT_FALSE(none->firmware);
}

}  // namespace
}  // namespace vl::platform
