// Two borrowed views that carving reads through the BlockSource interface: a byte buffer
// held in memory, and a file assembled from separate runs of another source.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "domain/block_source.h"
#include "domain/records.h"

namespace vl::carving {

class SliceSource final : public BlockSource {
 public:
  explicit SliceSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::string description() const override { return "slice"; }
  uint64_t len() const override { return bytes_.size(); }
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;

 private:
  std::span<const uint8_t> bytes_;
};

struct MappedRun {
  uint64_t logical_offset = 0;
  uint64_t source_offset = 0;
  uint64_t length = 0;

  friend bool operator==(const MappedRun&, const MappedRun&) = default;
};

class ExtentMappedSource final : public BlockSource {
 public:
  ExtentMappedSource(std::vector<MappedRun> runs, const BlockSource& inner, uint64_t total_length)
      : runs_(std::move(runs)), inner_(&inner), total_length_(total_length) {}

  // Runs placed back to back from the extents, each cut to the inner source's end; empty
  // ones are left out.
  static ExtentMappedSource from_extents(std::span<const Extent> extents, const BlockSource& inner);

  std::string description() const override { return inner_->description(); }
  uint64_t len() const override { return total_length_; }
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
  const std::vector<MappedRun>& runs() const { return runs_; }

 private:
  std::vector<MappedRun> runs_;
  const BlockSource* inner_;
  uint64_t total_length_;
};

}  // namespace vl::carving
