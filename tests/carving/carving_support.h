// Shared helpers of the carving tests: synthetic JPEG files, random filler and a collecting sink.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "carving/carve.h"
#include "domain/records.h"

namespace vl::carving::test {

using Bytes = std::vector<uint8_t>;

inline void put_segment(Bytes& out, uint8_t marker, const Bytes& payload) {
  out.push_back(0xFF);
  out.push_back(marker);
  const size_t len = payload.size() + 2;
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
}

struct JpegShape {
  bool tables = true;    // DQT and DHT
  bool frame = true;     // SOF0
  bool scan = true;      // SOS and entropy-coded data
  size_t entropy_bytes = 600;
  bool eoi = true;
  uint8_t first_marker = 0xE0;  // APP0
};

// A structurally complete baseline JPEG whose entropy-coded data is random (0xFF stuffed,
// with a few restart markers), so that the marker walk has real work to do.
inline Bytes make_jpeg(std::mt19937_64& rng, const JpegShape& shape = {}) {
  Bytes out{0xFF, 0xD8};
  if (shape.first_marker == 0xE0) {
    put_segment(out, 0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  } else {
    put_segment(out, shape.first_marker, Bytes(10, 0x11));
  }
  if (shape.tables) put_segment(out, 0xDB, Bytes(65, 0x10));
  if (shape.frame) put_segment(out, 0xC0, Bytes{8, 0, 16, 0, 16, 1, 1, 0x11, 0});
  if (shape.tables) put_segment(out, 0xC4, Bytes(30, 0x01));
  if (shape.scan) {
    put_segment(out, 0xDA, Bytes{1, 1, 0, 0, 63, 0});
    for (size_t i = 0; i < shape.entropy_bytes; ++i) {
      const auto b = static_cast<uint8_t>(rng());
      out.push_back(b);
      if (b == 0xFF) out.push_back(0x00);
      if (i % 997 == 996) {
        out.push_back(0xFF);
        out.push_back(static_cast<uint8_t>(0xD0 + i % 8));
      }
    }
  }
  if (shape.eoi) {
    out.push_back(0xFF);
    out.push_back(0xD9);
  }
  return out;
}

// Random bytes that never hold 0xFF, so that no JPEG or MPEG-audio header forms by chance.
inline Bytes make_filler(std::mt19937_64& rng, size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng() % 255);
  return out;
}

inline void put_le32(Bytes& out, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A file whose header declares `size` bytes of which only the first `kept` are given (random
// pixels or samples): a 24-bit bitmap, or a WAVE file with samples of the given format tag.
inline Bytes make_declared(std::mt19937_64& rng, bool bitmap, uint32_t size, size_t kept, uint16_t wave_tag = 1) {
  Bytes out = make_filler(rng, size);
  if (bitmap) {
    const Bytes h{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0,  0, 0, 40, 0, 0,
                  0,   0,   0, 0, 0, 0, 0, 0, 0, 1, 0,  24, 0, 0, 0,  0, 0};
    std::copy(h.begin(), h.end(), out.begin());
    put_le32(out, 2, size);
    const uint32_t width = 256;  // rows of 768 bytes
    put_le32(out, 18, width);
    put_le32(out, 22, (size - 54) / (width * 3));
  } else {
    const std::string h = "RIFF....WAVEfmt ";
    std::copy(h.begin(), h.end(), out.begin());
    put_le32(out, 4, size - 8);
    put_le32(out, 16, 16);
    out[20] = static_cast<uint8_t>(wave_tag);
    out[21] = static_cast<uint8_t>(wave_tag >> 8);
    const std::string d = "data";
    std::copy(d.begin(), d.end(), out.begin() + 36);
    put_le32(out, 40, size - 44);
  }
  out.resize(kept);
  return out;
}

inline void place(Bytes& image, uint64_t offset, const Bytes& file) {
  std::copy(file.begin(), file.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

struct Collected {
  std::vector<RecoveryCandidate> candidates;
  CandidateSink sink() {
    return [this](RecoveryCandidate c) { candidates.push_back(std::move(c)); };
  }
};

class RecordingProgress final : public ProgressSink {
 public:
  void report(const JobProgress& p) override { reports.push_back(p); }
  std::vector<JobProgress> reports;
};

}  // namespace vl::carving::test

namespace vl::carving::test {

struct RunOutput {
  std::vector<RecoveryCandidate> candidates;
  ScanSummary summary;
  std::vector<JobProgress> progress;
};

inline RunOutput run_carve(const BlockSource& source, const CarveOptions& options, const ScanOptions& scan = {},
                           CancelFlag cancel = CancelFlag(), std::vector<ByteRange> excluded = {},
                           uint64_t start = 0, uint64_t end = UINT64_MAX) {
  RunOutput out;
  Collected got;
  RecordingProgress progress;
  out.summary = carve_source(options, source, start, end, scan, "native.carve", excluded, progress, cancel, got.sink());
  out.candidates = std::move(got.candidates);
  out.progress = std::move(progress.reports);
  return out;
}

inline CarveOptions sequential_options(ScanMode mode = ScanMode::Recommended) {
  CarveOptions o = default_carve_options(mode);
  o.threads = 1;
  return o;
}

}  // namespace vl::carving::test
