// SHA-256 of a byte stream (OpenSSL), fed piece by piece.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// A digest kept as its 32 bytes, for records held as long as their job (a recovered file's):
// the text form takes 64 bytes and a block of its own on the heap. Written as text.
struct Sha256Digest {
  std::array<uint8_t, 32> bytes{};

  // 64 lower-case hex digits.
  std::string hex() const;
  // The digest of 64 hex digits (either case); nothing for any other text.
  static std::optional<Sha256Digest> from_hex(std::string_view text);

  friend bool operator==(const Sha256Digest&, const Sha256Digest&) = default;
};

// The hex digest of one buffer.
std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace vl
