// The one home of every file the program writes. An output is made under a hidden partial name
// beside its final place (created exclusively, never through a link), written, flushed, judged
// when the writer asks for it, and only then given its final name, which never replaces an
// existing file; the folder is flushed after. A killed run therefore leaves nothing under a
// final name but whole files, and its partials carry kPartialOutputPrefix with the writer's
// process id, so that the next run into that folder recognises and removes them.
// The program's own files (settings, sessions, maps) are replaced durably instead: a hidden
// temporary, renamed over the old file, the folder flushed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"
#include "domain/for_each.h"
#include "platform/unique_fd.h"
#include "safety/naming.h"

namespace vl::safety {

// The warning a run gives when it removed what an interrupted run left ("removed_partial_outputs:N").
inline constexpr std::string_view kRemovedPartialOutputs = "removed_partial_outputs";

// Removes the partial files and folders an interrupted run left below destination (only in the
// folder itself with LeftoverScope::Folder) and returns the warning to give, or an empty text
// when there were none. Partials of this process and of other live ones are left alone.
std::string clean_partial_leftovers(const std::string& destination, LeftoverScope scope = LeftoverScope::Tree);

// One output file being written.
class PendingOutput {
 public:
  // Makes the folders of safe_relative_path(wanted) below destination and a new hidden partial
  // file in the innermost one, with the given mode (less the umask).
  [[nodiscard]] static Result<PendingOutput> create(const std::string& destination, const std::string& wanted,
                                                    uint32_t mode = 0666);

  PendingOutput(PendingOutput&&) noexcept = default;
  PendingOutput& operator=(PendingOutput&&) noexcept = default;
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  ~PendingOutput();  // discards what was not committed

  int fd() const { return partial_.file.get(); }
  // Where an outside tool may write the content (the hidden partial name).
  const std::string& partial_path() const { return partial_.path; }
  const PartialOutput& partial() const { return partial_; }

  // For an outside tool that insists on creating its output itself: closes and removes the
  // empty partial and keeps its name (unique to this process) for the tool to create.
  void hand_to_tool();

  // Writes all the bytes at the file's position; a failure is a destination error.
  [[nodiscard]] Status write(std::span<const uint8_t> bytes);
  [[nodiscard]] Status write(std::string_view text);
  // Flushes the content to the device (the file stays open for a judge to read it back);
  // nothing once flushed, by this call or by an OutputBatch's flush.
  [[nodiscard]] Status flush();
  // Whether the content was flushed, by flush() or by an OutputBatch's flush.
  bool flushed() const { return flushed_; }
  // Flushes (when not done yet) and closes the file, gives it its final name ("stem (n).ext"
  // while the name is taken; never replacing) and flushes the folder. Without durable nothing
  // is flushed (for files whose caller flushes many at once). Returns the final path. On
  // failure the partial is removed.
  [[nodiscard]] Result<std::string> commit(bool durable = true);
  // The name commit() would give now: the wanted name, numbered while taken. For a document
  // whose text names itself or a companion file, which then claims it with commit_as.
  [[nodiscard]] std::string next_free_name() const;
  // The same as commit() under exactly final_name in the output's folder: nothing when that
  // name is taken, and the output stays pending (closed) for the caller to choose again.
  [[nodiscard]] Result<std::optional<std::string>> commit_as(const std::string& final_name);
  // Closes and removes the partial (nothing once committed).
  void discard();

 private:
  friend class OutputBatch;
  explicit PendingOutput(PartialOutput partial) : partial_(std::move(partial)) {}
  // Makes what was written durable (unless durable is false) and closes the file.
  [[nodiscard]] Status close_content(bool durable);
  PartialOutput partial_;
  bool flushed_ = false;
  bool batch_flushed_ = false;  // by the flush of an OutputBatch, which then flushes the name too
  bool done_ = false;
  bool by_tool_ = false;
};

// Commits many written outputs with one flush of the file system that holds destination in
// place of a flush of each: that flush (the contents reach the device), then each output is
// named, then one more flush (the names reach it). Made before the outputs are written: the
// kernel's syncfs (Linux 5.8 on) reports a write error of the file system from that point on.
// Outputs on another file system, or where that flush is not to be trusted (FUSE), are
// committed one by one as commit() does; where the second flush fails, each folder is flushed
// in turn.
class OutputBatch {
 public:
  explicit OutputBatch(const std::string& destination);
  // One answer per output, in order: a path only once its file and name are durable; an
  // output whose name cannot be made durable is removed and fails.
  [[nodiscard]] std::vector<Result<std::string>> commit(std::vector<PendingOutput>& outputs);

