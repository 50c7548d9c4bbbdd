// Where the data of each existing (not deleted) file of a scanned source starts. The
// file-system drivers fill it while they walk a volume, whether or not existing files are
// listed, so that a carved hit lying where an existing file's data begins can be told to be
// that file and not something lost. Eight bytes per file, up to a fixed number of files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vl {

// 4 Mi files: 32 MiB of offsets. Files past it are not noted; their carved copies are then
// listed as before.
inline constexpr size_t kMaxLiveExtents = size_t{4} << 20;

// Used from one thread (the scan job's) at a time.
class LiveExtentSet {
 public:
  // Notes the source offset of an existing file's first data extent.
  void add(uint64_t source_offset);
  // Whether an existing file's data starts at source_offset.
  bool contains(uint64_t source_offset) const;
  // Offsets noted (repeats included until the next look-up folds them).
  size_t size() const { return offsets_.size(); }
  // True when a file was not noted because the set was full.
  bool capped() const { return capped_; }

 private:
  void fold() const;

  mutable std::vector<uint64_t> offsets_;  // sorted and unique up to sorted_
  mutable size_t sorted_ = 0;
  bool capped_ = false;
};

}  // namespace vl
