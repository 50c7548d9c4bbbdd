// vellarn-aac-trial: the AAC trial decoder, a helper process of its own so that a fault in the
// decoder library, which these trials feed untrusted bytes, ends only this process and fails
// only the trials it was running.
//
// Started without arguments, it serves requests on standard input until that ends, on any
// malformed request, and when the program that started it ends. Each request begins with one
// byte naming it:
//   'C', a length byte n (1 to 255), then n bytes: the decoder configuration (an
//       AudioSpecificConfig) for the trials that follow. Answers one byte: 1 when the decoder
//       takes it, 0 when not (trials then fail until a configuration is taken).
//   'T', a 32-bit little-endian size (1 to kMaxTrialBytes) and that many bytes, a 16-bit
//       padding length (at most kMaxPadding), a 16-bit count (1 to kMaxBatchTrials), then
//       count pairs of 32-bit offset and length (a length of at least 1, inside the bytes):
//       the trials, each the given range of the bytes followed by the padding (0x40 bytes),
//       decoded as one frame on a decoder of its own. Answers five bytes per trial, in order:
//       1 or 0 for whether the frame decoded, then the bytes the decoder consumed as a 32-bit
//       little-endian number (0 when it did not decode).
//   'M', a 16-bit padding length (at most kMaxPadding), a 16-bit window (1 to kMaxTrialBytes), a
//       16-bit count of links (1 to kMaxChainLinks), a 16-bit count of chains (1 to kMaxChains)
//       and 16 bits of flags (bit 0: window trials only, each link's exact trial left out and
//       the next link at x + c once the window trial decodes), then per chain a 32-bit size (1 to kMaxTrialBytes), a
//       32-bit end (at least 1; it may lie past the bytes, where the range the chain is measured in goes on), a 32-bit
//       stop (at most the end) and that many bytes, kMaxChainBytes at most in all: chains of frames, each followed from
//       its first byte by the decoder's own lengths. A link at x tries the window trial [x, min(end, x + window)) and,
//       when it decodes with c bytes consumed (1 <= c <= its length), the trial [x, x + c); when both decode the next
//       link is at x + c, until the stop, a window that runs past the bytes given, or the
//       count of links. Every trial is
//       one of 'T', on a decoder of its own; the chains are decoded side by side. Answers, per
//       chain in order, count links of nine bytes: flags (bit 0: the link was tried, bit 1:
//       its window trial decoded, bit 2: its exact trial decoded), the bytes the window trial
//       consumed and those the exact trial consumed, as 32-bit numbers; links not tried are
//       zeros.
// All numbers are little-endian.
#include <malloc.h>
#include <neaacdec.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kMaxTrialBytes = 65'536;
constexpr uint32_t kMaxPadding = 256;
constexpr uint32_t kMaxBatchTrials = 1'024;
constexpr uint32_t kMaxConfigBytes = 255;
constexpr uint32_t kMaxChainLinks = 256;
constexpr uint32_t kMaxChains = 256;
constexpr uint64_t kMaxChainBytes = uint64_t{8} << 20;
// Threads that decode the chains of one request.
constexpr unsigned kChainThreads = 4;
constexpr int kDecoderHeapBytes = 32 << 20;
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

uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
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

// One trial: len bytes followed by `padding` bytes of 0x40, decoded on a decoder of its own.
// Whether it decoded, and the bytes the decoder consumed.
std::pair<bool, uint32_t> decode_trial(std::vector<uint8_t>& config, std::vector<uint8_t>& trial, const uint8_t* bytes,
                                       uint32_t len, uint32_t padding) {
  trial.assign(bytes, bytes + len);
  trial.insert(trial.end(), padding, 0x40);
  NeAACDecHandle handle = open_configured(config);
  if (!handle) return {false, 0};
  NeAACDecFrameInfo info{};
  NeAACDecDecode(handle, &info, trial.data(), static_cast<unsigned long>(trial.size()));
  NeAACDecClose(handle);
  if (info.error != 0) return {false, 0};
  return {true, static_cast<uint32_t>(info.bytesconsumed)};
}

void put_le32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Chain {
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  uint32_t end = 0;
  uint32_t stop = 0;
  uint8_t* answers = nullptr;  // links * 9 bytes
};

// The links of one chain (see 'M').
void follow_chain(std::vector<uint8_t>& config, std::vector<uint8_t>& trial, const Chain& chain, uint32_t window,
                  uint32_t links, uint32_t padding, bool window_only) {
  uint32_t x = 0;
  for (uint32_t link = 0; link < links && x < chain.stop; ++link) {
    const uint32_t len = std::min(chain.end - x, window);
    if (x >= chain.size || len > chain.size - x) break;  // the window runs past the bytes given
    uint8_t* a = chain.answers + size_t{link} * 9;
    a[0] = 1;
    const auto [ok, consumed] = decode_trial(config, trial, chain.bytes + x, len, padding);
    if (!ok) break;
    a[0] |= 2;
    put_le32(a + 1, consumed);
    if (consumed < 1 || consumed > len) break;
    if (window_only) {
      x += consumed;
      continue;
    }
    const auto [exact_ok, exact_consumed] = decode_trial(config, trial, chain.bytes + x, consumed, padding);
    if (!exact_ok) break;
    a[0] |= 4;
    put_le32(a + 5, exact_consumed);
    x += consumed;
  }
}

}  // namespace

