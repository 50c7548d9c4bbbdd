// Real BitLocker volumes for tests: extracted on demand from the archive kept beside the
// repository (../shared/fixtures/bitlocker), with the passwords and the SHA-256 of each
// volume's decrypted form read from its images.conf.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/fixtures.h"

namespace vl::test {

struct BitLockerImage {
  std::string path;
  std::string password;
  std::string recovery_password;
  std::string decrypted_sha256;
};

inline std::string bitlocker_archive() {
  return (std::filesystem::path(VL_SOURCE_DIR) / ".." / "shared" / "fixtures" / "bitlocker" / "bitlk-images.tar.xz")
      .string();
}

// Extracts the image (and images.conf) into folder; an empty path when the archive or the
// image is missing.
inline BitLockerImage extract_bitlocker_image(const std::string& folder, const std::string& name) {
  BitLockerImage image;
  if (!run_quiet("tar -xJf " + shell_quoted(bitlocker_archive()) + " -C " + shell_quoted(folder) +
                 " bitlk-images/images.conf " + shell_quoted("bitlk-images/" + name + ".img"))) {
    return image;
  }
  std::ifstream conf(folder + "/bitlk-images/images.conf");
  std::string line, section;
  std::map<std::string, std::string> fields;
  while (std::getline(conf, line)) {
    if (!line.empty() && line.front() == '[') {
      section = line.substr(1, line.find(']') - 1);
    } else if (section == name && line.find('=') != std::string::npos) {
      fields[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
  }
  image.path = folder + "/bitlk-images/" + name + ".img";
  image.password = fields["PW"];
  image.recovery_password = fields["RP"];
  image.decrypted_sha256 = fields["SHA256SUM"];
  return image;
}

}  // namespace vl::test
