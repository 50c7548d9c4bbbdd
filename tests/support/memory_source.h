// In-memory BlockSources for tests, fuzz targets and benchmarks: plain bytes, bytes with
// scripted failures, and a pass-through that counts the bytes asked for.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "domain/block_source.h"

namespace vl::test {

class MemorySource : public BlockSource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes, uint32_t sector = 512, std::string name = "mem")
      : bytes_(std::move(bytes)), sector_(sector), name_(std::move(name)) {}
  // A copy of size bytes at data (a fuzz input, say).
  MemorySource(const uint8_t* data, size_t size, uint32_t sector = 512)
      : MemorySource(std::vector<uint8_t>(data, data + size), sector) {}

  std::string description() const override { return name_; }
  uint64_t len() const override { return bytes_.size(); }
  uint32_t sector_size() const override { return sector_; }
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset >= bytes_.size()) return size_t{0};
    size_t n = std::min<uint64_t>(buf.size(), bytes_.size() - offset);
    if (max_chunk_ != 0) n = std::min(n, max_chunk_);
    std::memcpy(buf.data(), bytes_.data() + offset, n);
    return n;
  }

  std::vector<uint8_t>& bytes() { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Return at most n bytes per read_at call (0 = no limit).
  void set_max_chunk(size_t n) { max_chunk_ = n; }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t sector_;
  std::string name_;
  size_t max_chunk_ = 0;
};

// The same over bytes it does not own (a fuzz input, say), without copying them: they must
// outlive the source.
class MemoryView final : public BlockSource {
 public:
  MemoryView(const uint8_t* data, size_t size, uint32_t sector = 512) : data_(data), size_(size), sector_(sector) {}

  std::string description() const override { return "mem"; }
  uint64_t len() const override { return size_; }
  uint32_t sector_size() const override { return sector_; }
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset >= size_) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - offset));
    std::memcpy(buf.data(), data_ + offset, n);
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  uint32_t sector_;
};

// Fails every read that touches a bad range [start, end); counts calls.
class FaultySource : public MemorySource {
 public:
  using MemorySource::MemorySource;

  void add_bad_range(uint64_t start, uint64_t end) { bad_.push_back({start, end}); }
  // Reads touching [start, end) fail as data the source knows to be missing (InvalidData).
  void add_absent_range(uint64_t start, uint64_t end) { absent_.push_back({start, end}); }
  size_t reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // Reads that touched a bad or absent range.
  size_t failed_reads() const {
    std::lock_guard lock(mu_);
    return failed_reads_;
  }

  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    {
      std::lock_guard lock(mu_);
      ++reads_;
    }
    const uint64_t end = offset + buf.size();
    auto failed = [&] {
      std::lock_guard lock(mu_);
      ++failed_reads_;
    };
    for (const auto& [s, e] : bad_) {
      if (offset < e && end > s) {
        failed();
        return fail(error_from_io(IoFailure::from_errno(5 /*EIO*/)));
      }
    }
    for (const auto& [s, e] : absent_) {
      if (offset < e && end > s) {
        failed();
        return fail(ErrorKind::InvalidData, "segment missing");
      }
    }
    return MemorySource::read_at(offset, buf);
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> bad_;
  std::vector<std::pair<uint64_t, uint64_t>> absent_;
  mutable std::mutex mu_;
  mutable size_t reads_ = 0;
  mutable size_t failed_reads_ = 0;
};

// Passes reads on to another source and adds up the bytes asked for.
class ByteCounter final : public BlockSource {
 public:
  ByteCounter(const BlockSource& inner, std::atomic<uint64_t>& bytes) : inner_(inner), bytes_(bytes) {}
  std::string description() const override { return inner_.description(); }
  uint64_t len() const override { return inner_.len(); }
  bool is_empty() const override { return inner_.is_empty(); }
  uint32_t sector_size() const override { return inner_.sector_size(); }
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    bytes_ += buf.size();
    return inner_.read_at(offset, buf);
  }

 private:
  const BlockSource& inner_;
  std::atomic<uint64_t>& bytes_;
};

}  // namespace vl::test
