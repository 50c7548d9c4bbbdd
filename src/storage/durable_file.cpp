/*
 * Saves a file by writing a temporary one in the same folder and renaming it over the target. The
 * order matters: the text is finished before the rename gives it the real name, and the folder is
 * flushed after the rename, which is what makes the new name last through a crash.
 */
#include "storage/durable_file.h"

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/this_process.h"

namespace vl::storage {

namespace {

// Keeps the temporary names within one process apart, so two saves at once do not collide.
std::atomic<uint64_t> g_temp_counter{0};

}  // namespace

Status replace_file_durably(const std::string& path, std::string_view text, uint32_t mode) {
  return replace_file_durably(path, [text](const PieceWriter& write) { return write(text); }, mode);
}

Status replace_file_durably(const std::string& path, const std::function<Status(const PieceWriter&)>& produce,
                            uint32_t mode) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A bare name such as map.txt has an empty parent path, but the folder flush below needs a
  // folder to name.
  if (folder.empty()) folder = std::filesystem::path(".");
  // A hidden name of this process beside the file, which a later run recognises as a leftover.
  const std::string temp = (folder / fmt::format("{}{}-r{}.tmp", kDurableTempPrefix, platform::current_process_id(),
                                                 g_temp_counter.fetch_add(1)))
                               .string();
  VL_TRY(auto file, platform::OutputFile::create(temp, mode));
  VL_TRY_STATUS(produce([&file](std::string_view piece) { return file.write(piece); }));
  VL_TRY_STATUS(file.finish());
  if (auto moved = platform::rename_replacing(temp, path); !moved) {
    (void)platform::remove_file(temp);
    return fail(platform::destination_error(moved.error()));
  }
  if (auto flushed = platform::flush_folder(folder.string()); !flushed) {
    return fail(platform::destination_error(flushed.error()));
  }
  return {};
}

}  // namespace vl::storage
