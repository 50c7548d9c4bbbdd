// vellarn-aac-trial: the AAC trial decoder, a helper process of its own so that a fault in the
// decoder library, which these trials feed untrusted bytes, ends only this process and fails
// only the trial it was running.
//
// Started with the decoder configuration (an AudioSpecificConfig) as hexadecimal text in its
// one argument. It answers one byte on standard output: 1 when the decoder takes that
// configuration, 0 when not (and then ends). Then, for each request on standard input (a
// 32-bit little-endian length of at most kMaxTrialBytes, then that many bytes: a packet with
// its padding), it decodes the bytes as one frame on a decoder of its own and answers five
// bytes: 1 or 0 for whether the frame decoded, then the bytes the decoder consumed as a 32-bit
// little-endian number (0 when it did not decode). It ends at the end of its input, on any
// malformed request, and when the program that started it ends.
#include <neaacdec.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kMaxTrialBytes = 65'536;
[[maybe_unused]] constexpr rlim_t kMaxMemoryBytes = rlim_t{512} << 20;  // not set under AddressSanitizer

bool read_exact(uint8_t* out, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(0, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool write_exact(const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(1, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

NeAACDecHandle open_configured(std::vector<uint8_t>& config) {
  NeAACDecHandle handle = NeAACDecOpen();
  if (!handle) return nullptr;
  NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(handle);
  if (cfg) {
    cfg->outputFormat = FAAD_FMT_16BIT;
    cfg->downMatrix = 0;
    NeAACDecSetConfiguration(handle, cfg);
  }
  unsigned long rate = 0;
  unsigned char channels = 0;
  if (NeAACDecInit2(handle, config.data(), static_cast<unsigned long>(config.size()), &rate, &channels) < 0) {
    NeAACDecClose(handle);
    return nullptr;
  }
  return handle;
}

}  // namespace

int main(int argc, char** argv) {
  // Ends with the program that started it; leaves no core file when the decoder faults; a
  // runaway allocation fails here, not on the machine.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VL_AAC_TRIAL_ASAN 1
#endif
#endif
#if !defined(VL_AAC_TRIAL_ASAN) && !defined(__SANITIZE_ADDRESS__)
  // (Not under AddressSanitizer, whose shadow memory is address space of its own.)
  const rlimit memory{kMaxMemoryBytes, kMaxMemoryBytes};
  ::setrlimit(RLIMIT_AS, &memory);
#endif
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) return 2;

  const std::string hex = argv[1];
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 512) return 2;
  std::vector<uint8_t> config;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return 2;
    config.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  NeAACDecHandle probe = open_configured(config);
  const uint8_t hello = probe != nullptr ? 1 : 0;
  if (probe) NeAACDecClose(probe);
  if (!write_exact(&hello, 1) || hello == 0) return 0;

  std::vector<uint8_t> frame;
  for (;;) {
    uint8_t header[4];
    if (!read_exact(header, 4)) return 0;
    const uint32_t n = uint32_t{header[0]} | (uint32_t{header[1]} << 8) | (uint32_t{header[2]} << 16) |
                       (uint32_t{header[3]} << 24);
    if (n == 0 || n > kMaxTrialBytes) return 2;
    frame.resize(n);
    if (!read_exact(frame.data(), n)) return 0;
    uint8_t answer[5] = {0, 0, 0, 0, 0};
    // A decoder of its own for each trial: a verdict depends on the trial's bytes alone.
    if (NeAACDecHandle handle = open_configured(config)) {
      NeAACDecFrameInfo info{};
      NeAACDecDecode(handle, &info, frame.data(), static_cast<unsigned long>(frame.size()));
      NeAACDecClose(handle);
      if (info.error == 0) {
        const auto consumed = static_cast<uint32_t>(info.bytesconsumed);
        answer[0] = 1;
        for (int i = 0; i < 4; ++i) answer[1 + i] = static_cast<uint8_t>(consumed >> (8 * i));
      }
    }
    if (!write_exact(answer, sizeof answer)) return 0;
  }
}