int main(int argc, char**) {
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
  // Every trial opens and closes a decoder whose buffers are large: kept in the heap rather
  // than mapped and unmapped each time, they are not faulted in and zeroed by the kernel again
  // for every trial.
  ::mallopt(M_MMAP_THRESHOLD, kDecoderHeapBytes);
  ::mallopt(M_TRIM_THRESHOLD, 4 * kDecoderHeapBytes);
  if (argc != 1) return 2;

  std::vector<uint8_t> config, bytes, trial, answers, ranges;
  bool configured = false;
  for (;;) {
    uint8_t op = 0;
    if (!read_exact(&op, 1)) return 0;
    if (op == 'C') {
      uint8_t n = 0;
      if (!read_exact(&n, 1) || n == 0 || n > kMaxConfigBytes) return 2;
      config.resize(n);
      if (!read_exact(config.data(), n)) return 0;
      NeAACDecHandle probe = open_configured(config);
      configured = probe != nullptr;
      if (probe) NeAACDecClose(probe);
      const uint8_t taken = configured ? 1 : 0;
      if (!write_exact(&taken, 1)) return 0;
      continue;
    }
    if (op == 'M') {
      uint8_t head[10];
      if (!read_exact(head, sizeof head)) return 0;
      const uint32_t padding = le(head, 2), window = le(head + 2, 2), links = le(head + 4, 2), count = le(head + 6, 2);
      const uint32_t flags = le(head + 8, 2);
      if (padding > kMaxPadding || window == 0 || links == 0 || links > kMaxChainLinks || count == 0 ||
          count > kMaxChains || flags > 1) {
        return 2;
      }
      const bool window_only = (flags & 1) != 0;
      std::vector<uint32_t> sizes(count), ends(count), stops(count), starts(count);
      bytes.clear();
      for (uint32_t c = 0; c < count; ++c) {
        uint8_t fields[12];
        if (!read_exact(fields, sizeof fields)) return 0;
        sizes[c] = le(fields, 4), ends[c] = le(fields + 4, 4), stops[c] = le(fields + 8, 4);
        if (sizes[c] == 0 || sizes[c] > kMaxTrialBytes || ends[c] == 0 || stops[c] > ends[c] ||
            bytes.size() + sizes[c] > kMaxChainBytes) {
          return 2;
        }
        starts[c] = static_cast<uint32_t>(bytes.size());
        bytes.resize(bytes.size() + sizes[c]);
        if (!read_exact(bytes.data() + starts[c], sizes[c])) return 0;
      }
      answers.assign(size_t{count} * links * 9, 0);
      if (configured) {
        std::vector<Chain> chains(count);
        for (uint32_t c = 0; c < count; ++c) {
          chains[c] =
              Chain{bytes.data() + starts[c], sizes[c], ends[c], stops[c], answers.data() + size_t{c} * links * 9};
        }
        // Each thread takes the next chain nobody took, with its own configuration copy and
        // trial buffer; a thread that cannot be made leaves its share to the others.
        std::atomic<uint32_t> next{0};
        auto work = [&] {
          std::vector<uint8_t> own_config = config, own_trial;
          for (uint32_t c = next++; c < count; c = next++)
            follow_chain(own_config, own_trial, chains[c], window, links, padding, window_only);
        };
        std::vector<std::thread> running;
        for (unsigned t = 1; t < std::min<unsigned>(kChainThreads, count); ++t) {
          try {
            running.emplace_back(work);
          } catch (...) {
            break;
          }
        }
        work();
        for (auto& th : running) th.join();
      }
      if (!write_exact(answers.data(), answers.size())) return 0;
      continue;
    }
    if (op != 'T') return 2;
    uint8_t size_bytes[4];
    if (!read_exact(size_bytes, 4)) return 0;
    const uint32_t size = le(size_bytes, 4);
    if (size == 0 || size > kMaxTrialBytes) return 2;
    bytes.resize(size);
    uint8_t counts[4];
    if (!read_exact(bytes.data(), size) || !read_exact(counts, 4)) return 0;
    const uint32_t padding = le(counts, 2), count = le(counts + 2, 2);
    if (padding > kMaxPadding || count == 0 || count > kMaxBatchTrials) return 2;
    ranges.resize(size_t{count} * 8);
    if (!read_exact(ranges.data(), ranges.size())) return 0;
    answers.assign(size_t{count} * 5, 0);
    for (uint32_t t = 0; t < count; ++t) {
      const uint32_t offset = le(&ranges[size_t{t} * 8], 4), len = le(&ranges[size_t{t} * 8 + 4], 4);
      if (len == 0 || offset > size || len > size - offset) return 2;
      if (!configured) continue;
      trial.assign(bytes.begin() + offset, bytes.begin() + offset + len);
      trial.insert(trial.end(), padding, 0x40);
      // A decoder of its own for each trial: a verdict depends on the trial's bytes alone.
      if (NeAACDecHandle handle = open_configured(config)) {
        NeAACDecFrameInfo info{};
        NeAACDecDecode(handle, &info, trial.data(), static_cast<unsigned long>(trial.size()));
        NeAACDecClose(handle);
        if (info.error == 0) {
          const auto consumed = static_cast<uint32_t>(info.bytesconsumed);
          uint8_t* a = &answers[size_t{t} * 5];
          a[0] = 1;
          for (int i = 0; i < 4; ++i) a[1 + i] = static_cast<uint8_t>(consumed >> (8 * i));
        }
      }
    }
    if (!write_exact(answers.data(), answers.size())) return 0;
  }
}
