// The image-format readers behind open_image. Each takes over the opened image file (or,
// where a format spans several files, the path of its first file) and returns a source
// that reads the virtual disk. Nothing here ever writes to an image. The compressed formats
// decode ahead of a sequential reader on tasks of the executor given.
#pragma once

#include <memory>
#include <string>

#include "domain/block_source.h"
#include "platform/executor.h"

namespace vl::storage {

[[nodiscard]] Result<std::unique_ptr<BlockSource>> open_vhd(std::unique_ptr<BlockSource> file);
[[nodiscard]] Result<std::unique_ptr<BlockSource>> open_vhdx(std::unique_ptr<BlockSource> file);
[[nodiscard]] Result<std::unique_ptr<BlockSource>> open_qcow2(std::unique_ptr<BlockSource> file,
                                                              platform::Executor& executor);
[[nodiscard]] Result<std::unique_ptr<BlockSource>> open_vmdk(const std::string& path, platform::Executor& executor);
[[nodiscard]] Result<std::unique_ptr<BlockSource>> open_e01(const std::string& path, platform::Executor& executor);

}  // namespace vl::storage
