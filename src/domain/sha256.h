// SHA-256 of a byte stream (OpenSSL), fed piece by piece.
#pragma once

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
  // 64 lower-case hex digits; the state is spent afterwards.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vl
