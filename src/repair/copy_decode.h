// The decoders' check of a written media copy: run on a worker beside the copy's flush and
// structure check, on the copy under its hidden name, and its verdict joined to the structure
// check's.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "domain/error.h"
#include "domain/file_kind.h"
#include "domain/recovery_report.h"
#include "platform/executor.h"
#include "repair/services.h"

namespace vl::repair {

// The decoders' check of a written media copy (services.media_decode for its kind).
struct CopyDecode {
  const RepairServices& services;
  FileKind kind;
  const CancelFlag& cancel;
  // Decoders the caller made ready before the copy was written (services.prepare_media_decode),
  // which then check it in place of media_decode; none: media_decode checks it.
  PreparedMediaDecode* prepared = nullptr;
  // Whether the copy is kept after what the decoders made of it; none: it is.
  std::function<Status(const ValidationReport&)> accept = {};
};

// The decode check of a copy under its hidden name, run on a worker of the executor while the
// caller flushes the copy and checks its structure. The copy keeps that name until finish()
// has returned, so every decoder run (a check in ranges starts several, at different moments)
// opens the same file. The worker and the caller each claim the decode before they run it; a
// decode no worker has started once the caller is done runs on the caller's thread, with the
// user's cancel. On a worker it runs with a flag of its own, set when the user cancels (passed
// on at once) or when the copy is given up; destruction gives the copy up and waits.
class DecodeBeside {
 public:
  DecodeBeside(const CopyDecode& decode, std::string path, platform::Executor& executor);
  ~DecodeBeside() { stop_.cancel(); }
  DecodeBeside(const DecodeBeside&) = delete;
  DecodeBeside& operator=(const DecodeBeside&) = delete;

  // The decode's report, once it has ended; with give_up, the decode is stopped and its report
  // (nothing when it had not started) is of no use.
  [[nodiscard]] Result<std::optional<ValidationReport>> finish(bool give_up);

 private:
  Result<std::optional<ValidationReport>> run(const CancelFlag& cancel) const;

  // Sets the decode's own flag.
  struct PassOn {
    CancelFlag to;
    void operator()() const { to.cancel(); }
  };

  const CopyDecode decode_;
  const std::string path_;
  CancelFlag stop_;
  // The user's cancel, passed on to the decode's own flag.
  std::stop_callback<PassOn> forward_;
  std::atomic<bool> claimed_{false};
  // Written by the worker's task before it ends; read once the group has waited for it.
  std::optional<Result<std::optional<ValidationReport>>> answer_;
  // Last: destroyed first, it waits for a decode still running on a worker.
  platform::TaskGroup group_;
};

// The decoders' verdict on a written media file joins its structure check: their findings are
// added to its issues, a decode with errors lowers a Validated check, and one that did not
// decode everything (cut off by its time, keyframes only) leaves it unproven. A video that
// was not decoded at all is unproven too: its structure check says it read only that.
void join_decode_report(const std::optional<ValidationReport>& decoded, ValidationReport& report, FileKind kind);

}  // namespace vl::repair
