/*
 * Decodes the serial number, firmware revision and model from an ATA IDENTIFY page, refusing a
 * short page or one whose checksum fails.
 */
#include "platform/health_device.h"

namespace vl::platform {
namespace {

constexpr size_t kIdentifyBytes = 512;

std::optional<std::string> ata_string(std::span<const uint8_t> page, size_t first_word, size_t words) {
  std::string text;
  for (size_t w = first_word; w < first_word + words; ++w) {
    // Each word holds its first character in the high byte: word 10 gives byte 21, then byte 20.
    text.push_back(static_cast<char>(page[2 * w + 1]));
    text.push_back(static_cast<char>(page[2 * w]));
  }
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = ' ';
  }
  const size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return std::nullopt;
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

}  // namespace

std::optional<AtaIdentity> parse_ata_identify(std::span<const uint8_t> page) {
  if (page.size() < kIdentifyBytes) return std::nullopt;
  // Only a page with this signature carries a checksum; others are accepted unchecked. All 512
  // bytes must sum to 0 modulo 256.
  if (page[510] == 0xA5) {
    uint8_t sum = 0;
    for (size_t i = 0; i < kIdentifyBytes; ++i) sum = static_cast<uint8_t>(sum + page[i]);
    if (sum != 0) return std::nullopt;
  }
  AtaIdentity id;
  id.serial = ata_string(page, 10, 10);
  id.firmware = ata_string(page, 23, 4);
  id.model = ata_string(page, 27, 20);
  return id;
}

}  // namespace vl::platform