  // commit() in its two steps, for a writer that reads each output back and judges it between
  // its flush and its name. flush_contents: the one flush of the file system (for more than one
  // output), after which each output on it counts as flushed; name: each output named (those
  // that flush did not cover are flushed first, as commit() does), then the names flushed. An
  // output the writer gave up on in between is simply left out of name.
  void flush_contents(std::span<PendingOutput* const> outputs);
  [[nodiscard]] std::vector<Result<std::string>> name(std::span<PendingOutput* const> outputs);

  // name() in two steps, for a writer that goes on with the next batch meanwhile: the outputs
  // named now, their names made durable later, either by the flush_contents of the next
  // batch (given these names, on the same file system: one flush then stands for this batch's
  // names and that batch's contents) or by settle. No answer is to be given for any of them
  // before settle returns it.
  struct Names {
    std::vector<Result<std::string>> paths;  // one per output, in order
    std::vector<bool> unflushed;             // named, the name not yet flushed
    std::optional<uint64_t> device;          // the file system of the unflushed names
    bool flushed = false;                    // a flush of that file system came after them
  };
  [[nodiscard]] Names name_unflushed(std::span<PendingOutput* const> outputs);
  // The same, the outputs of different folders named side by side through for_each; within a
  // folder they are named one by one in their order, so each gets the name it would get alone.
  using ForEach = ForEachIndex;
  [[nodiscard]] Names name_unflushed(std::span<PendingOutput* const> outputs, const ForEach& for_each);
  // flush_contents whose flush also makes earlier's names durable.
  void flush_contents(std::span<PendingOutput* const> outputs, Names& earlier);
  // The answers of names: those whose name is not durable yet are flushed now (one flush of
  // the file system, else each folder; a name that cannot be made durable is removed and
  // fails).
  [[nodiscard]] std::vector<Result<std::string>> settle(Names names);

 private:
  // The flush of the file system for outputs and the earlier names (may be null); whether it
  // was made and succeeded.
  bool flush_file_system_for(std::span<PendingOutput* const> outputs, Names* earlier);
  platform::UniqueFd dir_;
  std::optional<uint64_t> device_;  // the file system one flush stands for
};

// A document written in one piece (a report, an export): what killed runs left in destination
// itself is removed first, then the bytes go whole into a new output named after wanted, as
// commit(durable) names it, with the given mode (less the umask). The final path.
[[nodiscard]] Result<std::string> write_output(const std::string& destination, const std::string& wanted,
                                               std::span<const uint8_t> bytes, bool durable = true,
                                               uint32_t mode = 0666);
[[nodiscard]] Result<std::string> write_output(const std::string& destination, const std::string& wanted,
                                               std::string_view text, bool durable = true, uint32_t mode = 0666);

// A folder of outputs built under a hidden partial name inside destination and renamed to its
// final name ("name (n)" while taken) only once every file in it is whole.
class PendingFolder {
 public:
  [[nodiscard]] static Result<PendingFolder> create(const std::string& destination, const std::string& name);
  PendingFolder(PendingFolder&&) noexcept = default;
  PendingFolder& operator=(PendingFolder&&) noexcept = default;
  PendingFolder(const PendingFolder&) = delete;
  PendingFolder& operator=(const PendingFolder&) = delete;
  ~PendingFolder();

  // The hidden folder to write into.
  const std::string& path() const { return path_; }
  // Flushes the hidden folder, renames it and flushes the destination; the final path.
  [[nodiscard]] Result<std::string> commit();
  // The same under exactly final_name: nothing when that name is taken (the folder stays
  // pending), so that a caller with its own numbering can try the next one.
  [[nodiscard]] Result<std::optional<std::string>> commit_as(const std::string& final_name);
  // Removes the hidden folder with everything in it (nothing once committed).
  void discard();

 private:
  PendingFolder() = default;
  platform::UniqueFd parent_;
  std::string destination_, temp_name_, name_, path_;
  bool done_ = false;
};

// The program's own files (settings, sessions): removes what killed runs left in the folder of
// path, writes the new content to a hidden temporary beside path, flushes it, renames it over
// path and flushes the folder. A failure leaves the old file as it was. The imaging map is
// saved through it too (the imaging run is handed it as its map writer).
using PieceWriter = std::function<Status(std::string_view)>;
[[nodiscard]] Status replace_durably(const std::string& path, const std::function<Status(const PieceWriter&)>& produce,
                                     uint32_t mode = 0644);
[[nodiscard]] Status replace_durably(const std::string& path, std::string_view text, uint32_t mode = 0644);

}  // namespace vl::safety
