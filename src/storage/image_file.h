// One plain file opened read-only and presented as a BlockSource. Every image reader reads
// its files through this.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "domain/block_source.h"
#include "platform/mapped_file.h"
#include "platform/scattered_read.h"

namespace vl::storage {

class ImageFileSource final : public BlockSource {
 public:
  ~ImageFileSource() override;
  ImageFileSource(const ImageFileSource&) = delete;
  ImageFileSource& operator=(const ImageFileSource&) = delete;

  std::string description() const override { return description_; }
  uint64_t len() const override { return len_; }
  uint32_t sector_size() const override { return 512; }
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
  void read_batch(std::span<BatchRead> reads) const override;
  // The open file, read-only, for readers that map it; owned by this source.
  int file_descriptor() const { return fd_; }

 private:
  friend Result<std::unique_ptr<ImageFileSource>> open_component_file(const std::string& path);
  ImageFileSource(int fd, uint64_t len, std::string description)
      : fd_(fd), len_(len), description_(std::move(description)) {}

  int fd_;
  uint64_t len_;
  std::string description_;
};

// Opens path read-only (never for writing); a folder is refused with "source is a
// directory" (DestinationInvalid). The length is taken once, now.
[[nodiscard]] Result<std::unique_ptr<ImageFileSource>> open_component_file(const std::string& path);

// The read-only descriptor of the plain file whose bytes are source's bytes at the same
// offsets (the file itself, or under the block cache); none for devices, containers and
// every other source.
std::optional<int> plain_file_descriptor(const BlockSource& source);

// The bytes of source mapped read-only when it is a plain image file (behind its block
// cache or not); null for any other source or when the file cannot be mapped. Devices keep
// their reads: a failing sector must come back as a read error that the reader can count and
// read around. Containers decode their data.
std::unique_ptr<const platform::MappedFile> map_plain_image(const BlockSource& source);

// Reads a batch of source, a file or a device: the pieces that lie whole inside it, on whole
// units (sectors for a device) at unit-aligned offsets, together through `scatter`, and the
// others one by one as read_exact_at reads them.
void read_batch_scattered(const BlockSource& source, std::span<BatchRead> reads, uint64_t unit,
                          const std::function<void(std::span<platform::ScatteredRead>)>& scatter);

// 16 lower-case hex digits of the 64-bit FNV-1a hash of the path's UTF-8 bytes, so that
// descriptions never carry a user's folder names.
std::string path_fingerprint(const std::string& path);

}  // namespace vl::storage
