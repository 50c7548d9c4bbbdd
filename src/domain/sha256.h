// SHA-256 of a byte stream (OpenSSL), fed piece by piece.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vl {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const uint8_t> bytes);
  // The 32 digest bytes; the state is spent afterwards.
  std::array<uint8_t, 32> digest();
  // 64 lower-case hex digits; the state is spent afterwards.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The hex digest of one buffer.
std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace vl
