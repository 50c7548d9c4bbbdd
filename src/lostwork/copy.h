// Copying a lost-work item (one file, or a folder with everything below it) into a destination
// that the safety policy accepted, under a relative name made safe by the naming policy. Every
// output file is written under a hidden partial name beside its final place and named only once
// it is complete and flushed; a copy that fails, or is cancelled, is removed with its partial
// name (a hidden file nobody is told of would only take the room the other items need) and is
// reported as failed, nothing of it written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "domain/error.h"
#include "lostwork/files.h"
#include "safety/output.h"

namespace vl::lostwork {

inline constexpr size_t kCopyBufferBytes = 64 * 1024;
// The item's own folder has depth 0; folders down to 64 levels below it are copied.
inline constexpr uint32_t kMaxCopyDepth = 65;

inline constexpr const char* kNotARegularFile = "recycle_item_not_a_regular_file";
inline constexpr const char* kSourceEndedEarly = "source_ended_early: the file ended before its recorded size";

struct CopiedFile {
  std::string path;
  uint64_t bytes = 0;
};

// Copies the regular file `source` (never a folder or a link) into destination/relative_name.
// Read and write failures are DestinationInvalid with the I/O text; a source that ends before
// the size it had when the copy began fails with kSourceEndedEarly (SourceReadError); a cancel
// stops the copy between its writes ("operation cancelled"). On any failure the partly written
// file is removed.
[[nodiscard]]
Result<CopiedFile> copy_item_file(const std::string& destination, const std::string& source,
                                  const std::string& relative_name, const CancelFlag& cancel = CancelFlag());

// The same, written whole but not yet flushed nor named: the caller commits it (alone, or with
// others through safety::OutputBatch).
struct StagedFile {
  safety::PendingOutput output;
  uint64_t bytes = 0;
};
[[nodiscard]]
Result<StagedFile> stage_item_file(const std::string& destination, const std::string& source,
                                   const std::string& relative_name, const CancelFlag& cancel = CancelFlag());

// Copies the folder's files (links passed over, empty folders not reproduced) in name order.
// files and bytes count what was written, also when a later file fails.
[[nodiscard]]
Status copy_item_tree(const std::string& destination, const std::string& source, const std::string& relative_name,
                      uint64_t& files, uint64_t& bytes, uint32_t depth, const CancelFlag& cancel = CancelFlag());

// Creates destination/name new, writes all bytes and flushes them; a file that could not be
// written or flushed whole is removed as copy_item_file's is (DestinationInvalid with the I/O
// text).
[[nodiscard]]
Result<std::string> write_new_file(const std::string& destination, const std::string& name,
                                   std::span<const uint8_t> bytes);

// The same, written whole but not yet flushed nor named (see stage_item_file).
[[nodiscard]]
Result<safety::PendingOutput> stage_new_file(const std::string& destination, const std::string& name,
                                             std::span<const uint8_t> bytes);

// The copy loop behind copy_item_file, for already opened files: at most `length` bytes;
// the error as above. Exposed for the tests of a source that shrinks under the copy.
[[nodiscard]] Result<uint64_t> copy_open_file(int in_fd, int out_fd, uint64_t length,
                                              const CancelFlag& cancel = CancelFlag());

}  // namespace vl::lostwork
